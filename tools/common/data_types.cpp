// Names of the data types and the hook sets they select.
#include "data_types.h"

#include <strings.h>

#include "HGlobal.h"
#include "HTolerance.h"
#include "user.h"

namespace {
// Which distances obey the triangle inequality: the L1 and L2 distances,
// the angle between directions, the Jaccard distance of sets, the edit
// distance of texts with unit costs and the difference of lengths do (the
// angle and the lengths put different objects at 0, which costs the index
// nothing). The letter sequences' weighted edit distance does not: its
// substitution costs break it (A-N 2 and N-H 1, but A-H 4), so the joins
// never accept a pair of sequences by a bound through a pivot.
const data_type kTypes[] = {
    {"VECTOR_L2", true, dist_func_L2_float_vector, read_obj_func_float_vector,
     print_obj_func_float_vector, get_max_distance_float_vector,
     dist_error_float_vector, true},
    {"VECTOR_L1", true, dist_func_L1_float_vector, read_obj_func_float_vector,
     print_obj_func_float_vector, get_max_distance_float_vector,
     dist_error_float_vector, true},
    {"VECTOR_ANGULAR", true, dist_func_angular_float_vector,
     read_obj_func_angular_vector, print_obj_func_float_vector,
     get_max_distance_angular, dist_error_angular, true},
    {"URL", false, dist_func_url_sets, read_obj_func_urls, print_obj_func_urls,
     get_max_distance_urls, dist_error_url_sets, true},
    {"TEXT", false, dist_func_text, read_obj_func_text, print_obj_func_text,
     get_max_distance_text, dist_error_exact, true},
    {"TEXT_LENGTH", false, dist_func_text_length, read_obj_func_text,
     print_obj_func_text, get_max_distance_text, dist_error_exact, true},
    {"DNA", false, dist_func_dna, read_obj_func_dna, print_obj_func_text,
     get_max_distance_text, dist_error_exact, false},
};
}  // namespace

const data_type* find_data_type(const char* name) {
  for (const data_type& t : kTypes)
    if (strcasecmp(t.name, name) == 0) return &t;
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
