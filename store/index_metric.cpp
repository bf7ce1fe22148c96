// The metric of an open index and its wrapper for the id trailer.
#include "index_metric.h"

#include <cctype>
#include <cfloat>

#include "HTolerance.h"
#include "data_types.h"
#include "index_store.h"
#include "object_ids.h"

namespace hashindex {

// Shared by the copies of an index_metric. When the index has ids, the parameter of `stored` is
// this object's own address, so it must stay where it was built and outlive every use of that
// metric. `bare` sees objects without the trailer, and wrap() derives `stored` from it.
struct index_metric::state {
  std::string name;
  long dims = 0;
  const data_type* type = nullptr;
  std::optional<type_metric> builtin;  // keeps the type's parameter
  app_metric app;                      // an application's
  hash_metric bare;
  hash_metric stored;
  bool ids = false;
  mutable bool by_id = false;
};

namespace {

const index_metric::state& st(const void* param) {
  return *static_cast<const index_metric::state*>(param);
}

T_DISTANCE distance_without_ids(const void* param, const void* a, long a_len,
                                const void* b, long b_len,
                                T_DISTANCE threshold) {
  const index_metric::state& s = st(param);
  T_DISTANCE d = s.bare.distance(s.bare.param, a, bare_length(a_len), b,
                                 bare_length(b_len), threshold);
  // With by_id on, equal objects with different ids are moved just off 0, so a search of radius 0
  // passes them over. Ids 5 and 7 give FLT_MIN; 5 and 5 stay at 0, and so does a pair where either
  // id is negative.
  if (d == 0 && s.by_id) {
    int64_t x = id_of(a, a_len), y = id_of(b, b_len);
    if (x >= 0 && y >= 0 && x != y) return FLT_MIN;
  }
  return d;
}

dist_error_bound error_without_ids(const void* param, long shorter_len) {
  const index_metric::state& s = st(param);
  // The bound is asked for the bare length; a length no longer than the trailer counts as 0, never
  // as a negative one.
  return s.bare.error_bound(shorter_len > kIdBytes ? shorter_len - kIdBytes
                                                   : 0);
}

void print_without_id(const void* param, const void* data, long len, FILE* out,
                      unsigned int delim, const char* pre, long obj_id,
                      int colored, const char* post) {
  const index_metric::state& s = st(param);
  print_object(s.bare, data, bare_length(len), out, delim, pre, obj_id, colored,
               post);
}

T_DISTANCE max_without_ids(const void* param) {
  const index_metric::state& s = st(param);
  return s.bare.max_distance(s.bare.param);
}

void wrap(index_metric::state& s) {
  // Without a trailer there is nothing to strip: `stored` is a plain copy, with the type's own
  // parameter, and by_id has no effect on it.
  if (!s.ids) {
    s.stored = s.bare;
    return;
  }
  hash_metric m;
  m.distance = distance_without_ids;
  m.error = error_without_ids;  // the type's own bound, or the default
  m.read = nullptr;             // what a reader reads is a bare object
  m.print = print_without_id;
  // Stays null when the type has no such function, since the wrapper would call through the null
  // pointer.
  m.max_distance = s.bare.max_distance != nullptr ? max_without_ids : nullptr;
  m.triangle_inequality = s.bare.triangle_inequality;
  m.param = &s;
  s.stored = m;
}

}  // namespace

index_metric::index_metric(const data_type& type, long dims, bool ids)
    : s_(std::make_shared<state>()) {
  s_->name = type.name;
  s_->type = &type;
  s_->dims = type.is_vector ? dims : 0;
  // Built in place before metric() is taken from it, and kept in the state because it holds the
  // parameter those functions use. wrap() comes last, as it reads both `bare` and `ids`.
  s_->builtin.emplace(type, s_->dims);
  s_->bare = s_->builtin->metric();
  s_->ids = ids;
  wrap(*s_);
}

index_metric::index_metric(const app_metric& app, bool ids)
    : s_(std::make_shared<state>()) {
  s_->name = app.name;
  // The copy includes `keep`, so the parameter of the application's functions lives as long as
  // this state.
  s_->app = app;
  s_->bare = app.functions;
  s_->ids = ids;
  wrap(*s_);
}

// Built-in names are looked up first, so `app` is compared by name only when the settings' type is
// not one of them.
index_metric index_metric::of(const settings& s, const app_metric* app,
                              const std::string& index) {
  const data_type* t = find_data_type(s.type.c_str());
  if (t != nullptr) {
    if (app != nullptr)
      throw failure(kExitUsage, index + ": an index of the built-in type " +
                                    s.type + ", not of the metric " +
                                    app->name);
    return index_metric(*t, s.dims, s.ids);
  }
  if (app == nullptr)
    throw failure(kExitData,
                  conf_path(index) + ": unknown data type \"" + s.type +
                      "\" (an index of an application's metric is opened "
                      "with that metric, through the library)");
  if (app->name != s.type)
    throw failure(kExitUsage, index + ": an index of the metric " + s.type +
                                  ", opened with the metric " + app->name);
  return index_metric(*app, s.ids);
}

const hash_metric& index_metric::stored() const { return s_->stored; }
const hash_metric& index_metric::bare() const { return s_->bare; }
const data_type* index_metric::type() const { return s_->type; }
const std::string& index_metric::name() const { return s_->name; }
long index_metric::dims() const { return s_->dims; }
bool index_metric::ids() const { return s_->ids; }
// The switch lies in the shared state, so it acts on all copies of this metric at once. It is a
// plain flag, not a count: the first call with false ends it.
void index_metric::set_delete_by_id(bool on) const { s_->by_id = on; }

std::string app_metric_name_fault(const std::string& name) {
  if (name.empty()) return "an empty name";
  for (char c : name)
    if (!isalnum((unsigned char)c) && c != '_')
      return "\"" + name + "\": only letters, digits and '_'";
  // of() would resolve such a name to the built-in type and refuse the application's metric.
  if (find_data_type(name.c_str()) != nullptr)
    return "\"" + name + "\": the name of a built-in type";
  return "";
}

}  // namespace hashindex
