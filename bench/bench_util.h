// Plumbing shared by the benchmark programs: a distance hook that counts its
// calls, a clock, silencing of the library's progress output, the reporting
// of failures and of answers that disagree, the directory of the files and
// the options every benchmark takes.
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HDefs.h"
#include "data_file.h"
#include "quiet_stdout.h"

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
using ::quiet_stdout;

[[noreturn]] inline void fail(const std::string& what) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  exit(2);
}

// A loaded object's bytes, owned by the data_file it came from.
struct object_ref {
  void* data;
  long len;
};

// Every object of a loaded data file.
inline std::vector<object_ref> objects_of(data_file& df) {
  std::vector<object_ref> out;
  for (long i = 0; i < df.get_items(); i++) {
    P_VOID d;
    long len;
    if (df.get_point(i, d, len, 0) != 0) fail("cannot fetch a loaded object");
    out.push_back({d, len});
  }
  return out;
}

inline int mismatches = 0;

// A benchmark of wrong answers is worthless: say so loudly.
inline void mismatch(const std::string& what) {
  mismatches++;
  fflush(stdout);
  printf("!!! MISMATCH: %s\n", what.c_str());
  fprintf(stderr, "!!! MISMATCH: %s\n", what.c_str());
}

// Where a benchmark's files go: the directory given, or a new one under
// $TMPDIR (or /tmp). Unless kept, what the run wrote goes at the end: the
// whole directory when it was made here, else the data sets' folders in it.
// --only (one of the two data sets), --dir and --keep (see bench_dir).
inline void add_run_options(CLI::App& app, std::string& only, std::string& dir,
                            bool& keep) {
  app.add_option("--only", only, "one data set")
      ->check(CLI::IsMember({"vectors", "words"}));
  app.add_option("--dir", dir,
                 "where the files go (default: a new directory in $TMPDIR "
                 "or /tmp)");
  app.add_flag("--keep", keep, "leave the files there");
}

class bench_dir {
 public:
  bench_dir(const std::string& given, bool keep,
            std::vector<std::string> folders)
      : path_(given), keep_(keep), folders_(std::move(folders)) {
    if (!path_.empty()) return;
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
        program_invocation_short_name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a directory");
    path_ = pattern;
    made_ = true;
  }
  ~bench_dir() {
    if (keep_) return;
    std::error_code ec;
    if (made_)
      std::filesystem::remove_all(path_, ec);
    else
      for (const std::string& f : folders_)
        std::filesystem::remove_all(path_ + "/" + f, ec);
  }
  bench_dir(const bench_dir&) = delete;
  bench_dir& operator=(const bench_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_, made_ = false;
  std::vector<std::string> folders_;
};

}  // namespace benchutil

#endif  // BENCH_UTIL_H
