// The installed API (mhindex.h): every operation of indexes of built-in
// types and of an application's metric compared with brute force, once with
// the process-wide hooks installed and once with every hook, orvix,
// gist_pagesize, max_dimension and the sequence weight poisoned (a hook that
// is called aborts): an index owns its state, so the answers are the same.
#include <gtest/gtest.h>
#include <mhindex/mhindex.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "gist_defs.h"
#include "brute_force.h"
#include "test_util.h"
#include "testing/poisoned_hooks.h"
#include "user.h"

namespace {

using mhtest::TempDir;
using mhtest::write_file;

// ------------------------------------------------------------ the poison

// The hooks poisoned (poisoned_hooks.h), and the rest of what the library
// once kept for the whole process: the index in use null, or a pointer no
// index lives at (either faults when read), and a page size no file has.
struct poison_scope {
  poisoned_hooks hooks;
  hash_hash_abs* o = orvix;
  uint64_t pg = gist_pagesize;
  explicit poison_scope(bool bad_pointer) {
    orvix =
        bad_pointer ? reinterpret_cast<hash_hash_abs*>(uintptr_t{8}) : nullptr;
    gist_pagesize = 3;
  }
  ~poison_scope() {
    orvix = o;
    gist_pagesize = pg;
  }
};

// --------------------------------------------------------- brute force

double l2(const std::string& a, const std::string& b) {
  return mhtest::l2_of_bytes(a, b);
}

double edit(const std::string& a, const std::string& b) {
  return mhtest::edit_distance(a, b);
}

double hamming_exact(const std::string& a, const std::string& b) {
  uint64_t x, y;
  memcpy(&x, a.data(), 8);
  memcpy(&y, b.data(), 8);
  return __builtin_popcountll(x ^ y);
}

float hamming(const void* param, const void* a, long, const void* b, long,
              float) {
  // The parameter reaches the function: it counts the calls.
  ++*static_cast<unsigned long long*>(const_cast<void*>(param));
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  return (float)__builtin_popcountll(x ^ y);
}

struct model {
  std::map<int64_t, std::string> objects;  // by id
  double (*dist)(const std::string&, const std::string&);
  double slack;  // how far the library's single precision may be off

  std::vector<std::pair<double, int64_t>> sorted_from(
      const std::string& q) const {
    std::vector<std::pair<double, int64_t>> all;
    for (const auto& o : objects) all.push_back({dist(q, o.second), o.first});
    std::sort(all.begin(), all.end());
    return all;
  }
};

// The answers of a range query are every object within r (up to the
// rounding at the border), each at its distance, nearest first.
void expect_range(const model& m, const std::string& q, double r,
                  const std::vector<mhindex::neighbor>& got) {
  std::set<int64_t> seen;
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_TRUE(m.objects.count(got[i].id)) << "id " << got[i].id;
    double want = m.dist(q, m.objects.at(got[i].id));
    EXPECT_NEAR(got[i].distance, want, m.slack);
    EXPECT_LE(want, r + m.slack);
    if (i > 0) {
      EXPECT_LE(got[i - 1].distance, got[i].distance);
    }
    EXPECT_TRUE(seen.insert(got[i].id).second);
  }
  for (const auto& o : m.objects) {
    if (m.dist(q, o.second) <= r - m.slack) {
      EXPECT_TRUE(seen.count(o.first)) << "missing id " << o.first;
    }
  }
}

// The k nearest: the true k smallest distances (any of the objects tied
// at the last one).
void expect_knn(const model& m, const std::string& q, long k,
                const std::vector<mhindex::neighbor>& got) {
  auto all = m.sorted_from(q);
  size_t n = std::min((size_t)k, all.size());
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; i++) {
    EXPECT_NEAR(got[i].distance, all[i].first, m.slack) << "answer " << i;
    ASSERT_TRUE(m.objects.count(got[i].id));
    EXPECT_NEAR(m.dist(q, m.objects.at(got[i].id)), got[i].distance, m.slack);
  }
}

void expect_join(const model& a, const model* b, double mu,
                 const std::vector<mhindex::pair>& got) {
  std::set<std::pair<int64_t, int64_t>> want, have;
  const model& other = b != nullptr ? *b : a;
  for (const auto& x : a.objects)
    for (const auto& y : other.objects) {
      if (b == nullptr && y.first <= x.first) continue;
      double d = a.dist(x.second, y.second);
      if (d <= mu - a.slack) want.insert({x.first, y.first});
    }
  for (const mhindex::pair& p : got) {
    EXPECT_TRUE(have.insert({p.first, p.second}).second);
    ASSERT_TRUE(a.objects.count(p.first) && other.objects.count(p.second));
    double d = a.dist(a.objects.at(p.first), other.objects.at(p.second));
    EXPECT_NEAR(p.distance, d, a.slack);
    EXPECT_LE(d, mu + a.slack);
  }
  for (const auto& w : want)
    EXPECT_TRUE(have.count(w)) << w.first << "," << w.second;
}

// ------------------------------------------------------------ the run

// What one run answered, to compare the poisoned run with the plain one.
struct transcript {
  std::vector<std::string> lines;
  void add(const std::vector<mhindex::neighbor>& a) {
    std::string s;
    for (const auto& n : a)
      s += std::to_string(n.id) + ":" + std::to_string(n.distance) + " ";
    lines.push_back(s);
  }
  void add(const std::vector<mhindex::pair>& a) {
    std::string s;
    for (const auto& p : a)
      s += std::to_string(p.first) + "-" + std::to_string(p.second) + " ";
    lines.push_back(s);
  }
};

// Builds an index of `objects`, changes it, asks every kind of query and
// join, opens it again, and checks all against the model.
void exercise(const std::string& dir, const std::string& name,
              const mhindex::metric& metric,
              const std::vector<std::string>& objects,
              const std::vector<std::string>& more, model m, double radius,
              double mu, transcript& t) {
  std::string path = dir + "/" + name;
  auto ix = mhindex::index::build(
      path, metric, objects, mhindex::build_options().for_mu(mu).replace());
  for (size_t i = 0; i < objects.size(); i++)
    m.objects[(int64_t)i] = objects[i];
  EXPECT_EQ(ix.size(), (long)objects.size());
  EXPECT_FALSE(ix.report().empty());

  std::vector<int64_t> ids = ix.insert(more);
  ASSERT_EQ(ids.size(), more.size());
  for (size_t i = 0; i < more.size(); i++) {
    EXPECT_EQ(ids[i], (int64_t)(objects.size() + i));
    m.objects[ids[i]] = more[i];
  }
  std::vector<int64_t> gone = {0, 3, ids.back()};
  ix.remove(gone);
  for (int64_t g : gone) m.objects.erase(g);
  EXPECT_EQ(ix.size(), (long)m.objects.size());
  EXPECT_EQ(ix.objects({5})[0], m.objects.at(5));

  std::vector<std::string> queries = {objects[1], objects[7], more[0]};
  for (const std::string& q : queries) {
    auto r = ix.range(q, (float)radius);
    expect_range(m, q, radius, r);
    t.add(r);
    auto k = ix.knn(q, 6);
    expect_knn(m, q, 6, k);
    t.add(k);
  }
  auto batch = ix.knn(queries, 4);
  ASSERT_EQ(batch.size(), queries.size());
  for (size_t i = 0; i < queries.size(); i++)
    expect_knn(m, queries[i], 4, batch[i]);
  for (const char* method : {"window", "range"}) {
    auto j = ix.join((float)mu, method);
    expect_join(m, nullptr, mu, j);
    t.add(j);
  }

  // A second index of the same design, joined with the first.
  std::vector<std::string> half(more.begin(),
                                more.begin() + (long)more.size() / 2);
  auto other =
      mhindex::index::build(path + "_other", metric, half,
                            mhindex::build_options().design_of(path).replace());
  model mo = m;
  mo.objects.clear();
  for (size_t i = 0; i < half.size(); i++) mo.objects[(int64_t)i] = half[i];
  auto jw = ix.join(other, (float)mu);
  expect_join(m, &mo, mu, jw);
  t.add(jw);

  // Opened again, it answers as before.
  auto again = metric.is_builtin() ? mhindex::index::open(path)
                                   : mhindex::index::open(path, metric);
  EXPECT_EQ(again.size(), (long)m.objects.size());
  auto k = again.knn(queries[0], 6);
  expect_knn(m, queries[0], 6, k);
  t.add(k);
  EXPECT_GT(again.work().distances, 0u);
}

std::vector<std::string> vectors(int n, int dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::vector<float> v((size_t)dims);
    // Clusters, so that the design has something to cut.
    float c = (float)(i % 5) * 4.0f;
    for (float& x : v) x = c + g(rng);
    out.push_back(mhindex::as_object(v));
  }
  return out;
}

std::vector<std::string> words(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string w;
    int len = 3 + (int)(rng() % 6);
    for (int j = 0; j < len; j++) w.push_back((char)('a' + rng() % 4));
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> codes(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    // Near one of a few centres, so that neighbours are near.
    uint64_t c = (uint64_t)(i % 4) * 0x0F0F0F0F0F0F0F0FULL;
    uint64_t flip = rng() & rng() & rng();
    uint64_t x = c ^ flip;
    out.emplace_back((const char*)&x, 8);
  }
  return out;
}

// Every index kind through the API; returns the answers it gave.
transcript run_all(const std::string& dir, unsigned long long* hamming_calls) {
  transcript t;
  {
    SCOPED_TRACE("VECTOR_L2");
    model m{{}, l2, 1e-3};
    exercise(dir, "vec", mhindex::metric::builtin("VECTOR_L2", 8),
             vectors(400, 8, 1), vectors(40, 8, 2), m, 3.0, 1.5, t);
  }
  {
    // The same objects from files of two formats, each told by its name.
    SCOPED_TRACE("VECTOR_L2 from files");
    std::vector<std::string> objs = vectors(300, 8, 7);
    std::string text, fvecs;
    for (const std::string& o : objs) {
      std::vector<float> v = mhindex::as_vector(o);
      int32_t d = (int32_t)v.size();
      fvecs.append((const char*)&d, 4).append(o);
      for (float x : v) text += std::to_string(x) + " ";
      text += "\n";
    }
    write_file(dir + "/vec.txt", text);
    write_file(dir + "/vec.fvecs", fvecs);
    auto m = mhindex::metric::builtin("VECTOR_L2", 8);
    auto a = mhindex::index::build_from_file(dir + "/from_text", m,
                                             dir + "/vec.txt");
    auto b = mhindex::index::build_from_file(dir + "/from_fvecs", m,
                                             dir + "/vec.fvecs", "",
                                             mhindex::build_options().for_k(3));
    model mb{{}, l2, 1e-3};
    for (size_t i = 0; i < objs.size(); i++) mb.objects[(int64_t)i] = objs[i];
    EXPECT_EQ(a.size(), 300);
    for (int q : {0, 17, 299}) {
      // The text form rounds the components to six decimals.
      std::vector<mhindex::neighbor> k = b.knn(objs[(size_t)q], 3);
      expect_knn(mb, objs[(size_t)q], 3, k);
      t.add(k);
      EXPECT_EQ(a.knn(a.objects({q})[0], 1)[0].id, q);
    }
  }
  {
    SCOPED_TRACE("TEXT");
    model m{{}, edit, 0};
    exercise(dir, "words", mhindex::metric::builtin("TEXT"), words(400, 3),
             words(40, 4), m, 1, 1, t);
  }
  {
    SCOPED_TRACE("HAMMING64");
    mhindex::metric::functions f;
    f.distance = hamming;
    f.error = mhindex::metric::exact;
    f.triangle_inequality = true;
    f.param = hamming_calls;
    mhindex::metric hm("HAMMING64", f);
    model m{{}, hamming_exact, 0};
    exercise(dir, "codes", hm, codes(400, 5), codes(40, 6), m, 6, 6, t);
  }
  return t;
}

TEST(InstalledApi,
     EveryOperationAgreesWithBruteForceWithTheProcessStatePoisoned) {
  TempDir plain_dir, null_dir, bad_dir;
  unsigned long long calls_plain = 0, calls_null = 0, calls_bad = 0;
  install_data_type(*find_data_type("VECTOR_L2"));
  transcript plain = run_all(plain_dir.path(), &calls_plain);
  unsigned long long stats_before = stats_compdists;
  transcript null_run, bad_run;
  {
    poison_scope p(false);
    null_run = run_all(null_dir.path(), &calls_null);
  }
  {
    poison_scope p(true);
    bad_run = run_all(bad_dir.path(), &calls_bad);
  }
  EXPECT_EQ(null_run.lines, plain.lines);
  EXPECT_EQ(bad_run.lines, plain.lines);
  // The application's distance was called through its own parameter, as
  // often in every run; the process's counters did not move.
  EXPECT_GT(calls_plain, 0u);
  EXPECT_EQ(calls_null, calls_plain);
  EXPECT_EQ(calls_bad, calls_plain);
  EXPECT_EQ(stats_compdists, stats_before);
}

TEST(InstalledApi, ErrorsCarryACodeAndWhere) {
  TempDir dir;
  auto m = mhindex::metric::builtin("VECTOR_L2", 4);
  auto ix = mhindex::index::build(dir.file("v"), m, vectors(50, 4, 9));
  struct bad_call {
    const char* what;
    std::function<void()> call;
    mhindex::errc code;
  } cases[] = {
      {"a query of the wrong length", [&] { ix.knn(std::vector<float>(3), 1); },
       mhindex::errc::bad_argument},
      {"a negative radius", [&] { ix.range(std::vector<float>(4), -1); },
       mhindex::errc::bad_argument},
      {"k of 0", [&] { ix.knn(std::vector<float>(4), 0); },
       mhindex::errc::bad_argument},
      {"an unknown id", [&] { ix.remove({12345}); },
       mhindex::errc::bad_argument},
      {"a build over an index",
       [&] { mhindex::index::build(dir.file("v"), m, vectors(5, 4, 1)); },
       mhindex::errc::bad_data},
      {"an unknown type", [&] { mhindex::metric::builtin("NOPE"); },
       mhindex::errc::bad_argument},
      {"no index there", [&] { mhindex::index::open(dir.file("none")); },
       mhindex::errc::not_found},
      {"another metric",
       [&] {
         mhindex::index::open(dir.file("v"),
                              mhindex::metric::builtin("VECTOR_L1", 4));
       },
       mhindex::errc::bad_argument},
  };
  for (const bad_call& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const mhindex::error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_GT(strlen(e.what()), 10u);
    }
  }
  // A damaged page names the data file and the page.
  EXPECT_EQ(ix.size(), 50);
  std::string db;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".db") db = entry.path().string();
  ASSERT_FALSE(db.empty());
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8192 + 100);
    f.write("garbage!", 8);
  }
  auto reopened = mhindex::index::open(dir.file("v"));
  try {
    reopened.knn(std::vector<float>(4), 50);
    ADD_FAILURE() << "a damaged page went unnoticed";
  } catch (const mhindex::error& e) {
    EXPECT_EQ(e.code(), mhindex::errc::bad_data) << e.what();
    EXPECT_EQ(e.file(), db);
    EXPECT_GE(e.page(), 1);
  }
}

}  // namespace
