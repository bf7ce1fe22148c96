// Tests of the data types: distances, readers and printers of vectors, URL
// sets, texts and letter sequences.
#include "user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data_types.h"
#include "editdist.h"
#include "test_util.h"
#include "testing/poisoned_hooks.h"

namespace {

using mhtest::string_stream;

struct Obj {
  P_VOID data = nullptr;
  long len = 0;
  ~Obj() { free(data); }
};

std::vector<float> as_floats(const Obj& o) {
  std::vector<float> v(o.len / 4);
  memcpy(v.data(), o.data, o.len);
  return v;
}

// Every object `reader` yields from `text`, until it reports 1.
std::vector<std::string> read_all(p_read_obj_func reader,
                                  const std::string& text, long dims,
                                  int* last_rc = nullptr) {
  FILE* f = string_stream(text);
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; guard++) {
    P_VOID d = reinterpret_cast<P_VOID>(0x1);
    long len = -1;
    int rc = reader(f, dims, d, len);
    if (rc != 0) {
      EXPECT_EQ(d, nullptr);
      if (last_rc) *last_rc = rc;
      break;
    }
    out.emplace_back((const char*)d, (size_t)len);
    free(d);
  }
  fclose(f);
  return out;
}

std::string printed(p_print_obj_func printer, const void* data, long len,
                    unsigned delim, const char* pre, long id, int colored,
                    const char* post) {
  return mhtest::printed([&](FILE* f) {
    printer(const_cast<void*>(data), len, f, delim, pre, id, colored, post);
  });
}

// ------------------------------------------------------------ vectors

class VectorTest : public testing::Test {
 protected:
  void TearDown() override { restrict_dimension(-1); }
  static float L2(std::vector<float> a, std::vector<float> b) {
    return dist_func_L2_float_vector(a.data(), 4 * (long)a.size(), b.data(),
                                     4 * (long)b.size(), UNUSED_DISTANCE);
  }
  static float L1(std::vector<float> a, std::vector<float> b) {
    return dist_func_L1_float_vector(a.data(), 4 * (long)a.size(), b.data(),
                                     4 * (long)b.size(), UNUSED_DISTANCE);
  }
};

TEST_F(VectorTest, Distances) {
  EXPECT_EQ(L2({0, 0}, {3, 4}), 5.0f);
  EXPECT_EQ(L1({1, -1}, {-1, 1}), 4.0f);
  EXPECT_EQ(L2({0, 0, 0}, {3, 4, 0, 100, 100}), 5.0f);  // common prefix only
  EXPECT_EQ(L1({}, {1, 2}), 0.0f);
  EXPECT_EQ(L2({1, 2}, {1, 2}), 0.0f);
  // The threshold never cuts a vector distance short.
  float a[] = {0, 0}, b[] = {30, 40};
  EXPECT_EQ(dist_func_L2_float_vector(a, 8, b, 8, 1.0f), 50.0f);
  restrict_dimension(2);
  EXPECT_EQ(L2({0, 0, 9}, {3, 4, 0}), 5.0f);
  EXPECT_EQ(L1({0, 0, 9}, {3, 4, 0}), 7.0f);
  EXPECT_EQ(get_max_distance_float_vector(), FLT_MAX);
}

float Angle(std::vector<float> a, std::vector<float> b) {
  return dist_func_angular_float_vector(a.data(), 4 * (long)a.size(), b.data(),
                                        4 * (long)b.size(), UNUSED_DISTANCE);
}

TEST_F(VectorTest, AngularDistances) {
  const float pi = (float)acos(-1.0), half = (float)(acos(-1.0) / 2);
  EXPECT_EQ(Angle({1, 0}, {0, 1}), half);
  EXPECT_EQ(Angle({1, 0}, {-3, 0}), pi);
  EXPECT_EQ(Angle({1, 0}, {1, 1}), (float)(acos(-1.0) / 4));
  EXPECT_EQ(Angle({1, 2}, {2, 4}), 0.0f);  // one direction at two lengths
  EXPECT_EQ(Angle({1, 2, 3}, {1, 2, 3}), 0.0f);
  EXPECT_EQ(Angle({1, 0, 0}, {0, 1}), half);  // common prefix only
  EXPECT_EQ(get_max_distance_angular(), pi);
  EXPECT_GE((double)get_max_distance_angular(), acos(-1.0));
  restrict_dimension(1);
  EXPECT_EQ(Angle({1, 5}, {2, -7}), 0.0f);
  restrict_dimension(-1);
  // Components that the reader accepts, however large or small, leave the
  // sums in double finite and nonzero.
  float big = max_vector_component(2), tiny = 1e-45f;
  EXPECT_EQ(Angle({big, big}, {-big, -big}), pi);
  EXPECT_EQ(Angle({tiny, 0}, {0, tiny}), half);
  EXPECT_EQ(Angle({tiny, 0}, {big, 0}), 0.0f);
}

// The angle from the unit vectors' difference and sum, 2 atan2(|a' - b'|,
// |a' + b'|), in long double: unlike acos, it is well conditioned at 0 and
// pi, so it serves as the exact value.
long double exact_angle(const std::vector<float>& a,
                        const std::vector<float>& b) {
  long double na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); i++) {
    na += (long double)a[i] * a[i];
    nb += (long double)b[i] * b[i];
  }
  na = sqrtl(na);
  nb = sqrtl(nb);
  long double d = 0, s = 0;
  for (size_t i = 0; i < a.size(); i++) {
    long double x = a[i] / na, y = b[i] / nb;
    d += (x - y) * (x - y);
    s += (x + y) * (x + y);
  }
  return 2 * atan2l(sqrtl(d), sqrtl(s));
}

TEST_F(VectorTest, AngularBoundCoversTheRoundingEvenNearZeroAndPi) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 1);
  long beyond_relative = 0, cases = 0;
  for (long n : {1L, 2L, 3L, 20L, 128L, 960L}) {
    dist_error_bound e = dist_error_angular(4 * n);
    for (int trial = 0; trial < 200; trial++) {
      std::vector<float> a(n), b(n);
      for (float& x : a) x = g(rng) * (trial % 2 ? 1e-20f : 100.0f);
      // Random directions, near-parallel and near-opposite ones at
      // several tiny angles, and exact multiples.
      int kind = trial % 5;
      float eps = std::pow(10.0f, -(float)(trial % 8));
      for (long i = 0; i < n; i++) {
        if (kind == 0)
          b[i] = g(rng);
        else if (kind == 1)
          b[i] = a[i] * (1 + eps * g(rng));
        else if (kind == 2)
          b[i] = -a[i] * (1 + eps * g(rng));
        else if (kind == 3)
          b[i] = a[i] * 4;
        else
          b[i] = a[i] + a[0] * eps * 1e-3f * g(rng);
      }
      float d = Angle(a, b);
      long double exact = exact_angle(a, b);
      long double err = fabsl((long double)d - exact);
      EXPECT_LE(err, (long double)e.rel * d + e.abs)
          << "n " << n << " trial " << trial << std::setprecision(12)
          << ": computed " << d << ", exact " << (double)exact;
      EXPECT_EQ(d, Angle(b, a));
      EXPECT_LE(d, get_max_distance_angular());
      cases++;
      if (err > (long double)(n + 3) * 0x1p-24L * d) beyond_relative++;
    }
  }
  // A bound relative to the angle alone, like the other vectors', would be
  // wrong: near 0 and pi the cosine's rounding moves the angle far more.
  EXPECT_GT(beyond_relative, 0) << cases;
  // It grows with the terms, and stays far below the float resolution of
  // angles near 1 for a few hundred of them.
  EXPECT_LT(dist_error_angular(4).abs, dist_error_angular(4 * 960).abs);
  EXPECT_LT(dist_error_angular(4 * 128).abs, 1e-6f);
}

// Vectors whose distance depends on single-precision summation in component
// order: a float accumulator drops terms below half a unit in the last place
// of a large partial sum, and an accumulator in double keeps them. The
// expected values replay the float arithmetic term by term; the volatile
// stores stop the compiler from widening or reassociating it.
std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
  std::vector<float> v;
  for (const auto& p : parts) v.insert(v.end(), (size_t)p.second, p.first);
  return v;
}

TEST_F(VectorTest, DistancesAccumulateInFloatInComponentOrder) {
  struct {
    const char* name;
    bool l2;
    std::vector<float> a, b;
  } cases[] = {
      // 8 + 1e8 is exact, the 16 ones after it are lost one by one; the
      // reverse order would keep them (100000016), double keeps all.
      {"L1 ones around 1e8", false, runs({{0, 25}}),
       runs({{1, 8}, {1e8f, 1}, {1, 16}})},
      {"L1 mixed signs", false, runs({{-5e7f, 1}, {0.5f, 16}}),
       runs({{5e7f, 1}, {-0.5f, 16}})},
      {"L1 many tenths", false, runs({{0, 10000}}), runs({{0.1f, 10000}})},
      {"L2 ones after 1e4", true, runs({{0, 65}}), runs({{1e4f, 1}, {1, 64}})},
      {"L2 mixed signs", true, runs({{-0.5f, 8}, {2500, 1}, {0.5f, 64}}),
       runs({{0.5f, 8}, {-7500, 1}, {-0.5f, 64}})},
      {"L2 many tenths", true, runs({{0, 10000}}), runs({{0.1f, 10000}})},
  };
  for (auto& c : cases) {
    ASSERT_EQ(c.a.size(), c.b.size()) << c.name;
    volatile float acc = 0;
    double wide = 0;
    for (size_t i = 0; i < c.a.size(); i++) {
      volatile float diff = c.b[i] - c.a[i];
      volatile float term = c.l2 ? diff * diff : fabsf(diff);
      acc = acc + term;
      wide += term;
    }
    float expected = c.l2 ? (float)sqrt((double)acc) : acc;
    float with_double = c.l2 ? (float)sqrt(wide) : (float)wide;
    EXPECT_NE(expected, with_double) << c.name << ": the case has no teeth";
    float got = c.l2 ? L2(c.a, c.b) : L1(c.a, c.b);
    EXPECT_EQ(got, expected) << c.name << std::setprecision(9) << ": " << got
                             << " instead of " << expected;
  }
}

TEST_F(VectorTest, ReaderTable) {
  struct {
    const char* text;
    long dims;
    std::vector<std::vector<float>> expected;
  } cases[] = {
      {"1 2 3\n4 5 6\n7\n", 3, {{1, 2, 3}, {4, 5, 6}}},  // lone 7 dropped
      {"1 2\n3 4 5 6", 3, {{1, 2, 3}, {4, 5, 6}}},       // vectors span lines
      {"", 2, {}},
      {"  \n\t \n", 2, {}},
      {"-1.5e2 .25\n", 2, {{-150, 0.25}}},
      // A token that is not a number ends the data instead of looping.
      {"1 2 x 4", 2, {{1, 2}}},
      {"1 2 3", 0, {}},  // no components: refused, nothing consumed forever
      {"1 2 3", -4, {}},
  };
  for (auto& c : cases) {
    FILE* f = string_stream(c.text);
    for (size_t k = 0; k <= c.expected.size(); k++) {
      Obj o;
      int rc = read_obj_func_float_vector(f, c.dims, o.data, o.len);
      if (k == c.expected.size()) {
        EXPECT_EQ(rc, 1) << c.text;
        EXPECT_EQ(o.data, nullptr);
      } else {
        ASSERT_EQ(rc, 0) << c.text;
        EXPECT_EQ(o.len, 4 * c.dims);
        EXPECT_EQ(as_floats(o), c.expected[k]) << c.text;
      }
    }
    fclose(f);
  }
}

// A component count the reader cannot hold is refused before anything is
// allocated from it or read: 4 * dims overflows for the larger ones.
TEST_F(VectorTest, ReaderRefusesComponentCountsBeyondTheLimit) {
  for (long dims :
       {kMaxVectorDims + 1, 1000000000000L, 4611686018427387904L, LONG_MAX}) {
    FILE* f = string_stream("1 2 3\n");
    Obj o;
    EXPECT_EQ(read_obj_func_float_vector(f, dims, o.data, o.len), 1) << dims;
    EXPECT_EQ(o.data, nullptr);
    EXPECT_EQ(ftell(f), 0) << dims << ": input consumed";
    ASSERT_EQ(read_obj_func_float_vector(f, 3, o.data, o.len), 0);
    EXPECT_EQ(as_floats(o), (std::vector<float>{1, 2, 3}));
    fclose(f);
  }
}

TEST_F(VectorTest, ReaderTakesTheLargestComponentCount) {
  std::string text;
  text.reserve(2 * (size_t)kMaxVectorDims + 8);
  for (long i = 0; i < kMaxVectorDims; i++) text += (i % 7 == 3) ? "5 " : "0 ";
  auto objs = read_all(read_obj_func_float_vector, text, kMaxVectorDims);
  ASSERT_EQ(objs.size(), 1u);
  ASSERT_EQ(objs[0].size(), 4 * (size_t)kMaxVectorDims);
  float last;
  memcpy(&last, objs[0].data() + 4 * (kMaxVectorDims - 1), 4);
  EXPECT_EQ(last, (kMaxVectorDims - 1) % 7 == 3 ? 5.0f : 0.0f);
}

// The bound on components: at every length the largest accepted value and its
// negation are at a finite distance in both metrics, and the next float up,
// NaN and the infinities are unfit.
TEST_F(VectorTest, ComponentBoundKeepsDistancesFinite) {
  float previous = FLT_MAX;
  for (long dims : {1L, 2L, 3L, 1000L, 65537L, kMaxVectorDims}) {
    float m = max_vector_component(dims);
    ASSERT_GT(m, 0.0f) << dims;
    EXPECT_LT(m, previous) << dims << ": longer vectors need a smaller bound";
    previous = m;
    std::vector<float> plus((size_t)dims, m), minus((size_t)dims, -m);
    float l2 = L2(plus, minus), l1 = L1(plus, minus);
    EXPECT_TRUE(std::isfinite(l2)) << dims;
    EXPECT_TRUE(std::isfinite(l1)) << dims;
    EXPECT_GT(l2, m) << dims;
    long len = 4 * dims;
    EXPECT_EQ(find_unfit_component(plus.data(), len), -1) << dims;
    EXPECT_EQ(find_unfit_component(minus.data(), len), -1) << dims;
    long k = dims - 1;  // the check reaches the last component
    for (float bad : {nextafterf(m, FLT_MAX), -nextafterf(m, FLT_MAX), NAN,
                      INFINITY, -INFINITY}) {
      std::vector<float> v = plus;
      v[(size_t)k] = bad;
      EXPECT_EQ(find_unfit_component(v.data(), len), k) << dims << " " << bad;
    }
  }
  // Not needlessly small: twice the bound overflows a one-component L2.
  float m = max_vector_component(1);
  EXPECT_TRUE(std::isinf(L2({2 * m}, {-2 * m})));
  EXPECT_EQ(max_vector_component(0), 0.0f);
  EXPECT_EQ(max_vector_component(kMaxVectorDims + 1), 0.0f);
}

TEST_F(VectorTest, Printer) {
  float v[] = {1.5f, 2.0f};
  EXPECT_EQ(
      printed(print_obj_func_float_vector, v, 8, ',', "%ld%c ", 7, 0, "\n"),
      "7  1.500000,2.000000\n");
  // The mark goes first when the format starts with %c.
  EXPECT_EQ(
      printed(print_obj_func_float_vector, v, 8, ' ', "%c%ld:", 3, 1, nullptr),
      "*3:1.500000 2.000000");
  EXPECT_EQ(printed(print_obj_func_float_vector, v, 0, ' ', "[", 0, 0, "]"),
            "[]");
  float w[] = {1, 2, 3};
  restrict_dimension(2);
  EXPECT_EQ(
      printed(print_obj_func_float_vector, w, 12, ' ', nullptr, 0, 0, nullptr),
      "1.000000 2.000000");
}

// ------------------------------------------------------------ URL sets

std::vector<std::string> urls_of(const std::string& obj) {
  long cnt;
  memcpy(&cnt, obj.data(), 8);
  std::vector<std::string> out;
  long off = 8;
  for (long k = 0; k < cnt; k++) {
    out.emplace_back(obj.data() + off + 8);
    memcpy(&off, obj.data() + off, 8);
  }
  EXPECT_EQ(off, (long)obj.size());  // the last next_off is the length
  return out;
}

std::string url_set(const std::string& line) {
  auto objs = read_all(read_obj_func_urls, line, 0);
  EXPECT_EQ(objs.size(), 1u) << line;
  return objs.empty() ? std::string() : objs[0];
}

float url_dist(const std::string& a, const std::string& b) {
  std::string x = url_set(a), y = url_set(b);
  return dist_func_url_sets(x.data(), (long)x.size(), y.data(), (long)y.size(),
                            UNUSED_DISTANCE);
}

TEST(UrlSets, RecordLayout) {
  std::string o = url_set("2 x y\n");
  ASSERT_EQ(o.size(), 28u);  // 8 + (8 + 2) + (8 + 2)
  long cnt, off1, off2;
  memcpy(&cnt, o.data(), 8);
  memcpy(&off1, o.data() + 8, 8);
  memcpy(&off2, o.data() + 18, 8);
  EXPECT_EQ(cnt, 2);
  EXPECT_EQ(off1, 18);
  EXPECT_EQ(off2, 28);
  EXPECT_STREQ(o.data() + 16, "x");
  EXPECT_STREQ(o.data() + 26, "y");
}

TEST(UrlSets, ReaderTable) {
  struct {
    const char* text;
    std::vector<std::vector<std::string>> sets;
  } cases[] = {
      {"2 a.com b.com\n1 c.org\n", {{"a.com", "b.com"}, {"c.org"}}},
      {"0\n1 z", {{}, {"z"}}},  // an empty set; a last line without line end
      {"3 b a b\n", {{"a", "b"}}},  // stored sorted, duplicates dropped
      {"2 a\nb\n", {{"a", "b"}}},   // a line break separates URLs too
      {"2 a b\r\n1 c\r\n", {{"a", "b"}, {"c"}}},  // CR LF line ends
      {"x 1 2\n", {}},   // a count that is not a number
      {"-2 a b\n", {}},  // a negative count
      {"3 a b", {}},     // the input ends before the set
      {"", {}},
      // 0xFF is a byte of the URL, not the end of the input.
      {"2 a\xff"
       "b c\n1 \xff\n",
       {{"a\xff"
         "b",
         "c"},
        {"\xff"}}},
  };
  for (auto& c : cases) {
    auto objs = read_all(read_obj_func_urls, c.text, 0);
    ASSERT_EQ(objs.size(), c.sets.size()) << c.text;
    for (size_t k = 0; k < objs.size(); k++)
      EXPECT_EQ(urls_of(objs[k]), c.sets[k]) << c.text;
  }
}

// The reader's account of line breaks and of the first zero byte; a set
// with one stays whole and in file order (sorting would compare the URLs cut
// at the zero byte).
TEST(UrlSets, ReaderReportsLinesAndZeroBytes) {
  std::string text("\n2 b\na\n\n\n3 b x");
  text += std::string("a\0q c\n", 6);
  text += "1 z";
  FILE* f = string_stream(text);
  struct {
    long breaks, zero_line, zero_url, zero_byte;
    std::vector<std::string> urls;
  } expected[] = {
      {3, -1, 0, 0, {"a", "b"}},
      {3, 2, 2, 3, {"b", std::string("xa\0q", 4), "c"}},
      {0, -1, 0, 0, {"z"}},
  };
  for (auto& e : expected) {
    Obj o;
    text_read_info info;
    ASSERT_EQ(read_url_set(f, o.data, o.len, info), 0);
    EXPECT_EQ(info.line_breaks, e.breaks);
    EXPECT_EQ(info.zero_line, e.zero_line);
    EXPECT_EQ(info.zero_url, e.zero_url);
    EXPECT_EQ(info.zero_byte, e.zero_byte);
    std::string obj((const char*)o.data, (size_t)o.len);
    long cnt, off = 8;
    memcpy(&cnt, obj.data(), 8);
    ASSERT_EQ(cnt, (long)e.urls.size());
    for (long k = 0; k < cnt; k++) {
      long next;
      memcpy(&next, obj.data() + off, 8);
      EXPECT_EQ(obj.substr(off + 8, next - off - 9), e.urls[k]) << k;
      off = next;
    }
    EXPECT_EQ(off, o.len);
  }
  Obj o;
  text_read_info info;
  EXPECT_EQ(read_url_set(f, o.data, o.len, info), 1);
  fclose(f);
}

TEST(UrlSets, LongUrlIsStoredWhole) {
  std::string longurl = "http://example.org/" + std::string(70000, 'q');
  auto objs = read_all(read_obj_func_urls, "2 " + longurl + " a\n", 0);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(urls_of(objs[0]), (std::vector<std::string>{"a", longurl}));
}

TEST(UrlSets, Distances) {
  EXPECT_EQ(url_dist("3 a b c", "3 b c d"), 0.5f);
  EXPECT_EQ(url_dist("3 a b c", "3 a b c"), 0.0f);
  EXPECT_EQ(url_dist("2 a b", "2 c d"), 1.0f);
  EXPECT_EQ(url_dist("0", "0"), 0.0f);  // two empty sets are equal
  EXPECT_EQ(url_dist("0", "1 a"), 1.0f);
  // Order and repetition in the file do not matter: these are the same sets.
  EXPECT_EQ(url_dist("3 c b a", "3 a b c"), 0.0f);
  EXPECT_EQ(url_dist("4 a a b a", "3 b c a"), url_dist("2 a b", "3 a b c"));
  EXPECT_EQ(get_max_distance_urls(), 1.0f);
}

// Sets read from arbitrary (unsorted, repeating) lines keep the metric axioms.
TEST(UrlSets, DistanceIsAMetricOnArbitraryInput) {
  std::mt19937 rng(7);
  std::vector<std::string> sets;
  for (int k = 0; k < 40; k++) {
    int n = (int)(rng() % 6);
    std::string line = std::to_string(n);
    for (int u = 0; u < n; u++) line += " u" + std::to_string(rng() % 5);
    sets.push_back(url_set(line));
  }
  auto d = [&](int i, int j) {
    return dist_func_url_sets(sets[i].data(), (long)sets[i].size(),
                              sets[j].data(), (long)sets[j].size(), -1);
  };
  for (int i = 0; i < 40; i++)
    for (int j = 0; j < 40; j++) {
      EXPECT_GE(d(i, j), 0.0f);
      EXPECT_EQ(d(i, j), d(j, i));
      for (int k = 0; k < 40; k++)
        EXPECT_LE(d(i, k), d(i, j) + d(j, k) + 1e-6f);
    }
}

TEST(UrlSets, Printer) {
  std::string o = url_set("3 c.org a.org b.org");
  EXPECT_EQ(printed(print_obj_func_urls, o.data(), (long)o.size(), ' ',
                    "%ld: ", 4, 0, "\n"),
            "4: 3 a.org b.org c.org\n");
}

// ------------------------------------------------------------ texts

float text_dist(const std::string& a, const std::string& b,
                T_DISTANCE threshold = UNUSED_DISTANCE) {
  return dist_func_text((void*)a.c_str(), (long)a.size() + 1, (void*)b.c_str(),
                        (long)b.size() + 1, threshold);
}

TEST(Texts, Distances) {
  struct {
    std::string a, b;
    T_DISTANCE threshold;
    float d;
  } cases[] = {
      {"kitten", "mitten", -1, 1},
      {"kitten", "smitten", -1, 2},
      {"", "abcde", -1, 5},
      {"abcde", "", -1, 5},
      {"abc", "abcdefghij", 2, 7},   // length difference beyond the threshold
      {"abc", "abcdefghij", -1, 7},  // exact
      {"abc", "xyzdefghij", -1, 10},
      {"kitten", "sitting", 3, 3},  // within the threshold: exact
      {"ab", "ba", 0, 2},           // equal lengths are never cut short
  };
  for (auto& c : cases)
    EXPECT_EQ(text_dist(c.a, c.b, c.threshold), c.d) << c.a << "/" << c.b;
}

TEST(Texts, LongTextsMatchTheFullMatrix) {
  std::mt19937 rng(3);
  EditDistance ed;
  for (int len : {1023, 1024, 3000}) {  // both sides of the stack row size
    std::string a, b;
    for (int k = 0; k < len; k++) a += (char)('a' + rng() % 4);
    for (int k = 0; k < len + 17; k++) b += (char)('a' + rng() % 4);
    EXPECT_EQ(text_dist(a, b), (float)ed.LD(a.c_str(), b.c_str())) << len;
  }
}

TEST(Texts, LengthDistance) {
  std::string a = "abc", b = "abcdefghij";
  EXPECT_EQ(
      dist_func_text_length((void*)a.c_str(), 4, (void*)b.c_str(), 11, -1),
      7.0f);
  EXPECT_EQ(
      dist_func_text_length((void*)b.c_str(), 11, (void*)a.c_str(), 4, -1),
      7.0f);
  EXPECT_EQ(get_max_distance_text(), FLT_MAX);
}

// An application may give a text's length with its terminating zero byte
// (as the readers store it) or without (strlen): every text hook must see
// the same text either way, and never read past the length given.
TEST(Texts, LengthWithOrWithoutTheZeroByte) {
  struct {
    const char* name;
    p_dist_func dist;
    const char *a, *b;
    float d;
  } cases[] = {
      {"TEXT", dist_func_text, "kitten", "sitting", 3},
      {"TEXT", dist_func_text, "", "abc", 3},
      {"TEXT_LENGTH", dist_func_text_length, "abc", "abcdefghij", 7},
      {"DNA", dist_func_dna, "AC", "AD", 6},
      {"DNA", dist_func_dna, "", "ACD", 9},
  };
  for (auto& c : cases) {
    // The characters alone, in buffers of exactly that size, so that a hook
    // that looked for a zero byte would read past them (ASan reports it).
    std::vector<char> a(c.a, c.a + strlen(c.a)), b(c.b, c.b + strlen(c.b));
    long la = (long)a.size(), lb = (long)b.size();
    for (int with_a : {0, 1})
      for (int with_b : {0, 1}) {
        std::vector<char> pa = a, pb = b;
        if (with_a) pa.push_back('\0');
        if (with_b) pb.push_back('\0');
        EXPECT_EQ(c.dist(pa.data(), la + with_a, pb.data(), lb + with_b, -1),
                  c.d)
            << c.name << " " << c.a << "/" << c.b << " " << with_a << with_b;
      }
  }
  std::vector<char> hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(
      printed(print_obj_func_text, hello.data(), 5, ',', "%ld%c", 2, 0, "|"),
      "2 hello|");
}

TEST(Texts, ReaderTable) {
  std::string nul(1, '\0');
  struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc\ndef\n", {"abc", "def"}},  // no extra object after a last \n
      {"abc\ndef", {"abc", "def"}},    // last line without a line break
      {"a\r\nb\r\n\r\nc", {"a", "b", "", "c"}},  // CR LF; an empty line
      {"a\rb\n", {"a", "b"}},                    // a lone CR ends a line too
      {"\n", {""}},
      {"", {}},
      // 0xFF is a byte of the line, not the end of the input.
      {"a\xff"
       "b\n\xff\nc\xff",
       {"a\xff"
        "b",
        "\xff", "c\xff"}},
      // A zero byte stays in the object: data_len shows the whole line.
      {std::string("ab\0c\nd", 6), {std::string("ab\0c", 4), "d"}},
  };
  for (auto& c : cases) {
    auto objs = read_all(read_obj_func_text, c.text, 0);
    ASSERT_EQ(objs.size(), c.lines.size()) << c.text;
    for (size_t k = 0; k < objs.size(); k++)
      EXPECT_EQ(objs[k], c.lines[k] + nul);  // data_len counts the zero byte
  }
  std::string longline(100000, 'w');
  auto objs = read_all(read_obj_func_text, longline + "\nx\n", 0);
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0], longline + nul);
}

TEST(Texts, ReaderReportsLinesAndZeroBytes) {
  FILE* f = string_stream(std::string("ab\r\n\0x\rlast\0", 12));
  struct {
    long breaks, zero_line, zero_byte;
  } expected[] = {{1, -1, 0}, {1, 0, 1}, {0, 0, 5}};
  for (auto& e : expected) {
    Obj o;
    text_read_info info;
    ASSERT_EQ(read_text_line(f, o.data, o.len, info), 0);
    EXPECT_EQ(info.line_breaks, e.breaks);
    EXPECT_EQ(info.zero_line, e.zero_line);
    EXPECT_EQ(info.zero_byte, e.zero_byte);
  }
  Obj o;
  text_read_info info;
  EXPECT_EQ(read_text_line(f, o.data, o.len, info), 1);
  fclose(f);
}

TEST(Texts, Printer) {
  const char t[] = "hello world";
  EXPECT_EQ(printed(print_obj_func_text, t, sizeof t, ',', "%ld%c", 2, 1, "|"),
            "2*hello world|");
}

// ------------------------------------------------------------ sequences

class DnaTest : public testing::Test {
 protected:
  void TearDown() override { setWeightInsDelDNA(3); }
  static float dna(const std::string& a, const std::string& b) {
    return dist_func_dna((void*)a.c_str(), (long)a.size() + 1, (void*)b.c_str(),
                         (long)b.size() + 1, -1);
  }
};

TEST_F(DnaTest, Distances) {
  EXPECT_EQ(getWeightInsDelDNA(), 3);
  EXPECT_EQ(dna("AS", "AT"), 1.0f);
  EXPECT_EQ(dna("AC", "AD"), 6.0f);  // delete + insert beats substitution 8
  EXPECT_EQ(dna("A", "AC"), 3.0f);
  EXPECT_EQ(dna("", "ACD"), 9.0f);
  EXPECT_EQ(dna("WW", "DD"), 12.0f);  // 2 x (3 + 3) < 2 x 10
  EXPECT_EQ(dna("jj", "jj"), 0.0f);   // equal letters are never looked up
  setWeightInsDelDNA(1);
  EXPECT_EQ(dna("A", "AC"), 1.0f);
  EXPECT_EQ(getCharMatrixIndexDNA('B'), 22);
  EXPECT_EQ(getCharMatrixIndexDNA('A'), 0);
}

// Substitution costs of the letter sequences, rows (letter of the first
// sequence) and columns in the letter order A R N D C Q E G H I L K M F P S T
// W Y V X Z B.
const int kDnaCost[23][23] = {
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

// Every substitution cost, through the distance of two one-letter sequences:
// the cheaper of the cell and a deletion plus an insertion (2 x weight). At
// weight 100 that is the cell itself; at the default 3 it is capped at 6.
TEST_F(DnaTest, OneLetterSequencesCostTheirSubstitution) {
  const char letters[] = "ARNDCQEGHILKMFPSTWYVXZB";
  for (int i = 0; i < 23; i++)
    EXPECT_EQ(getCharMatrixIndexDNA(letters[i]), i) << letters[i];
  for (int w : {100, 3}) {
    setWeightInsDelDNA(w);
    for (int i = 0; i < 23; i++)
      for (int j = 0; j < 23; j++) {
        std::string a(1, letters[i]), b(1, letters[j]);
        float d = dna(a, b);
        EXPECT_EQ(d, (float)std::min(kDnaCost[i][j], 2 * w))
            << a << "/" << b << " at weight " << w;
        EXPECT_EQ(d, dna(b, a)) << a << "/" << b;
        if (i == j) {
          EXPECT_EQ(d, 0.0f) << a;
        }
      }
  }
}

TEST_F(DnaTest, LongSequencesUseTheHeapRow) {
  std::string a(1500, 'A'), b(1500, 'A');
  b[700] = 'S';
  EXPECT_EQ(dna(a, b), 1.0f);
}

// A letter outside the alphabet, in either sequence, at any place, and
// however long the sequences (the stack row and the heap one), is an
// exception naming it, never the end of the process.
TEST_F(DnaTest, UnknownLetterThrowsNamingIt) {
  std::string long_a(1500, 'A');
  struct {
    std::string a, b;
    char bad;
  } cases[] = {
      {"AJ", "AA", 'J'},         {"AA", "AJ", 'J'},
      {"u", "A", 'u'},           {"ACG1", "ACGT", '1'},
      {long_a + "*", long_a, '*'}, {long_a, "AAA\x01", '\x01'},
  };
  for (auto& c : cases) {
    try {
      dna(c.a, c.b);
      ADD_FAILURE() << "no exception for '" << c.bad << "'";
    } catch (const unknown_dna_letter& e) {
      EXPECT_EQ(e.letter, c.bad);
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.bad + "'"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(getCharMatrixIndexDNA('u'), unknown_dna_letter);
  EXPECT_THROW(getCharMatrixIndexDNA('\0'), unknown_dna_letter);
  EXPECT_EQ(getCharMatrixIndexDNA('B'), 22);
}

// ------------------------------------------------------------ storing

// The message about component `comp` of vector `object`, found as `found`.
std::string vector_fault(long dims, long object, const char* found, long comp) {
  char limit[32];
  snprintf(limit, sizeof limit, "%.9g", (double)max_vector_component(dims));
  return std::string("f: expected components of magnitude at most ") + limit +
         " as object " + std::to_string(object) +
         " (larger ones could make a distance between " + std::to_string(dims) +
         "-component vectors infinite), found " + found + " as component " +
         std::to_string(comp);
}

// read_storable over whole inputs: the objects it delivers, and the first
// fault with the number of objects read up to it.
TEST(ReadStorable, FaultsNameTheLineOrTheObject) {
  std::string nul(1, '\0');
  struct {
    p_read_obj_func reader;
    long dims;
    std::string text;
    long objects;  // delivered before the fault, or in all
    std::string fault;
  } cases[] = {
      {read_obj_func_text, 0, "a\nb\r\nc\rd\n", 4, ""},
      {read_obj_func_text, 0, "a\n\nb\rxy" + nul + "z\n", 4,
       "f:4: expected text without zero bytes, found one at byte 3"},
      {read_obj_func_text, 0, nul, 1,
       "f:1: expected text without zero bytes, found one at byte 1"},
      {read_obj_func_urls, 0, "1 a\n\n2 b\nc\n3 d e\nf" + nul + "\n", 3,
       "f:6: expected URLs without zero bytes, found one in URL 3 at byte 2"},
      {read_obj_func_urls, 0, "2" + nul + "a b\n", 1,
       "f:1: expected URLs without zero bytes, found one in URL 1 at byte 1"},
      {read_obj_func_urls, 0, "2 a\xff b\n0\n", 2, ""},
      {read_obj_func_float_vector, 2, "1 2\n3 nan\n", 2,
       vector_fault(2, 1, "nan", 1)},
      {read_obj_func_float_vector, 1, "-inf\n", 1,
       vector_fault(1, 0, "-inf", 0)},
      {read_obj_func_float_vector, 3, "1 2 3\n1e30 0 1e39\n", 2,
       vector_fault(3, 1, "1.00000002e+30", 0)},
      // The angular type refuses zero vectors (-0 too), after the unfit
      // components the other vector types refuse as well.
      {read_obj_func_angular_vector, 2, "1 2\n0 -0\n", 2,
       "f: expected a vector with a nonzero component as object 1 (the angle "
       "to a zero vector is undefined), found none"},
      {read_obj_func_angular_vector, 2, "0 nan\n", 1,
       vector_fault(2, 0, "nan", 1)},
      {read_obj_func_angular_vector, 2, "1e-45 0\n0 0\n", 2,
       "f: expected a vector with a nonzero component as object 1 (the angle "
       "to a zero vector is undefined), found none"},
      {read_obj_func_float_vector, 2, "0 0\n", 1, ""},
      // Input that is no object is refused where it shows, with no object:
      // a line or a set beyond what a page holds (one byte less is read),
      // a URL count beyond what a page holds, a count or a number that is
      // only the start of its token.
      {read_obj_func_text, 0, std::string(kMaxObjectBytes - 1, 'a') + "\nb\n",
       2, ""},
      {read_obj_func_text, 0, "x\r\n" + std::string(kMaxObjectBytes, 'a'), 2,
       "f:2: expected a line of at most 16777183 bytes (the largest object a "
       "page holds), found a longer one"},
      {read_obj_func_urls, 0, "1 a\n\n2147483648 b\n1 c\n", 2,
       "f:3: expected a URL count of at most 1864130 (a larger set fits no "
       "page), found 2147483648"},
      {read_obj_func_urls, 0, std::string(30, '9'), 1,
       "f:1: expected a URL count of at most 1864130 (a larger set fits no "
       "page), found 99999999999999999999..."},
      {read_obj_func_urls, 0, "1864130" + std::string(1864130, ' ') + "\n", 1, ""},
      {read_obj_func_urls, 0, "1 a\n1000 b\n1 c\n1 d", 2,
       "f:2: expected 1000 URLs in the set, found 5 before the end of the "
       "input"},
      {read_obj_func_urls, 0, "4e a\n", 1,
       "f:1: expected a whole number as the URL count, found \"4e\""},
      {read_obj_func_urls, 0, "2 a\n" + std::string(kMaxObjectBytes, 'u'), 1,
       "f:2: expected a URL set of at most 16777184 bytes as stored (the "
       "largest object a page holds), found a larger one at URL 2"},
      {read_obj_func_float_vector, 2, "1 2\n1e 3\n", 2,
       "f: expected 2 numbers as object 1, found \"1e\", which is not a "
       "number"},
      {read_obj_func_angular_vector, 2, "1.5x 2\n", 1,
       "f: expected 2 numbers as object 0, found \"1.5x\", which is not a "
       "number"},
      {read_obj_func_float_vector, 1, std::string(5000, '1'), 1,
       "f: expected 1 numbers as object 0, found \"" + std::string(40, '1') +
           "...\", which is not a number"},
      {read_obj_func_float_vector, 2, "0x10 -1e-3\n", 1, ""},
      // Nonzero beyond the first component: a direction (max_dimension is
      // not restricted here).
      {read_obj_func_angular_vector, 2, "0 1\n", 1, ""},
  };
  for (auto& c : cases) {
    // Through the hooks' reader, and through the metric of its type with
    // the hooks and max_dimension poisoned: the same objects and faults.
    const data_type* type = nullptr;
    for (const char* name : {"VECTOR_L2", "VECTOR_ANGULAR", "URL", "TEXT"})
      if (find_data_type(name)->read == c.reader) type = find_data_type(name);
    ASSERT_NE(type, nullptr);
    const type_metric metric(*type, c.dims);
    for (bool through_metric : {false, true}) {
      SCOPED_TRACE(through_metric ? "metric" : "hooks");
      std::unique_ptr<poisoned_hooks> poison;
      if (through_metric) poison.reset(new poisoned_hooks);
      FILE* f = string_stream(c.text);
      read_position pos;
      std::string fault;
      long objects = 0;
      for (int guard = 0; guard < 100; guard++) {
        Obj o;
        int rc = through_metric ? read_storable(metric.metric(), f, o.data,
                                                o.len, "f", pos, fault)
                                : read_storable(c.reader, f, c.dims, o.data,
                                                o.len, "f", pos, fault);
        if (rc != 0) break;
        objects++;
        EXPECT_EQ(pos.objects, objects);
        if (!fault.empty()) break;
      }
      EXPECT_EQ(objects, c.objects) << c.text.substr(0, 80);
      EXPECT_EQ(fault, c.fault) << c.text.substr(0, 80);
      fclose(f);
    }
  }
}

}  // namespace
