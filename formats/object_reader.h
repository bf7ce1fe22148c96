// object_reader: the objects of a data set in the text form of the data type
// in use, read strictly one after the other; "-" is standard input.
#ifndef OBJECT_READER_H
#define OBJECT_READER_H

#include <cstdio>
#include <string>

#include "HDefs.h"
#include "object_source.h"
#include "user.h"

struct data_type;

namespace hashindex {

// Throws a failure (kExitData) when `path` is a directory: it opens like a
// file but reads as nothing.
void refuse_directory(const std::string& path);

// Owns each object until take() hands it on. Anything in the file that is
// not an object of the type is bad data (a failure with kExitData), and so is
// an object that cannot be stored as it was read (read_storable, user.h): a
// text or URL holding a zero byte, whose message names the line, or a vector
// with a component that is NaN, infinite or too large for its distances to
// stay finite, whose message names the object and the component.
// It is the reader of --format text (object_source.h).
class object_reader : public object_source {
 public:
  // A failure (kExitData) for vectors of more than kMaxVectorDims components.
  object_reader(const std::string& path, const data_type& type, long dims);
  // The objects of an open stream, which stays the caller's; messages name
  // it `name`.
  object_reader(FILE* f, const std::string& name, const data_type& type,
                long dims);
  ~object_reader() override;

  // The next object; false at the end.
  bool next() override;
  long long bytes_read() const override;
  long long size() const override { return size_; }

 private:
  // The next character that is not white space, left unread; EOF at the
  // end.
  int skip_blanks();
  void check_line_end();

  std::string path_;
  const data_type& type_;
  long dims_;
  FILE* f_ = nullptr;
  bool owned_ = true;
  read_position pos_;
  long long size_ = -1;
};

}  // namespace hashindex

#endif  // OBJECT_READER_H
