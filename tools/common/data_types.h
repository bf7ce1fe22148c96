// The table of data types by name: which hooks each one installs and whether
// its objects need a component count, shared by every program.
#ifndef DATA_TYPES_H
#define DATA_TYPES_H

#include "HDefs.h"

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

#endif  // DATA_TYPES_H
