// Tests of the ball partition: its regions, the counting of split distances
// and its record.
#include "HBSplit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "HGlobal.h"
#include "HObject.h"
#include "HTolerance.h"
#include "fake_index.h"
#include "test_util.h"
#include "user.h"

namespace {

// A ball partition's record as a load reads it: dm (float), pivot index
// (64-bit).
std::string ball_record(float dm, long pivot) {
  std::string rec(12, '\0');
  memcpy(&rec[0], &dm, 4);
  memcpy(&rec[4], &pivot, 8);
  return rec;
}

// One-component vectors under L2: the distance is |a - b|.
class BallTest : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    index.set_ref_object(0, &pivot);
    index.set_ref_object(1, &pivot2);
  }
  hash_object at(float& x) { return hash_object(&x, 4, 2); }

  float p = 0, p2 = 100;
  hash_object pivot{&p, 4, 0}, pivot2{&p2, 4, 0};
  mhtest::FakeIndex index{2};
  mhtest::UseIndex use{&index};
};

TEST_F(BallTest, RegionTable) {
  hash_vpsbinsplit_function f(0, 10);
  struct {
    float x;
    T_DISTANCE rho, eps;
    unsigned side;
    int over;
    // The metric's declared error: none declared (a float metric's default
    // bound) unless given.
    p_dist_error_func error = nullptr;
  } cases[] = {
      {6.5f, 2, 1, 0, 0},          // inner, deep
      {7.5f, 2, 1, 0, 1},          // inner overlay area
      {8.0f, 2, 1, 0, 1},          // exactly dm - rho: inner
      {8.5f, 2, 1, RET_EXCL, 0},   // exclusion zone
      {12.0f, 2, 1, RET_EXCL, 0},  // exactly dm + rho: excluded
      {12.5f, 2, 1, 1, 1},         // outer overlay area
      {13.0f, 2, 1, 1, 1},         // exactly dm + rho + eps: still overlay
      {13.5f, 2, 1, 1, 0},         // outer, deep
      {7.5f, 2, 0, 0, 0},          // eps 0: no overlay area beyond
      {12.5f, 2, 0, 1, 0},         // the borders' rounding
      {10.5f, 0, 0, 1, 0},         // rho 0: nothing excluded
      {10.5f, -1, 0, 0, 0},        // a negative width moves the borders
      // At eps 0 the overlay areas are the rounding alone: a pair at
      // distance 0 may have its pivot distances a rounding apart, across a
      // border. An exact metric has none there.
      {10.0f, 0, 0, 0, 1},
      {10.000001f, 0, 0, 1, 1},
      {9.9f, 0, 0, 0, 0},
      {10.1f, 0, 0, 1, 0},
      {8.0f, 2, 0, 0, 1},
      {12.000001f, 2, 0, 1, 1},
      {10.0f, 0, 0, 0, 0, dist_error_exact},
      {10.000001f, 0, 0, 1, 0, dist_error_exact},
      {8.0f, 2, 0, 0, 0, dist_error_exact},
      {12.000001f, 2, 0, 1, 0, dist_error_exact},
      {7.5f, 2, 1, 0, 1, dist_error_exact},  // eps alone, as before
      {13.0f, 2, 1, 1, 1, dist_error_exact},
      {13.000001f, 2, 1, 1, 0, dist_error_exact},
  };
  for (auto& c : cases) {
    float x = c.x;
    hash_object o = at(x);
    int over = -1;
    dist_error_func = c.error;
    EXPECT_EQ(f.calc(c.rho, c.eps, &o, over), c.side) << c.x << " " << c.rho;
    EXPECT_EQ(over, c.over) << c.x << " " << c.rho << " " << c.eps << " "
                            << (c.error == dist_error_exact);
  }
  dist_error_func = nullptr;
}

TEST_F(BallTest, DistanceIsComputedOnceAndCountedAsSplitDistance) {
  hash_vpsbinsplit_function f(1, 10);
  float x = 97;
  hash_object o = at(x);
  unsigned long long cd = stats_compdists, cs = stats_compdists_split,
                     pre = stats_precompdists;
  int over;
  EXPECT_EQ(f.calc(1, 0, &o, over), 0u);
  EXPECT_EQ(o.precomp_dists[1], 3.0f);  // stored in the pivot's slot
  EXPECT_EQ(o.precomp_dists[0], UNUSED_DISTANCE);
  EXPECT_EQ(stats_compdists, cd + 1);
  EXPECT_EQ(stats_compdists_split, cs + 1);
  f.calc(1, 0, &o, over);  // the second call uses the stored distance
  EXPECT_EQ(stats_compdists, cd + 1);
  EXPECT_EQ(stats_compdists_split, cs + 1);
  EXPECT_EQ(stats_precompdists, pre);
  EXPECT_EQ(f.get_point1_data(), &p2);
  EXPECT_EQ(f.get_point1_len(), 4);
}

// A search's questions must agree with where insertion put every object
// that the query ball can hold. Integer distances are exact, so any miss
// comes from the borders alone; the dm and rho values are decimals that no
// float holds exactly, where rounding dm - rho and dm - (rho + r)
// separately once put an object at distance exactly r out of the ball's
// bucket.
TEST_F(BallTest, SearchSidesAgreeWithPlacementAtIntegerDistances) {
  const float dms[] = {1.05f, 0.3f, 2.7f, 7.5f, 3.0000002f, 0.1f, 5.55f, 4.0f};
  const float rhos[] = {0.05f, 0.1f, 0.35f, 0.5f, 1.0f, 0.7f, 0.0f, 2.3f};
  long checked = 0;
  for (float dm : dms)
    for (float rho : rhos) {
      hash_vpsbinsplit_function f(0, dm);
      const double zone = f.zone_width(rho);
      for (int qd = 0; qd <= 12; qd++)
        for (int r = 0; r <= 6; r++) {
          float qx = (float)qd;
          hash_object q = at(qx);
          unsigned clear = f.side_of({rho, (double)r, false}, &q);
          unsigned narrow = f.side_of({rho, -(double)r, false}, &q);
          unsigned wide = f.side_of({rho, (double)r, true}, &q);
          for (int od = qd - r; od <= qd + r; od++) {
            if (od < 0) continue;
            float ox = (float)od;
            hash_object o = at(ox);
            int over;
            unsigned placed = f.calc(rho, 0, &o, over);
            std::string at_ = "dm " + std::to_string(dm) + " rho " +
                              std::to_string(rho) + " query " +
                              std::to_string(qd) + " r " + std::to_string(r) +
                              " object " + std::to_string(od);
            // A ball clear of the zone holds only objects of its side.
            if (clear != RET_EXCL) {
              EXPECT_EQ(placed, clear) << at_;
            }
            // A ball narrower than the zone: inside it, no object of
            // either side; else none of the far side.
            if (2.0 * r < zone) {
              if (narrow == RET_EXCL) {
                EXPECT_EQ(placed, (unsigned)RET_EXCL) << at_;
              } else {
                EXPECT_NE(placed, 1 - narrow) << at_;
              }
            }
            // A wider ball that stays clear of one side holds none of it.
            if (wide != RET_EXCL) {
              EXPECT_NE(placed, 1 - wide) << at_;
            }
            checked++;
          }
        }
    }
  EXPECT_GT(checked, 10000);
}

TEST_F(BallTest, BaseClassExcludesEverything) {
  struct Base : hash_binsplit_function {
    rc_t save(FILE*) override { return 0; }
    rc_t load(FILE*) override { return 0; }
    void print_details(FILE*) override {}
  } base;
  float x = 1;
  hash_object o = at(x);
  int over = 7;
  EXPECT_EQ(base.calc(0, 0, &o, over), (unsigned)RET_EXCL);
  EXPECT_EQ(over, 0);
  EXPECT_EQ(base.get_dm(), -1.0f);
  EXPECT_EQ(base.get_class_id(), BINSPLIT_BASE);
}

TEST_F(BallTest, RecordRoundTrip) {
  mhtest::TempDir dir;
  std::string path = dir.file("f.bin");
  hash_vpsbinsplit_function f(1, 2.5f);
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_EQ(f.save(out), 0);
  fclose(out);

  std::string bytes = mhtest::read_file(path);
  ASSERT_EQ(bytes.size(), 20u);
  long cls, idx;
  float dm;
  memcpy(&cls, bytes.data(), 8);
  memcpy(&dm, bytes.data() + 8, 4);
  memcpy(&idx, bytes.data() + 12, 8);
  EXPECT_EQ(cls, BINSPLIT_VPS);
  EXPECT_EQ(dm, 2.5f);
  EXPECT_EQ(idx, 1);

  FILE* in = fopen(path.c_str(), "rb");
  long read_cls;
  ASSERT_EQ(fread(&read_cls, 8, 1, in), 1u);  // the owner reads the class
  hash_vpsbinsplit_function g;
  ASSERT_EQ(g.load(in), 0);
  fclose(in);
  EXPECT_EQ(g.get_dm(), 2.5f);
  EXPECT_EQ(g.get_point1_idx(), 1);
  EXPECT_EQ(g.get_point1_data(), &p2);

  FILE* trunc = mhtest::string_stream(bytes.substr(8, 6));
  EXPECT_EQ(g.load(trunc), heFILEERROR);
  fclose(trunc);
}

TEST_F(BallTest, LoadRefusesAPivotTheIndexDoesNotHave) {
  for (long bad : {2L, -1L, 1L << 40}) {
    FILE* in = mhtest::string_stream(ball_record(1, bad));
    hash_vpsbinsplit_function g;
    EXPECT_NE(g.load(in), 0) << bad;
    fclose(in);
  }
  index.set_ref_object(1, nullptr);  // an unset slot
  hash_vpsbinsplit_function h;
  EXPECT_EQ(h.reset_points(1), heOUTOFBOUNDS);
  EXPECT_EQ(h.reset_points(0), 0);
  EXPECT_EQ(h.get_point1_data(), &p);
}

// The multilevel index does not range-check get_ref_object; the record's
// pivot index is checked against the count before the index is asked.
TEST_F(BallTest, LoadAsksForNoPivotBeyondTheCount) {
  struct Unchecked : mhtest::FakeIndex {
    using mhtest::FakeIndex::FakeIndex;
    hash_object* any = nullptr;
    hash_object* get_ref_object(int) override { return any; }
  } unchecked{2};
  unchecked.any = &pivot;
  mhtest::UseIndex use_unchecked(&unchecked);
  for (long idx : {0L, 1L, 2L, 3L, -1L}) {
    FILE* in = mhtest::string_stream(ball_record(1, idx));
    hash_vpsbinsplit_function g;
    EXPECT_EQ(g.load(in) == heOK, idx == 0 || idx == 1) << idx;
    fclose(in);
  }
}

}  // namespace
