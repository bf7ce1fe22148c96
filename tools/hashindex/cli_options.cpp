// The options both programs' command lines share.
#include "cli_options.h"

#include <CLI/CLI.hpp>
#include <cmath>

#include "index_store.h"
#include "object_source.h"

namespace hashindex {

// Binds the option straight to the caller's string, as the other add_ functions bind theirs to the
// struct they are given, so that target must outlive the parse. The default shown in --help is
// whatever the string holds at this call. A name outside the list fails the parse; the list and
// kFormatNames in the help text are separate and must be changed together.
void add_format_option(CLI::App* c, std::string& format) {
  c->add_option("--format", format,
                std::string("the objects' file format: ") + kFormatNames)
      ->capture_default_str()
      ->check(
          CLI::IsMember({"text", "fvecs", "bvecs", "ivecs", "npy", "hdf5"}));
}

void add_data_options(CLI::App* c, build_options& b, const char* index_help,
                      const char* data_help) {
  c->add_option("INDEX", b.index, index_help)->required();
  c->add_option("--type", b.type,
                "VECTOR_L2, VECTOR_L1, VECTOR_ANGULAR, URL, TEXT, "
                "TEXT_LENGTH or DNA")
      ->required();
  c->add_option("--dims", b.dims,
                "components of a vector (by default a binary file's own)");
  c->add_option("--data", b.data, data_help)->required();
  add_format_option(c, b.format);
}

// The three targets are parsed into `t`, not `b`, so take_target must run after the parse to carry
// the chosen one over; --seed and --plot go straight to `b`.
void add_target_options(CLI::App* c, build_options& b, design_target& t,
                        bool plot) {
  c->add_option("--for-radius", t.for_radius,
                "design for range queries of this radius");
  c->add_option("--for-k", t.for_k, "design for k-NN queries of this k");
  c->add_option("--for-mu", t.for_mu,
                "design for self-joins within mu (the window join)");
  c->add_option("--seed", b.seed, "seed of the design's samples")
      ->capture_default_str();
  if (plot) c->add_option("--plot", b.plot, "draw the design into FILE.svg");
}

void take_target(const CLI::App* c, const design_target& t, build_options& b) {
  // Counts occurrences on the command line: --for-radius 0.5 with --for-k 5 gives 2 and is
  // refused. CLI11 throws on the name of an unregistered option, so `c` must have been through
  // add_target_options.
  int given = (int)(c->count("--for-radius") + c->count("--for-k") +
                    c->count("--for-mu"));
  if (given > 1)
    throw failure(kExitUsage,
                  "give at most one of --for-radius, --for-k and --for-mu");
  // Stays "auto" when no target was given, with b.auto_value untouched.
  b.auto_target = "auto";
  // Asks whether the option was given, not for its value: --for-radius 0 is a valid target yet
  // equals the field's default.
  if (c->count("--for-radius")) {
    // The negated comparison also catches NaN, which fails every ordering; isfinite then refuses
    // infinity.
    if (!(t.for_radius >= 0) || !std::isfinite(t.for_radius))
      throw failure(kExitUsage, "--for-radius must be 0 or more");
    b.auto_target = "radius";
    b.auto_value = t.for_radius;
  } else if (c->count("--for-k")) {
    if (t.for_k < 1) throw failure(kExitUsage, "--for-k must be 1 or more");
    b.auto_target = "k";
    b.auto_value = (double)t.for_k;
  } else if (c->count("--for-mu")) {
    // Unlike the radius, 0 is refused here.
    if (!(t.for_mu > 0) || !std::isfinite(t.for_mu))
      throw failure(kExitUsage, "--for-mu must be more than 0");
    b.auto_target = "mu";
    b.auto_value = t.for_mu;
  }
}

void add_range_options(CLI::App* c, range_options& r, bool methods) {
  c->add_option("INDEX", r.index)->required();
  c->add_option("--radius", r.radius)->required();
  // Without `methods`, r.method keeps the caller's value. The check matters because range() runs
  // any name other than exact or simple as a sequential scan.
  if (methods)
    c->add_option("--method", r.method,
                  "exact (every answer), simple (one bucket per "
                  "level, may miss answers) or sequential (a scan)")
        ->capture_default_str()
        ->check(CLI::IsMember({"exact", "simple", "sequential"}));
  // Positionals fill in the order they are added, so QUERIES must stay after INDEX.
  c->add_option("QUERIES", r.queries, "query objects, - for stdin")->required();
  add_format_option(c, r.format);
  c->add_flag("--ids", r.ids, "print each answer's id before the object");
}

void add_knn_options(CLI::App* c, knn_options& k) {
  c->add_option("INDEX", k.index)->required();
  // Parsing accepts 0 or a negative number; knn() refuses those before opening the index.
  c->add_option("-k", k.k, "number of neighbours")->required();
  c->add_option("QUERIES", k.queries, "query objects, - for stdin")->required();
  add_format_option(c, k.format);
  c->add_flag("--ids", k.ids, "print each answer's id before the object");
}

void add_join_options(CLI::App* c, join_options& j, bool methods) {
  c->add_option("INDEX", j.index)->required();
  c->add_option("--mu", j.mu)->required();
  if (methods) {
    c->add_option("--method", j.method,
                  "window (needs mu <= 2*rho and eps >= mu) or range")
        ->capture_default_str()
        ->check(CLI::IsMember({"window", "range"}));
    // Combining this with --method range passes the parse; join() refuses it before any pair is
    // printed.
    c->add_option("--with", j.with,
                  "join with another index of the same design");
  }
  c->add_flag("--distances", j.distances,
              "add a third column with the pair's distance");
  c->add_flag("--ids", j.ids,
              "print the ids of the pair's objects before them");
}

}  // namespace hashindex
