// For tests of code that is given a metric: while a poisoned_hooks lives,
// every process-wide hook ends the process when called, naming itself, and
// max_dimension, the sequence weight and the triangle inequality hold values
// that change the built-in types' answers, so that any use of them by code
// that should read its metric alone shows as a crash or a wrong answer.
// For the unit tests only: kept out of the installed headers.
#ifndef POISONED_HOOKS_H
#define POISONED_HOOKS_H

#include <cstdio>
#include <cstdlib>

#include "HGlobal.h"
#include "HMetric.h"
#include "user.h"

class poisoned_hooks {
 public:
  // Leading components the hooks' vector functions would use, and their
  // sequence weight: neither is a value a test's metric uses.
  static const long kLeading = 1;
  static const int kDnaWeight = 50;

  poisoned_hooks()
      : saved_(hash_hooks::now()),
        leading_(max_dimension),
        weight_(getWeightInsDelDNA()) {
    dist_func = distance;
    dist_error_func = error;
    read_obj_func = read;
    print_obj_func = print;
    get_max_distance_func = max_distance;
    dist_triangle_inequality = !dist_triangle_inequality;
    restrict_dimension(kLeading);
    setWeightInsDelDNA(kDnaWeight);
  }
  ~poisoned_hooks() {
    dist_func = saved_.dist;
    dist_error_func = saved_.error;
    read_obj_func = saved_.read;
    print_obj_func = saved_.print;
    get_max_distance_func = saved_.max_distance;
    dist_triangle_inequality = saved_.triangle_inequality;
    restrict_dimension(leading_);
    setWeightInsDelDNA(weight_);
  }
  poisoned_hooks(const poisoned_hooks&) = delete;
  poisoned_hooks& operator=(const poisoned_hooks&) = delete;

  // Whether the hooks are the poisoned ones still (code that installs
  // hooks for a while must put them back).
  static bool in_place() {
    return dist_func == distance && dist_error_func == error &&
           read_obj_func == read && print_obj_func == print &&
           get_max_distance_func == max_distance && max_dimension == kLeading &&
           getWeightInsDelDNA() == kDnaWeight;
  }

 private:
  [[noreturn]] static void called(const char* hook) {
    fprintf(stderr, "the poisoned %s hook was called\n", hook);
    abort();
  }
  static T_DISTANCE distance(void*, long, void*, long, T_DISTANCE) {
    called("distance");
  }
  static dist_error_bound error(long) { called("error bound"); }
  static int read(FILE*, long, P_VOID&, long&) { called("reader"); }
  static void print(void*, long, FILE*, unsigned int, const char*, long, int,
                    const char*) {
    called("printer");
  }
  static T_DISTANCE max_distance() { called("maximum distance"); }

  const hash_hooks saved_;
  const long leading_;
  const int weight_;
};

#endif  // POISONED_HOOKS_H
