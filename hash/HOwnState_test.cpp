// Tests of indexes that own their state: with every process-wide hook, orvix
// and the page size poisoned, a multilevel index and a sequential one are
// built, changed, searched, joined, reported, saved and loaded with metrics
// of their own, every answer checked against brute force, every total
// against the calls the metric received; and a data file that cannot be
// created is refused with a code on that path.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HContext.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HQObject.h"
#include "HSplit.h"
#include "gist_io.h"
#include "index_io.h"
#include "test_util.h"

namespace {

// An L1 distance over `dims` float components: the parameter says how many,
// knows itself (so that a call with any other parameter is caught), and
// counts the calls it gets.
struct l1_param {
  const l1_param* self;
  long dims;
  mutable unsigned long long calls = 0;
  mutable unsigned long long prints = 0;
  explicit l1_param(long d) : self(this), dims(d) {}
};

const l1_param& param_of(const void* p) {
  const l1_param* l = static_cast<const l1_param*>(p);
  if (l == nullptr || l->self != l) abort();  // not the metric's parameter
  return *l;
}

// dims 0: any length, over the components of the shorter object.
T_DISTANCE l1(const void* param, const void* a, long a_len, const void* b,
              long b_len, T_DISTANCE) {
  const l1_param& p = param_of(param);
  if (p.dims != 0 && (a_len != p.dims * 4 || b_len != p.dims * 4)) abort();
  p.calls++;
  const float* x = static_cast<const float*>(a);
  const float* y = static_cast<const float*>(b);
  T_DISTANCE d = 0;
  for (long i = 0; i < std::min(a_len, b_len) / 4; i++)
    d += x[i] > y[i] ? x[i] - y[i] : y[i] - x[i];
  return d;
}

dist_error_bound l1_error(const void* param, long) {
  param_of(param);
  return {0, 0};  // integer components: every sum is exact
}

// One line per object: "r" for a pivot of the report (delimiter ','), "c"
// for a copy and "p" for a primary of a dump, then the components.
void l1_print(const void* param, const void* data, long, FILE* out,
              unsigned int delim, const char*, long, int colored, const char*) {
  const l1_param& p = param_of(param);
  p.prints++;
  const float* x = static_cast<const float*>(data);
  fprintf(out, "%s[", delim == ',' ? "r" : colored ? "c" : "p");
  for (long i = 0; i < p.dims; i++) fprintf(out, i ? " %g" : "%g", x[i]);
  fprintf(out, "]\n");
}

int l1_read(const void* param, FILE*, P_VOID&, long&) {
  param_of(param);
  return 0;
}

T_DISTANCE l1_max(const void* param) {
  param_of(param);
  return MAXIMUM_DISTANCE;
}

hash_metric l1_metric(const l1_param& p) {
  hash_metric m;
  m.distance = l1;
  m.error = l1_error;
  m.read = l1_read;
  m.print = l1_print;
  m.max_distance = l1_max;
  m.triangle_inequality = true;
  m.param = &p;
  return m;
}

// The hooks of the old interface, every one of which ends the process.
T_DISTANCE poison_dist(void*, long, void*, long, T_DISTANCE) { abort(); }
void poison_print(void*, long, FILE*, unsigned int, const char*, long, int,
                  const char*) {
  abort();
}
int poison_read(FILE*, long, P_VOID&, long&) { abort(); }
T_DISTANCE poison_max() { abort(); }
dist_error_bound poison_error(long) { abort(); }

// An index in use that must never be asked anything.
class poison_index : public hash_hash_abs {
 public:
  rc_t save() override { abort(); }
  rc_t load() override { abort(); }
  rc_t insert_object(hash_object*) override { abort(); }
  rc_t delete_object(hash_object*) override { abort(); }
  rc_t dump_objects(FILE*, long, unsigned int, unsigned int, const char*,
                    const char*) override {
    abort();
  }
  rc_t search(hash_range_query_object*, int) override { abort(); }
  rc_t search_range(hash_range_query_object*, int, shpid_t, long) override {
    abort();
  }
  rc_t search_range_simple(hash_range_query_object*, int) override { abort(); }
  rc_t search_range_sequential(hash_range_query_object*, int) override {
    abort();
  }
  rc_t search_nn(hash_nn_query_object*, int) override { abort(); }
  rc_t simjoin(hash_join_query_object*, int) override { abort(); }
  rc_t simjoin_range(hash_join_query_object*, int) override { abort(); }
  rc_t index_join(hash_join_query_object*, hash_hash_abs**, int, int) override {
    abort();
  }
  hash_file* get_db() override { abort(); }
  T_DISTANCE get_rho() override { abort(); }
  hash_object* get_ref_object(int) override { abort(); }
  long get_ref_objs_count() override { abort(); }
  hash_bucket* get_bucket(long, long) override { abort(); }
  void print_details(FILE*, const char*, int) override { abort(); }
  void print_search_stats(FILE*, const char*) override { abort(); }
  void print_insdel_stats(FILE*, const char*) override { abort(); }
  void print_simjoin_stats(FILE*, const char*, int) override { abort(); }
  void print_simjoin_range_stats(FILE*, const char*) override { abort(); }
  void reset_search_stats() override { abort(); }
  void reset_insdel_stats() override { abort(); }
  void reset_simjoin_stats() override { abort(); }
};

typedef std::string bytes;
typedef std::multiset<bytes> bag;
typedef std::multiset<std::pair<bytes, bytes>> pair_bag;

bytes vec(const std::vector<float>& v) {
  return bytes((const char*)v.data(), v.size() * sizeof(float));
}

// Distinct vectors of small integers, so that every distance is exact.
std::vector<bytes> points(long n, long dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> c(0, 12);
  std::set<bytes> seen;
  std::vector<bytes> out;
  while ((long)out.size() < n) {
    std::vector<float> v((size_t)dims);
    for (float& x : v) x = (float)c(rng);
    if (seen.insert(vec(v)).second) out.push_back(vec(v));
  }
  return out;
}

// The brute-force side: its own L1, never the metric under test, so that
// the metric's call count is the index's alone.
T_DISTANCE exact_l1(const bytes& a, const bytes& b) {
  const float* x = (const float*)a.data();
  const float* y = (const float*)b.data();
  T_DISTANCE d = 0;
  for (size_t i = 0; i < a.size() / 4; i++)
    d += x[i] > y[i] ? x[i] - y[i] : y[i] - x[i];
  return d;
}

bag within(const bag& stored, const bytes& q, T_DISTANCE r) {
  bag out;
  for (const bytes& o : stored)
    if (exact_l1(o, q) <= r) out.insert(o);
  return out;
}

std::vector<T_DISTANCE> nearest(const bag& stored, const bytes& q, size_t k) {
  std::vector<T_DISTANCE> d;
  for (const bytes& o : stored) d.push_back(exact_l1(o, q));
  std::sort(d.begin(), d.end());
  d.resize(std::min(k, d.size()));
  return d;
}

std::pair<bytes, bytes> ordered(const bytes& a, const bytes& b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

pair_bag self_pairs(const bag& stored, T_DISTANCE mu) {
  std::vector<bytes> v(stored.begin(), stored.end());
  pair_bag out;
  for (size_t i = 0; i < v.size(); i++)
    for (size_t j = i + 1; j < v.size(); j++)
      if (exact_l1(v[i], v[j]) <= mu) out.insert(ordered(v[i], v[j]));
  return out;
}

bag answers_of(hash_query_object& q) {
  bag out;
  long len;
  for (void* d = q.get_first_answer_object_data(&len); d != nullptr;
       d = q.get_next_answer_object_data(&len))
    out.insert(bytes((const char*)d, (size_t)len));
  return out;
}

std::vector<T_DISTANCE> answer_dists(hash_range_query_object& q) {
  std::vector<T_DISTANCE> d;
  for (long i = 0; i < q.get_answer_size(); i++)
    d.push_back(q.get_answer_dist(i));
  std::sort(d.begin(), d.end());
  return d;
}

pair_bag pairs_of(hash_join_query_object& q, bool keep_order) {
  pair_bag out;
  void *a, *b;
  long la, lb;
  for (rc_t rc = q.get_first_answer_object_data(&a, &la, &b, &lb); rc == heOK;
       rc = q.get_next_answer_object_data(&a, &la, &b, &lb)) {
    bytes x((const char*)a, (size_t)la), y((const char*)b, (size_t)lb);
    out.insert(keep_order ? std::make_pair(x, y) : ordered(x, y));
  }
  return out;
}

void* copy_of(const bytes& b) {
  void* p = malloc(b.size());
  memcpy(p, b.data(), b.size());
  return p;
}

const long kDims = 4, kSeqDims = 3, kPivots = 3, kLevels = 2;
const unsigned long kPage = 256;  // a few objects a page: blocks split
const T_DISTANCE kRho = 3, kEps = 4, kMu = 4;
const uint64_t kPoisonPage = 77;

class OwnStateTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_dist = dist_func;
    saved_print = print_obj_func;
    saved_read = read_obj_func;
    saved_max = get_max_distance_func;
    saved_error = dist_error_func;
    saved_triangle = dist_triangle_inequality;
    saved_orvix = orvix;
    saved_page = gist_pagesize;
    dist_func = poison_dist;
    print_obj_func = poison_print;
    read_obj_func = poison_read;
    get_max_distance_func = poison_max;
    dist_error_func = poison_error;
    // The opposite of what the metrics declare.
    dist_triangle_inequality = false;
    orvix = GetParam() ? &poison : nullptr;
    gist_pagesize = kPoisonPage;
    hash_note_io_errno(4242);
    process_before = hash_process_counters;
  }
  void TearDown() override {
    // Nothing the indexes did reached the process.
    EXPECT_EQ(stats_compdists, process_before.compdists);
    EXPECT_EQ(stats_compdists_split, process_before.compdists_split);
    EXPECT_EQ(stats_precompdists, process_before.precompdists);
    EXPECT_EQ(stats_pages, process_before.pages);
    EXPECT_EQ(stats_pages_read, process_before.pages_read);
    EXPECT_EQ(stats_pages_written, process_before.pages_written);
    EXPECT_EQ(gist_pagesize, kPoisonPage);
    EXPECT_EQ(hash_last_io_errno(), 4242);
    dist_func = saved_dist;
    print_obj_func = saved_print;
    read_obj_func = saved_read;
    get_max_distance_func = saved_max;
    dist_error_func = saved_error;
    dist_triangle_inequality = saved_triangle;
    orvix = saved_orvix;
    gist_pagesize = saved_page;
  }

  // A multilevel index owning metric m over `pivots` (the reference
  // objects), with `kLevels` levels of one ball partition each, cut at a
  // median: the same design for every index built from the same pivots.
  std::unique_ptr<hash_hash> multilevel(const std::string& name,
                                        const hash_metric& m,
                                        const std::vector<bytes>& pivots,
                                        const std::vector<bytes>& sample) {
    int err = -1;
    hash_file* db = hash_file::open_or_create(dir.file(name + ".db").c_str(),
                                              kPage, nullptr, &err);
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(err, 0);
    std::unique_ptr<hash_hash> ix(new hash_hash(
        dir.file(name + ".idx").c_str(), db, kLevels, kPivots, kRho, kEps));
    ix->own_state(m);
    for (long p = 0; p < kPivots; p++)
      EXPECT_EQ(
          ix->init_ref_object(
              (int)p, new hash_object(copy_of(pivots[(size_t)p]),
                                      (long)pivots[(size_t)p].size(), kPivots)),
          heOK);
    for (long l = 0; l < kLevels; l++) {
      std::vector<T_DISTANCE> d;
      for (const bytes& s : sample) d.push_back(exact_l1(s, pivots[(size_t)l]));
      std::nth_element(d.begin(), d.begin() + (long)d.size() / 2, d.end());
      hash_split_function* f = new hash_split_function();
      f->add_function(
          new hash_vpsbinsplit_function(ix.get(), (int)l, d[d.size() / 2]));
      EXPECT_EQ(ix->init_level((int)l, (unsigned)f->get_buckets_count(), f, l),
                heOK);
    }
    EXPECT_EQ(ix->init_level(kLevels, 0, nullptr, kPivots - 1), heOK);
    return ix;
  }

  mhtest::TempDir dir;
  poison_index poison;
  hash_counters process_before;
  p_dist_func saved_dist;
  p_print_obj_func saved_print;
  p_read_obj_func saved_read;
  p_get_max_distance_func saved_max;
  p_dist_error_func saved_error;
  bool saved_triangle;
  hash_hash_abs* saved_orvix;
  uint64_t saved_page;
};

TEST_P(OwnStateTest, EveryOperationUsesOnlyTheIndexsOwnState) {
  l1_param pa(kDims), pb(kDims), ps(kSeqDims);
  const hash_metric ma = l1_metric(pa), mb = l1_metric(pb), ms = l1_metric(ps);
  std::vector<bytes> data = points(160, kDims, 1);
  std::vector<bytes> other = points(60, kDims, 2);
  std::vector<bytes> seq_data = points(90, kSeqDims, 3);
  std::vector<bytes> pivots(data.begin(), data.begin() + kPivots);

  std::unique_ptr<hash_hash> a = multilevel("a", ma, pivots, data);
  std::unique_ptr<hash_hash> b = multilevel("b", mb, pivots, data);
  int err = -1;
  hash_file* sdb =
      hash_file::open_or_create(dir.file("s.db").c_str(), kPage, nullptr, &err);
  ASSERT_NE(sdb, nullptr);
  hash_seq s(sdb);
  s.own_state(ms);
  ASSERT_TRUE(a->owns_state() && b->owns_state() && s.owns_state());
  EXPECT_EQ(a->metric().param, &pa);
  EXPECT_EQ(s.metric().param, &ps);

  bag in_a, in_b, in_s;
  auto insert = [](hash_hash_abs& ix, long cnt, bag& set, const bytes& o) {
    hash_object h((void*)o.data(), (long)o.size(), cnt);
    ASSERT_EQ(ix.insert_object(&h), heOK);
    set.insert(o);
  };
  // The two metrics interleaved: an object into each in turn.
  for (size_t i = 0; i < data.size(); i++) {
    insert(*a, kPivots, in_a, data[i]);
    if (i < seq_data.size()) insert(s, 1, in_s, seq_data[i]);
  }
  for (const bytes& o : other) insert(*b, kPivots, in_b, o);
  EXPECT_GT(a->get_excl_bucket()->get_number_of_blocks() +
                a->get_bucket(0, 0)->get_number_of_blocks(),
            2);  // pages did split
  auto remove = [](hash_hash_abs& ix, long cnt, bag& set, const bytes& o) {
    hash_object h((void*)o.data(), (long)o.size(), cnt);
    ASSERT_EQ(ix.delete_object(&h), heOK);
    set.erase(set.find(o));
  };
  for (size_t i = 5; i < data.size(); i += 9)
    remove(*a, kPivots, in_a, data[i]);
  for (size_t i = 2; i < seq_data.size(); i += 11)
    remove(s, 1, in_s, seq_data[i]);

  // Every search of both structures, interleaved query by query.
  typedef std::function<void(hash_hash_abs&, const bytes&, const bag&)> check;
  auto range = [](rc_t (*run)(hash_hash_abs&, hash_range_query_object&),
                  bool complete, bool copies) {
    return [=](hash_hash_abs& ix, const bytes& q, const bag& stored) {
      for (T_DISTANCE r : {0.0f, 2.0f, 5.0f}) {
        hash_range_query_object qo((void*)q.data(), (long)q.size(), r,
                                   ix.get_ref_objs_count());
        rc_t rc = run(ix, qo);
        EXPECT_TRUE(rc == heOK || rc == heNOTACCESSED) << rc;
        bag got = answers_of(qo), want = within(stored, q, r);
        if (copies) {  // the page scan meets every stored copy
          std::set<bytes> g(got.begin(), got.end());
          got = bag(g.begin(), g.end());
        }
        if (complete) {
          EXPECT_EQ(got, want) << "r=" << r;
        } else {
          for (const bytes& o : got) EXPECT_EQ(want.count(o), 1u);
        }
      }
    };
  };
  auto knn = [](rc_t (*run)(hash_hash_abs&, hash_nn_query_object&)) {
    return [=](hash_hash_abs& ix, const bytes& q, const bag& stored) {
      for (long k : {1L, 7L}) {
        hash_nn_query_object qo((void*)q.data(), (long)q.size(), k,
                                ix.get_ref_objs_count());
        EXPECT_EQ(run(ix, qo), heOK);
        EXPECT_EQ(answer_dists(qo), nearest(stored, q, (size_t)k)) << "k=" << k;
      }
    };
  };
  struct search_case {
    const char* name;
    check multilevel;
  };
  const search_case searches[] = {
      {"search_range", range(
                           [](hash_hash_abs& ix, hash_range_query_object& q) {
                             return ix.search_range(&q, 1, 0xFFFFFFFF, -1);
                           },
                           true, false)},
      {"search (may miss)",
       range([](hash_hash_abs& ix,
                hash_range_query_object& q) { return ix.search(&q, 1); },
             false, false)},
      {"search_range_simple (may miss)",
       range(
           [](hash_hash_abs& ix, hash_range_query_object& q) {
             return ix.search_range_simple(&q, 1);
           },
           false, false)},
      {"search_range_sequential",
       range(
           [](hash_hash_abs& ix, hash_range_query_object& q) {
             return ix.search_range_sequential(&q, 1);
           },
           true, true)},
      {"search_nn", knn([](hash_hash_abs& ix, hash_nn_query_object& q) {
         return ix.search_nn(&q, 1);
       })},
      {"search_nn_nearest_first",
       knn([](hash_hash_abs& ix, hash_nn_query_object& q) {
         return static_cast<hash_hash&>(ix).search_nn_nearest_first(&q, 1);
       })},
  };
  const check seq_checks[] = {
      range(
          [](hash_hash_abs& ix, hash_range_query_object& q) {
            return ix.search_range(&q, 1, 0xFFFFFFFF, -1);
          },
          true, false),
      knn([](hash_hash_abs& ix, hash_nn_query_object& q) {
        return ix.search_nn(&q, 1);
      }),
  };
  std::vector<bytes> queries = points(6, kDims, 4);
  std::vector<bytes> seq_queries = points(6, kSeqDims, 5);
  size_t near_a = 0;
  for (const bytes& q : queries) near_a += within(in_a, q, 5).size();
  EXPECT_GT(near_a, 10u);  // the searches have answers to find
  for (size_t i = 0; i < queries.size(); i++) {
    for (const search_case& c : searches) {
      SCOPED_TRACE(c.name);
      c.multilevel(*a, queries[i], in_a);
    }
    for (const check& c : seq_checks) c(s, seq_queries[i], in_s);
  }

  // The joins: both self-joins (the window join is complete as mu <= 2 rho
  // and eps >= mu) and the join of the two multilevel indexes.
  {
    hash_join_query_object w(kMu, kPivots);
    mhtest::stdout_of([&] { EXPECT_EQ(a->simjoin(&w, 1), heOK); });
    EXPECT_EQ(pairs_of(w, false), self_pairs(in_a, kMu));
    EXPECT_GT(self_pairs(in_a, kMu).size(), 10u);  // a join with work to do
    hash_join_query_object r(kMu, kPivots);
    mhtest::stdout_of([&] { EXPECT_EQ(a->simjoin_range(&r, 1), heOK); });
    EXPECT_EQ(pairs_of(r, false), self_pairs(in_a, kMu));
    hash_join_query_object j(kMu, kPivots);
    hash_hash_abs* both[2] = {a.get(), b.get()};
    mhtest::stdout_of([&] { EXPECT_EQ(a->index_join(&j, both, 2, 1), heOK); });
    pair_bag want;
    for (const bytes& x : in_a)
      for (const bytes& y : in_b)
        if (exact_l1(x, y) <= kMu) want.insert({x, y});
    EXPECT_EQ(pairs_of(j, true), want);
    EXPECT_GT(want.size(), 10u);
  }

  // The reports print with the index's own printer.
  std::string dump;
  for (long l = -1; l < kLevels; l++)
    for (unsigned int k = 0; k < (l < 0 ? 1u : a->get_buckets_count(l)); k++)
      dump += mhtest::printed([&](FILE* f) {
        EXPECT_EQ(a->dump_objects(f, l, k, ';', "", ""), heOK);
      });
  bag primaries;
  for (const bytes& o : in_a) {
    const float* x = (const float*)o.data();
    char line[128];
    snprintf(line, sizeof line, "p[%g %g %g %g]", x[0], x[1], x[2], x[3]);
    primaries.insert(line);
  }
  bag dumped;
  for (size_t at = 0; (at = dump.find("p[", at)) != std::string::npos; at++)
    dumped.insert(dump.substr(at, dump.find('\n', at) - at));
  EXPECT_EQ(dumped, primaries);
  std::string details =
      mhtest::printed([&](FILE* f) { a->print_details(f, "own", 1); });
  EXPECT_NE(details.find("Reference objects"), std::string::npos);
  size_t refs = 0;
  for (size_t at = 0; (at = details.find("r[", at)) != std::string::npos; at++)
    refs++;
  EXPECT_EQ(refs, (size_t)kPivots);
  // The statistics reports of both, which read only the structures' own
  // figures.
  std::string stats = mhtest::printed([&](FILE* f) {
    s.print_details(f, "own", 1);
    for (hash_hash_abs* ix : {(hash_hash_abs*)a.get(), (hash_hash_abs*)&s}) {
      ix->print_search_stats(f, "own");
      ix->print_insdel_stats(f, "own");
      ix->print_simjoin_stats(f, "own", 1);
      ix->print_simjoin_range_stats(f, "own");
    }
  });
  EXPECT_NE(stats.find("Sequential structure"), std::string::npos);

  // Every distance the metrics computed is in the totals of its index,
  // once; the pages too.
  EXPECT_EQ(a->totals().compdists, pa.calls);
  EXPECT_EQ(b->totals().compdists, pb.calls);
  EXPECT_EQ(s.totals().compdists, ps.calls);
  EXPECT_GT(a->totals().compdists_split, 0u);
  EXPECT_GT(a->totals().precompdists, 0u);
  EXPECT_GT(a->totals().pages, 0u);
  EXPECT_GT(s.totals().pages, 0u);
  EXPECT_GT(pa.prints, 0u);

  // Saved and loaded again by an index that owns its state from the start.
  ASSERT_EQ(a->save(), heOK);
  a.reset();
  hash_file* db =
      hash_file::open_or_create(dir.file("a.db").c_str(), kPage, nullptr, &err);
  ASSERT_NE(db, nullptr);
  hash_hash again(dir.file("a.idx").c_str(), db, 0, 0, 0, 0);
  again.own_state(ma);
  ASSERT_EQ(again.load(), heOK);
  unsigned long long calls = pa.calls;
  for (const bytes& q : queries) searches[0].multilevel(again, q, in_a);
  EXPECT_EQ(again.totals().compdists, pa.calls - calls);
  hash_join_query_object w(kMu, kPivots);
  mhtest::stdout_of([&] { EXPECT_EQ(again.simjoin(&w, 1), heOK); });
  EXPECT_EQ(pairs_of(w, false), self_pairs(in_a, kMu));

  // Loaded through the old interface (orvix the index while it loads, which
  // measures nothing), and only then made to own its state.
  ASSERT_EQ(b->save(), heOK);
  b.reset();
  hash_file* bdb =
      hash_file::open_or_create(dir.file("b.db").c_str(), kPage, nullptr, &err);
  ASSERT_NE(bdb, nullptr);
  hash_hash later(dir.file("b.idx").c_str(), bdb, 0, 0, 0, 0);
  hash_hash_abs* in_use = orvix;
  orvix = &later;
  ASSERT_EQ(later.load(), heOK);
  orvix = in_use;
  later.own_state(mb);
  calls = pb.calls;
  for (const bytes& q : queries) searches[4].multilevel(later, q, in_b);
  EXPECT_EQ(later.totals().compdists, pb.calls - calls);
  EXPECT_GT(pb.calls, calls);
}

INSTANTIATE_TEST_SUITE_P(OrvixNullOrPoison, OwnStateTest,
                         ::testing::Values(false, true));

// On the owning path a data file that can be neither opened nor created is
// refused with the reason, and an index over a file that never opened
// fails its operations with codes: nothing ends the process, and the
// reason stays the file's own.
TEST(OwnStateFile, AFileThatCannotBeCreatedGivesACode) {
  mhtest::TempDir dir;
  std::string missing = dir.file("no/such/dir/x.db");
  hash_note_io_errno(4242);
  int err = 0;
  EXPECT_EQ(hash_file::open_or_create(missing.c_str(), kPage, nullptr, &err),
            nullptr);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(hash_last_io_errno(), 4242);

  l1_param p(kDims);
  hash_seq s(missing.c_str(), kPage);  // the old constructor: not open
  s.own_state(l1_metric(p));
  hash_note_io_errno(4242);
  s.get_db()->clear_errno();
  std::vector<float> v(kDims, 1.0f);
  hash_object o(v.data(), kDims * 4, 1);
  EXPECT_NE(s.insert_object(&o), heOK);
  hash_range_query_object q(v.data(), kDims * 4, 1, 1);
  EXPECT_NE(s.search_range(&q, 1, 0xFFFFFFFF, -1), heOK);
  EXPECT_EQ(hash_last_io_errno(), 4242);
}

// What `fn` writes to standard error.
std::string stderr_of(const std::function<void()>& fn) {
  FILE* f = tmpfile();
  fflush(stderr);
  int saved = dup(2);
  dup2(fileno(f), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string s((size_t)lseek(fileno(f), 0, SEEK_END), '\0');
  ssize_t got = pread(fileno(f), s.data(), s.size(), 0);
  s.resize(got > 0 ? (size_t)got : 0);
  fclose(f);
  return s;
}

// Failures on the owning path: an object no page can hold is refused with
// 64 and no message, the index unchanged; a failed transfer of the data
// file or of the index file leaves its reason with the data file, not with
// the process.
TEST(OwnStateFile, FailuresReachTheCallerWithTheirReason) {
  mhtest::TempDir dir;
  l1_param p(0);
  const hash_metric m = l1_metric(p);
  int err = -1;
  hash_file* db =
      hash_file::open_or_create(dir.file("x.db").c_str(), 1024, nullptr, &err);
  ASSERT_NE(db, nullptr);
  hash_hash ix(dir.file("x.idx").c_str(), db, 0, 1, 0, 0);
  ix.own_state(m);
  std::vector<bytes> data = points(40, 60, 7);  // three to a page
  ASSERT_EQ(ix.init_ref_object(0, new hash_object(copy_of(data[0]), 240, 1)),
            heOK);
  ASSERT_EQ(ix.init_level(0, 0, nullptr, 0), heOK);
  bag stored;
  for (const bytes& o : data) {
    hash_object h((void*)o.data(), (long)o.size(), 1);
    ASSERT_EQ(ix.insert_object(&h), heOK);
    stored.insert(o);
  }
  ASSERT_GT(ix.get_excl_bucket()->get_number_of_blocks(), 7);
  auto all_found = [&] {
    hash_range_query_object q((void*)data[3].data(), 240, MAXIMUM_DISTANCE, 1);
    EXPECT_EQ(ix.search_range(&q, 1, 0xFFFFFFFF, -1), heOK);
    EXPECT_EQ(answers_of(q), stored);
  };
  hash_note_io_errno(4242);

  // Longer than a page, with the sort distance of a stored object: the
  // block it falls into must split, and no split can take it.
  std::vector<float> big(400, 0.0f);
  memcpy(big.data(), data[5].data(), 240);
  hash_object h(big.data(), 1600, 1);
  rc_t rc = heOK;
  EXPECT_EQ(stderr_of([&] { rc = ix.insert_object(&h); }), "");
  EXPECT_EQ(rc, heOUTOFSPACE);
  all_found();

  // A read of the data file that fails: 48, the reason the file's.
  db->clear_errno();
  gist_io::fail_call(1, gist_io::fault::error);
  hash_range_query_object q((void*)data[3].data(), 240, 5, 1);
  EXPECT_EQ(ix.search_range_sequential(&q, 1), heFILEERROR);
  gist_io::clear_fault();
  EXPECT_EQ(db->last_errno(), EIO);

  // A write of the index file that fails on a full disk.
  db->clear_errno();
  index_io::set_test_mode(true);
  index_io::fail_call(2, index_io::fault::no_space);
  EXPECT_EQ(ix.save(), heFILEERROR);
  index_io::clear_fault();
  index_io::set_test_mode(false);
  EXPECT_EQ(db->last_errno(), ENOSPC);
  EXPECT_EQ(hash_last_io_errno(), 4242);
  all_found();
  EXPECT_EQ(ix.save(), heOK);
}

}  // namespace
