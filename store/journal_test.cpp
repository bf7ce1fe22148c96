// Tests of the journal: every query kind on an index with one, against
// brute force over the objects it holds now; the fold into a full
// generation at the limit; failures at every step of an append; damaged
// journals; readers that opened before an append; indexes older than
// journals.
#include "index_search.h"
#include "journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HHash.h"
#include "HHashAbs.h"
#include "HObject.h"
#include "HSplit.h"
#include "answer_lines.h"
#include "cli.h"
#include "data_types.h"
#include "index_store.h"
#include "object_ids.h"
#include "run_program.h"
#include "store_io.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using result = mhtest::program_result;

result run(const std::string& args, const std::string& env = "") {
  return mhtest::run_program(HASHINDEX_BIN, args, "", env);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Vectors of four small whole components: they print back exactly, many
// are equal (duplicates) and many distances tie.
typedef std::vector<int> vec;

std::string text(const vec& v) {
  std::string t;
  for (int x : v) t += (t.empty() ? "" : " ") + std::to_string(x);
  return t;
}
std::string printed(const vec& v) {
  std::string t;
  char buf[32];
  for (int x : v) {
    snprintf(buf, sizeof buf, "%f", (double)x);
    t += (t.empty() ? "" : " ") + std::string(buf);
  }
  return t;
}
int sq(const vec& a, const vec& b) {
  int s = 0;
  for (size_t i = 0; i < a.size(); i++) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}
std::string file_of(const std::vector<vec>& vs) {
  std::string t;
  for (const vec& v : vs) t += text(v) + "\n";
  return t;
}

// Radii between squared whole distances, so that float rounding of a
// distance never decides an answer.
double radius_for(int squared) { return std::sqrt(squared + 0.5); }

struct line {
  long query;
  double dist;
  std::string obj;
};
std::vector<line> lines_of(const std::string& out) {
  std::vector<line> ls;
  for (const mhtest::answer_line& l : mhtest::answer_lines(out))
    ls.push_back({l.query, std::stod(l.distance), l.object});
  return ls;
}

std::vector<std::pair<std::string, std::string>> pairs_of(
    const std::string& out) {
  std::vector<std::pair<std::string, std::string>> ps;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    size_t tab = l.find('\t');
    if (tab != std::string::npos)
      ps.emplace_back(l.substr(0, tab), l.substr(tab + 1));
  }
  return ps;
}
std::vector<std::pair<std::string, std::string>> unordered(
    std::vector<std::pair<std::string, std::string>> ps) {
  for (auto& p : ps)
    if (p.second < p.first) std::swap(p.first, p.second);
  std::sort(ps.begin(), ps.end());
  return ps;
}

// What one sorted list of pairs holds that the other does not, for failure
// messages.
std::string difference(
    const std::vector<std::pair<std::string, std::string>>& got,
    const std::vector<std::pair<std::string, std::string>>& want) {
  std::vector<std::pair<std::string, std::string>> extra, lost;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                      std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(lost));
  std::string t;
  for (auto& p : extra) t += "extra: " + p.first + " | " + p.second + "\n";
  for (auto& p : lost) t += "missing: " + p.first + " | " + p.second + "\n";
  return t;
}

std::string conf_value(const std::string& index, const std::string& key) {
  std::istringstream in(mhtest::read_file(index + ".conf"));
  std::string l;
  while (std::getline(in, l))
    if (l.compare(0, key.size() + 1, key + "=") == 0)
      return l.substr(key.size() + 1);
  return "";
}

// Settings as written before they carried their own checksum line.
std::string without_seal(std::string conf) {
  size_t at = conf.find("\nchecksum=");
  if (at != std::string::npos) conf.erase(at + 1);
  return conf;
}

const int kMu2 = 2;  // the joins' mu is sqrt(2.5): squared distances <= 2

class Journal : public testing::Test {
 protected:
  mhtest::TempDir dir;
  std::vector<vec> queries;

  void SetUp() override {
    mhtest::write_file(dir.file("p.ref"), "0 0 0 0\n5 5 5 5\n");
    mhtest::write_file(dir.file("p.cfg"),
                       "<func>\ntype=VPS\nrefobj=0\ndm=5\n</func>\n"
                       "<func>\ntype=VPS\nrefobj=1\ndm=5\n</func>\n");
    for (int i = 0; i < 6; i++) queries.push_back({i, 5 - i, i % 3, 2});
    mhtest::write_file(dir.file("q.txt"), file_of(queries));
  }
  static std::vector<vec> random_objects(unsigned seed, int n) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> c(0, 5);
    std::vector<vec> vs;
    for (int i = 0; i < n; i++) vs.push_back({c(g), c(g), c(g), c(g)});
    return vs;
  }
  // A multilevel index that admits the window join at mu, or with
  // "--sequential" the sequential structure.
  std::string build(const std::string& name, const std::vector<vec>& objs,
                    const std::string& how = "") {
    std::string data = dir.file(name + ".txt");
    mhtest::write_file(data, file_of(objs));
    std::string args = "build " + dir.file(name) +
                       " --type VECTOR_L2 --dims 4 --data " + data +
                       " --page-size 256 ";
    if (how == "--sequential")
      args += how;
    else
      args += "--ref " + dir.file("p.ref") + " --cfg " + dir.file("p.cfg") +
              " --rho 0.8 " + (how.empty() ? "--eps 1.6" : how);
    result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.file(name);
  }
  result change(const std::string& cmd, const std::string& index,
                const std::vector<vec>& objs, const std::string& env = "") {
    std::string f = dir.file("change.txt");
    mhtest::write_file(f, file_of(objs));
    return run(cmd + " " + index + " " + f, env);
  }

  // Range (every method that finds every answer) and k-NN against brute
  // force over `now`.
  void check_queries(const std::string& index, const std::vector<vec>& now,
                     const std::vector<std::string>& methods,
                     const std::string& where) {
    for (int r2 : {0, 3, 8})
      for (const std::string& m : methods) {
        result r = run("range " + index + " --radius " +
                       std::to_string(radius_for(r2)) + " --method " + m + " " +
                       dir.file("q.txt"));
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<long, std::multiset<std::string>> got, want;
        for (const line& l : lines_of(r.out)) got[l.query].insert(l.obj);
        for (size_t q = 0; q < queries.size(); q++)
          for (const vec& o : now)
            if (sq(queries[q], o) <= r2) want[(long)q].insert(printed(o));
        EXPECT_EQ(got, want) << where << " range r^2 " << r2 << " " << m;
      }
    std::set<std::string> present;
    for (const vec& o : now) present.insert(printed(o));
    for (long k : {1L, 5L, 40L}) {
      result r = run("knn " + index + " -k " + std::to_string(k) + " " +
                     dir.file("q.txt"));
      ASSERT_EQ(r.status, 0) << r.err;
      std::map<long, std::vector<double>> got;
      std::map<long, std::multiset<std::string>> objs;
      for (const line& l : lines_of(r.out)) {
        got[l.query].push_back(l.dist);
        objs[l.query].insert(l.obj);
      }
      for (size_t q = 0; q < queries.size(); q++) {
        std::vector<int> all;
        for (const vec& o : now) all.push_back(sq(queries[q], o));
        std::sort(all.begin(), all.end());
        std::vector<double>& g = got[(long)q];
        ASSERT_EQ(g.size(), std::min((size_t)k, all.size()))
            << where << " k " << k << " q " << q;
        for (size_t i = 0; i < g.size(); i++)
          EXPECT_NEAR(g[i], std::sqrt((double)all[i]), 1e-5)
              << where << " k " << k << " q " << q << " #" << i;
        // Each answer is an object held now, as often as it is held at
        // most.
        for (const std::string& o : objs[(long)q]) {
          EXPECT_TRUE(present.count(o) != 0) << where << " " << o;
          size_t held = 0;
          for (const vec& v : now) held += printed(v) == o ? 1 : 0;
          EXPECT_LE(objs[(long)q].count(o), held) << where << " " << o;
        }
      }
    }
  }
  // The self-join by both methods against a nested loop over `now`.
  void check_self_join(const std::string& index, const std::vector<vec>& now,
                       const std::string& where) {
    std::vector<std::pair<std::string, std::string>> want;
    for (size_t i = 0; i < now.size(); i++)
      for (size_t j = i + 1; j < now.size(); j++)
        if (sq(now[i], now[j]) <= kMu2)
          want.emplace_back(printed(now[i]), printed(now[j]));
    want = unordered(want);
    for (const char* m : {"window", "range"}) {
      result r = run("join " + index + " --mu " +
                     std::to_string(radius_for(kMu2)) + " --method " + m);
      ASSERT_EQ(r.status, 0) << r.err;
      auto got = unordered(pairs_of(r.out));
      EXPECT_TRUE(got == want) << where << " " << m << "\n"
                               << difference(got, want);
    }
  }
};

// Changes of every kind on an index with a journal: inserts of new objects
// and of copies of stored ones, deletes of stored duplicates one copy at a
// time, of inserted objects, and of objects the index does not hold. After
// each, every query kind answers as brute force over the current objects,
// the journal holds the change and the generation stays.
TEST_F(Journal, QueriesApplyTheJournalExactly) {
  std::vector<vec> base = random_objects(7, 150);
  // Duplicates: stored twice and three times.
  base.push_back(base[0]);
  base.push_back(base[1]);
  base.push_back(base[1]);
  // Queries at deleted objects: their nearest are the cancelled copies.
  queries.push_back(base[0]);
  queries.push_back(base[1]);
  mhtest::write_file(dir.file("q.txt"), file_of(queries));
  std::string ix = build("ix", base), seq = build("seq", base, "--sequential"),
              flat = build("flat", base, "--eps 0");
  std::vector<vec> now = base;
  auto remove_one = [&](const vec& v) {
    auto it = std::find(now.begin(), now.end(), v);
    if (it == now.end()) return false;
    now.erase(it);
    return true;
  };
  std::vector<vec> fresh = random_objects(99, 12);
  struct step {
    const char* cmd;
    std::vector<vec> objs;
  };
  std::vector<step> steps = {
      {"insert", fresh},
      {"insert", {base[2], base[2], fresh[0]}},
      {"delete", {base[1]}},             // one of three copies
      {"delete", {base[0], base[0]}},    // both copies
      {"delete", {fresh[1], fresh[0]}},  // inserted objects
      {"delete", {{9, 9, 9, 9}, base[1], base[1], base[1]}},  // missing ones
      {"delete", {base[2]}},  // the stored one or an inserted copy
      {"insert", {base[0]}},  // back again after its delete
  };
  int n = 0;
  for (const step& s : steps) {
    std::string where = "step " + std::to_string(n++) + " " + s.cmd;
    long done = 0, missing = 0;
    std::vector<vec> before = now;
    for (const vec& v : s.objs) {
      if (std::string(s.cmd) == "insert") {
        now.push_back(v);
        done++;
      } else if (remove_one(v)) {
        done++;
      } else {
        missing++;
      }
    }
    for (const std::string& index : {ix, seq, flat}) {
      result r = change(s.cmd, index, s.objs);
      ASSERT_EQ(r.status, 0) << where << r.err;
      EXPECT_EQ(
          has(r.err, std::to_string(done) + " objects deleted, " +
                         std::to_string(missing) + " not found in " + index),
          missing > 0)
          << where << ": " << r.err;
      EXPECT_EQ(conf_value(index, "generation"), "1") << where;
      EXPECT_NE(conf_value(index, "journal"), "") << where;
    }
    check_queries(ix, now, {"exact"}, where + " multilevel");
    check_queries(seq, now, {"exact", "sequential"}, where + " sequential");
    // Without copies for joins the page scan answers alike.
    check_queries(flat, now, {"exact", "sequential"}, where + " eps 0");
    check_self_join(ix, now, where);
  }
  // info counts the journal's objects.
  result i = run("info " + ix);
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_TRUE(has(i.out, "Total number of objects with the journal: " +
                             std::to_string(now.size())))
      << i.out;
  result c = run("check " + ix);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "ok\n");
}

// The join of two indexes, either or both with a journal, against the
// nested loop of their current objects.
TEST_F(Journal, TwoIndexJoinsApplyBothJournals) {
  std::vector<vec> a = random_objects(3, 90), b = random_objects(4, 90);
  a.push_back(b[0]);
  b.push_back(b[0]);
  std::string ia = build("a", a), ib = build("b", b);
  std::vector<vec> extra = random_objects(5, 10);
  struct step {
    bool on_a;
    const char* cmd;
    std::vector<vec> objs;
  } steps[] = {
      {true, "insert", {extra[0], extra[1], b[3]}},
      {false, "delete", {b[0], b[5]}},
      {false, "insert", {extra[2], extra[0], a[1]}},
      {true, "delete", {a[2], extra[1], b[0]}},
  };
  auto erase_one = [](std::vector<vec>& vs, const vec& v) {
    auto it = std::find(vs.begin(), vs.end(), v);
    if (it != vs.end()) vs.erase(it);
  };
  auto check = [&](const std::string& where) {
    std::vector<std::pair<std::string, std::string>> want;
    for (const vec& x : a)
      for (const vec& y : b)
        if (sq(x, y) <= kMu2) want.emplace_back(printed(x), printed(y));
    std::sort(want.begin(), want.end());
    result r = run("join " + ia + " --mu " + std::to_string(radius_for(kMu2)) +
                   " --with " + ib);
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = pairs_of(r.out);  // the object of the first index first
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want) << where << "\n" << difference(got, want);
  };
  check("no journal");
  int n = 0;
  for (const step& s : steps) {
    std::vector<vec>& side = s.on_a ? a : b;
    for (const vec& v : s.objs) {
      if (std::string(s.cmd) == "insert")
        side.push_back(v);
      else
        erase_one(side, v);
    }
    ASSERT_EQ(change(s.cmd, s.on_a ? ia : ib, s.objs).status, 0);
    check("step " + std::to_string(n++));
  }
}

// The journal holds at most its limit of records (at least 256 however
// small the index): the change that would pass it writes a full
// generation with every change applied and no journal; HASHINDEX_JOURNAL_MAX
// sets the limit, 0 folding every change.
TEST_F(Journal, AChangePastTheLimitFoldsTheJournal) {
  std::vector<vec> base = random_objects(11, 60);
  std::string ix = build("ix", base);
  std::vector<vec> now = base;
  std::vector<vec> more = random_objects(12, hashindex::kJournalFloor);
  ASSERT_EQ(change("insert", ix, std::vector<vec>(more.begin(), more.end() - 2))
                .status,
            0);
  ASSERT_EQ(change("delete", ix, {base[0]}).status, 0);
  now.insert(now.end(), more.begin(), more.end() - 2);
  now.erase(now.begin());
  // 255 records: within the limit; the settings keep the generation's own
  // count of objects.
  EXPECT_EQ(conf_value(ix, "generation"), "1");
  EXPECT_EQ(conf_value(ix, "objects"), "60");
  ASSERT_EQ(change("insert", ix, {more.end()[-2]}).status, 0);
  now.push_back(more.end()[-2]);
  EXPECT_EQ(conf_value(ix, "generation"), "1");  // 256: at the limit
  ASSERT_EQ(change("insert", ix, {more.back()}).status, 0);
  now.push_back(more.back());
  EXPECT_EQ(conf_value(ix, "generation"), "2");
  EXPECT_EQ(conf_value(ix, "journal"), "");
  EXPECT_EQ(conf_value(ix, "objects"), std::to_string(now.size()));
  EXPECT_FALSE(fs::exists(ix + ".1.jnl"));
  EXPECT_FALSE(fs::exists(ix + ".2.jnl"));
  check_queries(ix, now, {"exact"}, "folded");
  check_self_join(ix, now, "folded");

  // A limit of 3: a change of 4 objects folds part-way; 0: every change.
  std::vector<vec> four = random_objects(13, 4);
  ASSERT_EQ(change("insert", ix, four, "HASHINDEX_JOURNAL_MAX=3").status, 0);
  now.insert(now.end(), four.begin(), four.end());
  EXPECT_EQ(conf_value(ix, "generation"), "3");
  ASSERT_EQ(change("delete", ix, {four[0]}, "HASHINDEX_JOURNAL_MAX=0").status,
            0);
  now.erase(std::find(now.begin(), now.end(), four[0]));
  EXPECT_EQ(conf_value(ix, "generation"), "4");
  check_queries(ix, now, {"exact"}, "limits");
}

// A limit that is not a whole number is refused by the change that would
// use it, naming the variable, and the index stays as it was; an empty
// value is no setting.
TEST_F(Journal, AJunkJournalLimitIsRefused) {
  std::vector<vec> base = random_objects(23, 40);
  std::string ix = build("ix", base);
  std::vector<vec> more = random_objects(24, 2);
  for (const char* junk :
       {"abc", "-1", "1e99", "+5", "5 ", "99999999999999999999", "0x10"}) {
    std::string before = mhtest::read_file(ix + ".conf");
    for (const char* cmd : {"insert", "delete"}) {
      result r = change(cmd, ix, {more[0], base[0]},
                        std::string("HASHINDEX_JOURNAL_MAX='") + junk + "'");
      EXPECT_EQ(r.status, 2) << cmd << " " << junk;
      EXPECT_TRUE(has(r.err, "HASHINDEX_JOURNAL_MAX")) << junk << r.err;
      EXPECT_TRUE(has(r.err, std::string("\"") + junk + "\"")) << r.err;
      EXPECT_EQ(mhtest::read_file(ix + ".conf"), before) << cmd << " " << junk;
    }
  }
  check_queries(ix, base, {"exact"}, "after the refusals");
  ASSERT_EQ(change("insert", ix, more, "HASHINDEX_JOURNAL_MAX=").status, 0);
  EXPECT_EQ(conf_value(ix, "generation"), "1");
  std::vector<vec> now = base;
  now.insert(now.end(), more.begin(), more.end());
  check_queries(ix, now, {"exact"}, "an empty limit");
}

// A page of 256 bytes holds a stored object of 224 bytes: a text of 215
// characters with its closing zero byte and its id. A longer one is refused
// with status 2 and the largest size, by the journal and by a new
// generation alike, by a build too, with no line of the library on stderr
// and the index as it was; the largest one is stored and found.
TEST(PageSize, AnObjectLargerThanAPageIsRefusedOnEveryPath) {
  mhtest::TempDir dir;
  std::string words;
  for (int i = 0; i < 80; i++) words += "w" + std::to_string(i) + "\n";
  mhtest::write_file(dir.file("words.txt"), words);
  const std::string big(215, 'x'), over(216, 'x');
  mhtest::write_file(dir.file("big.txt"), "a\n" + big + "\n");
  mhtest::write_file(dir.file("over.txt"), "a\n" + over + "\n");
  mhtest::write_file(dir.file("q.txt"), big + "\n");
  mhtest::write_file(dir.file("with_over.txt"), words + over + "\n");
  const std::string says =
      ": object 1 is too large for a page: 217 bytes, and a page of 256 "
      "bytes holds at most 216";
  int n = 0;
  for (const char* how : {"--sequential", "--auto --for-k 2",
                          "--auto --for-mu 3"})
    for (const char* env : {"", "HASHINDEX_JOURNAL_MAX=0"}) {
      std::string ix = dir.file("ix" + std::to_string(n++));
      std::string where = std::string(how) + " " + env;
      result b = run("build " + ix + " --type TEXT --page-size 256 --data " +
                     dir.file("words.txt") + " " + how);
      ASSERT_EQ(b.status, 0) << b.err;
      std::string conf = mhtest::read_file(ix + ".conf");
      result r = run("insert " + ix + " " + dir.file("over.txt"), env);
      EXPECT_EQ(r.status, 2) << where;
      EXPECT_EQ(r.err, "hashindex: " + dir.file("over.txt") + says +
                           " (in the stored form: a text counts its closing "
                           "zero byte); build with a larger --page-size\n")
          << where;
      EXPECT_EQ(mhtest::read_file(ix + ".conf"), conf) << where;
      result in = run("insert " + ix + " " + dir.file("big.txt"), env);
      ASSERT_EQ(in.status, 0) << where << in.err;
      EXPECT_EQ(in.err, "") << where;
      // Brute force: of the 82 objects only the 215 x's lie within 1; every
      // other one (the words, "a") is 215 edits away.
      result q = run("range " + ix + " --radius 1 " + dir.file("q.txt"));
      ASSERT_EQ(q.status, 0) << q.err;
      EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), 1) << q.out;
      EXPECT_TRUE(has(q.out, big)) << where;
      result all = run("range " + ix + " --radius 1000 " + dir.file("q.txt"));
      EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 82)
          << where;
      result nb = run("build " + ix + "b --type TEXT --page-size 256 --data " +
                      dir.file("with_over.txt") + " " + how);
      EXPECT_EQ(nb.status, 2) << where;
      EXPECT_TRUE(has(nb.err, dir.file("with_over.txt") + ": object 80 is "
                              "too large for a page: 217 bytes"))
          << nb.err;
      EXPECT_FALSE(has(nb.err, "Split of block")) << nb.err;
      EXPECT_FALSE(fs::exists(ix + "b.conf")) << where;
    }
}

// A record shorter than its id (a damaged data file) reaching the hooks of
// an index with ids is a failure of the command, with status 2 and a
// message, never an assertion that ends the process.
TEST(IdHooks, ARecordShorterThanItsIdIsAFailure) {
  hashindex::install_id_hooks(*find_data_type("TEXT"));
  std::string whole = hashindex::with_id("ab", 3, 7);
  EXPECT_EQ(hashindex::id_of(whole.data(), (long)whole.size()), 7);
  EXPECT_EQ(dist_func((void*)whole.data(), (long)whole.size(),
                      (void*)whole.data(), (long)whole.size(), -1),
            0.0f);
  for (long len : {0L, 1L, 7L}) {
    std::string shorter = whole.substr(0, (size_t)len);
    try {
      dist_func((void*)shorter.data(), len, (void*)whole.data(),
                (long)whole.size(), -1);
      ADD_FAILURE() << "no failure for a record of " << len << " bytes";
    } catch (const hashindex::failure& f) {
      EXPECT_EQ(f.status, 2);
      EXPECT_TRUE(has(f.what(), "of " + std::to_string(len) + " bytes"))
          << f.what();
      EXPECT_TRUE(has(f.what(), "damaged")) << f.what();
    }
    EXPECT_THROW(hashindex::id_of(shorter.data(), len), hashindex::failure);
  }
}

// An object overloaded at every level carries one bit per level: a design
// of more levels than the bits is refused with status 1 and a message (it
// used to end the build by an assertion); one of as many builds, and its
// range query finds what brute force finds.
TEST(LevelCount, ADesignOfMoreLevelsThanColourBitsIsRefused) {
  mhtest::TempDir dir;
  std::string data;
  std::vector<std::pair<int, int>> pts;
  for (int i = 0; i < 60; i++) {
    pts.push_back({i % 8, i / 8});
    data += std::to_string(i % 8) + " " + std::to_string(i / 8) + "\n";
  }
  mhtest::write_file(dir.file("d.txt"), data);
  mhtest::write_file(dir.file("p.ref"), "0 0\n7 7\n");
  mhtest::write_file(dir.file("q.txt"), "3 3\n");
  for (int levels : {65, 64}) {
    std::string cfg, fns;
    for (int l = 0; l < levels; l++) {
      cfg += "<func>\ntype=VPS\nrefobj=" + std::to_string(l % 2) +
             "\ndm=" + std::to_string(3 + l % 5) + "\n</func>\n";
      fns += (l ? "," : "") + std::string("1");
    }
    mhtest::write_file(dir.file("p.cfg"), cfg);
    std::string ix = dir.file("ix" + std::to_string(levels));
    result b = run("build " + ix + " --type VECTOR_L2 --dims 2 --data " +
                   dir.file("d.txt") + " --ref " + dir.file("p.ref") +
                   " --cfg " + dir.file("p.cfg") + " --functions " + fns +
                   " --rho 0.01 --eps 100 --page-size 256");
    if (levels == 65) {
      EXPECT_EQ(b.status, 1) << b.err;
      EXPECT_TRUE(has(b.err, "the design has 65 levels; an index takes at "
                             "most 64"))
          << b.err;
      EXPECT_FALSE(fs::exists(ix + ".conf"));
      continue;
    }
    ASSERT_EQ(b.status, 0) << b.err;
    result r = run("range " + ix + " --radius 2 " + dir.file("q.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    long want = 0;
    for (auto& p : pts)
      want += (p.first - 3) * (p.first - 3) + (p.second - 3) * (p.second - 3) <=
              4;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), want) << r.out;
  }
}

// A damaged journal (a flipped byte, a record cut short before the
// committed length, a header of another generation) is refused with status
// 2 by every command that opens the index; bytes past the committed length
// are what a failed append left, ignored by readers and cut off by the
// next change.
TEST_F(Journal, DamagedJournalsAreRefusedAndLeftoversCut) {
  std::vector<vec> base = random_objects(21, 50);
  std::string ix = build("ix", base);
  std::vector<vec> more = random_objects(22, 3);
  ASSERT_EQ(change("insert", ix, more).status, 0);
  std::string jnl = ix + ".1.jnl";
  std::string good = mhtest::read_file(jnl);
  ASSERT_EQ(std::to_string(good.size()), conf_value(ix, "journal"));
  std::string cut = good.substr(0, good.size() - 3);
  std::string flipped = good;
  flipped[40] ^= 0x10;
  std::string other_gen = good;
  other_gen[16] ^= 0x01;
  struct {
    std::string bytes, says;
  } rows[] = {
      {flipped, "checksum does not match"},
      {cut, "cut short"},
      {other_gen, "header"},
  };
  for (auto& row : rows) {
    mhtest::write_file(jnl, row.bytes);
    for (const std::string& cmd :
         {"range " + ix + " --radius 1 " + dir.file("q.txt"),
          "knn " + ix + " -k 1 " + dir.file("q.txt"), "check " + ix,
          "info " + ix, "join " + ix + " --mu 1"}) {
      result r = run(cmd);
      EXPECT_EQ(r.status, 2) << cmd << ": " << row.says;
      EXPECT_TRUE(has(r.err, jnl) && has(r.err, row.says)) << r.err;
    }
    result r = change("insert", ix, {more[0]});
    EXPECT_EQ(r.status, 2) << row.says;
  }
  // Leftover bytes of an append that never committed.
  mhtest::write_file(jnl, good + "Dgarbage of an interrupted append");
  std::vector<vec> now = base;
  now.insert(now.end(), more.begin(), more.end());
  check_queries(ix, now, {"exact"}, "leftover bytes");
  ASSERT_EQ(change("delete", ix, {more[1]}).status, 0);
  now.erase(std::find(now.begin(), now.end(), more[1]));
  EXPECT_EQ(std::to_string(fs::file_size(jnl)), conf_value(ix, "journal"));
  check_queries(ix, now, {"exact"}, "after the leftover");
  EXPECT_EQ(run("check " + ix).status, 0);
}

// A reader that opened the index keeps its view while writers append to
// the journal and fold it into a new generation.
TEST_F(Journal, AReaderKeepsTheViewItOpened) {
  std::vector<vec> base = random_objects(31, 40);
  std::string ix = build("ix", base);
  ASSERT_EQ(change("insert", ix, {{9, 9, 9, 9}}).status, 0);
  auto all = [&](hashindex::open_index& o) {
    hashindex::install_type(o.conf);
    std::vector<hashindex::answer> found;
    vec q = {0, 0, 0, 0};
    std::vector<float> qv(q.begin(), q.end());
    EXPECT_EQ(hashindex::range_search(o, qv.data(), 16, 1000,
                                      hashindex::range_method::exact, found),
              0);
    std::multiset<std::string> s;
    for (auto& a : found) s.insert(a.bytes);
    return s;
  };
  auto old = hashindex::open_existing(ix);
  std::multiset<std::string> seen = all(*old);
  EXPECT_EQ(seen.size(), base.size() + 1);
  ASSERT_EQ(change("insert", ix, {{8, 8, 8, 8}}).status, 0);
  ASSERT_EQ(change("delete", ix, {{9, 9, 9, 9}, base[0]}).status, 0);
  EXPECT_EQ(all(*old), seen);
  ASSERT_EQ(
      change("insert", ix, {{7, 7, 7, 7}}, "HASHINDEX_JOURNAL_MAX=0").status,
      0);
  EXPECT_FALSE(fs::exists(ix + ".1.jnl"));
  EXPECT_EQ(all(*old), seen);
  auto now = hashindex::open_existing(ix);
  EXPECT_EQ(all(*now).size(), base.size() + 1);
}

// An index written before journals (no journal= line) opens and takes
// one; one written before checksums gains them with a full generation.
TEST_F(Journal, OlderIndexesOpenAndChange) {
  std::vector<vec> base = random_objects(41, 40);
  std::string ix = build("ix", base);
  EXPECT_EQ(conf_value(ix, "journal"), "");
  std::vector<vec> now = base;
  ASSERT_EQ(change("insert", ix, {{1, 2, 3, 4}}).status, 0);
  now.push_back({1, 2, 3, 4});
  EXPECT_EQ(conf_value(ix, "generation"), "1");
  check_queries(ix, now, {"exact"}, "journal on an older index");

  // Settings without the count of objects (written before they kept it):
  // an insertion opens the structure to count them, and the next new
  // generation writes the count.
  std::string uncounted = build("uncounted", base);
  std::string text = mhtest::read_file(uncounted + ".conf");
  size_t at = text.find("\nobjects=");
  ASSERT_NE(at, std::string::npos);
  at++;
  text.erase(at, text.find('\n', at) + 1 - at);
  // (Written before the settings file's own checksum line, too.)
  text = without_seal(text);
  mhtest::write_file(uncounted + ".conf", text);
  result u = change("insert", uncounted, {{1, 2, 3, 4}});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(conf_value(uncounted, "generation"), "1");
  check_queries(uncounted, now, {"exact"}, "settings without a count");
  ASSERT_EQ(
      change("insert", uncounted, {{4, 3, 2, 1}}, "HASHINDEX_JOURNAL_MAX=0")
          .status,
      0);
  EXPECT_EQ(conf_value(uncounted, "generation"), "2");
  EXPECT_EQ(conf_value(uncounted, "objects"), std::to_string(now.size() + 1));

  // An index file cut short is refused by an insertion too, which would
  // not read it otherwise.
  std::string cut = build("cut", base);
  fs::resize_file(cut + ".1.idx", fs::file_size(cut + ".1.idx") - 1);
  result r = change("insert", cut, {{1, 2, 3, 4}});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(".1.idx"), std::string::npos) << r.err;

  std::string old = build("old", base);
  std::string conf = mhtest::read_file(old + ".conf");
  conf.erase(conf.find("checksums=yes\n"), 14);
  conf = without_seal(conf);
  mhtest::write_file(old + ".conf", conf);
  fs::remove(old + ".1.sum");
  ASSERT_EQ(change("insert", old, {{1, 2, 3, 4}}).status, 0);
  EXPECT_EQ(conf_value(old, "generation"), "2");
  EXPECT_EQ(conf_value(old, "checksums"), "yes");
  EXPECT_TRUE(fs::exists(old + ".2.sum"));
  check_queries(old, now, {"exact"}, "older than checksums");
}

// ------------------------------------------------------------ faults

int run_here(const std::vector<std::string>& args, std::string& err) {
  return mhtest::run_in_process(hashindex_main, "hashindex", args, err);
}

// Every call of an append (the journal's open, truncation, write, sync and
// close, the settings file's, the commit's rename) fails in turn, for the
// first append (which creates the journal) and a later one: the change
// fails with status 2 and leaves the index as it was, or it succeeds; the
// next change finds nothing in its way.
TEST_F(Journal, EveryFailedCallOfAnAppendLeavesTheIndexWhole) {
  std::vector<vec> base = random_objects(51, 40);
  for (bool first : {true, false}) {
    std::string name = first ? "f" : "l";
    std::string ix = build(name, base);
    std::vector<vec> now = base;
    if (!first) {
      ASSERT_EQ(change("insert", ix, {{6, 6, 6, 6}}).status, 0);
      now.push_back({6, 6, 6, 6});
    }
    std::string f = dir.file("one.txt");
    mhtest::write_file(f, "7 7 7 7\n");
    int failures = 0;
    for (unsigned long n = 1;; n++) {
      ASSERT_LT(n, 200u);
      store_io::fail_call(n, store_io::fault::no_space);
      std::string err;
      int st = run_here({"insert", ix, f}, err);
      bool fired = store_io::fault_fired();
      store_io::clear_fault();
      std::string where = name + " call " + std::to_string(n) + ": " + err;
      ASSERT_TRUE(st == 0 || st == 2) << where;
      if (st == 0 || has(err, "the change is made"))
        now.push_back({7, 7, 7, 7});
      if (st == 2) {
        failures++;
        EXPECT_TRUE(has(err, "No space left on device")) << where;
      }
      // Nothing but the generation's files, the journal when the settings
      // name one, and every committed byte of it readable.
      std::set<std::string> left;
      for (auto& e : fs::directory_iterator(dir.path())) {
        std::string fn = e.path().filename().string();
        if (fn.rfind(name + ".", 0) == 0 && fn != name + ".txt")
          left.insert(fn);
      }
      std::set<std::string> want = {name + ".1.db",   name + ".1.idx",
                                    name + ".1.sum",  name + ".conf",
                                    name + ".design", name + ".lock"};
      if (conf_value(ix, "journal") != "") want.insert(name + ".1.jnl");
      EXPECT_EQ(left, want) << where;
      check_queries(ix, now, {"exact"}, where);
      if (!fired) break;
    }
    EXPECT_GT(failures, 5) << name;
    ASSERT_EQ(change("delete", ix, {{7, 7, 7, 7}}).status, 0);
    now.erase(std::find(now.begin(), now.end(), vec{7, 7, 7, 7}));
    check_queries(ix, now, {"exact"}, name + " after the faults");
  }
}


// ------------------------------------------------------- deletes by value

// Text lines of a type whose distance ties often at 0 between distinct
// objects, drawn from `g`.
typedef std::vector<std::string> (*line_maker)(std::mt19937& g, int n);

std::vector<std::string> short_strings(std::mt19937& g, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    std::string s;
    for (int k = 1 + (int)(g() % 6); k > 0; k--) s += "ab"[g() % 2];
    v.push_back(s);
  }
  return v;
}
std::vector<std::string> few_words(std::mt19937& g, int n) {
  static const char* w[] = {"ab", "ba", "abc", "b", "aab", "bb", "cab"};
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back(w[g() % 7]);
  return v;
}
std::vector<std::string> grid_points(std::mt19937& g, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++)
    v.push_back(std::to_string(g() % 3) + " " + std::to_string(g() % 3));
  return v;
}
// Vectors along a few directions, at lengths 1, 2 and 4: those along one
// direction are at angle 0 from each other.
std::vector<std::string> rays(std::mt19937& g, int n) {
  static const int dirs[][2] = {{1, 2}, {2, 1}, {1, 1}, {3, 1}};
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    const int* d = dirs[g() % 4];
    int k = 1 << (g() % 3);
    v.push_back(std::to_string(d[0] * k) + " " + std::to_string(d[1] * k));
  }
  return v;
}

// Sets of one to three of four sites, their members in any order: sets
// with the same members are at distance 0, whatever the order.
std::vector<std::string> site_sets(std::mt19937& g, int n) {
  static const char* site[] = {"http://a.example/", "http://b.example/",
                               "http://c.example/", "http://d.example/"};
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    std::vector<int> members = {0, 1, 2, 3};
    std::shuffle(members.begin(), members.end(), g);
    int k = 1 + (int)(g() % 3);
    std::string l = std::to_string(k);
    for (int j = 0; j < k; j++) l += std::string(" ") + site[members[j]];
    v.push_back(l);
  }
  return v;
}

struct delete_case {
  const char* type;
  long dims;
  float rho, eps;  // eps < 0: the sequential structure
  line_maker lines;
};

std::ostream& operator<<(std::ostream& os, const delete_case& c) {
  return os << c.type << " rho " << c.rho << " eps " << c.eps;
}

class DeleteByValue
    : public testing::TestWithParam<std::tuple<delete_case, const char*>> {
 protected:
  mhtest::TempDir dir;
};

// The ids of the answers of `range --ids` output.
std::vector<long> ids_of(const std::string& out) {
  std::vector<long> ids;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1),
           t3 = l.find('\t', t2 + 1);
    EXPECT_NE(t3, std::string::npos) << l;
    if (t3 != std::string::npos)
      ids.push_back(std::stol(l.substr(t2 + 1, t3 - t2 - 1)));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Deletes by value among many objects at distance 0 from each other (equal
// lengths, equal words, sets or points, vectors along one direction), in
// structures that keep copies for joins (eps > 0) and in the sequential
// structure: each delete removes, of the stored objects equal to the one
// given, the one with the largest id, and every copy of it. The same table
// runs with every change folded into a new generation (limit 0), with the
// journal (the default) and with folds midway through a delete (7): a
// model over the ids says which remain, and the exact search, the scan of
// every page and `check` must agree with it.
TEST_P(DeleteByValue, TakesTheNewestEqualObjectWithEveryCopyOnEveryPath) {
  const delete_case& c = std::get<0>(GetParam());
  const std::string limit = std::get<1>(GetParam());
  const data_type& t = *find_data_type(c.type);
  install_data_type(t);
  auto bytes = [&](const std::string& text) {
    FILE* f = mhtest::string_stream(text + "\n");
    P_VOID data = nullptr;
    long len = 0;
    EXPECT_EQ(t.read(f, c.dims, data, len), 0) << text;
    fclose(f);
    std::string b((const char*)data, (size_t)len);
    free(data);
    return b;
  };
  auto dist = [&](const std::string& a, const std::string& b) {
    return t.dist((void*)a.data(), (long)a.size(), (void*)b.data(),
                  (long)b.size(), UNUSED_DISTANCE);
  };
  std::mt19937 g(23);
  std::vector<std::string> data = c.lines(g, 160);
  std::string all;
  for (const std::string& l : data) all += l + "\n";
  mhtest::write_file(dir.file("data.txt"), all);
  mhtest::write_file(dir.file("q.txt"), data[0] + "\n");
  std::string args = "build " + dir.file("ix") + " --type " + c.type +
                     " --dims " + std::to_string(c.dims) + " --data " +
                     dir.file("data.txt") + " --page-size 256 ";
  if (c.eps < 0) {
    args += "--sequential";
  } else {
    // Two levels of one ball each around the first two objects, cut at the
    // median distance.
    std::string cfg;
    for (int p = 0; p < 2; p++) {
      std::vector<float> ds;
      for (const std::string& l : data) ds.push_back(dist(bytes(data[p]), bytes(l)));
      std::nth_element(ds.begin(), ds.begin() + (long)ds.size() / 2, ds.end());
      cfg += "<func>\ntype=VPS\nrefobj=" + std::to_string(p) +
             "\ndm=" + std::to_string(ds[ds.size() / 2]) + "\n</func>\n";
    }
    mhtest::write_file(dir.file("p.ref"), data[0] + "\n" + data[1] + "\n");
    mhtest::write_file(dir.file("p.cfg"), cfg);
    args += "--ref " + dir.file("p.ref") + " --cfg " + dir.file("p.cfg") +
            " --functions 1,1 --rho " + std::to_string(c.rho) + " --eps " +
            std::to_string(c.eps);
  }
  result b = run(args);
  ASSERT_EQ(b.status, 0) << b.err;
  if (c.eps >= 0) {
    // The design keeps copies for joins, which the deletes must reach.
    result r = run("range " + dir.file("ix") +
                   " --radius 1000000 --ids --method sequential " +
                   dir.file("q.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(ids_of(r.out).size(), data.size());
  }
  std::map<long, std::string> model;  // id -> bytes
  for (size_t i = 0; i < data.size(); i++) model[(long)i] = bytes(data[i]);
  std::string env = limit.empty() ? "" : "HASHINDEX_JOURNAL_MAX=" + limit;
  for (int round = 0; round < 3; round++) {
    std::string where = std::string(c.type) + " limit '" + limit +
                        "' round " + std::to_string(round);
    // Objects drawn alike: most are equal to several stored ones, some to
    // none any more.
    std::vector<std::string> del = c.lines(g, 40);
    std::string text;
    for (const std::string& l : del) text += l + "\n";
    mhtest::write_file(dir.file("del.txt"), text);
    result d = run("delete " + dir.file("ix") + " " + dir.file("del.txt"), env);
    ASSERT_EQ(d.status, 0) << where << d.err;
    for (const std::string& l : del) {
      std::string o = bytes(l);
      long newest = -1;
      for (const auto& m : model)
        if (dist(o, m.second) == 0) newest = m.first;
      if (newest >= 0) model.erase(newest);
    }
    std::vector<long> want;
    for (const auto& m : model) want.push_back(m.first);
    std::map<std::string, std::vector<long>> seen;
    for (const char* method : {"exact", "sequential"}) {
      result r = run("range " + dir.file("ix") +
                     " --radius 1000000 --ids --method " + method + " " +
                     dir.file("q.txt"));
      ASSERT_EQ(r.status, 0) << where << r.err;
      std::vector<long> got = ids_of(r.out);
      // The scan shows a copy for joins as often as it is stored.
      if (std::string(method) == "sequential")
        got.erase(std::unique(got.begin(), got.end()), got.end());
      EXPECT_EQ(got, want) << where << " " << method;
      seen[method] = got;
    }
    // Whatever was chosen, both must see the same objects: a copy left
    // behind by a deletion shows in the scan alone.
    EXPECT_EQ(seen["exact"], seen["sequential"]) << where;
    result k = run("check " + dir.file("ix"));
    EXPECT_EQ(k.status, 0) << where << k.out << k.err;
    EXPECT_EQ(k.out, "ok\n") << where;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EqualObjects, DeleteByValue,
    testing::Combine(
        testing::Values(delete_case{"TEXT_LENGTH", 0, 0.5f, 0.5f, short_strings},
                        delete_case{"TEXT_LENGTH", 0, 0.5f, 1.5f, short_strings},
                        delete_case{"TEXT_LENGTH", 0, 0, -1, short_strings},
                        delete_case{"TEXT", 0, 0.5f, 1, few_words},
                        delete_case{"URL", 0, 0.1f, 0.2f, site_sets},
                        delete_case{"VECTOR_L2", 2, 0.3f, 0.6f, grid_points},
                        delete_case{"VECTOR_ANGULAR", 2, 0.05f, 0.3f, rays}),
        testing::Values("0", "", "7")));

// `check` compares every stored copy with where the placement of its bytes
// puts it: a copy for joins whose primary copy is gone, and a primary that
// lacks its copy, are damage (each makes the exact search and the scan of
// every page disagree). Under TEXT_LENGTH with the pivot "" cut at 3, rho
// 0.5 and eps 1, the lengths 2 and 4 lie in the first level's overlay area
// and have a copy at the second level (cut at 6).
TEST(CheckOfCopies, ACopyWithoutItsPrimaryAndAPrimaryWithoutItsCopy) {
  mhtest::TempDir dir;
  mhtest::write_file(dir.file("data.txt"), "aa\nbbbb\nc\naaaaaaaa\n");
  mhtest::write_file(dir.file("p.ref"), "\n");
  mhtest::write_file(dir.file("p.cfg"),
                     "<func>\ntype=VPS\nrefobj=0\ndm=3\n</func>\n"
                     "<func>\ntype=VPS\nrefobj=0\ndm=6\n</func>\n");
  std::string ix = dir.file("ix");
  result b = run("build " + ix + " --type TEXT_LENGTH --data " +
                 dir.file("data.txt") + " --ref " + dir.file("p.ref") +
                 " --cfg " + dir.file("p.cfg") +
                 " --functions 1,1 --rho 0.5 --eps 1 --page-size 256");
  ASSERT_EQ(b.status, 0) << b.err;
  result k = run("check " + ix);
  ASSERT_EQ(k.status, 0) << k.out << k.err;
  // Changed behind the program's back: an index written before checksum
  // files, so that the files are read as they are.
  std::string conf = without_seal(mhtest::read_file(ix + ".conf"));
  conf.erase(conf.find("checksums=yes\n"), 14);
  mhtest::write_file(ix + ".conf", conf);
  fs::remove(ix + ".1.sum");
  ASSERT_EQ(run("check " + ix).status, 0);
  {
    const data_type& t = *find_data_type("TEXT_LENGTH");
    hashindex::install_id_hooks(t);
    hash_hash h((ix + ".1.idx").c_str(), (ix + ".1.db").c_str(), 256, 0, 0, 0,
                0);
    orvix = &h;
    ASSERT_EQ(h.load(), 0);
    // "aa" (id 0) loses its primary at level 1, "bbbb" (id 1) its copy at
    // level 2.
    auto drop = [&](const std::string& text, long id, long level) {
      FILE* f = mhtest::string_stream(text + "\n");
      P_VOID data = nullptr;
      long len = 0;
      ASSERT_EQ(t.read(f, 0, data, len), 0);
      fclose(f);
      std::string o = hashindex::with_id(data, len, id);
      free(data);
      hash_object obj((void*)o.data(), (long)o.size(), h.get_ref_objs_count());
      unsigned long excl;
      int overlay;
      unsigned long at = h.get_split_function(level)->calc_bucket(
          &obj, &excl, &overlay, h.get_rho(), h.get_eps());
      ASSERT_EQ(excl, 0u);
      ASSERT_EQ(h.get_bucket(level, (long)at)->delete_object(&obj), 0) << text;
    };
    drop("aa", 0, 0);
    drop("bbbb", 1, 1);
    ASSERT_EQ(h.save(), 0);
    orvix = nullptr;
  }
  k = run("check " + ix);
  EXPECT_EQ(k.status, 2) << k.out << k.err;
  const std::string idx = ix + ".1.idx: ";
  EXPECT_TRUE(has(k.out, "damaged: " + idx + "level 2 bucket 0 holds a copy "
                         "for joins of object id 0 whose primary copy is "
                         "missing\n"))
      << k.out;
  EXPECT_TRUE(has(k.out, "damaged: " + idx + "object id 1 lacks a copy for "
                         "joins that its levels put in level 2 bucket 0\n"))
      << k.out;
  EXPECT_TRUE(has(k.err, ix + ": damaged (2 problems found)")) << k.err;
}

}  // namespace
