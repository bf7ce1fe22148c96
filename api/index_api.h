// index_api: an index as a program that embeds it sees one (the Python
// module): built from objects in memory, changed and queried by call, with
// answers as the stored objects' ids and distances.
//
// Each handle's index owns its metric (index_metric.h): several indexes may
// be open at once in one process, of different types too; one handle is
// used from one thread at a time. Changes are the program's own
// (change_objects: the journal or a new generation, one rename to commit).
// Other writers (the program, other handles) change the index too: every
// call first checks, by one stat of the settings file, whether a commit has
// replaced the settings the handle opened, and opens the index again then,
// so a call answers the index as committed when it began; a change acts on
// the index as committed when it takes the writer lock, and opens it again
// after its commit. Objects are given and returned bare, in the stored form of
// the data type (object_ids.h keeps the ids out of their sight).
#ifndef HASHINDEX_INDEX_API_H
#define HASHINDEX_INDEX_API_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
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
  // The settings of the index as the handle last opened it (refresh()
  // brings them up to date).
  const settings& conf() const { return ix_->conf; }
  // Opens the index again when another writer has committed since the
  // handle opened it (one stat of its settings file); true when it did.
  // Throws index_removed when the index is gone. Every call below begins
  // with it, unless a one_call of the handle is alive.
  bool refresh();
  // One call of a caller that makes several of them (a batch of queries,
  // a conversion by the settings and then a query): the index is checked
  // once, as it begins, and the calls made while it lives answer that
  // view (the handle's own changes still open the index again).
  class one_call {
   public:
    explicit one_call(index_api& api) : api_(api) {
      api_.refresh();
      api_.held_++;
    }
    ~one_call() { api_.held_--; }
    one_call(const one_call&) = delete;
    one_call& operator=(const one_call&) = delete;

   private:
    index_api& api_;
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
  // Every pair within mu, each once, the smaller id first, sorted; the
  // window join when the design makes it complete (mu <= 2*rho, eps >= mu)
  // or `method` says "window", else one range query per object ("range").
  std::vector<id_pair> join(T_DISTANCE mu, const std::string& method = "");
  // The pairs (id here, id in `other`) within mu of two indexes of one
  // design, by the window join, sorted.
  std::vector<id_pair> join_with(index_api& other, T_DISTANCE mu);

  // The design report of the index's design files ("" for a sequential
  // structure or an index without them).
  std::string design_report();
  // What the structure computed and read since the handle opened it (its
  // search and change figures; the journal's distances included).
  struct work {
    unsigned long long distances = 0, pages_read = 0;
  };
  work work_done() const;

 private:
  index_api(std::string name, std::shared_ptr<const app_metric> app)
      : name_(std::move(name)), app_(std::move(app)) {}
  // Opens the index as it is now; the handle keeps its view when that
  // fails.
  void reopen();
  // The answers of a search as ids, in the program's order of printing.
  std::vector<id_answer> answers(std::vector<answer>& found);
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
  std::unique_ptr<open_index> ix_;
  settings_seen seen_;
  int held_ = 0;    // one_call scopes alive
  long size_ = -1;  // of the view, known after the first count
};

}  // namespace hashindex

#endif  // HASHINDEX_INDEX_API_H
