// Bounds for the readers of the index file: how many bytes a stream still
// holds, so that a count or a length read from a damaged file is checked
// before anything is allocated for it.
#ifndef HSTREAM_H
#define HSTREAM_H

#include <sys/stat.h>

#include <cstdio>

// While a stream_extent lives, its stream's size is the one it took once, so
// that a load checking every record asks the system for the size only once
// (an index of a million buckets checks millions of records). The stream is
// only read meanwhile, so its size cannot change under the load.
class stream_extent {
 public:
  explicit stream_extent(FILE* f) : prev_f(cur_f()), prev_size(cur_size()) {
    struct stat st;
    int fd = fileno(f);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A seek lets the C library know the position from here on, so that
    // ftell need not ask the system either.
    long pos = ftell(f);
    if (pos < 0 || fseek(f, pos, SEEK_SET) != 0) return;
    cur_f() = f;
    cur_size() = (long)st.st_size;
  }
  ~stream_extent() {
    cur_f() = prev_f;
    cur_size() = prev_size;
  }
  stream_extent(const stream_extent&) = delete;
  stream_extent& operator=(const stream_extent&) = delete;

  // The size taken for f, or -1 when none was.
  static long size_of(FILE* f) { return f == cur_f() ? cur_size() : -1; }

 private:
  static FILE*& cur_f() {
    static FILE* f = nullptr;
    return f;
  }
  static long& cur_size() {
    static long size = -1;
    return size;
  }
  FILE* prev_f;
  long prev_size;
};

// Bytes between the stream's position and the end of its file; -1 when the
// stream is not a regular file (then nothing can be bounded).
inline long stream_bytes_left(FILE* f) {
  long known = stream_extent::size_of(f);
  if (known >= 0) {
    long pos = ftell(f);
    if (pos < 0) return -1;
    return known > pos ? known - pos : 0;
  }
  struct stat st;
  int fd = fileno(f);  // -1 for a stream without a descriptor of its own
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  long pos = ftell(f);
  if (pos < 0) return -1;
  return st.st_size > pos ? (long)(st.st_size - pos) : 0;
}

// True when `count` records of at least `min_size` bytes each can still be in
// the stream (always true when the stream cannot tell).
inline bool stream_can_hold(FILE* f, long count, long min_size) {
  if (count < 0) return false;
  long left = stream_bytes_left(f);
  if (left < 0) return true;
  return min_size <= 0 || count <= left / min_size;
}

#endif  // HSTREAM_H
