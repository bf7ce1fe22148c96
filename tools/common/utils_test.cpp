// Tests of the fatal-error routine: message texts and exit statuses.
#include "utils.h"

#include <gtest/gtest.h>

namespace {

// The fatal-error routine never returns, so each call runs in a child process whose exit status
// and complete standard error are matched. The second test sends one table of texts through the
// three parsers and compares only which of them accept each text.
TEST(ErrorDeathTest, MessagesAndExitStatuses) {
  struct {
    int code;
    const char* message;
  } cases[] = {
      {ERROR, "\nERROR: \n"},
      {ERR_MEM_ALLOC, "\nERROR: memory allocation\n"},
      {ERR_DIMENSIONS, "\nERROR: no dimensions set\n"},
      {ERR_REALLOC, "\nERROR: reallocating memory\n"},
      {ERR_OPEN_FILE, "\nERROR: opening file\n"},
      {ERR_BAD_MODE, "\nERROR: bad opening mode\n"},
      {ERR_WRITE_BINARY_FILE, "\nERROR: writting out binary file\n"},
      {ERR_STAT_FILE, "\nERROR: opening statistics file\n"},
      {ERR_BAD_DATA, "\nERROR: bad data\n"},
      {ERR_TOO_MANY_DIMENSIONS, "\nERROR: too many dimensions\n"},
      {7, "\nERROR: \n"},  // not in the table: only the line break
  };
  for (auto& c : cases) {
    // The whole of standard error must be the message: anchor both ends.
    std::string re = std::string("^") + c.message + "$";
    // The parent sees the low eight bits of the status: -1 & 0xFF is 255, while 7 stays 7.
    int status = c.code == ERR_BAD_DATA ? 2 : c.code & 0xFF;
    EXPECT_EXIT(error(c.code), testing::ExitedWithCode(status), re) << c.code;
  }
  EXPECT_EXIT(error(ERR_BAD_DATA, "f:3: what"), testing::ExitedWithCode(2),
              "^\nERROR: bad data\nf:3: what\n$");
}

}  // namespace

namespace {

// The rows mark where the parsers part: 3000000000 fits a long but not an int, 1.5 is a distance
// but no integer, and twenty nines overflow a long yet are finite as a distance.
TEST(ArgumentNumbers, WholeArgumentsOnly) {
  struct {
    const char* text;
    bool is_long, is_int, is_distance;
  } cases[] = {
      {"12", true, true, true},
      {"-3", true, true, true},
      {"", false, false, false},
      {"abc", false, false, false},
      {"2x", false, false, false},
      {"1.5", false, false, true},
      {"nan", false, false, false},
      {"inf", false, false, false},
      {"1e39", false, false, false},
      {"3000000000", true, false, true},
      {"99999999999999999999", false, false, true},
  };
  for (auto& c : cases) {
    long l;
    T_DISTANCE d;
    EXPECT_EQ(parse_long(c.text, l), c.is_long) << c.text;
    EXPECT_EQ(parse_int(c.text, l), c.is_int) << c.text;
    EXPECT_EQ(parse_distance(c.text, d), c.is_distance) << c.text;
  }
  long v;
  // The table looks at verdicts alone, so the stored value and its sign are checked here.
  ASSERT_TRUE(parse_long("-42", v));
  EXPECT_EQ(v, -42);
}

}  // namespace
