// hash_hash: the multilevel hashed index. Each level's split function names
// one of its separable buckets for an object, or passes the object on when it
// lies within rho of a partition border; what no level takes goes to the
// exclusion bucket. Objects within eps of a level's exclusion zone are also
// stored at the following levels (overloading), with a colour bit per
// earlier level, so that joins find pairs across borders.
//
// Setting up a new index (the index must be orvix while it is used):
//
//   hash_hash* ix = new hash_hash("x.idx", "x.db", 8192, levels, pivots,
//                                 rho, eps);
//   orvix = ix;
//   ix->init_ref_object(i, new hash_object(malloc'ed bytes, len, pivots));
//   ix->init_level(l, f->get_buckets_count(), f, sort_pivot);  // HSplit.h
//   ix->init_level(levels, 0, nullptr, sort_pivot);  // exclusion bucket
//
// or `load()` an index saved before. An index may instead own its state
// (HContext.h): after
//
//   ix->own_state(metric);  // right after construction, or after load()
//
// it never reads the hooks or orvix, nor touches the process's stats_*,
// gist_pagesize or last I/O reason: it measures with its own metric, counts
// into totals(), and its data file keeps its own last_errno(). Its split
// functions are then made with the forms that name the index
// (hash_vpsbinsplit_function(ix, ...)), its join queries with its pivot
// count (hash_join_query_object(mu, count)), and its data file, best, with
// hash_file::open_or_create(name, size, nullptr, &err), which keeps to
// itself from the start and returns null with the reason when it can
// neither open nor create the file. Searches: `search_range` and
// `search_nn` are exact. `search` is the interface's quick entry point: it
// runs `search_range_simple`, which visits only the one bucket per level that
// the query itself hashes to and may MISS answers; call `search_range` for
// every answer within the radius.
//
// Threads: once an index owns its state and its data file is for_reading
// (gist_file::map_for_reading, as the store opens a generation for
// reading), any number of threads may run at once, on one index or on
// several, search, search_range, search_range_simple,
// search_range_sequential, search_nn, search_nn_nearest_first, simjoin,
// simjoin_range and index_join (an index joined by several threads, or with
// an index other threads join): each operation pins pages into slots of its
// own, gathers the figures of the index and its buckets and adds them under
// the index's lock when it ends, and keeps its join's cursors, margins and
// progress to itself. Nothing may change the index meanwhile (inserts and
// deletes take the caller's writer lock), and reset_stats resets figures
// other operations are adding to. verify_placement, the reports, the
// figures' readers and the operations of the hooks' interface stay
// single-threaded, as does everything over a data file read through its
// pool.
#ifndef HHASH_H
#define HHASH_H

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HBucket.h"
#include "HContext.h"
#include "HDefs.h"
#include "HHashAbs.h"
#include "HJoinTypes.h"
#include "HList1.h"

class hash_file;
class hash_split_function;

#define HASH_FLAG_LOADED 0x0001
#define HASH_FLAG_CHANGED 0x0002

class hash_hash : public hash_hash_abs, public hash_state_owner {
 public:
  // The most levels with a split function: a copy of an object records each
  // earlier level it lies in the overlay area of as one bit of its colours.
  // init_level refuses a function at a level past it, load an index file
  // with more.
  static constexpr long kMaxLevels = (long)sizeof(T_COLORS) * 8;

  struct t_hash_level {
    hash_bucket* buckets;  // cnt buckets, or null while not initialised
    unsigned int cnt;
    hash_split_function* func;  // owned; null while not set
  };

  // Opens the data file, or creates it with page size pg_size. When it can
  // do neither, get_db()->isOpen is false and every operation fails (see
  // hash_file::open_or_create). idx_filename may be null (the index then
  // cannot be saved or loaded).
  hash_hash(const char* idx_filename, const char* db_filename,
            unsigned long pg_size, long _levels_cnt, long _ref_objs_cnt,
            T_DISTANCE _rho, T_DISTANCE _eps);
  // The same over a data file the caller has opened or created already
  // (and so could report its failure), which the index then owns.
  hash_hash(const char* idx_filename, hash_file* open_db, long _levels_cnt,
            long _ref_objs_cnt, T_DISTANCE _rho, T_DISTANCE _eps);
  // Saves a loaded index that has changed, then releases everything; the
  // data file's pages stay.
  ~hash_hash() override;

  hash_hash(const hash_hash&) = delete;
  hash_hash& operator=(const hash_hash&) = delete;

  // From this call on the index owns its state (see the top of this file):
  // its metric is a copy of m (m.param stays the caller's and must outlive
  // the index's use of it).
  void own_state(const hash_metric& m) { take_state(m, db); }

  // Writes the index file. The new contents go to a temporary file beside it
  // that replaces the old file only once complete and on disk, so a failed
  // save leaves the previous file as it was. 0; 160 without a file name or
  // when the file cannot be created; 48 when a write fails.
  rc_t save() override;
  // Reads the index file (also the older form without eps). 0; 160 without a
  // file name or when the file cannot be opened; 48 for a short, foreign or
  // inconsistent file. A foreign file changes nothing; after any other 48 the
  // structure is only fit to be destroyed or loaded again, and it no longer
  // counts as loaded, so that its destructor does not save it.
  rc_t load() override;
  rc_t insert_object(hash_object* obj) override;
  // Removes one stored object with all its copies: the one with obj's own
  // bytes when there is one, else the first the exact search finds at
  // distance 0 from obj. Only copies with the bytes of the object removed
  // go, so that an equal object's copies stay with their primary. 0; 96
  // when no stored object is at distance 0; 48 when a page cannot be read
  // or changed.
  rc_t delete_object(hash_object* obj) override;
  // A stored copy that is not where the placement of its bytes puts it: the
  // bucket (level `level`, counted from 0, or the exclusion bucket at
  // get_levels_count()), the bytes and how many copies are wrong there.
  struct placement_fault {
    enum kind_t {
      orphan_copy,        // a copy for joins without its primary
      missing_copy,       // a primary without the copy its levels call for
      stray_copy,         // a copy where its levels place none
      misplaced_primary,  // a primary where its levels do not place it
    } kind;
    long level;
    unsigned long bucket;
    long count;
    std::string bytes;
  };
  // Compares every stored copy (the primary, with no colour, and the
  // coloured copies at later levels) with where insertion places its bytes,
  // identical bytes counted together. Pages that cannot be read are passed
  // by (the page check reports them).
  std::vector<placement_fault> verify_placement();
  // Prints the objects of one bucket; level -1 is the exclusion bucket. 16
  // for a level or bucket that does not exist.
  rc_t dump_objects(FILE* f, long level, unsigned int bucket,
                    unsigned int delim, const char* txt_pre,
                    const char* txt_post) override;
  // The searches return 0 or 192 (no distance computed) when they are
  // complete, and otherwise the code of the first bucket that failed (48:
  // a page that cannot be read or is damaged; the data file's first_fault
  // says which), without searching further: the answer is then partial.
  //
  // The simple search (see the top of this file): it may miss answers.
  rc_t search(hash_range_query_object* qobj, int reset_stats) override;
  // Every stored object within the query's radius. curPage and curObj
  // (0xFFFFFFFF and -1 for none) restrict it to objects stored after that
  // position of the data file.
  rc_t search_range(hash_range_query_object* qobj, int reset_stats,
                    shpid_t curPage, long curObj) override;
  rc_t search_range_simple(hash_range_query_object* qobj,
                           int reset_stats) override;
  // Scans every page of the data file; finds every stored copy.
  rc_t search_range_sequential(hash_range_query_object* qobj,
                               int reset_stats) override;
  // The k stored objects nearest to the query.
  rc_t search_nn(hash_nn_query_object* qobj, int reset_stats) override;
  // The same search visiting each bucket nearest first: its blocks, and
  // each block's objects, from the query's sort distance outward, so that
  // the radius shrinks early and fewer distances are computed (1-NN on
  // clustered vectors: several times fewer). The same answer distances;
  // of objects tied at the k-th distance, the one found first stays, and
  // the order of finding differs from search_nn's.
  rc_t search_nn_nearest_first(hash_nn_query_object* qobj, int reset_stats);
  // The self-join: every pair of stored objects within qobj's mu, each
  // once, the object earlier in its bucket first. The window join meets a
  // pair only inside one bucket, so it finds every pair only when mu <=
  // 2*rho and eps >= mu; simjoin_range (one range query per stored object,
  // the object stored first in the data file first) finds every pair for
  // any settings. On the hooks' interface both print their progress on
  // standard output (an index that owns its state prints nothing) and
  // return 208 when this index is not the index in use (orvix).
  rc_t simjoin(hash_join_query_object* qobj, int reset_stats) override;
  rc_t simjoin_range(hash_join_query_object* qobj, int reset_stats) override;
  // Joins indices[0] with indices[1] (index_count must be 2), two indexes
  // built with the same reference objects and split functions, one of them
  // this index and the index in use; pairs carry the object of indices[0]
  // first. 208 (nothing joined, nothing printed) when the indexes do not
  // fit together that way.
  rc_t index_join(hash_join_query_object* qobj, hash_hash_abs** indices,
                  int index_count, int reset_stats) override;
  // Told after each bucket (group) a join has done: the stored objects of
  // the buckets done so far and of all (for index_join, those of this
  // index, the outer one), for a caller's progress bar. Empty: not told.
  std::function<void(long long done, long long total)> join_progress;
  hash_file* get_db() override { return db; }
  T_DISTANCE get_rho() override { return rho; }
  hash_object* get_ref_object(int idx) override { return ref_objs[idx]; }
  long get_ref_objs_count() override { return ref_objs_count; }
  hash_bucket* get_bucket(long lvl, long bckt) override;
  // Gives level `index` its split function (owned from now on) and
  // _buckets_cnt empty buckets sorted by reference object sort_obj_id; any
  // index >= the number of levels sets the exclusion bucket's sort object.
  // 64 before the levels exist, 144 for a negative index or for fewer buckets
  // than the function can name. A level set up again loses its buckets (and
  // the objects in them) and its function, unless given that same function.
  rc_t init_level(int index, unsigned int _buckets_cnt, hash_split_function* _f,
                  long sort_obj_id) override;
  // Stores reference object `index`; the index takes over the object and its
  // bytes. 64 before the slots exist, 144 outside 0..count-1.
  rc_t init_ref_object(int index, hash_object* _obj) override;
  void print_details(FILE* f_out, const char* msg, int deep) override;
  void print_search_stats(FILE* f_out, const char* msg) override;
  void print_insdel_stats(FILE* f_out, const char* msg) override;
  void print_simjoin_stats(FILE* f_out, const char* msg, int deep) override;
  // The join statistics print_simjoin_stats reports: the four distance
  // counters, the pages read and the number of windows.
  void get_simjoin_stats(long long& all, long long& window, long long& pivot,
                         long long& anchor, long long& read_blocks,
                         long& windows);
  void print_simjoin_range_stats(FILE* f_out, const char* msg) override;
  void reset_search_stats() override;
  void reset_insdel_stats() override;
  void reset_simjoin_stats() override;
  work_figures get_search_figures() override;
  work_figures get_insdel_figures() override;

  // The flags k-NN searches of the hooks' interface leave on the buckets
  // their first pass searched (an index that owns its state keeps that
  // record in the operation and leaves the flags alone).
  void unset_accessed_flags();

  long get_levels_count() { return levels_count; }
  T_DISTANCE get_eps() { return eps; }
  unsigned int get_flags() { return flags; }
  // The level's bucket count and split function (null / 0 when not set).
  unsigned int get_buckets_count(long lvl) { return levels[lvl].cnt; }
  hash_split_function* get_split_function(long lvl) { return levels[lvl].func; }
  hash_bucket* get_excl_bucket() { return &excl_bucket; }

  // A merged walk in key order over the buckets of one bucket group of the
  // join between indexes, one entry per relation (position in `indices`):
  // the relation's pending object (null once delivered or exhausted), the
  // object after it in its block (null at the end of a block), and the
  // block of the most recently loaded object.
  struct bucket_iterator {
    std::vector<hash_list1_node<hash_object>*> next;
    std::vector<hash_list1_node<hash_object>*> objects;
    std::vector<hash_list1_node<hash_block>*> blocks;
  };
  // Joins buckets[0] of indices[0] with buckets[1] of indices[1] and adds to
  // the four counters and the window list.
  rc_t index_join_bucket(hash_join_query_object* qobj, long long& all_dists,
                         long long& window_dists, long long& pivot_dists,
                         long long& anchor_dists,
                         hash_list1<t_simjoin_wnd_len>& wnd_len_list,
                         hash_bucket** buckets, int index_count,
                         hash_hash_abs** indices);
  rc_t index_join_bucket(hash_join_query_object* qobj, long long& all_dists,
                         long long& window_dists, long long& pivot_dists,
                         long long& anchor_dists,
                         hash_list1<t_simjoin_wnd_len>& wnd_len_list,
                         hash_bucket** buckets, int index_count,
                         hash_hash_abs** indices, const hash_ctx& c);
  // The next object of the merged order (the smallest key; the lower
  // relation on equal keys), its relation in *relation_index and in
  // *blks_moved (when given) whether a new block was entered; null with
  // relation 0 when every relation is exhausted.
  // The keys read count in `counts` (the process's figures when null).
  hash_list1_node<hash_object>* getNext(hash_bucket** buckets,
                                        bucket_iterator* iter, int* blks_moved,
                                        int index_count, int* relation_index,
                                        hash_counters* counts = nullptr);

 protected:
  // The frame of an operation of this index (HContext.h).
  struct op : hash_op {
    explicit op(hash_hash* ix, bool via_orvix = true)
        : hash_op(ix->own_, ix, ix->db, ix->ref_objs_count, via_orvix),
          ix_(ix) {}
    ~op() { ix_->add_figures(figures); }
    op(const op&) = delete;
    op& operator=(const op&) = delete;
    hash_hash* ix_;
  };
  // Adds what an operation gathered (hash_op_figures) to the figures of the
  // index and its buckets, under the index's lock.
  void add_figures(const hash_op_figures& f);
  // The join figures of one join, added when it ends.
  void add_join_figures(long long all, long long window, long long pivot,
                        long long anchor, long long read_blocks,
                        hash_list1<t_simjoin_wnd_len>& windows);
  // reset_search_stats / reset_simjoin_stats for an operation's reset_stats,
  // under the index's lock when it owns its state.
  void reset_stats_of_op(bool simjoin_too);
  // The operations within a context: the entry points above make it.
  rc_t search_range_in(const hash_ctx& c, hash_range_query_object* qobj,
                       int reset_stats, shpid_t curPage, long curObj);
  rc_t search_range_simple_in(const hash_ctx& c, hash_range_query_object* qobj,
                              int reset_stats);
  // The range join's queries (hash_ctx::range).
  static rc_t range_of(const hash_ctx& c, hash_range_query_object* q,
                       shpid_t page, long pos);
  // search_nn and search_nn_nearest_first: the same passes over the levels,
  // each bucket searched in chain order or nearest first.
  rc_t knn_search(hash_nn_query_object* qobj, int reset_stats,
                  bool nearest_first);
  // The operation's counters at its start, from which it adds its deltas
  // to the structure's own counters (which read -1 until something was
  // measured).
  struct counter_marks {
    unsigned long long compdists, compdists_split, pages, pages_read,
        pages_written;
    explicit counter_marks(const hash_ctx& c);
  };
  void add_search_deltas(const counter_marks& m, const hash_ctx& c);
  void add_insdel_deltas(const counter_marks& m, const hash_ctx& c);
  // True when level i has its split function and buckets; a level that was
  // never set up holds nothing, and insertions and searches pass it by.
  bool level_ready(long i);
  // The walk of insertion: the levels that take the object, then, unless
  // one of them holds it alone, the exclusion bucket.
  rc_t place(hash_object* obj, const hash_ctx& c);
  // The buckets insertion puts obj into, in order: the first holds its
  // primary copy, the others its coloured copies. `visit` gets the level
  // (levels_count for the exclusion bucket), the bucket's number and the
  // bucket, and ends the walk by returning false.
  void walk_placement(
      hash_object* obj,
      const std::function<bool(long, unsigned long, hash_bucket&)>& visit,
      const hash_ctx& c);
  // Removes the stored object with obj's own bytes and its copies; 96 when
  // the bucket of its primary copy holds none.
  rc_t remove_stored(hash_object* obj, const hash_ctx& c);

  // The window joins' oracle for copies that share colour bits (see
  // HHashJoin.cpp).
  class placement_oracle;
  // The longest stored object and the largest distance of one to a pivot,
  // which the joins' rounding margins need: found by a walk over every
  // header the first time, then kept until the objects change, so that
  // many joins of one index (a sharded index joins each shard with every
  // other) walk it once.
  struct stored_extent {
    long longest = 0;
    T_DISTANCE far = 0;
  };
  stored_extent extent_of_objects();
  // The window self-join and the join of two indexes within a context.
  rc_t simjoin_in(const hash_ctx& c, hash_join_query_object* qobj,
                  int reset_stats);
  rc_t index_join_in(const hash_ctx& c, hash_join_query_object* qobj,
                     hash_hash_abs** indices, int index_count, int reset_stats);
  // The extent (worked out once under extent_mx however many joins ask at
  // once; a change forgets it).
  stored_extent extent;
  bool extent_known = false;
  std::mutex extent_mx;
  // Runs `join` on every bucket of every level, then on the exclusion
  // bucket, showing the share of buckets done on standard output.
  void join_every_bucket(const std::function<void(hash_bucket&)>& join);

  void release_levels();
  void release_ref_objs();
  rc_t write_index(FILE* f, const hash_ctx& c);
  rc_t read_index(FILE* f, const hash_ctx& c);

  t_hash_level* levels;
  long levels_count;
  hash_bucket excl_bucket;
  hash_object** ref_objs;
  long ref_objs_count;
  T_DISTANCE rho;
  T_DISTANCE eps;
  hash_file* db;
  char* index_filename;
  unsigned int flags;

  long long distance_computations_search;
  long long distance_computations_split_search;
  long long acc_blocks_search;
  long long read_blocks_search;
  long long searches = 0;
  long long distance_computations_insdel;
  long long distance_computations_split_insdel;
  long long acc_blocks_insdel;
  long long read_blocks_insdel;
  long long written_blocks_insdel;

  long long simjoin_all_dists;
  long long simjoin_window_dists;
  long long simjoin_pivot_dists;
  long long simjoin_anchor_dists;
  long long simjoin_read_blocks;
  hash_list1<t_simjoin_wnd_len> simjoin_wnd_len;
};

#endif  // HHASH_H
