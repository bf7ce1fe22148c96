// The 10 nearest of 20 000 64-bit codes under the Hamming distance: a metric
// of the application's own, saved with the index and opened again.
#include <mhindex/mhindex.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

// The number of bits in which two codes differ.
float hamming(const void*, const void* a, long, const void* b, long, float) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return (float)__builtin_popcountll(x ^ y);
}

int main() {
  mhindex::metric::functions f;
  f.distance = hamming;
  f.error = mhindex::metric::exact;  // whole numbers: no rounding
  f.triangle_inequality = true;
  mhindex::metric m("HAMMING64", f);

  std::mt19937_64 rng(11);
  std::vector<std::string> codes;
  for (int i = 0; i < 20000; i++) {
    uint64_t c = rng();
    codes.emplace_back((const char*)&c, 8);
  }
  mhindex::index::build("codes", m, codes, mhindex::build_options().for_k(10).replace());
  auto ix = mhindex::index::open("codes", m);  // the metric is the application's
  for (const mhindex::neighbor& n : ix.knn(codes[7], 10))
    std::printf("%lld %g\n", (long long)n.id, n.distance);
}
