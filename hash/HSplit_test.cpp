// Tests of the level split function: bucket bits, the exclusion mask, the
// overlay flag and its record.
#include "HSplit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "HGlobal.h"
#include "HObject.h"
#include "fake_index.h"
#include "test_util.h"
#include "user.h"

namespace {

class LevelFunctionTest : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    for (int i = 0; i < 3; i++) index.set_ref_object(i, &pivots[i]);
    f.add_function(new hash_vpsbinsplit_function(0, 10));  // bit 0
    f.add_function(new hash_vpsbinsplit_function(1, 10));  // bit 1
    f.add_function(new hash_vpsbinsplit_function(2, 10));  // bit 2
  }
  // The record that `f` writes into the index file.
  std::string record() {
    mhtest::TempDir dir;
    std::string path = dir.file("level.bin");
    FILE* out = fopen(path.c_str(), "wb");
    EXPECT_EQ(f.save(out), 0);
    fclose(out);
    return mhtest::read_file(path);
  }

  float p[3] = {0, 20, 40};
  hash_object pivots[3] = {{&p[0], 4, 0}, {&p[1], 4, 0}, {&p[2], 4, 0}};
  mhtest::FakeIndex index{3};
  mhtest::UseIndex use{&index};
  hash_split_function f;
};

TEST_F(LevelFunctionTest, BucketBitsMaskAndOverlay) {
  EXPECT_EQ(f.get_buckets_count(), 8u);
  struct {
    float x;
    unsigned long bucket, excl;
    int overlay;
  } table[] = {
      // distances to the pivots 0, 20 and 40; dm 10, rho 1, eps 1: inner up
      // to 9 (overlay above 8), excluded up to 11, outer (overlay up to 12)
      {5, 0b110, 0, 0},          // 5 in, 15 out, 35 out
      {25, 0b101, 0, 0},         // 25 out, 5 in, 15 out
      {10.5f, 0b100, 0b011, 0},  // 10.5 and 9.5 excluded; 29.5 out
      {11.5f, 0b101, 0, 1},      // 11.5 out (overlay), 8.5 in (overlay), 28.5
      {12.5f, 0b101, 0, 0},      // 12.5 and 7.5 beyond the overlay areas
      {31, 0b001, 0b010, 1},     // 31 out, 11 excluded, 9 in (overlay)
  };
  for (auto& c : table) {
    float x = c.x;
    hash_object o(&x, 4, 3);
    unsigned long excl = 99;
    int overlay = 99;
    EXPECT_EQ(f.calc_bucket(&o, &excl, &overlay, 1, 1), c.bucket) << c.x;
    EXPECT_EQ(excl, c.excl) << c.x;
    EXPECT_EQ(overlay, c.overlay) << c.x;
  }
  float x = 5;
  hash_object o(&x, 4, 3);
  unsigned long excl = 99;
  f.calc_bucket(&o, &excl, nullptr, 1, 0);  // the overlay flag is optional
  EXPECT_EQ(excl, 0u);
}

TEST_F(LevelFunctionTest, RecordRoundTripAndRefusals) {
  std::string bytes = record();
  ASSERT_EQ(bytes.size(), 8u + 3 * 20);
  long count;
  memcpy(&count, bytes.data(), 8);
  EXPECT_EQ(count, 3);

  hash_split_function g;
  FILE* in = mhtest::string_stream(bytes);
  ASSERT_EQ(g.load(in), 0);
  fclose(in);
  ASSERT_EQ(g.get_functions_count(), 3);
  EXPECT_EQ(g.get_function(2)->get_point1_idx(), 2);
  EXPECT_EQ(g.get_function(2)->get_dm(), 10.0f);

  std::string unknown = bytes;
  long bad_class = 7;
  memcpy(&unknown[8 + 20], &bad_class, 8);  // the second record's class
  in = mhtest::string_stream(unknown);
  EXPECT_EQ(g.load(in), heBADCLASSID);
  fclose(in);

  for (long bad_count : {-1L, 65L, 1L << 50}) {
    std::string huge = bytes;
    memcpy(&huge[0], &bad_count, 8);
    in = mhtest::string_stream(huge);
    EXPECT_EQ(g.load(in), heFILEERROR) << bad_count;
    fclose(in);
  }
  for (size_t cut : {0ul, 7ul, 8ul, 30ul, bytes.size() - 1}) {
    in = mhtest::string_stream(bytes.substr(0, cut));
    EXPECT_NE(g.load(in), 0) << cut;
    fclose(in);
  }
}

// A record may name as many partitions as a level can take, not one more.
TEST_F(LevelFunctionTest, LoadTakesAtMostSixtyFourPartitions) {
  const std::string part = record().substr(8, 20);
  for (long count : {64L, 65L}) {
    std::string bytes((const char*)&count, 8);
    for (long i = 0; i < count; i++) bytes += part;
    hash_split_function g;
    FILE* in = mhtest::string_stream(bytes);
    EXPECT_EQ(g.load(in), count == 64 ? heOK : heFILEERROR) << count;
    fclose(in);
    if (count == 64) {
      EXPECT_EQ(g.get_functions_count(), 64);
    }
  }
}

TEST_F(LevelFunctionTest, AtMostSixtyFourPartitions) {
  hash_split_function g;
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(g.add_function(new hash_vpsbinsplit_function(0, 1)), 0);
  hash_vpsbinsplit_function* extra = new hash_vpsbinsplit_function(0, 1);
  EXPECT_EQ(g.add_function(extra), heOUTOFSPACE);
  delete extra;
  // 2^64 buckets: more than any level can have, never 0.
  EXPECT_EQ(g.get_buckets_count(), ~0UL);
  testing::internal::CaptureStdout();
  f.print_details(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "3 ball partitions\n"
            "       1. Ref. object index:   0    Dm: 10.000000\n"
            "       2. Ref. object index:   1    Dm: 10.000000\n"
            "       3. Ref. object index:   2    Dm: 10.000000\n");
}

}  // namespace
