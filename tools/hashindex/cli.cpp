// The command line of hashindex: parses the arguments with CLI11 and runs
// the chosen command; main() and the argument fuzzer both call it.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "hashindex.h"
#include "index_lock.h"
#include "index_store.h"

// Binds the options of every subcommand to local option structures, lets CLI11 fill them from
// argv, and then calls the one command function that was chosen. The locals have to live until
// that call, since the parser writes through references to them. The lock settings and the SIGXFSZ
// disposition are set between parsing and the call. A failure thrown by a command is caught in the
// run lambda, which prints it and yields its status, and the final check of stdout can still turn
// success into an error.
int hashindex_main(int argc, char** argv) {
  using namespace hashindex;
  CLI::App app{
      "Builds and queries a disk-based index for exact similarity search.\n"
      "An index named INDEX lives in INDEX.conf, INDEX.lock and\n"
      "INDEX.<n>.db/.idx/.sum."};
  // Exactly one subcommand has to be given, so the chain of tests in run finds a match and its
  // last return is a fallback.
  app.require_subcommand(1);
  // Options of the program itself (--stats) may follow the subcommand.
  app.fallthrough();
  bool stats = false;
  app.add_flag("--stats", stats,
               "print the statistics reports of the work to standard error");
  bool no_wait = false;
  app.add_flag("--no-wait", no_wait,
               "fail at once (status 2) when another command is changing the "
               "index, instead of waiting for it");

  build_options b;
  // Kept as raw text here, because run splits the list and checks its numbers.
  std::string fn_list;
  CLI::App* build_cmd = app.add_subcommand(
      "build", "create INDEX from a data set and the design programs' files");
  build_cmd->add_option("INDEX", b.index, "name of the new index")->required();
  build_cmd
      ->add_option("--type", b.type,
                   "VECTOR_L2, VECTOR_L1, URL, TEXT, TEXT_LENGTH or DNA")
      ->required();
  build_cmd->add_option("--dims", b.dims, "components of a vector");
  build_cmd->add_option("--data", b.data, "the objects to insert (- for stdin)")
      ->required();
  build_cmd->add_option("--ref", b.ref,
                        "reference objects, one per line (pivotplan's .ref)");
  build_cmd->add_option("--cfg", b.cfg,
                        "ball-partition records (.cfg or .dump); each file "
                        "is one level unless --functions is given");
  build_cmd->add_option("--functions", fn_list,
                        "K1,K2,...: cut the records of all --cfg files, in "
                        "order, into levels of K1, K2, ... partitions");
  // Not marked required, since a sequential build does without it; run asks for it in the other
  // case.
  build_cmd->add_option("--rho", b.rho, "half-width of the exclusion zones");
  build_cmd->add_option("--eps", b.eps, "overloading width for joins")
      ->capture_default_str();
  // The range check refuses values outside 256 to 16777216 during parsing, before any command
  // runs.
  build_cmd->add_option("--page-size", b.page_size, "bytes per page")
      ->capture_default_str()
      ->check(CLI::Range(256ul, 1ul << 24));
  build_cmd->add_flag("--sequential", b.sequential,
                      "build the sequential structure (a scanning baseline)");

  // insert and delete can share these two strings because a single run parses one of them at most.
  std::string change_index, change_file;
  CLI::App* insert_cmd =
      app.add_subcommand("insert", "add the objects of FILE to INDEX");
  CLI::App* delete_cmd =
      app.add_subcommand("delete", "remove the objects of FILE from INDEX");
  for (CLI::App* c : {insert_cmd, delete_cmd}) {
    c->add_option("INDEX", change_index)->required();
    c->add_option("FILE", change_file, "objects, - for stdin")->required();
  }

  range_options r;
  CLI::App* range_cmd = app.add_subcommand(
      "range", "print every stored object within RADIUS of each query");
  range_cmd->add_option("INDEX", r.index)->required();
  range_cmd->add_option("--radius", r.radius)->required();
  range_cmd
      ->add_option("--method", r.method,
                   "exact (every answer), simple (one bucket per "
                   "level, may miss answers) or sequential (a scan)")
      ->capture_default_str()
      ->check(CLI::IsMember({"exact", "simple", "sequential"}));
  range_cmd->add_option("QUERIES", r.queries, "query objects, - for stdin")
      ->required();

  knn_options k;
  CLI::App* knn_cmd = app.add_subcommand(
      "knn", "print the K stored objects nearest to each query");
  knn_cmd->add_option("INDEX", k.index)->required();
  knn_cmd->add_option("-k", k.k, "number of neighbours")->required();
  knn_cmd->add_option("QUERIES", k.queries, "query objects, - for stdin")
      ->required();

  join_options j;
  CLI::App* join_cmd = app.add_subcommand(
      "join", "print every pair of stored objects within MU");
  join_cmd->add_option("INDEX", j.index)->required();
  join_cmd->add_option("--mu", j.mu)->required();
  join_cmd
      ->add_option("--method", j.method,
                   "window (needs mu <= 2*rho and eps >= mu) or range")
      ->capture_default_str()
      ->check(CLI::IsMember({"window", "range"}));
  join_cmd->add_option("--with", j.with,
                       "join with another index of the same design");
  join_cmd->add_flag("--distances", j.distances,
                     "add a third column with the pair's distance");

  std::string info_index;
  bool deep = false;
  CLI::App* info_cmd = app.add_subcommand("info", "print the structure report");
  info_cmd->add_option("INDEX", info_index)->required();
  info_cmd->add_flag("--deep", deep,
                     "add the split functions and reference objects");

  std::string check_index;
  CLI::App* check_cmd = app.add_subcommand(
      "check", "read every page and record of INDEX and report any damage");
  check_cmd->add_option("INDEX", check_index)->required();

  // --stats belongs to the program, so the subcommands' own help would not
  // show it.
  for (CLI::App* c : app.get_subcommands({}))
    c->footer(
        "--stats (before or after the command) prints the statistics reports "
        "of the work to standard error; --no-wait fails at once when another "
        "command is changing the index.");

  // Catches a mistyped command before the parser does, so that the message can list the valid
  // ones. It looks at the first argument alone: when that starts with '-', as in "--stats foo",
  // the test is skipped and foo is left to the parser.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // Called with an empty filter, get_subcommands returns all declared subcommands; without
    // arguments, as after parsing, it returns those found on the command line.
    for (const CLI::App* c : app.get_subcommands({}))
      known = known || c->get_name() == argv[1];
    if (!known) {
      fprintf(stderr,
              "hashindex: unknown command \"%s\"; expected build, insert, "
              "delete, range, knn, join, info or check (see --help)\n",
              argv[1]);
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a request
    // for help would end with kExitUsage.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit prints the message, but its own code is dropped in favour of kExitUsage.
    app.exit(e);
    return kExitUsage;
  }

  // Has to happen before run, because the commands take their locks inside it.
  set_lock_waiting(!no_wait);
  for (const CLI::App* c : app.get_subcommands())
    set_lock_holder_name("hashindex " + c->get_name());
  // Past a file-size limit the kernel sends SIGXFSZ, which would end the
  // program without a word; ignored, the write fails with EFBIG and the
  // command says so.
  signal(SIGXFSZ, SIG_IGN);

  // A lambda, so that each command can return its status directly and still pass through the check
  // of stdout below.
  auto run = [&]() -> int {
    try {
      if (*build_cmd) {
        b.stats = stats;
        // count tells whether --rho was given at all; its value cannot, because 0 is a valid
        // width.
        if (!b.sequential &&
            (b.ref.empty() || b.cfg.empty() || build_cmd->count("--rho") == 0))
          throw failure(kExitUsage,
                        "build needs --ref, --cfg and --rho (or --sequential)");
        // "5,3" becomes functions {5, 3}, meaning a first level of five partitions and a second of
        // three. Zero, negative numbers and text that is not a number are refused.
        if (!fn_list.empty()) {
          std::vector<std::string> parts = CLI::detail::split(fn_list, ',');
          // split() drops an empty last field, so "2," would pass as "2".
          bool trailing = fn_list.back() == ',';
          for (const std::string& p : parts) {
            long v = 0;
            if (trailing || !CLI::detail::lexical_cast(p, v) || v < 1)
              throw failure(kExitUsage,
                            "--functions expects positive numbers separated by "
                            "commas, found \"" +
                                fn_list + "\"");
            b.functions.push_back(v);
          }
        }
        // Written as a negated >= so that NaN, which fails every such comparison, is refused
        // together with negative values. Infinity passes here and is refused by build.
        if (!(b.rho >= 0) || !(b.eps >= 0))
          throw failure(kExitUsage, "--rho and --eps must be 0 or more");
        return build(b);
      }
      // An App converts to true when it was parsed, which is how the chosen command is recognised.
      if (*insert_cmd) return insert(change_index, change_file, stats);
      if (*delete_cmd) return remove(change_index, change_file, stats);
      if (*range_cmd) {
        r.stats = stats;
        return range(r, stdout);
      }
      if (*knn_cmd) {
        k.stats = stats;
        return knn(k, stdout);
      }
      if (*join_cmd) {
        j.stats = stats;
        return join(j, stdout);
      }
      if (*info_cmd) return info(info_index, deep, stdout);
      if (*check_cmd) return check(check_index, stdout);
    } catch (const failure& f) {
      // Answers already printed are pushed out first, so that they precede the message when both
      // streams go to one place.
      fflush(stdout);
      fprintf(stderr, "hashindex: %s\n", f.what());
      return f.status;
    }
    return kExitUsage;
  };
  int status = run();
  // Answers that could not be written are a failure, not a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "hashindex: cannot write the output (%s)\n",
            strerror(errno));
    // A command that failed keeps its own status; success alone is replaced.
    if (status == kExitOk) status = kExitData;
  }
  return status;
}
