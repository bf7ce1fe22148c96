// The printed reports of hash_hash: its structure, its search, insert/delete
// and join statistics, and the object dump of one bucket.
#include <cstdio>

#include "HBucket.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HReport.h"
#include "HSplit.h"

namespace {

// Zero defaults matter: a bucket without blocks keeps zero counts, and print_details() uses a
// fresh instance as the running sum of a level.
struct bucket_totals {
  long objs = 0, dups = 0, blks = 0;
};

// Sums the per-block counters of one bucket. Copies are counted in `objs` as well as in `dups`, so
// an index that stores ten objects plus two overlay copies reports 12 objects and 2 duplicates,
// which is 16.67%.
bucket_totals totals_of(hash_bucket& b) {
  bucket_totals t;
  t.blks = b.get_number_of_blocks();
  for (long k = 0; k < t.blks; k++) {
    t.objs += b.get_number_of_objects(k);
    t.dups += b.get_number_of_duplicates(k);
  }
  return t;
}

// The fullness of each block, of the pages of this index's own data file
// (page_size bytes) whatever index is in use.
void print_blocks(FILE* f, hash_bucket& b, uint64_t page_size,
                  float& fullness_sum) {
  long blks = b.get_number_of_blocks();
  for (long k = 0; k < blks; k++) {
    float full = b.get_fullness(k, page_size);
    // The sum holds fractions, not percentages, and runs on across calls, so the caller zeroes it
    // once and divides by the block count of the whole index at the end.
    fullness_sum += full;
    fprintf(f, "      %2ld.block: %8ld objects, full at %5.2f%%\n", k + 1,
            b.get_number_of_objects(k), 100 * full);
  }
}

// Takes the part first and the whole second and returns a percentage. hreport::percent and
// hreport::percent_raw both fit, so the zero rule can be chosen once and handed down.
typedef double (*ratio_fn)(long long, long long);

// Search and join statistics share the per-bucket lines; `excl` selects the
// exclusion bucket's wording, `ratio` the report's rule for a ratio over
// nothing.
void print_bucket_access(FILE* f, hash_bucket& b, unsigned int number,
                         bool excl, ratio_fn ratio, long long& total_acc_blks,
                         long long& total_acc_objs) {
  long long accessed, accessed_blocks, dist_comps, max_comps;
  // Fills the four values by reference, so their order must match: accesses, blocks read,
  // distances computed, and the distances that were possible.
  b.get_access_values(accessed, accessed_blocks, dist_comps, max_comps);
  long blks = b.get_number_of_blocks();
  // Leaving here keeps an untouched bucket out of the totals and avoids the divisions below, which
  // under the raw rule would print a NaN. One access to a bucket without blocks does get that far.
  if (accessed == 0) {
    if (excl)
      fprintf(f, "    1.bucket: not accessed\n");
    else
      fprintf(f, "   %2u.bucket: not accessed\n", number);
    return;
  }
  total_acc_blks += accessed_blocks;
  // The "objects" total is really a sum of distance computations, so an object measured by two
  // queries counts twice.
  total_acc_objs += dist_comps;
  // Every access may read each block once: the blocks read are a share of
  // the bucket's blocks times its accesses, never more than all of them.
  long long may_read = accessed * blks;
  // The exclusion bucket is the sole bucket of its level, so its number is fixed at 1 and `number`
  // goes unused.
  if (excl) {
    fprintf(f, "    1.bucket: %2lldx accessed, ", accessed);
    fprintf(f, "%4lld blocks (%6.2f%%), %6lld objects (%6.2f%%)\n",
            accessed_blocks, ratio(accessed_blocks, may_read), dist_comps,
            ratio(dist_comps, max_comps));
  } else {
    fprintf(f, "   %2u.bucket: %2lldx accessed, ", number, accessed);
    // Example: one access to a bucket of two blocks that reads one of them gives 1 / (1 * 2), or
    // 50.00%.
    fprintf(f, "%4lld blocks (%6.2f%%), %6lld objects/distances (%6.2f%%)\n",
            accessed_blocks, ratio(accessed_blocks, may_read), dist_comps,
            ratio(dist_comps, max_comps));
  }
}

// The per-bucket access lines and the totals of accessed blocks and objects,
// shared by the search and the join reports. The join reports show a ratio
// over nothing as the division gives it; the search report shows 0. The
// total's share is per query, of `queries` (a search's queries, a range
// join's objects; at least one), or, when `queries` is negative, of the one
// pass of a window join.
template <class Levels>
void print_bucket_accesses(FILE* f, Levels* levels, long levels_count,
                           hash_bucket& excl_bucket, bool raw_ratios,
                           long long queries) {
  ratio_fn ratio = raw_ratios ? hreport::percent_raw : hreport::percent;
  fprintf(f, "Levels (includes one for exclusion bucket): %ld\n",
          levels_count + 1);
  long long total_blks = 0, total_objs = 0, total_acc_blks = 0,
            total_acc_objs = 0;
  for (long i = 0; i < levels_count; i++) {
    fprintf(f, "%2ld.level:\n", i + 1);
    // A level whose bucket array is null prints its heading and nothing else.
    for (unsigned int j = 0; levels[i].buckets != nullptr && j < levels[i].cnt;
         j++) {
      // Sizes are collected for buckets that were not accessed too, because the closing shares are
      // taken of the whole index.
      bucket_totals bt = totals_of(levels[i].buckets[j]);
      total_blks += bt.blks;
      total_objs += bt.objs;
      print_bucket_access(f, levels[i].buckets[j], j + 1, false, ratio,
                          total_acc_blks, total_acc_objs);
    }
  }
  fprintf(f, "%2ld.level:\n", levels_count + 1);
  bucket_totals et = totals_of(excl_bucket);
  total_blks += et.blks;
  total_objs += et.objs;
  print_bucket_access(f, excl_bucket, 1, true, ratio, total_acc_blks,
                      total_acc_objs);
  // Negative, zero and one all become 1, so the block total is not multiplied by zero or by the
  // window join's -1. Three range queries that together read the one block of an index give 1 / (1
  // * 3), or 33.33%.
  long long per = queries > 1 ? queries : 1;
  fprintf(f,
          "\nTotal accessed blocks:        %9lld (%6.2f%% from all blocks)\n",
          total_acc_blks, ratio(total_acc_blks, total_blks * per));
  // Unlike the block share, this one is not divided by the number of queries. It is distances per
  // stored object and can pass 100% when several queries measure the same objects.
  fprintf(f,
          "Total accessed objects/dists:%10lld (%6.2f%% distances per "
          "object)\n",
          total_acc_objs, ratio(total_acc_objs, total_objs));
  fprintf(f,
          "(blocks read: a bucket's share is of its blocks per access; the "
          "total's, of all blocks %s)\n",
          queries >= 0 ? "per query" : "in the join");
}

}  // namespace

// Walks the levels, then the exclusion bucket as one more level with a single bucket, and adds
// both into the same totals. A null `f_out` prints to standard output. A nonzero `deep` adds the
// split functions and the reference objects.
void hash_hash::print_details(FILE* f_out, const char* msg, int deep) {
  const uint64_t page_size = db->page_size();
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Hash structure", msg);
  fprintf(f, "Rho: %f\n", rho);
  fprintf(f, "Eps: %f\n", eps);
  fprintf(f, "Size of block: %ld Bytes\n", (long)db->page_size());
  fprintf(f, "Levels (includes one for exclusion bucket): %ld\n",
          levels_count + 1);

  long total_objs = 0, total_dups = 0, total_blks = 0, total_bckts = 0;
  float fullness_sum = 0;
  for (long i = 0; i < levels_count; i++) {
    t_hash_level& l = levels[i];
    bucket_totals lt;
    // The level's line comes before those of its buckets but needs their sums, so the buckets are
    // visited twice: here to count, below to print.
    for (unsigned int j = 0; l.buckets != nullptr && j < l.cnt; j++) {
      bucket_totals bt = totals_of(l.buckets[j]);
      lt.objs += bt.objs;
      lt.dups += bt.dups;
      lt.blks += bt.blks;
    }
    total_objs += lt.objs;
    total_dups += lt.dups;
    total_blks += lt.blks;
    total_bckts += l.cnt;
    fprintf(f,
            "%2ld.level: %3u buckets,                        %5ld blocks, "
            "%10ld objects\n",
            i + 1, l.cnt, lt.blks, lt.objs);
    for (unsigned int j = 0; l.buckets != nullptr && j < l.cnt; j++) {
      bucket_totals bt = totals_of(l.buckets[j]);
      fprintf(f,
              "   %2d.bucket:                                 %5ld blocks, "
              "%10ld objects\n",
              (int)j + 1, bt.blks, bt.objs);
      print_blocks(f, l.buckets[j], page_size, fullness_sum);
    }
  }
  bucket_totals et = totals_of(excl_bucket);
  total_objs += et.objs;
  total_dups += et.dups;
  total_blks += et.blks;
  total_bckts += 1;
  fprintf(f,
          "%2ld.level: %3ld buckets,                        %5ld blocks, "
          "%10ld objects\n",
          levels_count + 1, 1L, et.blks, et.objs);
  fprintf(f,
          "   %2d.bucket:                                 %5ld blocks, "
          "%10ld objects\n",
          1, et.blks, et.objs);
  print_blocks(f, excl_bucket, page_size, fullness_sum);

  fprintf(f, "\nTotal number of objects in structure: %ld\n", total_objs);
  fprintf(f, "Total number of objects' duplicates:  %ld (%5.2f%%)\n",
          total_dups, hreport::percent(total_dups, total_objs));
  fprintf(f, "Total number of blocks in structure:  %ld\n", total_blks);
  fprintf(f, "Total number of buckets in structure: %ld\n", total_bckts);
  // Each block weighs the same, however many objects it holds. Six blocks whose fractions add up
  // to 2.625 average 43.75%. An index without blocks prints 0.
  fprintf(f, "Average fullness of blocks: %6.2f%%\n",
          hreport::average_fullness(fullness_sum, total_blks));
  if (deep) {
    fprintf(f, "\n\nSplit functions:\n");
    for (long i = 0; i < levels_count; i++) {
      fprintf(f, "%2ld.level: ", i + 1);
      // A level may have no split function set, so the pointer is tested before the call.
      if (levels[i].func != nullptr)
        levels[i].func->print_details(f);
      else
        fprintf(f, "(none)\n");
    }
    fprintf(f, "\n\nReference objects:\n");
    // The printer of the index's metric (the hooks' copy unless it owns
    // its state).
    const hash_metric& m = metric();
    for (long i = 0; i < ref_objs_count; i++) {
      hash_object* o = ref_objs[i];
      // Empty slots are skipped but keep their number: if the first is unset, the list starts at
      // 2.
      if (o == nullptr) continue;
      if (m.print == nullptr) {
        fprintf(f, "?");
        continue;
      }
      // The prefix is a format that receives the number and a copy mark. The 0 passed as mark
      // prints as a blank, where a bucket dump shows '*' for a coloured copy.
      m.print(m.param, o->get_data(), o->get_data_len(), f, ',',
              "%10ld %c:", i + 1, 0, "\n");
    }
  }
  hreport::close(f);
}

void hash_hash::print_search_stats(FILE* f_out, const char* msg) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Search statistics", msg);
  print_bucket_accesses(f, levels, levels_count, excl_bucket, false, searches);
  fprintf(f,
          "Total distance computations: %10lld (%10lld in split functions)\n",
          distance_computations_search, distance_computations_split_search);
  fprintf(f, "Total accessed file pages:    %9lld\n", acc_blocks_search);
  fprintf(f, "Total read pages from file:   %9lld\n", read_blocks_search);
  hreport::close(f);
}

// These counters are separate from those of the searches, so a search between two reports leaves
// the figures unchanged. With two pivots, ten inserts and one deletion that measure both show 22
// distances.
void hash_hash::print_insdel_stats(FILE* f_out, const char* msg) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Insert/delete statistics", msg);
  fprintf(f,
          "Total distance computations: %10lld (%10lld in split functions)\n",
          distance_computations_insdel, distance_computations_split_insdel);
  fprintf(f, "Total accessed file pages:    %9lld\n", acc_blocks_insdel);
  fprintf(f, "Total read pages from file:   %9lld\n", read_blocks_insdel);
  fprintf(f, "Total written pages to file:  %9lld\n", written_blocks_insdel);
  hreport::close(f);
}

void hash_hash::print_simjoin_stats(FILE* f_out, const char* msg, int deep) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Similarity join statistics (overloading join queries)",
                msg);
  // The bucket lines come from the same access counters that the search report prints.
  // reset_simjoin_stats() does not clear them, so after a reset they can be nonzero while the
  // join's own counts below are zero.
  print_bucket_accesses(f, levels, levels_count, excl_bucket, true, -1);
  // The getter returns the counter's address, hence the dereference. The exclusion bucket is
  // outside `levels`, so it starts the sum.
  long long candidates = *excl_bucket.get_candidate_pairs();
  for (long i = 0; i < levels_count; i++)
    for (unsigned int j = 0; levels[i].buckets != nullptr && j < levels[i].cnt;
         j++)
      candidates += *levels[i].buckets[j].get_candidate_pairs();
  fprintf(f, "Total candidate pairs in windows: %10lld\n", candidates);
  hreport::join_distances(f, simjoin_all_dists, simjoin_window_dists,
                          simjoin_pivot_dists, simjoin_anchor_dists);
  fprintf(f,
          "Total number of page reads from file:                         "
          "%10lld\n",
          simjoin_read_blocks);
  fprintf(f,
          "Total number of windows used:                                 "
          "%10ld\n",
          simjoin_wnd_len.GetNumberOfNodes());
  if (deep) {
    fprintf(f, "List of sizes of individual windows (in objects): ");
    // The node at the front prints without a comma and later ones with a leading comma. With no
    // windows the list stays empty after its label.
    for (auto* n = simjoin_wnd_len.m_front; n != nullptr; n = n->m_next)
      fprintf(f, n == simjoin_wnd_len.m_front ? "%ld" : ",%ld",
              n->m_entry.objs);
    fprintf(f, "\n");
    fprintf(f, "List of sizes of individual windows (in blocks): ");
    for (auto* n = simjoin_wnd_len.m_front; n != nullptr; n = n->m_next)
      fprintf(f, n == simjoin_wnd_len.m_front ? "%ld" : ",%ld",
              n->m_entry.blks);
    fprintf(f, "\n");
  }
  hreport::close(f);
}

// A range join runs as a series of range queries, so the search counters describe it and
// `searches` is the number of queries to divide by. Joining three objects against one pivot costs
// three pivot distances plus those between objects.
void hash_hash::print_simjoin_range_stats(FILE* f_out, const char* msg) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Similarity join statistics (range join queries)", msg);
  print_bucket_accesses(f, levels, levels_count, excl_bucket, true, searches);
  fprintf(f,
          "Total distance computations: %10lld (%10lld in split functions)\n",
          distance_computations_search, distance_computations_split_search);
  fprintf(f, "Total accessed file pages:    %9lld\n", acc_blocks_search);
  // This is the join's own read counter, the one print_simjoin_stats() shows, so
  // reset_simjoin_stats() clears it as well.
  fprintf(f, "Total read pages from file:   %9lld\n", simjoin_read_blocks);
  hreport::close(f);
}

// Level -1 selects the exclusion bucket and ignores `bucket`. `txt_pre` is a format for the
// position within the block and the copy mark, in either order: "%ld%c:" gives "0 :" and "%c%ld "
// gives "*0 ".
rc_t hash_hash::dump_objects(FILE* f, long level, unsigned int bucket,
                             unsigned int delim, const char* txt_pre,
                             const char* txt_post) {
  if (level >= levels_count || level < -1) return heNOTEXIST;
  f = hreport::stream(f);
  // This must come before the bucket check, which would otherwise index `levels` with -1.
  if (level == -1) {
    op o(this);
    excl_bucket.dump_objects(f, delim, txt_pre, txt_post, o.ctx);
    return heOK;
  }
  // The level is known to be in range here, so reading its count is valid. A bucket that exists
  // but is empty passes, prints nothing and returns heOK.
  if (bucket >= levels[level].cnt || levels[level].buckets == nullptr)
    return heNOTEXIST;
  op o(this);
  levels[level].buckets[bucket].dump_objects(f, delim, txt_pre, txt_post,
                                             o.ctx);
  return heOK;
}
