// The one path by which the paged file reaches the operating system: thin
// wrappers of open, read, write, pread, pwrite, lseek, fsync, close and mmap,
// plus a hook with which a test makes one chosen call fail.
//
// Without an armed fault every wrapper is the plain system call; the only
// extra work is counting the call and, when it fails, keeping its errno for
// hash_last_io_errno (HGlobal.h), so that the reason outlives the calls that
// clean up after the failure. Internal to the library: no public header
// includes this one.
#ifndef GIST_IO_H
#define GIST_IO_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace gist_io {

// Where a failed call keeps its errno: the file's own slot (when given)
// and, for a file of the hooks' interface, the process-wide reason
// (hash_last_io_errno). A file whose index owns its state keeps the reason
// to itself.
struct errno_sink {
  std::atomic<int>* own = nullptr;
  bool process = true;
  void note(int err) const;
};

int sys_open(const char* path, int flags, mode_t mode,
             const errno_sink& s = errno_sink());
ssize_t sys_read(int fd, void* buf, size_t count,
                 const errno_sink& s = errno_sink());
ssize_t sys_write(int fd, const void* buf, size_t count,
                  const errno_sink& s = errno_sink());
ssize_t sys_pread(int fd, void* buf, size_t count, off_t offset,
                  const errno_sink& s = errno_sink());
ssize_t sys_pwrite(int fd, const void* buf, size_t count, off_t offset,
                   const errno_sink& s = errno_sink());
off_t sys_lseek(int fd, off_t offset, int whence,
                const errno_sink& s = errno_sink());
int sys_fsync(int fd, const errno_sink& s = errno_sink());
int sys_close(int fd, const errno_sink& s = errno_sink());
// mmap of `length` bytes of fd from offset 0, read only and shared; armed,
// it fails (MAP_FAILED) as `error` does, whatever the kind.
void* sys_mmap_read(int fd, size_t length, const errno_sink& s = errno_sink());

// What an armed call does instead of its normal work.
enum class fault {
  none,
  error,     // fails with -1 and errno EIO
  short_io,  // the transfers (read, write, pread, pwrite) move only half of
             // the bytes asked for; the
             // calls that move no bytes (open, lseek, fsync, close) fail as
             // `error`
  no_space,  // fails with -1 and errno ENOSPC
};

// Arms `kind` for the `nth` call from now on (1 = the very next call). The
// fault fires once and then disarms itself.
void fail_call(unsigned long nth, fault kind);
// Disarms a fault that has not fired yet.
void clear_fault();
// Number of calls made through the wrappers since the last reset_calls().
unsigned long calls();
void reset_calls();

}  // namespace gist_io

#endif  // GIST_IO_H
