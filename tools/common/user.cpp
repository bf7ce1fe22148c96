// Readers, printers and distance functions of the metric data types. The
// distances are the system's hot path: no allocation for vectors, a stack row
// for short texts, and a fixed summation order so results are bit-identical.
#include "user.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HTolerance.h"
#include "fixed_text.h"

long max_dimension = -1;

void restrict_dimension(long _max_dim) { max_dimension = _max_dim; }

namespace {

// The object-number/mark prefix shared by all printers. The mark goes first
// only when the first conversion of the format is %c.
void print_prefix(FILE* f_out, const char* txt_pre, long obj_id,
                  int is_colored) {
  if (txt_pre == nullptr) return;
  int mark = is_colored ? '*' : ' ';
  const char* pct = strchr(txt_pre, '%');
  if (pct != nullptr && pct[1] == 'c')
    fprintf(f_out, txt_pre, mark, obj_id);
  else
    fprintf(f_out, txt_pre, obj_id, mark);
}

void print_suffix(FILE* f_out, const char* txt_post) {
  if (txt_post != nullptr) fputs(txt_post, f_out);
}

// The components two vectors have in common, at most `leading` of them
// (-1: all). The hook forms pass max_dimension, the metric forms their
// parameter's.
inline long vector_dims(long p1_len, long p2_len, long leading) {
  unsigned long d1 = (unsigned long)p1_len / 4;
  unsigned long d2 = (unsigned long)p2_len / 4;
  long dim = (long)(d1 < d2 ? d1 : d2);
  if (leading != -1 && leading < dim) dim = leading;
  return dim;
}

inline const type_param& param_of(const void* param) {
  return *static_cast<const type_param*>(param);
}

inline float load_float(const void* base, long i) {
  float v;
  memcpy(&v, (const char*)base + 4 * i, sizeof v);
  return v;
}

inline long load_long(const void* base, long off) {
  long v;
  memcpy(&v, (const char*)base + off, sizeof v);
  return v;
}

inline void store_long(void* base, long off, long v) {
  memcpy((char*)base + off, &v, sizeof v);
}

// Only the end of the input ends a line or a URL early: every byte value,
// 0xFF among them, is data (fgetc returns bytes as unsigned char, so no byte
// compares equal to EOF).
inline bool is_end(int c) { return c == EOF; }

// Rows of at most this many entries live on the stack in the edit distances.
const long kStackRow = 1024;

}  // namespace

// ---------------------------------------------------------------- vectors

T_DISTANCE get_max_distance_float_vector() { return FLT_MAX; }

namespace {

// The bodies of the vector distances, shared by the hook and the metric
// forms; inlined into each, so that neither pays a call for the other.
inline T_DISTANCE l1_distance(const void* p1, long p1_len, const void* p2,
                              long p2_len, long leading) {
  long dim = vector_dims(p1_len, p2_len, leading);
  float acc = 0;
  for (long i = 0; i < dim; i++) {
    // |a - b| equals "the larger minus the smaller" bit for bit (IEEE
    // subtraction is symmetric under negation) and needs no branch.
    acc += fabsf(load_float(p1, i) - load_float(p2, i));
  }
  return acc;
}

inline T_DISTANCE l2_distance(const void* p1, long p1_len, const void* p2,
                              long p2_len, long leading) {
  long dim = vector_dims(p1_len, p2_len, leading);
  float acc = 0;
  for (long i = 0; i < dim; i++) {
    float diff = load_float(p2, i) - load_float(p1, i);
    acc += diff * diff;
  }
  return (T_DISTANCE)sqrt((double)acc);
}

}  // namespace

T_DISTANCE dist_func_L1_float_vector(void* p1, long p1_len, void* p2,
                                     long p2_len, T_DISTANCE) {
  return l1_distance(p1, p1_len, p2, p2_len, max_dimension);
}

T_DISTANCE dist_func_L2_float_vector(void* p1, long p1_len, void* p2,
                                     long p2_len, T_DISTANCE) {
  return l2_distance(p1, p1_len, p2, p2_len, max_dimension);
}

T_DISTANCE metric_dist_L1_float_vector(const void* param, const void* a,
                                       long a_len, const void* b, long b_len,
                                       T_DISTANCE) {
  return l1_distance(a, a_len, b, b_len, param_of(param).leading);
}

T_DISTANCE metric_dist_L2_float_vector(const void* param, const void* a,
                                       long a_len, const void* b, long b_len,
                                       T_DISTANCE) {
  return l2_distance(a, a_len, b, b_len, param_of(param).leading);
}

T_DISTANCE metric_max_distance_float_vector(const void*) {
  return get_max_distance_float_vector();
}

// Each term is rounded once (|a - b|) or three times (a - b, its square and
// the sum), and a float sum of n non-negative terms errs by at most (n - 1)
// units in the last place of the result; the square root halves the
// relative error of the sum of squares and adds one rounding to float. Both
// stay below (n + 3) * 2^-24 of the computed distance. Below 2^-126 the
// squares round in absolute terms, by 2^-150 each: under the root that is at
// most sqrt(n) * 2^-75 of the distance, and L1's differences of floats are
// exact there.
namespace {
dist_error_bound vector_error(long shorter_len, long leading) {
  long n = vector_dims(shorter_len, shorter_len, leading);
  if (n < 0) n = 0;
  return {(T_DISTANCE)(n + 3) * 0x1p-24f,
          (T_DISTANCE)sqrt((double)n + 1) * 0x1p-75f};
}
}  // namespace

dist_error_bound dist_error_float_vector(long shorter_len) {
  return vector_error(shorter_len, max_dimension);
}

dist_error_bound metric_error_float_vector(const void* param,
                                           long shorter_len) {
  return vector_error(shorter_len, param_of(param).leading);
}

namespace {

// Whether a token that starts with `c` can be a number for strtof (digits,
// a sign, a point, "inf", "nan"; hexadecimal ones start with 0). Any other
// token is left unread, for the caller's message to show.
bool can_start_number(int c) {
  return isdigit(c) || c == '+' || c == '-' || c == '.' || c == 'i' ||
         c == 'I' || c == 'n' || c == 'N';
}

// A token as a message shows it, cut after a few dozen bytes.
std::string token_text(const char* t, size_t n) {
  const size_t kShown = 40;
  return "\"" + std::string(t, std::min(n, kShown)) +
         (n > kShown ? "...\"" : "\"");
}

}  // namespace

int read_vector(FILE* f_in, long dimensions, P_VOID& data, long& data_len,
                text_read_info& info) {
  data = nullptr;
  data_len = 0;
  info = text_read_info();
  // Zero components would yield an empty vector at every call without
  // consuming input; more than kMaxVectorDims fit no page, and the bound
  // keeps the size below from overflowing.
  if (dimensions < 1 || dimensions > kMaxVectorDims) return 1;
  float* v = (float*)malloc(sizeof(float) * (size_t)dimensions);
  if (v == nullptr) return 1;
  char token[kMaxNumberText + 1];
  long i = 0;
  while (i < dimensions) {
    int c;
    while ((c = getc_unlocked(f_in)) != EOF && isspace(c)) {
    }
    if (c == EOF) break;
    if (!can_start_number(c)) {
      ungetc(c, f_in);
      break;
    }
    // The whole token must be the number: strtof alone would take "1e" as 1
    // and leave the "e" unseen. It ends at a blank, which stays unread for
    // the check of the line's end.
    size_t n = 0;
    token[n++] = (char)c;
    while ((c = getc_unlocked(f_in)) != EOF && !isspace(c) &&
           n < (size_t)kMaxNumberText)
      token[n++] = (char)c;
    if (c != EOF) ungetc(c, f_in);
    token[n] = '\0';
    char* end = nullptr;
    float x = strtof(token, &end);
    if (end != token + n || n == (size_t)kMaxNumberText) {
      info.fault = "found " + token_text(token, n) + ", which is not a number";
      break;
    }
    v[i++] = x;
  }
  if (i == dimensions) {
    data = v;
    data_len = 4 * dimensions;
    return 0;
  }
  free(v);
  return 1;
}

int read_obj_func_float_vector(FILE* f_in, long dimensions, P_VOID& data,
                               long& data_len) {
  text_read_info info;
  return read_vector(f_in, dimensions, data, data_len, info);
}

int metric_read_float_vector(const void* param, FILE* f_in, P_VOID& data,
                             long& data_len) {
  return read_obj_func_float_vector(f_in, param_of(param).dims, data, data_len);
}

T_DISTANCE get_max_distance_angular() {
  // pi rounded up: (float)acos(-1.0) rounds to this same float.
  return 0x1.921fb6p+1f;
}

namespace {
inline T_DISTANCE angular_distance(const void* p1, long p1_len, const void* p2,
                                   long p2_len, long leading) {
  long dim = vector_dims(p1_len, p2_len, leading);
  double dot = 0, n1 = 0, n2 = 0;
  for (long i = 0; i < dim; i++) {
    double a = load_float(p1, i), b = load_float(p2, i);
    dot += a * b;
    n1 += a * a;
    n2 += b * b;
  }
  if (!(n1 > 0) || !(n2 > 0))
    return (T_DISTANCE)0x1.921fb54442d18p+0;  // pi / 2
  double c = dot / sqrt(n1 * n2);
  c = std::min(1.0, std::max(-1.0, c));
  return (T_DISTANCE)acos(c);
}
}  // namespace

T_DISTANCE dist_func_angular_float_vector(void* p1, long p1_len, void* p2,
                                          long p2_len, T_DISTANCE) {
  return angular_distance(p1, p1_len, p2, p2_len, max_dimension);
}

T_DISTANCE metric_dist_angular_float_vector(const void* param, const void* a,
                                            long a_len, const void* b,
                                            long b_len, T_DISTANCE) {
  return angular_distance(a, a_len, b, b_len, param_of(param).leading);
}

T_DISTANCE metric_max_distance_angular(const void*) {
  return get_max_distance_angular();
}

// Why the angle is within the bound. Let u = 2^-53 and n the number of
// terms. Products of two floats are exact in double (48 significant bits,
// exponents far inside double's range), so only the sums, the root and the
// quotient round, and none of them overflows or underflows: |a|^2 lies
// between 2^-298 and n * 2^256. A recursive sum of n terms errs by at most
// g = (n - 1) u / (1 - (n - 1) u) times the sum of their magnitudes, and
// by Cauchy-Schwarz sum |a_i b_i| <= |a| |b|: the dot product is off by at
// most g |a| |b|, each squared norm by g of itself. The root of their
// product, rounded twice, is |a| |b| (1 + r) with |r| <= g + 2u, and the
// quotient rounds once more: the cosine is off from the exact one by at
// most h = (2n + 4) u, and clamping to [-1, 1], where the exact one lies,
// only brings it closer. acos is steepest at the ends, so an error h in the
// cosine moves the angle by at most acos(1 - h) = 2 asin(sqrt(h / 2)) <=
// sqrt(2h) (1 + h); acos itself errs by less than one unit of double (2^-51
// below 4), and the conversion to float by 2^-24 of the result. Near 0 and pi
// the first term dominates: two near-parallel vectors whose exact angle is
// 1e-8 may well come out as 0, and the bound says so.
namespace {
dist_error_bound angular_error(long shorter_len, long leading) {
  long n = vector_dims(shorter_len, shorter_len, leading);
  if (n < 0) n = 0;
  double h = (2.0 * (double)n + 4.0) * 0x1p-53;
  double abs_err = sqrt(2.0 * h) * (1.0 + h) + 0x1p-50;
  float c = (float)abs_err;
  if ((double)c < abs_err) c = nextafterf(c, FLT_MAX);
  return {0x1p-23f, c};
}
}  // namespace

dist_error_bound dist_error_angular(long shorter_len) {
  return angular_error(shorter_len, max_dimension);
}

dist_error_bound metric_error_angular(const void* param, long shorter_len) {
  return angular_error(shorter_len, param_of(param).leading);
}

int read_obj_func_angular_vector(FILE* f_in, long dimensions, P_VOID& data,
                                 long& data_len) {
  return read_obj_func_float_vector(f_in, dimensions, data, data_len);
}

int metric_read_angular_vector(const void* param, FILE* f_in, P_VOID& data,
                               long& data_len) {
  return read_obj_func_float_vector(f_in, param_of(param).dims, data, data_len);
}

// Why every distance between two vectors within max_vector_component stays
// finite. Let n <= kMaxVectorDims < 2^22 be the number of terms (the shorter
// vector's components, fewer under max_dimension: each vector is checked
// against the bound of its own length, which is larger for the shorter one,
// so both are within M = max_vector_component(n)), and u = 2^-24 the unit
// roundoff of float. M <= sqrt(FLT_MAX / (8n)) * (1 + 2^-52)^2: the quotient
// and the root are each rounded once in double, and the conversion to float
// rounds down. Rounding to nearest is monotone and, for a result in the
// normal range, fl(x) <= x (1 + u) (results below it are tiny, far from any
// bound here); a result rounds to infinity only from an exact value of at
// least FLT_MAX, and every exact value met here stays below the bounds.
//  - L2: |b - a| <= 2M exactly and 2M is a float, so the computed difference
//    d has |d| <= 2M and the square t = fl(d * d) <= 4M^2 (1 + u). The
//    accumulator is a float, summed in component order with no fused
//    multiply-add (-ffp-contract=off in the top CMakeLists.txt): s_k =
//    fl(s_(k-1) + t_k), and by induction s_k <= k * 4M^2 * (1 + u)^(k+1).
//    So s_n <= FLT_MAX / 2 * (1 + 2^-52)^4 * (1 + u)^(n+1), and (1 + u)^(n+1)
//    <= e^((n+1) u) <= e^(1/4) < 1.3: s_n < 0.65 FLT_MAX. The root, in
//    double, is below 2^64 and converts to a finite float.
//  - L1: each term |d| <= 2M, and the float sum s_n <= 2nM (1 + u)^n <=
//    1.3 * sqrt(n FLT_MAX / 2) < 2^75.
// The bound wastes little: one-component vectors +-c are at an infinite L2
// distance once 4c^2 > FLT_MAX, that is for c beyond sqrt(2) M.
float max_vector_component(long dims) {
  if (dims < 1 || dims > kMaxVectorDims) return 0;
  double m = sqrt((double)FLT_MAX / (8.0 * (double)dims));
  float c = (float)m;
  if ((double)c > m) c = nextafterf(c, 0.0f);
  return c;
}

long find_unfit_component(const void* data, long data_len) {
  long dims = (long)((unsigned long)data_len / 4);
  float limit = max_vector_component(dims);
  for (long i = 0; i < dims; i++) {
    // Written so that NaN, which compares false with everything, is unfit.
    if (!(fabsf(load_float(data, i)) <= limit)) return i;
  }
  return -1;
}

namespace {
void print_vector(const void* data, long data_len, FILE* f_out,
                  unsigned int delim, const char* txt_pre, long obj_id,
                  int is_colored, const char* txt_post, long leading) {
  print_prefix(f_out, txt_pre, obj_id, is_colored);
  long dim = (long)((unsigned long)data_len / 4);
  if (leading != -1 && leading < dim) dim = leading;
  // The components go through a local buffer: one fwrite per few hundred
  // of them instead of a printf each (the same text as "%f").
  char buf[8192];
  size_t used = 0;
  for (long i = 0; i < dim; i++) {
    if (sizeof buf - used < kFixedTextMax + 1) {
      fwrite(buf, 1, used, f_out);
      used = 0;
    }
    if (i > 0) buf[used++] = (char)delim;
    used += write_fixed6(load_float(data, i), buf + used);
  }
  fwrite(buf, 1, used, f_out);
  print_suffix(f_out, txt_post);
}
}  // namespace

void print_obj_func_float_vector(void* data, long data_len, FILE* f_out,
                                 unsigned int delim, const char* txt_pre,
                                 long obj_id, int is_colored,
                                 const char* txt_post) {
  print_vector(data, data_len, f_out, delim, txt_pre, obj_id, is_colored,
               txt_post, max_dimension);
}

void metric_print_float_vector(const void* param, const void* data,
                               long data_len, FILE* f_out, unsigned int delim,
                               const char* txt_pre, long obj_id, int is_colored,
                               const char* txt_post) {
  print_vector(data, data_len, f_out, delim, txt_pre, obj_id, is_colored,
               txt_post, param_of(param).leading);
}

// ---------------------------------------------------------------- URL sets

T_DISTANCE get_max_distance_urls() { return 1; }

T_DISTANCE metric_max_distance_urls(const void*) { return 1; }

namespace {
inline T_DISTANCE url_distance(const void* p1, const void* p2) {
  long a = load_long(p1, 0);
  long b = load_long(p2, 0);
  long i = 0, j = 0, common = 0;
  long off1 = sizeof(long), off2 = sizeof(long);
  const char* s1 = (const char*)p1;
  const char* s2 = (const char*)p2;
  while (i < a && j < b) {
    int c = strcmp(s1 + off1 + sizeof(long), s2 + off2 + sizeof(long));
    if (c == 0) {
      common++;
      i++;
      off1 = load_long(p1, off1);
    } else if (c < 0) {
      i++;
      off1 = load_long(p1, off1);
    } else {
      j++;
      off2 = load_long(p2, off2);
    }
  }
  long uni = a + b - common;
  if (uni == 0) return 0;  // two empty sets are equal sets
  return (T_DISTANCE)(1.0f - (float)common / (float)uni);
}
}  // namespace

T_DISTANCE dist_func_url_sets(void* p1, long, void* p2, long, T_DISTANCE) {
  return url_distance(p1, p2);
}

T_DISTANCE metric_dist_url_sets(const void*, const void* a, long, const void* b,
                                long, T_DISTANCE) {
  return url_distance(a, b);
}

// The counts are exact in float (below 2^24 URLs); the quotient c / u is
// rounded once and 1 - c / u once more (exactly when c / u >= 1/2), so the
// result is within 2^-24 + 2^-24 * d of the exact value; twice that is
// declared.
dist_error_bound dist_error_url_sets(long) { return {0x1p-23f, 0x1p-23f}; }

dist_error_bound metric_error_url_sets(const void*, long shorter_len) {
  return dist_error_url_sets(shorter_len);
}

dist_error_bound metric_error_exact(const void*, long shorter_len) {
  return dist_error_exact(shorter_len);
}

namespace {

// Rewrites a URL set in ascending strcmp order without duplicates; sets that
// are already strictly ascending (the usual case) are left untouched.
void normalise_url_set(char*& buf, long& len) {
  long cnt = load_long(buf, 0);
  bool ordered = true;
  const char* prev = nullptr;
  for (long k = 0, off = sizeof(long); k < cnt; k++) {
    const char* url = buf + off + sizeof(long);
    if (prev != nullptr && strcmp(prev, url) >= 0) {
      ordered = false;
      break;
    }
    prev = url;
    off = load_long(buf, off);
  }
  if (ordered) return;

  std::vector<std::string> urls;
  urls.reserve((size_t)cnt);
  for (long k = 0, off = sizeof(long); k < cnt; k++) {
    urls.emplace_back(buf + off + sizeof(long));
    off = load_long(buf, off);
  }
  std::sort(urls.begin(), urls.end(),
            [](const std::string& x, const std::string& y) {
              return strcmp(x.c_str(), y.c_str()) < 0;
            });
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());

  long off = sizeof(long);
  store_long(buf, 0, (long)urls.size());
  for (const std::string& u : urls) {
    long next = off + (long)sizeof(long) + (long)u.size() + 1;
    store_long(buf, off, next);
    memcpy(buf + off + sizeof(long), u.c_str(), u.size() + 1);
    off = next;
  }
  len = off;  // never longer than before: duplicates only shrink the set
}

}  // namespace

namespace {

// Makes room for `need` bytes in buf; false when memory runs out (buf then
// stays as it was). Doubling keeps a long object from being copied again at
// every step.
bool make_room(char*& buf, long& cap, long need) {
  if (need <= cap) return true;
  long grown = cap;
  while (grown < need) grown *= 2;
  char* p = (char*)realloc(buf, (size_t)grown);
  if (p == nullptr) return false;
  buf = p;
  cap = grown;
  return true;
}

}  // namespace

int read_url_set(FILE* f_in, P_VOID& data, long& data_len,
                 text_read_info& info, bool stop_at_zero) {
  data = nullptr;
  data_len = 0;
  info = text_read_info();
  if (feof(f_in)) return 1;
  // The blanks before the count, read here because fscanf would skip them
  // without a word about the line breaks among them.
  int c;
  while ((c = fgetc(f_in)) != EOF && isspace(c))
    if (c == '\n') info.line_breaks++;
  if (c == EOF) return 1;
  long cnt;
  std::string digits;
  if (isdigit(c)) {
    // The count is a whole token of digits; more of them than a long has
    // end the reading at once (an endless line of digits).
    while (isdigit(c) && digits.size() < 20) {
      digits.push_back((char)c);
      c = fgetc(f_in);
    }
    errno = 0;
    cnt = strtol(digits.c_str(), nullptr, 10);
    if (isdigit(c) || errno == ERANGE) cnt = LONG_MAX;
  } else {
    // Signs and what is no number at all, as before: a negative count and
    // a token that is not one are refused by the caller.
    ungetc(c, f_in);
    if (fscanf(f_in, "%ld", &cnt) != 1 || cnt < 0) return 1;
    digits = std::to_string(cnt);
    c = fgetc(f_in);
  }
  info.fault_line = info.line_breaks;
  if (cnt > kMaxUrlCount) {
    info.fault = "expected a URL count of at most " +
                 std::to_string(kMaxUrlCount) +
                 " (a larger set fits no page), found " +
                 (isdigit(c) ? digits + "..." : digits);
    return 1;
  }
  // c is the separator after the count: a blank, or a zero byte, which is
  // not dropped unseen (it opens the first URL); anything else means the
  // count was only the start of a token ("4e").
  if (c != EOF && c != '\0' && !isspace(c)) {
    info.fault = "expected a whole number as the URL count, found " +
                 token_text((digits + (char)c).data(), digits.size() + 1);
    return 1;
  }
  if (c == '\n') info.line_breaks++;
  if (c == '\0') ungetc(c, f_in);

  long cap = 65536;
  char* buf = (char*)malloc((size_t)cap);
  if (buf == nullptr) return 1;
  long len = sizeof(long);
  store_long(buf, 0, cnt);
  auto too_large = [&](long k) {
    free(buf);
    info.fault_line = info.line_breaks;
    info.fault = "expected a URL set of at most " +
                 std::to_string(kMaxObjectBytes) +
                 " bytes as stored (the largest object a page holds), "
                 "found a larger one at URL " +
                 std::to_string(k + 1);
    return 1;
  };
  for (long k = 0; k < cnt; k++) {
    long entry = len;
    len += sizeof(long);
    long start = len;
    if (len + 1 > kMaxObjectBytes) return too_large(k);
    for (;;) {
      c = fgetc(f_in);
      if (is_end(c) || c == ' ' || c == '\r' || c == '\n') break;
      if (c == '\0' && info.zero_line < 0) {
        info.zero_line = info.line_breaks;
        info.zero_url = k + 1;
        info.zero_byte = len - start + 1;
      }
      // Keep room for this byte and the terminating zero, within what a
      // page can hold.
      if (len + 2 > kMaxObjectBytes) return too_large(k);
      if (!make_room(buf, cap, len + 2)) {
        free(buf);
        return 1;
      }
      buf[len++] = (char)c;
      if (c == '\0' && stop_at_zero) break;
    }
    if (is_end(c) && len == start) {
      // The input ended where a URL should start: the set is incomplete,
      // and a count too large took the sets after it as its URLs.
      free(buf);
      info.fault = "expected " + digits + " URLs in the set, found " +
                   std::to_string(k) + " before the end of the input";
      return 1;
    }
    if (c == '\n') info.line_breaks++;
    buf[len++] = '\0';
    store_long(buf, entry, len);
    if (c == '\0' && stop_at_zero) {
      // The set ends with this URL, to be refused for its zero byte.
      store_long(buf, 0, k + 1);
      break;
    }
    if (!make_room(buf, cap, len + 1024)) {
      free(buf);
      return 1;
    }
  }
  // Sorting would compare the URLs as C strings, cut at their zero bytes;
  // such a set is refused before it is stored, in the order the file gave.
  if (info.zero_line < 0) normalise_url_set(buf, len);
  data = realloc(buf, (size_t)len);
  data_len = len;
  return 0;
}

int read_obj_func_urls(FILE* f_in, long, P_VOID& data, long& data_len) {
  text_read_info info;
  return read_url_set(f_in, data, data_len, info);
}

int metric_read_urls(const void*, FILE* f_in, P_VOID& data, long& data_len) {
  return read_obj_func_urls(f_in, 0, data, data_len);
}

void print_obj_func_urls(void* data, long data_len, FILE* f_out,
                         unsigned int delim, const char* txt_pre, long obj_id,
                         int is_colored, const char* txt_post) {
  metric_print_urls(nullptr, data, data_len, f_out, delim, txt_pre, obj_id,
                    is_colored, txt_post);
}

void metric_print_urls(const void*, const void* data, long, FILE* f_out,
                       unsigned int delim, const char* txt_pre, long obj_id,
                       int is_colored, const char* txt_post) {
  print_prefix(f_out, txt_pre, obj_id, is_colored);
  long cnt = load_long(data, 0);
  fprintf(f_out, "%ld", cnt);
  const char* s = (const char*)data;
  for (long k = 0, off = sizeof(long); k < cnt; k++) {
    fprintf(f_out, "%c%s", (int)delim, s + off + sizeof(long));
    off = load_long(data, off);
  }
  print_suffix(f_out, txt_post);
}

// ---------------------------------------------------------------- texts

namespace {

// The characters of a text object. The readers store a text with its
// terminating zero byte and count it in the length; an application that
// passes strlen() as the length leaves it out. Both mean the same text, so
// the hooks count characters, never the length itself: a text holds no zero
// byte of its own (the readers refuse one).
long text_chars(const void* p, long len) {
  return len > 0 && ((const char*)p)[len - 1] == '\0' ? len - 1 : len;
}

}  // namespace

T_DISTANCE get_max_distance_text() { return FLT_MAX; }

T_DISTANCE metric_max_distance_text(const void*) { return FLT_MAX; }

namespace {
inline T_DISTANCE text_distance(const void* p1, long p1_len, const void* p2,
                                long p2_len, T_DISTANCE threshold) {
  long n = text_chars(p1, p1_len);
  long m = text_chars(p2, p2_len);
  long diff = n > m ? n - m : m - n;
  if (threshold != UNUSED_DISTANCE && (T_DISTANCE)diff > threshold)
    return (T_DISTANCE)diff;
  if (n <= 0) return (T_DISTANCE)m;
  if (m <= 0) return (T_DISTANCE)n;

  const unsigned char* s = (const unsigned char*)p1;
  const unsigned char* t = (const unsigned char*)p2;
  int stack_row[kStackRow];
  int* row = (m + 1 <= kStackRow) ? stack_row
                                  : (int*)malloc(sizeof(int) * (size_t)(m + 1));
  for (long j = 0; j <= m; j++) row[j] = (int)j;
  for (long i = 1; i <= n; i++) {
    int diag = row[0];
    row[0] = (int)i;
    unsigned char si = s[i - 1];
    for (long j = 1; j <= m; j++) {
      int old = row[j];
      int best = old + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      int sub = diag + (si == t[j - 1] ? 0 : 1);
      if (sub < best) best = sub;
      row[j] = best;
      diag = old;
    }
  }
  T_DISTANCE d = (T_DISTANCE)row[m];
  if (row != stack_row) free(row);
  return d;
}

inline T_DISTANCE text_length_distance(const void* p1, long p1_len,
                                       const void* p2, long p2_len) {
  long n = text_chars(p1, p1_len);
  long m = text_chars(p2, p2_len);
  long diff = n > m ? n - m : m - n;
  return (T_DISTANCE)diff;
}
}  // namespace

T_DISTANCE dist_func_text(void* p1, long p1_len, void* p2, long p2_len,
                          T_DISTANCE threshold) {
  return text_distance(p1, p1_len, p2, p2_len, threshold);
}

T_DISTANCE metric_dist_text(const void*, const void* a, long a_len,
                            const void* b, long b_len, T_DISTANCE threshold) {
  return text_distance(a, a_len, b, b_len, threshold);
}

T_DISTANCE dist_func_text_length(void* p1, long p1_len, void* p2, long p2_len,
                                 T_DISTANCE) {
  return text_length_distance(p1, p1_len, p2, p2_len);
}

T_DISTANCE metric_dist_text_length(const void*, const void* a, long a_len,
                                   const void* b, long b_len, T_DISTANCE) {
  return text_length_distance(a, a_len, b, b_len);
}

int read_text_line(FILE* f_in, P_VOID& data, long& data_len,
                   text_read_info& info, bool stop_at_zero,
                   const char* letters) {
  data = nullptr;
  data_len = 0;
  info = text_read_info();
  if (feof(f_in)) return 1;
  long cap = 65536;
  char* buf = (char*)malloc((size_t)cap);
  if (buf == nullptr) return 1;
  long len = 0;
  int c;
  for (;;) {
    c = fgetc(f_in);
    if (is_end(c) || c == '\n' || c == '\r') break;
    if (c == '\0' && info.zero_line < 0) {
      info.zero_line = 0;
      info.zero_byte = len + 1;
    }
    if (letters != nullptr && c != '\0' && strchr(letters, c) == nullptr) {
      free(buf);
      info.bad_letter = c;
      return 1;
    }
    // The line and its terminating zero byte within what a page can hold.
    if (len + 1 >= kMaxObjectBytes) {
      free(buf);
      info.fault = "expected a line of at most " +
                   std::to_string(kMaxObjectBytes - 1) +
                   " bytes (the largest object a page holds), found a "
                   "longer one";
      return 1;
    }
    if (!make_room(buf, cap, len + 2)) {
      free(buf);
      return 1;
    }
    buf[len++] = (char)c;
    if (c == '\0' && stop_at_zero) break;
  }
  if (is_end(c) && len == 0) {
    free(buf);  // a final empty line is no object
    return 1;
  }
  buf[len++] = '\0';
  if (c == '\r') {
    int next = fgetc(f_in);
    if (next != '\n' && next != EOF) ungetc(next, f_in);
  }
  if (c == '\r' || c == '\n') info.line_breaks = 1;
  data = realloc(buf, (size_t)len);
  data_len = len;
  return 0;
}

int read_obj_func_text(FILE* f_in, long, P_VOID& data, long& data_len) {
  text_read_info info;
  return read_text_line(f_in, data, data_len, info);
}

int metric_read_text(const void*, FILE* f_in, P_VOID& data, long& data_len) {
  return read_obj_func_text(f_in, 0, data, data_len);
}

void print_obj_func_text(void* data, long data_len, FILE* f_out,
                         unsigned int delim, const char* txt_pre, long obj_id,
                         int is_colored, const char* txt_post) {
  metric_print_text(nullptr, data, data_len, f_out, delim, txt_pre, obj_id,
                    is_colored, txt_post);
}

void metric_print_text(const void*, const void* data, long data_len,
                       FILE* f_out, unsigned int, const char* txt_pre,
                       long obj_id, int is_colored, const char* txt_post) {
  print_prefix(f_out, txt_pre, obj_id, is_colored);
  fwrite(data, 1, (size_t)text_chars(data, data_len), f_out);
  print_suffix(f_out, txt_post);
}

// ---------------------------------------------------------------- sequences

const char kDnaLetters[] = "ARNDCQEGHILKMFPSTWYVXZB";

namespace {

int weightInsDelDNA = kDnaInsDelWeight;

// Substitution costs, rows and columns in the order of the letter index.
const int changeMatrixDNA[23][23] = {
    {0, 5, 2, 3, 5, 3, 3, 2, 4, 3, 5, 4, 4, 6, 2, 1, 2, 9, 6, 3, 3, 2, 2},
    {5, 0, 3, 5, 8, 3, 5, 6, 3, 5, 6, 2, 5, 7, 5, 3, 5, 5, 7, 5, 3, 2, 2},
    {2, 3, 0, 1, 7, 2, 2, 3, 1, 4, 5, 2, 5, 6, 3, 1, 2, 7, 5, 4, 3, 2, 2},
    {3, 5, 1, 0, 8, 2, 1, 3, 3, 5, 7, 4, 6, 8, 4, 3, 3, 10, 7, 5, 3, 2, 2},
    {5, 8, 7, 8, 0, 8, 8, 7, 7, 6, 9, 9, 9, 8, 7, 4, 5, 10, 6, 6, 6, 2, 2},
    {3, 3, 2, 2, 8, 0, 2, 5, 2, 5, 5, 3, 4, 8, 4, 4, 4, 8, 7, 5, 3, 2, 2},
    {3, 5, 2, 1, 8, 2, 0, 4, 3, 5, 6, 4, 5, 8, 4, 3, 3, 10, 7, 5, 3, 2, 2},
    {2, 6, 3, 3, 7, 5, 4, 0, 5, 6, 7, 5, 6, 8, 4, 2, 3, 9, 8, 5, 3, 2, 2},
    {4, 3, 1, 3, 7, 2, 3, 5, 0, 5, 6, 4, 6, 6, 5, 4, 4, 7, 5, 6, 3, 2, 2},
    {3, 5, 4, 5, 6, 5, 5, 6, 5, 0, 3, 5, 3, 4, 5, 4, 3, 9, 6, 1, 3, 2, 2},
    {5, 6, 5, 7, 9, 5, 6, 7, 6, 3, 0, 6, 2, 4, 6, 5, 5, 7, 5, 3, 3, 2, 2},
    {4, 2, 2, 4, 9, 3, 4, 5, 4, 5, 6, 0, 4, 8, 5, 3, 3, 7, 7, 5, 3, 2, 2},
    {4, 5, 5, 6, 9, 4, 5, 6, 6, 3, 2, 4, 0, 5, 6, 5, 4, 8, 6, 2, 3, 2, 2},
    {6, 7, 6, 8, 8, 8, 8, 8, 6, 4, 4, 8, 5, 0, 8, 6, 6, 6, 2, 5, 6, 2, 2},
    {2, 5, 3, 4, 7, 4, 4, 4, 5, 5, 6, 5, 6, 8, 0, 2, 4, 9, 8, 4, 3, 2, 2},
    {1, 3, 1, 3, 4, 4, 3, 2, 4, 4, 5, 3, 5, 6, 2, 0, 1, 6, 6, 3, 3, 2, 2},
    {2, 5, 2, 3, 5, 4, 3, 3, 4, 3, 5, 3, 4, 6, 4, 1, 0, 8, 6, 4, 3, 2, 2},
    {9, 5, 7, 10, 10, 8, 10, 9, 7, 9, 7, 7, 8, 6, 9, 6, 8, 0, 6, 9, 6, 2, 2},
    {6, 7, 5, 7, 6, 7, 7, 8, 5, 6, 5, 7, 6, 2, 8, 6, 6, 6, 0, 5, 4, 2, 2},
    {3, 5, 4, 5, 6, 5, 5, 5, 6, 1, 3, 5, 2, 5, 4, 3, 4, 9, 5, 0, 3, 2, 2},
    {3, 3, 3, 3, 6, 3, 3, 3, 3, 3, 3, 3, 3, 6, 3, 3, 3, 6, 4, 3, 0, 2, 2},
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 2},
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0},
};


// Letter -> index in changeMatrixDNA, -1 for characters outside the alphabet.
struct dna_index_table {
  signed char index[256];
  dna_index_table() {
    memset(index, -1, sizeof index);
    for (int i = 0; i < 23; i++)
      index[(unsigned char)kDnaLetters[i]] = (signed char)i;
  }
};
const dna_index_table kDnaIndex;

}  // namespace

int read_obj_func_dna(FILE* f_in, long, P_VOID& data, long& data_len) {
  text_read_info info;
  return read_text_line(f_in, data, data_len, info);
}

int metric_read_dna(const void*, FILE* f_in, P_VOID& data, long& data_len) {
  return read_obj_func_dna(f_in, 0, data, data_len);
}

void setWeightInsDelDNA(int w) { weightInsDelDNA = w; }

int getWeightInsDelDNA() { return weightInsDelDNA; }

unknown_dna_letter::unknown_dna_letter(char c)
    : std::invalid_argument(std::string("unknown letter '") + c +
                            "' in a DNA sequence (expected the letters " +
                            kDnaLetters + ")"),
      letter(c) {}

// A library function has no business ending its caller's process: the
// letter is the caller's fault, and the caller is told so.
int getCharMatrixIndexDNA(char chr) {
  int i = kDnaIndex.index[(unsigned char)chr];
  if (i >= 0) return i;
  throw unknown_dna_letter(chr);
}

namespace {
T_DISTANCE dna_distance(const void* p1, long p1_len, const void* p2,
                        long p2_len, const int w) {
  long n = text_chars(p1, p1_len);
  long m = text_chars(p2, p2_len);
  if (n <= 0) return (T_DISTANCE)(m * w);
  if (m <= 0) return (T_DISTANCE)(n * w);

  const char* s = (const char*)p1;
  const char* t = (const char*)p2;
  // A letter outside the alphabet throws from the lookup; the heap row is
  // owned so that it goes with the exception.
  int stack_row[kStackRow];
  std::unique_ptr<int[]> heap_row;
  if (m + 1 > kStackRow) heap_row.reset(new int[(size_t)(m + 1)]);
  int* row = heap_row ? heap_row.get() : stack_row;
  for (long j = 0; j <= m; j++) row[j] = (int)(j * w);
  for (long i = 1; i <= n; i++) {
    int diag = row[0];
    row[0] = (int)(i * w);
    char si = s[i - 1];
    for (long j = 1; j <= m; j++) {
      int old = row[j];
      int c = 0;
      if (si != t[j - 1])
        c = changeMatrixDNA[getCharMatrixIndexDNA(si)]
                           [getCharMatrixIndexDNA(t[j - 1])];
      int best = old + w;
      if (row[j - 1] + w < best) best = row[j - 1] + w;
      if (diag + c < best) best = diag + c;
      row[j] = best;
      diag = old;
    }
  }
  return (T_DISTANCE)row[m];
}
}  // namespace

T_DISTANCE dist_func_dna(void* p1, long p1_len, void* p2, long p2_len,
                         T_DISTANCE) {
  return dna_distance(p1, p1_len, p2, p2_len, weightInsDelDNA);
}

T_DISTANCE metric_dist_dna(const void* param, const void* a, long a_len,
                           const void* b, long b_len, T_DISTANCE) {
  return dna_distance(a, a_len, b, b_len, param_of(param).dna_indel);
}

// ---------------------------------------------------------------- storing

namespace {

// A float as the messages show it: enough digits to name it exactly.
std::string float_text(float x) {
  char text[32];
  snprintf(text, sizeof text, "%.9g", (double)x);
  return text;
}

// vector_fault_as with the angular type's zero check over the leading
// `leading` components (-1: all), as the angle sees them.
std::string vector_fault_within(const void* data, long data_len, bool directed,
                                const std::string& what, long leading) {
  long i = find_unfit_component(data, data_len);
  long dims = data_len / 4;
  if (i >= 0)
    return "expected components of magnitude at most " +
           float_text(max_vector_component(dims)) + " as " + what +
           " (larger ones could make a distance between " +
           std::to_string(dims) + "-component vectors infinite), found " +
           float_text(load_float(data, i)) + " as component " +
           std::to_string(i);
  if (directed) {
    long n = vector_dims(data_len, data_len, leading);
    bool zero = true;
    for (long k = 0; k < n && zero; k++) zero = load_float(data, k) == 0;
    if (zero)
      return "expected a vector with a nonzero component as " + what +
             " (the angle to a zero vector is undefined), found none";
  }
  return "";
}

// The built-in readers read_storable knows how to check.
enum class reader_kind { other, text, dna, urls, vectors, angular };

reader_kind kind_of(p_read_obj_func reader) {
  if (reader == read_obj_func_text) return reader_kind::text;
  if (reader == read_obj_func_dna) return reader_kind::dna;
  if (reader == read_obj_func_urls) return reader_kind::urls;
  if (reader == read_obj_func_float_vector) return reader_kind::vectors;
  if (reader == read_obj_func_angular_vector) return reader_kind::angular;
  return reader_kind::other;
}

reader_kind kind_of(hash_metric::read_fn reader) {
  if (reader == metric_read_text) return reader_kind::text;
  if (reader == metric_read_dna) return reader_kind::dna;
  if (reader == metric_read_urls) return reader_kind::urls;
  if (reader == metric_read_float_vector) return reader_kind::vectors;
  if (reader == metric_read_angular_vector) return reader_kind::angular;
  return reader_kind::other;
}

// read_storable's work for either form: `other` reads an object of a
// reader it does not know; `dimensions` and `leading` are the vector
// readers' component count and the angle's leading components.
template <class Other>
int read_checked(reader_kind kind, const Other& other, FILE* f_in,
                 long dimensions, long leading, P_VOID& data, long& data_len,
                 const std::string& file, read_position& pos,
                 std::string& fault) {
  fault.clear();
  text_read_info info;
  const bool urls = kind == reader_kind::urls;
  int rc;
  const bool vectors =
      kind == reader_kind::vectors || kind == reader_kind::angular;
  if (kind == reader_kind::text)
    rc = read_text_line(f_in, data, data_len, info, true);
  else if (kind == reader_kind::dna)
    rc = read_text_line(f_in, data, data_len, info, true, kDnaLetters);
  else if (urls)
    rc = read_url_set(f_in, data, data_len, info, true);
  else if (vectors)
    rc = read_vector(f_in, dimensions, data, data_len, info);
  else
    rc = other(data, data_len);
  long line = pos.line;
  pos.line += info.line_breaks;
  if (info.bad_letter >= 0) {
    fault = file + ": expected the letters " + kDnaLetters + " in object " +
            std::to_string(pos.objects++) + ", found '" +
            std::string(1, (char)info.bad_letter) + "'";
    return 0;
  }
  if (!info.fault.empty()) {
    long object = pos.objects++;
    fault = vectors ? file + ": expected " + std::to_string(dimensions) +
                          " numbers as object " + std::to_string(object) +
                          ", " + info.fault
                    : file + ":" + std::to_string(line + info.fault_line) +
                          ": " + info.fault;
    return 0;
  }
  if (rc != 0) return rc;
  long object = pos.objects++;

  if (info.zero_line >= 0) {
    fault = file + ":" + std::to_string(line + info.zero_line) +
            (urls ? ": expected URLs without zero bytes, found one in URL " +
                        std::to_string(info.zero_url) + " at byte "
                  : ": expected text without zero bytes, found one at byte ") +
            std::to_string(info.zero_byte);
  } else if (vectors) {
    fault = vector_fault_within(data, data_len, kind == reader_kind::angular,
                                "object " + std::to_string(object), leading);
    if (!fault.empty()) fault = file + ": " + fault;
  }
  return 0;
}

}  // namespace

int read_storable(p_read_obj_func reader, FILE* f_in, long dimensions,
                  P_VOID& data, long& data_len, const std::string& file,
                  read_position& pos, std::string& fault) {
  return read_checked(
      kind_of(reader),
      [&](P_VOID& d, long& len) { return reader(f_in, dimensions, d, len); },
      f_in, dimensions, max_dimension, data, data_len, file, pos, fault);
}

int read_storable(const hash_metric& m, FILE* f_in, P_VOID& data,
                  long& data_len, const std::string& file, read_position& pos,
                  std::string& fault) {
  reader_kind kind = kind_of(m.read);
  long dims = 0, leading = -1;
  if (kind == reader_kind::vectors || kind == reader_kind::angular) {
    dims = static_cast<const type_param*>(m.param)->dims;
    leading = static_cast<const type_param*>(m.param)->leading;
  }
  return read_checked(
      kind,
      [&](P_VOID& d, long& len) {
        d = nullptr;
        len = 0;
        return m.read != nullptr ? m.read(m.param, f_in, d, len) : 1;
      },
      f_in, dims, leading, data, data_len, file, pos, fault);
}

const type_param* vector_reader_param(const hash_metric& m) {
  if (m.read == metric_read_float_vector ||
      m.read == metric_read_angular_vector)
    return static_cast<const type_param*>(m.param);
  return nullptr;
}

void print_object(const hash_metric& m, const void* data, long data_len,
                  FILE* f_out, unsigned int delim, const char* txt_pre,
                  long obj_id, int is_colored, const char* txt_post) {
  if (m.print != nullptr) {
    m.print(m.param, data, data_len, f_out, delim, txt_pre, obj_id, is_colored,
            txt_post);
    return;
  }
  print_prefix(f_out, txt_pre, obj_id, is_colored);
  fputc('?', f_out);
  print_suffix(f_out, txt_post);
}

std::string vector_fault_as(const void* data, long data_len, bool directed,
                            const std::string& what) {
  // The angle looks at the leading max_dimension components only.
  return vector_fault_within(data, data_len, directed, what, max_dimension);
}

std::string vector_fault(const void* data, long data_len, bool directed,
                         const std::string& file, long object) {
  std::string why = vector_fault_as(data, data_len, directed,
                                    "object " + std::to_string(object));
  return why.empty() ? why : file + ": " + why;
}
