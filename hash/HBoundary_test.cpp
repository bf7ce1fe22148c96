// Exactness at the boundary under float metrics: on real-valued data, with
// radii and mu equal to distances that occur in the data (the worst case),
// the exact searches and all three joins give exactly what a scan or a
// nested loop over dist_func gives, for several designs. Each battery also
// runs with the rounding margin taken away (the data type declared exact)
// and must then go wrong somewhere, which shows that the data exercises
// the rounding the margins are for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "join_pairs.h"
#include "test_util.h"
#include "user.h"

namespace {

using mhtest::pair_t;
using mhtest::pairs_of;
using mhtest::unordered;

std::string str(const void* d, long len) {
  return std::string((const char*)d, (size_t)len);
}

float dist_of(const std::string& a, const std::string& b) {
  return dist_func((void*)a.data(), (long)a.size(), (void*)b.data(),
                   (long)b.size(), UNUSED_DISTANCE);
}

// Points on segments in [0, 4]^3 with three decimals, as a text file of such
// numbers gives them: collinear triples (query, object, pivot on one
// segment) make the pivot bounds meet the distances they bound, and equal
// true distances come out of the float arithmetic an ulp apart.
std::vector<std::string> segment_points(unsigned seed, int segments, int per) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> thousandths(0, 4000), step(0, 1000);
  std::vector<std::string> out;
  for (int s = 0; s < segments; s++) {
    // Even segments run between two corners; odd ones run diagonally along
    // two or three axes at once, from a corner with three decimals, so that
    // their points are collinear as decimals and nearly so as floats.
    int a[3], b[3];
    for (int k = 0; k < 3; k++) {
      a[k] = thousandths(rng) / 2;
      b[k] = thousandths(rng);
    }
    int dir[3] = {1, 1, s % 3 == 1 ? 1 : 0};
    for (int i = 0; i < per; i++) {
      float v[3];
      int t = step(rng);
      for (int k = 0; k < 3; k++) {
        long milli = s % 2 == 0 ? a[k] + (long)(b[k] - a[k]) * t / 1000
                                : a[k] + dir[(k + s) % 3] * t;
        char buf[32];
        snprintf(buf, sizeof buf, "%.3f", (double)milli / 1000);
        v[k] = strtof(buf, nullptr);
      }
      out.push_back(str(v, sizeof v));
    }
  }
  return out;
}

struct design {
  const char* name;
  std::vector<int> functions;  // partitions per level
  float rho, eps;
};

const design kDesigns[] = {
    {"one level of two", {2}, 0.37f, 0.6f},
    {"two levels of two", {2, 2}, 0.37f, 0.6f},
    {"three levels, wide zones", {1, 2, 1}, 0.6f, 0.6f},
};

// An index of `objs` built with `d`, its pivots the objects at fixed
// places and each dm the median distance from its pivot.
class index_of {
 public:
  index_of(mhtest::TempDir& dir, const std::string& name, const design& d,
           const std::vector<std::string>& pivots,
           const std::vector<std::string>& objs,
           const std::vector<std::string>& dm_sample) {
    long levels = (long)d.functions.size();
    long npiv = 0;
    for (int f : d.functions) npiv += f;
    ix.reset(new hash_hash(dir.file(name + ".idx").c_str(),
                           dir.file(name + ".db").c_str(), 1024, levels, npiv,
                           d.rho, d.eps));
    orvix = ix.get();
    for (long p = 0; p < npiv; p++) {
      const std::string& b = pivots[(size_t)p];
      void* v = malloc(b.size());
      memcpy(v, b.data(), b.size());
      ix->init_ref_object((int)p, new hash_object(v, (long)b.size(), npiv));
    }
    long p = 0;
    for (long l = 0; l < levels; l++) {
      hash_split_function* f = new hash_split_function();
      long first = p;
      for (int k = 0; k < d.functions[(size_t)l]; k++, p++) {
        std::vector<float> ds;
        for (const std::string& o : dm_sample)
          ds.push_back(dist_of(pivots[(size_t)p], o));
        std::nth_element(ds.begin(), ds.begin() + ds.size() / 2, ds.end());
        f->add_function(
            new hash_vpsbinsplit_function((int)p, ds[ds.size() / 2]));
      }
      EXPECT_EQ(
          ix->init_level((int)l, (unsigned)f->get_buckets_count(), f, first),
          0);
    }
    ix->init_level((int)levels, 0, nullptr, 0);
    for (const std::string& o : objs) {
      hash_object h((void*)o.data(), (long)o.size(), npiv);
      EXPECT_EQ(ix->insert_object(&h), 0);
    }
  }
  std::unique_ptr<hash_hash> ix;
};

struct metric {
  const char* name;
  p_dist_func dist;
};
const metric kMetrics[] = {{"VECTOR_L1", dist_func_L1_float_vector},
                           {"VECTOR_L2", dist_func_L2_float_vector}};

class Boundary : public testing::TestWithParam<metric> {
 protected:
  void SetUp() override {
    dist_func = GetParam().dist;
    print_obj_func = print_obj_func_float_vector;
    const size_t per = kPer;
    data = segment_points(5, 24, (int)kPer);
    // Pivots and queries on the diagonal segments (the odd ones), so that
    // many a query, object and pivot lie on one line.
    std::mt19937 rng(9);
    for (int i = 0; i < 8; i++)
      pivots.push_back(data[(size_t)((2 * i + 1) * per) + rng() % per]);
    for (int i = 0; i < 60; i++)
      queries.push_back(data[(size_t)((2 * (i % 8) + 1) * per) + rng() % per]);
  }
  void TearDown() override {
    orvix = nullptr;
    dist_error_func = nullptr;
  }

  // The distances from q to every object of the data, in data order.
  std::vector<float> distances_to_data(const std::string& q) {
    std::vector<float> ds;
    for (const std::string& o : data) ds.push_back(dist_of(q, o));
    return ds;
  }

  // Mismatches of the exact range search against the scan, at radii that
  // equal the distances of the 1st, 4th, 15th and 60th nearest objects.
  long range_mismatches(p_dist_error_func error) {
    dist_error_func = error;
    long bad = 0;
    for (const design& d : kDesigns) {
      index_of x(dir, "r" + std::to_string(builds++), d, pivots, data, data);
      for (const std::string& q : queries) {
        std::vector<float> ds = distances_to_data(q);
        std::vector<float> sorted_ds = ds;
        std::sort(sorted_ds.begin(), sorted_ds.end());
        for (size_t k : {1, 4, 15, 60}) {
          float r = sorted_ds[k];
          std::vector<std::string> want, got;
          for (size_t i = 0; i < data.size(); i++)
            if (ds[i] <= r) want.push_back(data[i]);
          hash_range_query_object rq((void*)q.data(), (long)q.size(), r,
                                     x.ix->get_ref_objs_count());
          x.ix->search_range(&rq, 1, 0xFFFFFFFF, -1);
          for (hash_object* a = rq.get_first_answer_object(); a != nullptr;
               a = rq.get_next_answer_object()) {
            got.push_back(str(a->get_data(), a->get_data_len()));
            delete a;
          }
          std::sort(want.begin(), want.end());
          std::sort(got.begin(), got.end());
          if (got != want) bad++;
        }
      }
    }
    return bad;
  }

  // Mismatches of the k-NN search: the answer must hold exactly the objects
  // nearer than the scan's k-th distance, and k objects in all, none
  // farther than it.
  long knn_mismatches(p_dist_error_func error) {
    dist_error_func = error;
    long bad = 0;
    for (const design& d : kDesigns) {
      index_of x(dir, "k" + std::to_string(builds++), d, pivots, data, data);
      for (const std::string& q : queries) {
        std::vector<float> ds = distances_to_data(q);
        std::vector<float> sorted_ds = ds;
        std::sort(sorted_ds.begin(), sorted_ds.end());
        for (long k : {1, 2, 3, 5, 8, 10, 20, 40}) {
          float kth = sorted_ds[(size_t)k - 1];
          std::vector<std::string> nearer, got_nearer;
          for (size_t i = 0; i < data.size(); i++)
            if (ds[i] < kth) nearer.push_back(data[i]);
          hash_nn_query_object nq((void*)q.data(), (long)q.size(), k,
                                  x.ix->get_ref_objs_count());
          x.ix->search_nn(&nq, 1);
          bool ok = nq.get_answer_size() == k;
          for (hash_object* a = nq.get_first_answer_object(); a != nullptr;
               a = nq.get_next_answer_object()) {
            std::string b = str(a->get_data(), a->get_data_len());
            float dd = dist_of(q, b);
            if (dd > kth) ok = false;
            if (dd < kth) got_nearer.push_back(b);
            delete a;
          }
          std::sort(nearer.begin(), nearer.end());
          std::sort(got_nearer.begin(), got_nearer.end());
          if (!ok || got_nearer != nearer) bad++;
        }
      }
    }
    return bad;
  }

  // The nested loop's pairs within mu, each pair once, between a and b
  // (a self-join when b is null).
  std::vector<pair_t> nested(const std::vector<std::string>& a,
                             const std::vector<std::string>* b, float mu) {
    std::vector<pair_t>& out = nested_cache[{mu, b != nullptr}];
    if (!out.empty()) return out;
    for (size_t i = 0; i < a.size(); i++) {
      if (b == nullptr) {
        for (size_t j = i + 1; j < a.size(); j++)
          if (dist_of(a[i], a[j]) <= mu) out.emplace_back(a[i], a[j]);
      } else {
        for (const std::string& y : *b)
          if (dist_of(a[i], y) <= mu) out.emplace_back(a[i], y);
      }
    }
    return out;
  }

  // The values of mu tried: distances of pairs on the pivots' segments,
  // where pivot bounds meet them, up to the largest mu every design allows
  // the window join (eps and 2 rho >= mu).
  std::vector<float> mus() {
    std::vector<float> out;
    std::mt19937 rng(21);
    while (out.size() < 8) {
      size_t seg = (size_t)(2 * (rng() % 8) + 1) * kPer;
      float d = dist_of(data[seg + rng() % kPer], data[seg + rng() % kPer]);
      if (d > 0.3f && d <= 0.6f) out.push_back(d);
    }
    return out;
  }

  // Mismatches of the window join, the range join and the join of two
  // indexes (the data split in two) against the nested loop.
  long join_mismatches(p_dist_error_func error, int method) {
    dist_error_func = error;
    long bad = 0;
    std::vector<std::string> half[2];
    for (size_t i = 0; i < data.size(); i++) half[i % 2].push_back(data[i]);
    for (const design& d : kDesigns) {
      // One index (or pair) per design serves every mu.
      std::unique_ptr<index_of> x, a, b;
      if (method < 2) {
        x.reset(new index_of(dir, "j" + std::to_string(builds++), d, pivots,
                             data, data));
      } else {
        a.reset(new index_of(dir, "a" + std::to_string(builds++), d, pivots,
                             half[0], data));
        b.reset(new index_of(dir, "b" + std::to_string(builds++), d, pivots,
                             half[1], data));
      }
      for (float mu : mus()) {
        hash_join_query_object q(mu);
        if (method < 2) {
          orvix = x->ix.get();
          mhtest::stdout_of([&] {
            if (method == 0)
              x->ix->simjoin(&q, 1);
            else
              x->ix->simjoin_range(&q, 1);
          });
          if (unordered(pairs_of(q)) != unordered(nested(data, nullptr, mu)))
            bad++;
        } else {
          orvix = a->ix.get();
          hash_hash_abs* both[2] = {a->ix.get(), b->ix.get()};
          mhtest::stdout_of([&] { a->ix->index_join(&q, both, 2, 1); });
          // Pairs carry the object of the first index first.
          std::vector<pair_t> got = pairs_of(q);
          std::vector<pair_t> want = nested(half[0], &half[1], mu);
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
          if (got != want) bad++;
        }
      }
    }
    return bad;
  }

  static const size_t kPer = 50;  // points per segment
  std::map<std::pair<float, bool>, std::vector<pair_t>> nested_cache;
  mhtest::TempDir dir;
  int builds = 0;
  std::vector<std::string> data, pivots, queries;
};

TEST_P(Boundary, RangeSearchGivesTheScansAnswersAtRadiiThatOccur) {
  EXPECT_EQ(range_mismatches(dist_error_float_vector), 0);
  EXPECT_GT(range_mismatches(dist_error_exact), 0) << "margin removed";
}

TEST_P(Boundary, NearestNeighboursAreTheScansAtTiedRadii) {
  EXPECT_EQ(knn_mismatches(dist_error_float_vector), 0);
  // A k-NN search loses an answer to rounding only where a pivot bound
  // rounds above a radius that an object nearer by an ulp or two still
  // meets; these data give such near-ties under L1 (sums of differences),
  // not under L2, whose searches here find everything even unprotected.
  if (GetParam().dist == dist_func_L1_float_vector) {
    EXPECT_GT(knn_mismatches(dist_error_exact), 0) << "margin removed";
  }
}

TEST_P(Boundary, WindowJoinGivesTheNestedLoopsPairsAtMuThatOccur) {
  EXPECT_EQ(join_mismatches(dist_error_float_vector, 0), 0);
  EXPECT_GT(join_mismatches(dist_error_exact, 0), 0) << "margin removed";
}

TEST_P(Boundary, RangeJoinGivesTheNestedLoopsPairs) {
  EXPECT_EQ(join_mismatches(dist_error_float_vector, 1), 0);
  EXPECT_GT(join_mismatches(dist_error_exact, 1), 0) << "margin removed";
}

TEST_P(Boundary, JoinOfTwoIndexesGivesTheNestedLoopsCrossPairs) {
  EXPECT_EQ(join_mismatches(dist_error_float_vector, 2), 0);
  EXPECT_GT(join_mismatches(dist_error_exact, 2), 0) << "margin removed";
}

// ------------------------------------------------------------ placement

// Triples on one diagonal segment (see segment_points) whose pivot
// distances differ by more than the pair's own distance once computed:
// d(x,p) - d(y,p) > d(x,y).
struct rounded_triple {
  std::string x, y, p;
  float dxy, dxp, dyp;
};

std::vector<rounded_triple> rounded_triples(size_t want) {
  const size_t per = 50;
  std::vector<std::string> pts = segment_points(5, 24, (int)per);
  std::vector<rounded_triple> out;
  for (size_t seg = 1; seg < 24; seg += 2)
    for (size_t i = 0; i < per; i++)
      for (size_t j = 0; j < per; j++)
        for (size_t k = 0; k < per; k++) {
          if (out.size() == want) return out;
          const std::string &x = pts[seg * per + i], &y = pts[seg * per + j],
                            &p = pts[seg * per + k];
          float dxy = dist_of(x, y), dxp = dist_of(x, p), dyp = dist_of(y, p);
          if (dxy > 0.05f && dxp - dyp > dxy)
            out.push_back({x, y, p, dxy, dxp, dyp});
        }
  return out;
}

// The first dm within 60 units in the last place of `from` for which `fits`
// holds, or -1.
float dm_near(float from, const std::function<bool(float)>& fits) {
  for (int s = 0; s <= 120; s++) {
    float d = from;
    int steps = s / 2;
    for (int u = 0; u < steps; u++)
      d = std::nextafter(d, s % 2 == 0 ? 100.0f : 0.0f);
    if (fits(d)) return d;
  }
  return -1;
}

// One-level indexes around the triple's pivot: pairs of the window join of
// x and y, or of the join of an index holding x with one holding y.
long pairs_found(mhtest::TempDir& dir, int& n, const rounded_triple& t,
                 float dm, float rho, float eps, float mu, bool two_indexes) {
  auto make = [&](std::vector<const std::string*> objs) {
    std::string name = "w" + std::to_string(n++);
    std::unique_ptr<hash_hash> ix(new hash_hash(dir.file(name + ".idx").c_str(),
                                                dir.file(name + ".db").c_str(),
                                                1024, 1, 1, rho, eps));
    orvix = ix.get();
    void* v = malloc(t.p.size());
    memcpy(v, t.p.data(), t.p.size());
    ix->init_ref_object(0, new hash_object(v, (long)t.p.size(), 1));
    hash_split_function* f = new hash_split_function();
    f->add_function(new hash_vpsbinsplit_function(0, dm));
    ix->init_level(0, 2, f, 0);
    ix->init_level(1, 0, nullptr, 0);
    for (const std::string* o : objs) {
      hash_object h((void*)o->data(), (long)o->size(), 1);
      EXPECT_EQ(ix->insert_object(&h), 0);
    }
    return ix;
  };
  hash_join_query_object* q;
  long found;
  if (two_indexes) {
    std::unique_ptr<hash_hash> a = make({&t.x}), b = make({&t.y});
    orvix = a.get();
    q = new hash_join_query_object(mu);
    hash_hash_abs* both[2] = {a.get(), b.get()};
    mhtest::stdout_of([&] { a->index_join(q, both, 2, 1); });
  } else {
    std::unique_ptr<hash_hash> ix = make({&t.x, &t.y});
    q = new hash_join_query_object(mu);
    mhtest::stdout_of([&] { ix->simjoin(q, 1); });
  }
  found = q->get_answer_size();
  delete q;
  orvix = nullptr;
  return found;
}

// The window joins are complete up to their limits, mu = eps and mu =
// 2*rho, included. At the limits the insertion's borders can fall between
// the two members of a pair whose pivot distances round more than mu
// apart; designs are built here to put them exactly there. At eps = mu, y
// sits exactly eps inside the zone's inner border and x just inside the
// zone; at mu = 2*rho, y sits on the inner border and x just beyond the
// outer one. Without the rounding allowances (the vectors declared exact)
// every such pair is lost.
TEST(Placement, WindowJoinsFindPairsSplitByRoundingAtTheirLimits) {
  dist_func = dist_func_L1_float_vector;
  std::vector<rounded_triple> ts = rounded_triples(150);
  ASSERT_EQ(ts.size(), 150u);
  mhtest::TempDir dir;
  int n = 0, eps_cases = 0, rho_cases = 0;
  for (const rounded_triple& t : ts) {
    const float mu = t.dxy;
    for (bool at_eps : {true, false}) {
      // At eps = mu, rho = mu; at 2 rho = mu, eps = mu as well.
      const float rho = at_eps ? mu : mu * 0.5f, eps = mu;
      float dm = at_eps ? dm_near(t.dyp + eps + rho,
                                  [&](float d) {
                                    float inner = d - rho;
                                    return !(t.dyp > inner - eps) &&
                                           t.dxp > inner && t.dxp <= d + rho;
                                  })
                        : dm_near(t.dyp + rho, [&](float d) {
                            return t.dyp <= d - rho && t.dxp > d + rho;
                          });
      if (dm < 0) continue;
      SCOPED_TRACE(testing::Message() << (at_eps ? "eps" : "2 rho")
                                      << " = mu = " << mu << ", dm " << dm);
      (at_eps ? eps_cases : rho_cases)++;
      for (bool two : {false, true}) {
        dist_error_func = dist_error_float_vector;
        EXPECT_EQ(pairs_found(dir, n, t, dm, rho, eps, mu, two), 1) << two;
        dist_error_func = dist_error_exact;
        EXPECT_EQ(pairs_found(dir, n, t, dm, rho, eps, mu, two), 0) << two;
      }
    }
  }
  mhtest::report_figures(std::to_string(eps_cases) + " pairs at eps = mu, " +
                         std::to_string(rho_cases) + " at 2 rho = mu");
  EXPECT_GT(eps_cases, 5);
  EXPECT_GT(rho_cases, 5);
  dist_error_func = nullptr;
}

INSTANTIATE_TEST_SUITE_P(FloatMetrics, Boundary, testing::ValuesIn(kMetrics),
                         [](const testing::TestParamInfo<metric>& i) {
                           return std::string(i.param.name).substr(7);
                         });

}  // namespace
