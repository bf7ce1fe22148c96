// Index-file streams, and their test hook: in test mode every stream is a
// cookie stream over the real one, so that each transfer can be counted and
// failed like a failing disk would.
#include "index_io.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "HGlobal.h"
#include "gist_io.h"

namespace index_io {

namespace {

bool test_mode = false;
unsigned long call_count = 0;
unsigned long armed_at = 0;  // 0: nothing armed
fault armed_kind = fault::none;
bool fired = false;

// Counts a call; the fault armed for it, if any.
fault next_call() {
  call_count++;
  if (armed_at != 0 && call_count == armed_at) {
    armed_at = 0;
    fired = true;
    return armed_kind;
  }
  return fault::none;
}

int fail_with(fault f, const sink& s) {
  errno = f == fault::no_space ? ENOSPC : EIO;
  s.note(errno);
  return -1;
}

// A failed C-library call: its errno is kept (HGlobal.h) before the calls
// that clean up can overwrite it.
int failed(const sink& s) {
  s.note(errno);
  return -1;
}

// A test stream's cookie: the real stream and where its failures go.
struct cookie {
  FILE* real;
  sink to;
};

ssize_t cookie_read(void* cv, char* buf, size_t size) {
  cookie* c = (cookie*)cv;
  fault f = next_call();
  if (f == fault::error || f == fault::no_space) return fail_with(f, c->to);
  if (f == fault::short_io && size > 1) size /= 2;
  size_t n = fread(buf, 1, size, c->real);
  if (n == 0 && ferror(c->real)) return failed(c->to);
  return (ssize_t)n;
}

ssize_t cookie_write(void* cv, const char* buf, size_t size) {
  cookie* c = (cookie*)cv;
  fault f = next_call();
  if (f == fault::error || f == fault::no_space) return fail_with(f, c->to);
  if (f == fault::short_io && size > 1) size /= 2;
  size_t n = fwrite(buf, 1, size, c->real);
  if (fflush(c->real) != 0) return failed(c->to);
  return (ssize_t)n;
}

int cookie_seek(void* cv, off64_t* pos, int whence) {
  cookie* c = (cookie*)cv;
  if (fseeko(c->real, *pos, whence) != 0) return -1;
  *pos = ftello(c->real);
  return 0;
}

int cookie_close(void* cv) {
  cookie* c = (cookie*)cv;
  int rc = fclose(c->real);
  delete c;
  return rc;
}

FILE* wrapped(FILE* real, const char* mode, const sink& s) {
  if (real == nullptr) failed(s);
  if (real == nullptr || !test_mode) return real;
  cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek,
                              cookie_close};
  cookie* c = new cookie{real, s};
  FILE* f = fopencookie(c, mode, io);
  if (f == nullptr) {
    failed(s);
    fclose(real);
    delete c;
  }
  return f;
}

}  // namespace

size_t read_buffer_size() { return test_mode ? 4096 : 1 << 20; }

FILE* open_for_reading(const char* path, const sink& s) {
  if (test_mode) {
    fault f = next_call();
    if (f != fault::none) {
      fail_with(f, s);
      return nullptr;
    }
  }
  return wrapped(fopen(path, "rb"), "rb", s);
}

FILE* open_for_writing(int fd, const sink& s) {
  if (test_mode) {
    fault f = next_call();
    if (f != fault::none) {
      fail_with(f, s);
      return nullptr;
    }
  }
  return wrapped(fdopen(fd, "w+b"), "w+b", s);
}

int sync_and_close(FILE* f, const sink& s) {
  int rc = fflush(f) == 0 ? 0 : failed(s);
  // The descriptor under a test stream is the real stream's; fileno of a
  // cookie stream is -1, so sync through the buffer only then.
  int fd = fileno(f);
  if (rc == 0 && test_mode) {
    fault fl = next_call();
    if (fl != fault::none) rc = fail_with(fl, s);
  }
  if (rc == 0 && fd >= 0 && fsync(fd) != 0) rc = failed(s);
  // A failure above keeps its reason: the close that follows it may fail
  // again for the same cause.
  if (fclose(f) != 0 && rc == 0) rc = failed(s);
  return rc;
}

int close_stream(FILE* f, const sink& s) {
  // A stream is closed without syncing after a write failed; in a plain
  // stream that failure happened inside the C library, where no wrapper saw
  // it, and errno still says why unless the close fails too.
  if (ferror(f)) s.note(errno);
  return fclose(f) == 0 ? 0 : failed(s);
}

int rename_file(const char* from, const char* to, const sink& s) {
  if (test_mode) {
    fault f = next_call();
    if (f != fault::none) return fail_with(f, s);
  }
  return rename(from, to) == 0 ? 0 : failed(s);
}

void set_test_mode(bool on) { test_mode = on; }

void fail_call(unsigned long nth, fault kind) {
  armed_at = call_count + nth;
  armed_kind = kind;
  fired = false;
}

void clear_fault() {
  armed_at = 0;
  armed_kind = fault::none;
}

bool fault_fired() { return fired; }
unsigned long calls() { return call_count; }
void reset_calls() { call_count = 0; }

}  // namespace index_io
