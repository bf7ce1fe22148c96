// The table of data types by name: which hooks each one installs and whether
// its objects need a component count, shared by every program.
#ifndef DATA_TYPES_H
#define DATA_TYPES_H

#include <memory>
#include <optional>

#include "HDefs.h"
#include "HMetric.h"
#include "user.h"

struct data_type {
  const char*
      name;  // "VECTOR_L2", "VECTOR_L1", "VECTOR_ANGULAR", "URL", "TEXT", ...
  bool is_vector;  // objects need a positive component count
  p_dist_func dist;
  p_read_obj_func read;
  p_print_obj_func print;
  p_get_max_distance_func max_distance;
  p_dist_error_func error;  // the distance's rounding error (HTolerance.h)
  // The distance obeys the triangle inequality (dist_triangle_inequality,
  // HGlobal.h): false for DNA, whose substitution costs break it.
  bool metric;
};

// The type of that name, compared without regard to case; null when unknown.
const data_type* find_data_type(const char* name);
// Points the global hooks (the error bound's among them) at the functions of
// `type`, and declares its triangle inequality or not.
void install_data_type(const data_type& type);

// The hooks as they are at each call, as a metric: its functions call
// dist_func, dist_error_func (dist_error_default when null),
// print_obj_func and get_max_distance_func of the moment, so that swapping
// a hook takes effect at once, as it does for a caller of the hooks. It has
// no reader (the hooks' reader needs a component count, which the caller
// passes) and does not declare the triangle inequality: ask
// dist_triangle_inequality.
const hash_metric& live_hooks_metric();

// The built-in type whose function `m` computes: through the hooks' current
// dist_func for the live hooks' metric, through the metric form for any
// other (a type_metric's). Null for a metric of no built-in type, such as a
// wrapper that counts.
const data_type* data_type_of(const hash_metric& m);

// A built-in type as a metric an index owns: its functions read the
// component count, the leading-component restriction and the sequence
// weight from a parameter of their own, never from max_dimension, the
// sequence weight of the process or a hook. Copies share that parameter
// (it cannot change), and metric().param stays valid while any of them
// lives.
struct type_metric_options {
  long leading = -1;                 // max_dimension's role; -1: all
  int dna_indel = kDnaInsDelWeight;  // setWeightInsDelDNA's role
  // The values that max_dimension and the sequence weight hold now, for a
  // metric that behaves as the hooks do at this moment.
  static type_metric_options of_process();
};

class type_metric {
 public:
  using options = type_metric_options;

  // `dims`: the components the reader reads (vectors; any value for the
  // other types). `t` must be an entry of the table (find_data_type).
  type_metric(const data_type& t, long dims, const options& o = options());
  // The type of that name (find_data_type); none when unknown.
  static std::optional<type_metric> named(const char* name, long dims,
                                          const options& o = options());

  const hash_metric& metric() const { return state_->metric; }
  const data_type& type() const { return *state_->type; }
  long dims() const { return state_->param.dims; }
  long leading() const { return state_->param.leading; }
  int dna_indel() const { return state_->param.dna_indel; }

 private:
  struct state {
    const data_type* type;
    type_param param;
    hash_metric metric;
  };
  std::shared_ptr<const state> state_;
};

#endif  // DATA_TYPES_H
