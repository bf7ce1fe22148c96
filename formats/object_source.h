// object_source: the objects of a data set read one after the other, whatever
// the format of its file; open_objects picks the reader of a format by name.
#ifndef OBJECT_SOURCE_H
#define OBJECT_SOURCE_H

#include <cstdlib>
#include <memory>
#include <string>

#include "HDefs.h"

struct data_type;

namespace hashindex {

// Owns each object until take() hands it on. A reader throws a failure
// (kExitData) whose message names the file, and the object where there is
// one, for anything that is not an object of the type, or that cannot be
// stored as it was read.
class object_source {
 public:
  object_source() = default;
  virtual ~object_source() { free(data_); }
  object_source(const object_source&) = delete;
  object_source& operator=(const object_source&) = delete;

  // The next object; false at the end.
  virtual bool next() = 0;
  void* data() { return data_; }
  long len() { return len_; }
  // Objects read so far.
  long count() { return count_; }
  // How far the reading has come, for a progress bar: the part read so far
  // and the whole, in one unit the reader chooses (bytes of the file, or
  // rows); the whole is -1 when unknown, as for a pipe.
  virtual long long bytes_read() const { return 0; }
  virtual long long size() const { return -1; }
  // Hands the current object's buffer over to the caller.
  void* take() {
    void* d = data_;
    data_ = nullptr;
    return d;
  }

 protected:
  P_VOID data_ = nullptr;
  long len_ = 0;
  long count_ = 0;
};

// What a file is read for. It matters to the HDF5 files of the benchmark
// layout, which hold both: a bare file name means its "train" dataset for
// the objects of an index (build, design, insert, delete) and its "test"
// dataset for queries.
enum class object_role { objects, queries };

// The names --format takes, for help texts and messages.
extern const char* const kFormatNames;
bool is_format(const std::string& name);

// The reader of `format` ("text", "fvecs", "bvecs", "ivecs", "npy" or
// "hdf5") over `path` ("-" is standard input, except for HDF5, whose files
// are read out of order). For the binary formats `dims` 0 takes the
// file's own vector length. Every format but text holds vectors: for other
// types it is a failure (kExitUsage); so is an unknown format.
std::unique_ptr<object_source> open_objects(const std::string& path,
                                            const std::string& format,
                                            const data_type& type, long dims,
                                            object_role role);

}  // namespace hashindex

#endif  // OBJECT_SOURCE_H
