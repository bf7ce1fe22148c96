// Tests of the data-set loader in memory and file mode.
#include "data_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "test_util.h"
#include "testing/poisoned_hooks.h"
#include "user.h"

namespace {

// The hooks are globals shared by the whole process, so each test starts by pointing the reader,
// the distance and the printer at the L2 vector functions. A test that reads texts or URLs
// replaces the hooks it needs after this, and the next SetUp undoes that for these three only.
class DataFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dist_func = dist_func_L2_float_vector;
    read_obj_func = read_obj_func_float_vector;
    print_obj_func = print_obj_func_float_vector;
  }
  // A file of n one-component vectors 0, 1, 2, ...
  std::string counting_file(long n) {
    // Object i holds the value i, so a single component tells a test which object it was served.
    // The count is part of the file name, which keeps files of different lengths apart within one
    // test.
    std::string text;
    for (long i = 0; i < n; i++) text += std::to_string(i) + "\n";
    std::string path = dir.file("count" + std::to_string(n) + ".txt");
    mhtest::write_file(path, text);
    return path;
  }
  static float first(const P_VOID p) {
    float v;
    // The bytes are copied out because an object is untyped storage; the 4 is the size of one
    // float component.
    memcpy(&v, p, 4);
    return v;
  }
  mhtest::TempDir dir;
};

TEST_F(DataFileTest, MemoryModeServesObjectsByNumber) {
  std::string path = dir.file("v.txt");
  mhtest::write_file(path, "0 0\n3 4\n6 8\n");
  testing::internal::CaptureStdout();
  data_file df(path.c_str(), 2, -1, 1);
  // Three objects are too few to turn the progress mark, so just its first state, a blank and a
  // backspace, is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " \b");
  EXPECT_EQ(df.get_items(), 3);
  EXPECT_EQ(df.get_dimensions(), 2);

  P_VOID a, b;
  long la, lb;
  ASSERT_EQ(df.get_point(1, a, la, 0), 0);
  ASSERT_EQ(df.get_point(1, b, lb, 0), 0);
  EXPECT_EQ(a, b);  // no copy: the table's own bytes
  // Two components of 4 bytes each.
  EXPECT_EQ(la, 8);
  ASSERT_EQ(df.get_point(1, b, lb, 1), 0);
  EXPECT_NE(a, b);  // a private copy with the same bytes
  EXPECT_EQ(memcmp(a, b, 8), 0);
  // A copy asked for with a non-zero last argument belongs to the caller. The pointer in a must
  // not be freed, since the table still owns those bytes.
  free(b);

  // Three objects have the numbers 0 to 2, so 3 is the first number past the end; a negative
  // number is refused in the same way.
  EXPECT_EQ(df.get_point(3, a, la, 0), 1);
  EXPECT_EQ(df.get_point(-1, a, la, 0), 1);
  unsigned long long before = stats_compdists;
  // The pairs lie 5, 5 and 10 apart; the largest is from (0, 0) to (6, 8), the root of 36 + 64.
  EXPECT_EQ(df.get_max_dist(), 10.0f);
  EXPECT_EQ(stats_compdists, before);  // not counted
}

TEST_F(DataFileTest, ObjectsInMemoryServeAsTheLoadedFile) {
  // Vectors and texts loaded from a file and handed over as the bytes the
  // loader stored: the in-memory data file serves the same objects from
  // blocks of its own, by number, with the same largest distance.
  struct Case {
    const char* lines;
    long dims;
    p_read_obj_func read;
    p_dist_func dist;
  } cases[] = {
      {"0 0\n3 4\n6 8\n-1 2.5\n", 2, read_obj_func_float_vector,
       dist_func_L2_float_vector},
      {"abc\nde\n\nabcdefgh\n", 0, read_obj_func_text, dist_func_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Neither data file below is given a metric, so both measure through whatever hooks are
    // installed at the call. The hooks must therefore stay the same until the largest distances
    // have been compared.
    read_obj_func = c.read;
    dist_func = c.dist;
    std::string path = dir.file("objects.txt");
    mhtest::write_file(path, c.lines);
    testing::internal::CaptureStdout();
    data_file loaded(path.c_str(), c.dims, -1, 1);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> objects;
    for (long i = 0; i < loaded.get_items(); i++) {
      P_VOID p;
      long len;
      ASSERT_EQ(loaded.get_point(i, p, len, 0), 0);
      // The length is passed explicitly because the stored bytes may contain zeros: a vector's
      // floats do, and a text ends with one.
      objects.emplace_back((const char*)p, (size_t)len);
    }
    // The blank line in the text case counts as an object, the empty text, so both cases yield
    // four.
    ASSERT_EQ(objects.size(), 4u);

    testing::internal::CaptureStdout();
    data_file held(objects, c.dims);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The expected bytes are saved before the caller's strings are overwritten. Had the data file
    // kept pointers into those strings, the comparisons below would see the x's instead.
    std::vector<std::string> given = objects;
    objects.assign(objects.size(), std::string(64, 'x'));  // caller's reuse
    EXPECT_EQ(held.get_items(), 4);
    EXPECT_EQ(held.get_dimensions(), c.dims);
    for (long i = 0; i < 4; i++) {
      P_VOID p, q;
      long len, qlen;
      ASSERT_EQ(held.get_point(i, p, len, 0), 0);
      EXPECT_EQ(std::string((const char*)p, (size_t)len), given[(size_t)i]);
      ASSERT_EQ(held.get_point(i, q, qlen, 0), 0);
      EXPECT_EQ(p, q);  // no copy: the table's own bytes
      ASSERT_EQ(held.get_point(i, q, qlen, 1), 0);
      EXPECT_NE(p, q);
      EXPECT_EQ(std::string((const char*)q, (size_t)qlen), given[(size_t)i]);
      free(q);
    }
    P_VOID p;
    long len;
    EXPECT_EQ(held.get_point(4, p, len, 0), 1);
    EXPECT_EQ(held.get_point(-1, p, len, 0), 1);
    // For the vectors this is 10, from (0, 0) to (6, 8); for the texts it is 8, the insertions
    // that turn the empty text into "abcdefgh".
    EXPECT_EQ(held.get_max_dist(), loaded.get_max_dist());
    EXPECT_GT(held.get_max_dist(), 0);
  }

  // No objects at all, and an empty one among others.
  data_file none(std::vector<std::string>{}, 2);
  P_VOID p;
  long len;
  EXPECT_EQ(none.get_items(), 0);
  EXPECT_EQ(none.get_point(0, p, len, 0), 1);
  EXPECT_EQ(none.get_max_dist(), -1.0f);
  data_file with_empty(std::vector<std::string>{"ab", ""}, 0);
  // An object of length 0 is still an object: the call succeeds, and the return value, not the
  // length, tells it from a number out of range.
  ASSERT_EQ(with_empty.get_point(1, p, len, 0), 0);
  EXPECT_EQ(len, 0);
}

// Every object of a data file, in order: by number in memory mode, one
// after the other in file mode.
std::vector<std::string> objects_of(data_file& df, bool in_memory) {
  std::vector<std::string> out;
  // Number 0 rewinds in file mode, so a call of this helper starts from the first object wherever
  // the file stood. The bound of 100 stops a reader that never reports the end.
  for (long i = 0; i < 100; i++) {
    P_VOID p;
    long len;
    if (df.get_point(i, p, len, 0) != 0) break;
    out.emplace_back((const char*)p, (size_t)len);
    // In file mode each object is handed to the caller even with copy 0, while in memory mode the
    // table keeps it and frees it itself.
    if (!in_memory) free(p);
  }
  return out;
}

// Given a metric, a data file reads (with the checks of its type), serves
// and measures through it alone, in memory and file mode and from objects
// held in memory: with the hooks poisoned it delivers what it delivers
// through the hooks of the same type.
TEST_F(DataFileTest, AMetricReadsAndMeasuresWithoutTheHooks) {
  struct Case {
    const char* type;
    long dims;
    const char* text;
  } cases[] = {
      {"VECTOR_L2", 2, "0 0\n3 4\n6 8\n-1 2.5\n"},
      {"VECTOR_ANGULAR", 3, "1 0 0\n0 1 0\n-1 -1 0\n"},
      {"URL", 0, "2 a b\n\n3 d c b\n0\n"},
      {"TEXT", 0, "abc\r\nde\n\nabcdefgh\n"},
      {"DNA", 0, "ARND\nAR\nCQE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const data_type* t = find_data_type(c.type);
    std::string path = dir.file("objects.txt");
    mhtest::write_file(path, c.text);
    // The hooks must be in place before the two data files below are built and until their answers
    // are taken, because without a metric they look at the hooks at each call.
    install_data_type(*t);
    testing::internal::CaptureStdout();
    data_file hooks(path.c_str(), c.dims, -1, 1);
    data_file hooks_seq(path.c_str(), c.dims, -1, 0);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> want = objects_of(hooks, true);
    // Without this minimum, two empty lists would compare equal and the test would prove nothing.
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(objects_of(hooks_seq, false), want);
    float want_max = hooks.get_max_dist();
    EXPECT_FALSE(hooks.owns_metric());

    // Declared before the data files that use it, so it is destroyed after them; a data file needs
    // its metric for its whole life.
    const type_metric metric(*t, c.dims);
    // From here on the hooks are unusable, so the data files built above must not be read or
    // measured again. Their answers are already held in want and want_max.
    poisoned_hooks poison;
    testing::internal::CaptureStdout();
    data_file loaded(path.c_str(), c.dims, -1, 1, &metric.metric());
    data_file seq(path.c_str(), c.dims, -1, 0, &metric.metric());
    testing::internal::GetCapturedStdout();
    data_file held(want, c.dims, &metric.metric());
    EXPECT_TRUE(loaded.owns_metric());
    EXPECT_EQ(objects_of(loaded, true), want);
    EXPECT_EQ(objects_of(seq, false), want);
    EXPECT_EQ(objects_of(held, true), want);
    EXPECT_EQ(loaded.get_max_dist(), want_max);
    EXPECT_EQ(held.get_max_dist(), want_max);
    // The data file hands out the metric it was given, not the one that follows the live hooks.
    EXPECT_EQ(loaded.metric().distance, metric.metric().distance);
  }
}

TEST_F(DataFileTest, EmptyFile) {
  std::string path = dir.file("empty.txt");
  mhtest::write_file(path, "");
  testing::internal::CaptureStdout();
  data_file df(path.c_str(), 2, -1, 1);
  testing::internal::GetCapturedStdout();
  P_VOID p;
  long len;
  // A file without objects is no error. The largest distance is -1 because there is no pair to
  // measure.
  EXPECT_EQ(df.get_items(), 0);
  EXPECT_EQ(df.get_point(0, p, len, 0), 1);
  EXPECT_EQ(df.get_max_dist(), -1.0f);
}

TEST_F(DataFileTest, TableGrowsAcrossItsInitialCapacity) {
  // 10000 objects fill the initial table (INIT_MEM_ITEMS) exactly, 10001 need one entry more, and
  // 12345 lie more than two steps of INC_MEM_ITEMS beyond it.
  for (long n : {10000L, 10001L, 12345L}) {
    std::string path = counting_file(n);
    testing::internal::CaptureStdout();
    data_file df(path.c_str(), 1, -1, 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(df.get_items(), n);
    // The first object, the last entry of the initial table and the last object of all: entries on
    // both sides of a growth must survive it. Floats hold whole numbers of this size exactly.
    for (long i : {0L, 9999L, n - 1}) {
      P_VOID p;
      long len;
      ASSERT_EQ(df.get_point(i, p, len, 0), 0) << n << " " << i;
      EXPECT_EQ(first(p), (float)i);
    }
  }
}

TEST_F(DataFileTest, ProgressMarkTurnsEvery256Objects) {
  // 1100 is 4 * 256 + 76, so the initial blank is followed by four turns: dash, backslash, bar and
  // slash, each with its backspace.
  std::string path = counting_file(1100);
  testing::internal::CaptureStdout();
  data_file df(path.c_str(), 1, -1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " \b-\b\\\b|\b/\b");
}

TEST_F(DataFileTest, ItemLimitInMemoryMode) {
  std::string path = counting_file(20);
  testing::internal::CaptureStdout();
  data_file df(path.c_str(), 1, 5, 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(df.get_items(), 5);
}

TEST_F(DataFileTest, FileModeReadsSequentially) {
  std::string path = counting_file(6);
  data_file df(path.c_str(), 1, -1, 0);
  P_VOID p;
  long len;
  ASSERT_EQ(df.get_point(5, p, len, 0), 0);  // no rewind: the first object
  EXPECT_EQ(first(p), 0.0f);
  free(p);
  ASSERT_EQ(df.get_point(0, p, len, 0), 0);  // 0 rewinds
  EXPECT_EQ(first(p), 0.0f);
  free(p);
  ASSERT_EQ(df.get_point(1, p, len, 0), 0);
  EXPECT_EQ(first(p), 1.0f);
  free(p);
  EXPECT_EQ(df.get_max_dist(), -1.0f);
  // The rewinding call delivered object 0 and the next one object 1, so objects 2 to 5 are left,
  // which makes four.
  EXPECT_EQ(df.get_items(), 4);  // counts what is left from the position
}

TEST_F(DataFileTest, FileModeWithLimit) {
  std::string path = counting_file(6);
  data_file df(path.c_str(), 1, 3, 0);
  P_VOID p;
  long len;
  for (long i = 0; i < 3; i++) {
    ASSERT_EQ(df.get_point(i, p, len, 0), 0);
    EXPECT_EQ(first(p), (float)i);
    free(p);
  }
  // The file still has a fourth object; it is the limit of 3 that ends the data set here.
  EXPECT_EQ(df.get_point(3, p, len, 0), 1);
  EXPECT_EQ(df.get_items(), 3);
}

TEST_F(DataFileTest, StandardInputIsReadAndNotClosed) {
  std::string path = dir.file("in.txt");
  mhtest::write_file(path, "abc\nde\n");
  read_obj_func = read_obj_func_text;
  dist_func = dist_func_text;
  // The name "-" selects standard input, so the process's own stdin is redirected to the prepared
  // file first.
  ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
  {
    // The block destroys the data file before the descriptor is examined below.
    testing::internal::CaptureStdout();
    data_file df("-", 0, -1, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(df.get_items(), 2);
    // Turning "abc" into "de" takes three edits: two substitutions and one deletion.
    EXPECT_EQ(df.get_max_dist(), 3.0f);
  }
  // F_GETFD fails with -1 on a closed descriptor, so any other result shows that the destructor
  // left stdin open.
  EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1);  // still open
}

TEST_F(DataFileTest, ByteFFIsAByteOfTheLine) {
  std::string path = dir.file("ff.txt");
  // The literal is split after the escape because c and d are hexadecimal digits and would
  // otherwise become part of it. Held in a signed char, the byte 0xff equals EOF, so a reader that
  // narrows too early would take it for the end of the file.
  mhtest::write_file(path,
                     "ab\xff"
                     "cd\n\xff\n");
  read_obj_func = read_obj_func_text;
  dist_func = dist_func_text;
  testing::internal::CaptureStdout();
  data_file df(path.c_str(), 0, -1, 1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(df.get_items(), 2);
  P_VOID p;
  long len;
  ASSERT_EQ(df.get_point(0, p, len, 0), 0);
  // Five bytes of the line and the terminating zero make 6.
  EXPECT_EQ(std::string((const char*)p, (size_t)len), std::string("ab\xff"
                                                                  "cd",
                                                                  6));
}

// The same fixture under a second name: GoogleTest runs suites whose names end in DeathTest before
// the others.
typedef DataFileTest DataFileDeathTest;

// An object that would be stored cut short or could make a distance
// infinite ends the run, in memory and in file mode, with the place named;
// so does text that is no object where the data set does not end, which
// would otherwise pass for its end.
TEST_F(DataFileDeathTest, ObjectsThatCannotBeStoredEndTheProcess) {
  struct {
    p_read_obj_func reader;
    long dims;
    // Texts with a zero byte are built with an explicit length, since a plain literal would be cut
    // at that byte.
    std::string text;
    // A regular expression, hence the escaped parentheses. In the messages, lines and bytes count
    // from 1, objects and vector components from 0: "3 inf" on the second line is object 1,
    // component 1.
    std::string where;  // after the file name
  } cases[] = {
      {read_obj_func_text, 0, std::string("ab\ncd\nx\0y\n", 10),
       ":3: expected text without zero bytes, found one at byte 2"},
      {read_obj_func_urls, 0, std::string("1 a\n2 b\nc\0\n", 11),
       ":3: expected URLs without zero bytes, found one in URL 2 at byte 2"},
      {read_obj_func_float_vector, 2, "1 2\n3 inf\n",
       ": expected components of magnitude at most [0-9.e+]+ as object 1 "
       "\\(larger ones could make a distance between 2-component vectors "
       "infinite\\), found inf as component 1"},
      {read_obj_func_float_vector, 2, "1 2\n3 4\n5 oops\n7 8\n",
       ": expected 2 numbers as object 2, found text that is not one "
       "\\(\"o...\"\\)"},
      {read_obj_func_float_vector, 2, "1 2\n4e 3\n",
       ": expected 2 numbers as object 1, found \"4e\", which is not a number"},
      {read_obj_func_float_vector, 2, "1 2\n3\n",
       ": expected 2 numbers as object 1, found fewer before the end of the "
       "file"},
      {read_obj_func_urls, 0, "1 a\n2x b c\n",
       ":2: expected a whole number as the URL count, found \"2x\""},
      {read_obj_func_urls, 0, "1 a\n-1 b\n",
       ": expected an object as object 1, found text that is not one "
       "\\(\"b...\"\\)"},
      {read_obj_func_urls, 0, "1 a\n2147483648 b\n1 c\n",
       ":2: expected a URL count of at most 1864130 \\(a larger set fits no "
       "page\\), found 2147483648"},
  };
  int n = 0;
  for (auto& c : cases) {
    read_obj_func = c.reader;
    std::string path = dir.file("bad" + std::to_string(n++) + ".txt");
    mhtest::write_file(path, c.text);
    // The expression is anchored at both ends, so nothing else may appear on standard error. The
    // progress mark does not disturb it because it goes to standard output.
    std::string re = "^\nERROR: bad data\n" + path + c.where + "\n$";
    // The statement runs in a child process, so its exit leaves this loop running. In memory mode
    // the constructor alone reads as far as the bad object.
    EXPECT_EXIT(data_file(path.c_str(), c.dims, -1, 1),
                testing::ExitedWithCode(2), re)
        << c.text;
    // In file mode objects are read on demand, and counting them with get_items() reaches the bad
    // one.
    EXPECT_EXIT(
        {
          data_file df(path.c_str(), c.dims, -1, 0);
          df.get_items();
        },
        testing::ExitedWithCode(2), re)
        << c.text;
    // The same through the metric of the reader's type, the hooks
    // poisoned.
    const type_metric metric(
        *find_data_type(c.reader == read_obj_func_text   ? "TEXT"
                        : c.reader == read_obj_func_urls ? "URL"
                                                         : "VECTOR_L2"),
        c.dims);
    poisoned_hooks poison;
    EXPECT_EXIT(data_file(path.c_str(), c.dims, -1, 1, &metric.metric()),
                testing::ExitedWithCode(2), re)
        << c.text;
    EXPECT_EXIT(
        {
          data_file df(path.c_str(), c.dims, -1, 0, &metric.metric());
          df.get_items();
        },
        testing::ExitedWithCode(2), re)
        << c.text;
  }
}

TEST_F(DataFileDeathTest, TooManyVectorComponentsEndTheProcess) {
  std::string path = counting_file(3);
  // One more than the limit, and 2 to the power 62, whose size in bytes at 4 per component is 2 to
  // the power 64 and would wrap to 0 in 64-bit arithmetic.
  for (long dims : {kMaxVectorDims + 1, 4611686018427387904L}) {
    std::string re = "^\nERROR: too many dimensions\nvectors of " +
                     std::to_string(dims) +
                     " components asked for; a vector has at most " +
                     std::to_string(kMaxVectorDims) + "\n$";
    // The count is refused before any object is read: reading this file of one-component vectors
    // would run out of numbers and end with status 2 instead.
    EXPECT_EXIT(data_file(path.c_str(), dims, -1, 1),
                testing::ExitedWithCode(246), re);
    // A vector metric says so itself, whatever the reader hook.
    const type_metric metric(*find_data_type("VECTOR_ANGULAR"), dims);
    poisoned_hooks poison;
    EXPECT_EXIT(data_file(path.c_str(), dims, -1, 1, &metric.metric()),
                testing::ExitedWithCode(246), re);
  }
  // Other types take no component count: whatever is passed is unused.
  read_obj_func = read_obj_func_text;
  testing::internal::CaptureStdout();
  data_file df(path.c_str(), kMaxVectorDims + 1, -1, 1);
  testing::internal::GetCapturedStdout();
  // Read as texts, the three lines are three objects, although the count passed is above the
  // vector limit.
  EXPECT_EQ(df.get_items(), 3);
}

TEST_F(DataFileDeathTest, ResourceFailuresEndTheProcess) {
  // The file is never created, so opening it fails.
  std::string missing = dir.file("missing.txt");
  EXPECT_EXIT(data_file(missing.c_str(), 2, -1, 1),
              testing::ExitedWithCode(251), "^\nERROR: opening file\n$");
  std::string path = counting_file(3);
  // This file exists and can be opened, so the missing dimension count is the sole cause; its
  // status, 253, differs from the 251 of a failed open.
  EXPECT_EXIT(data_file(path.c_str(), -1, -1, 1), testing::ExitedWithCode(253),
              "^\nERROR: no dimensions set\n$");
}

}  // namespace
