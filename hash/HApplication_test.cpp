// An application of the library with a metric of its own: 64-bit signatures
// under the Hamming distance, through the public headers and hooks only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "test_util.h"

namespace {

uint64_t word_of(const void* p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

unsigned long long hook_calls = 0;

// The application's hooks. The distance ignores the bound: returning the
// exact value always keeps the hook's contract.
T_DISTANCE hamming(void* a, long, void* b, long, T_DISTANCE) {
  hook_calls++;
  return (T_DISTANCE)__builtin_popcountll(word_of(a) ^ word_of(b));
}
void print_signature(void* data, long, FILE* f, unsigned int, const char* pre,
                     long, int, const char* post) {
  fprintf(f, "%s%016llx%s", pre ? pre : "", (unsigned long long)word_of(data),
          post ? post : "");
}
int read_signature(FILE* f, long, P_VOID& data, long& len) {
  unsigned long long w;
  if (fscanf(f, "%llx", &w) != 1) return 1;
  data = malloc(sizeof w);
  memcpy(data, &w, sizeof w);
  len = sizeof w;
  return 0;
}
T_DISTANCE longest() { return 64; }

std::string sig(uint64_t w) { return std::string((const char*)&w, sizeof w); }
int dist(const std::string& a, const std::string& b) {
  return __builtin_popcountll(word_of(a.data()) ^ word_of(b.data()));
}

constexpr long kLevels = 2, kPerLevel = 3, kPivots = kLevels * kPerLevel;
constexpr T_DISTANCE kRho = 1, kEps = 2;

class Application : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = hamming;
    print_obj_func = print_signature;
    read_obj_func = read_signature;
    get_max_distance_func = longest;
    // Signatures around 25 centres, up to 6 bits away; some repeat.
    std::vector<uint64_t> centres;
    for (int c = 0; c < 25; c++) centres.push_back(rnd());
    for (int i = 0; i < 2000; i++) {
      uint64_t w = centres[(size_t)(rnd() % centres.size())];
      for (int f = (int)(rnd() % 7); f > 0; f--) w ^= 1ull << (rnd() % 64);
      objects.push_back(sig(w));
    }
  }
  void TearDown() override {
    orvix = nullptr;
    dist_error_func = nullptr;
    dist_triangle_inequality = false;
  }

  // The application's own design: pivots drawn from the data, each ball
  // cut at the median distance to it.
  std::unique_ptr<hash_hash> build() {
    std::unique_ptr<hash_hash> ix(new hash_hash(
        idx().c_str(), db().c_str(), 512, kLevels, kPivots, kRho, kEps));
    orvix = ix.get();
    std::vector<std::string> pivots;
    for (long p = 0; p < kPivots; p++) {
      pivots.push_back(objects[(size_t)(rnd() % objects.size())]);
      void* bytes = malloc(8);
      memcpy(bytes, pivots.back().data(), 8);
      EXPECT_EQ(ix->init_ref_object((int)p, new hash_object(bytes, 8, kPivots)),
                0);
    }
    for (long l = 0; l < kLevels; l++) {
      hash_split_function* f = new hash_split_function();
      for (long k = 0; k < kPerLevel; k++) {
        long p = l * kPerLevel + k;
        std::vector<int> d;
        for (const std::string& o : objects) d.push_back(dist(pivots[p], o));
        std::nth_element(d.begin(), d.begin() + (long)d.size() / 2, d.end());
        EXPECT_EQ(f->add_function(new hash_vpsbinsplit_function(
                      p, (T_DISTANCE)d[d.size() / 2])),
                  0);
      }
      EXPECT_EQ(ix->init_level((int)l, (unsigned)f->get_buckets_count(), f,
                               l * kPerLevel),
                0);
    }
    EXPECT_EQ(ix->init_level((int)kLevels, 0, nullptr, 0), 0);
    for (const std::string& o : objects) EXPECT_EQ(insert(ix.get(), o), 0);
    return ix;
  }
  static rc_t insert(hash_hash* ix, const std::string& o) {
    hash_object h((void*)o.data(), 8, kPivots);
    return ix->insert_object(&h);
  }

  // Every search and join of `ix` against brute force over `objects`.
  void expect_exact(hash_hash* ix) {
    long range_answers = 0;
    std::vector<std::string> queries(objects.begin(), objects.begin() + 20);
    for (int i = 0; i < 20; i++) queries.push_back(sig(rnd()));
    for (const std::string& q : queries) {
      for (T_DISTANCE r : {0.0f, 2.0f, 5.0f, 9.0f}) {
        hash_range_query_object rq((void*)q.data(), 8, r, kPivots);
        ASSERT_EQ(ix->search_range(&rq, 1, 0xFFFFFFFF, -1), 0);
        std::multiset<std::string> got, want;
        for (long i = 0; i < rq.get_answer_size(); i++) {
          long len;
          void* d = rq.get_answer_object_data(i, &len);
          got.insert(std::string((const char*)d, (size_t)len));
        }
        for (const std::string& o : objects)
          if (dist(q, o) <= r) want.insert(o);
        EXPECT_EQ(got, want) << "radius " << r;
        range_answers += (long)want.size();
      }
      hash_nn_query_object nq((void*)q.data(), 8, 7, kPivots);
      ASSERT_EQ(ix->search_nn(&nq, 1), 0);
      std::vector<int> got, want;
      for (long i = 0; i < nq.get_answer_size(); i++) {
        long len;
        void* d = nq.get_answer_object_data(i, &len);
        got.push_back(dist(q, std::string((const char*)d, (size_t)len)));
      }
      for (const std::string& o : objects) want.push_back(dist(q, o));
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      want.resize(std::min<size_t>(want.size(), 7));
      EXPECT_EQ(got, want);
    }
    EXPECT_GT(range_answers, 1000);  // the queries are not all empty
    // mu <= 2 rho and eps >= mu: the window join is complete.
    for (bool window : {true, false}) {
      hash_join_query_object jq(2);
      testing::internal::CaptureStdout();  // the joins' progress
      rc_t rc = window ? ix->simjoin(&jq, 1) : ix->simjoin_range(&jq, 1);
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(rc, 0);
      std::map<std::pair<std::string, std::string>, int> got, want;
      void *d1, *d2;
      long l1, l2;
      for (rc_t more = jq.get_first_answer_object_data(&d1, &l1, &d2, &l2);
           more == 0;
           more = jq.get_next_answer_object_data(&d1, &l1, &d2, &l2)) {
        std::string a((const char*)d1, (size_t)l1),
            b((const char*)d2, (size_t)l2);
        got[std::minmax(a, b)]++;
      }
      for (size_t i = 0; i < objects.size(); i++)
        for (size_t j = i + 1; j < objects.size(); j++)
          if (dist(objects[i], objects[j]) <= 2)
            want[std::minmax(objects[i], objects[j])]++;
      EXPECT_GT(want.size(), 100u);  // the clusters hold many close pairs
      EXPECT_EQ(got, want) << (window ? "simjoin" : "simjoin_range");
    }
  }

  std::string idx() { return dir.file("sig.idx"); }
  std::string db() { return dir.file("sig.db"); }

  mhtest::TempDir dir;
  std::mt19937_64 rnd{20261221};
  std::vector<std::string> objects;
};

TEST_F(Application, SearchesAndJoinsAreExactThroughChangesAndReload) {
  std::unique_ptr<hash_hash> ix = build();
  {
    SCOPED_TRACE("built");
    expect_exact(ix.get());
  }
  hash_range_query_object all((void*)objects[0].data(), 8, 64, kPivots);
  unsigned long long calls = hook_calls;
  ASSERT_EQ(ix->search_range(&all, 1, 0xFFFFFFFF, -1), 0);
  EXPECT_EQ(all.get_answer_size(), (long)objects.size());
  // A selective query measures only a part of the data set.
  hash_range_query_object near((void*)objects[0].data(), 8, 1, kPivots);
  calls = hook_calls;
  ASSERT_EQ(ix->search_range(&near, 1, 0xFFFFFFFF, -1), 0);
  EXPECT_LT(hook_calls - calls, objects.size() / 2);

  // Every other object goes; the index then answers for the rest.
  std::vector<std::string> kept;
  for (size_t i = 0; i < objects.size(); i++) {
    if (i % 2 == 0) {
      hash_object h((void*)objects[i].data(), 8, kPivots);
      ASSERT_EQ(ix->delete_object(&h), 0) << i;
    } else {
      kept.push_back(objects[i]);
    }
  }
  objects = kept;
  {
    SCOPED_TRACE("after deleting half");
    expect_exact(ix.get());
  }

  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::unique_ptr<hash_hash> back(
      new hash_hash(idx().c_str(), db().c_str(), 512, 0, 0, 0, 0));
  orvix = back.get();
  ASSERT_EQ(back->load(), 0);
  EXPECT_EQ(back->get_ref_objs_count(), kPivots);
  EXPECT_EQ(back->get_rho(), kRho);
  {
    SCOPED_TRACE("reloaded");
    expect_exact(back.get());
  }
  // The reloaded index takes new objects like the first one did.
  for (int i = 0; i < 100; i++) {
    objects.push_back(sig(rnd()));
    ASSERT_EQ(insert(back.get(), objects.back()), 0);
  }
  SCOPED_TRACE("reloaded and grown");
  expect_exact(back.get());
}

// The application declares how exact its metric is. Without a declaration
// the index assumes a float metric's rounding and keeps a margin at every
// bound; declared exact (Hamming distances are small integers), it compares
// the bounds as they are. Both give exactly the brute-force answers, and the
// declaration never costs a distance.
TEST_F(Application, AnExactMetricDeclaredSoNeedsNoMargin) {
  std::unique_ptr<hash_hash> ix = build();
  std::vector<std::string> queries(objects.begin(), objects.begin() + 30);
  auto distances = [&] {
    unsigned long long calls = hook_calls;
    for (const std::string& q : queries)
      for (T_DISTANCE r : {1.0f, 3.0f, 6.0f}) {
        hash_range_query_object rq((void*)q.data(), 8, r, kPivots);
        EXPECT_EQ(ix->search_range(&rq, 1, 0xFFFFFFFF, -1), 0);
      }
    return hook_calls - calls;
  };
  dist_error_func = nullptr;
  unsigned long long assumed = distances();
  dist_error_func = dist_error_exact;
  unsigned long long declared = distances();
  EXPECT_LE(declared, assumed);
  SCOPED_TRACE("declared exact");
  expect_exact(ix.get());
}

// The application also declares whether its distance obeys the triangle
// inequality; until it does, the joins never accept a pair by a bound
// through a pivot or the anchor, and measure it instead. The Hamming
// distance is a metric: declared, the bounds accept pairs at no distance.
// Both ways every search and join gives the brute-force answers.
TEST_F(Application, TheJoinsAcceptByABoundOnlyUnderADeclaredMetric) {
  dist_error_func = dist_error_exact;
  std::unique_ptr<hash_hash> ix = build();
  auto window_distances = [&] {
    hash_join_query_object jq(2);
    unsigned long long calls = hook_calls;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ix->simjoin(&jq, 1), 0);
    testing::internal::GetCapturedStdout();
    return hook_calls - calls;
  };
  ASSERT_FALSE(dist_triangle_inequality);  // nothing declared yet
  unsigned long long undeclared = window_distances();
  {
    SCOPED_TRACE("not declared");
    expect_exact(ix.get());
  }
  dist_triangle_inequality = true;
  unsigned long long declared = window_distances();
  EXPECT_LT(declared, undeclared);
  SCOPED_TRACE("declared");
  expect_exact(ix.get());
}

}  // namespace
