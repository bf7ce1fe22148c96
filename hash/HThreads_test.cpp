// Searches and joins of indexes that own their state, on many threads at
// once against one open index, as the store opens it: the data file opened
// read-only and mapped for reading. Tiny pages make every search pin many
// pages and every join walk many blocks, and there are more threads than
// the pool has buffers. Every answer is compared with the one-thread
// answer and with brute force, and the totals with the one-thread totals
// times the threads. Also the page reader on its own (many pins at once,
// the pread path when the mapping fails), and two indexes of different
// metrics searched at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HContext.h"
#include "HFile.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HQObject.h"
#include "HSplit.h"
#include "gist_io.h"
#include "test_util.h"

namespace {

const long kDims = 4;
const long kPivots = 3;
const long kLevels = 2;
const T_DISTANCE kRho = 2, kEps = 4, kMu = 3, kRadius = 8;
const unsigned long kPage = 256;  // about nine objects a page
const int kThreads = 12;          // more than the pool's seven buffers

typedef std::vector<float> point;
typedef std::string bytes;

bytes bytes_of(const point& p) {
  return bytes((const char*)p.data(), p.size() * sizeof(float));
}

// L1 (p 1) or the largest component difference (p 0) over kDims
// components: two metrics, both exact on the integer components used here.
struct lp_param {
  int p;
};

T_DISTANCE lp(const void* param, const void* a, long, const void* b, long,
              T_DISTANCE) {
  int p = static_cast<const lp_param*>(param)->p;
  const float* x = static_cast<const float*>(a);
  const float* y = static_cast<const float*>(b);
  T_DISTANCE d = 0;
  for (long i = 0; i < kDims; i++) {
    T_DISTANCE g = x[i] > y[i] ? x[i] - y[i] : y[i] - x[i];
    d = p == 1 ? d + g : std::max(d, g);
  }
  return d;
}

dist_error_bound exact(const void*, long) { return {0, 0}; }

hash_metric metric_of(const lp_param& p) {
  hash_metric m;
  m.distance = lp;
  m.error = exact;
  m.triangle_inequality = true;
  m.param = &p;
  return m;
}

T_DISTANCE dist(const lp_param& p, const point& a, const point& b) {
  return lp(&p, a.data(), 0, b.data(), 0, UNUSED_DISTANCE);
}

std::vector<point> random_points(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::vector<point> v;
  for (int i = 0; i < n; i++) {
    point p;
    for (long d = 0; d < kDims; d++) p.push_back((float)(rng() % 21));
    v.push_back(p);
  }
  return v;
}

void* copy_of(const point& p) {
  void* c = malloc(p.size() * sizeof(float));
  memcpy(c, p.data(), p.size() * sizeof(float));
  return c;
}

typedef std::multiset<bytes> answer_set;
typedef std::multiset<std::pair<bytes, bytes>> pair_set;

// What one batch answers, for comparison as a whole.
struct batch_answers {
  std::vector<answer_set> range, simple;
  // The sequential search finds the copies too: the distinct objects.
  std::vector<std::set<bytes>> sequential;
  std::vector<std::vector<T_DISTANCE>> knn, knn_nearest_first;
  pair_set range_join, window_join, two_index_join;
  bool operator==(const batch_answers& o) const {
    return range == o.range && simple == o.simple &&
           sequential == o.sequential && knn == o.knn &&
           knn_nearest_first == o.knn_nearest_first &&
           range_join == o.range_join && window_join == o.window_join &&
           two_index_join == o.two_index_join;
  }
};

answer_set answers_of(hash_query_object& q) {
  answer_set s;
  long len = 0;
  for (void* d = q.get_first_answer_object_data(&len); d != nullptr;
       d = q.get_next_answer_object_data(&len))
    s.insert(bytes((const char*)d, (size_t)len));
  return s;
}

std::vector<T_DISTANCE> distances_of(hash_nn_query_object& q) {
  std::vector<T_DISTANCE> v;
  for (long i = 0; i < q.get_answer_size(); i++)
    v.push_back(q.get_answer_dist(i));
  std::sort(v.begin(), v.end());
  return v;
}

// Pairs with the smaller member first: the joins may report either order.
pair_set pairs_of(hash_join_query_object& q, bool ordered = false) {
  pair_set s;
  void *a, *b;
  long la, lb;
  for (rc_t rc = q.get_first_answer_object_data(&a, &la, &b, &lb); rc == heOK;
       rc = q.get_next_answer_object_data(&a, &la, &b, &lb)) {
    bytes x((const char*)a, (size_t)la), y((const char*)b, (size_t)lb);
    if (!ordered && y < x) std::swap(x, y);
    s.insert({x, y});
  }
  return s;
}

class Threads : public ::testing::Test {
 protected:
  // An index of `data` owning metric `m`, built on tiny pages, saved, and
  // opened again as the store opens a generation for reading: read-only,
  // its page checksums on, mapped. The pivots and dm values depend on the
  // pivots alone, so two indexes built from the same ones join.
  std::unique_ptr<hash_hash> build(const std::string& name,
                                   const hash_metric& m, const lp_param& p,
                                   const std::vector<point>& data) {
    const std::string db = dir.file(name + ".db"), idx = dir.file(name + ".idx");
    {
      int err = -1;
      hash_file* f = hash_file::open_or_create(db.c_str(), kPage, nullptr, &err);
      EXPECT_NE(f, nullptr);
      std::unique_ptr<hash_hash> ix(
          new hash_hash(idx.c_str(), f, kLevels, kPivots, kRho, kEps));
      ix->own_state(m);
      for (long i = 0; i < kPivots; i++)
        ix->init_ref_object(
            (int)i, new hash_object(copy_of(pivots[(size_t)i]),
                                    kDims * 4, kPivots));
      for (long l = 0; l < kLevels; l++) {
        hash_split_function* fn = new hash_split_function();
        fn->add_function(new hash_vpsbinsplit_function(
            ix.get(), (int)l, dist(p, pivots[(size_t)l], pivots[2]) / 2 + 3));
        ix->init_level((int)l, (unsigned)fn->get_buckets_count(), fn, l);
      }
      ix->init_level(kLevels, 0, nullptr, 2);
      for (const point& x : data) {
        hash_object o((void*)x.data(), kDims * 4, kPivots);
        EXPECT_EQ(ix->insert_object(&o), heOK);
      }
      EXPECT_EQ(ix->save(), heOK);
    }
    return open_again(name, m);
  }

  // The index saved as `name`, opened as the store opens a generation for
  // reading. Nothing is known of it yet: no block has its list of header
  // nodes, no page has been checked, the joins' extent is not worked out.
  std::unique_ptr<hash_hash> open_again(const std::string& name,
                                        const hash_metric& m) {
    const std::string db = dir.file(name + ".db"), idx = dir.file(name + ".idx");
    hash_file* f = new hash_file();
    f->keep_to_itself(nullptr);
    EXPECT_EQ(f->open(db.c_str(), true), RCOK);
    std::unique_ptr<hash_hash> ix(new hash_hash(idx.c_str(), f, 0, 0, 0, 0));
    ix->own_state(m);
    EXPECT_EQ(ix->load(), heOK);
    EXPECT_EQ(f->compute_checksums(), RCOK);
    EXPECT_EQ(f->map_for_reading(), RCOK);
    EXPECT_GT(f->size(), 40u);  // many pages, so that a search pins many
    return ix;
  }

  // The batch every thread runs.
  batch_answers run_batch(hash_hash& ix, hash_hash& other,
                          const std::vector<point>& queries, rc_t& failed) {
    batch_answers out;
    failed = heOK;
    auto note = [&](rc_t rc) {
      if (rc != heOK && rc != heNOTACCESSED && failed == heOK) failed = rc;
    };
    for (const point& q : queries) {
      hash_range_query_object r((void*)q.data(), kDims * 4, kRadius, kPivots);
      note(ix.search_range(&r, 0, 0xFFFFFFFF, -1));
      out.range.push_back(answers_of(r));
      hash_range_query_object sr((void*)q.data(), kDims * 4, kRadius, kPivots);
      note(ix.search_range_simple(&sr, 0));
      out.simple.push_back(answers_of(sr));
      hash_range_query_object sq((void*)q.data(), kDims * 4, kRadius, kPivots);
      note(ix.search_range_sequential(&sq, 0));
      answer_set all = answers_of(sq);
      out.sequential.emplace_back(all.begin(), all.end());
      hash_nn_query_object nn((void*)q.data(), kDims * 4, 7, kPivots);
      note(ix.search_nn(&nn, 0));
      out.knn.push_back(distances_of(nn));
      hash_nn_query_object nf((void*)q.data(), kDims * 4, 7, kPivots);
      note(ix.search_nn_nearest_first(&nf, 0));
      out.knn_nearest_first.push_back(distances_of(nf));
    }
    hash_join_query_object rj(kMu, kPivots);
    note(ix.simjoin_range(&rj, 0));
    out.range_join = pairs_of(rj);
    hash_join_query_object wj(kMu, kPivots);
    note(ix.simjoin(&wj, 0));
    out.window_join = pairs_of(wj);
    hash_join_query_object ij(kMu, kPivots);
    hash_hash_abs* both[2] = {&ix, &other};
    note(ix.index_join(&ij, both, 2, 0));
    out.two_index_join = pairs_of(ij, true);
    return out;
  }

  batch_answers brute_force(const lp_param& p, const std::vector<point>& data,
                            const std::vector<point>& other,
                            const std::vector<point>& queries) {
    batch_answers out;
    for (const point& q : queries) {
      answer_set r;
      std::vector<T_DISTANCE> all;
      for (const point& x : data) {
        T_DISTANCE d = dist(p, q, x);
        if (d <= kRadius) r.insert(bytes_of(x));
        all.push_back(d);
      }
      std::sort(all.begin(), all.end());
      all.resize(7);
      out.range.push_back(r);
      out.sequential.emplace_back(r.begin(), r.end());
      out.knn.push_back(all);
      out.knn_nearest_first.push_back(all);
    }
    for (size_t i = 0; i < data.size(); i++)
      for (size_t j = i + 1; j < data.size(); j++)
        if (dist(p, data[i], data[j]) <= kMu) {
          bytes x = bytes_of(data[i]), y = bytes_of(data[j]);
          if (y < x) std::swap(x, y);
          out.range_join.insert({x, y});
        }
    out.window_join = out.range_join;
    for (const point& x : data)
      for (const point& y : other)
        if (dist(p, x, y) <= kMu) out.two_index_join.insert({bytes_of(x), bytes_of(y)});
    return out;
  }

  mhtest::TempDir dir;
  std::vector<point> pivots{{0, 0, 0, 0}, {20, 20, 20, 20}, {10, 0, 20, 5}};
};

hash_hash_abs::work_figures figures_of(hash_hash& ix) {
  return ix.get_search_figures();
}

// Twelve threads run one batch of range (exact, simple and sequential),
// k-NN (both orders), range join,
// window join and join of two indexes against the same open index: every
// answer is the one-thread answer and brute force's, every call succeeds,
// nothing is printed,
// and the index's totals and search figures grow by exactly the threads
// times what one batch adds (each operation's pages are its own, so a
// batch does the same work whoever else runs). The threads run once on the
// files opened afresh, where they also meet at what is worked out on first
// use, and once on the index that ran the batch before.
TEST_F(Threads, ManyThreadsSearchAndJoinOneMappedIndexAlike) {
  lp_param l1{1};
  const hash_metric m = metric_of(l1);
  const std::vector<point> data = random_points(7, 700);
  const std::vector<point> other = random_points(8, 300);
  std::vector<point> queries(data.begin(), data.begin() + 5);
  for (const point& q : random_points(9, 3)) queries.push_back(q);
  auto ix = build("a", m, l1, data);
  auto ox = build("b", m, l1, other);
  ASSERT_TRUE(ix->get_db()->mapped_for_reading());

  batch_answers truth = brute_force(l1, data, other, queries);
  ASSERT_GT(truth.window_join.size(), 50u);
  ASSERT_GT(truth.two_index_join.size(), 50u);
  size_t found = 0;
  for (const answer_set& r : truth.range) found += r.size();
  ASSERT_GT(found, 20u);
  const hash_counters t0 = ix->totals();
  const hash_hash_abs::work_figures f0 = figures_of(*ix);
  rc_t rc;
  // The joins of an index that owns its state print no progress: standard
  // output is not theirs, and threads would interleave it.
  testing::internal::CaptureStdout();
  const batch_answers one = run_batch(*ix, *ox, queries, rc);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(rc, heOK) << gist_file::describe(ix->get_db()->first_fault());
  // The simple search may miss answers, never find others.
  for (size_t i = 0; i < queries.size(); i++)
    for (const bytes& b : one.simple[i])
      EXPECT_LE(one.simple[i].count(b), truth.range[i].count(b));
  truth.simple = one.simple;
  ASSERT_TRUE(one == truth);
  const hash_counters t1 = ix->totals();
  const hash_hash_abs::work_figures f1 = figures_of(*ix);
  ASSERT_GT(t1.pages - t0.pages, 0u);
  ASSERT_GT(t1.compdists - t0.compdists, 0u);

  // The threads start on the same files opened afresh, so that they also
  // meet at what is worked out on first use.
  auto cold = open_again("a", m);
  auto cold_other = open_again("b", m);
  const hash_counters c0 = cold->totals();
  const hash_hash_abs::work_figures g0 = figures_of(*cold);
  std::vector<batch_answers> got(kThreads);
  std::vector<rc_t> codes(kThreads, heOK);
  std::vector<std::thread> threads;
  // All start at once, so that they meet at the same pages and blocks.
  std::atomic<int> waiting{kThreads};
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      waiting--;
      while (waiting.load() > 0) std::this_thread::yield();
      got[t] = run_batch(*cold, *cold_other, queries, codes[t]);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cold->get_db()->first_fault().kind, gist_file::fault_report::none)
      << gist_file::describe(cold->get_db()->first_fault());
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(codes[t], heOK) << "thread " << t;
    EXPECT_TRUE(got[t] == one) << "thread " << t;
  }
  // And on the index that has run the batch before.
  threads.clear();
  const hash_counters w1 = ix->totals();
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] { got[t] = run_batch(*ix, *ox, queries, codes[t]); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ix->get_db()->first_fault().kind, gist_file::fault_report::none)
      << gist_file::describe(ix->get_db()->first_fault());
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(codes[t], heOK) << "thread " << t;
    EXPECT_TRUE(got[t] == one) << "thread " << t;
  }
  EXPECT_EQ(ix->totals().compdists - w1.compdists,
            kThreads * (t1.compdists - t0.compdists));
  EXPECT_EQ(ix->totals().pages_read - w1.pages_read,
            kThreads * (t1.pages_read - t0.pages_read));

  // The totals of the index opened afresh.
  const hash_counters t2 = cold->totals();
  const unsigned long long n = kThreads;
  EXPECT_EQ(t2.compdists - c0.compdists, n * (t1.compdists - t0.compdists));
  EXPECT_EQ(t2.compdists_split - c0.compdists_split,
            n * (t1.compdists_split - t0.compdists_split));
  EXPECT_EQ(t2.precompdists - c0.precompdists,
            n * (t1.precompdists - t0.precompdists));
  EXPECT_EQ(t2.pages - c0.pages, n * (t1.pages - t0.pages));
  EXPECT_EQ(t2.pages_read - c0.pages_read, n * (t1.pages_read - t0.pages_read));
  EXPECT_EQ(t2.pages_written, c0.pages_written);
  const hash_hash_abs::work_figures f2 = figures_of(*cold);
  EXPECT_EQ(f2.searches - g0.searches, (long long)n * (f1.searches - f0.searches));
  EXPECT_EQ(f2.distances - g0.distances,
            (long long)n * (f1.distances - f0.distances));
  EXPECT_EQ(f2.pages_read - g0.pages_read,
            (long long)n * (f1.pages_read - f0.pages_read));
}

// Two indexes of different metrics (L1 and the largest difference) searched from two
// threads at once, each against brute force under its own metric; and the
// sequential structure over a mapped file, searched from many threads.
TEST_F(Threads, IndexesOfDifferentMetricsAndTheSequentialOneAtOnce) {
  lp_param l1{1}, l2{0};
  const hash_metric m1 = metric_of(l1), m2 = metric_of(l2);
  const std::vector<point> data = random_points(11, 400);
  auto a = build("m1", m1, l1, data);
  auto b = build("m2", m2, l2, data);
  const std::vector<point> queries = random_points(12, 6);
  batch_answers want[2];
  std::vector<point> none;
  want[0] = brute_force(l1, data, none, queries);
  want[1] = brute_force(l2, data, none, queries);
  hash_hash* ixs[2] = {a.get(), b.get()};
  bool ok[2] = {true, true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; round++)
        for (size_t i = 0; i < queries.size(); i++) {
          const point& q = queries[i];
          hash_range_query_object r((void*)q.data(), kDims * 4, kRadius, kPivots);
          hash_nn_query_object nn((void*)q.data(), kDims * 4, 7, kPivots);
          if (ixs[t]->search_range(&r, 0, 0xFFFFFFFF, -1) != heOK &&
              r.get_answer_size() != 0)
            ok[t] = false;
          if (ixs[t]->search_nn(&nn, 0) != heOK) ok[t] = false;
          if (answers_of(r) != want[t].range[i]) ok[t] = false;
          if (distances_of(nn) != want[t].knn[i]) ok[t] = false;
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);

  // The sequential structure: search, search_nn and the sequential range.
  const std::string path = dir.file("seq.db");
  {
    int err = -1;
    hash_seq s(hash_file::open_or_create(path.c_str(), kPage, nullptr, &err));
    s.own_state(m1);
    for (const point& x : data) {
      hash_object o((void*)x.data(), kDims * 4, 1);
      ASSERT_EQ(s.insert_object(&o), heOK);
    }
  }
  hash_file* f = new hash_file();
  f->keep_to_itself(nullptr);
  ASSERT_EQ(f->open(path.c_str(), true), RCOK);
  hash_seq s(f);
  s.own_state(m1);
  ASSERT_EQ(f->map_for_reading(), RCOK);
  const hash_counters before = s.totals();
  std::vector<int> wrong(kThreads, 0);
  threads.clear();
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < queries.size(); i++) {
        const point& q = queries[i];
        hash_range_query_object r((void*)q.data(), kDims * 4, kRadius, 1);
        hash_range_query_object sq((void*)q.data(), kDims * 4, kRadius, 1);
        hash_nn_query_object nn((void*)q.data(), kDims * 4, 7, 1);
        if (s.search(&r, 0) != heOK || answers_of(r) != want[0].range[i])
          wrong[t]++;
        if (s.search_range_sequential(&sq, 0) != heOK ||
            answers_of(sq) != want[0].range[i])
          wrong[t]++;
        if (s.search_nn(&nn, 0) != heOK || distances_of(nn) != want[0].knn[i])
          wrong[t]++;
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Every search reads every data page once, and measures every object.
  const unsigned long long searches = kThreads * queries.size() * 3;
  EXPECT_EQ(s.totals().pages_read - before.pages_read,
            searches * (unsigned long long)s.data_pages());
  EXPECT_EQ(s.totals().compdists - before.compdists,
            searches * (unsigned long long)data.size());
  EXPECT_EQ(s.get_search_figures().searches, (long long)searches);
}

// A page reader holds more pages at once than the pool has buffers, each
// the page's own bytes, without touching the pool; a page pinned again
// while held is no second read. With the mapping refused (the pread path)
// it reads the same bytes, and the file still refuses every write.
TEST_F(Threads, APageReaderHoldsManyPagesAndReadsWithoutTheMapping) {
  const uint64_t P = 64;
  const std::string path = dir.file("pages");
  {
    gist_file g;
    ASSERT_EQ(g.create(path.c_str(), P), RCOK);
    for (int i = 1; i <= 12; i++) {
      gist_file::page_descr* d = g.allocPage();
      ASSERT_NE(d, nullptr);
      memset(d->page, 'a' + i, P);
      g.setDirty(d, true);
      g.unpinPage(d);
    }
    ASSERT_EQ(g.close(), RCOK);
  }
  for (bool refuse_mapping : {false, true}) {
    SCOPED_TRACE(refuse_mapping ? "mapping refused" : "mapped");
    gist_file g;
    g.keep_to_itself(nullptr);
    ASSERT_EQ(g.open(path.c_str(), true), RCOK);
    ASSERT_EQ(g.compute_checksums(), RCOK);
    if (refuse_mapping) gist_io::fail_call(1, gist_io::fault::error);
    EXPECT_EQ(g.map_for_reading(), refuse_mapping ? eFILEERROR : RCOK);
    gist_io::clear_fault();
    EXPECT_EQ(g.mapped_for_reading(), !refuse_mapping);
    EXPECT_TRUE(g.for_reading());
    hash_counters counts;
    gist_page_reader r(g, counts);
    std::vector<gist_file::page_descr*> held;
    for (shpid_t p = 1; p <= 12; p++) {
      held.push_back(r.pin(p));
      ASSERT_NE(held.back(), nullptr) << p;
      EXPECT_EQ(std::string(held.back()->page, P),
                std::string(P, (char)('a' + p)));
      EXPECT_EQ(g.isInCache(p), 0);
    }
    EXPECT_EQ(r.pin(13), nullptr);  // past the end
    EXPECT_EQ(g.first_fault().kind, gist_file::fault_report::past_end);
    gist_file::page_descr* again = r.pin(5);
    EXPECT_EQ(again, held[4]);
    EXPECT_EQ(counts.pages_read, 12u);
    EXPECT_EQ(counts.pages, 13u);
    g.unpinPage(again);
    for (gist_file::page_descr* d : held) g.unpinPage(d);
    EXPECT_EQ(g.allocPage(), nullptr);
    EXPECT_EQ(g.counters->pages, 0u);  // the pool's figures saw nothing
  }
}

}  // namespace
