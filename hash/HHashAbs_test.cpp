// Tests of the abstract index interface: the answers of the abstract class,
// the virtual destructor and the order of the virtual table.
#include "HHashAbs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "HGlobal.h"
#include "test_util.h"

namespace {

using mhtest::slot_of;

// Defines only what the abstract class leaves pure.
class bare_index : public hash_hash_abs {
 public:
  // The flag is borrowed and written in the destructor, so it must outlive the object. Null, the
  // default, means nobody wants to be told.
  explicit bare_index(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~bare_index() override {
    if (destroyed_) *destroyed_ = true;
  }
  // The stubs from here on exist so that the class can be instantiated. Pure operations that
  // return a code answer 0, which keeps them distinct from the 208 expected of the inherited
  // bodies. Overriding one of the five operations tested below would make that test check this
  // class instead of the abstract one.
  rc_t save() override { return 0; }
  rc_t load() override { return 0; }
  rc_t insert_object(hash_object*) override { return 0; }
  rc_t delete_object(hash_object*) override { return 0; }
  rc_t dump_objects(FILE*, long, unsigned, unsigned, const char*,
                    const char*) override {
    return 0;
  }
  rc_t search(hash_range_query_object*, int) override { return 0; }
  rc_t search_range(hash_range_query_object*, int, shpid_t, long) override {
    return 0;
  }
  rc_t search_range_simple(hash_range_query_object*, int) override { return 0; }
  rc_t search_range_sequential(hash_range_query_object*, int) override {
    return 0;
  }
  rc_t search_nn(hash_nn_query_object*, int) override { return 0; }
  rc_t simjoin(hash_join_query_object*, int) override { return 0; }
  rc_t simjoin_range(hash_join_query_object*, int) override { return 0; }
  rc_t index_join(hash_join_query_object*, hash_hash_abs**, int, int) override {
    return 0;
  }
  hash_file* get_db() override { return nullptr; }
  T_DISTANCE get_rho() override { return 0; }
  void print_details(FILE*, const char*, int) override {}
  void print_search_stats(FILE*, const char*) override {}
  void print_insdel_stats(FILE*, const char*) override {}
  void print_simjoin_stats(FILE*, const char*, int) override {}
  void print_simjoin_range_stats(FILE*, const char*) override {}
  void reset_search_stats() override {}
  void reset_insdel_stats() override {}
  void reset_simjoin_stats() override {}

 private:
  bool* destroyed_;
};

// Covers the five operations that have a body in the abstract class and that bare_index leaves
// alone, so virtual dispatch ends in the inherited versions.
TEST(AbstractIndex, AnswersOfTheAbstractClass) {
  bare_index idx;
  hash_hash_abs& abs = idx;
  EXPECT_EQ(abs.get_ref_object(0), nullptr);
  EXPECT_EQ(abs.get_ref_objs_count(), 0);
  EXPECT_EQ(abs.get_bucket(0, 0), nullptr);
  // 208 is the value of heERROR, written as a number so that a change of the constant shows up
  // here. The inherited body ignores its arguments, so the null split function is never used.
  EXPECT_EQ(abs.init_level(0, 4, nullptr, 0), 208);
  EXPECT_EQ(abs.init_ref_object(0, nullptr), 208);
}

TEST(AbstractIndex, DestroyingThroughTheInterfaceRunsTheImplementation) {
  bool destroyed = false;
  hash_hash_abs* idx = new bare_index(&destroyed);
  // The static type is the interface, so the derived destructor runs only because the base one is
  // virtual.
  delete idx;
  EXPECT_TRUE(destroyed);
}

// Holds only while nothing run earlier in the same process has left orvix set.
TEST(AbstractIndex, TheGlobalIndexStartsUnset) { EXPECT_EQ(orvix, nullptr); }

TEST(AbstractIndex, VirtualOperationsKeepTheirSlotOrder) {
  typedef hash_hash_abs H;
  // Slots 0 and 1 hold the two forms of the virtual destructor.
  long slots[] = {
      slot_of(&H::save),
      slot_of(&H::load),
      slot_of(&H::insert_object),
      slot_of(&H::delete_object),
      slot_of(&H::dump_objects),
      slot_of(&H::search),
      slot_of(&H::search_range),
      slot_of(&H::search_range_simple),
      slot_of(&H::search_range_sequential),
      slot_of(&H::search_nn),
      slot_of(&H::simjoin),
      slot_of(&H::simjoin_range),
      slot_of(&H::index_join),
      slot_of(&H::get_db),
      slot_of(&H::get_rho),
      slot_of(&H::get_ref_object),
      slot_of(&H::get_ref_objs_count),
      slot_of(&H::get_bucket),
      slot_of(&H::init_level),
      slot_of(&H::init_ref_object),
      slot_of(&H::print_details),
      slot_of(&H::print_search_stats),
      slot_of(&H::print_insdel_stats),
      slot_of(&H::print_simjoin_stats),
      slot_of(&H::print_simjoin_range_stats),
      slot_of(&H::reset_search_stats),
      slot_of(&H::reset_insdel_stats),
      slot_of(&H::reset_simjoin_stats),
  };
  // Stops the test before the loop could read past the array when an entry is removed.
  ASSERT_EQ(sizeof(slots) / sizeof(slots[0]), 28u);
  // Entry i belongs in slot i + 2: save (i = 0) in slot 2, reset_simjoin_stats (i = 27) in slot
  // 29. An operation inserted between them shifts the later ones and fails here, while one
  // appended after the last goes unnoticed.
  for (long i = 0; i < 28; i++)
    EXPECT_EQ(slots[i], i + 2) << "operation " << i + 1;
}

}  // namespace
