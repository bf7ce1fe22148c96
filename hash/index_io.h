// The one path by which the index file reaches the operating system: opening
// its streams, syncing and closing them, and renaming the new file into
// place, plus a hook with which a test makes one chosen call fail.
//
// Outside a test every function is the plain C library call, except that a
// failure keeps its errno for hash_last_io_errno (HGlobal.h). In test mode
// the streams are wrapped so that every read and write the C library makes
// on them is counted and can be failed. Internal to the library.
#ifndef INDEX_IO_H
#define INDEX_IO_H

#include <cstdio>

#include "gist_io.h"

namespace index_io {

// Where a failure's errno goes (gist_io.h): by default the process-wide
// reason; an index that owns its state keeps it to its data file.
typedef gist_io::errno_sink sink;

FILE* open_for_reading(const char* path, const sink& s = sink());
// A stream over a descriptor just created for writing.
FILE* open_for_writing(int fd, const sink& s = sink());
// Writes the stream's buffer, forces the file to disk and closes it;
// 0, or -1 when any of that failed (the stream is closed in any case; the
// reason kept is that of the first step that failed).
int sync_and_close(FILE* f, const sink& s = sink());
// Closes without syncing; 0 or -1. A stream whose earlier write failed
// keeps that failure's errno as the reason.
int close_stream(FILE* f, const sink& s = sink());
int rename_file(const char* from, const char* to, const sink& s = sink());

enum class fault {
  none,
  error,     // the call fails (EIO)
  short_io,  // a read or write moves half of the bytes asked for
  no_space,  // the call fails with ENOSPC
};

// Test mode: streams opened from now on count their calls and can fail.
void set_test_mode(bool on);
// The stream buffer for reading a whole index file: 1 MiB, so that a load
// makes few transfers; 4 KiB in test mode, so that a fault sweep still
// finds many transfers to fail.
size_t read_buffer_size();
// Arms `kind` for the `nth` call from now on (1 = the next one); it fires
// once. Calls are: each open, each read or write on a stream, each sync and
// each rename.
void fail_call(unsigned long nth, fault kind);
void clear_fault();
// Whether the armed fault has fired since it was armed.
bool fault_fired();
unsigned long calls();
void reset_calls();

}  // namespace index_io

#endif  // INDEX_IO_H
