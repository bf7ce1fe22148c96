// Tests of the multilevel index: placement with overloading and colours,
// exact range and k-NN searches against brute force on every data type,
// searches over damaged data files, persistence byte by byte, the counters
// and the reports.
#include "HHash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "datasets.h"
#include "test_util.h"

namespace {

using mhtest::dataset;

// An index over a data set: `pivots` reference objects taken from the data,
// `levels` levels of `per_level` ball partitions each, every ball cut at the
// median distance from its pivot.
struct IndexBuilder {
  const dataset& d;
  std::string dir;
  int pivots = 6, levels = 2, per_level = 2;
  T_DISTANCE rho = 0, eps = 0;
  unsigned long page_size = 512;

  std::string idx() const { return dir + "/ix.idx"; }
  std::string db() const { return dir + "/ix.db"; }

  std::unique_ptr<hash_hash> build() const {
    std::unique_ptr<hash_hash> ix(new hash_hash(
        idx().c_str(), db().c_str(), page_size, levels, pivots, rho, eps));
    orvix = ix.get();
    for (int p = 0; p < pivots; p++) {
      const std::string& bytes = d.objects[(size_t)p * 7 % d.objects.size()];
      void* copy = malloc(bytes.size());
      memcpy(copy, bytes.data(), bytes.size());
      EXPECT_EQ(ix->init_ref_object(
                    p, new hash_object(copy, (long)bytes.size(), pivots)),
                0);
    }
    for (int l = 0; l < levels; l++) {
      hash_split_function* f = new hash_split_function();
      for (int j = 0; j < per_level; j++) {
        int p = (l * per_level + j) % pivots;
        hash_object* pivot = ix->get_ref_object(p);
        std::string pb((const char*)pivot->get_data(),
                       (size_t)pivot->get_data_len());
        std::vector<float> ds;
        for (const std::string& o : d.objects) ds.push_back(d.distance(pb, o));
        std::nth_element(ds.begin(), ds.begin() + (long)ds.size() / 2,
                         ds.end());
        f->add_function(new hash_vpsbinsplit_function(p, ds[ds.size() / 2]));
      }
      EXPECT_EQ(ix->init_level(l, (unsigned)f->get_buckets_count(), f,
                               (l * per_level) % pivots),
                0);
    }
    EXPECT_EQ(ix->init_level(levels, 0, nullptr, 0), 0);
    return ix;
  }
};

rc_t insert(hash_hash* ix, const std::string& bytes) {
  hash_object o((void*)bytes.data(), (long)bytes.size(),
                ix->get_ref_objs_count());
  return ix->insert_object(&o);
}

// The records insertion stores for `bytes`: one at each level that takes
// it, until one keeps it outside its overlay areas; else one more in the
// exclusion bucket.
long records_of(hash_hash* ix, const std::string& bytes) {
  hash_object o((void*)bytes.data(), (long)bytes.size(),
                ix->get_ref_objs_count());
  long n = 0;
  for (long i = 0; i < ix->get_levels_count(); i++) {
    unsigned long excl;
    int over;
    ix->get_split_function(i)->calc_bucket(&o, &excl, &over, ix->get_rho(),
                                           ix->get_eps());
    if (excl != 0) continue;
    n++;
    if (over == 0) return n;
  }
  return n + 1;
}

rc_t remove(hash_hash* ix, const std::string& bytes) {
  hash_object o((void*)bytes.data(), (long)bytes.size(),
                ix->get_ref_objs_count());
  return ix->delete_object(&o);
}

std::vector<std::string> answer_of(hash_query_object& q) {
  std::vector<std::string> out;
  for (long i = 0; i < q.get_answer_size(); i++) {
    long len = 0;
    void* data = q.get_answer_object_data(i, &len);
    out.emplace_back((const char*)data, (size_t)len);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The distances of a k-NN answer from its query (kept in each entry's slot
// 0), sorted.
std::vector<float> nn_distances(hash_nn_query_object& nq) {
  std::vector<float> got;
  for (long i = 0; i < nq.get_answer_size(); i++) {
    hash_object* a = nq.get_answer_object(i);
    got.push_back(a->precomp_dists[0]);
    delete a;
  }
  std::sort(got.begin(), got.end());
  return got;
}

// The distances of `objects` from `q`, sorted.
std::vector<float> distances_from(const dataset& d, const std::string& q,
                                  const std::vector<std::string>& objects) {
  std::vector<float> out;
  for (const std::string& o : objects) out.push_back(d.distance(q, o));
  std::sort(out.begin(), out.end());
  return out;
}

// Checks search_range and search_nn against a scan of `stored`. Under a
// pseudo-metric (`classes_only`) distinct objects at distance 0 are one
// object to the index, which deletes whichever of them it meets first; the
// range answers are then compared by their distances from the query.
void check_searches(hash_hash* ix, const dataset& d,
                    const std::vector<std::string>& stored,
                    const std::vector<std::string>& queries,
                    const std::vector<T_DISTANCE>& radii,
                    bool classes_only = false) {
  size_t found = 0;
  unsigned long long smallest_radius_dists = 0;
  for (const std::string& q : queries) {
    std::vector<float> all;
    for (const std::string& o : stored) all.push_back(d.distance(q, o));
    for (T_DISTANCE r : radii) {
      std::vector<std::string> expected;
      for (size_t i = 0; i < stored.size(); i++)
        if (all[i] <= r) expected.push_back(stored[i]);
      std::sort(expected.begin(), expected.end());
      hash_range_query_object rq((void*)q.data(), (long)q.size(), r,
                                 ix->get_ref_objs_count());
      unsigned long long before = stats_compdists;
      ASSERT_EQ(ix->search_range(&rq, 1, 0xFFFFFFFF, -1), 0);
      if (classes_only)
        ASSERT_EQ(distances_from(d, q, answer_of(rq)),
                  distances_from(d, q, expected))
            << d.name << " radius " << r;
      else
        ASSERT_EQ(answer_of(rq), expected) << d.name << " radius " << r;
      found += expected.size();
      if (r == radii[0]) smallest_radius_dists += stats_compdists - before;
    }
    std::vector<float> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    for (long k : {1L, 5L, 20L}) {
      for (bool nearest_first : {false, true}) {
        hash_nn_query_object nq((void*)q.data(), (long)q.size(), k,
                                ix->get_ref_objs_count());
        ASSERT_EQ(nearest_first ? ix->search_nn_nearest_first(&nq, 1)
                                : ix->search_nn(&nq, 1),
                  0);
        std::vector<float> got = nn_distances(nq);
        long want = std::min<long>(k, (long)sorted.size());
        ASSERT_EQ(got,
                  std::vector<float>(sorted.begin(), sorted.begin() + want))
            << d.name << " k " << k << (nearest_first ? " nearest first" : "");
      }
    }
  }
  // The comparison above means something only when answers exist, and the
  // index must prune: the smallest radius costs far less than a scan.
  EXPECT_GT(found, queries.size());
  EXPECT_LT(smallest_radius_dists, stored.size() * queries.size() / 2)
      << d.name;
}

struct Case {
  const char* name;
  dataset data;
  dataset queries;
  T_DISTANCE rho;
  std::vector<T_DISTANCE> radii;
  bool pseudo_metric = false;
};

// The last objects of a generated set serve as queries: they come from the
// same clusters, vocabulary or topics as the stored ones.
Case split_off_queries(const char* name, dataset all, T_DISTANCE rho,
                       std::vector<T_DISTANCE> radii) {
  dataset queries = all;
  queries.objects.assign(all.objects.end() - 8, all.objects.end());
  all.objects.resize(all.objects.size() - 8);
  return {name, all, queries, rho, radii};
}

Case make_case(int which) {
  switch (which) {
    case 0:
      return split_off_queries("vectors", mhtest::clustered_vectors(1, 608),
                               2.0f, {0, 3, 8, 15, 40});
    case 1:
      return split_off_queries("words", mhtest::words(3, 608), 0.5f,
                               {0, 1, 2, 3});
    case 2:
      return split_off_queries("urls", mhtest::url_sets(5, 608), 0.05f,
                               {0, 0.2f, 0.5f, 0.9f});
    case 3: {
      // Lengths only: a pseudo-metric where most distances tie, so the
      // k-NN answers must agree with the scan on a crowded last place.
      mhtest::dataset w = mhtest::words(7, 608);
      w.name = "word lengths";
      w.dist = dist_func_text_length;
      Case c = split_off_queries("word lengths", w, 0.5f, {0, 1, 2});
      c.pseudo_metric = true;
      return c;
    }
    default: {
      mhtest::dataset v = mhtest::clustered_vectors(9, 608);
      v.name = "vectors L1";
      v.dist = dist_func_L1_float_vector;
      return split_off_queries("vectors L1", v, 4.0f, {0, 8, 20, 60});
    }
  }
}

class ExactSearch
    : public testing::TestWithParam<std::tuple<int, float /* eps */>> {};

TEST_P(ExactSearch, MatchesBruteForceThroughInsertDeleteAndReload) {
  Case c = make_case(std::get<0>(GetParam()));
  c.data.install();
  mhtest::TempDir dir;
  IndexBuilder b{c.data, dir.path()};
  b.rho = c.rho;
  b.eps = std::get<1>(GetParam()) * c.rho;
  b.levels = 3;
  std::unique_ptr<hash_hash> ix = b.build();
  for (const std::string& o : c.data.objects) ASSERT_EQ(insert(ix.get(), o), 0);
  std::vector<std::string> queries = c.queries.objects;
  queries.push_back(c.data.objects[10]);  // a stored object as query
  check_searches(ix.get(), c.data, c.data.objects, queries, c.radii,
                 c.pseudo_metric);

  std::vector<std::string> kept;
  for (size_t i = 0; i < c.data.objects.size(); i++) {
    if (i % 2 == 0)
      ASSERT_EQ(remove(ix.get(), c.data.objects[i]), 0) << i;
    else
      kept.push_back(c.data.objects[i]);
  }
  check_searches(ix.get(), c.data, kept, queries, c.radii, c.pseudo_metric);

  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  // A fresh structure with other settings takes everything from the file.
  ix.reset(new hash_hash(b.idx().c_str(), b.db().c_str(), 4096, 1, 1, 99, 99));
  orvix = ix.get();
  ASSERT_EQ(ix->load(), 0);
  EXPECT_EQ(ix->get_rho(), b.rho);
  EXPECT_EQ(ix->get_eps(), b.eps);
  EXPECT_EQ(ix->get_levels_count(), 3);
  check_searches(ix.get(), c.data, kept, queries, c.radii, c.pseudo_metric);
  orvix = nullptr;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, ExactSearch,
                         testing::Combine(testing::Values(0, 1, 2, 3, 4),
                                          testing::Values(0.0f, 1.0f)));

// ------------------------------------------------------------ equal objects

// Designs that keep copies for joins, over words compared by their lengths
// only (every word of one length is at distance 0 from the others), on
// pages that hold a few words: runs of equal sort keys then span blocks,
// whose order differs between the buckets of the levels.
struct EqualCase {
  T_DISTANCE rho, eps;
  int levels, per_level;
  unsigned long page_size;
};

std::ostream& operator<<(std::ostream& os, const EqualCase& c) {
  return os << "rho " << c.rho << " eps " << c.eps << ", " << c.levels
            << " levels of " << c.per_level << ", pages of " << c.page_size;
}

class DeletingAmongEqualObjects : public testing::TestWithParam<EqualCase> {};

// A deletion given a stored object's bytes removes that object and all its
// copies, and one given an object equal to stored ones but stored by none
// removes one of them, all its copies too: after each the exact search, the
// scan of every page and the placement check agree with a model of the
// stored objects.
TEST_P(DeletingAmongEqualObjects, EachDeletionTakesOneObjectWithAllItsCopies) {
  const EqualCase& p = GetParam();
  mhtest::dataset d = mhtest::words(11, 300);
  d.dist = dist_func_text_length;
  d.install();
  mhtest::TempDir dir;
  IndexBuilder b{d, dir.path()};
  b.rho = p.rho;
  b.eps = p.eps;
  b.levels = p.levels;
  b.per_level = p.per_level;
  b.page_size = p.page_size;
  std::unique_ptr<hash_hash> ix = b.build();
  for (const std::string& o : d.objects) ASSERT_EQ(insert(ix.get(), o), 0);
  std::multiset<std::string> model(d.objects.begin(), d.objects.end());
  const std::string q = d.objects[0];
  auto exact = [&]() {
    hash_range_query_object rq((void*)q.data(), (long)q.size(), 1e6f,
                               ix->get_ref_objs_count());
    EXPECT_EQ(ix->search_range(&rq, 1, 0xFFFFFFFF, -1), 0);
    return answer_of(rq);
  };
  auto scanned = [&]() {
    hash_range_query_object rq((void*)q.data(), (long)q.size(), 1e6f,
                               ix->get_ref_objs_count());
    EXPECT_EQ(ix->search_range_sequential(&rq, 1), 0);
    std::vector<std::string> all = answer_of(rq);
    return std::set<std::string>(all.begin(), all.end());
  };
  // The design keeps copies for joins, which the deletions must reach.
  {
    hash_range_query_object rq((void*)q.data(), (long)q.size(), 1e6f,
                               ix->get_ref_objs_count());
    ASSERT_EQ(ix->search_range_sequential(&rq, 1), 0);
    ASSERT_GT(rq.get_answer_size(), (long)model.size());
  }
  std::vector<std::string> order = d.objects;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (size_t i = 0; i < order.size() / 2; i++) {
    std::string where = "deletion " + std::to_string(i);
    if (i % 3 == 2) {
      std::string other(order[i].size() - 1, '#');
      other += '\0';
      ASSERT_EQ(remove(ix.get(), other), 0) << where;
      std::vector<std::string> now = exact();
      std::multiset<std::string> left(now.begin(), now.end());
      ASSERT_EQ(left.size() + 1, model.size()) << where;
      std::vector<std::string> gone;
      std::set_difference(model.begin(), model.end(), left.begin(), left.end(),
                          std::back_inserter(gone));
      ASSERT_EQ(gone.size(), 1u) << where;
      EXPECT_EQ(d.distance(gone[0], other), 0) << where;
      model = left;
    } else {
      if (model.count(order[i]) == 0) continue;
      ASSERT_EQ(remove(ix.get(), order[i]), 0) << where;
      model.erase(model.find(order[i]));
      ASSERT_EQ(exact(), std::vector<std::string>(model.begin(), model.end()))
          << where;
    }
    ASSERT_EQ(scanned(), std::set<std::string>(model.begin(), model.end()))
        << where;
    ASSERT_TRUE(ix->verify_placement().empty()) << where;
  }
  orvix = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Designs, DeletingAmongEqualObjects,
    testing::Values(EqualCase{0.5f, 0.5f, 2, 1, 256},
                    EqualCase{0.5f, 1.5f, 3, 1, 256},
                    EqualCase{1, 1, 2, 2, 256}, EqualCase{0.5f, 2, 3, 2, 512}));

// ------------------------------------------------------------ damaged files

void overwrite(const std::string& path, off_t at, const void* bytes, size_t n) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, n, at), (ssize_t)n);
  ::close(fd);
}

// How the data file goes wrong behind the index's back at `page`.
struct Damage {
  const char* name;
  bool checksums;  // checking on, with the table of the intact file
  gist_file::fault_report::kind_t reported;
  std::function<void(const std::string& db, unsigned long P, shpid_t page)>
      apply;
};

std::vector<Damage> damages() {
  return {
      // The layout stays sound: only the checksum can tell.
      {"a flipped byte of an object, checksums on", true,
       gist_file::fault_report::checksum,
       [](const std::string& db, unsigned long P, shpid_t page) {
         std::string file = mhtest::read_file(db);
         char c = (char)(file[page * P + 9] ^ 0x40);
         overwrite(db, (off_t)(page * P + 9), &c, 1);
       }},
      {"a count the page cannot hold", false, gist_file::fault_report::damaged,
       [](const std::string& db, unsigned long P, shpid_t page) {
         int64_t huge = (int64_t)1 << 40;
         overwrite(db, (off_t)((page + 1) * P - 8), &huge, 8);
       }},
      {"the file cut short at the page", false,
       gist_file::fault_report::past_end,
       [](const std::string& db, unsigned long P, shpid_t page) {
         ASSERT_EQ(truncate(db.c_str(), (off_t)(page * P)), 0);
       }},
  };
}

// The page of the only stored copy of `bytes`; 0 when it has several.
shpid_t page_of_only_copy(hash_hash* ix, const std::string& bytes) {
  std::vector<hash_bucket*> all;
  for (long l = 0; l < ix->get_levels_count(); l++)
    for (unsigned b = 0; b < ix->get_buckets_count(l); b++)
      all.push_back(ix->get_bucket(l, b));
  all.push_back(ix->get_excl_bucket());
  shpid_t page = 0;
  int copies = 0;
  hash_file* db = ix->get_db();
  for (hash_bucket* b : all)
    for (auto* blk = b->first_block(); blk != nullptr; blk = blk->m_next) {
      gist_file::page_descr* pg = db->pinPage(blk->m_entry.get_fyzPageID());
      long n = db->get_count_of_objects(pg);
      for (long i = 0; i < n; i++) {
        P_VOID data;
        long len;
        EXPECT_EQ(db->get_object(pg, (int)i, data, len), 0);
        if (std::string((const char*)data, (size_t)len) == bytes) {
          copies++;
          page = pg->pageNo;
        }
      }
      db->unpinPage(pg);
    }
  return copies == 1 ? page : 0;
}

// On the intact file every search equals a scan (the simple one asked at
// radius 0 about a stored object, which it finds in that object's own
// buckets); once the page of that object is damaged, every search that
// must read it returns non-zero, the report naming the page, where it
// would otherwise give an answer without the object.
TEST(DamagedFiles, EverySearchFailsWhereTheIntactFileGivesTheScansAnswer) {
  dataset d = mhtest::clustered_vectors(23, 300);
  std::set<std::string> distinct(d.objects.begin(), d.objects.end());
  d.objects.assign(distinct.begin(), distinct.end());
  d.install();
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    mhtest::TempDir dir;
    IndexBuilder b{d, dir.path()};
    b.rho = 2;
    b.eps = 2;
    b.page_size = 256;
    std::unique_ptr<hash_hash> ix = b.build();
    // A new data file starts with checking on: its header page alone.
    ASSERT_EQ(ix->get_db()->compute_checksums(), 0);
    for (const std::string& o : d.objects) ASSERT_EQ(insert(ix.get(), o), 0);
    // The query: an object stored once, on a page in the middle of the file.
    std::vector<std::pair<shpid_t, std::string>> once;
    for (const std::string& o : d.objects) {
      shpid_t p = page_of_only_copy(ix.get(), o);
      if (p != 0) once.emplace_back(p, o);
    }
    ASSERT_GT(once.size(), 10u);
    std::sort(once.begin(), once.end());
    const shpid_t page = once[once.size() / 2].first;
    const std::string q = once[once.size() / 2].second;
    ASSERT_GT(page, 1u);
    const T_DISTANCE r = 25;
    std::vector<std::string> within;
    for (const std::string& o : d.objects)
      if (d.distance(q, o) <= r) within.push_back(o);
    std::sort(within.begin(), within.end());
    ASSERT_GT(within.size(), 3u);
    std::vector<float> nearest = distances_from(d, q, d.objects);
    nearest.resize(5);
    const long refs = ix->get_ref_objs_count();

    // Each search with what it must find on the intact file.
    struct search {
      const char* what;
      std::function<rc_t(hash_hash*, std::vector<std::string>&)> run;
      std::vector<std::string> want;
    };
    // A 5-NN search, its answer as the distances found.
    auto knn5 = [&](auto fn) {
      return [=](hash_hash* h, std::vector<std::string>& got) {
        hash_nn_query_object nq((void*)q.data(), (long)q.size(), 5, refs);
        rc_t rc = fn(h, &nq);
        got.clear();
        for (float x : nn_distances(nq)) got.push_back(std::to_string(x));
        return rc;
      };
    };
    auto ranged = [&](T_DISTANCE radius, auto fn) {
      return [=](hash_hash* h, std::vector<std::string>& got) {
        hash_range_query_object rq((void*)q.data(), (long)q.size(), radius,
                                   refs);
        rc_t rc = fn(h, &rq);
        got = answer_of(rq);
        // The scan finds every stored copy: one answer per object.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        return rc;
      };
    };
    const std::vector<search> searches = {
        {"search_range",
         ranged(r,
                [](hash_hash* h, auto* rq) {
                  return h->search_range(rq, 1, 0xFFFFFFFF, -1);
                }),
         within},
        {"search_range_simple",
         ranged(0, [](hash_hash* h,
                      auto* rq) { return h->search_range_simple(rq, 1); }),
         {q}},
        {"search_range_sequential",
         ranged(r, [](hash_hash* h,
                      auto* rq) { return h->search_range_sequential(rq, 1); }),
         within},
        {"search_nn",
         knn5([](hash_hash* h, auto* nq) { return h->search_nn(nq, 1); }),
         {}},
        {"search_nn_nearest_first",
         knn5([](hash_hash* h, auto* nq) {
           return h->search_nn_nearest_first(nq, 1);
         }),
         {}},
    };
    std::vector<std::string> nn_want;
    for (float x : nearest) nn_want.push_back(std::to_string(x));
    for (const search& s : searches) {
      std::vector<std::string> got;
      ASSERT_EQ(s.run(ix.get(), got), 0) << s.what;
      EXPECT_EQ(got, s.want.empty() ? nn_want : s.want) << s.what;
    }
    ASSERT_EQ(ix->save(), 0);
    ASSERT_EQ(ix->get_db()->sync(), 0);
    std::vector<uint32_t> table = ix->get_db()->checksums();
    ix.reset();
    damage.apply(b.db(), b.page_size, page);

    for (const search& s : searches) {
      SCOPED_TRACE(s.what);
      ix.reset(new hash_hash(b.idx().c_str(), b.db().c_str(), b.page_size, 0, 0,
                             0, 0));
      orvix = ix.get();
      ASSERT_EQ(ix->load(), 0);
      if (damage.checksums) {
        ASSERT_EQ(ix->get_db()->set_checksums(table), 0);
      }
      std::vector<std::string> got;
      EXPECT_NE(s.run(ix.get(), got), 0);
      const gist_file::fault_report& f = ix->get_db()->first_fault();
      EXPECT_EQ(f.kind, damage.reported);
      if (damage.reported == gist_file::fault_report::past_end)
        EXPECT_GE(f.page, page);
      else
        EXPECT_EQ(f.page, page);
      ix.reset();
    }
    orvix = nullptr;
  }
}

// A new data file is created after an open that found nothing; that "no
// such file" is no reason to show for a later failure.
TEST(DamagedFiles, CreatingTheDataFileLeavesTheLastReasonAsItWas) {
  mhtest::TempDir dir;
  hash_note_io_errno(EXDEV);
  hash_hash ix(dir.file("n.idx").c_str(), dir.file("n.db").c_str(), 256, 0, 0,
               0, 0);
  EXPECT_EQ(hash_last_io_errno(), EXDEV);
  hash_clear_io_errno();
}

// A scan pins every page of the data file, the free ones too; pages freed
// by deletions and reused by later insertions must still be read from the
// one buffer that holds them.
TEST(ReusedPages, ASequentialScanBetweenDeletesAndInsertsKeepsAnswersExact) {
  dataset d = mhtest::clustered_vectors(7, 80);
  d.install();
  mhtest::TempDir dir;
  IndexBuilder b{d, dir.path()};
  b.page_size = 128;  // a few objects per page, so pages are freed and reused
  std::unique_ptr<hash_hash> ix = b.build();
  std::vector<std::string> first(d.objects.begin(), d.objects.begin() + 40);
  std::vector<std::string> second(d.objects.begin() + 40, d.objects.end());
  for (const std::string& o : first) ASSERT_EQ(insert(ix.get(), o), 0);
  for (const std::string& o : first) ASSERT_EQ(remove(ix.get(), o), 0);
  const std::string& q = second[0];
  hash_range_query_object scan((void*)q.data(), (long)q.size(), 1e9f,
                               ix->get_ref_objs_count());
  ASSERT_EQ(ix->search_range_sequential(&scan, 1), 0);
  EXPECT_EQ(scan.get_answer_size(), 0);
  for (const std::string& o : second) ASSERT_EQ(insert(ix.get(), o), 0);
  // The scan reports every record, the copies of the objects that lie
  // within rounding of a border too (the overlay areas at eps 0).
  std::vector<std::string> want;
  for (const std::string& o : second)
    want.insert(want.end(), (size_t)records_of(ix.get(), o), o);
  std::sort(want.begin(), want.end());
  hash_range_query_object all((void*)q.data(), (long)q.size(), 1e9f,
                              ix->get_ref_objs_count());
  ASSERT_EQ(ix->search_range_sequential(&all, 1), 0);
  EXPECT_EQ(answer_of(all), want);
  check_searches(ix.get(), d, second, {q, d.objects[3]}, {0, 20, 60});
  orvix = nullptr;
}

// ------------------------------------------------------------ placement

// The structure's own counters, which otherwise only its reports show.
struct ProbedIndex : hash_hash {
  using hash_hash::hash_hash;
  std::vector<long long> search_counters() const {
    return {distance_computations_search, distance_computations_split_search,
            acc_blocks_search, read_blocks_search};
  }
  std::vector<long long> insdel_counters() const {
    return {distance_computations_insdel, distance_computations_split_insdel,
            acc_blocks_insdel, read_blocks_insdel, written_blocks_insdel};
  }
};

// The growth of the global counters the search counters follow
// (distances, split distances, page accesses, pages read) during `run`.
std::vector<long long> growth(const std::function<void()>& run) {
  unsigned long long d = stats_compdists, s = stats_compdists_split,
                     p = stats_pages, r = stats_pages_read;
  run();
  return {(long long)(stats_compdists - d),
          (long long)(stats_compdists_split - s), (long long)(stats_pages - p),
          (long long)(stats_pages_read - r)};
}

std::vector<long long> plus(std::vector<long long> a,
                            const std::vector<long long>& b) {
  for (size_t i = 0; i < a.size(); i++) a[i] += b[i];
  return a;
}

// One-component vectors, one pivot at 0, dm 10, rho 1: inner up to 9,
// excluded up to 11, outer beyond; eps 1 adds overlay areas 8..9, 11..12.
// Distances from 0 are the values themselves, exactly, so the borders are
// declared exact here; what the float vectors' rounding changes is tried
// on its own.
class Placement : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    print_obj_func = print_obj_func_float_vector;
    dist_error_func = dist_error_exact;
  }
  // Further reference objects (at 100, 200, ...) are used by no level.
  // Level l cuts at dms[l] around the pivot at 0 (at 10 when not given).
  std::unique_ptr<ProbedIndex> make(int levels, T_DISTANCE eps, int pivots = 1,
                                    T_DISTANCE rho = 1,
                                    std::vector<float> dms = {}) {
    std::unique_ptr<ProbedIndex> ix(
        new ProbedIndex(dir.file("p.idx").c_str(), dir.file("p.db").c_str(),
                        256, levels, pivots, rho, eps));
    orvix = ix.get();
    for (int i = 0; i < pivots; i++) {
      float* p = (float*)malloc(4);
      *p = 100.0f * (float)i;
      ix->init_ref_object(i, new hash_object(p, 4, pivots));
    }
    for (int l = 0; l < levels; l++) {
      hash_split_function* f = new hash_split_function();
      f->add_function(
          new hash_vpsbinsplit_function(0, dms.empty() ? 10 : dms[(size_t)l]));
      ix->init_level(l, 2, f, 0);
    }
    ix->init_level(levels, 0, nullptr, 0);
    return ix;
  }
  // The colour sets of the bucket's objects, in order.
  static std::vector<T_COLORS> colours(hash_bucket* b) {
    std::vector<T_COLORS> v;
    for (auto* n = b->getNextObject(); n != nullptr; n = b->getNextObject())
      v.push_back(n->m_entry.get_colors());
    return v;
  }
  // Buckets 0 and 1 of each level, then the exclusion bucket.
  static std::vector<hash_bucket*> buckets(hash_hash* ix) {
    std::vector<hash_bucket*> v;
    for (long l = 0; l < ix->get_levels_count(); l++)
      for (long b = 0; b < 2; b++) v.push_back(ix->get_bucket(l, b));
    v.push_back(ix->get_excl_bucket());
    return v;
  }
  void TearDown() override {
    loaded.reset();
    orvix = nullptr;
    dist_error_func = nullptr;
  }
  static long objects(hash_bucket* b) { return b->get_number_of_objects(-1); }
  static long dups(hash_bucket* b) {
    long n = 0;
    for (long k = 0; k < b->get_number_of_blocks(); k++)
      n += b->get_number_of_duplicates(k);
    return n;
  }
  rc_t put(hash_hash* ix, float x) {
    hash_object o(&x, 4, ix->get_ref_objs_count());
    rc_t rc = ix->insert_object(&o);
    last_colors = o.get_colors();
    return rc;
  }
  // Loads `bytes` as the index file into a fresh structure, which stays the
  // index in use until the test ends.
  rc_t load_file(const std::string& bytes) {
    mhtest::write_file(dir.file("p.idx"), bytes);
    loaded.reset(new hash_hash(dir.file("p.idx").c_str(),
                               dir.file("p.db").c_str(), 256, 0, 0, 0, 0));
    orvix = loaded.get();
    return loaded->load();
  }
  mhtest::TempDir dir;
  T_COLORS last_colors = 0;
  std::unique_ptr<hash_hash> loaded;
};

TEST_F(Placement, NoLevelsStoresEverythingInTheExclusionBucket) {
  auto ix = make(0, 0);
  ASSERT_EQ(put(ix.get(), 3), 0);
  ASSERT_EQ(put(ix.get(), 30), 0);
  EXPECT_EQ(objects(ix->get_excl_bucket()), 2);
}

TEST_F(Placement, SeparableExcludedAndOverloadedObjects) {
  auto ix = make(2, 1);
  ASSERT_EQ(put(ix.get(), 3), 0);  // deep inner: level 0 only
  EXPECT_EQ(objects(ix->get_bucket(0, 0)), 1);
  EXPECT_EQ(objects(ix->get_bucket(1, 0)), 0);
  EXPECT_EQ(objects(ix->get_excl_bucket()), 0);
  EXPECT_EQ(last_colors, 0u);

  ASSERT_EQ(put(ix.get(), 10), 0);  // excluded everywhere
  EXPECT_EQ(objects(ix->get_excl_bucket()), 1);
  EXPECT_EQ(dups(ix->get_excl_bucket()), 0);

  ASSERT_EQ(put(ix.get(), 11.5f), 0);  // outer overlay area at every level
  EXPECT_EQ(objects(ix->get_bucket(0, 1)), 1);
  EXPECT_EQ(dups(ix->get_bucket(0, 1)), 0);  // the copy at level 0: no bits
  EXPECT_EQ(objects(ix->get_bucket(1, 1)), 1);
  EXPECT_EQ(dups(ix->get_bucket(1, 1)), 1);  // bit 0
  EXPECT_EQ(objects(ix->get_excl_bucket()), 2);
  EXPECT_EQ(dups(ix->get_excl_bucket()), 1);  // bits 0 and 1
  EXPECT_EQ(last_colors, 3u);

  // A search reports each object once; the sequential scan every copy.
  float q = 11.5f;
  hash_range_query_object r(&q, 4, 0.1f, 1);
  ix->search_range(&r, 1, 0xFFFFFFFF, -1);
  EXPECT_EQ(r.get_answer_size(), 1);
  hash_range_query_object s(&q, 4, 0.1f, 1);
  ix->search_range_sequential(&s, 1);
  EXPECT_EQ(s.get_answer_size(), 3);

  // Deletion reaches every copy.
  hash_object o(&q, 4, 1);
  EXPECT_EQ(ix->delete_object(&o), 0);
  EXPECT_EQ(objects(ix->get_bucket(0, 1)), 0);
  EXPECT_EQ(objects(ix->get_bucket(1, 1)), 0);
  EXPECT_EQ(objects(ix->get_excl_bucket()), 1);
}

// Every region of a two-level index (both levels cut at 10) and every border
// between them: each object's copies, as the colour sets found in buckets 0
// and 1 of level 0, of level 1 and in the exclusion bucket. Deletion then
// reaches every copy.
TEST_F(Placement, CopiesAtEveryRegionAndBorder) {
  using C = std::vector<T_COLORS>;
  const C none, plain{0}, bit0{1}, bits01{3};
  struct Row {
    float x;
    C copies[5];
  };
  const std::vector<Row> with_eps = {
      {3, {plain, none, none, none, none}},
      {8, {plain, none, none, none, none}},  // dm - rho - eps: not overlaid
      {8.5f, {plain, none, bit0, none, bits01}},   // inner overlay area
      {9, {plain, none, bit0, none, bits01}},      // dm - rho: still inner
      {9.5f, {none, none, none, none, plain}},     // excluded at both levels
      {11, {none, none, none, none, plain}},       // dm + rho: excluded
      {11.5f, {none, plain, none, bit0, bits01}},  // outer overlay area
      {12, {none, plain, none, bit0, bits01}},     // dm + rho + eps: overlaid
      {12.5f, {none, plain, none, none, none}},    // outer, deep
  };
  const std::vector<Row> without_eps = {
      {9, {plain, none, none, none, none}},
      {9.5f, {none, none, none, none, plain}},
      {11.5f, {none, plain, none, none, none}},
  };
  for (T_DISTANCE eps : {1.0f, 0.0f}) {
    auto ix = make(2, eps);
    for (const Row& row : eps > 0 ? with_eps : without_eps) {
      SCOPED_TRACE(testing::Message() << "x " << row.x << " eps " << eps);
      ASSERT_EQ(put(ix.get(), row.x), 0);
      std::vector<hash_bucket*> b = buckets(ix.get());
      T_COLORS all = 0;
      for (int k = 0; k < 5; k++) {
        EXPECT_EQ(colours(b[(size_t)k]), row.copies[k]) << "bucket " << k;
        for (T_COLORS c : row.copies[k]) all |= c;
      }
      EXPECT_EQ(last_colors, all);  // the caller's object keeps its bits
      float x = row.x;
      hash_object o(&x, 4, 1);
      EXPECT_EQ(ix->delete_object(&o), 0);
      EXPECT_EQ(o.get_colors(), 0u);  // deletion colours nothing
      for (int k = 0; k < 5; k++) EXPECT_EQ(objects(b[(size_t)k]), 0) << k;
    }
  }
}

// Under a float metric's rounding the overlay areas reach a rounding
// further: an object exactly eps from the exclusion zone, whose partner
// within mu = eps could have pivot distances a rounding more than mu apart,
// is stored at the following levels too; one clearly farther is not.
TEST_F(Placement, OverlayAreasReachARoundingFurtherUnderFloatMetrics) {
  dist_error_func = dist_error_float_vector;
  using C = std::vector<T_COLORS>;
  const C none, plain{0}, bit0{1}, bits01{3};
  struct Row {
    float x;
    C copies[5];
  } rows[] = {
      {8, {plain, none, bit0, none, bits01}},     // dm - rho - eps
      {7.999f, {plain, none, none, none, none}},  // a thousandth farther
      {12, {none, plain, none, bit0, bits01}},    // dm + rho + eps
      {12.001f, {none, plain, none, none, none}},
  };
  auto ix = make(2, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "x " << row.x);
    ASSERT_EQ(put(ix.get(), row.x), 0);
    std::vector<hash_bucket*> b = buckets(ix.get());
    for (int k = 0; k < 5; k++)
      EXPECT_EQ(colours(b[(size_t)k]), row.copies[k]) << "bucket " << k;
    float x = row.x;
    hash_object o(&x, 4, 1);
    EXPECT_EQ(ix->delete_object(&o), 0);
    for (int k = 0; k < 5; k++) EXPECT_EQ(objects(b[(size_t)k]), 0) << k;
  }
}

// Deletion returns the code of the deletion of the primary copy; only the
// successful bucket deletions mark the index changed. Equal objects go one
// at a time. An object not stored with the given bytes is looked for at
// distance 0 by the exact search, whose work counts as the deletion's.
TEST_F(Placement, DeletionReturnsThePrimaryCopysCode) {
  auto ix = make(2, 1);
  float absent = 20;
  hash_object a(&absent, 4, 1);
  EXPECT_EQ(ix->delete_object(&a), heNOTFOUND);
  EXPECT_EQ(ix->get_flags(), 0u);
  // Its distance to the pivot: for its own bytes, then for the search.
  EXPECT_EQ(ix->insdel_counters()[0], 2);
  EXPECT_EQ(ix->get_search_figures().searches, 0);
  EXPECT_EQ(ix->get_search_figures().distances, 0);

  for (int i = 0; i < 2; i++) ASSERT_EQ(put(ix.get(), 3), 0);
  for (long left : {1, 0}) {
    float x = 3;
    hash_object o(&x, 4, 1);
    EXPECT_EQ(ix->delete_object(&o), 0);
    EXPECT_EQ(objects(ix->get_bucket(0, 0)), left);
  }
  float three = 3;
  hash_object gone(&three, 4, 1);
  EXPECT_EQ(ix->delete_object(&gone), heNOTFOUND);

  // An overloaded object whose copy in the exclusion bucket has gone (a
  // damaged index): its primary and its other copy go all the same, and the
  // object counts as deleted.
  float y = 11.5f;
  hash_object o(&y, 4, 1);
  ASSERT_EQ(ix->insert_object(&o), 0);
  ASSERT_EQ(ix->get_excl_bucket()->delete_object(&o), 0);
  ASSERT_EQ(ix->save(), 0);
  ASSERT_EQ(ix->get_flags(), 0u);
  hash_object again(&y, 4, 1);
  EXPECT_EQ(ix->delete_object(&again), 0);
  EXPECT_EQ(ix->get_flags(), (unsigned)HASH_FLAG_CHANGED);
  EXPECT_EQ(objects(ix->get_bucket(0, 1)), 0);
  EXPECT_EQ(objects(ix->get_bucket(1, 1)), 0);

  // Without its primary copy an object is not stored: its copies stay (for
  // the placement check to report) and nothing changes.
  ASSERT_EQ(ix->insert_object(&again), 0);
  hash_object primary(&y, 4, 1);
  ASSERT_EQ(ix->get_bucket(0, 1)->delete_object(&again), 0);
  ASSERT_EQ(ix->save(), 0);
  EXPECT_EQ(ix->delete_object(&primary), heNOTFOUND);
  EXPECT_EQ(ix->get_flags(), 0u);
  EXPECT_EQ(objects(ix->get_bucket(1, 1)), 1);
  EXPECT_EQ(objects(ix->get_excl_bucket()), 1);
}

// Objects at distance 0 with other bytes: a float followed by a tag byte
// that the distance does not see, as an id trailer is kept from the data
// type's sight.
T_DISTANCE float_of_tagged(void* a, long, void* b, long, T_DISTANCE) {
  // Stored objects lie at any byte of a page: read them unaligned.
  float x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return std::fabs(x - y);
}

std::string tagged(float x, char tag) {
  std::string s((const char*)&x, 4);
  return s + tag;
}

// The tags of every copy stored in each bucket (buckets 0 and 1 of each
// level, then the exclusion bucket), sorted.
std::vector<std::string> tags_by_bucket(hash_hash* ix) {
  std::vector<std::string> out;
  for (long l = 0; l <= ix->get_levels_count(); l++)
    for (long j = 0; j < (l < ix->get_levels_count() ? 2 : 1); j++) {
      hash_bucket* b = l < ix->get_levels_count() ? ix->get_bucket(l, j)
                                                  : ix->get_excl_bucket();
      std::string t;
      for (auto* k = b->first_block(); k != nullptr; k = k->m_next) {
        gist_file::page_descr* pg = ix->get_db()->pinPage(
            k->m_entry.get_fyzPageID());
        for (long r = 0; r < k->m_entry.count(); r++) {
          P_VOID data;
          long len;
          EXPECT_EQ(ix->get_db()->get_object(pg, (int)r, data, len), 0);
          t += ((const char*)data)[len - 1];
        }
        ix->get_db()->unpinPage(pg);
      }
      std::sort(t.begin(), t.end());
      out.push_back(t);
    }
  return out;
}

// Three objects equal to the index, in the outer overlay area of both
// levels (primary at level 0, copies at level 1 and in the exclusion
// bucket): deleting one by its bytes takes that one from every bucket, and
// the placement check finds the others where they belong.
TEST_F(Placement, DeletionOfOneOfEqualObjectsTakesItsOwnCopies) {
  dist_func = float_of_tagged;
  auto ix = make(2, 1);
  for (char tag : {'a', 'b', 'c'}) {
    std::string o = tagged(11.5f, tag);
    ASSERT_EQ(insert(ix.get(), o), 0);
  }
  ASSERT_EQ(tags_by_bucket(ix.get()),
            (std::vector<std::string>{"", "abc", "", "abc", "abc"}));
  ASSERT_EQ(remove(ix.get(), tagged(11.5f, 'b')), 0);
  EXPECT_EQ(tags_by_bucket(ix.get()),
            (std::vector<std::string>{"", "ac", "", "ac", "ac"}));
  EXPECT_TRUE(ix->verify_placement().empty());
  // A tag none has: one of them goes, whole.
  ASSERT_EQ(remove(ix.get(), tagged(11.5f, 'z')), 0);
  std::vector<std::string> left = tags_by_bucket(ix.get());
  EXPECT_TRUE(left[1] == "a" || left[1] == "c") << left[1];
  EXPECT_EQ(left, (std::vector<std::string>{"", left[1], "", left[1], left[1]}));
  EXPECT_TRUE(ix->verify_placement().empty());
}

// The placement check against copies taken out or put in behind the
// index's back, bucket by bucket.
TEST_F(Placement, ThePlacementCheckFindsEveryCopyOutOfPlace) {
  dist_func = float_of_tagged;
  auto ix = make(2, 1);
  std::string a = tagged(11.5f, 'a'), b = tagged(11.5f, 'b'),
              c = tagged(3, 'c');
  for (const std::string& o : {a, b, c}) ASSERT_EQ(insert(ix.get(), o), 0);
  EXPECT_TRUE(ix->verify_placement().empty());
  typedef hash_hash::placement_fault F;
  auto faults = [&]() {
    std::vector<std::string> v;
    for (const F& f : ix->verify_placement())
      v.push_back(std::to_string(f.kind) + " " + std::to_string(f.level) +
                  "/" + std::to_string(f.bucket) + " x" +
                  std::to_string(f.count) + " " + f.bytes.back());
    std::sort(v.begin(), v.end());
    return v;
  };
  // The object as stored at one level: its sort distance computed, its
  // colours those of the copies there.
  auto at = [&](const std::string& o, T_COLORS colours) {
    hash_object* h = new hash_object((void*)o.data(), (long)o.size(), 1);
    unsigned long excl;
    ix->get_split_function(0)->calc_bucket(h, &excl, nullptr, 1, 1);
    h->set_colors(colours);
    return std::unique_ptr<hash_object>(h);
  };
  // a loses its primary (level 0 bucket 1): its two copies are orphans.
  ASSERT_EQ(ix->get_bucket(0, 1)->delete_object(at(a, 0).get(), true), 0);
  EXPECT_EQ(faults(), (std::vector<std::string>{
                          std::to_string(F::orphan_copy) + " 1/1 x1 a",
                          std::to_string(F::orphan_copy) + " 2/0 x1 a"}));
  ASSERT_EQ(ix->get_bucket(0, 1)->insert_object(at(a, 0).get()), 0);
  EXPECT_TRUE(faults().empty());
  // b loses its copy in the exclusion bucket.
  ASSERT_EQ(ix->get_excl_bucket()->delete_object(at(b, 3).get(), true), 0);
  EXPECT_EQ(faults(), (std::vector<std::string>{
                          std::to_string(F::missing_copy) + " 2/0 x1 b"}));
  // c, stored at level 0 alone, gets a primary at level 1 and a copy in
  // the exclusion bucket.
  ASSERT_EQ(ix->get_bucket(1, 0)->insert_object(at(c, 0).get()), 0);
  ASSERT_EQ(ix->get_excl_bucket()->insert_object(at(c, 1).get()), 0);
  EXPECT_EQ(faults(), (std::vector<std::string>{
                          std::to_string(F::missing_copy) + " 2/0 x1 b",
                          std::to_string(F::stray_copy) + " 2/0 x1 c",
                          std::to_string(F::misplaced_primary) + " 1/0 x1 c"}));
}

// After a reset every search counter reads 0 (no work, rather than a -1
// that a report would print); a measuring search adds its own figures. The
// scan counts its distances itself and leaves the split counter alone; a
// k-NN search for no neighbours measures nothing, even when asked to reset.
TEST_F(Placement, SearchCountersAfterResetsAndWithout) {
  auto ix = make(2, 1);
  const std::vector<long long> unmeasured{0, 0, 0, 0};
  EXPECT_EQ(ix->search_counters(), unmeasured);
  EXPECT_EQ(ix->insdel_counters(), std::vector<long long>(5, 0));

  static long calls;
  calls = 0;
  dist_func = [](void* a, long al, void* b, long bl, T_DISTANCE t) {
    calls++;
    return dist_func_L2_float_vector(a, al, b, bl, t);
  };
  float q = 11.5f;
  // A data file of nothing but its header page: nothing found or computed.
  hash_range_query_object empty(&q, 4, 100, 1);
  std::vector<long long> g =
      growth([&] { EXPECT_EQ(ix->search_range_sequential(&empty, 1), 0); });
  EXPECT_EQ(empty.get_answer_size(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(g[2], 0);  // the header page is not scanned
  EXPECT_EQ(ix->search_counters(), (std::vector<long long>{0, 0, 0, 0}));
  hash_range_query_object r0(&q, 4, 100, 1);
  EXPECT_EQ(ix->search_range(&r0, 1, 0xFFFFFFFF, -1), 0);
  hash_nn_query_object n0(&q, 4, 3, 1);
  EXPECT_EQ(ix->search_nn(&n0, 1), 0);
  EXPECT_EQ(r0.get_answer_size() + n0.get_answer_size(), 0);

  put(ix.get(), 3);
  put(ix.get(), 11.5f);  // three copies
  ix->reset_search_stats();
  calls = 0;
  hash_range_query_object all(&q, 4, 100, 1);
  g = growth([&] { ix->search_range_sequential(&all, 0); });
  EXPECT_EQ(all.get_answer_size(), 4);  // every stored copy
  EXPECT_EQ(g[0], 0);                   // the hook is called directly
  EXPECT_EQ(calls, 4);
  long long pages = (long long)ix->get_db()->size() - 1;
  EXPECT_EQ(g[2], pages);  // every page but the header page
  EXPECT_EQ(ix->search_counters(), (std::vector<long long>{4, 0, pages, g[3]}));
  hash_range_query_object again(&q, 4, 100, 1);
  std::vector<long long> g2 =
      growth([&] { ix->search_range_sequential(&again, 0); });
  EXPECT_EQ(ix->search_counters(),
            (std::vector<long long>{8, 0, 2 * pages, g[3] + g2[3]}));

  dist_func = dist_func_L2_float_vector;
  hash_range_query_object r(&q, 4, 2, 1);
  std::vector<long long> sum =
      growth([&] { ix->search_range(&r, 1, 0xFFFFFFFF, -1); });
  EXPECT_EQ(ix->search_counters(), sum);
  hash_range_query_object s(&q, 4, 2, 1);
  sum = plus(sum, growth([&] { ix->search_range_simple(&s, 0); }));
  sum = plus(sum, growth([&] { ix->search(&s, 0); }));
  hash_nn_query_object nn(&q, 4, 2, 1);
  sum = plus(sum, growth([&] { ix->search_nn(&nn, 0); }));
  EXPECT_EQ(ix->search_counters(), sum);
  hash_nn_query_object none(&q, 4, 0, 1);
  EXPECT_EQ(ix->search_nn(&none, 1), 0);
  EXPECT_EQ(none.get_answer_size(), 0);
  EXPECT_EQ(ix->search_counters(), sum);
}

// The search oracles on the half-unit grid, where objects lie exactly on
// the borders of exclusion zones and overlay areas and exactly on the
// query balls, and every distance is exact in single precision. Two levels
// cut at 10 and 10.5; some objects are stored twice. The simple search
// finds what lies in the bucket of each level that the query itself
// hashes to (borders inclusive, nothing excluded) and in the exclusion
// bucket.
TEST_F(Placement, SearchesOnTheGridMatchTheirOracles) {
  const std::vector<float> dms{10, 10.5f};
  std::vector<float> stored;
  for (int i = 0; i <= 48; i++) stored.push_back(0.5f * (float)i);
  for (float x : {9.0f, 9.5f, 11.0f}) stored.push_back(x);
  auto values = [](hash_query_object& a) {
    std::vector<float> v;
    for (long i = 0; i < a.get_answer_size(); i++)
      v.push_back(*(float*)a.get_answer_object_data(i, nullptr));
    std::sort(v.begin(), v.end());
    return v;
  };
  struct {
    T_DISTANCE rho, eps;
  } settings[] = {{1, 0}, {1, 1}, {0, 0}, {0.5f, 2}};
  for (auto set : settings) {
    auto ix = make(2, set.eps, 1, set.rho, dms);
    for (float x : stored) ASSERT_EQ(put(ix.get(), x), 0);
    // Where the primary copy of an object at x lives: bucket 2l + side of
    // level l, or 4, the exclusion bucket.
    auto home = [&](float x) {
      for (int l = 0; l < 2; l++) {
        if (x <= dms[(size_t)l] - set.rho) return 2 * l;
        if (x > dms[(size_t)l] + set.rho) return 2 * l + 1;
      }
      return 4;
    };
    for (int qi = 0; qi <= 48; qi++) {
      float q = 0.5f * (float)qi;
      for (T_DISTANCE r : {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.5f}) {
        SCOPED_TRACE(testing::Message() << "rho " << set.rho << " eps "
                                        << set.eps << " q " << q << " r " << r);
        std::vector<float> exact, simple;
        for (float x : stored) {
          if (std::fabs(q - x) > r) continue;
          exact.push_back(x);
          int h = home(x);
          if (h == 4 || h % 2 == (q <= dms[(size_t)(h / 2)] ? 0 : 1))
            simple.push_back(x);
        }
        std::sort(exact.begin(), exact.end());
        std::sort(simple.begin(), simple.end());
        hash_range_query_object a(&q, 4, r, 1), b(&q, 4, r, 1), c(&q, 4, r, 1),
            d(&q, 4, r, 1);
        ASSERT_EQ(ix->search_range(&a, 1, 0xFFFFFFFF, -1), 0);
        EXPECT_EQ(values(a), exact);
        // The scan finds every copy: each object at least once.
        ASSERT_EQ(ix->search_range_sequential(&d, 1), 0);
        std::vector<float> scanned = values(d);
        scanned.erase(std::unique(scanned.begin(), scanned.end()),
                      scanned.end());
        std::vector<float> distinct = exact;
        distinct.erase(std::unique(distinct.begin(), distinct.end()),
                       distinct.end());
        EXPECT_EQ(scanned, distinct);
        if (set.eps == 0) {
          EXPECT_EQ(d.get_answer_size(), (long)exact.size());
        }
        ASSERT_EQ(ix->search_range_simple(&b, 1), 0);
        EXPECT_EQ(values(b), simple);
        ASSERT_EQ(ix->search(&c, 1), 0);
        EXPECT_EQ(values(c), simple);
      }
      std::vector<float> by_distance;
      for (float x : stored) by_distance.push_back(std::fabs(q - x));
      std::sort(by_distance.begin(), by_distance.end());
      for (long k : {1L, 2L, 5L, 60L}) {
        hash_nn_query_object nn(&q, 4, k, 1);
        ASSERT_EQ(ix->search_nn(&nn, 1), 0);
        std::vector<float> got;
        for (float x : values(nn)) got.push_back(std::fabs(q - x));
        std::sort(got.begin(), got.end());
        size_t want = std::min(by_distance.size(), (size_t)k);
        EXPECT_EQ(got, std::vector<float>(by_distance.begin(),
                                          by_distance.begin() + (long)want))
            << "rho " << set.rho << " eps " << set.eps << " q " << q << " k "
            << k;
      }
    }
    ix.reset();
    std::filesystem::remove(dir.file("p.db"));
  }
}

// The first pass of the k-NN search narrows its margin to the radius once the
// radius is below rho, and ends as soon as a bucket searched with a margin
// of rho plus that width leaves a radius of at most rho. Levels cut at 10
// and 12.75, rho 1; the first-pass buckets are those left flagged.
TEST_F(Placement, NearestNeighbourFirstPassMargins) {
  auto ix = make(2, 0, 1, 1, {10, 12.75f});
  const std::vector<float> stored{3, 11.5f, 10, 20};
  for (float x : stored) ASSERT_EQ(put(ix.get(), x), 0);
  struct {
    float q;
    std::vector<long long> flags;
  } cases[] = {
      // 3 is found at exactly rho: the search ends at level 0
      {4, {1, 0, 0, 0, 0}},
      // excluded at level 0 (its side by width 0 holds 11.5 at 0.5); at
      // level 1 the margin rho + 0.5 holds the query inside: the search ends
      // there, before the exclusion bucket
      {11, {0, 1, 1, 0, 0}},
  };
  for (auto& c : cases) {
    float q = c.q;
    hash_nn_query_object nn(&q, 4, 1, 1);
    ASSERT_EQ(ix->search_nn(&nn, 1), 0);
    std::vector<long long> flags;
    for (hash_bucket* b : buckets(ix.get()))
      flags.push_back(b->get_accessed_flag());
    EXPECT_EQ(flags, c.flags) << c.q;
    ASSERT_EQ(nn.get_answer_size(), 1);
    float best = *(float*)nn.get_answer_object_data(0, nullptr);
    for (float x : stored) EXPECT_LE(std::fabs(q - best), std::fabs(q - x));
  }
}

// No levels: everything is in the exclusion bucket, and a k-NN search asking
// for more neighbours than are stored gets all of them.
TEST_F(Placement, NoLevelsNearestNeighbours) {
  auto ix = make(0, 0);
  for (float x : {3.0f, 30.0f, 7.0f}) ASSERT_EQ(put(ix.get(), x), 0);
  float q = 0;
  hash_nn_query_object nn(&q, 4, 5, 1);
  ASSERT_EQ(ix->search_nn(&nn, 1), 0);
  EXPECT_EQ(nn.get_answer_size(), 3);
  long long a, b, c, d;
  ix->get_excl_bucket()->get_access_values(a, b, c, d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(ix->get_excl_bucket()->get_accessed_flag(), 1);
}

// Any level number from the number of levels on names the exclusion bucket,
// and only its sort object changes. Setting a level up again with the
// function it already owns keeps that function.
TEST_F(Placement, SettingUpLevelsAgain) {
  auto ix = make(1, 0, 2);
  hash_split_function* f0 = ix->get_split_function(0);
  for (int index : {1, 7}) {
    long sort = index == 1 ? 1 : 0;
    EXPECT_EQ(ix->init_level(index, 5, nullptr, sort), 0);
    EXPECT_EQ(ix->get_excl_bucket()->get_sort_obj_id(), sort);
    EXPECT_EQ(ix->get_buckets_count(0), 2u);
    EXPECT_EQ(ix->get_split_function(0), f0);
    EXPECT_EQ(ix->get_bucket(0, 1)->get_sort_obj_id(), 0);
  }
  EXPECT_EQ(ix->get_flags(), 0u);  // setting up changes nothing stored
  hash_hash bare(nullptr, dir.file("b.db").c_str(), 256, 2, 1, 1, 0);
  EXPECT_EQ(bare.get_bucket(1, 0), nullptr);  // a level not set up

  struct Counted : hash_split_function {
    int* gone = nullptr;
    ~Counted() override { ++*gone; }
  };
  int gone = 0;
  Counted* f = new Counted;
  f->gone = &gone;
  f->add_function(new hash_vpsbinsplit_function(0, 10));
  ASSERT_EQ(ix->init_level(0, 2, f, 0), 0);
  ASSERT_EQ(ix->init_level(0, 4, f, 0), 0);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(ix->get_split_function(0), f);
  EXPECT_EQ(ix->get_buckets_count(0), 4u);
  ASSERT_EQ(put(ix.get(), 12), 0);
  EXPECT_EQ(objects(ix->get_bucket(0, 1)), 1);
  hash_split_function* g = new hash_split_function();
  g->add_function(new hash_vpsbinsplit_function(0, 10));
  ASSERT_EQ(ix->init_level(0, 2, g, 0), 0);  // a new function replaces it
  EXPECT_EQ(gone, 1);
}

TEST_F(Placement, SetUpRefusals) {
  auto ix = make(1, 0);
  hash_object* o = new hash_object(nullptr, 0, 1);
  EXPECT_EQ(ix->init_ref_object(1, o), heOUTOFBOUNDS);
  EXPECT_EQ(ix->init_ref_object(-1, o), heOUTOFBOUNDS);
  delete o;
  EXPECT_EQ(ix->init_level(-1, 2, nullptr, 0), heOUTOFBOUNDS);
  hash_split_function* f = new hash_split_function();
  f->add_function(new hash_vpsbinsplit_function(0, 1));
  f->add_function(new hash_vpsbinsplit_function(0, 2));
  EXPECT_EQ(ix->init_level(0, 2, f, 0), heOUTOFBOUNDS);  // names 4 buckets
  delete f;
  // 64 partitions name bucket numbers up to 2^64 - 1: no array holds them.
  f = new hash_split_function();
  for (int i = 0; i < 64; i++)
    f->add_function(new hash_vpsbinsplit_function(0, 1));
  rc_t rc = ix->init_level(0, (unsigned)f->get_buckets_count(), f, 0);
  EXPECT_EQ(rc, heOUTOFBOUNDS);
  if (rc != heOK) delete f;
  EXPECT_EQ(ix->dump_objects(nullptr, 1, 0, ' ', "", "\n"), heNOTEXIST);
  EXPECT_EQ(ix->dump_objects(nullptr, -2, 0, ' ', "", "\n"), heNOTEXIST);
  EXPECT_EQ(ix->dump_objects(nullptr, 0, 2, ' ', "", "\n"), heNOTEXIST);
}

TEST_F(Placement, CountersReadZeroUntilMeasured) {
  auto ix = make(1, 0);
  const std::string stars(80, '*');
  mhtest::TempDir d2;
  std::string path = d2.file("r.txt");
  FILE* f = fopen(path.c_str(), "w");
  ix->print_insdel_stats(f, nullptr);
  fclose(f);
  EXPECT_EQ(mhtest::read_file(path),
            "\n" + stars +
                "\nInsert/delete statistics:\n\n"
                "Total distance computations:          0 (         0 in split "
                "functions)\n"
                "Total accessed file pages:            0\n"
                "Total read pages from file:           0\n"
                "Total written pages to file:          0\n" +
                stars + "\n");
  put(ix.get(), 3);
  put(ix.get(), 4);
  f = fopen(path.c_str(), "w");
  ix->print_insdel_stats(f, "two");
  fclose(f);
  EXPECT_NE(mhtest::read_file(path).find(
                "Insert/delete statistics (two):\n\n"
                "Total distance computations:          2 (         2 in split "
                "functions)\n"),
            std::string::npos);
}

TEST_F(Placement, DestructorSavesOnlyLoadedAndChangedIndexes) {
  {
    auto ix = make(1, 0);
    put(ix.get(), 3);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("p.idx")));
  {
    auto ix = make(1, 0);
    ASSERT_EQ(ix->save(), 0);
  }
  std::string before = mhtest::read_file(dir.file("p.idx"));
  {
    std::unique_ptr<hash_hash> ix(new hash_hash(
        dir.file("p.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 0, 0));
    orvix = ix.get();
    ASSERT_EQ(ix->load(), 0);
    EXPECT_EQ(ix->get_flags(), (unsigned)HASH_FLAG_LOADED);
    put(ix.get(), 3);
  }
  EXPECT_NE(mhtest::read_file(dir.file("p.idx")), before);
}

// ------------------------------------------------------------ the file

template <class T>
T at(const std::string& s, size_t off) {
  T v;
  memcpy(&v, s.data() + off, sizeof v);
  return v;
}

TEST_F(Placement, IndexFileLayoutFieldByField) {
  auto ix = make(1, 0.5f);
  put(ix.get(), 3);
  ASSERT_EQ(ix->save(), 0);
  std::string s = mhtest::read_file(dir.file("p.idx"));
  EXPECT_EQ(std::string(s.data(), 14), std::string("HashIndexFil2\0", 14));
  EXPECT_EQ(at<float>(s, 14), 1.0f);  // rho
  EXPECT_EQ(at<float>(s, 18), 0.5f);  // eps
  EXPECT_EQ(at<int64_t>(s, 22), 1);   // reference objects
  EXPECT_EQ(at<int64_t>(s, 30), 1);   // levels
  size_t o = 38;
  EXPECT_EQ(at<int64_t>(s, o), 1);                    // slot present
  EXPECT_EQ(at<int64_t>(s, o + 8), 4 * (1 + 6) + 4);  // record length
  EXPECT_EQ(at<int64_t>(s, o + 16), 4);               // data_len
  EXPECT_EQ(at<float>(s, o + 24), UNUSED_DISTANCE);   // the pivot's table
  EXPECT_EQ(at<uint64_t>(s, o + 28), 0u);             // colours
  EXPECT_EQ(at<float>(s, o + 36), 0.0f);              // the pivot's bytes
  o += 8 + 32;
  EXPECT_EQ(at<uint32_t>(s, o), 2u);     // cnt
  EXPECT_EQ(at<int64_t>(s, o + 4), 1);   // has a split function
  EXPECT_EQ(at<int64_t>(s, o + 12), 1);  // one ball partition
  EXPECT_EQ(at<int64_t>(s, o + 20), BINSPLIT_VPS);
  EXPECT_EQ(at<float>(s, o + 28), 10.0f);
  EXPECT_EQ(at<int64_t>(s, o + 32), 0);  // its pivot
  o += 4 + 8 + 8 + 20;
  EXPECT_EQ(at<int64_t>(s, o), 1);  // has buckets
  o += 8;
  // bucket 0: sort object 0, one block holding the object at 3
  EXPECT_EQ(at<int64_t>(s, o), 0);
  EXPECT_EQ(at<int64_t>(s, o + 8), 1);
  EXPECT_EQ(at<uint32_t>(s, o + 16), 1u);                // its page
  EXPECT_EQ(at<int64_t>(s, o + 20), 256 - 32 - 4 - 16);  // free space
  EXPECT_EQ(at<int64_t>(s, o + 28), 1);                  // one object
  EXPECT_EQ(at<int64_t>(s, o + 36), 4 * (1 + 6));        // header without data
  EXPECT_EQ(at<int64_t>(s, o + 44), 4);
  EXPECT_EQ(at<float>(s, o + 52), 3.0f);
  EXPECT_EQ(at<uint64_t>(s, o + 56), 0u);
  o += 16 + 20 + 28;
  EXPECT_EQ(at<int64_t>(s, o + 8), 0);  // bucket 1: no blocks
  o += 16;
  EXPECT_EQ(at<int64_t>(s, o + 8), 0);  // exclusion bucket: no blocks
  EXPECT_EQ(s.size(), o + 16);
}

TEST_F(Placement, OlderFileFormLoadsWithEpsZero) {
  auto ix = make(1, 0.5f);
  put(ix.get(), 3);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string s = mhtest::read_file(dir.file("p.idx"));
  std::string old = std::string("HashIndexFile\0", 14) + s.substr(14, 4) +
                    s.substr(22);  // no eps field
  mhtest::write_file(dir.file("p.idx"), old);
  std::unique_ptr<hash_hash> back(new hash_hash(
      dir.file("p.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 7, 7));
  orvix = back.get();
  ASSERT_EQ(back->load(), 0);
  EXPECT_EQ(back->get_eps(), 0.0f);
  EXPECT_EQ(back->get_rho(), 1.0f);
  EXPECT_EQ(objects(back->get_bucket(0, 0)), 1);
  ASSERT_EQ(back->save(), 0);  // always written in the current form
  EXPECT_EQ(mhtest::read_file(dir.file("p.idx")).substr(0, 14),
            std::string("HashIndexFil2\0", 14));
}

// Rewrites an index file of the current form into the older one: the older
// magic, no eps, and object records without their colour field, whose
// coloured objects (and, with `mark_excl`, the exclusion bucket's first
// header) carry bit 27 of the length instead.
std::string older_form(const std::string& s, long n, bool mark_excl) {
  std::string out =
      std::string("HashIndexFile\0", 14) + s.substr(14, 4) + s.substr(22, 16);
  size_t o = 38;
  auto copy = [&](size_t k) {
    out += s.substr(o, k);
    o += k;
  };
  auto object = [&](bool mark) {
    int64_t len = at<int64_t>(s, o), data_len = at<int64_t>(s, o + 8);
    size_t dists = 16, colours = dists + 4 * (size_t)n;
    int64_t old_len = len - 8;
    if (mark || at<uint64_t>(s, o + colours) != 0) data_len |= COLORING_BIT;
    out += std::string((const char*)&old_len, 8) +
           std::string((const char*)&data_len, 8) +
           s.substr(o + dists, 4 * (size_t)n) +
           s.substr(o + colours + 8, (size_t)len - colours - 8);
    o += (size_t)len;
  };
  auto bucket = [&](bool mark) {
    copy(8);  // sort object
    int64_t blocks = at<int64_t>(s, o);
    copy(8);
    for (int64_t b = 0; b < blocks; b++) {
      copy(12);  // page and free space
      int64_t objs = at<int64_t>(s, o);
      copy(8);
      for (int64_t j = 0; j < objs; j++) object(mark && b == 0 && j == 0);
    }
  };
  for (int64_t i = 0; i < at<int64_t>(s, 22); i++) {
    int64_t present = at<int64_t>(s, o);
    copy(8);
    if (present) object(false);
  }
  for (int64_t l = 0; l < at<int64_t>(s, 30); l++) {
    uint32_t cnt = at<uint32_t>(s, o);
    copy(4);
    int64_t has_func = at<int64_t>(s, o);
    copy(8);
    if (has_func) copy(8 + 20 * (size_t)at<int64_t>(s, o));
    int64_t has_buckets = at<int64_t>(s, o);
    copy(8);
    for (uint32_t j = 0; has_buckets && j < cnt; j++) bucket(false);
  }
  bucket(mark_excl);
  EXPECT_EQ(o, s.size());
  return out;
}

// An older record of 8 data bytes is as long as a current record without
// data; reference objects always carry theirs, so theirs are read as older.
TEST(OlderForm, TwoComponentReferenceObjectsKeepTheirBytes) {
  dataset d = mhtest::clustered_vectors(5, 60, 2);
  d.install();
  mhtest::TempDir dir;
  IndexBuilder b{d, dir.path()};
  b.pivots = 3;
  // The older form keeps one colour bit, not the levels of a copy: the
  // objects at dm lie in the exclusion zone, so no copy is stored (at
  // rho 0 they would lie within rounding of a border).
  b.rho = 0.25f;
  std::unique_ptr<hash_hash> ix = b.build();
  for (const std::string& o : d.objects) ASSERT_EQ(insert(ix.get(), o), 0);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  const std::string current = mhtest::read_file(b.idx());
  mhtest::write_file(b.idx(), older_form(current, b.pivots, false));
  ix.reset(new hash_hash(b.idx().c_str(), b.db().c_str(), 4096, 1, 1, 9, 9));
  orvix = ix.get();
  ASSERT_EQ(ix->load(), 0);
  for (int p = 0; p < b.pivots; p++) {
    hash_object* o = ix->get_ref_object(p);
    ASSERT_EQ(o->get_data_len(), 8);
    ASSERT_NE(o->get_data(), nullptr);
    const std::string& want = d.objects[(size_t)p * 7 % d.objects.size()];
    EXPECT_EQ(std::string((const char*)o->get_data(), 8), want) << p;
  }
  check_searches(ix.get(), d, d.objects, {d.objects[1], d.objects[40]},
                 {0, 5, 20});
  ASSERT_EQ(ix->save(), 0);
  EXPECT_EQ(mhtest::read_file(b.idx()), current);
  orvix = nullptr;
}

TEST_F(Placement, OlderFormThroughoutLoadsAndSavesBackInTheCurrentForm) {
  auto ix = make(2, 0.5f, 2);
  for (float x : {3.0f, 10.0f, 20.0f, 30.0f}) put(ix.get(), x);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  const std::string current = mhtest::read_file(dir.file("p.idx"));
  std::string expected = current;  // what the older file says: eps 0
  float no_eps = 0;
  memcpy(&expected[18], &no_eps, 4);

  for (bool mark : {false, true}) {
    mhtest::write_file(dir.file("p.idx"), older_form(current, 2, mark));
    std::unique_ptr<hash_hash> back(new hash_hash(
        dir.file("p.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 7, 7));
    orvix = back.get();
    ASSERT_EQ(back->load(), 0) << mark;
    EXPECT_EQ(objects(back->get_bucket(0, 0)), 1);
    EXPECT_EQ(objects(back->get_bucket(0, 1)), 2);
    EXPECT_EQ(dups(back->get_excl_bucket()), mark ? 1 : 0);
    ASSERT_EQ(back->save(), 0);
    std::string saved = mhtest::read_file(dir.file("p.idx"));
    if (!mark) {
      EXPECT_EQ(saved, expected);
    } else {
      // The marked header comes back with every colour bit set.
      ASSERT_EQ(saved.size(), expected.size());
      EXPECT_EQ(at<uint64_t>(saved, saved.size() - 8), ~(T_COLORS)0);
      EXPECT_EQ(saved.substr(0, saved.size() - 8),
                expected.substr(0, expected.size() - 8));
    }
    back.reset();
    orvix = nullptr;
  }
}

TEST_F(Placement, DamagedFilesFailToLoadAtEveryTruncation) {
  auto ix = make(2, 1);
  for (float x : {3.0f, 10.0f, 11.5f, 20.0f}) put(ix.get(), x);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string good = mhtest::read_file(dir.file("p.idx"));
  for (size_t cut = 0; cut < good.size(); cut++) {
    mhtest::write_file(dir.file("p.idx"), good.substr(0, cut));
    std::unique_ptr<hash_hash> back(new hash_hash(
        dir.file("p.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 0, 0));
    orvix = back.get();
    EXPECT_NE(back->load(), 0) << cut;
  }
  mhtest::report_figures("index file of " + std::to_string(good.size()) +
                         " bytes cut at every offset 0.." +
                         std::to_string(good.size() - 1));
  // Counts that the file cannot hold are refused before anything is made.
  for (size_t field : {22u, 30u}) {
    std::string bad = good;
    int64_t huge = (int64_t)1 << 40;
    memcpy(&bad[field], &huge, 8);
    mhtest::write_file(dir.file("p.idx"), bad);
    std::unique_ptr<hash_hash> back(new hash_hash(
        dir.file("p.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 0, 0));
    orvix = back.get();
    EXPECT_EQ(back->load(), heFILEERROR);
  }
  mhtest::write_file(dir.file("p.idx"), "NotAnIndexFile" + good.substr(14));
  std::unique_ptr<hash_hash> back(new hash_hash(
      dir.file("p.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 3, 0));
  orvix = back.get();
  EXPECT_EQ(back->load(), heFILEERROR);
  EXPECT_EQ(back->get_rho(), 3.0f);  // a foreign file changes nothing
  std::unique_ptr<hash_hash> none(new hash_hash(
      dir.file("none.idx").c_str(), dir.file("p.db").c_str(), 256, 0, 0, 0, 0));
  orvix = none.get();
  EXPECT_EQ(none->load(), heFILENOTFOUND);
}

// Flipped bytes anywhere in the file: the load fails, or what it loads can
// be searched and reported without a fault (the sanitizer build checks it).
TEST_F(Placement, FlippedBytesNeverMakeALoadedIndexCrash) {
  auto ix = make(2, 1);
  for (float x : {3.0f, 10.0f, 11.5f, 20.0f, 8.5f, 12.5f}) put(ix.get(), x);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string good = mhtest::read_file(dir.file("p.idx"));
  FILE* devnull = fopen("/dev/null", "w");
  long loaded = 0;
  for (size_t at_byte = 0; at_byte < good.size(); at_byte++) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[at_byte] = (char)(bad[at_byte] ^ flip);
      mhtest::write_file(dir.file("p.idx"), bad);
      std::unique_ptr<hash_hash> back(new hash_hash(dir.file("p.idx").c_str(),
                                                    dir.file("p.db").c_str(),
                                                    256, 0, 0, 0, 0));
      orvix = back.get();
      if (back->load() != 0 || back->get_ref_objs_count() < 1) continue;
      loaded++;
      float q = 10;
      hash_range_query_object r(&q, 4, 5, back->get_ref_objs_count());
      back->search_range(&r, 1, 0xFFFFFFFF, -1);
      back->search(&r, 0);
      hash_nn_query_object nn(&q, 4, 3, back->get_ref_objs_count());
      back->search_nn(&nn, 1);
      back->print_details(devnull, nullptr, 1);
      back->print_search_stats(devnull, nullptr);
    }
  }
  fclose(devnull);
  EXPECT_GT(loaded, 0);  // some flips (in distances, say) still load
  mhtest::report_figures(std::to_string(good.size() * 3) + " flipped files, " +
                         std::to_string(loaded) + " loaded and were searched");
}

TEST_F(Placement, AnEmptyBlockRecordIsRefused) {
  auto ix = make(1, 0);
  put(ix.get(), 3);  // one block in bucket 0 of level 0
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string good = mhtest::read_file(dir.file("p.idx"));
  // The layout of IndexFileLayoutFieldByField: bucket 0's block record
  // starts at 142; its object count is at 154, its one header follows.
  ASSERT_EQ(at<int64_t>(good, 154), 1);
  int64_t zero = 0;
  std::string bad = good.substr(0, 154) + std::string((const char*)&zero, 8) +
                    good.substr(190);
  EXPECT_EQ(load_file(bad), heFILEERROR);
}

TEST_F(Placement, ALevelFunctionOfSixtyFourPartitionsIsRefused) {
  auto ix = make(1, 0);
  put(ix.get(), 3);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string good = mhtest::read_file(dir.file("p.idx"));
  // The level's function record (IndexFileLayoutFieldByField): its count at
  // 90, its one 20-byte partition at 98. Give it 64 partitions.
  ASSERT_EQ(at<int64_t>(good, 90), 1);
  int64_t many = 64;
  std::string parts;
  for (int i = 0; i < 64; i++) parts += good.substr(98, 20);
  std::string bad = good.substr(0, 90) + std::string((const char*)&many, 8) +
                    parts + good.substr(118);
  EXPECT_EQ(load_file(bad), heFILEERROR);
}

TEST_F(Placement, ABlockHeaderCarryingBytesIsRefused) {
  auto ix = make(1, 0);
  put(ix.get(), 3);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string good = mhtest::read_file(dir.file("p.idx"));
  // The block's one header record is at 162 and 28 bytes long; make it
  // claim 4 bytes of data and give it them.
  ASSERT_EQ(at<int64_t>(good, 162), 28);
  int64_t longer = 32;
  std::string bad = good.substr(0, 162) + std::string((const char*)&longer, 8) +
                    good.substr(170, 20) + std::string(4, 'x') +
                    good.substr(190);
  EXPECT_EQ(load_file(bad), heFILEERROR);
}

TEST_F(Placement, AReferenceObjectWithoutItsBytesIsRefused) {
  auto ix = make(1, 0);
  ASSERT_EQ(ix->save(), 0);
  ix.reset();
  std::string good = mhtest::read_file(dir.file("p.idx"));
  // The pivot's record at 46 is 32 bytes long with its 4 data bytes at 74;
  // make it the 28-byte form without data that still claims 4 bytes.
  ASSERT_EQ(at<int64_t>(good, 46), 32);
  int64_t shorter = 28;
  std::string bad = good.substr(0, 46) + std::string((const char*)&shorter, 8) +
                    good.substr(54, 20) + good.substr(78);
  EXPECT_EQ(load_file(bad), heFILEERROR);
}

// The file of IndexFileLayoutFieldByField: one pivot at 0 (its slot's flag
// at 38, its record at 46: data_len at 54, colours at 66), the level's cnt
// at 78, its function flag at 82, its bucket flag at 118, bucket 0 at 126
// (sort object, then one block), bucket 1 at 190, the exclusion bucket at
// 206..222.
class PlacementFile : public Placement {
 protected:
  std::string one_object_file() {
    auto ix = make(1, 0.5f);
    EXPECT_EQ(put(ix.get(), 3), 0);
    EXPECT_EQ(ix->save(), 0);
    ix.reset();
    return mhtest::read_file(dir.file("p.idx"));
  }
};

template <class T>
std::string with(std::string s, size_t off, T v) {
  memcpy(&s[off], &v, sizeof v);
  return s;
}

// Any non-zero flag means present; every bucket must sort by a slot of the
// objects' tables; a level with a count needs its buckets.
TEST_F(PlacementFile, FlagsAndCountsAtTheEdgesOfWhatALoadTakes) {
  const std::string good = one_object_file();
  ASSERT_EQ(good.size(), 222u);
  ASSERT_EQ(at<uint32_t>(good, 78), 2u);
  // The level without its two bucket records.
  const std::string no_buckets =
      good.substr(0, 118) + std::string(8, '\0') + good.substr(206);
  struct {
    const char* what;
    std::string file;
    rc_t rc;
  } rows[] = {
      {"slot flag 2", with<int64_t>(good, 38, 2), heOK},
      {"slot flag -1", with<int64_t>(good, 38, -1), heOK},
      {"function flag 2", with<int64_t>(good, 82, 2), heOK},
      {"bucket flag -1", with<int64_t>(good, 118, -1), heOK},
      {"sort object 0 of 1", good, heOK},
      {"sort object 1 of 1", with<int64_t>(good, 126, 1), heFILEERROR},
      {"sort object -1", with<int64_t>(good, 126, -1), heFILEERROR},
      // Empty buckets too: their first insertion would read that slot.
      {"empty bucket sorting by 5 of 1", with<int64_t>(good, 190, 5),
       heFILEERROR},
      {"exclusion bucket sorting by -1", with<int64_t>(good, 206, -1),
       heFILEERROR},
      {"count 2, no buckets", no_buckets, heFILEERROR},
  };
  for (auto& row : rows) {
    EXPECT_EQ(load_file(row.file), row.rc) << row.what;
    if (row.rc != heOK || loaded->get_flags() != HASH_FLAG_LOADED) continue;
    float q = 3;
    hash_range_query_object r(&q, 4, 0, 1);
    ASSERT_EQ(loaded->search_range(&r, 1, 0xFFFFFFFF, -1), 0);
    EXPECT_EQ(r.get_answer_size(), 1) << row.what;
    ASSERT_EQ(loaded->save(), 0);  // flags are written back as 1
    EXPECT_EQ(mhtest::read_file(dir.file("p.idx")), good) << row.what;
  }
}

// Only the two magics, each with its zero byte, are index files; anything
// else is refused before the structure loses what it holds.
TEST_F(PlacementFile, ForeignMagicsLeaveTheStructureAsItWas) {
  const std::string good = one_object_file();
  const std::string older = older_form(good, 1, false);
  auto ix = make(1, 0.5f);
  ASSERT_EQ(put(ix.get(), 3), 0);
  for (const std::string& bad :
       {with<char>(good, 13, 'X'), with<char>(older, 13, 'X'),
        with<char>(good, 12, '3'), with<char>(older, 12, 'f'),
        with<char>(good, 0, 'h')}) {
    mhtest::write_file(dir.file("p.idx"), bad);
    EXPECT_EQ(ix->load(), heFILEERROR) << bad.substr(0, 14);
    EXPECT_EQ(ix->get_levels_count(), 1);
    EXPECT_EQ(ix->get_ref_objs_count(), 1);
    EXPECT_EQ(ix->get_rho(), 1.0f);
    EXPECT_EQ(ix->get_eps(), 0.5f);
    EXPECT_EQ(ix->get_flags(), (unsigned)HASH_FLAG_CHANGED);
    float q = 3;
    hash_range_query_object r(&q, 4, 0, 1);
    ASSERT_EQ(ix->search_range(&r, 1, 0xFFFFFFFF, -1), 0);
    EXPECT_EQ(r.get_answer_size(), 1);
  }
}

// A current record whose data_len carries bit 27 still has its colour
// field: the bit is cleared and the colours are read from the field.
TEST_F(PlacementFile, ACurrentRecordWithTheColouringBitKeepsItsColourField) {
  const std::string good = one_object_file();
  ASSERT_EQ(at<int64_t>(good, 54), 4);
  const std::string coloured = with<uint64_t>(good, 66, 5);
  ASSERT_EQ(load_file(with<int64_t>(coloured, 54, 4 | COLORING_BIT)), heOK);
  hash_object* pivot = loaded->get_ref_object(0);
  ASSERT_NE(pivot->get_data(), nullptr);
  EXPECT_EQ(pivot->get_data_len(), 4);
  EXPECT_EQ(pivot->get_colors(), 5u);
  EXPECT_EQ(at<float>(std::string((const char*)pivot->get_data(), 4), 0), 0.0f);
  ASSERT_EQ(loaded->save(), 0);
  EXPECT_EQ(mhtest::read_file(dir.file("p.idx")), coloured);
}

// A load into a structure in use replaces the buckets (their access values
// start again) but leaves the counters and the changed flag alone.
TEST_F(PlacementFile, LoadClearsBucketAccessesAndKeepsCountersAndChangedFlag) {
  auto ix = make(1, 0);
  ASSERT_EQ(put(ix.get(), 3), 0);
  ASSERT_EQ(put(ix.get(), 10), 0);  // the exclusion bucket
  EXPECT_EQ(ix->get_flags(), (unsigned)HASH_FLAG_CHANGED);
  ASSERT_EQ(ix->save(), 0);
  EXPECT_EQ(ix->get_flags(), 0u);
  float q = 10;
  hash_range_query_object r(&q, 4, 8, 1);  // both buckets that hold objects
  ASSERT_EQ(ix->search_range(&r, 1, 0xFFFFFFFF, -1), 0);
  ASSERT_EQ(r.get_answer_size(), 2);
  ASSERT_EQ(put(ix.get(), 12), 0);
  const std::vector<long long> search = ix->search_counters(),
                               insdel = ix->insdel_counters();
  const std::string before =
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); });
  ASSERT_NE(before.find("    1.bucket:  1x accessed"), std::string::npos);

  ASSERT_EQ(ix->load(), 0);
  EXPECT_EQ(ix->get_flags(), (unsigned)(HASH_FLAG_LOADED | HASH_FLAG_CHANGED));
  EXPECT_EQ(ix->search_counters(), search);
  EXPECT_EQ(ix->insdel_counters(), insdel);
  const std::string after =
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); });
  const std::string quiet =
      " 1.level:\n"
      "    1.bucket: not accessed\n"
      "    2.bucket: not accessed\n"
      " 2.level:\n"
      "    1.bucket: not accessed\n";
  EXPECT_NE(after.find(quiet), std::string::npos) << after;
  const std::string tail = "Total distance computations:";
  EXPECT_EQ(after.substr(after.find(tail)), before.substr(before.find(tail)));
}

// A new index file gets the mode fopen would give it (0666 less the umask);
// a file that is replaced keeps its own.
TEST_F(PlacementFile, SavedFileModeIsANewFilesOrTheReplacedFilesOwn) {
  auto ix = make(1, 0);
  mode_t old_mask = umask(022);
  auto mode = [&]() {
    struct stat st;
    EXPECT_EQ(stat(dir.file("p.idx").c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(ix->save(), 0);
  EXPECT_EQ(mode(), 0644u);
  for (mode_t m : {0600u, 0640u}) {
    ASSERT_EQ(chmod(dir.file("p.idx").c_str(), m), 0);
    EXPECT_EQ(ix->save(), 0);
    EXPECT_EQ(mode(), m);
  }
  umask(old_mask);
}

// A level that was given buckets but no split function holds nothing:
// objects pass it by, and searches too.
TEST_F(Placement, ALevelWithoutASplitFunctionIsPassedBy) {
  std::unique_ptr<hash_hash> ix(new hash_hash(
      dir.file("n.idx").c_str(), dir.file("n.db").c_str(), 256, 1, 1, 1, 0));
  orvix = ix.get();
  float* p = (float*)malloc(4);
  *p = 0;
  ix->init_ref_object(0, new hash_object(p, 4, 1));
  ASSERT_EQ(ix->init_level(0, 2, nullptr, 0), 0);
  ix->init_level(1, 0, nullptr, 0);
  ASSERT_EQ(put(ix.get(), 3), 0);
  EXPECT_EQ(objects(ix->get_excl_bucket()), 1);
  float q = 3;
  hash_range_query_object r(&q, 4, 0.5f, 1);
  ix->search_range(&r, 1, 0xFFFFFFFF, -1);
  EXPECT_EQ(r.get_answer_size(), 1);
  hash_nn_query_object nn(&q, 4, 1, 1);
  ix->search_nn(&nn, 1);
  EXPECT_EQ(nn.get_answer_size(), 1);
  ASSERT_EQ(ix->save(), 0);  // and the level is saved and loaded as it is
  ix.reset();
  std::unique_ptr<hash_hash> back(new hash_hash(
      dir.file("n.idx").c_str(), dir.file("n.db").c_str(), 256, 0, 0, 0, 0));
  orvix = back.get();
  EXPECT_EQ(back->load(), 0);
  EXPECT_EQ(back->get_buckets_count(0), 2u);
}

TEST_F(Placement, AFailedSaveLeavesThePreviousFile) {
  auto ix = make(1, 0);
  put(ix.get(), 3);
  ASSERT_EQ(ix->save(), 0);
  std::string before = mhtest::read_file(dir.file("p.idx"));
  for (int i = 0; i < 50; i++) put(ix.get(), (float)i);
  // Writes beyond a small file size limit fail (EFBIG) in the child.
  auto save_under_limit = [&]() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 64;
    setrlimit(RLIMIT_FSIZE, &lim);
    hash_clear_io_errno();
    rc_t rc = ix->save();
    // The reason outlives the clean-up after the failed write.
    bool why = hash_last_io_errno() == EFBIG;
    bool same = mhtest::read_file(dir.file("p.idx")) == before;
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      files++;
    }
    exit(rc == heFILEERROR && why && same && files == 2 ? 0 : 1);
  };
  EXPECT_EXIT(save_under_limit(), testing::ExitedWithCode(0), "");
  // An index file larger than the stream's buffer fails while it is
  // written, inside the C library, not when it is flushed at the end.
  for (int i = 50; i < 2000; i++) put(ix.get(), (float)i);
  EXPECT_EXIT(save_under_limit(), testing::ExitedWithCode(0), "");
  hash_hash unnamed(nullptr, dir.file("q.db").c_str(), 256, 0, 0, 0, 0);
  EXPECT_EQ(unnamed.save(), heFILENOTFOUND);
  EXPECT_EQ(unnamed.load(), heFILENOTFOUND);
}

// ------------------------------------------------------------ reports

TEST_F(Placement, StructureAndSearchReports) {
  auto ix = make(1, 0);
  put(ix.get(), 3);
  put(ix.get(), 10);
  const std::string stars(80, '*');
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_details(f, nullptr, 1); }),
      "\n" + stars +
          "\nHash structure:\n\n"
          "Rho: 1.000000\nEps: 0.000000\nSize of block: 256 Bytes\n"
          "Levels (includes one for exclusion bucket): 2\n"
          " 1.level:   2 buckets,                            1 blocks,     "
          "     1 objects\n"
          "    1.bucket:                                     1 blocks,     "
          "     1 objects\n"
          "       1.block:        1 objects, full at 14.06%\n"
          "    2.bucket:                                     0 blocks,     "
          "     0 objects\n"
          " 2.level:   1 buckets,                            1 blocks,     "
          "     1 objects\n"
          "    1.bucket:                                     1 blocks,     "
          "     1 objects\n"
          "       1.block:        1 objects, full at 14.06%\n"
          "\nTotal number of objects in structure: 2\n"
          "Total number of objects' duplicates:  0 ( 0.00%)\n"
          "Total number of blocks in structure:  2\n"
          "Total number of buckets in structure: 3\n"
          "Average fullness of blocks:  14.06%\n"
          "\n\nSplit functions:\n"
          " 1.level: 1 ball partitions\n"
          "       1. Ref. object index:   0    Dm: 10.000000\n"
          "\n\nReference objects:\n"
          "         1  :0.000000\n" +
          stars + "\n");
  float q = 3;
  hash_range_query_object r(&q, 4, 0.5f, 1);
  ix->search_range(&r, 1, 0xFFFFFFFF, -1);
  ix->search_range(&r, 0, 0xFFFFFFFF, -1);
  EXPECT_EQ(
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, "q"); }),
      "\n" + stars +
          "\nSearch statistics (q):\n\n"
          "Levels (includes one for exclusion bucket): 2\n"
          " 1.level:\n"
          // Two queries read the bucket's one block each: all of its
          // blocks at each access, half of the index's two per query.
          "    1.bucket:  2x accessed,    2 blocks (100.00%),      2 "
          "objects/distances (100.00%)\n"
          "    2.bucket: not accessed\n"
          " 2.level:\n"
          "    1.bucket: not accessed\n"
          "\nTotal accessed blocks:                2 ( 50.00% from all "
          "blocks)\n"
          "Total accessed objects/dists:         2 (100.00% distances per "
          "object)\n"
          "(blocks read: a bucket's share is of its blocks per access; the "
          "total's, of all blocks per query)\n"
          "Total distance computations:          4 (         2 in split "
          "functions)\n"
          "Total accessed file pages:            2\n"
          "Total read pages from file:           0\n" +
          stars + "\n");
}

// The exclusion bucket's own access line, and the duplicates' share.
TEST_F(Placement, ReportLinesOfTheExclusionBucketAndOfDuplicates) {
  auto ix = make(2, 1);
  for (float x : {3.0f, 10.0f, 11.5f}) put(ix.get(), x);  // 11.5 thrice
  std::string details =
      mhtest::printed([&](FILE* f) { ix->print_details(f, nullptr, 0); });
  EXPECT_NE(details.find("\nTotal number of objects in structure: 5\n"
                         "Total number of objects' duplicates:  2 (40.00%)\n"),
            std::string::npos)
      << details;
  float q = 10;  // excluded at both levels: only the exclusion bucket
  hash_range_query_object r(&q, 4, 0, 1);
  ix->search_range(&r, 1, 0xFFFFFFFF, -1);
  std::string stats =
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); });
  EXPECT_NE(stats.find(" 3.level:\n"
                       "    1.bucket:  1x accessed,    1 blocks (100.00%),  "
                       "    1 objects ( 50.00%)\n"
                       "\nTotal accessed blocks:                1 ( 25.00% "
                       "from all blocks)\n"
                       "Total accessed objects/dists:         1 ( 20.00% "
                       "distances per object)\n"),
            std::string::npos)
      << stats;
}

// Nothing stored: the ratios over nothing show 0 rather than "nan".
TEST_F(Placement, ReportsOfAnEmptyIndexShowZeroRatios) {
  auto ix = make(1, 0);
  std::string details =
      mhtest::printed([&](FILE* f) { ix->print_details(f, nullptr, 0); });
  EXPECT_NE(details.find("Total number of objects' duplicates:  0 ( 0.00%)\n"),
            std::string::npos);
  EXPECT_NE(details.find("Average fullness of blocks:   0.00%\n"),
            std::string::npos);
  std::string stats =
      mhtest::printed([&](FILE* f) { ix->print_search_stats(f, nullptr); });
  EXPECT_NE(stats.find("\nTotal accessed blocks:                0 (  0.00% "
                       "from all blocks)\n"
                       "Total accessed objects/dists:         0 (  0.00% "
                       "distances per object)\n"),
            std::string::npos)
      << stats;
}

// A copy of an object marks each level it is overloaded at with one bit of
// its colours: a split function past the bits is refused, where an insert
// overloaded at that level used to end the process by an assertion.
TEST(LevelLimit, ALevelPastTheColourBitsIsRefused) {
  mhtest::TempDir dir;
  const long n = hash_hash::kMaxLevels + 2;
  std::unique_ptr<hash_hash> ix(new hash_hash(
      nullptr, dir.file("l.db").c_str(), 256, n, 1, 0, 0));
  orvix = ix.get();
  dist_func = dist_func_L2_float_vector;
  float* pivot = (float*)calloc(2, sizeof(float));
  ASSERT_EQ(ix->init_ref_object(0, new hash_object(pivot, 8, 1)), 0);
  for (long l = 0; l < n; l++) {
    hash_split_function* f = new hash_split_function();
    f->add_function(new hash_vpsbinsplit_function(0, 1));
    rc_t rc = ix->init_level((int)l, (unsigned)f->get_buckets_count(), f, 0);
    EXPECT_EQ(rc, l < hash_hash::kMaxLevels ? heOK : heOUTOFBOUNDS) << l;
    if (rc != heOK) delete f;
  }
  EXPECT_EQ(ix->init_level((int)n, 0, nullptr, 0), heOK);  // exclusion
  ix.reset();
  orvix = nullptr;
}

// A data file that can be neither opened nor created leaves the index over
// a closed file, whose every operation fails, silently: the caller hears of
// it, its process goes on.
TEST(HashOverNoFile, DataFileThatCannotBeMadeLeavesEveryOperationFailing) {
  mhtest::dataset d = mhtest::words(12, 40);
  d.dist = dist_func_text_length;
  d.install();
  testing::internal::CaptureStderr();
  IndexBuilder b{d, "/nonexistent-dir/x"};
  b.pivots = 2;
  b.levels = 1;
  std::unique_ptr<hash_hash> ix = b.build();
  EXPECT_FALSE(ix->get_db()->isOpen);
  const std::string& q = d.objects[3];
  EXPECT_NE(insert(ix.get(), q), 0);
  hash_object o((void*)q.data(), (long)q.size(), ix->get_ref_objs_count());
  EXPECT_NE(ix->delete_object(&o), 0);
  hash_range_query_object r((void*)q.data(), (long)q.size(), 100,
                            ix->get_ref_objs_count());
  ix->search_range(&r, 1, 0xFFFFFFFF, -1);
  EXPECT_EQ(r.get_answer_size(), 0);
  EXPECT_NE(ix->save(), 0);
  ix.reset();
  orvix = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ------------------------------------------------------ bucket selection

// A range query and what it must reach: the access count of every bucket
// (level by level, the exclusion bucket last) and the split distances.
struct RangeCase {
  float q[2];
  T_DISTANCE r;
  std::vector<long long> accessed;
  unsigned long long splits;
};

// Which buckets a search reaches, seen through their access counts (a
// bucket counts a search that computed a distance in it), through the split
// distances (the levels whose function the search asked) and, for the first
// pass of the k-NN search, through the accessed flags. Plane vectors, rho 1.
// The default layout: level 0 cuts at 10 around A = (0, 0), level 1 at 100
// around B = (100, 0). One object lies in each bucket:
//   a (3, 0), a2 (8.5, 0)     level 0 inside      (bucket 0 of level 0)
//   b (20, 0), b2 (11.5, 0)   level 0 outside     (bucket 1 of level 0)
//   c (10, 0)                 excluded; inside B  (bucket 0 of level 1)
//   d (-10, 0)                excluded; outside B (bucket 1 of level 1)
//   e (0, 10)                 excluded twice      (the exclusion bucket)
class BucketSelection : public testing::Test {
 protected:
  // The buckets an exact range search accesses, the distances its split
  // functions compute, and its answers against brute force.
  void expect_range(const RangeCase& c) {
    hash_range_query_object r(const_cast<float*>(c.q), 8, c.r, 2);
    unsigned long long splits = stats_compdists_split;
    ASSERT_EQ(ix->search_range(&r, 1, 0xFFFFFFFF, -1), 0);
    EXPECT_EQ(accesses(), c.accessed) << c.q[0] << "," << c.q[1];
    EXPECT_EQ(stats_compdists_split - splits, c.splits);
    EXPECT_EQ(r.get_answer_size(), within(c.q, c.r));
  }
  using Point = std::array<float, 2>;
  struct Partition {
    int pivot;
    float dm;
  };
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    // The points lie on axes and 3-4-5 triangles: every distance here is
    // exact, so the borders decide exactly as the cases say. The float
    // vectors' own rounding margin is tried in its own test below.
    dist_error_func = dist_error_exact;
    build({{0, 0}, {100, 0}}, {{{0, 10}}, {{1, 100}}},
          {{3, 0}, {8.5f, 0}, {20, 0}, {11.5f, 0}, {10, 0}, {-10, 0}, {0, 10}},
          {2, 2, 1, 1, 1});
  }
  void TearDown() override {
    ix.reset();
    orvix = nullptr;
    dist_error_func = nullptr;
  }
  // A fresh index: one level per entry of `levels` (partition i deciding
  // bit i of the bucket number, each level sorted by its first pivot),
  // holding `objects`; `per_bucket` counts them per bucket, in the order of
  // bucket().
  void build(const std::vector<Point>& pivots,
             const std::vector<std::vector<Partition>>& levels,
             const std::vector<Point>& objects,
             const std::vector<long>& per_bucket) {
    ix.reset();
    std::string name = "s" + std::to_string(builds++);
    ix.reset(new hash_hash(dir.file(name + ".idx").c_str(),
                           dir.file(name + ".db").c_str(), 256,
                           (long)levels.size(), (long)pivots.size(), 1, 0));
    orvix = ix.get();
    for (size_t p = 0; p < pivots.size(); p++) {
      float* v = (float*)malloc(8);
      memcpy(v, pivots[p].data(), 8);
      ix->init_ref_object((int)p, new hash_object(v, 8, (long)pivots.size()));
    }
    for (size_t l = 0; l < levels.size(); l++) {
      hash_split_function* f = new hash_split_function();
      for (const Partition& part : levels[l])
        f->add_function(new hash_vpsbinsplit_function(part.pivot, part.dm));
      ASSERT_EQ(ix->init_level((int)l, (unsigned)f->get_buckets_count(), f,
                               levels[l][0].pivot),
                0);
    }
    ix->init_level((int)levels.size(), 0, nullptr, 0);
    stored = objects;
    for (Point& o : stored) {
      hash_object h(o.data(), 8, (long)pivots.size());
      ASSERT_EQ(ix->insert_object(&h), 0);
    }
    ASSERT_EQ(per_bucket.size(), (size_t)count());
    for (int k = 0; k < count(); k++)
      ASSERT_EQ(bucket(k)->get_number_of_objects(-1), per_bucket[(size_t)k])
          << k;
  }
  // The buckets of every level in order, then the exclusion bucket.
  int count() {
    int n = 1;
    for (long l = 0; l < ix->get_levels_count(); l++)
      n += (int)ix->get_buckets_count(l);
    return n;
  }
  hash_bucket* bucket(int k) {
    for (long l = 0; l < ix->get_levels_count(); l++) {
      if (k < (int)ix->get_buckets_count(l)) return ix->get_bucket(l, k);
      k -= (int)ix->get_buckets_count(l);
    }
    return ix->get_excl_bucket();
  }
  std::vector<long long> accesses() {
    std::vector<long long> v;
    for (int k = 0; k < count(); k++) {
      long long a, b, c, d;
      bucket(k)->get_access_values(a, b, c, d);
      v.push_back(a);
    }
    return v;
  }
  std::vector<long long> flags() {
    std::vector<long long> v;
    for (int k = 0; k < count(); k++)
      v.push_back(bucket(k)->get_accessed_flag());
    return v;
  }
  std::vector<float> distances_to(const float* q) {
    std::vector<float> v;
    for (auto& o : stored)
      v.push_back(dist_func_L2_float_vector((void*)q, 8, o.data(), 8, -1));
    std::sort(v.begin(), v.end());
    return v;
  }
  long within(const float* q, T_DISTANCE r) {
    std::vector<float> all = distances_to(q);
    return std::upper_bound(all.begin(), all.end(), r) - all.begin();
  }

  mhtest::TempDir dir;
  std::unique_ptr<hash_hash> ix;
  std::vector<Point> stored;
  int builds = 0;
};

TEST_F(BucketSelection, RangeSearch) {
  const RangeCase cases[] = {
      // the ball lies in one bucket with rho to spare: nothing else
      {{3, 0}, 0.5f, {1, 0, 0, 0, 0}, 1},
      // exactly rho to spare (3 = 10 - rho - r), a2 exactly on the ball
      {{3, 0}, 6, {1, 0, 0, 0, 0}, 1},
      // r = 0 in the exclusion zone of both levels: the exclusion bucket
      {{0, 10}, 0, {0, 0, 0, 0, 1}, 2},
      // r > rho on level 0's border: both of its buckets, then level 1
      // holds the ball in one bucket and the search ends there
      {{10, 0}, 2, {1, 1, 1, 0, 0}, 2},
  };
  for (const RangeCase& c : cases) expect_range(c);
}

// With the float vectors' rounding error declared, a ball that meets a
// border exactly is no longer taken as decided: "exactly rho to spare" could
// be a rounding short of it. The search then asks level 1 as well (one more
// split distance) and still finds exactly the answers.
TEST_F(BucketSelection, RangeSearchLeavesRoomForRoundingAtTheBorders) {
  dist_error_func = dist_error_float_vector;
  const RangeCase cases[] = {
      {{3, 0}, 0.5f, {1, 0, 0, 0, 0}, 1},
      {{3, 0}, 6, {1, 0, 0, 0, 0}, 2},
      {{0, 10}, 0, {0, 0, 0, 0, 1}, 2},
  };
  for (const RangeCase& c : cases) expect_range(c);
}

// Two partitions on one level, P = (0, 0) for bit 0 and Q = (16, 0) for
// bit 1, both cut at 10: their borders cross at (8, 6), which is excluded
// by both. One object per bucket, all within 6 of (8, 6).
TEST_F(BucketSelection, RangeSearchEnumeratesTheOpenBits) {
  build({{0, 0}, {16, 0}}, {{{0, 10}, {1, 10}}},
        {{8, 0}, {12.5f, 6}, {3.5f, 6}, {8, 12}, {8, 6}}, {1, 1, 1, 1, 1});
  const RangeCase cases[] = {
      // within r - rho of both borders: all four buckets
      {{8, 6}, 6, {1, 1, 1, 1, 1}, 2},
      // exactly r - rho inside P's border (5 = 10 - 5): bit 0 is decided,
      // bit 1 is open; buckets 0 and 2
      {{4, 3}, 6, {1, 0, 1, 0, 1}, 2},
  };
  for (const RangeCase& c : cases) expect_range(c);
}

// The simple search (and `search`, which runs it) asks every level for the
// query's own bucket, borders inclusive, searches it and the exclusion
// bucket whatever the radius, and misses the answers stored elsewhere.
TEST_F(BucketSelection, SimpleSearchVisitsTheQuerysOwnBuckets) {
  struct {
    float q[2];
    std::vector<long long> accessed;
    long found;
  } cases[] = {
      {{3, 0}, {1, 0, 1, 0, 1}, 4},    // a, a2, c, e
      {{10, 0}, {1, 0, 1, 0, 1}, 4},   // on level 0's border: inside
      {{-10, 0}, {1, 0, 0, 1, 1}, 4},  // a, a2, d, e
      {{50, 50}, {0, 1, 1, 0, 1}, 4},  // b, b2, c, e
  };
  for (auto& c : cases) {
    for (bool through_search : {false, true}) {
      hash_range_query_object r(c.q, 8, 1000, 2);
      unsigned long long splits = stats_compdists_split;
      ASSERT_EQ(
          through_search ? ix->search(&r, 1) : ix->search_range_simple(&r, 1),
          0);
      EXPECT_EQ(accesses(), c.accessed) << c.q[0] << "," << c.q[1];
      EXPECT_EQ(stats_compdists_split - splits, 2u);
      EXPECT_EQ(r.get_answer_size(), c.found);
    }
  }
}

// The first pass may stop after the query's own bucket only once the k-th
// radius is at most rho: all it knows is that every object within rho of
// the query is in that bucket. Query (8, 0) lies 2 * rho inside level 0's
// border at 9; its three nearest stored objects in the bucket are 1.5 away
// (a radius in (rho, 2 * rho]), but (9.2, 0), in the exclusion zone and so
// in the exclusion bucket, is nearer (1.2). A stop at radius <= 2 * rho
// would lose it.
TEST_F(BucketSelection, NearestNeighbourFirstPassStopsOnlyWithinRho) {
  build({{0, 0}}, {{{0, 10}}}, {{8, 1.5f}, {8, -1.5f}, {6.5f, 0}, {9.2f, 0}},
        {3, 0, 1});
  float q[2] = {8, 0};
  hash_nn_query_object nn(q, 8, 3, 1);
  ASSERT_EQ(ix->search_nn(&nn, 1), 0);
  std::vector<float> got = nn_distances(nn);
  std::vector<float> all = distances_to(q);
  EXPECT_EQ(got, std::vector<float>(all.begin(), all.begin() + 3));
  EXPECT_EQ(accesses(), (std::vector<long long>{1, 0, 1}));
}

TEST_F(BucketSelection, NearestNeighbourPasses) {
  struct {
    float q[2];
    long k;
    std::vector<long long> accessed, first_pass;
  } cases[] = {
      // the first bucket yields a radius within rho: the search ends
      {{3, 0}, 1, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},
      // far from every border: the first pass takes one bucket per level
      // and the exclusion bucket; the second meets level 0's bucket,
      // already searched, and ends there
      {{50, 50}, 1, {0, 1, 0, 0, 0}, {0, 1, 1, 0, 1}},
      // on level 0's border (width 0 puts it inside); the second pass
      // visits the other side of level 0 and skips level 1's bucket
      {{10, 0}, 3, {1, 1, 1, 0, 0}, {1, 0, 1, 0, 1}},
  };
  for (auto& c : cases) {
    hash_nn_query_object nn(c.q, 8, c.k, 2);
    ASSERT_EQ(ix->search_nn(&nn, 1), 0);
    EXPECT_EQ(accesses(), c.accessed) << c.q[0] << "," << c.q[1];
    EXPECT_EQ(flags(), c.first_pass) << c.q[0] << "," << c.q[1];
    std::vector<float> got = nn_distances(nn);
    std::vector<float> all = distances_to(c.q);
    EXPECT_EQ(got, std::vector<float>(all.begin(), all.begin() + c.k));
  }
  // No neighbours wanted: nothing is searched, reset or cleared, not even
  // with reset_stats set; the previous search's traces stay.
  std::vector<long long> before = accesses(), marks = flags();
  float q[2] = {3, 0};
  hash_nn_query_object none(q, 8, 0, 2);
  unsigned long long dists = stats_compdists;
  EXPECT_EQ(ix->search_nn(&none, 1), 0);
  EXPECT_EQ(none.get_answer_size(), 0);
  EXPECT_EQ(stats_compdists, dists);
  EXPECT_EQ(accesses(), before);
  EXPECT_EQ(flags(), marks);
}

}  // namespace
