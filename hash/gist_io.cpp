// System-call wrappers of the paged file and their fault hook.
#include "gist_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "HGlobal.h"

namespace gist_io {
namespace {

// Searches of one file on many threads read pages through these wrappers
// at once, so the count and the armed fault are atomic; the count is only
// a figure (relaxed), and a fault is armed by a test on one thread.
std::atomic<unsigned long> call_count{0};
std::atomic<unsigned long> calls_to_fault{0};  // 0 = nothing armed
std::atomic<fault> armed_kind{fault::none};

// Counts the call and tells which fault, if any, it must suffer.
fault next_call() {
  call_count.fetch_add(1, std::memory_order_relaxed);
  unsigned long left = calls_to_fault.load(std::memory_order_relaxed);
  for (;;) {
    if (left == 0) return fault::none;
    if (calls_to_fault.compare_exchange_weak(left, left - 1,
                                             std::memory_order_acq_rel))
      break;
  }
  if (left != 1) return fault::none;
  return armed_kind.exchange(fault::none, std::memory_order_acq_rel);
}

// The failure of a call that moves no bytes.
int fail(fault f, const errno_sink& s) {
  errno = f == fault::no_space ? ENOSPC : EIO;
  s.note(errno);
  return -1;
}

// A real call's result, its errno kept when it failed. A transfer cut short
// is no failure here: only the caller knows whether it expected more.
template <class T>
T kept(T result, const errno_sink& s) {
  if (result < 0) s.note(errno);
  return result;
}

}  // namespace

void errno_sink::note(int err) const {
  if (own != nullptr) own->store(err, std::memory_order_relaxed);
  if (process) hash_note_io_errno(err);
}

int sys_open(const char* path, int flags, mode_t mode, const errno_sink& s) {
  fault f = next_call();
  if (f != fault::none) return fail(f, s);
  return kept(::open(path, flags, mode), s);
}

ssize_t sys_read(int fd, void* buf, size_t count, const errno_sink& s) {
  fault f = next_call();
  if (f == fault::short_io) return kept(::read(fd, buf, count / 2), s);
  if (f != fault::none) return fail(f, s);
  return kept(::read(fd, buf, count), s);
}

ssize_t sys_write(int fd, const void* buf, size_t count, const errno_sink& s) {
  fault f = next_call();
  if (f == fault::short_io) return kept(::write(fd, buf, count / 2), s);
  if (f != fault::none) return fail(f, s);
  return kept(::write(fd, buf, count), s);
}

ssize_t sys_pread(int fd, void* buf, size_t count, off_t offset,
                  const errno_sink& s) {
  fault f = next_call();
  if (f == fault::short_io) return kept(::pread(fd, buf, count / 2, offset), s);
  if (f != fault::none) return fail(f, s);
  return kept(::pread(fd, buf, count, offset), s);
}

ssize_t sys_pwrite(int fd, const void* buf, size_t count, off_t offset,
                   const errno_sink& s) {
  fault f = next_call();
  if (f == fault::short_io)
    return kept(::pwrite(fd, buf, count / 2, offset), s);
  if (f != fault::none) return fail(f, s);
  return kept(::pwrite(fd, buf, count, offset), s);
}

off_t sys_lseek(int fd, off_t offset, int whence, const errno_sink& s) {
  fault f = next_call();
  if (f != fault::none) return fail(f, s);
  return kept(::lseek(fd, offset, whence), s);
}

int sys_fsync(int fd, const errno_sink& s) {
  fault f = next_call();
  if (f != fault::none) return fail(f, s);
  return kept(::fsync(fd), s);
}

int sys_close(int fd, const errno_sink& s) {
  fault f = next_call();
  if (f != fault::none) {
    // The descriptor is released all the same, as a failing close does.
    ::close(fd);
    return fail(f, s);
  }
  return kept(::close(fd), s);
}

void* sys_mmap_read(int fd, size_t length, const errno_sink& s) {
  fault f = next_call();
  if (f != fault::none) {
    fail(fault::error, s);
    return MAP_FAILED;
  }
  void* m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) s.note(errno);
  return m;
}

void fail_call(unsigned long nth, fault kind) {
  armed_kind = kind;
  calls_to_fault = kind == fault::none ? 0 : nth;
}

void clear_fault() {
  calls_to_fault = 0;
  armed_kind = fault::none;
}

unsigned long calls() { return call_count; }

void reset_calls() { call_count = 0; }

}  // namespace gist_io
