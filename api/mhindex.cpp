// The installed API (include/mhindex/mhindex.h) over the index by call
// (index_api.h): each call translates the library's failures into the one
// error type, with the file, page and system reason they carry.
#include <mhindex/mhindex.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "HBSplit.h"
#include "HHash.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "data_types.h"
#include "index_api.h"
#include "index_build.h"
#include "index_store.h"
#include "object_ids.h"
#include "quiet_stdout.h"
#include "user.h"

namespace mhindex {

namespace {

errc code_of(const hashindex::failure& f) {
  if (dynamic_cast<const hashindex::index_removed*>(&f) != nullptr)
    return errc::removed;
  if (dynamic_cast<const hashindex::bad_input*>(&f) != nullptr ||
      dynamic_cast<const hashindex::refused_value*>(&f) != nullptr)
    return errc::bad_argument;
  if (f.status == hashindex::kExitUsage) return errc::bad_argument;
  // No settings file: no index of that name.
  if (f.sys_errno == ENOENT && f.file.size() > 5 &&
      f.file.compare(f.file.size() - 5, 5, ".conf") == 0)
    return errc::not_found;
  if (f.sys_errno != 0) return errc::io;
  return errc::bad_data;
}

// Runs `call`, giving every failure of the library as an mhindex::error.
template <typename F>
auto guarded(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const error&) {
    throw;
  } catch (const hashindex::failure& f) {
    throw error(code_of(f), f.what(), f.file, f.page, f.sys_errno);
  } catch (const std::bad_alloc&) {
    throw error(errc::io, "out of memory", "", -1, ENOMEM);
  } catch (const std::invalid_argument& e) {
    // A data type's own refusal of an object (a letter no sequence has).
    throw error(errc::bad_argument, e.what());
  }
}

std::vector<neighbor> neighbors(const std::vector<hashindex::id_answer>& a) {
  std::vector<neighbor> out;
  out.reserve(a.size());
  for (const hashindex::id_answer& x : a) out.push_back({x.id, x.dist});
  return out;
}

std::vector<pair> pairs(const std::vector<hashindex::id_pair>& p) {
  std::vector<pair> out;
  out.reserve(p.size());
  for (const hashindex::id_pair& x : p)
    out.push_back({x.first, x.second, x.dist});
  return out;
}

std::vector<std::string> as_objects(const std::vector<std::vector<float>>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const std::vector<float>& x : v) out.push_back(as_object(x));
  return out;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The format of a data file as its name tells it.
std::string format_of(const std::string& path) {
  for (const char* f : {"fvecs", "bvecs", "ivecs", "npy"})
    if (ends_with(path, (std::string(".") + f).c_str())) return f;
  if (ends_with(path, ".h5") || ends_with(path, ".hdf5")) return "hdf5";
  return "text";
}

void require_builtin(const metric& m, const char* what) {
  if (!m.is_builtin())
    throw error(errc::bad_argument, "metric " + m.name() + ": " + what +
                                        " needs a built-in type's text form");
}

// An application's metric as the store keeps it; null for a built-in type.
std::shared_ptr<const hashindex::app_metric> app_of(const metric& m) {
  if (m.is_builtin()) return nullptr;
  auto a = std::make_shared<hashindex::app_metric>();
  a->name = m.name();
  a->functions = m.engine();
  a->keep = m.keeper();
  return a;
}

// The design of the index at `path` (opened with `m`'s metric), as its
// structure holds it: its pivots, each level's ball partitions, rho, eps.
void take_design(const std::string& path, const metric& m,
                 hashindex::build_request& r) {
  std::unique_ptr<hashindex::open_index> ix =
      hashindex::open_existing(path, app_of(m));
  if (ix->conf.sequential)
    throw error(errc::bad_argument,
                path + ": a sequential structure has no design to take");
  hash_hash* h = static_cast<hash_hash*>(ix->structure.get());
  long trailer = ix->conf.ids ? hashindex::kIdBytes : 0;
  for (long i = 0; i < h->get_ref_objs_count(); i++) {
    hash_object* o = h->get_ref_object((int)i);
    r.design.refs.emplace_back((const char*)o->get_data(),
                               (size_t)(o->get_data_len() - trailer));
  }
  for (long l = 0; l < h->get_levels_count(); l++) {
    hash_split_function* f = h->get_split_function(l);
    std::vector<hashindex::ball_record> level;
    for (long k = 0; f != nullptr && k < f->get_functions_count(); k++) {
      hash_binsplit_function* b = f->get_function(k);
      level.push_back({b->get_point1_idx(), b->get_dm()});
    }
    r.design.levels.push_back(level);
  }
  r.given = true;
  r.rho = ix->conf.rho;
  r.eps = ix->conf.eps;
}

hashindex::build_request request_of(const std::string& path, const metric& m,
                                    const build_options& o) {
  hashindex::build_request r;
  r.app = app_of(m);
  r.index = path;
  r.type = m.name();
  r.dims = m.dims();
  r.page_size = o.page_size;
  r.sequential = o.sequential;
  r.target = o.target;
  r.value = o.value;
  r.seed = o.seed;
  r.warn = false;  // a library prints nothing; report() has the figures
  return r;
}

// The text types store a text with its closing zero byte; the API takes and
// gives texts without it (a text holds no zero byte of its own, so one at
// the end can only be that one, and is taken as given).
bool is_text(const metric& m) {
  const data_type* t =
      m.is_builtin() ? find_data_type(m.name().c_str()) : nullptr;
  return t != nullptr && !t->is_vector && t->dist != dist_func_url_sets;
}

std::string with_closing_zero(const std::string& o) {
  if (!o.empty() && o.back() == '\0') return o;
  return o + '\0';
}

std::string stored_form(const metric& m, const std::string& o) {
  return is_text(m) ? with_closing_zero(o) : o;
}

std::vector<std::string> stored_forms(const metric& m,
                                      const std::vector<std::string>& v) {
  if (!is_text(m)) return v;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const std::string& o : v) out.push_back(with_closing_zero(o));
  return out;
}

// not_found when there is no settings file at the path.
void require_index(const std::string& path) {
  std::string conf = hashindex::conf_path(path);
  if (access(conf.c_str(), F_OK) != 0 && errno == ENOENT)
    throw error(errc::not_found,
                conf + ": no index of that name (" + strerror(ENOENT) + ")",
                conf, -1, ENOENT);
}

// A build that replaces an index removes the old one first.
void remove_files_if_there(const std::string& path) {
  if (hashindex::is_settings_file(hashindex::conf_path(path)))
    hashindex::remove_index(path);
}

}  // namespace

// ------------------------------------------------------------------ metric

metric metric::builtin(const std::string& type, long dims) {
  const data_type* t = find_data_type(type.c_str());
  if (t == nullptr)
    throw error(errc::bad_argument, "unknown data type \"" + type +
                                        "\" (VECTOR_L2, VECTOR_L1, "
                                        "VECTOR_ANGULAR, TEXT, TEXT_LENGTH, "
                                        "URL or DNA)");
  if (t->is_vector && dims < 1)
    throw error(errc::bad_argument, std::string(t->name) +
                                        " needs a vector length of at least "
                                        "1, found " +
                                        std::to_string(dims));
  metric m;
  m.name_ = t->name;
  m.dims_ = t->is_vector ? dims : 0;
  m.builtin_ = true;
  m.f_.triangle_inequality = t->metric;
  return m;
}

metric::metric(std::string name, const functions& f,
               std::shared_ptr<const void> keep)
    : name_(std::move(name)), f_(f), keep_(std::move(keep)) {
  if (f_.distance == nullptr)
    throw error(errc::bad_argument, "metric " + name_ + ": no distance");
  if (find_data_type(name_.c_str()) != nullptr)
    throw error(errc::bad_argument, "metric " + name_ +
                                        ": the name of a built-in type; name "
                                        "an application's metric otherwise");
}

dist_error_bound metric::exact(const void*, long) { return {0, 0}; }

std::string as_object(const std::vector<float>& v) {
  return std::string((const char*)v.data(), v.size() * sizeof(float));
}

std::vector<float> as_vector(const std::string& object) {
  std::vector<float> v(object.size() / sizeof(float));
  memcpy(v.data(), object.data(), v.size() * sizeof(float));
  return v;
}

// ------------------------------------------------------------------ index

// The handle (index_api) lets threads read side by side and serialises the
// changes; what is the API's own here is the metric, which follows the
// index as committed and is given out by reference (get_metric).
struct index::impl {
  impl(std::unique_ptr<hashindex::index_api> a, const metric& first)
      : api(std::move(a)), m(std::make_shared<const metric>(first)) {}

  std::unique_ptr<hashindex::index_api> api;

  // The metric of a built-in type follows the index as committed (as the
  // calling thread's view sees it): a build by another process may have
  // made it another type. The metrics replaced stay alive with the handle,
  // so that a reference get_metric gave another thread stays valid.
  std::shared_ptr<const metric> follow_settings() {
    std::lock_guard<std::mutex> l(mu);
    if (!m->is_builtin()) return m;
    hashindex::settings c = api->conf();
    if (c.type != m->name() || c.dims != m->dims()) {
      retired.push_back(m);
      m = std::make_shared<const metric>(metric::builtin(c.type, c.dims));
    }
    return m;
  }
  std::shared_ptr<const metric> metric_now() {
    std::lock_guard<std::mutex> l(mu);
    return m;
  }

 private:
  std::mutex mu;
  std::shared_ptr<const metric> m;
  std::vector<std::shared_ptr<const metric>> retired;
};

namespace {

// One call of the API: the index checked once as it begins (one stat of its
// settings file, a batch of queries too), and answered as it was then. It
// is the calling thread's: other threads' calls are not held by it.
class call_view {
 public:
  explicit call_view(index::impl& p) : view_(*p.api), m_(p.follow_settings()) {}
  const metric& m() const { return *m_; }

 private:
  hashindex::index_api::one_call view_;
  std::shared_ptr<const metric> m_;
};

}  // namespace

index::index(std::unique_ptr<impl> p) : p_(std::move(p)) {}
index::index(index&&) noexcept = default;
index& index::operator=(index&&) noexcept = default;
index::~index() = default;

index index::build(const std::string& path, const metric& m,
                   const std::vector<std::string>& objects,
                   const build_options& o) {
  return guarded([&] {
    hashindex::build_request r = request_of(path, m, o);
    if (!o.design_from.empty() && o.has_parts)
      throw error(errc::bad_argument,
                  "give a design or the index to take one from, not both");
    if (!o.design_from.empty()) take_design(o.design_from, m, r);
    if (o.has_parts) {
      r.given = true;
      r.design.refs = stored_forms(m, o.parts.pivots);
      for (const std::vector<design::ball>& level : o.parts.levels) {
        std::vector<hashindex::ball_record> recs;
        for (const design::ball& b : level) recs.push_back({b.pivot, b.dm});
        r.design.levels.push_back(recs);
      }
      r.rho = o.parts.rho;
      r.eps = o.parts.eps;
    }
    if (o.overwrite) remove_files_if_there(path);
    return index(std::unique_ptr<impl>(
        new impl(hashindex::index_api::build(r, stored_forms(m, objects)), m)));
  });
}

index index::build(const std::string& path, const metric& m,
                   const std::vector<std::vector<float>>& vectors,
                   const build_options& o) {
  return build(path, m, as_objects(vectors), o);
}

index index::build_from_file(const std::string& path, const metric& m,
                             const std::string& data_file,
                             const std::string& format,
                             const build_options& o) {
  return guarded([&] {
    require_builtin(m, "a build from a file");
    hashindex::build_options bo;
    bo.index = path;
    bo.type = m.name();
    bo.dims = m.dims();
    bo.data = data_file;
    bo.format = format.empty() ? format_of(data_file) : format;
    bo.page_size = o.page_size;
    bo.sequential = o.sequential;
    bo.seed = o.seed;
    bo.quiet = true;
    bo.warn = false;
    bo.force = o.overwrite;
    if (!o.design_from.empty()) {
      bo.design = o.design_from;
    } else if (!o.sequential) {
      bo.automatic = true;
      bo.auto_target = o.target.empty() ? "auto" : o.target;
      bo.auto_value = o.value;
    }
    {
      // The design and the build show their progress on standard output.
      hashindex::quiet_calls quiet;
      hashindex::build(bo);
    }
    return open(path, m);
  });
}

index index::open(const std::string& path) {
  return guarded([&] {
    std::unique_ptr<hashindex::index_api> api =
        hashindex::index_api::open(path);
    metric m = metric::builtin(api->conf().type, api->conf().dims);
    return index(std::unique_ptr<impl>(new impl(std::move(api), m)));
  });
}

index index::open(const std::string& path, const metric& m) {
  if (m.is_builtin()) {
    index ix = open(path);
    std::shared_ptr<const metric> has = ix.p_->metric_now();
    if (has->name() != m.name() || has->dims() != m.dims())
      throw error(
          errc::bad_argument,
          path + ": an index of " + has->name() +
              (has->dims() ? "/" + std::to_string(has->dims())
                           : std::string()) +
              ", opened with the metric " + m.name() +
              (m.dims() ? "/" + std::to_string(m.dims()) : std::string()));
    return ix;
  }
  return guarded([&] {
    std::unique_ptr<hashindex::index_api> api =
        hashindex::index_api::open(path, app_of(m));
    return index(std::unique_ptr<impl>(new impl(std::move(api), m)));
  });
}

void index::remove_files(const std::string& path) {
  guarded([&] {
    require_index(path);
    hashindex::remove_index(path);
  });
}

std::vector<neighbor> index::knn(const std::string& query, long k) {
  return guarded([&] {
    call_view view(*p_);
    return neighbors(p_->api->knn(stored_form(view.m(), query), k));
  });
}
std::vector<neighbor> index::knn(const std::vector<float>& query, long k) {
  return knn(as_object(query), k);
}
std::vector<neighbor> index::range(const std::string& query, float radius) {
  return guarded([&] {
    call_view view(*p_);
    return neighbors(p_->api->range(stored_form(view.m(), query), radius));
  });
}
std::vector<neighbor> index::range(const std::vector<float>& query,
                                   float radius) {
  return range(as_object(query), radius);
}

namespace {

std::vector<std::vector<neighbor>> all_neighbors(
    const std::vector<std::vector<hashindex::id_answer>>& a) {
  std::vector<std::vector<neighbor>> out;
  out.reserve(a.size());
  for (const auto& x : a) out.push_back(neighbors(x));
  return out;
}

}  // namespace

std::vector<std::vector<neighbor>> index::knn(
    const std::vector<std::string>& queries, long k, unsigned threads) {
  return guarded([&] {
    call_view view(*p_);
    return all_neighbors(
        p_->api->knn(stored_forms(view.m(), queries), k, threads));
  });
}

std::vector<std::vector<neighbor>> index::range(
    const std::vector<std::string>& queries, float radius, unsigned threads) {
  return guarded([&] {
    call_view view(*p_);
    return all_neighbors(
        p_->api->range(stored_forms(view.m(), queries), radius, threads));
  });
}

std::vector<pair> index::join(float mu, const std::string& method,
                              unsigned threads) {
  return guarded([&] { return pairs(p_->api->join(mu, method, threads)); });
}

std::vector<pair> index::join(index& other, float mu) {
  return guarded([&] { return pairs(p_->api->join_with(*other.p_->api, mu)); });
}

std::vector<int64_t> index::insert(const std::vector<std::string>& objects) {
  return guarded([&] {
    call_view view(*p_);
    return p_->api->insert(stored_forms(view.m(), objects));
  });
}
std::vector<int64_t> index::insert(
    const std::vector<std::vector<float>>& vectors) {
  return insert(as_objects(vectors));
}

void index::remove(const std::vector<int64_t>& ids) {
  guarded([&] { p_->api->remove_ids(ids); });
}

long index::remove_equal(const std::vector<std::string>& objects) {
  return guarded([&] {
    call_view view(*p_);
    return p_->api->remove_objects(stored_forms(view.m(), objects));
  });
}

long index::size() {
  return guarded([&] { return p_->api->size(); });
}
std::vector<int64_t> index::ids() {
  return guarded([&] { return p_->api->ids(); });
}
std::vector<std::string> index::objects(const std::vector<int64_t>& ids) {
  return guarded([&] {
    call_view view(*p_);
    std::vector<std::string> out = p_->api->objects(ids);
    if (is_text(view.m()))
      for (std::string& o : out)
        if (!o.empty()) o.pop_back();
    return out;
  });
}
const metric& index::get_metric() {
  return guarded([&]() -> const metric& {
    call_view view(*p_);
    return view.m();  // kept alive by the handle (impl::follow_settings)
  });
}

index::view::view(index& ix)
    : hold_(guarded([&] {
        auto v = std::make_shared<call_view>(*ix.p_);
        return std::shared_ptr<void>(v);
      })) {}

index::view::~view() = default;

index::settings index::info() {
  return guarded([&] {
    call_view view(*p_);
    hashindex::settings c = p_->api->conf();
    settings out;
    out.type = c.type;
    out.dims = c.dims;
    out.rho = c.rho;
    out.eps = c.eps;
    out.sequential = c.sequential;
    out.generation = c.generation;
    return out;
  });
}
const std::string& index::path() const { return p_->api->name(); }

std::string index::report() {
  return guarded([&] { return p_->api->design_report(); });
}

index::figures index::work() const {
  figures f;
  hashindex::index_api::work w = p_->api->work_done();
  f.distances = w.distances;
  f.pages_read = w.pages_read;
  return f;
}

}  // namespace mhindex
