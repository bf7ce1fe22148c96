// "%f" through std::to_chars, which converts exactly as glibc's printf does
// (the shortest correctly rounded digits at a fixed precision) but without
// the format parsing, locale and stream locking around it.
#include "fixed_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

size_t write_fixed6(double v, char* out) {
  if (!std::isfinite(v))  // spelled as printf spells it
    return (size_t)snprintf(out, kFixedTextMax, "%f", v);
  std::to_chars_result r =
      std::to_chars(out, out + kFixedTextMax, v, std::chars_format::fixed, 6);
  return (size_t)(r.ptr - out);
}
