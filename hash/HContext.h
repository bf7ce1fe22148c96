// hash_ctx: what one operation of an index needs to know, passed down by
// reference from the entry point of the index to the blocks, buckets, split
// functions and joins below it, instead of being looked up in process-wide
// variables: the metric, the data file, the index (its pivots), and where
// the figures go.
//
// An index that owns its state makes the context from its own members and
// counts into a set of the operation's own, added to the index's totals when
// the operation ends. An index of the hooks' interface makes it (hash_frame)
// from the hooks read once on entry, from orvix and from the process's
// counters, so that those move exactly as they always did. Nothing here is
// shared between operations: two searches of one index, or of two indexes,
// each have a context of their own. For an index that owns its state, over
// a data file for_reading, that includes the pages (gist_page_reader) and
// the figures of the index and its buckets (hash_op_figures), so that such
// operations run on many threads at once.
#ifndef HCONTEXT_H
#define HCONTEXT_H

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <cstdio>

#include "HDefs.h"
#include "HMetric.h"
#include "gist_file.h"

class hash_file;
class hash_hash_abs;
class hash_range_query_object;
class hash_bucket;
class dist_tolerance;
class join_placement;

// What one operation of an index that owns its state adds to the figures
// of the index and of the buckets it visits: gathered here as it goes and
// added, under the index's lock, when it ends, so that operations running
// at once never write those figures meanwhile.
struct hash_op_figures {
  // One bucket's share: its accesses, blocks searched, distances computed
  // and the objects those blocks held, and the pairs a join's window put
  // to the filters there.
  struct bucket_work {
    hash_bucket* bucket;
    long long accessed, blocks, dist_comps, max_comps, candidates;
  };
  std::vector<bucket_work> buckets;
  // The index's search figures: searches, distances (split functions
  // included, and of them by split functions), pages pinned and read.
  long long searches = 0, distances = 0, split_distances = 0, pages = 0,
            pages_read = 0;
};

struct hash_ctx {
  const hash_metric* metric = nullptr;
  hash_file* db = nullptr;
  // The index whose pivots and searches the operation uses (for a join of
  // two indexes, the one running it); may be null for a lone block.
  hash_hash_abs* index = nullptr;
  long pivots = 0;  // the index's reference-object count
  // The figures the engine has always counted go here, those of the data
  // file's pages aside.
  hash_counters* counters = nullptr;
  // Where the data file counts its pins and transfers (gist_file::counters):
  // the index's totals for an index that owns its state, the process's
  // figures otherwise. An operation reads its page figures here.
  const hash_counters* file = nullptr;
  // The distances the process's figures never counted (a deletion's
  // comparisons, the page scan's, the joins'): counted here too when it is
  // set, so that an index that owns its state has exact totals; null on the
  // hooks' interface, whose figures stay what they were.
  hash_counters* exact = nullptr;
  // The operation is one of an index that owns its state: it tells its
  // caller by codes alone and writes no message to standard error (the
  // hooks' interface keeps the messages it always printed).
  bool owned = false;
  // The index's exact range search of the objects stored after (page, pos)
  // within this operation, for the range join's queries; null: the index's
  // search_range, an operation of its own.
  rc_t (*range)(const hash_ctx& c, hash_range_query_object* q, shpid_t page,
                long pos) = nullptr;
  // The operation's own pages of db (and, in a join of two indexes, of the
  // other index's data file) while that file is for_reading and the index
  // owns its state: pins go there instead of the file's pool. Null: pins go
  // to the pool, as they always did.
  gist_page_reader* pages = nullptr;
  gist_page_reader* other_pages = nullptr;
  // Where the figures of the index and its buckets go while the operation
  // runs (an index that owns its state); null: straight into them.
  hash_op_figures* figures = nullptr;
  // The join running: its placement oracle and its rounding margin (null
  // outside one), and whom to tell of the blocks of the bucket at hand done
  // out of its blocks (null: nobody).
  join_placement* join_met = nullptr;
  const dist_tolerance* join_tol = nullptr;
  const std::function<void(long done, long total)>* block_progress = nullptr;

  // Pins `page` of file f (db, or another index's data file) where this
  // operation reads it.
  gist_file::page_descr* pin(gist_file* f, shpid_t page) const {
    if (pages != nullptr && pages->reads(f)) return pages->pin(page);
    if (other_pages != nullptr && other_pages->reads(f))
      return other_pages->pin(page);
    return f->pinPage(page);
  }
  // Keeps `page` of f in the pool a while longer (reservePage); nothing for
  // a file this operation reads with pages of its own.
  // keep() for the page of block node `b` (none when null) of index `ix`:
  // a join calls it for each block its windows hold as they move.
  template <class Node, class Index>
  void keep_block(Index* ix, Node* b) const {
    if (b != nullptr) keep(ix->get_db(), b->m_entry.get_fyzPageID());
  }
  // The join's progress on standard output: only on the hooks' interface
  // (an index that owns its state prints nothing).
  void show(const char* text) const {
    if (owned) return;
    printf("%s", text);
    fflush(stdout);
  }
  void keep(gist_file* f, shpid_t page) const {
    if ((pages != nullptr && pages->reads(f)) ||
        (other_pages != nullptr && other_pages->reads(f)))
      return;
    f->reservePage(page);
  }

  T_DISTANCE distance(const void* a, long a_len, const void* b, long b_len,
                      T_DISTANCE threshold = UNUSED_DISTANCE) const {
    return metric->distance(metric->param, a, a_len, b, b_len, threshold);
  }
  // A distance only the exact totals count.
  T_DISTANCE uncounted(const void* a, long a_len, const void* b, long b_len,
                       T_DISTANCE threshold = UNUSED_DISTANCE) const {
    if (exact != nullptr) exact->compdists++;
    return distance(a, a_len, b, b_len, threshold);
  }
};

// The context of the hooks' interface: the hooks copied once, `ix` (orvix
// unless the caller names another index) and the process's counters. Only
// the pointers are read from ix here; its data file and pivot count are
// asked for only when ix is not null.
struct hash_frame {
  hash_hooks hooks;
  hash_metric metric;
  hash_ctx ctx;

  explicit hash_frame(hash_hash_abs* ix);
  hash_frame();  // over orvix
  hash_frame(const hash_frame&) = delete;
  hash_frame& operator=(const hash_frame&) = delete;
};

// What an index owns once own_state is called: its metric (a copy; the
// parameter stays its builder's) and the totals of its figures.
struct hash_owned {
  bool on = false;
  hash_metric metric;
  hash_counters totals;
  // Guards totals and the structure's figures while operations run at once
  // (each adds its own when it ends).
  std::mutex mx;
};

// The frame of one operation of an index, made at its entry point: the
// context, and the figures of the operation, which its end adds to the
// index's totals (the data file counts its pages into those totals itself,
// so that the frame changes nothing shared). An index of the hooks' interface
// reads the hooks once here, and the data file and pivot count of orvix
// (of `self` while orvix is null, or when `via_orvix` is false: the
// structures that never went through orvix), and counts into the process's
// figures.
class hash_op {
 public:
  hash_op(hash_owned& own, hash_hash_abs* self, hash_file* db, long pivots,
          bool via_orvix = true);
  ~hash_op();
  hash_op(const hash_op&) = delete;
  hash_op& operator=(const hash_op&) = delete;

  hash_ctx ctx;
  hash_counters counts;
  // The figures of the structure, gathered while the operation runs (see
  // hash_op_figures; ctx.figures points here for an index that owns its
  // state). The structure's own frame adds them when it ends.
  hash_op_figures figures;

 private:
  hash_owned& own_;
  hash_hooks hooks_;
  hash_metric hooks_metric_;
  // The operation's own pages of a data file that is for_reading.
  std::optional<gist_page_reader> reader_;
};

// The part of an index that owns its state, shared by the structures.
class hash_state_owner {
 public:
  bool owns_state() const { return own_.on; }
  // The metric in use: the index's own once it owns its state; otherwise a
  // metric over a copy of the hooks taken by this call, valid until the next
  // call of metric() on this index.
  const hash_metric& metric() const;
  // The six figures of every operation since own_state or reset_totals,
  // each distance counted once (all zero for an index that does not own
  // its state: its figures are the process's stats_*).
  // Read them while no operation runs.
  const hash_counters& totals() const { return own_.totals; }
  void reset_totals() {
    std::lock_guard<std::mutex> hold(own_.mx);
    own_.totals = hash_counters();
  }

 protected:
  // From now on the index reads and writes no hook, orvix, process figure,
  // gist_pagesize or process-wide reason; its data file keeps its own.
  void take_state(const hash_metric& m, hash_file* db);

  hash_owned own_;
  mutable hash_hooks view_hooks_;
  mutable hash_metric view_metric_;
};

#endif  // HCONTEXT_H
