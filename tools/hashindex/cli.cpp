// The command line of hashindex: parses the arguments with CLI11 and runs
// the chosen command; main() and the argument fuzzer both call it.
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "cli_options.h"
#include "design_rules.h"
#include "hashindex.h"
#include "index_lock.h"
#include "index_store.h"
#include "object_source.h"

namespace {

// --threads of the searches: by default every core the process may use.
void add_threads_option(CLI::App* c, unsigned& threads) {
  // The value is written straight into the caller's variable, which must therefore live until the
  // parse is over. CLI11 rejects anything outside 0 to 1024 while parsing, so no command starts
  // with such a count.
  c->add_option("--threads", threads,
                "threads that search (0 or by default: every core the "
                "process may use); the output is the same at any number")
      ->check(CLI::Range(0u, 1024u));
}

}  // namespace

// Declares every option bound to a local variable, parses, then runs the one command chosen and
// returns its exit status. A bad command line ends with kExitUsage before any command starts; a
// command's own failure supplies its status; output that cannot be written turns a success into
// kExitData.
int hashindex_main(int argc, char** argv) {
  using namespace hashindex;
  CLI::App app{
      "Builds and queries a disk-based index for exact similarity search.\n"
      "An index named INDEX lives in INDEX.conf, INDEX.lock and\n"
      "INDEX.<n>.db/.idx/.sum."};
  // Exactly one subcommand must be given; the dispatch in run() relies on this and tests the
  // commands one after another.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("hashindex ") + MH_VERSION);
  // Options of the program itself (--stats) may follow the subcommand.
  app.fallthrough();
  // The options keep references to these locals, so each must be declared in this scope and not in
  // a narrower one around its command.
  bool stats = false;
  app.add_flag("--stats", stats,
               "print the statistics reports of the work to standard error");
  bool no_wait = false;
  app.add_flag("--no-wait", no_wait,
               "fail at once (status 2) when another command is changing the "
               "index, instead of waiting for it");

  // One structure serves both build and design. They cannot disturb each other, since a single run
  // parses only one of them.
  build_options b;
  // Kept as text here and cut into b.functions only after the parse, where a bad list can be
  // reported with the whole argument quoted.
  std::string fn_list;
  CLI::App* build_cmd = app.add_subcommand(
      "build",
      "create INDEX from a data set, designed by itself (--auto) or by the "
      "design programs' files");
  add_data_options(build_cmd, b, "name of the new index",
                   "the objects to insert (- for stdin)");
  build_cmd->add_option("--ref", b.ref,
                        "reference objects, one per line (pivotplan's .ref)");
  build_cmd->add_option("--cfg", b.cfg,
                        "ball-partition records (.cfg or .dump); each file "
                        "is one level unless --functions is given");
  build_cmd->add_option("--functions", fn_list,
                        "K1,K2,...: cut the records of all --cfg files, in "
                        "order, into levels of K1, K2, ... partitions");
  build_cmd->add_option("--rho", b.rho, "half-width of the exclusion zones");
  // capture_default_str() copies the value held at this moment into the help text, so a default
  // must be set before this call.
  build_cmd->add_option("--eps", b.eps, "overloading width for joins")
      ->capture_default_str();
  // Accepts 256 bytes up to 1 << 24, which is 16 MiB.
  build_cmd->add_option("--page-size", b.page_size, "bytes per page")
      ->capture_default_str()
      ->check(CLI::Range(256ul, 1ul << 24));
  build_cmd->add_flag("--sequential", b.sequential,
                      "build the sequential structure (a scanning baseline)");
  build_cmd->add_flag("--force", b.force,
                      "replace an index of that name; until the new one is "
                      "complete the old one stays whole and in use");
  // The automatic design, on build and on design (which only writes it).
  design_target target;
  build_cmd->add_flag("--auto", b.automatic,
                      "design the index for its data (see --for-radius, "
                      "--for-k, --for-mu); writes INDEX.ref, INDEX.cfg and "
                      "INDEX.design");
  build_cmd->add_option("--design", b.design,
                        "take the design files of another index (its "
                        ".ref, .cfg and .design)");
  add_target_options(build_cmd, b, target, true);
  CLI::App* design_cmd = app.add_subcommand(
      "design",
      "design an index for a data set and write only its design files "
      "(INDEX.ref, INDEX.cfg, INDEX.design)");
  add_data_options(design_cmd, b, "name of the index to design",
                   "the objects (- for stdin)");
  add_target_options(design_cmd, b, target, true);

  // Shared by insert and delete, which take the same arguments; only the subcommand parsed fills
  // them, and the format stays "text" unless given.
  std::string change_index, change_file, change_format = "text";
  CLI::App* insert_cmd =
      app.add_subcommand("insert", "add the objects of FILE to INDEX");
  CLI::App* delete_cmd =
      app.add_subcommand("delete", "remove the objects of FILE from INDEX");
  for (CLI::App* c : {insert_cmd, delete_cmd}) {
    c->add_option("INDEX", change_index)->required();
    c->add_option("FILE", change_file, "objects, - for stdin")->required();
    add_format_option(c, change_format);
  }

  range_options r;
  CLI::App* range_cmd = app.add_subcommand(
      "range", "print every stored object within RADIUS of each query");
  add_range_options(range_cmd, r, true);
  add_threads_option(range_cmd, r.threads);

  knn_options k;
  CLI::App* knn_cmd = app.add_subcommand(
      "knn", "print the K stored objects nearest to each query");
  add_knn_options(knn_cmd, k);
  add_threads_option(knn_cmd, k.threads);

  join_options j;
  CLI::App* join_cmd = app.add_subcommand(
      "join", "print every pair of stored objects within MU");
  add_join_options(join_cmd, j, true);

  std::string info_index;
  bool deep = false;
  CLI::App* info_cmd = app.add_subcommand(
      "info",
      "print a brief report of INDEX: its shape, objects and files (--blocks "
      "for every block)");
  info_cmd->add_option("INDEX", info_index)->required();
  bool blocks = false;
  info_cmd->add_flag("--blocks", blocks,
                     "list every level, bucket and block (the brief report "
                     "gives the totals and the files' sizes)");
  info_cmd->add_flag("--deep", deep,
                     "the list of --blocks with the split functions and "
                     "reference objects");
  std::string info_plot;
  info_cmd->add_option("--plot", info_plot, "draw the design into FILE.svg");

  std::string remove_name;
  CLI::App* remove_cmd = app.add_subcommand(
      "remove",
      "remove INDEX: its settings, data, index, checksum and design files "
      "(INDEX.lock stays)");
  remove_cmd->add_option("INDEX", remove_name)->required();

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

  // A mistyped command is caught before CLI11 sees it, to give a message that lists the commands.
  // Only a first argument without a leading dash is tested: "serch" is refused here, while in
  // "--stats serch" the first word is an option and the parser deals with the rest.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // With an empty filter get_subcommands() returns every declared subcommand; without an
    // argument, as used after the parse, it returns only those parsed.
    for (const CLI::App* c : app.get_subcommands({}))
      known = known || c->get_name() == argv[1];
    if (!known) {
      // The names in this message are written out by hand, so a new subcommand must be added here
      // too.
      fprintf(
          stderr,
          "hashindex: unknown command \"%s\"; expected build, design, insert, "
          "delete, remove, range, knn, join, info or check (see --help)\n",
          argv[1]);
      return kExitUsage;
    }
  }
  // Help and version requests arrive as exceptions derived from ParseError, so their handlers must
  // come first; otherwise asking for help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // exit() prints the message, but its return value is dropped: CLI11 has a code for each kind
    // of error, and callers of this program get kExitUsage for them all.
    app.exit(e);
    return kExitUsage;
  }

  // The waiting rule and the holder's name are set before run(), so they are in place when the
  // command starts.
  set_lock_waiting(!no_wait);
  for (const CLI::App* c : app.get_subcommands())
    set_lock_holder_name("hashindex " + c->get_name());
  // Past a file-size limit the kernel sends SIGXFSZ, which would end the
  // program without a word; ignored, the write fails with EFBIG and the
  // command says so.
  signal(SIGXFSZ, SIG_IGN);

  // Failures are turned into a status inside the lambda, so that the check of standard output
  // below is reached after a failed command as well.
  auto run = [&]() -> int {
    try {
      // An App converts to true when it was parsed, which is how the chosen command is found.
      if (*design_cmd) {
        take_target(design_cmd, target, b);
        // design has no --auto flag of its own, so the field is set for it here.
        b.automatic = true;
        return design(b);
      }
      if (*build_cmd) {
        b.stats = stats;
        // --rho is looked up by count because its value cannot tell whether it was given: 0 is an
        // accepted width. --eps is left out, so it may accompany any of the designs.
        bool hand = !b.ref.empty() || !b.cfg.empty() ||
                    build_cmd->count("--rho") || !fn_list.empty();
        bool for_given = build_cmd->count("--for-radius") ||
                         build_cmd->count("--for-k") ||
                         build_cmd->count("--for-mu");
        // The sequential structure has no design and ignores one given.
        int sources = (int)b.automatic + (int)!b.design.empty() + (int)hand;
        // For example, --auto with --ref gives 1 + 0 + 1 = 2 sources and is refused. --sequential
        // with --ref gives 1 and passes, but --sequential with --auto or --design is refused even
        // though that is one source.
        if (sources > 1 || (b.sequential && (b.automatic || !b.design.empty())))
          throw failure(kExitUsage,
                        "give one design: --auto, --design INDEX, or --ref "
                        "with --cfg and --rho (or --sequential)");
        if (for_given && !b.automatic)
          throw failure(kExitUsage,
                        "--for-radius, --for-k and --for-mu go with --auto");
        if (b.automatic) take_target(build_cmd, target, b);
        // A design by hand needs all three parts; --rho 0 counts as given.
        if (!b.sequential && !b.automatic && b.design.empty() &&
            (b.ref.empty() || b.cfg.empty() || build_cmd->count("--rho") == 0))
          throw failure(kExitUsage,
                        "build needs --ref, --cfg and --rho (or --auto, "
                        "--design INDEX or --sequential)");
        if (!fn_list.empty()) {
          std::vector<std::string> parts = CLI::detail::split(fn_list, ',');
          // split() drops an empty last field, so "2," would pass as "2".
          bool trailing = fn_list.back() == ',';
          // "4,2" yields the levels 4 and 2 in that order; "4,0" fails on v < 1, "4,x" on the
          // conversion, and "2," on the trailing comma.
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
        if (!width_acceptable(b.rho) || !width_acceptable(b.eps))
          throw failure(kExitUsage, "--rho and --eps must be 0 or more");
        return build(b);
      }
      if (*insert_cmd)
        return insert(change_index, change_file, stats, change_format);
      if (*delete_cmd)
        return remove_objects(change_index, change_file, stats, change_format);
      if (*range_cmd) {
        // --stats is an option of the program and not of the subcommand, so its value has to be
        // copied into the command's own options.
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
      if (*info_cmd) return info(info_index, deep, stdout, info_plot, blocks);
      if (*check_cmd) return check(check_index, stdout);
      if (*remove_cmd) return remove_index(remove_name);
    } catch (const failure& f) {
      // Answers already printed are flushed first, so that they come before the message when both
      // streams go to the same place.
      fflush(stdout);
      fprintf(stderr, "hashindex: %s\n", f.what());
      return f.status;
    } catch (const std::bad_alloc&) {
      // The design's and the structure's memory: said, not an abort.
      fflush(stdout);
      fprintf(stderr, "hashindex: out of memory\n");
      return kExitData;
    }
    // Reached only if a subcommand is declared without a branch above.
    return kExitUsage;
  };
  int status = run();
  // Answers that could not be written are a failure, not a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "hashindex: cannot write the output (%s)\n",
            strerror(errno));
    // Only a success is overridden; a command that already failed keeps its own status.
    if (status == kExitOk) status = kExitData;
  }
  return status;
}
