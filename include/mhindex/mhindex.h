// mhindex: exact similarity search in metric spaces, on disk.
//
// An index holds objects (byte strings) under a metric and answers range
// queries, k-nearest-neighbour queries and similarity joins exactly. It
// lives in files beside its path (PATH.conf and the generations named by
// it) and is changed and committed atomically; every object has an id
// (0, 1, ... in the order of the build, then the next ones as inserted).
//
//   #include <mhindex/mhindex.h>
//   auto ix = mhindex::index::build("vecs",
//   mhindex::metric::builtin("VECTOR_L2", 20),
//                                   vectors,
//                                   mhindex::build_options().for_k(10));
//   for (const mhindex::neighbor& n : ix.knn(query, 10))  // nearest first
//     std::printf("%lld %g\n", (long long)n.id, n.distance);
//
// Each index owns its metric, its files and its counters: several indexes,
// of different metrics, may be open in one process at once. Any number of
// threads may call one index at once: reads (searches, joins, size, ids,
// objects, info) run side by side, each on the index as committed when it
// began; changes (insert, remove) are serialised by the index, and a read
// that begins during one waits for it. A batch of queries, and the range
// join, may also run on several threads of their own (`threads`). Every
// failure is an mhindex::error.
#ifndef MHINDEX_MHINDEX_H
#define MHINDEX_MHINDEX_H

#include <mhindex/engine/HMetric.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mhindex {

// ------------------------------------------------------------------ errors

enum class errc {
  bad_argument = 1,  // a call the index refuses: a wrong object, radius, id,
                     // an object too large for a page
  bad_data = 2,      // files that are not an index, or damaged ones
  io = 3,            // the system refused a read or a write (see sys_errno)
  not_found = 4,     // no index of that name
  removed = 5,       // the index was removed while the handle was open
};

// The one error type of the library: a code, a message that says what
// failed and where (the file and, for a damaged or unreadable page, the
// page), and the system's reason when the system refused.
class error : public std::runtime_error {
 public:
  error(errc code, const std::string& message, std::string file = "",
        long long page = -1, int sys_errno = 0)
      : std::runtime_error(message),
        code_(code),
        file_(std::move(file)),
        page_(page),
        errno_(sys_errno) {}
  errc code() const { return code_; }
  // The file the failure concerns; "" when none does.
  const std::string& file() const { return file_; }
  // The page of that file; -1 when no page is concerned.
  long long page() const { return page_; }
  // The system's errno (ENOSPC, EIO, ...); 0 when the system did not fail.
  int sys_errno() const { return errno_; }

 private:
  errc code_;
  std::string file_;
  long long page_;
  int errno_;
};

// ------------------------------------------------------------------ metric

// A metric: a distance and what the index must know of it. The built-in
// types are ready-made; an application fills `functions` (HMetric.h: a
// distance, optionally its rounding error, a text reader and printer, the
// largest distance) with functions of its own that each receive `param`,
// and declares whether the distance obeys the triangle inequality.
class metric {
 public:
  using functions = hash_metric;

  // One of the built-in types: VECTOR_L2, VECTOR_L1, VECTOR_ANGULAR (float
  // vectors of `dims` components), TEXT, TEXT_LENGTH, URL, DNA.
  static metric builtin(const std::string& type, long dims = 0);
  // An application's metric, named so that an index built with it is
  // opened again only with a metric of that name. `keep` keeps whatever
  // `f.param` points at alive as long as the metric or an index uses it.
  metric(std::string name, const functions& f,
         std::shared_ptr<const void> keep = nullptr);

  // The bound a metric of integer distances declares: no rounding at all.
  static dist_error_bound exact(const void* param, long shorter_len);

  const std::string& name() const { return name_; }
  long dims() const { return dims_; }  // built-in vectors; 0 otherwise
  bool is_builtin() const { return builtin_; }
  const functions& engine() const { return f_; }
  // What keeps the parameter alive (for the library's own use).
  const std::shared_ptr<const void>& keeper() const { return keep_; }
  float operator()(const std::string& a, const std::string& b) const {
    return f_(a.data(), (long)a.size(), b.data(), (long)b.size());
  }

 private:
  metric() = default;
  std::string name_;
  long dims_ = 0;
  bool builtin_ = false;
  functions f_;
  std::shared_ptr<const void> keep_;
};

// The bytes an index stores for a float vector (its components in machine
// order), the form every call takes and gives objects of vector types in.
std::string as_object(const std::vector<float>& v);
std::vector<float> as_vector(const std::string& object);

// ----------------------------------------------------------------- answers

struct neighbor {
  int64_t id;
  float distance;
};

struct pair {
  int64_t first, second;  // first < second in a self-join
  float distance;
};

// ------------------------------------------------------------------ build

// A design given by parts: the reference objects (pivots), each level's
// ball partitions (a pivot and the dm that splits its distances) and the
// widths rho and eps of the zones whose objects go on (see the README's
// "Choosing a design").
struct design {
  struct ball {
    long pivot;
    float dm;
  };
  std::vector<std::string> pivots;
  std::vector<std::vector<ball>> levels;
  float rho = 0, eps = 0;
};

struct build_options {
  // What the automatic design plans for: range queries of about `radius`,
  // k-NN queries for k, joins within mu; by default range queries of about
  // ten answers.
  build_options& for_radius(double r) { return plan("radius", r); }
  build_options& for_k(long k) { return plan("k", (double)k); }
  build_options& for_mu(double mu) { return plan("mu", mu); }
  // Take the design (pivots, partitions, rho, eps) of an existing index
  // instead of designing one.
  build_options& design_of(const std::string& index) {
    design_from = index;
    return *this;
  }
  // Take this design instead of designing one.
  build_options& given(design d) {
    parts = std::move(d);
    has_parts = true;
    return *this;
  }
  // Replace an index of that name (by default a build refuses it).
  build_options& replace(bool on = true) {
    overwrite = on;
    return *this;
  }

  std::string target;  // "", "radius", "k" or "mu"
  double value = 0;
  std::string design_from;
  design parts;
  bool has_parts = false;
  bool overwrite = false;
  bool sequential = false;  // a sequential structure instead of the index
  unsigned long page_size = 8192;
  unsigned int seed = 1;  // of the design's sample

 private:
  build_options& plan(const char* t, double v) {
    target = t;
    value = v;
    return *this;
  }
};

// ------------------------------------------------------------------ index

class index {
 public:
  // Builds an index at `path` of `objects` (ids 0, 1, ... in their order)
  // and opens it.
  static index build(const std::string& path, const metric& m,
                     const std::vector<std::string>& objects,
                     const build_options& o = build_options());
  static index build(const std::string& path, const metric& m,
                     const std::vector<std::vector<float>>& vectors,
                     const build_options& o = build_options());
  // The objects of a file: `format` "text" (the type's text form, one
  // object per line), "fvecs", "bvecs", "ivecs", "npy" or "hdf5"; "" takes
  // it from the file's name (.fvecs, .npy, .h5, ... else text).
  static index build_from_file(const std::string& path, const metric& m,
                               const std::string& data_file,
                               const std::string& format = "",
                               const build_options& o = build_options());
  // Opens an index of a built-in type; one of an application's metric is
  // opened with that metric.
  static index open(const std::string& path);
  static index open(const std::string& path, const metric& m);
  // Removes the index's files (not_found when there is no index there).
  static void remove_files(const std::string& path);

  index(index&&) noexcept;
  index& operator=(index&&) noexcept;
  ~index();

  // The k nearest objects, nearest first (at one distance, by their bytes
  // then their ids); fewer when the index holds fewer.
  std::vector<neighbor> knn(const std::string& query, long k);
  std::vector<neighbor> knn(const std::vector<float>& query, long k);
  // Every object within `radius`, in the same order.
  std::vector<neighbor> range(const std::string& query, float radius);
  std::vector<neighbor> range(const std::vector<float>& query, float radius);
  // Batches: one answer per query, in the queries' order, searched on
  // `threads` threads (0: every core the process may use, by its affinity;
  // 1, the default: the calling thread alone); the answers are those of one
  // thread whatever the count. A bad query fails the whole batch. With more
  // than one thread an application's metric is called from several threads
  // at once (as it is when several threads call the index).
  std::vector<std::vector<neighbor>> knn(
      const std::vector<std::string>& queries, long k, unsigned threads = 1);
  std::vector<std::vector<neighbor>> range(
      const std::vector<std::string>& queries, float radius,
      unsigned threads = 1);
  // Every pair within mu, each once, smaller id first, sorted. `method`
  // "window" (the index's own join, when its design allows it: mu <=
  // 2 rho, eps >= mu) or "range" (one range query per object); "" picks.
  // The range join runs its queries on `threads` threads (as the batches);
  // the window join runs on one thread whatever `threads` says, for now.
  // The pairs are the same at any count.
  std::vector<pair> join(float mu, const std::string& method = "",
                         unsigned threads = 1);
  // The pairs (id here, id in other) within mu of two indexes of one
  // design (one built with build_options::design_of the other).
  std::vector<pair> join(index& other, float mu);

  // Inserts objects and returns their new ids; removes objects by id
  // (bad_argument for an id not stored, and then nothing is removed).
  std::vector<int64_t> insert(const std::vector<std::string>& objects);
  std::vector<int64_t> insert(const std::vector<std::vector<float>>& vectors);
  void remove(const std::vector<int64_t>& ids);
  // Removes one stored object equal to each given one (of equal objects,
  // the one with the largest id); returns how many had none.
  long remove_equal(const std::vector<std::string>& objects);

  long size();
  std::vector<int64_t> ids();
  // The stored objects of `ids`, in that order.
  std::vector<std::string> objects(const std::vector<int64_t>& ids);
  // The index's metric as it is now: another process may have built it
  // again (of another type, too) since it was opened; every call answers
  // the index as committed when it began. The reference stays valid as
  // long as the index is open.
  const metric& get_metric();
  // What the index is, as committed now.
  struct settings {
    std::string type;  // the metric's name
    long dims = 0;
    float rho = 0, eps = 0;
    bool sequential = false;
    long generation = 0;
  };
  settings info();
  const std::string& path() const;
  // The design report (what the automatic design chose and expects).
  std::string report();

  // While a view lives, the calls of this handle made by the thread that
  // made the view answer the index as committed when the view began, with
  // one check of its settings file for all of them (each call checks once
  // otherwise); that thread's own changes through the handle are seen at
  // once. A view is its thread's: made and ended on it, and the calls of
  // other threads do not see it.
  class view {
   public:
    explicit view(index& ix);
    ~view();
    view(const view&) = delete;
    view& operator=(const view&) = delete;

   private:
    std::shared_ptr<void> hold_;
  };

  // The engine's work since the index was opened: distances computed (split
  // functions included) and pages read.
  struct figures {
    unsigned long long distances = 0, pages_read = 0;
  };
  figures work() const;

  struct impl;
  // The implementation, for the library's own bindings.
  impl& internals() { return *p_; }

 private:
  explicit index(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace mhindex

#endif  // MHINDEX_MHINDEX_H
