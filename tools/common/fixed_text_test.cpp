// write_fixed6 against printf("%f") itself, over the values where the two
// could part: halfway cases of the sixth decimal, the ends of the float and
// double ranges, subnormals, signed zeros, the values that are not finite,
// and a broad random sample of floats (the vector components it prints).
#include "fixed_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string printf_text(double v) {
  char buf[kFixedTextMax + 1];
  snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string ours(double v) {
  char buf[kFixedTextMax];
  return std::string(buf, write_fixed6(v, buf));
}

TEST(FixedText, EqualsPrintfAtTheEdges) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.5e-6,
                          1.5e-6,
                          2.5e-6,
                          0.0000005,
                          0.0000015,
                          0.1234565,
                          1234.5678905,
                          99.9999995,
                          -99.9999995,
                          1e-7,
                          4.94e-324,
                          (double)FLT_MIN,
                          (double)FLT_TRUE_MIN,
                          (double)FLT_MAX,
                          -(double)FLT_MAX,
                          DBL_MAX,
                          -DBL_MAX,
                          1e15 + 0.3,
                          HUGE_VAL,
                          -HUGE_VAL,
                          std::nan(""),
                          -std::nan("")};
  for (double v : cases) EXPECT_EQ(ours(v), printf_text(v)) << v;
}

TEST(FixedText, EqualsPrintfOnRandomFloats) {
  std::mt19937 rng(20261222);
  for (int i = 0; i < 200000; i++) {
    uint32_t bits = rng();
    float f;
    memcpy(&f, &bits, sizeof f);
    ASSERT_EQ(ours(f), printf_text(f)) << bits;
    // Values of the size data sets hold, with few decimals.
    double g =
        std::ldexp((double)(rng() % 2000000) - 1000000.0, -(int)(rng() % 24));
    ASSERT_EQ(ours(g), printf_text(g)) << g;
  }
}

}  // namespace
