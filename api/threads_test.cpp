// Threads on one index: the batches and the range join on several threads of
// their own, several threads calling one handle (mhindex::index and
// index_api) at once, two indexes of different types searched side by side,
// readers while another thread inserts, and the views of one thread that do
// not hold the others. Every answer is compared with the one-thread answer
// and with brute force.
#include <gtest/gtest.h>
#include <mhindex/mhindex.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "index_api.h"
#include "brute_force.h"
#include "test_util.h"

namespace {

using mhtest::TempDir;

// Vectors of small whole components: squared distances are whole numbers,
// so radii between them (sqrt(n + 0.5)) are far from every distance.
std::vector<std::vector<float>> grid_vectors(unsigned seed, int n) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> c(0, 5);
  std::vector<std::vector<float>> out((size_t)n, std::vector<float>(6));
  for (auto& v : out)
    for (float& x : v) x = (float)c(g);
  return out;
}

std::vector<std::string> words(unsigned seed, int n) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> len(2, 6), letter(0, 3);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string w;
    for (int k = len(g); k > 0; k--) w.push_back((char)('a' + letter(g)));
    out.push_back(w);
  }
  return out;
}

double l2(const std::string& a, const std::string& b) {
  return mhtest::l2_of_bytes(a, b);
}

double edit(const std::string& a, const std::string& b) {
  return mhtest::edit_distance(a, b);
}

using distance_fn = double (*)(const std::string&, const std::string&);

// An index with the objects it holds (by id) and its metric's brute force.
struct fixture {
  std::vector<std::string> objects;  // of ids 0, 1, ...
  std::vector<std::string> queries;
  distance_fn dist;
  float radius, mu;
  long k;
};

// What the answers are, by brute force over `objs` (id -> object).
std::vector<std::pair<int64_t, double>> brute_range(
    const fixture& f, const std::vector<std::pair<int64_t, std::string>>& objs,
    const std::string& q, double r) {
  std::vector<std::pair<int64_t, double>> out;
  for (const auto& o : objs) {
    double d = f.dist(q, o.second);
    if (d <= r) out.push_back({o.first, d});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<int64_t, std::string>> numbered(
    const std::vector<std::string>& objs) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (size_t i = 0; i < objs.size(); i++) out.push_back({(int64_t)i, objs[i]});
  return out;
}

std::vector<std::pair<int64_t, double>> by_id(
    const std::vector<mhindex::neighbor>& a) {
  std::vector<std::pair<int64_t, double>> out;
  for (const mhindex::neighbor& n : a) out.push_back({n.id, n.distance});
  std::sort(out.begin(), out.end());
  return out;
}

void expect_near(const std::vector<std::pair<int64_t, double>>& got,
                 const std::vector<std::pair<int64_t, double>>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].first, want[i].first) << what;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-4) << what;
  }
}

// The k nearest distances by brute force (ids may tie at the k-th).
std::vector<double> brute_knn(const fixture& f, const std::string& q) {
  std::vector<double> all;
  for (const std::string& o : f.objects) all.push_back(f.dist(q, o));
  std::sort(all.begin(), all.end());
  all.resize(std::min(all.size(), (size_t)f.k));
  return all;
}

std::vector<std::tuple<int64_t, int64_t>> brute_pairs(const fixture& f) {
  std::vector<std::tuple<int64_t, int64_t>> out;
  for (size_t i = 0; i < f.objects.size(); i++)
    for (size_t j = i + 1; j < f.objects.size(); j++)
      if (f.dist(f.objects[i], f.objects[j]) <= f.mu)
        out.push_back({(int64_t)i, (int64_t)j});
  return out;
}

std::vector<std::tuple<int64_t, int64_t>> ids_of(
    const std::vector<mhindex::pair>& p) {
  std::vector<std::tuple<int64_t, int64_t>> out;
  for (const mhindex::pair& x : p) out.push_back({x.first, x.second});
  return out;
}

bool same(const std::vector<std::vector<mhindex::neighbor>>& a,
          const std::vector<std::vector<mhindex::neighbor>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); j++)
      if (a[i][j].id != b[i][j].id || a[i][j].distance != b[i][j].distance)
        return false;
  }
  return true;
}

bool same(const std::vector<mhindex::pair>& a,
          const std::vector<mhindex::pair>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].first != b[i].first || a[i].second != b[i].second ||
        a[i].distance != b[i].distance)
      return false;
  return true;
}

// What one thread answers, to compare every thread's answer with.
struct answers {
  std::vector<std::vector<mhindex::neighbor>> range, knn;
  std::vector<mhindex::pair> join;
  long size;
  std::vector<int64_t> ids;
};

answers one_thread(mhindex::index& ix, const fixture& f) {
  answers a;
  a.range = ix.range(f.queries, f.radius, 1);
  a.knn = ix.knn(f.queries, f.k, 1);
  a.join = ix.join(f.mu, "range", 1);
  a.size = ix.size();
  a.ids = ix.ids();
  return a;
}

// The one-thread answers against brute force (the journal's objects are
// among `f.objects` when the index has one).
void check_brute_force(const answers& a, const fixture& f) {
  auto objs = numbered(f.objects);
  for (size_t q = 0; q < f.queries.size(); q++) {
    expect_near(by_id(a.range[q]), brute_range(f, objs, f.queries[q], f.radius),
                "range of query " + std::to_string(q));
    std::vector<double> got;
    for (const mhindex::neighbor& n : a.knn[q]) got.push_back(n.distance);
    std::vector<double> want = brute_knn(f, f.queries[q]);
    ASSERT_EQ(got.size(), want.size()) << q;
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-4);
  }
  EXPECT_EQ(ids_of(a.join), brute_pairs(f));
  EXPECT_EQ(a.size, (long)f.objects.size());
  EXPECT_EQ(a.ids.size(), f.objects.size());
}

// What standard output is (the joins quiet it while they print progress).
std::pair<dev_t, ino_t> stdout_file() {
  struct stat st;
  if (fstat(1, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Runs `work` on `n` threads at once and waits for them.
template <typename F>
void on_threads(int n, F work) {
  std::vector<std::thread> ts;
  for (int t = 0; t < n; t++) ts.emplace_back(work, t);
  for (std::thread& t : ts) t.join();
}

class Threads : public testing::Test {
 protected:
  void SetUp() override {
    auto v = grid_vectors(3, 500);
    for (const auto& x : v) vec.objects.push_back(mhindex::as_object(x));
    for (const auto& x : grid_vectors(4, 24))
      vec.queries.push_back(mhindex::as_object(x));
    vec.dist = l2;
    vec.radius = std::sqrt(5.5f);
    vec.mu = std::sqrt(2.5f);
    vec.k = 7;
    txt.objects = words(5, 400);
    txt.queries = words(6, 24);
    txt.dist = edit;
    txt.radius = 1.5f;
    txt.mu = 1.5f;
    txt.k = 5;
  }
  mhindex::index build_vec(const std::string& name) {
    mhindex::build_options o;
    o.for_k(7);
    o.page_size = 512;  // many pages, many pins
    return mhindex::index::build(dir.file(name),
                                 mhindex::metric::builtin("VECTOR_L2", 6),
                                 vec.objects, o);
  }
  mhindex::index build_txt(const std::string& name) {
    mhindex::build_options o;
    o.for_mu(1.5);
    o.page_size = 512;
    return mhindex::index::build(
        dir.file(name), mhindex::metric::builtin("TEXT"), txt.objects, o);
  }

  TempDir dir;
  fixture vec, txt;
};

// Batches and the range join on 1, 3 and 8 threads of their own give the
// one-thread answers, which brute force gives; so do six threads calling one
// index at once, each with batches of its own thread count; the window join
// (one thread whatever the count) too.
TEST_F(Threads, ConcurrentCallsOfOneIndexGiveTheOneThreadAnswers) {
  struct row {
    const char* what;
    fixture* f;
    bool journal;  // objects inserted after the build: the overlay searched
  } rows[] = {{"vectors", &vec, false},
              {"texts", &txt, false},
              {"vectors with a journal", &vec, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fixture f = *r.f;
    mhindex::index ix = r.f == &vec ? build_vec(r.what) : build_txt(r.what);
    if (r.journal) {
      std::vector<std::string> more(f.queries.begin(), f.queries.begin() + 8);
      std::vector<int64_t> got = ix.insert(more);
      ASSERT_EQ(got.size(), 8u);
      for (const std::string& m : more) f.objects.push_back(m);
      ix.remove({0, 1, 2});
      // Deleted ids leave brute force too; the rest keep theirs.
      for (int64_t id : {0, 1, 2}) f.objects[(size_t)id] = std::string();
    }
    auto live = [&] {
      fixture g = f;
      g.objects.clear();
      for (const std::string& o : f.objects)
        if (!o.empty()) g.objects.push_back(o);
      return g;
    }();
    answers want = one_thread(ix, f);
    if (!r.journal) {
      check_brute_force(want, f);
    } else {
      // Ids are no longer 0..n-1: the brute force of the live objects by id.
      std::vector<std::pair<int64_t, std::string>> objs;
      for (size_t i = 0; i < f.objects.size(); i++)
        if (!f.objects[i].empty()) objs.push_back({(int64_t)i, f.objects[i]});
      for (size_t q = 0; q < f.queries.size(); q++)
        expect_near(by_id(want.range[q]),
                    brute_range(f, objs, f.queries[q], f.radius),
                    "range of query " + std::to_string(q));
      EXPECT_EQ(want.size, (long)objs.size());
      std::vector<std::tuple<int64_t, int64_t>> pairs;
      for (size_t i = 0; i < objs.size(); i++)
        for (size_t j = i + 1; j < objs.size(); j++)
          if (f.dist(objs[i].second, objs[j].second) <= f.mu)
            pairs.push_back({objs[i].first, objs[j].first});
      EXPECT_EQ(ids_of(want.join), pairs);
      for (size_t q = 0; q < f.queries.size(); q++) {
        std::vector<double> got;
        for (const mhindex::neighbor& n : want.knn[q])
          got.push_back(n.distance);
        std::vector<double> all = brute_knn(live, f.queries[q]);
        ASSERT_EQ(got.size(), all.size());
        for (size_t i = 0; i < got.size(); i++)
          EXPECT_NEAR(got[i], all[i], 1e-4);
      }
    }
    for (unsigned t : {3u, 8u, 0u}) {
      EXPECT_TRUE(same(ix.range(f.queries, f.radius, t), want.range)) << t;
      EXPECT_TRUE(same(ix.knn(f.queries, f.k, t), want.knn)) << t;
      EXPECT_TRUE(same(ix.join(f.mu, "range", t), want.join)) << t;
    }
    std::vector<mhindex::pair> window = ix.join(f.mu, "", 1);
    EXPECT_EQ(ids_of(window), ids_of(want.join));
    std::atomic<int> wrong{0};
    auto out = stdout_file();
    on_threads(6, [&](int t) {
      unsigned own = (unsigned)(t % 3) + 1;
      for (int round = 0; round < 3; round++) {
        if (!same(ix.range(f.queries, f.radius, own), want.range)) wrong++;
        if (!same(ix.knn(f.queries, f.k, own), want.knn)) wrong++;
        if (!same(ix.join(f.mu, "range", own), want.join)) wrong++;
        if (!same(ix.join(f.mu, "", own), window)) wrong++;
        if (ix.size() != want.size || ix.ids() != want.ids) wrong++;
        std::vector<int64_t> some(want.ids.begin(), want.ids.begin() + 5);
        std::vector<std::string> objs = ix.objects(some);
        for (size_t i = 0; i < some.size(); i++)
          if (r.f == &vec && objs[i] != f.objects[(size_t)some[i]]) wrong++;
        for (size_t q = (size_t)t; q < f.queries.size(); q += 6) {
          std::vector<mhindex::neighbor> one = ix.knn(f.queries[q], f.k);
          if (!same({one}, {want.knn[q]})) wrong++;
        }
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    // Joins that quieted it at once gave it back as it was.
    EXPECT_EQ(stdout_file(), out);
  }
}

// Two indexes of different types (vectors, texts) searched from two threads
// at once, each as it answers alone.
TEST_F(Threads, TwoIndexesOfDifferentTypesSideBySide) {
  mhindex::index a = build_vec("a"), b = build_txt("b");
  answers wa = one_thread(a, vec), wb = one_thread(b, txt);
  check_brute_force(wa, vec);
  check_brute_force(wb, txt);
  std::atomic<int> wrong{0};
  on_threads(2, [&](int t) {
    mhindex::index& ix = t == 0 ? a : b;
    const fixture& f = t == 0 ? vec : txt;
    const answers& want = t == 0 ? wa : wb;
    for (int round = 0; round < 4; round++) {
      if (!same(ix.range(f.queries, f.radius, 2), want.range)) wrong++;
      if (!same(ix.knn(f.queries, f.k, 2), want.knn)) wrong++;
      if (!same(ix.join(f.mu, "range", 2), want.join)) wrong++;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Joins print their progress on standard output, which the library quiets
// meanwhile: joins on several threads at once, overlapping, leave it as it
// was, and the pairs of each are the nested loop's.
TEST_F(Threads, JoinsOnSeveralThreadsGiveStandardOutputBack) {
  mhindex::index ix = build_txt("j");
  std::vector<std::tuple<int64_t, int64_t>> want = brute_pairs(txt);
  auto out = stdout_file();
  std::atomic<int> wrong{0};
  on_threads(8, [&](int t) {
    for (int round = 0; round < 12; round++)
      if (ids_of(ix.join(txt.mu, t % 2 ? "window" : "range", 1)) != want)
        wrong++;
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stdout_file(), out);
}

// The distances the journal's overlay computes are counted once each when
// threads search through it at once: a batch on eight threads, and eight
// threads calling, count what one thread counts (the structure's own count
// is the same at any number too).
TEST_F(Threads, TheOverlaysDistancesAreCountedAtAnyThreadCount) {
  mhindex::index ix = build_vec("c");
  std::vector<std::string> more;
  for (const auto& x : grid_vectors(9, 200))
    more.push_back(mhindex::as_object(x));
  ASSERT_EQ(ix.insert(more).size(), more.size());
  std::vector<std::string> qs;
  for (int round = 0; round < 20; round++)
    qs.insert(qs.end(), vec.queries.begin(), vec.queries.end());
  auto cost = [&](const std::function<void()>& work) {
    unsigned long long before = ix.work().distances;
    work();
    return ix.work().distances - before;
  };
  std::vector<std::vector<mhindex::neighbor>> want;
  unsigned long long one = cost([&] { want = ix.range(qs, vec.radius, 1); });
  EXPECT_GE(one, qs.size() * more.size());  // every query, every inserted
  // Brute force of the first query, the inserted objects among its answers.
  std::vector<std::string> all = vec.objects;
  all.insert(all.end(), more.begin(), more.end());
  expect_near(by_id(want[0]),
              brute_range(vec, numbered(all), qs[0], vec.radius),
              "the first query");
  std::vector<std::vector<mhindex::neighbor>> got;
  EXPECT_EQ(cost([&] { got = ix.range(qs, vec.radius, 8); }), one);
  EXPECT_TRUE(same(got, want));
  std::atomic<int> wrong{0};
  EXPECT_EQ(cost([&] {
              on_threads(8, [&](int t) {
                std::vector<std::string> mine;
                for (size_t i = (size_t)t; i < qs.size(); i += 8)
                  mine.push_back(qs[i]);
                auto a = ix.range(mine, vec.radius, 1);
                for (size_t i = 0; i < a.size(); i++)
                  if (!same({a[i]}, {want[(size_t)t + 8 * i]})) wrong++;
              });
            }),
            one);
  EXPECT_EQ(wrong.load(), 0);
}

// The handle below the API: threads searching one index_api at once.
TEST_F(Threads, ConcurrentCallsOfOneHandle) {
  build_vec("h");
  std::unique_ptr<hashindex::index_api> api =
      hashindex::index_api::open(dir.file("h"));
  auto range = api->range(vec.queries, vec.radius, 1);
  auto knn = api->knn(vec.queries, vec.k, 1);
  auto pairs = api->join(vec.mu, "range", 1);
  auto objs = numbered(vec.objects);
  for (size_t q = 0; q < vec.queries.size(); q++) {
    std::vector<std::pair<int64_t, double>> got;
    for (const auto& a : range[q]) got.push_back({a.id, a.dist});
    std::sort(got.begin(), got.end());
    expect_near(got, brute_range(vec, objs, vec.queries[q], vec.radius),
                "query " + std::to_string(q));
  }
  std::vector<std::tuple<int64_t, int64_t>> got_pairs;
  for (const auto& p : pairs) got_pairs.push_back({p.first, p.second});
  EXPECT_EQ(got_pairs, brute_pairs(vec));
  auto eq = [](const std::vector<std::vector<hashindex::id_answer>>& x,
               const std::vector<std::vector<hashindex::id_answer>>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++) {
      if (x[i].size() != y[i].size()) return false;
      for (size_t j = 0; j < x[i].size(); j++)
        if (x[i][j].id != y[i][j].id || x[i][j].dist != y[i][j].dist)
          return false;
    }
    return true;
  };
  std::atomic<int> wrong{0};
  on_threads(5, [&](int t) {
    for (int round = 0; round < 3; round++) {
      if (!eq(api->range(vec.queries, vec.radius, (unsigned)t), range)) wrong++;
      if (!eq(api->knn(vec.queries, vec.k, 2), knn)) wrong++;
      if (api->join(vec.mu, "range", 2).size() != pairs.size()) wrong++;
      if (api->size() != (long)vec.objects.size()) wrong++;
      hashindex::index_api::one_call view(*api);
      if (!eq({api->range(vec.queries[(size_t)t], vec.radius)},
              {range[(size_t)t]}))
        wrong++;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Readers of one index while another thread inserts into it through the
// same index, and another handle deletes: every answer is the index before
// or after a change, never a failure.
TEST_F(Threads, ReadersDuringChangesSeeBeforeOrAfter) {
  mhindex::index ix = build_vec("w");
  const std::string& q = vec.queries[0];
  std::vector<std::string> added = {q, q, q};  // at distance 0 of the query
  std::vector<mhindex::neighbor> before = ix.range(q, vec.radius);
  std::vector<int64_t> new_ids;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, seen_before{0}, seen_after{0}, odd{0};
  auto answer_of = [&](const std::vector<mhindex::neighbor>& a) {
    if (same({a}, {before})) return 0;
    if (a.size() == before.size() + 3) return 1;
    return -1;
  };
  std::thread writer([&] {
    try {
      new_ids = ix.insert(added);
    } catch (...) {
      failures++;
    }
    done = true;
  });
  on_threads(4, [&](int t) {
    // Each reader goes on until the insert is done and a few calls after.
    for (int after = 0; after < 5;) {
      try {
        int which = t % 2 == 0 ? answer_of(ix.range(q, vec.radius))
                               : answer_of(ix.range({q}, vec.radius, 2)[0]);
        long n = ix.size();
        if (which < 0 || (n != (long)vec.objects.size() &&
                          n != (long)vec.objects.size() + 3))
          odd++;
        (which == 0 ? seen_before : seen_after)++;
      } catch (...) {
        failures++;
      }
      if (done) after++;
    }
  });
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(seen_after.load(), 0);
  ASSERT_EQ(new_ids.size(), 3u);
  // After: the query's answers are those before and the three new ids at 0.
  std::vector<mhindex::neighbor> now = ix.range(q, vec.radius);
  std::set<int64_t> ids;
  for (const mhindex::neighbor& n : now) ids.insert(n.id);
  for (int64_t id : new_ids) EXPECT_EQ(ids.count(id), 1u) << id;
  EXPECT_EQ(now.size(), before.size() + 3);
}

// A view held by one thread is that thread's: the others go on checking the
// settings file, and see another handle's change at once, while the calls
// under the view answer the index as it was when the view began.
TEST_F(Threads, AViewOfOneThreadDoesNotHoldTheOthers) {
  mhindex::index ix = build_vec("v");
  mhindex::index other = mhindex::index::open(dir.file("v"));
  const long n = (long)vec.objects.size();
  std::atomic<int> step{0};
  long in_view_before = -1, in_view_after = -1, after_view = -1;
  std::thread holder([&] {
    mhindex::index::view v(ix);
    in_view_before = ix.size();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    in_view_after = ix.size();  // the view's index, not the change
    step = 3;
  });
  while (step.load() != 1) std::this_thread::yield();
  other.insert(std::vector<std::string>{vec.queries[0], vec.queries[1]});
  long outside = ix.size();  // this thread holds no view
  std::vector<mhindex::neighbor> found = ix.range(vec.queries[1], 0.0f);
  step = 2;
  holder.join();
  after_view = ix.size();
  EXPECT_EQ(in_view_before, n);
  EXPECT_EQ(in_view_after, n);
  EXPECT_EQ(outside, n + 2);
  EXPECT_EQ(after_view, n + 2);
  std::set<int64_t> ids;
  for (const mhindex::neighbor& x : found) ids.insert(x.id);
  EXPECT_EQ(ids.count(n + 1), 1u);
}

}  // namespace
