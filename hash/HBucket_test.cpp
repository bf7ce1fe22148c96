// Tests of the bucket: choosing blocks, shifting into neighbours before a
// split, deletion, the pruned search and its counters, the figures, the
// bucket record, and random workloads checked against the pages and against
// a brute-force scan.
#include "HBucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HGlobal.h"
#include "HQObject.h"
#include "fake_index.h"
#include "gist_io.h"
#include "test_util.h"
#include "user.h"

namespace {

const unsigned long kPage = 256;  // 224 bytes for objects
const long kRefs = 3;

typedef std::vector<std::pair<float, float>> points_t;

// Owns the index double, the objects' bytes and the checks shared by the
// tests: the bucket against its pages, and searching for stored objects.
class BucketFixture {
 protected:
  void open(p_dist_func d, const std::vector<std::string>& pivots,
            unsigned long page = kPage) {
    dist_func = d;
    gist_io::clear_fault();
    ASSERT_EQ(index.create_db(dir.file("data"), page), 0);
    for (size_t i = 0; i < pivots.size(); i++)
      index.own_ref_object((int)i, pivots[i].data(), (long)pivots[i].size());
  }

  hash_file* db() { return index.get_db(); }

  // A header over a private copy of `b`, with its distances to the pivots.
  hash_object& header(const std::string& b) {
    bytes.push_back(b);
    objs.emplace_back((void*)bytes.back().data(), (long)b.size(), kRefs);
    index.compute_dists(objs.back());
    return objs.back();
  }

  // Blocks non-empty and on distinct pages; sort distances non-decreasing
  // within and across blocks; header i describes page object i; the free
  // space is the page's. Returns every stored object.
  std::vector<std::string> expect_sound(hash_bucket& b) {
    std::vector<std::string> stored;
    long id = b.get_sort_obj_id();
    std::set<shpid_t> pages;
    T_DISTANCE last = -1;
    long k = 0;
    for (auto* n = b.first_block(); n != nullptr; n = n->m_next, k++) {
      hash_block& blk = n->m_entry;
      EXPECT_FALSE(blk.empty()) << "block " << k;
      EXPECT_TRUE(pages.insert(blk.get_fyzPageID()).second) << "block " << k;
      std::vector<std::string> page = index.page_objects(blk.get_fyzPageID());
      EXPECT_EQ((long)page.size(), blk.get_number_of_objects())
          << "block " << k;
      size_t i = 0;
      for (auto* h = blk.pointer_to_first(); h != nullptr && i < page.size();
           h = h->m_next, i++) {
        T_DISTANCE d = h->m_entry.precomp_dists[id];
        EXPECT_LE(last, d) << "block " << k << " object " << i;
        last = d;
        hash_object probe((void*)page[i].data(), (long)page[i].size(), kRefs);
        index.compute_dists(probe);
        for (long r = 0; r < kRefs; r++)
          EXPECT_EQ(probe.precomp_dists[r], h->m_entry.precomp_dists[r])
              << "block " << k << " object " << i;
        EXPECT_EQ((long)page[i].size(), h->m_entry.get_data_len());
        stored.push_back(page[i]);
      }
      EXPECT_EQ(blk.get_freeSpace(), db()->get_free_space(blk.get_fyzPageID()))
          << "block " << k;
    }
    EXPECT_EQ(b.get_number_of_blocks(), k);
    return stored;
  }

  // How many stored uncoloured copies of `b` a radius-0 search finds.
  long found(hash_bucket& bucket, const std::string& b) {
    hash_range_query_object q((void*)b.data(), (long)b.size(), 0, kRefs);
    index.compute_dists(q);
    bucket.search(&q, (shpid_t)-1, -1);
    long n = 0;
    for (long i = 0; i < q.get_answer_size(); i++) {
      long len;
      char* d = (char*)q.get_answer_object_data(i, &len);
      n += std::string(d, (size_t)len) == b;
    }
    return n;
  }

  // A range search of the bucket for each query and radius gives exactly
  // the stored objects of `model` within it, by dist_func.
  void expect_searches_match(const std::vector<std::string>& model,
                             const std::vector<std::string>& queries,
                             std::initializer_list<float> radii) {
    for (const std::string& qs : queries)
      for (float r : radii) {
        hash_range_query_object q((void*)qs.data(), (long)qs.size(), r, kRefs);
        index.compute_dists(q);
        bucket.search(&q, (shpid_t)-1, -1);
        std::multiset<std::string> got, expected;
        for (long i = 0; i < q.get_answer_size(); i++) {
          long len;
          char* d = (char*)q.get_answer_object_data(i, &len);
          got.insert(std::string(d, (size_t)len));
        }
        for (const std::string& o : model)
          if (dist_func((void*)qs.data(), (long)qs.size(), (void*)o.data(),
                        (long)o.size(), UNUSED_DISTANCE) <= r)
            expected.insert(o);
        EXPECT_EQ(got, expected)
            << "query " << ((const float*)qs.data())[0] << " radius " << r;
      }
  }

  std::vector<gist_file::page_descr*> pin_new_pages(int n) {
    std::vector<gist_file::page_descr*> v;
    for (int i = 0; i < n; i++) v.push_back(db()->allocPage());
    return v;
  }
  void release(std::vector<gist_file::page_descr*>& v) {
    for (auto* d : v) db()->unpinPage(d);
    v.clear();
  }

  mhtest::TempDir dir;
  mhtest::FakeIndex index{kRefs};
  mhtest::UseIndex use{&index};
  std::deque<std::string> bytes;
  std::deque<hash_object> objs;
  hash_bucket bucket;
};

std::string vec(std::vector<float> v) {
  return std::string((const char*)v.data(), v.size() * sizeof(float));
}

// Points (x, y) of the box [0, 100] x [0, 37] (possibly padded with zero
// components) under L1, sorted by the distance x + y to the origin. The
// pivots (0, 0) and (100, 0) give every point of the box its own pair of
// distances, so the headers tell their points.
class BucketTest : public testing::Test, protected BucketFixture {
 protected:
  void SetUp() override {
    open(dist_func_L1_float_vector,
         {vec({0, 0}), vec({100, 0}), vec({50, 37})});
  }
  void TearDown() override { gist_io::clear_fault(); }

  static std::string point(float x, float y, int floats = 2) {
    std::vector<float> v((size_t)floats, 0.0f);
    v[0] = x;
    v[1] = y;
    return vec(v);
  }
  hash_object& obj(float x, float y, int floats = 2) {
    return header(point(x, y, floats));
  }
  void insert(const points_t& pts) {
    for (auto& p : pts)
      ASSERT_EQ(bucket.insert_object(&obj(p.first, p.second)), 0)
          << p.first << "," << p.second;
  }
  static points_t line(int from, int to) {
    points_t pts;
    for (int i = from; i <= to; i++) pts.push_back({(float)i, 0});
    return pts;
  }
  static points_t points(hash_block& b) {
    points_t out;
    for (auto* n = b.pointer_to_first(); n != nullptr; n = n->m_next) {
      float d0 = n->m_entry.precomp_dists[0], d1 = n->m_entry.precomp_dists[1];
      float x = (d0 - d1 + 100) / 2;
      out.push_back({x, d0 - x});
    }
    return out;
  }
  std::vector<points_t> blocks() {
    std::vector<points_t> out;
    for (auto* n = bucket.first_block(); n != nullptr; n = n->m_next)
      out.push_back(points(n->m_entry));
    return out;
  }
  std::vector<shpid_t> page_ids() {
    std::vector<shpid_t> out;
    for (auto* n = bucket.first_block(); n != nullptr; n = n->m_next)
      out.push_back(n->m_entry.get_fyzPageID());
    return out;
  }
  static points_t join(points_t a, const points_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // A full block 1..10 followed by a block 50..(50 + n - 1).
  void two_blocks(int n) {
    insert(line(1, 10));
    insert(line(50, 50 + n - 1));
    ASSERT_EQ(bucket.get_number_of_blocks(), 2);
  }
};

// ------------------------------------------------------------ insertion

TEST_F(BucketTest, FirstInsertionCreatesOneBlockOnANewPage) {
  insert({{5, 0}});
  EXPECT_EQ(page_ids(), (std::vector<shpid_t>{1}));
  expect_sound(bucket);
}

TEST_F(BucketTest, EndsOfTheChainTakeAnExactFit) {
  // One 200-byte object leaves 8 bytes: an 8-byte object fits exactly, a
  // 12-byte one does not and gets a block of its own.
  struct {
    float x;
    int floats;
    size_t blocks;
    size_t block_of_new;
  } cases[] = {{10, 2, 1, 0}, {10, 3, 2, 0}, {90, 2, 1, 0}, {90, 3, 2, 1}};
  for (auto& c : cases) {
    hash_bucket b;
    ASSERT_EQ(b.insert_object(&obj(50, 0, 50)), 0);
    ASSERT_EQ(b.first_block()->m_entry.get_freeSpace(), 8);
    ASSERT_EQ(b.insert_object(&obj(c.x, 0, c.floats)), 0);
    EXPECT_EQ((size_t)b.get_number_of_blocks(), c.blocks) << c.x << c.floats;
    auto* n = b.first_block();
    for (size_t i = 0; i < c.block_of_new; i++) n = n->m_next;
    points_t pts = points(n->m_entry);
    EXPECT_NE(std::find(pts.begin(), pts.end(), std::make_pair(c.x, 0.0f)),
              pts.end())
        << c.x << " " << c.floats;
    expect_sound(b);
  }
}

TEST_F(BucketTest, EqualDistancesFillARunThatSplitsAtItsFirstBlock) {
  // Objects of 8 bytes, all at distance 40. Once no block of the run has
  // more room than 8 bytes and the first not even an exact fit, the next
  // object splits the first block: the new block follows it.
  bool seen = false;
  for (int x = 3; x <= 40 && !seen; x++) {
    std::vector<shpid_t> before = page_ids();
    bool all_full =
        before.size() >= 2 && bucket.first_block()->m_entry.get_freeSpace() < 8;
    for (auto* n = bucket.first_block(); n != nullptr; n = n->m_next)
      all_full = all_full && n->m_entry.get_freeSpace() <= 8;
    insert({{(float)x, 40.0f - x}});
    if (!all_full) continue;
    seen = true;
    std::vector<shpid_t> after = page_ids();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(std::vector<shpid_t>(after.begin() + 2, after.end()),
              std::vector<shpid_t>(before.begin() + 1, before.end()));
  }
  EXPECT_TRUE(seen);
  for (const std::string& s : expect_sound(bucket))
    EXPECT_EQ(found(bucket, s), 1);
}

TEST_F(BucketTest, FullBlockShiftsIntoANeighbourBeforeSplitting) {
  struct {
    const char* name;
    int second_block;  // objects in the block 50, 51, ...
    points_t deleted;  // from the first block
    std::pair<float, float> added;
    std::vector<points_t> expected;
  } cases[] = {
      {"previous",
       10,
       {{1, 0}, {2, 0}},
       {55.5f, 0},
       {join(line(3, 10), {{50, 0}}),
        join(join(line(51, 55), {{55.5f, 0}}), line(56, 59))}},
      {"next",
       5,
       {},
       {5.5f, 0},
       {join(join(line(1, 5), {{5.5f, 0}}), line(6, 9)),
        join({{10, 0}}, line(50, 54))}},
      // The last object at the new one's distance moves on as well.
      {"next, equal distance",
       5,
       {},
       {9.5f, 0.5f},
       {join(line(1, 9), {{9.5f, 0.5f}}), join({{10, 0}}, line(50, 54))}},
      // A neighbour with room for exactly one object takes none: split.
      {"previous has an exact fit",
       10,
       {{1, 0}},
       {55.5f, 0},
       {line(2, 10), line(50, 54), join({{55, 0}, {55.5f, 0}}, line(56, 59))}},
      {"next has an exact fit",
       9,
       {},
       {5.5f, 0},
       {line(1, 5), join({{5.5f, 0}}, line(6, 10)), line(50, 58)}},
  };
  for (auto& c : cases) {
    bucket.free_data();
    two_blocks(c.second_block);
    for (auto& p : c.deleted)
      ASSERT_EQ(bucket.delete_object(&obj(p.first, p.second)), 0);
    ASSERT_EQ(bucket.insert_object(&obj(c.added.first, c.added.second)), 0);
    EXPECT_EQ(blocks(), c.expected) << c.name;
    expect_sound(bucket);
  }
}

// One-component vectors under L2 with the pivot 0 as sort object, so that
// an object's sort distance is its value, on pages that ten of them fill.
class ShortVectorBucketTest : public testing::Test, protected BucketFixture {
 protected:
  // A 4-byte object takes 16 bytes more (record length, directory entry);
  // the page keeps 16 for its count and the directory's end.
  static const unsigned long kTenObjects = 16 + 10 * (4 + 16);
  void SetUp() override {
    open(dist_func_L2_float_vector, {vec({0}), vec({100}), vec({30})},
         kTenObjects);
  }
};

TEST_F(ShortVectorBucketTest, ShiftIntoANeighbourStopsAtTheNewDistance) {
  // Full blocks 1..10 and 50..59; room is freed in one of them and a long
  // object goes into the other, just past its boundary object. Shifting that
  // object leaves too little room, and the next one lies beyond the new
  // object: moving it as well would put the neighbour out of order, so the
  // block must split instead.
  struct {
    const char* name;
    std::vector<float> deleted;
    float added;  // sort distance of a 6-component vector
  } cases[] = {
      {"previous", {1, 2, 3, 4}, 50.5f},
      {"next", {56, 57, 58, 59}, 9.5f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bucket.free_data();
    std::vector<std::string> model;
    for (int start : {1, 50})
      for (int x = start; x < start + 10; x++) {
        model.push_back(vec({(float)x}));
        ASSERT_EQ(bucket.insert_object(&header(model.back())), 0) << x;
      }
    ASSERT_EQ(bucket.get_number_of_blocks(), 2);
    ASSERT_EQ(bucket.get_fullness(0), 1.0f);
    ASSERT_EQ(bucket.get_fullness(1), 1.0f);
    for (float x : c.deleted) {
      ASSERT_EQ(bucket.delete_object(&header(vec({x}))), 0) << x;
      model.erase(std::find(model.begin(), model.end(), vec({x})));
    }
    std::vector<float> v(6, 1.0f);
    v[0] = c.added;
    model.push_back(vec(v));
    ASSERT_EQ(bucket.insert_object(&header(model.back())), 0);

    std::vector<std::string> stored = expect_sound(bucket);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> want = model;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want);
    for (const std::string& s : model) EXPECT_EQ(found(bucket, s), 1);

    std::vector<std::string> queries = {model.back()};
    for (float x : {0.0f, 5.0f, 9.5f, 10.0f, 30.0f, 50.0f, 50.5f, 51.0f, 70.0f})
      queries.push_back(vec({x}));
    expect_searches_match(model, queries, {0.0f, 0.5f, 1.0f, 3.0f, 45.0f});
  }
}

// Objects of more than a third of a page: a block of two that splits for a
// third between them finds no cut into two pages ([a | c b] and [a c | b]
// both overflow one), although each object fits a page with room to spare.
// The block then parts in three, in order. Sizes in record bytes (data +
// 16) on a page of 16 + 200: a and b take 88 each, c 120.
class LargeObjectBucketTest : public testing::Test, protected BucketFixture {
 protected:
  void SetUp() override {
    open(dist_func_L2_float_vector, {vec({0}), vec({100}), vec({30})}, 216);
  }
  // A vector of `comps` components whose first is x (its sort distance:
  // the distance compares the shorter vector's components).
  static std::string big(float x, size_t comps) {
    std::vector<float> v(comps, 0.5f);
    v[0] = x;
    return vec(v);
  }
};

TEST_F(LargeObjectBucketTest, ASplitWithoutACutIntoTwoPagesPartsInThree) {
  struct {
    const char* name;
    std::vector<std::pair<float, size_t>> stored;
    std::pair<float, size_t> added;
  } cases[] = {
      {"between two", {{1, 18}, {3, 18}}, {2, 26}},
      {"tied with the first", {{2, 18}, {3, 18}}, {2, 26}},
      {"among equal distances", {{2, 18}, {2, 18}}, {2, 26}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bucket.free_data();
    std::vector<std::string> model;
    for (auto& o : c.stored) {
      model.push_back(big(o.first, o.second));
      ASSERT_EQ(bucket.insert_object(&header(model.back())), 0);
    }
    ASSERT_EQ(bucket.get_number_of_blocks(), 1);
    model.push_back(big(c.added.first, c.added.second));
    testing::internal::CaptureStderr();
    EXPECT_EQ(bucket.insert_object(&header(model.back())), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::vector<std::string> stored = expect_sound(bucket);
    std::vector<std::string> want = model;
    std::sort(stored.begin(), stored.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want);
    expect_searches_match(model, model, {0.0f, 0.5f, 1.0f, 2.0f});
  }
  // An object no page holds is still refused, and changes nothing.
  std::vector<std::string> before = expect_sound(bucket);
  EXPECT_EQ(bucket.insert_object(&header(big(2.5f, 50))), heOUTOFSPACE);
  EXPECT_EQ(expect_sound(bucket), before);
}

TEST_F(BucketTest, ShiftThatCannotReachThePreviousPageLosesNothing) {
  two_blocks(10);
  for (float x : {1, 2}) ASSERT_EQ(bucket.delete_object(&obj(x, 0)), 0);
  points_t first = points(bucket.first_block()->m_entry);
  shpid_t second = bucket.first_block()->m_next->m_entry.get_fyzPageID();

  // Five pins leave two buffers, holding the second block's page and a
  // dirty scratch page. Moving 50 out of the second page hits the pool;
  // bringing in the first page then writes a buffer back (pwrite) and reads
  // (pread): the second call fails.
  std::vector<gist_file::page_descr*> pins = pin_new_pages(5);
  ASSERT_EQ(db()->flush(), 0);
  gist_file::page_descr* sp = db()->pinPage(second);
  gist_file::page_descr* scratch = db()->allocPage();
  db()->setDirty(scratch, true);
  db()->unpinPage(scratch);
  db()->unpinPage(sp);
  gist_io::fail_call(2, gist_io::fault::error);
  EXPECT_EQ(bucket.insert_object(&obj(55.5f, 0)), 0);  // by a split instead
  gist_io::clear_fault();
  release(pins);

  EXPECT_EQ(points(bucket.first_block()->m_entry), first);
  EXPECT_EQ(bucket.get_number_of_blocks(), 3);
  std::vector<std::string> stored = expect_sound(bucket);
  EXPECT_EQ(stored.size(), 19u);
  for (const std::string& s : stored) EXPECT_EQ(found(bucket, s), 1);
}

// A new block needs a page; when the pool cannot give one (here every
// buffer is pinned; on a full disk the write-back of an evicted buffer
// fails alike) the insertion fails with 48 and the bucket is as before.
TEST_F(BucketTest, NoPageForANewBlockFailsTheInsertionAndChangesNothing) {
  struct {
    const char* where;
    points_t stored;
    std::pair<float, float> added;
  } rows[] = {
      {"empty bucket", {}, {5, 0}},
      {"before a full block", line(1, 10), {0.5f, 0}},
      {"after a full block", line(1, 10), {20, 0}},
      {"inside a full block (split)", line(1, 10), {5.5f, 0}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.where);
    bucket.free_data();
    insert(row.stored);
    std::vector<points_t> before = blocks();
    std::vector<shpid_t> pages = page_ids();
    std::vector<gist_file::page_descr*> pins = pin_new_pages(GISTBUFS);
    EXPECT_EQ(bucket.insert_object(&obj(row.added.first, row.added.second)),
              heFILEERROR);
    release(pins);
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(page_ids(), pages);
    expect_sound(bucket);
    // With the pool free again the same insertion succeeds.
    EXPECT_EQ(bucket.insert_object(&obj(row.added.first, row.added.second)), 0);
    EXPECT_EQ(found(bucket, point(row.added.first, row.added.second)), 1);
  }
}

TEST_F(BucketTest, ObjectNoPageCanHoldLeavesNoEmptyBlockBehind) {
  insert(line(1, 10));
  insert({{50, 0}, {55, 0}});
  for (float x : {1, 2, 3}) ASSERT_EQ(bucket.delete_object(&obj(x, 0)), 0);
  shpid_t second = page_ids()[1];
  // Both objects of the second block are no farther than the new one and
  // move to the first block before the split finds the object too large.
  testing::internal::CaptureStderr();
  EXPECT_EQ(bucket.insert_object(&obj(55, 0, 57)), heOUTOFSPACE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Split of block failed: Cannot accomodate a new object into a "
            "block - the size of block is unsufficient.\n");
  EXPECT_EQ(blocks(),
            (std::vector<points_t>{join(line(4, 10), {{50, 0}, {55, 0}})}));
  EXPECT_EQ(db()->freePg, second);
  expect_sound(bucket);
}

TEST_F(BucketTest, SplitThatEmptiesTheOldBlockDropsIt) {
  // A bucket record that understates the free space of its block: the split
  // then balances only with everything in the new page.
  insert({{10, 0}, {20, 0}, {30, 0}});
  shpid_t old_page = page_ids()[0];
  FILE* f = tmpfile();
  ASSERT_EQ(bucket.save(f), 0);
  int64_t full = -16;
  fseek(f, 8 + 8 + 4, SEEK_SET);
  fwrite(&full, sizeof full, 1, f);
  rewind(f);
  bucket.free_data();
  ASSERT_EQ(bucket.load(f), 0);
  fclose(f);

  EXPECT_EQ(bucket.insert_object(&obj(25, 0)), 0);
  EXPECT_EQ(blocks(),
            (std::vector<points_t>{{{10, 0}, {20, 0}, {25, 0}, {30, 0}}}));
  EXPECT_NE(page_ids()[0], old_page);
  EXPECT_EQ(db()->freePg, old_page);
  expect_sound(bucket);
}

// ------------------------------------------------------------ deletion

TEST_F(BucketTest, DeletingTheOnlyObjectOfABlockDropsItAndFreesItsPage) {
  EXPECT_EQ(bucket.delete_object(&obj(1, 0)), heNOTFOUND);  // no block
  two_blocks(1);
  shpid_t second = page_ids()[1];
  EXPECT_EQ(bucket.delete_object(&obj(50, 0)), heOK);
  EXPECT_EQ(bucket.get_number_of_blocks(), 1);
  EXPECT_EQ(db()->freePg, second);

  unsigned long long pages = stats_pages;
  EXPECT_EQ(bucket.delete_object(&obj(0.5f, 0)), heNOTFOUND);  // before all
  EXPECT_EQ(stats_pages, pages);
  EXPECT_EQ(bucket.delete_object(&obj(5, 0.5f)), heNOTFOUND);  // not stored
  expect_sound(bucket);
}

// ------------------------------------------------------------ search

TEST_F(BucketTest, QueryBetweenTwoBlocksTouchesNothing) {
  two_blocks(5);
  float qv[2] = {30, 0};
  hash_range_query_object q(qv, sizeof qv, 5, kRefs);
  index.compute_dists(q);
  unsigned long long comps = stats_compdists, pages = stats_pages;
  EXPECT_EQ(bucket.search(&q, (shpid_t)-1, -1), heNOTACCESSED);
  long long a, b, c, d;
  bucket.get_access_values(a, b, c, d);
  EXPECT_EQ(std::vector<long long>({a, b, c, d}),
            std::vector<long long>({0, 0, 0, 0}));
  EXPECT_EQ(stats_compdists, comps);
  EXPECT_EQ(stats_pages, pages);
  EXPECT_EQ(q.get_answer_size(), 0);
}

TEST_F(BucketTest, SearchCountsBucketBlockAndDistanceAccesses) {
  EXPECT_EQ(hash_bucket().search(nullptr, (shpid_t)-1, -1), heNOTACCESSED);
  two_blocks(5);
  float qv[2] = {30, 0};
  hash_range_query_object q(qv, sizeof qv, 21, kRefs);  // 9 .. 51
  index.compute_dists(q);
  unsigned long long comps = stats_compdists;
  EXPECT_EQ(bucket.search(&q, (shpid_t)-1, -1), heOK);
  EXPECT_EQ(q.get_answer_size(), 4);  // 9, 10, 50, 51
  long long a, b, c, d;
  bucket.get_access_values(a, b, c, d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, (long long)(stats_compdists - comps));
  EXPECT_EQ(d, 15);
  EXPECT_EQ(*bucket.get_accessed(), a);
  EXPECT_EQ(*bucket.get_accessed_blocks(), b);
  EXPECT_EQ(*bucket.get_dist_comps(), c);
  EXPECT_EQ(*bucket.get_max_comps(), d);

  bucket.set_accessed_flag();
  bucket.reset_access_values();
  bucket.get_access_values(a, b, c, d);
  EXPECT_EQ(std::vector<long long>({a, b, c, d}),
            std::vector<long long>({0, 0, 0, 0}));
  EXPECT_EQ(bucket.get_accessed_flag(), 1);
  bucket.unset_accessed_flag();
  EXPECT_EQ(bucket.get_accessed_flag(), 0);
}

// A query that counts the readings of its radius: every block search reads
// it first, so the count shows which blocks were searched.
template <class Base>
class radius_spy : public Base {
 public:
  using Base::Base;
  T_DISTANCE get_radius() override {
    reads++;
    return Base::get_radius();
  }
  long reads = 0;
};

TEST_F(BucketTest, BlocksOutsideTheQueryWindowAreNotSearched) {
  // Full blocks of ten objects starting at the given x; the query (50, 0)
  // falls into 45..54. More blocks outside the window must not change what
  // the search reads or finds; past the window the walk stops at the first
  // block, so not even their intervals are read.
  struct {
    const char* name;
    bool knn;  // k = 2: the radius starts unbounded and narrows in 45..54
    std::vector<int> few, many;
    bool only_after;  // the extra blocks all lie past the window
  } cases[] = {
      {"range, before", false, {30, 45}, {1, 11, 30, 45}, false},
      {"range, after", false, {45, 70}, {45, 70, 80, 90}, true},
      {"knn, after", true, {45, 70}, {45, 70, 80, 90}, true},
  };
  float qv[2] = {50, 0};
  auto run = [&](hash_bucket& b, auto& q, std::vector<float>& xs) {
    index.compute_dists(q);
    EXPECT_EQ(b.search(&q, (shpid_t)-1, -1), heOK);
    for (long i = 0; i < q.get_answer_size(); i++)
      xs.push_back(((float*)q.get_answer_object_data(i, nullptr))[0]);
    return q.reads;
  };
  for (auto& c : cases) {
    long reads[2];
    unsigned long long precomp[2];
    std::vector<float> xs[2];
    for (int k = 0; k < 2; k++) {
      const std::vector<int>& starts = k == 0 ? c.few : c.many;
      hash_bucket b;
      for (int s : starts)
        for (int x = s; x < s + 10; x++)
          ASSERT_EQ(b.insert_object(&obj((float)x, 0)), 0);
      ASSERT_EQ(b.get_number_of_blocks(), (long)starts.size()) << c.name;
      unsigned long long before = stats_precompdists;
      if (c.knn) {
        radius_spy<hash_nn_query_object> q(qv, sizeof qv, 2, kRefs);
        reads[k] = run(b, q, xs[k]);
      } else {
        radius_spy<hash_range_query_object> q(qv, sizeof qv, 2, kRefs);
        reads[k] = run(b, q, xs[k]);
      }
      precomp[k] = stats_precompdists - before;
    }
    EXPECT_EQ(reads[0], reads[1]) << c.name;
    if (c.only_after) {
      EXPECT_EQ(precomp[0], precomp[1]) << c.name;
    }
    EXPECT_EQ(xs[0], xs[1]) << c.name;
    EXPECT_EQ(xs[0].size(), c.knn ? 2u : 5u) << c.name;
  }
}

TEST_F(BucketTest, KnnSearchNarrowsTheRadiusAcrossBlocks) {
  two_blocks(5);
  float qv[2] = {12, 0};
  hash_nn_query_object q(qv, sizeof qv, 2, kRefs);
  index.compute_dists(q);
  EXPECT_EQ(bucket.search(&q, (shpid_t)-1, -1), heOK);
  EXPECT_EQ(q.get_answer_size(), 2);
  EXPECT_EQ(q.get_radius(), 3.0f);  // 10 and 9
  long long a, b, c, d;
  bucket.get_access_values(a, b, c, d);
  EXPECT_EQ(b, 1);  // the second block lies beyond 12 + 3
}

// ------------------------------------------------------------ figures

TEST_F(BucketTest, ObjectCountsDuplicatesAndFullnessPerBlock) {
  two_blocks(5);
  hash_object& coloured = obj(60, 0);
  coloured.set_color(2);
  ASSERT_EQ(bucket.insert_object(&coloured), 0);
  EXPECT_EQ(bucket.get_number_of_objects(-1), 16);
  EXPECT_EQ(bucket.get_number_of_objects(0), 10);
  EXPECT_EQ(bucket.get_number_of_objects(1), 6);
  EXPECT_EQ(bucket.get_number_of_objects(5), 0);
  EXPECT_EQ(bucket.get_number_of_duplicates(-1), 1);
  EXPECT_EQ(bucket.get_number_of_duplicates(0), 0);
  EXPECT_EQ(bucket.get_number_of_duplicates(1), 1);
  EXPECT_EQ(bucket.get_fullness(0), 1.0f);  // 240 of 256 bytes, trailer 16
  EXPECT_EQ(bucket.get_fullness(1), (float)(1.0 - (80.0 + 16) / 256));
  EXPECT_EQ(bucket.get_fullness(2), 0.0f);
  EXPECT_EQ(bucket.get_fullness(-1), 0.0f);
}

TEST(BucketFullness, CountsThePageTrailerAsUsed) {
  mhtest::TempDir dir;
  mhtest::FakeIndex index{1};
  mhtest::UseIndex use{&index};
  ASSERT_EQ(index.create_db(dir.file("data"), 8192), 0);
  char ten[10] = "123456789";
  hash_object o(ten, sizeof ten, 1);
  o.add_precomp_dist(0, 1);
  hash_bucket b;
  ASSERT_EQ(b.insert_object(&o), 0);
  EXPECT_EQ(b.first_block()->m_entry.get_freeSpace(), 8134);
  EXPECT_EQ(b.get_fullness(0), 0.005126953125f);
  EXPECT_EQ(b.get_fullness(1), 0.0f);
}

TEST_F(BucketTest, DumpPrintsEveryBlockInOrder) {
  EXPECT_EQ(bucket.dump_objects(nullptr, ',', "", "\n"), heBLOCKEMPTY);
  two_blocks(2);
  FILE* f = tmpfile();
  EXPECT_EQ(bucket.dump_objects(f, ',', "%ld:", "\n"), heERROR);  // no hook
  print_obj_func = print_obj_func_float_vector;
  EXPECT_EQ(bucket.dump_objects(f, ',', "%ld:", "\n"), heOK);
  print_obj_func = nullptr;
  std::string want;
  char line_buf[64];
  for (const points_t& blk : blocks())
    for (size_t i = 0; i < blk.size(); i++) {  // positions count per block
      snprintf(line_buf, sizeof line_buf, "%zu:%f,%f\n", i, blk[i].first,
               blk[i].second);
      want += line_buf;
    }
  long size = ftell(f);
  std::string got((size_t)size, '\0');
  rewind(f);
  ASSERT_EQ(fread(&got[0], 1, (size_t)size, f), (size_t)size);
  fclose(f);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.substr(0, 20), "0:1.000000,0.000000\n");
}

// ------------------------------------------------------------ record

TEST_F(BucketTest, RecordRoundTripsAndEveryTruncationFails) {
  bucket.set_sort_obj_id(0);
  two_blocks(5);
  FILE* f = tmpfile();
  ASSERT_EQ(bucket.save(f), 0);
  long size = ftell(f);
  // sort object, block count; per block page, free space, count; headers of
  // 4 * (3 + 6) bytes
  ASSERT_EQ(size, 16 + 2 * 20 + 15 * 36);
  std::string rec((size_t)size, '\0');
  rewind(f);
  ASSERT_EQ(fread(&rec[0], 1, (size_t)size, f), (size_t)size);
  fclose(f);
  int64_t id, count;
  memcpy(&id, &rec[0], 8);
  memcpy(&count, &rec[8], 8);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(count, 2);

  hash_bucket loaded;
  ASSERT_EQ(loaded.insert_object(&obj(1, 1)), 0);  // replaced by the load
  loaded.set_sort_obj_id(2);
  FILE* in = mhtest::string_stream(rec);
  ASSERT_EQ(loaded.load(in), 0);
  fclose(in);
  EXPECT_EQ(loaded.get_sort_obj_id(), 0);
  ASSERT_EQ(loaded.get_number_of_blocks(), 2);
  auto* a = bucket.first_block();
  for (auto* b = loaded.first_block(); b != nullptr;
       a = a->m_next, b = b->m_next) {
    EXPECT_EQ(b->m_entry.get_fyzPageID(), a->m_entry.get_fyzPageID());
    EXPECT_EQ(b->m_entry.get_freeSpace(), a->m_entry.get_freeSpace());
    EXPECT_EQ(points(b->m_entry), points(a->m_entry));
  }
  std::vector<std::string> stored = expect_sound(loaded);
  for (const std::string& s : stored) EXPECT_EQ(found(loaded, s), 1);

  for (long cut = 0; cut < size; cut++) {
    FILE* t = mhtest::string_stream(rec.substr(0, (size_t)cut));
    hash_bucket c;
    EXPECT_EQ(c.load(t), heFILEERROR) << cut;
    fclose(t);
  }
}

// ------------------------------------------------------------ cursor

TEST_F(BucketTest, CursorWalksEveryObjectThenStartsAgain) {
  EXPECT_EQ(bucket.getNextObject(), nullptr);
  EXPECT_EQ(bucket.initCurrentBlock(), nullptr);
  two_blocks(2);
  points_t seen;
  for (auto* o = bucket.getNextObject(); o != nullptr;
       o = bucket.getNextObject()) {
    // The point, from its distances to the pivots (as points() finds it).
    float d0 = o->m_entry.precomp_dists[0], d1 = o->m_entry.precomp_dists[1];
    float x = (d0 - d1 + 100) / 2;
    seen.push_back({x, d0 - x});
  }
  EXPECT_EQ(seen, join(line(1, 10), line(50, 51)));
  EXPECT_EQ(bucket.getCurrentBlock(), nullptr);
  EXPECT_EQ(bucket.getNextObject(),
            bucket.first_block()->m_entry.pointer_to_first());

  auto* second = bucket.first_block()->m_next;
  bucket.returnToMark(second->m_entry.pointer_to_first(), second);
  EXPECT_EQ(bucket.getCurrentBlock(), second);
  EXPECT_EQ(bucket.getNextObject(), second->m_entry.pointer_to_first()->m_next);
  bucket.returnToMark(nullptr, nullptr);
  EXPECT_EQ(bucket.initCurrentBlock(), bucket.first_block());
  EXPECT_EQ(bucket.getNextObject(),
            bucket.first_block()->m_entry.pointer_to_first()->m_next);
}

// ------------------------------------------------------------ random work

// A metric space for the random tests: how to draw an object, its pivots
// and a search radius.
struct World {
  const char* name;
  p_dist_func dist;
  std::function<std::string(std::mt19937&)> object;
  std::function<float(std::mt19937&)> radius;
};

void PrintTo(const World& w, std::ostream* os) { *os << w.name; }

std::string random_text(std::mt19937& g) {
  std::string s(std::uniform_int_distribution<int>(1, 24)(g), 'a');
  for (char& c : s) c = "acgt"[std::uniform_int_distribution<int>(0, 3)(g)];
  return s + '\0';
}

std::string random_point(std::mt19937& g) {
  std::uniform_int_distribution<int> u(0, 100);
  return vec({(float)u(g), (float)u(g)});
}

const World kWorlds[] = {
    {"text", dist_func_text, random_text,
     [](std::mt19937& g) {
       return (float)std::uniform_int_distribution<int>(0, 5)(g);
     }},
    {"points", dist_func_L1_float_vector, random_point,
     [](std::mt19937& g) {
       return (float)std::uniform_int_distribution<int>(0, 25)(g);
     }},
};

class BucketRandomTest : public testing::TestWithParam<World>,
                         protected BucketFixture {
 protected:
  void SetUp() override {
    std::vector<std::string> pivots;
    for (long i = 0; i < kRefs; i++) pivots.push_back(GetParam().object(gen));
    open(GetParam().dist, pivots);
    bucket.set_sort_obj_id(1);
  }
  // A new object not drawn before.
  std::string fresh() {
    for (;;) {
      std::string s = GetParam().object(gen);
      if (drawn.insert(s).second) return s;
    }
  }
  std::mt19937 gen{20240611};
  std::set<std::string> drawn;
};

TEST_P(BucketRandomTest, InvariantHoldsAndEveryObjectIsFoundAcrossUpdates) {
  std::vector<std::string> model;
  for (int op = 0; op < 600; op++) {
    std::uniform_real_distribution<double> u(0, 1);
    if (model.size() < 5 || u(gen) < 0.6) {
      std::string s = fresh();
      ASSERT_EQ(bucket.insert_object(&header(s)), 0) << op;
      model.push_back(s);
    } else if (u(gen) < 0.1) {
      EXPECT_EQ(bucket.delete_object(&header(fresh())), heNOTFOUND) << op;
    } else {
      size_t i =
          std::uniform_int_distribution<size_t>(0, model.size() - 1)(gen);
      ASSERT_EQ(bucket.delete_object(&header(model[i])), 0) << op;
      model.erase(model.begin() + (long)i);
    }
    std::vector<std::string> stored = expect_sound(bucket);
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> want = model;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(stored, want) << op;
    if (HasFailure()) return;
  }
  EXPECT_GT(bucket.get_number_of_blocks(), 5);
  for (const std::string& s : model) EXPECT_EQ(found(bucket, s), 1);
}

TEST_P(BucketRandomTest, SearchFindsWhatABruteForceScanFinds) {
  struct stored_t {
    std::string bytes;
    bool coloured;
  };
  std::vector<stored_t> stored;
  for (int i = 0; i < 300; i++) {
    std::string s = fresh();
    hash_object& h = header(s);
    bool coloured = i % 10 == 0;  // duplicates of joins: never answers
    if (coloured) h.set_color(1);
    ASSERT_EQ(bucket.insert_object(&h), 0);
    stored.push_back({s, coloured});
  }
  const long n = (long)stored.size();
  auto distance = [](const std::string& a, const std::string& b) {
    return dist_func((void*)a.data(), (long)a.size(), (void*)b.data(),
                     (long)b.size(), UNUSED_DISTANCE);
  };
  for (int round = 0; round < 60; round++) {
    std::string qs = fresh();
    void* qd = (void*)qs.data();
    long ql = (long)qs.size();

    T_DISTANCE r = GetParam().radius(gen);
    hash_range_query_object q(qd, ql, r, kRefs);
    index.compute_dists(q);
    unsigned long long comps = stats_compdists;
    bucket.search(&q, (shpid_t)-1, -1);
    // The sort window and the pivots leave some objects unmeasured.
    EXPECT_LT(stats_compdists - comps, (unsigned long long)n) << "radius " << r;
    std::multiset<std::string> got, want;
    for (long i = 0; i < q.get_answer_size(); i++) {
      long len;
      char* d = (char*)q.get_answer_object_data(i, &len);
      got.insert(std::string(d, (size_t)len));
    }
    for (auto& s : stored)
      if (!s.coloured && distance(qs, s.bytes) <= r) want.insert(s.bytes);
    EXPECT_EQ(got, want) << "radius " << r;

    long k = std::uniform_int_distribution<long>(1, 8)(gen);
    hash_nn_query_object nn(qd, ql, k, kRefs);
    index.compute_dists(nn);
    comps = stats_compdists;
    bucket.search(&nn, (shpid_t)-1, -1);
    EXPECT_LE(stats_compdists - comps, (unsigned long long)n);
    std::vector<T_DISTANCE> got_d, want_d;
    for (long i = 0; i < nn.get_answer_size(); i++) {
      long len;
      char* d = (char*)nn.get_answer_object_data(i, &len);
      std::string s(d, (size_t)len);
      T_DISTANCE dq = distance(qs, s);
      hash_object* a = nn.get_answer_object(i);
      EXPECT_EQ(a->precomp_dists[0], dq);
      delete a;
      auto it = std::find_if(stored.begin(), stored.end(),
                             [&](const stored_t& x) { return x.bytes == s; });
      ASSERT_NE(it, stored.end());
      EXPECT_FALSE(it->coloured);
      got_d.push_back(dq);
    }
    for (auto& s : stored)
      if (!s.coloured) want_d.push_back(distance(qs, s.bytes));
    std::sort(got_d.begin(), got_d.end());
    std::sort(want_d.begin(), want_d.end());
    want_d.resize((size_t)k);
    EXPECT_EQ(got_d, want_d) << "k " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Worlds, BucketRandomTest, testing::ValuesIn(kWorlds),
                         [](const testing::TestParamInfo<World>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
