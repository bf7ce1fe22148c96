// Reading the fvecs, bvecs and ivecs layouts vector by vector.
#include "vecs_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "index_store.h"

namespace hashindex {

namespace {

// Streams records of a count and its values as float vectors. next() checks the count, fills buf_,
// converts it into the buffer from new_vector() and calls deliver(), which checks and counts the
// vector. A float has 24 significant bits, so 16777217 would turn into 16777216.
const long kExactInts = 1L << 24;

}  // namespace

vecs_reader::vecs_reader(const std::string& path, const data_type& type,
                         long dims, element kind)
    : vector_source(path, type, dims), kind_(kind), size_(kind == u8 ? 1 : 4) {
  open_file();
  buf_.resize((size_t)dims * (size_t)size_);
}

bool vecs_reader::next() {
  unsigned char head[4];
  size_t got = read_bytes(head, 4);
  // Ending exactly between records is the regular end.
  if (got == 0) {
    free(data_);
    data_ = nullptr;
    return false;
  }
  if (got < 4)
    refuse("the file ends inside the vector's component count (" +
           std::to_string(got) + " of 4 bytes)");
  // The cast through int32_t keeps the sign, so a count with its top bit set is refused as
  // negative, not taken as huge.
  long d = (long)(int32_t)(uint32_t)load_le(head, 4);
  // With dims 0 the first vector sets the length and sizes buf_; later ones must match it.
  if (dims_ == 0) {
    adopt_dims(d);
    buf_.resize((size_t)dims_ * (size_t)size_);
  }
  if (d != dims_)
    refuse("expected " + std::to_string(dims_) +
           " components (--dims), found a count of " + std::to_string(d));
  got = read_bytes(buf_.data(), buf_.size());
  if (got < buf_.size())
    refuse("the file ends inside the vector (" + std::to_string(got) + " of " +
           std::to_string(buf_.size()) + " bytes)");
  float* v = new_vector();
  for (long i = 0; i < dims_; i++) {
    const unsigned char* p = buf_.data() + (size_t)i * (size_t)size_;
    if (kind_ == u8) {
      v[i] = (float)p[0];
    } else if (kind_ == f32) {
      uint32_t bits = (uint32_t)load_le(p, 4);
      memcpy(&v[i], &bits, sizeof bits);
    } else {
      long x = (long)(int32_t)(uint32_t)load_le(p, 4);
      if (x > kExactInts || x < -kExactInts) {
        refuse(
            "expected integers of magnitude at most 2^24 (a float holds "
            "them exactly), found " +
            std::to_string(x) + " as component " + std::to_string(i));
      }
      v[i] = (float)x;
    }
  }
  deliver();
  return true;
}

}  // namespace hashindex
