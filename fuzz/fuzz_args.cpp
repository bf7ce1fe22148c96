// Fuzz target: the command line of one program (pivotplan, dmbalance or
// hashindex, chosen by FUZZ_PROGRAM at build time). The input is the argument
// list, one argument per line.
//
// Every input runs in a fresh copy of a small working directory that holds
// sample data sets, a reference-object file, a ball-partition file and a
// built index, so that the arguments can name real files and the commands get
// past their checks. Arguments with a '/' are skipped: every file a run
// creates stays inside the scratch directory. The programs end on fatal
// input errors by calling exit(); the link wraps exit so that, during a run,
// it unwinds back here instead of ending the fuzzer (an orderly exit with a
// status is a result, not a finding). Numbers may be of any length, except
// where a large value asks for minutes of intended work (see capped()).
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Each target links the library of the program it runs.
#if FUZZ_PROGRAM == 2
#include "dmbalance.h"
#include "partition_balance.h"
#else
#include "cli.h"
#include "pivot_select.h"
#include "pivotplan.h"
#endif

namespace fs = std::filesystem;

namespace {

struct exit_called {
  int status;
};

enum program { kPivotplan = 1, kDmbalance = 2, kHashindex = 3 };

// Arguments whose numbers are kept short, because a large value there is a
// long run or a large allocation the program is asked for, not a fault:
//  - pivotplan's <ref_objs> (the sixth): it keeps looking for new pivots
//    when the data set has run out of them, so a few hundred pivots over
//    sixty objects is minutes of work; two digits;
//  - hashindex's --page-size (pages of up to 16 MiB, each written out and
//    cached) and -k (k answers per query); four digits.
// Everything else takes numbers of any length: component counts, distances,
// indexes and counts that the programs check against their data, where a
// long number is hostile input to refuse (the fuzzers found no overflow of
// --dims while all numbers were kept short).
size_t max_digits(const std::vector<std::string>& args, size_t i) {
  if (FUZZ_PROGRAM == kPivotplan) return i == 6 ? 2 : SIZE_MAX;
  if (FUZZ_PROGRAM == kHashindex) {
    auto capped = [](const std::string& a) {
      return a.rfind("--page-size", 0) == 0 || a.rfind("-k", 0) == 0;
    };
    if (capped(args[i]) || (i > 0 && capped(args[i - 1]))) return 4;
  }
  return SIZE_MAX;
}

bool in_run = false;
fs::path start_dir, scratch_dir, base_dir, run_dir;

// What the end of the process would do after a program's exit(): the
// design programs' globals release their files, and every descriptor left
// open on the scratch files (a loader's, say) is closed.
void tear_down_after_exit() {
#if FUZZ_PROGRAM == 2
  dmbalance::destroy();
#else
  pivotplan::destroy();
#endif
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(scratch_dir.string(), 0) != 0) continue;
    close(std::stoi(e.path().filename().string()));
  }
}

// Runs a program on args (args[0] is its name); an exit() during the run
// ends up here as the status it gave.
int run(program p, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  in_run = true;
  int status;
  try {
#if FUZZ_PROGRAM == 2
    (void)p;
    status = dmbalance_main(argc, argv.data());
#else
    status = p == kPivotplan ? pivotplan_main(argc, argv.data(), 1)
                             : hashindex_main(argc, argv.data());
#endif
  } catch (const exit_called& e) {
    status = e.status;
    tear_down_after_exit();
  }
  in_run = false;
  fflush(stdout);
  return status;
}

// libFuzzer's timer signal interrupts long system calls, and the file system
// library does not retry them.
template <class F>
std::error_code retried(F f) {
  std::error_code ec;
  for (int attempt = 0; attempt < 20; attempt++) {
    ec.clear();
    f(ec);
    if (ec != std::errc::interrupted) break;
  }
  return ec;
}

// A line in the fuzzer's log (standard error is closed during the runs).
void report(const std::string& what) {
  __sanitizer_report_error_summary(("fuzz_args: " + what).c_str());
}

// The first `n` lines of a sample data set of the repository.
void copy_head(const char* name, const fs::path& to, int n) {
  std::ifstream in(fs::path(MH_SOURCE_DIR) / "data" / name);
  std::ofstream out(to);
  std::string line;
  for (int i = 0; i < n && std::getline(in, line); i++) out << line << '\n';
}

// Small objects keep every run short whatever metric the arguments pick (an
// edit distance over long lines, thirty pivots over a fixed sample, is slow
// work, not a fault): 3-component vectors and sets of short URLs.
void write_small_sets() {
  std::ofstream v("v"), u("u");
  for (int i = 0; i < 40; i++) {
    v << (i * 7) % 13 << '.' << i % 10 << ' ' << (i * 3) % 11 << " -"
      << (i * 5) % 9 << '\n';
    int n = 1 + i % 3;
    u << n;
    for (int k = 0; k < n; k++) u << " h" << (i + k) % 7 << ".e/" << k;
    u << '\n';
  }
  // Data sets the programs must refuse or take byte for byte: 0xFF bytes and
  // zero bytes in lines and URLs, and vectors whose components are not
  // finite or too large for a distance to stay finite.
  std::ofstream z("z", std::ios::binary), zu("zu", std::ios::binary);
  std::ofstream n("n");
  z << "ab\xff"
       "c\nde\n"
    << '\0' << "x\n\xff\n";
  zu << "2 a\xff b\n1 c" << '\0' << "d\n";
  n << "1 2 3\n4 5 6\nnan 1 2\n1e39 0 0\n3e38 -3e38 0\n";
}

}  // namespace

// Only calls made by the programs during a run unwind; the fuzzer's own
// exit at the end of its time goes through unchanged.
extern "C" void __real_exit(int status);
extern "C" void __wrap_exit(int status) {
  if (in_run) {
    in_run = false;
    throw exit_called{status};
  }
  __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_args.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  scratch_dir = tmpl;
  base_dir = scratch_dir / "base";
  atexit([] {
    std::error_code ec;
    fs::remove_all(scratch_dir, ec);
  });
  fs::create_directories(base_dir);
  // libFuzzer reads and writes its corpus relative to the starting folder.
  start_dir = fs::current_path();
  if (chdir(base_dir.c_str()) != 0) abort();
  copy_head("words.txt", "w", 60);
  write_small_sets();
#if FUZZ_PROGRAM == 2
  // A reference-object file holds objects in the data set's own format.
  copy_head("words.txt", "w.ref", 5);
  std::ofstream("v.ref") << "1.5 2 -3\n0 0 0\n4 4 -4\n";
  std::ofstream("u.ref") << "1 h1.e/0\n2 h2.e/0 h3.e/1\n";
#else
  if (run(kPivotplan, {"pivotplan", "TEXT", "w", "0", "1", "INCREMENTAL", "3",
                       "-1", "w"}) != 0 ||
      run(kPivotplan, {"pivotplan", "VECTOR_L2", "v", "3", "2", "RANDOM", "2",
                       "-1", "v"}) != 0 ||
      run(kHashindex,
          {"hashindex", "build", "i", "--type", "TEXT", "--data", "w", "--ref",
           "w.ref", "--cfg", "w.cfg", "--rho", "1", "--eps", "2"}) != 0) {
    fprintf(stderr, "fuzz_args: cannot prepare the working directory\n");
    abort();
  }
#endif
  if (chdir(start_dir.c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"prog"};
  std::string cur;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == '\n') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (args.size() > 32) return -1;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.find('/') != std::string::npos || a.find('\0') != std::string::npos)
      return -1;
    size_t digits = 0, longest = 0;
    for (char c : a) {
      digits = isdigit(static_cast<unsigned char>(c)) ? digits + 1 : 0;
      if (digits > longest) longest = digits;
    }
    if (longest > max_digits(args, i)) return -1;
  }
  // libFuzzer closes standard output and error to keep the programs quiet;
  // left closed, their numbers go to the next files the programs open, and
  // console text would be written into results. /dev/null holds them.
  for (int fd : {1, 2})
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_WRONLY) != fd) abort();
  // Each input gets a directory of its own, so that one a run left behind
  // cannot stop the next input.
  if (!run_dir.empty()) {
    std::error_code ec =
        retried([](std::error_code& e) { fs::remove_all(run_dir, e); });
    if (ec) report("cannot clear " + run_dir.string() + ": " + ec.message());
  }
  static long runs = 0;
  run_dir = scratch_dir / ("run" + std::to_string(runs++));
  std::error_code ec = retried([](std::error_code& e) {
    fs::remove_all(run_dir, e);
    if (!e) fs::copy(base_dir, run_dir, fs::copy_options::recursive, e);
  });
  if (ec) {
    report("cannot copy the working directory: " + ec.message());
    abort();
  }
  if (chdir(run_dir.c_str()) != 0) abort();
  run(static_cast<program>(FUZZ_PROGRAM), args);
  if (chdir(start_dir.c_str()) != 0) abort();
  return 0;
}
