// The tools' fatal-error routine: one message per exit code, then exit.
#include "utils.h"

#include <cstdio>
#include <cstdlib>

namespace {
const char* error_message(int err_code) {
  switch (err_code) {
    case ERR_MEM_ALLOC:
      return "memory allocation\n";
    case ERR_DIMENSIONS:
      return "no dimensions set\n";
    case ERR_REALLOC:
      return "reallocating memory\n";
    case ERR_OPEN_FILE:
      return "opening file\n";
    case ERR_BAD_MODE:
      return "bad opening mode\n";
    case ERR_WRITE_BINARY_FILE:
      return "writting out binary file\n";
    case ERR_STAT_FILE:
      return "opening statistics file\n";
    default:
      return "\n";
  }
}
}  // namespace

int error(int err_code) {
  fputs("\nERROR: ", stderr);
  fputs(error_message(err_code), stderr);
  fflush(stdout);
  exit(err_code);
}
