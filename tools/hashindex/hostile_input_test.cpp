// Hostile input to every program that reads objects as text: each command
// must refuse each input with status 2 and a message that names it, under a
// 200 MB address space, and never end by a signal. The endless inputs (the
// zero device, an endless line) are refused where they first go wrong or
// where they outgrow a page, so the whole table costs a few seconds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "user.h"

namespace {

// The sanitizers reserve terabytes of address space for their shadow
// memory, so under them the table runs without the limit (the readers'
// own bounds still keep every run small).
#if defined(__SANITIZE_ADDRESS__)
const bool kLimitMemory = false;
#else
const bool kLimitMemory = true;
#endif
const rlim_t kAddressSpace = 200L << 20;

struct outcome {
  bool signalled;
  int status;  // the exit status, or the signal
  std::string err;
};

// Runs `cmd` through the shell, the shell and everything it starts under
// the address-space limit, with CPU time bounded in case a reader spins and
// the size of a file it writes in case it copies an endless input.
outcome run_limited(const std::string& cmd, const std::string& err_file) {
  pid_t pid = fork();
  if (pid == 0) {
    if (kLimitMemory) {
      rlimit as = {kAddressSpace, kAddressSpace};
      setrlimit(RLIMIT_AS, &as);
    }
    rlimit cpu = {60, 60};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit fsize = {64L << 20, 64L << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    std::string full = cmd + " >/dev/null 2>" + err_file;
    execl("/bin/sh", "sh", "-c", full.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  outcome o;
  o.signalled = WIFSIGNALED(st);
  o.status = o.signalled ? WTERMSIG(st) : WEXITSTATUS(st);
  o.err = mhtest::read_file(err_file);
  return o;
}

struct type_case {
  const char* type;
  const char* dims;  // "" for the types without components
  const char* good;  // a few objects for the index the commands work on
  bool designed;     // pivotplan and dmbalance take it
};

const type_case kTypes[] = {
    {"TEXT", "", "ACGT\nAC\nGGA\n", true},
    {"TEXT_LENGTH", "", "ACGT\nAC\nGGA\n", false},
    {"DNA", "", "ACGT\nAC\nGGA\n", false},
    {"URL", "", "2 a b\n1 a\n3 a b c\n", true},
    {"VECTOR_L2", "2", "1 2\n3 4\n5 6\n", true},
};

// An input: a shell pipeline ending in "|" that feeds standard input ("-"),
// or a file's bytes, or a device. `types` lists the types it is hostile to
// (empty: all of them).
struct hostile {
  const char* name;
  std::string pipe;  // feeds "-"
  std::string bytes;  // else written to a file, unless `device` is given
  const char* device;
  std::vector<std::string> types;
};

std::vector<hostile> hostile_inputs() {
  std::string many_sets;
  for (int i = 0; i < 20; i++) many_sets += "2 a" + std::to_string(i) + " b\n";
  return {
      {"zero device", "", "", "/dev/zero", {}},
      {"endless line of letters", "tr '\\000' A </dev/zero |", "", nullptr, {}},
      {"endless line of digits", "tr '\\000' 7 </dev/zero |", "", nullptr, {}},
      {"endless URL", "{ printf '1 '; tr '\\000' u </dev/zero; } |", "",
       nullptr, {"URL"}},
      {"line longer than a page holds", "",
       std::string(kMaxObjectBytes, 'A') + "\n", nullptr, {}},
      {"zero byte in a line", "", std::string("AC\nA\0C\n", 7), nullptr, {}},
      {"letter outside the alphabet", "", "ACGT\nAC1T\n", nullptr, {"DNA"}},
      {"number with more after it", "", "1 2\n1e 3\n", nullptr,
       {"VECTOR_L2"}},
      {"URL count with more after it", "", "1 a\n4e a b c d\n", nullptr,
       {"URL"}},
      {"URL count of 2^31", "",
       many_sets + "2147483648 x y\n" + many_sets, nullptr, {"URL"}},
      {"URL count beyond the sets", "",
       many_sets + "1000 x y\n" + many_sets, nullptr, {"URL"}},
  };
}

std::string bin(const char* path) { return std::string(path) + " "; }

TEST(HostileInput, EveryCommandRefusesItWithStatus2AndAMessage) {
  if (!kLimitMemory)
    printf("built with a sanitizer: the table runs without the %ld MB "
           "address-space limit\n",
           (long)(kAddressSpace >> 20));
  mhtest::TempDir dir;
  std::string err = dir.file("err");
  std::string hi = bin(HASHINDEX_BIN);
  int runs = 0;
  for (const type_case& t : kTypes) {
    std::string dims = *t.dims ? std::string(" ") + t.dims : "";
    std::string dims_opt = *t.dims ? std::string(" --dims ") + t.dims : "";
    std::string good = dir.file(std::string(t.type) + ".txt");
    mhtest::write_file(good, t.good);
    std::string ix = dir.file(std::string(t.type) + "-ix");
    outcome built = run_limited(hi + "build " + ix + " --type " + t.type +
                                    dims_opt + " --data " + good +
                                    " --sequential",
                                err);
    ASSERT_EQ(built.status, 0) << t.type << ": " << built.err;
    // Each command with IN where the objects go.
    std::vector<std::string> commands = {
        hi + "build " + dir.file("new") + " --type " + t.type + dims_opt +
            " --sequential --data IN",
        // The design reads its data twice: standard input is copied first.
        hi + "build " + dir.file("new") + " --type " + t.type + dims_opt +
            " --auto --data IN",
        hi + "design " + dir.file("new") + " --type " + t.type + dims_opt +
            " --data IN",
        hi + "insert " + ix + " IN",
        hi + "delete " + ix + " IN",
        hi + "range " + ix + " --radius 1 IN",
        hi + "knn " + ix + " -k 1 IN",
        bin(DATAINFO_BIN) + t.type + " IN" + dims,
    };
    std::string dims_arg = *t.dims ? t.dims : "0";
    if (t.designed) {
      commands.push_back(bin(PIVOTPLAN_BIN) + t.type + " IN " + dims_arg +
                         " 1 RANDOM 2 -1 " + dir.file("plan"));
      commands.push_back(bin(DMBALANCE_BIN) + t.type + " IN " + dims_arg +
                         " 1 " + good + " 1 0 " + dir.file("dump"));
    }
    for (const hostile& h : hostile_inputs()) {
      bool applies = h.types.empty();
      for (const std::string& only : h.types) applies |= only == t.type;
      if (!applies) continue;
      std::string in = h.device != nullptr ? h.device : "-";
      if (h.pipe.empty() && h.device == nullptr) {
        in = dir.file("hostile");
        mhtest::write_file(in, h.bytes);
      }
      for (const std::string& c : commands) {
        std::string cmd = c;
        cmd.replace(cmd.find("IN"), 2, in);
        if (!h.pipe.empty()) cmd = h.pipe + " " + cmd;
        outcome o = run_limited(cmd, err);
        runs++;
        std::string what = std::string(t.type) + ", " + h.name + ": " + cmd;
        EXPECT_FALSE(o.signalled) << what << ": signal " << o.status;
        EXPECT_EQ(o.status, 2) << what << "\n" << o.err;
        // The message names the input and says what was expected.
        EXPECT_NE(o.err.find(in + ":"), std::string::npos) << what << o.err;
        EXPECT_NE(o.err.find("expected"), std::string::npos) << what << o.err;
      }
    }
    // The index the commands were refused on is still whole.
    outcome checked = run_limited(hi + "check " + ix, err);
    EXPECT_EQ(checked.status, 0) << t.type << ": " << checked.err;
  }
  EXPECT_GT(runs, 200);
}

}  // namespace
