// The checks and messages shared by the binary vector readers.
#include "vector_source.h"

#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "data_types.h"
#include "index_store.h"
#include "object_reader.h"
#include "user.h"

namespace hashindex {

namespace {

// Holds the steps a binary reader takes for each vector: read_bytes fetches the bytes, new_vector
// gives a buffer, and deliver checks it and raises count_. Until deliver runs, count_ is the index
// of the vector in progress, which is how refuse names it.
std::string number_text(double x) {
  char text[40];
  snprintf(text, sizeof text, "%.9g", x);
  return text;
}

}  // namespace

vector_source::vector_source(const std::string& path, const data_type& type,
                             long dims)
    : path_(path),
      dims_(dims),
      directed_(type.dist == dist_func_angular_float_vector) {
  if (dims > kMaxVectorDims)
    throw failure(kExitData, "expected vectors of at most " +
                                 std::to_string(kMaxVectorDims) +
                                 " components, found a count of " +
                                 std::to_string(dims));
}

void vector_source::adopt_dims(long d) {
  // A length already known is kept; the caller compares it with the file's count.
  if (dims_ != 0) return;
  if (d < 1 || d > kMaxVectorDims)
    throw failure(kExitData, path_ + ": expected vectors of 1 to " +
                                 std::to_string(kMaxVectorDims) +
                                 " components, found a count of " +
                                 std::to_string(d));
  dims_ = d;
}

vector_source::~vector_source() {
  if (f_ != nullptr && f_ != stdin) fclose(f_);
}

void vector_source::open_file() {
  if (path_ == "-") {
    f_ = stdin;
    return;
  }
  refuse_directory(path_);
  f_ = fopen(path_.c_str(), "rb");
  if (f_ == nullptr) throw unreadable(path_);
}

size_t vector_source::read_bytes(void* buf, size_t n) {
  // fread returns short both at the end and on an error; only ferror tells them apart.
  size_t got = fread(buf, 1, n, f_);
  if (got < n && ferror(f_)) throw unreadable(path_);
  return got;
}

std::string vector_source::where() const {
  return path_ + ": vector " + std::to_string(count_);
}

void vector_source::refuse(const std::string& what) const {
  throw failure(kExitData, where() + ": " + what);
}

float vector_source::narrow(double x, long component) const {
  // NaN fails isfinite; 1e39 is finite but exceeds FLT_MAX, about 3.4e38.
  if (!std::isfinite(x) || std::fabs(x) > (double)FLT_MAX)
    refuse("expected numbers that a float can hold, found " + number_text(x) +
           " as component " + std::to_string(component));
  return (float)x;
}

float* vector_source::new_vector() {
  free(data_);
  data_ = malloc(sizeof(float) * (size_t)dims_);
  if (data_ == nullptr) refuse("out of memory");
  // Length is in bytes: 4 components give 16.
  len_ = 4 * dims_;
  return (float*)data_;
}

void vector_source::deliver() {
  // count_ is raised only after the check, so a refused vector is reported under its own number
  // and not counted.
  std::string fault =
      vector_fault((float*)data_, len_, directed_, path_, count_);
  if (!fault.empty()) throw failure(kExitData, fault);
  count_++;
}

long long vector_source::bytes_read() const {
  if (f_ == nullptr) return 0;
  // ftello fails on a pipe, which is reported as 0 bytes.
  off_t at = ftello(f_);
  return at < 0 ? 0 : (long long)at;
}

long long vector_source::size() const {
  struct stat st;
  if (f_ == nullptr || fstat(fileno(f_), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return (long long)st.st_size;
}

}  // namespace hashindex
