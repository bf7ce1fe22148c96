// Tests of what the index's files guarantee: commands that share an index
// (locks), leftovers of interrupted commands, files planted in the index's
// folder, settings that contradict the files, and damaged data files. The
// program runs as a separate process, as users run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_lines.h"
#include "cli.h"
#include "gist_io.h"
#include "index_io.h"
#include "index_lock.h"
#include "run_program.h"
#include "store_io.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

struct result {
  int status;  // exit status; -1 when ended by a signal
  int signal;  // the signal that ended it, else 0
  std::string out, err;
};

// Starts the program with `args` (a shell word list) in a child process,
// with `max_bytes` as its file-size limit when given. The child execs at
// once, so it keeps none of this process's descriptors (and locks).
pid_t spawn(const std::string& args, const std::string& in,
            const std::string& out, const std::string& err,
            rlim_t max_bytes = 0) {
  std::string cmd = std::string(HASHINDEX_BIN) + " " + args + " <" + in + " >" +
                    out + " 2>" + err;
  pid_t pid = fork();
  if (pid == 0) {
    if (max_bytes > 0) {
      struct rlimit lim = {max_bytes, max_bytes};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

// Runs the program to its end and collects its output.
result run(const std::string& args, const std::string& input = "",
           rlim_t max_bytes = 0) {
  mhtest::TempDir io;
  std::string in = io.file("in"), out = io.file("out"), err = io.file("err");
  mhtest::write_file(in, input);
  pid_t pid = spawn(args, in, out, err, max_bytes);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1,
          WIFSIGNALED(st) ? WTERMSIG(st) : 0, mhtest::read_file(out),
          mhtest::read_file(err)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A vector whose components are small whole numbers prints back exactly,
// so that answers compare as text.
std::string vec(int a, int b) {
  return std::to_string(a) + " " + std::to_string(b) + " 0 0";
}
std::string printed(int a, int b) {
  char buf[128];
  snprintf(buf, sizeof buf, "%f %f %f %f", (double)a, (double)b, 0.0, 0.0);
  return buf;
}

// The objects (in their printed form) of a range answer.
std::multiset<std::string> objects_of(const std::string& out) {
  std::multiset<std::string> objs;
  for (const mhtest::answer_line& l : mhtest::answer_lines(out))
    objs.insert(l.object);
  return objs;
}

// While it lives, every change writes a full generation, as every change
// did before journals (the path a change takes once its journal is long).
struct full_generations {
  full_generations() { setenv("HASHINDEX_JOURNAL_MAX", "0", 1); }
  ~full_generations() { unsetenv("HASHINDEX_JOURNAL_MAX"); }
  full_generations(const full_generations&) = delete;
  full_generations& operator=(const full_generations&) = delete;
};

class Store : public testing::Test {
 protected:
  mhtest::TempDir dir;
  std::string ix = dir.file("ix");
  std::vector<std::string> base;  // printed forms of the built objects

  void SetUp() override {
    std::string data;
    for (int i = 0; i < 60; i++) {
      data += vec(i % 10, i / 10) + "\n";
      base.push_back(printed(i % 10, i / 10));
    }
    mhtest::write_file(dir.file("data.txt"), data);
    mhtest::write_file(dir.file("p.ref"), vec(0, 0) + "\n" + vec(9, 5) + "\n");
    mhtest::write_file(dir.file("p.cfg"),
                       "<func>\ntype=VPS\nrefobj=0\ndm=5\n</func>\n"
                       "<func>\ntype=VPS\nrefobj=1\ndm=4\n</func>\n");
    mhtest::write_file(dir.file("q.txt"), vec(0, 0) + "\n");
  }
  std::string build_args(const std::string& name,
                         const std::string& extra = "") {
    return "build " + name + " --type VECTOR_L2 --dims 4 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --rho 0.5 --eps 1 --page-size 256 " + extra;
  }
  // Every stored object: a range query that reaches them all.
  std::multiset<std::string> everything(const std::string& name) {
    result r = run("range " + name + " --radius 1000 " + dir.file("q.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    return objects_of(r.out);
  }
  std::multiset<std::string> base_set() const {
    return std::multiset<std::string>(base.begin(), base.end());
  }
  // One round of ConcurrentWritersAndReadersSeeWholeGenerations: changes
  // that append to the journal, or with `full` write whole generations.
  void concurrent_round(bool full);
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> all;
    for (const std::string& name : files())
      all[name] = mhtest::read_file(dir.file(name));
    return all;
  }
};

// ------------------------------------------------------------ concurrency

// Writers and readers at once, as separate processes: every insert that
// reported success is in the final index, and every query answered the
// contents of one generation (the built objects and whole batches, never
// part of one).
TEST_F(Store, ConcurrentWritersAndReadersSeeWholeGenerations) {
  for (bool full : {false, true}) {
    std::unique_ptr<full_generations> mode;
    if (full) mode = std::make_unique<full_generations>();
    concurrent_round(full);
  }
}

void Store::concurrent_round(bool full) {
  std::string ix = dir.file(full ? "ix" : "jx");
  std::string prefix = full ? "ix." : "jx.";
  ASSERT_EQ(run(build_args(ix)).status, 0);
  const int writers = 3, batches = 4, readers = 3, reads = 12;
  // Batch (w, b) holds objects no other batch has.
  auto batch_obj = [](int w, int b, int k) {
    return std::make_pair(100 + w * 10 + b, k);
  };
  for (int w = 0; w < writers; w++)
    for (int b = 0; b < batches; b++) {
      std::string text;
      for (int k = 0; k < 3; k++) {
        auto o = batch_obj(w, b, k);
        text += vec(o.first, o.second) + "\n";
      }
      mhtest::write_file(
          dir.file("b" + std::to_string(w) + "_" + std::to_string(b) + ".txt"),
          text);
    }
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      int ok = 0;
      for (int b = 0; b < batches; b++) {
        std::string tag = std::to_string(w) + "_" + std::to_string(b);
        result r = run("insert " + ix + " " + dir.file("b" + tag + ".txt"));
        if (r.status == 0) {
          mhtest::write_file(dir.file("ok" + tag), "");
          ok++;
        } else {
          mhtest::write_file(dir.file("err" + tag), r.err);
        }
      }
      _exit(ok == batches ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (int r = 0; r < readers; r++) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string all;
      for (int i = 0; i < reads; i++) {
        result q = run("range " + ix + " --radius 1000 " + dir.file("q.txt"));
        if (q.status != 0) {
          mhtest::write_file(dir.file("rerr" + std::to_string(r)), q.err);
          _exit(1);
        }
        all += q.out + "--\n";
      }
      mhtest::write_file(dir.file("reads" + std::to_string(r)), all);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child " << pid;
  }
  for (const std::string& name : files())
    if (name.rfind("err", 0) == 0 || name.rfind("rerr", 0) == 0)
      ADD_FAILURE() << name << ": " << mhtest::read_file(dir.file(name));

  // The final index: the built objects and every batch that succeeded.
  std::multiset<std::string> want = base_set();
  for (int w = 0; w < writers; w++)
    for (int b = 0; b < batches; b++)
      if (fs::exists(
              dir.file("ok" + std::to_string(w) + "_" + std::to_string(b))))
        for (int k = 0; k < 3; k++) {
          auto o = batch_obj(w, b, k);
          want.insert(printed(o.first, o.second));
        }
  EXPECT_EQ(everything(ix), want);

  // Each answer: the built objects plus whole batches.
  for (int r = 0; r < readers; r++) {
    std::string all = mhtest::read_file(dir.file("reads" + std::to_string(r)));
    size_t at = 0, next;
    int answers = 0;
    while ((next = all.find("--\n", at)) != std::string::npos) {
      std::multiset<std::string> got = objects_of(all.substr(at, next - at));
      at = next + 3;
      answers++;
      for (const std::string& o : base)
        EXPECT_EQ(got.count(o), 1u) << "reader " << r << " lost " << o;
      for (int w = 0; w < writers; w++)
        for (int b = 0; b < batches; b++) {
          size_t present = 0;
          for (int k = 0; k < 3; k++) {
            auto o = batch_obj(w, b, k);
            present += got.count(printed(o.first, o.second));
          }
          EXPECT_TRUE(present == 0 || present == 3)
              << "reader " << r << " saw " << present << " of batch " << w
              << "_" << b;
        }
      EXPECT_EQ(got.size() % 3, base.size() % 3);
    }
    EXPECT_EQ(answers, reads);
  }
  // Nothing but the last generation is left (and the design file of the
  // build), with its journal when the changes appended to one.
  std::string conf = mhtest::read_file(ix + ".conf");
  size_t g = conf.find("generation=");
  ASSERT_NE(g, std::string::npos);
  std::string gen = conf.substr(g + 11, conf.find('\n', g) - g - 11);
  EXPECT_EQ(gen == "1", !full);
  std::vector<std::string> left;
  for (const std::string& name : files())
    if (name.rfind(prefix, 0) == 0) left.push_back(name);
  std::vector<std::string> files_left = {
      prefix + gen + ".db", prefix + gen + ".idx", prefix + gen + ".sum",
      prefix + "conf",      prefix + "design",     prefix + "lock"};
  if (!full) files_left.insert(files_left.begin() + 2, prefix + gen + ".jnl");
  EXPECT_EQ(left, files_left);
}

// Two builds of one name at once: one wins, the other fails cleanly, and
// the index is whole.
TEST_F(Store, OfTwoBuildsOfOneNameOneWins) {
  for (int round = 0; round < 3; round++) {
    std::string name = dir.file("two" + std::to_string(round));
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = fork();
      if (pid == 0) {
        result r = run(build_args(name));
        _exit(r.status == 0                                     ? 0
              : (r.status == 2 && has(r.err, "exists already")) ? 3
                                                                : 4);
      }
    }
    int codes[2];
    for (int i = 0; i < 2; i++) {
      int st = 0;
      waitpid(pids[i], &st, 0);
      codes[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::multiset<int> got(codes, codes + 2);
    EXPECT_EQ(got, (std::multiset<int>{0, 3})) << "round " << round;
    EXPECT_EQ(everything(name), base_set());
  }
}

// A writer holds the lock: readers answer meanwhile, another writer waits
// for it, or with --no-wait fails at once naming the lock's holder.
TEST_F(Store, ASecondWriterWaitsOrFailsAtOnce) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  hashindex::set_lock_holder_name("the test's writer");
  auto held = std::make_unique<hashindex::index_lock>(ix, true);
  held->lock_writer();

  EXPECT_EQ(everything(ix), base_set());
  result r = run("--no-wait insert " + ix + " " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, ix + ".lock") && has(r.err, "the test's writer"))
      << r.err;
  EXPECT_EQ(everything(ix), base_set());

  // (Not fork and run(): a forked copy of this process would keep the
  // lock's descriptor, and with it the lock.)
  pid_t pid = spawn("insert " + ix + " " + dir.file("q.txt"), "/dev/null",
                    dir.file("w.out"), dir.file("w.err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the second writer did not wait";
  held.reset();
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::multiset<std::string> want = base_set();
  want.insert(printed(0, 0));
  EXPECT_EQ(everything(ix), want);
}

// Runs the program as the user `uid` when this process may change users,
// else as itself; its output files are opened before the change of user.
// Status 126 when the change of user failed.
result run_as(uid_t uid, const std::string& args) {
  mhtest::TempDir io;
  std::string out = io.file("out"), err = io.file("err");
  std::string cmd = std::string(HASHINDEX_BIN) + " " + args + " </dev/null";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (geteuid() != uid &&
        (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
      _exit(126);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1,
          WIFSIGNALED(st) ? WTERMSIG(st) : 0, mhtest::read_file(out),
          mhtest::read_file(err)};
}

// Every file a build or a change creates has the permissions 0666 less the
// umask, the data file too.
TEST_F(Store, EveryFileOfAnIndexFollowsTheUmask) {
  mode_t before = umask(022);
  for (mode_t mask : {022, 077, 027, 002}) {
    for (const std::string& name : files())
      if (name.rfind("ix.", 0) == 0) fs::remove(dir.file(name));
    umask(mask);
    result b = run("build " + ix + " --type VECTOR_L2 --dims 4 --data " +
                   dir.file("data.txt") + " --auto --page-size 256");
    result i = run("insert " + ix + " " + dir.file("q.txt"));
    umask(022);
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(i.status, 0) << i.err;
    std::vector<std::string> made;
    for (const std::string& name : files()) {
      if (name.rfind("ix.", 0) != 0) continue;
      made.push_back(name);
      struct stat st;
      ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask)
          << name << " under the umask 0" << std::oct << mask;
    }
    // (So that no file of the index escaped the check.)
    EXPECT_EQ(made, (std::vector<std::string>{
                        "ix.1.db", "ix.1.idx", "ix.1.jnl", "ix.1.sum",
                        "ix.cfg", "ix.conf", "ix.design", "ix.lock",
                        "ix.ref"}));
  }
  umask(before);
}

// A reader needs no write access to any file of the index nor to its
// folder: an index of another user, or on read-only media, is queried and
// checked; one whose lock file it cannot open is read without the lock.
// Run as root, the readers run as another user (root reads and writes
// whatever the permissions say); else the files and the folder lose their
// write permissions. Neither shows media mounted read-only, where a write
// open fails with another reason (EROFS) on the same path.
TEST_F(Store, AReaderNeedsNoWriteAccess) {
  mode_t before = umask(022);
  ASSERT_EQ(run(build_args(ix)).status, 0);
  mhtest::write_file(dir.file("more.txt"), vec(11, 2) + "\n");
  ASSERT_EQ(run("insert " + ix + " " + dir.file("more.txt")).status, 0);
  umask(before);
  std::vector<std::pair<int, int>> objects;
  for (int i = 0; i < 60; i++) objects.push_back({i % 10, i / 10});
  objects.push_back({11, 2});

  bool root = geteuid() == 0;
  uid_t reader = root ? 65534 : geteuid();
  fs::permissions(dir.path(), fs::perms(0755));
  if (!root) {
    for (const std::string& name : files())
      fs::permissions(dir.file(name), fs::perms(0444));
    fs::permissions(dir.path(), fs::perms(0555));
  }
  for (bool lock_readable : {true, false}) {
    if (!lock_readable)
      fs::permissions(ix + ".lock", fs::perms(root ? 0600 : 0000));
    std::string how = lock_readable ? "" : " (lock file unreadable)";
    for (double radius : {0.0, 2.5, 7.0}) {
      result r = run_as(reader, "range " + ix + " --radius " +
                                    std::to_string(radius) + " " +
                                    dir.file("q.txt"));
      ASSERT_NE(r.status, 126) << "cannot run as user " << reader;
      EXPECT_EQ(r.status, 0) << r.err << how;
      std::multiset<std::string> want;
      for (auto& o : objects)
        if (std::hypot(o.first, o.second) <= radius)
          want.insert(printed(o.first, o.second));
      EXPECT_EQ(objects_of(r.out), want) << radius << how;
    }
    result k = run_as(reader, "knn " + ix + " -k 3 " + dir.file("q.txt"));
    EXPECT_EQ(k.status, 0) << k.err << how;
    std::vector<std::string> dists;
    for (const mhtest::answer_line& l : mhtest::answer_lines(k.out))
      dists.push_back(l.distance);
    EXPECT_EQ(dists, (std::vector<std::string>{"0.000000", "1.000000",
                                               "1.000000"}))
        << how;
    result c = run_as(reader, "check " + ix);
    EXPECT_EQ(c.status, 0) << c.err << how;
    EXPECT_EQ(c.out, "ok\n") << how;
    result i = run_as(reader, "info " + ix);
    EXPECT_EQ(i.status, 0) << i.err << how;
  }
  fs::permissions(dir.path(), fs::perms(0700));
  for (const std::string& name : files())
    fs::permissions(dir.file(name), fs::perms(0644));
}

// Runs the program in a child process for at most `seconds`; one still
// running then is killed (status -1, signal SIGKILL), so that a command
// that waits without end fails the test instead of hanging it.
result run_bounded(const std::string& args, int seconds) {
  mhtest::TempDir io;
  std::string out = io.file("out"), err = io.file("err");
  pid_t pid = spawn(args, "/dev/null", out, err);
  int st = 0;
  bool ended = false;
  for (int i = 0; i < seconds * 100 && !ended; i++) {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1,
          WIFSIGNALED(st) ? WTERMSIG(st) : 0, mhtest::read_file(out),
          mhtest::read_file(err)};
}

// A lock on the whole lock file taken by another program (one that writes
// no name), over the name a killed writer left in the file: the lock is
// said to be another process's, never the dead writer's; with --no-wait
// readers and writers fail at once, and without it a reader waits, saying
// so on a terminal as a writer does, and answers once the lock goes.
TEST_F(Store, AForeignLockIsToldAndWaitedForAsOurs) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string stale = "hashindex insert (process " + std::to_string(dead) +
                      ")\n";
  mhtest::write_file(ix + ".lock", stale);
  int fd = open((ix + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);

  for (const std::string& cmd :
       {"insert " + ix + " " + dir.file("q.txt"),
        "range " + ix + " --radius 1000 " + dir.file("q.txt"),
        "knn " + ix + " -k 1 " + dir.file("q.txt"), "check " + ix,
        "info " + ix}) {
    result r = run_bounded("--no-wait " + cmd, 20);
    EXPECT_EQ(r.status, 2) << cmd << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << cmd << ": waited despite --no-wait";
    EXPECT_TRUE(has(r.err, ix + ".lock") && has(r.err, "another process") &&
                has(r.err, "--no-wait"))
        << cmd << ": " << r.err;
    EXPECT_FALSE(has(r.err, "process " + std::to_string(dead))) << r.err;
  }

  // A reader on a terminal, its answers to a file.
  std::string cmd = std::string(HASHINDEX_BIN) + " range " + ix +
                    " --radius 1000 " + dir.file("q.txt") + " >" +
                    dir.file("r.out") + " </dev/null";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  // Until it says it waits (bounded: a reader that stays silent fails).
  for (int i = 0; i < 2000 && !has(seen, "waiting for"); i++) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, (size_t)n);
  }
  EXPECT_TRUE(has(seen, "waiting for " + ix + ".lock, locked by another "
                        "process"))
      << seen;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the reader did not wait";
  close(fd);  // lets go of the lock
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0)
      seen.append(buf, (size_t)n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
  EXPECT_EQ(objects_of(mhtest::read_file(dir.file("r.out"))), base_set());
}

// The same on media mounted read-only, where every write open fails with
// EROFS: a bind mount of the folder in a mount namespace of its own, where
// this machine allows one (else the test is skipped).
TEST_F(Store, AnIndexOnReadOnlyMediaIsRead) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  mhtest::write_file(dir.file("more.txt"), vec(11, 2) + "\n");
  ASSERT_EQ(run("insert " + ix + " " + dir.file("more.txt")).status, 0);
  fs::create_directory(dir.file("ro"));
  std::string ro = dir.file("ro"), rix = ro + "/ix";
  std::string probe = "unshare -m sh -c 'mount --bind -o ro " + dir.path() +
                      " " + ro + " && touch " + ro + "/w' 2>&1";
  std::string said;
  if (FILE* p = popen(probe.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) said += buf;
    pclose(p);
  }
  if (!has(said, "Read-only file system"))
    GTEST_SKIP() << "no read-only mount here: " << said;
  for (bool with_lock : {true, false}) {
    if (!with_lock) fs::remove(ix + ".lock");
    auto on_ro = [&](const std::string& args) {
      mhtest::TempDir io;
      std::string cmd = "unshare -m sh -c 'mount --bind -o ro " + dir.path() +
                        " " + ro + " && exec " + HASHINDEX_BIN + " " + args +
                        " >" + io.file("out") + " 2>" + io.file("err") + "'";
      int st = system(cmd.c_str());
      return result{WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0,
                    mhtest::read_file(io.file("out")),
                    mhtest::read_file(io.file("err"))};
    };
    std::string how = with_lock ? "" : " (no lock file)";
    result r = on_ro("range " + rix + " --radius 3 " + ro + "/q.txt");
    EXPECT_EQ(r.status, 0) << r.err << how;
    std::multiset<std::string> want;
    for (int i = 0; i < 60; i++)
      if (std::hypot(i % 10, i / 10) <= 3) want.insert(printed(i % 10, i / 10));
    EXPECT_EQ(objects_of(r.out), want) << how;
    result c = on_ro("check " + rix);
    EXPECT_EQ(c.status, 0) << c.err << how;
    EXPECT_EQ(c.out, "ok\n") << how;
    result w = on_ro("insert " + rix + " " + ro + "/q.txt");
    EXPECT_EQ(w.status, 2) << how;
    EXPECT_TRUE(has(w.err, "Read-only file system")) << w.err << how;
  }
}

// ------------------------------------------------------------ leftovers

// What interrupted commands leave goes with the next change; files that
// only look alike stay.
TEST_F(Store, LeftoversGoWithTheNextChange) {
  // (.design.tmp, .ref.tmp and .cfg.tmp: a build killed just after its
  // commit, while it wrote its design files.)
  const char* leftovers[] = {"ix.7.db",         "ix.7.idx",    "ix.7.sum",
                             "ix.7.jnl",        "ix.conf.tmp", "ix.1.idx.Ab12Cd",
                             "ix.2.db",         "ix.design.tmp", "ix.ref.tmp",
                             "ix.cfg.tmp"};
  const char* keep[] = {"ix.notes",   "ix.3.dbx",        "ix.x.db",
                        "other.5.db", "ix.design.tmp2", "other.design.tmp"};
  // A change that appends to the journal keeps generation 1; a full one
  // writes generation 2.
  for (bool full : {false, true}) {
    std::unique_ptr<full_generations> mode;
    if (full) mode = std::make_unique<full_generations>();
    for (const std::string& name : files())
      if (name.rfind("ix.", 0) == 0) fs::remove(dir.file(name));
    ASSERT_EQ(run(build_args(ix)).status, 0);
    for (const char* f : leftovers) mhtest::write_file(dir.file(f), "old");
    for (const char* f : keep) mhtest::write_file(dir.file(f), "mine");
    result r = run("insert " + ix + " " + dir.file("q.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want =
        full ? std::vector<std::string>{"ix.2.db", "ix.2.idx", "ix.2.sum"}
             : std::vector<std::string>{"ix.1.db", "ix.1.idx", "ix.1.jnl",
                                        "ix.1.sum"};
    for (const char* f : {"data.txt", "ix.conf", "ix.design", "ix.lock",
                          "p.cfg", "p.ref", "q.txt"})
      want.push_back(f);
    for (const char* f : keep) want.push_back(f);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(), want) << (full ? "full" : "journal");
    for (const char* f : keep)
      EXPECT_EQ(mhtest::read_file(dir.file(f)), "mine");
  }
}

// A build that was interrupted leaves files but no settings; the next
// build of the name starts afresh over them.
TEST_F(Store, ABuildStartsAfreshOverAnInterruptedOne) {
  for (const char* f : {"ix.1.db", "ix.1.idx", "ix.1.sum", "ix.conf.tmp"})
    mhtest::write_file(dir.file(f), "half");
  result r = run(build_args(ix));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(everything(ix), base_set());
}

// ------------------------------------------------------------ hostile folder

// A symbolic link planted where a command creates a file is refused: the
// file it points to stays as it was, and so does the index.
TEST_F(Store, PlantedLinksAreNeverWrittenThrough) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string precious = dir.file("precious");
  // The files of an append to the journal, then of a full change.
  struct {
    const char* name;
    bool full;
  } rows[] = {{"ix.1.jnl", false}, {"ix.conf.tmp", false},
              {"ix.2.db", true},   {"ix.2.idx", true},
              {"ix.2.sum", true},  {"ix.conf.tmp", true}};
  for (auto& row : rows) {
    const char* name = row.name;
    std::unique_ptr<full_generations> mode;
    if (row.full) mode = std::make_unique<full_generations>();
    mhtest::write_file(precious, "do not touch");
    fs::create_symlink(precious, dir.file(name));
    result r = run("insert " + ix + " " + dir.file("q.txt"));
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(has(r.err, dir.file(name)) && has(r.err, "create")) << r.err;
    EXPECT_EQ(mhtest::read_file(precious), "do not touch") << name;
    EXPECT_TRUE(fs::is_symlink(dir.file(name))) << name;
    EXPECT_EQ(everything(ix), base_set()) << name;
    fs::remove(dir.file(name));
  }
  // A build too, and the lock file itself.
  mhtest::write_file(precious, "do not touch");
  fs::create_symlink(precious, dir.file("nb.1.db"));
  result b = run(build_args(dir.file("nb")));
  EXPECT_EQ(b.status, 2) << b.err;
  fs::create_symlink(precious, dir.file("nl.lock"));
  result l = run(build_args(dir.file("nl")));
  EXPECT_EQ(l.status, 2) << l.err;
  EXPECT_TRUE(has(l.err, "nl.lock")) << l.err;
  EXPECT_EQ(mhtest::read_file(precious), "do not touch");
  EXPECT_FALSE(fs::exists(dir.file("nb.conf")));
  EXPECT_FALSE(fs::exists(dir.file("nl.conf")));
}

// ------------------------------------------------------------ settings

// `conf` with the line of `key` replaced by `line` (dropped when empty).
std::string with_line(const std::string& conf, const std::string& key,
                      const std::string& line) {
  std::istringstream in(conf);
  std::string out, l;
  while (std::getline(in, l)) {
    if (l.rfind(key + "=", 0) != 0)
      out += l + "\n";
    else if (!line.empty())
      out += line + "\n";
  }
  return out;
}

// The value of `key` in settings `conf` ("" when it has none).
std::string value_of(const std::string& conf, const std::string& key) {
  std::istringstream in(conf);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  return "";
}

// `conf` without its own checksum line, as settings were written before
// they carried one.
std::string unsealed(const std::string& conf) {
  return with_line(conf, "checksum", "");
}

// `conf` with `text` put before its checksum line.
std::string before_seal(const std::string& conf, const std::string& text) {
  size_t at = conf.find("\nchecksum=");
  return at == std::string::npos
             ? conf + text
             : conf.substr(0, at + 1) + text + conf.substr(at + 1);
}

// The ids (third column of --ids lines) of an answer, in order.
std::vector<long> ids_of(const std::string& out) {
  std::vector<long> ids;
  for (const mhtest::answer_line& l : mhtest::answer_lines(out))
    ids.push_back(std::stol(l.object.substr(0, l.object.find('\t'))));
  return ids;
}

// Settings edited by hand, or damaged, in the two values that change
// without a new generation (journal=, next_id=) or anywhere else: every
// command refuses them with status 2 and names the file and the setting,
// before it changes a byte of any file; put back, the index holds every
// object it acknowledged. (A wrong journal= used to drop the journal's
// objects from every answer and the next change cut them off for good; a
// lowered next_id gave ids twice.)
TEST_F(Store, HandEditedSettingsAreRefusedAndNothingChanges) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string more;
  std::multiset<std::string> want = base_set();
  for (int i = 0; i < 5; i++) {
    more += vec(20 + i, i) + "\n";
    want.insert(printed(20 + i, i));
  }
  mhtest::write_file(dir.file("more.txt"), more);
  ASSERT_EQ(run("insert " + ix + " " + dir.file("more.txt")).status, 0);
  const std::string conf = mhtest::read_file(ix + ".conf");
  const std::string length = value_of(conf, "journal");
  ASSERT_FALSE(length.empty()) << "the insertion went to the journal";
  ASSERT_EQ(value_of(conf, "next_id"), "65");
  EXPECT_FALSE(value_of(conf, "checksum").empty());
  std::string longer = std::to_string(std::stol(length) + 13);
  struct {
    std::string what, conf, named;
  } rows[] = {
      {"journal= renamed", with_line(conf, "journal", "Journal=" + length),
       "\"Journal\""},
      {"journal= lowered", with_line(conf, "journal", "journal=133"),
       "journal=133"},
      {"journal= raised", with_line(conf, "journal", "journal=" + longer),
       "journal=" + longer},
      {"journal= dropped", with_line(conf, "journal", ""), "no journal= line"},
      {"next_id lowered", with_line(conf, "next_id", "next_id=5"), "next_id=5"},
      {"next_id lowered by one", with_line(conf, "next_id", "next_id=64"),
       "next_id=64"},
      {"objects= changed", with_line(conf, "objects", "objects=7"),
       "objects=7"},
      {"an unknown key", before_seal(conf, "bogus=1\n"), "\"bogus\""},
      {"an unknown key after the checksum", conf + "bogus=1\n", "\"bogus\""},
      {"an empty line after the checksum", conf + "\n",
       "checksum= as the last"},
      {"a comment changed", "#" + conf, "checksum line does not match"},
      {"the checksum changed",
       with_line(conf, "checksum", "checksum=0123456789abcdef"),
       "checksum line does not match"},
      {"no checksum line, journal= lowered",
       unsealed(with_line(conf, "journal", "journal=133")), "journal=133"},
      {"no checksum line, journal= dropped",
       unsealed(with_line(conf, "journal", "")), "no journal= line"},
      {"no checksum line, next_id lowered",
       unsealed(with_line(conf, "next_id", "next_id=5")), "next_id=5"},
      {"no checksum line, next_id lowered by one",
       unsealed(with_line(conf, "next_id", "next_id=64")), "next_id=64"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    mhtest::write_file(ix + ".conf", row.conf);
    std::map<std::string, std::string> before = snapshot();
    for (std::string cmd :
         {"range " + ix + " --radius 1000 " + dir.file("q.txt"),
          "knn " + ix + " -k 3 " + dir.file("q.txt"), "check " + ix,
          "insert " + ix + " " + dir.file("more.txt"),
          "delete " + ix + " " + dir.file("q.txt")}) {
      result r = run(cmd);
      EXPECT_EQ(r.status, 2) << cmd << "\n" << r.err;
      EXPECT_EQ(r.out, "") << cmd;
      EXPECT_TRUE(has(r.err, ix + ".conf: ") && has(r.err, row.named))
          << cmd << "\n"
          << r.err;
    }
    // (A build without --force refuses any index of the name.)
    EXPECT_EQ(run(build_args(ix)).status, 2);
    EXPECT_EQ(snapshot(), before) << "a refused command changed a file";
  }
  mhtest::write_file(ix + ".conf", conf);
  EXPECT_EQ(everything(ix), want);
  EXPECT_EQ(run("check " + ix).out, "ok\n");
}

// What the refusals say to do works: a build --force replaces refused
// settings, whether they cannot be read at all or only do not match their
// checksum, and leaves none of the old generation's files.
TEST_F(Store, RefusedSettingsAreReplacedByABuildWithForce) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  ASSERT_EQ(run("insert " + ix + " " + dir.file("q.txt")).status, 0);
  for (std::string edit : {"journal=|Journal=1", "next_id=|next_id=1",
                           "generation=|generation=x"}) {
    SCOPED_TRACE(edit);
    std::string conf = mhtest::read_file(ix + ".conf");
    long gen = std::stol(value_of(conf, "generation"));
    size_t bar = edit.find('|');
    mhtest::write_file(ix + ".conf", with_line(conf, edit.substr(0, bar - 1),
                                               edit.substr(bar + 1)));
    ASSERT_EQ(run("range " + ix + " --radius 1 " + dir.file("q.txt")).status,
              2);
    result r = run(build_args(ix, "--force"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(everything(ix), base_set());
    EXPECT_EQ(run("check " + ix).out, "ok\n");
    for (const std::string& name : files())
      EXPECT_NE(name.rfind("ix." + std::to_string(gen) + ".", 0), 0u) << name;
    ASSERT_EQ(run("insert " + ix + " " + dir.file("q.txt")).status, 0);
  }
}

// Settings without their checksum line (written before they had one) open
// as before while the files bear them out, and the first change writes the
// line; next_id must lie above every id stored, which that change (and
// `check`) reads the objects to see. Settings with their checksum line are
// trusted on what an interrupted change leaves: a journal longer than its
// committed length, or one no settings name.
TEST_F(Store, SettingsWithoutTheirChecksumLineAreTrustedAsFarAsTheFilesGo) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  mhtest::write_file(dir.file("more.txt"),
                     vec(20, 1) + "\n" + vec(21, 2) + "\n");
  ASSERT_EQ(run("insert " + ix + " " + dir.file("more.txt")).status, 0);
  std::multiset<std::string> want = base_set();
  want.insert(printed(20, 1));
  want.insert(printed(21, 2));
  const std::string conf = mhtest::read_file(ix + ".conf");
  const std::string jnl = mhtest::read_file(ix + ".1.jnl");

  // Bytes past the committed length (an append cut short) count for
  // neither kind: they are no whole record.
  mhtest::write_file(ix + ".1.jnl", jnl + "I\x05");
  for (const std::string& c : {conf, unsealed(conf)}) {
    mhtest::write_file(ix + ".conf", c);
    EXPECT_EQ(everything(ix), want);
  }
  // Whole records past it (an append not committed: a twin index's
  // journal, one insertion longer) count only for settings without the
  // line, whose journal= must then name them.
  std::string twin = dir.file("twin");
  ASSERT_EQ(run(build_args(twin)).status, 0);
  ASSERT_EQ(run("insert " + twin + " " + dir.file("more.txt")).status, 0);
  ASSERT_EQ(mhtest::read_file(twin + ".1.jnl"), jnl);
  ASSERT_EQ(run("insert " + twin + " " + dir.file("q.txt")).status, 0);
  mhtest::write_file(ix + ".1.jnl", mhtest::read_file(twin + ".1.jnl"));
  mhtest::write_file(ix + ".conf", conf);
  EXPECT_EQ(everything(ix), want);
  mhtest::write_file(ix + ".conf", unsealed(conf));
  result r = run("range " + ix + " --radius 1000 " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "journal=" + value_of(conf, "journal"))) << r.err;
  mhtest::write_file(ix + ".1.jnl", jnl);
  // A journal that no settings name (a first append not committed).
  std::string fresh = dir.file("fresh");
  ASSERT_EQ(run(build_args(fresh)).status, 0);
  mhtest::write_file(fresh + ".1.jnl", jnl);
  EXPECT_EQ(everything(fresh), base_set());
  std::string fresh_conf = mhtest::read_file(fresh + ".conf");
  mhtest::write_file(fresh + ".conf", unsealed(fresh_conf));
  r = run("range " + fresh + " --radius 1000 " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "no journal= line")) << r.err;

  // Put back without the line: everything answers, the first change
  // writes it and gives the next id.
  mhtest::write_file(ix + ".conf", unsealed(conf));
  EXPECT_EQ(everything(ix), want);
  EXPECT_EQ(run("check " + ix).out, "ok\n");
  ASSERT_EQ(run("insert " + ix + " " + dir.file("q.txt")).status, 0);
  want.insert(printed(0, 0));
  EXPECT_FALSE(value_of(mhtest::read_file(ix + ".conf"), "checksum").empty());
  EXPECT_EQ(everything(ix), want);
  r = run("range " + ix + " --radius 0 --ids " + dir.file("q.txt"));
  EXPECT_EQ(ids_of(r.out), (std::vector<long>{0, 62}));

  // An index older than checksum files records no next id with its
  // generation: a next_id above the count but not above every stored id
  // is found by the first change, which refuses it, and by `check`.
  full_generations mode;
  std::string old = dir.file("old");
  ASSERT_EQ(run(build_args(old)).status, 0);
  ASSERT_EQ(run("delete " + old + " " + dir.file("q.txt")).status, 0);  // id 0
  std::string folded = mhtest::read_file(old + ".conf");
  ASSERT_EQ(value_of(folded, "generation"), "2");
  ASSERT_EQ(value_of(folded, "objects"), "59");
  fs::remove(old + ".2.sum");
  std::string older = unsealed(with_line(folded, "checksums", ""));
  mhtest::write_file(old + ".conf", with_line(older, "next_id", "next_id=59"));
  std::multiset<std::string> left = base_set();
  left.erase(left.find(printed(0, 0)));
  EXPECT_EQ(everything(old), left);  // a query reads no id
  std::map<std::string, std::string> before = snapshot();
  r = run("insert " + old + " " + dir.file("more.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "next_id=59") && has(r.err, "id 59")) << r.err;
  EXPECT_EQ(snapshot(), before);
  r = run("check " + old);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.out, "damaged: " + old + ".conf: says next_id=59"))
      << r.out;
  mhtest::write_file(old + ".conf", older);
  EXPECT_EQ(run("check " + old).out, "ok\n");
  ASSERT_EQ(run("insert " + old + " " + dir.file("more.txt")).status, 0);
  r = run("range " + old + " --radius 1000 --ids " + dir.file("q.txt"));
  std::vector<long> ids = ids_of(r.out);
  std::set<long> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 61u);
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 61);
}

// Settings that the files contradict, or that are not settings at all, are
// refused by every command with status 2; the index is unchanged and opens
// again once they are put back.
TEST_F(Store, SettingsThatContradictTheFilesAreRefused) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string conf = mhtest::read_file(ix + ".conf");
  struct {
    std::string key, line, message;
  } rows[] = {
      {"type", "type=TEXT", "TEXT"},
      {"type", "type=VECTOR_L1", "VECTOR_L1"},
      {"dims", "dims=3", "dims"},
      {"dims", "dims=1000000000000", "components"},
      {"dims", "dims=4611686018427387904", "dims"},
      {"rho", "rho=2", "rho"},
      {"eps", "eps=0", "eps"},
      {"page_size", "page_size=512", "page"},
      {"generation", "generation=1.5", "generation"},
      {"generation", "generation=-1", "generation"},
      {"generation", "", "generation"},
      {"rho", "rho=0.5\nrho=0.5", "twice"},
      {"levels", "levels=2", "levels"},
      {"structure", "structure=sequential", "structure"},
  };
  for (auto& row : rows) {
    mhtest::write_file(ix + ".conf", with_line(conf, row.key, row.line));
    for (std::string cmd : {"range " + ix + " --radius 1 " + dir.file("q.txt"),
                            "insert " + ix + " " + dir.file("q.txt")}) {
      result r = run(cmd);
      EXPECT_EQ(r.status, 2) << row.line << ": " << cmd << "\n" << r.err;
      EXPECT_TRUE(has(r.err, row.message)) << row.line << ": " << r.err;
      EXPECT_EQ(r.signal, 0);
    }
  }
  mhtest::write_file(ix + ".conf", conf);
  EXPECT_EQ(everything(ix), base_set());
  EXPECT_FALSE(fs::exists(ix + ".2.db"));
}

// An index written before checksums existed opens as before and gains them
// at its next change; the index file swapped for another is refused.
TEST_F(Store, OldIndexesGainChecksumsAndSwappedFilesAreRefused) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string conf = mhtest::read_file(ix + ".conf");
  mhtest::write_file(ix + ".conf", with_line(with_line(conf, "checksums", ""),
                                             "checksum", ""));
  fs::remove(ix + ".1.sum");
  EXPECT_EQ(everything(ix), base_set());
  ASSERT_EQ(run("insert " + ix + " " + dir.file("q.txt")).status, 0);
  EXPECT_TRUE(fs::exists(ix + ".2.sum"));
  EXPECT_TRUE(has(mhtest::read_file(ix + ".conf"), "checksums=yes"));
  std::multiset<std::string> want = base_set();
  want.insert(printed(0, 0));
  EXPECT_EQ(everything(ix), want);

  // The checksum file lost, or the index file of another index.
  fs::copy_file(ix + ".2.sum", dir.file("saved.sum"));
  fs::remove(ix + ".2.sum");
  result r = run("range " + ix + " --radius 1 " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "ix.2.sum")) << r.err;
  fs::copy_file(dir.file("saved.sum"), ix + ".2.sum");
  ASSERT_EQ(run(build_args(dir.file("other"))).status, 0);
  fs::copy_file(ix + ".2.idx", dir.file("saved.idx"));
  fs::copy_file(dir.file("other.1.idx"), ix + ".2.idx",
                fs::copy_options::overwrite_existing);
  r = run("range " + ix + " --radius 1 " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "ix.2.idx")) << r.err;
  fs::copy_file(dir.file("saved.idx"), ix + ".2.idx",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(everything(ix), want);
}

// ------------------------------------------------------------ damage

// Flips one byte of page `page` of a data file behind the index's back.
void damage_page(const std::string& db, long page, long page_size, long at) {
  std::string bytes = mhtest::read_file(db);
  ASSERT_LT((size_t)(page * page_size + at), bytes.size());
  bytes[(size_t)(page * page_size + at)] ^= 0x5A;
  mhtest::write_file(db, bytes);
}

// A damaged page fails every command that reads it with status 2, naming
// the page, never with a short answer or a signal; `check` finds it.
TEST_F(Store, ADamagedPageFailsTheCommandsThatReadIt) {
  // The insert copies every page into a new generation, checking each (an
  // append to the journal reads none).
  full_generations mode;
  ASSERT_EQ(run(build_args(ix)).status, 0);
  ASSERT_EQ(run(build_args(dir.file("sq"), "--sequential")).status, 0);
  result ok = run("check " + ix);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\n");
  for (std::string name : {ix, dir.file("sq")}) {
    std::string db = name + ".1.db";
    long pages = (long)(fs::file_size(db) / 256);
    ASSERT_GT(pages, 2);
    // Not the middle page itself: in the multilevel index that one holds
    // only copies kept for the window join, which the searches never read.
    long page = pages / 2 - 1;
    damage_page(db, page, 256, 40);
    std::string where = "page " + std::to_string(page);
    std::vector<std::string> cmds = {
        "range " + name + " --radius 1000 " + dir.file("q.txt"),
        "range " + name + " --radius 1000 --method sequential " +
            dir.file("q.txt"),
        "knn " + name + " -k 100 " + dir.file("q.txt"),
        "insert " + name + " " + dir.file("q.txt"),
        "check " + name,
    };
    if (name == ix) {
      cmds.push_back("join " + name + " --mu 1");
      cmds.push_back("join " + name + " --mu 1 --method range");
    }
    for (const std::string& cmd : cmds) {
      result r = run(cmd);
      EXPECT_EQ(r.status, 2) << cmd << "\n" << r.err;
      EXPECT_EQ(r.signal, 0) << cmd;
      EXPECT_TRUE(has(r.err + r.out, where)) << cmd << "\n" << r.err << r.out;
    }
    EXPECT_FALSE(fs::exists(name + ".2.db"));
  }
}

// A change that appends to the journal checks the index file, by which the
// objects it appends are placed at the next fold: a damaged one fails the
// insert and changes nothing. It reads no page of the data file: a damaged
// page there is found by check (and by the fold that copies every page).
TEST_F(Store, AnAppendRefusesADamagedIndexFile) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string idx = ix + ".1.idx";
  std::string good = mhtest::read_file(idx);
  for (size_t at : {(size_t)0, (size_t)40, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x21;
    mhtest::write_file(idx, bad);
    std::string conf = mhtest::read_file(ix + ".conf");
    result r = run("insert " + ix + " " + dir.file("q.txt"));
    EXPECT_EQ(r.status, 2) << "byte " << at << ": " << r.err;
    EXPECT_TRUE(has(r.err, idx)) << r.err;
    EXPECT_EQ(mhtest::read_file(ix + ".conf"), conf) << "byte " << at;
    EXPECT_FALSE(fs::exists(ix + ".1.jnl")) << "byte " << at;
    mhtest::write_file(idx, good);
    EXPECT_EQ(everything(ix), base_set()) << "byte " << at;
  }
  long pages = (long)(fs::file_size(ix + ".1.db") / 256);
  damage_page(ix + ".1.db", pages - 1, 256, 40);
  result r = run("insert " + ix + " " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 0) << r.err;
  result c = run("check " + ix);
  EXPECT_EQ(c.status, 2);
  EXPECT_TRUE(has(c.out + c.err, "page " + std::to_string(pages - 1)))
      << c.out << c.err;
}

// One byte flipped anywhere in the index's files (a sample of places in
// each): a query then gives the intact answer or fails with status 2,
// never a different answer, a short one or a signal; `check` finds every
// flip in the data file, whose every page a checksum covers.
TEST_F(Store, AFlippedByteNeverGivesAWrongAnswer) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string query = "range " + ix + " --radius 6 " + dir.file("q.txt");
  result intact = run(query);
  ASSERT_EQ(intact.status, 0);
  ASSERT_FALSE(intact.out.empty());
  int refused = 0, runs = 0;
  for (const char* suffix : {".1.db", ".1.idx", ".1.sum", ".conf"}) {
    std::string path = ix + suffix;
    std::string good = mhtest::read_file(path);
    size_t step = std::max<size_t>(1, good.size() / 40);
    for (size_t at = 0; at < good.size(); at += step) {
      std::string bad = good;
      bad[at] ^= 0x21;
      mhtest::write_file(path, bad);
      result r = run(query);
      runs++;
      EXPECT_EQ(r.signal, 0) << suffix << " byte " << at;
      EXPECT_TRUE(r.status == 2 || (r.status == 0 && r.out == intact.out))
          << suffix << " byte " << at << ": status " << r.status << "\n"
          << r.err;
      refused += r.status == 2;
      if (std::string(suffix) == ".1.db") {
        result c = run("check " + ix);
        EXPECT_EQ(c.status, 2) << "byte " << at << "\n" << c.out;
      }
    }
    mhtest::write_file(path, good);
  }
  EXPECT_GT(refused, runs / 2);
  EXPECT_EQ(run(query).out, intact.out);
}

// A data file cut short, or a block that names a page past its end, is
// refused too.
TEST_F(Store, ACutDataFileIsRefused) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string db = ix + ".1.db";
  std::string bytes = mhtest::read_file(db);
  mhtest::write_file(db, bytes.substr(0, bytes.size() - 256));
  result r = run("range " + ix + " --radius 1000 " + dir.file("q.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "ix.1.db")) << r.err;
  EXPECT_EQ(run("check " + ix).status, 2);
}

// ------------------------------------------------------------ faults

// Runs the program in this process (so that a test can arm a fault in it)
// and returns its status and what it wrote to standard error.
int run_here(const std::vector<std::string>& args, std::string& err) {
  return mhtest::run_in_process(hashindex_main, "hashindex", args, err);
}

// Every system call of an insertion fails in turn, through each of the
// three ways the program reaches the disk (the data file's pages, the index
// file's stream, the generation's other files): the command fails with
// status 2 and the system's reason and leaves the index as it was with
// nothing else beside it, or it succeeds (a failure it could pass over) and
// the index holds the new object.
TEST_F(Store, EveryFailedCallOfAChangeLeavesTheIndexWhole) {
  // Full changes, which reach the disk all three ways (journal_test fails
  // every call of an append to the journal).
  full_generations mode;
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::multiset<std::string> want = base_set();
  std::vector<std::string> insert = {"insert", ix, dir.file("q.txt")};
  auto allowed = [&](const std::string& gen) {
    return std::vector<std::string>{"ix." + gen + ".db",  "ix." + gen + ".idx",
                                    "ix." + gen + ".sum", "ix.conf",
                                    "ix.design",          "ix.lock"};
  };
  auto generation = [&]() {
    std::string conf = mhtest::read_file(ix + ".conf");
    size_t g = conf.find("generation=");
    return conf.substr(g + 11, conf.find('\n', g) - g - 11);
  };
  index_io::set_test_mode(true);
  int failures = 0;
  for (int seam = 0; seam < 3; seam++) {
    for (unsigned long n = 1;; n++) {
      ASSERT_LT(n, 2000u) << "seam " << seam;
      gist_io::reset_calls();
      if (seam == 0) gist_io::fail_call(n, gist_io::fault::no_space);
      if (seam == 1) index_io::fail_call(n, index_io::fault::no_space);
      if (seam == 2) store_io::fail_call(n, store_io::fault::no_space);
      std::string err;
      int st = run_here(insert, err);
      bool fired = seam == 0   ? gist_io::calls() >= n
                   : seam == 1 ? index_io::fault_fired()
                               : store_io::fault_fired();
      gist_io::clear_fault();
      index_io::clear_fault();
      store_io::clear_fault();
      std::string where = "seam " + std::to_string(seam) + " call " +
                          std::to_string(n) + ": " + err;
      ASSERT_TRUE(st == 0 || st == 2) << where;
      bool changed = st == 0 || has(err, "the change is made");
      if (changed) want.insert(printed(0, 0));
      if (st == 2) {
        failures++;
        EXPECT_TRUE(has(err, "No space left on device")) << where;
      }
      std::vector<std::string> left;
      for (const std::string& name : files())
        if (name.rfind("ix.", 0) == 0) left.push_back(name);
      EXPECT_EQ(left, allowed(generation())) << where;
      EXPECT_EQ(everything(ix), want) << where;
      if (!fired) break;
    }
  }
  index_io::set_test_mode(false);
  EXPECT_GT(failures, 20);
}

// ------------------------------------------------------------ limits

// Past a file-size limit a change fails with the system's reason and
// leaves the index whole.
TEST_F(Store, AFileSizeLimitIsAWriteFailureWithItsReason) {
  ASSERT_EQ(run(build_args(ix)).status, 0);
  std::string more;
  for (int i = 0; i < 200; i++) more += vec(20 + i % 50, i) + "\n";
  mhtest::write_file(dir.file("more.txt"), more);
  auto size = fs::file_size(ix + ".1.db");
  result r = run("insert " + ix + " " + dir.file("more.txt"), "", size + 1024);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(has(r.err, "File too large")) << r.err;
  EXPECT_EQ(everything(ix), base_set());
  EXPECT_FALSE(fs::exists(ix + ".2.db"));
}

// More components than a page holds are refused before anything is
// written, however large the number.
TEST_F(Store, DimensionsBeyondAPageAreRefused) {
  for (const char* dims : {"61", "1000000000000", "4611686018427387904"}) {
    result r = run("build " + dir.file("d") + " --type VECTOR_L2 --data " +
                   dir.file("data.txt") +
                   " --sequential --page-size 256 --dims " + dims);
    EXPECT_EQ(r.signal, 0) << dims;
    EXPECT_NE(r.status, 0) << dims;
    EXPECT_FALSE(fs::exists(dir.file("d.conf"))) << dims;
  }
  result r = run("build " + dir.file("d") + " --type VECTOR_L2 --data " +
                 dir.file("data.txt") + " --sequential --page-size 256 " +
                 "--dims 61");
  EXPECT_EQ(r.status, 2);
  // (256 - 32) / 4 components would fill the page, but every object also
  // carries its 8-byte id.
  EXPECT_TRUE(has(r.err, "at most 54")) << r.err;
}

}  // namespace
