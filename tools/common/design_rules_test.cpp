// The rules an index applies to a design, at their edges: signed zeros, the
// smallest values either side of 0, the values that are not finite, and dm
// values that round to 0 in the design programs' text.
#include "design_rules.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

TEST(DesignRules, DmAndWidthAtTheirEdges) {
  struct Case {
    double v;
    bool dm, width;
  } cases[] = {
      {0.0, true, true},          {-0.0, true, true},
      {1e-300, true, true},       {-1e-300, false, false},
      {-12.791994, false, false}, {FLT_MAX, true, true},
      {INFINITY, false, true},    {-INFINITY, false, false},
      {NAN, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dm_acceptable(c.v), c.dm) << c.v;
    EXPECT_EQ(width_acceptable(c.v), c.width) << c.v;
  }
}

TEST(DesignRules, TheTextOfADmIsWhatTheIndexJudges) {
  struct Case {
    double v, read;
    bool dm;
  } cases[] = {
      {-4e-7, -0.0, true},  // "-0.000000"
      {-6e-7, -0.000001, false},
      {4e-7, 0.0, true},
      {-12.7919941, -12.791994, false},
      {533.25, 533.25, true},
  };
  for (const Case& c : cases) {
    double read = fixed_text_value(c.v);
    EXPECT_EQ(read, c.read) << c.v;
    EXPECT_EQ(dm_acceptable(read), c.dm) << c.v;
  }
  EXPECT_TRUE(std::isnan(fixed_text_value(NAN)));
  EXPECT_EQ(fixed_text_value(-INFINITY), -INFINITY);
}

}  // namespace
