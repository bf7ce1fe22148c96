// dist_tolerance: how far a bound built from computed distances may be off,
// so that a search or join discards an object, block, bucket or pair only
// when the bound proves it, rounding included.
//
// Why a margin is needed. The index never sees exact distances, only what
// dist_func computes in single precision. A distance d between objects whose
// exact metric distance is D is off by up to what the metric declares
// through dist_error_func: |d - D| <= rel * d + abs. The triangle
// inequality holds for D, not for d: with a pivot p, |D(q,p) - D(o,p)| <=
// D(q,o), but the computed |d(q,p) - d(o,p)| can exceed a computed d(q,o)
// that is within the radius. A sum of n terms in single precision errs by
// up to about n units in the last place, so the error is relative to the
// magnitudes and grows with the number of terms: a 20-d distance near 100
// can be off by 1e-4, and an object exactly at the radius can be pruned by
// a bound that rounded up.
//
// The margin. Every test of the searches and joins compares a bound built
// from two computed distances a and b with a threshold t (the radius, mu,
// or a split width). Writing E(x) = rel * x + abs:
// - Rejection, |a - b| > t: if d(x,y) <= t then D(x,y) <= t + E(t) and
//   |a - b| <= |A - B| + E(a) + E(b) <= t + rel * (a + b + t) + 3 abs.
// - Acceptance, a + b <= t: d(x,y) <= ((1 + rel) * (a + b) + 3 abs) /
//   (1 - rel), which is at most t once a + b <= t - (2 rel * t + 3 abs).
// - Evaluating |a - b|, a + b and t + margin in single precision rounds
//   each by one unit in the last place, less than 4u * (a + b + t) in all
//   (u = 2^-24).
// So one margin, slack(a, b, t) = (2 rel + 4u) * (a + b + t) + 3 abs, covers
// both directions: reject only when |a - b| > t + slack, accept only when
// a + b + slack <= t. It grows with a + b + t more slowly than the bound
// does, so along a list ordered by one of the distances (a block's sort
// distances, the window's keys) the first object proven beyond the
// threshold still ends the walk. The same slack sizes the margins of the
// split widths (over the magnitudes the split compares, HHash.cpp), the
// reach of the overlay areas (HBSplit.cpp) and the colour rule of the
// window joins at mu = 2 rho (HHashJoin.cpp).
//
// A metric that declares its distances exact (rel = abs = 0: integer values
// below 2^24, as the text distances are) gets no margin at all: sums and
// differences of such values are exact in single precision, so the plain
// comparisons are already right and cost no extra distance.
//
// The declared bound may depend on object lengths: dist_error_func(len) must
// hold for any pair of objects whose shorter one has at most len bytes (for
// vectors the number of terms is that of the shorter vector). Every pair a
// search examines has the query or a pivot on one side, so the longest of
// those bounds all of them; the joins add the objects of the buckets they
// join. An application metric that declares nothing gets
// dist_error_default, a conservative bound for float metrics of up to a few
// thousand terms: it prunes a little less, never wrongly.
//
// Acceptance needs the triangle inequality itself, not only its margin: a
// distance that breaks it (the letter sequences' weighted edit distance:
// d(A,N) + d(N,H) = 2 + 1 but d(A,H) = 4) can sum to within t through a
// pivot while the pair itself lies farther. So within() proves nothing
// unless the metric declares the inequality (dist_triangle_inequality,
// HGlobal.h), and the pair is measured instead. Rejection by apart() still
// assumes it: under such a distance the searches and joins can miss
// answers, but never report one beyond the threshold.
#ifndef HTOLERANCE_H
#define HTOLERANCE_H

#include "HDefs.h"
#include "HMetric.h"

class hash_hash_abs;
class hash_object;

// The bound every exact metric declares: no error at all.
dist_error_bound dist_error_exact(long shorter_len);
// The bound assumed for a metric that declares none: 2^-12 of the distance
// plus 2^-20.
dist_error_bound dist_error_default(long shorter_len);

class dist_tolerance {
 public:
  // No margin, and no acceptance by a bound: the plain comparisons of an
  // exact metric that does not declare the triangle inequality.
  dist_tolerance() : k(0), c(0), triangle(false) {}
  // The margin of bound b; `metric`: the distance obeys the triangle
  // inequality, so within() may prove a pair within a threshold.
  dist_tolerance(dist_error_bound b, bool metric);

  // The tolerance for pairs whose shorter object has at most `len` bytes,
  // from dist_error_func (dist_error_default when it is null) and
  // dist_triangle_inequality.
  static dist_tolerance for_length(long len);
  // The same from the metric's own error bound and declaration.
  static dist_tolerance for_length(long len, const hash_metric& m);
  // For a search of `query` in `index`: its pairs all have the query or a
  // pivot on one side.
  static dist_tolerance for_search(hash_object* query, hash_hash_abs* index);
  static dist_tolerance for_search(hash_object* query, hash_hash_abs* index,
                                   const hash_metric& m);
  // The longest reference object of `index` (0 without any).
  static long longest_pivot(hash_hash_abs* index);

  bool exact() const { return k == 0 && c == 0; }
  // Whether within() can ever hold (the metric declares the triangle
  // inequality).
  bool accepts() const { return triangle; }
  // The margin's terms, slack = coefficient * (a + b + t) + constant, for
  // loops that test many pairs at once.
  T_DISTANCE coefficient() const { return k; }
  T_DISTANCE constant() const { return c; }

  // The rounding error a comparison of a bound built from distances a and b
  // with threshold t must allow for (see the note above).
  T_DISTANCE slack(T_DISTANCE a, T_DISTANCE b, T_DISTANCE t) const {
    if (k == 0) return c;
    return k * (a + b + t) + c;
  }
  // True when the computed distances a and b of two objects to one third
  // object prove the two farther apart than t.
  bool apart(T_DISTANCE a, T_DISTANCE b, T_DISTANCE t) const {
    return a > b ? beyond(a, b, t) : beyond(b, a, t);
  }
  // The one-sided form: hi - lo proves the two farther apart than t (for
  // walks that know which of the two distances is the larger).
  bool beyond(T_DISTANCE hi, T_DISTANCE lo, T_DISTANCE t) const {
    // The plain comparison first: it fails for most candidates, and the
    // margin is worked out only for those it would discard.
    T_DISTANCE gap = hi - lo;
    return gap > t && gap > t + slack(hi, lo, t);
  }
  // True when they prove the two within t of each other; never for a
  // metric that does not declare the triangle inequality.
  bool within(T_DISTANCE a, T_DISTANCE b, T_DISTANCE t) const {
    if (!triangle) return false;
    T_DISTANCE sum = a + b;
    return sum <= t && sum + slack(a, b, t) <= t;
  }

 private:
  T_DISTANCE k;   // 2 rel + 4u, or 0 for an exact metric
  T_DISTANCE c;   // 3 abs
  bool triangle;  // the triangle inequality is declared
};

#endif  // HTOLERANCE_H
