// Tests of the fatal-error routine: message texts and exit statuses.
#include "utils.h"

#include <gtest/gtest.h>

namespace {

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
      {7, "\nERROR: \n"},  // not in the table: only the line break
  };
  for (auto& c : cases) {
    // The whole of standard error must be the message: anchor both ends.
    std::string re = std::string("^") + c.message + "$";
    EXPECT_EXIT(error(c.code), testing::ExitedWithCode(c.code & 0xFF), re)
        << c.code;
  }
}

}  // namespace
