// Time per call of each distance function on realistic object sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "data_types.h"
#include "test_util.h"
#include "user.h"

namespace {

// Components are drawn from [0, 1) by the caller's generator, which advances, so successive calls
// give different vectors while a fixed seed gives the same ones on every run.
std::vector<float> random_vector(std::mt19937& rng, int dims) {
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> v(dims);
  for (float& x : v) x = u(rng);
  return v;
}

// The distance is a template argument, so one body times several hooks through a direct call.
// Vectors are built before the timed loop and so stay out of the figure.
template <T_DISTANCE (*F)(void*, long, void*, long, T_DISTANCE)>
void BM_Vector(benchmark::State& state) {
  std::mt19937 rng(1);
  int dims = (int)state.range(0);
  auto a = random_vector(rng, dims), b = random_vector(rng, dims);
  for (auto _ : state) {
    // Lengths are in bytes, four per float: 45 components make 180. DoNotOptimize keeps the
    // compiler from dropping a call whose result is unused.
    benchmark::DoNotOptimize(F(a.data(), 4L * dims, b.data(), 4L * dims, -1));
  }
}
BENCHMARK(BM_Vector<dist_func_L2_float_vector>)
    ->Name("L2_float_vector")
    ->Arg(45);
BENCHMARK(BM_Vector<dist_func_L1_float_vector>)
    ->Name("L1_float_vector")
    ->Arg(45);

// Letters run upward from lo: 'a' with 26 gives a to z, 'A' with 8 gives A to H.
std::string random_text(std::mt19937& rng, int len, char lo, int letters) {
  std::string s;
  for (int i = 0; i < len; i++) s += (char)(lo + rng() % letters);
  return s;
}

void BM_Text(benchmark::State& state) {
  std::mt19937 rng(2);
  std::string a = random_text(rng, 30, 'a', 26),
              b = random_text(rng, 30, 'a', 26);
  T_DISTANCE threshold = (T_DISTANCE)state.range(0);
  for (auto _ : state) {
    // The length 31 is the 30 characters plus the terminating zero that c_str() supplies, as the
    // text layout requires.
    benchmark::DoNotOptimize(
        dist_func_text((void*)a.c_str(), 31, (void*)b.c_str(), 31, threshold));
  }
}
BENCHMARK(BM_Text)->Name("text_30chars")->Arg(-1);

// The lengths differ by 20, which exceeds the threshold of 2, so this times the early return on
// length alone rather than the full edit distance.
void BM_TextCutShort(benchmark::State& state) {
  std::string a(10, 'a'), b(30, 'b');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        dist_func_text((void*)a.c_str(), 11, (void*)b.c_str(), 31, 2));
  }
}
BENCHMARK(BM_TextCutShort)->Name("text_length_cutoff");

void BM_Dna(benchmark::State& state) {
  std::mt19937 rng(4);
  // Every letter drawn must belong to the sequence distance's alphabet, since dist_func_dna throws
  // unknown_dna_letter on any other.
  std::string a = random_text(rng, 30, 'A', 8),
              b = random_text(rng, 30, 'A', 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        dist_func_dna((void*)a.c_str(), 31, (void*)b.c_str(), 31, -1));
  }
}
BENCHMARK(BM_Dna)->Name("dna_30letters");

// Builds a set by writing its text form and parsing it with the real reader, so the object has the
// sorted layout the distance expects. Random repeats are merged, so it may hold fewer than n URLs.
std::string url_object(std::mt19937& rng, int n) {
  std::string line = std::to_string(n);
  for (int i = 0; i < n; i++)
    line += " http://www.site" + std::to_string(rng() % 60) + ".org/page" +
            std::to_string(rng() % 5);
  FILE* f = mhtest::string_stream(line);
  P_VOID d;
  long len;
  read_obj_func_urls(f, 0, d, len);
  fclose(f);
  // The explicit length matters: the object contains zero bytes, at which a plain C string copy
  // would stop.
  std::string obj((const char*)d, (size_t)len);
  free(d);
  return obj;
}

void BM_Urls(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string a = url_object(rng, 20), b = url_object(rng, 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dist_func_url_sets(a.data(), (long)a.size(),
                                                b.data(), (long)b.size(), -1));
  }
}
BENCHMARK(BM_Urls)->Name("url_sets_20urls");

// The same distances through a type's metric, as an index that owns its
// metric calls them: beside the hooks' figures above, they show what the
// parameter costs.
const hash_metric& metric_of(const char* type) {
  // The list grows by one entry per call, and growth can move its elements, so callers copy the
  // returned hash_metric instead of keeping the reference.
  static std::vector<type_metric> kept;
  kept.push_back(*type_metric::named(type, 45));
  return kept.back().metric();
}

// Uses the same seed and drawing order as BM_Vector, so both time identical vectors.
void BM_MetricVector(benchmark::State& state, const char* type) {
  std::mt19937 rng(1);
  int dims = (int)state.range(0);
  auto a = random_vector(rng, dims), b = random_vector(rng, dims);
  hash_metric m = metric_of(type);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        m.distance(m.param, a.data(), 4L * dims, b.data(), 4L * dims, -1));
  }
}
BENCHMARK_CAPTURE(BM_MetricVector, L2, "VECTOR_L2")
    ->Name("metric_L2_float_vector")
    ->Arg(45);
BENCHMARK_CAPTURE(BM_MetricVector, L1, "VECTOR_L1")
    ->Name("metric_L1_float_vector")
    ->Arg(45);

// The seeds registered below, 2 for text and 4 for dna, repeat those of BM_Text and BM_Dna, so
// each pair of benchmarks compares the same strings.
void BM_MetricText(benchmark::State& state, const char* type, char lo,
                   int letters, unsigned seed) {
  std::mt19937 rng(seed);
  std::string a = random_text(rng, 30, lo, letters),
              b = random_text(rng, 30, lo, letters);
  hash_metric m = metric_of(type);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        m.distance(m.param, a.c_str(), 31, b.c_str(), 31, UNUSED_DISTANCE));
  }
}
BENCHMARK_CAPTURE(BM_MetricText, text, "TEXT", 'a', 26, 2)
    ->Name("metric_text_30chars");
BENCHMARK_CAPTURE(BM_MetricText, dna, "DNA", 'A', 8, 4)
    ->Name("metric_dna_30letters");

void BM_MetricTextCutShort(benchmark::State& state) {
  std::string a(10, 'a'), b(30, 'b');
  hash_metric m = metric_of("TEXT");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        m.distance(m.param, a.c_str(), 11, b.c_str(), 31, 2));
  }
}
BENCHMARK(BM_MetricTextCutShort)->Name("metric_text_length_cutoff");

// Seed 5 yields the same two sets as BM_Urls.
void BM_MetricUrls(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string a = url_object(rng, 20), b = url_object(rng, 20);
  hash_metric m = metric_of("URL");
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.distance(m.param, a.data(), (long)a.size(),
                                        b.data(), (long)b.size(), -1));
  }
}
BENCHMARK(BM_MetricUrls)->Name("metric_url_sets_20urls");

}  // namespace

BENCHMARK_MAIN();
