// The rounding margins: the bounds built from computed distances must never
// prove a wrong thing about the computed distance itself, on the nearly
// degenerate triangles where rounding decides; and an exact metric gets no
// margin at all.
#include "HTolerance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "HGlobal.h"
#include "user.h"

namespace {

struct metric_case {
  const char* name;
  p_dist_func dist;
  p_dist_error_func error;
  int dims;
};

float dist(p_dist_func f, const std::vector<float>& a,
           const std::vector<float>& b) {
  return f((void*)a.data(), 4 * (long)a.size(), (void*)b.data(),
           4 * (long)b.size(), UNUSED_DISTANCE);
}

// Triangles x, y, p with y on a straight path from x to p (every component
// of y between those of x and p), so that d(x,p) = d(x,y) + d(y,p) exactly
// for L1 and nearly for L2: the bounds |d(x,p) - d(y,p)| and d(x,p) + d(y,p)
// sit right at d(x,y), where only rounding decides.
struct tally {
  long wrong_rejections = 0;
  long wrong_acceptances = 0;
};

tally check_triangles(const metric_case& m, const dist_tolerance& tol,
                      unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coord(0, 100), frac(0, 1);
  tally t;
  for (int trial = 0; trial < 20000; trial++) {
    std::vector<float> x(m.dims), y(m.dims), p(m.dims);
    float s = frac(rng);
    for (int k = 0; k < m.dims; k++) {
      x[k] = coord(rng);
      p[k] = coord(rng);
      y[k] = x[k] + s * (p[k] - x[k]);
    }
    float a = dist(m.dist, x, p), b = dist(m.dist, y, p);
    float dxy = dist(m.dist, x, y);
    // The pair's own distance as the threshold: nothing may prove it
    // farther than that.
    if (tol.apart(a, b, dxy)) t.wrong_rejections++;
    // A threshold just below the pair (x, p)'s own distance: its bound
    // through y, d(x,y) + d(y,p), must not prove it within that.
    if (tol.within(dxy, b, std::nextafter(a, 0.0f))) t.wrong_acceptances++;
  }
  return t;
}

const metric_case kVectorCases[] = {
    {"L1 3-d", dist_func_L1_float_vector, dist_error_float_vector, 3},
    {"L1 20-d", dist_func_L1_float_vector, dist_error_float_vector, 20},
    {"L2 20-d", dist_func_L2_float_vector, dist_error_float_vector, 20},
    {"L2 128-d", dist_func_L2_float_vector, dist_error_float_vector, 128},
};

TEST(DistTolerance, DeclaredVectorBoundsNeverProveWrongAndNoMarginDoes) {
  for (const metric_case& m : kVectorCases) {
    SCOPED_TRACE(m.name);
    dist_tolerance tol(m.error(4 * m.dims), true);
    tally with = check_triangles(m, tol, 7);
    EXPECT_EQ(with.wrong_rejections, 0);
    EXPECT_EQ(with.wrong_acceptances, 0);
    // Without a margin the same triangles are decided wrongly, so the
    // triangles do test the margin.
    tally without =
        check_triangles(m, dist_tolerance(dist_error_exact(0), true), 7);
    EXPECT_GT(without.wrong_rejections + without.wrong_acceptances, 0);
  }
}

TEST(DistTolerance, DefaultBoundCoversTheShippedVectorMetrics) {
  // An application's float metric that declares nothing is treated like
  // this: at least as careful as the declared bound of 128-d vectors.
  dist_tolerance def(dist_error_default(512), true);
  tally t = check_triangles(kVectorCases[3], def, 11);
  EXPECT_EQ(t.wrong_rejections + t.wrong_acceptances, 0);
  p_dist_error_func saved = dist_error_func;
  dist_error_func = nullptr;
  EXPECT_EQ(dist_tolerance::for_length(512).slack(1, 1, 1), def.slack(1, 1, 1));
  dist_error_func = saved;
}

TEST(DistTolerance, ExactMetricsKeepPlainComparisons) {
  dist_tolerance exact(dist_error_exact(100), true);
  EXPECT_TRUE(exact.exact());
  struct row {
    float a, b, t;
    bool apart, within;
  } rows[] = {
      {5, 3, 2, false, false},      {5, 3, 1.999f, true, false},
      {1, 1, 2, false, true},       {1, 1, 1.999f, false, false},
      {0, 0, 0, false, true},       {7, 2, 4.5f, true, false},
      {3, 3, FLT_MAX, false, true}, {1e30f, 0, FLT_MAX, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " " << r.b << " " << r.t);
    EXPECT_EQ(exact.apart(r.a, r.b, r.t), r.apart);
    EXPECT_EQ(exact.within(r.a, r.b, r.t), r.within);
  }
}

// A bound may accept only under a distance that declares the triangle
// inequality; rejection and the margins do not depend on the declaration.
TEST(DistTolerance, OnlyADeclaredTriangleInequalityAccepts) {
  EXPECT_FALSE(dist_triangle_inequality);  // what an application starts with
  EXPECT_FALSE(dist_tolerance().accepts());
  EXPECT_FALSE(dist_tolerance().within(0, 0, 0));
  p_dist_error_func saved = dist_error_func;
  for (p_dist_error_func error : {dist_error_exact, dist_error_float_vector}) {
    dist_error_func = error;
    dist_tolerance with[2];
    for (bool declared : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << declared << " " << (error == dist_error_exact));
      dist_triangle_inequality = declared;
      dist_tolerance t = dist_tolerance::for_length(40);
      with[declared] = t;
      EXPECT_EQ(t.accepts(), declared);
      EXPECT_EQ(t.within(1, 1, 3), declared);
      EXPECT_EQ(t.within(0, 0, 0), declared && error == dist_error_exact);
      EXPECT_FALSE(t.within(2, 2, 3));
      EXPECT_TRUE(t.apart(7, 1, 3));
      EXPECT_FALSE(t.apart(4, 2, 3));
    }
    EXPECT_EQ(with[0].slack(10, 10, 1), with[1].slack(10, 10, 1));
    EXPECT_EQ(with[0].exact(), error == dist_error_exact);
  }
  dist_triangle_inequality = false;
  dist_error_func = saved;
}

TEST(DistTolerance, MarginGrowsWithMagnitudesAndNeverTurnsNaN) {
  dist_tolerance tol(dist_error_float_vector(80), true);
  EXPECT_FALSE(tol.exact());
  EXPECT_LT(tol.slack(1, 1, 1), tol.slack(100, 100, 1));
  // A 20-d distance near 100 may be off by about 1e-4: the margin is of
  // that size, not of one rounding.
  EXPECT_GT(tol.slack(100, 100, 10), 1e-4f);
  EXPECT_LT(tol.slack(100, 100, 10), 1e-3f);
  // The k-NN radius before k answers prunes nothing, and the margin of
  // the largest values overflows to infinity, never to NaN.
  EXPECT_FALSE(tol.apart(FLT_MAX, 0, FLT_MAX));
  EXPECT_FALSE(std::isnan(tol.slack(FLT_MAX, FLT_MAX, FLT_MAX)));
}

}  // namespace
