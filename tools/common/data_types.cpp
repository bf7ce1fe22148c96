// Names of the data types and the hook sets they select.
#include "data_types.h"

#include <strings.h>

#include "HGlobal.h"
#include "HTolerance.h"
#include "user.h"

namespace {
const data_type kTypes[] = {
    {"VECTOR_L2", true, dist_func_L2_float_vector, read_obj_func_float_vector,
     print_obj_func_float_vector, get_max_distance_float_vector,
     dist_error_float_vector},
    {"VECTOR_L1", true, dist_func_L1_float_vector, read_obj_func_float_vector,
     print_obj_func_float_vector, get_max_distance_float_vector,
     dist_error_float_vector},
    {"VECTOR_ANGULAR", true, dist_func_angular_float_vector,
     read_obj_func_angular_vector, print_obj_func_float_vector,
     get_max_distance_angular, dist_error_angular},
    {"URL", false, dist_func_url_sets, read_obj_func_urls, print_obj_func_urls,
     get_max_distance_urls, dist_error_url_sets},
    {"TEXT", false, dist_func_text, read_obj_func_text, print_obj_func_text,
     get_max_distance_text, dist_error_exact},
    {"TEXT_LENGTH", false, dist_func_text_length, read_obj_func_text,
     print_obj_func_text, get_max_distance_text, dist_error_exact},
    {"DNA", false, dist_func_dna, read_obj_func_text, print_obj_func_text,
     get_max_distance_text, dist_error_exact},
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
}
