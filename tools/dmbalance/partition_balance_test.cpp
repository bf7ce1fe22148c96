// Tests of the balancing search: partition numbering and exclusion, the
// balance count against a brute-force count, the spread of the counts, the
// dm correction, the "Balanced" display, the choice of the best dm values and
// where the console goes.
#include "partition_balance.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "test_util.h"
#include "testing/poisoned_hooks.h"

using namespace dmbalance;

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class BalanceTest : public testing::Test {
 protected:
  void TearDown() override {
    destroy();
    set_output(stdout);
  }

  // One-component vectors, so that distances are differences of values.
  data_file* load_line(const std::vector<float>& values) {
    install_data_type(*find_data_type("VECTOR_L2"));
    std::string text;
    for (float v : values) text += std::to_string(v) + "\n";
    std::string path = dir.file("line" + std::to_string(files.size()));
    mhtest::write_file(path, text);
    CaptureStdout();
    files.emplace_back(new data_file(path.c_str(), 1, -1, 1));
    GetCapturedStdout();
    return files.back().get();
  }

  // A sample of objects whose pivot distances are given directly.
  void sample_with_distances(const std::vector<std::vector<float>>& dists) {
    long k = (long)dists[0].size();
    std::vector<long> ids((size_t)k, 0);
    init_ref_objs(k, ids.data());
    data_file* d = load_line(std::vector<float>(dists.size(), 0));
    CaptureStdout();
    initialize(d);
    EXPECT_EQ(GetCapturedStdout(),
              "Sample set size: " + std::to_string(dists.size()) + "\n");
    for (size_t i = 0; i < dists.size(); i++)
      for (long f = 0; f < k; f++) sample_set[i].dist[f] = dists[i][f];
  }

  // The balancing loop over the sample of d with every object of `pivots` as a
  // pivot; returns its console output.
  std::string balance(data_file* pivots, data_file* d, float rho, long* parts,
                      long* excl) {
    std::vector<long> ids;
    for (long i = 0; i < pivots->get_items(); i++) ids.push_back(i);
    init_ref_objs((long)ids.size(), ids.data());
    CaptureStdout();
    initialize(d);
    FILE* out = tmpfile();
    evaluate_dms(pivots, d, rho, parts, excl, out);
    fclose(out);
    return GetCapturedStdout();
  }

  mhtest::TempDir dir;
  std::vector<std::unique_ptr<data_file>> files;
};

TEST_F(BalanceTest, PartitionNumbersPutPivotZeroFirst) {
  // dm 5 and 10, rho 1: inner up to and including dm - rho, outer strictly
  // beyond dm + rho, the band in between excluded.
  sample_with_distances(
      {{3, 20}, {7, 2}, {4, 9}, {6, 12}, {5, 11}, {8, 30}, {8, 31}});
  ref_objs_set[0].dm = 5;
  ref_objs_set[1].dm = 10;
  long parts[4];
  evaluate_vps(1, parts);
  EXPECT_EQ(std::vector<long>(parts, parts + 4),
            (std::vector<long>{1, 1, 1, 2}));
  long expected_part[] = {1, 2, 0, 1, 0, 3, 3};
  long expected_excl[] = {0, 0, 0, 2, 3, 0, 0};
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(sample_set[i].part, expected_part[i]) << i;
    EXPECT_EQ(sample_set[i].excl, expected_excl[i]) << i;
  }
}

TEST_F(BalanceTest, BalancedCountMatchesPairwiseComparison) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; round++) {
    long k = 1 + (long)(rng() % 6);
    long n = 1L << k;
    std::vector<long> parts((size_t)n);
    for (long& c : parts) c = (long)(rng() % 40);
    double koef = (double)(rng() % 200) / 10.0;
    long expected = 0;
    for (long i = 0; i < n; i++) {
      bool ok = true;
      for (long j = i + 1; j < n; j++)
        if ((float)labs(parts[j] - parts[i]) > koef) ok = false;
      if (ok) expected++;
    }
    ASSERT_EQ(calc_balanced(parts.data(), koef, k), expected)
        << "k=" << k << " koef=" << koef;
  }
  long equal[] = {3, 3, 3, 3};
  EXPECT_EQ(calc_balanced(equal, 0, 2), 4);
  long spread[] = {0, 10, 0, 10};
  EXPECT_EQ(calc_balanced(spread, 5, 2), 1);  // only the last one
}

TEST_F(BalanceTest, SpreadOfTheCounts) {
  std::vector<long> ids{0, 0};
  init_ref_objs(2, ids.data());
  double avg = -1, diff[4];
  long counts[] = {2, 4, 6, 8};
  EXPECT_DOUBLE_EQ(partition_variation(counts, &avg, diff), std::sqrt(5.0));
  EXPECT_EQ(avg, 5);
  EXPECT_EQ(diff[0], -3);
  EXPECT_EQ(diff[3], 3);
  long zeros[] = {0, 0, 0, 0};
  EXPECT_EQ(partition_variation(zeros, &avg, diff), std::ldexp(1.0, -52));
  EXPECT_EQ(avg, std::ldexp(1.0, -52));
}

TEST_F(BalanceTest, CorrectionMovesEachPivotByItsBit) {
  std::vector<long> ids{0, 0};
  init_ref_objs(2, ids.data());
  ref_objs_set[0].dm = 100;
  ref_objs_set[1].dm = 50;
  // avg 25: relative excesses -0.6, -0.2, 0.2, 0.6. Pivot 0 owns the high bit
  // (partitions 2 and 3 outside), pivot 1 the low bit (1 and 3 outside).
  long parts[] = {10, 20, 30, 40};
  double inc[] = {1, 10};
  calc_dm_change(25, 4, parts, inc);
  EXPECT_FLOAT_EQ(ref_objs_set[0].dm, 100 + 1.6f);
  EXPECT_FLOAT_EQ(ref_objs_set[1].dm, 50 + 8.0f);
}

TEST_F(BalanceTest, BalancedDisplayErasesThePreviousOne) {
  struct Case {
    long k, balanced, old_balanced;
    std::string out;
  } cases[] = {
      {1, 2, 0, "\b\b\b2/2"},
      {3, 12, 7, "\b\b\b12/8"},
      {4, 5, 10, "\b\b\b\b\b5/16"},
      {10, 1024, 999, "\b\b\b\b\b\b\b\b1024/1024"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    print_balanced(c.k, c.balanced, c.old_balanced);
    EXPECT_EQ(GetCapturedStdout(), c.out) << c.k;
  }
}

TEST_F(BalanceTest, KeepsTheDmValuesOfTheMostEvenPartitioning) {
  // A lumpy set where the fixed-step correction overshoots: the loop ends on
  // a worse evaluation than its best one.
  std::vector<float> values;
  std::mt19937 rng(1);
  for (int i = 0; i < 300; i++)
    values.push_back((float)(rng() % 7) * 10 + (float)(rng() % 100) / 50);
  data_file* d = load_line(values);
  // Pivots outside the data, so that no distance is 0 and the start value
  // (the middle of the distances) differs from half their range.
  long parts[4], excl = -1;
  std::string console = balance(load_line({-40, 130}), d, 0.5f, parts, &excl);
  float final_dm[] = {ref_objs_set[0].dm, ref_objs_set[1].dm};
  EXPECT_EQ(excl + parts[0] + parts[1] + parts[2] + parts[3], 300);

  // Replay the search from the stored distances with the same operations and
  // follow the evaluation of smallest spread.
  float lo[2] = {FLT_MAX, FLT_MAX}, hi[2] = {-1, -1};
  for (long i = 0; i < sample_set_size; i++)
    for (int f = 0; f < 2; f++) {
      lo[f] = std::min(lo[f], sample_set[i].dist[f]);
      hi[f] = std::max(hi[f], sample_set[i].dist[f]);
    }
  double inc[2];
  for (int f = 0; f < 2; f++) {
    inc[f] = 0.01 * (hi[f] - lo[f]);
    ref_objs_set[f].dm = (hi[f] + lo[f]) / 2;
  }
  double best = DBL_MAX, avg, diff[4];
  float best_dm[2] = {0, 0}, last_dm[2] = {0, 0};
  unsigned long steps = 0;
  for (;;) {
    evaluate_vps(0.5f, parts);
    double spread = partition_variation(parts, &avg, diff);
    last_dm[0] = ref_objs_set[0].dm;
    last_dm[1] = ref_objs_set[1].dm;
    if (spread < best) {
      best = spread;
      best_dm[0] = last_dm[0];
      best_dm[1] = last_dm[1];
    } else if (steps >= 100) {
      break;
    }
    calc_dm_change(avg, 4, parts, inc);
    steps++;
  }
  EXPECT_EQ(final_dm[0], best_dm[0]);
  EXPECT_EQ(final_dm[1], best_dm[1]);
  EXPECT_TRUE(last_dm[0] != best_dm[0] || last_dm[1] != best_dm[1])
      << "the case must end on an evaluation that is not the best";
  EXPECT_NE(console.find("Number of balancing iterations: " +
                         std::to_string(steps) + "\n"),
            std::string::npos)
      << console;
}

TEST_F(BalanceTest, APivotAwayFromTheDataStillBalances) {
  // Every distance lies in 100..109.8: half their range (4.9) would put all
  // objects outside the ball, where no correction step of 1% of the range
  // brings any back within 100 rounds.
  std::vector<float> values;
  for (int i = 0; i < 200; i++) values.push_back(100 + (float)(i % 50) / 5);
  data_file* d = load_line(values);
  long parts[2], excl = -1;
  balance(load_line({0}), d, 0, parts, &excl);
  EXPECT_EQ(excl, 0);
  EXPECT_NEAR((double)parts[0], 100, 4) << parts[0] << "/" << parts[1];
  EXPECT_GT(ref_objs_set[0].dm, 100);
  EXPECT_LT(ref_objs_set[0].dm, 110);
}

// The balancing given the data files' metric, with the hooks poisoned, is
// the balancing with the hooks installed: the same console, the same dm
// values and counts written, for each type and the parameters a metric
// carries.
TEST_F(BalanceTest, GivenAMetricTheBalanceIsTheHooksBalance) {
  std::mt19937 rng(3);
  std::string vectors, urls, words, letters;
  for (int i = 0; i < 120; i++) {
    vectors += std::to_string(rng() % 100) + " " + std::to_string(rng() % 100) +
               " " + std::to_string(rng() % 100) + "\n";
    int n = 1 + (int)(rng() % 4);
    urls += std::to_string(n);
    for (int k = 0; k < n; k++) urls += " u" + std::to_string(rng() % 9);
    urls += "\n";
    for (int k = 0, len = 1 + (int)(rng() % 9); k < len; k++) {
      words += (char)('a' + rng() % 4);
      letters += "ARNDCQ"[rng() % 6];
    }
    words += "\n";
    letters += "\n";
  }
  struct Case {
    const char* type;
    long dims, leading;
    int weight;
    const std::string& text;
    float rho;
  } cases[] = {
      {"VECTOR_L2", 3, -1, 3, vectors, 2}, {"VECTOR_L2", 3, 1, 3, vectors, 2},
      {"URL", 0, -1, 3, urls, 0.05f},      {"TEXT_LENGTH", 0, -1, 3, words, 0},
      {"TEXT", 0, -1, 3, words, 0.5f},     {"DNA", 0, -1, 1, letters, 0.5f},
  };
  struct run {
    std::string console, written;
    std::vector<float> dm;
  };
  auto balance_with = [&](const type_metric* m, const Case& c) {
    std::string path = dir.file("data" + std::to_string(files.size()));
    mhtest::write_file(path, c.text);
    CaptureStdout();
    const hash_metric* given = m != nullptr ? &m->metric() : nullptr;
    data_file d(path.c_str(), c.dims, -1, 1, given);
    data_file refs(path.c_str(), c.dims, -1, 1, given);
    const long ids[] = {3, 17, 40};
    init_ref_objs(3, ids);
    initialize(&d);
    run r;
    r.written = mhtest::printed(
        [&](FILE* out) { balance_and_print_object(&refs, &d, c.rho, out); });
    r.console = GetCapturedStdout();
    for (long f = 0; f < 3; f++) r.dm.push_back(ref_objs_set[f].dm);
    destroy();
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " leading " + std::to_string(c.leading));
    install_data_type(*find_data_type(c.type));
    restrict_dimension(c.leading);
    setWeightInsDelDNA(c.weight);
    run hooks = balance_with(nullptr, c);
    restrict_dimension(-1);
    setWeightInsDelDNA(kDnaInsDelWeight);
    ASSERT_NE(hooks.written, "");

    type_metric::options o;
    o.leading = c.leading;
    o.dna_indel = c.weight;
    const type_metric metric(*find_data_type(c.type), c.dims, o);
    poisoned_hooks poison;
    run own = balance_with(&metric, c);
    EXPECT_EQ(own.console, hooks.console);
    EXPECT_EQ(own.written, hooks.written);
    EXPECT_EQ(own.dm, hooks.dm);
  }
}

TEST_F(BalanceTest, ConsoleGoesToTheChosenStreamOrNowhere) {
  std::vector<float> values;
  for (int i = 0; i < 120; i++) values.push_back((float)((i * 37) % 101));
  data_file* d = load_line(values);
  data_file* pivots = load_line({-5, 50, 200});
  // The console and the results of one run; the results stream is the
  // caller's and never silenced.
  struct result {
    std::string console, results;
    std::vector<float> dm;
  };
  auto run = [&] {
    result r;
    std::vector<long> ids{0, 1, 2};
    init_ref_objs(3, ids.data());
    CaptureStdout();
    initialize(d);
    r.results = mhtest::printed(
        [&](FILE* out) { balance_and_print_object(pivots, d, 1, out); });
    r.console = GetCapturedStdout();
    for (long f = 0; f < ref_objs_set_size; f++)
      r.dm.push_back(ref_objs_set[f].dm);
    return r;
  };
  result plain = run();
  ASSERT_EQ(plain.console.rfind("Sample set size: 120\n", 0), 0u);
  ASSERT_NE(plain.console.find("Searching for the best partitioning..."),
            std::string::npos);
  ASSERT_NE(plain.console.find("Number of balancing iterations: "),
            std::string::npos);
  ASSERT_NE(plain.results.find("excl="), std::string::npos);

  result redirected;
  std::string file = mhtest::printed([&](FILE* f) {
    set_output(f);
    redirected = run();
  });
  EXPECT_EQ(file, plain.console);
  EXPECT_EQ(redirected.console, "");

  set_output(nullptr);
  result silent = run();
  EXPECT_EQ(silent.console, "");

  for (const result* r : {&redirected, &silent}) {
    EXPECT_EQ(r->results, plain.results);
    EXPECT_EQ(r->dm, plain.dm);
  }
}

}  // namespace
