// hdf5_reader: the rows of a 2-d float32 or float64 dataset of an HDF5 file,
// as float vectors, read in chunks of rows. Files of the public
// nearest-neighbour benchmark layout hold "train" (the objects), "test" (the
// queries), "neighbors", "distances" and a root attribute "distance".
#ifndef HDF5_READER_H
#define HDF5_READER_H

#include <string>
#include <vector>

#include "vector_source.h"

namespace hashindex {

// PATH names the file, and `dataset` the dataset read; PATH:NAME (when no
// file is named PATH:NAME) reads dataset NAME instead. When the file has a
// string attribute "distance", it must name the distance of the index's
// type ("euclidean" or "l2" for VECTOR_L2, "angular" for VECTOR_ANGULAR,
// "l1", "manhattan" or "cityblock" for VECTOR_L1); a file without one is
// taken as it is.
class hdf5_reader : public vector_source {
 public:
  // Rows of the dataset: HDF5 reads its file out of order.
  long long bytes_read() const override { return count_; }
  long long size() const override { return rows_; }
  // Rows are read about chunk_bytes at a time (the tests take small chunks
  // to cross their borders).
  hdf5_reader(const std::string& path, const data_type& type, long dims,
              const std::string& dataset, long chunk_bytes = 1L << 22);
  bool next() override;

  // The type whose distance the attribute's value names; null for none.
  static const char* type_for_distance(const std::string& distance);

 private:
  void check_distance(const data_type& type);
  void read_chunk();
  [[noreturn]] void refuse_file(const std::string& what) const;

  // An HDF5 handle, released with the reader, also when its constructor
  // refuses the file.
  struct h5_handle {
    long id = -1;
    h5_handle() = default;
    h5_handle(const h5_handle&) = delete;
    h5_handle& operator=(const h5_handle&) = delete;
    ~h5_handle();
  };

  std::string file_;     // the file's path
  std::string dataset_;  // the dataset's name
  // In the order of opening, so that they close in the reverse one.
  h5_handle h5file_, h5set_, h5space_;
  bool wide_ = false;  // float64 values
  long rows_ = 0;
  long chunk_rows_ = 0;
  long chunk_start_ = 0, chunk_len_ = 0;  // the rows now in the buffer
  std::vector<float> f32_;
  std::vector<double> f64_;
};

}  // namespace hashindex

#endif  // HDF5_READER_H
