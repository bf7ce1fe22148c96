// hash_bucket: a chain of blocks holding one bucket of the index, ordered by
// the distance to the bucket's sort object within and across blocks, with
// the access counters the index sums into its search statistics.
//
// Invariants:
// - Every block of the chain holds at least one object; a block that
//   becomes empty is dropped at once and its page given back.
// - For consecutive blocks A, B the last sort distance of A is at most the
//   first of B, so the first and last header of a block bound its interval.
// - The bucket owns its blocks; destroying it (or free_data) destroys them
//   but leaves their pages in the data file for the next load.
// - dir holds the chain's blocks in chain order with the sort distances of
//   each block's first and last object, so that insertion, deletion and
//   search find their block by bisection over one array; every change of
//   the chain changes dir with it, and every change of a block's objects
//   refreshes its entry before the operation returns.
#ifndef HBUCKET_H
#define HBUCKET_H

#include <cstdio>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HBlock.h"
#include "HDefs.h"
#include "HJoinTypes.h"
#include "HList1.h"
#include "HObject.h"

class hash_hash_abs;
class hash_query_object;
class hash_join_query_object;

// A distance list of the bucket join and the number of entries appended to
// it since it was last emptied (removals from the front do not lower it).
// `by_obj`, when given, holds for every object with entries in l their number
// and their distance (all entries of one object carry the same distance), so
// that simjoin_find need not walk l; whoever changes l keeps it in step
// (the join_* helpers of hash_bucket do).
struct simjoin_precomp_dists_list {
  typedef std::unordered_map<hash_list1_node<hash_object>*,
                             std::pair<long, T_DISTANCE>>
      lookup;
  hash_list1<simjoin_precomp_dists>* l;
  long len;
  lookup* by_obj = nullptr;
};

class hash_bucket {
 public:
  hash_bucket();
  ~hash_bucket();
  hash_bucket(const hash_bucket&) = delete;
  hash_bucket& operator=(const hash_bucket&) = delete;

  // Destroys every block; the pages stay allocated.
  void free_data();

  void set_sort_obj_id(long id) {
    sort_obj_id = id;
    refresh_ends(0, dir.size());
  }
  long get_sort_obj_id() { return sort_obj_id; }

  // Stores the object in the block its sort distance chooses, shifting
  // boundary objects into the neighbours or splitting a full block when it
  // must. 0; 64 when the object is longer than an empty page can take; 48
  // on page errors; 144 when no block could be chosen.
  rc_t insert_object(hash_object* new_obj);
  // The operations with a context (HContext.h) take the data file, the
  // pivots, the metric and the figures from it; those without make it on
  // entry from orvix and the hooks.
  rc_t insert_object(hash_object* new_obj, const hash_ctx& c);
  // Makes room for new_obj in block `blk` and stores it there or in the new
  // block of a split.
  rc_t split_block(hash_list1_node<hash_block>* blk, T_DISTANCE new_dist,
                   long sort_obj_id, hash_object* new_obj);
  rc_t split_block(hash_list1_node<hash_block>* blk, T_DISTANCE new_dist,
                   long sort_obj_id, hash_object* new_obj, const hash_ctx& c);
  // Removes the stored object equal to obj (at distance 0; with
  // `same_bytes`, with obj's own bytes). 0; 96 when there is none, or the
  // code of the last block tried (48 when its page could not be read).
  rc_t delete_object(hash_object* obj, bool same_bytes = false);
  rc_t delete_object(hash_object* obj, bool same_bytes, const hash_ctx& c);
  // Searches the blocks whose interval meets the query's, updating the
  // access counters. 0 when a distance was computed, 192 when none was; a
  // block's failure (48 when its page cannot be pinned or an object read,
  // 64 when an answer cannot be copied) ends the search with its code, the
  // answer then incomplete. A block is
  // skipped only when its interval proves it beyond the radius with the
  // rounding margin of `tol`; the form without it works the margin out from
  // the query and the index in use.
  rc_t search(hash_query_object* qobj, shpid_t curPage, long curObj);
  rc_t search(hash_query_object* qobj, shpid_t curPage, long curObj,
              const dist_tolerance& tol);
  rc_t search(hash_query_object* qobj, shpid_t curPage, long curObj,
              const dist_tolerance& tol, const hash_ctx& c);
  // The same search, nearest first: the blocks in the order of the lower
  // bound their interval gives on the distance to the query, each searched
  // from the query's sort distance outward (hash_block::search_outward).
  // The same codes and counters.
  rc_t search_outward(hash_query_object* qobj, const dist_tolerance& tol);
  rc_t search_outward(hash_query_object* qobj, const dist_tolerance& tol,
                      const hash_ctx& c);
  // 112 when there is no block, else the last block's code.
  rc_t dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                    const char* txt_post);
  rc_t dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                    const char* txt_post, const hash_ctx& c);

  long get_number_of_blocks() { return blocks.GetNumberOfNodes(); }
  // blk -1: the total; otherwise block number blk (from 0), 0 when there is
  // no such block.
  long get_number_of_objects(long blk);
  long get_number_of_duplicates(long blk);
  // The used fraction of block blk's page, its trailer included; 0 when
  // there is no such block.
  float get_fullness(long blk);
  // The same for pages of `page_size` bytes (the index's data file).
  float get_fullness(long blk, uint64_t page_size);

  void reset_access_values();
  // Adds one operation's work here to the access counters: at once, or,
  // for an operation that gathers its figures (hash_ctx::figures), when it
  // ends.
  void add_work(const hash_op_figures::bucket_work& w, const hash_ctx& c);
  void add_work(const hash_op_figures::bucket_work& w);
  void get_access_values(long long& a, long long& b, long long& c,
                         long long& d);
  long long* get_accessed() { return &accessed; }
  long long* get_accessed_blocks() { return &accessed_blocks; }
  long long* get_dist_comps() { return &dist_comps; }
  long long* get_max_comps() { return &max_comps; }
  // The pairs a join's window put to the filters in this bucket (each
  // either ruled out by the pivots or computed), apart from its blocks.
  long long* get_candidate_pairs() { return &candidate_pairs; }
  void set_accessed_flag() { accessed_flag = 1; }
  void unset_accessed_flag() { accessed_flag = 0; }
  long long get_accessed_flag() { return accessed_flag; }

  // The bucket's record of the index file: sort_obj_id, block count, the
  // block records. load replaces the blocks. 0 or 48.
  rc_t save(FILE* f);
  rc_t load(FILE* f);
  rc_t save(FILE* f, const hash_ctx& c);
  rc_t load(FILE* f, const hash_ctx& c);

  // Similarity joins inside the bucket (HBucketJoin.cpp). simjoin reports
  // every pair of the bucket's objects within qobj's mu whose colour sets
  // are disjoint, the object earlier in the bucket first, and adds to the
  // four counters, the window list and the bucket's access counters.
  // simjoin_range runs one range query per stored object (HBlock.h). Both
  // return 0, or 48 when a page cannot be pinned or an object cannot be
  // read from it: the join then stops there, its answer incomplete. The
  // checks answer 0 (the pair qualifies), 208 (it does not) or 240 (its
  // distance must be computed), and the anchor checks 48 when they cannot
  // read an object; simjoin_find 0 with d set, or 96.
  rc_t simjoin(hash_join_query_object* qobj, long long& all_dists,
               long long& window_dists, long long& pivot_dists,
               long long& anchor_dists,
               hash_list1<t_simjoin_wnd_len>& wnd_len_list);
  rc_t simjoin(hash_join_query_object* qobj, long long& all_dists,
               long long& window_dists, long long& pivot_dists,
               long long& anchor_dists,
               hash_list1<t_simjoin_wnd_len>& wnd_len_list, const hash_ctx& c);
  rc_t simjoin_range(hash_join_query_object* qobj);
  rc_t simjoin_range(hash_join_query_object* qobj, const hash_ctx& c);
  rc_t simjoin_pivot_check(hash_join_query_object* qobj,
                           hash_list1_node<hash_object>* oWcur,
                           hash_list1_node<hash_object>* oWup);
  rc_t simjoin_anchor_check(hash_join_query_object* qobj,
                            hash_list1_node<hash_object>* oWcur,
                            hash_list1_node<hash_object>* oWup,
                            hash_list1_node<hash_object>* oWanchor,
                            hash_list1_node<hash_block>* bWcur,
                            hash_list1_node<hash_block>* bWup,
                            hash_list1_node<hash_block>* bWanchor,
                            simjoin_precomp_dists_list& Lanchor,
                            simjoin_precomp_dists_list& Lup,
                            long long& anchor_dists);
  rc_t simjoin_find(simjoin_precomp_dists_list& L,
                    hash_list1_node<hash_object>* oW, T_DISTANCE& d);
  rc_t index_join_pivot_check(hash_join_query_object* qobj,
                              hash_list1_node<hash_object>* oWcur,
                              hash_list1_node<hash_object>* oWup,
                              hash_bucket** buckets, int curRelation,
                              int upRelation);
  rc_t index_join_anchor_check(
      hash_join_query_object* qobj, hash_list1_node<hash_object>* oWcur,
      hash_list1_node<hash_object>* oWup,
      hash_list1_node<hash_object>* oWanchor,
      hash_list1_node<hash_block>* bWcur, hash_list1_node<hash_block>* bWup,
      hash_list1_node<hash_block>* bWanchor,
      simjoin_precomp_dists_list& Lanchor, simjoin_precomp_dists_list& Lup,
      long long& anchor_dists, hash_bucket** buckets, int curRelation,
      int upRelation, int ancRelation, hash_hash_abs** indices);
  rc_t index_join_anchor_check(
      hash_join_query_object* qobj, hash_list1_node<hash_object>* oWcur,
      hash_list1_node<hash_object>* oWup,
      hash_list1_node<hash_object>* oWanchor,
      hash_list1_node<hash_block>* bWcur, hash_list1_node<hash_block>* bWup,
      hash_list1_node<hash_block>* bWanchor,
      simjoin_precomp_dists_list& Lanchor, simjoin_precomp_dists_list& Lup,
      long long& anchor_dists, int curRelation, int upRelation, int ancRelation,
      hash_hash_abs** indices, const hash_ctx& c,
      hash_op_figures::bucket_work& work);

  // A cursor kept in the bucket. getNextObject walks every object of the
  // bucket, block by block; after the last it returns null and the next
  // call starts again at the first. (The join of two indexes walks on a
  // cursor of its own, so that several may walk one bucket at once.)
  hash_list1_node<hash_object>* getNextObject();
  hash_list1_node<hash_block>* getCurrentBlock() { return curBlock; }
  // Puts a null cursor on the first block / its first object.
  hash_list1_node<hash_block>* initCurrentBlock();
  void returnToMark(hash_list1_node<hash_object>* obj,
                    hash_list1_node<hash_block>* block) {
    curObj = obj;
    curBlock = block;
  }

  // The blocks in distance order, for reading.
  hash_list1_node<hash_block>* first_block() { return blocks.m_front; }

  // Steps shared by the window joins of a bucket and of two indexes.
  //
  // Pins the pages of two blocks, each in the data file of its index, and
  // points both headers at their bytes while it lives. Pages come from disk:
  // one that cannot be pinned, or an object that cannot be loaded from it,
  // leaves status() at 48, and the bytes must not be used then. Its end
  // forgets the bytes and unpins what it pinned.
  //
  // The headers pointed at the bytes are the pair's own (each borrowing its
  // node's table, length and colours), never the nodes of the block's view,
  // which joins on several threads read at once.
  class pinned_pair {
   public:
    // Each header's position is its node's in the block's view; the pages
    // are pinned where the operation `c` reads them (hash_ctx::pin).
    pinned_pair(hash_hash_abs* ix0, hash_list1_node<hash_block>* b0,
                hash_list1_node<hash_object>* o0, hash_hash_abs* ix1,
                hash_list1_node<hash_block>* b1,
                hash_list1_node<hash_object>* o1, const hash_ctx& c);
    ~pinned_pair();
    pinned_pair(const pinned_pair&) = delete;
    pinned_pair& operator=(const pinned_pair&) = delete;
    // 0 when both objects' bytes are at hand, else 48.
    rc_t status() const { return rc; }
    // The header of o0 (i 0) or o1 (i 1) with its bytes, for the answer.
    hash_object& object(int i) { return obj[i]; }
    // The exact distance of the two objects; only when status() is 0.
    T_DISTANCE distance();
    // The same with the operation's metric, counted among its exact
    // figures (the joins count their distances themselves).
    T_DISTANCE distance(const hash_ctx& c);

   private:
    hash_hash_abs* ix[2];
    hash_list1_node<hash_block>* blk[2];
    hash_object obj[2];
    hash_block::page_descr* pg[2];
    rc_t rc;
  };
  // A new empty list with its lookup table / the list and table released.
  static simjoin_precomp_dists_list join_new_list();
  static void join_delete_list(simjoin_precomp_dists_list& L);
  static void join_remember(simjoin_precomp_dists_list& L,
                            hash_list1_node<hash_object>* o, T_DISTANCE d);
  static void join_forget_front(simjoin_precomp_dists_list& L);
  static void join_forget_all(simjoin_precomp_dists_list& L);
  // Exchanges the lists (with their tables) of a and b; the counts stay.
  static void join_exchange_lists(simjoin_precomp_dists_list& a,
                                  simjoin_precomp_dists_list& b);
  // Hands (first, second), with heap copies of both objects' bytes, to the
  // answer.
  static void join_report(hash_join_query_object* qobj, hash_object& first,
                          hash_object& second);
  // Six backspaces and done * 100 / total as "%5.1f%%".
  static void join_progress(long done, long total);
  // Told, while set, of the blocks of the bucket being joined done out of
  // its blocks, inside a bucket, by a join of the hooks' interface that
  // has no observer of its own (the index's joins tell theirs through the
  // operation's context, hash_ctx::block_progress).
  static std::function<void(long done, long total)> join_block_progress;
  // For the checks called from outside a join (simjoin_pivot_check and
  // the like) and for simjoin without a context: the rounding margin (null:
  // worked out from the bucket and the pivots) and whether two copies
  // sharing colour bits met before (null: they did). The index's joins
  // pass theirs in the operation's context (hash_ctx::join_tol, join_met)
  // and leave these alone.
  const dist_tolerance* join_tolerance = nullptr;
  join_placement* join_met = nullptr;
  // True when the pair is to be skipped: its copies met in an earlier
  // bucket.
  bool met_before(hash_object& a, hash_object& b) {
    return met_before(a, b, join_met);
  }
  // The same with the oracle of the operation's join (hash_ctx::join_met).
  static bool met_before(hash_object& a, hash_object& b, join_placement* met) {
    T_COLORS shared = a.get_colors() & b.get_colors();
    if (shared == 0) return false;
    return met == nullptr || met->met_before(a, b, shared);
  }
  // The pivot check of both window joins on the objects' distance tables
  // (cnt entries each): 0 when a pivot proves the pair within mu, 208 when
  // one proves it farther, 240 when none decides; the first pivot that
  // decides wins, acceptance tested first. Inline: it runs for every pair
  // of every window.
  static rc_t pivot_verdict(const hash_object& x, const hash_object& y,
                            long cnt, T_DISTANCE mu,
                            const dist_tolerance& tol) {
    const T_DISTANCE* a = x.precomp_dists;
    const T_DISTANCE* b = y.precomp_dists;
    if (a == nullptr || b == nullptr) return heCHECK;
    for (long i = 0; i < cnt; i++) {
      if (a[i] == UNUSED_DISTANCE || b[i] == UNUSED_DISTANCE) continue;
      if (tol.within(a[i], b[i], mu)) return heOK;
      if (tol.apart(a[i], b[i], mu)) return heERROR;
    }
    return heCHECK;
  }
  // The longest object of the bucket, in bytes (0 when it is empty).
  long longest_object();
  // The margin of a join whose pairs are drawn from these buckets: every
  // pair has a bucket object or a pivot of the index in use on one side.
  static dist_tolerance join_tolerance_of(hash_bucket** buckets, int count);
  // The same for the pivots of `index` under metric m.
  static dist_tolerance join_tolerance_of(hash_bucket** buckets, int count,
                                          hash_hash_abs* index,
                                          const hash_metric& m);
  // The margin of the join running on this bucket, or of a check called
  // outside one (this bucket's objects and the pivots).
  dist_tolerance current_join_tolerance();

 private:
  // A fresh block holding only new_obj; null (with the code in rc) when the
  // object cannot be stored in it.
  hash_list1_node<hash_block>* new_block_with(hash_object* new_obj, rc_t& rc,
                                              const hash_ctx& c);
  // The fallback of a split that finds no cut into two pages: the block at
  // dir[at] keeps the objects no farther than the new one, a new block
  // after it takes the farther ones, and the new object goes between.
  rc_t split_in_three(size_t at, T_DISTANCE new_dist, hash_object* new_obj,
                      const hash_ctx& c);
  // Unlinks and destroys an empty block, giving its page back.
  void drop_block(hash_list1_node<hash_block>* node, const hash_ctx& c);
  hash_list1_node<hash_block>* block_at(long blk);
  struct dir_entry {
    hash_list1_node<hash_block>* blk;
    T_DISTANCE left, right;  // the first and last sort distance
  };
  // Adds a block that a search measured objects of to the access counters.
  void count_searched(hash_block& b, unsigned long long compdists_before,
                      const hash_ctx& c, hash_op_figures::bucket_work& w);
  // dir's position of a block of the chain.
  size_t dir_index(hash_list1_node<hash_block>* blk);
  // Reads the end distances of dir's entries [from, to) again (clipped to
  // dir; an empty block, about to be dropped, is left as it is).
  void refresh_ends(size_t from, size_t to);
  // Links `nb` into the chain right before / after the block at dir's
  // position i, or at the front / end of the chain.
  void link_before(size_t i, hash_list1_node<hash_block>* nb);
  void link_after(size_t i, hash_list1_node<hash_block>* nb);
  // The anchor check of both joins; ix_* name the index whose data file
  // holds the current, upper and anchor object. refresh_all: refresh the
  // three pages before each anchor distance, as the self-join does; else
  // only the two pages involved.
  rc_t anchor_check(hash_join_query_object* qobj,
                    hash_list1_node<hash_object>* oWcur,
                    hash_list1_node<hash_object>* oWup,
                    hash_list1_node<hash_object>* oWanchor,
                    hash_list1_node<hash_block>* bWcur,
                    hash_list1_node<hash_block>* bWup,
                    hash_list1_node<hash_block>* bWanchor,
                    simjoin_precomp_dists_list& Lanchor,
                    simjoin_precomp_dists_list& Lup, long long& anchor_dists,
                    hash_hash_abs* ix_cur, hash_hash_abs* ix_up,
                    hash_hash_abs* ix_anc, bool refresh_all, const hash_ctx& c,
                    hash_op_figures::bucket_work& work);

  list_of_blocks blocks;
  std::vector<dir_entry> dir;
  long sort_obj_id;
  long long accessed;
  long long accessed_blocks;
  long long dist_comps;
  long long max_comps;
  long long candidate_pairs = 0;
  long long accessed_flag;
  hash_list1_node<hash_block>* curBlock;
  hash_list1_node<hash_object>* curObj;
};

#endif  // HBUCKET_H
