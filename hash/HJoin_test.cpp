// Tests of the similarity joins: the window join of one bucket against
// hand-worked traces, the index self-joins and the join of two indexes
// against a nested loop on every data type, what the window join misses when
// its conditions are broken, joins over data files that cannot be read or
// are damaged, bounded text distances, keys that round, the progress texts
// and the statistics.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "datasets.h"
#include "fake_index.h"
#include "gist_io.h"
#include "join_pairs.h"
#include "test_util.h"
#include "user.h"

namespace {

using mhtest::dataset;
using mhtest::pair_t;
using mhtest::pairs_of;
using mhtest::sorted;
using mhtest::unordered;

// ------------------------------------------------------------ helpers

// What `fn` prints on standard output (the joins show their progress there).
std::string printed(const std::function<void()>& fn) {
  return mhtest::stdout_of(fn);
}

// Counts the calls of the distance hook, so that a test sees every distance
// a join computes.
p_dist_func counted_hook = nullptr;
unsigned long long hook_calls = 0;
T_DISTANCE counting_dist(void* p1, long l1, void* p2, long l2, T_DISTANCE t) {
  hook_calls++;
  return counted_hook(p1, l1, p2, l2, t);
}
void count_hook_calls() {
  if (dist_func == counting_dist) return;
  counted_hook = dist_func;
  dist_func = counting_dist;
}

std::string str(void* d, long len) {
  return std::string((const char*)d, (size_t)len);
}

// The nested loop: every pair i < j within mu.
std::vector<pair_t> self_pairs(const dataset& d,
                               const std::vector<std::string>& objs, float mu) {
  std::vector<pair_t> out;
  for (size_t i = 0; i < objs.size(); i++)
    for (size_t j = i + 1; j < objs.size(); j++)
      if (d.distance(objs[i], objs[j]) <= mu)
        out.emplace_back(objs[i], objs[j]);
  return unordered(out);
}

// The nested loop over two relations: (x, y) for x in r0, y in r1.
std::vector<pair_t> cross_pairs(const dataset& d,
                                const std::vector<std::string>& r0,
                                const std::vector<std::string>& r1, float mu) {
  std::vector<pair_t> out;
  for (const std::string& x : r0)
    for (const std::string& y : r1)
      if (d.distance(x, y) <= mu) out.emplace_back(x, y);
  return sorted(out);
}

std::vector<std::string> deduplicated(std::vector<std::string> objs) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& o : objs)
    if (seen.insert(o).second) out.push_back(o);
  return out;
}

// Reference objects from the data and, for each ball partition, the median
// distance of the data from its pivot. Two indexes built from one design
// hash every object alike.
struct Design {
  const dataset* d = nullptr;
  std::vector<std::string> pivots;
  std::vector<float> dm;  // one per partition, levels * per_level
  int levels = 3, per_level = 2;
  T_DISTANCE rho = 0, eps = 0;
  unsigned long page_size = 512;

  int pivot_of(int level, int j) const {
    return (level * per_level + j) % (int)pivots.size();
  }
};

Design design_for(const dataset& d, const std::vector<std::string>& objs,
                  int levels, int per_level, T_DISTANCE rho, T_DISTANCE eps) {
  Design g;
  g.d = &d;
  g.levels = levels;
  g.per_level = per_level;
  g.rho = rho;
  g.eps = eps;
  for (int p = 0; p < 6; p++)
    g.pivots.push_back(objs[(size_t)p * 7 % objs.size()]);
  for (int l = 0; l < levels; l++)
    for (int j = 0; j < per_level; j++) {
      std::vector<float> ds;
      for (const std::string& o : objs)
        ds.push_back(d.distance(g.pivots[(size_t)g.pivot_of(l, j)], o));
      std::nth_element(ds.begin(), ds.begin() + (long)ds.size() / 2, ds.end());
      g.dm.push_back(ds[ds.size() / 2]);
    }
  return g;
}

// A new index of design `g` at dir/name holding `objs`; it is orvix
// afterwards.
std::unique_ptr<hash_hash> build(const Design& g, const std::string& dir,
                                 const std::string& name,
                                 const std::vector<std::string>& objs) {
  long np = (long)g.pivots.size();
  std::unique_ptr<hash_hash> ix(new hash_hash(
      (dir + "/" + name + ".idx").c_str(), (dir + "/" + name + ".db").c_str(),
      g.page_size, g.levels, np, g.rho, g.eps));
  orvix = ix.get();
  for (long p = 0; p < np; p++) {
    const std::string& b = g.pivots[(size_t)p];
    void* copy = malloc(b.size());
    memcpy(copy, b.data(), b.size());
    EXPECT_EQ(
        ix->init_ref_object((int)p, new hash_object(copy, (long)b.size(), np)),
        0);
  }
  for (int l = 0; l < g.levels; l++) {
    hash_split_function* f = new hash_split_function();
    for (int j = 0; j < g.per_level; j++)
      f->add_function(new hash_vpsbinsplit_function(
          g.pivot_of(l, j), g.dm[(size_t)(l * g.per_level + j)]));
    EXPECT_EQ(ix->init_level(l, (unsigned)f->get_buckets_count(), f,
                             g.pivot_of(l, 0)),
              0);
  }
  EXPECT_EQ(ix->init_level(g.levels, 0, nullptr, 0), 0);
  for (const std::string& o : objs) {
    hash_object h((void*)o.data(), (long)o.size(), np);
    EXPECT_EQ(ix->insert_object(&h), 0);
  }
  return ix;
}

// One stored copy: its bytes, colours, bucket, place in the bucket's
// sequence and place in the data file.
struct stored_copy {
  std::string bytes;
  T_COLORS colours;
  int bucket;
  long seq;
  shpid_t page;
  long pos;
};

std::vector<hash_bucket*> buckets_of(hash_hash* ix) {
  std::vector<hash_bucket*> out;
  for (long l = 0; l < ix->get_levels_count(); l++)
    for (unsigned b = 0; b < ix->get_buckets_count(l); b++)
      out.push_back(ix->get_bucket(l, b));
  out.push_back(ix->get_excl_bucket());
  return out;
}

std::multimap<std::string, stored_copy> copies_of(hash_hash* ix) {
  std::multimap<std::string, stored_copy> out;
  std::vector<hash_bucket*> bs = buckets_of(ix);
  for (size_t k = 0; k < bs.size(); k++) {
    long seq = 0;
    for (auto* blk = bs[k]->first_block(); blk != nullptr; blk = blk->m_next) {
      shpid_t page = blk->m_entry.get_fyzPageID();
      gist_file::page_descr* pg = ix->get_db()->pinPage(page);
      long pos = 0;
      for (auto* h = blk->m_entry.pointer_to_first(); h != nullptr;
           h = h->m_next, pos++, seq++) {
        P_VOID data;
        long len;
        EXPECT_EQ(ix->get_db()->get_object(pg, (int)pos, data, len), 0);
        std::string b = str(data, len);
        out.insert({b, {b, h->m_entry.get_colors(), (int)k, seq, page, pos}});
      }
      ix->get_db()->unpinPage(pg);
    }
  }
  return out;
}

// True when some bucket holds a copy of a before a copy of b, their colour
// sets disjoint: the order the window join reports.
bool earlier_in_a_bucket(const std::multimap<std::string, stored_copy>& c,
                         const std::string& a, const std::string& b) {
  auto ra = c.equal_range(a), rb = c.equal_range(b);
  for (auto i = ra.first; i != ra.second; ++i)
    for (auto j = rb.first; j != rb.second; ++j)
      if (i->second.bucket == j->second.bucket &&
          i->second.seq < j->second.seq &&
          (i->second.colours & j->second.colours) == 0)
        return true;
  return false;
}

// True when the primary (uncoloured) copy of a is stored before that of b in
// (page, position) order: the order the range join reports.
bool stored_before(const std::multimap<std::string, stored_copy>& c,
                   const std::string& a, const std::string& b) {
  auto ra = c.equal_range(a), rb = c.equal_range(b);
  for (auto i = ra.first; i != ra.second; ++i)
    for (auto j = rb.first; j != rb.second; ++j)
      if (i->second.colours == 0 && j->second.colours == 0 &&
          std::make_pair(i->second.page, i->second.pos) <
              std::make_pair(j->second.page, j->second.pos))
        return true;
  return false;
}

// Runs a join into a fresh query object, keeping its progress off the test
// log; in counting mode only the count is collected.
struct join_run {
  std::vector<pair_t> pairs;  // answer order
  long size = 0;
  rc_t rc = 0;
  unsigned long long hook_calls = 0;
  std::string out;
};

join_run run_join(T_DISTANCE mu, bool count_only,
                  const std::function<rc_t(hash_join_query_object*)>& join) {
  join_run r;
  hash_join_query_object q(mu);
  if (count_only) {
    EXPECT_EQ(q.count_objects_only(), 1);
  }
  unsigned long long calls = hook_calls;
  r.out = printed([&] { r.rc = join(&q); });
  r.hook_calls = hook_calls - calls;
  r.size = q.get_answer_size();
  if (!count_only) r.pairs = pairs_of(q);
  EXPECT_EQ(count_only ? 0 : r.size, (long)r.pairs.size());
  return r;
}

// The join statistics of an index.
struct join_stats {
  long long all_, window_, pivot_, anchor_, read_;
  long windows_;
  explicit join_stats(hash_hash* ix) {
    ix->get_simjoin_stats(all_, window_, pivot_, anchor_, read_, windows_);
  }
  static long long all(hash_hash* ix) { return join_stats(ix).all_; }
  static long long window(hash_hash* ix) { return join_stats(ix).window_; }
  static long long pivot(hash_hash* ix) { return join_stats(ix).pivot_; }
  static long long anchor(hash_hash* ix) { return join_stats(ix).anchor_; }
  static long long read(hash_hash* ix) { return join_stats(ix).read_; }
  static long windows(hash_hash* ix) { return join_stats(ix).windows_; }
};

std::string vec2(float x, float y) {
  float v[2] = {x, y};
  return std::string((const char*)v, 8);
}

std::string vec1(float x) { return std::string((const char*)&x, 4); }

std::string text(const char* s) { return std::string(s) + '\0'; }

const std::string kErase17(17, '\b');

// One object of a bucket's sequence as stored: its bytes, key, colours,
// precomputed distances and the number of its block in the bucket.
struct seq_obj {
  std::string bytes;
  T_DISTANCE key;
  T_COLORS colours;
  std::vector<T_DISTANCE> dists;
  long block;
};

std::vector<seq_obj> sequence_of(hash_bucket* b, hash_file* db, long refs) {
  std::vector<seq_obj> out;
  long k = 0;
  for (auto* blk = b->first_block(); blk != nullptr; blk = blk->m_next, k++) {
    gist_file::page_descr* pg = db->pinPage(blk->m_entry.get_fyzPageID());
    int pos = 0;
    for (auto* h = blk->m_entry.pointer_to_first(); h != nullptr;
         h = h->m_next, pos++) {
      P_VOID data;
      long len;
      EXPECT_EQ(db->get_object(pg, pos, data, len), 0);
      seq_obj o{str(data, len), 0, h->m_entry.get_colors(), {}, k};
      h->m_entry.get_precomp_dist(b->get_sort_obj_id(), o.key);
      for (long r = 0; r < refs; r++) {
        T_DISTANCE d = UNUSED_DISTANCE;
        h->m_entry.get_precomp_dist(r, d);
        o.dists.push_back(d);
      }
      out.push_back(o);
    }
    db->unpinPage(pg);
  }
  return out;
}

// The rounding margin the joins allow for with the installed hooks, for
// objects of `len` bytes (pivots are no longer here).
dist_tolerance margin_for(long len) { return dist_tolerance::for_length(len); }

// The pivot check's verdict from the two objects' pivot distances alone,
// with the joins' rounding margin: 240 when no pivot decides the pair.
rc_t pivot_verdict(const seq_obj& x, const seq_obj& y, T_DISTANCE mu) {
  const dist_tolerance tol = margin_for((long)x.bytes.size());
  for (size_t i = 0; i < x.dists.size(); i++) {
    T_DISTANCE a = x.dists[i], b = y.dists[i];
    if (a == UNUSED_DISTANCE || b == UNUSED_DISTANCE) continue;
    if (tol.within(a, b, mu)) return heOK;
    if (tol.apart(a, b, mu)) return heERROR;
  }
  return heCHECK;
}

// True when key `low` lies below the window of an upper object of key `up`.
bool below_window(T_DISTANCE low, T_DISTANCE up, T_DISTANCE mu, long len) {
  return margin_for(len).beyond(up, low, mu);
}

// The two lines of the window-size lists in the join report.
std::string window_lists(const std::string& objects,
                         const std::string& blocks) {
  return "List of sizes of individual windows (in objects): " + objects + "\n" +
         "List of sizes of individual windows (in blocks): " + blocks + "\n";
}

// The bucket progress: " in bucket:  0.0%", then one figure for each of
// `steps` blocks over `blocks`, then erased.
std::string bucket_progress(long steps, long blocks) {
  std::string out = " in bucket:  0.0%";
  for (long k = 1; k <= steps; k++) {
    char buf[16];
    snprintf(buf, sizeof buf, "%5.1f%%", (double)k * 100 / (double)blocks);
    out += std::string(6, '\b') + buf;
  }
  return out + kErase17;
}

// ------------------------------------------------------------ one bucket

// A bucket of the index double: objects are inserted in the order given
// (among equal keys the newest goes first) and joined with themselves.
class BucketJoin : public testing::Test {
 protected:
  void open(p_dist_func d, const std::vector<std::string>& pivots,
            unsigned long page = 256) {
    dist_func = d;
    dist_error_func =
        d == dist_func_text ? dist_error_exact : dist_error_float_vector;
    // Both are metrics: the traces count the pairs the bounds accept.
    dist_triangle_inequality = true;
    count_hook_calls();
    bucket.reset();
    use.reset();
    index.reset(new mhtest::FakeIndex((long)pivots.size()));
    ASSERT_EQ(
        index->create_db(dir.file("data" + std::to_string(files++)), page), 0);
    for (size_t i = 0; i < pivots.size(); i++)
      index->own_ref_object((int)i, pivots[i].data(), (long)pivots[i].size());
    use.reset(new mhtest::UseIndex(index.get()));
    bucket.reset(new hash_bucket);
    bucket->reset_access_values();
  }
  void TearDown() override {
    bucket.reset();
    use.reset();
    dist_func = counted_hook != nullptr ? counted_hook : dist_func;
    dist_triangle_inequality = false;
  }
  void add(const std::string& bytes, T_COLORS colours = 0) {
    hash_object o((void*)bytes.data(), (long)bytes.size(),
                  index->get_ref_objs_count());
    index->compute_dists(o);
    o.set_colors(colours);
    ASSERT_EQ(bucket->insert_object(&o), 0);
  }
  struct counters {
    long long all = 0, window = 0, pivot = 0, anchor = 0;
    bool operator==(const counters& o) const {
      return std::tie(all, window, pivot, anchor) ==
             std::tie(o.all, o.window, o.pivot, o.anchor);
    }
  };
  struct outcome {
    counters c;
    std::vector<std::pair<long, long>> windows;  // (objs, blks)
    std::vector<pair_t> pairs;                   // answer order
    unsigned long long hook_calls = 0;
    long long accessed = 0, accessed_blocks = 0, dist_comps = 0, max_comps = 0;
    long long candidate_pairs = 0;
    std::string out;
  };
  outcome join(T_DISTANCE mu) {
    outcome r;
    hash_list1<t_simjoin_wnd_len> wl;
    hash_join_query_object q(mu);
    unsigned long long calls = hook_calls;
    r.out = printed([&] {
      EXPECT_EQ(
          bucket->simjoin(&q, r.c.all, r.c.window, r.c.pivot, r.c.anchor, wl),
          0);
    });
    r.hook_calls = hook_calls - calls;
    for (auto* n = wl.m_front; n != nullptr; n = n->m_next)
      r.windows.emplace_back(n->m_entry.objs, n->m_entry.blks);
    r.pairs = pairs_of(q);
    bucket->get_access_values(r.accessed, r.accessed_blocks, r.dist_comps,
                              r.max_comps);
    r.candidate_pairs = *bucket->get_candidate_pairs();
    return r;
  }

  mhtest::TempDir dir;
  int files = 0;
  std::unique_ptr<mhtest::FakeIndex> index;
  std::unique_ptr<mhtest::UseIndex> use;
  std::unique_ptr<hash_bucket> bucket;
};

// Traces worked by hand. The one pivot sits at the origin; points on the
// circle of radius 5 share the key 5 and the pivot can never decide their
// pairs (|5 - 5| = 0, 5 + 5 > mu), so the anchor check and the computed
// distances are exercised.
struct trace_row {
  const char* name;
  std::vector<std::pair<float, float>> inserted;  // in insertion order
  std::vector<T_COLORS> colours;                  // empty: none
  T_DISTANCE mu;
  long long all, window, pivot, anchor;
  std::vector<std::pair<long, long>> windows;
  // Reported pairs, answer order (the last found first), as points.
  std::vector<std::pair<std::pair<float, float>, std::pair<float, float>>>
      pairs;
  long long accessed, max_comps;
  unsigned long page = 256;  // 56: one object per block
  // The traces' distances are exact by construction (3-4-5 triangles, points
  // on an axis), so that bounds meeting mu exactly decide; a row declaring
  // the float vectors' rounding error shows what the margin changes.
  p_dist_error_func error = dist_error_exact;
};

const trace_row kTraces[] = {
    {"OneObject", {{5, 0}}, {}, 1, 0, 0, 0, 0, {}, {}, 0, 0},
    // The shrink removes the lower object before any scan.
    {"KeysFartherApartThanMu",
     {{5, 0}, {1, 0}},
     {},
     1,
     1,
     0,
     0,
     0,
     {},
     {},
     0,
     2},
    // A negative mu: the lower end stops at the upper object, nothing is
    // scanned.
    {"NegativeMuFindsNothing",
     {{5, 0}, {3, 4}},
     {},
     -1,
     1,
     0,
     0,
     0,
     {},
     {},
     0,
     2},
    // 2 >= 0.5 + 1: accepted without a distance.
    {"PivotAccepts",
     {{1, 0}, {0.5f, 0}},
     {},
     2,
     1,
     1,
     0,
     0,
     {{2, 1}},
     {{{0.5f, 0}, {1, 0}}},
     1,
     2},
    // 8 >= 3 + 5: the acceptance test holds with equality.
    {"PivotAcceptsAtExactlyMu",
     {{3, 0}, {0, 5}},
     {},
     8,
     1,
     1,
     0,
     0,
     {{2, 1}},
     {{{3, 0}, {0, 5}}},
     1,
     2},
    // Distance exactly mu (8) qualifies.
    {"DistanceEqualToMu",
     {{3, -4}, {3, 4}},
     {},
     8,
     1,
     1,
     1,
     1,
     {{2, 1}},
     {{{3, 4}, {3, -4}}},
     1,
     2},
    // Equal keys, mu 0: one window over everything; the pair of the two
    // objects sharing colour bit 1 is not even counted. Sequence (5,0),
    // (4,3), (3,4), (0,5); (4,3) anchors; the pairs of (0,5) with (5,0)
    // and with (3,4) are rejected by the anchor distances.
    {"EqualKeysOneWindowColoursSkip",
     {{0, 5}, {3, 4}, {4, 3}, {5, 0}},
     {0, 2, 0, 2 | 8},
     0,
     6,
     5,
     5,
     4,
     {{2, 1}, {3, 1}, {4, 1}},
     {},
     1,
     8},
    // A=(5,0), B=(4,3), C=(3,4), D=(0,5), sequence A B C D, mu 3.5.
    // B becomes the anchor at the first pass and stays: (A,B) computed;
    // (A,C): d(B,C) computed, |d(A,B) - d(B,C)| = 1.75 undecided, d(A,C)
    // computed; (B,C): B is the anchor, computed; (A,D): d(B,D), then d(A,D);
    // (B,D) computed; (C,D): both anchor distances known, |1.41 - 4.47| =
    // 3.06 undecided, computed.
    {"AnchorStaysAndComputes",
     {{0, 5}, {3, 4}, {4, 3}, {5, 0}},
     {},
     3.5f,
     6,
     6,
     6,
     8,
     {{2, 1}, {3, 1}, {4, 1}},
     {{{3, 4}, {0, 5}}, {{4, 3}, {3, 4}}, {{5, 0}, {4, 3}}},
     1,
     8},
    // P1=(5,0), P2=(4,3), P3=(3,4), mu 4.6: P2 anchors; (P1,P3) is accepted
    // by d(P1,P2) + d(P2,P3) = 4.58 <= 4.6 without its own distance.
    {"AnchorAccepts",
     {{3, 4}, {4, 3}, {5, 0}},
     {},
     4.6f,
     3,
     3,
     3,
     3,
     {{2, 1}, {3, 1}},
     {{{4, 3}, {3, 4}}, {{5, 0}, {3, 4}}, {{5, 0}, {4, 3}}},
     1,
     3},
    // Points on the x axis, so every distance is a key difference; the pivot
    // decides no pair inside a window. Keys 10, 10.5, 11.25, 11.75, mu 1,
    // one object per block. P2 anchors at its pass; at P3's pass the lower
    // end leaves P1's block; at P4's it passes P2, which stops being the
    // anchor, so P4 anchors and (P3, P4) is computed at once (an anchor kept
    // behind the window would cost d(P2, P4) first). Each window spans two
    // blocks.
    {"TheLowerEndLeavesBlocksAndDropsTheAnchor",
     {{10, 0}, {10.5f, 0}, {11.25f, 0}, {11.75f, 0}},
     {},
     1,
     6,
     3,
     3,
     3,
     {{2, 2}, {2, 2}, {2, 2}},
     {{{11.25f, 0}, {11.75f, 0}},
      {{10.5f, 0}, {11.25f, 0}},
      {{10, 0}, {10.5f, 0}}},
     1,
     8,
     56},
    // Keys 100, 102, 102.5, 103 on the x axis, mu 1.5. P2's pass has an
    // empty window (P1 is too far) but P2 anchors with no distances. At P3's
    // pass (P2, P3) is computed: one distance for P3 and one for the anchor,
    // so the anchor stays (the upper object takes over only with strictly
    // more). At P4's pass (P2, P4) is computed and (P3, P4) is accepted by
    // the anchor with equality: 1.5 >= d(P2, P3) + d(P2, P4) = 0.5 + 1.
    {"TheAnchorStaysOnEqualCountsAndAcceptsAtExactlyMu",
     {{100, 0}, {102, 0}, {102.5f, 0}, {103, 0}},
     {},
     1.5f,
     6,
     3,
     3,
     2,
     {{2, 1}, {3, 1}},
     {{{102.5f, 0}, {103, 0}}, {{102, 0}, {103, 0}}, {{102, 0}, {102.5f, 0}}},
     1,
     8},
};

class BucketTrace : public BucketJoin,
                    public testing::WithParamInterface<trace_row> {};

TEST_P(BucketTrace, CountersWindowsPairsAndProgress) {
  const trace_row& t = GetParam();
  open(dist_func_L2_float_vector, {vec2(0, 0)}, t.page);
  dist_error_func = t.error;
  for (size_t i = 0; i < t.inserted.size(); i++)
    add(vec2(t.inserted[i].first, t.inserted[i].second),
        t.colours.empty() ? 0 : t.colours[i]);
  long blocks = bucket->get_number_of_blocks();
  ASSERT_EQ(blocks, t.page == 56 ? (long)t.inserted.size() : 1);
  outcome r = join(t.mu);
  counters want;
  want.all = t.all;
  want.window = t.window;
  want.pivot = t.pivot;
  want.anchor = t.anchor;
  EXPECT_TRUE(r.c == want) << r.c.all << " " << r.c.window << " " << r.c.pivot
                           << " " << r.c.anchor;
  EXPECT_EQ(r.windows, t.windows);
  std::vector<pair_t> want_pairs;
  for (auto& p : t.pairs)
    want_pairs.emplace_back(vec2(p.first.first, p.first.second),
                            vec2(p.second.first, p.second.second));
  EXPECT_EQ(r.pairs, want_pairs);
  // Every computed distance is one call of the hook, counted once.
  EXPECT_EQ(r.hook_calls, (unsigned long long)t.anchor);
  EXPECT_EQ(r.accessed, t.accessed);
  // The window's pairs are counted as pairs; the blocks, each once when the
  // window put a pair to the filters.
  EXPECT_EQ(r.candidate_pairs, t.window);
  EXPECT_EQ(r.accessed_blocks, t.accessed ? blocks : 0);
  EXPECT_EQ(r.dist_comps, t.anchor);
  EXPECT_EQ(r.max_comps, t.max_comps);
  // The progress advances each time the upper object, which starts at the
  // second object, leaves a block.
  long left = t.inserted.size() < 2 ? 0 : t.page == 56 ? blocks - 1 : 1;
  EXPECT_EQ(r.out, bucket_progress(left, blocks));
}

INSTANTIATE_TEST_SUITE_P(HandWorked, BucketTrace, testing::ValuesIn(kTraces),
                         [](const testing::TestParamInfo<trace_row>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(BucketJoin, AnEmptyBucketPrintsNothingAndCountsNothing) {
  open(dist_func_L2_float_vector, {vec2(0, 0)});
  outcome r = join(1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.c == counters());
  EXPECT_TRUE(r.windows.empty());
  EXPECT_EQ(r.max_comps, 0);
}

TEST_F(BucketJoin, WindowsSpanBlocksAndTheProgressIsErased) {
  // A 56-byte page holds one 8-byte object: five objects, five blocks.
  open(dist_func_L2_float_vector, {vec2(0, 0)}, 56);
  for (int i = 0; i < 5; i++) add(vec2(3, 4));
  ASSERT_EQ(bucket->get_number_of_blocks(), 5);
  outcome r = join(0);
  std::vector<std::pair<long, long>> want = {{2, 2}, {3, 3}, {4, 4}, {5, 5}};
  EXPECT_EQ(r.windows, want);
  EXPECT_EQ(r.pairs.size(), 10u);  // all at distance 0
  std::string want_out = " in bucket:  0.0%";
  for (int b = 1; b <= 4; b++) {
    char buf[16];
    snprintf(buf, sizeof buf, "%5.1f%%", b * 100.0 / 5);
    want_out += std::string(6, '\b') + buf;
  }
  EXPECT_EQ(r.out, want_out + kErase17);
}

// Random buckets against brute force: points of a 7 x 7 grid (many equal
// keys, some equal points), one or two pivots, some colours, pages of one,
// two or many objects, mu from 0 to 4. In the sequence the bucket stores,
// the window of the j-th object starts at the first object whose key is at
// least key(j) - mu; the pairs reported are the colour-disjoint pairs of the
// windows within mu, upper object by upper object, each window from its
// lower end, and they are all colour-disjoint pairs within mu. The windows,
// the counters but the anchor's and the progress follow from the sequence
// and the pivot distances alone.
TEST_F(BucketJoin, RandomBucketsAgainstBruteForce) {
  std::mt19937 rng(14);
  const unsigned long pages[] = {56, 72, 256};
  for (int round = 0; round < 300; round++) {
    std::vector<std::string> pivots = {vec2(0, 0)};
    if (rng() % 2) pivots.push_back(vec2(6, 1));
    open(dist_func_L2_float_vector, pivots, pages[rng() % 3]);
    int n = (int)(rng() % 10);
    for (int i = 0; i < n; i++)
      add(vec2((float)(rng() % 7), (float)(rng() % 7)),
          rng() % 4 == 0 ? (T_COLORS)(1 + rng() % 3) : 0);
    const T_DISTANCE mu = (float)(rng() % 9) / 2;
    std::vector<seq_obj> s =
        sequence_of(bucket.get(), index->get_db(), (long)pivots.size());
    ASSERT_EQ((long)s.size(), n);
    SCOPED_TRACE("round " + std::to_string(round));

    std::vector<std::pair<long, long>> windows;
    std::vector<pair_t> visited;  // in the order the join finds them
    long long window = 0, pivot = 0;
    size_t low = 0;
    for (size_t j = 1; j < s.size(); j++) {
      while (below_window(s[low].key, s[j].key, mu, 8)) low++;
      if (low < j)
        windows.emplace_back((long)(j - low + 1),
                             s[j].block - s[low].block + 1);
      for (size_t i = low; i < j; i++) {
        if ((s[i].colours & s[j].colours) != 0) continue;
        window++;
        if (pivot_verdict(s[i], s[j], mu) == heCHECK) pivot++;
        if (dist_func_L2_float_vector(s[i].bytes.data(), 8, s[j].bytes.data(),
                                      8, UNUSED_DISTANCE) <= mu)
          visited.emplace_back(s[i].bytes, s[j].bytes);
      }
    }
    std::vector<pair_t> all_within;
    for (size_t i = 0; i < s.size(); i++)
      for (size_t j = i + 1; j < s.size(); j++)
        if ((s[i].colours & s[j].colours) == 0 &&
            dist_func_L2_float_vector(s[i].bytes.data(), 8, s[j].bytes.data(),
                                      8, UNUSED_DISTANCE) <= mu)
          all_within.emplace_back(s[i].bytes, s[j].bytes);
    ASSERT_EQ(sorted(visited), sorted(all_within)) << "the oracle's windows";

    outcome r = join(mu);
    std::reverse(visited.begin(), visited.end());  // the answer: newest first
    EXPECT_EQ(r.pairs, visited);
    EXPECT_EQ(r.windows, windows);
    EXPECT_EQ(r.c.all, (long long)n * (n - 1) / 2);
    EXPECT_EQ(r.c.window, window);
    EXPECT_EQ(r.c.pivot, pivot);
    EXPECT_EQ(r.c.anchor, (long long)r.hook_calls);
    // At most the two anchor distances and its own for an undecided pair.
    EXPECT_LE(r.c.anchor, 3 * pivot);
    EXPECT_EQ(r.candidate_pairs, window);
    EXPECT_EQ(r.accessed_blocks,
              window > 0 ? (long long)bucket->get_number_of_blocks() : 0);
    EXPECT_EQ(r.dist_comps, r.c.anchor);
    EXPECT_EQ(r.max_comps, (long long)(n / 2) * n);
    EXPECT_EQ(r.accessed, window > 0 ? 1 : 0);
    long blocks = bucket->get_number_of_blocks();
    EXPECT_EQ(r.out, n == 0   ? std::string()
                     : n == 1 ? bucket_progress(0, blocks)
                              : bucket_progress(blocks - s[1].block, blocks));
  }
}

// The text distance, asked with a bound, returns the length difference once
// that exceeds the bound. Three words at the same key (the pivot shares no
// letter with them and is longer) form one window c, a, u, where a anchors
// and (c, u) at distance 1 is decided by the anchor check. Taking a bounded
// value as a distance there rejects the pair: |6 - 2| > 1 with d(a, u)
// bounded (first row), |2 - 5| > 1 with d(c, a) bounded where the scan
// records it (second row).
TEST_F(BucketJoin, BoundedTextDistancesNeverRejectAPair) {
  const char* rows[][3] = {{"abcde", "zzzzzz", "abcd"},
                           {"abc", "zzzzz", "abcd"}};
  for (auto& row : rows) {
    SCOPED_TRACE(row[0]);
    open(dist_func_text, {text("qqqqqqq")});
    std::string c = text(row[0]), a = text(row[1]), u = text(row[2]);
    for (const std::string& w : {u, a, c}) add(w);
    outcome r = join(1);
    EXPECT_EQ(r.pairs, std::vector<pair_t>({{c, u}}));
    EXPECT_EQ(r.c.anchor, 4);  // d(c,a), d(a,u), d(c,u), d(a,u) again
  }
}

// The first entry of an object answers, with or without the lookup table;
// removals from the front do not lower len; a list with len 0 knows nothing.
TEST(SimjoinFind, FirstEntryOfAnObject) {
  mhtest::FakeIndex index(1);
  mhtest::UseIndex use(&index);
  hash_bucket b;
  hash_list1_node<hash_object> x, y, z;  // the nodes only name objects
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "table" : "walk");
    simjoin_precomp_dists_list L = hash_bucket::join_new_list();
    if (!table) {
      delete L.by_obj;
      L.by_obj = nullptr;
    }
    T_DISTANCE d = 7;
    EXPECT_EQ(b.simjoin_find(L, &x, d), heNOTFOUND);
    hash_bucket::join_remember(L, &x, 1);
    hash_bucket::join_remember(L, &y, 2);
    hash_bucket::join_remember(L, &x, 1);
    EXPECT_EQ(b.simjoin_find(L, &y, d), heOK);
    EXPECT_EQ(d, 2);
    EXPECT_EQ(b.simjoin_find(L, &z, d), heNOTFOUND);
    EXPECT_EQ(b.simjoin_find(L, nullptr, d), heNOTFOUND);
    hash_bucket::join_forget_front(L);  // the first entry of x
    EXPECT_EQ(b.simjoin_find(L, &x, d), heOK);
    EXPECT_EQ(d, 1);
    hash_bucket::join_forget_front(L);  // y
    EXPECT_EQ(b.simjoin_find(L, &y, d), heNOTFOUND);
    EXPECT_EQ(L.len, 3);
    L.len = 0;
    EXPECT_EQ(b.simjoin_find(L, &x, d), heNOTFOUND);
    EXPECT_EQ(d, 1);  // untouched
    hash_bucket::join_delete_list(L);
  }
}

// ------------------------------------------------------------ whole indexes

struct JoinCase {
  const char* name;
  int data;  // 0 vectors, 1 words, 2 URL sets
  T_DISTANCE mu;
  int n;
  // Whether the design separates the data: the URL sets of the generator
  // lie at distance 1 from most pivots, so nearly all of them land in the
  // exclusion bucket and nothing can be pruned there.
  bool prunes;
};

dataset data_of(int which, int n) {
  switch (which) {
    case 0:
      return mhtest::clustered_vectors(11, n);
    case 1:
      return mhtest::words(12, n);
    default:
      return mhtest::url_sets(13, n);
  }
}

class IndexJoins : public testing::TestWithParam<JoinCase> {
 protected:
  void SetUp() override {
    d = data_of(GetParam().data, GetParam().n);
    d.install();
    count_hook_calls();
  }
  void TearDown() override {
    orvix = nullptr;
    dist_func = counted_hook;
  }
  dataset d;
  mhtest::TempDir dir;
};

// mu = 2*rho and eps = mu: both window joins are complete. Three levels of
// two partitions, 512-byte pages.
TEST_P(IndexJoins, EveryJoinMatchesANestedLoop) {
  const T_DISTANCE mu = GetParam().mu;
  Design g = design_for(d, d.objects, 3, 2, mu / 2, mu);
  std::unique_ptr<hash_hash> ix = build(g, dir.path(), "all", d.objects);
  std::vector<pair_t> want = self_pairs(d, d.objects, mu);
  ASSERT_GT(want.size(), 100u) << "too few pairs to show anything";
  auto copies = copies_of(ix.get());

  join_run w = run_join(mu, false, [&](auto* q) { return ix->simjoin(q, 1); });
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(unordered(w.pairs), want);
  for (const pair_t& p : w.pairs)
    ASSERT_TRUE(earlier_in_a_bucket(copies, p.first, p.second));
  EXPECT_EQ(w.hook_calls, (unsigned long long)join_stats::anchor(ix.get()));
  long long naive = (long long)d.objects.size() * (d.objects.size() - 1) / 2;
  if (GetParam().prunes) {
    EXPECT_LT(join_stats::anchor(ix.get()), naive / 4);
  }
  EXPECT_LE(join_stats::pivot(ix.get()), join_stats::window(ix.get()));
  EXPECT_LE(join_stats::window(ix.get()), join_stats::all(ix.get()));
  EXPECT_EQ(run_join(mu, true, [&](auto* q) { return ix->simjoin(q, 1); }).size,
            (long)want.size());

  join_run r =
      run_join(mu, false, [&](auto* q) { return ix->simjoin_range(q, 1); });
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(unordered(r.pairs), want);
  for (const pair_t& p : r.pairs)
    ASSERT_TRUE(stored_before(copies, p.first, p.second));
  EXPECT_EQ(
      run_join(mu, true, [&](auto* q) { return ix->simjoin_range(q, 1); }).size,
      (long)want.size());

  // Two indexes of the same design sharing a third of their objects.
  size_t n = d.objects.size();
  std::vector<std::string> r0(d.objects.begin(), d.objects.begin() + 2 * n / 3);
  std::vector<std::string> r1(d.objects.begin() + n / 3, d.objects.end());
  ix.reset();
  std::unique_ptr<hash_hash> a = build(g, dir.path(), "r0", r0);
  std::unique_ptr<hash_hash> b = build(g, dir.path(), "r1", r1);
  std::vector<pair_t> want_cross = cross_pairs(d, r0, r1, mu);
  hash_hash_abs* both[2] = {a.get(), b.get()};
  for (hash_hash* on : {a.get(), b.get()}) {
    orvix = on;
    join_run x = run_join(
        mu, false, [&](auto* q) { return on->index_join(q, both, 2, 1); });
    ASSERT_EQ(x.rc, 0);
    EXPECT_EQ(sorted(x.pairs), want_cross);  // the object of r0 always first
    EXPECT_EQ(x.hook_calls, (unsigned long long)join_stats::anchor(on));
    if (GetParam().prunes) {
      EXPECT_LT(join_stats::anchor(on), (long long)(r0.size() * r1.size() / 4));
    }
    EXPECT_EQ(run_join(mu, true,
                       [&](auto* q) { return on->index_join(q, both, 2, 1); })
                  .size,
              (long)want_cross.size());
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, IndexJoins,
                         testing::Values(JoinCase{"Vectors", 0, 8, 600, true},
                                         JoinCase{"WordsMu1", 1, 1, 600, true},
                                         JoinCase{"WordsMu2", 1, 2, 600, true},
                                         JoinCase{"Urls", 2, 0.5f, 300, false}),
                         [](const testing::TestParamInfo<JoinCase>& i) {
                           return std::string(i.param.name);
                         });

// Outside mu <= 2*rho and eps >= mu two objects within mu may lie in
// different buckets at every level: the window join then reports exactly the
// pairs whose objects share a bucket (with disjoint colour sets there, which
// the first shared bucket always gives) and misses the others; the range
// join still finds every pair.
TEST(BrokenConditions, TheWindowJoinMissesExactlyThePairsThatNeverMeet) {
  dataset d = mhtest::clustered_vectors(11, 600);
  d.objects = deduplicated(d.objects);
  d.install();
  const T_DISTANCE mu = 8;
  struct {
    const char* name;
    T_DISTANCE rho, eps;
  } rows[] = {{"mu > 2 rho", 1, 8}, {"eps < mu", 4, 0}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    mhtest::TempDir dir;
    Design g = design_for(d, d.objects, 3, 2, row.rho, row.eps);
    std::unique_ptr<hash_hash> ix = build(g, dir.path(), "ix", d.objects);
    std::vector<pair_t> all = self_pairs(d, d.objects, mu);

    std::set<pair_t> meet;
    std::vector<std::vector<stored_copy>> by_bucket(
        buckets_of(ix.get()).size());
    for (auto& c : copies_of(ix.get()))
      by_bucket[(size_t)c.second.bucket].push_back(c.second);
    for (auto& bucket : by_bucket)
      for (auto& x : bucket)
        for (auto& y : bucket)
          if (x.bytes < y.bytes && (x.colours & y.colours) == 0 &&
              d.distance(x.bytes, y.bytes) <= mu)
            meet.insert({x.bytes, y.bytes});
    std::vector<pair_t> want(meet.begin(), meet.end());

    join_run w =
        run_join(mu, false, [&](auto* q) { return ix->simjoin(q, 1); });
    EXPECT_EQ(unordered(w.pairs), want);
    EXPECT_LT(want.size(), all.size()) << "nothing missed: no fault shown";
    EXPECT_GT(want.size(), 0u);
    join_run r =
        run_join(mu, false, [&](auto* q) { return ix->simjoin_range(q, 1); });
    EXPECT_EQ(unordered(r.pairs), all);
    orvix = nullptr;
  }
}

// The letter sequences' weighted edit distance breaks the triangle
// inequality: d(A,N) = 2 and d(N,H) = 1, but d(A,H) = 4. A bound through N,
// d(A,N) + d(N,H) = 3, then "proves" the pair (A, H) within mu = 3, whether
// N is a pivot (the pivot check) or the anchor object (the anchor check).
// The distance does not declare the inequality, so no join may accept a
// pair that way: each join gives the nested loop's pairs, (A, H) never.
// One level of one ball partition around pivot 0; every object's distance
// to it lies within rho of dm, so all go to the exclusion bucket.
TEST(NonMetricDistance, NoJoinAcceptsAPairByABound) {
  dataset d{
      "sequences", dist_func_dna, print_obj_func_text, read_obj_func_text, 0,
      {}};
  d.install();
  dist_error_func = dist_error_exact;
  ASSERT_FALSE(dist_triangle_inequality);
  struct row {
    const char* name;
    const char* pivot;
    T_DISTANCE dm;
    std::vector<const char*> objects;  // in insertion order
  } rows[] = {
      // The pivot decides: |2 - 1| <= 3, and 2 + 1 <= 3 accepts.
      {"pivot N", "N", 1.5f, {"A", "N", "H"}},
      // W is at 6 from all three, so the pivot decides nothing; the window
      // holds them in one key and N, the anchor, accepts (A, H).
      {"anchor N", "W", 6, {"H", "N", "A"}},
      {"anchor N, other order", "W", 6, {"A", "N", "H"}},
  };
  const T_DISTANCE mu = 3;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mhtest::TempDir dir;
    std::vector<std::string> objs;
    for (const char* o : r.objects) objs.push_back(text(o));
    Design g;
    g.d = &d;
    g.levels = 1;
    g.per_level = 1;
    g.rho = 2;
    g.eps = 3;
    g.pivots = {text(r.pivot)};
    g.dm = {r.dm};
    std::unique_ptr<hash_hash> ix = build(g, dir.path(), "ix", objs);
    ASSERT_EQ(ix->get_excl_bucket()->get_number_of_objects(-1),
              (long)objs.size());
    std::vector<pair_t> want = self_pairs(d, objs, mu);
    ASSERT_EQ(want.size(), 2u);  // (A, N) and (N, H)
    join_run w =
        run_join(mu, false, [&](auto* q) { return ix->simjoin(q, 1); });
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(unordered(w.pairs), want) << "window join";
    join_run rj =
        run_join(mu, false, [&](auto* q) { return ix->simjoin_range(q, 1); });
    ASSERT_EQ(rj.rc, 0);
    EXPECT_EQ(unordered(rj.pairs), want) << "range join";
    ix.reset();

    // Across two indexes: A alone in one, N and H in the other, and the
    // other way round, so that A and H are in different relations.
    for (int split : {1, 2}) {
      SCOPED_TRACE(split);
      std::vector<std::string> r0, r1;
      for (const std::string& o : objs)
        ((o == text("A")) == (split == 1) ? r0 : r1).push_back(o);
      std::unique_ptr<hash_hash> a = build(g, dir.path(), "r0", r0);
      std::unique_ptr<hash_hash> b = build(g, dir.path(), "r1", r1);
      hash_hash_abs* both[2] = {a.get(), b.get()};
      orvix = a.get();
      join_run x = run_join(
          mu, false, [&](auto* q) { return a->index_join(q, both, 2, 1); });
      ASSERT_EQ(x.rc, 0);
      EXPECT_EQ(sorted(x.pairs), cross_pairs(d, r0, r1, mu)) << "two indexes";
    }
    orvix = nullptr;
  }
  dist_error_func = nullptr;
}

// Angles at mu = rho = eps = 0: two vectors of one direction are at 0, but
// their angles to a pivot may differ by a unit in the last place. With dm
// at the smaller one, insertion puts them into the two buckets of the
// partition; only the overlay areas' reach of the rounding brings them
// together again (the exclusion bucket holds a copy of each). The window
// join must then give the nested loop's pairs, as the range join does.
dataset angular(std::vector<std::vector<float>> vs) {
  dataset d{"angles",
            dist_func_angular_float_vector,
            print_obj_func_float_vector,
            read_obj_func_angular_vector,
            3,
            {}};
  for (const auto& v : vs)
    d.objects.emplace_back((const char*)v.data(), 4 * v.size());
  return d;
}

class ZeroAngles : public testing::Test {
 protected:
  void SetUp() override {
    d.install();
    dist_error_func = dist_error_angular;
  }
  void TearDown() override {
    orvix = nullptr;
    dist_error_func = nullptr;
  }
  // Every join of `objs` (and of its two halves, as two indexes) at mu 0
  // against the nested loop.
  void expect_every_join_exact(const Design& g,
                               const std::vector<std::string>& objs) {
    mhtest::TempDir dir;
    std::unique_ptr<hash_hash> ix = build(g, dir.path(), "ix", objs);
    std::vector<pair_t> want = self_pairs(d, objs, 0);
    ASSERT_FALSE(want.empty());
    join_run w = run_join(0, false, [&](auto* q) { return ix->simjoin(q, 1); });
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(unordered(w.pairs), want) << "window join";
    join_run r =
        run_join(0, false, [&](auto* q) { return ix->simjoin_range(q, 1); });
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(unordered(r.pairs), want) << "range join";
    ix.reset();
    std::vector<std::string> r0, r1;
    for (size_t i = 0; i < objs.size(); i++)
      (i % 2 == 0 ? r0 : r1).push_back(objs[i]);
    std::unique_ptr<hash_hash> a = build(g, dir.path(), "r0", r0);
    std::unique_ptr<hash_hash> b = build(g, dir.path(), "r1", r1);
    hash_hash_abs* both[2] = {a.get(), b.get()};
    orvix = a.get();
    join_run x = run_join(
        0, false, [&](auto* q) { return a->index_join(q, both, 2, 1); });
    ASSERT_EQ(x.rc, 0);
    EXPECT_EQ(sorted(x.pairs), cross_pairs(d, r0, r1, 0)) << "two indexes";
  }
  dataset d = angular({});
};

TEST_F(ZeroAngles, APairAUnitApartFromThePivotIsJoined) {
  // w is twice v but for its last component, a unit above 2 * 0.961.
  d = angular({{0.123f, 0.248f, 0.961f}, {0.246f, 0.496f, 1.92200017f}});
  d.install();
  const float pivot[3] = {0.605f, 0.756f, 0.681f};
  const std::string p((const char*)pivot, sizeof pivot);
  const std::string &v = d.objects[0], &w = d.objects[1];
  ASSERT_EQ(d.distance(v, w), 0.0f);
  const float dv = d.distance(v, p), dw = d.distance(w, p);
  ASSERT_EQ(dw, std::nextafter(dv, 4.0f));
  Design g;
  g.d = &d;
  g.levels = 1;
  g.per_level = 1;
  g.pivots = {p};
  g.dm = {dv};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<std::string> objs = {v, w};
    if (reversed) std::swap(objs[0], objs[1]);
    expect_every_join_exact(g, objs);
  }
}

// Directions of three-decimal vectors, each taken at seven lengths (210
// objects): the multiples round, so the angles between them come out as 0
// or as a few units, and their angles to a pivot differ by units in the
// last place. Each of the level's two balls is cut at the smallest angle
// from its pivot of a direction whose lengths lie at 0 from each other but
// at different angles from the pivot, so such pairs straddle its border.
TEST_F(ZeroAngles, ManyDirectionsAtManyLengths) {
  std::mt19937 rng(20270103);
  std::uniform_int_distribution<int> coord(-999, 999);
  auto random_vector = [&] {
    std::vector<float> v(3);
    for (float& x : v) x = (float)coord(rng) / 1000;
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) v[0] = 1;
    return v;
  };
  std::vector<std::vector<float>> vs;
  const float lengths[] = {1, 1.5f, 3, 7, 0.1f, 0.3f, 11};
  for (int dir = 0; dir < 30; dir++) {
    std::vector<float> base = random_vector();
    for (float k : lengths)
      vs.push_back({base[0] * k, base[1] * k, base[2] * k});
  }
  d = angular(vs);
  d.install();
  Design g;
  g.d = &d;
  g.levels = 1;
  g.per_level = 2;
  size_t dir = 0;
  while (g.pivots.size() < 2) {
    std::vector<float> pv = random_vector();
    std::string p((const char*)pv.data(), 12);
    for (; dir < 30; dir++) {
      float lowest = FLT_MAX;
      bool straddles = false;
      for (size_t i = dir * 7; i < dir * 7 + 7; i++) {
        lowest = std::min(lowest, d.distance(p, d.objects[i]));
        for (size_t j = dir * 7; j < i; j++)
          straddles |=
              d.distance(d.objects[i], d.objects[j]) == 0 &&
              d.distance(p, d.objects[i]) != d.distance(p, d.objects[j]);
      }
      if (straddles) {
        g.pivots.push_back(p);
        g.dm.push_back(lowest);
        dir++;
        break;
      }
    }
    ASSERT_LT(dir, 30u) << "too few directions straddle a border";
  }
  expect_every_join_exact(g, d.objects);
}

// The overlay areas at eps 0 are the rounding alone, for a metric that is
// not exact: an exact one stores no copies there, so its layout stays as it
// was. Words under the edit distance, each ball cut at the median (objects
// lie at exactly dm): declared exact, no copies; declared with the
// default's rounding, the objects at dm are copied on.
TEST(ZeroEps, OnlyAMetricThatIsNotExactStoresCopies) {
  dataset d = mhtest::words(12, 300);
  d.install();
  for (p_dist_error_func error : {dist_error_exact, dist_error_default}) {
    SCOPED_TRACE(error == dist_error_exact ? "exact" : "not exact");
    dist_error_func = error;
    mhtest::TempDir dir;
    Design g = design_for(d, d.objects, 3, 2, 0, 0);
    std::unique_ptr<hash_hash> ix = build(g, dir.path(), "ix", d.objects);
    long copies = 0;
    for (auto& c : copies_of(ix.get())) copies += c.second.colours != 0;
    if (error == dist_error_exact)
      EXPECT_EQ(copies, 0);
    else
      EXPECT_GT(copies, 0);
    join_run w = run_join(0, false, [&](auto* q) { return ix->simjoin(q, 1); });
    EXPECT_EQ(unordered(w.pairs), self_pairs(d, d.objects, 0));
    orvix = nullptr;
  }
  dist_error_func = nullptr;
}

// ------------------------------------------------------------ two indexes

// One-component vectors under L1 with the only pivot at 0: an object's key
// is its value, exactly.
class TwoIndexes : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L1_float_vector;
    dist_triangle_inequality = true;
    count_hook_calls();
  }
  void TearDown() override {
    orvix = nullptr;
    dist_func = counted_hook;
    dist_triangle_inequality = false;
  }
  // One level of one ball partition (dm 5, rho 1): every value below 2
  // lies deep inside bucket 0.
  std::unique_ptr<hash_hash> make(const std::string& name,
                                  const std::vector<float>& values,
                                  T_DISTANCE eps = 2, int levels = 1,
                                  T_DISTANCE dm = 5, unsigned long page = 256) {
    std::unique_ptr<hash_hash> ix(new hash_hash(dir.file(name + ".idx").c_str(),
                                                dir.file(name + ".db").c_str(),
                                                page, levels, 1, 1, eps));
    orvix = ix.get();
    float* p = (float*)malloc(4);
    *p = 0;
    ix->init_ref_object(0, new hash_object(p, 4, 1));
    for (int l = 0; l < levels; l++) {
      hash_split_function* f = new hash_split_function();
      if (l == 0) f->add_function(new hash_vpsbinsplit_function(0, dm));
      ix->init_level(l, (unsigned)f->get_buckets_count(), f, 0);
    }
    ix->init_level(levels, 0, nullptr, 0);
    for (float v : values) {
      hash_object o(&v, 4, 1);
      EXPECT_EQ(ix->insert_object(&o), 0);
    }
    return ix;
  }
  mhtest::TempDir dir;
};

// (k - mu) + mu in single precision is not always k: with mu 2 it rounds
// 0.01 down, and other keys up. A shared object whose key rounds down must
// still pair with its copy in the other index (distance 0), and an object
// just above a key that rounds up must not be examined twice. Relation 1
// starts lower (0.001), so the relation-0 copy of 0.01 comes up too: the
// equal-key rule must then recognise its twin by the key itself, or the
// pair is examined a second time.
TEST_F(TwoIndexes, KeysThatRoundAreJoinedExactlyOnce) {
  const float mu = 2;
  auto round_trip = [&](float k) {
    volatile float low = k - mu;
    volatile float back = low + mu;
    return (float)back;
  };
  float down = 0.01f;
  ASSERT_LT(round_trip(down), down);
  float up = 0;
  for (float k = 0.011f; up == 0 && k < 1; k += 0.0013f)
    if (round_trip(k) > nextafterf(k, 1)) up = k;
  ASSERT_NE(up, 0.0f);
  float above = nextafterf(up, 1);

  std::vector<float> v0 = {down, up, 0.5f, 1.5f};
  std::vector<float> v1 = {0.001f, down, above, 0.5f, 1.9f};
  auto a = make("r0", v0);
  auto b = make("r1", v1);
  orvix = a.get();
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x = run_join(mu, false,
                        [&](auto* q) { return a->index_join(q, both, 2, 1); });
  std::vector<pair_t> want;
  for (float p : v0)
    for (float q : v1) want.emplace_back(vec1(p), vec1(q));  // all within 2
  EXPECT_EQ(sorted(x.pairs), sorted(want));
}

TEST_F(TwoIndexes, EqualKeysAndOrientation) {
  // x (key 1) and x2 (key 4) in relation 0, y (key 2) in relation 1.
  auto a = make("r0", {1, 4}, 0);
  auto b = make("r1", {2}, 0);
  orvix = b.get();  // the join may run on either index
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x = run_join(10, false,
                        [&](auto* q) { return b->index_join(q, both, 2, 1); });
  EXPECT_EQ(sorted(x.pairs), sorted({{vec1(1), vec1(2)}, {vec1(4), vec1(2)}}));
  // Running it again without reset accumulates pairs and counters.
  long long all = join_stats::all(b.get());
  hash_join_query_object q(10);
  printed([&] {
    b->index_join(&q, both, 2, 0);
    b->index_join(&q, both, 2, 0);
  });
  EXPECT_EQ(q.get_answer_size(), 4);
  EXPECT_EQ(join_stats::all(b.get()), 3 * all);
}

// Relation 0 holds 0, 3, 8 and relation 1 holds 4, 9, mu 6. When 9 comes up
// the lower iterator is set back to relation 0's mark (0) and the shrink
// walks to 3: the mark is delivered once, so the window recorded for that
// pass counts 3 objects, as for the pass of 8. The pairs are found upper
// object by upper object in key order (4, 8, 9), each scan in key order, and
// the answer holds them newest first.
TEST_F(TwoIndexes, TheLowerEndIsSetBackToItsMarkOnce) {
  auto a = make("r0", {0, 3, 8}, 2, 1, 100);  // one ball holds everything
  auto b = make("r1", {4, 9}, 2, 1, 100);
  orvix = a.get();
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x =
      run_join(6, false, [&](auto* q) { return a->index_join(q, both, 2, 1); });
  EXPECT_EQ(x.pairs, std::vector<pair_t>({{vec1(8), vec1(9)},
                                          {vec1(3), vec1(9)},
                                          {vec1(8), vec1(4)},
                                          {vec1(3), vec1(4)},
                                          {vec1(0), vec1(4)}}));
  std::string report =
      mhtest::printed([&](FILE* f) { a->print_simjoin_stats(f, nullptr, 1); });
  EXPECT_NE(report.find(window_lists("2,3,3", "1,1,1")), std::string::npos)
      << report;
}

// A bucket group worked by hand, one object per block (48-byte pages):
// relation 0 holds 100 and 102.5, relation 1 holds 102 and 102.5, mu 1.5;
// the pivot (0) decides no pair of a window. Merged order 100, 102 (r1),
// 102.5 (r0), 102.5 (r1); the upper iterator enters relation 0's second
// block before it delivers 102, so the first window counts two blocks.
// - 102 (r1) up: the lower end leaves 100, entering both second blocks on
//   the way (one counted for its last step): (1, 1). 102 anchors; its window
//   is empty.
// - 102.5 (r0) up, entering relation 1's second block: (2, 2). The lower end
//   is set back to 102: (102, 102.5) is computed with the anchor; 102.5 (r1)
//   has the upper key and a higher relation and waits for its own pass. One
//   distance each in Lup and Lanchor: the anchor stays.
// - 102.5 (r1) up: (3, 2). The pair with 102.5 (r0) is examined (equal keys,
//   relation 0 below) and accepted by the anchor: d(102, 102.5 r1) is
//   computed there, in the anchor check of relation 1's bucket, and 1.5 >=
//   0.5 + 0.5.
TEST_F(TwoIndexes, ABucketGroupWorkedByHand) {
  auto a = make("r0", {100, 102.5f}, 2, 1, 1000, 48);
  auto b = make("r1", {102, 102.5f}, 2, 1, 1000, 48);
  orvix = a.get();
  hash_bucket* b0 = a->get_bucket(0, 0);
  hash_bucket* b1 = b->get_bucket(0, 0);
  ASSERT_EQ(b0->get_number_of_blocks(), 2);
  ASSERT_EQ(b1->get_number_of_blocks(), 2);
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x = run_join(1.5f, false,
                        [&](auto* q) { return a->index_join(q, both, 2, 1); });
  EXPECT_EQ(x.pairs, std::vector<pair_t>({{vec1(102.5f), vec1(102.5f)},
                                          {vec1(102.5f), vec1(102)}}));
  join_stats st(a.get());
  EXPECT_EQ(std::make_tuple(st.all_, st.window_, st.pivot_, st.anchor_),
            std::make_tuple(4LL, 2LL, 2LL, 2LL));
  EXPECT_EQ(x.hook_calls, 2u);
  // The bucket counters of relation 0's bucket count the group; the anchor
  // distance lands in the bucket of the upper object's relation.
  typedef std::tuple<long long, long long, long long, long long> access;
  auto values = [](hash_bucket* bk) {
    access v;
    bk->get_access_values(std::get<0>(v), std::get<1>(v), std::get<2>(v),
                          std::get<3>(v));
    return v;
  };
  EXPECT_EQ(values(b0), access(1, 2, 1, 4));
  EXPECT_EQ(values(b1), access(0, 0, 1, 0));
  const std::string bs6(6, '\b');
  EXPECT_EQ(x.out, " 0.0%" + bucket_progress(1, 4) + bs6 + " 50.0%" + bs6 +
                       "100.0%" + bs6 + "100.0%\n");
  std::string report =
      mhtest::printed([&](FILE* f) { a->print_simjoin_stats(f, nullptr, 1); });
  EXPECT_NE(report.find(window_lists("2,3", "2,2")), std::string::npos)
      << report;
}

// Random pairs of one-group indexes (one ball holds everything) against
// brute force: values from -4 to 4 in steps of 0.5, so that keys |v| tie
// often, within and across the relations, and objects of equal key may lie
// 8 apart; pages of one, two or many objects; mu from 0 to 4. The upper
// iterator visits the objects in key order, relation 0 first among equal
// keys; an upper object y is paired with the objects x of the other
// relation, in their bucket's order, with key(y) - mu <= key(x) <= key(y),
// leaving equal keys to a relation-1 upper object. The pairs within mu of
// that visit, relation 0 first, are the answer and all cross pairs within
// mu; the counters but the anchor's follow from the visit.
TEST_F(TwoIndexes, RandomBucketGroupsAgainstBruteForce) {
  std::mt19937 rng(15);
  const unsigned long pages[] = {48, 64, 256};
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<float> v[2];
    for (auto& rel : v) {
      int n = (int)(rng() % 7);
      for (int i = 0; i < n; i++) rel.push_back((float)(rng() % 17) / 2 - 4);
    }
    const T_DISTANCE mu = (float)(rng() % 9) / 2;
    unsigned long page = pages[rng() % 3];
    std::string id = std::to_string(round);
    std::unique_ptr<hash_hash> ix[2] = {make("a" + id, v[0], 2, 1, 1000, page),
                                        make("b" + id, v[1], 2, 1, 1000, page)};
    orvix = ix[0].get();
    hash_bucket* bk[2] = {ix[0]->get_bucket(0, 0), ix[1]->get_bucket(0, 0)};
    std::vector<seq_obj> s[2];
    for (int r = 0; r < 2; r++) {
      s[r] = sequence_of(bk[r], ix[r]->get_db(), 1);
      ASSERT_EQ(s[r].size(), v[r].size());
    }

    // (key, relation, place): the upper iterator's order.
    std::vector<std::tuple<T_DISTANCE, int, size_t>> order;
    for (int r = 0; r < 2; r++)
      for (size_t i = 0; i < s[r].size(); i++)
        order.emplace_back(s[r][i].key, r, i);
    std::sort(order.begin(), order.end());
    std::vector<pair_t> visited;
    long long window = 0, pivot = 0;
    for (auto& [key, u, j] : order) {
      const seq_obj& y = s[u][j];
      for (const seq_obj& x : s[1 - u]) {
        if (below_window(x.key, key, mu, 4) || x.key > key ||
            (x.key == key && u == 0))
          continue;
        window++;
        if (pivot_verdict(x, y, mu) == heCHECK) pivot++;
        float dx, dy;
        memcpy(&dx, x.bytes.data(), 4);
        memcpy(&dy, y.bytes.data(), 4);
        if (std::fabs(dx - dy) <= mu)
          visited.push_back(u == 1 ? pair_t(x.bytes, y.bytes)
                                   : pair_t(y.bytes, x.bytes));
      }
    }
    std::vector<pair_t> within;
    for (float x : v[0])
      for (float y : v[1])
        if (std::fabs(x - y) <= mu) within.emplace_back(vec1(x), vec1(y));
    ASSERT_EQ(sorted(visited), sorted(within)) << "the oracle's visit";

    hash_hash_abs* both[2] = {ix[0].get(), ix[1].get()};
    join_run x = run_join(
        mu, false, [&](auto* q) { return ix[0]->index_join(q, both, 2, 1); });
    std::reverse(visited.begin(), visited.end());  // the answer: newest first
    EXPECT_EQ(x.pairs, visited);
    long long n0 = (long long)v[0].size(), n1 = (long long)v[1].size();
    join_stats st(ix[0].get());
    EXPECT_EQ(st.all_, n0 * n1);
    EXPECT_EQ(st.window_, window);
    EXPECT_EQ(st.pivot_, pivot);
    EXPECT_EQ(st.anchor_, (long long)x.hook_calls);
    EXPECT_LE(st.anchor_, 3 * pivot);
    long long acc[2][4];
    for (int r = 0; r < 2; r++)
      bk[r]->get_access_values(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
    EXPECT_EQ(acc[0][0], window > 0 ? 1 : 0);
    // The window's pairs under their own count; the outer bucket's blocks
    // each once when the window put a pair to the filters.
    EXPECT_EQ(*bk[0]->get_candidate_pairs(), window);
    EXPECT_EQ(acc[0][1], window > 0 ? bk[0]->get_number_of_blocks() : 0);
    EXPECT_EQ(acc[0][2] + acc[1][2], st.anchor_);
    EXPECT_EQ(acc[0][3], n0 * n1);
    EXPECT_EQ(acc[1][0] + acc[1][1] + acc[1][3], 0);
  }
}

// An object whose key is the largest finite distance still competes in the
// merged order after the other relation is exhausted.
TEST_F(TwoIndexes, AnObjectAtTheLargestKeyIsJoined) {
  const float big = 3.40282347e+38f;
  auto a = make("r0", {1}, 2, 1, big);  // one ball holding everything
  auto b = make("r1", {big}, 2, 1, big);
  orvix = a.get();
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x = run_join(big, false,
                        [&](auto* q) { return a->index_join(q, both, 2, 1); });
  EXPECT_EQ(x.pairs, std::vector<pair_t>({{vec1(1), vec1(big)}}));
}

// A page that cannot be read stops every join with 48, never the process:
// the report names the page and the reason, and with the fault gone the same
// join gives the nested loop's pairs.
TEST_F(TwoIndexes, APageThatCannotBeReadStopsTheJoin) {
  auto a = make("r0", {1, 1.5f});
  auto b = make("r1", {1.2f});
  ASSERT_EQ(a->save(), 0);
  hash_hash_abs* both[2] = {nullptr, b.get()};
  const std::vector<pair_t> self = {{vec1(1), vec1(1.5f)}};
  const std::vector<pair_t> cross = {{vec1(1), vec1(1.2f)},
                                     {vec1(1.5f), vec1(1.2f)}};
  struct {
    const char* what;
    std::function<rc_t(hash_join_query_object*)> join;
    const std::vector<pair_t>& want;
  } joins[] = {
      {"simjoin", [&](auto* q) { return a->simjoin(q, 1); }, self},
      {"simjoin_range", [&](auto* q) { return a->simjoin_range(q, 1); }, self},
      {"index_join", [&](auto* q) { return a->index_join(q, both, 2, 1); },
       cross},
  };
  for (auto& j : joins) {
    SCOPED_TRACE(j.what);
    // Freshly loaded: the first pin of a join reads from the file.
    a.reset();
    a.reset(new hash_hash(dir.file("r0.idx").c_str(), dir.file("r0.db").c_str(),
                          256, 0, 0, 0, 0));
    orvix = a.get();
    ASSERT_EQ(a->load(), 0);
    both[0] = a.get();
    hash_clear_io_errno();
    gist_io::fail_call(1, gist_io::fault::no_space);  // the first page's read
    join_run r = run_join(1, false, j.join);
    gist_io::clear_fault();
    EXPECT_EQ(r.rc, heFILEERROR);
    const gist_file::fault_report& f = a->get_db()->first_fault();
    EXPECT_EQ(f.kind, gist_file::fault_report::io);
    EXPECT_EQ(f.page, 1u);
    EXPECT_EQ(f.err, ENOSPC);
    EXPECT_EQ(hash_last_io_errno(), ENOSPC);
    EXPECT_EQ(r.out.substr(r.out.size() - 1), "\n");  // the progress ends
    a->get_db()->clear_faults();
    join_run again = run_join(1, false, j.join);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(sorted(again.pairs), sorted(j.want));
    EXPECT_EQ(a->get_db()->first_fault().kind, gist_file::fault_report::none);
  }
}

// ------------------------------------------------------------ damaged files

// How a data file goes wrong behind the index's back, at page `page`, which
// every join must read.
struct Damage {
  const char* name;
  const char* tag;  // for the test's name
  bool checksums;   // checking on, with the table of the intact file
  gist_file::fault_report::kind_t reported;
  std::function<void(const std::string& db, unsigned long P, shpid_t page)>
      apply;
};

void overwrite(const std::string& path, off_t at, const void* bytes, size_t n) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, n, at), (ssize_t)n);
  ::close(fd);
}

const Damage kDamages[] = {
    // The layout stays sound: without checksums the join would compute with
    // the wrong bytes and succeed.
    {"a flipped byte of an object, checksums on", "FlippedByteChecksummed",
     true, gist_file::fault_report::checksum,
     [](const std::string& db, unsigned long P, shpid_t page) {
       char c = 0;
       int fd = ::open(db.c_str(), O_RDONLY);
       ASSERT_EQ(pread(fd, &c, 1, (off_t)(page * P + 9)), 1);
       ::close(fd);
       c ^= 0x40;
       overwrite(db, (off_t)(page * P + 9), &c, 1);
     }},
    {"a count the page cannot hold", "CountTooLarge", false,
     gist_file::fault_report::damaged,
     [](const std::string& db, unsigned long P, shpid_t page) {
       int64_t huge = (int64_t)1 << 40;
       overwrite(db, (off_t)((page + 1) * P - 8), &huge, 8);
     }},
    {"the file cut short at the page", "CutShort", false,
     gist_file::fault_report::past_end,
     [](const std::string& db, unsigned long P, shpid_t page) {
       ASSERT_EQ(truncate(db.c_str(), (off_t)(page * P)), 0);
     }},
};

class DamagedJoins : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    d = mhtest::clustered_vectors(17, 400);
    d.objects = deduplicated(d.objects);
    d.install();
  }
  void TearDown() override { orvix = nullptr; }
  dataset d;
  mhtest::TempDir dir;
};

// On the intact files the three joins give the nested loop's pairs; once a
// page that each of them must read is damaged, each returns 48 and the data
// file's report says what is wrong with which page, never a partial answer
// with 0 and never an abort.
TEST_P(DamagedJoins, FailCleanlyWhereTheIntactFilesGiveTheNestedLoop) {
  const Damage& damage = kDamages[GetParam()];
  const T_DISTANCE mu = 10;
  Design g = design_for(d, d.objects, 2, 2, mu / 2, mu);
  g.page_size = 256;
  size_t n = d.objects.size();
  std::vector<std::string> r0(d.objects.begin(), d.objects.begin() + n / 2);
  std::vector<std::string> r1(d.objects.begin() + n / 4, d.objects.end());
  std::unique_ptr<hash_hash> b = build(g, dir.path(), "r1", r1);
  std::unique_ptr<hash_hash> a = build(g, dir.path(), "r0", r0);
  ASSERT_EQ(a->get_db()->compute_checksums(), 0);

  std::vector<pair_t> want_self = self_pairs(d, r0, mu);
  std::vector<pair_t> want_cross = cross_pairs(d, r0, r1, mu);
  hash_hash_abs* both[2] = {a.get(), b.get()};
  auto joins = [&]() {
    return std::vector<std::function<rc_t(hash_join_query_object*)>>{
        [&](auto* q) { return a->simjoin(q, 1); },
        [&](auto* q) { return a->simjoin_range(q, 1); },
        [&](auto* q) { return a->index_join(q, both, 2, 1); }};
  };
  for (size_t k = 0; k < 3; k++) {
    join_run r = run_join(mu, false, joins()[k]);
    ASSERT_EQ(r.rc, 0) << k;
    if (k == 2)
      EXPECT_EQ(sorted(r.pairs), want_cross);
    else
      EXPECT_EQ(unordered(r.pairs), want_self) << k;
  }
  ASSERT_GT(want_self.size(), 20u);

  // An object of r0 stored once, with a neighbour within mu in r0: the
  // window join must load it, and so must the join with r1, which holds it
  // too (its twin at distance 0).
  auto copies = copies_of(a.get());
  shpid_t page = 0;
  for (const pair_t& p : want_self)
    if (copies.count(p.first) == 1 &&
        std::find(r1.begin(), r1.end(), p.first) != r1.end()) {
      page = copies.find(p.first)->second.page;
      break;
    }
  ASSERT_NE(page, 0u);
  ASSERT_EQ(a->save(), 0);
  ASSERT_EQ(a->get_db()->sync(), 0);
  std::vector<uint32_t> table = a->get_db()->checksums();
  a.reset();
  const unsigned long P = g.page_size;
  damage.apply(dir.file("r0.db"), P, page);

  for (size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    a.reset(new hash_hash(dir.file("r0.idx").c_str(), dir.file("r0.db").c_str(),
                          P, 0, 0, 0, 0));
    orvix = a.get();
    ASSERT_EQ(a->load(), 0);
    if (damage.checksums) {
      ASSERT_EQ(a->get_db()->set_checksums(table), 0);
    }
    both[0] = a.get();
    join_run r = run_join(mu, false, joins()[k]);
    EXPECT_EQ(r.rc, heFILEERROR);
    const gist_file::fault_report& f = a->get_db()->first_fault();
    EXPECT_EQ(f.kind, damage.reported);
    if (damage.reported == gist_file::fault_report::past_end)
      EXPECT_GE(f.page, page);
    else
      EXPECT_EQ(f.page, page);
    EXPECT_NE(gist_file::describe(f).find("page " + std::to_string(f.page)),
              std::string::npos);
    a.reset();  // nothing changed, nothing to save
    orvix = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedJoins, testing::Range(0, 3),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(kDamages[i.param].tag);
                         });

// Pins a choice: the anchor is dropped once its key falls below the window.
// Relation 0 holds p (key 100) and r (key 110), relation 1 q (key 100.5)
// and s (key 110.5), all 2-component points away from the pivot so that it
// decides nothing; mu 1. q anchors while (p, q) is computed; when r comes
// up, q's key lies below 110 - 1 and r takes over, so (r, s) is computed
// at once instead of after two distances to q: two distances in all.
TEST(AnchorChoice, AnAnchorLeftBehindIsDropped) {
  mhtest::TempDir dir;
  dist_func = dist_func_L2_float_vector;
  auto make = [&](const std::string& name, std::vector<std::string> objs) {
    // One level whose single ball (radius 1000) holds everything: the split
    // computes every key, and all objects share bucket 0.
    std::unique_ptr<hash_hash> ix(new hash_hash(dir.file(name + ".idx").c_str(),
                                                dir.file(name + ".db").c_str(),
                                                256, 1, 1, 0, 0));
    orvix = ix.get();
    float* p = (float*)malloc(8);
    p[0] = p[1] = 0;
    ix->init_ref_object(0, new hash_object(p, 8, 1));
    hash_split_function* f = new hash_split_function();
    f->add_function(new hash_vpsbinsplit_function(0, 1000));
    ix->init_level(0, 2, f, 0);
    ix->init_level(1, 0, nullptr, 0);
    for (std::string& o : objs) {
      hash_object h((void*)o.data(), 8, 1);
      EXPECT_EQ(ix->insert_object(&h), 0);
    }
    return ix;
  };
  auto a = make("r0", {vec2(100, 0), vec2(0, 110)});
  auto b = make("r1", {vec2(0, 100.5f), vec2(110.5f, 0)});
  orvix = a.get();
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x =
      run_join(1, false, [&](auto* q) { return a->index_join(q, both, 2, 1); });
  EXPECT_TRUE(x.pairs.empty());
  EXPECT_EQ(join_stats::window(a.get()), 2);
  EXPECT_EQ(join_stats::anchor(a.get()), 2);
  orvix = nullptr;
}

TEST_F(TwoIndexes, JoinsThatCannotBeMadeAreRefused) {
  auto a = make("r0", {1, 2});
  auto b = make("r1", {1.5f});
  auto shallow = make("r2", {1}, 2, 0);  // no levels
  orvix = a.get();
  hash_seq seq(dir.file("seq.db").c_str(), 256);
  hash_hash_abs* three[3] = {a.get(), b.get(), b.get()};
  hash_hash_abs* with_seq[2] = {a.get(), &seq};
  hash_hash_abs* with_shallow[2] = {a.get(), shallow.get()};
  hash_hash_abs* pair[2] = {a.get(), b.get()};
  struct {
    const char* what;
    std::function<rc_t(hash_join_query_object*)> join;
  } rows[] = {
      {"three relations",
       [&](auto* q) { return a->index_join(q, three, 3, 1); }},
      {"one relation", [&](auto* q) { return a->index_join(q, pair, 1, 1); }},
      {"not a multilevel index",
       [&](auto* q) { return a->index_join(q, with_seq, 2, 1); }},
      {"fewer levels",
       [&](auto* q) { return a->index_join(q, with_shallow, 2, 1); }},
      {"the index in use is neither",
       [&](auto* q) {
         orvix = shallow.get();
         return a->index_join(q, pair, 2, 1);
       }},
      {"self-join of another index than the one in use",
       [&](auto* q) { return b->simjoin(q, 1); }},
      {"range join of another index than the one in use",
       [&](auto* q) { return b->simjoin_range(q, 1); }},
  };
  for (auto& row : rows) {
    orvix = a.get();
    join_run x = run_join(5, false, row.join);
    EXPECT_EQ(x.rc, heERROR) << row.what;
    EXPECT_EQ(x.out, "") << row.what;
    EXPECT_EQ(x.size, 0) << row.what;
  }
  // A join of the index with itself pairs every object with every object.
  orvix = a.get();
  hash_hash_abs* same[2] = {a.get(), a.get()};
  join_run x =
      run_join(5, false, [&](auto* q) { return a->index_join(q, same, 2, 1); });
  EXPECT_EQ(x.size, 4);
}

// ------------------------------------------------------------ progress

// Level 0 has one partition (2 buckets), level 1 none (1 bucket): three
// separable buckets and the exclusion bucket.
TEST_F(TwoIndexes, ProgressTexts) {
  auto a = make("r0", {1, 1.2f}, 0, 2);  // both in bucket 0 of level 0
  auto b = make("r1", {1.1f}, 0, 2);
  orvix = a.get();
  const std::string bs6(6, '\b');
  // Each non-empty bucket prints and erases its own progress; the empty ones
  // print nothing.
  std::string bucket = " in bucket:  0.0%" + bs6 + "100.0%" + kErase17;
  join_run w = run_join(1, false, [&](auto* q) { return a->simjoin(q, 1); });
  EXPECT_EQ(w.out, " 0.0%" + bucket + bs6 + " 25.0%" + bs6 + " 50.0%" + bs6 +
                       " 75.0%" + bs6 + "100.0%\n");
  // The range join shows the progress of empty buckets too.
  std::string empty = " in bucket:  0.0%" + kErase17;
  join_run r =
      run_join(1, false, [&](auto* q) { return a->simjoin_range(q, 1); });
  EXPECT_EQ(r.out, " 0.0%" + bucket + bs6 + " 25.0%" + empty + bs6 + " 50.0%" +
                       empty + bs6 + " 75.0%" + empty + bs6 + "100.0%\n");
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x =
      run_join(1, false, [&](auto* q) { return a->index_join(q, both, 2, 1); });
  EXPECT_EQ(x.out, " 0.0%" + std::string(" in bucket:  0.0%") + kErase17 + bs6 +
                       " 33.3%" + bs6 + " 66.7%" + bs6 + "100.0%" + bs6 +
                       "100.0%\n");
  EXPECT_EQ(x.size, 2);
}

// Inside a bucket group the progress counts the blocks the upper object
// enters, over the blocks of both buckets. Relation 1 holds only 0, below
// everything, so every object of relation 0 comes up in turn and enters each
// of its blocks after the first.
TEST_F(TwoIndexes, TheGroupProgressCountsTheBlocksTheUpperObjectEnters) {
  std::vector<float> values;
  for (int i = 0; i < 150; i++) values.push_back(1 + (float)i / 100);
  auto a = make("r0", values, 0);
  auto b = make("r1", {0}, 0);
  orvix = a.get();
  long blocks0 = a->get_bucket(0, 0)->get_number_of_blocks();
  ASSERT_GE(blocks0, 3);
  ASSERT_EQ(b->get_bucket(0, 0)->get_number_of_blocks(), 1);
  const std::string bs6(6, '\b');
  std::string group = " in bucket:  0.0%";
  for (long k = 1; k < blocks0; k++) {
    char buf[16];
    snprintf(buf, sizeof buf, "%5.1f%%", (double)k * 100 / (blocks0 + 1));
    group += bs6 + buf;
  }
  hash_hash_abs* both[2] = {a.get(), b.get()};
  join_run x = run_join(0.001f, false,
                        [&](auto* q) { return a->index_join(q, both, 2, 1); });
  EXPECT_EQ(x.out, " 0.0%" + group + kErase17 + bs6 + " 50.0%" + bs6 +
                       "100.0%" + bs6 + "100.0%\n");
  EXPECT_EQ(x.size, 0);
}

// ------------------------------------------------------------ statistics

TEST_F(TwoIndexes, StatisticsAccumulateUntilReset) {
  std::vector<float> values;
  for (int i = 0; i < 200; i++) values.push_back((float)(i % 97) / 60);
  auto a = make("r0", values, 2, 1);
  ASSERT_EQ(a->save(), 0);
  a.reset();
  // Freshly loaded: the buffer pool is empty, so the joins read pages.
  a.reset(new hash_hash(dir.file("r0.idx").c_str(), dir.file("r0.db").c_str(),
                        256, 0, 0, 0, 0));
  orvix = a.get();
  ASSERT_EQ(a->load(), 0);
  join_run once =
      run_join(0.3f, true, [&](auto* q) { return a->simjoin(q, 1); });
  long long all = join_stats::all(a.get()),
            window = join_stats::window(a.get()),
            pivot = join_stats::pivot(a.get()),
            anchor = join_stats::anchor(a.get()),
            read = join_stats::read(a.get());
  long windows = join_stats::windows(a.get());
  EXPECT_GT(read, 0);
  EXPECT_GT(anchor, 0);

  hash_join_query_object q(0.3f);
  printed([&] {
    a->simjoin(&q, 1);
    a->simjoin(&q, 0);
  });
  EXPECT_EQ(q.get_answer_size(), 2 * once.size);
  EXPECT_EQ(join_stats::all(a.get()), 2 * all);
  EXPECT_EQ(join_stats::window(a.get()), 2 * window);
  EXPECT_EQ(join_stats::pivot(a.get()), 2 * pivot);
  EXPECT_EQ(join_stats::anchor(a.get()), 2 * anchor);
  EXPECT_EQ(join_stats::windows(a.get()), 2 * windows);

  // The range join resets only the search statistics: the pages read by the
  // window joins stay counted.
  long long before = join_stats::read(a.get());
  unsigned long long pages = stats_pages_read;
  run_join(0.3f, true, [&](auto* q) { return a->simjoin_range(q, 1); });
  EXPECT_EQ(join_stats::read(a.get()),
            before + (long long)(stats_pages_read - pages));
  EXPECT_EQ(join_stats::anchor(a.get()), 2 * anchor);

  std::string report =
      mhtest::printed([&](FILE* f) { a->print_simjoin_stats(f, "twice", 0); });
  char line[128];
  snprintf(line, sizeof line,
           "Total distance computations with window and pivot and anchor: "
           "%10lld\n",
           2 * anchor);
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_NE(report.find("Similarity join statistics (overloading join "
                        "queries) (twice):\n\n"),
            std::string::npos);
  a->reset_simjoin_stats();
  EXPECT_EQ(join_stats::all(a.get()), 0);
  EXPECT_EQ(join_stats::read(a.get()), 0);
  EXPECT_EQ(join_stats::windows(a.get()), 0);
}

// A join asked to reset the statistics also starts the bucket counters of
// the index it runs on afresh, so that the join report shows that join
// alone; without a reset they add up.
TEST_F(TwoIndexes, AResetBeforeAJoinStartsTheBucketCountersAfresh) {
  auto a = make("r0", {1, 1.2f, 1.4f, 1.6f, 3});
  auto b = make("r1", {1.1f, 1.3f, 3.2f});
  orvix = a.get();
  hash_hash_abs* both[2] = {a.get(), b.get()};
  typedef std::vector<long long> counts;
  auto bucket_counts = [&] {
    counts out;
    for (hash_bucket* bk : buckets_of(a.get())) {
      long long v[4];
      bk->get_access_values(v[0], v[1], v[2], v[3]);
      out.insert(out.end(), v, v + 4);
    }
    return out;
  };
  struct {
    const char* what;
    std::function<rc_t(hash_join_query_object*, int)> join;
  } rows[] = {
      {"window join", [&](auto* q, int reset) { return a->simjoin(q, reset); }},
      {"range join",
       [&](auto* q, int reset) { return a->simjoin_range(q, reset); }},
      {"join of two indexes",
       [&](auto* q, int reset) { return a->index_join(q, both, 2, reset); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    run_join(0.3f, true, [&](auto* q) { return row.join(q, 1); });
    counts once = bucket_counts();
    EXPECT_NE(once, counts(once.size(), 0));
    run_join(0.3f, true, [&](auto* q) { return row.join(q, 1); });
    EXPECT_EQ(bucket_counts(), once);
    run_join(0.3f, true, [&](auto* q) { return row.join(q, 0); });
    counts twice = once;
    for (long long& c : twice) c *= 2;
    EXPECT_EQ(bucket_counts(), twice);
  }
}

// Both members of a pair carry their object's header: its length and its
// precomputed distances (here the key, the value itself). For the range
// join the first member is the querying object as the search left it.
TEST_F(TwoIndexes, PairMembersCarryTheirHeaders) {
  auto a = make("r0", {1, 1.5f, 2.25f});
  auto b = make("r1", {1.25f, 4});
  orvix = a.get();
  hash_hash_abs* both[2] = {a.get(), b.get()};
  struct {
    const char* what;
    std::function<rc_t(hash_join_query_object*)> join;
    long pairs;
  } rows[] = {
      {"window join", [&](auto* q) { return a->simjoin(q, 1); }, 2},
      {"range join", [&](auto* q) { return a->simjoin_range(q, 1); }, 2},
      {"join of two indexes",
       [&](auto* q) { return a->index_join(q, both, 2, 1); }, 2},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    hash_join_query_object q(0.8f);
    printed([&] { ASSERT_EQ(row.join(&q), 0); });
    ASSERT_EQ(q.get_answer_size(), row.pairs);
    for (long i = 0; i < row.pairs; i++) {
      hash_object *o1 = nullptr, *o2 = nullptr;
      ASSERT_EQ(q.get_answer_object(i, &o1, &o2), 0);
      for (hash_object* o : {o1, o2}) {
        ASSERT_EQ(o->get_data_len(), 4);
        float value;
        memcpy(&value, o->get_data(), 4);
        T_DISTANCE key = UNUSED_DISTANCE;
        EXPECT_EQ(o->get_precomp_dist(0, key), 0);
        EXPECT_EQ(key, value);
        delete o;
      }
    }
  }
}

// The whole report after a window join of one bucket holding 1 and 1.2 (mu
// 1: the pivot decides nothing, one distance is computed), byte for byte,
// with and without the window lists; the range join's report shares its
// head and ends with its own lines.
TEST_F(TwoIndexes, TheJoinReportsLineByLine) {
  auto a = make("r0", {1, 1.2f}, 0);
  orvix = a.get();
  join_run w = run_join(1, false, [&](auto* q) { return a->simjoin(q, 1); });
  ASSERT_EQ(w.size, 1);
  const std::string stars(80, '*');
  char reads[128];
  snprintf(reads, sizeof reads,
           "Total number of page reads from file:                         "
           "%10lld\n",
           join_stats::read(a.get()));
  std::string head = "\n" + stars + "\n" +
                     "Similarity join statistics (overloading join queries):"
                     "\n\n";
  std::string body =
      "Levels (includes one for exclusion bucket): 2\n"
      " 1.level:\n"
      "    1.bucket:  1x accessed,    1 blocks (100.00%),      1 "
      "objects/distances ( 50.00%)\n"
      "    2.bucket: not accessed\n"
      " 2.level:\n"
      "    1.bucket: not accessed\n"
      "\nTotal accessed blocks:                1 (100.00% from all blocks)\n"
      "Total accessed objects/dists:         1 ( 50.00% distances per "
      "object)\n"
      "(blocks read: a bucket's share is of its blocks per access; the "
      "total's, of all blocks in the join)\n"
      "Total candidate pairs in windows:          1\n";
  std::string counts =
      "Total distance computations without window:                   "
      "         1\n"
      "Total distance computations with window:                      "
      "         1\n"
      "Total distance computations with window and pivot:            "
      "         1\n"
      "Total distance computations with window and pivot and anchor: "
      "         1\n" +
      std::string(reads) +
      "Total number of windows used:                                 "
      "         1\n";
  std::string lists = window_lists("2", "1");
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { a->print_simjoin_stats(f, nullptr, 1); }),
      head + body + counts + lists + stars + "\n");
  EXPECT_EQ(printed([&] { a->print_simjoin_stats(nullptr, nullptr, 0); }),
            head + body + counts + stars + "\n");

  run_join(1, false, [&](auto* q) { return a->simjoin_range(q, 1); });
  std::string range =
      mhtest::printed([&](FILE* f) { a->print_simjoin_range_stats(f, "m"); });
  std::string range_head = "\n" + stars + "\n" +
                           "Similarity join statistics (range join queries) "
                           "(m):\n\nLevels (includes one for exclusion "
                           "bucket): 2\n";
  EXPECT_EQ(range.substr(0, range_head.size()), range_head);
  snprintf(reads, sizeof reads, "Total read pages from file:   %9lld\n%s\n",
           join_stats::read(a.get()), stars.c_str());
  ASSERT_GE(range.size(), strlen(reads));
  EXPECT_EQ(range.substr(range.size() - strlen(reads)), reads);
  EXPECT_NE(range.find("Total distance computations: "), std::string::npos);
}

}  // namespace
