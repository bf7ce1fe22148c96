// Command line, data loading, output file and timing of the partition
// balancing program.
//
// Every refusal happens before the ".dump" file is opened, so a refused run
// leaves an earlier result untouched.
#include "dmbalance.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_file.h"
#include "data_types.h"
#include "partition_balance.h"
#include "utils.h"

namespace {

void print_usage(const char* prog) {
  printf(
      "Usage: %s <data_type=VECTOR_L2|VECTOR_QUAD|URL|TEXT|TEXT_LENGTH> "
      "<data_file> <dims> <rho> <ref_objs_file> <num_ref_objs> "
      "<list_of_indexes> [output_file]\n\n",
      prog);
  printf(
      "       <list_of_index> is a comma seperated list of indexes to "
      "reference objects' file (0 based).\n");
  printf(
      "       Program tries to find the best dm values to balance "
      "partitions defined by <list_of_index> objects.\n\n");
}

// The first k elements of the comma-separated list: a number for each
// non-empty element, -1 for an empty or missing one. False when a non-empty
// element is not a number.
bool split_indexes(const char* list, long k, std::vector<long>& ids,
                   long& given) {
  ids.assign((size_t)k, -1);
  given = 0;
  const char* p = list;
  for (long i = 0; i < k && p != nullptr; i++) {
    const char* comma = strchr(p, ',');
    std::string element =
        comma != nullptr ? std::string(p, (size_t)(comma - p)) : p;
    p = comma != nullptr ? comma + 1 : nullptr;
    if (element.empty()) continue;
    if (!parse_int(element.c_str(), ids[(size_t)i])) return false;
    given++;
  }
  return true;
}

}  // namespace

int dmbalance_main(int argc, char** argv) {
  timespec start;
  clock_gettime(CLOCK_REALTIME, &start);
  // Asked for, the usage text is an answer, not a refusal.
  if (argc == 2 &&
      (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    print_usage(argv[0]);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("dmbalance %s\n", MH_VERSION);
    return 0;
  }
  if (argc != 8 && argc != 9) {
    print_usage(argv[0]);
    return 1;
  }
  long dims, k;
  T_DISTANCE rho;
  if (!parse_int(argv[3], dims) || !parse_distance(argv[4], rho) ||
      !parse_long(argv[6], k)) {
    print_usage(argv[0]);
    return 1;
  }

  if (strcasecmp(argv[1], "VECTOR_QUAD") == 0) {
    printf(" THIS IS NOT IMPLEMENTED YET!!! \n");
    fprintf(stderr,
            "The data type VECTOR_QUAD has no distance function; use "
            "VECTOR_L2, URL, TEXT or TEXT_LENGTH.\n");
    return 1;
  }
  const data_type* type = find_data_type(argv[1]);
  if (type == nullptr ||
      (strcmp(type->name, "VECTOR_L2") != 0 && strcmp(type->name, "URL") != 0 &&
       strcmp(type->name, "TEXT") != 0 &&
       strcmp(type->name, "TEXT_LENGTH") != 0)) {
    printf("Unknown data type. Exiting.\n");
    return 1;
  }
  if (k < 0 || k > dmbalance::MAX_REF_OBJS) {
    fprintf(stderr,
            "num_ref_objs %ld is out of range: at most %ld reference objects "
            "can be balanced (2^k partitions).\n",
            k, dmbalance::MAX_REF_OBJS);
    return 1;
  }
  std::vector<long> ids;
  long given;
  if (!split_indexes(argv[7], k, ids, given)) {
    print_usage(argv[0]);
    return 1;
  }
  // -1 is left to the loader, which refuses it with its own message; any
  // other count below 1 would read no vector at all.
  if (type->is_vector && dims != -1 && dims < 1) {
    fprintf(stderr,
            "%s needs a positive number of components <dims>, found %ld.\n",
            type->name, dims);
    return 1;
  }
  install_data_type(*type);

  printf("Loading data...");
  fflush(stdout);
  std::unique_ptr<data_file> df(new data_file(argv[2], dims, -1, 1));
  printf("OK (items loaded: %ld)\n", df->get_items());
  fflush(stdout);
  if (df->get_items() == 0) {
    fprintf(stderr, "The data set %s holds no object; nothing to balance.\n",
            argv[2]);
    return 1;
  }
  printf("Loading reference objects...");
  fflush(stdout);
  std::unique_ptr<data_file> refs(new data_file(argv[5], dims, -1, 1));
  printf("OK (items loaded: %ld)\n", refs->get_items());
  fflush(stdout);

  if (given != k) {
    printf(
        "Number of ref objs does not match list of provided ref obj "
        "indices");
    fflush(stdout);
    return 1;
  }
  for (long id : ids) {
    if (id < 0 || id >= refs->get_items()) {
      fprintf(stderr,
              "Reference object index %ld names no object of %s, which holds "
              "%ld (numbered from 0).\n",
              id, argv[5], refs->get_items());
      return 1;
    }
  }

  FILE* output = stdout;
  if (argc == 9) {
    std::string name = std::string(argv[8]) + ".dump";
    output = fopen(name.c_str(), "wt");
    if (output == nullptr) {
      fprintf(stderr, "Cannot open the output file %s: %s\n", name.c_str(),
              strerror(errno));
      return 1;
    }
  }

  dmbalance::init_ref_objs(k, ids.data());
  dmbalance::initialize(df.get());
  dmbalance::balance_and_print_object(refs.get(), df.get(), rho, output);

  printf("Time: %.3f\n", elapsed_seconds(start));
  bool written = true;
  if (output != stdout) {
    std::string name = std::string(argv[8]) + ".dump";
    written = output_written(output, name.c_str());
    if (fclose(output) != 0 && written) {
      fprintf(stderr, "Cannot write the output file %s: %s\n", name.c_str(),
              strerror(errno));
      written = false;
    }
  }
  written = output_written(stdout, nullptr) && written;
  dmbalance::destroy();
  return written ? 0 : 1;
}
