// Tests of the data-type table as metrics: every type's metric answers as
// its hooks do, from its own parameter alone, and metrics of one type with
// other parameters can be used side by side.
#include "data_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "HTolerance.h"
#include "test_util.h"
#include "testing/poisoned_hooks.h"
#include "user.h"

namespace {

using mhtest::string_stream;

// What a type's functions answer for the objects of a text: the objects,
// their distances, the error bounds at their lengths, the printed objects
// and the maximum distance.
struct answers {
  std::vector<std::string> objects;
  std::vector<float> distances;  // every ordered pair
  std::vector<float> errors;     // rel and abs at each object's length
  std::string printed;
  float max_distance = 0;
};

template <class Read, class Dist, class Error, class Print>
answers answers_of(const std::string& text, Read read, Dist dist, Error error,
                   Print print, float max_distance) {
  answers a;
  FILE* f = string_stream(text);
  for (int guard = 0; guard < 100; guard++) {
    P_VOID d = nullptr;
    long len = 0;
    if (read(f, d, len) != 0) break;
    a.objects.emplace_back((const char*)d, (size_t)len);
    free(d);
  }
  fclose(f);
  for (const std::string& x : a.objects) {
    for (const std::string& y : a.objects) a.distances.push_back(dist(x, y));
    dist_error_bound b = error((long)x.size());
    a.errors.push_back(b.rel);
    a.errors.push_back(b.abs);
    long id = (long)a.printed.size();
    a.printed += mhtest::printed([&](FILE* out) { print(x, out, id); });
  }
  a.max_distance = max_distance;
  return a;
}

// The hooks' answers, with max_dimension and the sequence weight set as
// given (the hooks installed for `t`).
answers hook_answers(const data_type& t, long dims, long leading, int weight,
                     const std::string& text) {
  install_data_type(t);
  restrict_dimension(leading);
  setWeightInsDelDNA(weight);
  answers a = answers_of(
      text,
      [&](FILE* f, P_VOID& d, long& len) {
        return read_obj_func(f, dims, d, len);
      },
      [](const std::string& x, const std::string& y) {
        return dist_func((void*)x.data(), (long)x.size(), (void*)y.data(),
                         (long)y.size(), UNUSED_DISTANCE);
      },
      [](long len) { return dist_error_func(len); },
      [](const std::string& x, FILE* out, long id) {
        print_obj_func((void*)x.data(), (long)x.size(), out, ',', "%ld%c ", id,
                       (int)(id % 2), "|\n");
      },
      get_max_distance_func());
  restrict_dimension(-1);
  setWeightInsDelDNA(kDnaInsDelWeight);
  return a;
}

answers metric_answers(const hash_metric& m, const std::string& text) {
  return answers_of(
      text,
      [&](FILE* f, P_VOID& d, long& len) { return m.read(m.param, f, d, len); },
      [&](const std::string& x, const std::string& y) {
        return m(x.data(), (long)x.size(), y.data(), (long)y.size());
      },
      [&](long len) { return m.error_bound(len); },
      [&](const std::string& x, FILE* out, long id) {
        m.print(m.param, x.data(), (long)x.size(), out, ',', "%ld%c ", id,
                (int)(id % 2), "|\n");
      },
      m.max_distance(m.param));
}

// Every type of the table, with the parameters that change its answers:
// the metric, with the hooks poisoned, answers as the hooks with the same
// values installed.
TEST(TypeMetric, AnswersAsTheHooksFromItsParameterAlone) {
  struct row {
    const char* type;
    long dims, leading;
    int weight;
    std::string text;
  } rows[] = {
      {"VECTOR_L2", 3, -1, 3, "1 2 3\n-4 0.5 6\n7 8 -9.25\n0 0 1e-3\n"},
      {"VECTOR_L2", 3, 2, 3, "1 2 3\n-4 0.5 6\n7 8 -9.25\n"},
      {"VECTOR_L1", 4, -1, 3, "1 2 3 4\n-4 0.5 6 1e-30\n7 8 -9.25 0\n"},
      {"VECTOR_L1", 4, 3, 3, "1 2 3 4\n-4 0.5 6 1e-30\n7 8 -9.25 0\n"},
      {"VECTOR_ANGULAR", 3, -1, 3, "1 2 3\n-4 0.5 6\n0 0 1\n3 0 0\n"},
      {"VECTOR_ANGULAR", 3, 2, 3, "1 2 3\n-4 0.5 6\n0 1 1\n3 0 0\n"},
      {"URL", 0, -1, 3, "2 a b\n3 d c b\n0\n1 a\n"},
      {"TEXT", 0, -1, 3, "kitten\nsitting\n\nmitten\n"},
      {"TEXT_LENGTH", 0, -1, 3, "kitten\nsit\n\nmittens\n"},
      {"DNA", 0, -1, 3, "ARND\nARNA\nCQE\nA\n"},
      {"DNA", 0, -1, 1, "ARND\nARNA\nCQE\nA\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " leading " + std::to_string(r.leading) +
                 " weight " + std::to_string(r.weight));
    const data_type* t = find_data_type(r.type);
    ASSERT_NE(t, nullptr);
    answers want = hook_answers(*t, r.dims, r.leading, r.weight, r.text);
    ASSERT_GE(want.objects.size(), 3u);
    type_metric::options o;
    o.leading = r.leading;
    o.dna_indel = r.weight;
    type_metric tm(*t, r.dims, o);
    poisoned_hooks poison;
    answers got = metric_answers(tm.metric(), r.text);
    EXPECT_EQ(got.objects, want.objects);
    EXPECT_EQ(got.distances, want.distances);
    EXPECT_EQ(got.errors, want.errors);
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_EQ(got.max_distance, want.max_distance);
    EXPECT_EQ(tm.metric().triangle_inequality, t->metric);
    EXPECT_EQ(&tm.type(), t);
    EXPECT_EQ(tm.dims(), r.dims);
    EXPECT_EQ(data_type_of(tm.metric()), t);
    // By name, and copied: the copy's parameter is the original's, alive
    // after the original has gone.
    std::optional<type_metric> named = type_metric::named(r.type, r.dims, o);
    ASSERT_TRUE(named.has_value());
    type_metric copy = *named;
    named.reset();
    EXPECT_EQ(metric_answers(copy.metric(), r.text).distances, want.distances);
  }
  EXPECT_FALSE(type_metric::named("VECTOR_QUAD", 2).has_value());
}

// Metrics of one type with other parameters, used in turn, each answer
// with its own: the component count read, the leading components measured,
// the sequence weight and the angle's zero check. The hooks' answers at
// each value are the expected ones.
TEST(TypeMetric, MetricsWithOtherParametersKeepTheirOwn) {
  const data_type& l2 = *find_data_type("VECTOR_L2");
  const data_type& dna = *find_data_type("DNA");
  const data_type& angular = *find_data_type("VECTOR_ANGULAR");
  type_metric two(l2, 2), three(l2, 3);
  type_metric::options first;
  first.leading = 1;
  type_metric lead1(l2, 3, first), all(l2, 3);
  type_metric::options cheap;
  cheap.dna_indel = 1;
  type_metric dna1(dna, 0, cheap), dna3(dna, 0);
  type_metric ang_all(angular, 2), ang_first(angular, 2, first);

  // The expected answers, from the hooks.
  const std::string numbers = "1 2 3 4 5 6 7 8 9 10 11 12";
  std::vector<std::string> want_read;
  {
    FILE* f = string_stream(numbers);
    for (long dims : {2, 3, 2, 3, 2}) {
      P_VOID d;
      long len;
      ASSERT_EQ(read_obj_func_float_vector(f, dims, d, len), 0);
      want_read.emplace_back((const char*)d, (size_t)len);
      free(d);
    }
    fclose(f);
  }
  float a[] = {0, 0, 0}, b[] = {3, 4, 12};
  restrict_dimension(1);
  float want_l2_lead1 = dist_func_L2_float_vector(a, 12, b, 12, -1);
  restrict_dimension(-1);
  float want_l2_all = dist_func_L2_float_vector(a, 12, b, 12, -1);
  ASSERT_NE(want_l2_lead1, want_l2_all);
  const char* s = "ARND";
  const char* u = "AR";
  setWeightInsDelDNA(1);
  float want_dna1 = dist_func_dna((void*)s, 5, (void*)u, 3, -1);
  setWeightInsDelDNA(3);
  float want_dna3 = dist_func_dna((void*)s, 5, (void*)u, 3, -1);
  ASSERT_NE(want_dna1, want_dna3);

  poisoned_hooks poison;
  FILE* f = string_stream(numbers);
  std::vector<std::string> got_read;
  for (const type_metric* m : {&two, &three, &two, &three, &two}) {
    P_VOID d;
    long len;
    ASSERT_EQ(m->metric().read(m->metric().param, f, d, len), 0);
    got_read.emplace_back((const char*)d, (size_t)len);
    free(d);
  }
  fclose(f);
  EXPECT_EQ(got_read, want_read);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(lead1.metric()(a, 12, b, 12), want_l2_lead1);
    EXPECT_EQ(all.metric()(a, 12, b, 12), want_l2_all);
    EXPECT_EQ(dna1.metric()(s, 5, u, 3), want_dna1);
    EXPECT_EQ(dna3.metric()(s, 5, u, 3), want_dna3);
  }
  // "0 1" has a nonzero component, but not among the first one: the angle
  // over the leading component alone has no direction to take.
  for (const type_metric* m : {&ang_all, &ang_first, &ang_all}) {
    FILE* in = string_stream("0 1\n");
    read_position pos;
    std::string fault;
    P_VOID d = nullptr;
    long len = 0;
    EXPECT_EQ(read_storable(m->metric(), in, d, len, "f", pos, fault), 0);
    free(d);
    fclose(in);
    EXPECT_EQ(fault.empty(), m == &ang_all) << fault;
  }
}

// The live hooks' metric calls the hooks of the moment, and the type of a
// metric is found through them for it.
TEST(TypeMetric, LiveHooksMetricFollowsTheHooks) {
  const hash_metric& live = live_hooks_metric();
  float a[] = {0, 0}, b[] = {3, 4};
  install_data_type(*find_data_type("VECTOR_L2"));
  EXPECT_EQ(live(a, 8, b, 8), 5.0f);
  EXPECT_EQ(data_type_of(live), find_data_type("VECTOR_L2"));
  install_data_type(*find_data_type("VECTOR_L1"));
  EXPECT_EQ(live(a, 8, b, 8), 7.0f);
  EXPECT_EQ(data_type_of(live), find_data_type("VECTOR_L1"));
  EXPECT_EQ(live.error_bound(8).rel, dist_error_float_vector(8).rel);
  dist_error_func = nullptr;
  EXPECT_EQ(live.error_bound(8).rel, dist_error_default(8).rel);
  hash_metric other;  // a metric of no built-in type
  other.distance = [](const void*, const void*, long, const void*, long,
                      T_DISTANCE) { return (T_DISTANCE)0; };
  EXPECT_EQ(data_type_of(other), nullptr);
}

}  // namespace
