// cli_options: the command-line options hashindex and hashindex-mpi share,
// defined once so that both programs take them alike: the data of a build,
// the target of the automatic design, the queries of range and knn, and
// the pairs of join.
#ifndef HASHINDEX_CLI_OPTIONS_H
#define HASHINDEX_CLI_OPTIONS_H

#include <string>

#include "hashindex.h"

namespace CLI {
class App;
}

namespace hashindex {

// --format, on every command that reads objects.
void add_format_option(CLI::App* c, std::string& format);
// INDEX, --type, --dims, --data and --format.
void add_data_options(CLI::App* c, build_options& b, const char* index_help,
                      const char* data_help);

// The automatic design's target as given: --for-radius, --for-k or
// --for-mu (at most one), with --seed (and --plot, with `plot`).
struct design_target {
  double for_radius = 0, for_mu = 0;
  long for_k = 0;
};
void add_target_options(CLI::App* c, build_options& b, design_target& t,
                        bool plot);
// Sets b.auto_target and b.auto_value from what `c` was given; kExitUsage
// for more than one target or a value out of range.
void take_target(const CLI::App* c, const design_target& t, build_options& b);

// INDEX, --radius (--method with `methods`), QUERIES, --format, --ids.
void add_range_options(CLI::App* c, range_options& r, bool methods);
// INDEX, -k, QUERIES, --format, --ids.
void add_knn_options(CLI::App* c, knn_options& k);
// INDEX, --mu (--method and --with with `methods`), --distances, --ids.
void add_join_options(CLI::App* c, join_options& j, bool methods);

}  // namespace hashindex

#endif  // HASHINDEX_CLI_OPTIONS_H
