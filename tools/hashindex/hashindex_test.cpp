// End-to-end tests of the hashindex program: every command on small data
// sets of each type, answers checked against brute force, and refusals
// checked by exit status and message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "datasets.h"
#include "test_util.h"
#include "user.h"

namespace {

using mhtest::dataset;

struct result {
  int status;
  std::string out, err;
};

// Runs the program with `args` (a shell word list) and collects its output.
result run(const std::string& args, const std::string& stdin_text = "") {
  mhtest::TempDir io;
  std::string in = io.file("in"), out = io.file("out"), err = io.file("err");
  mhtest::write_file(in, stdin_text);
  std::string cmd = std::string(HASHINDEX_BIN) + " " + args + " <" + in + " >" +
                    out + " 2>" + err;
  int st = system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, mhtest::read_file(out),
          mhtest::read_file(err)};
}

// The text form of an object, as the data files hold it.
std::string text_of(const dataset& d, const std::string& obj) {
  return mhtest::printed([&](FILE* f) {
    d.print((void*)obj.data(), (long)obj.size(), f, ' ', nullptr, 0, 0,
            nullptr);
  });
}

std::string file_of(const dataset& d, const std::vector<std::string>& objs) {
  std::string s;
  for (const std::string& o : objs) s += text_of(d, o) + "\n";
  return s;
}

// The objects as the program sees them: written in their text form and read
// back (vector components keep six decimals only).
std::vector<std::string> round_trip(const dataset& d,
                                    const std::vector<std::string>& objs) {
  FILE* f = mhtest::string_stream(file_of(d, objs));
  std::vector<std::string> out;
  P_VOID data;
  long len;
  while (d.read(f, d.dims, data, len) == 0) {
    out.emplace_back((const char*)data, (size_t)len);
    free(data);
  }
  fclose(f);
  EXPECT_EQ(out.size(), objs.size());
  return out;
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
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    EXPECT_NE(t2, std::string::npos) << line;
    m[std::stol(line.substr(0, t1))].push_back(
        line.substr(t1 + 1, t2 - t1 - 1));
  }
  return m;
}

struct Case {
  const char* type;
  const char* dims;
  dataset data;
  float rho;
  std::vector<float> radii;
  float mu;  // of the joins: 2 rho and eps, so that the window join is complete
};

// Letter sequences for the sequence distance: the words, spelt in 18 of its
// 23 letters. Over the whole alphabet the substitution costs break the
// triangle inequality (A-N 2 and N-H 1, but A-H 4), and the index's pruning
// then rightly misses answers; on these letters the distance is a metric.
dataset sequences(unsigned seed, int n) {
  static const char letters[] = "RDCQEGHILKMFPTWYVX";
  dataset d = mhtest::words(seed, n);
  d.name = "sequences";
  d.dist = dist_func_dna;
  for (std::string& o : d.objects)
    for (size_t i = 0; i + 1 < o.size(); i++)
      o[i] = letters[(unsigned char)o[i] % 18];
  return d;
}

Case make_case(int which) {
  switch (which) {
    case 0:
      return {"VECTOR_L2", "8",        mhtest::clustered_vectors(7, 408),
              2.0f,        {0, 5, 12}, 8};
    case 1:
      return {"TEXT", "0", mhtest::words(8, 408), 0.5f, {0, 1, 2}, 1};
    case 2:
      return {"URL",           "0", mhtest::url_sets(9, 408), 0.05f,
              {0, 0.3f, 0.6f}, 0.5f};
    case 3: {
      dataset d = mhtest::clustered_vectors(10, 408);
      d.dist = dist_func_L1_float_vector;
      return {"VECTOR_L1", "8", d, 5.0f, {0, 12, 30}, 20};
    }
    case 4: {
      dataset d = mhtest::words(11, 408);
      d.dist = dist_func_text_length;
      return {"TEXT_LENGTH", "0", d, 0.5f, {0, 1, 2}, 1};
    }
    default:
      return {"DNA", "0", sequences(12, 408), 3.0f, {0, 3, 6}, 6};
  }
}

class EndToEnd : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    c = make_case(GetParam());
    c.data.install();
    queries =
        round_trip(c.data, std::vector<std::string>(c.data.objects.end() - 8,
                                                    c.data.objects.end()));
    stored =
        round_trip(c.data, std::vector<std::string>(c.data.objects.begin(),
                                                    c.data.objects.end() - 8));
    mhtest::write_file(dir.file("data.txt"), file_of(c.data, stored));
    mhtest::write_file(dir.file("queries.txt"), file_of(c.data, queries));
    // Four pivots from the data, each ball cut at its median distance; two
    // levels of two partitions, as --functions 2,2 cuts them.
    std::vector<std::string> pivots;
    std::string cfg;
    for (int p = 0; p < 4; p++) {
      pivots.push_back(stored[(size_t)p * 37]);
      std::vector<float> ds;
      for (const std::string& o : stored)
        ds.push_back(c.data.distance(pivots.back(), o));
      std::nth_element(ds.begin(), ds.begin() + (long)ds.size() / 2, ds.end());
      cfg += "  <func>\n    type=VPS\n    refobj=" + std::to_string(p) +
             "\n    dm=" + fmt(ds[ds.size() / 2]) + "\n  </func>\n";
    }
    mhtest::write_file(dir.file("p.ref"), file_of(c.data, pivots));
    mhtest::write_file(dir.file("p.cfg"), cfg);
  }
  std::string build_args(const std::string& name,
                         const std::string& extra = "") {
    return "build " + dir.file(name) + " --type " + c.type + " --dims " +
           c.dims + " --data " + dir.file("data.txt") + " --ref " +
           dir.file("p.ref") + " --cfg " + dir.file("p.cfg") +
           " --functions 2,2 --rho " + fmt(c.rho) + " --page-size 1024 " +
           extra;
  }
  // Checks `range` output against brute force over `objs`.
  void check_range(const std::string& index,
                   const std::vector<std::string>& objs,
                   const std::string& method = "exact") {
    for (float r : c.radii) {
      result res = run("range " + dir.file(index) + " --radius " + fmt(r) +
                       " --method " + method + " " + dir.file("queries.txt"));
      ASSERT_EQ(res.status, 0) << res.err;
      auto got = distances_by_query(res.out);
      for (size_t q = 0; q < queries.size(); q++) {
        std::vector<float> want;
        for (const std::string& o : objs) {
          float d = c.data.distance(queries[q], o);
          if (d <= r) want.push_back(d);
        }
        std::sort(want.begin(), want.end());
        std::vector<std::string> want_text;
        for (float d : want) want_text.push_back(fmt(d));
        EXPECT_EQ(got[(long)q], want_text)
            << c.type << " r " << r << " q " << q;
      }
    }
  }
  void check_knn(const std::string& index,
                 const std::vector<std::string>& objs) {
    for (long k : {1L, 7L}) {
      result res =
          run("knn " + dir.file(index) + " -k " + std::to_string(k) + " -",
              mhtest::read_file(dir.file("queries.txt")));
      ASSERT_EQ(res.status, 0) << res.err;
      auto got = distances_by_query(res.out);
      for (size_t q = 0; q < queries.size(); q++) {
        std::vector<float> all;
        for (const std::string& o : objs)
          all.push_back(c.data.distance(queries[q], o));
        std::sort(all.begin(), all.end());
        std::vector<std::string> want;
        for (long i = 0; i < k; i++) want.push_back(fmt(all[(size_t)i]));
        EXPECT_EQ(got[(long)q], want) << c.type << " k " << k << " q " << q;
      }
    }
  }

  Case c;
  std::vector<std::string> stored, queries;
  mhtest::TempDir dir;
};

TEST_P(EndToEnd, BuildQueryChangeAndCompareWithBruteForce) {
  result b = run(build_args("ix", "--eps 0.5"));
  ASSERT_EQ(b.status, 0) << b.err;
  check_range("ix", stored);
  check_knn("ix", stored);

  // Delete the first half, insert the queries: answers follow the changes.
  std::vector<std::string> half(stored.begin(), stored.begin() + 200);
  mhtest::write_file(dir.file("half.txt"), file_of(c.data, half));
  result d = run("delete " + dir.file("ix") + " " + dir.file("half.txt"));
  ASSERT_EQ(d.status, 0) << d.err;
  result i = run("insert " + dir.file("ix") + " " + dir.file("queries.txt"));
  ASSERT_EQ(i.status, 0) << i.err;
  std::vector<std::string> now(stored.begin() + 200, stored.end());
  now.insert(now.end(), queries.begin(), queries.end());
  check_range("ix", now);
  check_knn("ix", now);

  result info = run("info " + dir.file("ix") + " --deep");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Total number of objects in structure"),
            std::string::npos);
  EXPECT_NE(info.out.find("Reference objects:"), std::string::npos);
}

// Without overloading (eps 0) every object is stored once, so the page scan
// reports the same answers as the exact search.
TEST_P(EndToEnd, PageScanOfAnIndexWithoutOverloading) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  check_range("ix", stored, "sequential");
}

TEST_P(EndToEnd, SequentialStructureAnswersAlike) {
  result b = run("build " + dir.file("seq") + " --type " + c.type + " --dims " +
                 c.dims + " --data " + dir.file("data.txt") + " --sequential");
  ASSERT_EQ(b.status, 0) << b.err;
  check_range("seq", stored);
  check_knn("seq", stored);
  result j = run("join " + dir.file("seq") + " --mu 1 --method range");
  EXPECT_EQ(j.status, 1);
  EXPECT_NE(j.err.find("sequential structure"), std::string::npos);
}

// The pairs a join printed, "obj1\tobj2" per line; the library's progress
// shares standard output but holds no tab.
std::vector<std::pair<std::string, std::string>> printed_pairs(
    const std::string& out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return pairs;
}

std::vector<std::pair<std::string, std::string>> unordered_pairs(
    std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& p : pairs)
    if (p.second < p.first) std::swap(p.first, p.second);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Self-joins by window and by range, and the join of two indexes built with
// the same reference objects and levels, against a nested loop over the
// objects as the program reads them.
TEST_P(EndToEnd, JoinsMatchANestedLoop) {
  const float mu = c.mu;
  auto build = [&](const std::string& name, const std::string& data) {
    return run("build " + dir.file(name) + " --type " + c.type + " --dims " +
               c.dims + " --data " + data + " --ref " + dir.file("p.ref") +
               " --cfg " + dir.file("p.cfg") + " --functions 2,2 --rho " +
               fmt(mu / 2) + " --eps " + fmt(mu) + " --page-size 1024");
  };
  std::vector<std::string> texts;
  for (const std::string& o : stored) texts.push_back(text_of(c.data, o));
  // The nested loop over objects first..last of `stored` against
  // other_first..other_last (self: i < j).
  auto nested = [&](float within, size_t first, size_t last, size_t other_first,
                    size_t other_last, bool self) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = first; i < last; i++)
      for (size_t j = self ? i + 1 : other_first; j < other_last; j++)
        if (c.data.distance(stored[i], stored[j]) <= within)
          out.emplace_back(texts[i], texts[j]);
    return out;
  };
  const size_t n = stored.size();

  ASSERT_EQ(build("jx", dir.file("data.txt")).status, 0);
  auto want = unordered_pairs(nested(mu, 0, n, 0, n, true));
  ASSERT_GT(want.size(), 20u) << c.type;
  for (const char* method : {"window", "range"}) {
    result j = run("join " + dir.file("jx") + " --mu " + fmt(mu) +
                   " --method " + method);
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(unordered_pairs(printed_pairs(j.out)), want)
        << c.type << " " << method;
  }
  // Beyond the window join's conditions the range join still finds every
  // pair: on the index built without overloading, at 1.5 times the
  // threshold.
  ASSERT_EQ(run(build_args("ix")).status, 0);
  result r = run("join " + dir.file("ix") + " --mu " + fmt(1.5f * mu) +
                 " --method range --distances");
  ASSERT_EQ(r.status, 0) << r.err;
  auto wide = printed_pairs(r.out);
  for (auto& p : wide) p.second = p.second.substr(0, p.second.find('\t'));
  EXPECT_EQ(unordered_pairs(wide),
            unordered_pairs(nested(1.5f * mu, 0, n, 0, n, true)))
      << c.type;

  // Two indexes sharing the middle third of the objects.
  std::vector<std::string> r0(stored.begin(), stored.begin() + 2 * n / 3);
  std::vector<std::string> r1(stored.begin() + n / 3, stored.end());
  mhtest::write_file(dir.file("r0.txt"), file_of(c.data, r0));
  mhtest::write_file(dir.file("r1.txt"), file_of(c.data, r1));
  ASSERT_EQ(build("ja", dir.file("r0.txt")).status, 0);
  ASSERT_EQ(build("jb", dir.file("r1.txt")).status, 0);
  auto cross = nested(mu, 0, 2 * n / 3, n / 3, n, false);
  std::sort(cross.begin(), cross.end());
  result x = run("join " + dir.file("ja") + " --mu " + fmt(mu) + " --with " +
                 dir.file("jb"));
  ASSERT_EQ(x.status, 0) << x.err;
  auto got = printed_pairs(x.out);  // the object of the first index first
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, cross) << c.type;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EndToEnd, testing::Range(0, 6));

class Refusals : public EndToEnd {};

TEST_P(Refusals, BadInputIsRefusedWithItsStatus) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  mhtest::write_file(dir.file("words.txt"), "alpha\nbeta\n");
  std::string good = mhtest::read_file(dir.file("ix.1.idx"));
  mhtest::write_file(dir.file("cut.1.idx"), good.substr(0, good.size() / 2));
  std::string conf = mhtest::read_file(dir.file("ix.conf"));
  mhtest::write_file(dir.file("cut.conf"), conf);
  std::filesystem::copy_file(dir.file("ix.1.db"), dir.file("cut.1.db"));
  // The same index with its data file cut to its header page.
  mhtest::write_file(dir.file("cutdb.conf"), conf);
  std::filesystem::copy_file(dir.file("ix.1.idx"), dir.file("cutdb.1.idx"));
  mhtest::write_file(dir.file("cutdb.1.db"),
                     mhtest::read_file(dir.file("ix.1.db")).substr(0, 1024));
  // The same design with another rho, and data whose last vector is cut.
  ASSERT_EQ(
      run("build " + dir.file("rho3") + " --type VECTOR_L2 --dims 8 --data " +
          dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
          dir.file("p.cfg") + " --functions 2,2 --rho 3 --page-size 1024")
          .status,
      0);
  mhtest::write_file(dir.file("short.txt"),
                     mhtest::read_file(dir.file("data.txt")) + "1 2 3\n");
  std::string wide;
  for (int i = 0; i < 100; i++) wide += "1.5 ";
  mhtest::write_file(dir.file("wide.txt"), wide + "\n");
  const std::string from_data = " --data " + dir.file("data.txt") + " --ref " +
                                dir.file("p.ref") + " --cfg " +
                                dir.file("p.cfg");

  struct {
    std::string args;
    int status;
    const char* message;
  } rows[] = {
      {"", 1, "subcommand"},
      {"frobnicate x", 1, "unknown command \"frobnicate\""},
      {"build " + dir.file("n") +
           " --type QUAD --data x --ref y --cfg z --rho 1",
       1, "unknown data type"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --rho 1",
       1, "--dims"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("missing.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --rho 1",
       2, "missing.txt: cannot be read"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("words.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --rho 1",
       2, "expected 8 numbers"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.path() + " --rho 1",
       2, "is a directory"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --functions 3,3 --rho 1",
       1, "more ball partitions"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --functions 2, --rho 1",
       1, "--functions expects positive numbers separated by commas"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --rho -1",
       1, "0 or more"},
      {build_args("ix"), 2, "exists already"},
      {"range " + dir.file("nothere") + " --radius 1 -", 2, "no index"},
      {"range " + dir.file("ix") + " --radius -1 -", 1, "0 or more"},
      {"range " + dir.file("ix") + " --radius 1 " + dir.file("words.txt"), 2,
       "expected 8 numbers"},
      {"range " + dir.file("ix") + " --radius abc -", 1,
       "Could not convert: --radius = abc"},
      {"range " + dir.file("ix") + " --radius 1 " + dir.file("none.txt"), 2,
       "none.txt: cannot be read"},
      {"knn " + dir.file("ix") + " -k x -", 1, "Could not convert: -k = x"},
      {"join " + dir.file("ix") + " --mu nan --method range", 1,
       "--mu must be 0 or more, found nan"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") + " --cfg " +
           dir.file("p.cfg") + " --rho 1 --page-size 100",
       1, "not in range 256"},
      {"knn " + dir.file("ix") + " -k 0 -", 1, "-k must be 1 or more"},
      {"knn " + dir.file("ix") + " -k -3 -", 1, "-k must be 1 or more"},
      {"knn " + dir.file("cut") + " -k 1 -", 2, "damaged or not an index"},
      {"join " + dir.file("ix") + " --mu 1", 1, "use --method range"},
      {"insert " + dir.file("ix") + " " + dir.file("words.txt"), 2,
       "expected 8 numbers"},
      // A component count that does not match the file's.
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 4" + from_data +
           " --rho 1",
       2, "expected 4 numbers as object 0, found more on the line"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("short.txt") + " --sequential",
       2, "expected 8 numbers as object 400, found fewer before the end"},
      {"build " + dir.file("no/such/n") + " --type VECTOR_L2 --dims 8" +
           from_data + " --rho 1",
       2, "no/such/n.1.db: cannot be created"},
      {"build " + dir.path() + "/ --type VECTOR_L2 --dims 8" + from_data +
           " --rho 1",
       1, "expected a name for the index"},
      // 1e39 is beyond a float: it would be written as inf and never read.
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8" + from_data +
           " --rho 1e39",
       1, "must be finite"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 100 --data " +
           dir.file("wide.txt") + " --sequential --page-size 256",
       2, "a page of 256 bytes cannot hold an object of 400 bytes"},
      {"join " + dir.file("ix") + " --mu 0 --with " + dir.file("rho3"), 1,
       "same reference objects, levels and rho"},
      {"knn " + dir.file("cutdb") + " -k 1 " + dir.file("queries.txt"), 2,
       "the data file is cut short"},
      // Files that open but cannot be read (/proc/self/mem fails with EIO
      // at offset 0, even for root) are no empty data sets.
      {"build " + dir.file("n") +
           " --type VECTOR_L2 --dims 8 --data /proc/self/mem --sequential",
       2, "/proc/self/mem: cannot be read"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref /proc/self/mem --cfg " +
           dir.file("p.cfg") + " --rho 1",
       2, "/proc/self/mem: cannot be read"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
           dir.file("data.txt") + " --ref " + dir.file("p.ref") +
           " --cfg /proc/self/mem --rho 1",
       2, "/proc/self/mem: cannot be read"},
      {"range " + dir.file("ix") + " --radius 1 /proc/self/mem", 2,
       "/proc/self/mem: cannot be read"},
      {"insert " + dir.file("ix") + " /proc/self/mem", 2,
       "/proc/self/mem: cannot be read"},
      {"info " + dir.file("mem"), 2, "mem.conf: cannot be read"},
  };
  std::filesystem::create_symlink("/proc/self/mem", dir.file("mem.conf"));
  for (auto& row : rows) {
    result r = run(row.args);
    EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.args << "\n"
                                                          << r.err;
  }
  // No refusal changed the index or left files behind.
  EXPECT_EQ(mhtest::read_file(dir.file("ix.1.idx")), good);
  EXPECT_EQ(mhtest::read_file(dir.file("ix.conf")), conf);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ix.2.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("n.conf")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("n.1.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.conf"));
}

// Only INDEX.conf makes an index: the files an interrupted build left behind
// do not stop the next build of that name.
TEST_P(Refusals, ABuildRerunsOverTheLeftoversOfAnInterruptedOne) {
  mhtest::write_file(dir.file("ix.1.db"), "torn");
  result b = run(build_args("ix"));
  ASSERT_EQ(b.status, 0) << b.err;
  check_range("ix", stored);
}

TEST_P(Refusals, AnswersThatCannotBeWrittenAreAFailure) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  std::string err = dir.file("err");
  std::string cmd = std::string(HASHINDEX_BIN) + " range " + dir.file("ix") +
                    " --radius 100 " + dir.file("queries.txt") +
                    " >/dev/full 2>" + err;
  int st = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(mhtest::read_file(err).find("cannot write the output"),
            std::string::npos);
}

TEST_P(Refusals, AFailedInsertLeavesTheIndexAsItWas) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  std::string conf = mhtest::read_file(dir.file("ix.conf"));
  // Good objects first, then one the type cannot read.
  mhtest::write_file(dir.file("mixed.txt"),
                     mhtest::read_file(dir.file("queries.txt")) + "oops\n");
  result r = run("insert " + dir.file("ix") + " " + dir.file("mixed.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(mhtest::read_file(dir.file("ix.conf")), conf);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ix.2.db")));
  check_range("ix", stored);  // the queries were not stored
}

// The sequence distance ends the process on a letter outside its alphabet;
// data and queries holding one are refused as bad data instead.
// Every command's own help tells of the program's --stats, which a user
// reading only "hashindex range --help" would otherwise never see.
TEST(Help, EveryCommandsHelpNamesStats) {
  for (const char* cmd :
       {"build", "insert", "delete", "range", "knn", "join", "info"}) {
    result r = run(std::string(cmd) + " --help");
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd;
    EXPECT_NE(r.out.find("--stats"), std::string::npos) << cmd << "\n" << r.out;
  }
}

TEST(SequenceRefusals, LettersOutsideTheAlphabetAreBadData) {
  mhtest::TempDir dir;
  mhtest::write_file(dir.file("seq.txt"), "ACD\nRRT\n");
  mhtest::write_file(dir.file("bad.txt"), "ACD\nAJ\n");
  ASSERT_EQ(run("build " + dir.file("s") + " --type DNA --data " +
                dir.file("seq.txt") + " --sequential")
                .status,
            0);
  struct {
    std::string args, input;
    const char* message;
  } rows[] = {
      {"knn " + dir.file("s") + " -k 1 -", "acd\n",
       "-: expected the letters ARNDCQEGHILKMFPSTWYVXZB in object 0, found "
       "'a'"},
      {"insert " + dir.file("s") + " " + dir.file("bad.txt"), "",
       "in object 1, found 'J'"},
      {"build " + dir.file("t") + " --type DNA --data " + dir.file("bad.txt") +
           " --sequential",
       "", "in object 1, found 'J'"},
  };
  for (auto& row : rows) {
    result r = run(row.args, row.input);
    EXPECT_EQ(r.status, 2) << row.args << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("t.conf")));
  result k = run("knn " + dir.file("s") + " -k 1 -", "ACE\n");
  EXPECT_EQ(k.out, "0\t1.000000\tACD\n") << k.err;
}

// The refusals need one data type only: the vectors, whose reader is strict.
INSTANTIATE_TEST_SUITE_P(Vectors, Refusals, testing::Values(0));

}  // namespace
