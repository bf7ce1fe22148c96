// Tests of the block: sort order in list and page, deletion among equal
// distances, the filtered and resumable search, the balancing split and its
// failures, dumps and the block record.
#include "HBlock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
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

// 224 bytes for objects: ten two-component vectors (24 raw bytes each) fill
// a page.
const unsigned long kPage = 256;

typedef std::vector<std::pair<float, float>> points_t;

// Vectors under L1 whose first two components (x, y) lie in the box
// [0, 100] x [0, 37]. With the pivots (0, 0) and (100, 0) a point of the box
// has a pair of distances no other point has, so a header's distances tell
// which object it describes. The sort distance is x + y.
class BlockTest : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L1_float_vector;
    print_obj_func = nullptr;
    gist_io::clear_fault();
    ASSERT_EQ(index.create_db(dir.file("data"), kPage), 0);
    float p0[2] = {0, 0}, p1[2] = {100, 0};
    index.own_ref_object(0, p0, sizeof p0);
    index.own_ref_object(1, p1, sizeof p1);
    block.alloc_page();
  }
  void TearDown() override {
    gist_io::clear_fault();
    release(pins);
  }

  hash_file* db() { return index.get_db(); }

  // A vector of `floats` components starting with (x, y), with its
  // distances to both pivots.
  hash_object& obj(float x, float y, int floats = 2) {
    bytes.emplace_back((size_t)floats, 0.0f);
    bytes.back()[0] = x;
    bytes.back()[1] = y;
    objs.emplace_back(bytes.back().data(), 4L * floats, 2);
    index.compute_dists(objs.back());
    return objs.back();
  }
  void insert(hash_block& b, const points_t& pts) {
    for (auto& p : pts)
      ASSERT_EQ(b.insert_object(&obj(p.first, p.second), 0), 0);
  }
  // Ten points with sort distances 10, 20, ..., 100: a full page.
  points_t ten() {
    points_t pts;
    for (int i = 1; i <= 10; i++) pts.push_back({10.0f * i, 0});
    return pts;
  }

  // The headers' points, front to rear, recovered from their distances.
  static points_t points(hash_block& b) {
    points_t out;
    for (auto* n = b.pointer_to_first(); n != nullptr; n = n->m_next) {
      float d0 = n->m_entry.precomp_dists[0], d1 = n->m_entry.precomp_dists[1];
      float x = (d0 - d1 + 100) / 2;
      out.push_back({x, d0 - x});
    }
    return out;
  }
  // Header i and page position i describe the same object, both hold the
  // same number, and the block's free space is the page's.
  void expect_matches_page(hash_block& b) {
    std::vector<std::string> page = index.page_objects(b.get_fyzPageID());
    ASSERT_EQ((long)page.size(), b.get_number_of_objects());
    size_t i = 0;
    for (auto* n = b.pointer_to_first(); n != nullptr; n = n->m_next, i++) {
      hash_object probe((void*)page[i].data(), (long)page[i].size(), 2);
      index.compute_dists(probe);
      EXPECT_EQ(probe.precomp_dists[0], n->m_entry.precomp_dists[0]) << i;
      EXPECT_EQ(probe.precomp_dists[1], n->m_entry.precomp_dists[1]) << i;
      EXPECT_EQ((long)page[i].size(), n->m_entry.get_data_len()) << i;
    }
    EXPECT_EQ(b.get_freeSpace(), db()->get_free_space(b.get_fyzPageID()));
  }

  // Pins n new pages and keeps them pinned: the pool has n buffers fewer.
  std::vector<gist_file::page_descr*> pin_new_pages(int n) {
    std::vector<gist_file::page_descr*> v;
    for (int i = 0; i < n; i++) v.push_back(db()->allocPage());
    return v;
  }
  void release(std::vector<gist_file::page_descr*>& v) {
    for (auto* d : v)
      if (d != nullptr) db()->unpinPage(d);
    v.clear();
  }

  // Answer points of a query, front to rear.
  static points_t answer_points(hash_query_object& q) {
    points_t out;
    for (long i = 0; i < q.get_answer_size(); i++) {
      float* v = (float*)q.get_answer_object_data(i, nullptr);
      out.push_back({v[0], v[1]});
    }
    return out;
  }

  mhtest::TempDir dir;
  mhtest::FakeIndex index{2};
  mhtest::UseIndex use{&index};
  std::deque<std::vector<float>> bytes;
  std::deque<hash_object> objs;
  std::vector<gist_file::page_descr*> pins;
  hash_block block;
};

// ------------------------------------------------------------ insert, delete

TEST_F(BlockTest, InsertKeepsSortOrderInListAndPageNewestFirstAmongEqual) {
  insert(block, {{5, 0}, {2, 0}, {3, 2}, {9, 0}, {1, 4}, {0, 0}});
  EXPECT_EQ(points(block),
            (points_t{{0, 0}, {2, 0}, {1, 4}, {3, 2}, {5, 0}, {9, 0}}));
  expect_matches_page(block);
}

TEST_F(BlockTest, InsertIntoAFullPageChangesNothing) {
  insert(block, ten());
  EXPECT_EQ(block.get_freeSpace(), -16);
  EXPECT_EQ(block.insert_object(&obj(1, 0), 0), heOUTOFSPACE);
  EXPECT_EQ(points(block), ten());
  expect_matches_page(block);
}

TEST_F(BlockTest, DeleteRemovesOnlyTheEqualObjectAmongEqualDistances) {
  EXPECT_EQ(block.delete_object(&obj(1, 0), 0), heNOTFOUND);  // empty
  insert(block, {{5, 0}, {3, 2}, {1, 4}, {2, 0}});
  unsigned long long comps = stats_compdists, pages = stats_pages;

  EXPECT_EQ(block.delete_object(&obj(3, 2), 0), heOK);  // other bytes buffer
  EXPECT_EQ(points(block), (points_t{{2, 0}, {1, 4}, {5, 0}}));
  expect_matches_page(block);
  EXPECT_EQ(block.delete_object(&obj(4, 1), 0), heNOTFOUND);  // same distance
  EXPECT_EQ(stats_compdists, comps);  // deletion distances are not counted

  pages = stats_pages;
  EXPECT_EQ(block.delete_object(&obj(7, 7), 0), heNOTFOUND);  // beyond all
  EXPECT_EQ(stats_pages, pages);                              // never pinned
}

TEST_F(BlockTest, DeleteWithAnUnpinnablePageGives48) {
  insert(block, {{5, 0}, {3, 2}});
  pins = pin_new_pages(GISTBUFS);  // the block's page is pushed out
  EXPECT_EQ(block.delete_object(&obj(3, 2), 0), heFILEERROR);
  release(pins);
  EXPECT_EQ(points(block), (points_t{{3, 2}, {5, 0}}));
  EXPECT_EQ(block.delete_object(&obj(3, 2), 0), heOK);
}

// ------------------------------------------------------------ search

TEST_F(BlockTest, RadiusZeroFindsOnlyTheEqualObjectAndSkipsColouredCopies) {
  hash_object& copy = obj(3, 2);
  copy.set_color(0);
  insert(block, {{5, 0}, {2, 3}, {3, 2}});
  ASSERT_EQ(block.insert_object(&copy, 0), 0);

  float qv[2] = {3, 2};
  hash_range_query_object q(qv, sizeof qv, 0, 2);
  index.compute_dists(q);
  unsigned long long comps = stats_compdists;
  EXPECT_EQ(block.search(&q, 0, (shpid_t)-1, -1), heOK);
  EXPECT_EQ(answer_points(q), (points_t{{3, 2}}));
  // The other two at sort distance 5 are rejected by the second pivot.
  EXPECT_EQ(stats_compdists - comps, 1u);
}

TEST_F(BlockTest, ResumedSearchSkipsEarlierPositionsAndLowerPages) {
  insert(block, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}});
  float qv[2] = {3, 0};
  shpid_t page = block.get_fyzPageID();
  struct {
    shpid_t cur_page;
    long cur_obj;
    rc_t rc;
    points_t found;  // newest first
  } cases[] = {
      {page, 2, heOK, {{6, 0}, {5, 0}, {4, 0}}},
      {page, -1, heOK, {{6, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}}},
      {page - 1, 2, heOK, {{6, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}}},
      {page + 1, -1, heNOTACCESSED, {}},
  };
  for (auto& c : cases) {
    hash_range_query_object q(qv, sizeof qv, 10, 2);
    index.compute_dists(q);
    EXPECT_EQ(block.search(&q, 0, c.cur_page, c.cur_obj), c.rc) << c.cur_page;
    EXPECT_EQ(answer_points(q), c.found) << c.cur_page << " " << c.cur_obj;
  }
}

TEST_F(BlockTest, SearchStopsAtTheFirstObjectBeyondTheWindow) {
  // Only the first header past qdist + r is looked at, however many follow:
  // the precomputed distances read do not grow with them.
  std::vector<unsigned long long> reads;
  for (int beyond : {1, 6}) {
    hash_block b;
    b.alloc_page();
    insert(b, {{1, 0}, {2, 0}, {3, 0}});
    for (int i = 0; i < beyond; i++)
      ASSERT_EQ(b.insert_object(&obj(40.0f + i, 0), 0), 0);
    float qv[2] = {2, 0};
    hash_range_query_object q(qv, sizeof qv, 1, 2);
    index.compute_dists(q);
    unsigned long long before = stats_precompdists;
    EXPECT_EQ(b.search(&q, 0, (shpid_t)-1, -1), heOK);
    reads.push_back(stats_precompdists - before);
    EXPECT_EQ(q.get_answer_size(), 3) << beyond;
  }
  EXPECT_EQ(reads[0], reads[1]);
}

TEST_F(BlockTest, PivotFiltersOnlyWhenBothDistancesAreKnown) {
  // (10, 10) lies in the sort window of the query (20, 0) with radius 5,
  // but its distances to the second pivot (100 and 80) differ by 20.
  struct {
    bool object_knows, query_knows;
    unsigned long long comps;
  } cases[] = {{true, true, 0}, {false, true, 1}, {true, false, 1}};
  for (auto& c : cases) {
    hash_block b;
    b.alloc_page();
    hash_object& o = obj(10, 10);
    if (!c.object_knows) o.add_precomp_dist(1, UNUSED_DISTANCE);
    ASSERT_EQ(b.insert_object(&o, 0), 0);
    float qv[2] = {20, 0};
    hash_range_query_object q(qv, sizeof qv, 5, 2);
    index.compute_dists(q);
    if (!c.query_knows) q.add_precomp_dist(1, UNUSED_DISTANCE);
    unsigned long long comps = stats_compdists;
    b.search(&q, 0, (shpid_t)-1, -1);
    EXPECT_EQ(stats_compdists - comps, c.comps)
        << c.object_knows << c.query_knows;
    EXPECT_EQ(q.get_answer_size(), 0);
  }
}

TEST_F(BlockTest, KnnThroughABlockKeepsTheThreeBestInTieOrder) {
  // In block order the distances to the query (20, 0) are 5, 2, 7, 2, 1.
  insert(block, {{15, 0}, {18, 0}, {16, 3}, {19, 1}, {20, 1}});
  float qv[2] = {20, 0};
  hash_nn_query_object q(qv, sizeof qv, 3, 2);
  index.compute_dists(q);
  unsigned long long comps = stats_compdists;
  EXPECT_EQ(block.search(&q, 0, (shpid_t)-1, -1), heOK);
  EXPECT_EQ(stats_compdists - comps, 5u);
  // 2 (the second one), 2, 1 from the front; the radius is the third best.
  EXPECT_EQ(answer_points(q), (points_t{{19, 1}, {18, 0}, {20, 1}}));
  EXPECT_EQ(q.get_radius(), 2.0f);
}

TEST_F(BlockTest, RangeAnswersThroughABlockCountedOrIterated) {
  insert(block, {{1, 0}, {2, 0}, {3, 0}, {30, 0}});
  float qv[2] = {2, 0};

  hash_range_query_object counting(qv, sizeof qv, 1, 2);
  index.compute_dists(counting);
  ASSERT_EQ(counting.count_objects_only(), 1);
  EXPECT_EQ(block.search(&counting, 0, (shpid_t)-1, -1), heOK);
  EXPECT_EQ(counting.get_answer_size(), 3);
  EXPECT_EQ(counting.get_first_answer_object_data(nullptr), nullptr);

  hash_range_query_object q(qv, sizeof qv, 1, 2);
  index.compute_dists(q);
  block.search(&q, 0, (shpid_t)-1, -1);
  points_t seen;
  long len = 0;
  for (float* v = (float*)q.get_first_answer_object_data(&len); v != nullptr;
       v = (float*)q.get_next_answer_object_data(&len)) {
    EXPECT_EQ(len, 8);
    seen.push_back({v[0], v[1]});
  }
  EXPECT_EQ(seen, (points_t{{3, 0}, {2, 0}, {1, 0}}));      // newest first
  EXPECT_EQ(q.get_next_answer_object_data(&len), nullptr);  // after the end
  EXPECT_EQ(q.get_next_answer_object_data_len(), -1);
}

TEST_F(BlockTest, SearchEndsWith48WhenAnObjectCannotBeLoaded) {
  insert(block, {{1, 0}, {2, 0}});
  float qv[2] = {1, 0};
  hash_range_query_object q(qv, sizeof qv, 5, 2);
  index.compute_dists(q);
  unsigned long long comps = stats_compdists;

  pins = pin_new_pages(GISTBUFS);  // the page cannot be pinned
  EXPECT_EQ(block.search(&q, 0, (shpid_t)-1, -1), heFILEERROR);
  release(pins);

  // A damaged record: its length no longer agrees with the directory.
  gist_file::page_descr* pg = block.load_page();
  pg->page[0] ^= 1;
  db()->setDirty(pg, true);
  block.unload_page(pg);
  EXPECT_EQ(block.search(&q, 0, (shpid_t)-1, -1), heFILEERROR);

  EXPECT_EQ(stats_compdists, comps);
  EXPECT_EQ(q.get_answer_size(), 0);
}

// ------------------------------------------------------------ split

TEST_F(BlockTest, SplitBalancesTheTwoPagesWhereverTheNewObjectGoes) {
  // Eleven objects of 24 raw bytes: moving them one by one from the end, the
  // old page (counted with the new object) first has at least as much room
  // as the new one after six moves: 5 stay, 6 go.
  // With a 32-byte new object at the end the two pages hold equal room
  // once it and four old objects have moved: the moves stop there.
  struct {
    float x;
    int floats;
    points_t old_part, new_part;
  } cases[] = {
      {5,
       2,
       {{5, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}},
       {{50, 0}, {60, 0}, {70, 0}, {80, 0}, {90, 0}, {100, 0}}},
      {55,
       2,
       {{10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}},
       {{55, 0}, {60, 0}, {70, 0}, {80, 0}, {90, 0}, {100, 0}}},
      {100.5f,
       2,
       {{10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}},
       {{60, 0}, {70, 0}, {80, 0}, {90, 0}, {100, 0}, {100, 0.5f}}},
      {100.5f,
       8,
       {{10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}, {60, 0}},
       {{70, 0}, {80, 0}, {90, 0}, {100, 0}, {100, 0.5f}}},
  };
  for (auto& c : cases) {
    hash_block b;
    b.alloc_page();
    insert(b, ten());
    hash_object& n =
        c.x > 100 ? obj(100, c.x - 100, c.floats) : obj(c.x, 0, c.floats);
    hash_list1_node<hash_block>* nb = nullptr;
    ASSERT_EQ(b.split_block(0, n.precomp_dists[0], &n, &nb), heOK)
        << c.x << " " << c.floats;
    std::unique_ptr<hash_list1_node<hash_block>> owned(nb);
    EXPECT_EQ(points(b), c.old_part) << c.x;
    EXPECT_EQ(points(nb->m_entry), c.new_part) << c.x;
    expect_matches_page(b);
    expect_matches_page(nb->m_entry);
    EXPECT_GE(b.get_freeSpace(), nb->m_entry.get_freeSpace()) << c.x;
  }
}

TEST_F(BlockTest, SplitAcceptsExactFitsInEitherPage) {
  // Raw sizes (length + 16) against the 240 raw bytes of an empty page.
  struct {
    const char* name;
    std::vector<std::pair<float, int>> old_objects;  // x, floats
    float x;
    int floats;
    points_t old_part, new_part;
  } cases[] = {
      // 112 + 120 stored, 128 new between them: the last one moves, the new
      // one cannot follow it and fills the old page to the byte.
      {"old page", {{1, 24}, {3, 26}}, 2, 28, {{1, 0}, {2, 0}}, {{3, 0}}},
      // The one old object of 240 fills the new page to the byte.
      {"new page takes an old object", {{2, 56}}, 1, 2, {{1, 0}}, {{2, 0}}},
      // The new object of 240 fills the new page to the byte.
      {"new page takes the new object", {{1, 2}}, 2, 56, {{1, 0}}, {{2, 0}}},
  };
  for (auto& c : cases) {
    hash_block b;
    b.alloc_page();
    for (auto& o : c.old_objects)
      ASSERT_EQ(b.insert_object(&obj(o.first, 0, o.second), 0), 0) << c.name;
    hash_object& n = obj(c.x, 0, c.floats);
    ASSERT_LT(b.get_freeSpace(), n.get_data_len()) << c.name;
    hash_list1_node<hash_block>* nb = nullptr;
    ASSERT_EQ(b.split_block(0, c.x, &n, &nb), heOK) << c.name;
    std::unique_ptr<hash_list1_node<hash_block>> owned(nb);
    EXPECT_EQ(points(b), c.old_part) << c.name;
    EXPECT_EQ(points(nb->m_entry), c.new_part) << c.name;
    expect_matches_page(b);
    expect_matches_page(nb->m_entry);
  }
}

TEST_F(BlockTest, SplitOfAnObjectNoPageCanHoldChangesNothing) {
  insert(block, {{1, 0}, {2, 0}});
  hash_object& huge = obj(3, 0, 57);  // 228 bytes; an empty page takes 224
  shpid_t next_page = db()->size();
  hash_list1_node<hash_block>* nb = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(block.split_block(0, 3, &huge, &nb), heOUTOFSPACE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Split of block failed: Cannot accomodate a new object into a "
            "block - the size of block is unsufficient.\n");
  EXPECT_EQ(nb, nullptr);
  EXPECT_EQ(points(block), (points_t{{1, 0}, {2, 0}}));
  expect_matches_page(block);
  EXPECT_EQ(db()->freePg, next_page);  // the page it took is free again
}

TEST_F(BlockTest, SplitRefusesADamagedPageBeforeChangingAnything) {
  insert(block, ten());
  gist_file::page_descr* pg = block.load_page();
  pg->page[0] ^= 1;  // record 0's length
  db()->setDirty(pg, true);
  block.unload_page(pg);
  shpid_t next_page = db()->size();
  hash_list1_node<hash_block>* nb = nullptr;
  EXPECT_EQ(block.split_block(0, 55, &obj(55, 0), &nb), heFILEERROR);
  EXPECT_EQ(nb, nullptr);
  EXPECT_EQ(points(block), ten());
  EXPECT_EQ(db()->freePg, next_page);
}

TEST_F(BlockTest, SplitThatCannotPinTheOldPageChangesNothing) {
  insert(block, ten());
  ASSERT_EQ(db()->flush(), 0);
  pins = pin_new_pages(GISTBUFS - 1);
  shpid_t next_page = db()->size();
  // The new page takes the last free buffer; pinning the old page then
  // writes the new one back (pwrite) and reads the old one (pread): the
  // second call fails.
  gist_io::fail_call(2, gist_io::fault::error);
  hash_list1_node<hash_block>* nb = nullptr;
  EXPECT_EQ(block.split_block(0, 55, &obj(55, 0), &nb), heFILEERROR);
  gist_io::clear_fault();
  release(pins);
  EXPECT_EQ(nb, nullptr);
  EXPECT_EQ(points(block), ten());
  expect_matches_page(block);
  EXPECT_EQ(db()->freePg, next_page);
}

TEST_F(BlockTest, SplitMayMoveEveryObjectIntoTheNewBlock) {
  // Called directly with an object that would have fitted: one large object
  // and a small one after it balance only once both are in the new page.
  ASSERT_EQ(block.insert_object(&obj(1, 0, 25), 0), 0);
  hash_object& small = obj(2, 0, 5);
  hash_list1_node<hash_block>* nb = nullptr;
  ASSERT_EQ(block.split_block(0, 2, &small, &nb), heOK);
  std::unique_ptr<hash_list1_node<hash_block>> owned(nb);
  EXPECT_TRUE(block.empty());
  expect_matches_page(block);
  EXPECT_EQ(points(nb->m_entry), (points_t{{1, 0}, {2, 0}}));
  expect_matches_page(nb->m_entry);
}

// A page operation failing after the first byte has moved leaves both pages
// half rewritten. The split returns 48 and the data file refuses all further
// work: no pin, no new page, no write (a flush fails, and the file on disk
// keeps the bytes it had when the split gave up); its fault report says why.
// Nothing ends the process.
void expect_refused_after_torn_split(hash_file* db, const std::string& path,
                                     shpid_t page, const std::string& where) {
  std::string on_disk = mhtest::read_file(path);
  EXPECT_TRUE(db->torn()) << where;
  EXPECT_EQ(db->first_fault().kind, gist_file::fault_report::torn) << where;
  EXPECT_EQ(db->first_fault().page, page) << where;
  EXPECT_NE(gist_file::describe(db->first_fault()).find("stopped halfway"),
            std::string::npos)
      << where;
  EXPECT_EQ(db->pinPage(page), nullptr) << where;
  EXPECT_EQ(db->allocPage(), nullptr) << where;
  EXPECT_NE(db->flush(), 0) << where;
  EXPECT_NE(db->close(), 0) << where;
  EXPECT_TRUE(mhtest::read_file(path) == on_disk) << where;
}

// With all but one buffer pinned, the old page takes that buffer from the
// new page, which then cannot be pinned again to be filled.
TEST_F(BlockTest, SplitFailingHalfwayRefusesTheFileInsteadOfEndingTheProcess) {
  struct {
    const char* name;
    points_t old_objects;
    int old_floats;
    float x;
    int floats;
  } cases[] = {
      {"the new object goes first", ten(), 2, 55, 2},
      {"an old object goes first", ten(), 2, 5, 2},
      {"only the new object goes, last", {{1, 0}}, 25, 50, 50},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string path = dir.file("torn" + std::to_string(n++));
    ASSERT_EQ(index.create_db(path, kPage), 0);
    hash_block b;
    b.alloc_page();
    for (auto& p : c.old_objects)
      ASSERT_EQ(b.insert_object(&obj(p.first, p.second, c.old_floats), 0), 0);
    hash_object& o = obj(c.x, 0, c.floats);
    ASSERT_EQ(db()->flush(), 0);
    pins = pin_new_pages(GISTBUFS - 1);
    hash_list1_node<hash_block>* nb = nullptr;
    EXPECT_EQ(b.split_block(0, c.x, &o, &nb), heFILEERROR) << c.name;
    release(pins);
    EXPECT_EQ(nb, nullptr) << c.name;
    expect_refused_after_torn_split(db(), path, b.get_fyzPageID(), c.name);
  }
}

TEST_F(BlockTest, SplitFindingLessRoomThanRecordedRefusesTheFile) {
  std::string path = dir.file("lie");
  ASSERT_EQ(index.create_db(path, kPage), 0);
  hash_block full;
  full.alloc_page();
  insert(full, ten());
  // A block record claiming 200 free bytes for this full page.
  FILE* f = tmpfile();
  ASSERT_EQ(full.save(f), 0);
  int64_t claimed = 200;
  fseek(f, 4, SEEK_SET);
  fwrite(&claimed, sizeof claimed, 1, f);
  rewind(f);
  hash_block b;
  ASSERT_EQ(b.load(f), 0);
  fclose(f);
  ASSERT_EQ(db()->flush(), 0);
  // The new object (208 bytes) stays in the old page, which has room for 128
  // once six objects have moved out.
  hash_list1_node<hash_block>* nb = nullptr;
  EXPECT_EQ(b.split_block(0, 0, &obj(0, 0, 52), &nb), heFILEERROR);
  EXPECT_EQ(nb, nullptr);
  expect_refused_after_torn_split(db(), path, b.get_fyzPageID(),
                                  "less room than recorded");
}

// ------------------------------------------------------------ dump, record

TEST_F(BlockTest, DumpPrintsEveryObjectWithItsPositionAndColour) {
  EXPECT_EQ(block.dump_objects(stdout, ',', "%ld%c:", "\n"), heBLOCKEMPTY);
  hash_object& coloured = obj(2, 0);
  coloured.set_color(3);
  insert(block, {{1, 0}});
  ASSERT_EQ(block.insert_object(&coloured, 0), 0);
  EXPECT_EQ(block.get_number_of_duplicates(), 1);

  FILE* f = tmpfile();
  EXPECT_EQ(block.dump_objects(f, ',', "%ld%c:", "\n"), heERROR);  // no hook
  print_obj_func = print_obj_func_float_vector;
  EXPECT_EQ(block.dump_objects(f, ',', "%ld%c:", "\n"), heOK);
  rewind(f);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "0 :1.000000,0.000000\n1*:2.000000,0.000000\n");
}

TEST_F(BlockTest, RecordHoldsPageFreeSpaceAndHeadersWithoutBytes) {
  hash_object& coloured = obj(2, 0);
  coloured.set_color(1);
  insert(block, {{1, 0}});
  ASSERT_EQ(block.insert_object(&coloured, 0), 0);
  FILE* f = tmpfile();
  ASSERT_EQ(block.save(f), 0);
  long size = ftell(f);
  // page, free space, count, then two headers of 4 * (2 + 6) bytes
  ASSERT_EQ(size, 4 + 8 + 8 + 2 * 32);
  std::string rec(size, '\0');
  rewind(f);
  ASSERT_EQ(fread(&rec[0], 1, size, f), (size_t)size);
  uint32_t page;
  int64_t free_space, count, len;
  memcpy(&page, &rec[0], 4);
  memcpy(&free_space, &rec[4], 8);
  memcpy(&count, &rec[12], 8);
  memcpy(&len, &rec[20], 8);
  EXPECT_EQ(page, block.get_fyzPageID());
  EXPECT_EQ(free_space, block.get_freeSpace());
  EXPECT_EQ(count, 2);
  EXPECT_EQ(len, 32);

  rewind(f);
  hash_block b;
  ASSERT_EQ(b.load(f), 0);
  EXPECT_EQ(b.get_fyzPageID(), block.get_fyzPageID());
  EXPECT_EQ(b.get_freeSpace(), block.get_freeSpace());
  EXPECT_EQ(points(b), (points_t{{1, 0}, {2, 0}}));
  EXPECT_EQ(b.get_number_of_duplicates(), 1);
  EXPECT_EQ(b.pointer_to_first()->m_entry.get_data(), nullptr);
  expect_matches_page(b);
  // The loaded block finds its objects through the page.
  float qv[2] = {1, 0};
  hash_range_query_object q(qv, sizeof qv, 0, 2);
  index.compute_dists(q);
  EXPECT_EQ(b.search(&q, 0, (shpid_t)-1, -1), heOK);
  EXPECT_EQ(answer_points(q), (points_t{{1, 0}}));

  for (long cut = 0; cut < size; cut++) {  // every truncated record fails
    FILE* t = mhtest::string_stream(rec.substr(0, cut));
    hash_block c;
    EXPECT_EQ(c.load(t), heFILEERROR) << cut;
    fclose(t);
  }
  fclose(f);
}

// A free-space figure no page can have is refused before it reaches the
// room tests and reports (one near the largest long overflowed there).
TEST(BlockRecord, FreeSpaceFiguresNoPageCanHaveAreRefused) {
  mhtest::FakeIndex index{0};
  mhtest::UseIndex use{&index};
  const struct {
    int64_t free_space;
    rc_t rc;
  } rows[] = {
      {-16, heOK},  // a page filled to the last byte
      {(int64_t)gist_file::maxPageSize, heOK},
      {-17, heFILEERROR},
      {(int64_t)gist_file::maxPageSize + 1, heFILEERROR},
      {INT64_MAX - 15, heFILEERROR},
      {INT64_MIN, heFILEERROR},
  };
  for (const auto& row : rows) {
    FILE* f = tmpfile();
    uint32_t page = 1;
    int64_t count = 0;
    fwrite(&page, sizeof page, 1, f);
    fwrite(&row.free_space, sizeof row.free_space, 1, f);
    fwrite(&count, sizeof count, 1, f);
    rewind(f);
    hash_block b;
    EXPECT_EQ(b.load(f), row.rc) << row.free_space;
    if (row.rc == heOK) {
      EXPECT_EQ(b.get_freeSpace(), row.free_space);
    }
    fclose(f);
  }
}

TEST(BlockRecord, OlderHeaderRecordsLoadUpToTheEndOfTheFile) {
  // Header records of the older form have no colour field: 16 + 4 n bytes,
  // so with few reference objects they are shorter than any record of the
  // current form. A block record made of them must load even when nothing
  // follows it in the file.
  for (long n : {0L, 1L}) {
    mhtest::FakeIndex index{n};
    mhtest::UseIndex use{&index};
    FILE* f = tmpfile();
    uint32_t page = 7;
    int64_t free_space = 100, count = 3;
    fwrite(&page, sizeof page, 1, f);
    fwrite(&free_space, sizeof free_space, 1, f);
    fwrite(&count, sizeof count, 1, f);
    for (int64_t i = 0; i < count; i++) {
      int64_t len = 4 * (n + 4), data_len = 8 + i;
      if (i == 1) data_len |= COLORING_BIT;
      float d = 1.0f + (float)i;
      fwrite(&len, sizeof len, 1, f);
      fwrite(&data_len, sizeof data_len, 1, f);
      if (n > 0) fwrite(&d, sizeof d, 1, f);
    }
    rewind(f);
    hash_block b;
    EXPECT_EQ(b.load(f), heOK) << n;
    fclose(f);
    EXPECT_EQ(b.get_fyzPageID(), 7u);
    ASSERT_EQ(b.get_number_of_objects(), 3) << n;
    EXPECT_EQ(b.get_number_of_duplicates(), 1) << n;
    long i = 0;
    for (auto* h = b.pointer_to_first(); h != nullptr; h = h->m_next, i++) {
      EXPECT_EQ(h->m_entry.get_data_len(), 8 + i) << n;
      EXPECT_EQ(h->m_entry.get_data(), nullptr) << n;
      if (n > 0) {
        EXPECT_EQ(h->m_entry.precomp_dists[0], 1.0f + (float)i);
      }
    }
  }
}

// ------------------------------------------------------------ page access

TEST_F(BlockTest, FreedPageGoesToTheFreeListAndARefusedOneStaysUnpinned) {
  insert(block, {{1, 0}});
  shpid_t page = block.get_fyzPageID();
  gist_io::fail_call(1, gist_io::fault::error);  // the free list's first read
  EXPECT_EQ(block.free_page(), eFILEERROR);
  for (auto& d : db()->descrs) {
    if (d.pageNo == page) {
      EXPECT_EQ(d.pinCount, 0);
    }
  }
  EXPECT_EQ(block.free_page(), heOK);
  EXPECT_EQ(db()->freePg, page);
}

TEST_F(BlockTest, ObjectDataByPositionOrByHeaderAndThroughAnotherIndex) {
  insert(block, {{1, 0}, {2, 0}});
  gist_file::page_descr* pg = block.load_page();
  ASSERT_NE(pg, nullptr);
  hash_object& second = block.pointer_to_first()->m_next->m_entry;
  EXPECT_EQ(block.load_object_data(pg, &second, -1), heOK);
  EXPECT_EQ(((float*)second.get_data())[0], 2.0f);
  hash_object foreign(nullptr, 0, 2);
  EXPECT_EQ(block.load_object_data(pg, &foreign, -1), heNOTFOUND);
  EXPECT_EQ(block.load_object_data(pg, &foreign, 0), heOK);
  EXPECT_EQ(((float*)foreign.get_data())[0], 1.0f);
  EXPECT_EQ(block.load_object_data(nullptr, &foreign, 0), heNOBUFFERS);
  EXPECT_EQ(block.reserve_page_in_cache(), 1);
  block.unload_page(pg);

  // With another index in use, the index_join_ forms still reach this one.
  mhtest::FakeIndex other{2};
  mhtest::UseIndex use_other{&other};
  pg = block.index_join_load_page(&index);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(block.load_object_data_from_index(pg, &second, -1, &index), heOK);
  EXPECT_EQ(((float*)second.get_data())[0], 2.0f);
  EXPECT_EQ(block.index_join_reserve_page_in_cache(&index), 1);
  block.index_join_unload_page(&index, pg);
}

}  // namespace
