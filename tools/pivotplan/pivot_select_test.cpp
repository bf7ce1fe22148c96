// Tests of the pivot design machinery: sample sizes and the random rule, the
// module's own generator, the lower-bound scores, the dm bisection, the
// selection methods, their progress display and where it goes.
#include "pivot_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "test_util.h"
#include "testing/poisoned_hooks.h"

using namespace pivotplan;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class PivotSelectTest : public testing::Test {
 protected:
  void TearDown() override {
    destroy();
    set_output(stdout);
  }

  // Loads one-component vectors with the given values (VECTOR_L2), so that
  // the distance of two objects is the difference of their values.
  data_file* load_line(const std::vector<float>& values) {
    std::string text;
    for (float v : values) text += std::to_string(v) + "\n";
    return load("VECTOR_L2", text, 1);
  }

  data_file* load(const char* type, const std::string& text, long dims) {
    install_data_type(*find_data_type(type));
    std::string path = dir.file("data" + std::to_string(files.size()));
    mhtest::write_file(path, text);
    CaptureStdout();
    files.emplace_back(new data_file(path.c_str(), dims, -1, 1));
    GetCapturedStdout();
    return files.back().get();
  }

  // The objects of `text` read through a type's metric (the hooks are not
  // looked at).
  data_file* load_with(const type_metric& m, const std::string& text) {
    std::string path = dir.file("data" + std::to_string(files.size()));
    mhtest::write_file(path, text);
    CaptureStdout();
    files.emplace_back(
        new data_file(path.c_str(), m.dims(), -1, 1, &m.metric()));
    GetCapturedStdout();
    return files.back().get();
  }

  // initialize() without its two console lines.
  void init(data_file* d, long max_pairs = 30000, long max_items = 10000) {
    CaptureStdout();
    initialize(d, max_pairs, max_items);
    GetCapturedStdout();
  }

  void set_pairs(const std::vector<std::pair<long, long>>& pairs) {
    alloc_pairs_sample((long)pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
      pairs_sample[i].a_id = pairs[i].first;
      pairs_sample[i].b_id = pairs[i].second;
      pairs_sample[i].d = UNUSED_DISTANCE;
    }
  }

  static std::vector<long> indexes(int method) {
    std::vector<long> out;
    for (hash_list1_node<t_ref_obj>* n = get_list(method)->m_front;
         n != nullptr; n = n->m_next)
      out.push_back(n->m_entry.index);
    return out;
  }

  mhtest::TempDir dir;
  std::vector<std::unique_ptr<data_file>> files;
};

TEST_F(PivotSelectTest, SampleSizesFollowTheDataSetSize) {
  struct Case {
    long n, max_pairs, max_items, candidates, pairs;
  } cases[] = {
      {30, 30000, 10000, 30, 30},        {49, 30000, 10000, 49, 49},
      {50, 30000, 10000, 50, 50},        {9999, 30000, 10000, 50, 9999},
      {20000, 30000, 10000, 100, 20000}, {40000, 30000, 10000, 200, 30000},
      {40000, 30000, 150, 150, 30000},  // the cap on candidates
      {600, 500, 100, 50, 500},         // the text limits
      {20000, 500, 100, 100, 500},       {30000, 500, 100, 100, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string text;
    for (long i = 0; i < c.n; i++) text += std::to_string(i % 97) + "\n";
    data_file* d = load("VECTOR_L2", text, 1);
    seed_random(1);
    CaptureStdout();
    initialize(d, c.max_pairs, c.max_items);
    EXPECT_EQ(GetCapturedStdout(),
              "Pivot candidate set size: " + std::to_string(c.candidates) +
                  "\nPairs sample size: " + std::to_string(c.pairs) + "\n");
    EXPECT_EQ(sample_set_size, c.candidates);
    EXPECT_EQ(pairs_sample_size, c.pairs);
    for (long i = 0; i < pairs_sample_size; i++) {
      ASSERT_GE(pairs_sample[i].a_id, 0);
      ASSERT_LT(pairs_sample[i].a_id, c.n);
      ASSERT_GE(pairs_sample[i].b_id, 0);
      ASSERT_LT(pairs_sample[i].b_id, c.n);
      ASSERT_EQ(pairs_sample[i].d, UNUSED_DISTANCE);
    }
    files.clear();
  }
}

TEST_F(PivotSelectTest, PairsAndCandidatesFollowTheRandomRule) {
  // r(n) in single precision, and one redraw of a pair's second object when
  // it equals the first (frequent with three objects).
  auto r = [](long n) {
    float x = (float)n * (float)rand();
    x = x / 2147483648.0f;
    return (long)x % n;
  };
  for (long n : {3L, 20000L}) {
    SCOPED_TRACE(n);
    data_file* d = load_line(std::vector<float>((size_t)n, 0));
    srand(42);
    std::vector<long> expected;
    for (int i = 0; i < 200; i++) {
      long a = r(n), b = r(n);
      if (a == b) b = r(n);
      expected.push_back(a);
      expected.push_back(b);
    }
    for (int i = 0; i < 2; i++) expected.push_back(r(n));

    seed_random(42);
    alloc_pairs_sample(200);
    alloc_sample_set(2);
    generate_pairs(d);
    generate_sample_set(d);
    for (int i = 0; i < 200; i++) {
      EXPECT_EQ(pairs_sample[i].a_id, expected[2 * i]);
      EXPECT_EQ(pairs_sample[i].b_id, expected[2 * i + 1]);
    }
    EXPECT_EQ(sample_set[0].id, expected[400]);
    EXPECT_EQ(sample_set[1].id, expected[401]);
    files.clear();
  }

  // A sample as large as the data set is the whole set, in order.
  data_file* small = load_line({5, 6, 7});
  alloc_sample_set(3);
  generate_sample_set(small);
  for (long i = 0; i < 3; i++) EXPECT_EQ(sample_set[i].id, i);
}

// Memory that cannot be had is an exception (std::bad_alloc) for the
// caller, never the end of the process: the automatic design of the index
// runs these inside the Python module. The module is usable afterwards.
TEST_F(PivotSelectTest, MemoryThatCannotBeHadIsAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports a request this large";
#endif
  const long huge = LONG_MAX / 4;
  EXPECT_THROW(alloc_sample_set(huge), std::bad_alloc);
  EXPECT_THROW(alloc_pairs_sample(huge), std::bad_alloc);
  data_file* small = load_line({5, 6, 7});
  alloc_sample_set(3);
  generate_sample_set(small);
  for (long i = 0; i < 3; i++) EXPECT_EQ(sample_set[i].id, i);
}

TEST_F(PivotSelectTest, DrawsComeFromTheModulesOwnGenerator) {
  // rand() and the module's generator run side by side without moving each
  // other, so a caller can seed one design call after another and get the
  // same pairs whatever else in the program draws.
  data_file* d = load_line(std::vector<float>(1000, 0));
  srand(5);
  int first = rand(), second = rand();
  auto pairs_drawn = [&] {
    alloc_pairs_sample(100);
    generate_pairs(d);
    std::vector<long> ids;
    for (long i = 0; i < pairs_sample_size; i++) {
      ids.push_back(pairs_sample[i].a_id);
      ids.push_back(pairs_sample[i].b_id);
    }
    return ids;
  };
  srand(5);
  EXPECT_EQ(rand(), first);
  seed_random(42);
  std::vector<long> drawn = pairs_drawn();
  EXPECT_EQ(rand(), second);

  seed_random(42);
  srand(77);
  rand();
  EXPECT_EQ(pairs_drawn(), drawn);
  seed_random(43);
  EXPECT_NE(pairs_drawn(), drawn);
}

TEST_F(PivotSelectTest, BoundsAreStoredAndNeverShrink) {
  // On a line, a pivot beyond all objects gives every pair its exact
  // distance; one in the middle gives pairs on both sides less.
  data_file* d = load_line({0, 1, 3, 7, 15});
  init(d);
  set_pairs({{0, 4}, {1, 3}, {2, 2}, {1, 4}});
  EXPECT_EQ(evaluate_d(d, 2, 0), 9);  // |3 - 12|
  EXPECT_EQ(evaluate_d(d, 2, 1), 2);  // |2 - 4|
  EXPECT_EQ(evaluate_d(d, 2, 2), 0);
  EXPECT_FLOAT_EQ(evaluate_mi(d, 2, 0), (9 + 2 + 0 + 10) / 4.0f);
  EXPECT_EQ(pairs_sample[0].d, UNUSED_DISTANCE);  // save_d 0 stores nothing
  EXPECT_EQ(pairs_sample[0].d_aux, 9);

  EXPECT_FLOAT_EQ(evaluate_mi(d, 0, 1), (15 + 6 + 0 + 14) / 4.0f);
  EXPECT_EQ(pairs_sample[0].d, 15);
  // The stored bounds now dominate what the middle object gives.
  EXPECT_EQ(evaluate_d(d, 2, 0), 15);
  float mi = (15 + 6 + 0 + 14) / 4.0f;
  float var = ((15 - mi) * (15 - mi) + (6 - mi) * (6 - mi) + mi * mi +
               (14 - mi) * (14 - mi)) /
              4;
  EXPECT_FLOAT_EQ(evaluate_variance(d, 2), var);
}

TEST_F(PivotSelectTest, VpsCountsStrictlyOutsideTheBand) {
  T_DISTANCE dists[] = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    T_DISTANCE dm, rho;
    long in, out;
  } cases[] = {
      {4, 0, 3, 3}, {4, 1, 2, 2}, {4, 3, 0, 0}, {0.5, 0, 0, 7}, {9, 1, 7, 0},
  };
  for (const Case& c : cases) {
    long in = -1, out = -1;
    evaluate_vps(dists, 7, c.dm, c.rho, in, out);
    EXPECT_EQ(in, c.in) << c.dm << " " << c.rho;
    EXPECT_EQ(out, c.out) << c.dm << " " << c.rho;
  }
}

TEST_F(PivotSelectTest, DmBisectionMeetsTheOnePercentTolerance) {
  // The distances of the pairs' first objects from object 0 (value 0) are
  // their values; each case lists how many objects sit at which value.
  struct Case {
    std::vector<std::pair<int, float>> groups;
    T_DISTANCE rho;
    bool balanced_at_midpoint;
    long s0, s1, s2;
  } cases[] = {
      // 300 pairs: up to 3 apart is balanced, 4 is not.
      {{{151, 10}, {149, 90}}, 0, true, 151, 149, 0},
      {{{152, 10}, {148, 90}}, 0, false, 0, 0, 0},
      // 50 pairs: the tolerance is at least one object.
      {{{25, 10}, {24, 90}, {1, 50}}, 0, true, 25, 24, 1},
      {{{26, 10}, {24, 90}}, 0, false, 0, 0, 0},
      // Every distance equal: all in the band, dm is that distance.
      {{{40, 20}}, 0, true, 0, 0, 40},
  };
  for (const Case& c : cases) {
    std::vector<float> values{0};
    for (const auto& g : c.groups)
      values.insert(values.end(), g.first, g.second);
    data_file* d = load_line(values);
    init(d);
    std::vector<std::pair<long, long>> pairs;
    for (long i = 1; i < (long)values.size(); i++) pairs.emplace_back(i, 0);
    set_pairs(pairs);
    long s0 = -1, s1 = -1, s2 = -1;
    CaptureStdout();
    T_DISTANCE dm = evaluate_dm(d, d, 0, c.rho, &s0, &s1, &s2);
    GetCapturedStdout();
    long total = (long)pairs.size();
    EXPECT_EQ(s0 + s1 + s2, total);
    float lo = values[1], hi = values[1];
    for (const auto& g : c.groups) {
      lo = std::min(lo, g.second);
      hi = std::max(hi, g.second);
    }
    if (c.balanced_at_midpoint) {
      EXPECT_EQ(dm, (lo + hi) / 2);
      EXPECT_EQ(s0, c.s0);
      EXPECT_EQ(s1, c.s1);
      EXPECT_EQ(s2, c.s2);
    } else {
      // Unbalanceable: the bisection walks towards the crowded side.
      EXPECT_LT(dm, (lo + hi) / 2);
      EXPECT_GT(labs(s0 - s1), std::max(1L, total / 100));
    }
    files.clear();
  }
  long s0, s1;
  data_file* d = load_line({0, 3, 1, 4, 1, 5, 9, 2, 6});
  init(d);
  set_pairs({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}});
  CaptureStdout();
  evaluate_dm(d, d, 0, 0, &s0, &s1, nullptr);  // null pointers are skipped
  GetCapturedStdout();
  EXPECT_LE(labs(s0 - s1), 1);
}

// The bisection as a plain loop: 1000 adjustments at most, stopping as soon
// as the parts differ by no more than 1 % of the sample (at least one).
T_DISTANCE bisect_literally(const std::vector<float>& dists, T_DISTANCE rho,
                            long& s0, long& s1) {
  float k = (float)dists.size() * 0.01f;
  if (k < 1) k = 1;
  T_DISTANCE lo = *std::min_element(dists.begin(), dists.end());
  T_DISTANCE hi = *std::max_element(dists.begin(), dists.end());
  T_DISTANCE dm = (lo + hi) / 2;
  for (int adjustments = 0;; adjustments++) {
    s0 = s1 = 0;
    for (float v : dists) {
      if (v < dm - rho)
        s0++;
      else if (v > dm + rho)
        s1++;
    }
    if (adjustments == 1000 || (float)labs(s0 - s1) <= k) break;
    if (s0 > s1)
      hi = dm;
    else
      lo = dm;
    dm = (lo + hi) / 2;
  }
  return dm;
}

TEST_F(PivotSelectTest, DmEqualsThePlainBisection) {
  // Lumpy, spread and nearly constant distance sets, most of which cannot be
  // balanced and so run the bisection until the interval stops shrinking.
  // Where most sample objects sit at distance 0 and rho is 0, the interval
  // closes in on 0 and takes some 150 halvings to stop shrinking.
  std::mt19937 rng(11);
  for (int round = 0; round < 80; round++) {
    long n = 2 + (long)(rng() % 300);
    int shape = round % 4;
    std::vector<float> values{0};
    for (long i = 0; i < n; i++)
      values.push_back(shape == 0   ? (float)(rng() % 5) * 10
                       : shape == 1 ? (float)(rng() % 1000) / 7
                       : shape == 2 ? (float)(rng() % 3)
                                    : (rng() % 5 < 3 ? 0.0f : 10.0f));
    T_DISTANCE rho = shape == 3 ? 0 : (float)(rng() % 4) * 0.5f;
    data_file* d = load_line(values);
    init(d);
    std::vector<std::pair<long, long>> pairs;
    for (long i = 1; i <= n; i++) pairs.emplace_back(i, 0);
    set_pairs(pairs);
    long s0, s1, s2;
    CaptureStdout();
    T_DISTANCE dm = evaluate_dm(d, d, 0, rho, &s0, &s1, &s2);
    GetCapturedStdout();
    // The distances as the metric gives them for the objects as loaded.
    std::vector<float> dists;
    P_VOID r, o;
    long r_len, o_len;
    d->get_point(0, r, r_len, 0);
    for (long i = 1; i <= n; i++) {
      d->get_point(i, o, o_len, 0);
      dists.push_back(dist_func(r, r_len, o, o_len, UNUSED_DISTANCE));
    }
    long e0, e1;
    T_DISTANCE expected = bisect_literally(dists, rho, e0, e1);
    ASSERT_EQ(dm, expected) << "round " << round;
    ASSERT_EQ(s0, e0) << "round " << round;
    ASSERT_EQ(s1, e1) << "round " << round;
    ASSERT_EQ(s2, n - e0 - e1) << "round " << round;
    files.clear();
  }
}

// The progress display of a loop over n steps: a header ending in "  0.0%",
// repaints of six backspaces and a "%5.1f%%" figure, and a final 100.0%.
void expect_progress(const std::string& out, const std::string& header,
                     long n) {
  ASSERT_EQ(out.compare(0, header.size(), header), 0) << out;
  const std::string tail = "\b\b\b\b\b\b100.0%\n";
  ASSERT_GE(out.size(), header.size() + tail.size());
  ASSERT_EQ(out.substr(out.size() - tail.size()), tail);
  std::string middle =
      out.substr(header.size(), out.size() - header.size() - tail.size());
  ASSERT_EQ(middle.size() % 12, 0u) << middle;
  long repaints = (long)middle.size() / 12;
  EXPECT_LE(repaints, n - 1);
  std::string previous = "  0.0";
  for (long i = 0; i < repaints; i++) {
    std::string item = middle.substr(12 * i, 12);
    ASSERT_EQ(item.substr(0, 6), "\b\b\b\b\b\b");
    ASSERT_EQ(item[11], '%');
    std::string figure = item.substr(6, 5);
    EXPECT_GT(atof(figure.c_str()), atof(previous.c_str()))
        << "a repaint must change the figure";
    previous = figure;
  }
}

TEST_F(PivotSelectTest, ProgressRepaintsOnlyChangedFigures) {
  std::vector<float> values;
  for (int i = 0; i < 2000; i++) values.push_back((float)(i % 37));
  data_file* d = load_line(values);
  seed_random(3);
  init(d);
  CaptureStdout();
  evaluate_dm(d, d, 0, 1, nullptr, nullptr, nullptr);
  std::string out = GetCapturedStdout();
  expect_progress(out, "Evaluating distances for dm estimation:   0.0%",
                  pairs_sample_size);
  // 2000 steps show the figures 0.0 ... 99.9, each once.
  EXPECT_EQ(out.size(), 46 + 999 * 12 + 13);  // header of 46 characters

  generate_sample_set(d);
  CaptureStdout();
  generate_INCREMENTAL(d, METHOD_INCREMENTAL);
  expect_progress(GetCapturedStdout(),
                  "    INCREMENTAL Generating reference object:   0.0%",
                  sample_set_size);
}

// One design run over every method: its console, its warnings, its picks and
// the ".cfg" text of one method.
struct design_run {
  std::string out, err, cfg;
  std::vector<std::vector<long>> picks;
};

TEST_F(PivotSelectTest, OutputGoesToTheChosenStreamOrNowhere) {
  // Six objects and seven rounds: the last rounds find no new object, so
  // there are warnings as well as progress, picks, dm lines and statistics.
  data_file* d = load_line({0, 1, 2, 3, 10, 12});
  const int every = 0xFF;
  auto run_design = [&] {
    design_run r;
    seed_random(4);
    CaptureStdout();
    CaptureStderr();
    initialize(d, 30000, 10000);
    std::string cfg = dir.file("incremental.cfg");
    get_files(METHOD_INCREMENTAL)->f_cfg = fopen(cfg.c_str(), "wt");
    for (long i = 1; i <= 7; i++) {
      generate_next_reference_object(d, every);
      balance_and_print_object(d, d, i, 1, every);
    }
    print_stats(d, every, 1);
    r.out = GetCapturedStdout();
    r.err = GetCapturedStderr();
    for (int bit : method_visit_order) r.picks.push_back(indexes(bit));
    destroy();  // closes the ".cfg" file
    r.cfg = mhtest::read_file(cfg);
    return r;
  };
  design_run plain = run_design();
  ASSERT_NE(plain.out.find("INCREMENTAL Generating reference object:"),
            std::string::npos);
  ASSERT_NE(plain.out.find(" dm = "), std::string::npos);
  ASSERT_NE(plain.out.find("Standard deviation: "), std::string::npos);
  ASSERT_NE(plain.err.find("Cannot find a new unique reference object!\n"),
            std::string::npos);
  ASSERT_NE(plain.cfg.find("type=VPS"), std::string::npos);

  design_run redirected;
  std::string file = mhtest::printed([&](FILE* f) {
    set_output(f);
    redirected = run_design();
  });
  EXPECT_EQ(file, plain.out);
  EXPECT_EQ(redirected.out, "");
  EXPECT_EQ(redirected.err, plain.err);  // warnings stay on stderr

  set_output(nullptr);
  design_run silent = run_design();
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");

  for (const design_run* r : {&redirected, &silent}) {
    EXPECT_EQ(r->picks, plain.picks);
    EXPECT_EQ(r->cfg, plain.cfg);
  }

  set_output(stdout);
  EXPECT_EQ(run_design().out, plain.out);
}

// A design run given the type's metric, with the hooks poisoned, is the run
// with the hooks installed: the same picks of every method, the same dm
// values, the same console (objects printed among it) and the same ".ref"
// and ".cfg" files, for each type and for the parameters a metric carries.
TEST_F(PivotSelectTest, GivenAMetricTheDesignIsTheHooksDesign) {
  std::mt19937 rng(5);
  std::string vectors, urls, words, letters;
  for (int i = 0; i < 40; i++) {
    for (int k = 0; k < 3; k++)
      vectors +=
          std::to_string((int)(rng() % 2000) - 1000) + (k < 2 ? " " : "\n");
    int n = 1 + (int)(rng() % 4);
    urls += std::to_string(n);
    for (int k = 0; k < n; k++) urls += " u" + std::to_string(rng() % 9);
    urls += "\n";
    for (int k = 0, n2 = 1 + (int)(rng() % 8); k < n2; k++) {
      words += (char)('a' + rng() % 5);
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
  } cases[] = {
      {"VECTOR_L2", 3, -1, 3, vectors}, {"VECTOR_L2", 3, 2, 3, vectors},
      {"URL", 0, -1, 3, urls},          {"TEXT", 0, -1, 3, words},
      {"DNA", 0, -1, 1, letters},
  };
  const int every = 0xFF;
  auto run_design = [&](data_file* d) {
    design_run r;
    seed_random(7);
    CaptureStdout();
    CaptureStderr();
    initialize(d, 30000, 10000);
    std::string cfg = dir.file("run.cfg"), ref = dir.file("run.ref");
    get_files(METHOD_MIDDLE)->f_cfg = fopen(cfg.c_str(), "wt");
    get_files(METHOD_OUT_VAR)->f_ref = fopen(ref.c_str(), "wt");
    for (long i = 1; i <= 4; i++) {
      generate_next_reference_object(d, every);
      balance_and_print_object(d, d, i, 1, every);
    }
    print_stats(d, every, 1);
    r.out = GetCapturedStdout();
    r.err = GetCapturedStderr();
    for (int bit : method_visit_order) r.picks.push_back(indexes(bit));
    destroy();
    r.cfg = mhtest::read_file(cfg) + mhtest::read_file(ref);
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " leading " + std::to_string(c.leading));
    restrict_dimension(c.leading);
    setWeightInsDelDNA(c.weight);
    design_run hooks = run_design(load(c.type, c.text, c.dims));
    restrict_dimension(-1);
    setWeightInsDelDNA(kDnaInsDelWeight);
    ASSERT_NE(hooks.out.find(" dm = "), std::string::npos);
    ASSERT_NE(hooks.cfg.find("type=VPS"), std::string::npos);

    type_metric::options o;
    o.leading = c.leading;
    o.dna_indel = c.weight;
    const type_metric metric(*find_data_type(c.type), c.dims, o);
    poisoned_hooks poison;
    design_run own = run_design(load_with(metric, c.text));
    EXPECT_EQ(own.picks, hooks.picks);
    EXPECT_EQ(own.out, hooks.out);
    EXPECT_EQ(own.err, hooks.err);
    EXPECT_EQ(own.cfg, hooks.cfg);
    files.clear();
  }
}

TEST_F(PivotSelectTest, RandomTakesTheSampleInOrderUntilNoneIsLeft) {
  data_file* d = load_line({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  seed_random(9);
  init(d);
  for (int round = 0; round < 10; round++) {
    CaptureStdout();
    generate_next_reference_object(d, METHOD_RANDOM);
    EXPECT_EQ(GetCapturedStdout(),
              "         RANDOM Generating reference object:   0.0%"
              "\b\b\b\b\b\b100.0%\n");
  }
  EXPECT_EQ(indexes(METHOD_RANDOM),
            (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  CaptureStdout();
  CaptureStderr();
  generate_next_reference_object(d, METHOD_RANDOM);
  GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(),
            "Cannot find a new unique reference object!\n");
  EXPECT_EQ(get_list(METHOD_RANDOM)->GetNumberOfNodes(), 10);
}

TEST_F(PivotSelectTest, EqualValuedCandidatesAreTaken) {
  data_file* d = load_line({4, 4, 6, 4});
  init(d);
  EXPECT_EQ(find_in_ref_objs(d, 1, get_list(METHOD_RANDOM)), 0);
  append_reference_object(0, get_list(METHOD_RANDOM));
  EXPECT_EQ(find_in_ref_objs(d, 0, get_list(METHOD_RANDOM)), 1);
  EXPECT_EQ(find_in_ref_objs(d, 3, get_list(METHOD_RANDOM)), 1);  // equal value
  EXPECT_EQ(find_in_ref_objs(d, 2, get_list(METHOD_RANDOM)), 0);
  generate_sample_set(d);
  CaptureStdout();
  generate_RANDOM(d, METHOD_RANDOM);
  GetCapturedStdout();
  EXPECT_EQ(indexes(METHOD_RANDOM), (std::vector<long>{0, 2}));

  // A set of equal objects has nothing to offer after the first pick.
  data_file* same = load_line({7, 7, 7, 7});
  for (int method : {METHOD_RANDOM, METHOD_INCREMENTAL}) {
    init(same);
    generate_sample_set(same);
    CaptureStdout();
    CaptureStderr();
    generate_next_reference_object(same, method);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    generate_next_reference_object(same, method);
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot find a new unique reference object!\n");
    GetCapturedStdout();
    EXPECT_EQ(get_list(method)->GetNumberOfNodes(), 1);
  }
}

TEST_F(PivotSelectTest,
       IncrementalPrefersTheFirstOfEqualScoresAndStoresBounds) {
  // Objects 0 (value 0) and 4 (value 10) both give every pair its exact
  // distance; the earlier one wins. With its bounds stored, no candidate can
  // improve any pair, so the next pick is the first one not yet taken (1);
  // without stored bounds it would be object 4 again.
  data_file* d = load_line({0, 1, 2, 3, 10});
  init(d);
  set_pairs({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}});
  for (int round = 0; round < 2; round++) {
    CaptureStdout();
    generate_next_reference_object(d, METHOD_INCREMENTAL);
    GetCapturedStdout();
  }
  EXPECT_EQ(indexes(METHOD_INCREMENTAL), (std::vector<long>{0, 1}));
  EXPECT_EQ(pairs_sample[4].d, 10);
}

TEST_F(PivotSelectTest, FirstPicksOfPivotScoresRunTheBoundProcedures) {
  data_file* d = load_line({0, 1, 2, 3, 10});
  struct Case {
    int method;
    const char* label;
  } cases[] = {{METHOD_OUTLAYER, "       OUTLAYER"},
               {METHOD_OUT_VAR, "        OUT_VAR"},
               {METHOD_MIDDLE, "         MIDDLE"}};
  for (const Case& c : cases) {
    init(d);
    set_pairs({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}});
    generate_sample_set(d);
    CaptureStdout();
    generate_next_reference_object(d, c.method);
    std::string out = GetCapturedStdout();
    std::string header =
        std::string(c.label) + " Generating reference object:   0.0%";
    EXPECT_EQ(out.compare(0, header.size(), header), 0) << out;
    EXPECT_EQ(get_list(c.method)->GetNumberOfNodes(), 1);
    EXPECT_NE(pairs_sample[0].d, UNUSED_DISTANCE);  // bounds were stored
    for (int other : {METHOD_RANDOM, METHOD_INCREMENTAL, METHOD_INCR_VAR})
      EXPECT_EQ(get_list(other)->GetNumberOfNodes(), 0);
  }
}

TEST_F(PivotSelectTest, PivotScoresPickByDistanceToTheChosenPivots) {
  // Every pair already holds a bound larger than any candidate gives, so
  // every candidate has the same bound variance and only the pivot-distance
  // figure decides: OUTLAYER
  // and OUT_VAR go farthest from object 0, MIDDLE to the candidate whose
  // distance to it is closest to the vector target 4077.67.
  std::vector<float> values{0, 1000, 4077.67f, 8155.34f, 20000};
  data_file* d = load_line(values);
  struct Case {
    int method;
    long expected;
  } cases[] = {{METHOD_OUTLAYER, 4}, {METHOD_OUT_VAR, 4}, {METHOD_MIDDLE, 2}};
  for (const Case& c : cases) {
    init(d);
    set_pairs({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}, {1, 3}});
    for (long i = 0; i < pairs_sample_size; i++)
      pairs_sample[i].d = 1e6f + 1000.0f * (float)i;
    append_reference_object(0, get_list(c.method));
    generate_sample_set(d);
    CaptureStdout();
    generate_next_reference_object(d, c.method);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(indexes(c.method), (std::vector<long>{0, c.expected}))
        << c.method;
    if (c.method == METHOD_MIDDLE) {
      EXPECT_NE(out.find("\n*** var=1.000000 ("), std::string::npos) << out;
      EXPECT_NE(out.find("\n=== var=1.000000 ("), std::string::npos) << out;
      EXPECT_NE(out.find("\tmi_var=1.000000 (15922."), std::string::npos)
          << out;
    }
    if (c.method == METHOD_OUT_VAR) {
      EXPECT_NE(out.find("\tsum=1.000000 (20000.000000/20000.000000)\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(PivotSelectTest, MiddleAimsAtTheTypicalDistanceOfItsMetric) {
  // As above, stored bounds beyond any candidate's leave only the distance
  // to the chosen pivot, object 0, to decide: MIDDLE takes the candidate
  // nearest the target of the metric in use. Each set holds candidates on
  // both sides of its own target, and the other targets (4077.67 for
  // vectors, 0.824196 for URL sets, 137.52 for texts, 0 for the rest) would
  // each pick another candidate.
  std::string texts;  // edit and length distance to the empty text: k
  for (int k : {0, 1, 60, 137, 138, 139, 300, 5000})
    texts += std::string((size_t)k, 'a') + "\n";
  // Sets sharing `shared` of the first set's r0 ... r9 and adding `own` URLs
  // of their own; Jaccard distances to the first set 0, 0.5, 0.818182 (2/11
  // shared), 0.823529 (3/17), 0.825 (7/40) and 1.
  const int sets[][2] = {{10, 0}, {5, 0}, {2, 1}, {3, 7}, {7, 30}, {0, 5}};
  std::string urls;
  for (const auto& set : sets) {
    int shared = set[0], own = set[1];
    urls += std::to_string(shared + own);
    for (int k = 0; k < shared; k++) urls += " r" + std::to_string(k);
    for (int k = 0; k < own; k++) urls += " s" + std::to_string(k);
    urls += "\n";
  }
  struct Case {
    const char* type;
    const std::string& text;
    long expected;
  } cases[] = {
      {"TEXT", texts, 4},         // 138, next to 137.52
      {"TEXT_LENGTH", texts, 1},  // 1, the nearest to 0 that is not a pivot
      {"URL", urls, 3},           // 0.823529, next to 0.824196
  };
  for (const Case& c : cases)
    for (bool own : {false, true}) {
      // Through the hooks, and through the type's metric with them poisoned:
      // the target is the metric's type's either way.
      SCOPED_TRACE(std::string(c.type) + (own ? " metric" : " hooks"));
      const type_metric metric(*find_data_type(c.type), 0);
      std::unique_ptr<poisoned_hooks> poison;
      if (own) poison.reset(new poisoned_hooks);
      data_file* d = own ? load_with(metric, c.text) : load(c.type, c.text, 0);
      init(d);
      set_pairs({{0, 1}, {1, 2}, {2, 3}, {0, 2}, {1, 3}});
      for (long i = 0; i < pairs_sample_size; i++)
        pairs_sample[i].d = 1e6f + 1000.0f * (float)i;
      append_reference_object(0, get_list(METHOD_MIDDLE));
      generate_sample_set(d);
      ASSERT_EQ(sample_set_size, d->get_items());  // every object, in order
      CaptureStdout();
      generate_next_reference_object(d, METHOD_MIDDLE);
      GetCapturedStdout();
      EXPECT_EQ(indexes(METHOD_MIDDLE), (std::vector<long>{0, c.expected}));
      files.clear();
    }
}

TEST_F(PivotSelectTest, ProductScoresFailWhenEveryVarianceIsZero) {
  // One pair repeated: every candidate's bounds are all equal.
  data_file* d = load_line({0, 1, 2, 3, 10});
  for (int method : {METHOD_OUT_VAR, METHOD_MIDDLE}) {
    init(d);
    set_pairs({{0, 4}, {0, 4}, {0, 4}});
    append_reference_object(1, get_list(method));
    generate_sample_set(d);
    CaptureStdout();
    CaptureStderr();
    generate_next_reference_object(d, method);
    GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot find a new unique reference object!\n");
    EXPECT_EQ(indexes(method), (std::vector<long>{1}));
  }
}

TEST_F(PivotSelectTest, MethodTable) {
  EXPECT_EQ(find_method("random"), 1);
  EXPECT_EQ(find_method("Incremental"), 2);
  EXPECT_EQ(find_method("OUTLAYER"), 4);
  EXPECT_EQ(find_method("INCR_MIN"), 0);
  EXPECT_EQ(find_method("out_min"), 0);
  EXPECT_EQ(find_method("INCR_VAR"), 32);
  EXPECT_EQ(find_method("OUT_VAR"), 64);
  EXPECT_EQ(find_method("all"), 131);
  EXPECT_EQ(find_method("MIDDLE"), -1);
  EXPECT_EQ(find_method("RANDOMX"), -1);
  EXPECT_STREQ(get_method_name(METHOD_ALL), "RANDOM");
  EXPECT_STREQ(get_method_name(METHOD_MIDDLE), "MIDDLE");
  EXPECT_STREQ(get_method_name_by_index(5), "INCR_VAR");
  EXPECT_EQ(get_method_by_index(7, METHOD_ALL), 128);
  EXPECT_EQ(get_method_by_index(2, METHOD_ALL), 0);
  EXPECT_EQ(is_index_in_method(1, METHOD_ALL), 1);
  EXPECT_EQ(is_index_in_method(2, METHOD_ALL), 0);
}

TEST_F(PivotSelectTest, EveryLoopVisitsTheMethodsInTheFixedOrder) {
  data_file* d = load_line({0, 1, 2, 3, 10, 12});
  init(d);
  const int every = 0xFF;  // bits 8 and 16 have no procedure
  const char* order[] = {"RANDOM",   "INCREMENTAL", "INCR_VAR",
                         "OUTLAYER", "OUT_VAR",     "MIDDLE"};
  auto expect_in_order = [&](const std::string& out, const std::string& pre,
                             const std::string& post) {
    size_t from = 0;
    for (const char* name : order) {
      size_t pos = out.find(pre + name + post, from);
      ASSERT_NE(pos, std::string::npos) << name << " in " << out;
      from = pos + 1;
    }
    EXPECT_EQ(out.find("INCR_MIN"), std::string::npos);
    EXPECT_EQ(out.find("OUT_MIN"), std::string::npos);
  };
  CaptureStdout();
  generate_next_reference_object(d, every);
  expect_in_order(GetCapturedStdout(), " ", " Generating reference object:");
  CaptureStdout();
  print_stats(d, every, 1);
  expect_in_order(GetCapturedStdout(), "Method: ", "\n");
}

TEST_F(PivotSelectTest, StatisticsOverAllOrderedPairs) {
  data_file* d = load_line({0, 3, 7});
  init(d);
  hash_list1<t_ref_obj>* l = get_list(METHOD_RANDOM);
  append_reference_object(0, l);
  append_reference_object(1, l);
  append_reference_object(2, l);
  CaptureStdout();
  print_stats(d, METHOD_RANDOM, 2.5f);
  // Distances 3, 7, 4, each twice: mean 14/3.
  float avg = 14.0f / 3;
  float dev = std::sqrt((2 * (3 - avg) * (3 - avg) + 2 * (7 - avg) * (7 - avg) +
                         2 * (4 - avg) * (4 - avg)) /
                        6);
  char expected[512];
  snprintf(expected, sizeof expected,
           "Method: RANDOM\nRho: 2.500000\nMaximum distance:   7.000000\n"
           "Minimum distance:   3.000000\nAverage distance:   %f\n"
           "Standard deviation: %f\n",
           avg, dev);
  EXPECT_EQ(GetCapturedStdout(), expected);
}

}  // namespace
