// End-to-end tests of the hashindex program: every command on small data
// sets of each type, answers checked against brute force, and refusals
// checked by exit status and message.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HBSplit.h"
#include "HBucket.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HSplit.h"
#include "answer_lines.h"
#include "data_types.h"
#include "datasets.h"
#include "run_program.h"
#include "test_util.h"
#include "user.h"

namespace {

using mhtest::dataset;

using result = mhtest::program_result;

// The settings of an index as written before checksum files existed (and
// so before the settings file's own checksum line).
std::string without_checksums(std::string conf) {
  size_t at = conf.find("checksums=yes\n");
  if (at != std::string::npos) conf.erase(at, 14);
  at = conf.find("\nchecksum=");
  if (at != std::string::npos) conf.erase(at + 1);
  return conf;
}

// Runs the program with `args` (a shell word list) and collects its output.
result run(const std::string& args, const std::string& stdin_text = "") {
  return mhtest::run_program(HASHINDEX_BIN, args, stdin_text);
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

using mhtest::answer_line;
using mhtest::answer_lines;

// Query number -> the distances of its answer lines, in printed order.
std::map<long, std::vector<std::string>> distances_by_query(
    const std::string& out) {
  std::map<long, std::vector<std::string>> m;
  for (const answer_line& a : answer_lines(out))
    m[a.query].push_back(a.distance);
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

// range and knn print the same bytes on any number of threads, in the
// input's order across the chunks the queries are read in (4 096), with the
// journal's overlay searched too; the answers are brute force's and the
// distance counts of --stats the same. A query the reader refuses ends the
// command after the answers of every query before it, at any count.
TEST_P(EndToEnd, ThreadCountsPrintTheSameBytes) {
  ASSERT_EQ(run(build_args("ix", "--eps 0.5")).status, 0);
  std::vector<std::string> gone(stored.begin(), stored.begin() + 30);
  mhtest::write_file(dir.file("gone.txt"), file_of(c.data, gone));
  ASSERT_EQ(run("delete " + dir.file("ix") + " " + dir.file("gone.txt")).status,
            0);
  ASSERT_EQ(
      run("insert " + dir.file("ix") + " " + dir.file("queries.txt")).status,
      0);
  std::vector<std::string> now(stored.begin() + 30, stored.end());
  now.insert(now.end(), queries.begin(), queries.end());
  // 514 rounds of the 8 queries: 4 112, past the first chunk (for a
  // vector and a text type; the others' printing with 80).
  const long rounds = GetParam() <= 1 ? 514 : 10, last = rounds * 8 - 1;
  std::string many;
  for (long i = 0; i < rounds; i++) many += file_of(c.data, queries);
  mhtest::write_file(dir.file("many.txt"), many);
  const float r = c.radii[1];
  const std::string ix = dir.file("ix"), qs = dir.file("many.txt");
  struct row {
    std::string args;
    long k;  // 0: a range query of radius r
  } rows[] = {{"range " + ix + " --radius " + fmt(r) + " " + qs, 0},
              {"knn " + ix + " -k 7 " + qs, 7}};
  auto distance_lines = [](const std::string& err) {
    std::string out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
      if (line.find("istance computations") != std::string::npos)
        out += line.substr(0, line.find(" (")) + "\n";
    return out;
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.args);
    result one = run(w.args + " --threads 1");
    ASSERT_EQ(one.status, 0) << one.err;
    // Brute force, for the queries on both sides of the chunks' border.
    auto got = distances_by_query(one.out);
    for (long q : {0L, 5L, last - 16, last - 15, last}) {
      const std::string& query = queries[(size_t)q % queries.size()];
      std::vector<float> all;
      for (const std::string& o : now) all.push_back(c.data.distance(query, o));
      std::sort(all.begin(), all.end());
      std::vector<std::string> want;
      for (size_t i = 0; i < all.size(); i++)
        if (w.k > 0 ? (long)i < w.k : all[i] <= r) want.push_back(fmt(all[i]));
      EXPECT_EQ(got[q], want) << "query " << q;
    }
    EXPECT_EQ(got.rbegin()->first, last);
    result stats_one = run(w.args + " --threads 1 --stats");
    ASSERT_EQ(stats_one.status, 0) << stats_one.err;
    EXPECT_NE(distance_lines(stats_one.err), "");
    result three = run(w.args + " --threads 3");
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_TRUE(three.out == one.out) << "3 threads";
    EXPECT_EQ(three.err, one.err);
    result sixteen = run(w.args + " --stats --threads 16");
    ASSERT_EQ(sixteen.status, 0) << sixteen.err;
    EXPECT_TRUE(sixteen.out == one.out) << "16 threads";
    EXPECT_EQ(distance_lines(sixteen.err), distance_lines(stats_one.err));
  }
  if (GetParam() != 0) return;
  // A vector of too few components as query 4 100, in the second chunk.
  std::string bad = many;
  size_t at = 0;
  for (int line = 0; line < 4100; line++) at = bad.find('\n', at) + 1;
  bad.insert(at, "1 2 3\n");
  mhtest::write_file(dir.file("bad.txt"), bad);
  for (const char* cmd : {"knn -k 3", "range --radius 5"}) {
    std::string args = std::string(cmd).replace(std::string(cmd).find(' '), 1,
                                                " " + ix + " ") +
                       " " + dir.file("bad.txt");
    result one = run(args + " --threads 1");
    EXPECT_NE(one.status, 0) << args;
    EXPECT_NE(one.err, "");
    auto got = distances_by_query(one.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.rbegin()->first, 4099L) << args;
    for (const char* t : {"3", "16"}) {
      result r2 = run(args + " --threads " + t);
      EXPECT_EQ(r2.status, one.status) << t;
      EXPECT_TRUE(r2.out == one.out) << t;
      EXPECT_EQ(r2.err, one.err) << t;
    }
  }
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

// The value of `key=` in a design settings file.
std::string design_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      return line.substr(key.size() + 1);
  return "";
}

// An index that designs itself answers exactly, on every type; its design
// files rebuild the same index byte for byte, and the same seed repeats the
// design.
TEST_P(EndToEnd, AutomaticDesignsAnswerExactlyAndRebuildAlike) {
  std::string common = " --type " + std::string(c.type) + " --dims " + c.dims +
                       " --data " + dir.file("data.txt");
  result b =
      run("build " + dir.file("ax") + common +
          " --auto --seed 5 --page-size 1024 --plot " + dir.file("ax.svg"));
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("design: "), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("seed 5"), std::string::npos) << b.err;
  std::string svg = mhtest::read_file(dir.file("ax.svg"));
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  check_range("ax", stored);
  check_knn("ax", stored);

  // The files beside it: the same index through --ref/--cfg and --design.
  std::string settings = mhtest::read_file(dir.file("ax.design"));
  ASSERT_NE(design_value(settings, "levels"), "") << settings;
  result h = run("build " + dir.file("hx") + common + " --ref " +
                 dir.file("ax.ref") + " --cfg " + dir.file("ax.cfg") +
                 " --functions " + design_value(settings, "levels") +
                 " --rho " + design_value(settings, "rho") + " --eps " +
                 design_value(settings, "eps") + " --page-size 1024");
  ASSERT_EQ(h.status, 0) << h.err;
  result d = run("build " + dir.file("dx") + common + " --design " +
                 dir.file("ax") + " --page-size 1024");
  ASSERT_EQ(d.status, 0) << d.err;
  for (const char* name : {"hx", "dx"}) {
    EXPECT_EQ(mhtest::read_file(dir.file(std::string(name) + ".1.idx")),
              mhtest::read_file(dir.file("ax.1.idx")))
        << c.type << " " << name;
    EXPECT_EQ(mhtest::read_file(dir.file(std::string(name) + ".1.db")),
              mhtest::read_file(dir.file("ax.1.db")))
        << c.type << " " << name;
  }

  // `design` with the same seed writes the same files; another seed may
  // choose other pivots but says which seed it used.
  result again = run("design " + dir.file("again") + common + " --seed 5");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(mhtest::read_file(dir.file("again.ref")),
            mhtest::read_file(dir.file("ax.ref")));
  EXPECT_EQ(mhtest::read_file(dir.file("again.cfg")),
            mhtest::read_file(dir.file("ax.cfg")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("again.conf")));

  // info shows the design report.
  result info = run("info " + dir.file("ax"));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("expected distances per query"), std::string::npos)
      << info.out;
}

// A design for joins within mu admits the window join, and its pairs are
// those of a nested loop.
TEST_P(EndToEnd, DesignsForJoinsAdmitTheWindowJoin) {
  std::string common = " --type " + std::string(c.type) + " --dims " + c.dims +
                       " --data " + dir.file("data.txt");
  result b = run("build " + dir.file("jx") + common + " --auto --for-mu " +
                 fmt(c.mu) + " --page-size 1024");
  ASSERT_EQ(b.status, 0) << b.err;
  std::string settings = mhtest::read_file(dir.file("jx.design"));
  EXPECT_GE(2 * std::stof(design_value(settings, "rho")), c.mu) << settings;
  EXPECT_GE(std::stof(design_value(settings, "eps")), c.mu) << settings;
  result j = run("join " + dir.file("jx") + " --mu " + fmt(c.mu));
  ASSERT_EQ(j.status, 0) << j.err;
  std::vector<std::pair<std::string, std::string>> want;
  for (size_t i = 0; i < stored.size(); i++)
    for (size_t k = i + 1; k < stored.size(); k++)
      if (c.data.distance(stored[i], stored[k]) <= c.mu)
        want.emplace_back(text_of(c.data, stored[i]),
                          text_of(c.data, stored[k]));
  EXPECT_EQ(unordered_pairs(printed_pairs(j.out)), unordered_pairs(want))
      << c.type;
}

// Designs for k-NN queries and for a radius answer exactly too, and a hand
// design that sends every object to the exclusion bucket is warned about.
TEST_P(EndToEnd, QueryTargetsAndTheWarningForADegenerateHandDesign) {
  std::string common = " --type " + std::string(c.type) + " --dims " + c.dims +
                       " --data " + dir.file("data.txt");
  result k = run("build " + dir.file("kx") + common + " --auto --for-k 7");
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_NE(k.err.find("7-NN queries"), std::string::npos) << k.err;
  check_knn("kx", stored);
  result r = run("build " + dir.file("rx") + common + " --auto --for-radius " +
                 fmt(c.radii[1]));
  ASSERT_EQ(r.status, 0) << r.err;
  check_range("rx", stored);

  // rho far beyond every distance: no level keeps an object.
  result w =
      run("build " + dir.file("wx") + common + " --ref " + dir.file("p.ref") +
          " --cfg " + dir.file("p.cfg") + " --functions 2,2 --rho 1000000");
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find("warning: this design is expected to compute"),
            std::string::npos)
      << w.err;
  EXPECT_NE(w.err.find("exclusion bucket"), std::string::npos) << w.err;
  // A sound hand design is not warned about.
  result ok = run(build_args("okx"));
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err.find("warning"), std::string::npos) << ok.err;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EndToEnd, testing::Range(0, 6));

// Answers at one distance print in the order of the objects' bytes, so that
// outputs compare across search strategies. On the text types the printed
// object is its bytes, and the distances tie often (TEXT_LENGTH's nearly
// always).
class TieOrder : public EndToEnd {};

TEST_P(TieOrder, EqualDistancesPrintInTheOrderOfTheObjectsBytes) {
  ASSERT_EQ(run(build_args("ix", "--eps 0.5")).status, 0);
  const float r = c.radii.back();
  result res = run("range " + dir.file("ix") + " --radius " + fmt(r) + " " +
                   dir.file("queries.txt"));
  ASSERT_EQ(res.status, 0) << res.err;
  std::map<long, std::vector<std::pair<std::string, std::string>>> got;
  for (const answer_line& a : answer_lines(res.out))
    got[a.query].emplace_back(a.distance, a.object);
  size_t tied = 0;
  for (size_t q = 0; q < queries.size(); q++) {
    std::vector<std::pair<float, std::string>> want;
    for (const std::string& o : stored) {
      float d = c.data.distance(queries[q], o);
      if (d <= r) want.emplace_back(d, o);
    }
    std::sort(want.begin(), want.end());
    std::vector<std::pair<std::string, std::string>> want_text;
    // The stored bytes end with the NUL that the printed text leaves out.
    for (auto& [d, o] : want) want_text.emplace_back(fmt(d), o.c_str());
    for (size_t i = 1; i < want.size(); i++)
      tied += want[i].first == want[i - 1].first;
    EXPECT_EQ(got[(long)q], want_text) << c.type << " q " << q;
  }
  EXPECT_GT(tied, 0u) << "the fixture must hold ties";

  // k-NN may keep any of the objects tied at the k-th distance, but prints
  // each distance's objects in byte order too.
  result k = run("knn " + dir.file("ix") + " -k 40 " + dir.file("queries.txt"));
  ASSERT_EQ(k.status, 0) << k.err;
  std::vector<answer_line> lines = answer_lines(k.out);
  for (size_t i = 1; i < lines.size(); i++) {
    if (lines[i].query == lines[i - 1].query &&
        lines[i].distance == lines[i - 1].distance) {
      EXPECT_LE(lines[i - 1].object, lines[i].object) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TextTypes, TieOrder, testing::Values(1, 4, 5));

class Refusals : public EndToEnd {};

TEST_P(Refusals, BadInputIsRefusedWithItsStatus) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  mhtest::write_file(dir.file("words.txt"), "alpha\nbeta\n");
  std::string good = mhtest::read_file(dir.file("ix.1.idx"));
  mhtest::write_file(dir.file("cut.1.idx"), good.substr(0, good.size() / 2));
  // The copies have no checksum file: they open as indexes written before
  // checksums existed, whose files are checked by their sizes alone.
  std::string conf = mhtest::read_file(dir.file("ix.conf"));
  mhtest::write_file(dir.file("cut.conf"), without_checksums(conf));
  std::filesystem::copy_file(dir.file("ix.1.db"), dir.file("cut.1.db"));
  // The same index with its data file cut to its header page.
  mhtest::write_file(dir.file("cutdb.conf"), without_checksums(conf));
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
       2, "no/such/n.lock: the index's lock file cannot be opened"},
      {"build " + dir.path() + "/ --type VECTOR_L2 --dims 8" + from_data +
           " --rho 1",
       1, "expected a name for the index"},
      // 1e39 is beyond a float: it would be written as inf and never read.
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 8" + from_data +
           " --rho 1e39",
       1, "must be finite"},
      {"build " + dir.file("n") + " --type VECTOR_L2 --dims 100 --data " +
           dir.file("wide.txt") + " --sequential --page-size 256",
       2,
       // (256 - 32) / 4 components, less the 8 bytes of each object's id.
       "--dims 100 is more than a page of 256 bytes holds (at most 54 "
       "components)"},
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

TEST(Help, VersionAnswersWithStatusZero) {
  result r = run("--version");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("hashindex ") + MH_VERSION + "\n");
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

// Integer metrics and split borders no float holds exactly: the objects ""
// and "a" at distance 1, the pivot "" with dm 1.05 and rho 0.05, so that dm
// - rho rounds just below 1 and "a" is stored in the exclusion zone. Every
// exact method must still find the object at distance exactly r, as the
// scan does; once, a search that folded r into the width (dm - (rho + r))
// declared the ball inside the inner bucket and stopped there.
TEST(IntegerBorders, ObjectsAtTheRadiusAreFoundAtBordersThatRound) {
  for (const char* type : {"TEXT", "TEXT_LENGTH"}) {
    mhtest::TempDir dir;
    mhtest::write_file(dir.file("d.txt"), "\na\n");
    mhtest::write_file(dir.file("p.ref"), "\n");
    mhtest::write_file(dir.file("p.cfg"),
                       "  <func>\n    type=VPS\n    refobj=0\n    dm=1.05\n"
                       "  </func>\n");
    std::string ix = dir.file("ix");
    result b = run("build " + ix + " --type " + type + " --data " +
                   dir.file("d.txt") + " --ref " + dir.file("p.ref") +
                   " --cfg " + dir.file("p.cfg") + " --rho 0.05 --eps 0.05");
    ASSERT_EQ(b.status, 0) << type << " " << b.err;
    const std::string both = "0\t0.000000\t\n0\t1.000000\ta\n";
    struct {
      std::string args, out;
    } rows[] = {
        {"range " + ix + " --radius 1 -", both},
        {"range " + ix + " --radius 1 --method sequential -", both},
        {"knn " + ix + " -k 2 -", both},
        {"join " + ix + " --mu 1 --method range --distances", "\ta\t1.000000\n"},
    };
    for (auto& row : rows) {
      result r = run(row.args, "\n");
      EXPECT_EQ(r.status, 0) << type << " " << row.args << "\n" << r.err;
      EXPECT_EQ(r.out, row.out) << type << " " << row.args;
    }
  }
}

// The sequence distance is no metric: d(A,N) = 2 and d(N,H) = 1, but
// d(A,H) = 4. With pivot N, the pivots' bound accepted (H, A) at mu 3
// without computing it; every join must print only pairs within mu, here
// exactly the nested loop's, each with the distance the hook computes.
TEST(SequenceJoins, NoPairBeyondMuUnderADistanceThatIsNoMetric) {
  mhtest::TempDir dir;
  mhtest::write_file(dir.file("p.ref"), "N\n");
  mhtest::write_file(dir.file("p.cfg"),
                     "  <func>\n    type=VPS\n    refobj=0\n    dm=1.5\n"
                     "  </func>\n");
  const std::vector<std::string> all = {"A", "N", "H"};
  auto build = [&](const std::string& name,
                   const std::vector<std::string>& objs) {
    std::string data;
    for (const std::string& o : objs) data += o + "\n";
    mhtest::write_file(dir.file(name + ".txt"), data);
    result b =
        run("build " + dir.file(name) + " --type DNA --data " +
            dir.file(name + ".txt") + " --ref " + dir.file("p.ref") +
            " --cfg " + dir.file("p.cfg") + " --functions 1 --rho 2 --eps 3");
    EXPECT_EQ(b.status, 0) << b.err;
  };
  auto dist = [](const std::string& a, const std::string& b) {
    return dist_func_dna((void*)a.data(), (long)a.size(), (void*)b.data(),
                         (long)b.size(), UNUSED_DISTANCE);
  };
  // "x|y|d" per pair: unordered for a self-join, x of the first index first
  // for two.
  auto lines = [](const std::string& out, bool self) {
    std::vector<std::string> got;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;
      std::string a = line.substr(0, t1), b = line.substr(t1 + 1, t2 - t1 - 1);
      if (self && b < a) std::swap(a, b);
      got.push_back(a + "|" + b + "|" + line.substr(t2 + 1));
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  auto nested = [&](const std::vector<std::string>& r0,
                    const std::vector<std::string>& r1, bool self) {
    std::vector<std::string> want;
    for (size_t i = 0; i < r0.size(); i++)
      for (size_t j = self ? i + 1 : 0; j < r1.size(); j++)
        if (dist(r0[i], r1[j]) <= 3) {
          std::string a = r0[i], b = r1[j];
          if (self && b < a) std::swap(a, b);
          want.push_back(a + "|" + b + "|" + fmt(dist(r0[i], r1[j])));
        }
    std::sort(want.begin(), want.end());
    return want;
  };
  build("ix", all);
  build("a", {"A"});
  build("nh", {"N", "H"});
  struct {
    const char* args;
    bool self;
    std::vector<std::string> r0, r1;
  } rows[] = {
      {"ix --mu 3 --distances", true, all, all},
      {"ix --mu 3 --distances --method range", true, all, all},
      {"a --mu 3 --distances --with nh", false, {"A"}, {"N", "H"}},
      {"nh --mu 3 --distances --with a", false, {"N", "H"}, {"A"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.args);
    std::string args = row.args;
    size_t with = args.find("--with ");
    if (with != std::string::npos) args.insert(with + 7, dir.file(""));
    result r = run("join " + dir.file("") + args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = nested(row.r0, row.r1, row.self);
    EXPECT_EQ(lines(r.out, row.self), want);
    EXPECT_EQ(want.size(), row.self ? 2u : 1u);
  }
}

// Angles at mu = rho = eps = 0: w is twice v but for a unit in its last
// component, so the angle between them computes to 0 while their angles to
// the pivot differ by a unit in the last place; dm is the smaller. Insertion
// puts them into the two buckets of the partition, and the window join
// found the pair only once the overlay areas reach the rounding at eps 0.
TEST(ZeroAngleJoins, APairAcrossABorderWithinRoundingIsJoined) {
  mhtest::TempDir dir;
  const char* v_text = "0.123 0.248 0.961";
  const char* w_text = "0.246 0.496 1.92200017";
  const char* p_text = "0.605 0.756 0.681";
  auto vec = [](const char* text) {
    std::vector<float> v;
    std::istringstream in(text);
    std::string t;
    while (in >> t) v.push_back(strtof(t.c_str(), nullptr));
    return v;
  };
  auto angle = [](const std::vector<float>& a, const std::vector<float>& b) {
    return dist_func_angular_float_vector((void*)a.data(), 12, (void*)b.data(),
                                          12, UNUSED_DISTANCE);
  };
  std::vector<float> v = vec(v_text), w = vec(w_text), p = vec(p_text);
  ASSERT_EQ(angle(v, w), 0.0f);
  ASSERT_EQ(angle(w, p), std::nextafter(angle(v, p), 4.0f));
  char dm[32];
  snprintf(dm, sizeof dm, "%.9g", (double)angle(v, p));
  mhtest::write_file(dir.file("p.ref"), std::string(p_text) + "\n");
  mhtest::write_file(dir.file("p.cfg"),
                     std::string("  <func>\n    type=VPS\n    refobj=0\n"
                                 "    dm=") +
                         dm + "\n  </func>\n");
  auto build = [&](const std::string& name, const std::string& data) {
    mhtest::write_file(dir.file(name + ".txt"), data);
    result b = run(
        "build " + dir.file(name) + " --type VECTOR_ANGULAR --dims 3 --data " +
        dir.file(name + ".txt") + " --ref " + dir.file("p.ref") + " --cfg " +
        dir.file("p.cfg") + " --functions 1 --rho 0 --eps 0");
    EXPECT_EQ(b.status, 0) << b.err;
  };
  build("ix", std::string(v_text) + "\n" + w_text + "\n");
  build("v", std::string(v_text) + "\n");
  build("w", std::string(w_text) + "\n");
  // The nested loop over (first, second), as the joins print its pairs.
  auto printed = [](const std::vector<float>& x) {
    std::string s;
    for (float c : x) s += (s.empty() ? "" : " ") + fmt(c);
    return s;
  };
  auto nested = [&](const std::vector<float>& a, const std::vector<float>& b) {
    return angle(a, b) <= 0
               ? printed(a) + "\t" + printed(b) + "\t" + fmt(angle(a, b)) + "\n"
               : std::string();
  };
  struct {
    std::string args;
    std::string want;
  } rows[] = {
      {"ix --mu 0 --distances", nested(v, w)},
      {"ix --mu 0 --distances --method range", nested(v, w)},
      {"v --mu 0 --distances --with " + dir.file("w"), nested(v, w)},
      {"w --mu 0 --distances --with " + dir.file("v"), nested(w, v)},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.args);
    ASSERT_FALSE(row.want.empty());
    result r = run("join " + dir.file(row.args));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got;
    for (auto& pr : printed_pairs(r.out))
      got += pr.first + "\t" + pr.second + "\n";
    EXPECT_EQ(got, row.want);
  }
}

// The refusals need one data type only: the vectors, whose reader is strict.
INSTANTIATE_TEST_SUITE_P(Vectors, Refusals, testing::Values(0));

// ------------------------------------------------------------------------
// The commands' details on one data type: the design an index is built
// with, the methods and columns of the answers, the refusals at their
// boundaries, the statistics, and writes that fail.

class Commands : public EndToEnd {
 protected:
  // A build of `name` from `data` with the pivots of p.ref; `rest` holds
  // the --cfg, --functions, --rho ... options.
  std::string build_from(const std::string& name, const std::string& data,
                         const std::string& rest) {
    return "build " + dir.file(name) + " --type VECTOR_L2 --dims 8 --data " +
           dir.file(data) + " --ref " + dir.file("p.ref") + " " + rest +
           " --page-size 1024";
  }
  // Text of each stored object -> the object.
  std::map<std::string, std::string> by_text() const {
    std::map<std::string, std::string> m;
    for (const std::string& o : stored) m[text_of(c.data, o)] = o;
    return m;
  }
  // Checks that every answer line names a stored object, at the distance it
  // prints from the query it names; returns the objects' texts per query.
  std::map<long, std::vector<std::string>> check_answer_lines(
      const std::string& out) {
    std::map<std::string, std::string> objs = by_text();
    std::map<long, std::vector<std::string>> got;
    for (const answer_line& a : answer_lines(out)) {
      long q = a.query;
      EXPECT_TRUE(q >= 0 && q < (long)queries.size()) << q << " " << a.object;
      auto it = objs.find(a.object);
      EXPECT_NE(it, objs.end()) << "not a stored object: " << a.object;
      if (it == objs.end() || q < 0 || q >= (long)queries.size()) continue;
      EXPECT_EQ(a.distance,
                fmt(c.data.distance(queries[(size_t)q], it->second)))
          << q << " " << a.object;
      got[q].push_back(a.object);
    }
    return got;
  }
};

struct level_design {
  std::vector<std::pair<long, float>> functions;  // pivot, dm
  long sort_obj;
  bool operator==(const level_design& o) const {
    return functions == o.functions && sort_obj == o.sort_obj;
  }
};

std::ostream& operator<<(std::ostream& os, const level_design& d) {
  os << "{sort " << d.sort_obj << ":";
  for (auto& f : d.functions) os << " " << f.first << "/" << f.second;
  return os << "}";
}

// The levels of a built vector index as its index file holds them, and the
// sort object of its exclusion bucket.
std::vector<level_design> design_of(const std::string& index, long& excl_sort) {
  install_data_type(*find_data_type("VECTOR_L2"));
  std::vector<level_design> out;
  hash_hash h((index + ".1.idx").c_str(), (index + ".1.db").c_str(), 1024, 0, 0,
              0, 0);
  orvix = &h;
  EXPECT_EQ(h.load(), 0) << index;
  for (long l = 0; l < h.get_levels_count(); l++) {
    level_design d{{}, -1};
    hash_split_function* f = h.get_split_function(l);
    for (long k = 0; f != nullptr && k < f->get_functions_count(); k++)
      d.functions.emplace_back(f->get_function(k)->get_point1_idx(),
                               f->get_function(k)->get_dm());
    // Every bucket of a level sorts by the same object.
    for (unsigned j = 0; j < h.get_buckets_count(l); j++) {
      long id = h.get_bucket(l, (long)j)->get_sort_obj_id();
      if (j == 0) d.sort_obj = id;
      EXPECT_EQ(id, d.sort_obj) << "level " << l << " bucket " << j;
    }
    out.push_back(d);
  }
  excl_sort = h.get_excl_bucket()->get_sort_obj_id();
  orvix = nullptr;
  return out;
}

std::string record(long refobj, const char* dm) {
  return "  <func>\n    type=VPS\n    refobj=" + std::to_string(refobj) +
         "\n    dm=" + dm + "\n  </func>\n";
}

// Each file is a level, or --functions cuts the records of all files, in
// order; a level sorts by the pivot of its first record and the exclusion
// bucket by that of the first level. A .dump file's partition sizes and
// comments are skipped.
TEST_P(Commands, LevelsAndSortObjectsFollowTheRecordFiles) {
  mhtest::write_file(dir.file("a.cfg"), record(1, "40.25") + record(0, "30.5"));
  mhtest::write_file(dir.file("b.dump"),
                     "p1=100\np2=120\np3=90\np4=82\nexcl=8\n; balanced\n" +
                         record(2, "35.75") + record(3, "45.5"));
  const float dm[] = {30.5f, 40.25f, 35.75f, 45.5f};
  auto level = [&](std::vector<long> pivots) {
    level_design d{{}, pivots[0]};
    for (long p : pivots) d.functions.emplace_back(p, dm[p]);
    return d;
  };
  struct {
    std::string options;
    std::vector<level_design> levels;
    long excl_sort;
  } rows[] = {
      {"--cfg a.cfg --cfg b.dump", {level({1, 0}), level({2, 3})}, 1},
      {"--cfg a.cfg --cfg b.dump --functions 1,2",
       {level({1}), level({0, 2})},
       1},
      {"--cfg b.dump --cfg a.cfg --functions 3", {level({2, 3, 1})}, 2},
  };
  int n = 0;
  for (auto& row : rows) {
    std::string name = "d" + std::to_string(n++), opts = row.options;
    for (const char* f : {"a.cfg", "b.dump"})
      opts.replace(opts.find(f), strlen(f), dir.file(f));
    result b = run(build_from(name, "data.txt", opts + " --rho 2"));
    ASSERT_EQ(b.status, 0) << row.options << "\n" << b.err;
    long excl = -1;
    EXPECT_EQ(design_of(dir.file(name), excl), row.levels) << row.options;
    EXPECT_EQ(excl, row.excl_sort) << row.options;
  }
}

TEST_P(Commands, BadDesignsAndBuildOptionsAreRefused) {
  mhtest::write_file(dir.file("neg.cfg"), record(-1, "3"));
  mhtest::write_file(dir.file("nodm.cfg"), "<func>\nrefobj=0\n</func>\n");
  mhtest::write_file(dir.file("negdm.cfg"), record(0, "3") + record(1, "-0.5"));
  mhtest::write_file(dir.file("infdm.cfg"), record(0, "inf"));
  mhtest::write_file(dir.file("open.cfg"), record(0, "3") + "<func>\n");
  mhtest::write_file(dir.file("four.cfg"), record(0, "3") + record(4, "3"));
  mhtest::write_file(dir.file("junk.cfg"), "hello\n" + record(0, "3"));
  mhtest::write_file(dir.file("empty.ref"), "");
  std::string many;
  for (int i = 0; i < 21; i++) many += record(i % 4, "30");
  mhtest::write_file(dir.file("many.cfg"), many);
  const std::string head = "build " + dir.file("n") +
                           " --type VECTOR_L2 --dims 8 --data " +
                           dir.file("data.txt") + " --page-size 1024 ";
  const std::string refs = " --ref " + dir.file("p.ref");
  auto cfg = [&](const char* f) { return refs + " --cfg " + dir.file(f); };
  struct {
    std::string args;
    int status;
    std::string message;
  } rows[] = {
      {cfg("neg.cfg") + " --rho 1", 2,
       "neg.cfg:3: expected a reference-object number, found \"    "
       "refobj=-1\""},
      {cfg("nodm.cfg") + " --rho 1", 2,
       "nodm.cfg:3: expected refobj= and dm= in the record"},
      {cfg("negdm.cfg") + " --rho 1", 2,
       "negdm.cfg:9: expected a distance of 0 or more, found \"    "
       "dm=-0.5\""},
      {cfg("infdm.cfg") + " --rho 1", 2,
       "infdm.cfg:4: expected a distance of 0 or more, found \"    dm=inf\""},
      {cfg("open.cfg") + " --rho 1", 2,
       "open.cfg: the last record has no </func>"},
      {cfg("four.cfg") + " --rho 1", 2,
       "a record names reference object 4 but " + dir.file("p.ref") +
           " holds 4"},
      {cfg("junk.cfg") + " --rho 1", 2,
       "junk.cfg:1: expected <func>, found \"hello\""},
      {" --ref " + dir.file("empty.ref") + " --cfg " + dir.file("p.cfg") +
           " --rho 1",
       2, "empty.ref: holds no reference object"},
      {cfg("p.cfg") + " --functions 0,2 --rho 1", 1,
       "--functions expects positive numbers separated by commas, found "
       "\"0,2\""},
      {cfg("p.cfg") + " --rho 1 --eps -1", 1,
       "--rho and --eps must be 0 or more"},
      {cfg("p.cfg"), 1, "build needs --ref, --cfg and --rho"},
      {cfg("many.cfg") + " --functions 21 --rho 1", 1,
       "level 1 has 21 ball partitions; at most 20 fit a level"},
  };
  for (auto& row : rows) {
    result r = run(head + row.args);
    EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.args << "\n"
                                                          << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("n.conf"))) << row.args;
    EXPECT_FALSE(std::filesystem::exists(dir.file("n.1.db"))) << row.args;
  }
  // Twenty partitions are the most a level takes, and they are taken.
  mhtest::write_file(dir.file("few.txt"),
                     file_of(c.data, std::vector<std::string>(
                                         stored.begin(), stored.begin() + 20)));
  result r =
      run("build " + dir.file("n") + " --type VECTOR_L2 --dims 8 --data " +
          dir.file("few.txt") + cfg("many.cfg") + " --functions 20 --rho 1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("n.conf")));
}

// The object column of range and k-NN answers, and the other two methods of
// range: simple may miss answers but prints no wrong one; sequential also
// reports the copies that overloading (eps > 0) keeps.
TEST_P(Commands, AnswerLinesAndTheRangeMethods) {
  ASSERT_EQ(run(build_args("ix", "--eps 4")).status, 0);
  const std::string qs = " " + dir.file("queries.txt");
  result k = run("knn " + dir.file("ix") + " -k 7" + qs);
  ASSERT_EQ(k.status, 0) << k.err;
  for (auto& [q, texts] : check_answer_lines(k.out))
    EXPECT_EQ(texts.size(), 7u) << q;
  result e = run("range " + dir.file("ix") + " --radius 12" + qs);
  ASSERT_EQ(e.status, 0) << e.err;
  check_answer_lines(e.out);

  // 1000 is beyond every distance: each query's answer is every object.
  const size_t all = stored.size();
  result s =
      run("range " + dir.file("ix") + " --radius 1000 --method simple" + qs);
  ASSERT_EQ(s.status, 0) << s.err;
  size_t simple_lines = 0;
  for (auto& [q, texts] : check_answer_lines(s.out)) {
    std::set<std::string> distinct(texts.begin(), texts.end());
    EXPECT_EQ(distinct.size(), texts.size()) << q;
    simple_lines += texts.size();
  }
  EXPECT_LT(simple_lines, queries.size() * all)
      << "one bucket per level cannot hold every object";

  result p = run("range " + dir.file("ix") +
                 " --radius 1000 --method sequential" + qs);
  ASSERT_EQ(p.status, 0) << p.err;
  auto scanned = check_answer_lines(p.out);
  ASSERT_EQ(scanned.size(), queries.size());
  for (auto& [q, texts] : scanned) {
    std::set<std::string> distinct(texts.begin(), texts.end());
    EXPECT_EQ(distinct.size(), all) << q;
    EXPECT_GT(texts.size(), all) << q << ": the copies of eps 4 are missing";
  }
}

// The window join's refusal at both of its limits (mu <= 2*rho and
// eps >= mu, with rho and eps as built), and the refusals of --with.
TEST_P(Commands, JoinRefusalsAtTheirBoundaries) {
  mhtest::write_file(dir.file("few.txt"),
                     file_of(c.data, std::vector<std::string>(
                                         stored.begin(), stored.begin() + 60)));
  // Other pivots, and the same pivots with other dm values.
  mhtest::write_file(
      dir.file("q.ref"),
      file_of(c.data, std::vector<std::string>(stored.begin() + 1,
                                               stored.begin() + 5)));
  std::string other_dm;
  for (int p = 0; p < 4; p++) other_dm += record(p, "50");
  mhtest::write_file(dir.file("dm.cfg"), other_dm);
  const std::string cfg = "--cfg " + dir.file("p.cfg") + " --functions 2,2";
  auto build = [&](const std::string& name, const std::string& rest) {
    result b = run(build_from(name, "few.txt", rest));
    EXPECT_EQ(b.status, 0) << name << "\n" << b.err;
  };
  build("a", cfg + " --rho 2 --eps 10");
  build("a2", cfg + " --rho 2 --eps 10");
  build("b", cfg + " --rho 5 --eps 3");
  build("c", cfg + " --rho 1234567 --eps 10000000");
  build("e3", cfg + " --rho 2 --eps 3");
  build("dm",
        "--cfg " + dir.file("dm.cfg") + " --functions 2,2 --rho 2 --eps 10");
  // Other pivots, and another metric on the same pivots.
  auto build_as = [&](const std::string& name, const std::string& type,
                      const std::string& ref) {
    result b =
        run("build " + dir.file(name) + " --type " + type +
            " --dims 8 --data " + dir.file("few.txt") + " --ref " +
            dir.file(ref) + " " + cfg + " --rho 2 --eps 10 --page-size 1024");
    EXPECT_EQ(b.status, 0) << name << "\n" << b.err;
  };
  build_as("piv", "VECTOR_L2", "q.ref");
  build_as("l1", "VECTOR_L1", "p.ref");
  ASSERT_FALSE(HasFailure()) << "an index of the table was not built";
  struct {
    std::string args;
    std::string refusal;  // empty: the join runs
  } rows[] = {
      {"a --mu 4", ""},
      {"a --mu 4.5", "use --method range"},
      {"a --mu 4.5 --method range", ""},
      {"b --mu 3", ""},
      {"b --mu 3.5", "use --method range"},
      // Values a float holds exactly, and that six digits would round.
      {"c --mu 2469134", ""},
      {"c --mu 2469135", "use --method range"},
      {"a --mu 4 --with a2", ""},
      {"a --mu 4 --with a2 --method range",
       "--with joins two indexes by the window method only"},
      {"a --mu 3.5 --with e3",
       "mu 3.5 in " + dir.file("e3") + "; it needs mu <= 2*rho and eps >= mu"},
      {"a --mu 1 --with piv", "was not built with the same reference objects"},
      {"a --mu 1 --with dm", "was not built with the same reference objects"},
      {"a --mu 1 --with l1", "holds VECTOR_L1 objects"},
  };
  for (auto& row : rows) {
    std::string args = row.args;
    size_t with = args.find("--with ");
    if (with != std::string::npos) args.insert(with + 7, dir.path() + "/");
    result r = run("join " + dir.file(args));
    if (row.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << row.args << "\n" << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << row.args << "\n" << r.err;
      EXPECT_NE(r.err.find(row.refusal), std::string::npos) << row.args << "\n"
                                                            << r.err;
      EXPECT_EQ(r.out, "") << row.args;
    }
  }
}

// --distances adds each pair's distance as a third column.
TEST_P(Commands, JoinDistancesColumn) {
  ASSERT_EQ(run(build_from("ix", "data.txt",
                           "--cfg " + dir.file("p.cfg") +
                               " --functions 2,2 --rho 4 --eps 8"))
                .status,
            0);
  result r = run("join " + dir.file("ix") + " --mu 8 --distances");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts;
  for (const std::string& o : stored) texts.push_back(text_of(c.data, o));
  std::vector<std::string> want, got;
  for (size_t i = 0; i < stored.size(); i++)
    for (size_t j = i + 1; j < stored.size(); j++) {
      float d = c.data.distance(stored[i], stored[j]);
      if (d <= 8)
        want.push_back(std::min(texts[i], texts[j]) + "|" +
                       std::max(texts[i], texts[j]) + "|" + fmt(d));
    }
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    std::string a = line.substr(0, t1), b = line.substr(t1 + 1, t2 - t1 - 1);
    got.push_back(std::min(a, b) + "|" + std::max(a, b) + "|" +
                  line.substr(t2 + 1));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  ASSERT_GT(want.size(), 20u);
  EXPECT_EQ(got, want);
}

// --stats prints each command's reports to standard error and leaves
// standard output as it is without it.
TEST_P(Commands, StatsGoToStandardError) {
  const std::string ix = dir.file("ix"), qs = dir.file("queries.txt");
  struct {
    std::string args;
    bool changes;  // else a query, run also without --stats
    const char* report;
  } rows[] = {
      {build_args("ix", "--eps 4") + " --stats", true,
       "Insert/delete statistics:"},
      {"insert " + ix + " " + qs + " --stats", true,
       "Insert/delete statistics:"},
      {"delete " + ix + " " + qs + " --stats", true,
       "Insert/delete statistics:"},
      {"range " + ix + " --radius 12 " + qs + " --stats", false,
       "Search statistics:"},
      {"--stats knn " + ix + " -k 3 " + qs, false, "Search statistics:"},
      {"join " + ix + " --mu 4 --stats", false,
       "Similarity join statistics (overloading join queries):"},
      {"join " + ix + " --mu 4 --method range --stats", false,
       "Similarity join statistics (range join queries):"},
  };
  for (auto& row : rows) {
    std::string plain = row.args;
    plain.erase(plain.find("--stats"), 7);
    result quiet{0, "", ""};
    if (!row.changes) {
      quiet = run(plain);
      ASSERT_EQ(quiet.status, 0) << plain << "\n" << quiet.err;
      EXPECT_EQ(quiet.err.find("statistics"), std::string::npos) << plain;
    }
    result r = run(row.args);
    ASSERT_EQ(r.status, 0) << row.args << "\n" << r.err;
    EXPECT_NE(r.err.find(row.report), std::string::npos) << row.args << "\n"
                                                         << r.err;
    EXPECT_EQ(r.out, quiet.out) << row.args;
  }
}

TEST_P(Commands, DeleteCountsTheObjectsItDoesNotFind) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  std::string far = text_of(c.data, std::string(32, '\0'));
  mhtest::write_file(dir.file("del.txt"),
                     text_of(c.data, stored[0]) + "\n" + far + "\n" +
                         text_of(c.data, stored[1]) + "\n");
  result d = run("delete " + dir.file("ix") + " " + dir.file("del.txt"));
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "");
  EXPECT_NE(d.err.find("2 objects deleted, 1 not found in " + dir.file("ix")),
            std::string::npos)
      << d.err;
  check_range("ix", std::vector<std::string>(stored.begin() + 2, stored.end()));
}

// A full change writes generation n + 1, names it in the settings and
// removes generation n; info reports the structure and the generation.
TEST_P(Commands, AChangeReplacesTheGenerationAndInfoNamesIt) {
  // (A change that appends to the journal keeps the generation: see
  // journal_test.)
  setenv("HASHINDEX_JOURNAL_MAX", "0", 1);
  ASSERT_EQ(run(build_args("ix")).status, 0);
  ASSERT_EQ(
      run("build " + dir.file("s") + " --type VECTOR_L2 --dims 8 --data " +
          dir.file("data.txt") + " --sequential")
          .status,
      0);
  auto first_line = [&](const std::string& index) {
    result r = run("info " + dir.file(index));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  EXPECT_EQ(first_line("ix"),
            dir.file("ix") +
                ": multilevel structure of VECTOR_L2 objects (8 components), "
                "generation 1");
  EXPECT_EQ(first_line("s"),
            dir.file("s") +
                ": sequential structure of VECTOR_L2 objects (8 components), "
                "generation 1");
  for (const char* index : {"ix", "s"}) {
    std::string name = dir.file(index);
    result i = run("insert " + name + " " + dir.file("queries.txt"));
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_NE(first_line(index).find("generation 2"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(name + ".2.db")) << index;
    EXPECT_FALSE(std::filesystem::exists(name + ".1.db")) << index;
    EXPECT_FALSE(std::filesystem::exists(name + ".1.idx")) << index;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("ix.2.idx")));
  std::vector<std::string> now = stored;
  now.insert(now.end(), queries.begin(), queries.end());
  check_range("ix", now);
  check_range("s", now);
  unsetenv("HASHINDEX_JOURNAL_MAX");
}

// Runs the program as run() does, but no file may grow beyond `max_bytes`:
// a write past it fails as on a full disk.
result run_with_file_limit(const std::string& args, rlim_t max_bytes) {
  mhtest::TempDir io;
  std::string out = io.file("out"), err = io.file("err");
  std::string cmd = std::string(HASHINDEX_BIN) + " " + args + " </dev/null >" +
                    out + " 2>" + err;
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process
    struct rlimit lim = {max_bytes, max_bytes};
    setrlimit(RLIMIT_FSIZE, &lim);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, mhtest::read_file(out),
          mhtest::read_file(err)};
}

// A command whose files cannot be written fails with status 2 and leaves
// the index as it was (or, for a build, none at all).
TEST_P(Commands, WritesThatFailLeaveThePreviousIndexWhole) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  std::string conf = mhtest::read_file(dir.file("ix.conf"));
  // A link planted where the new settings go is refused, not written
  // through.
  std::filesystem::create_symlink("/dev/full", dir.file("ix.conf.tmp"));
  result i = run("insert " + dir.file("ix") + " " + dir.file("queries.txt"));
  EXPECT_EQ(i.status, 2);
  EXPECT_NE(i.err.find("ix.conf.tmp: expected to create this file new"),
            std::string::npos)
      << i.err;
  // A settings file renamed from the link would read as endless zeros.
  ASSERT_FALSE(std::filesystem::is_symlink(dir.file("ix.conf")));
  EXPECT_EQ(mhtest::read_file(dir.file("ix.conf")), conf);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ix.2.db")));
  check_range("ix", stored);

  // Builds whose data file (four buckets) or index file (2^14 buckets)
  // outgrows the limit set between their sizes. Few objects, so that the
  // data file's pages are written when the build ends, not while it
  // inserts.
  std::string many;
  for (int k = 0; k < 14; k++) many += record(k % 4, fmt(30 + k).c_str());
  mhtest::write_file(dir.file("many.cfg"), many);
  mhtest::write_file(dir.file("few.txt"),
                     file_of(c.data, std::vector<std::string>(
                                         stored.begin(), stored.begin() + 20)));
  struct {
    std::string data, rest;
    bool index_file_larger;
  } rows[] = {
      {"few.txt", "--cfg " + dir.file("p.cfg") + " --functions 2,2", false},
      {"few.txt", "--cfg " + dir.file("many.cfg") + " --functions 14", true},
  };
  for (auto& row : rows) {
    for (const char* f : {"m.conf", "m.1.db", "m.1.idx"})
      std::filesystem::remove(dir.file(f));
    std::string args = build_from("m", row.data, row.rest + " --rho 2");
    ASSERT_EQ(run(args).status, 0);
    auto db = std::filesystem::file_size(dir.file("m.1.db"));
    auto idx = std::filesystem::file_size(dir.file("m.1.idx"));
    ASSERT_EQ(idx > db, row.index_file_larger) << db << " " << idx;
    result r =
        run_with_file_limit(build_from("n", row.data, row.rest + " --rho 2"),
                            (std::min(db, idx) + std::max(db, idx)) / 2);
    EXPECT_EQ(r.status, 2) << row.rest << "\n" << r.err;
    EXPECT_NE(r.err.find(": cannot be written (File too large)"),
              std::string::npos)
        << r.err;
    // Only the lock file stays: removing it could split two waiting
    // commands over two files.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_TRUE(e.path().filename().string().rfind("n.", 0) != 0 ||
                  e.path().filename() == "n.lock")
          << row.rest << ": left " << e.path();
  }
}

// The disk fills while an insertion adds pages: wherever the limit falls
// (the copy of the data file, a new block, a split, the final flush) the
// command fails with status 2, never by aborting, and the index is as it
// was.
TEST_P(Commands, AFullDiskWhileInsertingFailsCleanly) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  std::string conf = mhtest::read_file(dir.file("ix.conf"));
  auto db = std::filesystem::file_size(dir.file("ix.1.db"));
  int stored_fails = 0;
  for (rlim_t extra = 0; extra <= 16 * 1024; extra += 512) {
    result r = run_with_file_limit(
        "insert " + dir.file("ix") + " " + dir.file("data.txt"), db + extra);
    if (r.status == 0) break;  // the limit no longer bites
    ASSERT_EQ(r.status, 2) << "limit " << db + extra << "\n" << r.err;
    stored_fails += r.err.find("cannot be stored") != std::string::npos;
    EXPECT_EQ(mhtest::read_file(dir.file("ix.conf")), conf);
    for (const char* f : {"ix.2.db", "ix.2.idx"})
      EXPECT_FALSE(std::filesystem::exists(dir.file(f))) << f;
  }
  EXPECT_GT(stored_fails, 0) << "no limit fell inside the insertions";
  check_range("ix", stored);
}

// A data file whose list of free pages runs in a ring (two pages appended
// at its end, each naming the other) would hand one page to two blocks; the
// insertion that needs a page is refused and says why, and the index stays
// as it was.
TEST_P(Commands, AFreePageRingIsRefusedWithItsCause) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  // Without its checksum file (an index written before they existed) the
  // ring reaches the free-page stack, which must refuse it on its own.
  std::string conf = without_checksums(mhtest::read_file(dir.file("ix.conf")));
  mhtest::write_file(dir.file("ix.conf"), conf);
  std::filesystem::remove(dir.file("ix.1.sum"));
  std::string db = mhtest::read_file(dir.file("ix.1.db"));
  const size_t page = 1024, head = 15;
  ASSERT_EQ(db.size() % page, 0u);
  uint32_t a = (uint32_t)(db.size() / page), b = a + 1;
  ASSERT_EQ(db.substr(head, 4), std::string(4, '\0')) << "no free page yet";
  db.append(2 * page, '\0');
  memcpy(&db[head], &a, 4);
  memcpy(&db[a * page + head], &b, 4);
  memcpy(&db[b * page + head], &a, 4);
  mhtest::write_file(dir.file("ix.1.db"), db);
  result r = run("insert " + dir.file("ix") + " " + dir.file("data.txt"));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("cannot be stored (code 48): the data file's list of "
                       "free pages is damaged"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(mhtest::read_file(dir.file("ix.conf")), conf);
  EXPECT_EQ(mhtest::read_file(dir.file("ix.1.db")), db);
  check_range("ix", stored);
}

// Settings and data files that are not what the index wrote, and a radius
// that is no distance.
TEST_P(Commands, DamagedIndexesAndBadRadiiAreRefused) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  // Copies without the checksum file, as indexes written before checksums
  // existed: the settings and the files' sizes are all there is to check.
  std::string conf = without_checksums(mhtest::read_file(dir.file("ix.conf")));
  auto variant = [&](const std::string& name, const std::string& from,
                     const std::string& to, long cut_db) {
    std::string c2 = conf;
    if (!from.empty()) c2.replace(c2.find(from), from.size(), to);
    mhtest::write_file(dir.file(name + ".conf"), c2);
    std::filesystem::copy_file(dir.file("ix.1.idx"), dir.file(name + ".1.idx"));
    std::string db = mhtest::read_file(dir.file("ix.1.db"));
    mhtest::write_file(dir.file(name + ".1.db"),
                       db.substr(0, db.size() - (size_t)cut_db));
  };
  variant("quad", "type=VECTOR_L2", "type=QUAD", 0);
  variant("rhox", "rho=2\n", "rho=x\n", 0);
  variant("short", "", "", 1024);  // one page short
  const std::string qs = " " + dir.file("queries.txt");
  struct {
    std::string args;
    int status;
    std::string message;
  } rows[] = {
      {"range " + dir.file("quad") + " --radius 1" + qs, 2,
       "quad.conf: unknown data type \"QUAD\""},
      {"range " + dir.file("rhox") + " --radius 1" + qs, 2,
       "rhox.conf: expected a distance of 0 or more for rho, found \"x\""},
      {"range " + dir.file("short") + " --radius 1" + qs, 2,
       "(the data file is cut short)"},
      {"range " + dir.file("ix") + " --radius nan" + qs, 1,
       "--radius must be 0 or more, found nan"},
  };
  for (auto& row : rows) {
    result r = run(row.args);
    EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.args << "\n"
                                                          << r.err;
    EXPECT_EQ(r.out, "") << row.args;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Commands, testing::Values(0));

// ------------------------------------------------- progress, info, stats,
// remove and build --force

// The whole number after `label` in `text`; -1 when the label is missing.
long long figure_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + label.size(), nullptr, 10);
}

// The figures of the summary line that ends every --stats output.
struct scan_summary {
  bool found = false;
  double dist_share = 0, page_share = 0;
  long long dists = 0, scan_dists = 0, pages = 0, scan_pages = 0;
};
scan_summary summary_of(const std::string& err) {
  scan_summary s;
  size_t at = err.find("Against a sequential scan: ");
  if (at == std::string::npos) return s;
  s.found = sscanf(err.c_str() + at,
                   "Against a sequential scan: %lf%% of its distances (%lld "
                   "of %lld), %lf%% of its page reads (%lld of %lld)",
                   &s.dist_share, &s.dists, &s.scan_dists, &s.page_share,
                   &s.pages, &s.scan_pages) == 6;
  return s;
}

// Every "(xx.xx%)" share of the block lines, per bucket and in total.
std::vector<double> block_shares(const std::string& report) {
  std::vector<double> out;
  size_t at = 0;
  while ((at = report.find(" blocks (", at)) != std::string::npos) {
    at += 9;
    out.push_back(std::strtod(report.c_str() + at, nullptr));
  }
  at = report.find("Total accessed blocks:");
  if (at != std::string::npos) {
    size_t open = report.find('(', at);
    out.push_back(std::strtod(report.c_str() + open + 1, nullptr));
  }
  return out;
}

// Runs the program on a pseudo-terminal, standard output and error both on
// it, as a person at a terminal runs it; what the terminal received.
result run_on_terminal(const std::string& args) {
  std::string cmd = std::string(HASHINDEX_BIN) + " " + args + " </dev/null";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0)
      seen.append(buf, (size_t)n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // EIO once the child has gone
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, seen, ""};
}

class Housekeeping : public Commands {
 protected:
  long long data_pages(const std::string& index, long generation = 1) {
    return (long long)std::filesystem::file_size(
               dir.file(index + "." + std::to_string(generation) + ".db")) /
               1024 -
           1;
  }
  // The names in the test's folder that start with "<index>.".
  std::set<std::string> files_of(const std::string& index) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind(index + ".", 0) == 0) out.insert(name);
    }
    return out;
  }
};

// Commands that change an index, design one or join show a bar on a
// terminal, and nothing at all (not a byte) where standard error is a file.
TEST_P(Housekeeping, ProgressOnlyOnATerminal) {
  const std::string ix = dir.file("ix"), qs = dir.file("queries.txt");
  const std::string design = "design " + dir.file("dx") + " --type " + c.type +
                             " --dims " + c.dims + " --data " +
                             dir.file("data.txt");
  struct {
    std::string args;
    const char* bar;  // the heading a terminal shows
  } rows[] = {
      {build_args("ix", "--eps 4"), "inserting ["},
      {"insert " + ix + " " + qs, "inserting ["},
      {"delete " + ix + " " + qs, "deleting ["},
      {"join " + ix + " --mu 4", "joining ["},
      {"join " + ix + " --mu 4 --method range", "joining ["},
      {design, "design: sampling the data ["},
  };
  for (auto& row : rows) {
    result r = run(row.args);
    ASSERT_EQ(r.status, 0) << row.args << "\n" << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << row.args << "\n" << r.err;
    if (row.args.rfind("design", 0) != 0) {
      EXPECT_EQ(r.err, "") << row.args;
    }
  }
  ASSERT_EQ(run("remove " + ix).status, 0);
  ASSERT_EQ(run("remove " + dir.file("dx")).status, 2);  // designed only
  for (auto& row : rows) {
    result t = run_on_terminal(row.args);
    ASSERT_EQ(t.status, 0) << row.args << "\n" << t.out;
    size_t at = t.out.find(std::string("\r") + row.bar);
    ASSERT_NE(at, std::string::npos) << row.args << "\n" << t.out;
    // The bar ends complete, on a line of its own.
    size_t end = t.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << t.out;
    std::string last = t.out.substr(at, end - at);
    last = last.substr(last.rfind('\r', last.size() - 2) + 1);
    EXPECT_NE(last.find("100.0%"), std::string::npos) << row.args << "\n"
                                                      << last;
    EXPECT_NE(last.find(" in "), std::string::npos) << row.args << "\n" << last;
  }
}

// info is brief unless asked for every block; its figures are those of the
// data and of the files on disk, and the full listing is what --deep lists
// before the split functions.
TEST_P(Housekeeping, InfoBriefAndWithBlocks) {
  ASSERT_EQ(run(build_args("ix", "--eps 4")).status, 0);
  result brief = run("info " + dir.file("ix"));
  ASSERT_EQ(brief.status, 0) << brief.err;
  result blocks = run("info " + dir.file("ix") + " --blocks");
  ASSERT_EQ(blocks.status, 0) << blocks.err;
  result deep = run("info " + dir.file("ix") + " --deep");
  ASSERT_EQ(deep.status, 0) << deep.err;

  // The brief report: the objects of the data, the copies the listing
  // counts, the pages and bytes of the files.
  long long in_all = figure_after(blocks.out,
                                  "Total number of objects in "
                                  "structure: ");
  long long buckets = figure_after(blocks.out,
                                   "Total number of buckets in "
                                   "structure: ");
  EXPECT_EQ(figure_after(brief.out, "\nobjects: "), (long long)stored.size());
  EXPECT_NE(
      brief.out.find(" on " + std::to_string(data_pages("ix")) + " pages\n"),
      std::string::npos)
      << brief.out;
  EXPECT_EQ(figure_after(brief.out, "\ncopies: "),
            in_all - (long long)stored.size());
  EXPECT_GT(in_all, (long long)stored.size()) << "--eps 4 makes copies";
  EXPECT_EQ(figure_after(brief.out, "buckets: "), buckets);
  EXPECT_EQ(brief.out.find("1.block:"), std::string::npos);
  long long total = 0;
  for (const char* f :
       {"ix.conf", "ix.1.db", "ix.1.idx", "ix.1.sum", "ix.design"}) {
    long long size = (long long)std::filesystem::file_size(dir.file(f));
    total += size;
    EXPECT_NE(
        brief.out.find(std::to_string(size) + " bytes  " + dir.file(f) + "\n"),
        std::string::npos)
        << f << "\n"
        << brief.out;
  }
  EXPECT_NE(brief.out.find(" " + std::to_string(total) + " bytes  in all\n"),
            std::string::npos)
      << brief.out;
  // The design report stays.
  EXPECT_NE(brief.out.find("expected distances per query"), std::string::npos);

  // --blocks: a line per block, as --deep lists them before its own part.
  size_t blocks_lines = 0;
  for (size_t at = 0;
       (at = blocks.out.find(".block:", at)) != std::string::npos; at++)
    blocks_lines++;
  EXPECT_EQ((long long)blocks_lines,
            figure_after(blocks.out, "Total number of blocks in structure:  "));
  size_t split = deep.out.find("\n\nSplit functions:");
  ASSERT_NE(split, std::string::npos);
  size_t listing_end = blocks.out.find("Average fullness of blocks:");
  ASSERT_NE(listing_end, std::string::npos);
  listing_end = blocks.out.find('\n', listing_end) + 1;
  EXPECT_EQ(deep.out.substr(0, split), blocks.out.substr(0, listing_end));

  // The sequential structure: its objects and pages.
  ASSERT_EQ(run("build " + dir.file("s") +
                " --type VECTOR_L2 --dims 8 "
                "--data " +
                dir.file("data.txt") + " --sequential")
                .status,
            0);
  result s = run("info " + dir.file("s"));
  EXPECT_EQ(figure_after(s.out, "\nobjects: "), (long long)stored.size());
  EXPECT_EQ(s.out.find("design"), std::string::npos) << s.out;
}

// The shares of the --stats reports: no block share above 100 %, and the
// summary against a scan counts what a scan does, n distances and every
// data page per query, n(n-1)/2 or n1*n2 pairs for the joins.
TEST_P(Housekeeping, StatsSharesAndTheScanSummary) {
  const float mu = c.mu;
  std::string join_design = " --ref " + dir.file("p.ref") + " --cfg " +
                            dir.file("p.cfg") + " --functions 2,2 --rho " +
                            fmt(mu / 2) + " --eps " + fmt(mu) +
                            " --page-size 1024";
  ASSERT_EQ(run("build " + dir.file("jx") +
                " --type VECTOR_L2 --dims 8 "
                "--data " +
                dir.file("data.txt") + join_design)
                .status,
            0);
  ASSERT_EQ(run("build " + dir.file("jq") +
                " --type VECTOR_L2 --dims 8 "
                "--data " +
                dir.file("queries.txt") + join_design)
                .status,
            0);
  const long long n = (long long)stored.size(), q = (long long)queries.size();
  const long long pages = data_pages("jx"), qpages = data_pages("jq");
  const std::string jx = dir.file("jx"), qs = dir.file("queries.txt");
  struct {
    std::string args;
    long long scan_dists, scan_pages;
    const char* computed;  // the report's line of distances computed
  } rows[] = {
      {"range " + jx + " --radius 12 " + qs, q * n, q * pages,
       "Total distance computations: "},
      {"knn " + jx + " -k 3 " + qs, q * n, q * pages,
       "Total distance computations: "},
      {"join " + jx + " --mu " + fmt(mu), n * (n - 1) / 2, pages,
       "Total distance computations with window and pivot and anchor: "},
      {"join " + jx + " --mu " + fmt(mu) + " --method range", n * (n - 1) / 2,
       pages, "Total distance computations: "},
      {"join " + jx + " --mu " + fmt(mu) + " --with " + dir.file("jq"), n * q,
       pages + qpages,
       "Total distance computations with window and pivot and anchor: "},
  };
  for (auto& row : rows) {
    result r = run(row.args + " --stats");
    ASSERT_EQ(r.status, 0) << row.args << "\n" << r.err;
    scan_summary s = summary_of(r.err);
    ASSERT_TRUE(s.found) << row.args << "\n" << r.err;
    EXPECT_EQ(s.scan_dists, row.scan_dists) << row.args;
    EXPECT_EQ(s.scan_pages, row.scan_pages) << row.args;
    EXPECT_EQ(s.dists, figure_after(r.err, row.computed)) << row.args;
    EXPECT_NEAR(s.dist_share, 100.0 * (double)s.dists / (double)s.scan_dists,
                0.006)
        << row.args;
    EXPECT_NEAR(s.page_share, 100.0 * (double)s.pages / (double)s.scan_pages,
                0.006)
        << row.args;
    std::vector<double> shares = block_shares(r.err);
    ASSERT_FALSE(shares.empty()) << r.err;
    for (double v : shares) EXPECT_LE(v, 100.0) << row.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("-1"), std::string::npos) << row.args << "\n" << r.err;
  }
  // The window join counts its candidate pairs under their own label, and
  // no more blocks than the index has.
  result w = run("join " + jx + " --mu " + fmt(mu) + " --stats");
  result info = run("info " + jx + " --blocks");
  EXPECT_EQ(figure_after(w.err, "Total candidate pairs in windows: "),
            figure_after(w.err, "Total distance computations with window: "));
  EXPECT_LE(figure_after(w.err, "Total accessed blocks: "),
            figure_after(info.out, "Total number of blocks in structure: "));
}

// Work over nothing reports zeros: an empty query file, an empty insert.
TEST_P(Housekeeping, StatsOverAnEmptyFileAreZeros) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  mhtest::write_file(dir.file("empty.txt"), "");
  const std::string ix = dir.file("ix"), empty = dir.file("empty.txt");
  for (std::string args :
       {"range " + ix + " --radius 3 " + empty, "knn " + ix + " -k 2 " + empty,
        "insert " + ix + " " + empty}) {
    result r = run(args + " --stats");
    ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(figure_after(r.err, "Total distance computations: "), 0) << r.err;
    EXPECT_EQ(r.err.find("-1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("nan"), std::string::npos) << r.err;
    if (args.rfind("insert", 0) != 0) {
      scan_summary s = summary_of(r.err);
      ASSERT_TRUE(s.found) << r.err;
      EXPECT_EQ(s.scan_dists, 0);
      EXPECT_EQ(s.dist_share, 0.0);
    } else {
      EXPECT_NE(r.err.find("Per object (0): 0.00 distance computations"),
                std::string::npos)
          << r.err;
    }
  }
}

// remove takes every file of the index but the lock file, refuses what is
// not an index, and never follows or removes a link.
TEST_P(Housekeeping, RemoveTakesTheIndexAndNothingElse) {
  std::string common = " --type VECTOR_L2 --dims 8 --data " +
                       dir.file("data.txt") + " --page-size 1024";
  ASSERT_EQ(run("build " + dir.file("ax") + common + " --auto").status, 0);
  ASSERT_EQ(
      run("insert " + dir.file("ax") + " " + dir.file("queries.txt")).status,
      0);  // now with a journal beside generation 1
  ASSERT_EQ(run(build_args("hx")).status, 0);
  // A planted link under a design file's name, to a file of someone else.
  mhtest::write_file(dir.file("precious.txt"), "keep me\n");
  std::filesystem::create_symlink(dir.file("precious.txt"), dir.file("hx.cfg"));
  ASSERT_NE(files_of("ax").count("ax.1.jnl"), 0u);

  struct {
    const char* index;
    std::set<std::string> left;
  } rows[] = {
      {"ax", {"ax.lock"}},
      // A hand design's .ref and .cfg are the user's, not the index's.
      {"hx", {"hx.lock", "hx.cfg"}},
  };
  for (auto& row : rows) {
    result r = run(std::string("remove ") + dir.file(row.index));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_of(row.index), row.left) << row.index;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("hx.cfg")));
  EXPECT_EQ(mhtest::read_file(dir.file("precious.txt")), "keep me\n");
  // The removed names build again.
  ASSERT_EQ(run(build_args("hx")).status, 0);
  check_range("hx", stored);

  // Refusals: nothing removed, status 2.
  ASSERT_EQ(run(build_args("real")).status, 0);
  std::filesystem::create_symlink(dir.file("real.conf"),
                                  dir.file("alias.conf"));
  std::filesystem::create_directory(dir.file("folder"));
  mhtest::write_file(dir.file("notes.conf"), "structure=multilevel\n");
  for (std::string name :
       {dir.file("data.txt"), dir.file("alias"), dir.file("folder"),
        dir.file("folder") + "/", dir.file("notes"), dir.file("ax")}) {
    result r = run("remove " + name);
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find("not an index"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("alias.conf")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("notes.conf")));
  check_range("real", stored);
}

// build --force replaces an index; a forced build that fails leaves the old
// one whole and answering.
TEST_P(Housekeeping, BuildForceReplacesOrLeavesTheOldIndexWhole) {
  ASSERT_EQ(run(build_args("ix")).status, 0);
  result again = run(build_args("ix"));
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("(or build with --force)"), std::string::npos);

  // Replaced by an index of the queries only.
  std::string args = "build " + dir.file("ix") + " --type " + c.type +
                     " --dims " + c.dims + " --data " +
                     dir.file("queries.txt") + " --ref " + dir.file("p.ref") +
                     " --cfg " + dir.file("p.cfg") + " --functions 2,2 --rho " +
                     fmt(c.rho) + " --page-size 1024 --force";
  result f = run(args);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(files_of("ix"),
            (std::set<std::string>{"ix.conf", "ix.lock", "ix.2.db", "ix.2.idx",
                                   "ix.2.sum", "ix.design"}));
  check_range("ix", queries);

  // Forced again from the whole data under a file-size limit the data file
  // outgrows: the build fails and the index of the queries stays.
  std::string conf = mhtest::read_file(dir.file("ix.conf"));
  auto limit = std::filesystem::file_size(dir.file("ix.2.db")) + 2048;
  result failed = run_with_file_limit(build_args("ix", "--force"), limit);
  EXPECT_EQ(failed.status, 2) << failed.err;
  EXPECT_NE(failed.err.find("File too large"), std::string::npos) << failed.err;
  EXPECT_EQ(mhtest::read_file(dir.file("ix.conf")), conf);
  EXPECT_EQ(files_of("ix"),
            (std::set<std::string>{"ix.conf", "ix.lock", "ix.2.db", "ix.2.idx",
                                   "ix.2.sum", "ix.design"}));
  check_range("ix", queries);
  result ok = run("check " + dir.file("ix"));
  EXPECT_EQ(ok.out, "ok\n") << ok.err;

  // A sequential structure forced over a designed index drops the design
  // files its design wrote.
  std::string common = " --type VECTOR_L2 --dims 8 --data " +
                       dir.file("data.txt") + " --page-size 1024";
  ASSERT_EQ(run("build " + dir.file("ax") + common + " --auto").status, 0);
  ASSERT_EQ(files_of("ax").count("ax.ref"), 1u);
  ASSERT_EQ(
      run("build " + dir.file("ax") + common + " --sequential --force").status,
      0);
  EXPECT_EQ(files_of("ax"), (std::set<std::string>{"ax.conf", "ax.lock",
                                                   "ax.2.db", "ax.2.sum"}));
  check_range("ax", stored);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Housekeeping, testing::Values(0));

}  // namespace
