// Tests of c_random against the C library's own rand() after srand().
#include "c_random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<int> c_library_draws(unsigned int seed, int n) {
  srand(seed);
  std::vector<int> out;
  for (int i = 0; i < n; i++) out.push_back(rand());
  return out;
}

std::vector<int> draws(c_random& g, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; i++) out.push_back(g.next());
  return out;
}

// Seed 0 is taken as 1, and seeds at and above 2^31 are negative words to
// srand.
const unsigned int kSeeds[] = {0, 1, 42, 12345, 2147483648u, 4294967295u};

TEST(CRandomTest, DrawsWhatRandDrawsAfterSrand) {
  for (unsigned int seed : kSeeds) {
    SCOPED_TRACE(seed);
    std::vector<int> expected = c_library_draws(seed, 1000);
    c_random g(seed);
    EXPECT_EQ(draws(g, 1000), expected);
    // Reseeding restarts the sequence, whatever was drawn before.
    g.seed(seed);
    EXPECT_EQ(draws(g, 1000), expected);
    for (int v : expected) ASSERT_LE(v, c_random::kMax);
  }
  c_random unseeded;
  EXPECT_EQ(draws(unseeded, 100), c_library_draws(1, 100));
}

TEST(CRandomTest, GeneratorsAndTheCLibraryDoNotShareState) {
  // Two generators drawn in turn, with rand() drawn in between: each keeps
  // its own sequence, and rand() keeps its own.
  std::vector<int> a = c_library_draws(7, 200);
  std::vector<int> b = c_library_draws(8, 200);
  std::vector<int> c = c_library_draws(9, 201);
  c_random ga(7), gb(8);
  srand(9);
  std::vector<int> got_a, got_b, got_c;
  for (int i = 0; i < 200; i++) {
    got_a.push_back(ga.next());
    got_c.push_back(rand());
    got_b.push_back(gb.next());
  }
  got_c.push_back(rand());
  EXPECT_EQ(got_a, a);
  EXPECT_EQ(got_b, b);
  EXPECT_EQ(got_c, c);
}

}  // namespace
