// Tests of the metric object: tables of precomputed distances sized by the
// index in use, shared and copied bytes, colours, and the object record.
#include "HObject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "HHashAbs.h"
#include "fake_index.h"
#include "test_util.h"

namespace {

// An index in use whose only trait here is its number of reference objects.
typedef mhtest::FakeIndex counting_index;

class MetricObject : public testing::Test {
 protected:
  // The index has to be in place before a test makes its first object, because the default
  // constructor asks orvix for the table size.
  void SetUp() override {
    orvix = &index3;
    // Tests compare stats_precompdists with absolute counts, so they need a fresh start.
    stats_reset_compdists();
  }
  void TearDown() override { orvix = nullptr; }

  // Reads through get_precomp_dist, so an unknown entry shows up as -1. Each known entry it reads
  // also raises stats_precompdists.
  std::vector<T_DISTANCE> dists(hash_object& o, long n) {
    std::vector<T_DISTANCE> out;
    for (long i = 0; i < n; i++) {
      T_DISTANCE d = 0;
      o.get_precomp_dist(i, d);
      out.push_back(d);
    }
    return out;
  }

  counting_index index3{3};
};

TEST_F(MetricObject, ADefaultObjectKnowsNoDistance) {
  hash_object o;
  EXPECT_EQ(o.get_data(), nullptr);
  EXPECT_EQ(o.get_data_len(), 0);
  EXPECT_EQ(o.get_colors(), 0u);
  for (long i = 0; i < 3; i++) {
    // Starting from 0 shows that the -1 expected below was written by the call.
    T_DISTANCE d = 0;
    EXPECT_EQ(o.get_precomp_dist(i, d), heNOTFOUND);
    EXPECT_EQ(d, UNUSED_DISTANCE);
  }
  // Three failed lookups leave the counter alone; only the successful one further down raises it
  // to 1.
  EXPECT_EQ(stats_precompdists, 0u);
  ASSERT_EQ(o.add_precomp_dist(2, 5.0f), heOK);
  T_DISTANCE d = 0;
  EXPECT_EQ(o.get_precomp_dist(2, d), heOK);
  EXPECT_EQ(d, 5.0f);
  EXPECT_EQ(stats_precompdists, 1u);
  // A stored -1 cannot be told from a distance never computed.
  ASSERT_EQ(o.add_precomp_dist(1, -1.0f), heOK);
  EXPECT_EQ(o.get_precomp_dist(1, d), heNOTFOUND);
  EXPECT_EQ(stats_precompdists, 1u);
  o.reset_precomp_dists();
  EXPECT_EQ(dists(o, 3), std::vector<T_DISTANCE>(3, UNUSED_DISTANCE));
}

TEST_F(MetricObject, AnObjectMadeWithoutATableRefusesDistances) {
  char bytes[] = "abcd";
  // A count of 0 gives no table, even though the index in use has three reference objects.
  hash_object o(bytes, 4, 0);
  EXPECT_EQ(o.precomp_dists, nullptr);
  EXPECT_EQ(o.get_data(), (void*)bytes);
  EXPECT_EQ(o.add_precomp_dist(0, 1.0f), heOUTOFSPACE);
  T_DISTANCE d = 0;
  EXPECT_EQ(o.get_precomp_dist(0, d), heNOTFOUND);
  EXPECT_EQ(d, UNUSED_DISTANCE);
  // Copies of it get a table of the index in use, knowing nothing.
  hash_object c(o);
  EXPECT_EQ(dists(c, 3), std::vector<T_DISTANCE>(3, UNUSED_DISTANCE));
  hash_object a;
  a.add_precomp_dist(0, 2.0f);
  // The target keeps its own table, but the known 2.0 in entry 0 is overwritten with -1 because
  // the source knows nothing.
  a = o;
  EXPECT_EQ(dists(a, 3), std::vector<T_DISTANCE>(3, UNUSED_DISTANCE));
  EXPECT_DEATH(o.reset_precomp_dists(), "precomp_dists!=__null");
}

TEST_F(MetricObject, AGivenCountSizesTheTable) {
  // The explicit count of 5 wins over the index's 3, so entry 4 is usable. The entries are read
  // directly because the index plays no part here.
  hash_object o(nullptr, 0, 5);
  ASSERT_NE(o.precomp_dists, nullptr);
  for (int i = 0; i < 5; i++) EXPECT_EQ(o.precomp_dists[i], UNUSED_DISTANCE);
  EXPECT_EQ(o.add_precomp_dist(4, 3.0f), heOK);
}

TEST_F(MetricObject, CopiesShareBytesButOwnTheirTables) {
  // The bytes are on the heap so that they can be freed below while a copy is still in use.
  char* bytes = (char*)malloc(4);
  memcpy(bytes, "wxyz", 4);
  hash_object a(bytes, 4, 3);
  a.add_precomp_dist(0, 1.0f);
  a.add_precomp_dist(2, 3.0f);
  a.set_color(5);

  hash_object b(a);
  hash_object c;
  c = a;
  // `b` comes from the copy constructor and `c` from assignment; both must share the bytes and
  // have separate tables with equal contents.
  for (hash_object* o : {&b, &c}) {
    EXPECT_EQ(o->get_data(), (void*)bytes);
    EXPECT_EQ(o->get_data_len(), 4);
    EXPECT_EQ(o->get_colors(), a.get_colors());
    EXPECT_NE(o->precomp_dists, a.precomp_dists);
    EXPECT_EQ(dists(*o, 3), (std::vector<T_DISTANCE>{1.0f, -1.0f, 3.0f}));
  }
  // A distance added to the source after the copy must not appear in the copy.
  a.add_precomp_dist(1, 9.0f);
  EXPECT_EQ(dists(b, 3)[1], UNUSED_DISTANCE);
  c = c;  // assigning to itself changes nothing
  EXPECT_EQ(c.get_data(), (void*)bytes);

  // copy_data separates one of them from the shared bytes.
  ASSERT_EQ(b.copy_data(), heOK);
  EXPECT_NE(b.get_data(), (void*)bytes);
  // Freeing the original first proves that `b` no longer depends on it. `a` and `c` now hold a
  // dangling pointer, which is harmless only because their destructors never touch the bytes.
  free(bytes);
  EXPECT_EQ(std::string((char*)b.get_data(), 4), "wxyz");
  free(b.get_data());
}

TEST_F(MetricObject, CopyDataSizesTheCopyWithoutTheColouringBit) {
  char bytes[] = "12345";
  // The length is 5 with the colouring bit set on top, so using it unmasked would give a wrong
  // allocation size.
  hash_object o(bytes, 5 | COLORING_BIT, 3);
  ASSERT_EQ(o.copy_data(), heOK);
  EXPECT_NE(o.get_data(), (void*)bytes);
  // The bit survives in the field although the copy was sized without it.
  EXPECT_EQ(o.get_data_len(), 5 | COLORING_BIT);
  EXPECT_EQ(std::string((char*)o.get_data(), 5), "12345");
  free(o.get_data());

  hash_object none(nullptr, 8, 3);  // a header whose bytes stayed in a page
  EXPECT_EQ(none.copy_data(), heOUTOFSPACE);
  EXPECT_EQ(none.get_data(), nullptr);
}

TEST_F(MetricObject, ColoursUseAllSixtyFourLevels) {
  hash_object o;
  EXPECT_EQ(o.is_colored(), 0);
  o.set_color(63);
  EXPECT_EQ(o.get_colors(), 1ULL << 63);
  EXPECT_EQ(o.is_colored(), 1);
  o.set_color(0);
  o.unset_color(63);
  // Level 63 has been removed again and only level 0 is left, which is bit 0 and so the value 1.
  EXPECT_EQ(o.get_colors(), 1ULL);
  o.set_colors(0);
  EXPECT_EQ(o.is_colored(), 0);
  // EXPECT_DEATH matches a regular expression, so the parentheses and the star of the assertion
  // text are escaped.
  const char* text = "\\(unsigned\\)level < sizeof\\(T_COLORS\\) \\* 8";
  EXPECT_DEATH(o.set_color(64), text);
  EXPECT_DEATH(o.set_color(-1), text);
  EXPECT_DEATH(o.unset_color(64), text);
}

TEST_F(MetricObject, PrintsOnlyTheKnownDistances) {
  hash_object o;
  FILE* f = tmpfile();
  o.print_precomp_dists(f, "<", ">\n");
  // With every entry unknown, nothing at all is written.
  EXPECT_EQ(ftell(f), 0);
  o.add_precomp_dist(0, 1.5f);
  o.add_precomp_dist(2, 0.25f);
  o.print_precomp_dists(f, "<", ">\n");
  rewind(f);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  // Entry 1 is unknown and is skipped without leaving a gap, and %f prints six decimals.
  EXPECT_EQ(std::string(buf, n),
            "<Pivot: 0 Dist: 1.500000>\n<Pivot: 2 Dist: 0.250000>\n");
  testing::internal::CaptureStdout();
  // A null stream selects standard output, and a null prefix prints as nothing.
  o.print_precomp_dists(nullptr, nullptr, "|");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Pivot: 0 Dist: 1.500000|Pivot: 2 Dist: 0.250000|");
}

TEST_F(MetricObject, AListOfObjectsCopiesEntriesWithTheirOwnTables) {
  list_of_objects list;
  hash_object o(nullptr, 7, 3);
  o.add_precomp_dist(1, 4.0f);
  // The list default-constructs a node's entry and then assigns to it, so the entry gets its table
  // from the index in use before the distances are copied in.
  list.Append(o);
  list.Append(o);
  hash_object front = list.RemoveFront();
  EXPECT_EQ(front.get_data_len(), 7);
  EXPECT_EQ(dists(front, 3)[1], 4.0f);
  // The node still in the list has a table of its own, separate from that of the object it was
  // copied from.
  EXPECT_NE(list.m_front->m_entry.precomp_dists, o.precomp_dists);
}

// --- the object record -------------------------------------------------------

template <class T>
void add(std::string& s, T v) {
  s.append((const char*)&v, sizeof(v));
}

// Builds the expected bytes without using save. Null `colors` gives the older form, and `len` is
// taken as given, so the caller must work it out.
std::string record(int64_t len, int64_t data_len, std::vector<float> dists,
                   const uint64_t* colors, const std::string& data) {
  std::string s;
  add(s, len);
  add(s, data_len);
  for (float d : dists) add(s, d);
  if (colors) add(s, *colors);
  return s + data;
}

std::string saved(hash_object& o, int save_data) {
  FILE* f = tmpfile();
  EXPECT_EQ(o.save(f, save_data), heOK);
  // The position after the write is the size of the record. The rewind is also what allows the
  // stream to switch from writing to reading.
  long n = ftell(f);
  rewind(f);
  std::string s(n, '\0');
  EXPECT_EQ(fread(&s[0], 1, n, f), (size_t)n);
  fclose(f);
  return s;
}

rc_t load_from(hash_object& o, const std::string& bytes) {
  FILE* f = mhtest::string_stream(bytes);
  // carries_data keeps its default of false here.
  rc_t rc = o.load(f);
  fclose(f);
  return rc;
}

TEST_F(MetricObject, RecordsWithAndWithoutTheBytes) {
  counting_index two(2);
  // Set before any object is made, so that the tables have two entries. TearDown clears the
  // pointer to this local index.
  orvix = &two;
  hash_object o((void*)"abc", 3, 2);
  o.add_precomp_dist(0, 1.5f);
  // The highest and the lowest level are both set, so a colour field cut to 32 bits would be
  // noticed.
  o.set_colors(0x8000000000000001ULL);
  uint64_t colors = 0x8000000000000001ULL;
  // The length is 8 + 8 + 2 * 4 + 8 = 32, plus 3 for the bytes. The distance that was never added
  // is stored as -1.
  EXPECT_EQ(saved(o, 1),
            record(4 * (2 + 6) + 3, 3, {1.5f, -1.0f}, &colors, "abc"));
  // Without the bytes the length is 32, but the stored data_len is still 3.
  EXPECT_EQ(saved(o, 0), record(4 * (2 + 6), 3, {1.5f, -1.0f}, &colors, ""));

  hash_object with, without;
  ASSERT_EQ(load_from(with, saved(o, 1)), heOK);
  ASSERT_EQ(load_from(without, saved(o, 0)), heOK);
  for (hash_object* l : {&with, &without}) {
    EXPECT_EQ(l->get_data_len(), 3);
    EXPECT_EQ(l->get_colors(), colors);
    EXPECT_EQ(dists(*l, 2), (std::vector<T_DISTANCE>{1.5f, -1.0f}));
  }
  ASSERT_NE(with.get_data(), nullptr);
  EXPECT_EQ(std::string((char*)with.get_data(), 3), "abc");
  // load put these bytes on the heap, and the object does not free them.
  free(with.get_data());
  EXPECT_EQ(without.get_data(), nullptr);
}

TEST_F(MetricObject, RecordsOfAnIndexWithoutReferenceObjects) {
  counting_index none(0);
  orvix = &none;
  hash_object o((void*)"hello", 5, 0);
  // With no distances, 4 * (0 + 6) = 24 bytes remain: the two lengths and the colours.
  EXPECT_EQ(saved(o, 0).size(), 24u);
  EXPECT_EQ(saved(o, 1).size(), 24u + 5);
  hash_object back;
  ASSERT_EQ(load_from(back, saved(o, 1)), heOK);
  EXPECT_EQ(std::string((char*)back.get_data(), 5), "hello");
  free(back.get_data());
}

TEST_F(MetricObject, AnEmptyReferenceObjectLoadsWithoutABuffer) {
  hash_object o(nullptr, 0, 3);
  std::string rec = saved(o, 1);
  EXPECT_EQ(rec.size(), 4u * (3 + 6));
  hash_object back;
  // The old pointer shows that load resets data to null when the record holds no bytes.
  back.set_data((void*)"stale", 5);
  ASSERT_EQ(load_from(back, rec), heOK);
  EXPECT_EQ(back.get_data(), nullptr);
  EXPECT_EQ(back.get_data_len(), 0);
}

TEST_F(MetricObject, OlderRecordsWithoutColoursAreRead) {
  // No data; the colouring bit of the length marks a coloured object.
  hash_object coloured;
  // The length is 4 * (3 + 4) = 28. Neither 28 nor 28 - 7 = 21 equals the 36 of a record with
  // colours, so load takes it as the older form.
  ASSERT_EQ(load_from(coloured, record(4 * (3 + 4), 7 | COLORING_BIT, {1, 2, 3},
                                       nullptr, "")),
            heOK);
  EXPECT_EQ(coloured.get_colors(), ~0ULL);
  EXPECT_EQ(coloured.get_data_len(), 7);
  EXPECT_EQ(coloured.get_data(), nullptr);
  EXPECT_EQ(dists(coloured, 3), (std::vector<T_DISTANCE>{1, 2, 3}));

  // With data and without the bit.
  hash_object plain;
  // Here the length is 28 + 3 = 31, and 31 - 3 is not 36, so no colours are read. As 31 also
  // differs from 28, the three bytes are.
  ASSERT_EQ(
      load_from(plain, record(4 * (3 + 4) + 3, 3, {-1, -1, 4}, nullptr, "xyz")),
      heOK);
  EXPECT_EQ(plain.get_colors(), 0u);
  ASSERT_NE(plain.get_data(), nullptr);
  EXPECT_EQ(std::string((char*)plain.get_data(), 3), "xyz");
  free(plain.get_data());
}

TEST_F(MetricObject, CutRecordsAndFailedWritesGive48) {
  hash_object o((void*)"abcdef", 6, 3);
  std::string rec = saved(o, 1);
  // The full record is 36 + 6 = 42 bytes. The cuts fall in the first length, after it, inside
  // data_len, among the distances, just before the bytes (36) and before the last byte (41).
  for (size_t cut :
       {0ul, 5ul, 8ul, 15ul, 20ul, rec.size() - 6, rec.size() - 1}) {
    hash_object back;
    EXPECT_EQ(load_from(back, rec.substr(0, cut)), heFILEERROR) << cut;
    EXPECT_EQ(back.get_data(), nullptr) << cut;
  }
  mhtest::TempDir dir;
  mhtest::write_file(dir.file("ro"), "");
  // A stream opened only for reading makes the first write fail.
  FILE* ro = fopen(dir.file("ro").c_str(), "rb");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(o.save(ro, 1), heFILEERROR);
  fclose(ro);
}

// Lengths from a damaged file: any pair of values is answered with 48, and
// nothing is allocated for a length the file cannot hold.
TEST_F(MetricObject, DamagedLengthsAreRefused) {
  struct {
    int64_t saved_len, data_len;
  } cases[] = {
      {1991751300167824640LL, -9223371214368538559LL},  // difference overflows
      {INT64_MIN, INT64_MAX},
      {4 * (3 + 6) + (1LL << 40), 1LL << 40},  // 1 TiB of data claimed
      {4 * (3 + 6) - 1, -1},
  };
  for (auto& c : cases) {
    std::string rec((const char*)&c.saved_len, 8);
    rec.append((const char*)&c.data_len, 8);
    // 16 bytes of lengths plus these 20 make a complete fixed part of 36, so it is the lengths
    // that cause the refusal and not a record cut short.
    rec.append(3 * 4 + 8, '\0');  // the distances and the colours
    rec.append("abc");
    hash_object back;
    EXPECT_EQ(load_from(back, rec), heFILEERROR) << c.saved_len;
    // A refused record must leave no buffer behind, as the caller would not know to free it.
    EXPECT_EQ(back.get_data(), nullptr);
  }
}

}  // namespace
