// hash_metric and hash_counters: what an index knows about its objects and
// what it counts, as values an index owns instead of process-wide hooks.
//
// A metric is a table of plain functions and one opaque parameter every one
// of them receives: a vector length, the weights of a sequence distance, the
// inner metric of a wrapper. The engine never looks inside the parameter and
// never owns it; whoever builds the metric keeps the parameter alive as long
// as an index uses it. The process-wide hooks (HGlobal.h) are one metric
// among others: hash_hooks takes a copy of them, and its metric() calls
// through that copy, so an operation that read them once on entry is not
// disturbed when they change under it.
#ifndef HMETRIC_H
#define HMETRIC_H

#include <cstdio>

#include "HDefs.h"

struct hash_metric {
  // d(a, b). Given a threshold other than UNUSED_DISTANCE it may return any
  // value above the threshold once it has proved the distance exceeds it.
  typedef T_DISTANCE (*distance_fn)(const void* param, const void* a,
                                    long a_len, const void* b, long b_len,
                                    T_DISTANCE threshold);
  // The rounding error of distance for objects whose shorter one has at
  // most shorter_len bytes (HTolerance.h).
  typedef dist_error_bound (*error_fn)(const void* param, long shorter_len);
  // Reads one object of the text form from `in` into a new malloc'ed
  // buffer: 0 on success, 1 at the end of the input or on text that is no
  // object (the legacy reader's contract, read_storable in user.h).
  typedef int (*read_fn)(const void* param, FILE* in, P_VOID& data,
                         long& data_len);
  typedef void (*print_fn)(const void* param, const void* data, long data_len,
                           FILE* out, unsigned int delim, const char* txt_pre,
                           long obj_id, int is_colored, const char* txt_post);
  typedef T_DISTANCE (*max_distance_fn)(const void* param);

  distance_fn distance = nullptr;
  error_fn error = nullptr;  // null: dist_error_default
  read_fn read = nullptr;    // null: no text form
  print_fn print = nullptr;  // null: objects are printed as "?"
  max_distance_fn max_distance = nullptr;
  // Whether distance obeys the triangle inequality, up to its declared
  // error: only then may a join accept a pair by a bound without measuring
  // it (HTolerance.h).
  bool triangle_inequality = false;
  const void* param = nullptr;

  T_DISTANCE operator()(const void* a, long a_len, const void* b, long b_len,
                        T_DISTANCE threshold = UNUSED_DISTANCE) const {
    return distance(param, a, a_len, b, b_len, threshold);
  }
  dist_error_bound error_bound(long shorter_len) const;
};

// The six figures the engine counts. The process keeps one set for the
// applications that read the stats_* names (HGlobal.h); an index that owns
// its state keeps its own totals, and every operation counts into a set of
// its own first and adds it to those totals when it ends.
struct hash_counters {
  unsigned long long compdists = 0;        // distances computed
  unsigned long long compdists_split = 0;  // of them, by split functions
  unsigned long long precompdists = 0;     // stored distances read
  unsigned long long pages = 0;            // pages pinned
  unsigned long long pages_read = 0;       // pages read from the file
  unsigned long long pages_written = 0;    // pages written to the file

  hash_counters& operator+=(const hash_counters& o) {
    compdists += o.compdists;
    compdists_split += o.compdists_split;
    precompdists += o.precompdists;
    pages += o.pages;
    pages_read += o.pages_read;
    pages_written += o.pages_written;
    return *this;
  }
};

// A copy of the process-wide hooks, taken once when an operation of the
// hooks' interface begins; metric() is valid while the copy lives.
struct hash_hooks {
  p_dist_func dist = nullptr;
  p_dist_error_func error = nullptr;
  p_read_obj_func read = nullptr;
  p_print_obj_func print = nullptr;
  p_get_max_distance_func max_distance = nullptr;
  bool triangle_inequality = false;
  // The component count the legacy reader is called with (its `dimensions`
  // argument), which the hooks' interface passes per call.
  long read_dimensions = 0;

  static hash_hooks now();
  hash_metric metric() const;
};

#endif  // HMETRIC_H
