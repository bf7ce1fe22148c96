// store_io: the system calls with which the program writes and reads an
// index's own files (copies of a generation, checksum, journal and settings
// files, their syncs and the commit's rename), plus a hook with which a test
// makes one chosen call fail, as gist_io does for the data file.
//
// Without an armed fault every wrapper is the plain system call and a count.
#ifndef STORE_IO_H
#define STORE_IO_H

#include <sys/types.h>

#include <cstddef>

namespace store_io {

int open_file(const char* path, int flags, mode_t mode);
ssize_t read_some(int fd, void* buf, size_t count);
ssize_t write_some(int fd, const void* buf, size_t count);
int sync_file(int fd);
int close_file(int fd);
int rename_file(const char* from, const char* to);
int truncate_file(int fd, off_t length);

enum class fault {
  none,
  error,     // fails with -1 and errno EIO
  no_space,  // fails with -1 and errno ENOSPC
};

// Arms `kind` for the `nth` call from now on (1 = the next one); it fires
// once and disarms itself.
void fail_call(unsigned long nth, fault kind);
void clear_fault();
// Whether the armed fault has fired since it was armed.
bool fault_fired();

}  // namespace store_io

#endif  // STORE_IO_H
