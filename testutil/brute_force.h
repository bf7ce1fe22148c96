// The distances the tests' brute force computes on its own, in double and
// without the library: the Euclidean distance of two vectors given as the
// bytes of their float components, and the edit distance of two texts with
// unit costs.
#ifndef MHTEST_BRUTE_FORCE_H
#define MHTEST_BRUTE_FORCE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace mhtest {

inline double l2_of_bytes(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()) / sizeof(float);
  double s = 0;
  for (size_t i = 0; i < n; i++) {
    float x, y;
    memcpy(&x, a.data() + i * sizeof(float), sizeof x);
    memcpy(&y, b.data() + i * sizeof(float), sizeof y);
    s += ((double)x - y) * ((double)x - y);
  }
  return std::sqrt(s);
}

inline double edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t up = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return (double)row[b.size()];
}

}  // namespace mhtest

#endif  // MHTEST_BRUTE_FORCE_H
