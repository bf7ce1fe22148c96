// join_bench: self-joins generated data with the index's window join
// (simjoin) and range join (simjoin_range) and prints their cost next to the
// naive nested loop of n(n-1)/2 distances.
//
// Usage: join_bench [--small] [--only vectors|words] [--verify]
//                   [--dir DIR] [--keep]
//
// For every data set and threshold mu one index is built with rho = mu/2
// and eps = mu, the least that makes the window join complete, with pivots
// and dm values from pivotplan's INCREMENTAL method as index_bench chooses
// them. Every join runs on a freshly loaded index, so the buffer pool starts
// empty, with its data file mapped for reading as hashindex's joins have it;
// the files sit in the operating system's cache, so a page "read" is a
// buffer pointed into that cache. Figures per join:
//   all, window, pivot, anchor   the four join counters: the distances a
//                 naive join of each bucket would compute, those left by the
//                 sliding window, by window and pivot check, and those
//                 really computed (window, pivot and anchor check);
//   computed      calls of the distance hook (a counting wrapper): equal to
//                 anchor for the window join; for the range join the
//                 distances of its searches, split functions included;
//   of naive      computed divided by n(n-1)/2;
//   read          pages read from the data file (simjoin_read_blocks);
//   seconds       wall time of the join call.
// The naive row counts n(n-1)/2 and times the nested loop on a sample,
// scaled to n. Both joins run in counting mode; their pair counts must agree
// (and, with --verify, equal the count of a full nested loop), otherwise
// "MISMATCH" is printed and the exit status is 3.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HBSplit.h"
#include "HBucket.h"
#include "HDefs.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "bench_util.h"
#include "data_file.h"
#include "data_types.h"
#include "datasets.h"
#include "pivot_select.h"

namespace {

struct options {
  bool small = false, verify = false, keep = false;
  std::string only, dir;
};

// One data set and how its indexes are laid out.
struct bench_set {
  std::string name, type;
  long dims;  // given to the loader (any value for text)
  long n;
  std::vector<T_DISTANCE> mus;
  long levels, per_level;
  unsigned long page_size;
  long max_pairs, max_items;  // pivotplan's sample sizes for this type
  long sample;                // objects of the timed nested loop
  unsigned seed;
};

// The settings, and why:
// - 20-dimensional vectors in 40 Gaussian clusters (deviation 4 around
//   centres uniform in [0, 100]^20); within a cluster objects lie about 25
//   apart, so mu 12 and 16 select the close pairs (thousands and hundreds
//   of thousands of them).
// - Words of 1 to 6 syllables with misspelt variants; the vocabulary is
//   small, so mu 1 and 2 already give millions of pairs.
// - Pages, levels and pivots as index_bench: 4096-byte pages, level l uses
//   pivots l*K .. l*K+K-1 and sorts its buckets by the first of them.
bench_set vectors_set(bool small) {
  return {"vectors", "VECTOR_L2", 20,   small ? 10000 : 50000,
          {12, 16},  4,           3,    4096,
          30000,     10000,       3000, 20240611};
}

bench_set words_set(bool small) {
  return {"words", "TEXT", 1,    small ? 4000 : 20000,
          {1, 2},  3,      3,    4096,
          500,     100,    3000, 20240612};
}

// ------------------------------------------------------------ plumbing

using namespace benchutil;

struct object_ref {
  void* data;  // owned by the data_file it came from
  long len;
};

// ------------------------------------------------------------ pivots

struct pivot {
  long index;                  // object number in the data set
  std::vector<T_DISTANCE> dm;  // one per threshold: balanced for its rho
};

std::vector<pivot> plan_pivots(data_file& df, const bench_set& s) {
  std::vector<pivot> out;
  quiet_stdout quiet;
  pivotplan::seed_random(s.seed);
  pivotplan::initialize(&df, s.max_pairs, s.max_items);
  for (long i = 0; i < s.levels * s.per_level; i++) {
    pivotplan::generate_next_reference_object(&df,
                                              pivotplan::METHOD_INCREMENTAL);
    pivot p{pivotplan::get_list(pivotplan::METHOD_INCREMENTAL)
                ->m_rear->m_entry.index,
            {}};
    for (T_DISTANCE mu : s.mus) {
      long in, outside, zone;
      p.dm.push_back(pivotplan::evaluate_dm(&df, &df, p.index, mu / 2, &in,
                                            &outside, &zone));
    }
    out.push_back(p);
  }
  pivotplan::destroy();
  return out;
}

// ------------------------------------------------------------ the index

void build_index(const bench_set& s, size_t mu_at, const std::string& idx,
                 const std::string& db, const std::vector<object_ref>& data,
                 const std::vector<pivot>& pivots) {
  T_DISTANCE mu = s.mus[mu_at];
  long np = (long)pivots.size();
  hash_hash* ix = new hash_hash(idx.c_str(), db.c_str(), s.page_size, s.levels,
                                np, mu / 2, mu);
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
          new hash_vpsbinsplit_function((int)p, pivots[(size_t)p].dm[mu_at]));
    }
    if (ix->init_level((int)l, (unsigned)f->get_buckets_count(), f,
                       l * s.per_level) != 0)
      fail("init_level failed");
  }
  if (ix->init_level((int)s.levels, 0, nullptr, 0) != 0)
    fail("init_level of the exclusion bucket failed");
  for (const object_ref& o : data) {
    hash_object h(o.data, o.len, np);
    if (ix->insert_object(&h) != 0) fail("index insertion failed");
  }
  long stored = 0;
  printf("  mu %g: rho %g, eps %g; objects stored per level:", (double)mu,
         (double)mu / 2, (double)mu);
  for (long l = 0; l < s.levels; l++) {
    long objs = 0;
    for (unsigned b = 0; b < ix->get_buckets_count(l); b++)
      objs += ix->get_bucket(l, b)->get_number_of_objects(-1);
    stored += objs;
    printf(" %ld", objs);
  }
  long excl = ix->get_excl_bucket()->get_number_of_objects(-1);
  stored += excl;
  printf(", exclusion bucket %ld; %ld copies for %zu objects, %u pages\n", excl,
         stored, data.size(), ix->get_db()->size() - 1);
  if (ix->save() != 0) fail("cannot save the index");
  delete ix;
  orvix = nullptr;
}

struct join_result {
  long pairs;
  long long figures[5];  // all, window, pivot, anchor, read
  unsigned long long computed;
  double seconds;
};

join_result run_join(bool window, T_DISTANCE mu, const std::string& idx,
                     const std::string& db, unsigned long page_size) {
  // load() takes levels, pivots, rho and eps from the index file.
  hash_hash* ix = new hash_hash(idx.c_str(), db.c_str(), page_size, 1, 1, 0, 0);
  orvix = ix;
  if (ix->load() != 0) fail("cannot load the index");
  if (ix->get_db()->map_for_reading() != 0) fail("cannot map the data file");
  hash_join_query_object q(mu);
  q.count_objects_only();
  join_result r;
  unsigned long long calls = hook_calls;
  double t0 = now();
  rc_t rc;
  {
    quiet_stdout quiet;
    rc = window ? ix->simjoin(&q, 1) : ix->simjoin_range(&q, 1);
  }
  r.seconds = now() - t0;
  if (rc != 0) fail("the join failed with " + std::to_string(rc));
  r.computed = hook_calls - calls;
  r.pairs = q.get_answer_size();
  long windows;
  ix->get_simjoin_stats(r.figures[0], r.figures[1], r.figures[2], r.figures[3],
                        r.figures[4], windows);
  if (window && r.computed != (unsigned long long)r.figures[3])
    mismatch("hook counted " + std::to_string(r.computed) +
             " distances, the join's anchor counter " +
             std::to_string(r.figures[3]));
  delete ix;
  orvix = nullptr;
  return r;
}

// ------------------------------------------------------------ naive

struct naive_result {
  double pairs_per_naive;  // in the sample
  double seconds;          // scaled to n
  long sample;
  double sample_seconds;
  long full_pairs = -1;  // --verify
  double full_seconds = 0;
};

long nested_loop(const std::vector<object_ref>& data, long m, T_DISTANCE mu) {
  long pairs = 0;
  for (long i = 0; i < m; i++)
    for (long j = i + 1; j < m; j++)
      if (real_dist(data[(size_t)i].data, data[(size_t)i].len,
                    data[(size_t)j].data, data[(size_t)j].len,
                    UNUSED_DISTANCE) <= mu)
        pairs++;
  return pairs;
}

void print_header() {
  printf("\n  %-4s %-14s %9s %11s %11s %11s %11s %11s %8s %7s %8s\n", "mu",
         "method", "pairs", "all", "window", "pivot", "anchor", "computed",
         "of naive", "read", "seconds");
}

void print_row(T_DISTANCE mu, const char* method, const join_result& r,
               double naive) {
  char cols[4][24];
  for (int i = 0; i < 4; i++)
    if (r.figures[i] < 0)
      snprintf(cols[i], sizeof cols[i], "-");
    else
      snprintf(cols[i], sizeof cols[i], "%lld", r.figures[i]);
  printf("  %-4g %-14s %9ld %11s %11s %11s %11s %11llu %8.4f %7lld %8.2f\n",
         (double)mu, method, r.pairs, cols[0], cols[1], cols[2], cols[3],
         r.computed, (double)r.computed / naive, r.figures[4], r.seconds);
}

// ------------------------------------------------------------ one data set

void run_set(const bench_set& s, const options& opt, const std::string& root) {
  const data_type* type = find_data_type(s.type.c_str());
  if (type == nullptr) fail("unknown data type " + s.type);
  install_data_type(*type);
  real_dist = dist_func;
  dist_func = counting_dist;

  std::string dir = root + "/" + s.name;
  std::filesystem::create_directories(dir);
  double t0 = now();
  mhtest::dataset generated =
      s.type == "TEXT"
          ? mhtest::words(s.seed, (int)s.n)
          : mhtest::clustered_vectors(s.seed, (int)s.n, (int)s.dims, 40);
  {
    FILE* f = fopen((dir + "/data.txt").c_str(), "wt");
    if (f == nullptr) fail("cannot write " + dir + "/data.txt");
    for (const std::string& o : generated.objects)
      print_obj_func((void*)o.data(), (long)o.size(), f, ' ', nullptr, 0, 0,
                     "\n");
    if (fclose(f) != 0) fail("cannot write " + dir + "/data.txt");
  }
  generated.objects.clear();
  data_file* df;
  {
    quiet_stdout quiet;
    df = new data_file((dir + "/data.txt").c_str(), s.dims, -1, 1);
  }
  if (df->get_items() != s.n) fail("the data set did not load back whole");
  std::vector<object_ref> data;
  for (long i = 0; i < s.n; i++) {
    P_VOID d;
    long len;
    if (df->get_point(i, d, len, 0) != 0) fail("cannot fetch an object");
    data.push_back({d, len});
  }
  double n = (double)s.n;
  double naive = n * (n - 1) / 2;
  printf("\n=== %s: n = %ld, naive nested loop n(n-1)/2 = %.0f distances\n",
         s.name.c_str(), s.n, naive);
  printf(
      "  index: page %lu B, %ld levels x %ld pivots (%ld buckets per "
      "level)\n",
      s.page_size, s.levels, s.per_level, 1L << s.per_level);

  double t1 = now();
  std::vector<pivot> pivots = plan_pivots(*df, s);
  printf("  generate+load %.1f s; pivots (INCREMENTAL) %.1f s:", t1 - t0,
         now() - t1);
  for (const pivot& p : pivots) printf(" #%ld", p.index);
  printf("\n");

  for (size_t k = 0; k < s.mus.size(); k++) {
    T_DISTANCE mu = s.mus[k];
    std::string idx = dir + "/mu" + std::to_string(k) + ".idx";
    std::string db = dir + "/mu" + std::to_string(k) + ".db";
    double b0 = now();
    build_index(s, k, idx, db, data, pivots);
    printf("  built in %.1f s\n", now() - b0);

    // The naive join, timed on the first `sample` objects and scaled.
    naive_result nv;
    nv.sample = s.sample < s.n ? s.sample : s.n;
    double m = (double)nv.sample;
    double ts = now();
    long sample_pairs = nested_loop(data, nv.sample, mu);
    nv.sample_seconds = now() - ts;
    nv.seconds = nv.sample_seconds * naive / (m * (m - 1) / 2);
    if (opt.verify) {
      double tf = now();
      nv.full_pairs = nested_loop(data, s.n, mu);
      nv.full_seconds = now() - tf;
    }

    join_result w = run_join(true, mu, idx, db, s.page_size);
    join_result r = run_join(false, mu, idx, db, s.page_size);
    for (int i = 0; i < 4; i++)
      r.figures[i] = -1;  // not kept by the range join

    print_header();
    printf("  %-4g %-14s %9s %11.0f %11s %11s %11s %11.0f %8.4f %7s %8.2f\n",
           (double)mu, "naive",
           nv.full_pairs >= 0 ? std::to_string(nv.full_pairs).c_str() : "-",
           naive, "-", "-", "-", naive, 1.0, "-",
           opt.verify ? nv.full_seconds : nv.seconds);
    print_row(mu, "simjoin", w, naive);
    print_row(mu, "simjoin_range", r, naive);
    // Both joins again with the rounding margin taken away (the type
    // declared exact), as they ran before they allowed for rounding.
    p_dist_error_func declared = dist_error_func;
    dist_error_func = dist_error_exact;
    join_result w0 = run_join(true, mu, idx, db, s.page_size);
    join_result r0 = run_join(false, mu, idx, db, s.page_size);
    dist_error_func = declared;
    auto cost = [](const join_result& a, const join_result& b) {
      return b.computed > 0 ? ((double)a.computed - (double)b.computed) * 100 /
                                  (double)b.computed
                            : 0.0;
    };
    printf(
        "  rounding margin: simjoin %+.3f%% distances (%llu without it, %ld "
        "pairs), simjoin_range %+.3f%% (%llu, %ld pairs)\n",
        cost(w, w0), w0.computed, w0.pairs, cost(r, r0), r0.computed, r0.pairs);
    printf(
        "  naive time %s: %ld-object sample (%ld pairs within mu) in "
        "%.3f s%s\n",
        opt.verify ? "measured on all objects" : "scaled from a sample",
        nv.sample, sample_pairs, nv.sample_seconds,
        opt.verify ? "" : ", times n(n-1)/(m(m-1))");
    if (w.pairs != r.pairs)
      mismatch(s.name + " mu " + std::to_string(mu) + ": simjoin " +
               std::to_string(w.pairs) + " pairs, simjoin_range " +
               std::to_string(r.pairs));
    if (nv.full_pairs >= 0 && nv.full_pairs != w.pairs)
      mismatch(s.name + " mu " + std::to_string(mu) + ": nested loop " +
               std::to_string(nv.full_pairs) + " pairs, simjoin " +
               std::to_string(w.pairs));
  }
  delete df;
  dist_func = real_dist;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  CLI::App app{
      "Self-joins of the index, by window and by range, against the naive "
      "nested loop."};
  app.add_flag("--small", opt.small, "a fifth of the data");
  add_run_options(app, opt.only, opt.dir, opt.keep);
  app.add_flag("--verify", opt.verify,
               "also run the full nested loop and compare pair counts");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }

  bench_dir dir(opt.dir, opt.keep, {"vectors", "words"});
  printf("join_bench%s%s: files in %s\n", opt.small ? " --small" : "",
         opt.verify ? " --verify" : "", dir.path().c_str());

  double start = now();
  if (opt.only.empty() || opt.only == "vectors")
    run_set(vectors_set(opt.small), opt, dir.path());
  if (opt.only.empty() || opt.only == "words")
    run_set(words_set(opt.small), opt, dir.path());
  printf("\ntotal time %.1f s, %d mismatches\n", now() - start, mismatches);

  return mismatches == 0 ? 0 : 3;
}
