// Tests of the strict object reader: what it refuses in a data set, with
// which message, and that what it accepts comes back byte for byte.
#include "object_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "index_store.h"
#include "test_util.h"
#include "user.h"

namespace {

using hashindex::failure;
using hashindex::object_reader;

class ObjectReaderTest : public testing::Test {
 protected:
  // The file `name` holding `bytes`, for objects of `type`.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    mhtest::write_file(path, bytes);
    return path;
  }
  static const data_type& type(const char* name) {
    const data_type* t = find_data_type(name);
    EXPECT_NE(t, nullptr) << name;
    install_data_type(*t);
    return *t;
  }
  // Every object of the file, or the message of the failure that ended the
  // reading (empty when none did) with the objects read before it.
  struct outcome {
    std::vector<std::string> objects;
    std::string message;
    int status = 0;
  };
  static outcome read_all(const std::string& path, const data_type& t,
                          long dims) {
    outcome o;
    try {
      object_reader r(path, t, dims);
      while (r.next())
        o.objects.emplace_back((const char*)r.data(), (size_t)r.len());
    } catch (const failure& f) {
      o.message = f.what();
      o.status = f.status;
    }
    return o;
  }
  static std::string floats(std::vector<float> v) {
    return std::string((const char*)v.data(), 4 * v.size());
  }
  static std::string text_of(float x) {
    char s[32];
    snprintf(s, sizeof s, "%.9g", (double)x);
    return s;
  }
  mhtest::TempDir dir;
};

// Bytes the types keep as C strings: a zero byte would cut the object short,
// so it is refused with the line it is on.
TEST_F(ObjectReaderTest, ZeroBytesAreRefusedWithTheirLine) {
  const std::string z(1, '\0');
  struct {
    const char* type;
    std::string bytes;
    size_t before;  // objects delivered before the failure
    std::string where_what;
  } cases[] = {
      {"TEXT", "ab\ncd\ne" + z + "f\n", 2,
       ":3: expected text without zero bytes, found one at byte 2"},
      {"TEXT_LENGTH", z + "\n", 0,
       ":1: expected text without zero bytes, found one at byte 1"},
      {"DNA", "ARN\r\nDC\rQE" + z, 2,
       ":3: expected text without zero bytes, found one at byte 3"},
      // Empty lines are objects of the text types, and lines of the file.
      {"TEXT", "\n\n\nabcd" + z, 3,
       ":4: expected text without zero bytes, found one at byte 5"},
      {"URL", "1 a\n\n2 b\nc" + z + "d\n", 1,
       ":4: expected URLs without zero bytes, found one in URL 2 at byte 2"},
      {"URL", "2" + z + "a b\n", 0,
       ":1: expected URLs without zero bytes, found one in URL 1 at byte 1"},
      {"URL", "3 x\ny z" + z + "\n", 0,
       ":2: expected URLs without zero bytes, found one in URL 3 at byte 2"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string path = file("z" + std::to_string(n++), c.bytes);
    outcome o = read_all(path, type(c.type), 0);
    EXPECT_EQ(o.status, hashindex::kExitData) << c.type << " " << path;
    EXPECT_EQ(o.message, path + c.where_what) << c.type;
    EXPECT_EQ(o.objects.size(), c.before) << c.type << " " << path;
  }
}

// The largest component the bound allows, and the next float beyond it:
// accepted and refused, at several lengths. NaN, infinities and finite
// values far beyond are refused with the object, the component and the value.
TEST_F(ObjectReaderTest, VectorComponentsBeyondTheBoundAreRefused) {
  const data_type& l2 = type("VECTOR_L2");
  for (long dims : {1L, 3L, 100L}) {
    float m = max_vector_component(dims);
    float over = nextafterf(m, INFINITY);
    std::string limit = text_of(m);
    std::string good, good_line;
    for (long i = 0; i < dims; i++)
      good_line += (i ? " " : "") + text_of(i % 2 ? -m : m);
    good = good_line + "\n" + good_line + "\n";
    outcome ok = read_all(file("ok", good), l2, dims);
    ASSERT_EQ(ok.message, "") << dims;
    ASSERT_EQ(ok.objects.size(), 2u);
    std::vector<float> expected;
    for (long i = 0; i < dims; i++) expected.push_back(i % 2 ? -m : m);
    EXPECT_EQ(ok.objects[1], floats(expected)) << dims;

    long last = dims - 1;
    for (std::string bad :
         {text_of(over), text_of(-over), std::string("nan"), std::string("inf"),
          std::string("-inf"), std::string("1e39"), std::string("3e38")}) {
      std::string line;
      for (long i = 0; i < dims; i++)
        line += (i ? " " : "") + (i == last ? bad : std::string("0"));
      std::string path = file("bad", good_line + "\n" + line + "\n");
      outcome o = read_all(path, l2, dims);
      EXPECT_EQ(o.status, hashindex::kExitData) << bad;
      // What the reader makes of the text: 1e39 is beyond a float, so inf.
      std::string found = text_of(strtof(bad.c_str(), nullptr));
      EXPECT_EQ(o.message,
                path + ": expected components of magnitude at most " + limit +
                    " as object 1 (larger ones could make a distance between " +
                    std::to_string(dims) +
                    "-component vectors infinite), found " + found +
                    " as component " + std::to_string(last))
          << dims << " " << bad;
      EXPECT_EQ(o.objects.size(), 1u);
    }
  }
}

TEST_F(ObjectReaderTest, AbsurdComponentCountsAreRefused) {
  std::string path = file("v", "1 2 3\n");
  for (const char* name : {"VECTOR_L2", "VECTOR_L1"})
    for (long dims :
         {kMaxVectorDims + 1, 1000000000000L, 4611686018427387904L}) {
      outcome o = read_all(path, type(name), dims);
      EXPECT_EQ(o.status, hashindex::kExitData);
      EXPECT_EQ(o.message, "expected vectors of at most " +
                               std::to_string(kMaxVectorDims) +
                               " components, found a count of " +
                               std::to_string(dims));
    }
  // A count that fits is read as before.
  outcome o = read_all(path, type("VECTOR_L2"), 3);
  EXPECT_EQ(o.message, "");
  ASSERT_EQ(o.objects.size(), 1u);
  EXPECT_EQ(o.objects[0], floats({1, 2, 3}));
}

// Every other byte value is data: 0xFF among them stays inside its line or
// URL, and the objects come back exactly as the file spells them.
TEST_F(ObjectReaderTest, GoodInputsReadBackByteForByte) {
  const std::string z(1, '\0');
  std::string all_bytes;  // every byte but the zero and the line ends
  for (int b = 1; b < 256; b++)
    if (b != '\n' && b != '\r') all_bytes += (char)b;
  std::string no_blanks;  // URLs end at blanks too
  for (char b : all_bytes)
    if (b != ' ') no_blanks += b;
  struct {
    const char* type;
    std::string bytes;
    std::vector<std::string> objects;
  } cases[] = {
      {"TEXT",
       "a\xff"
       "b\n\xff\n" +
           all_bytes + "\r\nlast\xff",
       {"a\xff"
        "b" +
            z,
        "\xff" + z, all_bytes + z, "last\xff" + z}},
      {"TEXT_LENGTH", "\xff\xff\xff\n\n", {"\xff\xff\xff" + z, z}},
      {"DNA", "ARND\nCQ\n", {"ARND" + z, "CQ" + z}},
  };
  int n = 0;
  for (auto& c : cases) {
    outcome o =
        read_all(file("g" + std::to_string(n++), c.bytes), type(c.type), 0);
    EXPECT_EQ(o.message, "") << c.type;
    EXPECT_EQ(o.objects, c.objects) << c.type;
  }

  // A URL set of one URL that holds every byte a URL can, and one with 0xFF.
  outcome o = read_all(file("u", "1 " + no_blanks + "\n2 b\xff a\xff\n"),
                       type("URL"), 0);
  EXPECT_EQ(o.message, "");
  ASSERT_EQ(o.objects.size(), 2u);
  auto url_obj = [](std::vector<std::string> urls) {
    std::string obj(8, '\0');
    long cnt = (long)urls.size();
    memcpy(&obj[0], &cnt, 8);
    for (const std::string& u : urls) {
      long next = (long)obj.size() + 8 + (long)u.size() + 1;
      obj.append((const char*)&next, 8);
      obj += u + std::string(1, '\0');
    }
    return obj;
  };
  EXPECT_EQ(o.objects[0], url_obj({no_blanks}));
  EXPECT_EQ(o.objects[1], url_obj({"a\xff", "b\xff"}));  // sorted
}

}  // namespace
