// Tests of the buffer pool's page table: probing, collisions, removal and the
// full-table guard.
#include "gist_htab.h"

#include <gtest/gtest.h>

namespace {

TEST(PageTable, StartsEmpty) {
  gist_htab t;
  for (auto& e : t.tab) {
    EXPECT_FALSE(e.inUse);
    EXPECT_EQ(e.key, 0u);
    EXPECT_EQ(e.value, 0);
  }
  EXPECT_EQ(t[0], -1);
  EXPECT_EQ(t[12], -1);
}

TEST(PageTable, CollidingKeysProbeUpwardAndWrapAround) {
  gist_htab t;
  // 6, 13 and 20 all hash to slot 6; the second and third wrap to 0 and 1.
  t.add(6, 0);
  t.add(13, 1);
  t.add(20, 2);
  EXPECT_TRUE(t.tab[6].inUse);
  EXPECT_EQ(t.tab[0].key, 13u);
  EXPECT_EQ(t.tab[1].key, 20u);
  EXPECT_EQ(t[6], 0);
  EXPECT_EQ(t[13], 1);
  EXPECT_EQ(t[20], 2);
  EXPECT_EQ(gist_htab::hash(20), 6u);
}

TEST(PageTable, RemovalDoesNotHideEntriesPushedPastIt) {
  gist_htab t;
  t.add(3, 4);
  t.add(10, 5);  // pushed to slot 4
  t.remove(3);
  EXPECT_EQ(t[3], -1);
  EXPECT_EQ(t[10], 5);  // found although slot 3 is now free
  t.remove(99);         // not there: nothing happens
  EXPECT_EQ(t[10], 5);
  t.add(17, 6);  // takes the freed slot 3
  EXPECT_EQ(t.tab[3].key, 17u);
  t.remove(10);
  EXPECT_FALSE(t.tab[4].inUse);
}

TEST(PageTableDeathTest, AddingToAFullTableIsFatal) {
  gist_htab t;
  for (int i = 0; i < GISTBUFS; i++) t.add(i + 1, i);
  for (int i = 0; i < GISTBUFS; i++) EXPECT_EQ(t[i + 1], i);
  EXPECT_DEATH(t.add(100, 0), "cnt != 7");
}

}  // namespace
