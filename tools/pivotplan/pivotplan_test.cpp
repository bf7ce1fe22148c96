// Runs the pivot design program in-process on small data sets of every type
// and checks its console output, its ".ref" and ".cfg" files and its
// refusals.
#include "pivotplan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_file.h"
#include "data_types.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// What one run of the program gave back: its exit status and the complete text of both output
// streams, so a test can compare them exactly.
struct Outcome {
  int rc;
  std::string out, err;
};

// Without capturing standard error, which a death test captures itself.
int run_uncaptured(std::vector<std::string> args, unsigned int seed = 1) {
  // args is a copy, so adding the program name as argv[0] leaves the caller's list alone. It has
  // to happen before the pointers are collected, because an insert moves the strings they point
  // to.
  args.insert(args.begin(), "pivotplan");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // A real main finds a null pointer at argv[argc], so one is added here. The count passed on the
  // next line comes from args and leaves it out: two arguments give argc 3 and four pointers.
  argv.push_back(nullptr);
  return pivotplan_main((int)args.size(), argv.data(), seed);
}

// Both streams are captured before the call and collected after it. GoogleTest allows one capture
// per stream at a time, so this must not be called while a capture is still open, nor inside a
// death test.
Outcome run(std::vector<std::string> args, unsigned int seed = 1) {
  CaptureStdout();
  CaptureStderr();
  Outcome r;
  r.rc = run_uncaptured(args, seed);
  r.out = GetCapturedStdout();
  r.err = GetCapturedStderr();
  return r;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  // getline drops the newline and treats a final newline as the end of the last line, so "a\nb\n"
  // gives two lines and an empty text gives none. The tests count reference objects in a ".ref"
  // file this way.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Bare names in a set make the comparison independent of directory order, and a test for equality
// catches an unexpected file as well as a missing one.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// 40 distinct two-component vectors whose components print and read back
// exactly (multiples of 0.25).
std::string vector_data(int n = 40) {
  std::string text;
  // For i = 1 the line is "9.00 7.50": 7 * 1.25 + 0.25 and 3 * 2.5. The remainders repeat together
  // after 143 values, but the i * 0.25 term keeps growing, so the larger set of 600 has no
  // duplicates either.
  for (int i = 0; i < n; i++) {
    char line[64];
    snprintf(line, sizeof line, "%.2f %.2f\n", (i * 7 % 13) * 1.25 + i * 0.25,
             (i * 3 % 11) * 2.5);
    text += line;
  }
  return text;
}

std::string url_data() {
  std::string text;
  // The remainders by 7, 5 and 3 repeat together only after 105 values, so the 30 lines are all
  // different although single addresses recur in many of them.
  for (int i = 0; i < 30; i++)
    text += "3 http://a.example/" + std::to_string(i % 7) +
            " http://b.example/" + std::to_string(i % 5) +
            " http://c.example/" + std::to_string(i % 3) + "\n";
  return text;
}

std::string text_data() {
  std::string text;
  const char* stems[] = {"kitten", "mitten", "sitting", "bitten", "written"};
  // Each stem appears with zero to five added letters: i = 7 gives stems[2] and one 's',
  // "sittings". No stem ends in 's', so the 30 strings are distinct.
  for (int i = 0; i < 30; i++)
    text +=
        std::string(stems[i % 5]) + std::string((size_t)(i / 5), 's') + "\n";
  return text;
}

// The printed form of every object of a data set, with `delim` between the
// components, as the data type's printer writes it.
std::vector<std::string> printed_objects(const char* type,
                                         const std::string& path, long dims,
                                         char delim) {
  // The type has to be installed before the file is loaded and before print_obj_func is called,
  // since these work through program-wide hooks. The installed type stays in place after this
  // function returns.
  install_data_type(*find_data_type(type));
  // Loading reports its progress on standard output. The capture swallows that text, and it is
  // ended at once so that a later run() can start its own.
  CaptureStdout();
  data_file df(path.c_str(), dims, -1, 1);
  GetCapturedStdout();
  std::vector<std::string> out;
  for (long i = 0; i < df.get_items(); i++) {
    P_VOID p;
    long len;
    df.get_point(i, p, len, 0);
    // open_memstream allocates the buffer itself and sets buf and size reliably only once the
    // stream is flushed or closed. Hence the order below: close, copy by explicit length, then
    // free.
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    print_obj_func(p, len, f, (unsigned int)delim, nullptr, 0, 0, nullptr);
    fclose(f);
    out.emplace_back(buf, size);
    free(buf);
  }
  return out;
}

// One entry of a ".cfg" file. dm and diff stay text so that they are compared digit for digit with
// the console, without a rounding step in between.
struct Record {
  long refobj;
  std::string dm;
  long s0, s1, s2;
  std::string diff;
};

// Parses a ".cfg" file; fails the test unless the whole file is records of
// exactly the six-line form.
std::vector<Record> parse_cfg(const std::string& text) {
  // The diff group takes exactly five characters, the width "%5.1f" gives to values from 0 to 100,
  // such as "  2.5" or "100.0". Static, so that the pattern is compiled once.
  static const std::regex record(
      "  <func>\n    type=VPS\n    refobj=(\\d+)\n    dm=(-?\\d+\\.\\d{6})\n"
      ";   S0=(\\d+), S1=(\\d+), S2=(\\d+), diff=([ \\d]{2}\\d\\.\\d)%\n"
      "  </func>\n");
  std::vector<Record> out;
  auto begin = text.cbegin();
  std::smatch m;
  while (begin != text.cend()) {
    // match_continuous ties the match to the current position. Without it the search would skip
    // over stray text between two records and the file would pass as well formed.
    if (!std::regex_search(begin, text.cend(), m, record,
                           std::regex_constants::match_continuous)) {
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded and the records read so far are returned.
      ADD_FAILURE() << "not a record at: " << std::string(begin, text.cend());
      break;
    }
    out.push_back({std::stol(m[1]), m[2], std::stol(m[3]), std::stol(m[4]),
                   std::stol(m[5]), m[6]});
    // Continue right behind the matched record. An empty text never enters the loop and gives no
    // records and no failure, which is why callers check the count themselves.
    begin = m[0].second;
  }
  return out;
}

// One object line of the console. It carries the same figures as a Record, but number counts from
// 1 where refobj counts from 0.
struct ObjectLine {
  long number;
  std::string object, dm;
  long s0, s1, s2;
  std::string diff;
};

std::vector<ObjectLine> parse_object_lines(const std::string& out) {
  // The optional blank allows for numbers padded to two places. The object text is matched
  // greedily, so parentheses inside it do no harm: the fixed " dm = " part and the end of the line
  // decide where it stops.
  static const std::regex line(
      "^ ?(\\d+): \\((.*)\\) dm = (-?\\d+\\.\\d{6}) "
      "\\(S0=(\\d+),S1=(\\d+),S2=(\\d+),diff=([ \\d]{2}\\d\\.\\d)%\\)$");
  std::vector<ObjectLine> found;
  // Lines of any other form are passed over without a failure, so a malformed object line shows up
  // only as a count that is too small.
  for (const std::string& l : split_lines(out)) {
    std::smatch m;
    if (std::regex_match(l, m, line))
      found.push_back({std::stol(m[1]), m[2], m[3], std::stol(m[4]),
                       std::stol(m[5]), std::stol(m[6]), m[7]});
  }
  return found;
}

// The difference between S0 and S1 as a percentage of the whole sample, computed apart from the
// program as a check on it. For 20, 19 and 1 that is 1 * 100 / 40, printed as "  2.5". The three
// counts must not all be zero.
std::string format_diff(long s0, long s1, long s2) {
  char buf[16];
  snprintf(buf, sizeof buf, "%5.1f",
           (float)labs(s0 - s1) * 100.0f / (float)(s0 + s1 + s2));
  return buf;
}

// The duration differs from run to run, so only its form is checked. The closing `$` also demands
// that nothing is printed after it.
const std::regex kTimeLine("Time: \\d+\\.\\d{3}\n$");

// GoogleTest builds a new fixture object for each test, so every test works in a temporary
// directory of its own.
class PivotplanTest : public testing::Test {
 protected:
  // The file lands in the same directory as the program's output, so the tests that list the
  // directory must expect its name too.
  std::string data(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    mhtest::write_file(path, text);
    return path;
  }
  mhtest::TempDir dir;
};

TEST_F(PivotplanTest, EveryTypeWritesMatchingObjectsAndRecords) {
  struct Case {
    const char* type;
    std::string text;
    long dims, n;
    // rho as typed on the command line, and the same value with six decimals as the statistics
    // print it.
    const char *rho, *rho_shown;
    bool balanceable;  // distances spread enough to meet the tolerance
  } cases[] = {
      {"VECTOR_L2", vector_data(), 2, 40, "1.5", "1.500000", true},
      {"url", url_data(), 0, 30, "0.05", "0.050000", false},
      {"TEXT", text_data(), 0, 30, "1", "1.000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A directory per case, apart from the fixture's, so that the listing below can be exact and
    // holds nothing of an earlier case.
    mhtest::TempDir run_dir;
    std::string path = run_dir.file("set.txt");
    mhtest::write_file(path, c.text);
    // The '#' in the output name is replaced by the method, giving oINCREMENTAL. The -1 leaves the
    // choice of the first object to the method.
    Outcome r = run({c.type, path, std::to_string(c.dims), c.rho, "INCREMENTAL",
                     "3", "-1", run_dir.file("o#")});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string n = std::to_string(c.n);
    // These sets are so small that the candidate set and the pairs sample both reach the size of
    // the whole set, hence one number n in all three places. The backspace belongs to the progress
    // display.
    std::string head = "Loading data... \bOK (items loaded: " + n +
                       ")\nPivot candidate set size: " + n +
                       "\nPairs sample size: " + n + "\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_search(r.out, kTimeLine)) << r.out;
    EXPECT_EQ(files_in(run_dir.path()),
              (std::set<std::string>{"set.txt", "oINCREMENTAL.ref",
                                     "oINCREMENTAL.cfg"}));

    // Printed with blanks because the ".ref" file separates components that way, so its lines can
    // be looked up here as they are.
    std::vector<std::string> space = printed_objects(c.type, path, c.dims, ' ');
    std::vector<std::string> refs =
        split_lines(mhtest::read_file(run_dir.file("oINCREMENTAL.ref")));
    std::vector<Record> recs =
        parse_cfg(mhtest::read_file(run_dir.file("oINCREMENTAL.cfg")));
    std::vector<ObjectLine> lines = parse_object_lines(r.out);
    // These stop the test on a wrong count, since the loop below indexes all three lists up to 2.
    ASSERT_EQ(refs.size(), 3u);
    ASSERT_EQ(recs.size(), 3u);
    ASSERT_EQ(lines.size(), 3u);
    for (long k = 0; k < 3; k++) {
      SCOPED_TRACE(k);
      EXPECT_NE(std::find(space.begin(), space.end(), refs[k]), space.end())
          << refs[k] << " is no object of the data set";
      std::string shown = lines[k].object;
      // The console puts commas where the ".ref" file has blanks. None of the test data contains a
      // comma, so the replacement touches separators only.
      std::replace(shown.begin(), shown.end(), ',', ' ');
      EXPECT_EQ(shown, refs[k]);
      EXPECT_EQ(lines[k].number, k + 1);
      EXPECT_EQ(recs[k].refobj, k);
      EXPECT_EQ(recs[k].dm, lines[k].dm);
      EXPECT_EQ(recs[k].s0, lines[k].s0);
      EXPECT_EQ(recs[k].s1, lines[k].s1);
      EXPECT_EQ(recs[k].s2, lines[k].s2);
      // Each sampled pair falls into exactly one of the three groups, so the counts add up to the
      // sample size, here the size of the set.
      EXPECT_EQ(recs[k].s0 + recs[k].s1 + recs[k].s2, c.n);
      // 1 % of a sample of 40 is less than one object.
      if (c.balanceable) {
        EXPECT_LE(labs(recs[k].s0 - recs[k].s1), 1);
      }
      EXPECT_EQ(recs[k].diff, format_diff(recs[k].s0, recs[k].s1, recs[k].s2));
      EXPECT_EQ(lines[k].diff, recs[k].diff);
    }
    EXPECT_NE(r.out.find(std::string("Method: INCREMENTAL\nRho: ") +
                         c.rho_shown + "\nMaximum distance:   "),
              std::string::npos)
        << r.out;
  }
}

TEST_F(PivotplanTest, TextDrawsTheSmallerSamples) {
  // 600 objects: 50 candidates either way, but text takes at most 500 pairs.
  std::string lines;
  for (int i = 0; i < 600; i++) lines += "w" + std::to_string(i) + "\n";
  struct Case {
    const char* type;
    std::string text;
    const char* sizes;
  } cases[] = {
      {"text", lines, "Pivot candidate set size: 50\nPairs sample size: 500\n"},
      {"VECTOR_L2", vector_data(600),
       "Pivot candidate set size: 50\nPairs sample size: 600\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string path = data("set.txt", c.text);
    // Asking for zero objects is enough, as the sample sizes are printed before any selection. It
    // is accepted only because no output name is given.
    Outcome r = run({c.type, path, "2", "1", "RANDOM", "0", "-1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("OK (items loaded: 600)\n" + std::string(c.sizes)),
              std::string::npos)
        << r.out;
  }
}

TEST_F(PivotplanTest, AllWritesTheThreeMethodsInVisitingOrder) {
  std::string path = data("v.txt", vector_data());
  Outcome r =
      run({"VECTOR_L2", path, "2", "1", "ALL", "2", "-1", dir.file("p#")});
  ASSERT_EQ(r.rc, 0) << r.err;
  // One pair of files per method and nothing else; in particular no file keeps the '#' in its
  // name.
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"v.txt", "pRANDOM.ref", "pRANDOM.cfg",
                                   "pINCREMENTAL.ref", "pINCREMENTAL.cfg",
                                   "pMIDDLE.ref", "pMIDDLE.cfg"}));
  for (const char* m : {"RANDOM", "INCREMENTAL", "MIDDLE"}) {
    SCOPED_TRACE(m);
    std::string base = dir.file(std::string("p") + m);
    EXPECT_EQ(split_lines(mhtest::read_file(base + ".ref")).size(), 2u);
    std::vector<Record> recs = parse_cfg(mhtest::read_file(base + ".cfg"));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].refobj, 0);
    EXPECT_EQ(recs[1].refobj, 1);
  }
  // Per round the picks, then the balancing, both in the order RANDOM,
  // INCREMENTAL, MIDDLE; then the statistics in the same order.
  std::vector<size_t> at;
  size_t from = 0;
  // The strings must occur in this order, but other output may lie between them. The three equal
  // "\n 1: (" entries stand for one object line per method.
  for (const char* s :
       {"         RANDOM Generating", "    INCREMENTAL Generating",
        "         MIDDLE Generating", "Evaluating distances", "\n 1: (",
        "Evaluating distances", "\n 1: (", "Evaluating distances", "\n 1: (",
        "         RANDOM Generating", "    INCREMENTAL Generating",
        "         MIDDLE Generating", "\n 2: (", "\n 2: (", "\n 2: (",
        "Method: RANDOM\n", "Method: INCREMENTAL\n", "Method: MIDDLE\n"}) {
    // Each search starts one character after the previous hit, so repeated strings have to be
    // found at new places and an early occurrence cannot satisfy a later entry.
    size_t pos = r.out.find(s, from);
    ASSERT_NE(pos, std::string::npos) << s << " after " << from;
    from = pos + 1;
  }
  // Two rounds for each of three methods.
  EXPECT_EQ(parse_object_lines(r.out).size(), 6u);
}

TEST_F(PivotplanTest, RandomOnASmallSetTakesObjectsInOrder) {
  std::string path = data("v.txt", vector_data(10));
  std::vector<std::string> objs = printed_objects("VECTOR_L2", path, 2, ' ');
  // Eleven objects are asked of a set of ten, to reach the point where no unused one is left. The
  // lower-case names show that type and method are matched without regard to case, and a name
  // without '#' is used as it is for a single method.
  Outcome r =
      run({"vector_l2", path, "2", "0.5", "random", "11", "-1", dir.file("r")});
  ASSERT_EQ(r.rc, 0);
  std::vector<std::string> expected(objs.begin(), objs.end());
  expected.push_back(objs[9]);  // no new object: the previous one again
  EXPECT_EQ(split_lines(mhtest::read_file(dir.file("r.ref"))), expected);
  std::vector<Record> recs = parse_cfg(mhtest::read_file(dir.file("r.cfg")));
  ASSERT_EQ(recs.size(), 11u);
  // The numbering runs on through the repeated object, which gets a record of its own, number 10.
  for (long k = 0; k < 11; k++) EXPECT_EQ(recs[k].refobj, k);
  // The whole of standard error is compared, so the message appears once, and running out of
  // objects still ends with status 0.
  EXPECT_EQ(r.err, "Cannot find a new unique reference object!\n");
}

TEST_F(PivotplanTest, FixedFirstReferenceObject) {
  std::string path = data("v.txt", vector_data());
  std::vector<std::string> objs = printed_objects("VECTOR_L2", path, 2, ' ');
  Outcome r =
      run({"VECTOR_L2", path, "2", "1", "ALL", "2", "5", dir.file("f#")});
  ASSERT_EQ(r.rc, 0);
  for (const char* m : {"RANDOM", "INCREMENTAL", "MIDDLE"}) {
    std::vector<std::string> refs =
        split_lines(mhtest::read_file(dir.file(std::string("f") + m + ".ref")));
    ASSERT_EQ(refs.size(), 2u) << m;
    // The index counts from 0, so 5 means the sixth line of the data file. The fixed object
    // applies to every method, and the second one is again chosen by the method.
    EXPECT_EQ(refs[0], objs[5]) << m;
    EXPECT_NE(refs[1], objs[5]) << m;
  }
}

TEST_F(PivotplanTest, RecalculationRewritesOnlyTheRecords) {
  std::string path = data("v.txt", vector_data());
  // The seed is given explicitly because the recalculation below has to repeat it to draw the same
  // pairs.
  ASSERT_EQ(run({"VECTOR_L2", path, "2", "1", "INCREMENTAL", "3", "-1",
                 dir.file("o")},
                7)
                .rc,
            0);
  std::string ref = mhtest::read_file(dir.file("o.ref"));
  std::string cfg = mhtest::read_file(dir.file("o.cfg"));
  // Overwriting the records makes the later comparison prove that they were written anew and not
  // just left in place.
  mhtest::write_file(dir.file("o.cfg"), "stale");

  // The same seed draws the same pairs, and the objects read back exactly,
  // so the records come out as they were written.
  Outcome r = run(
      {"VECTOR_L2", path, "2", "1", "INCREMENTAL", "-1", "-1", dir.file("o")},
      7);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("Pairs sample size: 40\nOpening file " +
                       dir.file("o.ref") + ":  \b\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(mhtest::read_file(dir.file("o.ref")), ref);
  // This rests on the seed, the rho and the objects all being the same. Drawing random numbers in
  // a different order in one of the two modes would break it.
  EXPECT_EQ(mhtest::read_file(dir.file("o.cfg")), cfg);
  EXPECT_EQ(parse_object_lines(r.out).size(), 3u);
  EXPECT_NE(r.out.find("Method: INCREMENTAL\n"), std::string::npos);

  // Another rho gives other records for the same objects.
  r = run(
      {"VECTOR_L2", path, "2", "3", "INCREMENTAL", "-1", "-1", dir.file("o")},
      7);
  ASSERT_EQ(r.rc, 0);
  std::vector<Record> recs = parse_cfg(mhtest::read_file(dir.file("o.cfg")));
  ASSERT_EQ(recs.size(), 3u);
  for (long k = 0; k < 3; k++) EXPECT_EQ(recs[k].refobj, k);
  EXPECT_NE(mhtest::read_file(dir.file("o.cfg")), cfg);

  // Without a name there is nothing to read objects from. The run says so and still ends with
  // status 0, and matching the whole output shows that neither object lines nor statistics are
  // printed.
  r = run({"VECTOR_L2", path, "2", "1", "INCREMENTAL", "-1", "-1"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("Loading data\\.\\.\\. \bOK \\(items loaded: 40\\)\n"
                 "Pivot candidate set size: 40\nPairs sample size: 40\n"
                 "No reference objects output \\(and input\\) file name was "
                 "given\\.\nTime: \\d+\\.\\d{3}\n")))
      << r.out;
}

TEST_F(PivotplanTest, EmptyStatisticsWithoutPairsOfPivots) {
  std::string path = data("v.txt", vector_data());
  // With fewer than two reference objects there is no distance to measure, so the extremes keep
  // their starting values, -1 and the largest finite float, and the mean and deviation are not
  // numbers. The sign of a printed nan varies, so it is optional.
  const std::string empty_stats =
      "Method: RANDOM\nRho: 1\\.000000\nMaximum distance:   -1\\.000000\n"
      "Minimum distance:   340282346638528859811704183484516925440\\.000000\n"
      "Average distance:   -?nan\nStandard deviation: -?nan\n"
      "Time: \\d+\\.\\d{3}\n$";
  // Without an output file: a design without a split function is written
  // nowhere (with one it is refused, RefusalsWriteNothing).
  Outcome r = run({"VECTOR_L2", path, "2", "1", "RANDOM", "0", "-1"});
  ASSERT_EQ(r.rc, 0);
  // The statistics follow the sample sizes directly, which shows that no object was generated.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("size: 40\n" + empty_stats)))
      << r.out;

  // One object gives an object line, whose closing parenthesis comes right before the statistics,
  // but still no pair of objects.
  r = run({"VECTOR_L2", path, "2", "1", "RANDOM", "1", "-1"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\)\n" + empty_stats)))
      << r.out;
}

TEST_F(PivotplanTest, EmptyMethodSetsSelectNothing) {
  std::string path = data("v.txt", vector_data());
  for (const char* m : {"INCR_MIN", "OUT_MIN"}) {
    Outcome r =
        run({"VECTOR_L2", path, "2", "1", m, "2", "-1", dir.file("e#")});
    ASSERT_EQ(r.rc, 0);
    // The whole output is matched: the run ends after the sample sizes with no object line and no
    // statistics, and yet counts as a success.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Loading data\\.\\.\\. \bOK \\(items loaded: 40\\)\n"
                          "Pivot candidate set size: 40\n"
                          "Pairs sample size: 40\nTime: \\d+\\.\\d{3}\n")))
        << r.out;
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"v.txt"}));
  }
}

TEST_F(PivotplanTest, OutputNamesOfAnyLength) {
  std::string path = data("v.txt", vector_data());
  std::string deep = dir.path();
  // Three levels of 200 characters and a name of 150 make the path more than 700 characters long,
  // while each single component stays below the usual limit of 255.
  for (int i = 0; i < 3; i++) deep += "/" + std::string(200, (char)('a' + i));
  fs::create_directories(deep);
  std::string base = deep + "/" + std::string(150, 'n') + "#";
  ASSERT_GT(base.size(), 700u);
  Outcome r = run({"VECTOR_L2", path, "2", "1", "ALL", "1", "-1", base});
  ASSERT_EQ(r.rc, 0);
  for (const char* m : {"RANDOM", "INCREMENTAL", "MIDDLE"}) {
    std::string name = deep + "/" + std::string(150, 'n') + m;
    EXPECT_EQ(parse_cfg(mhtest::read_file(name + ".cfg")).size(), 1u) << m;
    EXPECT_EQ(split_lines(mhtest::read_file(name + ".ref")).size(), 1u) << m;
  }
}

// Compared character by character with the program's output, so any change to the usage text there
// has to be made here too.
const char kUsage[] =
    "Usage: pivotplan <data_type=VECTOR_L2|VECTOR_QUAD|URL|TEXT> <data_file> "
    "<dims> <rho> "
    "<method=RANDOM|INCREMENTAL|INCR_MIN|INCR_VAR|OUTLAYER|OUT_MIN|OUT_VAR|ALL>"
    " <ref_objs> <first_ref_obj_index> [output_file_name]\n\n"
    "       if <ref_objs> is equal to -1, no reference objects are generated,\n"
    "           dm distances are only recalculated using ref. objects from "
    "output_file\n"
    "       if <first_ref_obj_index> is equal to -1, the first reference "
    "object\n"
    "           is generated by selected method, otherwise it is fixed.\n"
    "       if method is ALL, the output file name contains '#' char this "
    "char\n"
    "           is substituted by method name (for every method separate file "
    "is created.\n\n";

TEST_F(PivotplanTest, RefusalsWriteNothing) {
  std::string path = data("v.txt", vector_data());
  std::string empty = data("empty.txt", "");
  // A result of an earlier run that a refused run must leave alone.
  mhtest::write_file(dir.file("oRANDOM.cfg"), "earlier");
  mhtest::write_file(dir.file("o.cfg"), "earlier");
  std::string o = dir.file("o#"), plain = dir.file("o");
  // `out` is the complete standard output, `err_part` only a piece of standard error, where an
  // empty one demands silence. `out` also shows when a refusal comes: a negative rho is caught
  // before loading, while index 40 is refused only after 40 objects, numbered 0 to 39, are loaded.
  // MIDDLE is refused as a method of its own although ALL runs it.
  struct Case {
    std::vector<std::string> args;
    std::string out, err_part;
  } cases[] = {
      {{"VECTOR_L2", path, "2", "1", "ALL", "2"}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "1", "ALL", "2", "-1", o, "x"}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "abc", "ALL", "2", "-1", o}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "1", "ALL", "x", "-1", o}, kUsage, ""},
      {{"VECTOR_L2", path, "2x", "1", "ALL", "2", "-1", o}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "1", "ALL", "2", "", o}, kUsage, ""},
      {{"VECTOR_L2", path, "2", "nan", "ALL", "2", "-1", o}, kUsage, ""},
      {{"VECTOR_L2", path, "0", "1", "ALL", "2", "-1", o},
       "",
       "VECTOR_L2 needs a positive number of components <dims>, found 0."},
      {{"VECTOR_QUAD", path, "2", "1", "ALL", "2", "-1", o},
       " THIS IS NOT IMPLEMENTED YET!!! \n",
       "VECTOR_QUAD has no distance function"},
      {{"VECTOR_L1", path, "2", "1", "ALL", "2", "-1", o},
       "Unknown data type. Exiting.\n",
       ""},
      {{"TEXT_LENGTH", path, "2", "1", "ALL", "2", "-1", o},
       "Unknown data type. Exiting.\n",
       ""},
      {{"VECTOR_L2", path, "2", "1", "MIDDLE", "2", "-1", o},
       "Loading data... \bUnknown method. Exiting.\n",
       ""},
      {{"VECTOR_L2", empty, "2", "1", "ALL", "2", "-1", o},
       "Loading data... \bOK (items loaded: 0)\n",
       "holds no object"},
      {{"VECTOR_L2", path, "2", "1", "ALL", "2", "40", o},
       "Loading data... \bOK (items loaded: 40)\n",
       "first_ref_obj_index 40 names no loaded object"},
      {{"VECTOR_L2", path, "2", "1", "ALL", "2", "-1", plain},
       "Loading data... \bOK (items loaded: 40)\n",
       "has no '#'"},
      {{"VECTOR_L2", path, "2", "-1", "ALL", "2", "-1", o},
       "",
       "rho -1 is negative; the index takes a rho of 0 or more."},
      {{"VECTOR_L2", path, "2", "1", "RANDOM", "0", "-1", plain},
       "",
       "ref_objs 0 gives no split function, and the index takes no design "
       "without one."},
      {{"VECTOR_L2", path, "2", "1", "ALL", "-2", "-1", o},
       "",
       "ref_objs -2 gives no split function"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The arguments label the case in a failure message, since the cases have no names.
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
    // All cases share one directory, so any file left behind by a refused run fails the check here
    // and in the cases after it.
    EXPECT_EQ(
        files_in(dir.path()),
        (std::set<std::string>{"v.txt", "empty.txt", "oRANDOM.cfg", "o.cfg"}));
    // The names alone would not show a file that was truncated or rewritten, so the contents are
    // checked as well, for the name with '#' and for the plain one.
    EXPECT_EQ(mhtest::read_file(dir.file("oRANDOM.cfg")), "earlier");
    EXPECT_EQ(mhtest::read_file(dir.file("o.cfg")), "earlier");
  }
}

// A recalculation whose ".ref" holds no object would write a ".cfg" without
// a record, which the index refuses: status 2, and no file of any method
// is written, those whose objects were there included.
TEST_F(PivotplanTest, ADesignWithoutASplitFunctionWritesNothing) {
  std::string path = data("v.txt", vector_data());
  // A full run first, so that every method has a ".ref" file and only the ones a case empties are
  // without objects.
  ASSERT_EQ(
      run({"VECTOR_L2", path, "2", "1", "ALL", "2", "-1", dir.file("o#")}).rc,
      0);
  struct Case {
    const char* method;
    std::vector<std::string> emptied;
  } cases[] = {
      {"RANDOM", {"RANDOM"}},
      {"ALL", {"INCREMENTAL"}},
      {"ALL", {"RANDOM", "MIDDLE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.emptied[0]);
    std::map<std::string, std::string> before;
    // Marker text in every ".cfg" file makes any write visible, also for the methods whose objects
    // are intact.
    for (const char* m : {"RANDOM", "INCREMENTAL", "MIDDLE"})
      mhtest::write_file(dir.file(std::string("o") + m + ".cfg"), "earlier");
    for (const std::string& m : c.emptied)
      mhtest::write_file(dir.file("o" + m + ".ref"), "");
    // The snapshot of names and contents is taken after the files are prepared, so that it differs
    // from the one after the run only by what the run itself did.
    for (const auto& e : fs::directory_iterator(dir.path()))
      before[e.path().filename().string()] =
          mhtest::read_file(e.path().string());
    Outcome r = run(
        {"VECTOR_L2", path, "2", "1", c.method, "-1", "-1", dir.file("o#")});
    EXPECT_EQ(r.rc, 2);
    std::string expected;
    // The outer loop follows the visiting order of the methods, which is the order of the
    // messages, whatever order `emptied` has. For RANDOM and MIDDLE that makes two lines, followed
    // by a single "Nothing was written."
    for (const char* m : {"RANDOM", "INCREMENTAL", "MIDDLE"})
      for (const std::string& e : c.emptied)
        if (e == m)
          expected += "Method " + e +
                      " gives no split function, and the index takes no "
                      "design without one.\n";
    EXPECT_EQ(r.err, expected + "Nothing was written.\n");
    // The time line closes a completed run only, so it must be missing here.
    EXPECT_EQ(r.out.find("Time:"), std::string::npos) << r.out;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir.path()))
      after[e.path().filename().string()] =
          mhtest::read_file(e.path().string());
    // Equal maps mean no file was added, removed or changed. In the ALL cases this shows that one
    // empty method holds back the records of the others too.
    EXPECT_EQ(after, before);
    // With the objects back every method's records are written again.
    ASSERT_EQ(
        run({"VECTOR_L2", path, "2", "1", "ALL", "2", "-1", dir.file("o#")}).rc,
        0);
    for (const char* m : {"RANDOM", "INCREMENTAL", "MIDDLE"})
      EXPECT_EQ(
          parse_cfg(mhtest::read_file(dir.file(std::string("o") + m + ".cfg")))
              .size(),
          2u);
  }
}

using PivotplanDeathTest = PivotplanTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// of the fixture is for.
TEST_F(PivotplanDeathTest, LoaderFailuresEndTheRun) {
  std::string path = data("v.txt", vector_data());
  // EXPECT_EXIT runs the statement in a child process, so the loader's exit does not end the test
  // program. The message is matched against the child's standard error, hence run_uncaptured.
  EXPECT_EXIT(run_uncaptured({"VECTOR_L2", dir.file("missing.txt"), "2", "1",
                              "ALL", "2", "-1", dir.file("o#")}),
              testing::ExitedWithCode(251), "\nERROR: opening file\n");
  EXPECT_EXIT(run_uncaptured({"VECTOR_L2", path, "-1", "1", "ALL", "2", "-1"}),
              testing::ExitedWithCode(253), "\nERROR: no dimensions set\n");

  // A method whose ".ref" is missing ends a recalculation in the loader; the
  // records of that method and of the later ones stay as they were.
  ASSERT_EQ(
      run({"VECTOR_L2", path, "2", "1", "ALL", "2", "-1", dir.file("o#")}).rc,
      0);
  fs::remove(dir.file("oINCREMENTAL.ref"));
  // Read before the run, as the child works on the same files: its memory is separate, but what it
  // writes to disk is seen here.
  std::string incremental = mhtest::read_file(dir.file("oINCREMENTAL.cfg"));
  std::string middle = mhtest::read_file(dir.file("oMIDDLE.cfg"));
  EXPECT_EXIT(run_uncaptured({"VECTOR_L2", path, "2", "1", "ALL", "-1", "-1",
                              dir.file("o#")}),
              testing::ExitedWithCode(251), "\nERROR: opening file\n");
  EXPECT_EQ(mhtest::read_file(dir.file("oINCREMENTAL.cfg")), incremental);
  EXPECT_EQ(mhtest::read_file(dir.file("oMIDDLE.cfg")), middle);
  // RANDOM comes before the failing method, so its file is only required to be whole, with two
  // complete records, and not cut off when the process ends.
  EXPECT_EQ(parse_cfg(mhtest::read_file(dir.file("oRANDOM.cfg"))).size(), 2u);
}

// /dev/full can be opened like any file, but writing to it fails for lack of space. The failure
// may surface only when buffered output is flushed, so a check of the open alone would not notice
// it.
TEST_F(PivotplanTest, ResultsThatCannotBeWrittenFailTheRun) {
  std::string path = data("v.txt", vector_data());
  // Both files of the method go to a device that is always full.
  fs::create_symlink("/dev/full", dir.file("full.ref"));
  fs::create_symlink("/dev/full", dir.file("full.cfg"));
  Outcome r =
      run({"VECTOR_L2", path, "2", "1", "RANDOM", "2", "-1", dir.file("full")});
  EXPECT_EQ(r.rc, 1);
  // Both names must be reported, so a failure on the first file may not keep the second from being
  // tried.
  for (const char* ext : {".ref", ".cfg"})
    EXPECT_NE(r.err.find("Cannot write the output file " + dir.file("full") +
                         ext + ": "),
              std::string::npos)
        << r.err;
}

TEST_F(PivotplanTest, RecalculationIgnoresTheFirstObjectIndex) {
  std::string path = data("v.txt", vector_data());
  ASSERT_EQ(
      run({"VECTOR_L2", path, "2", "1", "RANDOM", "2", "-1", dir.file("o")}).rc,
      0);
  std::string cfg = mhtest::read_file(dir.file("o.cfg"));
  // The index is unused when the objects come from the ".ref" file.
  Outcome r =
      run({"VECTOR_L2", path, "2", "1", "RANDOM", "-1", "99", dir.file("o")});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(mhtest::read_file(dir.file("o.cfg")), cfg);
}

// Neither a directory nor a file that opens but cannot be read (reading
// /proc/self/mem at offset 0 fails with EIO, whoever runs the test) may pass
// for an empty data set.
TEST_F(PivotplanDeathTest, ADirectoryOrAnUnreadableFileIsNoDataSet) {
  for (const std::string& path : {dir.path(), std::string("/proc/self/mem")}) {
    // The status and message are the same as for a missing file.
    EXPECT_EXIT(run_uncaptured({"VECTOR_L2", path, "2", "1", "RANDOM", "2",
                                "-1", dir.file("o")}),
                testing::ExitedWithCode(251), "\nERROR: opening file\n")
        << path;
  }
}

// Asked for, the usage text and the version are answers (status 0); the
// same usage after bad arguments is a refusal (status 1).
TEST(PivotplanHelp, HelpAndVersionAnswerWithStatusZero) {
  // These calls need no data file, so the test does without the fixture and its directory.
  for (const char* flag : {"--help", "-h"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.rc, 0) << flag;
    // Searching backwards from position 0 can match only at the very start, so the output has to
    // begin with the usage text but may go on after it.
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << flag;
  }
  Outcome v = run({"--version"});
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.out, std::string("pivotplan ") + MH_VERSION + "\n");
  // Flags are compared as a whole: a longer word that starts with --help is taken as an ordinary,
  // insufficient argument list and refused.
  EXPECT_EQ(run({"--helpme"}).rc, 1);
}

}  // namespace
