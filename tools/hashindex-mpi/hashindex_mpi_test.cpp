// hashindex-mpi under mpirun on 1, 2 and 4 local ranks: every answer and
// pair against brute force and against one-process hashindex on the same
// data, shards on hosts of their own (ranks in folders of their own), and
// the refusals of damaged or mismatched manifests and shards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datasets.h"
#include "run_program.h"
#include "test_util.h"
#include "user.h"

namespace {

using mhtest::program_result;
using mhtest::run_program;

const std::string kMpi = std::string(MPIEXEC_BIN) +
                         " --oversubscribe --allow-run-as-root --mca "
                         "btl self,vader";
const std::string kProgram = HASHINDEX_MPI_BIN;
const std::string kOne = HASHINDEX_BIN;

program_result mpi(int ranks, const std::string& args, const std::string& dir,
                   const std::string& input = "") {
  return run_program(
      kMpi + " -n " + std::to_string(ranks) + " -wdir " + dir + " " + kProgram,
      args, input);
}
program_result one(const std::string& args, const std::string& dir) {
  return run_program("cd " + dir + " && " + kOne, args);
}

// A data set written as a text file, with the objects as the index stores
// them (parsed back from that text) for brute force.
struct data {
  std::string type, dims_arg;
  std::vector<std::string> objects, queries;
  float (*dist)(const std::string&, const std::string&);
};

float l2(const std::string& a, const std::string& b) {
  return dist_func_L2_float_vector((void*)a.data(), (long)a.size(),
                                   (void*)b.data(), (long)b.size(),
                                   UNUSED_DISTANCE);
}
float edit(const std::string& a, const std::string& b) {
  return dist_func_text((void*)a.data(), (long)a.size(), (void*)b.data(),
                        (long)b.size(), UNUSED_DISTANCE);
}

std::string vector_text(const std::string& v) {
  std::string line;
  for (size_t i = 0; i < v.size() / 4; i++) {
    float x;
    memcpy(&x, v.data() + 4 * i, 4);
    char buf[32];
    snprintf(buf, sizeof buf, "%s%.2f", i ? " " : "", x);
    line += buf;
  }
  return line;
}
std::string vector_of(const std::string& text) {
  std::istringstream in(text);
  std::string v;
  float x;
  while (in >> x) v.append((const char*)&x, 4);
  return v;
}

// Writes `objects` and `queries` to FOLDER/data.txt and FOLDER/queries.txt.
void write_data(const std::string& dir, data& d) {
  std::string all, qs;
  bool vectors = d.type == "VECTOR_L2";
  for (std::string& o : d.objects) {
    std::string t = vectors ? vector_text(o) : o.substr(0, o.size() - 1);
    if (vectors) o = vector_of(t);
    all += t + "\n";
  }
  for (std::string& q : d.queries) {
    std::string t = vectors ? vector_text(q) : q.substr(0, q.size() - 1);
    if (vectors) q = vector_of(t);
    qs += t + "\n";
  }
  mhtest::write_file(dir + "/data.txt", all);
  mhtest::write_file(dir + "/queries.txt", qs);
}

data vectors() {
  mhtest::dataset v = mhtest::clustered_vectors(11, 1600, 8, 9);
  data d{"VECTOR_L2", "--dims 8", {}, {}, l2};
  d.objects = v.objects;
  std::mt19937 rng(5);
  for (int i = 0; i < 40; i++) {
    std::string q = v.objects[rng() % v.objects.size()];
    auto* f = (float*)q.data();
    f[rng() % 8] += 1.5f;
    d.queries.push_back(q);
  }
  d.queries.push_back(v.objects[7]);  // a stored object itself
  return d;
}

data words() {
  mhtest::dataset w = mhtest::words(3, 1200);
  data d{"TEXT", "", w.objects, {}, edit};
  for (int i = 0; i < 30; i++) d.queries.push_back(w.objects[(size_t)i * 37]);
  d.queries.push_back(std::string("zzqx") + '\0');  // far from everything
  return d;
}

// The lines of an --ids answer: query -> (distance text, id) in order.
struct id_answer {
  long query;
  float dist;
  long id;
};
std::vector<id_answer> id_answers(const std::string& out) {
  std::vector<id_answer> got;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    id_answer a;
    f >> a.query >> a.dist >> a.id;
    got.push_back(a);
  }
  return got;
}

// Unordered pairs of ids of an --ids join.
std::set<std::pair<long, long>> id_pairs(const std::string& out,
                                         size_t* lines = nullptr) {
  std::set<std::pair<long, long>> got;
  std::istringstream in(out);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    long a = 0, b = 0;
    std::istringstream(line) >> a >> b;
    got.insert({std::min(a, b), std::max(a, b)});
    n++;
  }
  if (lines != nullptr) *lines = n;
  return got;
}

std::string sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

struct workload {
  const char* name;
  data (*make)();
  const char* design;  // of both builds
  float radius, mu;
  long k;
};

class ShardedTest : public ::testing::TestWithParam<workload> {};

// For every rank count: the sharded build, then range, k-NN and the
// self-join, each against brute force and against hashindex's answers.
TEST_P(ShardedTest, AnswersAreOneProcessAnswersAtEveryRankCount) {
  const workload& w = GetParam();
  mhtest::TempDir dir;
  data d = w.make();
  write_data(dir.path(), d);
  std::string build = std::string(" --type ") + d.type + " " + d.dims_arg +
                      " --data data.txt " + w.design;
  program_result b = one("build one" + build, dir.path());
  ASSERT_EQ(b.status, 0) << b.err;
  std::string r_args = " --radius " + std::to_string(w.radius) + " queries.txt";
  std::string k_args = " -k " + std::to_string(w.k) + " queries.txt";
  std::string j_args = " --mu " + std::to_string(w.mu);
  program_result r1 = one("range one" + r_args, dir.path());
  program_result k1 = one("knn one" + k_args, dir.path());
  program_result j1 = one("join one --ids" + j_args, dir.path());
  ASSERT_EQ(r1.status + k1.status + j1.status, 0) << r1.err << k1.err << j1.err;

  // Brute force.
  std::set<std::pair<long, long>> pairs;
  for (size_t i = 0; i < d.objects.size(); i++)
    for (size_t j = i + 1; j < d.objects.size(); j++)
      if (d.dist(d.objects[i], d.objects[j]) <= w.mu) pairs.insert({i, j});
  ASSERT_GT(pairs.size(), 50u);

  // (ranks, shards): one rank per shard, and more shards than ranks.
  for (auto [ranks, shards] :
       std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {4, 4}, {2, 3}}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks, " + std::to_string(shards) +
                 " shards");
    std::string name = "s" + std::to_string(ranks) + std::to_string(shards);
    program_result sb = mpi(
        ranks, "build " + name + build + " --shards " + std::to_string(shards),
        dir.path());
    ASSERT_EQ(sb.status, 0) << sb.err;
    for (int s = 0; s < shards; s++)
      ASSERT_EQ(
          one("check " + name + ".s" + std::to_string(s), dir.path()).status, 0)
          << "each shard is an ordinary index";

    program_result r = mpi(ranks, "range " + name + r_args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, r1.out);
    program_result ri = mpi(ranks, "range --ids " + name + r_args, dir.path());
    for (const id_answer& a : id_answers(ri.out)) {
      float e = d.dist(d.queries[(size_t)a.query], d.objects[(size_t)a.id]);
      EXPECT_LE(e, w.radius);
      EXPECT_NEAR(a.dist, e, 1e-4);
    }
    size_t within = 0;
    for (const std::string& q : d.queries)
      for (const std::string& o : d.objects) within += d.dist(q, o) <= w.radius;
    EXPECT_EQ(id_answers(ri.out).size(), within);

    program_result k = mpi(ranks, "knn --ids " + name + k_args, dir.path());
    ASSERT_EQ(k.status, 0) << k.err;
    std::vector<id_answer> got = id_answers(k.out);
    ASSERT_EQ(got.size(), d.queries.size() * (size_t)w.k);
    for (size_t q = 0; q < d.queries.size(); q++) {
      std::vector<float> all;
      for (const std::string& o : d.objects)
        all.push_back(d.dist(d.queries[q], o));
      std::sort(all.begin(), all.end());
      for (long i = 0; i < w.k; i++) {
        const id_answer& a = got[q * (size_t)w.k + (size_t)i];
        EXPECT_EQ(a.query, (long)q);
        EXPECT_NEAR(a.dist, all[(size_t)i], 1e-4) << "query " << q;
        EXPECT_NEAR(d.dist(d.queries[q], d.objects[(size_t)a.id]), a.dist,
                    1e-4);
      }
    }
    // Without ties at the k-th distance (the vectors) the lines are
    // hashindex's, byte for byte.
    if (d.type == "VECTOR_L2") {
      program_result kt = mpi(ranks, "knn " + name + k_args, dir.path());
      EXPECT_EQ(kt.out, k1.out);
    }

    program_result j = mpi(ranks, "join --ids " + name + j_args, dir.path());
    ASSERT_EQ(j.status, 0) << j.err;
    size_t lines = 0;
    EXPECT_EQ(id_pairs(j.out, &lines), pairs);
    EXPECT_EQ(lines, pairs.size()) << "each pair once";
    EXPECT_EQ(id_pairs(j1.out), pairs);
    program_result jd =
        mpi(ranks, "join --distances " + name + j_args, dir.path());
    program_result j1d = one("join --distances one" + j_args, dir.path());
    // The same pairs with the same text, each written as one of its two
    // orders: sorted, both outputs list the same lines once a pair's two
    // objects are put in one order.
    auto canonical = [](const std::string& out) {
      std::istringstream in(out);
      std::string line, all;
      std::vector<std::string> v;
      while (std::getline(in, line)) {
        size_t t1 = line.find('\t'), t2 = line.rfind('\t');
        std::string a = line.substr(0, t1),
                    b = line.substr(t1 + 1, t2 - t1 - 1);
        if (b < a) std::swap(a, b);
        v.push_back(a + "\t" + b + line.substr(t2));
      }
      std::sort(v.begin(), v.end());
      for (const std::string& l : v) all += l + "\n";
      return all;
    };
    EXPECT_EQ(canonical(jd.out), canonical(j1d.out));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Data, ShardedTest,
    ::testing::Values(workload{"vectors", vectors, "--auto --for-mu 6", 7, 6,
                               5},
                      workload{"words", words, "--auto --for-mu 1", 1, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixture of one two-shard index of vectors, built once per test.
class ShardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    d = vectors();
    write_data(dir.path(), d);
    ASSERT_EQ(mpi(2,
                  "build ix --type VECTOR_L2 --dims 8 --data data.txt "
                  "--auto --for-mu 6",
                  dir.path())
                  .status,
              0);
    expected = mpi(2, "range ix --radius 7 queries.txt", dir.path()).out;
    ASSERT_FALSE(expected.empty());
  }
  std::string at(const std::string& f) const { return dir.file(f); }
  // The range answers of `index` (with ids) against brute force over
  // `objects`, the objects of its build.
  void expect_brute_force(const std::string& index,
                          const std::vector<std::string>& objects) {
    program_result r =
        mpi(2, "range --ids " + index + " --radius 7 queries.txt", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::pair<long, long>> got, want;
    for (const id_answer& a : id_answers(r.out)) got.insert({a.query, a.id});
    for (size_t q = 0; q < d.queries.size(); q++)
      for (size_t i = 0; i < objects.size(); i++)
        if (d.dist(d.queries[q], objects[i]) <= 7) want.insert({(long)q, (long)i});
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
  // The files of shards of `index` in the folder, lock files left out.
  std::set<std::string> shard_files(const std::string& index) {
    std::set<std::string> found;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      std::string n = f.path().filename().string();
      if (n.rfind(index + ".s", 0) == 0 && n.size() > 5 &&
          n.substr(n.size() - 5) != ".lock")
        found.insert(n);
    }
    return found;
  }
  program_result range(int ranks = 2) {
    return mpi(ranks, "range ix --radius 7 queries.txt", dir.path());
  }
  void flip_byte(const std::string& path, long offset) {
    std::string b = mhtest::read_file(path);
    ASSERT_LT(offset, (long)b.size());
    b[(size_t)offset] ^= 0x20;
    mhtest::write_file(path, b);
  }
  mhtest::TempDir dir;
  data d;
  std::string expected;
};

// Every damage or mismatch is refused with status 2 and a message naming
// it, before any answer is printed.
TEST_F(ShardFiles, DamagedOrMismatchedFilesAreRefused) {
  // A second build of other data: its shards have the same names elsewhere.
  mhtest::TempDir other;
  data v2 = vectors();
  v2.objects.resize(900);
  write_data(other.path(), v2);
  ASSERT_EQ(mpi(2,
                "build ix --type VECTOR_L2 --dims 8 --data data.txt "
                "--auto --for-mu 6",
                other.path())
                .status,
            0);
  std::string manifest = mhtest::read_file(at("ix.manifest"));
  struct damage {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  std::vector<damage> cases = {
      {"a byte of the manifest changed",
       [&] {
         flip_byte(at("ix.manifest"), (long)manifest.find("objects=") + 2);
       },
       "damaged"},
      {"the manifest cut short",
       [&] { mhtest::write_file(at("ix.manifest"), manifest.substr(0, 60)); },
       "damaged"},
      {"not a manifest",
       [&] { mhtest::write_file(at("ix.manifest"), "hello\n"); },
       "not a sharded index's manifest"},
      {"a shard of another build under the shard's name",
       [&] {
         for (const char* f :
              {"ix.s1.conf", "ix.s1.1.db", "ix.s1.1.idx", "ix.s1.1.sum"})
           std::filesystem::copy_file(
               other.file(f), at(f),
               std::filesystem::copy_options::overwrite_existing);
       },
       "changed or replaced"},
      {"a shard missing", [&] { std::filesystem::remove(at("ix.s0.conf")); },
       "missing on every rank's host"},
      {"a shard's page damaged",
       [&] { flip_byte(at("ix.s1.1.db"), 8192 + 300); }, "damaged"},
      {"a shard's settings edited",
       [&] {
         std::string c = mhtest::read_file(at("ix.s0.conf"));
         mhtest::write_file(at("ix.s0.conf"), c + "\n");
       },
       "changed or replaced"},
  };
  std::map<std::string, std::string> saved;
  for (const char* f : {"ix.manifest", "ix.s0.conf", "ix.s1.conf", "ix.s1.1.db",
                        "ix.s1.1.idx", "ix.s1.1.sum"})
    saved[f] = mhtest::read_file(at(f));
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    program_result r = range();
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "no answer printed";
    for (const auto& [f, bytes] : saved) mhtest::write_file(at(f), bytes);
    ASSERT_EQ(range().out, expected) << "restored";
  }
}

TEST_F(ShardFiles, BadInputAndRankCountsAreRefused) {
  // A query that is not a vector, after good ones: nothing is printed.
  mhtest::write_file(at("bad.txt"), "1 2 3 4 5 6 7 8\n1 2 x\n");
  program_result r = mpi(2, "range ix --radius 7 bad.txt", dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("bad.txt"), std::string::npos) << r.err;
  // More ranks than shards: a usage fault.
  r = range(3);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at most 2 ranks"), std::string::npos) << r.err;
  // The same index on one rank serves both shards.
  EXPECT_EQ(range(1).out, expected);
  program_result info = mpi(1, "info ix", dir.path());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("1600 VECTOR_L2 objects of 8 components in 2 "
                          "shards"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("shard ix.s1: "), std::string::npos) << info.out;
  // A name taken: refused, the index untouched.
  r = mpi(2, "build ix --type VECTOR_L2 --dims 8 --data data.txt --auto",
          dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(range().out, expected);
}

// The data from standard input (which mpirun hands to rank 0): read once
// for the design, the keys and the objects sent out.
TEST_F(ShardFiles, DataFromStandardInput) {
  program_result b = mpi(2,
                         "build piped --type VECTOR_L2 --dims 8 --data - "
                         "--auto --for-mu 6",
                         dir.path(), mhtest::read_file(at("data.txt")));
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("1600 objects in 2 shards"), std::string::npos) << b.err;
  EXPECT_EQ(mpi(2, "range piped --radius 7 queries.txt", dir.path()).out,
            expected);
}

// A build that fails on one rank leaves no shard and no manifest anywhere.
TEST_F(ShardFiles, AFailedBuildLeavesNothing) {
  mkdir(at("bad.s1.conf").c_str(), 0755);  // rank 1 cannot create it
  program_result b = mpi(2,
                         "build bad --type VECTOR_L2 --dims 8 --data "
                         "data.txt --auto --for-mu 6",
                         dir.path());
  EXPECT_EQ(b.status, 2) << b.err;
  EXPECT_FALSE(std::filesystem::exists(at("bad.manifest")));
  EXPECT_FALSE(std::filesystem::exists(at("bad.s0.conf")));
  EXPECT_FALSE(std::filesystem::exists(at("bad.s0.1.db")));
  EXPECT_FALSE(std::filesystem::exists(at("bad.design")));
  // Removing the sharded index removes every file of it but the shards'
  // lock files, which stay as hashindex remove leaves them.
  ASSERT_EQ(mpi(2, "remove ix", dir.path()).status, 0);
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    std::string n = f.path().filename().string();
    if (n.rfind("ix.", 0) == 0) {
      EXPECT_EQ(n.substr(n.size() - 5), ".lock") << f.path();
    }
  }
  EXPECT_EQ(mpi(2, "remove ix", dir.path()).status, 2) << "no such index";
}

// What a failed or killed build left under a name (shards without a
// manifest) is removed by the next build of that name and by remove, and
// nothing else is: files near the shards' names stay.
TEST_F(ShardFiles, WhatAFailedBuildLeftIsRemoved) {
  const std::string build =
      "build big --type VECTOR_L2 --dims 8 --data data.txt --auto --for-mu 6";
  const std::vector<std::string> bystanders = {"big.s1.notes", "big.s01.conf",
                                               "big.s1x.conf", "big.s.conf"};
  struct wedge {
    const char* what;
    std::function<void()> make;
  };
  std::vector<wedge> cases = {
      {"a built index whose manifest was deleted",
       [&] {
         ASSERT_EQ(mpi(2, build, dir.path()).status, 0);
         std::filesystem::remove(at("big.manifest"));
       }},
      {"three shards without a manifest, one never committed",
       [&] {
         ASSERT_EQ(mpi(2, build + " --shards 3", dir.path()).status, 0);
         std::filesystem::remove(at("big.manifest"));
         std::filesystem::remove(at("big.s2.conf"));
       }},
      {"a build killed after rank 0 committed its shard",
       [&] {
         // Rank 1 waits for the writer lock of its shard, held here, while
         // rank 0 builds shard 0; once that is committed the run is killed.
         int fd = open(at("big.s1.lock").c_str(), O_RDWR | O_CREAT, 0666);
         ASSERT_GE(fd, 0);
         struct flock fl;
         memset(&fl, 0, sizeof fl);
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         fl.l_len = 1;
         ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
         mhtest::TempDir scratch;
         mhtest::write_file(
             scratch.file("kill.sh"),
             kMpi + " -n 2 -wdir " + dir.path() + " " + kProgram + " " +
                 build + " &\np=$!\ni=0\nwhile [ ! -e " + at("big.s0.conf") +
                 " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                 "kill -TERM $p\nwait $p\n");
         program_result k = run_program("sh", scratch.file("kill.sh"));
         close(fd);
         EXPECT_NE(k.status, 0) << "killed";
         EXPECT_TRUE(std::filesystem::exists(at("big.s0.conf")));
         EXPECT_FALSE(std::filesystem::exists(at("big.manifest")));
       }},
  };
  for (const std::string& b : bystanders) mhtest::write_file(at(b), b);
  for (const wedge& c : cases) {
    SCOPED_TRACE(c.what);
    // remove takes it all...
    c.make();
    ASSERT_FALSE(shard_files("big").empty());
    program_result r = mpi(2, "remove big", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shard_files("big"), std::set<std::string>(bystanders.begin(),
                                                        bystanders.end()));
    // ...and so does the next build, which then answers as it should.
    c.make();
    program_result b = mpi(2, build, dir.path());
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(std::filesystem::exists(at("big.s2.1.db"))) << "of 2 shards";
    expect_brute_force("big", d.objects);
    ASSERT_EQ(mpi(2, "remove big", dir.path()).status, 0);
    for (const std::string& f : bystanders) EXPECT_EQ(mhtest::read_file(at(f)), f);
  }
}

// build --force replaces an index once the data has been read and cut: a
// forced build whose data is refused leaves the old index as it was.
TEST_F(ShardFiles, ForcedBuildReplacesAnIndex) {
  const std::string build = "build ix --force --type VECTOR_L2 --dims 8 "
                            "--auto --for-mu 6 --data ";
  mhtest::write_file(at("bad.txt"), "1 2 3 4 5 6 7 8\n1 2 x\n");
  program_result r = mpi(2, build + "bad.txt", dir.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(range().out, expected) << "the old index whole";
  // Other data in three shards, then again in two, then over a manifest
  // that is not one: each time the new index, and no shard of the old.
  mhtest::TempDir other;
  data v2 = vectors();
  v2.objects.resize(900);
  v2.queries = d.queries;
  write_data(other.path(), v2);
  std::filesystem::copy_file(other.file("data.txt"), at("small.txt"));
  for (const char* shards : {" --shards 3", " --shards 2", " --shards 2"}) {
    SCOPED_TRACE(shards);
    r = mpi(2, build + "small.txt" + shards, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("900 objects in"), std::string::npos) << r.err;
    EXPECT_EQ(std::filesystem::exists(at("ix.s2.conf")),
              std::string(shards) == " --shards 3");
    expect_brute_force("ix", v2.objects);
    mhtest::write_file(at("ix.manifest"), "hello\n");
  }
}

// Each rank in a folder of its own, as on hosts with their own disks: the
// shard a rank's host lacks is found on the other's, and a join that needs
// both on one rank has it sent over.
TEST_F(ShardFiles, ShardsOnTheirOwnHosts) {
  program_result j0 = mpi(2, "join --ids ix --mu 6", dir.path());
  ASSERT_EQ(j0.status, 0);
  mhtest::TempDir host0, host1;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    std::string n = f.path().filename().string();
    if (n.rfind("ix.s1.", 0) == 0)
      std::filesystem::copy_file(f.path(), host1.file(n));
    else if (n.rfind("ix.", 0) == 0 || n == "queries.txt")
      std::filesystem::copy_file(f.path(), host0.file(n));
  }
  auto two_hosts = [&](const std::string& args) {
    return run_program(kMpi + " -n 1 -wdir " + host0.path() + " " + kProgram +
                           " " + args + " : -n 1 -wdir " + host1.path() + " " +
                           kProgram + " " + args,
                       "");
  };
  program_result r = two_hosts("range ix --radius 7 queries.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  program_result j = two_hosts("join --ids ix --mu 6");
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(sorted_lines(j.out), sorted_lines(j0.out));
  // Nothing sent over is left behind.
  for (const auto& f : std::filesystem::directory_iterator(host0.path()))
    EXPECT_EQ(f.path().filename().string().find("fetch"), std::string::npos);
  for (const auto& f : std::filesystem::directory_iterator(host1.path()))
    EXPECT_EQ(f.path().filename().string().find("fetch"), std::string::npos);
  // A shard on no host at all is named.
  std::filesystem::remove(host1.file("ix.s1.conf"));
  r = two_hosts("range ix --radius 7 queries.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ix.s1: missing on every rank's host"),
            std::string::npos)
      << r.err;
}

}  // namespace
