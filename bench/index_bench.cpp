// index_bench: builds the multilevel index over generated data, with pivots
// and dm values from pivotplan's INCREMENTAL method, and prints the cost of
// its range and k-NN searches next to hash_seq and the page scan.
//
// Usage: index_bench [--small] [--only vectors|words] [--queries N]
//                    [--levels L] [--per-level K] [--rho R] [--radii a,b,...]
//                    [--clusters C] [--sigma S] [--dir DIR] [--keep]
// The defaults are the settings below; the options override them for
// experiments. The exit status is 0, 2 on a failure, 3 on a wrong answer.
//
// Every figure is per query, averaged over the batch:
//   dists     calls of the distance hook (counted by a wrapper around it, so
//             that the scans, which bypass the library's distance counter,
//             are measured the same way as the index);
//   dists/n   that divided by the number of stored objects;
//   read      pages read from the data file (stats_pages_read);
//   pinned    page requests to the buffer pool (stats_pages);
//   q/s       queries per second of the search calls alone.
// A row "(pivot filter bound)" gives the distances that pivot filtering with
// all the pivots would still need (see pivot_bound). Before the table, a few
// untimed queries of every method warm the caches.
// Each batch (one method, one query kind) starts on a freshly opened data
// file, so the seven-buffer pool starts empty for every method alike; the
// files themselves sit in the operating system's cache after the build, so a
// "read" is a transfer from that cache, not a disk access.
//
// The index's answers are checked against both scans, query by query: range
// answers by size and content, k-NN answers by their distances (ties may be
// broken differently). A mismatch is printed with "MISMATCH" and makes the
// exit status 3.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "HBSplit.h"
#include "HBucket.h"
#include "HDefs.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "bench_util.h"
#include "data_file.h"
#include "data_types.h"
#include "pivot_select.h"

namespace {

// ------------------------------------------------------------ settings

struct options {
  bool small = false;
  bool keep = false;
  std::string only;
  std::string dir;
  long queries = -1;
  long levels = -1;
  long per_level = -1;
  long clusters = -1;
  double sigma = -1;
  double rho = -1;
  std::vector<T_DISTANCE> radii;
};

// One data set and the index built over it.
struct bench_set {
  std::string name;
  std::string type;  // data type name of the loader and the hooks
  std::string shape;
  long dims;      // component count given to the loader (any value for text)
  long clusters;  // vectors only
  float sigma;
  long n;
  long queries;
  unsigned long page_size;
  long levels;
  long per_level;  // ball partitions per level: 2^per_level buckets
  T_DISTANCE rho;
  std::vector<T_DISTANCE> radii;
  std::vector<long> ks;
  long max_pairs;  // pivotplan's sample sizes for this type
  long max_items;
  unsigned seed;
};

// The parameters, and why:
// - 4096-byte pages: a common disk page; a block holds about 40 vectors or
//   about 170 words, so a selective query touches few pages.
// - 3 levels of 4 ball partitions (16 buckets per level, 12 pivots): of the
//   shapes tried (2 to 6 levels, 2 to 4 partitions) the one with the fewest
//   distances for the selective queries of both data sets.
// - Pivots come from the INCREMENTAL method with pivotplan's own sample sizes
//   (30000 pairs and up to 10000 candidates, 500 and 100 for text) and each
//   dm from evaluate_dm with the index's rho, as the design program writes
//   them; level l uses pivots 4l .. 4l+3 and sorts its buckets by the first.
// - rho: a query ball with r <= rho visits at most one bucket per level, so
//   rho should not be far below the selective radii; but every object within
//   rho of a sphere moves on, and with rho too large the exclusion bucket,
//   which most queries search, fills up. Vectors: rho 4, a third of the
//   selective radius, leaves 13% in the exclusion bucket; rho 2 and rho 6
//   change the index's distances by less than 10% (the query's cluster sets
//   the floor) and put 3% and 27% there. Words: distances are integers and
//   rho 1 covers the radii 0 and 1.
// - eps = 0: overloading only serves the joins, and without it every object
//   is stored once, so the three methods see the same objects.
// - The radii run from about one answer to thousands (see the median column).
bench_set vectors_set(bool small) {
  bench_set s;
  s.name = "vectors";
  s.type = "VECTOR_L2";
  s.dims = 20;
  s.clusters = 40;
  s.sigma = 3;
  s.n = small ? 10000 : 100000;
  s.queries = small ? 20 : 100;
  s.page_size = 4096;
  s.levels = 3;
  s.per_level = 4;
  s.rho = 4.0f;
  s.radii = {10, 12, 14, 17, 20};
  s.ks = {1, 10};
  s.max_pairs = 30000;
  s.max_items = 10000;
  s.seed = 20240611;
  return s;
}

bench_set words_set(bool small) {
  bench_set s;
  s.name = "words";
  s.type = "TEXT";
  s.dims = 1;
  s.clusters = 0;
  s.sigma = 0;
  s.n = small ? 5000 : 50000;
  s.queries = small ? 20 : 100;
  s.page_size = 4096;
  s.levels = 3;
  s.per_level = 4;
  s.rho = 1.0f;
  s.radii = {0, 1, 2, 3};
  s.ks = {1, 10};
  s.max_pairs = 500;
  s.max_items = 100;
  s.seed = 20240612;
  return s;
}

// ------------------------------------------------------------ data

// Clustered vectors: `clusters` centres uniform in [0, 100]^dims and
// Gaussian points of deviation `sigma` around them.
std::vector<std::string> make_vectors(unsigned seed, long count, long dims,
                                      long clusters, float sigma,
                                      std::string& shape) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> centre(0, 100);
  std::normal_distribution<float> noise(0, sigma);
  std::vector<std::vector<float>> centres((size_t)clusters,
                                          std::vector<float>((size_t)dims));
  for (auto& c : centres)
    for (float& x : c) x = centre(rng);
  std::vector<std::string> out;
  std::vector<float> v((size_t)dims);
  for (long i = 0; i < count; i++) {
    const std::vector<float>& c = centres[rng() % (size_t)clusters];
    for (long k = 0; k < dims; k++) v[(size_t)k] = c[(size_t)k] + noise(rng);
    out.emplace_back((const char*)v.data(), 4 * (size_t)dims);
  }
  char text[96];
  snprintf(text, sizeof text, "%ld dims, %ld Gaussian clusters of sigma %g",
           dims, clusters, (double)sigma);
  shape = text;
  return out;
}

// Words of one to six syllables, each followed by up to two misspelt
// variants (one letter replaced, inserted or dropped), all shuffled.
std::vector<std::string> make_words(unsigned seed, long count,
                                    std::string& shape) {
  static const char* syllables[] = {
      "ba", "be", "ko", "la", "mi", "no", "ra", "se", "ti", "vu", "an",
      "er", "in", "or", "st", "tr", "ch", "sh", "qu", "ex", "y",  "o"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  while ((long)out.size() < count) {
    std::string w;
    for (int p = 1 + (int)(rng() % 6); p > 0; p--) w += syllables[rng() % 22];
    out.push_back(w + '\0');
    for (int v = (int)(rng() % 3); v > 0 && (long)out.size() < count; v--) {
      std::string m = w;
      size_t at = rng() % m.size();
      char letter = (char)('a' + rng() % 26);
      switch (rng() % 3) {
        case 0:
          m[at] = letter;
          break;
        case 1:
          m.insert(m.begin() + (long)at, letter);
          break;
        default:
          if (m.size() > 1) m.erase(at, 1);
      }
      out.push_back(m + '\0');
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  shape = "1..6 syllables, up to 2 misspelt variants each";
  return out;
}

// ------------------------------------------------------------ plumbing

using namespace benchutil;

uint64_t fnv1a(const void* p, long len) {
  const unsigned char* b = (const unsigned char*)p;
  uint64_t h = 1469598103934665603ULL;
  for (long i = 0; i < len; i++) h = (h ^ b[i]) * 1099511628211ULL;
  return h;
}

void write_objects(const std::string& path,
                   const std::vector<std::string>& objs, long from, long to) {
  FILE* f = fopen(path.c_str(), "wt");
  if (f == nullptr) fail("cannot write " + path);
  for (long i = from; i < to; i++) {
    const std::string& o = objs[(size_t)i];
    print_obj_func((void*)o.data(), (long)o.size(), f, ' ', nullptr, 0, 0,
                   "\n");
  }
  if (fclose(f) != 0) fail("cannot write " + path);
}

// ------------------------------------------------------------ pivots

struct pivot {
  long index;  // object number in the data set
  T_DISTANCE dm;
  long s0, s1, s2;  // sample counts inside, outside, in the exclusion zone
};

std::vector<pivot> plan_pivots(data_file& df, const bench_set& s) {
  std::vector<pivot> out;
  quiet_stdout quiet;
  pivotplan::seed_random(s.seed);
  pivotplan::initialize(&df, s.max_pairs, s.max_items);
  for (long i = 0; i < s.levels * s.per_level; i++) {
    pivotplan::generate_next_reference_object(&df,
                                              pivotplan::METHOD_INCREMENTAL);
    long idx = pivotplan::get_list(pivotplan::METHOD_INCREMENTAL)
                   ->m_rear->m_entry.index;
    for (const pivot& q : out)
      if (q.index == idx) {
        // The method found no new object and repeats its last one.
        fprintf(stderr, "index_bench: pivot %ld repeats object %ld\n", i, idx);
        break;
      }
    pivot p{idx, 0, 0, 0, 0};
    p.dm = pivotplan::evaluate_dm(&df, &df, idx, s.rho, &p.s0, &p.s1, &p.s2);
    out.push_back(p);
  }
  pivotplan::destroy();
  return out;
}

// ------------------------------------------------------------ structures

struct files {
  std::string idx, db, seq;
  unsigned long page_size;  // only matters when a file is created
};

void build_index(const bench_set& s, const files& fs,
                 const std::vector<object_ref>& data,
                 const std::vector<pivot>& pivots) {
  long np = (long)pivots.size();
  hash_hash* ix = new hash_hash(fs.idx.c_str(), fs.db.c_str(), fs.page_size,
                                s.levels, np, s.rho, 0);
  orvix = ix;
  for (long p = 0; p < np; p++) {
    const object_ref& o = data[(size_t)pivots[(size_t)p].index];
    void* copy = malloc((size_t)o.len);
    memcpy(copy, o.data, (size_t)o.len);
    if (ix->init_ref_object((int)p, new hash_object(copy, o.len, np)) != 0)
      fail("init_ref_object failed");
  }
  for (long l = 0; l < s.levels; l++) {
    hash_split_function* f = new hash_split_function();
    for (long j = 0; j < s.per_level; j++) {
      long p = l * s.per_level + j;
      f->add_function(
          new hash_vpsbinsplit_function((int)p, pivots[(size_t)p].dm));
    }
    if (ix->init_level((int)l, (unsigned)f->get_buckets_count(), f,
                       l * s.per_level) != 0)
      fail("init_level failed");
  }
  if (ix->init_level((int)s.levels, 0, nullptr, 0) != 0)
    fail("init_level of the exclusion bucket failed");
  for (const object_ref& o : data) {
    hash_object h(o.data, o.len, np);
    rc_t rc = ix->insert_object(&h);
    if (rc != 0) fail("index insertion failed with " + std::to_string(rc));
  }

  // How evenly the levels spread the data: a search pays for the size of
  // the buckets it visits.
  for (long l = 0; l < s.levels; l++) {
    long objs = 0, blocks = 0, largest = 0, used = 0;
    for (unsigned b = 0; b < ix->get_buckets_count(l); b++) {
      long in = ix->get_bucket(l, b)->get_number_of_objects(-1);
      objs += in;
      blocks += ix->get_bucket(l, b)->get_number_of_blocks();
      largest = std::max(largest, in);
      if (in > 0) used++;
    }
    printf(
        "  level %ld: %6ld objects in %4ld blocks, %2ld of %u buckets used, "
        "largest %ld\n",
        l + 1, objs, blocks, used, ix->get_buckets_count(l), largest);
  }
  printf("  exclusion bucket: %ld objects in %ld blocks\n",
         ix->get_excl_bucket()->get_number_of_objects(-1),
         ix->get_excl_bucket()->get_number_of_blocks());
  printf("  data pages: index file %u", ix->get_db()->size() - 1);
  if (ix->save() != 0) fail("cannot save the index");
  delete ix;
  orvix = nullptr;

  hash_seq* sq = new hash_seq(fs.seq.c_str(), s.page_size);
  orvix = sq;
  for (const object_ref& o : data) {
    hash_object h(o.data, o.len, 1);
    rc_t rc = sq->insert_object(&h);
    if (rc != 0) fail("hash_seq insertion failed with " + std::to_string(rc));
  }
  printf(", hash_seq file %u\n", sq->get_db()->size() - 1);
  delete sq;
  orvix = nullptr;
}

// ------------------------------------------------------------ queries

enum method_id { BY_INDEX, BY_SEQ, BY_SCAN, METHODS };
const char* const method_names_shown[METHODS] = {"hash_hash", "hash_seq",
                                                 "search_range_sequential"};

struct query_kind {
  bool knn;
  T_DISTANCE radius;
  long k;
  std::string label;
};

struct query_result {
  long answers = 0;
  unsigned long long dists = 0;      // hook calls
  unsigned long long lib_dists = 0;  // stats_compdists
  unsigned long long pages_read = 0;
  unsigned long long pages = 0;
  double seconds = 0;
  uint64_t digest = 0;         // range: order-free hash of the answer bytes
  std::vector<float> nn_dist;  // k-NN: sorted answer distances
};

void collect(hash_query_object& q, bool knn, query_result& r) {
  r.answers = q.get_answer_size();
  if (knn) {
    for (long i = 0; i < r.answers; i++) {
      hash_object* a = q.get_answer_object(i);
      T_DISTANCE d = -1;
      a->get_precomp_dist(0, d);
      r.nn_dist.push_back(d);
      delete a;
    }
    std::sort(r.nn_dist.begin(), r.nn_dist.end());
    return;
  }
  long len = 0;
  for (void* d = q.get_first_answer_object_data(&len); d != nullptr;
       d = q.get_next_answer_object_data(&len))
    r.digest += fnv1a(d, len) * 2 + 1;
}

// One batch: every query of one kind by one method, on freshly opened files.
std::vector<query_result> run_batch(method_id m, const query_kind& kind,
                                    const files& fs,
                                    const std::vector<object_ref>& queries) {
  hash_hash* ix = nullptr;
  hash_seq* sq = nullptr;
  if (m == BY_SEQ) {
    sq = new hash_seq(fs.seq.c_str(), fs.page_size);
    orvix = sq;
  } else {
    // load() takes levels, pivots, rho and eps from the index file.
    ix = new hash_hash(fs.idx.c_str(), fs.db.c_str(), fs.page_size, 1, 1, 0, 0);
    orvix = ix;
    if (ix->load() != 0) fail("cannot load the index");
  }
  long slots = orvix->get_ref_objs_count();
  std::vector<query_result> out;
  for (const object_ref& qo : queries) {
    hash_range_query_object* q =
        kind.knn
            ? new hash_nn_query_object(qo.data, qo.len, kind.k, slots)
            : new hash_range_query_object(qo.data, qo.len, kind.radius, slots);
    unsigned long long calls = hook_calls, lib = stats_compdists,
                       read = stats_pages_read, pinned = stats_pages;
    double t0 = now();
    rc_t rc;
    if (m == BY_SEQ)
      rc = kind.knn ? sq->search_nn((hash_nn_query_object*)q, 1)
                    : sq->search_range(q, 1, 0xFFFFFFFF, -1);
    else if (m == BY_SCAN)
      rc = ix->search_range_sequential(q, 1);
    else
      rc = kind.knn ? ix->search_nn((hash_nn_query_object*)q, 1)
                    : ix->search_range(q, 1, 0xFFFFFFFF, -1);
    double t1 = now();
    if (rc != 0) fail("search failed with " + std::to_string(rc));
    query_result r;
    r.seconds = t1 - t0;
    r.dists = hook_calls - calls;
    r.lib_dists = stats_compdists - lib;
    r.pages_read = stats_pages_read - read;
    r.pages = stats_pages - pinned;
    collect(*q, kind.knn, r);
    out.push_back(std::move(r));
    delete q;
  }
  delete ix;
  delete sq;
  orvix = nullptr;
  return out;
}

void compare(const bench_set& s, const query_kind& kind,
             const std::vector<query_result> (&res)[METHODS]) {
  for (size_t i = 0; i < res[BY_INDEX].size(); i++) {
    const query_result& a = res[BY_INDEX][i];
    for (int m : {BY_SEQ, BY_SCAN}) {
      const query_result& b = res[m][i];
      std::string where = s.name + " " + kind.label + " query " +
                          std::to_string(i) + ": hash_hash vs " +
                          method_names_shown[m] + ": ";
      if (a.answers != b.answers)
        mismatch(where + std::to_string(a.answers) + " answers vs " +
                 std::to_string(b.answers));
      else if (!kind.knn && a.digest != b.digest)
        mismatch(where + "same size, different objects");
      else if (kind.knn && a.nn_dist != b.nn_dist)
        mismatch(where + "different neighbour distances");
    }
    // The library counts the index's distances itself; the hook count must
    // agree with it, or one of them misses work.
    if (a.dists != a.lib_dists)
      mismatch(s.name + " " + kind.label + " query " + std::to_string(i) +
               ": hook counted " + std::to_string(a.dists) +
               " distances, stats_compdists " + std::to_string(a.lib_dists));
  }
}

void print_row(const char* label, const char* method, long n,
               const std::vector<query_result>& rs) {
  double answers = 0, dists = 0, read = 0, pinned = 0, secs = 0;
  std::vector<long> sizes;
  for (const query_result& r : rs) {
    answers += (double)r.answers;
    dists += (double)r.dists;
    read += (double)r.pages_read;
    pinned += (double)r.pages;
    secs += r.seconds;
    sizes.push_back(r.answers);
  }
  std::sort(sizes.begin(), sizes.end());
  double q = (double)rs.size();
  printf("%-9s %-23s %9.1f %7ld %10.1f %8.4f %8.1f %9.1f %8.0f\n", label,
         method, answers / q, sizes[sizes.size() / 2], dists / q,
         dists / q / (double)n, read / q, pinned / q,
         secs > 0 ? q / secs : 0.0);
}

// The distances of the index with its rounding margin against those without
// it, summed over the batch.
void print_margin_cost(const std::vector<query_result>& with,
                       const std::vector<query_result>& without) {
  double a = 0, b = 0;
  for (const query_result& r : with) a += (double)r.dists;
  for (const query_result& r : without) b += (double)r.dists;
  double q = (double)with.size();
  printf("%-9s %-23s %9s %7s %10.1f   margin: %+.3f%% distances\n", "",
         "(hash_hash, no margin)", "", "", b / q,
         b > 0 ? (a - b) * 100 / b : 0.0);
}

// What pivot filtering alone can achieve: a search that knew every stored
// object's distance to all pivots would still have to measure each object
// that no pivot excludes (|d(q,p) - d(o,p)| <= r for every pivot p), plus
// the query's own pivot distances. The index knows fewer pivot distances per
// object, so this bounds it from below; when the index comes close to it,
// the remaining cost lies in the data and the pivots, not in the structure.
class pivot_bound {
 public:
  pivot_bound(const std::vector<object_ref>& data,
              const std::vector<pivot>& pivots)
      : np_(pivots.size()) {
    for (const pivot& p : pivots) pivot_obj_.push_back(data[(size_t)p.index]);
    table_.reserve(data.size() * np_);
    for (const object_ref& o : data)
      for (const object_ref& p : pivot_obj_) table_.push_back(dist(p, o));
  }

  // Distances the ideal filter computes for one query at radius r.
  long cost(const object_ref& q, T_DISTANCE r) const {
    std::vector<T_DISTANCE> qd;
    for (const object_ref& p : pivot_obj_) qd.push_back(dist(p, q));
    long left = 0;
    for (size_t o = 0; o < table_.size(); o += np_) {
      size_t p = 0;
      while (p < np_ && std::fabs(qd[p] - table_[o + p]) <= r) p++;
      if (p == np_) left++;
    }
    return left + (long)np_;
  }

 private:
  static T_DISTANCE dist(const object_ref& a, const object_ref& b) {
    return real_dist(a.data, a.len, b.data, b.len, UNUSED_DISTANCE);
  }
  size_t np_;
  std::vector<object_ref> pivot_obj_;
  std::vector<T_DISTANCE> table_;  // object-major, np_ entries per object
};

void print_bound(long n, const std::vector<long>& costs) {
  double sum = 0;
  for (long c : costs) sum += (double)c;
  double q = (double)costs.size();
  printf("%-9s %-23s %9s %7s %10.1f %8.4f\n", "", "(pivot filter bound)", "",
         "", sum / q, sum / q / (double)n);
}

// ------------------------------------------------------------ one data set

void run_set(bench_set s, const options& opt, const std::string& root) {
  if (opt.queries > 0) s.queries = opt.queries;
  if (opt.levels > 0) s.levels = opt.levels;
  if (opt.per_level > 0) s.per_level = opt.per_level;
  if (opt.rho >= 0) s.rho = (T_DISTANCE)opt.rho;
  if (opt.clusters > 0) s.clusters = opt.clusters;
  if (opt.sigma > 0) s.sigma = (float)opt.sigma;
  if (!opt.radii.empty()) s.radii = opt.radii;

  const data_type* type = find_data_type(s.type.c_str());
  if (type == nullptr) fail("unknown data type " + s.type);
  install_data_type(*type);
  real_dist = dist_func;
  dist_func = counting_dist;

  std::string dir = root + "/" + s.name;
  std::filesystem::create_directories(dir);
  files fs{dir + "/ix.idx", dir + "/ix.db", dir + "/seq.db", s.page_size};

  // Queries come from the same generator run as the data, after it, so they
  // follow its distribution without being stored.
  double t0 = now();
  std::vector<std::string> all =
      s.type == "TEXT" ? make_words(s.seed, s.n + s.queries, s.shape)
                       : make_vectors(s.seed, s.n + s.queries, s.dims,
                                      s.clusters, s.sigma, s.shape);
  write_objects(dir + "/data.txt", all, 0, s.n);
  write_objects(dir + "/queries.txt", all, s.n, s.n + s.queries);
  all.clear();
  data_file* df;
  data_file* qf;
  {
    quiet_stdout quiet;
    df = new data_file((dir + "/data.txt").c_str(), s.dims, -1, 1);
    qf = new data_file((dir + "/queries.txt").c_str(), s.dims, -1, 1);
  }
  if (df->get_items() != s.n || qf->get_items() != s.queries)
    fail("the data set did not load back whole");
  std::vector<object_ref> data = objects_of(*df);
  std::vector<object_ref> queries = objects_of(*qf);

  printf("\n=== %s: n = %ld (%s), %ld queries not stored\n", s.name.c_str(),
         s.n, s.shape.c_str(), s.queries);
  printf(
      "  index: page %lu B, %ld levels x %ld pivots (%ld buckets per level), "
      "rho %g, eps 0\n",
      s.page_size, s.levels, s.per_level, 1L << s.per_level, (double)s.rho);

  double t1 = now();
  std::vector<pivot> pivots = plan_pivots(*df, s);
  double t2 = now();
  printf("  pivots (INCREMENTAL, %.1f s; dm, and sample inside/outside/zone):",
         t2 - t1);
  for (size_t p = 0; p < pivots.size(); p++) {
    printf("%s#%ld", p % (size_t)s.per_level == 0 ? "\n    " : "  ",
           pivots[p].index);
    // A word says more than its number; a vector would fill the line.
    if (s.type == "TEXT")
      printf(" \"%s\"", (const char*)data[(size_t)pivots[p].index].data);
    printf(" dm %.3g (%ld/%ld/%ld)", (double)pivots[p].dm, pivots[p].s0,
           pivots[p].s1, pivots[p].s2);
  }
  printf("\n");
  build_index(s, fs, data, pivots);
  double t3 = now();
  pivot_bound bound(data, pivots);
  printf("  generate+load %.1f s, build both structures %.1f s\n", t1 - t0,
         t3 - t2);

  std::vector<query_kind> kinds;
  char label[32];
  for (T_DISTANCE r : s.radii) {
    snprintf(label, sizeof label, "r=%g", (double)r);
    kinds.push_back({false, r, 0, label});
  }
  for (long k : s.ks) {
    snprintf(label, sizeof label, "%ld-NN", k);
    kinds.push_back({true, 0, k, label});
  }

  // An untimed round of every method first, so that the first batch does
  // not pay for warming the caches and the clock frequency.
  std::vector<object_ref> few(queries.begin(),
                              queries.begin() + std::min<long>(5, s.queries));
  for (int m = 0; m < METHODS; m++) run_batch((method_id)m, kinds[0], fs, few);

  printf("\n%-9s %-23s %9s %7s %10s %8s %8s %9s %8s\n", "query", "method",
         "answers", "median", "dists", "dists/n", "read", "pinned", "q/s");
  for (const query_kind& kind : kinds) {
    std::vector<query_result> res[METHODS];
    for (int m = 0; m < METHODS; m++)
      res[m] = run_batch((method_id)m, kind, fs, queries);
    for (int m = 0; m < METHODS; m++)
      print_row(m == 0 ? kind.label.c_str() : "", method_names_shown[m], s.n,
                res[m]);
    // k-NN: the bound at the radius of the k-th neighbour.
    std::vector<long> costs;
    for (size_t i = 0; i < queries.size(); i++) {
      const query_result& truth = res[BY_SEQ][i];
      T_DISTANCE r = kind.knn ? (truth.nn_dist.empty() ? MAXIMUM_DISTANCE
                                                       : truth.nn_dist.back())
                              : kind.radius;
      costs.push_back(bound.cost(queries[i], r));
    }
    print_bound(s.n, costs);
    compare(s, kind, res);
    // The index again with the rounding margin taken away (the type declared
    // exact), as the searches were before they allowed for rounding: what
    // the margin costs in distances.
    p_dist_error_func declared = dist_error_func;
    dist_error_func = dist_error_exact;
    std::vector<query_result> bare = run_batch(BY_INDEX, kind, fs, queries);
    dist_error_func = declared;
    print_margin_cost(res[BY_INDEX], bare);
  }
  delete df;
  delete qf;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  CLI::App app{
      "Range and k-NN searches of the index against the sequential "
      "baselines.\nThe other options override the settings of the data set "
      "run."};
  app.add_flag("--small", opt.small,
               "a quick run on a tenth of the data and 20 queries");
  add_run_options(app, opt.only, opt.dir, opt.keep);
  app.add_option("--queries", opt.queries)->check(CLI::PositiveNumber);
  app.add_option("--levels", opt.levels)->check(CLI::PositiveNumber);
  app.add_option("--per-level", opt.per_level)->check(CLI::Range(1L, 16L));
  app.add_option("--clusters", opt.clusters)->check(CLI::PositiveNumber);
  app.add_option("--sigma", opt.sigma)->check(CLI::PositiveNumber);
  app.add_option("--rho", opt.rho)->check(CLI::NonNegativeNumber);
  app.add_option("--radii", opt.radii, "radii separated by commas")
      ->delimiter(',')
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }

  bench_dir dir(opt.dir, opt.keep, {"vectors", "words"});
  printf("index_bench%s: files in %s\n", opt.small ? " --small" : "",
         dir.path().c_str());
  printf(
      "per query: answers (mean and median), dists (distance computations), "
      "dists/n,\nread (pages read), pinned (pages requested); q/s: queries "
      "per second\n");

  double start = now();
  if (opt.only.empty() || opt.only == "vectors")
    run_set(vectors_set(opt.small), opt, dir.path());
  if (opt.only.empty() || opt.only == "words")
    run_set(words_set(opt.small), opt, dir.path());
  printf("\ntotal time %.1f s, %d mismatches\n", now() - start, mismatches);

  return mismatches == 0 ? 0 : 3;
}
