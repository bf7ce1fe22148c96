// Plumbing shared by the benchmark programs: a distance hook that counts its
// calls, a clock, silencing of the library's progress output, and the
// reporting of failures and of answers that disagree.
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HDefs.h"

namespace benchutil {

// The data type's own distance, and the calls made through counting_dist.
inline p_dist_func real_dist = nullptr;
inline unsigned long long hook_calls = 0;

inline T_DISTANCE counting_dist(void* p1, long p1_len, void* p2, long p2_len,
                                T_DISTANCE threshold) {
  hook_calls++;
  return real_dist(p1, p1_len, p2, p2_len, threshold);
}

inline double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The loader, pivotplan's code and the joins report progress on standard
// output; a table has no use for it.
class quiet_stdout {
 public:
  quiet_stdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~quiet_stdout() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;

 private:
  int saved_;
};

[[noreturn]] inline void fail(const std::string& what) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  exit(2);
}

inline int mismatches = 0;

// A benchmark of wrong answers is worthless: say so loudly.
inline void mismatch(const std::string& what) {
  mismatches++;
  fflush(stdout);
  printf("!!! MISMATCH: %s\n", what.c_str());
  fprintf(stderr, "!!! MISMATCH: %s\n", what.c_str());
}

}  // namespace benchutil

#endif  // BENCH_UTIL_H
