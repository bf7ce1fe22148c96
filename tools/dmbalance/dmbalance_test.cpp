// Runs the partition balancing program in-process on small data sets of every
// type and checks its console, its ".dump" file and its refusals.
#include "dmbalance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hashindex.h"
#include "partition_balance.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// An argument list goes through the program's entry function, and the exit status and both
// captured streams come back as one value, which the tests compare with exact texts or regular
// expressions. Input files are generated into temporary directories, and a written dump is parsed
// back into numbers. The refusal tests also list the directory and keep an earlier dump in it, so
// that a stray or emptied file shows up. Loader failures end the process, so they go through a
// separate helper in a child process.
struct Outcome {
  int rc;
  std::string out, err;
};

// args is a copy because the program name is put in front of it. argv points into the strings' own
// buffers, so args must not grow or shrink once the pointers are collected.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "dmbalance");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null mirrors what main receives; args.size() below does not count it.
  argv.push_back(nullptr);
  // Google Test allows one capture per stream at a time, so both must be fetched before the next
  // call of run, and calls cannot be nested.
  CaptureStdout();
  CaptureStderr();
  Outcome r;
  r.rc = dmbalance_main((int)args.size(), argv.data());
  r.out = GetCapturedStdout();
  r.err = GetCapturedStderr();
  return r;
}

// Lists the bare names of one directory level. The set makes the comparison independent of the
// order in which the file system returns the entries.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// The two columns have periods 101 and 89, so a pair comes back only after 8989 lines and the sets
// used here hold no duplicates. Line i = 3 is "10 70", from 111 % 101 and 159 % 89.
std::string vector_data(int n) {
  std::string text;
  for (int i = 0; i < n; i++)
    text += std::to_string((i * 37) % 101) + " " +
            std::to_string((i * 53) % 89) + "\n";
  return text;
}

// The three remainders repeat together after 7 * 5 * 3 = 105 lines, so the 60 lines all differ.
// Line i = 8 ends its addresses in 1, 3 and 2.
std::string url_data() {
  std::string text;
  for (int i = 0; i < 60; i++)
    text += "3 http://a/" + std::to_string(i % 7) + " http://b/" +
            std::to_string(i % 5) + " http://c/" + std::to_string(i % 3) + "\n";
  return text;
}

// Stem and number of added letters repeat together after 40 lines, so the last 24 of the 64 lines
// duplicate the first 24. Line i = 9 is "mitten" followed by four letters e.
std::string text_data() {
  std::string text;
  const char* stems[] = {"kitten",  "mitten", "sitting", "bitten",
                         "written", "kit",    "smitten", "sit"};
  for (int i = 0; i < 64; i++)
    text +=
        std::string(stems[i % 8]) + std::string((size_t)(i % 5), 'e') + "\n";
  return text;
}

// The ".dump" form: 2^k partition lines, the exclusion line, then one record
// per pivot. Returns the counts, the exclusion count and the records' refobj
// numbers; fails the test on any other text.
struct Dump {
  // Entry i holds the count of line p(i+1), since the dump numbers partitions from 1.
  std::vector<long> parts;
  // Stays -1 when parsing stops before the exclusion line, a value that no count can have.
  long excl = -1;
  // Grows in step with dms: the same position in both belongs to the same record.
  std::vector<long> refobjs;
  std::vector<double> dms;
};

// Consumes the text from the front: each expression is anchored with ^, and what follows a match
// becomes the new rest. On a missing line it records a failure and returns what was read so far,
// so callers still compare the sizes or contents.
Dump parse_dump(const std::string& text, long k) {
  Dump d;
  std::string rest = text;
  std::smatch m;
  // k pivots with two sides each give 2^k partitions: for k = 2 the lines p1 to p4 are required in
  // this order.
  for (long i = 1; i <= (1L << k); i++) {
    std::regex line("^p" + std::to_string(i) + "=(\\d+)\n");
    if (!std::regex_search(rest, m, line)) {
      ADD_FAILURE() << "no line p" << i << " at: " << rest;
      return d;
    }
    // The capture must be read before rest is replaced, because m refers to positions inside rest.
    d.parts.push_back(std::stol(m[1]));
    rest = m.suffix();
  }
  if (!std::regex_search(rest, m, std::regex("^excl=(\\d+)\n"))) {
    ADD_FAILURE() << "no excl line at: " << rest;
    return d;
  }
  d.excl = std::stol(m[1]);
  rest = m.suffix();
  // The dm may have a minus sign, so that a negative one is read as a value and judged by the
  // caller instead of being reported as a malformed record.
  std::regex record(
      "^  <func>\n    type=VPS\n    refobj=(\\d+)\n    dm=(-?\\d+\\.\\d{6})\n"
      "  </func>\n");
  while (std::regex_search(rest, m, record)) {
    d.refobjs.push_back(std::stol(m[1]));
    d.dms.push_back(std::stod(m[2]));
    rest = m.suffix();
  }
  // The loop stops at the first text that is no record, and that text is reported here. The number
  // of records is not checked; callers compare refobjs or dms for that.
  EXPECT_EQ(rest, "") << "trailing text";
  return d;
}

// Google Test builds a new fixture object for each test, so every test starts with a directory of
// its own.
class DmbalanceTest : public testing::Test {
 protected:
  // Returns the full path, ready to be used as a program argument.
  std::string data(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    mhtest::write_file(path, text);
    return path;
  }
  mhtest::TempDir dir;
};

// One file serves as data set and as reference file, so the numbers in list are line numbers of
// the data, counted from 0. The row with "text" in lower case also shows that the type name is
// accepted in that form.
TEST_F(DmbalanceTest, EveryTypeWritesPartitionsAndRecords) {
  struct Case {
    const char* type;
    std::string text;
    const char *dims, *rho, *list;
    long n, k;
    std::vector<long> refobjs;
  } cases[] = {
      {"VECTOR_L2", vector_data(200), "2", "2", "3,7", 200, 2, {3, 7}},
      {"URL", url_data(), "0", "0.05", "1,4,9", 60, 3, {1, 4, 9}},
      {"text", text_data(), "0", "0", "2", 64, 1, {2}},
      {"TEXT_LENGTH", text_data(), "0", "0.5", "0,5", 64, 2, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A directory for each case keeps the out.dump of one type from passing for the result of the
    // next.
    mhtest::TempDir run_dir;
    std::string path = run_dir.file("set.txt");
    mhtest::write_file(path, c.text);
    Outcome r = run({c.type, path, c.dims, c.rho, path, std::to_string(c.k),
                     c.list, run_dir.file("out")});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The number of partitions, 2^k, appears as the denominator of the "Balanced" figures.
    std::string n = std::to_string(c.n), parts = std::to_string(1L << c.k);
    // Progress figures are erased and repainted with backspaces; drop them.
    std::string shown = std::regex_replace(
        r.out, std::regex("\b\b\b\b\b\b[ \\d]{2}\\d\\.\\d%"), "");
    std::string pivot =
        "Evaluating distances for dm estimation:   0\\.0%"
        "   dm_min=\\d+\\.\\d{6}  dm_max=\\d+\\.\\d{6}\n";
    std::string expected =
        "Loading data\\.\\.\\. \b(\b-)?OK \\(items loaded: " + n +
        "\\)\nLoading reference objects\\.\\.\\. \b(\b-)?OK \\(items loaded: " +
        n + "\\)\nSample set size: " + n + "\n";
    // The program prints one distance estimate for each split function, so the pattern is repeated
    // k times.
    for (long f = 0; f < c.k; f++) expected += pivot;
    expected +=
        "Searching for the best partitioning\\.\\.\\. Balanced = 0/" + parts +
        "(\b+\\d+/" + parts +
        ")*\nLocal optimum solution reached\n"
        "Number of balancing iterations: (\\d+)\n"
        "Average in partition: \\d+\\.\\d{6}\\. Difference from average: "
        "\\d+\\.\\d{6}%\nTime: \\d+\\.\\d{3}\n";
    std::smatch m;
    // regex_match needs the whole console text to fit, so an extra or missing line fails as well.
    ASSERT_TRUE(std::regex_match(shown, m, std::regex(expected))) << shown;
    // The iteration count is the last capture group. It is addressed from the end because the
    // groups before it belong to optional progress marks. At least 100 iterations are expected
    // even on these small sets.
    EXPECT_GE(std::stol(m[m.size() - 1]), 100);

    Dump d = parse_dump(mhtest::read_file(run_dir.file("out.dump")), c.k);
    ASSERT_EQ(d.parts.size(), (size_t)(1L << c.k));
    // An object is counted either in one partition or as excluded, so the counts add up to the
    // size of the data set, for example to 60 for the URL set.
    long total = d.excl;
    for (long p : d.parts) total += p;
    EXPECT_EQ(total, c.n);
    EXPECT_EQ(d.refobjs, c.refobjs);
  }
}

// The program reads k elements and ignores the rest, so "0,1,2" with k = 2 is accepted as 0 and 1.
// An empty element counts as not given: "1,,2" with k = 3 supplies two numbers, which does not
// match k and ends the run.
TEST_F(DmbalanceTest, ListOfIndexesTakesTheFirstKElements) {
  std::string path = data("v.txt", vector_data(50));
  struct Case {
    const char *k, *list;
    bool ok;
    std::vector<long> refobjs;
  } cases[] = {
      {"1", "2", true, {2}},   {"2", "0,1,2", true, {0, 1}},
      {"1", "4,", true, {4}},  {"3", "1,,2", false, {}},
      {"3", "0,1", false, {}}, {"2", ",3", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // Without the removal, the dump of an accepted case would still be there when a later refused
    // case checks that none exists.
    fs::remove(dir.file("o.dump"));
    Outcome r =
        run({"VECTOR_L2", path, "2", "1", path, c.k, c.list, dir.file("o")});
    if (c.ok) {
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(
          parse_dump(mhtest::read_file(dir.file("o.dump")), std::stol(c.k))
              .refobjs,
          c.refobjs);
    } else {
      EXPECT_EQ(r.rc, 1);
      const std::string tail =
          "Number of ref objs does not match list of provided ref obj "
          "indices";
      // Guards the substr below: with a shorter output the unsigned subtraction would wrap around
      // and substr would throw.
      ASSERT_GE(r.out.size(), tail.size());
      // Only the end is compared, because the loading messages of both files come before the
      // refusal.
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
      EXPECT_FALSE(fs::exists(dir.file("o.dump")));
    }
  }
}

// With seven arguments the dump goes to the console, between the figures of the search and the
// time. The expression runs across these borders, so it also checks the order in which the parts
// appear.
TEST_F(DmbalanceTest, ReportsToStandardOutputWithoutAnOutputFile) {
  std::string path = data("v.txt", vector_data(50));
  Outcome r = run({"VECTOR_L2", path, "2", "1", path, "1", "3"});
  ASSERT_EQ(r.rc, 0);
  std::regex tail(
      "Difference from average: \\d+\\.\\d{6}%\n"
      "p1=\\d+\np2=\\d+\nexcl=\\d+\n"
      "  <func>\n    type=VPS\n    refobj=3\n    dm=\\d+\\.\\d{6}\n  </func>\n"
      "Time: \\d+\\.\\d{3}\n$");
  EXPECT_TRUE(std::regex_search(r.out, tail)) << r.out;
  // The input is still the only file, so no dump was created under some default name.
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"v.txt"}));
}

// The coordinates stay within 0 to 100 and 0 to 88, so no distance reaches 134. A rho of 1e9
// therefore excludes each object whatever dm the search chooses, the pivots included.
TEST_F(DmbalanceTest, EverythingWithinRhoIsExcluded) {
  // Every count is 0, so the average is 2^-52 and so is the spread.
  std::string path = data("v.txt", vector_data(50));
  Outcome r =
      run({"VECTOR_L2", path, "2", "1e9", path, "2", "0,1", dir.file("o")});
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("Average in partition: 0.000000. Difference from "
                       "average: 100.000000%\n"),
            std::string::npos)
      << r.out;
  Dump d = parse_dump(mhtest::read_file(dir.file("o.dump")), 2);
  EXPECT_EQ(d.parts, (std::vector<long>{0, 0, 0, 0}));
  EXPECT_EQ(d.excl, 50);
}

// Three directories and a file name of 200 characters each give a path of more than 800
// characters, which a short fixed buffer could not hold. Each single name, 205 characters with
// ".dump", stays below the usual Linux limit of 255.
TEST_F(DmbalanceTest, OutputNamesOfAnyLength) {
  std::string path = data("v.txt", vector_data(50));
  std::string deep = dir.path();
  for (int i = 0; i < 3; i++) deep += "/" + std::string(200, (char)('a' + i));
  fs::create_directories(deep);
  std::string base = deep + "/" + std::string(200, 'n');
  Outcome r = run({"VECTOR_L2", path, "2", "1", path, "1", "0", base});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(parse_dump(mhtest::read_file(base + ".dump"), 1).refobjs,
            (std::vector<long>{0}));
}

// Compared in full with the console, including the program name that run puts into argv[0], so a
// change to the program's usage text has to be repeated here.
const char kUsage[] =
    "Usage: dmbalance <data_type=VECTOR_L2|VECTOR_QUAD|URL|TEXT|TEXT_LENGTH> "
    "<data_file> <dims> <rho> <ref_objs_file> <num_ref_objs> "
    "<list_of_indexes> [output_file]\n\n"
    "       <list_of_index> is a comma seperated list of indexes to reference "
    "objects' file (0 based).\n"
    "       Program tries to find the best dm values to balance partitions "
    "defined by <list_of_index> objects.\n\n";

// The expected output also shows how far a run gets. Bad arguments are refused before anything is
// loaded, an empty data set after the first file, and a wrong index or an output file that cannot
// be opened after both.
TEST_F(DmbalanceTest, RefusalsWriteNothing) {
  std::string path = data("v.txt", vector_data(50));
  // Three reference objects make 0 to 2 the valid indexes, so the 3 used below is the first one
  // out of range.
  std::string refs = data("r.txt", vector_data(3));
  std::string empty = data("e.txt", "");
  // The cases that name an output use o, so opening o.dump with truncation before a refusal would
  // destroy this text.
  mhtest::write_file(dir.file("o.dump"), "earlier");
  std::string o = dir.file("o");
  const std::string loaded =
      "Loading data... \bOK (items loaded: 50)\n"
      "Loading reference objects... \bOK (items loaded: 3)\n";
  struct Case {
    std::vector<std::string> args;
    // out must equal the whole standard output, while err_part needs only to occur in standard
    // error; an empty err_part demands that standard error is empty.
    std::string out, err_part;
  } cases[] = {
      {{"VECTOR_L2", path, "2", "1", refs, "1"}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "1", refs, "1", "0", o, "x"}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "abc", refs, "1", "0", o}, kUsage, ""},
      {{"VECTOR_L2", path, "x", "1", refs, "1", "0", o}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "1", refs, "x", "0", o}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "1", refs, "2", "0,b", o}, kUsage, ""},
      {{"VECTOR_L2", path, "-2", "1", refs, "1", "0", o},
       "",
       "VECTOR_L2 needs a positive number of components <dims>, found -2."},
      {{"VECTOR_QUAD", path, "2", "1", refs, "1", "0", o},
       " THIS IS NOT IMPLEMENTED YET!!! \n",
       "VECTOR_QUAD has no distance function"},
      {{"DNA", path, "2", "1", refs, "1", "0", o},
       "Unknown data type. Exiting.\n",
       ""},
      {{"VECTOR_L1", path, "2", "1", refs, "1", "0", o},
       "Unknown data type. Exiting.\n",
       ""},
      {{"VECTOR_L2", path, "2", "1", refs, "31", "0", o},
       "",
       "num_ref_objs 31 is out of range"},
      {{"VECTOR_L2", path, "2", "1", refs, "-1", "0", o},
       "",
       "num_ref_objs -1 is out of range"},
      {{"VECTOR_L2", path, "2", "1", refs, "0", "", o},
       "",
       "num_ref_objs 0 gives no split function, and the index takes no "
       "design without one."},
      {{"VECTOR_L2", path, "2", "-0.5", refs, "1", "0", o},
       "",
       "rho -0.5 is negative; the index takes a rho of 0 or more."},
      {{"VECTOR_L2", empty, "2", "1", refs, "1", "0", o},
       "Loading data... \bOK (items loaded: 0)\n",
       "holds no object"},
      {{"VECTOR_L2", path, "2", "1", refs, "2", "0,3", o},
       loaded,
       "Reference object index 3 names no object"},
      {{"VECTOR_L2", path, "2", "1", refs, "1", "-2", o},
       loaded,
       "Reference object index -2 names no object"},
      {{"VECTOR_L2", path, "2", "1", refs, "1", "0", dir.file("no/such/o")},
       loaded,
       "Cannot open the output file " + dir.file("no/such/o.dump")},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome r = run(c.args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    // Checked after each case, so a leftover file is reported under the arguments that caused it.
    // It also covers the trial file that the program creates and removes to find out whether a
    // name can be opened.
    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"v.txt", "r.txt", "e.txt", "o.dump"}));
    EXPECT_EQ(mhtest::read_file(dir.file("o.dump")), "earlier");
  }
}

// Lines of the given lengths (under TEXT_LENGTH and TEXT the distance of
// two of them is the difference of their lengths) or one-component vectors.
std::string lines_of_lengths(const std::vector<int>& lengths) {
  std::string text;
  for (int n : lengths) text += std::string((size_t)n, 'a') + "\n";
  return text;
}

std::string numbers(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += std::to_string(v) + "\n";
  return text;
}

// What is left of the standard output of a refused run: the progress of the
// search, and nothing of the dump.
bool holds_no_dump(const std::string& out) {
  // Looks for one mark of each part of the result: partition counts, exclusion count, records and
  // the time line that follows them.
  return out.find("p1=") == std::string::npos &&
         out.find("excl=") == std::string::npos &&
         out.find("<func>") == std::string::npos &&
         out.find("Time:") == std::string::npos;
}

// The floats from just above `from` up to `to`, `count` of them evenly
// spread, and `to` itself.
std::vector<float> spread(float from, float to, int count) {
  // The loop starts at 1 to leave out the lower end, which may be a rho that works. spread(0, 10,
  // 4) gives 2.5, 5, 7.5 and 10, then the smallest float above 0, and 10 again: count + 2 values.
  std::vector<float> v;
  for (int i = 1; i <= count; i++)
    v.push_back(from + (to - from) * (float)i / (float)count);
  // The direct neighbour is where a bound that is off by one float would show.
  v.push_back(std::nextafter(from, INFINITY));
  // Added separately because the rounded arithmetic of the last step need not give exactly this
  // value.
  v.push_back(to);
  return v;
}

std::string text_of(float v) {
  char buf[32];
  // Nine significant digits identify a float. With fewer, the program could read a neighbouring
  // value, and the tests below depend on steps of a single float.
  snprintf(buf, sizeof buf, "%.9g", (double)v);
  return buf;
}

// The search of dmbalance can end on a negative dm (a pivot in a cluster of
// short lines with a long one far away, and a rho wider than the cluster
// excludes the cluster below dm 0). The index refuses such a design, so the
// program refuses it too: status 2, each such split function and its dm
// named, no file written, and the largest rho up to the given one that gives
// none; that rho works, the float above it does not, and neither does any
// rho between it and the given one that the test tries.
TEST_F(DmbalanceTest, RefusesADmTheIndexWouldRefuseAndNamesTheRhoThatWorks) {
  // The pivots come from the nine short lines, which lie at most 8 apart, while the long line is
  // more than 1000 away. A rho of 72.67 is thus far wider than the cluster.
  const std::vector<int> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1067};
  // The three endings of the refusal: the largest working rho is named, no rho works, or the walk
  // stopped early and can give only a range.
  enum Expect { kLargest, kNone, kStopped };
  struct Case {
    const char* what;
    const char* type;
    // An empty refs means that the data file is also the reference file.
    std::string data, refs;
    const char *dims, *rho, *k, *list;
    // A budget of 0 makes the walk over the rho values stop early, which leads to the range
    // message.
    double budget;
    Expect expect;
  } cases[] = {
      {"lengths 1 to 1067", "TEXT_LENGTH", lines_of_lengths(lengths), "", "0",
       "72.67", "4", "0,1,2,3", dmbalance::kWalkBudget, kLargest},
      {"the same as edit distances", "TEXT", lines_of_lengths(lengths), "", "0",
       "72.67", "4", "0,2,4,6", dmbalance::kWalkBudget, kLargest},
      {"the same as vectors", "VECTOR_L2", numbers(lengths), "", "1", "30", "4",
       "1,3,5,7", dmbalance::kWalkBudget, kLargest},
      {"no rho from 0 up works", "VECTOR_L2",
       numbers({20, 0, 5, 0, 65, 0, 0, 0, 1, 0}), numbers({0, 1, 0, 54}), "1",
       "0.5", "4", "0,1,2,3", dmbalance::kWalkBudget, kNone},
      {"a walk over its budget", "TEXT_LENGTH", lines_of_lengths(lengths), "",
       "0", "72.67", "4", "0,1,2,3", 0, kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mhtest::TempDir run_dir;
    std::string data = run_dir.file("data.txt");
    mhtest::write_file(data, c.data);
    std::string refs = data;
    if (!c.refs.empty()) {
      refs = run_dir.file("refs.txt");
      mhtest::write_file(refs, c.refs);
    }
    mhtest::write_file(run_dir.file("earlier.dump"), "earlier");
    // Taken after the inputs and the earlier dump are in place, so any later difference comes from
    // the program.
    std::set<std::string> before = files_in(run_dir.path());
    // The budget is shared by all runs in this process. The first two use that of the case; it is
    // set back before the third, so the later runs and cases are not affected.
    dmbalance::set_walk_budget(c.budget);
    // An empty out leaves the last argument away, which sends a result to standard output.
    auto attempt = [&](const std::string& rho, const std::string& out) {
      std::vector<std::string> args = {c.type, data, c.dims, rho,
                                       refs,   c.k,  c.list};
      if (!out.empty()) args.push_back(run_dir.file(out));
      return run(args);
    };

    Outcome to_file = attempt(c.rho, "earlier");
    Outcome to_stdout = attempt(c.rho, "");
    dmbalance::set_walk_budget(dmbalance::kWalkBudget);
    Outcome fresh = attempt(c.rho, "fresh");
    ASSERT_EQ(to_file.rc, 2) << to_file.err;
    EXPECT_EQ(to_stdout.rc, 2);
    EXPECT_EQ(fresh.rc, 2);
    // The run named "fresh" had no file to begin with, so this shows that a refusal creates none,
    // while the next line shows that it leaves an existing one as it was.
    EXPECT_EQ(files_in(run_dir.path()), before);
    EXPECT_EQ(mhtest::read_file(run_dir.file("earlier.dump")), "earlier");
    EXPECT_TRUE(holds_no_dump(to_file.out)) << to_file.out;
    EXPECT_TRUE(holds_no_dump(to_stdout.out)) << to_stdout.out;
    // The refusal must not depend on where the result would have gone.
    EXPECT_EQ(to_stdout.err, to_file.err);

    // Every refused split function by its number and reference object,
    // with a negative dm.
    std::smatch m;
    // err is shortened by each matched line. What remains after the loop is the closing sentence
    // about rho, which the branches below match as a whole.
    std::string err = to_file.err;
    std::regex line(
        "^Split function (\\d+) \\(reference object (\\d+)\\) gets dm "
        "(-\\d+\\.\\d{6}), which the index refuses: a dm must be a distance "
        "of 0 or more\\.\n");
    long named = 0;
    while (std::regex_search(err, m, line)) {
      named++;
      err = m.suffix();
    }
    EXPECT_GE(named, 1) << to_file.err;

    float given = std::stof(c.rho);
    // works stays -1 when no rho is found. above is the bound beyond which the program says that
    // no rho up to the given one works.
    float works = -1, above = 0;
    std::string works_text;
    if (c.expect == kLargest) {
      ASSERT_TRUE(std::regex_match(
          err, m,
          std::regex("The largest rho up to " + std::string(c.rho) +
                     " that gives every split function a dm of 0 or more "
                     "is (\\S+)\\. Nothing was written\\.\n")))
          << err;
      // The printed text is kept beside its value, because it is what a user would type back in;
      // the last run uses it unchanged.
      works_text = m[1];
      works = std::stof(works_text);
      above = works;
      // The float just above it is refused.
      EXPECT_EQ(attempt(text_of(std::nextafter(works, INFINITY)), "").rc, 2);
    } else if (c.expect == kNone) {
      ASSERT_EQ(err, "No rho from 0 to " + std::string(c.rho) +
                         " gives every split function a dm of 0 or more; "
                         "choose other reference objects. Nothing was "
                         "written.\n");
      // Rho 0 needs a run of its own, since spread leaves out its lower end.
      EXPECT_EQ(attempt("0", "").rc, 2);
    } else {
      ASSERT_TRUE(std::regex_match(
          err, m,
          std::regex("Rho (\\S+) gives every split function a dm of 0 or "
                     "more, and no rho above (\\S+) up to " +
                     std::string(c.rho) +
                     " does \\(the largest one that does lies between "
                     "them\\)\\. Nothing was written\\.\n")))
          << err;
      works_text = m[1];
      works = std::stof(works_text);
      above = std::stof(m[2]);
      // A stopped walk leaves a real gap between the rho that works and the bound; without one it
      // would have found the largest.
      EXPECT_LT(works, above);
      // Without the budget the walk finds the largest, between the two.
      std::regex largest("is (\\S+)\\. Nothing was written\\.\n$");
      ASSERT_TRUE(std::regex_search(fresh.err, m, largest)) << fresh.err;
      // The complete walk must agree with the stopped one: its answer lies in the reported range.
      // The upper end is allowed, because the message rules out only values above it.
      EXPECT_GE(std::stof(m[1]), works);
      EXPECT_LE(std::stof(m[1]), above);
    }
    // Tries 42 values in the stretch that the message rules out, the given rho among them. The
    // lower end is left out because in the first kind of case it is the rho that works.
    for (float r : spread(c.expect == kNone ? 0 : above, given, 40))
      EXPECT_EQ(attempt(text_of(r), "").rc, 2) << r;
    // Only the cases without any working rho end here; the others go on to use the one they were
    // given.
    if (works < 0) continue;

    // Run again with that rho: a design the index takes.
    Outcome again = attempt(works_text, "again");
    ASSERT_EQ(again.rc, 0) << again.err;
    Dump d = parse_dump(mhtest::read_file(run_dir.file("again.dump")),
                        std::stol(c.k));
    ASSERT_EQ(d.dms.size(), (size_t)std::stol(c.k));
    for (double dm : d.dms) EXPECT_GE(dm, 0);
    // Besides the parser of this test, the index's own reader has to take the file and find one
    // record for each pivot.
    EXPECT_EQ(hashindex::read_ball_records(run_dir.file("again.dump")).size(),
              (size_t)std::stol(c.k));
  }
}

// Linux lets /dev/full be opened but fails each write to it for lack of space. The run therefore
// passes the opening checks and the search, and the failure appears when the buffered dump is
// flushed.
TEST_F(DmbalanceTest, ResultsThatCannotBeWrittenFailTheRun) {
  std::string path = data("v.txt", vector_data(50));
  std::string refs = data("r.txt", vector_data(3));
  // The ".dump" goes to a device that is always full.
  fs::create_symlink("/dev/full", dir.file("full.dump"));
  Outcome r =
      run({"VECTOR_L2", path, "2", "1", refs, "1", "0", dir.file("full")});
  EXPECT_EQ(r.rc, 1);
  // The reason after the colon is left out of the comparison, because its wording comes from the
  // system.
  EXPECT_NE(r.err.find("Cannot write the output file " + dir.file("full.dump") +
                       ": "),
            std::string::npos)
      << r.err;
}

// The loader ends the process on a data set it cannot read.
void run_exiting(std::vector<std::string> args) {
  args.insert(args.begin(), "dmbalance");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  dmbalance_main((int)args.size(), argv.data());
}

// A directory, or a file that opens but cannot be read (/proc/self/mem at
// offset 0 fails with EIO even for root), is neither a data set nor a
// reference file.
TEST_F(DmbalanceTest, ADirectoryOrAnUnreadableFileIsNoDataSet) {
  std::string refs = data("r.txt", vector_data(3));
  std::string path = data("v.txt", vector_data(50));
  // Each bad path is tried in both roles. As reference file it is reached only after the good data
  // set has loaded. Status 251 is ERR_OPEN_FILE, -5, cut to eight bits: 256 - 5.
  for (const std::string& bad : {dir.path(), std::string("/proc/self/mem")}) {
    EXPECT_EXIT(run_exiting({"VECTOR_L2", bad, "2", "1", refs, "1", "0"}),
                testing::ExitedWithCode(251), "\nERROR: opening file\n")
        << bad;
    EXPECT_EXIT(run_exiting({"VECTOR_L2", path, "2", "1", bad, "1", "0"}),
                testing::ExitedWithCode(251), "\nERROR: opening file\n")
        << bad;
  }
}

// Asked for, the usage text and the version are answers (status 0); the
// same usage after bad arguments is a refusal (status 1).
TEST(DmbalanceHelp, HelpAndVersionAnswerWithStatusZero) {
  // An unknown flag fails the check of the argument count and prints the usage with status 1. Its
  // output then serves as the expected text for the two help flags.
  Outcome bad = run({"--helpme"});
  EXPECT_EQ(bad.rc, 1);
  for (const char* flag : {"--help", "-h"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.rc, 0) << flag;
    EXPECT_EQ(r.out, bad.out) << flag;
    EXPECT_NE(r.out.find("Usage: dmbalance"), std::string::npos) << r.out;
  }
  Outcome v = run({"--version"});
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.out, std::string("dmbalance ") + MH_VERSION + "\n");
}

}  // namespace
