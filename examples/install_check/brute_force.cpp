// Checks the README's examples against brute force: makes the same data as
// the example named by argv[1] ("readme" or "hamming"), computes every
// distance to its query, and compares with the answers the example printed
// (read from standard input, "ID DISTANCE" per line). Exit status 0 when
// they agree: the same number of answers, each at its true distance, the
// distances those of the true nearest (objects tied at the last distance
// may be any of them).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  std::vector<double> d;  // of every object to the query
  size_t k;
  if (which == "readme") {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> v(10000, std::vector<float>(20));
    for (auto& x : v)
      for (float& c : x) c = normal(rng);
    for (auto& x : v) {
      double s = 0;
      for (size_t j = 0; j < 20; j++)
        s += (x[j] - v[42][j]) * (double)(x[j] - v[42][j]);
      d.push_back(std::sqrt(s));
    }
    k = 5;
  } else if (which == "hamming") {
    std::mt19937_64 rng(11);
    std::vector<uint64_t> c(20000);
    for (uint64_t& x : c) x = rng();
    for (uint64_t x : c) d.push_back(__builtin_popcountll(x ^ c[7]));
    k = 10;
  } else {
    fprintf(stderr, "usage: brute_force readme|hamming < answers\n");
    return 2;
  }
  std::vector<double> want = d;
  std::sort(want.begin(), want.end());
  want.resize(k);
  long long id;
  double dist;
  std::vector<long long> ids;
  size_t n = 0;
  while (scanf("%lld %lf", &id, &dist) == 2) {
    if (n >= k || id < 0 || (size_t)id >= d.size()) {
      fprintf(
          stderr,
          "brute_force: answer %zu (id %lld) is not one of the %zu nearest\n",
          n, id, k);
      return 1;
    }
    if (std::fabs(dist - d[(size_t)id]) > 1e-4 * (1 + d[(size_t)id]) ||
        std::fabs(dist - want[n]) > 1e-4 * (1 + want[n])) {
      fprintf(stderr,
              "brute_force: answer %zu: id %lld at %g; brute force: %g, the "
              "%zu-th nearest at %g\n",
              n, id, dist, d[(size_t)id], n + 1, want[n]);
      return 1;
    }
    ids.push_back(id);
    n++;
  }
  std::sort(ids.begin(), ids.end());
  if (n != k || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    fprintf(stderr, "brute_force: %zu answers (ids repeated?), expected %zu\n",
            n, k);
    return 1;
  }
  printf("brute_force: the %s example's %zu answers are brute force's\n",
         which.c_str(), k);
  return 0;
}
