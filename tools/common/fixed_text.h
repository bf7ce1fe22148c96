// fixed_text: numbers in printf's "%f" form (six decimals), written without
// printf's cost. Answers print one such number per vector component, and
// printf's conversion was most of the time of a query with many answers.
#ifndef FIXED_TEXT_H
#define FIXED_TEXT_H

#include <cstddef>

// The longest text write_fixed6 produces: a double's 309 integer digits,
// sign, point and six decimals, with room to spare.
constexpr size_t kFixedTextMax = 330;

// Writes `v` as printf("%f", v) would (same digits, same rounding, "inf",
// "-nan" and the like for the values that are not finite) to `out`, which
// has room for kFixedTextMax characters; returns the number written. No
// terminating zero.
size_t write_fixed6(double v, char* out);

#endif  // FIXED_TEXT_H
