// Reading NumPy's .npy files: the header's dictionary, then the rows.
#include "npy_reader.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "index_store.h"

namespace hashindex {

namespace {

// Headers NumPy writes are a few hundred bytes; the bound keeps a damaged
// length from asking for gigabytes.
const unsigned long kMaxHeader = 1UL << 20;

// A recursive-descent reader of the Python literal that the header holds:
// a dict of string keys, with strings, True/False and tuples of integers
// as values.
class literal_parser {
 public:
  // Keeps a reference, so the text must outlive the parser.
  explicit literal_parser(const std::string& s) : s_(s) {}

  void blanks() {
    while (i_ < s_.size() && isspace((unsigned char)s_[i_])) i_++;
  }
  // Blanks are skipped even when the character does not match; nothing else is consumed then, so a
  // caller can go on to try another.
  bool eat(char c) {
    blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool string(std::string& out) {
    blanks();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return false;
    char q = s_[i_++];
    out.clear();
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\\') return false;  // NumPy never escapes here
      out.push_back(s_[i_++]);
    }
    if (i_ >= s_.size()) return false;
    i_++;
    return true;
  }
  // Matches a prefix: the rest of a longer word such as "Truer" is left for the caller, who finds
  // no ',' or '}' there and refuses it.
  bool word(const char* w) {
    blanks();
    size_t n = strlen(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  bool integer(long& out) {
    blanks();
    size_t start = i_;
    unsigned long v = 0;
    while (i_ < s_.size() && isdigit((unsigned char)s_[i_])) {
      unsigned digit = (unsigned)(s_[i_++] - '0');
      // Tested before multiplying: v * 10 + digit fits in a long exactly when v <= (LONG_MAX -
      // digit) / 10. No sign is accepted, so dimensions are never negative.
      if (v > ((unsigned long)LONG_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    if (i_ < s_.size() && s_[i_] == 'L') i_++;  // Python 2's long
    out = (long)v;
    return i_ > start;
  }
  bool tuple(std::vector<long>& out) {
    out.clear();
    if (!eat('(')) return false;
    if (eat(')')) return true;
    for (;;) {
      long v;
      if (!integer(v)) return false;
      out.push_back(v);
      // A comma may precede the closing parenthesis, as in Python's one-element "(5,)", but two
      // numbers need one between them.
      bool comma = eat(',');
      if (eat(')')) return true;
      if (!comma) return false;
    }
  }
  bool at_end() {
    blanks();
    return i_ == s_.size();
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

bool npy_reader::parse_header(const std::string& text, header& h,
                              std::string& why) {
  literal_parser p(text);
  // Preset for the general failures; a more specific message replaces it below, and success clears
  // it.
  why = "expected a dictionary of 'descr', 'fortran_order' and 'shape'";
  if (!p.eat('{')) return false;
  // One bit for each key: 1, 2 and 4, so 7 means all three came, in whatever order. A repeated key
  // fails its bit test and falls to the last branch, refused like an unknown one.
  int seen = 0;
  while (!p.eat('}')) {
    std::string key;
    if (!p.string(key) || !p.eat(':')) return false;
    if (key == "descr" && !(seen & 1)) {
      if (!p.string(h.descr)) {
        why =
            "expected the dtype as a string such as '<f4' (a structured "
            "dtype is not a vector)";
        return false;
      }
      seen |= 1;
    } else if (key == "fortran_order" && !(seen & 2)) {
      if (p.word("True"))
        h.fortran_order = true;
      else if (p.word("False"))
        h.fortran_order = false;
      else
        return false;
      seen |= 2;
    } else if (key == "shape" && !(seen & 4)) {
      if (!p.tuple(h.shape)) {
        why = "expected the shape as a tuple of integers";
        return false;
      }
      seen |= 4;
    } else {
      return false;
    }
    // The comma after the last entry is optional: after one, the loop's condition looks for the
    // brace; without one, the brace must follow here.
    if (!p.eat(',')) {
      if (!p.eat('}')) return false;
      break;
    }
  }
  // at_end() skips blanks, which lets through the padding NumPy puts after the dictionary.
  if (seen != 7 || !p.at_end()) return false;
  why.clear();
  return true;
}

void npy_reader::refuse_file(const std::string& what) const {
  throw failure(kExitData, path_ + ": " + what);
}

npy_reader::npy_reader(const std::string& path, const data_type& type,
                       long dims)
    : vector_source(path, type, dims) {
  open_file();
  unsigned char lead[12];  // magic, version, a 2- or 4-byte length
  size_t got = read_bytes(lead, 8);
  // The count is tested first, so that memcmp never looks at bytes that were not read.
  if (got < 8 || memcmp(lead, "\x93NUMPY", 6) != 0)
    refuse_file("expected a NumPy array file (\\x93NUMPY), found none");
  int major = lead[6];
  if (major < 1 || major > 3)
    refuse_file("expected .npy format version 1, 2 or 3, found " +
                std::to_string(major) + "." + std::to_string(lead[7]));
  // Version 1 stores the header's length in 2 bytes, the later ones in 4; `lead` has room for 8 +
  // 4.
  int len_bytes = major == 1 ? 2 : 4;
  if (read_bytes(lead + 8, (size_t)len_bytes) < (size_t)len_bytes)
    refuse_file("the file ends inside its header");
  unsigned long header_len = load_le(lead + 8, len_bytes);
  if (header_len > kMaxHeader)
    refuse_file("expected a header of at most " + std::to_string(kMaxHeader) +
                " bytes, found a length of " + std::to_string(header_len));
  std::string text(header_len, '\0');
  if (read_bytes(&text[0], header_len) < header_len)
    refuse_file("the file ends inside its header");
  header h;
  std::string why;
  if (!parse_header(text, h, why)) refuse_file("bad header: " + why);
  if (h.descr == "<f4" || h.descr == "<f8" || h.descr == "|u1") {
    // The third character is the digit, so '<f8' gives 8 and '|u1' gives 1. The test above
    // compares whole names, so a big-endian '>f4' is refused.
    size_ = h.descr[2] - '0';
  } else {
    refuse_file("expected dtype '<f4', '<f8' or '|u1', found '" + h.descr +
                "'");
  }
  descr_ = h.descr;
  if (h.fortran_order)
    refuse_file("expected an array in C order, found fortran_order True");
  if (h.shape.size() != 2)
    refuse_file("expected a 2-d array (vectors by components), found " +
                std::to_string(h.shape.size()) + " dimensions");
  adopt_dims(h.shape[1]);
  if (h.shape[1] != dims_)
    refuse_file("expected " + std::to_string(dims_) +
                " components (--dims), found rows of " +
                std::to_string(h.shape[1]));
  rows_ = h.shape[0];
  // Holds a single row and is reused for the next: 128 components of '<f4' take 512 bytes.
  buf_.resize((size_t)dims_ * (size_t)size_);
}

bool npy_reader::next() {
  if (count_ == rows_) {
    free(data_);
    data_ = nullptr;
    unsigned char extra;
    // One byte too many is enough to show that shape and data disagree. An array of zero rows
    // comes here on the first call.
    if (read_bytes(&extra, 1) != 0)
      refuse_file("expected " + std::to_string(rows_) +
                  " rows as its shape says, found more bytes after them");
    return false;
  }
  size_t got = read_bytes(buf_.data(), buf_.size());
  if (got < buf_.size())
    refuse("the file ends inside the vector (" + std::to_string(got) + " of " +
           std::to_string(buf_.size()) + " bytes; the shape says " +
           std::to_string(rows_) + " rows)");
  float* v = new_vector();
  for (long i = 0; i < dims_; i++) {
    const unsigned char* p = buf_.data() + (size_t)i * (size_t)size_;
    if (size_ == 1) {
      v[i] = (float)p[0];
    } else if (size_ == 4) {
      // The value's bits are put together as an integer and copied into the float; a pointer cast
      // would depend on the buffer's alignment and the machine's byte order.
      uint32_t bits = (uint32_t)load_le(p, 4);
      memcpy(&v[i], &bits, sizeof bits);
    } else {
      uint64_t bits = (uint64_t)load_le(p, 8);
      double x;
      memcpy(&x, &bits, sizeof x);
      v[i] = narrow(x, i);
    }
  }
  deliver();
  return true;
}

}  // namespace hashindex
