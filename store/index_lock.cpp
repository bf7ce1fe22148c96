// The advisory locks of an index, and what a command says when it finds one
// taken.
#include "index_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "index_store.h"

namespace hashindex {

namespace {

bool waiting = true;
std::string holder_name = "hashindex";

const long kWriterByte = 0;
const long kGenerationByte = 1;
// Where the holder's description starts. The lock bytes need not exist in
// the file (a lock may lie past its end), so the text may cover them.
const off_t kHolderAt = 0;

}  // namespace

void set_lock_waiting(bool wait) { waiting = wait; }
void set_lock_holder_name(const std::string& command) { holder_name = command; }

std::string lock_path(const std::string& index) { return index + ".lock"; }

index_lock::index_lock(const std::string& index, bool writer)
    : path_(lock_path(index)) {
  // A reader needs no write access: its shared lock holds through a
  // descriptor opened for reading. Only where the index has no lock file
  // yet does it make one (as a writer would), so that later writers lock
  // the same file.
  if (!writer) {
    // (O_NONBLOCK: a fifo planted under the name must not hang the open.)
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT)
      fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 0666);
    // A lock file it may not open or make (read-only media, a folder or a
    // file of another user): no writer of that kind can change the index
    // either, so it reads without one.
    if (fd_ < 0 && errno != ELOOP) return;
  } else {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd_ < 0) {
    int e = errno;
    throw failure(kExitData,
                  path_ +
                      ": the index's lock file cannot be opened or created (" +
                      (e == ELOOP ? std::string("it is a symbolic link; "
                                                "expected a regular file")
                                  : std::string(strerror(e))) +
                      ")");
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    fd_ = -1;
    throw failure(kExitData,
                  path_ +
                      ": expected the index's lock file, found something "
                      "that is not a regular file");
  }
}

index_lock::~index_lock() {
  if (fd_ < 0) return;
  // The name goes while the lock is still held (best effort, as writing it).
  if (writer_) {
    int cleared = ftruncate(fd_, 0);
    (void)cleared;
  }
  // Closing the descriptor releases every lock it holds.
  close(fd_);
}

std::string index_lock::holder() const {
  const std::string unknown = "another process";
  char buf[256];
  ssize_t n = pread(fd_, buf, sizeof buf - 1, kHolderAt);
  if (n <= 0) return unknown;
  buf[n] = '\0';
  std::string text(buf);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return unknown;  // cut short: not a holder's
  text.resize(nl);
  // The text is the holder's only while the process it names lives: one
  // that was killed leaves its name behind, and a later holder may be
  // another program that writes none.
  size_t at = text.rfind(" (process ");
  if (at == std::string::npos || text.back() != ')') return unknown;
  std::string digits = text.substr(at + 10, text.size() - at - 11);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return unknown;
  pid_t pid = (pid_t)std::stol(digits);
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return unknown;
  // A writer waiting for its commit finds its own name there.
  if (writer_ && pid == getpid()) return unknown;
  return text;
}

void index_lock::set(int type, long byte, bool wait) {
  if (fd_ < 0) return;
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = (short)type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  auto busy = [&]() {
    if (fcntl(fd_, F_OFD_SETLK, &fl) == 0) return false;
    if (errno != EAGAIN && errno != EACCES)
      throw failure(kExitData, path_ + ": cannot be locked (" +
                                   std::string(strerror(errno)) + ")");
    return true;
  };
  if (!busy()) return;
  if (byte == kGenerationByte) {
    // Our writers hold the generation lock only for the short step of a
    // commit, and readers only while they open the files: that is waited
    // out quietly. Held longer, it is held by a long open or by another
    // program, and is told as the writer lock is.
    for (int i = 0; i < 200; i++) {
      usleep(10000);
      if (!busy()) return;
    }
  }
  if (!wait)
    throw failure(kExitData, path_ + ": the index is locked by " + holder() +
                                 "; not waiting (--no-wait)");
  if (isatty(fileno(stderr)))
    fprintf(stderr, "hashindex: waiting for %s, locked by %s\n", path_.c_str(),
            holder().c_str());
  while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0)
    if (errno != EINTR)
      throw failure(kExitData, path_ + ": cannot be locked (" +
                                   std::string(strerror(errno)) + ")");
}

void index_lock::lock_writer() {
  set(F_WRLCK, kWriterByte, waiting);
  if (fd_ < 0) return;
  writer_ = true;
  // Who holds the lock, for the message of a command that finds it taken.
  // Best effort: the lock works without it.
  std::string text =
      holder_name + " (process " + std::to_string(getpid()) + ")\n";
  if (ftruncate(fd_, 0) == 0) {
    ssize_t written = pwrite(fd_, text.data(), text.size(), kHolderAt);
    (void)written;
  }
}

void index_lock::share_generation() {
  set(F_RDLCK, kGenerationByte, waiting);
}
// A writer that has done its work waits for its commit whatever it was told.
void index_lock::own_generation() { set(F_WRLCK, kGenerationByte, true); }
void index_lock::release_generation() { set(F_UNLCK, kGenerationByte, true); }

}  // namespace hashindex
