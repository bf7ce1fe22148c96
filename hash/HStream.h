// Bounds for the readers of the index file: how many bytes a stream still
// holds, so that a count or a length read from a damaged file is checked
// before anything is allocated for it.
#ifndef HSTREAM_H
#define HSTREAM_H

#include <sys/stat.h>

#include <cstdio>

// Bytes between the stream's position and the end of its file; -1 when the
// stream is not a regular file (then nothing can be bounded).
inline long stream_bytes_left(FILE* f) {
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
