// Tests of the readers behind --format: each binary format yields the
// objects the text reader yields for the same numbers, and bad, truncated
// or mismatched files are refused with a message naming the file and the
// vector.
#include "object_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "data_types.h"
#include "hdf5_reader.h"
#include "index_store.h"
#include "npy_reader.h"
#include "test_util.h"
#include "vector_files.h"

namespace {

using hashindex::failure;
using hashindex::object_role;
using mhtest::rows;

// Runs files through open_objects and compares the bytes of the objects that come out with those
// the text reader makes of the same numbers. read_all drives one reader to its end or its failure
// and returns an outcome: the objects read so far, plus the message and status of a failure. The
// tests built on FormatsTest write their files through its helpers and judge the outcome. The
// chunk, header and distance tests call the reader classes directly, because open_objects offers
// no way to reach those parts on their own.
struct outcome {
  std::vector<std::string> objects;
  std::string message;
  int status = 0;
};

// The type is installed before the reader is opened. A failure from the opening and one from a
// later next() both end in the same catch, so callers tell them apart by the message and the
// number of objects. Exceptions of other types pass through and fail the test.
outcome read_all(const std::string& path, const std::string& format,
                 const char* type_name, long dims,
                 object_role role = object_role::objects) {
  const data_type* t = find_data_type(type_name);
  EXPECT_NE(t, nullptr);
  install_data_type(*t);
  outcome o;
  try {
    auto r = hashindex::open_objects(path, format, *t, dims, role);
    while (r->next()) {
      // The bytes are copied because the buffer belongs to the source, and a vector reader frees
      // it when it starts the next vector.
      o.objects.emplace_back((const char*)r->data(), (size_t)r->len());
      // count() must already include the object just read: 1 after the first next(), not 0.
      EXPECT_EQ(r->count(), (long)o.objects.size());
    }
  } catch (const failure& f) {
    // Objects read before the failure stay in the outcome, so a file refused at vector 2 still
    // shows two objects.
    o.message = f.what();
    o.status = f.status;
  }
  return o;
}

// Three 4-component rows whose values every format holds exactly: small
// non-negative integers (bvecs, |u1), and halves (float formats).
const rows kInts = {{0, 1, 2, 3}, {255, 7, 0, 9}, {4, 4, 4, 200}};
// 1e-3 has no exact binary form, so a case with this row also needs each route to round it to the
// same float.
const rows kHalves = {{0.5, -1.5, 2, 1e-3}, {3.25, 0, -7, 1e6}, {1, 1, 1, 1}};

// The lambdas in the tables take the fixture as an argument, and a lambda is not a member, so the
// helpers they call have to be public. Names are reused freely: the refusal cases all write to
// "a", so each file must be read before the next one is made.
class FormatsTest : public testing::Test {
 public:
  // The lambdas of the case tables make their files through these.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    mhtest::write_file(path, bytes);
    return path;
  }
  std::string h5(const std::string& name, const std::vector<mhtest::h5_set>& s,
                 const std::string& distance = "euclidean",
                 bool fixed = false) {
    std::string path = dir.file(name);
    mhtest::write_hdf5(path, s, distance, fixed);
    return path;
  }
  // The objects the text reader makes of the same numbers.
  std::vector<std::string> as_text(const rows& r,
                                   const char* type = "VECTOR_L2") {
    // The length of the first row serves as dims for the whole file, so r must have at least one
    // row and all its rows the same length.
    outcome o = read_all(file("text", mhtest::text_rows(r)), "text", type,
                         (long)r[0].size());
    // A failure of the text reader is reported here, where it would otherwise look like a
    // difference between two formats.
    EXPECT_EQ(o.message, "");
    return o.objects;
  }

 protected:
  mhtest::TempDir dir;
};

// Objects are compared as raw bytes, so two vectors are equal only when each float has the same
// bits. Under this test 0 and -0 would differ.
TEST_F(FormatsTest, EveryFormatYieldsTheTextReadersObjects) {
  // 16777216 is 2^24, the largest magnitude the ivecs reader takes, so this row pins both ends of
  // the range as accepted. The refusal table has the first value beyond it.
  rows ivals = {{-16777216, 16777216, 3, -5}, {0, 1, 2, 3}};
  // Each case holds a function instead of a path, so its file is written only when the loop
  // reaches it, with the fixture passed in. data is what the text reader is given for comparison.
  struct {
    const char* format;
    std::function<std::string(FormatsTest&)> make;
    rows data;
  } cases[] = {
      {"fvecs",
       [](FormatsTest& t) {
         return t.file("a.fvecs", mhtest::vecs_bytes(kHalves, 'f'));
       },
       kHalves},
      {"bvecs",
       [](FormatsTest& t) {
         return t.file("a.bvecs", mhtest::vecs_bytes(kInts, 'b'));
       },
       kInts},
      {"ivecs",
       [&](FormatsTest& t) {
         // ivals is captured by reference, which is sound because it outlives the table and the
         // loop below.
         return t.file("a.ivecs", mhtest::vecs_bytes(ivals, 'i'));
       },
       ivals},
      {"npy",
       [](FormatsTest& t) {
         // The last argument runs through 1, 2 and 3 over the three npy cases, the versions that
         // the reader's refusal of version 4 lists.
         return t.file("f4.npy", mhtest::npy_bytes(kHalves, "<f4", 1));
       },
       kHalves},
      {"npy",
       [](FormatsTest& t) {
         return t.file("f8.npy", mhtest::npy_bytes(kHalves, "<f8", 2));
       },
       kHalves},
      {"npy",
       [](FormatsTest& t) {
         return t.file("u1.npy", mhtest::npy_bytes(kInts, "|u1", 3));
       },
       kInts},
      {"hdf5",
       [](FormatsTest& t) {
         return t.h5("f4.h5", {{"train", kHalves}});
       },
       kHalves},
      {"hdf5",
       [](FormatsTest& t) {
         // The third field makes the dataset float64, so its values must be narrowed to the same
         // floats. The case also needs "l2" to pass as the distance of VECTOR_L2, a name the
         // HdfDistances table does not try.
         return t.h5("f8.h5", {{"train", kHalves, true}}, "l2", true);
       },
       kHalves},
      {"hdf5",
       [](FormatsTest& t) {  // no distance attribute: taken as it is
         return t.h5("none.h5", {{"train", kHalves}}, "");
       },
       kHalves},
  };
  for (auto& c : cases) {
    std::string path = c.make(*this);
    outcome o = read_all(path, c.format, "VECTOR_L2", 4);
    EXPECT_EQ(o.message, "") << path;
    EXPECT_EQ(o.objects, as_text(c.data)) << path;
  }
}

TEST_F(FormatsTest, HdfFilesGiveTrainToIndexesAndTestToQueries) {
  // The two datasets differ in row count as well as in values, three against one, so a mix-up
  // cannot go unnoticed.
  rows train = kHalves, test = {{9, 8, 7, 6}};
  std::string p = h5("ann.hdf5", {{"train", train}, {"test", test}});
  EXPECT_EQ(read_all(p, "hdf5", "VECTOR_L2", 4).objects, as_text(train));
  // open_objects turns the queries role into the dataset name "test" and any other role into
  // "train"; the type and dims stay the same.
  EXPECT_EQ(read_all(p, "hdf5", "VECTOR_L2", 4, object_role::queries).objects,
            as_text(test));
  // FILE:DATASET names the dataset whatever the role.
  EXPECT_EQ(read_all(p + ":test", "hdf5", "VECTOR_L2", 4).objects,
            as_text(test));
  // The name in the path and the role disagree on purpose here, as in the check above: the name
  // must win both ways.
  EXPECT_EQ(read_all(p + ":train", "hdf5", "VECTOR_L2", 4, object_role::queries)
                .objects,
            as_text(train));
}

TEST_F(FormatsTest, HdfRowsAreReadInChunksAcrossTheirBorders) {
  const data_type* t = find_data_type("VECTOR_L2");
  rows many;
  // The row number stands at both ends of the row, so a row skipped, repeated or shifted by a
  // component at a chunk border changes the result. 23 rows also leave a short last chunk: 11
  // chunks of 2 and 1 row over, or 4 chunks of 5 and 3 over.
  for (int i = 0; i < 23; i++) many.push_back({(double)i, 0.5, -(double)i});
  for (bool wide : {false, true}) {
    std::string p = h5(wide ? "w.h5" : "n.h5", {{"train", many, wide}});
    // 24 bytes per float64 row, 12 per float32 row: chunks of 2 and 5 rows.
    for (long chunk : {48L, 60L, 1L}) {
      // Built directly because open_objects has no parameter for the chunk size.
      hashindex::hdf5_reader r(p, *t, 3, "train", chunk);
      std::vector<std::string> got;
      while (r.next()) got.emplace_back((const char*)r.data(), (size_t)r.len());
      EXPECT_EQ(got, as_text(many)) << wide << " " << chunk;
    }
  }
}

// A bad file: the objects read before the failure, and what its message says.
struct refusal {
  const char* what;
  const char* format;
  const char* type;
  std::function<std::string(FormatsTest&)> make;
  // Also tells where the failure arose: with 1 here the first vector was handed out and the
  // message speaks of vector 1, as numbering starts at 0.
  size_t before;
  // Compared as a prefix, so a case may stop before a part it does not want to pin, such as the
  // exact limit of a float.
  std::string message;  // after the file name
};

TEST_F(FormatsTest, BadFilesAreRefusedNamingTheFileAndTheVector) {
  auto vecs = [](const rows& r, char kind) {
    return mhtest::vecs_bytes(r, kind);
  };
  // A valid file of 3 rows of 16 bytes. Cases below change, cut or extend copies of it, so the one
  // damage is the only reason for a refusal.
  std::string f4 = mhtest::npy_bytes(kHalves, "<f4");
  // Most header cases pass no body: the header has to be refused before the reader looks for
  // vectors, or the message would be about a short file.
  auto header = [](const std::string& dict, const std::string& body = "") {
    return mhtest::npy_header(dict) + body;
  };
  // The tail of a dictionary, closing brace included; a case puts its own 'descr' entry in front.
  std::string shape = "'fortran_order': False, 'shape': (1, 4)}";
  const refusal cases[] = {
      {"count not --dims", "fvecs", "VECTOR_L2",
       [&](FormatsTest& t) {
         // The first vector agrees with the 4 asked for and is delivered. The second states 3, so
         // next() refuses it before reading its values.
         return t.file("a", vecs({{1, 2, 3, 4}, {1, 2, 3}}, 'f'));
       },
       1, ": vector 1: expected 4 components (--dims), found a count of 3"},
      {"negative count", "bvecs", "VECTOR_L2",
       [&](FormatsTest& t) {
         std::string s = vecs({{1, 2, 3, 4}}, 'b');
         // Byte 3 is the top byte of the little-endian count 4. Setting it to 0x80 gives
         // 0x80000004, which as an int32 is -2147483648 + 4 = -2147483644.
         s[3] = (char)0x80;
         return t.file("a", s);
       },
       0,
       ": vector 0: expected 4 components (--dims), found a count of "
       "-2147483644"},
      {"cut in the count", "fvecs", "VECTOR_L2",
       [&](FormatsTest& t) {
         // One whole record is 4 + 16 = 20 bytes. The two bytes after it are too few for a count,
         // yet not zero bytes, which would be a regular end.
         return t.file("a", vecs({{1, 2, 3, 4}}, 'f') + std::string(2, '\4'));
       },
       1,
       ": vector 1: the file ends inside the vector's component count (2 "
       "of 4 bytes)"},
      {"cut in the values", "ivecs", "VECTOR_L2",
       [&](FormatsTest& t) {
         std::string s = vecs(kInts, 'i');
         // The last count is still whole, so the file ends among the values: 15 of the 16 bytes
         // are there.
         return t.file("a", s.substr(0, s.size() - 1));
       },
       2, ": vector 2: the file ends inside the vector (15 of 16 bytes)"},
      {"int beyond 2^24", "ivecs", "VECTOR_L2",
       [&](FormatsTest& t) {
         // -16777217 is one beyond -2^24 and the first negative integer a float cannot hold. It
         // stops the conversion at component 1, before anything is delivered.
         return t.file("a", vecs({{1, -16777217, 0, 0}}, 'i'));
       },
       0,
       ": vector 0: expected integers of magnitude at most 2^24 (a float "
       "holds them exactly), found -16777217 as component 1"},
      {"infinite float", "fvecs", "VECTOR_L2",
       [&](FormatsTest& t) {
         // fvecs values are copied bit by bit, so infinity is caught only by the check in
         // deliver(). That message follows the path directly, without the "vector 1" that refuse()
         // adds.
         return t.file("a", vecs({{1, 2, 3, 4}, {0, 0, INFINITY, 0}}, 'f'));
       },
       1, ": expected components of magnitude at most"},
      {"zero vector, angular", "fvecs", "VECTOR_ANGULAR",
       [&](FormatsTest& t) {
         // Only the angular type refuses the second row. The first shows that a single nonzero
         // component is enough.
         return t.file("a", vecs({{1, 0, 0, 0}, {0, 0, 0, 0}}, 'f'));
       },
       1,
       ": expected a vector with a nonzero component as object 1 (the "
       "angle to a zero vector is undefined), found none"},
      {"not npy", "npy", "VECTOR_L2",
       [&](FormatsTest& t) { return t.file("a", "1 2 3 4\n"); }, 0,
       ": expected a NumPy array file (\\x93NUMPY), found none"},
      {"npy version 4", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         std::string s = f4;
         // The six bytes of the magic string come first, so byte 6 is the major version and byte 7
         // the minor, hence "4.0".
         s[6] = 4;
         return t.file("a", s);
       },
       0, ": expected .npy format version 1, 2 or 3, found 4.0"},
      {"cut header", "npy", "VECTOR_L2",
       [&](FormatsTest& t) { return t.file("a", f4.substr(0, 40)); }, 0,
       ": the file ends inside its header"},
      {"not a dict", "npy", "VECTOR_L2",
       [&](FormatsTest& t) { return t.file("a", header("[1, 2]")); }, 0,
       ": bad header: expected a dictionary of 'descr', 'fortran_order' and "
       "'shape'"},
      {"missing key", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': '<f4', 'shape': (1, 4)}"));
       },
       0,
       ": bad header: expected a dictionary of 'descr', 'fortran_order' "
       "and 'shape'"},
      {"structured dtype", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': [('x', '<f4')], " + shape));
       },
       0,
       ": bad header: expected the dtype as a string such as '<f4' (a "
       "structured dtype is not a vector)"},
      {"big-endian", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': '>f4', " + shape));
       },
       0, ": expected dtype '<f4', '<f8' or '|u1', found '>f4'"},
      {"int dtype", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': '<i4', " + shape));
       },
       0, ": expected dtype '<f4', '<f8' or '|u1', found '<i4'"},
      {"fortran order", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': '<f4', 'fortran_order': True, "
                                   "'shape': (1, 4)}"));
       },
       0, ": expected an array in C order, found fortran_order True"},
      {"1-d", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': '<f4', 'fortran_order': False, "
                                   "'shape': (4,)}"));
       },
       0,
       ": expected a 2-d array (vectors by components), found 1 "
       "dimensions"},
      {"3-d", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", header("{'descr': '<f4', 'fortran_order': False, "
                                   "'shape': (1, 4, 1)}"));
       },
       0,
       ": expected a 2-d array (vectors by components), found 3 "
       "dimensions"},
      {"npy rows not --dims", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", mhtest::npy_bytes({{1, 2, 3}}, "<f4"));
       },
       0, ": expected 4 components (--dims), found rows of 3"},
      {"npy cut short", "npy", "VECTOR_L2",
       [&](FormatsTest& t) { return t.file("a", f4.substr(0, f4.size() - 3)); },
       2,
       ": vector 2: the file ends inside the vector (13 of 16 bytes; the "
       "shape says 3 rows)"},
      {"npy bytes past the shape", "npy", "VECTOR_L2",
       [&](FormatsTest& t) { return t.file("a", f4 + "x"); }, 3,
       ": expected 3 rows as its shape says, found more bytes after them"},
      {"float64 beyond float", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         // 1e39 is a fine double but lies beyond the largest float, about 3.4e38. The first row
         // fits and is delivered.
         return t.file(
             "a", mhtest::npy_bytes({{1, 2, 3, 4}, {0, 1e39, 0, 0}}, "<f8"));
       },
       1,
       ": vector 1: expected numbers that a float can hold, found "
       "1e+39 as component 1"},
      {"float64 NaN", "npy", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.file("a", mhtest::npy_bytes({{NAN, 2, 3, 4}}, "<f8"));
       },
       0,
       ": vector 0: expected numbers that a float can hold, found nan as "
       "component 0"},
      {"not hdf5", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) { return t.file("a", f4); }, 0,
       ": expected an HDF5 file, found none (or a damaged one)"},
      {"no train", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) {
         // read_all defaults to the objects role, which asks for "train", so a file with only
         // "test" has nothing for it.
         return t.h5("a", {{"test", kHalves}});
       },
       0, ": expected a dataset \"train\", found none"},
      {"1-d dataset", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) {
         mhtest::h5_set s{"train", kHalves};
         s.rank1 = true;
         return t.h5("a", {s});
       },
       0,
       ": expected a 2-d dataset \"train\" (vectors by components), "
       "found 1 dimensions"},
      {"int dataset", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) {
         mhtest::h5_set s{"train", kInts};
         s.integers = true;
         return t.h5("a", {s});
       },
       0,
       ": expected float32 or float64 values in dataset \"train\", found "
       "another type"},
      {"hdf5 rows not --dims", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.h5("a", {{"train", {{1, 2}}}});
       },
       0,
       ": expected 4 components (--dims) in dataset \"train\", found rows of "
       "2"},
      {"angular file, L2 index", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) {
         return t.h5("a", {{"train", kHalves}}, "angular");
       },
       0,
       ": its distance is \"angular\", which is VECTOR_ANGULAR's, not "
       "VECTOR_L2's"},
      {"euclidean file, angular index", "hdf5", "VECTOR_ANGULAR",
       [&](FormatsTest& t) {
         return t.h5("a", {{"train", kHalves}}, "euclidean", true);
       },
       0,
       ": its distance is \"euclidean\", which is VECTOR_L2's, not "
       "VECTOR_ANGULAR's"},
      {"hamming", "hdf5", "VECTOR_L1",
       [&](FormatsTest& t) {
         return t.h5("a", {{"train", kHalves}}, "hamming");
       },
       0, ": its distance is \"hamming\", which no vector type here computes"},
      {"float64 inf in hdf5", "hdf5", "VECTOR_L2",
       [&](FormatsTest& t) {
         // The third field stores float64, so the infinity meets the narrowing check instead of
         // the one in deliver(). The dataset name joins the path in messages about rows.
         return t.h5("a",
                     {{"train", {{1, 2, 3, 4}, {1, 1, 1, -INFINITY}}, true}});
       },
       1,
       ":train: vector 1: expected numbers that a float can hold, found "
       "-inf as component 3"},
      {"zero vector in hdf5, angular", "hdf5", "VECTOR_ANGULAR",
       [&](FormatsTest& t) {
         return t.h5("a", {{"train", {{0, 0, 0, 0}}}}, "angular");
       },
       0, ":train: expected a vector with a nonzero component as object 0"},
  };
  for (const refusal& c : cases) {
    std::string path = c.make(*this);
    // All cases ask for 4 components, so tables whose rows have 2 or 3 are refused for that alone.
    outcome o = read_all(path, c.format, c.type, 4);
    EXPECT_EQ(o.status, hashindex::kExitData) << c.what;
    EXPECT_EQ(o.objects.size(), c.before) << c.what;
    // Cutting the message to the expected length ignores whatever follows. A message that is too
    // short still fails, since substr from 0 just returns less.
    EXPECT_EQ(o.message.substr(0, path.size() + c.message.size()),
              path + c.message)
        << c.what;
  }
}

TEST_F(FormatsTest, ZeroVectorsAreRefusedInTextToo) {
  // The first line is a usable vector, so the count of 1 below shows that the refusal hits the
  // second line and not the whole file.
  outcome o =
      read_all(file("z.txt", "1 2\n0 0\n"), "text", "VECTOR_ANGULAR", 2);
  EXPECT_EQ(o.status, hashindex::kExitData);
  EXPECT_EQ(o.objects.size(), 1u);
  EXPECT_NE(o.message.find("as object 1 (the angle to a zero vector is "
                           "undefined)"),
            std::string::npos)
      << o.message;
  // The other vector types store a zero vector.
  EXPECT_EQ(read_all(file("z.txt", "1 2\n0 0\n"), "text", "VECTOR_L2", 2)
                .objects.size(),
            2u);
}

TEST_F(FormatsTest, BinaryFormatsAreForVectorsAndHdfForFiles) {
  // The file is a valid npy array, so the refusals below come from the combination of format, type
  // and path, not from the contents.
  std::string p = file("a.npy", mhtest::npy_bytes(kHalves, "<f4"));
  struct {
    const char* path;
    const char* format;
    const char* type;
    const char* message;
  } cases[] = {
      {"", "npy", "TEXT",
       "--format npy holds vectors; TEXT objects are read "
       "as text"},
      {"", "hdf5", "URL",
       "--format hdf5 holds vectors; URL objects are read "
       "as text"},
      {"-", "hdf5", "VECTOR_L2",
       "--format hdf5 reads a file, not standard input"},
      {"", "csv", "VECTOR_L2",
       "unknown format \"csv\"; expected text, fvecs, bvecs, ivecs, npy or "
       "hdf5"},
  };
  for (const auto& c : cases) {
    // A case with no path of its own reads p; only the one for standard input brings its own.
    outcome o = read_all(*c.path ? c.path : p, c.format, c.type, 4);
    // These are usage failures thrown by open_objects before any reader exists, so the whole
    // message is compared and no file name precedes it.
    EXPECT_EQ(o.status, hashindex::kExitUsage) << c.message;
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(NpyHeader, TheDictionaryAsNumPyMayWriteIt) {
  struct {
    const char* text;
    bool ok;
    const char* descr;
    bool fortran;
    std::vector<long> shape;
  } cases[] = {
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }",
       true,
       "<f4",
       false,
       {3, 4}},
      {"{\"shape\":(0,7),\"fortran_order\":True,\"descr\":\"<f8\"}",
       true,
       "<f8",
       true,
       {0, 7}},
      {"{'descr': '|u1', 'fortran_order': False, 'shape': (5,)}    \n",
       true,
       "|u1",
       false,
       {5}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': ()}",
       true,
       "<f4",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3L, 4L)}",
       true,
       "<f4",
       false,
       {3, 4}},
      // Refused: keys twice, missing or unknown; values of other kinds;
      // numbers beyond long; text after the dictionary.
      {"{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': "
       "(1, 1)}",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': False}", false, "", false, {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1), 'x': 1}",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': 0, 'shape': (1, 1)}",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (-1, 1)}",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': "
       "(99999999999999999999, 1)}",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (1 1)}",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1)} x",
       false,
       "",
       false,
       {}},
      {"{'descr': '<f4, 'fortran_order': False, 'shape': (1, 1)}",
       false,
       "",
       false,
       {}},
      {"", false, "", false, {}},
  };
  for (const auto& c : cases) {
    // A fresh header and reason for each case, so nothing left by an earlier parse can make a
    // later one pass.
    hashindex::npy_reader::header h;
    std::string why;
    bool ok = hashindex::npy_reader::parse_header(c.text, h, why);
    EXPECT_EQ(ok, c.ok) << c.text;
    // The reason must be filled exactly when parsing fails: silence on a refusal is as wrong as a
    // reason on success.
    EXPECT_EQ(why.empty(), c.ok) << c.text;
    // Refused rows leave their expected fields blank. Testing c.ok too keeps a header accepted by
    // mistake from being compared with those blanks.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(h.descr, c.descr) << c.text;
    EXPECT_EQ(h.fortran_order, c.fortran) << c.text;
    EXPECT_EQ(h.shape, c.shape) << c.text;
  }
}

TEST(HdfDistances, EachNameMapsToTheTypeThatComputesIt) {
  struct {
    const char* distance;
    const char* type;
  } cases[] = {
      {"euclidean", "VECTOR_L2"},    {"Euclidean", "VECTOR_L2"},
      {"angular", "VECTOR_ANGULAR"}, {"l1", "VECTOR_L1"},
      {"manhattan", "VECTOR_L1"},    {"hamming", nullptr},
      {"jaccard", nullptr},          {"cosine", nullptr},
  };
  for (const auto& c : cases) {
    // Null means that no vector type computes the distance, as for "hamming". "Euclidean" beside
    // "euclidean" shows that a capital letter makes no difference there.
    const char* t = hashindex::hdf5_reader::type_for_distance(c.distance);
    // Both sides become strings because comparing two char pointers would compare addresses, and a
    // null pointer cannot be made into a std::string.
    EXPECT_EQ(t == nullptr ? std::string("none") : std::string(t),
              c.type == nullptr ? std::string("none") : std::string(c.type))
        << c.distance;
    // The name must also be one the type table knows, or a misspelling shared by the map and this
    // test would pass.
    if (t != nullptr) {
      EXPECT_NE(find_data_type(t), nullptr) << t;
    }
  }
}

}  // namespace
