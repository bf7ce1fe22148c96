// Tests of the automatic design: the sample, the model against the
// library's own counts, and designs that answer what a hand design answers.
#include "autodesign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "datasets.h"
#include "testing/poisoned_hooks.h"
#include "user.h"

namespace {

using autodesign::ball;
using autodesign::design;
using autodesign::reservoir;

reservoir::result sample_of(const std::vector<std::string>& objects, long cap,
                            long queries, unsigned seed) {
  reservoir r(cap, queries, seed);
  for (const std::string& o : objects) r.offer(o.data(), (long)o.size());
  return r.take();
}

TEST(Reservoir, SeededBoundedAndTellsWhereEachQueryWas) {
  std::vector<std::string> objs;
  for (int i = 0; i < 5000; i++) objs.push_back("object " + std::to_string(i));
  reservoir::result a = sample_of(objs, 300, 20, 7);
  reservoir::result b = sample_of(objs, 300, 20, 7);
  reservoir::result c = sample_of(objs, 300, 20, 8);
  EXPECT_EQ(a.n, 5000);
  EXPECT_EQ(a.objects.size(), 300u);
  EXPECT_EQ(a.queries.size(), 20u);
  EXPECT_EQ(a.objects, b.objects);
  EXPECT_EQ(a.queries, b.queries);
  EXPECT_NE(a.objects, c.objects);
  // The queries are not in the sample, each query's position names it, and
  // the sample spreads over the whole stream (not its first objects).
  std::set<std::string> in(a.objects.begin(), a.objects.end());
  for (size_t q = 0; q < a.queries.size(); q++) {
    EXPECT_EQ(in.count(a.queries[q]), 0u);
    EXPECT_EQ(a.queries[q], "object " + std::to_string(a.query_positions[q]));
  }
  long late = 0;
  for (const std::string& o : a.objects) late += std::stol(o.substr(7)) >= 2500;
  EXPECT_GT(late, 100);
  EXPECT_LT(late, 200);

  // A short stream: every object in the sample, queries among them.
  reservoir::result s = sample_of(
      std::vector<std::string>(objs.begin(), objs.begin() + 30), 300, 20, 7);
  EXPECT_EQ(s.objects.size(), 30u);
  EXPECT_EQ(s.queries.size(), 20u);
}

// A hand design over four pivots of the data, two levels of two.
design two_levels(const mhtest::dataset& d, float rho) {
  design g;
  g.rho = rho;
  g.target.kind = "hand";
  for (int p = 0; p < 4; p++) {
    const std::string& piv = d.objects[(size_t)p * 53];
    g.refs.push_back(piv);
    std::vector<float> ds;
    for (const std::string& o : d.objects) ds.push_back(d.distance(piv, o));
    std::nth_element(ds.begin(), ds.begin() + (long)ds.size() / 2, ds.end());
    if (p % 2 == 0) g.levels.emplace_back();
    g.levels.back().push_back(ball{p, ds[ds.size() / 2]});
  }
  return g;
}

// On one sample, the model's expected distances are what the library's
// range search computes on an index of that sample: the model follows the
// search's choice of buckets and its pivot filter.
TEST(Model, ExpectedDistancesAreTheLibrarysOnTheSample) {
  struct row {
    mhtest::dataset data;
    float rho, radius;
  } rows[] = {
      {mhtest::words(3, 600), 1, 1},
      {mhtest::words(4, 600), 1, 2},
      {mhtest::words(5, 600), 0, 1},
      {mhtest::clustered_vectors(6, 600), 3, 6},
      {mhtest::clustered_vectors(7, 600), 8, 4},
      // No exclusion zones and a small radius: most queries lie inside one
      // bucket of level 1 with room to spare, and the search ends there.
      {mhtest::clustered_vectors(8, 600), 0, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.data.name) + " rho " + std::to_string(r.rho) +
                 " r " + std::to_string(r.radius));
    r.data.install();
    reservoir::result s = sample_of(r.data.objects, 10000, 40, 1);
    design g = two_levels(r.data, r.rho);
    autodesign::design_report rep = autodesign::evaluate(g, s, r.radius);
    double reads = 0;
    double lib = autodesign::measure(
        g, s, "radius", 0, std::vector<float>(s.queries.size(), r.radius), 8192,
        &reads);
    ASSERT_GE(lib, 0);
    double model = rep.expected_percent / 100 * (double)s.n;
    // The same count but for a pivot distance or two of the whole run (the
    // model allows for the filter's rounding margin as the filter does).
    EXPECT_NEAR(model, lib, 0.005 * lib);
    EXPECT_GT(reads, 0);
    // The shares of the report add up: kept at some level or excluded.
    double kept = rep.exclusion_share;
    for (const auto& f : rep.levels) kept += f.stored_share;
    EXPECT_NEAR(kept, 1.0, 1e-9);
  }
}

// A design made for a kind of query on a small data set: for joins it
// admits the window join; the same seed repeats it; every reference object
// is an object of the data.
TEST(Design, JoinDesignsAdmitTheWindowJoinAndSeedsRepeat) {
  mhtest::dataset d = mhtest::clustered_vectors(9, 1500);
  d.install();
  autodesign::object_pass pass =
      [&](const std::function<void(const void*, long)>& each) {
        for (const std::string& o : d.objects) each(o.data(), (long)o.size());
      };
  autodesign::options o;
  o.target = "mu";
  o.value = 6;
  o.seed = 3;
  autodesign::design_report rep;
  design a = autodesign::design_for(pass, o, &rep);
  EXPECT_GE(2 * a.rho, 6.0f);
  EXPECT_EQ(a.eps, 6.0f);
  EXPECT_EQ(a.seed, 3u);
  design b = autodesign::design_for(pass, o, nullptr);
  EXPECT_EQ(a.refs, b.refs);
  ASSERT_EQ(a.levels.size(), b.levels.size());
  for (size_t l = 0; l < a.levels.size(); l++) {
    ASSERT_EQ(a.levels[l].size(), b.levels[l].size());
    for (size_t k = 0; k < a.levels[l].size(); k++) {
      EXPECT_EQ(a.levels[l][k].refobj, b.levels[l][k].refobj);
      EXPECT_EQ(a.levels[l][k].dm, b.levels[l][k].dm);
    }
  }
  std::set<std::string> data(d.objects.begin(), d.objects.end());
  for (const std::string& r : a.refs) EXPECT_EQ(data.count(r), 1u);
  EXPECT_EQ(rep.objects, 1500);
  EXPECT_GT(rep.expected_percent, 0);
}

// What a design run decides and reports, for comparing two runs.
struct design_outcome {
  std::vector<std::string> refs;
  std::vector<std::vector<std::pair<long, float>>> levels;
  float rho = 0, eps = 0;
  std::vector<double> figures;  // the report's
  bool operator==(const design_outcome& o) const {
    return refs == o.refs && levels == o.levels && rho == o.rho &&
           eps == o.eps && figures == o.figures;
  }
};

design_outcome outcome_of(const design& d, const autodesign::design_report& r) {
  design_outcome out;
  out.refs = d.refs;
  for (const auto& level : d.levels) {
    out.levels.emplace_back();
    for (const ball& b : level) out.levels.back().emplace_back(b.refobj, b.dm);
  }
  out.rho = d.rho;
  out.eps = d.eps;
  out.figures = {r.expected_percent, r.exclusion_share, r.radius};
  for (const auto& f : r.levels)
    out.figures.insert(out.figures.end(),
                       {f.stored_share, f.passed_share, f.copies_share});
  return out;
}

// A design given the type's metric, with the hooks poisoned, is the design
// made with the type's hooks installed, for each kind of target: the same
// reference objects, levels, dm values and report; the figures of a given
// design and the library's own counts on its sample index agree too, and
// the hooks are put back after the engine has run with the metric.
TEST(Design, GivenAMetricTheDesignIsTheHooksDesign) {
  struct row {
    const char* type;
    long dims;
    mhtest::dataset data;
    const char* target;
    double value;
  } rows[] = {
      {"VECTOR_L2", 8, mhtest::clustered_vectors(11, 700), "", 0},
      {"TEXT", 0, mhtest::words(12, 700), "k", 3},
      {"URL", 0, mhtest::url_sets(13, 500), "radius", 0.5},
      {"VECTOR_L2", 8, mhtest::clustered_vectors(14, 500), "mu", 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " target " + r.target);
    const data_type* t = find_data_type(r.type);
    autodesign::object_pass pass =
        [&](const std::function<void(const void*, long)>& each) {
          for (const std::string& o : r.data.objects)
            each(o.data(), (long)o.size());
        };
    autodesign::options o;
    o.target = r.target;
    o.value = r.value;
    o.sample = 400;
    o.queries = 20;
    reservoir::result s = sample_of(r.data.objects, 300, 20, 2);
    design hand = two_levels(r.data, 1);
    std::vector<float> radius(s.queries.size(), 1);
    const std::string kind = r.target[0] == '\0' ? "radius" : r.target;

    install_data_type(*t);
    autodesign::design_report hooks_report;
    design hooks = autodesign::design_for(pass, o, &hooks_report);
    autodesign::design_report hooks_hand = autodesign::evaluate(hand, s, 1);
    double hooks_reads = 0;
    double hooks_count =
        autodesign::measure(hand, s, kind, r.value, radius, 8192, &hooks_reads);
    ASSERT_GT(hooks_count, 0);

    const type_metric metric(*t, r.dims);
    poisoned_hooks poison;
    o.metric = &metric.metric();
    autodesign::design_report own_report;
    design own = autodesign::design_for(pass, o, &own_report);
    EXPECT_TRUE(outcome_of(own, own_report) == outcome_of(hooks, hooks_report));
    EXPECT_EQ(own.refs, hooks.refs);
    EXPECT_EQ(own_report.expected_percent, hooks_report.expected_percent);
    EXPECT_TRUE(
        outcome_of(hand, autodesign::evaluate(hand, s, 1, &metric.metric())) ==
        outcome_of(hand, hooks_hand));
    double own_reads = 0;
    EXPECT_EQ(autodesign::measure(hand, s, kind, r.value, radius, 8192,
                                  &own_reads, nullptr, &metric.metric()),
              hooks_count);
    EXPECT_EQ(own_reads, hooks_reads);
    EXPECT_TRUE(poisoned_hooks::in_place());
  }
}

TEST(Warning, NamesWhatToChange) {
  design g;
  g.target.kind = "hand";
  autodesign::design_report r;
  r.expected_percent = 40;
  EXPECT_EQ(autodesign::degenerate_warning(g, r), "");
  r.expected_percent = 80;
  r.exclusion_share = 0.9;
  std::string w = autodesign::degenerate_warning(g, r);
  EXPECT_NE(w.find("80.0 %"), std::string::npos) << w;
  EXPECT_NE(w.find("lower rho"), std::string::npos) << w;
  EXPECT_NE(w.find("--auto"), std::string::npos) << w;
  r.exclusion_share = 0.1;
  EXPECT_NE(autodesign::degenerate_warning(g, r).find("raise rho"),
            std::string::npos);
  g.target.kind = "radius";
  EXPECT_EQ(autodesign::degenerate_warning(g, r).find("--auto"),
            std::string::npos);
}

}  // namespace
