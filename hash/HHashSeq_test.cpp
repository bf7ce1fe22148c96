// Tests of the sequential structure: page-by-page appends, deletion of the
// first equal object, scans checked against brute force, scans over damaged
// pages, and its reports.
#include "HHashSeq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "HFile.h"
#include "HGlobal.h"
#include "HObject.h"
#include "HQObject.h"
#include "gist_io.h"
#include "test_util.h"
#include "user.h"

namespace {

class SeqTest : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    print_obj_func = print_obj_func_float_vector;
  }
  void TearDown() override { gist_io::clear_fault(); }

  // A structure over a fresh data file with tiny pages, in use as orvix.
  hash_seq* open(unsigned long page_size = 256) {
    seq.reset(new hash_seq(dir.file("seq.db").c_str(), page_size));
    orvix = seq.get();
    return seq.get();
  }
  void insert(std::vector<float> v) {
    hash_object o(v.data(), 4 * (long)v.size(), 1);
    ASSERT_EQ(seq->insert_object(&o), 0);
  }
  static float x_of(void* d) {
    float x;
    memcpy(&x, d, 4);
    return x;
  }

  mhtest::TempDir dir;
  std::unique_ptr<hash_seq> seq;
};

TEST_F(SeqTest, AppendsPageAfterPage) {
  open(128);  // an empty page takes 96 bytes of object
  EXPECT_EQ(seq->get_db()->size(), 1u);
  insert(std::vector<float>(11, 1));  // 44 bytes: page 1, 36 left
  EXPECT_EQ(seq->get_db()->size(), 2u);
  insert(std::vector<float>(11, 2));  // 44 more start page 2
  EXPECT_EQ(seq->get_db()->size(), 3u);
  insert(std::vector<float>(2, 3));  // 8 bytes still fit page 2
  EXPECT_EQ(seq->get_db()->size(), 3u);
  hash_file* db = seq->get_db();
  gist_file::page_descr* pg = db->pinPage(2);
  EXPECT_EQ(db->get_count_of_objects(pg), 2);
  db->unpinPage(pg);
}

// An object exactly as long as the last page's free space still goes there.
TEST_F(SeqTest, AnObjectThatFillsTheLastPageExactlyStaysOnIt) {
  open(128);
  insert(std::vector<float>(11, 1));  // 44 bytes leave 36
  ASSERT_EQ(seq->get_db()->get_free_space(1), 36);
  insert(std::vector<float>(9, 2));  // 36 bytes
  EXPECT_EQ(seq->get_db()->size(), 2u);
  insert({3});
  EXPECT_EQ(seq->get_db()->size(), 3u);
}

TEST_F(SeqTest, EmptyStructureAndDeletion) {
  open();
  float q = 1;
  hash_range_query_object r(&q, 4, 10, 1);
  EXPECT_EQ(seq->search_range(&r, 1, 0xFFFFFFFF, -1), heBLOCKEMPTY);
  hash_object o(&q, 4, 1);
  EXPECT_EQ(seq->delete_object(&o), heBLOCKEMPTY);

  insert({1});
  insert({2});
  insert({1});
  EXPECT_EQ(seq->delete_object(&o), 0);  // the first copy in page order
  hash_file* db = seq->get_db();
  gist_file::page_descr* pg = db->pinPage(1);
  ASSERT_EQ(db->get_count_of_objects(pg), 2);
  P_VOID d;
  long len;
  ASSERT_EQ(db->get_object(pg, 0, d, len), 0);
  EXPECT_EQ(x_of(d), 2.0f);
  db->unpinPage(pg);
  EXPECT_EQ(seq->delete_object(&o), 0);
  EXPECT_EQ(seq->delete_object(&o), heNOTFOUND);
}

TEST_F(SeqTest, ScansMatchBruteForce) {
  open(512);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0, 10);
  std::vector<std::vector<float>> data;
  for (int i = 0; i < 300; i++) {
    data.push_back({u(rng), u(rng), u(rng)});
    insert(data.back());
  }
  for (int t = 0; t < 20; t++) {
    std::vector<float> q = {u(rng), u(rng), u(rng)};
    std::vector<float> all;
    for (auto& v : data)
      all.push_back(dist_func_L2_float_vector(q.data(), 12, v.data(), 12, -1));
    std::sort(all.begin(), all.end());

    T_DISTANCE radius = (T_DISTANCE)(t % 5);
    hash_range_query_object r(q.data(), 12, radius, 1);
    ASSERT_EQ(seq->search(&r, 1), 0);
    long expected =
        std::upper_bound(all.begin(), all.end(), radius) - all.begin();
    EXPECT_EQ(r.get_answer_size(), expected);

    long k = 1 + t;
    hash_nn_query_object nn(q.data(), 12, k, 1);
    ASSERT_EQ(seq->search_nn(&nn, 1), 0);
    ASSERT_EQ(nn.get_answer_size(), k);
    std::vector<float> got;
    for (long i = 0; i < k; i++) {
      hash_object* a = nn.get_answer_object(i);
      got.push_back(a->precomp_dists[0]);
      delete a;
    }
    std::reverse(got.begin(), got.end());  // nearest is at the rear
    EXPECT_EQ(got, std::vector<float>(all.begin(), all.begin() + k));
  }
}

// Pages from the first, slots in order: the range answer (which puts each
// answer at its front) reads back in reverse scan order and includes the
// radius; among the k-NN candidates tied for the last place the one met
// first stays.
TEST_F(SeqTest, ScanOrderAndTheRadiusItself) {
  open(128);
  const std::vector<float> xs = {1, 2, 3, 4, 5, 6, 7, 8, 9, -1};
  for (float x : xs) insert({x});
  ASSERT_GT(seq->get_db()->size(), 2u);  // at least two data pages
  float q = 0;
  hash_range_query_object r(&q, 4, 5, 1);
  ASSERT_EQ(seq->search(&r, 1), 0);
  std::vector<float> got;
  for (long i = 0; i < r.get_answer_size(); i++)
    got.push_back(x_of(r.get_answer_object_data(i, nullptr)));
  EXPECT_EQ(got, (std::vector<float>{-1, 5, 4, 3, 2, 1}));
  hash_nn_query_object nn(&q, 4, 1, 1);
  ASSERT_EQ(seq->search_nn(&nn, 1), 0);
  ASSERT_EQ(nn.get_answer_size(), 1);
  EXPECT_EQ(x_of(nn.get_answer_object_data(0, nullptr)), 1.0f);
}

// Twenty 44-byte objects take a page each, more than the pool's seven
// buffers: every scan reads pages from the file, and inserts write evicted
// pages back. The counters add up until a reset; the deletion of the tenth
// measures ten objects on ten pages, and each scan then nineteen objects on
// twenty pages.
TEST_F(SeqTest, CountersAddUpUntilAResetIsAsked) {
  open(128);
  unsigned long long reads = stats_pages_read, writes = stats_pages_written;
  for (int i = 0; i < 20; i++) insert(std::vector<float>(11, (float)i));
  ASSERT_GT(stats_pages_written - writes, 1u);
  std::vector<float> tenth(11, 9);  // a deletion after the inserts adds to them
  hash_object o(tenth.data(), 44, 1);
  ASSERT_EQ(seq->delete_object(&o), 0);
  // The lines both reports open with; the insertion report then adds the
  // pages written.
  auto figures = [&](long long dists, long long pages, long long reads) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "Total distance computations: %10lld (%10ld in split functions)\n"
             "Total accessed file pages:    %9lld\n"
             "Total read pages from file:   %9lld\n",
             dists, 0L, pages, reads);
    return std::string(buf);
  };
  char written[80];
  snprintf(written, sizeof written, "Total written pages to file:  %9lld\n",
           (long long)(stats_pages_written - writes));
  const std::string pages =
      figures(10, 20 + 10, (long long)(stats_pages_read - reads)) + written;
  EXPECT_NE(mhtest::printed([&](FILE* f) {
              seq->print_insdel_stats(f, nullptr);
            }).find(pages),
            std::string::npos)
      << pages;
  std::vector<float> q(11, 0);
  auto scan = [&](int reset) {
    unsigned long long reads = stats_pages_read;
    hash_range_query_object r(q.data(), 44, 1, 1);
    EXPECT_EQ(seq->search(&r, reset), 0);
    return (long long)(stats_pages_read - reads);
  };
  auto stats = [&]() {
    return mhtest::printed(
        [&](FILE* f) { seq->print_search_stats(f, nullptr); });
  };
  long long first = scan(1);
  long long second = scan(0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(stats().find(figures(38, 40, first + second)), std::string::npos)
      << stats();
  long long third = scan(1);
  EXPECT_NE(stats().find(figures(19, 20, third)), std::string::npos) << stats();
}

TEST_F(SeqTest, ReopenedFileIsSearchableAtOnce) {
  open();
  insert({5});
  insert({6});
  seq.reset();
  open();
  float q = 5;
  hash_range_query_object r(&q, 4, 0.5f, 1);
  ASSERT_EQ(seq->search(&r, 1), 0);
  ASSERT_EQ(r.get_answer_size(), 1);
  EXPECT_EQ(x_of(r.get_answer_object_data(0, nullptr)), 5.0f);
}

TEST_F(SeqTest, AnUnreadablePageFailsTheScanAndTheDeletion) {
  open(128);
  for (int i = 0; i < 6; i++) insert(std::vector<float>(10, (float)i));
  seq.reset();  // write everything back and start with a cold pool
  open(128);
  float q[10] = {0};
  hash_range_query_object r(q, 40, 100, 1);
  gist_io::fail_call(2, gist_io::fault::error);  // the second page's read
  EXPECT_EQ(seq->search(&r, 1), heFILEERROR);
  hash_object o(q, 40, 1);
  seq.reset();
  open(128);
  gist_io::fail_call(1, gist_io::fault::error);
  EXPECT_EQ(seq->delete_object(&o), heFILEERROR);
}

// Each search on the intact file equals brute force; with page 2 damaged
// behind the structure's back, or unreadable, every one of them returns 48
// and the report names page 2, rather than answer from the other pages.
TEST_F(SeqTest,
       EverySearchFailsOnADamagedPageWhereTheIntactFileGivesBruteForce) {
  const unsigned long P = 128;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 10);
  std::vector<std::vector<float>> data;
  std::vector<uint32_t> table;
  open(P);
  // Checking on from the new file's header page on.
  ASSERT_EQ(seq->get_db()->compute_checksums(), 0);
  for (int i = 0; i < 60; i++) {
    data.push_back({u(rng), u(rng), u(rng)});
    insert(data.back());
  }
  ASSERT_GT(seq->get_db()->size(), 4u);
  std::vector<float> q = {5, 5, 5};
  const T_DISTANCE r = 4;
  std::vector<float> all;
  for (auto& v : data)
    all.push_back(dist_func_L2_float_vector(q.data(), 12, v.data(), 12, -1));
  std::sort(all.begin(), all.end());
  std::vector<float> within(all.begin(),
                            std::upper_bound(all.begin(), all.end(), r));
  ASSERT_GT(within.size(), 5u);
  std::vector<float> nearest(all.begin(), all.begin() + 7);

  // The distances of the answer from q, sorted.
  auto distances = [&](hash_query_object& a) {
    std::vector<float> out;
    for (long i = 0; i < a.get_answer_size(); i++) {
      long len;
      void* d = a.get_answer_object_data(i, &len);
      out.push_back(dist_func_L2_float_vector(q.data(), 12, d, len, -1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  typedef std::function<rc_t(hash_range_query_object*)> range_search;
  const std::vector<std::pair<const char*, range_search>> ranges = {
      {"search", [&](auto* rq) { return seq->search(rq, 1); }},
      {"search_range",
       [&](auto* rq) { return seq->search_range(rq, 1, 0xFFFFFFFF, -1); }},
      {"search_range_simple",
       [&](auto* rq) { return seq->search_range_simple(rq, 1); }},
      {"search_range_sequential",
       [&](auto* rq) { return seq->search_range_sequential(rq, 1); }},
  };
  // Search k (the k-NN search after the range searches): its code, and in
  // `exact` whether its answer is brute force's.
  const size_t searches = ranges.size() + 1;
  auto run = [&](size_t k, bool& exact) {
    if (k < ranges.size()) {
      hash_range_query_object rq(q.data(), 12, r, 1);
      rc_t rc = ranges[k].second(&rq);
      exact = distances(rq) == within;
      return rc;
    }
    hash_nn_query_object nn(q.data(), 12, 7, 1);
    rc_t rc = seq->search_nn(&nn, 1);
    exact = distances(nn) == nearest;
    return rc;
  };
  auto name = [&](size_t k) {
    return k < ranges.size() ? ranges[k].first : "search_nn";
  };
  for (size_t k = 0; k < searches; k++) {
    bool exact = false;
    EXPECT_EQ(run(k, exact), 0) << name(k);
    EXPECT_TRUE(exact) << name(k);
  }
  ASSERT_EQ(seq->get_db()->sync(), 0);
  table = seq->get_db()->checksums();
  seq.reset();
  const std::string db = dir.file("seq.db");
  const std::string intact = mhtest::read_file(db);
  ASSERT_EQ(intact.size(), table.size() * P);

  struct {
    const char* what;
    std::function<void(std::string&)> damage;  // of the file's bytes
    bool checksums;
    bool fail_read;  // the read of page 2 fails
    gist_file::fault_report::kind_t reported;
  } rows[] = {
      {"a flipped byte of an object, checksums on",
       [&](std::string& f) { f[2 * P + 10] ^= 0x40; }, true, false,
       gist_file::fault_report::checksum},
      {"a count the page cannot hold",
       [&](std::string& f) {
         int64_t huge = (int64_t)1 << 40;
         memcpy(&f[3 * P - 8], &huge, 8);
       },
       false, false, gist_file::fault_report::damaged},
      {"a page that cannot be read", [](std::string&) {}, false, true,
       gist_file::fault_report::io},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string damaged = intact;
    row.damage(damaged);
    for (size_t k = 0; k < searches; k++) {
      mhtest::write_file(db, damaged);
      open(P);
      if (row.checksums) {
        ASSERT_EQ(seq->get_db()->set_checksums(table), 0);
      }
      // Page 1's read, then page 2's.
      if (row.fail_read) gist_io::fail_call(2, gist_io::fault::error);
      bool exact;
      rc_t rc = run(k, exact);
      gist_io::clear_fault();
      EXPECT_EQ(rc, heFILEERROR) << name(k);
      EXPECT_EQ(seq->get_db()->first_fault().kind, row.reported) << name(k);
      EXPECT_EQ(seq->get_db()->first_fault().page, 2u) << name(k);
      seq.reset();
    }
  }
}

TEST_F(SeqTest, NotProvidedOperations) {
  open();
  float q = 1;
  hash_join_query_object j(1);
  EXPECT_EQ(seq->simjoin(&j, 1), heERROR);
  EXPECT_EQ(seq->simjoin_range(&j, 1), heERROR);
  EXPECT_EQ(seq->index_join(&j, nullptr, 0, 1), heERROR);
  EXPECT_EQ(seq->dump_objects(nullptr, 0, 0, ' ', "", ""), heERROR);
  EXPECT_EQ(seq->init_level(0, 2, nullptr, 0), heERROR);
  hash_object o(&q, 4, 1);
  EXPECT_EQ(seq->init_ref_object(0, &o), heERROR);
  EXPECT_EQ(seq->get_ref_object(0), nullptr);
  EXPECT_EQ(seq->get_bucket(0, 0), nullptr);
  EXPECT_EQ(seq->get_ref_objs_count(), 1);
  EXPECT_EQ(seq->get_rho(), 0.0f);
  EXPECT_EQ(seq->save(), 0);
  EXPECT_EQ(seq->load(), 0);
}

const std::string kStars(80, '*');

TEST_F(SeqTest, Reports) {
  open(128);
  insert(std::vector<float>(11, 1));
  insert(std::vector<float>(11, 2));
  float q[11] = {0};
  hash_range_query_object r(q, 44, 1, 1);
  seq->search(&r, 1);
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { seq->print_details(f, nullptr, 0); }),
      "\n" + kStars +
          "\nSequential structure:\n\n"
          "Rho: 0.000000\nEps: 0.000000\nSize of block: 128 Bytes\n"
          "Levels (includes one for exclusion bucket): 0\n"
          " 0.level:   0 buckets,                        "
          "    2 blocks,          2 objects\n"
          "    0.bucket:                                 "
          "    2 blocks,          2 objects\n"
          "       1.block:        1 objects, full at 59.38%\n"
          "       2.block:        1 objects, full at 59.38%\n"
          "\nTotal number of objects in structure: 2\n"
          "Total number of blocks in structure:  2\n"
          "Total number of buckets in structure: 0\n"
          "Average fullness of blocks:  59.38%\n" +
          kStars + "\n");
  EXPECT_EQ(mhtest::printed([&](FILE* f) { seq->print_search_stats(f, "q1"); }),
            "\n" + kStars +
                "\nSearch statistics (q1):\n\n"
                "\nTotal accessed blocks:                2 (100.00% from all "
                "blocks)\n"
                "Total accessed objects:               2 (100.00% from all "
                "objects)\n"
                "Total distance computations:          2 (         0 in split "
                "functions)\n"
                "Total accessed file pages:            2\n"
                "Total read pages from file:           0\n" +
                kStars + "\n");
  seq->reset_insdel_stats();
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { seq->print_insdel_stats(f, nullptr); }),
      "\n" + kStars +
          "\nInsert/delete statistics:\n\n"
          "Total distance computations:          0 (         0 in split "
          "functions)\n"
          "Total accessed file pages:            0\n"
          "Total read pages from file:           0\n"
          "Total written pages to file:          0\n" +
          kStars + "\n");
  std::string join = mhtest::printed(
      [&](FILE* f) { seq->print_simjoin_stats(f, nullptr, 0); });
  EXPECT_NE(join.find("Similarity join statistics:\n\n"
                      "Total distance computations without window:          "
                      "                  0\n"),
            std::string::npos);
  EXPECT_EQ(mhtest::printed(
                [&](FILE* f) { seq->print_simjoin_range_stats(f, nullptr); }),
            "");
}

// The counters by hand on 128-byte pages (96 bytes of object on an empty
// page, 16 more per object): three 44-byte objects take a page each, an
// 8-byte one joins the third page. The deletion of the second scans two
// pages and measures two objects; each scan then reads the three pages and
// measures the three objects left, and without a reset the second adds to
// the first. Everything counts up from 0 by plain addition.
TEST_F(SeqTest, CountersAndReportsAfterInsertsADeletionAndTwoScans) {
  open(128);
  unsigned long long reads = stats_pages_read, writes = stats_pages_written;
  insert(std::vector<float>(11, 1));
  insert(std::vector<float>(11, 2));
  insert(std::vector<float>(11, 3));
  insert({4, 4});
  std::vector<float> second(11, 2);
  hash_object o(second.data(), 44, 1);
  ASSERT_EQ(seq->delete_object(&o), 0);
  char pages[160];
  snprintf(pages, sizeof pages,
           "Total read pages from file:   %9lld\n"
           "Total written pages to file:  %9lld\n",
           (long long)(stats_pages_read - reads),
           (long long)(stats_pages_written - writes));
  EXPECT_EQ(mhtest::printed([&](FILE* f) { seq->print_insdel_stats(f, "d"); }),
            "\n" + kStars +
                "\nInsert/delete statistics (d):\n\n"
                "Total distance computations:          2 (         0 in split "
                "functions)\n"
                "Total accessed file pages:            5\n" +
                pages + kStars + "\n");

  std::vector<float> q(11, 0);
  hash_range_query_object r(q.data(), 44, 100, 1);
  reads = stats_pages_read;
  ASSERT_EQ(seq->search(&r, 1), 0);
  hash_nn_query_object nn(q.data(), 44, 1, 1);
  ASSERT_EQ(seq->search_nn(&nn, 0), 0);
  EXPECT_EQ(r.get_answer_size(), 3);
  snprintf(pages, sizeof pages, "Total read pages from file:   %9lld\n",
           (long long)(stats_pages_read - reads));
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { seq->print_search_stats(f, nullptr); }),
      "\n" + kStars +
          "\nSearch statistics:\n\n"
          "\nTotal accessed blocks:                3 (100.00% from all "
          "blocks)\n"
          "Total accessed objects:               3 (100.00% from all "
          "objects)\n"
          "Total distance computations:          6 (         0 in split "
          "functions)\n"
          "Total accessed file pages:            6\n" +
          pages + kStars + "\n");

  // The emptied page stays a block of the structure. Fullness: 44 bytes
  // leave 36 (76/128), nothing leaves 96 (16/128), 44 and 8 leave 12
  // (100/128); 1.5 over three blocks.
  EXPECT_EQ(mhtest::printed([&](FILE* f) { seq->print_details(f, "p", 1); }),
            "\n" + kStars +
                "\nSequential structure (p):\n\n"
                "Rho: 0.000000\nEps: 0.000000\nSize of block: 128 Bytes\n"
                "Levels (includes one for exclusion bucket): 0\n"
                " 0.level:   0 buckets,                        "
                "    3 blocks,          3 objects\n"
                "    0.bucket:                                 "
                "    3 blocks,          3 objects\n"
                "       1.block:        1 objects, full at 59.38%\n"
                "       2.block:        0 objects, full at 12.50%\n"
                "       3.block:        2 objects, full at 78.12%\n"
                "\nTotal number of objects in structure: 3\n"
                "Total number of blocks in structure:  3\n"
                "Total number of buckets in structure: 0\n"
                "Average fullness of blocks:  50.00%\n" +
                kStars + "\n");
  seq->reset_search_stats();
  EXPECT_NE(
      mhtest::printed([&](FILE* f) { seq->print_search_stats(f, nullptr); })
          .find("Total distance computations:          0 (         0 in "
                "split functions)\n"
                "Total accessed file pages:            0\n"
                "Total read pages from file:           0\n"),
      std::string::npos);
}

// Two structures open at once with different page sizes, as in the join of
// two indexes: the data file opened last sets the process-wide page size,
// yet each report must measure its pages by its own file's size. Objects of
// 44 to 64 bytes spread over several pages of each file.
TEST_F(SeqTest, ReportMeasuresPagesByItsOwnPageSize) {
  open(256);
  hash_seq other(dir.file("other.db").c_str(), 1024);
  for (hash_seq* s : {seq.get(), &other})
    for (int i = 0; i < 18; i++) {
      std::vector<float> v(11 + (size_t)(i % 6), (float)i);
      hash_object o(v.data(), 4 * (long)v.size(), 1);
      ASSERT_EQ(s->insert_object(&o), 0);
    }
  const std::pair<hash_seq*, unsigned long> both[] = {{seq.get(), 256},
                                                      {&other, 1024}};
  for (const auto& shown : both) {
    hash_file* db = shown.first->get_db();
    ASSERT_GT(db->size(), 2u);
    // The expected lines from each page's free space and the page size the
    // structure was made with.
    std::string lines;
    float sum = 0;
    for (shpid_t p = 1; p < db->size(); p++) {
      gist_file::page_descr* pg = db->pinPage(p);
      ASSERT_NE(pg, nullptr);
      long count = db->get_count_of_objects(pg);
      db->unpinPage(pg);
      float full =
          1 - (float)(db->get_free_space(p) + 16) / (float)shown.second;
      sum += full;
      char line[80];
      snprintf(line, sizeof line,
               "      %2ld.block: %8ld objects, full at %5.2f%%\n", (long)p,
               count, 100 * full);
      lines += line;
    }
    char size[48], average[48];
    snprintf(size, sizeof size, "Size of block: %lu Bytes\n", shown.second);
    snprintf(average, sizeof average, "Average fullness of blocks: %6.2f%%\n",
             (double)(sum * 100.0f) / (double)(db->size() - 1));
    const std::string out = mhtest::printed(
        [&](FILE* f) { shown.first->print_details(f, nullptr, 0); });
    for (const std::string& part :
         {std::string(size), lines, std::string(average)})
      EXPECT_NE(out.find(part), std::string::npos)
          << "page " << shown.second << ", missing:\n"
          << part << "in:" << out;
  }
}

// No data pages: the average over no blocks shows 0 rather than "nan".
TEST_F(SeqTest, AnEmptyStructureReportsNoFullness) {
  open();
  std::string details =
      mhtest::printed([&](FILE* f) { seq->print_details(f, nullptr, 0); });
  EXPECT_NE(details.find("Total number of blocks in structure:  0\n"
                         "Total number of buckets in structure: 0\n"
                         "Average fullness of blocks:   0.00%\n"),
            std::string::npos)
      << details;
}

// A data file that can be neither opened nor created leaves the structure
// over a closed file, whose every operation fails, silently: the caller
// hears of it, its process goes on.
TEST_F(SeqTest, DataFileThatCannotBeMadeLeavesEveryOperationFailing) {
  testing::internal::CaptureStderr();
  seq.reset(new hash_seq("/nonexistent-dir/x/seq.db", 256));
  orvix = seq.get();
  EXPECT_FALSE(seq->get_db()->isOpen);
  std::vector<float> v = {1, 2, 3};
  hash_object o(v.data(), 12, 1);
  EXPECT_NE(seq->insert_object(&o), 0);
  EXPECT_NE(seq->delete_object(&o), 0);
  hash_range_query_object r(v.data(), 12, 10, 1);
  EXPECT_NE(seq->search_range(&r, 1, 0xFFFFFFFF, -1), 0);
  EXPECT_EQ(r.get_answer_size(), 0);
  hash_nn_query_object nn(v.data(), 12, 1, 1);
  EXPECT_NE(seq->search_nn(&nn, 1), 0);
  seq.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
