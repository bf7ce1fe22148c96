// Tests of the objects' ids: through builds, inserts, deletes and new
// generations (by index_api and by the program), the program's --ids
// output, deletion by id among equal objects, and indexes built before ids
// existed. Every answer is checked against brute force.
#include "index_api.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HObject.h"
#include "HSplit.h"
#include "data_types.h"
#include "object_ids.h"
#include "run_program.h"
#include "test_util.h"
#include "user.h"

namespace {

using namespace hashindex;

using result = mhtest::program_result;

result run(const std::string& args) {
  return mhtest::run_program(HASHINDEX_BIN, args);
}

// Vectors of small whole numbers print and read back exactly, so the
// program's answers compare as text. Rows `dups` apart repeat each other.
std::vector<float> row(long i) {
  return {(float)(i % 7), (float)((i / 7) % 5), (float)(i % 3), 1};
}
std::string bytes_of(const std::vector<float>& v) {
  return std::string((const char*)v.data(), v.size() * sizeof(float));
}
std::string text_of(const std::vector<float>& v) {
  std::string s;
  for (float x : v) s += (s.empty() ? "" : " ") + std::to_string((int)x);
  return s;
}
std::string printed(const std::vector<float>& v) {
  std::string s;
  char buf[64];
  for (float x : v) {
    snprintf(buf, sizeof buf, "%s%f", s.empty() ? "" : " ", (double)x);
    s += buf;
  }
  return s;
}
float l2(const std::vector<float>& a, const std::vector<float>& b) {
  return dist_func_L2_float_vector((void*)a.data(), 16, (void*)b.data(), 16,
                                   UNUSED_DISTANCE);
}
std::string fmt(float d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%f", (double)d);
  return buf;
}

// The stored objects by id, as the tests expect them.
using contents = std::map<int64_t, std::vector<float>>;

// Every (id, distance) within r of q, by brute force, in the documented
// order: distance, the objects' bytes, the ids.
std::vector<std::pair<int64_t, float>> brute_range(const contents& c,
                                                   const std::vector<float>& q,
                                                   float r) {
  std::vector<std::pair<int64_t, float>> out;
  for (const auto& [id, v] : c)
    if (l2(q, v) <= r) out.push_back({id, l2(q, v)});
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    std::string x = bytes_of(c.at(a.first)), y = bytes_of(c.at(b.first));
    int cmp = memcmp(x.data(), y.data(), x.size());
    return cmp != 0 ? cmp < 0 : a.first < b.first;
  });
  return out;
}

std::vector<std::pair<int64_t, float>> pairs_of(
    const std::vector<id_answer>& a) {
  std::vector<std::pair<int64_t, float>> out;
  for (const id_answer& x : a) out.push_back({x.id, x.dist});
  return out;
}

// The range lines --ids prints for query 0 at radius r, by brute force.
std::string brute_range_text(const contents& c, const std::vector<float>& q,
                             float r) {
  std::string s;
  for (const auto& [id, d] : brute_range(c, q, r))
    s += "0\t" + fmt(d) + "\t" + std::to_string(id) + "\t" + printed(c.at(id)) +
         "\n";
  return s;
}

// Removes the id column from --ids lines (the third of range and knn).
std::string without_ids(const std::string& out) {
  std::istringstream in(out);
  std::string line, s;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1),
           t3 = line.find('\t', t2 + 1);
    s += line.substr(0, t2 + 1) + line.substr(t3 + 1) + "\n";
  }
  return s;
}

class Ids : public testing::Test {
 protected:
  mhtest::TempDir dir;
  std::string data = dir.file("data.txt");
  contents base;

  void SetUp() override {
    std::string text;
    for (long i = 0; i < 120; i++) {
      base[i] = row(i);
      text += text_of(row(i)) + "\n";
    }
    mhtest::write_file(data, text);
  }

  // The request for a build of `name` by a given design with copies for
  // joins (eps > 0), or of the sequential structure.
  build_request request(const std::string& name, bool sequential) {
    build_request r;
    r.index = name;
    r.type = "VECTOR_L2";
    r.dims = 4;
    r.page_size = 256;
    r.sequential = sequential;
    if (!sequential) {
      r.given = true;
      r.design.refs = {bytes_of({0, 0, 0, 1}), bytes_of({6, 4, 2, 1})};
      r.design.levels = {{{0, 3.5f}, {1, 4.0f}}, {{1, 2.5f}}};
      r.rho = 0.6f;
      r.eps = 1.5f;
    }
    return r;
  }
  std::vector<std::string> objects_of(const contents& c) {
    std::vector<std::string> out;
    for (const auto& kv : c) out.push_back(bytes_of(kv.second));
    return out;
  }
  // Every id the index holds answers as brute force says, by the API and
  // by the program (with and without --ids).
  void expect_answers(index_api& api, const contents& c) {
    std::vector<int64_t> want_ids;
    for (const auto& kv : c) want_ids.push_back(kv.first);
    EXPECT_EQ(api.ids(), want_ids);
    EXPECT_EQ(api.size(), (long)c.size());
    for (const std::vector<float>& q :
         {row(0), row(13), std::vector<float>{3, 2, 1, 1}}) {
      EXPECT_EQ(pairs_of(api.range(bytes_of(q), 2.5f)),
                brute_range(c, q, 2.5f));
      auto all = brute_range(c, q, 1e9f);
      auto knn = api.knn(bytes_of(q), 5);
      ASSERT_EQ(knn.size(), 5u);
      for (size_t i = 0; i < 5; i++) EXPECT_EQ(knn[i].dist, all[i].second);
      mhtest::write_file(dir.file("q.txt"), text_of(q) + "\n");
      result r = run("range " + api.name() + " --radius 2.5 --ids " +
                     dir.file("q.txt"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, brute_range_text(c, q, 2.5f));
      result plain =
          run("range " + api.name() + " --radius 2.5 " + dir.file("q.txt"));
      EXPECT_EQ(plain.out, without_ids(r.out));
    }
    std::vector<int64_t> some = {want_ids.front(), want_ids.back()};
    std::vector<std::string> got = api.objects(some);
    EXPECT_EQ(got[0], bytes_of(c.at(some[0])));
    EXPECT_EQ(got[1], bytes_of(c.at(some[1])));
  }
};

// Ids are the rows as built, then the next numbers in order of insertion;
// deletes never renumber, and the ids come back from the files (reopened
// here and read by the program): through the journal of small changes,
// through new generations (a journal limit of 0), and through the fold of
// a journal into a new generation.
TEST_F(Ids, StayThroughInsertsDeletesAndGenerations) {
  struct {
    const char* journal_max;  // null: the default limit
    long generation_after_api, generation_after_program;
  } modes[] = {{nullptr, 1, 1}, {"0", 3, 5}};
  for (auto& mode : modes)
    for (bool sequential : {false, true}) {
      SCOPED_TRACE(std::string(sequential ? "sequential" : "multilevel") +
                   (mode.journal_max ? ", full generations" : ", journal"));
      if (mode.journal_max)
        setenv("HASHINDEX_JOURNAL_MAX", mode.journal_max, 1);
      else
        unsetenv("HASHINDEX_JOURNAL_MAX");
      std::string name = dir.file(std::string(sequential ? "s" : "m") +
                                  (mode.journal_max ? "g" : "j"));
      contents c = base;
      auto api = index_api::build(request(name, sequential), objects_of(c));
      EXPECT_EQ(api->conf().next_id, 120);
      expect_answers(*api, c);
      std::vector<std::string> more = {bytes_of({9, 9, 9, 1}),
                                       bytes_of(row(5))};
      EXPECT_EQ(api->insert(more), (std::vector<int64_t>{120, 121}));
      c[120] = {9, 9, 9, 1};
      c[121] = row(5);
      api->remove_ids({0, 7, 120, 7});
      c.erase(0);
      c.erase(7);
      c.erase(120);
      EXPECT_EQ(api->conf().generation, mode.generation_after_api);
      expect_answers(*api, c);
      // The program's insert takes the next id too, and its delete by value
      // removes one equal object.
      mhtest::write_file(dir.file("more.txt"), "8 8 8 1\n");
      ASSERT_EQ(run("insert " + name + " " + dir.file("more.txt")).status, 0);
      c[122] = {8, 8, 8, 1};
      // Rows repeat every 105; row 104 has no equal.
      mhtest::write_file(dir.file("less.txt"), text_of(row(104)) + "\n");
      ASSERT_EQ(run("delete " + name + " " + dir.file("less.txt")).status, 0);
      c.erase(104);
      auto again = index_api::open(name);
      EXPECT_EQ(again->conf().generation, mode.generation_after_program);
      EXPECT_EQ(again->conf().next_id, 123);
      expect_answers(*again, c);
      EXPECT_EQ(run("check " + name).out, "ok\n");
      if (!mode.journal_max) {
        // The next change folds the journal: a deleted id's equal objects
        // (row 5 is also id 110 and 121) stay, and so do all ids.
        setenv("HASHINDEX_JOURNAL_MAX", "0", 1);
        again->remove_ids({5});
        c.erase(5);
        EXPECT_EQ(again->conf().generation, 2);
        expect_answers(*again, c);
        EXPECT_EQ(run("check " + name).out, "ok\n");
      }
    }
  unsetenv("HASHINDEX_JOURNAL_MAX");
}

// Deleting an id removes that object and no equal one of another id, with
// all its copies for joins; deleting by value removes one equal object.
TEST_F(Ids, DeleteByIdAmongEqualObjects) {
  for (bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential" : "multilevel");
    std::string name = dir.file(sequential ? "s" : "m");
    contents c = base;  // rows 105..119 equal rows 0..14
    for (long i = 120; i < 130; i++) c[i] = row(i - 120);
    auto api = index_api::build(request(name, sequential), objects_of(c));
    api->remove_ids({105, 3});
    c.erase(105);
    c.erase(3);
    EXPECT_EQ(pairs_of(api->range(bytes_of(row(0)), 0)),
              (std::vector<std::pair<int64_t, float>>{{0, 0}, {120, 0}}));
    EXPECT_EQ(pairs_of(api->range(bytes_of(row(3)), 0)),
              (std::vector<std::pair<int64_t, float>>{{108, 0}, {123, 0}}));
    expect_answers(*api, c);
    if (!sequential) {
      // No copy of a deleted id is left for the join to find.
      std::set<int64_t> seen;
      for (const id_pair& p : api->join(1.0f)) {
        seen.insert(p.first);
        seen.insert(p.second);
      }
      EXPECT_EQ(seen.count(105) + seen.count(3), 0u);
      EXPECT_NE(seen.count(0), 0u);
    }
    EXPECT_EQ(api->remove_objects(
                  {bytes_of(row(0)), bytes_of(row(0)), bytes_of(row(0))}),
              1);
    EXPECT_EQ(api->range(bytes_of(row(0)), 0).size(), 0u);
    EXPECT_THROW(api->remove_ids({1, 105}), bad_input);
    EXPECT_EQ(api->size(), (long)c.size() - 2);  // nothing of the refusal
  }
}

// Another writer's commits (the program's, or another handle's in this
// process) reach an open handle at its next call: its queries and counts
// answer the index as committed, an id the other writer inserted can be
// deleted here, one it deleted cannot (and nothing is deleted then), a
// build --force is answered as the new index and a removed index is
// refused. Through the journal and through full generations.
TEST_F(Ids, AnOpenHandleSeesOtherWritersCommits) {
  // Row 104 has no equal (rows repeat every 105), nor do {9, 9, 9, 1} and
  // {8, 8, 8, 1}.
  auto program = [&](const std::string& command, const std::string& name,
                     const std::string& objects) {
    mhtest::write_file(dir.file("objects.txt"), objects);
    result r = run(command + " " + name + " " + dir.file("objects.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
  };
  struct other_writer {
    const char* what;
    // The other writer's change, with `c` made what the index then holds.
    std::function<void(const std::string& name, contents& c)> change;
    // What the handle does after it (its answers are checked after).
    std::function<void(index_api& api, contents& c)> then;
  };
  const std::vector<other_writer> cases = {
      {"an insert by the program, then a delete of its id here",
       [&](const std::string& name, contents& c) {
         program("insert", name, "9 9 9 1\n");
         c[120] = {9, 9, 9, 1};
       },
       [&](index_api& api, contents& c) {
         EXPECT_EQ(pairs_of(api.knn(bytes_of({9, 9, 9, 1}), 1)),
                   (std::vector<std::pair<int64_t, float>>{{120, 0}}));
         EXPECT_EQ(api.size(), (long)c.size());
         api.remove_ids({120});
         c.erase(120);
       }},
      {"a delete by the program, then a delete of that id here",
       [&](const std::string& name, contents& c) {
         program("delete", name, text_of(row(104)) + "\n");
         c.erase(104);
       },
       [&](index_api& api, contents& c) {
         EXPECT_EQ(api.size(), (long)c.size());
         try {
           api.remove_ids({103, 104});
           ADD_FAILURE() << "a deleted id was deleted again";
         } catch (const bad_input& e) {
           EXPECT_NE(std::string(e.what()).find("holds no object of id 104"),
                     std::string::npos)
               << e.what();
         }
         // Nothing was deleted: 103 is still there, and goes now.
         EXPECT_EQ(api.objects({103}), (std::vector<std::string>{bytes_of(
                                           row(103))}));
         api.remove_ids({103});
         c.erase(103);
       }},
      {"a build --force by the program",
       [&](const std::string& name, contents& c) {
         std::string text;
         c.clear();
         for (long i = 0; i < 40; i++) {
           c[i] = {(float)(i % 4), (float)(i / 4), 2, 2};
           text += text_of(c[i]) + "\n";
         }
         mhtest::write_file(dir.file("other.txt"), text);
         result r = run("build " + name + " --force --type VECTOR_L2 " +
                        "--dims 4 --page-size 256 --sequential --data " +
                        dir.file("other.txt"));
         ASSERT_EQ(r.status, 0) << r.err;
       },
       [&](index_api& api, contents& c) {
         EXPECT_EQ(api.size(), (long)c.size());
         EXPECT_TRUE(api.conf().sequential);
       }},
      {"an insert and a delete by another handle",
       [&](const std::string& name, contents& c) {
         auto other = index_api::open(name);
         EXPECT_EQ(other->insert({bytes_of({8, 8, 8, 1})}),
                   (std::vector<int64_t>{120}));
         c[120] = {8, 8, 8, 1};
         other->remove_ids({104});
         c.erase(104);
       },
       [&](index_api& api, contents& c) {
         EXPECT_THROW(api.remove_ids({104}), bad_input);
         api.remove_ids({120});
         c.erase(120);
       }},
      {"nothing before the removal", [](const std::string&, contents&) {},
       [](index_api&, contents&) {}},
  };
  for (const char* journal_max : {(const char*)nullptr, "0"})
    for (const other_writer& w : cases) {
      SCOPED_TRACE(std::string(w.what) +
                   (journal_max ? ", full generations" : ", journal"));
      if (journal_max)
        setenv("HASHINDEX_JOURNAL_MAX", journal_max, 1);
      else
        unsetenv("HASHINDEX_JOURNAL_MAX");
      std::string name = dir.file("seen");
      run("remove " + name);
      contents c = base;
      auto api = index_api::build(request(name, false), objects_of(c));
      expect_answers(*api, c);  // counted and queried before the change
      try {  // a refusal here is a failure of this case alone
        w.change(name, c);
        w.then(*api, c);
        expect_answers(*api, c);
      } catch (const failure& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(run("check " + name).out, "ok\n");
      // Removed by the program: every call says so, and none answers the
      // index as it was.
      ASSERT_EQ(run("remove " + name).status, 0);
      EXPECT_THROW(api->knn(bytes_of(row(0)), 1), index_removed);
      EXPECT_THROW(api->ids(), index_removed);
      EXPECT_THROW(api->size(), index_removed);
      EXPECT_THROW(api->insert({bytes_of(row(0))}), index_removed);
      EXPECT_THROW(api->remove_ids({0}), index_removed);
      EXPECT_FALSE(index_exists(name));
    }
  unsetenv("HASHINDEX_JOURNAL_MAX");
}

// Two handles of one index in one process, each changing it in turn, and
// quicker than the clock ticks: each sees every commit of the other at its
// next call, and a batch of calls in one one_call answers one view.
TEST_F(Ids, TwoHandlesOfOneIndexTakeTurns) {
  std::string name = dir.file("two");
  contents c = base;
  auto a = index_api::build(request(name, false), objects_of(c));
  auto b = index_api::open(name);
  int64_t next = 120;
  for (long i = 0; i < 12; i++) {
    index_api& writer = i % 2 == 0 ? *a : *b;
    index_api& reader = i % 2 == 0 ? *b : *a;
    std::vector<float> v = {(float)(10 + i), 9, 9, 1};
    EXPECT_EQ(writer.insert({bytes_of(v)}), (std::vector<int64_t>{next}));
    c[next++] = v;
    EXPECT_EQ(pairs_of(reader.knn(bytes_of(v), 1)),
              (std::vector<std::pair<int64_t, float>>{{next - 1, 0}}));
    reader.remove_ids({i});
    c.erase(i);
    EXPECT_THROW(writer.remove_ids({i}), bad_input);
    EXPECT_EQ(writer.size(), (long)c.size());
  }
  expect_answers(*a, c);
  expect_answers(*b, c);
  {
    index_api::one_call call(*b);
    a->insert({bytes_of({30, 9, 9, 1})});
    // As the call began, without the new object at distance 0.
    EXPECT_EQ(b->size(), (long)c.size());
    auto knn = b->knn(bytes_of({30, 9, 9, 1}), 1);
    ASSERT_EQ(knn.size(), 1u);
    EXPECT_EQ(knn[0].dist, brute_range(c, {30, 9, 9, 1}, 1e9f)[0].second);
  }
  c[next++] = {30, 9, 9, 1};
  expect_answers(*b, c);
}

// --ids on the program's queries and joins: the id before the object (the
// query number and distance first), and for joins both ids before the
// objects; every answer as brute force gives it.
TEST_F(Ids, ProgramPrintsIds) {
  std::string name = dir.file("ix");
  auto api = index_api::build(request(name, false), objects_of(base));
  mhtest::write_file(dir.file("q.txt"), text_of(row(2)) + "\n");
  // Rows 2 and 107 are equal, at distance 0; the third nearest would be
  // one of several at distance 1, any of which is right.
  result knn = run("knn " + name + " -k 2 --ids " + dir.file("q.txt"));
  ASSERT_EQ(knn.status, 0) << knn.err;
  std::string want;
  auto all = brute_range(base, row(2), 1e9f);
  for (int i = 0; i < 2; i++)
    want += "0\t" + fmt(all[i].second) + "\t" + std::to_string(all[i].first) +
            "\t" + printed(base[all[i].first]) + "\n";
  EXPECT_EQ(knn.out, want);
  EXPECT_EQ(without_ids(knn.out),
            run("knn " + name + " -k 2 " + dir.file("q.txt")).out);

  for (const char* method : {"window", "range"}) {
    result j =
        run("join " + name + " --mu 1.2 --ids --distances --method " + method);
    ASSERT_EQ(j.status, 0) << j.err;
    std::set<std::string> got, expected;
    std::istringstream in(j.out);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
      lines++;
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string x;
      while (std::getline(fields, x, '\t')) f.push_back(x);
      ASSERT_EQ(f.size(), 5u) << line;
      int64_t a = std::stol(f[0]), b = std::stol(f[1]);
      EXPECT_EQ(f[2], printed(base[a]));
      EXPECT_EQ(f[3], printed(base[b]));
      EXPECT_EQ(f[4], fmt(l2(base[a], base[b])));
      got.insert(std::to_string(std::min(a, b)) + "," +
                 std::to_string(std::max(a, b)));
    }
    for (const auto& [a, va] : base)
      for (const auto& [b, vb] : base)
        if (a < b && l2(va, vb) <= 1.2f)
          expected.insert(std::to_string(a) + "," + std::to_string(b));
    EXPECT_EQ(got, expected) << method;
    EXPECT_EQ(lines, got.size()) << method << ": a pair printed twice";
  }
}

// Builds `name` as this program did before objects had ids: bare objects
// and settings without the id keys.
void build_without_ids(const std::string& name, const contents& c,
                       bool sequential) {
  settings s;
  s.sequential = sequential;
  s.type = "VECTOR_L2";
  s.dims = 4;
  s.page_size = 256;
  s.rho = 0.6f;
  s.eps = 1.5f;
  s.levels = sequential ? 0 : 1;
  s.ref_objs = sequential ? 0 : 1;
  install_type(s);
  auto ix = std::make_unique<open_index>();
  ix->conf = s;
  ix->generation = 1;
  ix->lock = lock_for_build(name);
  hash_file* file = create_data_file(db_path(name, 1), s.page_size);
  if (sequential) {
    ix->structure.reset(new hash_seq(file));
  } else {
    auto* h =
        new hash_hash(idx_path(name, 1).c_str(), file, 1, 1, s.rho, s.eps);
    ix->structure.reset(h);
    orvix = h;
    std::string ref = bytes_of({0, 0, 0, 1});
    void* copy = malloc(ref.size());
    memcpy(copy, ref.data(), ref.size());
    h->init_ref_object(0, new hash_object(copy, 16, 1));
    auto* f = new hash_split_function();
    f->add_function(new hash_vpsbinsplit_function(0, 3.5f));
    h->init_level(0, (unsigned)f->get_buckets_count(), f, 0);
    h->init_level(1, 0, nullptr, 0);
  }
  orvix = ix->structure.get();
  start_checksums(*ix);
  for (const auto& kv : c) {
    std::string b = bytes_of(kv.second);
    hash_object obj((void*)b.data(), 16, s.ref_objs);
    ASSERT_EQ(ix->structure->insert_object(&obj), 0);
  }
  finish_changed(name, std::move(ix));
}

// An index built before ids keeps opening and answering as before; --ids
// and the module's calls refuse it, and so does a join with an index that
// has ids. A change keeps it without ids.
TEST_F(Ids, AnIndexWithoutIdsWorksAsBefore) {
  for (bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential" : "multilevel");
    std::string old = dir.file(sequential ? "olds" : "oldm");
    build_without_ids(old, base, sequential);
    EXPECT_EQ(mhtest::read_file(old + ".conf").find("ids="), std::string::npos);
    mhtest::write_file(dir.file("q.txt"), text_of(row(4)) + "\n");
    std::string q = dir.file("q.txt");
    std::string want = without_ids(brute_range_text(base, row(4), 2.5f));
    EXPECT_EQ(run("range " + old + " --radius 2.5 " + q).out, want);
    result r = run("range " + old + " --radius 2.5 --ids " + q);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("carry no ids"), std::string::npos) << r.err;
    EXPECT_EQ(run("knn " + old + " -k 2 --ids " + q).status, 1);
    EXPECT_THROW(index_api::open(old), bad_input);
    mhtest::write_file(dir.file("more.txt"), "9 9 9 1\n");
    ASSERT_EQ(run("insert " + old + " " + dir.file("more.txt")).status, 0);
    contents c = base;
    c[999] = {9, 9, 9, 1};
    EXPECT_EQ(run("range " + old + " --radius 2.5 " + dir.file("more.txt")).out,
              without_ids(brute_range_text(c, {9, 9, 9, 1}, 2.5f)));
    EXPECT_EQ(mhtest::read_file(old + ".conf").find("ids="), std::string::npos);
    EXPECT_EQ(run("check " + old).out, "ok\n");
    if (!sequential) {
      // The same design with ids.
      build_options o;
      o.index = dir.file("new");
      o.type = "VECTOR_L2";
      o.dims = 4;
      o.page_size = 256;
      o.rho = 0.6f;
      o.eps = 1.5f;
      o.quiet = true;
      o.data = data;
      design_parts parts{{bytes_of({0, 0, 0, 1})}, {{{0, 3.5f}}}};
      const data_type* t = find_data_type("VECTOR_L2");
      build_from(
          o, [&]() { return file_input(o, *t, 4, false); }, &parts);
      result j = run("join " + old + " --mu 1 --with " + dir.file("new"));
      EXPECT_EQ(j.status, 1);
      EXPECT_NE(j.err.find("build the older one again"), std::string::npos)
          << j.err;
      result self = run("join " + old + " --mu 1 --method range");
      EXPECT_EQ(self.status, 0) << self.err;
    }
  }
}

// In an index built before ids, a delete by value takes, of the stored
// objects at distance 0 from the given one, the one whose bytes come last
// in the order of answers, with every copy of it (the design keeps copies
// of objects at distance 2 from the pivot), whether the change is folded at
// once or journaled. (2, -0, 0, 1) is at distance 0 from (2, 0, 0, 1), and
// its bytes come after them.
TEST_F(Ids, WithoutIdsADeleteByValueTakesTheLastInTheOrderOfAnswers) {
  const std::vector<float> a = {2, 0, 0, 1}, b = {2, -0.0f, 0, 1};
  for (const char* limit : {"0", ""}) {
    SCOPED_TRACE(std::string("HASHINDEX_JOURNAL_MAX=") + limit);
    if (*limit != 0)
      setenv("HASHINDEX_JOURNAL_MAX", limit, 1);
    else
      unsetenv("HASHINDEX_JOURNAL_MAX");
    std::string old = dir.file(std::string("old") + limit);
    contents c = {{0, a}, {1, b}, {2, a}, {3, {5, 5, 5, 1}}};
    build_without_ids(old, c, false);
    mhtest::write_file(dir.file("q.txt"), "2 0 0 1\n");
    std::string q = dir.file("q.txt");
    // Each step removes the entry of `c` (by its id here) that must go.
    for (int64_t gone : {1, 2, 0}) {
      result d = run("delete " + old + " " + q);
      ASSERT_EQ(d.status, 0) << d.err;
      c.erase(gone);
      std::string want = without_ids(brute_range_text(c, a, 0.5f));
      // The scan shows each of these objects twice: with its copy.
      std::string twice, line;
      std::istringstream in(want);
      while (std::getline(in, line)) twice += line + "\n" + line + "\n";
      EXPECT_EQ(run("range " + old + " --radius 0.5 " + q).out, want)
          << "after the deletion of " << gone;
      EXPECT_EQ(run("range " + old + " --radius 0.5 --method sequential " + q)
                    .out,
                twice)
          << "after the deletion of " << gone;
      EXPECT_EQ(run("check " + old).out, "ok\n");
    }
  }
  unsetenv("HASHINDEX_JOURNAL_MAX");
}

// A vector as wide as a page holds with its id is stored; one component
// more is refused before anything is written.
TEST_F(Ids, PagesHoldTheWidestVectorWithItsId) {
  long most = max_dims_for_page(256, kIdBytes);
  EXPECT_EQ(most, (256 - 32 - 8) / 4);
  for (long dims : {most, most + 1}) {
    std::string text;
    for (int i = 0; i < 3; i++) {
      for (long k = 0; k < dims; k++) text += std::to_string(i + k % 2) + " ";
      text += "\n";
    }
    std::string file = dir.file("wide" + std::to_string(dims));
    mhtest::write_file(file + ".txt", text);
    result r = run("build " + file + " --type VECTOR_L2 --dims " +
                   std::to_string(dims) + " --data " + file +
                   ".txt --sequential --page-size 256");
    EXPECT_EQ(r.status, dims == most ? 0 : 2) << r.err;
    if (dims == most) {
      result k = run("knn " + file + " -k 3 --ids " + file + ".txt");
      EXPECT_EQ(k.status, 0) << k.err;
      EXPECT_EQ(std::count(k.out.begin(), k.out.end(), '\n'), 9);
    }
  }
}

}  // namespace
