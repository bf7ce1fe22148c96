// Tests of the statistics counters' reports and the bit utilities.
#include "HGlobal.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>  // std::align must stay usable beside ours
#include <set>

#include "gist_defs.h"

namespace {

// The negative inputs check that the sign bit counts like the others: LONG_MIN has only that bit
// set, -1 has all 64.
TEST(CountOneBits, Table) {
  struct {
    long num;
    long ones;
  } cases[] = {
      {0, 0}, {1, 1}, {-1, 64}, {LONG_MIN, 1}, {0x5555, 8}, {1L << 40, 1},
  };
  for (auto& c : cases) EXPECT_EQ(count_one_bits(c.num), c.ones) << c.num;
}

TEST(ScatterBits, Table) {
  struct {
    unsigned long num, mask, bits, expected;
  } cases[] = {
      {0xFF, 0, 0xFFFF, 0xFF},       // no mask bit: nothing changes
      {0xFF, 0b1010, 0b01, 0xF7},    // bit 1 <- 1, bit 3 <- 0
      {0, 1UL << 40, 1, 1UL << 40},  // a high position is reached, not bit 8
      {0, 1UL << 63, 1, 1UL << 63},  // the top position too
      {0, 0b10110, 0b101, 0b10010},  // bits fill mask positions lowest first
      {~0UL, ~0UL, 0, 0},            // a full mask takes all 64 bits
  };
  for (auto& c : cases) {
    // scatter_bits changes its first argument in place, so a copy keeps c.num intact for the
    // failure message.
    unsigned long num = c.num;
    scatter_bits(num, c.mask, c.bits);
    EXPECT_EQ(num, c.expected) << std::hex << c.num << " " << c.mask;
  }
}

// Runs the loop the range search uses to visit undecided buckets. The mask has ones at positions
// 1, 3 and 6, so k is 3 and j runs from 0 to 7.
TEST(ScatterBits, EnumeratesEveryCombinationOfTheMask) {
  const unsigned long mask = 0b1001010;
  long k = count_one_bits((long)mask);
  std::set<unsigned long> seen;
  for (unsigned long j = 0; j < (1UL << k); j++) {
    unsigned long num = 0b0100000;  // a decided bit outside the mask
    scatter_bits(num, mask, j);
    // Position 5 is outside the mask and must survive each call.
    EXPECT_EQ(num & ~mask, 0b0100000UL);
    seen.insert(num);
  }
  // A set drops duplicates, so eight entries mean that no two values of j gave the same number.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Stats, CompdistsReportAfterReset) {
  // Nonzero values first, so that the zeros in the report can only come from the reset.
  stats_compdists = 5;
  stats_compdists_split = 2;
  stats_precompdists = 9;
  stats_reset_compdists();
  testing::internal::CaptureStdout();
  stats_print_compdists();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n* Statistics *********************************************\n"
            "Total number of computed distances: 0\n"
            "Total number of computed distances in split functions (part of "
            "the previous number): 0\n"
            "Total number of used precomputed distances: 0\n"
            "\n**********************************************************\n");
}

TEST(Stats, PagesReportAndReset) {
  // Too large for 32 bits, so a report that narrowed the counter would print a different number.
  stats_pages = 12345678901LL;
  stats_pages_read = 2;
  stats_pages_written = 3;
  testing::internal::CaptureStdout();
  stats_print_pages();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n* Statistics *********************************************\n"
            "Total number of accessed disc pages: 12345678901\n"
            "Total number of disc pages physically read from a disc: 2\n"
            "Total number of disc pages physically written to a disc: 3\n"
            "\n**********************************************************\n");
  stats_reset_pages();
  // The counters held nonzero values until here, so one left out of the reset would show in the
  // sum.
  EXPECT_EQ(stats_pages + stats_pages_read + stats_pages_written, 0u);
}

// Multiples of 8 stay as they are, while 9 goes up to 16.
TEST(GistDefs, AlignRoundsUpToEightBytes) {
  struct {
    uint64_t in;
    uint32_t out;
  } cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {8191, 8192}};
  for (auto& c : cases) EXPECT_EQ(align(c.in), c.out) << c.in;
  EXPECT_EQ(gist_pagesize, (uint64_t)SM_PAGESIZE);
}

TEST(GistDefs, WDoReturnsTheFirstFailure) {
  int calls = 0;
  auto step = [&](rc_t rc) {
    calls++;
    return rc;
  };
  // W_DO returns from the enclosing function on a failure, so the steps run inside a lambda that
  // itself returns rc_t.
  auto run = [&]() -> rc_t {
    W_DO(step(RCOK));
    W_DO(step(heFILEERROR));
    W_DO(step(RCOK));
    return RCOK;
  };
  EXPECT_EQ(run(), heFILEERROR);
  // The second step fails, so the third is not reached and the counter stops at 2.
  EXPECT_EQ(calls, 2);
}

TEST(Colors, MacrosUseAllSixtyFourBits) {
  T_COLORS c = 0;
  c = SET_COLOR(c, 63);
  c = SET_COLOR(c, 3);
  // Color 3 is the bit of value 8, and color 63 is the top bit, which a 32-bit shift could not
  // reach.
  EXPECT_EQ(c, (1ULL << 63) | 8ULL);
  EXPECT_TRUE(IS_COLOR(c, 63));
  EXPECT_FALSE(IS_COLOR(c, 62));
  EXPECT_EQ(CLEAR_COLOR(c, 63), 8ULL);
  // The flag shares one long with a length, and clearing it must give back the plain 100.
  long len = 100 | COLORING_BIT;
  EXPECT_TRUE(IS_SET_COLORING_BIT(len));
  EXPECT_EQ(CLEAR_COLORING_BIT(len), 100);
  EXPECT_FALSE(IS_SET_COLORING_BIT(100L));
}

// Holds only while no test run earlier in the same process sets these globals.
TEST(Globals, StartValues) {
  EXPECT_EQ(dist_func, nullptr);
  EXPECT_EQ(orvix, nullptr);
}

}  // namespace
