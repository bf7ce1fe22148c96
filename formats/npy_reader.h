// npy_reader: the rows of a 2-d NumPy array file (.npy, format versions 1.0,
// 2.0 and 3.0) in C order, of dtype '<f4', '<f8' or '|u1', as float vectors,
// streamed one row at a time.
#ifndef NPY_READER_H
#define NPY_READER_H

#include <string>
#include <vector>

#include "vector_source.h"

namespace hashindex {

// The header is checked whole before a row is read: the magic string, a
// version, a dictionary of exactly 'descr', 'fortran_order' and 'shape'.
// The shape's second dimension must be the index's --dims. float64 values
// become floats, refused when they are not finite or beyond float's range.
// A file that ends before its shape's last row, or goes on past it, is
// refused.
class npy_reader : public vector_source {
 public:
  npy_reader(const std::string& path, const data_type& type, long dims);
  bool next() override;

  // The header's fields, as parse_npy_header finds them.
  struct header {
    std::string descr;
    bool fortran_order = false;
    std::vector<long> shape;
  };
  // Parses the dictionary text of a header; false (with `why`) when it is
  // not one of the form NumPy writes.
  static bool parse_header(const std::string& text, header& h,
                           std::string& why);

 private:
  [[noreturn]] void refuse_file(const std::string& what) const;

  long rows_ = 0;
  int size_ = 4;  // bytes per value
  std::string descr_;
  std::vector<unsigned char> buf_;
};

}  // namespace hashindex

#endif  // NPY_READER_H
