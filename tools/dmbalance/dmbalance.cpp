// Command line, data loading, output file and timing of the partition
// balancing program.
//
// Every refusal happens before the ".dump" file is opened, so a refused run
// leaves an earlier result untouched; that includes a result the index would
// refuse (design_rules.h), which is held in memory until it has been judged.
#include "dmbalance.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
#include "design_rules.h"
#include "partition_balance.h"
#include "utils.h"

namespace {

// Runs one balancing job from its command line: it validates the arguments, loads the data set and
// the reference objects, checks the chosen indexes, and hands both sets to the search. The results
// go to the named ".dump" file or, without a name, to standard output, while progress and timing
// are printed on standard output in either case. The exit status is 0 only if the search ran and
// both streams were written completely.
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
  // Every slot starts at -1, so "1,,2" with k = 3 leaves {1, -1, 2} and given = 2.
  ids.assign((size_t)k, -1);
  given = 0;
  const char* p = list;
  // The loop stops after k elements, so for k = 2 the list "0,1,2" yields 0 and 1 and the rest is
  // not even parsed.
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

// Whether `name` opens for writing, found without creating a file or
// emptying one: a new file is made and removed again, an existing one is
// opened without truncation. A name that exists and still cannot be opened
// without creating (a link to a missing file) is left to the real open.
bool can_open_for_writing(const std::string& name, int& err) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    close(fd);
    unlink(name.c_str());
    return true;
  }
  if (errno != EEXIST) {
    err = errno;
    return false;
  }
  fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  err = errno;
  return err == ENOENT || err == ENXIO;
}

// The shortest text of rho that the command line reads back as rho.
std::string rho_text(T_DISTANCE rho) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, rho);
  std::string text(buf, r.ptr);
  T_DISTANCE back;
  // The command line reads a double and rounds it; nine digits always
  // come back.
  if (!parse_distance(text.c_str(), back) || back != rho) {
    snprintf(buf, sizeof buf, "%.9g", (double)rho);
    text = buf;
  }
  return text;
}

// Refuses, on standard error, a result with a dm that the index would not
// take: it names every such split function and the largest rho up to the
// given one that gives none.
bool refuse_design(T_DISTANCE rho) {
  bool refused = false;
  for (long f = 0; f < dmbalance::ref_objs_set_size; f++) {
    const dmbalance::t_ref_objs& r = dmbalance::ref_objs_set[f];
    if (dmbalance::dm_written_acceptable(r.dm)) continue;
    fprintf(stderr,
            "Split function %ld (reference object %ld) gets dm %f, which the "
            "index refuses: a dm must be a distance of 0 or more.\n",
            f + 1, r.id, r.dm);
    refused = true;
  }
  if (!refused) return false;
  dmbalance::working_rho w = dmbalance::find_working_rho(rho);
  std::string given = rho_text(rho);
  if (w.found && w.largest)
    fprintf(stderr,
            "The largest rho up to %s that gives every split function a dm "
            "of 0 or more is %s. Nothing was written.\n",
            given.c_str(), rho_text(w.rho).c_str());
  else if (w.found)
    fprintf(stderr,
            "Rho %s gives every split function a dm of 0 or more, and no rho "
            "above %s up to %s does (the largest one that does lies between "
            "them). Nothing was written.\n",
            rho_text(w.rho).c_str(), rho_text(w.above).c_str(), given.c_str());
  else if (w.stopped)
    fprintf(stderr,
            "No rho above %s up to %s gives every split function a dm of 0 "
            "or more, nor do the smaller ones tried down to 0; choose other "
            "reference objects. Nothing was written.\n",
            rho_text(w.above).c_str(), given.c_str());
  else
    fprintf(stderr,
            "No rho from 0 to %s gives every split function a dm of 0 or "
            "more; choose other reference objects. Nothing was written.\n",
            given.c_str());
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
  // More pivots than a level takes (kMaxBallPartitionsPerLevel) are still
  // a design: build splits their records into levels with --functions.
  if (k < 0 || k > dmbalance::MAX_REF_OBJS) {
    fprintf(stderr,
            "num_ref_objs %ld is out of range: at most %ld reference objects "
            "can be balanced (2^k partitions).\n",
            k, dmbalance::MAX_REF_OBJS);
    return 1;
  }
  // The index takes no design without a split function, nor a negative
  // rho; dm values it would refuse are found after the search.
  if (k == 0) {
    fprintf(stderr,
            "num_ref_objs 0 gives no split function, and the index takes no "
            "design without one.\n");
    return 1;
  }
  if (!width_acceptable(rho)) {
    fprintf(stderr, "rho %s is negative; the index takes a rho of 0 or more.\n",
            argv[4]);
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
  // The hooks stay installed for whoever still reads them; the balancing
  // measures through the type's own metric, which the data files carry.
  install_data_type(*type);
  const type_metric metric(*type, dims);

  printf("Loading data...");
  fflush(stdout);
  std::unique_ptr<data_file> df(
      new data_file(argv[2], dims, -1, 1, &metric.metric()));
  printf("OK (items loaded: %ld)\n", df->get_items());
  fflush(stdout);
  if (df->get_items() == 0) {
    fprintf(stderr, "The data set %s holds no object; nothing to balance.\n",
            argv[2]);
    return 1;
  }
  printf("Loading reference objects...");
  fflush(stdout);
  std::unique_ptr<data_file> refs(
      new data_file(argv[5], dims, -1, 1, &metric.metric()));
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

  // The result is kept in memory until the index is known to take it, so
  // a refused design writes nothing; whether the file can be opened is
  // found out first, as before the search.
  const bool to_file = argc == 9;
  const std::string name = to_file ? std::string(argv[8]) + ".dump" : "";
  int open_error = 0;
  if (to_file && !can_open_for_writing(name, open_error)) {
    fprintf(stderr, "Cannot open the output file %s: %s\n", name.c_str(),
            strerror(open_error));
    return 1;
  }
  char* text = nullptr;
  size_t text_len = 0;
  FILE* result = open_memstream(&text, &text_len);
  if (result == nullptr) error(ERR_MEM_ALLOC);

  dmbalance::init_ref_objs(k, ids.data());
  dmbalance::initialize(df.get());
  dmbalance::balance_and_print_object(refs.get(), df.get(), rho, result);
  if (fclose(result) != 0) error(ERR_MEM_ALLOC);
  std::string dump(text, text_len);
  free(text);

  if (refuse_design(rho)) {
    dmbalance::destroy();
    return 2;
  }

  FILE* output = stdout;
  if (to_file) {
    output = fopen(name.c_str(), "wt");
    if (output == nullptr) {
      fprintf(stderr, "Cannot open the output file %s: %s\n", name.c_str(),
              strerror(errno));
      dmbalance::destroy();
      return 1;
    }
  }
  fwrite(dump.data(), 1, dump.size(), output);

  printf("Time: %.3f\n", elapsed_seconds(start));
  bool written = true;
  if (output != stdout) {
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
