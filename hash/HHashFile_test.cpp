// Fault sweep over the index file: every call of save and load fails in
// turn, and neither may report success for a failed call, crash, or damage
// the index file saved before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "index_io.h"
#include "test_util.h"
#include "user.h"

namespace {

class IndexFileFaults : public testing::Test {
 protected:
  static constexpr int kObjects = 2000;
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    idx = dir.file("f.idx");
    db = dir.file("f.db");
    ix.reset(new hash_hash(idx.c_str(), db.c_str(), 256, 2, 2, 1, 1));
    orvix = ix.get();
    for (int p = 0; p < 2; p++) {
      float* v = (float*)malloc(4);
      *v = p == 0 ? 0 : 30;
      ix->init_ref_object(p, new hash_object(v, 4, 2));
    }
    for (int l = 0; l < 2; l++) {
      hash_split_function* f = new hash_split_function();
      f->add_function(new hash_vpsbinsplit_function(l, 12));
      ix->init_level(l, 2, f, l);
    }
    ix->init_level(2, 0, nullptr, 0);
    // Enough objects that the index file spans several stream buffers, so
    // that a write or a read can fail with part of the file already moved.
    for (int i = 0; i < kObjects; i++) put(i * 0.5f);
  }
  void TearDown() override {
    index_io::clear_fault();
    index_io::set_test_mode(false);
    ix.reset();
    orvix = nullptr;
  }
  void put(float x) {
    hash_object o(&x, 4, 2);
    ASSERT_EQ(ix->insert_object(&o), 0);
  }
  long files_in_dir() {
    long n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      n++;
    }
    return n;
  }
  // The number of answers within 1000 of 0 in `h`, the index in use.
  static long stored_objects(hash_hash* h) {
    float q = 0;
    hash_range_query_object r(&q, 4, 1000, h->get_ref_objs_count());
    h->search_range(&r, 1, 0xFFFFFFFF, -1);
    return r.get_answer_size();
  }
  // The same after loading `idx` afresh; -1 when it does not load.
  long loaded_objects() {
    ix->get_db()->flush();  // the pages the other structure will read
    std::unique_ptr<hash_hash> back(
        new hash_hash(idx.c_str(), db.c_str(), 256, 0, 0, 0, 0));
    orvix = back.get();
    long n = back->load() == 0 ? stored_objects(back.get()) : -1;
    back.reset();
    orvix = ix.get();
    return n;
  }

  mhtest::TempDir dir;
  std::string idx, db;
  std::unique_ptr<hash_hash> ix;
};

// The figures of one sweep: its fault points, the calls they failed, and
// how many were reported as failures; `rest` says what became of the others.
void report_sweep(const char* what, long points, unsigned long calls,
                  long failed, const char* rest) {
  mhtest::report_figures(std::string(what) + ": " + std::to_string(points) +
                         " fault points over " + std::to_string(calls) +
                         " calls, " + std::to_string(failed) +
                         " reported as failures, " +
                         std::to_string(points - failed) + " " + rest);
}

const index_io::fault kFaults[] = {index_io::fault::error,
                                   index_io::fault::short_io,
                                   index_io::fault::no_space};

TEST_F(IndexFileFaults, EveryFailedCallOfSaveLeavesThePreviousFile) {
  ASSERT_EQ(ix->save(), 0);
  const std::string before = mhtest::read_file(idx);
  ASSERT_EQ(loaded_objects(), kObjects);
  for (int i = 0; i < 20; i++) put(100 + (float)i);  // unsaved changes

  index_io::set_test_mode(true);
  index_io::reset_calls();
  ASSERT_EQ(ix->save(), 0);  // learn how many calls a save makes
  unsigned long calls = index_io::calls();
  ASSERT_GT(calls, 3u);
  const std::string after = mhtest::read_file(idx);
  ASSERT_NE(after, before);

  long points = 0, failed = 0;
  for (unsigned long nth = 1; nth <= calls; nth++) {
    for (index_io::fault kind : kFaults) {
      mhtest::write_file(idx, before);
      index_io::fail_call(nth, kind);
      rc_t rc = ix->save();
      ASSERT_TRUE(index_io::fault_fired()) << nth;
      index_io::clear_fault();
      points++;
      EXPECT_EQ(files_in_dir(), 2) << "a temporary file stayed, call " << nth;
      if (rc != 0) {
        failed++;
        EXPECT_EQ(mhtest::read_file(idx), before) << nth;
      } else {
        // Only a short transfer may be made good by the C library's retry;
        // then the new file is whole.
        EXPECT_EQ(kind, index_io::fault::short_io) << nth;
        EXPECT_EQ(mhtest::read_file(idx), after) << nth;
      }
    }
  }
  EXPECT_EQ(points, (long)calls * 3);
  EXPECT_GE(failed, (long)calls * 2);
  report_sweep("index save", points, calls, failed,
               "short transfers made good with the whole new file");
  index_io::set_test_mode(false);
  mhtest::write_file(idx, after);
  EXPECT_EQ(loaded_objects(), kObjects + 20);
}

TEST_F(IndexFileFaults, EveryFailedCallOfLoadIsReported) {
  ASSERT_EQ(ix->save(), 0);
  index_io::set_test_mode(true);
  index_io::reset_calls();
  ASSERT_EQ(loaded_objects(), kObjects);
  unsigned long calls = index_io::calls();
  ASSERT_GT(calls, 1u);
  long points = 0, failed = 0;
  for (unsigned long nth = 1; nth <= calls; nth++) {
    for (index_io::fault kind : kFaults) {
      std::unique_ptr<hash_hash> back(
          new hash_hash(idx.c_str(), db.c_str(), 256, 0, 0, 0, 0));
      orvix = back.get();
      index_io::fail_call(nth, kind);
      rc_t rc = back->load();
      ASSERT_TRUE(index_io::fault_fired()) << nth;
      index_io::clear_fault();
      points++;
      if (rc != 0) {
        failed++;
      } else {
        // A short read the C library made good must still load everything.
        EXPECT_EQ(kind, index_io::fault::short_io) << nth;
        EXPECT_EQ(stored_objects(back.get()), kObjects) << nth;
      }
      back.reset();
      orvix = ix.get();
    }
  }
  report_sweep("index load", points, calls, failed,
               "short reads made good by the C library");
  index_io::set_test_mode(false);
  EXPECT_EQ(loaded_objects(), kObjects);  // the file itself was never touched
}

// A reload that fails half-way leaves only remains of the structure; a
// destructor that saved them would overwrite an index file that is whole.
TEST_F(IndexFileFaults, AFailedReloadIsNeverSavedOverTheFile) {
  for (int i = 0; i < 400; i++) put(200 + (float)i / 4);  // several buffers
  ASSERT_EQ(ix->save(), 0);
  ix.reset();  // the structures below are the only users of the files
  const std::string good = mhtest::read_file(idx);

  index_io::set_test_mode(true);
  std::unique_ptr<hash_hash> back(
      new hash_hash(idx.c_str(), db.c_str(), 256, 0, 0, 0, 0));
  orvix = back.get();
  index_io::reset_calls();
  ASSERT_EQ(back->load(), 0);
  unsigned long calls = index_io::calls();
  ASSERT_GE(calls, 3u);  // the opening, the header's read and later reads
  float x = 1000;
  hash_object o(&x, 4, 2);
  ASSERT_EQ(back->insert_object(&o), 0);               // loaded and changed
  index_io::fail_call(calls, index_io::fault::error);  // the last read
  EXPECT_EQ(back->load(), heFILEERROR);
  EXPECT_TRUE(index_io::fault_fired());
  index_io::clear_fault();
  back.reset();
  index_io::set_test_mode(false);
  EXPECT_EQ(mhtest::read_file(idx), good);
}

}  // namespace
