// Binary ball-partitioning split functions: a pivot and a radius dm divide
// the space into an inner ball, an outer region and an exclusion zone of
// half-width rho around the sphere, with overlay areas of width eps beside it.
#ifndef HBSPLIT_H
#define HBSPLIT_H

#include <cstdio>

#include "HDefs.h"

class hash_object;

#define BINSPLIT_BASE 0
#define BINSPLIT_VPS 1

// Result of calc for an object in the exclusion zone; 0 is the inner side,
// 1 the outer side.
#define RET_EXCL 8

class hash_binsplit_function {
 public:
  hash_binsplit_function();
  // Looks the pivot up as orvix->get_ref_object(_obj_index1), which must
  // exist already.
  hash_binsplit_function(int _obj_index1, T_DISTANCE _dm, long _cls_id);
  virtual ~hash_binsplit_function() {}

  // The base class excludes every object.
  virtual unsigned int calc(T_DISTANCE rho, T_DISTANCE eps, hash_object* obj,
                            int& over);
  virtual rc_t save(FILE* f_idx) = 0;
  virtual rc_t load(FILE* f_idx) = 0;
  virtual void print_details(FILE* f_out) = 0;

  void* get_point1_data() { return point1; }
  long get_point1_len() { return point1_len; }
  T_DISTANCE get_dm() { return dm; }
  long get_point1_idx() { return point1_idx; }
  long get_class_id() { return class_id; }

  // Point the function at another reference object of the index in use
  // (144 when there is none with that index), or move its sphere.
  rc_t reset_points(long idx);
  rc_t reset_dm(T_DISTANCE _dm);

 protected:
  // Resolves point1 from point1_idx through the index in use; 144 when the
  // index names no reference object.
  rc_t resolve_pivot();

  long class_id;
  T_DISTANCE dm;
  long point1_idx;
  void* point1;  // borrowed from the reference object
  long point1_len;
};

// The ball partition around one reference object ("VPS" in the design
// programs' configuration records).
class hash_vpsbinsplit_function : public hash_binsplit_function {
 public:
  hash_vpsbinsplit_function();
  hash_vpsbinsplit_function(int _obj_index1, T_DISTANCE _dm);

  // Uses (or computes, stores and counts as a split distance) the object's
  // distance to the pivot; see the region table in the source.
  unsigned int calc(T_DISTANCE rho, T_DISTANCE eps, hash_object* obj,
                    int& over) override;
  // Record: class_id (8 bytes), dm (4 bytes), point1_idx (8 bytes). 0 or 48.
  rc_t save(FILE* f_idx) override;
  // Reads dm and point1_idx (the caller has read the class identifier) and
  // resolves the pivot. 48 on a short read, 144 when the pivot index names
  // no reference object of the index in use.
  rc_t load(FILE* f_idx) override;
  void print_details(FILE* f_out) override;
};

#endif  // HBSPLIT_H
