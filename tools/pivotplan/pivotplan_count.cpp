// pivotplan_count: the generation mode of pivotplan, run on the pivot_select
// module with a distance hook that counts its calls. Benchmark use only: the
// program itself counts nothing.
//
// Usage: pivotplan_count <data_type> <data_file> <dims> <rho> <method>
//                        <ref_objs> <seed>
// The program's console goes to standard output; the last line on standard
// error is "distances=<count> seconds=<wall time of the work>".
// The hook is a wrapper, so MIDDLE does not recognise the metric here and
// steers towards distance 0; the other methods behave as in pivotplan.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "HGlobal.h"
#include "data_file.h"
#include "data_types.h"
#include "pivot_select.h"

using namespace pivotplan;

namespace {

p_dist_func real_dist = nullptr;
unsigned long long distances = 0;

T_DISTANCE counting_dist(void* p1, long p1_len, void* p2, long p2_len,
                         T_DISTANCE threshold) {
  distances++;
  return real_dist(p1, p1_len, p2, p2_len, threshold);
}

double now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr,
            "Usage: %s <data_type> <data_file> <dims> <rho> <method> "
            "<ref_objs> <seed>\n",
            argv[0]);
    return 1;
  }
  const data_type* type = find_data_type(argv[1]);
  int method = find_method(argv[5]);
  if (type == nullptr || method < 0) {
    fprintf(stderr, "unknown data type or method\n");
    return 1;
  }
  install_data_type(*type);
  bool is_text = strcmp(type->name, "TEXT") == 0;
  T_DISTANCE rho = (T_DISTANCE)atof(argv[4]);
  long ref_objs = atol(argv[6]);
  pivotplan::seed_random((unsigned int)atol(argv[7]));

  double start = now();
  data_file df(argv[2], atol(argv[3]), -1, 1);
  double loaded = now();
  if (df.get_items() == 0) {
    fprintf(stderr, "empty data set\n");
    return 1;
  }
  real_dist = dist_func;
  dist_func = counting_dist;
  initialize(&df, is_text ? 500 : 30000, is_text ? 100 : 10000);
  for (long i = 1; i <= ref_objs; i++) {
    generate_next_reference_object(&df, method);
    balance_and_print_object(&df, &df, i, rho, method);
  }
  print_stats(&df, method, rho);
  destroy();
  double done = now();
  fflush(stdout);
  fprintf(stderr, "load_seconds=%.3f\n", loaded - start);
  fprintf(stderr, "distances=%llu seconds=%.3f\n", distances, done - loaded);
  return 0;
}
