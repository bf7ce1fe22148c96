// index_metric: the metric an open index owns: its built-in type's or an
// application's, wrapped so that the type never sees the id trailer of the
// stored objects (object_ids.h).
//
// Every open index has one, made from its settings (and, for an index of an
// application's metric, the metric the application opens it with); the
// structure, the journal's overlay, the checks of the objects and the
// printing of answers all go through it, never through the process-wide
// hooks, so indexes of different types and dimensions live side by side.
#ifndef HASHINDEX_INDEX_METRIC_H
#define HASHINDEX_INDEX_METRIC_H

#include <memory>
#include <string>

#include "HMetric.h"

struct data_type;

namespace hashindex {

struct settings;

// An application's metric as the store sees it: a name the settings record
// (type=NAME), the functions, and whatever keeps their parameter alive.
struct app_metric {
  std::string name;
  hash_metric functions;
  std::shared_ptr<const void> keep;
};

class index_metric {
 public:
  // The metric of a built-in type (`dims` components for vectors), or of
  // an application's; with `ids`, the stored objects carry the trailer.
  index_metric(const data_type& type, long dims, bool ids);
  index_metric(const app_metric& app, bool ids);
  // The metric of the index the settings describe: their type's, or `app`
  // when they name an application's metric (refused, kExitData, when `app`
  // is null or of another name, and for a name that is neither).
  static index_metric of(const settings& s, const app_metric* app,
                         const std::string& index);

  // What the structure stores and compares: objects with their trailer when
  // the index has ids.
  const hash_metric& stored() const;
  // The type's own functions, for bare objects (as read, as given).
  const hash_metric& bare() const;
  // The built-in type; null for an application's metric.
  const data_type* type() const;
  const std::string& name() const;
  long dims() const;
  bool ids() const;

  // While on, the stored distance between two objects with different ids
  // of 0 or more is never 0 (the least positive float instead): the
  // deletion of a stored object, given its bytes with its id, finds that
  // very object and no equal one with another id (object_ids.h).
  void set_delete_by_id(bool on) const;
  // set_delete_by_id while it lives.
  class delete_by_id {
   public:
    explicit delete_by_id(const index_metric& m) : m_(m) {
      m_.set_delete_by_id(true);
    }
    ~delete_by_id() { m_.set_delete_by_id(false); }
    delete_by_id(const delete_by_id&) = delete;
    delete_by_id& operator=(const delete_by_id&) = delete;

   private:
    const index_metric& m_;
  };

  // What the wrappers' parameter points at (index_metric.cpp).
  struct state;

 private:
  std::shared_ptr<state> s_;
};

// The name of an application's metric: letters, digits and '_', not that
// of a built-in type. Empty when `name` is one; else why not.
std::string app_metric_name_fault(const std::string& name);

}  // namespace hashindex

#endif  // HASHINDEX_INDEX_METRIC_H
