// Reading the objects of a data set strictly, with messages that say what was
// expected and what was found.
#include "object_reader.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "HGlobal.h"
#include "data_types.h"
#include "index_store.h"
#include "user.h"

namespace hashindex {

void refuse_directory(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw failure(kExitData, path + ": is a directory, expected a file");
}

object_reader::object_reader(const std::string& path, const data_type& type,
                             long dims)
    : path_(path), type_(type), dims_(dims) {
  if (type.is_vector && dims > kMaxVectorDims)
    throw failure(kExitData, "expected vectors of at most " +
                                 std::to_string(kMaxVectorDims) +
                                 " components, found a count of " +
                                 std::to_string(dims));
  if (path == "-") {
    f_ = stdin;
  } else {
    refuse_directory(path);
    f_ = fopen(path.c_str(), "r");
    if (f_ == nullptr) throw unreadable(path);
  }
  struct stat st;
  if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
}

object_reader::object_reader(FILE* f, const std::string& name,
                             const data_type& type, long dims)
    : path_(name), type_(type), dims_(dims), f_(f), owned_(false) {
  if (type.is_vector && dims > kMaxVectorDims)
    throw failure(kExitData, "expected vectors of at most " +
                                 std::to_string(kMaxVectorDims) +
                                 " components, found a count of " +
                                 std::to_string(dims));
}

long long object_reader::bytes_read() const {
  off_t at = ftello(f_);
  return at < 0 ? 0 : (long long)at;
}

object_reader::~object_reader() {
  if (owned_ && f_ != nullptr && f_ != stdin) fclose(f_);
}

bool object_reader::next() {
  free(data_);
  data_ = nullptr;
  // The vector reader skips blanks itself, so a blank-only rest is the
  // end; anything else must be a whole vector, or numbers would be lost.
  bool more = type_.is_vector && skip_blanks() != EOF;
  std::string fault;
  if (read_storable(type_.read, f_, dims_, data_, len_, path_, pos_, fault) ==
      0) {
    count_ = pos_.objects;
    if (!fault.empty()) throw failure(kExitData, fault);
    if (type_.is_vector) check_line_end();
    return true;
  }
  data_ = nullptr;
  int c = skip_blanks();
  // A read error also looks like the end of the file to the readers: it
  // must not pass for a data set that simply ends here.
  if (c == EOF && ferror(f_)) throw unreadable(path_);
  if (c == EOF && more)
    throw failure(kExitData, path_ + ": expected " + std::to_string(dims_) +
                                 " numbers as object " +
                                 std::to_string(pos_.objects) +
                                 ", found fewer before the end of the file");
  if (c != EOF) {
    std::string what = type_.is_vector
                           ? std::to_string(dims_) + " numbers"
                           : std::string("an object of type ") + type_.name;
    throw failure(kExitData, path_ + ": expected " + what + " as object " +
                                 std::to_string(pos_.objects) +
                                 ", found text that is not one (\"" +
                                 std::string(1, (char)c) + "...\")");
  }
  return false;
}

int object_reader::skip_blanks() {
  int c;
  while ((c = fgetc(f_)) != EOF && isspace(c)) {
  }
  if (c != EOF) ungetc(c, f_);
  return c;
}

// A vector that ends inside a line means that the component count does not
// match the file's (a vector may span whole lines, but every line break of
// the file falls between vectors): say so rather than store vectors cut out
// of the wrong places.
void object_reader::check_line_end() {
  int c;
  while ((c = fgetc(f_)) == ' ' || c == '\t' || c == '\r') {
  }
  if (c == EOF || c == '\n') return;
  ungetc(c, f_);
  throw failure(kExitData, path_ + ": expected " + std::to_string(dims_) +
                               " numbers as object " +
                               std::to_string(pos_.objects - 1) +
                               ", found more on the line where it ends "
                               "(is --dims right?)");
}

}  // namespace hashindex
