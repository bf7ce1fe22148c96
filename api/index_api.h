// index_api: an index as a program that embeds it sees one (the Python
// module): built from objects in memory, changed and queried by call, with
// answers as the stored objects' ids and distances.
//
// Each handle's index owns its metric (index_metric.h): several indexes may
// be open at once in one process, of different types too. Changes are the
// program's own (change_objects: the journal or a new generation, one
// rename to commit). Other writers (the program, other handles) change the
// index too: every call first checks, by one stat of the settings file,
// whether a commit has replaced the settings the handle opened, and opens
// the index again then, so a call answers the index as committed when it
// began; a change acts on the index as committed when it takes the writer
// lock, and opens it again after its commit. Objects are given and returned
// bare, in the stored form of the data type (object_ids.h keeps the ids out
// of their sight).
//
// Threads: any number of threads may call one handle at once. The handle
// keeps the index as it last opened it (a snapshot) under a reader-writer
// lock: a read (a search, a join, size, ids, objects) takes the lock shared
// just long enough to check the settings file and take the snapshot, and
// then works on that snapshot, which stays whole for as long as a call uses
// it; a change (insert, deletions) and the opening again of the index take
// the lock exclusively, so changes through one handle are serialised, and a
// read that begins during a change waits for it and answers the index after
// it. A read already running when a change commits answers the index as it
// was before; none ever fails because of a change.
#ifndef HASHINDEX_INDEX_API_H
#define HASHINDEX_INDEX_API_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HHashAbs.h"
#include "index_build.h"
#include "index_search.h"
#include "index_store.h"
#include "journal.h"

namespace hashindex {

// Bad input of a call (an object of the wrong form, an unknown id): the
// index is as it was.
struct bad_input : failure {
  explicit bad_input(const std::string& msg) : failure(kExitUsage, msg) {}
};

// The index was removed (its settings file is gone) since the handle opened
// it; a call raises this until an index of that name is built again.
struct index_removed : failure {
  explicit index_removed(const std::string& msg) : failure(kExitData, msg) {}
};

struct id_answer {
  int64_t id;
  T_DISTANCE dist;
};

struct id_pair {
  int64_t first, second;
  T_DISTANCE dist;
};

struct build_request {
  std::string index;
  std::string type;  // a name of the data-type table
  long dims = 0;     // vector types only
  unsigned long page_size = 8192;
  bool sequential = false;
  // An application's metric instead of `type` (index_metric.h).
  std::shared_ptr<const app_metric> app;
  // The automatic design: "" (the radius of about 10 answers), "radius",
  // "k" or "mu", with its value; or, with `given`, the design of `design`
  // with rho and eps.
  std::string target;
  double value = 0;
  unsigned int seed = 1;
  // A warning on standard error when the design looks poor (the Python
  // module's); the C++ API prints nothing and leaves it to the report.
  bool warn = true;
  bool given = false;
  design_parts design;
  T_DISTANCE rho = 0;
  T_DISTANCE eps = 0;
};

struct index_snapshot;

// Standard output quiet while any of these lives, for the progress the
// design, the build and the joins print there: threads that quiet it at
// once share one quieting (standard output is the process's, and the first
// to end would give it back while the others still print), and the last to
// end gives it back.
class quiet_calls {
 public:
  quiet_calls();
  ~quiet_calls();
  quiet_calls(const quiet_calls&) = delete;
  quiet_calls& operator=(const quiet_calls&) = delete;
};

class index_api {
 public:
  // Opens an index with ids (built by this version, by the program or
  // here); an index without them is refused.
  // An index of an application's metric is opened with it (`app`).
  static std::unique_ptr<index_api> open(
      const std::string& index,
      std::shared_ptr<const app_metric> app = nullptr);
  // Builds the index (ids 0, 1, ... in the order of `objects`) and opens it.
  static std::unique_ptr<index_api> build(
      const build_request& r, const std::vector<std::string>& objects);
  ~index_api();
  index_api(const index_api&) = delete;
  index_api& operator=(const index_api&) = delete;

  const std::string& name() const { return name_; }
  // The settings of the index as the calling thread's view sees it (the
  // one_call it holds), else as the handle last opened it (refresh()
  // brings them up to date). A copy: another thread may open the index
  // again meanwhile.
  settings conf() const;
  // Opens the index again when another writer has committed since the
  // handle opened it (one stat of its settings file); true when it did.
  // Throws index_removed when the index is gone. Every call below begins
  // with it, unless the calling thread holds a one_call of the handle.
  bool refresh();
  // One call of a caller that makes several of them (a batch of queries,
  // a conversion by the settings and then a query): the index is checked
  // once, as it begins, and the calls the same thread makes while it lives
  // answer that view; the changes that thread makes through the handle
  // move its view on to the index they committed. A view belongs to the
  // thread that made it (made and ended there, innermost last), and is
  // that thread's alone: other threads' calls check the settings file as
  // usual and do not see it.
  class one_call {
   public:
    explicit one_call(index_api& api);
    ~one_call();
    one_call(const one_call&) = delete;
    one_call& operator=(const one_call&) = delete;

   private:
    friend class index_api;
    index_api& api_;
    one_call* outer_;   // the thread's view it was made inside, or null
    one_call** views_;  // the list of views of the thread that made it
    std::shared_ptr<index_snapshot> snap_;
  };
  // Throws bad_input when `obj` is not a storable object of the index's
  // type (say which one it is with `what`, e.g. "object 3").
  void check_object(const std::string& obj, const std::string& what) const;
  // The same for an object of `type` with `dims` components (vectors).
  static void check_object_of(const data_type& type, long dims,
                              const std::string& obj, const std::string& what);

  // Objects stored (copies kept for joins counted once).
  long size();
  // Every stored id, ascending.
  std::vector<int64_t> ids();
  // The stored objects of `ids`, in that order; bad_input for an id not
  // stored.
  std::vector<std::string> objects(const std::vector<int64_t>& ids);

  // Inserts the objects; returns their new ids, in order.
  std::vector<int64_t> insert(const std::vector<std::string>& objects);
  // Deletes the objects of `ids` (each once; repeats count once). An id not
  // stored when the change takes the writer lock (never given, or deleted
  // already, here or by another writer) is bad_input, and nothing is
  // deleted then.
  void remove_ids(const std::vector<int64_t>& ids);
  // Deletes one stored object equal to each given one (as the program's
  // delete); returns how many were not found.
  long remove_objects(const std::vector<std::string>& objects);

  // The stored objects within `radius` of `query`, nearest first; at one
  // distance, in the order of their bytes, then of their ids (as the
  // program prints them).
  std::vector<id_answer> range(const std::string& query, T_DISTANCE radius);
  // The k nearest, in the same order (of objects tied at the k-th distance,
  // the search keeps the one it found first).
  std::vector<id_answer> knn(const std::string& query, long k);
  // Batches: one answer per query, in the queries' order, each as the one
  // query's, of one view of the index (one check of the settings file),
  // searched on `threads` threads (0: every core the process may use).
  // Every query is checked first; a bad one fails the batch, as does a
  // query that fails, the first in order, before any answer is given.
  std::vector<std::vector<id_answer>> range(
      const std::vector<std::string>& queries, T_DISTANCE radius,
      unsigned threads);
  std::vector<std::vector<id_answer>> knn(
      const std::vector<std::string>& queries, long k, unsigned threads);
  // Every pair within mu, each once, the smaller id first, sorted; the
  // window join when the design makes it complete (mu <= 2*rho, eps >= mu)
  // or `method` says "window", else one range query per object ("range").
  // The range join runs its queries on `threads` threads (0: every usable
  // core) when that is more than one, with the same pairs; the window join
  // runs on one thread (its walk is the structure's own).
  std::vector<id_pair> join(T_DISTANCE mu, const std::string& method = "",
                            unsigned threads = 1);
  // The pairs (id here, id in `other`) within mu of two indexes of one
  // design, by the window join, sorted.
  std::vector<id_pair> join_with(index_api& other, T_DISTANCE mu);

  // The design report of the index's design files ("" for a sequential
  // structure or an index without them).
  std::string design_report();
  // What the structure computed and read since the handle opened it (its
  // search and change figures; the journal's distances included). The
  // figures of the index as the handle opened it last: opening it again
  // starts them anew.
  struct work {
    unsigned long long distances = 0, pages_read = 0;
  };
  work work_done() const;

 private:
  index_api(std::string name, std::shared_ptr<const app_metric> app)
      : name_(std::move(name)), app_(std::move(app)) {}
  // Opens the index as it is now; the handle keeps its view when that
  // fails. The caller holds mu_ exclusively.
  void reopen();
  // Whether the settings file is still the one the handle opened (one
  // stat); the caller holds mu_. Throws index_removed when it is gone.
  bool unchanged() const;
  // The snapshot a call of this thread works on: its view's, else the
  // handle's after refresh().
  std::shared_ptr<index_snapshot> current();
  // The snapshot the handle holds now (mu_ taken shared).
  std::shared_ptr<index_snapshot> held() const;
  // The calling thread's innermost view of this handle, or null.
  one_call* thread_view() const;
  void check_object_in(const open_index& ix, const std::string& obj,
                       const std::string& what) const;
  std::vector<id_answer> range_in(open_index& ix, const std::string& query,
                                  T_DISTANCE radius);
  std::vector<id_answer> knn_in(open_index& ix, const std::string& query,
                                long k);
  std::vector<id_pair> range_join(open_index& ix, T_DISTANCE mu,
                                  unsigned threads);
  // The answers of a search as ids, in the program's order of printing.
  static std::vector<id_answer> answers(std::vector<answer>& found);
  // The change of insert and the deletions, committed, then the index
  // opened again; `locked` as change_request's.
  change_outcome change(const std::vector<std::string>& objects, bool inserting,
                        bool exact,
                        const std::function<void(open_index&)>& locked = {});

  // What a later stat of the settings file is compared with: the file the
  // view was opened from (or one older), kept open so that its inode
  // cannot be given to a newer settings file while the handle lives.
  struct settings_seen {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
  };

  std::string name_;
  std::shared_ptr<const app_metric> app_;
  // Guards snap_ and seen_: shared to read them, exclusive to replace them
  // (a reopening) and for the whole of a change.
  mutable std::shared_mutex mu_;
  std::shared_ptr<index_snapshot> snap_;
  settings_seen seen_;
};

// The index as a handle opened it once: what the calls of a view work on.
// Searches only read it (the journal's counter is atomic), so any number of
// threads may use one at once; it lives while a call or a view uses it,
// even after the handle has opened the index again.
struct index_snapshot {
  std::unique_ptr<open_index> ix;
  std::atomic<long> size{-1};  // the objects, known after the first count
};

}  // namespace hashindex

#endif  // HASHINDEX_INDEX_API_H
