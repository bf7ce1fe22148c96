// dist_time: the time of one call of a data type's distance function, on the
// objects and queries of a benchmark run, so that perf_bench.py can tell how
// much of a query's time is spent on distances and how much elsewhere.
//
// Usage: dist_time TYPE DATAFILE QUERYFILE [DIMS]
//
// Objects and queries are read with the loader and hooks the programs use
// (data_file, install_data_type), so the distances see the same object
// layout as in hashindex. At most kMaxObjects objects and kMaxQueries
// queries are used: few enough to stay in the caches, since the figure is
// meant as the warm cost of a call, not the cost of fetching objects. Every
// pair is measured without a threshold (UNUSED_DISTANCE), the full cost of
// a call (a text distance given a threshold may stop early); the loop over
// all pairs is repeated and the best repeat taken, so that a repeat slowed
// by other work on the machine does not count.
// Prints one line: "ns_per_distance <nanoseconds>". Exit status 1 on bad
// arguments; the loader ends the program (status 251 and up) on a file it
// cannot read.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HGlobal.h"
#include "bench_util.h"
#include "data_file.h"
#include "data_types.h"
#include "user.h"

namespace {

using benchutil::object_ref;
using benchutil::objects_of;

const long kMaxObjects = 2000;
const long kMaxQueries = 50;
const long kCallsPerRepeat = 2000000;
const int kRepeats = 9;

// Nanoseconds per call: the best of kRepeats repeats, each of which loops
// over every pair as often as it takes to make at least kCallsPerRepeat
// calls, long enough (tens of milliseconds) that one stall of the machine
// cannot decide the figure.
double time_per_distance(const std::vector<object_ref>& objs,
                         const std::vector<object_ref>& queries) {
  long pairs = (long)objs.size() * (long)queries.size();
  long rounds = (kCallsPerRepeat + pairs - 1) / pairs;
  // Summed into a volatile so that no call can be left out.
  volatile double sink = 0;
  double best = -1;
  for (int rep = 0; rep < kRepeats; rep++) {
    double sum = 0;
    double t0 = benchutil::now();
    for (long r = 0; r < rounds; r++)
      for (const object_ref& q : queries)
        for (const object_ref& o : objs)
          sum += dist_func(q.data, q.len, o.data, o.len, UNUSED_DISTANCE);
    double t = benchutil::now() - t0;
    sink = sink + sum;
    if (best < 0 || t < best) best = t;
  }
  return best * 1e9 / ((double)pairs * (double)rounds);
}

int usage() {
  fprintf(stderr,
          "Usage: dist_time TYPE DATAFILE QUERYFILE [DIMS]\n"
          "  TYPE: VECTOR_L2, VECTOR_L1, URL, TEXT, TEXT_LENGTH or DNA; DIMS "
          "is required for vectors\n");
  return 1;
}

// The component count of a vector type from its argument (null when not
// given); 0 for the other types, -1 when it is missing or out of range.
long dims_of(const data_type& type, const char* arg) {
  if (!type.is_vector) return 0;
  char* end = nullptr;
  long dims = arg != nullptr ? strtol(arg, &end, 10) : 0;
  if (arg == nullptr || *end != '\0' || dims < 1 || dims > kMaxVectorDims) {
    fprintf(stderr, "dist_time: %s needs DIMS from 1 to %ld\n", type.name,
            kMaxVectorDims);
    return -1;
  }
  return dims;
}

// Loads both files and prints the result line.
int run(const data_type& type, const char* data_name, const char* query_name,
        long dims) {
  install_data_type(type);
  std::unique_ptr<data_file> data, query;
  {
    // The loader shows a spinner on standard output, which must hold
    // nothing but the result.
    benchutil::quiet_stdout quiet;
    data.reset(new data_file(data_name, dims, kMaxObjects, 1));
    query.reset(new data_file(query_name, dims, kMaxQueries, 1));
  }
  std::vector<object_ref> objs = objects_of(*data),
                          queries = objects_of(*query);
  if (objs.empty() || queries.empty()) {
    fprintf(stderr, "dist_time: %s holds no object\n",
            objs.empty() ? data_name : query_name);
    return 1;
  }
  printf("ns_per_distance %.2f\n", time_per_distance(objs, queries));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return usage();
  const data_type* type = find_data_type(argv[1]);
  if (type == nullptr) {
    fprintf(stderr, "dist_time: unknown data type \"%s\"\n", argv[1]);
    return usage();
  }
  long dims = dims_of(*type, argc == 5 ? argv[4] : nullptr);
  if (dims < 0) return 1;
  return run(*type, argv[2], argv[3], dims);
}
