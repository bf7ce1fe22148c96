// The tools' fatal-error routine, the checks of command-line numbers and of
// written output, and the run-time clock.
#include "utils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Both error overloads take their text from this table and their status from exit_status, then end
// the process, so no statement after a call to them runs. The parsers and output_written return
// false instead and leave the reaction to the caller.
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
    case ERR_BAD_DATA:
      return "bad data\n";
    case ERR_TOO_MANY_DIMENSIONS:
      return "too many dimensions\n";
    default:
      return "\n";
  }
}

// A negative code reaches the parent process as its low eight bits: -5 is seen as 251.
int exit_status(int err_code) { return err_code == ERR_BAD_DATA ? 2 : err_code; }

}  // namespace

int error(int err_code) {
  fputs("\nERROR: ", stderr);
  fputs(error_message(err_code), stderr);
  fflush(stdout);
  exit(exit_status(err_code));
}

int error(int err_code, const std::string& detail) {
  fputs("\nERROR: ", stderr);
  fputs(error_message(err_code), stderr);
  fputs(detail.c_str(), stderr);
  fputc('\n', stderr);
  fflush(stdout);
  exit(exit_status(err_code));
}

bool parse_long(const char* s, long& v) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it, so a stale value would refuse a
  // good number.
  errno = 0;
  v = strtol(s, &end, 10);
  return end != s && *end == '\0' && errno == 0;
}

bool parse_int(const char* s, long& v) {
  return parse_long(s, v) && v >= INT_MIN && v <= INT_MAX;
}

bool parse_distance(const char* s, T_DISTANCE& v) {
  char* end = nullptr;
  double x = strtod(s, &end);
  if (end == s || *end != '\0') return false;
  // Finiteness is tested after the conversion: 1e39 fits a double but not a T_DISTANCE.
  v = (T_DISTANCE)x;
  return std::isfinite(v);
}

double elapsed_seconds(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s it is -800 ms, plus 1000 ms, which
  // gives 0.2 s.
  return ((double)(now.tv_nsec - start.tv_nsec) / 1000000 +
          (double)(now.tv_sec - start.tv_sec) * 1000) /
         1000;
}

bool output_written(FILE* f, const char* name) {
  // errno is saved before another call can change it.
  int e = fflush(f) != 0 ? errno : 0;
  if (e == 0 && !ferror(f)) return true;
  const char* reason = e != 0 ? strerror(e) : "write error";
  if (name == nullptr)
    fprintf(stderr, "Cannot write the standard output: %s\n", reason);
  else
    fprintf(stderr, "Cannot write the output file %s: %s\n", name, reason);
  return false;
}
