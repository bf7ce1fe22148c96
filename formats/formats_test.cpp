// End-to-end tests of --format: indexes built, changed and queried from
// fvecs, npy and HDF5 files answer as brute force over the same vectors,
// and a build from a bad file fails with status 2 and leaves no index.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "answer_lines.h"
#include "data_types.h"
#include "run_program.h"
#include "test_util.h"
#include "user.h"
#include "vector_files.h"

namespace {

using mhtest::rows;

using result = mhtest::program_result;

result run(const std::string& args) {
  return mhtest::run_program(HASHINDEX_BIN, args);
}

std::string fmt(float x) {
  char b[64];
  snprintf(b, sizeof b, "%f", (double)x);
  return b;
}

// Query number -> the distances of its answer lines, in printed order.
std::map<long, std::vector<std::string>> distances_by_query(
    const std::string& out) {
  std::map<long, std::vector<std::string>> m;
  for (const mhtest::answer_line& l : mhtest::answer_lines(out))
    m[l.query].push_back(l.distance);
  return m;
}

// Clustered vectors in float precision, kept as doubles for the writers.
rows clustered(unsigned seed, int n, int dims) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(-50, 50);
  std::normal_distribution<float> noise(0, 3);
  rows centres(6, std::vector<double>((size_t)dims));
  for (auto& c : centres)
    for (double& x : c) x = centre(rng);
  rows r;
  for (int i = 0; i < n; i++) {
    std::vector<double> v((size_t)dims);
    for (int k = 0; k < dims; k++)
      v[(size_t)k] =
          (double)(float)(centres[(size_t)i % 6][(size_t)k] + noise(rng));
    r.push_back(v);
  }
  return r;
}

rows slice(const rows& r, size_t from, size_t to) {
  return rows(r.begin() + (long)from, r.begin() + (long)to);
}

class Formats : public testing::TestWithParam<const char*> {
 protected:
  static const int kDims = 6;
  void SetUp() override {
    type = find_data_type(GetParam());
    ASSERT_NE(type, nullptr);
    install_data_type(*type);
    data = clustered(3, 300, kDims);
    queries = clustered(4, 12, kDims);
    distance =
        type->dist == dist_func_L2_float_vector ? "euclidean" : "angular";
  }
  float dist(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<float> x(a.begin(), a.end()), y(b.begin(), b.end());
    return type->dist(x.data(), 4 * kDims, y.data(), 4 * kDims,
                      UNUSED_DISTANCE);
  }
  std::string index_args(const std::string& name) {
    return dir.file(name) + " --type " + type->name + " --dims " +
           std::to_string(kDims);
  }
  // The k-NN and range answers for the HDF5 file's "test" queries against
  // brute force over `objs`.
  void check_answers(const std::string& index, const std::string& h5,
                     const rows& objs) {
    std::vector<std::vector<float>> all(queries.size());
    for (size_t q = 0; q < queries.size(); q++) {
      for (const auto& o : objs) all[q].push_back(dist(queries[q], o));
      std::sort(all[q].begin(), all[q].end());
    }
    for (long k : {1L, 5L}) {
      result r = run("knn " + dir.file(index) + " -k " + std::to_string(k) +
                     " --format hdf5 " + h5);
      ASSERT_EQ(r.status, 0) << r.err;
      auto got = distances_by_query(r.out);
      for (size_t q = 0; q < queries.size(); q++) {
        std::vector<std::string> want;
        for (long i = 0; i < k; i++) want.push_back(fmt(all[q][(size_t)i]));
        EXPECT_EQ(got[(long)q], want) << index << " k " << k << " q " << q;
      }
    }
    // The radius of the fifth neighbour of query 0, and half of it.
    for (float radius : {all[0][4], all[0][4] / 2}) {
      result r = run("range " + dir.file(index) + " --radius " + fmt(radius) +
                     " --format hdf5 " + h5 + ":test");
      ASSERT_EQ(r.status, 0) << r.err;
      auto got = distances_by_query(r.out);
      for (size_t q = 0; q < queries.size(); q++) {
        std::vector<std::string> want;
        for (float d : all[q])
          if (d <= std::stof(fmt(radius))) want.push_back(fmt(d));
        EXPECT_EQ(got[(long)q], want) << index << " r " << radius << " q " << q;
      }
    }
  }
  // The files the index `name` left in the directory.
  std::set<std::string> files_of(const std::string& name) {
    std::set<std::string> s;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string f = e.path().filename().string();
      if (f.compare(0, name.size() + 1, name + ".") == 0) s.insert(f);
    }
    return s;
  }

  const data_type* type = nullptr;
  rows data, queries;
  std::string distance;
  mhtest::TempDir dir;
};

TEST_P(Formats, IndexesFromEachFormatAnswerAsBruteForce) {
  std::string h5 = dir.file("ann.hdf5");
  mhtest::write_hdf5(
      h5,
      {{"train", data, true}, {"test", queries}, {"head", slice(data, 0, 100)}},
      distance);
  mhtest::write_file(dir.file("a.fvecs"),
                     mhtest::vecs_bytes(slice(data, 0, 200), 'f'));
  mhtest::write_file(dir.file("b.npy"),
                     mhtest::npy_bytes(slice(data, 200, 300), "<f8", 2));
  mhtest::write_file(dir.file("all.npy"), mhtest::npy_bytes(data, "<f4"));

  // From HDF5 "train" with the automatic design, and from npy by hand
  // (the sequential structure, its --dims left to the file).
  result b =
      run("build " + index_args("h") +
          " --format hdf5 --auto --for-k 5 --page-size 1024 --data " + h5);
  ASSERT_EQ(b.status, 0) << b.err;
  check_answers("h", h5, data);
  b = run("build " + dir.file("s") + " --type " + type->name +
          " --format npy --sequential --data " + dir.file("all.npy"));
  ASSERT_EQ(b.status, 0) << b.err;
  check_answers("s", h5, data);

  // Built from fvecs with the design of the first, grown from npy, then
  // shrunk by the HDF5 dataset "head".
  b = run("build " + index_args("f") + " --format fvecs --design " +
          dir.file("h") + " --page-size 1024 --data " + dir.file("a.fvecs"));
  ASSERT_EQ(b.status, 0) << b.err;
  check_answers("f", h5, slice(data, 0, 200));
  b = run("insert " + dir.file("f") + " --format npy " + dir.file("b.npy"));
  ASSERT_EQ(b.status, 0) << b.err;
  check_answers("f", h5, data);
  b = run("delete " + dir.file("f") + " --format hdf5 " + h5 + ":head");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");  // every object was found
  check_answers("f", h5, slice(data, 100, 300));
}

TEST_P(Formats, AFailedBuildLeavesNoIndex) {
  rows with_zero = data;
  with_zero[250] = std::vector<double>(kDims, 0.0);
  std::string fv = mhtest::vecs_bytes(data, 'f');
  std::string other = distance == "euclidean" ? "angular" : "euclidean";
  struct {
    const char* what;
    const char* format;
    std::string bytes;  // empty: an HDF5 file
    std::vector<mhtest::h5_set> sets;
    std::string attr;
    std::string message;  // after the file's name
  } cases[] = {
      {"fvecs cut short",
       "fvecs",
       fv.substr(0, fv.size() - 5),
       {},
       "",
       ": vector 299: the file ends inside the vector (19 of 24 bytes)"},
      {"npy of 5-component rows",
       "npy",
       mhtest::npy_bytes(clustered(1, 9, kDims - 1), "<f4"),
       {},
       "",
       ": expected 6 components (--dims), found rows of 5"},
      {"npy cut short",
       "npy",
       mhtest::npy_bytes(data, "<f4").substr(0, 128 + 4 * kDims * 150 + 2),
       {},
       "",
       ": vector 150: the file ends inside the vector"},
      {"another distance",
       "hdf5",
       "",
       {{"train", data}},
       other,
       ": its distance is \"" + other + "\""},
      {"float64 beyond float",
       "hdf5",
       "",
       {{"train",
         [&] {
           rows r = data;
           r[280][2] = 1e300;
           return r;
         }(),
         true}},
       distance,
       ":train: vector 280: expected numbers that a float can hold"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string path = dir.file("bad" + std::to_string(n));
    if (c.bytes.empty())
      mhtest::write_hdf5(path, c.sets, c.attr);
    else
      mhtest::write_file(path, c.bytes);
    for (const char* mode : {"--sequential", "--auto"}) {
      std::string name = "ix" + std::to_string(n++);
      result r = run("build " + index_args(name) + " " + mode + " --format " +
                     c.format + " --data " + path);
      EXPECT_EQ(r.status, 2) << c.what << " " << mode;
      EXPECT_EQ(r.err.substr(0, 11 + path.size() + c.message.size()),
                "hashindex: " + path + c.message)
          << c.what << " " << mode;
      // The lock file stays, as after any failed build; nothing else does.
      std::set<std::string> left = files_of(name);
      left.erase(name + ".lock");
      EXPECT_EQ(left, std::set<std::string>()) << c.what << " " << mode;
    }
  }
  // The angular type refuses the zero vector, the others store it.
  mhtest::write_hdf5(dir.file("zero.h5"), {{"train", with_zero}}, distance);
  result r = run("build " + index_args("z") +
                 " --sequential --format hdf5 --data " + dir.file("zero.h5"));
  if (type->dist == dist_func_angular_float_vector) {
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(":train: expected a vector with a nonzero component "
                         "as object 250"),
              std::string::npos)
        << r.err;
    std::set<std::string> left = files_of("z");
    left.erase("z.lock");
    EXPECT_EQ(left, std::set<std::string>());
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Formats,
                         testing::Values("VECTOR_L2", "VECTOR_ANGULAR"));

}  // namespace
