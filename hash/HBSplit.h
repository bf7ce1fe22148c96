// Binary ball-partitioning split functions: a pivot and a radius dm divide
// the space into an inner ball, an outer region and an exclusion zone of
// half-width rho around the sphere, with overlay areas of width eps beside it.
#ifndef HBSPLIT_H
#define HBSPLIT_H

#include <cstdio>

#include "HDefs.h"

class hash_object;
class hash_hash_abs;
struct hash_ctx;

#define BINSPLIT_BASE 0
#define BINSPLIT_VPS 1

// Result of calc for an object in the exclusion zone; 0 is the inner side,
// 1 the outer side.
#define RET_EXCL 8

// How a search asks a ball partition which sides a query ball can reach.
// The borders of the zone are the ones insertion places objects by, dm - rho
// and dm + rho rounded to single precision exactly as calc rounds them, so
// that a search and the objects it looks for agree on every border whatever
// the metric; the query's distance is then moved by `shift` towards the
// border it is compared with, in double precision, where adding a radius
// to a float distance is exact. Folding the radius into the width instead
// (dm - (rho + r)) rounds twice on the search's side and once on the
// insertion's, and under an integer metric that put an object at distance
// exactly r on the wrong side of a border it shares with the query ball.
//
//   far == false: inner when d + shift <= dm - rho, outer when
//                 d - shift > dm + rho (shift = r: the ball clears the zone;
//                 shift = -r: the ball reaches past the zone)
//   far == true:  inner when d + shift <= dm + rho, outer when
//                 d - shift > dm - rho (a ball wider than the zone, which
//                 decides a side only when it stays clear of the other one)
//
// Otherwise the answer is RET_EXCL: the ball can meet both sides.
struct split_width {
  T_DISTANCE rho;
  double shift;
  bool far;
};

// The zone's borders at rho as insertion computes them, in single
// precision: every decision about a side goes through here, so that
// searches compare with the very floats that placed the objects.
inline void zone_borders(T_DISTANCE dm, T_DISTANCE rho, T_DISTANCE& inner,
                         T_DISTANCE& outer) {
  inner = dm - rho;
  outer = dm + rho;
}

// The width of the zone at rho with its borders so rounded (exact in
// double); it may fall short of 2 rho by a rounding.
inline double zone_width(T_DISTANCE dm, T_DISTANCE rho) {
  T_DISTANCE inner, outer;
  zone_borders(dm, rho, inner, outer);
  return (double)outer - (double)inner;
}

// The answer to a search's question for a query at distance d from the
// pivot of a partition with radius dm: 0, 1 or RET_EXCL.
inline unsigned int query_side(double d, T_DISTANCE dm, const split_width& w) {
  T_DISTANCE inner, outer;
  zone_borders(dm, w.rho, inner, outer);
  double lo = w.far ? outer : inner, hi = w.far ? inner : outer;
  if (d + w.shift <= lo) return 0;
  if (d - w.shift > hi) return 1;
  return RET_EXCL;
}

class hash_binsplit_function {
 public:
  hash_binsplit_function();
  // Looks the pivot up as orvix->get_ref_object(_obj_index1), which must
  // exist already.
  hash_binsplit_function(int _obj_index1, T_DISTANCE _dm, long _cls_id);
  // The same with the pivot of index `ix`, whatever orvix is.
  hash_binsplit_function(hash_hash_abs* ix, int _obj_index1, T_DISTANCE _dm,
                         long _cls_id);
  virtual ~hash_binsplit_function() {}

  // calc and side_of within an operation's context (HContext.h): the
  // distance, if one is needed, from its metric, counted in its figures.
  // The ball partition answers itself; any other class through its
  // virtual operation.
  unsigned int calc(T_DISTANCE rho, T_DISTANCE eps, hash_object* obj, int& over,
                    const hash_ctx& c);
  unsigned int side_of(const split_width& w, hash_object* obj,
                       const hash_ctx& c);

  // The base class excludes every object.
  virtual unsigned int calc(T_DISTANCE rho, T_DISTANCE eps, hash_object* obj,
                            int& over);
  // A search's question (see split_width); the object's distance is used,
  // or computed, stored and counted, as calc does. The base class answers
  // RET_EXCL for every query.
  virtual unsigned int side_of(const split_width& w, hash_object* obj);
  // The width of the zone at rho as insertion rounds its borders: (dm +
  // rho) - (dm - rho), exact in double; 0 for the base class.
  virtual double zone_width(T_DISTANCE rho);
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
  rc_t reset_points(long idx, hash_hash_abs* ix);
  rc_t reset_dm(T_DISTANCE _dm);
  // Resolves point1 from point1_idx through `ix`; 144 when ix is null or
  // names no such reference object.
  rc_t resolve_pivot(hash_hash_abs* ix);

 protected:
  // resolve_pivot through the index in use.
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
  hash_vpsbinsplit_function(hash_hash_abs* ix, int _obj_index1, T_DISTANCE _dm);

  // Uses (or computes, stores and counts as a split distance) the object's
  // distance to the pivot; see the region table in the source.
  unsigned int calc(T_DISTANCE rho, T_DISTANCE eps, hash_object* obj,
                    int& over) override;
  unsigned int side_of(const split_width& w, hash_object* obj) override;
  double zone_width(T_DISTANCE rho) override;
  // Record: class_id (8 bytes), dm (4 bytes), point1_idx (8 bytes). 0 or 48.
  rc_t save(FILE* f_idx) override;
  // Reads dm and point1_idx (the caller has read the class identifier) and
  // resolves the pivot. 48 on a short read, 144 when the pivot index names
  // no reference object of the index in use.
  rc_t load(FILE* f_idx) override;
  // The same resolving the pivot through `ix`.
  rc_t load(FILE* f_idx, hash_hash_abs* ix);
  void print_details(FILE* f_out) override;

  using hash_binsplit_function::calc;
  using hash_binsplit_function::side_of;
  unsigned int calc_vps(T_DISTANCE rho, T_DISTANCE eps, hash_object* obj,
                        int& over, const hash_ctx& c);
  unsigned int side_of_vps(const split_width& w, hash_object* obj,
                           const hash_ctx& c);

 private:
  // The object's distance to the pivot, computed, stored and counted when
  // it is not known yet.
  T_DISTANCE pivot_distance(hash_object* obj, const hash_ctx& c);
};

#endif  // HBSPLIT_H
