// The counted, failable system calls of the index's own files.
#include "store_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace store_io {

namespace {

unsigned long armed_at = 0;  // calls left before the fault; 0: none armed
fault armed = fault::none;
bool fired = false;

// True (errno set) when this call is the one armed to fail.
bool fails() {
  if (armed_at == 0 || --armed_at > 0) return false;
  errno = armed == fault::no_space ? ENOSPC : EIO;
  armed = fault::none;
  fired = true;
  return true;
}

}  // namespace

int open_file(const char* path, int flags, mode_t mode) {
  return fails() ? -1 : ::open(path, flags, mode);
}
ssize_t read_some(int fd, void* buf, size_t count) {
  return fails() ? -1 : ::read(fd, buf, count);
}
ssize_t write_some(int fd, const void* buf, size_t count) {
  return fails() ? -1 : ::write(fd, buf, count);
}
int sync_file(int fd) { return fails() ? -1 : ::fsync(fd); }
int close_file(int fd) {
  // The descriptor is closed even when the call "fails": a failed close
  // leaves it closed on Linux too.
  if (fails()) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return ::close(fd);
}
int rename_file(const char* from, const char* to) {
  return fails() ? -1 : ::rename(from, to);
}
int truncate_file(int fd, off_t length) {
  return fails() ? -1 : ::ftruncate(fd, length);
}

void fail_call(unsigned long nth, fault kind) {
  armed_at = kind == fault::none ? 0 : nth;
  armed = kind;
  fired = false;
}
void clear_fault() {
  armed_at = 0;
  armed = fault::none;
}
bool fault_fired() { return fired; }

}  // namespace store_io
