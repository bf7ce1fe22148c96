// hashindex-mpi: builds a sharded index with the ranks of an MPI run and
// answers range, k-NN and self-join queries on it, the shards searched in
// parallel. main() only parses the command line and calls the command.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli_options.h"
#include "design_rules.h"
#include "hashindex.h"
#include "index_store.h"
#include "mpi_world.h"
#include "object_source.h"
#include "sharded.h"

namespace {

// Parses the words, checks for the build command what the parser cannot, and hands the filled
// options to one command. The returned status comes from the parse, a failed check, the command,
// or the flush of standard output at the end.
int run(const hashindex_mpi::world& w, int argc, char** argv) {
  using namespace hashindex;
  CLI::App app{
      "Builds a sharded index with the ranks of an MPI run (mpirun -n R\n"
      "hashindex-mpi ...) and answers range, k-NN and self-join queries on\n"
      "it, every shard searched by its own rank. INDEX.manifest names the\n"
      "shards INDEX.s0, INDEX.s1, ..., each an index hashindex can open."};
  // Requires exactly one subcommand, so after a successful parse one branch of the chain below
  // runs and sets the status.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("hashindex-mpi ") + MH_VERSION);
  // --stats may follow the subcommand, as with hashindex.
  app.fallthrough();
  // The flag belongs to the main app, not to a subcommand, so its value is copied into the chosen
  // command's options just before the call.
  bool stats = false;
  app.add_flag("--stats", stats,
               "print the run's times, work and the ranks' shares of it to "
               "standard error");
  build_options b;
  // 0 stands for "not given" and is passed on to build() as it is. An explicit 0 is told apart
  // below by counting the option.
  long shards = 0;
  // The list stays text until the parse is over, since it is split and checked by hand further
  // down.
  std::string fn_list;
  design_target target;
  CLI::App* build_cmd = app.add_subcommand(
      "build",
      "cut a data set into shards of one design, one index per shard, built "
      "by the ranks in parallel (rank 0 reads the data)");
  add_data_options(build_cmd, b, "name of the new sharded index",
                   "the objects (- for stdin)");
  build_cmd->add_option("--shards", shards,
                        "number of shards (by default one per rank; at "
                        "least the number of ranks)");
  build_cmd->add_flag("--auto", b.automatic,
                      "design the index for its data (see --for-radius, "
                      "--for-k, --for-mu); writes INDEX.ref, INDEX.cfg and "
                      "INDEX.design");
  add_target_options(build_cmd, b, target, false);
  build_cmd->add_option("--design", b.design,
                        "take the design files of another index");
  build_cmd->add_option("--ref", b.ref, "reference objects (pivotplan's .ref)");
  build_cmd->add_option("--cfg", b.cfg,
                        "ball-partition records, one file per "
                        "level unless --functions is given");
  build_cmd->add_option("--functions", fn_list,
                        "K1,K2,...: cut the records into levels of K1, K2, "
                        "... partitions");
  build_cmd->add_option("--rho", b.rho, "half-width of the exclusion zones");
  build_cmd->add_option("--eps", b.eps, "overloading width for joins")
      ->capture_default_str();
  build_cmd->add_flag("--force", b.force,
                      "replace a sharded index of that name: it is removed "
                      "once the data has been read and cut, before the "
                      "shards are built");
  // Accepts 256 to 16777216 bytes; a value outside that range is a parse error and never reaches
  // build().
  build_cmd->add_option("--page-size", b.page_size, "bytes per page")
      ->capture_default_str()
      ->check(CLI::Range(256ul, 1ul << 24));

  range_options r;
  CLI::App* range_cmd = app.add_subcommand(
      "range", "print every stored object within RADIUS of each query");
  add_range_options(range_cmd, r, false);

  knn_options k;
  CLI::App* knn_cmd = app.add_subcommand(
      "knn", "print the K stored objects nearest to each query");
  add_knn_options(knn_cmd, k);

  join_options j;
  CLI::App* join_cmd = app.add_subcommand(
      "join", "print every pair of stored objects within MU (the window join)");
  add_join_options(join_cmd, j, false);

  std::string info_index;
  CLI::App* info_cmd = app.add_subcommand(
      "info", "print the manifest's summary and which hosts hold each shard");
  info_cmd->add_option("INDEX", info_index)->required();
  std::string remove_index;
  CLI::App* remove_cmd = app.add_subcommand(
      "remove",
      "remove the shards every rank's host holds, then the manifest (also "
      "what a failed build of that name left, without a manifest)");
  remove_cmd->add_option("INDEX", remove_index)->required();

  // CLI11 throws for --help and --version as well as for real mistakes. app.exit() prints the text
  // and returns 0 for the first kind, which becomes kExitOk; every other code is folded into
  // kExitUsage. With four ranks, --help is printed once and all four still return kExitOk.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Every rank parses the same words; one says what is wrong.
    if (w.rank() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;
    // The other ranks take the same decision from the exception's code, without printing.
    return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
  }
  signal(SIGXFSZ, SIG_IGN);  // a write past a size limit fails and says so

  int status = kExitUsage;
  try {
    if (*build_cmd) {
      // Counts how often the options were given, not their values. count() looks an option up by
      // name and throws for one that was never registered, so these names must match the ones
      // add_target_options() adds.
      int given =
          (int)(build_cmd->count("--for-radius") + build_cmd->count("--for-k") +
                build_cmd->count("--for-mu"));
      // Any one of the by-hand options makes the design a by-hand one. --rho is tested by its
      // count because 0 is a legal width: "--rho 0" still counts as given.
      bool hand = !b.ref.empty() || !b.cfg.empty() ||
                  build_cmd->count("--rho") || !fn_list.empty();
      // The three flags are added up, so both none and several are refused. "--design A --rho 1"
      // gives 0 + 1 + 1 = 2 and fails, and a build without design options gives 0 and fails too.
      if ((int)b.automatic + (int)!b.design.empty() + (int)hand != 1)
        throw failure(kExitUsage,
                      "give one design: --auto, --design INDEX, or --ref "
                      "with --cfg and --rho");
      if (given > 0 && !b.automatic)
        throw failure(kExitUsage,
                      "--for-radius, --for-k and --for-mu go with --auto");
      // One by-hand option is enough to get here, so the complete set is demanded; --functions
      // alone, for example, stops at this check.
      if (hand &&
          (b.ref.empty() || b.cfg.empty() || build_cmd->count("--rho") == 0))
        throw failure(kExitUsage,
                      "a design by hand needs --ref, --cfg and "
                      "--rho");
      take_target(build_cmd, target, b);
      // "4,8" becomes the levels {4, 8}. One entry that is not a number or is below 1 refuses the
      // whole list, and the message quotes the list as typed.
      if (!fn_list.empty()) {
        for (const std::string& p : CLI::detail::split(fn_list, ',')) {
          long v = 0;
          if (!CLI::detail::lexical_cast(p, v) || v < 1)
            throw failure(kExitUsage,
                          "--functions expects positive numbers "
                          "separated by commas, found \"" +
                              fn_list + "\"");
          b.functions.push_back(v);
        }
      }
      if (!width_acceptable(b.rho) || !width_acceptable(b.eps))
        throw failure(kExitUsage, "--rho and --eps must be 0 or more");
      // Tested only when the option was typed, because the untouched default of 0 would fail the
      // same comparison.
      if (build_cmd->count("--shards") && shards < 1)
        throw failure(kExitUsage, "--shards must be 1 or more");
      b.stats = stats;
      status = hashindex_mpi::build(w, b, shards);
    } else if (*range_cmd) {
      r.stats = stats;
      status = hashindex_mpi::range(w, r);
    } else if (*knn_cmd) {
      k.stats = stats;
      status = hashindex_mpi::knn(w, k);
    } else if (*join_cmd) {
      j.stats = stats;
      status = hashindex_mpi::join(w, j);
    } else if (*info_cmd) {
      status = hashindex_mpi::info(w, info_index);
    } else if (*remove_cmd) {
      status = hashindex_mpi::remove(w, remove_index);
    }
  } catch (const failure& f) {
    // The checks of the words above: the same on every rank.
    if (w.rank() == 0) fprintf(stderr, "hashindex-mpi: %s\n", f.what());
    status = f.status;
  }
  // Output may still sit in the stdio buffer, so a full disk can show up only at this flush;
  // ferror() also catches a write that failed earlier.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "hashindex-mpi: cannot write the output (%s)\n",
            strerror(errno));
    // An earlier failure keeps its own status; only a run that was otherwise successful turns into
    // kExitData.
    if (status == kExitOk) status = kExitData;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int status;
  {
    // The inner block ends the life of the world, and so calls MPI_Finalize, before main returns.
    // run() has returned by then, so its options and results are gone before MPI shuts down.
    hashindex_mpi::world w(&argc, &argv);
    status = run(w, argc, argv);
  }
  return status;
}
