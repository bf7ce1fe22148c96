// Tests of the stand-alone edit distance against the text metric.
#include "editdist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "user.h"

namespace {

TEST(EditDistance, Table) {
  struct {
    const char *s, *t;
    int d;
  } cases[] = {
      {"kitten", "mitten", 1}, {"kitten", "smitten", 2}, {"", "abcde", 5},
      {"abc", "", 3},          {"flaw", "lawn", 2},      {"same", "same", 0},
      {"abc", "cba", 2},
  };
  EditDistance ed;
  for (auto& c : cases) {
    EXPECT_EQ(ed.LD(c.s, c.t), c.d) << c.s << "/" << c.t;
    EXPECT_EQ(ed.LD(c.t, c.s), c.d) << c.t << "/" << c.s;
    // The one-row metric computes the same distance.
    EXPECT_EQ(dist_func_text((void*)c.s, (long)strlen(c.s) + 1, (void*)c.t,
                             (long)strlen(c.t) + 1, UNUSED_DISTANCE),
              (float)c.d);
  }
  EXPECT_EQ(ed.LD("abcdef", 3, "abd", 3), 1);  // explicit lengths: "abc"/"abd"
}

}  // namespace
