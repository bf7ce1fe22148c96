// Similarity joins of hash_hash: the self-join by sliding windows over every
// bucket, the self-join by range queries, and the join of two indexes built
// alike, which merges corresponding buckets.
//
// Why the window joins are complete (given mu <= 2*rho and eps >= mu): two
// objects within mu of each other never fall into different buckets of one
// level (a partition puts them apart only when their distances to its
// pivot differ by more than 2*rho), and when one of them is passed on by a
// level, the other lies within rho + mu <= rho + eps of that partition's
// border and is stored at the following levels too. So both meet in the
// first bucket that holds both, and their colour sets are disjoint there;
// copies that met before share the colour bit of that level and are
// skipped. This argument takes the computed distances for exact ones; with
// rounding, a pair whose pivot distances differ by a rounding more than mu
// escapes it at the limits themselves. At eps = mu exactly the overlay
// areas reach that rounding further (HBSplit.cpp); at mu = 2*rho exactly
// such a pair can be split into two buckets of one level and travel on
// with a shared colour bit, which the placement oracle below recognises.
// The filters never lose a pair: their margins are those of HTolerance.h.
// All of this assumes the triangle inequality; a distance that breaks it
// can lose pairs to the filters and the buckets, but never has a pair
// accepted without its distance (HTolerance.h, within()).
//
// Invariants of a bucket-group join (index_join_bucket), relations 0 and 1:
// - The upper iterator delivers every object of both buckets in merged key
//   order; the pairs of an upper object y of relation u are examined against
//   the objects x of the other relation with key(x) <= key(y) whose key is
//   not proved below the window, key(y) - key(x) > mu with the rounding
//   margin of HTolerance.h. The upper bound is key(y) itself: recomputing
//   it as (key(y) - mu) + mu in single precision may land below key(y),
//   losing x of equal key, or above it, examining x twice.
// - Equal keys are ordered relation 0 first, so an equal-key pair is
//   examined only when its relation-1 object is the upper one.
// - markObj[r] is never beyond the first object of relation r not below the
//   window of the current upper object y; the margin grows with key(y), so
//   that object is not below the window of any later y either, and the
//   lower iterator can always be set back to it.
// - The anchor is dropped, with its distances, once its key falls below the
//   window; every distance kept is exact (see HBucketJoin.cpp).
//
// Every join stops at the first bucket (or bucket group) that fails, with
// its code (48: a page that cannot be pinned or read): the pairs of the
// buckets not joined are unknown, so the answer must not pass for complete.
#include <cfloat>
#include <cstdio>
#include <functional>
#include <vector>

#include "HBucket.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"

namespace {

typedef hash_list1_node<hash_object> obj_node;
typedef hash_list1_node<hash_block> blk_node;

inline T_DISTANCE key_of(obj_node* o, hash_bucket* b, hash_counters& c) {
  T_DISTANCE d;
  o->m_entry.get_precomp_dist(b->get_sort_obj_id(), d, c);
  return d;
}


// Reports the pair of a window object of relation cur_relation and the
// upper object, the object of relation 0 first.
void report(hash_join_query_object* qobj, int cur_relation, hash_object& cur,
            hash_object& up) {
  if (cur_relation == 0)
    hash_bucket::join_report(qobj, cur, up);
  else
    hash_bucket::join_report(qobj, up, cur);
}

// The object after (o, b) in bucket k's chain, as hash_bucket::getNextObject
// walks it, on a cursor of the caller's own.
void next_object(hash_bucket* k, obj_node*& o, blk_node*& b) {
  if (b == nullptr) b = k->first_block();
  if (b == nullptr) {
    o = nullptr;
    return;
  }
  o = o == nullptr ? b->m_entry.pointer_to_first() : o->m_next;
  if (o == nullptr) {
    b = b->m_next;
    if (b != nullptr) o = b->m_entry.pointer_to_first();
  }
}

// Runs `join` on every bucket of every level, then on the exclusion bucket,
// showing the share of buckets done on standard output (on the hooks'
// interface); stops at the first bucket whose join fails and returns its
// code, ending the progress line. `join` gets the operation's context with
// the observer of the blocks done.
rc_t join_buckets(hash_hash& ix, const hash_ctx& outer,
                  const std::function<rc_t(hash_bucket&, const hash_ctx&)>& join) {
  long buckets = 1;
  long long objects = ix.get_excl_bucket()->get_number_of_objects(-1),
            objects_done = 0;
  for (long i = 0; i < ix.get_levels_count(); i++)
    if (ix.get_bucket(i, 0) != nullptr) {
      buckets += ix.get_buckets_count(i);
      for (unsigned int j = 0; j < ix.get_buckets_count(i); j++)
        objects += ix.get_bucket(i, (long)j)->get_number_of_objects(-1);
    }

  // Inside a bucket, its share of blocks done counts as that share of its
  // objects. The index's observer is read once, for this operation.
  const std::function<void(long long, long long)>* seen =
      ix.join_progress ? &ix.join_progress : nullptr;
  long long current = 0;
  const std::function<void(long, long)> blocks_done = [&](long b,
                                                          long blocks) {
    if (blocks > 0) (*seen)(objects_done + current * b / blocks, objects);
  };
  hash_ctx c = outer;
  if (seen != nullptr) c.block_progress = &blocks_done;
  auto join_one = [&](hash_bucket& bucket) {
    current = bucket.get_number_of_objects(-1);
    return join(bucket, c);
  };
  c.show(" 0.0%");
  long count = 0;
  for (long i = 0; i < ix.get_levels_count(); i++) {
    if (ix.get_bucket(i, 0) == nullptr) continue;
    for (unsigned int j = 0; j < ix.get_buckets_count(i); j++) {
      rc_t rc = join_one(*ix.get_bucket(i, (long)j));
      if (rc != heOK) {
        c.show("\n");
        return rc;
      }
      count++;
      if (!c.owned) hash_bucket::join_progress(count, buckets);
      objects_done += ix.get_bucket(i, (long)j)->get_number_of_objects(-1);
      if (seen != nullptr) (*seen)(objects_done, objects);
    }
  }
  // The exclusion bucket has no progress update of its own.
  rc_t rc = join_one(*ix.get_excl_bucket());
  if (rc == heOK && seen != nullptr) (*seen)(objects, objects);
  c.show(rc == heOK ? "\b\b\b\b\b\b100.0%\n" : "\n");
  return rc;
}

// The iterator at the start of every bucket of the group.
hash_hash::bucket_iterator start_of(hash_bucket** buckets, int index_count) {
  hash_hash::bucket_iterator it;
  for (int r = 0; r < index_count; r++) {
    blk_node* first = buckets[r]->first_block();
    it.next.push_back(nullptr);
    it.objects.push_back(first != nullptr ? first->m_entry.pointer_to_first()
                                          : nullptr);
    it.blocks.push_back(first);
  }
  return it;
}

}  // namespace

// ------------------------------------------------------------ placement

// Copies that share colour bit j were both stored at level j. Two objects
// within mu <= 2*rho of each other fall into one bucket there, so their pair
// was examined there and is skipped later; that is the colour rule. Only
// rounding breaks it: at mu = 2*rho exactly, a pair whose pivot distances a
// rounding more than 2*rho apart (HTolerance.h) is split into the two
// buckets of a partition, and both copies travel on with bit j, never
// examined. When mu lies that close to 2*rho, the oracle looks at the
// levels of the shared bits and calls it a meeting only where the two had
// one bucket; otherwise a shared bit is a meeting, as always, at no cost.
class hash_hash::placement_oracle : public join_placement {
 public:
  placement_oracle(hash_hash* ix, T_DISTANCE mu, const hash_ctx& c,
                   hash_hash* other = nullptr)
      : ix(ix), mu(mu), c(c), could_split(false) {
    if (!(mu <= 2 * ix->rho)) return;  // no completeness claimed anyway
    long longest = dist_tolerance::longest_pivot(ix);
    T_DISTANCE far = 0;
    for (hash_hash* h : {ix, other})
      if (h != nullptr) {
        const stored_extent e = h->extent_of_objects();
        if (e.longest > longest) longest = e.longest;
        if (e.far > far) far = e.far;
      }
    tol = dist_tolerance::for_length(longest, *c.metric);
    could_split = !tol.exact() && 2 * ix->rho - mu <= tol.slack(far, far, mu);
    if (!could_split) return;
    // The pivots of each level, looked up once: the test below runs for
    // every pair of copies that share a colour bit.
    for (long j = 0; j < ix->levels_count && j < 64; j++) {
      pivots.emplace_back();
      if (!ix->level_ready(j)) continue;
      hash_split_function* f = ix->levels[j].func;
      for (long i = 0; i < f->get_functions_count(); i++)
        pivots.back().push_back(f->get_function(i)->get_point1_idx());
    }
  }
  // Two copies stored in one bucket at a level have, for each of its
  // partitions, pivot distances on one side, so at most 2*rho apart only
  // when apart at all... more than 2*rho apart is what splitting takes. A
  // gap the margin proves wider than mu makes the pair no answer anyway; only
  // a gap within rounding of mu asks the level where each copy went.
  bool met_before(hash_object& a, hash_object& b, T_COLORS shared) override {
    if (!could_split) return true;
    const T_DISTANCE two_rho = 2 * ix->rho;
    for (T_COLORS left = shared; left != 0; left &= left - 1) {
      long j = __builtin_ctzll(left);
      if (j >= (long)pivots.size() || pivots[(size_t)j].empty()) continue;
      bool in_band = false;
      for (long p : pivots[(size_t)j]) {
        T_DISTANCE da = a.precomp_dists[p], db = b.precomp_dists[p];
        if (da == UNUSED_DISTANCE || db == UNUSED_DISTANCE) return true;
        if ((da > db ? da - db : db - da) <= two_rho) continue;
        if (tol.apart(da, db, mu)) return true;
        in_band = true;
      }
      if (!in_band) return true;  // one bucket at level j: they met there
      hash_split_function* f = ix->levels[j].func;
      if (!f->knows(&a, c) || !f->knows(&b, c)) return true;
      unsigned long ea, eb;
      unsigned long ra = f->calc_bucket(&a, &ea, nullptr, ix->rho, ix->eps, c);
      unsigned long rb = f->calc_bucket(&b, &eb, nullptr, ix->rho, ix->eps, c);
      if (ea == 0 && eb == 0 && ra == rb) return true;
    }
    return false;
  }

 private:
  hash_hash* ix;
  T_DISTANCE mu;
  const hash_ctx& c;
  dist_tolerance tol;
  bool could_split;
  std::vector<std::vector<long>> pivots;  // of each level, when could_split
};

hash_hash::stored_extent hash_hash::extent_of_objects() {
  // Joins on several threads may ask at once: one works it out, the others
  // wait for it.
  std::lock_guard<std::mutex> hold(extent_mx);
  if (extent_known) return extent;
  extent = stored_extent();
  // The blocks' rows are read as they are kept (a column per pivot), so
  // that no block has to build its list of header nodes for this.
  auto walk = [&](hash_bucket& b) {
    for (blk_node* k = b.first_block(); k != nullptr; k = k->m_next) {
      const hash_block& blk = k->m_entry;
      const long n = blk.count();
      for (long i = 0; i < n; i++)
        if (blk.len_at(i) > extent.longest) extent.longest = blk.len_at(i);
      if (n == 0) continue;
      for (long r = 0; r < ref_objs_count && r < blk.table_size(); r++) {
        const T_DISTANCE* c = blk.column(r);
        for (long i = 0; i < n; i++)
          if (c[i] > extent.far) extent.far = c[i];
      }
    }
  };
  for (long i = 0; i < levels_count; i++)
    if (levels[i].buckets != nullptr)
      for (unsigned int j = 0; j < levels[i].cnt; j++)
        walk(levels[i].buckets[j]);
  walk(excl_bucket);
  extent_known = true;
  return extent;
}

// ------------------------------------------------------------ self-joins

void hash_hash::join_every_bucket(
    const std::function<void(hash_bucket&)>& join) {
  op o(this);
  join_buckets(*this, o.ctx, [&](hash_bucket& b, const hash_ctx&) {
    join(b);
    return heOK;
  });
}

rc_t hash_hash::simjoin(hash_join_query_object* qobj, int reset_stats) {
  // On the hooks' interface the buckets reach their pages and the pivot
  // count through orvix; an index that owns its state passes its own.
  if (!owns_state() && orvix != this) return heERROR;
  op o(this);
  return simjoin_in(o.ctx, qobj, reset_stats);
}

rc_t hash_hash::simjoin_in(const hash_ctx& c, hash_join_query_object* qobj,
                           int reset_stats) {
  unsigned long long pages_read = c.file->pages_read;
  if (reset_stats) reset_stats_of_op(true);
  placement_oracle met(this, qobj->get_mu(), c);
  hash_ctx joined = c;
  joined.join_met = &met;
  // The join's figures are its own until it ends.
  long long all = 0, window = 0, pivot = 0, anchor = 0;
  hash_list1<t_simjoin_wnd_len> windows;
  rc_t rc = join_buckets(*this, joined,
                         [&](hash_bucket& b, const hash_ctx& bc) {
                           return b.simjoin(qobj, all, window, pivot, anchor,
                                            windows, bc);
                         });
  add_join_figures(all, window, pivot, anchor,
                   (long long)(c.file->pages_read - pages_read), windows);
  return rc;
}

rc_t hash_hash::simjoin_range(hash_join_query_object* qobj, int reset_stats) {
  if (!owns_state() && orvix != this) return heERROR;
  op o(this);
  // The range queries run within this operation when the index owns its
  // state; on the hooks' interface each is a search of orvix, as ever.
  if (owns_state()) o.ctx.range = &hash_hash::range_of;
  const hash_ctx& c = o.ctx;
  unsigned long long pages_read = c.file->pages_read;
  if (reset_stats) reset_stats_of_op(false);
  rc_t rc = join_buckets(*this, c, [&](hash_bucket& b, const hash_ctx& bc) {
    return b.simjoin_range(qobj, bc);
  });
  hash_list1<t_simjoin_wnd_len> none;
  add_join_figures(0, 0, 0, 0, (long long)(c.file->pages_read - pages_read),
                   none);
  return rc;
}

void hash_hash::get_simjoin_stats(long long& all, long long& window,
                                  long long& pivot, long long& anchor,
                                  long long& read_blocks, long& windows) {
  std::lock_guard<std::mutex> hold(own_.mx);
  all = simjoin_all_dists;
  window = simjoin_window_dists;
  pivot = simjoin_pivot_dists;
  anchor = simjoin_anchor_dists;
  read_blocks = simjoin_read_blocks;
  windows = simjoin_wnd_len.GetNumberOfNodes();
}

// ------------------------------------------------------------ two indexes

rc_t hash_hash::index_join(hash_join_query_object* qobj,
                           hash_hash_abs** indices, int index_count,
                           int reset_stats) {
  // Only a pair of multilevel indexes of one design can be joined bucket by
  // bucket; anything else would walk off the other index's levels or read
  // distance tables of another length.
  if (index_count != 2 || indices == nullptr) return heERROR;
  hash_hash* ix[2];
  for (int r = 0; r < 2; r++) {
    ix[r] = dynamic_cast<hash_hash*>(indices[r]);
    if (ix[r] == nullptr || ix[r]->ref_objs_count != ref_objs_count ||
        ix[r]->levels_count < levels_count)
      return heERROR;
    for (long i = 0; i < levels_count; i++)
      if (levels[i].buckets != nullptr &&
          (ix[r]->levels[i].buckets == nullptr ||
           ix[r]->levels[i].cnt < levels[i].cnt))
        return heERROR;
  }
  if (!owns_state() && orvix != indices[0] && orvix != indices[1])
    return heERROR;
  op o(this);
  // The other index's data file counts into this index's figures meanwhile
  // (an index that owns its state touches no figures but its own). A file
  // for_reading is read with pages of the operation's own, counted with
  // this one's; only a file read through its pool is lent this index's
  // figures for the while.
  hash_file* other = ix[0] == this ? ix[1]->db : ix[0]->db;
  std::optional<gist_page_reader> other_pages;
  hash_counters* other_counts = other->counters;
  bool lent = false;
  if (owns_state() && other != db) {
    if (other->for_reading()) {
      other_pages.emplace(*other, o.ctx.pages != nullptr ? o.counts
                                                         : *db->counters);
      o.ctx.other_pages = &*other_pages;
    } else {
      other->counters = db->counters;
      lent = true;
    }
  }
  rc_t rc = index_join_in(o.ctx, qobj, indices, index_count, reset_stats);
  if (lent) other->counters = other_counts;
  return rc;
}

rc_t hash_hash::index_join_in(const hash_ctx& c, hash_join_query_object* qobj,
                              hash_hash_abs** indices, int index_count,
                              int reset_stats) {
  hash_hash* ix[2] = {static_cast<hash_hash*>(indices[0]),
                      static_cast<hash_hash*>(indices[1])};
  hash_bucket** buckets = new hash_bucket*[index_count];
  unsigned long long pages_read = c.file->pages_read;
  if (reset_stats) reset_stats_of_op(true);
  long bucket_count = 0;
  long long outer = ix[0]->excl_bucket.get_number_of_objects(-1),
            outer_done = 0;
  for (long i = 0; i < levels_count; i++)
    if (levels[i].buckets != nullptr) {
      bucket_count += levels[i].cnt;
      for (unsigned int j = 0; j < levels[i].cnt; j++)
        outer += indices[0]->get_bucket(i, j)->get_number_of_objects(-1);
    }
  // Both indexes share the design: the levels of this one place the copies
  // of either.
  placement_oracle met(this, qobj->get_mu(), c, ix[0] == this ? ix[1] : ix[0]);
  const std::function<void(long long, long long)>* seen =
      join_progress ? &join_progress : nullptr;
  long long current = 0;
  const std::function<void(long, long)> blocks_done = [&](long b,
                                                          long blocks) {
    if (blocks > 0) (*seen)(outer_done + current * b / blocks, outer);
  };
  hash_ctx joined = c;
  joined.join_met = &met;
  if (seen != nullptr) joined.block_progress = &blocks_done;
  // The join's figures are its own until it ends.
  long long all = 0, window = 0, pivot = 0, anchor = 0;
  hash_list1<t_simjoin_wnd_len> windows;
  auto join_group = [&] {
    current = buckets[0]->get_number_of_objects(-1);
    // A pair needs an object of each index: a group with an empty bucket
    // has none, and its pages need not be read (indexes cut by region,
    // as shards are, leave most corresponding buckets empty on one side).
    for (int r = 0; r < index_count; r++)
      if (buckets[r]->get_number_of_objects(-1) == 0) return (rc_t)heOK;
    return index_join_bucket(qobj, all, window, pivot, anchor, windows,
                             buckets, index_count, indices, joined);
  };

  c.show(" 0.0%");
  rc_t rc = heOK;
  long count = 0;
  for (long i = 0; i < levels_count && rc == heOK; i++) {
    if (levels[i].buckets == nullptr) continue;
    for (unsigned int j = 0; j < levels[i].cnt && rc == heOK; j++) {
      for (int r = 0; r < index_count; r++)
        buckets[r] = indices[r]->get_bucket(i, j);
      rc = join_group();
      if (rc != heOK) break;
      count++;
      if (!c.owned) hash_bucket::join_progress(count, bucket_count);
      outer_done += buckets[0]->get_number_of_objects(-1);
      if (seen != nullptr) (*seen)(outer_done, outer);
    }
  }
  if (rc == heOK) {
    for (int r = 0; r < index_count; r++) buckets[r] = &ix[r]->excl_bucket;
    rc = join_group();
    if (rc == heOK && seen != nullptr) (*seen)(outer, outer);
  }
  // The progress stops where the join did.
  c.show(rc == heOK ? "\b\b\b\b\b\b100.0%\n" : "\n");
  add_join_figures(all, window, pivot, anchor,
                   (long long)(c.file->pages_read - pages_read), windows);
  delete[] buckets;
  return rc;
}

hash_list1_node<hash_object>* hash_hash::getNext(
    hash_bucket** buckets, bucket_iterator* iter, int* blks_moved,
    int index_count, int* relation_index, hash_counters* counts) {
  hash_counters& keys = counts != nullptr ? *counts : hash_process_counters;
  if (blks_moved != nullptr) *blks_moved = 0;
  for (int i = 0; i < index_count; i++) {
    if (iter->next[i] != nullptr) continue;
    if (iter->objects[i] == nullptr && iter->blocks[i] != nullptr) {
      iter->blocks[i] = iter->blocks[i]->m_next;
      if (iter->blocks[i] != nullptr) {
        if (blks_moved != nullptr) *blks_moved = 1;
        iter->objects[i] = iter->blocks[i]->m_entry.pointer_to_first();
      }
    }
    iter->next[i] = iter->objects[i];
    if (iter->objects[i] != nullptr)
      iter->objects[i] = iter->objects[i]->m_next;
  }
  // Only relations with an object compete, so that no key, however large,
  // loses against an exhausted relation.
  int best = -1;
  T_DISTANCE best_key = FLT_MAX;
  for (int i = 0; i < index_count; i++) {
    if (buckets[i] == nullptr || iter->next[i] == nullptr) continue;
    T_DISTANCE k = key_of(iter->next[i], buckets[i], keys);
    if (best == -1 || k < best_key) {
      best = i;
      best_key = k;
    }
  }
  *relation_index = best == -1 ? 0 : best;
  if (best == -1) return nullptr;
  obj_node* o = iter->next[best];
  iter->next[best] = nullptr;
  return o;
}

rc_t hash_hash::index_join_bucket(hash_join_query_object* qobj,
                                  long long& all_dists, long long& window_dists,
                                  long long& pivot_dists,
                                  long long& anchor_dists,
                                  hash_list1<t_simjoin_wnd_len>& wnd_len_list,
                                  hash_bucket** buckets, int index_count,
                                  hash_hash_abs** indices) {
  op o(this);
  return index_join_bucket(qobj, all_dists, window_dists, pivot_dists,
                           anchor_dists, wnd_len_list, buckets, index_count,
                           indices, o.ctx);
}

rc_t hash_hash::index_join_bucket(hash_join_query_object* qobj,
                                  long long& all_dists, long long& window_dists,
                                  long long& pivot_dists,
                                  long long& anchor_dists,
                                  hash_list1<t_simjoin_wnd_len>& wnd_len_list,
                                  hash_bucket** buckets, int index_count,
                                  hash_hash_abs** indices,
                                  const hash_ctx& outer) {
  HASSERT(index_count == 2, "index_count == 2");
  hash_counters& counts = *outer.counters;
  const T_DISTANCE mu = qobj->get_mu();
  hash_bucket* b0 = buckets[0];
  // The buckets' figures of this group, added when it ends (the anchor
  // checks count their distances to the bucket of the upper object).
  hash_op_figures::bucket_work work[2] = {{buckets[0], 0, 0, 0, 0, 0},
                                          {buckets[1], 0, 0, 0, 0, 0}};
  bucket_iterator low = start_of(buckets, index_count);
  bucket_iterator up = start_of(buckets, index_count);
  long long n0 = buckets[0]->get_number_of_objects(-1);
  long long n1 = buckets[1]->get_number_of_objects(-1);
  all_dists += n0 * n1;

  t_simjoin_wnd_len wnd_len{2, 1};
  int moved = 0;
  int lowRelation = 0, upRelation = 0;
  obj_node* oWlow =
      getNext(buckets, &low, &moved, index_count, &lowRelation, &counts);
  wnd_len.blks += moved;
  if (oWlow == nullptr) return heOK;

  obj_node* markObj[2] = {nullptr, nullptr};
  blk_node* markBlock[2] = {nullptr, nullptr};
  markObj[lowRelation] = oWlow;
  markBlock[lowRelation] = low.blocks[lowRelation];

  obj_node* oWup =
      getNext(buckets, &up, &moved, index_count, &upRelation, &counts);
  wnd_len.blks += moved;
  while (oWup != nullptr && upRelation == lowRelation) {
    oWup = getNext(buckets, &up, &moved, index_count, &upRelation, &counts);
    wnd_len.blks += moved;
  }
  blk_node* bWup = oWup != nullptr ? up.blocks[upRelation] : nullptr;
  if (oWup != nullptr) {
    markObj[upRelation] = oWup;
    markBlock[upRelation] = bWup;
  }
  obj_node* oWanchor = nullptr;
  blk_node* bWanchor = nullptr;
  int ancRelation = 0;
  simjoin_precomp_dists_list Lanchor = hash_bucket::join_new_list();
  simjoin_precomp_dists_list Lup = hash_bucket::join_new_list();
  const dist_tolerance tol = hash_bucket::join_tolerance_of(
      buckets, index_count, outer.index, *outer.metric);
  const long refs = outer.pivots;
  hash_ctx c = outer;
  c.join_tol = &tol;

  c.show(" in bucket:  0.0%");
  long b = 0;
  long blcks =
      buckets[0]->get_number_of_blocks() + buckets[1]->get_number_of_blocks();
  rc_t result = heOK;

  while (oWup != nullptr) {
    int other = upRelation == 0 ? 1 : 0;
    // The lower end must lie in the other relation: set the lower iterator
    // back to that relation's mark and walk to its first object.
    if (lowRelation == upRelation) {
      obj_node* m = markObj[other];
      low.next[other] = m;
      low.objects[other] = m != nullptr ? m->m_next : nullptr;
      low.blocks[other] = m != nullptr ? markBlock[other] : nullptr;
      do
        oWlow =
            getNext(buckets, &low, &moved, index_count, &lowRelation, &counts);
      while (oWlow != nullptr && lowRelation == upRelation);
      if (oWlow == nullptr) lowRelation = other;
      markObj[lowRelation] = oWlow;
      markBlock[lowRelation] =
          oWlow != nullptr ? low.blocks[lowRelation] : nullptr;
    }

    const T_DISTANCE upKey = key_of(oWup, buckets[upRelation], counts);
    T_DISTANCE dWlow = oWlow != nullptr
                           ? key_of(oWlow, buckets[lowRelation], counts)
                           : FLT_MAX;
    // Below the window: keys that prove the object farther than mu from
    // the upper one, rounding included.
    auto below = [&](T_DISTANCE key) { return tol.beyond(upKey, key, mu); };
    while (oWlow != nullptr && below(dWlow)) {
      do
        oWlow =
            getNext(buckets, &low, &moved, index_count, &lowRelation, &counts);
      while (oWlow != nullptr && lowRelation == upRelation);
      if (oWlow == nullptr) lowRelation = other;
      markObj[lowRelation] = oWlow;
      markBlock[lowRelation] =
          oWlow != nullptr ? low.blocks[lowRelation] : nullptr;
      wnd_len.objs--;
      wnd_len.blks -= moved;
      dWlow = oWlow != nullptr ? key_of(oWlow, buckets[lowRelation], counts)
                               : FLT_MAX;
    }

    // An anchor whose key has fallen below the window is too far from every
    // object still to come to decide anything; drop it with its distances.
    if (oWanchor != nullptr &&
        below(key_of(oWanchor, buckets[ancRelation], counts))) {
      oWanchor = nullptr;
      bWanchor = nullptr;
      hash_bucket::join_forget_all(Lanchor);
    }
    if (oWanchor == nullptr) {
      oWanchor = oWup;
      ancRelation = upRelation;
      bWanchor = bWup;
      hash_bucket::join_forget_all(Lanchor);
    }

    const T_DISTANCE dWup = upKey;
    obj_node* oWcur = markObj[lowRelation];
    blk_node* bWcur = markBlock[lowRelation];
    hash_bucket* curBucket = buckets[lowRelation];
    dWlow = oWcur != nullptr ? key_of(oWcur, curBucket, counts) : FLT_MAX;
    if (dWlow <= dWup) wnd_len_list.Append(wnd_len);

    while (oWcur != nullptr && dWlow <= dWup) {
      bool skip = (dWlow == dWup && upRelation < lowRelation) ||
                  hash_bucket::met_before(oWcur->m_entry, oWup->m_entry,
                                          c.join_met);
      if (!skip) {
        window_dists++;
        work[0].candidates++;
        hash_bucket* upBucket = buckets[upRelation];
        rc_t rc = hash_bucket::pivot_verdict(oWcur->m_entry, oWup->m_entry,
                                             refs, mu, tol);
        if (rc == heCHECK) {
          pivot_dists++;
          rc = upBucket->index_join_anchor_check(
              qobj, oWcur, oWup, oWanchor, bWcur, bWup, bWanchor, Lanchor, Lup,
              anchor_dists, lowRelation, upRelation, ancRelation, indices, c,
              work[upRelation]);
        }
        hash_hash_abs* ixCur = indices[lowRelation];
        hash_hash_abs* ixUp = indices[upRelation];
        if (rc == heCHECK) {
          anchor_dists++;
          work[0].dist_comps++;
          c.keep_block(ixCur, bWcur);
          c.keep_block(ixUp, bWup);
          hash_bucket::pinned_pair pair(ixCur, bWcur, oWcur, ixUp, bWup, oWup,
                                        c);
          rc = pair.status();
          if (rc == heOK) {
            T_DISTANCE d = pair.distance(c);
            hash_bucket::join_remember(Lup, oWcur, d);
            if (oWup == oWanchor)
              hash_bucket::join_remember(Lanchor, oWcur, d);
            else if (oWcur == oWanchor)
              hash_bucket::join_remember(Lanchor, oWup, d);
            if (d <= mu)
              report(qobj, lowRelation, pair.object(0), pair.object(1));
          }
        } else if (rc == heOK) {
          c.keep_block(ixCur, bWcur);
          c.keep_block(ixUp, bWup);
          hash_bucket::pinned_pair pair(ixCur, bWcur, oWcur, ixUp, bWup, oWup,
                                        c);
          rc = pair.status();
          if (rc == heOK)
            report(qobj, lowRelation, pair.object(0), pair.object(1));
        }
        if (rc == heFILEERROR) {
          result = rc;
          break;
        }
      }
      next_object(curBucket, oWcur, bWcur);
      dWlow = oWcur != nullptr ? key_of(oWcur, curBucket, counts) : FLT_MAX;
    }
    if (result != heOK) break;

    if (Lup.len > Lanchor.len && oWanchor != oWup) {
      oWanchor = oWup;
      ancRelation = upRelation;
      bWanchor = bWup;
      hash_bucket::join_exchange_lists(Lanchor, Lup);
      Lanchor.len = Lup.len;
    }

    oWup = getNext(buckets, &up, &moved, index_count, &upRelation, &counts);
    bWup = oWup != nullptr ? up.blocks[upRelation] : nullptr;
    wnd_len.objs++;
    wnd_len.blks += moved;
    if (moved) {
      b++;
      if (!c.owned) hash_bucket::join_progress(b, blcks);
      if (c.block_progress != nullptr)
        (*c.block_progress)(b, blcks);
      else if (!c.owned && hash_bucket::join_block_progress)
        hash_bucket::join_block_progress(b, blcks);
    }
    hash_bucket::join_forget_all(Lup);
  }

  hash_bucket::join_delete_list(Lanchor);
  hash_bucket::join_delete_list(Lup);
  c.show("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
  work[0].max_comps += n0 * n1;
  // The window passes every object of both buckets: where it put a pair to
  // the filters, each block of this index's bucket (whose figures these
  // are) has been read, once.
  if (work[0].candidates != 0) work[0].blocks += b0->get_number_of_blocks();
  if (work[0].blocks != 0) work[0].accessed++;
  b0->add_work(work[0], c);
  buckets[1]->add_work(work[1], c);
  return result;
}
