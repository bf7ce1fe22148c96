// The 5 nearest neighbours of one vector among 10 000, with ids and distances.
#include <mhindex/mhindex.h>

#include <cstdio>
#include <random>

int main() {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors(10000, std::vector<float>(20));
  for (auto& v : vectors)
    for (float& x : v) x = normal(rng);
  auto ix = mhindex::index::build("vectors", mhindex::metric::builtin("VECTOR_L2", 20),
                                  vectors, mhindex::build_options().for_k(5).replace());
  for (const mhindex::neighbor& n : ix.knn(vectors[42], 5))  // nearest first
    std::printf("%lld %.6g\n", (long long)n.id, n.distance);
}
