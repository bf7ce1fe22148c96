// Tests of the multilevel index's printed reports, compared character for
// character with texts worked out by hand from small indexes: the structure
// report, the search, insert/delete and join statistics, and the bucket dump.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "test_util.h"
#include "user.h"

namespace {

const std::string kStars(80, '*');

std::string on_stdout(const std::function<void()>& print) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// 0 / 0 as the machine divides it at run time (the sign of the NaN it gives
// is the hardware's, which a constant folded by the compiler might not have).
double runtime_zero_by_zero() {
  volatile double zero = 0;
  return zero / zero;
}

// The page lines of the search report: the growth of the global page
// counters since `pages` and `reads`.
std::string search_pages(unsigned long long pages, unsigned long long reads) {
  return format(
      "Total accessed file pages:    %9lld\n"
      "Total read pages from file:   %9lld\n",
      (long long)(stats_pages - pages), (long long)(stats_pages_read - reads));
}

// The closing lines of the window join's report.
std::string join_counts(long long all, long long window, long long pivot,
                        long long anchor, long long reads, long windows) {
  return format(
      "Total distance computations without window:                   %10lld\n"
      "Total distance computations with window:                      %10lld\n"
      "Total distance computations with window and pivot:            %10lld\n"
      "Total distance computations with window and pivot and anchor: %10lld\n"
      "Total number of page reads from file:                         %10lld\n"
      "Total number of windows used:                                 %10ld\n",
      all, window, pivot, anchor, reads, windows);
}

// One-component vectors on 128-byte pages: an empty page takes 96 bytes of
// object and every 4-byte object uses 20, so a block holds five objects and
// a block of n objects is (16 + 20 n) / 128 full. rho 1, eps 0.5.
//
// Pivots at 0 and 100. Level 0 splits at 0/10 (bit 0) and 100/95 (bit 1);
// level 1 at 0/5. Where the objects go:
//   1 1.5 2 2.5 3 3.2  level 0 bucket 2 (inner of 10, outer of 95)
//   3.8                level 0 bucket 2, overlay area of 95 (96.2): also
//                      level 1 bucket 0 (bit 0) and, in the overlay area
//                      of 5 as well, the exclusion bucket (bits 0 and 1)
//   5                  excluded by 95 and by 5: exclusion bucket
//   7                  level 0 bucket 0
//   12                 level 0 bucket 1
class Reports : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    print_obj_func = print_obj_func_float_vector;
  }
  void TearDown() override { orvix = nullptr; }

  std::unique_ptr<hash_hash> make(int levels, T_DISTANCE rho, T_DISTANCE eps,
                                  unsigned long page_size,
                                  const std::string& name = "r") {
    std::unique_ptr<hash_hash> ix(new hash_hash(
        dir.file(name + ".idx").c_str(), dir.file(name + ".db").c_str(),
        page_size, levels, 2, rho, eps));
    orvix = ix.get();
    for (int i = 0; i < 2; i++) {
      float* p = (float*)malloc(4);
      *p = 100.0f * (float)i;
      EXPECT_EQ(ix->init_ref_object(i, new hash_object(p, 4, 2)), 0);
    }
    return ix;
  }
  static void add_level(hash_hash* ix, int level,
                        std::vector<std::pair<int, float>> parts) {
    hash_split_function* f = new hash_split_function();
    for (auto& p : parts)
      f->add_function(new hash_vpsbinsplit_function(p.first, p.second));
    ASSERT_EQ(ix->init_level(level, (unsigned)f->get_buckets_count(), f, 0), 0);
  }
  std::unique_ptr<hash_hash> overloaded() {
    auto ix = make(2, 1, 0.5f, 128);
    add_level(ix.get(), 0, {{0, 10}, {1, 95}});
    add_level(ix.get(), 1, {{0, 5}});
    EXPECT_EQ(ix->init_level(2, 0, nullptr, 0), 0);
    return ix;
  }
  static rc_t put(hash_hash* ix, float x) {
    hash_object o(&x, 4, ix->get_ref_objs_count());
    return ix->insert_object(&o);
  }
  static void put_all(hash_hash* ix, std::vector<float> xs) {
    for (float x : xs) ASSERT_EQ(put(ix, x), 0);
  }
  const std::vector<float> kObjects = {1,    1.5f, 2, 2.5f, 3,
                                       3.2f, 3.8f, 5, 7,    12};

  mhtest::TempDir dir;
};

// ------------------------------------------------------------ structure

TEST_F(Reports, StructureOfATwoLevelIndexWithOverloadingLineByLine) {
  auto ix = overloaded();
  put_all(ix.get(), kObjects);
  const std::string body =
      "Rho: 1.000000\n"
      "Eps: 0.500000\n"
      "Size of block: 128 Bytes\n"
      "Levels (includes one for exclusion bucket): 3\n"
      " 1.level:   4 buckets,                            4 blocks,          "
      "9 objects\n"
      "    1.bucket:                                     1 blocks,          "
      "1 objects\n"
      "       1.block:        1 objects, full at 28.12%\n"
      "    2.bucket:                                     1 blocks,          "
      "1 objects\n"
      "       1.block:        1 objects, full at 28.12%\n"
      "    3.bucket:                                     2 blocks,          "
      "7 objects\n"
      "       1.block:        5 objects, full at 90.62%\n"
      "       2.block:        2 objects, full at 43.75%\n"
      "    4.bucket:                                     0 blocks,          "
      "0 objects\n"
      " 2.level:   2 buckets,                            1 blocks,          "
      "1 objects\n"
      "    1.bucket:                                     1 blocks,          "
      "1 objects\n"
      "       1.block:        1 objects, full at 28.12%\n"
      "    2.bucket:                                     0 blocks,          "
      "0 objects\n"
      " 3.level:   1 buckets,                            1 blocks,          "
      "2 objects\n"
      "    1.bucket:                                     1 blocks,          "
      "2 objects\n"
      "       1.block:        2 objects, full at 43.75%\n"
      "\nTotal number of objects in structure: 12\n"
      "Total number of objects' duplicates:  2 (16.67%)\n"
      "Total number of blocks in structure:  6\n"
      "Total number of buckets in structure: 7\n"
      "Average fullness of blocks:  43.75%\n";
  const std::string deep =
      "\n\nSplit functions:\n"
      " 1.level: 2 ball partitions\n"
      "       1. Ref. object index:   0    Dm: 10.000000\n"
      "       2. Ref. object index:   1    Dm: 95.000000\n"
      " 2.level: 1 ball partitions\n"
      "       1. Ref. object index:   0    Dm: 5.000000\n"
      "\n\nReference objects:\n"
      "         1  :0.000000\n"
      "         2  :100.000000\n";
  EXPECT_EQ(mhtest::printed([&](FILE* f) { ix->print_details(f, "m", 1); }),
            "\n" + kStars + "\nHash structure (m):\n\n" + body + deep + kStars +
                "\n");
  EXPECT_EQ(on_stdout([&] { ix->print_details(nullptr, nullptr, 0); }),
            "\n" + kStars + "\nHash structure:\n\n" + body + kStars + "\n");
}

// Reference objects of several components print with commas between them.
TEST_F(Reports, DeepStructureReportPrintsReferenceObjectsWithCommas) {
  std::unique_ptr<hash_hash> ix(new hash_hash(
      dir.file("v.idx").c_str(), dir.file("v.db").c_str(), 128, 0, 2, 1, 0));
  orvix = ix.get();
  const float pivots[2][2] = {{0, 1}, {2.5f, -3}};
  for (int i = 0; i < 2; i++) {
    float* p = (float*)malloc(8);
    memcpy(p, pivots[i], 8);
    ASSERT_EQ(ix->init_ref_object(i, new hash_object(p, 8, 2)), 0);
  }
  ASSERT_EQ(ix->init_level(0, 0, nullptr, 0), 0);
  const std::string out =
      mhtest::printed([&](FILE* f) { ix->print_details(f, nullptr, 1); });
  EXPECT_NE(out.find("Average fullness of blocks:   0.00%\n"
                     "\n\nSplit functions:\n"
                     "\n\nReference objects:\n"
                     "         1  :0.000000,1.000000\n"
                     "         2  :2.500000,-3.000000\n" +
                     kStars + "\n"),
            std::string::npos)
      << out;
}

// Two indexes open at once with different page sizes, as in the join of two
// indexes: the data file opened last sets the process-wide page size, yet
// each structure report must measure its blocks by its own file's pages,
// whichever of the two is the index in use. Level 0 cuts at 0/10 with rho 1:
// fourteen objects below 10 fill two blocks of 256-byte pages, 12 and 30 go
// to bucket 1, 10.5 to the exclusion bucket.
TEST_F(Reports, StructureReportMeasuresBlocksByItsOwnPageSize) {
  struct opened {
    std::unique_ptr<hash_hash> ix;
    unsigned long page;
  };
  std::vector<opened> both;
  for (unsigned long page : {256ul, 1024ul}) {
    auto ix = make(1, 1, 0, page, "p" + std::to_string(page));
    add_level(ix.get(), 0, {{0, 10}});
    ASSERT_EQ(ix->init_level(1, 0, nullptr, 0), 0);
    for (int i = 0; i < 14; i++) ASSERT_EQ(put(ix.get(), 0.25f * (float)i), 0);
    put_all(ix.get(), {12, 30, 10.5f});
    both.push_back({std::move(ix), page});
  }
  ASSERT_EQ(both[0].ix->get_bucket(0, 0)->get_number_of_blocks(), 2);
  for (opened& shown : both) {
    hash_hash* ix = shown.ix.get();
    // The expected block lines from each block's free space and the page
    // size the index was made with.
    std::vector<std::string> sections;
    float sum = 0;
    long blocks = 0;
    std::vector<hash_bucket*> buckets = {
        ix->get_bucket(0, 0), ix->get_bucket(0, 1), ix->get_excl_bucket()};
    for (hash_bucket* b : buckets) {
      ASSERT_GT(b->get_number_of_blocks(), 0);
      std::string lines;
      long k = 0;
      for (auto* n = b->first_block(); n != nullptr; n = n->m_next, k++) {
        hash_block& blk = n->m_entry;
        ASSERT_EQ(blk.get_freeSpace(),
                  ix->get_db()->get_free_space(blk.get_fyzPageID()));
        float full = (float)(1.0 - (double)(blk.get_freeSpace() + 16) /
                                       (double)shown.page);
        sum += full;
        blocks++;
        lines += format("      %2ld.block: %8ld objects, full at %5.2f%%\n",
                        k + 1, blk.get_number_of_objects(), 100 * full);
      }
      sections.push_back(lines);
    }
    sections.push_back(format("Size of block: %lu Bytes\n", shown.page));
    sections.push_back(format("Average fullness of blocks: %6.2f%%\n",
                              (double)(sum * 100.0f) / (double)blocks));
    for (opened& in_use : both) {
      orvix = in_use.ix.get();
      const std::string out =
          mhtest::printed([&](FILE* f) { ix->print_details(f, nullptr, 0); });
      EXPECT_EQ(orvix, in_use.ix.get());
      for (const std::string& s : sections)
        EXPECT_NE(out.find(s), std::string::npos)
            << "page " << shown.page << ", in use page " << in_use.page
            << ", missing:\n"
            << s << "in:" << out;
    }
  }
}

// ------------------------------------------------------------ searches

TEST_F(Reports, SearchStatisticsFromNothingMeasuredThroughTwoKindsOfSearch) {
  auto ix = overloaded();
  put_all(ix.get(), kObjects);
  const std::string head = "\n" + kStars + "\nSearch statistics:\n\n";
  const std::string quiet_buckets =
      "Levels (includes one for exclusion bucket): 3\n"
      " 1.level:\n"
      "    1.bucket: not accessed\n"
      "    2.bucket: not accessed\n"
      "    3.bucket: not accessed\n"
      "    4.bucket: not accessed\n"
      " 2.level:\n"
      "    1.bucket: not accessed\n"
      "    2.bucket: not accessed\n"
      " 3.level:\n"
      "    1.bucket: not accessed\n"
      "\nTotal accessed blocks:                0 (  0.00% from all blocks)\n"
      "Total accessed objects/dists:         0 (  0.00% distances per "
      "object)\n"
      "(blocks read: a bucket's share is of its blocks per access; the "
      "total's, of all blocks per query)\n";
  // Nothing measured is no work: zeros, not a count of -1.
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); }),
      head + quiet_buckets +
          "Total distance computations:          0 (         0 in split "
          "functions)\n"
          "Total accessed file pages:            0\n"
          "Total read pages from file:           0\n" +
          kStars + "\n");

  // Query 5, radius 1.5. Level 0 leaves bit 1 open (95 lies within 0.5 of
  // the border at 95): buckets 0 and 2; in bucket 0 the block of 7 starts
  // beyond 6.5, in bucket 2 the block [3.2, 3.8] is searched and 3.8 is
  // measured. Level 1 leaves its bit open: its bucket 0 holds only a
  // coloured copy, its bucket 1 nothing. The exclusion bucket measures 5.
  // Two distances to the pivots, two to objects.
  float q = 5;
  hash_range_query_object r(&q, 4, 1.5f, 2);
  unsigned long long pages = stats_pages, reads = stats_pages_read;
  ASSERT_EQ(ix->search_range(&r, 1, 0xFFFFFFFF, -1), 0);
  EXPECT_EQ(r.get_answer_size(), 2);
  std::string searched =
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); });
  EXPECT_EQ(
      searched,
      head +
          "Levels (includes one for exclusion bucket): 3\n"
          " 1.level:\n"
          "    1.bucket: not accessed\n"
          "    2.bucket: not accessed\n"
          "    3.bucket:  1x accessed,    1 blocks ( 50.00%),      1 "
          "objects/distances ( 50.00%)\n"
          "    4.bucket: not accessed\n"
          " 2.level:\n"
          "    1.bucket: not accessed\n"
          "    2.bucket: not accessed\n"
          " 3.level:\n"
          "    1.bucket:  1x accessed,    1 blocks (100.00%),      1 "
          "objects ( 50.00%)\n"
          "\nTotal accessed blocks:                2 ( 33.33% from all "
          "blocks)\n"
          "Total accessed objects/dists:         2 ( 16.67% distances "
          "per object)\n"
          "(blocks read: a bucket's share is of its blocks per access; the "
          "total's, of all blocks per query)\n"
          "Total distance computations:          4 (         2 in split "
          "functions)\n" +
          search_pages(pages, reads) + kStars + "\n");
  EXPECT_NE(searched.find("Total accessed file pages:            2\n"),
            std::string::npos);
  // A search for no neighbours neither resets nor measures anything.
  hash_nn_query_object none(&q, 4, 0, 2);
  ASSERT_EQ(ix->search_nn(&none, 1), 0);
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); }),
      searched);

  // The page scan measures every stored copy (12) on the six pages through
  // the hook alone: the split-function count stays unmeasured, and no
  // bucket is touched.
  pages = stats_pages;
  reads = stats_pages_read;
  hash_range_query_object s(&q, 4, 1.5f, 2);
  ASSERT_EQ(ix->search_range_sequential(&s, 1), 0);
  EXPECT_EQ(s.get_answer_size(), 4);  // 3.8 thrice, 5
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); }),
      head + quiet_buckets +
          "Total distance computations:         12 (         0 in split "
          "functions)\n" +
          search_pages(pages, reads) + kStars + "\n");
  EXPECT_EQ(stats_pages - pages, 6u);
}

// ------------------------------------------------------------ insert/delete

TEST_F(Reports, InsertDeleteStatisticsAreTheGrowthOfTheGlobalCounters) {
  auto ix = overloaded();
  ix->reset_insdel_stats();
  unsigned long long pages = stats_pages, reads = stats_pages_read,
                     writes = stats_pages_written;
  // Every object, and the object to delete, is measured against both
  // pivots at level 0; level 1 reuses the distance to pivot 0. Ten objects
  // and one deletion cost 22 distances, all in split functions.
  put_all(ix.get(), kObjects);
  float x = 3.8f;
  hash_object o(&x, 4, 2);
  ASSERT_EQ(ix->delete_object(&o), 0);
  const std::string counts = format(
      "Total accessed file pages:    %9lld\n"
      "Total read pages from file:   %9lld\n"
      "Total written pages to file:  %9lld\n",
      (long long)(stats_pages - pages), (long long)(stats_pages_read - reads),
      (long long)(stats_pages_written - writes));
  EXPECT_EQ(mhtest::printed([&](FILE* f) { ix->print_insdel_stats(f, "ins"); }),
            "\n" + kStars +
                "\nInsert/delete statistics (ins):\n\n"
                "Total distance computations:         22 (        22 in split "
                "functions)\n" +
                counts + kStars + "\n");
  EXPECT_GT(stats_pages - pages, 0u);
  // Searches leave these counters alone.
  hash_range_query_object r(&x, 4, 1, 2);
  ix->search_range(&r, 1, 0xFFFFFFFF, -1);
  EXPECT_NE(
      mhtest::printed([&](FILE* f) { ix->print_insdel_stats(f, nullptr); })
          .find("Total distance computations:         22 (        22 "
                "in split functions)\n" +
                counts),
      std::string::npos);
}

// Sixty objects in one bucket of 128-byte pages take twelve blocks, more
// than the pool's seven buffers: inserts write evicted pages back, and the
// deletions read them in again, so reads and writes differ.
TEST_F(Reports, InsertDeleteStatisticsCountReadsAndWritesApart) {
  auto ix = make(1, 1, 0, 128);
  add_level(ix.get(), 0, {{0, 100}});
  ASSERT_EQ(ix->init_level(1, 0, nullptr, 0), 0);
  ix->reset_insdel_stats();
  unsigned long long pages = stats_pages, reads = stats_pages_read,
                     writes = stats_pages_written;
  for (int i = 0; i < 60; i++) ASSERT_EQ(put(ix.get(), (float)i), 0);
  for (int i = 0; i < 60; i += 7) {
    float x = (float)i;
    hash_object o(&x, 4, 2);
    ASSERT_EQ(ix->delete_object(&o), 0);
  }
  ASSERT_NE(stats_pages_read - reads, stats_pages_written - writes);
  ASSERT_GT(stats_pages_written - writes, 0u);
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_insdel_stats(f, nullptr); }),
      "\n" + kStars + "\nInsert/delete statistics:\n\n" +
          format("Total distance computations: %10d (%10d in split "
                 "functions)\n",
                 69, 69) +
          format("Total accessed file pages:    %9lld\n"
                 "Total read pages from file:   %9lld\n"
                 "Total written pages to file:  %9lld\n",
                 (long long)(stats_pages - pages),
                 (long long)(stats_pages_read - reads),
                 (long long)(stats_pages_written - writes)) +
          kStars + "\n");
}

// ------------------------------------------------------------ joins

// Level 0 cuts at 0/10 with rho 1 and eps 0; 1, 1.2 and 3 share one block of
// bucket 0. With mu 0.5 the range join issues three queries: the one of 1
// measures 1.2 (3 lies beyond 1.5), the later ones find nothing after them.
TEST_F(Reports, RangeJoinReportLineByLine) {
  auto ix = make(1, 1, 0, 256);
  add_level(ix.get(), 0, {{0, 10}});
  ASSERT_EQ(ix->init_level(1, 0, nullptr, 0), 0);
  put_all(ix.get(), {1, 1.2f, 3});
  hash_join_query_object q(0.5f);
  unsigned long long reads = stats_pages_read;
  on_stdout([&] { ASSERT_EQ(ix->simjoin_range(&q, 1), 0); });
  EXPECT_EQ(q.get_answer_size(), 1);
  const std::string bucket_lines =
      "Levels (includes one for exclusion bucket): 2\n"
      " 1.level:\n"
      "    1.bucket:  1x accessed,    1 blocks (100.00%),      1 "
      "objects/distances ( 33.33%)\n"
      "    2.bucket: not accessed\n"
      " 2.level:\n"
      "    1.bucket: not accessed\n";
  // The one block was read by one of the three queries: a third of the
  // blocks per query, all of them for the report of a single pass.
  const std::string buckets =
      bucket_lines +
      "\nTotal accessed blocks:                1 ( 33.33% from all blocks)\n"
      "Total accessed objects/dists:         1 ( 33.33% distances per "
      "object)\n"
      "(blocks read: a bucket's share is of its blocks per access; the "
      "total's, of all blocks per query)\n";
  const std::string window_buckets =
      bucket_lines +
      "\nTotal accessed blocks:                1 (100.00% from all blocks)\n"
      "Total accessed objects/dists:         1 ( 33.33% distances per "
      "object)\n"
      "(blocks read: a bucket's share is of its blocks per access; the "
      "total's, of all blocks in the join)\n"
      "Total candidate pairs in windows:          0\n";
  // Three queries, each measured against the pivot, and one object.
  EXPECT_EQ(mhtest::printed(
                [&](FILE* f) { ix->print_simjoin_range_stats(f, nullptr); }),
            "\n" + kStars +
                "\nSimilarity join statistics (range join queries):\n\n" +
                buckets +
                "Total distance computations:          4 (         3 in split "
                "functions)\n"
                "Total accessed file pages:            1\n" +
                format("Total read pages from file:   %9lld\n",
                       (long long)(stats_pages_read - reads)) +
                kStars + "\n");
  // The window-join counters were not touched by the range join.
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_simjoin_stats(f, nullptr, 1); }),
      "\n" + kStars +
          "\nSimilarity join statistics (overloading join queries):\n\n" +
          window_buckets +
          join_counts(0, 0, 0, 0, (long long)(stats_pages_read - reads), 0) +
          "List of sizes of individual windows (in objects): \n"
          "List of sizes of individual windows (in blocks): \n" +
          kStars + "\n");
}

// Resetting the join statistics clears the join's own counters and its
// windows, not the buckets' access counters, which belong to the search
// statistics.
TEST_F(Reports, ResetJoinStatisticsLeavesTheBucketLines) {
  auto ix = make(1, 1, 0, 256);
  add_level(ix.get(), 0, {{0, 10}});
  ASSERT_EQ(ix->init_level(1, 0, nullptr, 0), 0);
  put_all(ix.get(), {1, 1.2f});
  hash_join_query_object q(1);
  on_stdout([&] { ASSERT_EQ(ix->simjoin(&q, 1), 0); });
  ASSERT_EQ(q.get_answer_size(), 1);
  ix->reset_simjoin_stats();
  std::string report =
      mhtest::printed([&](FILE* f) { ix->print_simjoin_stats(f, nullptr, 1); });
  EXPECT_NE(report.find("    1.bucket:  1x accessed,    1 blocks (100.00%), "
                        "     1 objects/distances ( 50.00%)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(join_counts(0, 0, 0, 0, 0, 0) +
                        "List of sizes of individual windows (in objects): \n"
                        "List of sizes of individual windows (in blocks): \n"),
            std::string::npos)
      << report;
}

// Over nothing, the search report shows 0 where the join reports show what
// the division gives, on every line that divides, the per-bucket ones too.
TEST_F(Reports, RatiosOverNothingInTheJoinReportsAreTheDivisionsOwn) {
  auto ix = make(0, 1, 0, 256);
  ASSERT_EQ(ix->init_level(0, 0, nullptr, 0), 0);
  hash_join_query_object q(1);
  on_stdout([&] { ASSERT_EQ(ix->simjoin(&q, 1), 0); });
  // An access with nothing behind it, as a join between indexes could add
  // through the counters' addresses.
  *ix->get_excl_bucket()->get_accessed() = 1;
  const std::string nan = format("%6.2f", runtime_zero_by_zero());
  const std::string bucket_and_totals =
      "Levels (includes one for exclusion bucket): 1\n"
      " 1.level:\n"
      "    1.bucket:  1x accessed,    0 blocks (" +
      nan + "%),      0 objects (" + nan +
      "%)\n"
      "\nTotal accessed blocks:                0 (" +
      nan +
      "% from all blocks)\n"
      "Total accessed objects/dists:         0 (" +
      nan + "% distances per object)\n";
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_simjoin_stats(f, nullptr, 0); }),
      "\n" + kStars +
          "\nSimilarity join statistics (overloading join queries):\n\n" +
          bucket_and_totals +
          "(blocks read: a bucket's share is of its blocks per access; the "
          "total's, of all blocks in the join)\n"
          "Total candidate pairs in windows:          0\n" +
          join_counts(0, 0, 0, 0, 0, 0) + kStars + "\n");
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_simjoin_range_stats(f, "e"); }),
      "\n" + kStars + "\nSimilarity join statistics (range join queries) (e):" +
          "\n\n" + bucket_and_totals +
          "(blocks read: a bucket's share is of its blocks per access; the "
          "total's, of all blocks per query)\n"
          "Total distance computations:          0 (         0 in split "
          "functions)\n"
          "Total accessed file pages:            0\n"
          "Total read pages from file:           0\n" +
          kStars + "\n");
  std::string search =
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); });
  EXPECT_NE(search.find("    1.bucket:  1x accessed,    0 blocks (  0.00%),  "
                        "    0 objects (  0.00%)\n"
                        "\nTotal accessed blocks:                0 (  0.00% "
                        "from all blocks)\n"),
            std::string::npos)
      << search;
}

// ------------------------------------------------------------ dump

TEST_F(Reports, DumpPrintsOneBucketAndTheExclusionBucketAsLevelMinusOne) {
  auto ix = overloaded();
  put_all(ix.get(), kObjects);
  // Positions count within each block; the mark shows the coloured copies.
  EXPECT_EQ(on_stdout([&] {
              EXPECT_EQ(ix->dump_objects(nullptr, 0, 2, ',', "%ld%c:", "\n"),
                        0);
            }),
            "0 :1.000000\n1 :1.500000\n2 :2.000000\n3 :2.500000\n"
            "4 :3.000000\n0 :3.200000\n1 :3.800000\n");
  EXPECT_EQ(mhtest::printed([&](FILE* f) {
              EXPECT_EQ(ix->dump_objects(f, -1, 7, ',', "%c%ld ", "|"), 0);
            }),
            "*0 3.800000| 1 5.000000|");
  EXPECT_EQ(mhtest::printed([&](FILE* f) {
              EXPECT_EQ(ix->dump_objects(f, 1, 0, ',', "%c%ld ", "|"), 0);
            }),
            "*0 3.800000|");
  // An empty bucket prints nothing and is still a bucket that exists.
  EXPECT_EQ(mhtest::printed([&](FILE* f) {
              EXPECT_EQ(ix->dump_objects(f, 0, 3, ',', "", "\n"), 0);
            }),
            "");
  EXPECT_EQ(ix->dump_objects(nullptr, 2, 0, ',', "", "\n"), heNOTEXIST);
  EXPECT_EQ(ix->dump_objects(nullptr, 1, 2, ',', "", "\n"), heNOTEXIST);
}

}  // namespace
