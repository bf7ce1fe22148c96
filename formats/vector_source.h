// vector_source: what the readers of the binary vector formats share: the
// file, the component count the index expects, and the checks every vector
// passes before it is handed out.
#ifndef VECTOR_SOURCE_H
#define VECTOR_SOURCE_H

#include <cstdio>
#include <string>

#include "object_source.h"

namespace hashindex {

// Vectors are numbered from 0 in the messages, as the text reader numbers
// its objects.
class vector_source : public object_source {
 public:
  ~vector_source() override;
  // Bytes of the file (vecs and npy read it in order).
  long long bytes_read() const override;
  long long size() const override;

 protected:
  // A failure (kExitData) for more than kMaxVectorDims components.
  vector_source(const std::string& path, const data_type& type, long dims);

  // Opens path_ for reading ("-": standard input); a failure when it cannot.
  void open_file();
  // Reads up to n bytes, fewer only at the end of the file; a failure on a
  // read error, which must not pass for the end.
  size_t read_bytes(void* buf, size_t n);
  // The current vector as messages name it: "FILE: vector N".
  std::string where() const;
  [[noreturn]] void refuse(const std::string& what) const;
  // Takes the component count the file states when none was asked for
  // (dims 0: a caller that learns it from the file); a failure for a count
  // out of 1 to kMaxVectorDims.
  void adopt_dims(long d);
  // A float64 component as float32, refused when it is NaN, infinite or
  // beyond the range of float.
  float narrow(double x, long component) const;
  // The buffer of the next vector, dims_ floats: already the current
  // object's (the source frees it, whatever is refused while it is filled).
  float* new_vector();
  // Makes the filled buffer the vector read, or refuses it when it cannot
  // be stored (vector_fault, user.h).
  void deliver();

  std::string path_;
  long dims_;
  bool directed_;  // the angular type: zero vectors are refused
  FILE* f_ = nullptr;
};

// Little-endian integers of a file's bytes, whatever the machine's order.
inline unsigned long load_le(const unsigned char* p, int bytes) {
  unsigned long v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace hashindex

#endif  // VECTOR_SOURCE_H
