// vecs_reader: vectors in the fvecs, bvecs and ivecs layouts: per vector a
// little-endian int32 component count, then that many float32, uint8 or int32
// values. Read as float vectors, streamed one vector at a time.
#ifndef VECS_READER_H
#define VECS_READER_H

#include <string>
#include <vector>

#include "vector_source.h"

namespace hashindex {

// Refuses a vector whose count is not the index's --dims, a file that ends
// inside a vector, and int32 values beyond 2^24 in magnitude, which a float
// would round.
class vecs_reader : public vector_source {
 public:
  enum element { f32, u8, i32 };
  vecs_reader(const std::string& path, const data_type& type, long dims,
              element kind);
  bool next() override;

 private:
  element kind_;
  int size_;  // bytes per value
  std::vector<unsigned char> buf_;
};

}  // namespace hashindex

#endif  // VECS_READER_H
