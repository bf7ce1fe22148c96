// hash_split_function: the split function of one level, a composition of k
// ball partitions that names one of the level's 2^k buckets for an object.
//
// Building a level from the design programs' records ("VPS", refobj, dm):
//
//   hash_split_function* f = new hash_split_function();
//   f->add_function(new hash_vpsbinsplit_function(refobj0, dm0));  // bit 0
//   f->add_function(new hash_vpsbinsplit_function(refobj1, dm1));  // bit 1
//   index->init_level(level, f->get_buckets_count(), f, refobj0);
//
// The reference objects must be registered with the index in use (orvix),
// or with the index named to the partition's constructor, before a function
// is made for them. Function i decides bit i of the bucket
// number: 0 for its inner side, 1 for its outer side. Record in the index
// file: a signed 64-bit count, then each function's own record (class
// identifier first).
#ifndef HSPLIT_H
#define HSPLIT_H

#include <cstdio>
#include <vector>

#include "HBSplit.h"
#include "HDefs.h"

class hash_object;
class hash_hash_abs;
struct hash_ctx;

class hash_split_function {
 public:
  // At most this many ball partitions: one bit of the bucket number each.
  static const long MAX_FUNCTIONS = 64;

  hash_split_function() {}
  virtual ~hash_split_function();

  hash_split_function(const hash_split_function&) = delete;
  hash_split_function& operator=(const hash_split_function&) = delete;

  // Appends a ball partition, which then owns the next bit of the bucket
  // number; the split function takes ownership. 64 (heOUTOFSPACE) when it
  // already holds MAX_FUNCTIONS partitions (the function is then not taken).
  rc_t add_function(hash_binsplit_function* f);
  long get_functions_count() { return (long)functions.size(); }
  hash_binsplit_function* get_function(long i) { return functions[(size_t)i]; }
  // 2^k for k partitions: the bucket count to give to init_level. With 64
  // partitions 2^64 does not fit; the count then saturates at ULONG_MAX, so
  // that no level's bucket array is ever taken to be large enough.
  unsigned long get_buckets_count();

  // The bucket of `obj` within widths rho and eps. Bits that cannot be
  // decided within rho (the object lies in that partition's exclusion zone)
  // are set in *res_excl and left 0 in the result; *overlay_area (when not
  // null) is 1 when any partition puts the object within eps of its zone.
  // Both outputs are written on every call.
  virtual unsigned long calc_bucket(hash_object* obj, unsigned long* res_excl,
                                    int* overlay_area, T_DISTANCE rho,
                                    T_DISTANCE eps);

  // The bucket a search's query ball reaches at width `w` (split_width):
  // bits whose partition answers RET_EXCL are set in *res_excl and left 0.
  unsigned long bucket_for_query(hash_object* obj, unsigned long* res_excl,
                                 const split_width& w);
  // The forms with a context (HContext.h) take the metric and the figures
  // from it; the others read the hooks and orvix on entry.
  unsigned long calc_bucket(hash_object* obj, unsigned long* res_excl,
                            int* overlay_area, T_DISTANCE rho, T_DISTANCE eps,
                            const hash_ctx& c);
  unsigned long bucket_for_query(hash_object* obj, unsigned long* res_excl,
                                 const split_width& w, const hash_ctx& c);
  // The narrowest zone of the level's partitions at rho, as insertion
  // rounds their borders (HBSplit.h): a query ball of radius r with 2 r
  // below it cannot reach both sides of any partition.
  double narrowest_zone(T_DISTANCE rho);

  // The largest distance that deciding obj's bucket compares: obj's
  // distance to each partition's pivot (computed, stored and counted as a
  // split distance when unknown, as calc_bucket does) and each dm. The
  // searches size the rounding margins of their widths by it.
  virtual T_DISTANCE reach(hash_object* obj);
  T_DISTANCE reach(hash_object* obj, const hash_ctx& c);
  // True when obj carries its distance to every partition's pivot, so that
  // calc_bucket decides its bucket without measuring anything (a stored
  // header has no bytes to measure).
  bool knows(hash_object* obj);
  bool knows(hash_object* obj, const hash_ctx& c);

  // 0, or 48 when a write fails.
  rc_t save(FILE* f);
  // Replaces the partitions with those of the record. 0; 48 on a short read
  // or a count outside 0..MAX_FUNCTIONS; 176 (heBADCLASSID) for a record
  // whose class identifier names no known class; the code of a partition's
  // load otherwise (144 for a pivot the index in use does not have).
  rc_t load(FILE* f);
  // The same resolving the pivots through `ix` rather than orvix.
  rc_t load(FILE* f, hash_hash_abs* ix);
  void print_details(FILE* f_out);

 private:
  void clear();

  std::vector<hash_binsplit_function*> functions;
};

#endif  // HSPLIT_H
