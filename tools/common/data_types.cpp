// Names of the data types, the hook sets they select and the same functions
// as metrics.
#include "data_types.h"

#include <strings.h>

#include "HGlobal.h"
#include "HTolerance.h"
#include "user.h"

namespace {

// A type's functions in the metric's form (user.h), beside its hooks.
struct metric_functions {
  hash_metric::distance_fn distance;
  hash_metric::error_fn error;
  hash_metric::read_fn read;
  hash_metric::print_fn print;
  hash_metric::max_distance_fn max_distance;
};

struct type_entry {
  data_type type;
  metric_functions forms;
};

// Which distances obey the triangle inequality: the L1 and L2 distances,
// the angle between directions, the Jaccard distance of sets, the edit
// distance of texts with unit costs and the difference of lengths do (the
// angle and the lengths put different objects at 0, which costs the index
// nothing). The letter sequences' weighted edit distance does not: its
// substitution costs break it (A-N 2 and N-H 1, but A-H 4), so the joins
// never accept a pair of sequences by a bound through a pivot.
const type_entry kTypes[] = {
    {{"VECTOR_L2", true, dist_func_L2_float_vector, read_obj_func_float_vector,
      print_obj_func_float_vector, get_max_distance_float_vector,
      dist_error_float_vector, true},
     {metric_dist_L2_float_vector, metric_error_float_vector,
      metric_read_float_vector, metric_print_float_vector,
      metric_max_distance_float_vector}},
    {{"VECTOR_L1", true, dist_func_L1_float_vector, read_obj_func_float_vector,
      print_obj_func_float_vector, get_max_distance_float_vector,
      dist_error_float_vector, true},
     {metric_dist_L1_float_vector, metric_error_float_vector,
      metric_read_float_vector, metric_print_float_vector,
      metric_max_distance_float_vector}},
    {{"VECTOR_ANGULAR", true, dist_func_angular_float_vector,
      read_obj_func_angular_vector, print_obj_func_float_vector,
      get_max_distance_angular, dist_error_angular, true},
     {metric_dist_angular_float_vector, metric_error_angular,
      metric_read_angular_vector, metric_print_float_vector,
      metric_max_distance_angular}},
    {{"URL", false, dist_func_url_sets, read_obj_func_urls, print_obj_func_urls,
      get_max_distance_urls, dist_error_url_sets, true},
     {metric_dist_url_sets, metric_error_url_sets, metric_read_urls,
      metric_print_urls, metric_max_distance_urls}},
    {{"TEXT", false, dist_func_text, read_obj_func_text, print_obj_func_text,
      get_max_distance_text, dist_error_exact, true},
     {metric_dist_text, metric_error_exact, metric_read_text, metric_print_text,
      metric_max_distance_text}},
    {{"TEXT_LENGTH", false, dist_func_text_length, read_obj_func_text,
      print_obj_func_text, get_max_distance_text, dist_error_exact, true},
     {metric_dist_text_length, metric_error_exact, metric_read_text,
      metric_print_text, metric_max_distance_text}},
    {{"DNA", false, dist_func_dna, read_obj_func_dna, print_obj_func_text,
      get_max_distance_text, dist_error_exact, false},
     {metric_dist_dna, metric_error_exact, metric_read_dna, metric_print_text,
      metric_max_distance_text}},
};

const type_entry* entry_of(const data_type& t) {
  for (const type_entry& e : kTypes)
    if (&e.type == &t) return &e;
  return nullptr;
}

// The live hooks' functions: each reads its hook at the call.
T_DISTANCE live_distance(const void*, const void* a, long a_len, const void* b,
                         long b_len, T_DISTANCE threshold) {
  // The hooks take mutable pointers; they never write through them.
  return dist_func(const_cast<void*>(a), a_len, const_cast<void*>(b), b_len,
                   threshold);
}

dist_error_bound live_error(const void*, long shorter_len) {
  return dist_error_func != nullptr ? dist_error_func(shorter_len)
                                    : dist_error_default(shorter_len);
}

void live_print(const void*, const void* data, long data_len, FILE* out,
                unsigned int delim, const char* txt_pre, long obj_id,
                int is_colored, const char* txt_post) {
  print_obj_func(const_cast<void*>(data), data_len, out, delim, txt_pre, obj_id,
                 is_colored, txt_post);
}

T_DISTANCE live_max_distance(const void*) { return get_max_distance_func(); }

hash_metric make_live_metric() {
  hash_metric m;
  m.distance = live_distance;
  m.error = live_error;
  m.print = live_print;
  m.max_distance = live_max_distance;
  return m;
}

}  // namespace

const data_type* find_data_type(const char* name) {
  for (const type_entry& e : kTypes)
    if (strcasecmp(e.type.name, name) == 0) return &e.type;
  return nullptr;
}

void install_data_type(const data_type& type) {
  dist_func = type.dist;
  read_obj_func = type.read;
  print_obj_func = type.print;
  get_max_distance_func = type.max_distance;
  dist_error_func = type.error;
  dist_triangle_inequality = type.metric;
}

const hash_metric& live_hooks_metric() {
  static const hash_metric m = make_live_metric();
  return m;
}

const data_type* data_type_of(const hash_metric& m) {
  for (const type_entry& e : kTypes) {
    if (m.distance == live_distance ? e.type.dist == dist_func
                                    : e.forms.distance == m.distance)
      return &e.type;
  }
  return nullptr;
}

type_metric_options type_metric_options::of_process() {
  type_metric_options o;
  o.leading = max_dimension;
  o.dna_indel = getWeightInsDelDNA();
  return o;
}

type_metric::type_metric(const data_type& t, long dims, const options& o) {
  const type_entry* e = entry_of(t);
  // A copy of an entry is known by its name.
  if (e == nullptr && find_data_type(t.name) != nullptr)
    e = entry_of(*find_data_type(t.name));
  HASSERT(e != nullptr, "a type of the data-type table");
  auto s = std::make_shared<state>();
  s->type = &e->type;
  s->param.dims = dims;
  s->param.leading = o.leading;
  s->param.dna_indel = o.dna_indel;
  s->metric.distance = e->forms.distance;
  s->metric.error = e->forms.error;
  s->metric.read = e->forms.read;
  s->metric.print = e->forms.print;
  s->metric.max_distance = e->forms.max_distance;
  s->metric.triangle_inequality = e->type.metric;
  s->metric.param = &s->param;
  state_ = std::move(s);
}

std::optional<type_metric> type_metric::named(const char* name, long dims,
                                              const options& o) {
  const data_type* t = find_data_type(name);
  if (t == nullptr) return std::nullopt;
  return type_metric(*t, dims, o);
}
