// The rounding margins of the searches and joins; the reasoning is at the top
// of HTolerance.h.
#include "HTolerance.h"

#include "HGlobal.h"
#include "HHashAbs.h"
#include "HObject.h"

namespace {
// One unit in the last place of a single-precision value of magnitude 1.
const T_DISTANCE kUlp = 0x1p-24f;
}  // namespace

dist_error_bound dist_error_exact(long) { return {0, 0}; }

dist_error_bound dist_error_default(long) { return {0x1p-12f, 0x1p-20f}; }

dist_tolerance::dist_tolerance(dist_error_bound b, bool metric)
    : k(0), c(0), triangle(metric) {
  // A negative or NaN bound fails this test and counts as 0, so the margin can never shrink a
  // threshold.
  T_DISTANCE rel = b.rel > 0 ? b.rel : 0;
  T_DISTANCE abs = b.abs > 0 ? b.abs : 0;
  // Without this return an exact metric would still get k = 2^-22, and within(1, 1, 2) would fail
  // because 2 + 2^-20 > 2.
  if (rel == 0 && abs == 0) return;
  // For the default bound this gives k = 2^-11 + 2^-22 and c = 3 * 2^-20.
  k = 2 * rel + 4 * kUlp;
  c = 3 * abs;
}

dist_tolerance dist_tolerance::for_length(long len) {
  // The globals are read at each call, so a tolerance already built keeps its old margin when they
  // change.
  p_dist_error_func f =
      dist_error_func != nullptr ? dist_error_func : dist_error_default;
  return dist_tolerance(f(len), dist_triangle_inequality);
}

dist_tolerance dist_tolerance::for_length(long len, const hash_metric& m) {
  return dist_tolerance(m.error_bound(len), m.triangle_inequality);
}

long dist_tolerance::longest_pivot(hash_hash_abs* index) {
  long longest = 0;
  // With no index, for_search falls back on the query's length alone.
  if (index == nullptr) return 0;
  long n = index->get_ref_objs_count();
  for (long i = 0; i < n; i++) {
    hash_object* p = index->get_ref_object((int)i);
    if (p != nullptr && p->get_data_len() > longest)
      longest = p->get_data_len();
  }
  return longest;
}

dist_tolerance dist_tolerance::for_search(hash_object* query,
                                          hash_hash_abs* index) {
  long len = longest_pivot(index);
  // Pivots of 80 and 120 bytes with a 100-byte query give 120; a null query leaves the pivots'
  // maximum.
  if (query != nullptr && query->get_data_len() > len)
    len = query->get_data_len();
  return for_length(len);
}

dist_tolerance dist_tolerance::for_search(hash_object* query,
                                          hash_hash_abs* index,
                                          const hash_metric& m) {
  long len = longest_pivot(index);
  if (query != nullptr && query->get_data_len() > len)
    len = query->get_data_len();
  return for_length(len, m);
}
