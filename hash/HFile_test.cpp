// Tests of the object pages: the byte layout, the free-space figures, the
// position edge cases, damaged pages and their entries in the fault report,
// and a random run against a model.
#include "HFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using descr = gist_file::page_descr;
// Small enough to work out by hand: at most 14 directory entries, and at most 96 bytes in a single
// object.
const long P = 128;

long get64(const std::string& s, long off) {
  int64_t v;
  memcpy(&v, &s[off], 8);
  return (long)v;
}

void put64(std::string& s, long off, long v) {
  int64_t x = v;
  memcpy(&s[off], &x, 8);
}

// A page holding `objs` in order, as the layout prescribes.
std::string page_holding(const std::vector<std::string>& objs) {
  // Unused bytes are zero, so a whole-page comparison works only for pages that have never had a
  // delete; after one, stale bytes remain and used_part is needed.
  std::string p(P, '\0');
  long off = 0, i = 0;
  for (const std::string& o : objs) {
    put64(p, P - 16 - 8 * i++, off);
    put64(p, off, (long)o.size());
    memcpy(&p[off + 8], o.data(), o.size());
    off += 8 + (long)o.size();
  }
  // After the loop `i` is the number of objects, so this is the extra entry that holds the end of
  // data. With no objects it writes 0 at P - 16.
  put64(p, P - 16 - 8 * i, off);
  put64(p, P - 8, i);
  return p;
}

// The bytes a page's layout gives meaning to: records, directory and count.
// Bytes in between are free and may hold anything.
std::string used_part(const std::string& page) {
  long count = get64(page, P - 8);
  long end = get64(page, P - 16 - 8 * count);
  // The separator keeps the records and the directory apart, so bytes cannot shift from one part
  // to the other and still compare equal.
  return page.substr(0, end) + "|" + page.substr(P - 16 - 8 * count);
}

class ObjectPages : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(db.create(path.c_str(), P), RCOK); }

  shpid_t new_page() {
    long fs = 0;
    descr* d = db.allocPage(&fs);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(fs, P - 32);
    // A new page arrives clean; marking it dirty is what gets it written out even if a test never
    // puts an object on it.
    db.setDirty(d, true);
    db.unpinPage(d);
    return d->pageNo;
  }

  // ASSERT is allowed here because the function returns void; the helpers that return a value have
  // to use EXPECT.
  void append(shpid_t page, const std::string& s, long* fs = nullptr) {
    ASSERT_EQ(db.append_object(page, (void*)s.data(), (long)s.size(), fs),
              RCOK);
  }

  std::vector<std::string> objects(shpid_t page) {
    std::vector<std::string> out;
    descr* d = db.pinPage(page);
    EXPECT_NE(d, nullptr);
    long n = db.get_count_of_objects(d);
    for (int i = 0; i < n; i++) {
      P_VOID data;
      long len;
      EXPECT_EQ(db.get_object(d, i, data, len), RCOK);
      // Copies the bytes out while the page is pinned, since `data` points into its buffer.
      out.push_back(std::string((char*)data, len));
    }
    db.unpinPage(d);
    return out;
  }

  // Flushes first, because changes may so far exist only in the pool. Page n starts at byte n * P;
  // the file's header takes the place of page 0.
  std::string page_on_disk(shpid_t page) {
    EXPECT_EQ(db.flush(), RCOK);
    return mhtest::read_file(path).substr(page * P, P);
  }

  // The order of these members matters: `path` is built from `dir`, and `db` is destroyed first,
  // while `dir` still exists.
  mhtest::TempDir dir;
  std::string path = dir.file("data");
  hash_file db;
};

TEST_F(ObjectPages, AppendToAnEmptyPageLaysOutTheFirstRecord) {
  shpid_t pg = new_page();
  EXPECT_EQ(db.get_free_space(pg), P - 32);
  long fs = 0;
  append(pg, "0123456789", &fs);
  // The empty page's 96 minus 10 bytes of data and 16 of overhead is 70, which is P - 58.
  EXPECT_EQ(fs, P - 58);
  EXPECT_EQ(db.get_free_space(pg), P - 58);

  std::string expect(P, '\0');
  // Setting single bytes matches the 64-bit fields only where the lowest byte is stored first.
  expect[0] = 10;                        // length
  memcpy(&expect[8], "0123456789", 10);  // data at 8..17
  expect[P - 24] = 18;                   // offset[1]: end of data
  expect[P - 8] = 1;                     // count; offset[0] = 0 at P - 16
  EXPECT_EQ(page_on_disk(pg), expect);
}

TEST_F(ObjectPages, AnObjectOfExactlyAnEmptyPagesRoomFits) {
  shpid_t full = new_page(), other = new_page();
  long fs = 0;
  std::string big(P - 32, 'b');
  append(full, big, &fs);
  // The record ends at 8 + 96 = 104, exactly where the directory of a one-object page starts (128
  // - 16 - 8). No raw space is left, so the reported figure is 0 - 16.
  EXPECT_EQ(fs, -16);
  EXPECT_EQ(page_on_disk(full), page_holding({big}));

  std::string before = page_on_disk(other);
  std::string too_big(P - 31, 'c');
  EXPECT_EQ(db.append_object(other, (void*)too_big.data(), P - 31, &fs),
            heOUTOFSPACE);
  EXPECT_EQ(fs, P - 32);  // the room there is, reported all the same
  EXPECT_EQ(page_on_disk(other), before);
  // With room at -16 even an empty object would be refused, because its length field and directory
  // entry have no place.
  EXPECT_EQ(db.append_object(full, (void*)"x", 1, &fs), heOUTOFSPACE);
  EXPECT_EQ(fs, -16);
  // Full pages are sound: the figures down to -16 report no damage, -1
  // included, though -1 is also the answer for a damaged page.
  shpid_t almost = new_page();
  // 81 bytes of data end at 89, which leaves 104 - 89 = 15 raw bytes and so a figure of 15 - 16 =
  // -1.
  append(almost, std::string(P - 32 - 15, 'a'), &fs);
  EXPECT_EQ(fs, -1);
  EXPECT_EQ(db.get_free_space(almost), -1);
  EXPECT_EQ(db.get_free_space(full), -16);
  EXPECT_EQ(db.first_fault().kind, gist_file::fault_report::none);
}

TEST_F(ObjectPages, InsertAtTheFrontThenDeleteInTheMiddle) {
  shpid_t pg = new_page();
  append(pg, "AAAA");
  append(pg, "BB");
  long fs = 0;
  // Position 0 is the hardest case for the shift: every record and every entry but the first has
  // to move. The offsets become 0, 14, 26 with the end of data at 36.
  ASSERT_EQ(db.insert_object(pg, (void*)"XXXXXX", 6, 0, &fs), RCOK);
  EXPECT_EQ(objects(pg), (std::vector<std::string>{"XXXXXX", "AAAA", "BB"}));
  EXPECT_EQ(page_on_disk(pg), page_holding({"XXXXXX", "AAAA", "BB"}));
  // Compares two separate calculations: the insert derives its figure from the room before the
  // change, get_free_space reads the finished page.
  EXPECT_EQ(fs, db.get_free_space(pg));

  std::string before = page_on_disk(pg);
  ASSERT_EQ(db.delete_object(pg, 1, &fs), RCOK);
  EXPECT_EQ(objects(pg), (std::vector<std::string>{"XXXXXX", "BB"}));
  std::string after = page_on_disk(pg);
  // B's record moved down by A's length + 8.
  EXPECT_EQ(get64(after, P - 24), get64(before, P - 32) - (4 + 8));
  // Only the used part can match, since the delete leaves the old tail of the records and the old
  // last directory entry behind as free bytes.
  EXPECT_EQ(used_part(after), used_part(page_holding({"XXXXXX", "BB"})));
  EXPECT_EQ(fs, db.get_free_space(pg));
}

TEST_F(ObjectPages, PositionsPastTheCountAppend) {
  shpid_t pg = new_page();
  for (const char* s : {"a", "b", "c"}) append(pg, s);
  // Position 7 with a count of 3 is taken as an append, not refused.
  ASSERT_EQ(db.insert_object(pg, (void*)"z", 1, 7, nullptr), RCOK);
  EXPECT_EQ(objects(pg), (std::vector<std::string>{"a", "b", "c", "z"}));
  hash_object obj((void*)"w", 1, 0);
  ASSERT_EQ(db.insert_object(pg, &obj, 2, nullptr), RCOK);
  ASSERT_EQ(db.append_object(pg, &obj, nullptr), RCOK);
  EXPECT_EQ(objects(pg),
            (std::vector<std::string>{"a", "b", "w", "c", "z", "w"}));
}

TEST_F(ObjectPages, DeletingTheLastObjectGivesBackItsRoom) {
  shpid_t pg = new_page();
  append(pg, "first");
  long before_last = db.get_free_space(pg);
  append(pg, "second");
  long fs = 0;
  // Entry 2 exists, but it holds the end of data and not a record, so deleting there must fail.
  // The refusal still reports the room.
  EXPECT_EQ(db.delete_object(pg, 2, &fs), heNOTFOUND);  // position == count
  EXPECT_EQ(fs, db.get_free_space(pg));
  EXPECT_EQ(db.delete_object(pg, -1, &fs), heNOTFOUND);
  ASSERT_EQ(db.delete_object(pg, 1, &fs), RCOK);
  // Takes back exactly what the append used: 6 bytes of data plus 16, from 53 up to 75.
  EXPECT_EQ(fs, before_last);
  std::string page = page_on_disk(pg);
  EXPECT_EQ(get64(page, P - 8), 1);
  EXPECT_EQ(get64(page, P - 24), 8 + 5);  // end of data = the old offset
  ASSERT_EQ(db.delete_object(pg, 0, &fs), RCOK);
  EXPECT_EQ(fs, P - 32);
  EXPECT_EQ(used_part(page_on_disk(pg)), used_part(std::string(P, '\0')));
}

TEST_F(ObjectPages, ReadingObjects) {
  shpid_t pg = new_page();
  append(pg, "hello");
  descr* d = db.pinPage(pg);
  ASSERT_NE(d, nullptr);
  // Starts out null, so the checks below prove that get_object filled in both the pointer and the
  // length.
  hash_object obj(nullptr, 0, 0);
  ASSERT_EQ(db.get_object(d, 0, obj), RCOK);
  // The first record starts at byte 0 and its data follows the 8-byte length. No copy is made, so
  // `obj` must not be used after the unpin.
  EXPECT_EQ(obj.get_data(), (void*)(d->page + 8));  // into the buffer
  EXPECT_EQ(obj.get_data_len(), 5);
  P_VOID data = nullptr;
  long len = 0;
  EXPECT_EQ(db.get_object(d, 1, data, len), heOUTOFBOUNDS);
  EXPECT_EQ(db.get_object(nullptr, 0, data, len), heNOBUFFERS);
  EXPECT_EQ(db.get_raw_size_of_object(d, 0), 5 + 16);
  EXPECT_EQ(db.get_raw_size_of_object(d, 1), -1);
  EXPECT_EQ(db.get_count_of_objects(d), 1);
  EXPECT_EQ(db.check_page(d), RCOK);
  EXPECT_EQ(db.check_page(nullptr), heNOBUFFERS);
  db.unpinPage(d);
  // Positions past the count are no damage.
  EXPECT_EQ(db.first_fault().kind, gist_file::fault_report::none);
}

TEST_F(ObjectPages, RefusalsOfTheModifyingOperations) {
  shpid_t pg = new_page();
  long fs = 123;
  EXPECT_EQ(db.insert_object(pg, nullptr, 3, 0, &fs), heOUTOFSPACE);
  EXPECT_EQ(db.insert_object(pg, (hash_object*)nullptr, 0, &fs), heOUTOFSPACE);
  EXPECT_EQ(db.insert_object(pg, (void*)"abc", -12, 0, &fs), heOUTOFSPACE);
  // Page 99 was never allocated, so pinning it fails and the operations have to pass that on.
  EXPECT_EQ(db.insert_object(99, (void*)"abc", 3, 0, &fs), heFILEERROR);
  EXPECT_EQ(db.delete_object(99, 0, &fs), heFILEERROR);
  EXPECT_EQ(db.get_free_space(99), -1);
  // Must run before the close below, as it pins the page; it shows that none of the refused
  // inserts left anything behind.
  EXPECT_EQ(objects(pg), std::vector<std::string>{});

  ASSERT_EQ(db.close(), RCOK);
  EXPECT_EQ(db.insert_object(pg, (void*)"abc", 3, 0, &fs), heNOTOPEN);
  EXPECT_EQ(db.delete_object(pg, 0, &fs), heNOTOPEN);
  EXPECT_EQ(db.get_free_space(pg), -1);
  EXPECT_EQ(db.allocPage(&fs), nullptr);
  // allocPage overwrites the figure with 0 when it fails, where the damaged-page errors leave it
  // alone.
  EXPECT_EQ(fs, 0);
}

TEST_F(ObjectPages, AFreedPageReadsAsAnEmptyObjectPage) {
  shpid_t pg = new_page();
  append(pg, "data");
  descr* d = db.pinPage(pg);
  ASSERT_EQ(db.freePage(d), RCOK);
  // The number of a freed page can still be pinned. What it reads then must show a count of 0,
  // although the page held an object before.
  d = db.pinPage(pg);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(db.get_count_of_objects(d), 0);
  db.unpinPage(d);
}

TEST_F(ObjectPages, DamagedPagesGiveErrorsAndStayUntouched) {
  // Records at 0 and 12, end of data at 26. So P - 16 and P - 24 hold the offsets 0 and 12, P - 32
  // holds the end, and bytes 0..7 the first length; each case below overwrites one of these fields
  // or the count.
  std::string good = page_holding({"abcd", "efghij"});
  auto damaged = [&](long off, long v) {
    std::string p = good;
    put64(p, off, v);
    return p;
  };
  // 14 for P = 128. The case with 15 would put the start of the directory at -8.
  const long max_count = (P - 16) / 8;
  // What the count and the end of data alone tell about the room left.
  const long room = P - 16 - 8 * 2 - 26 - 16;
  struct {
    const char* what;
    std::string page;
    long count;  // what get_count_of_objects must say
    long free;   // what get_free_space must say
    int bad;     // a position whose record cannot be read
  } cases[] = {
      {"negative count", damaged(P - 8, -1), -1, -1, 0},
      {"huge count", damaged(P - 8, 1L << 40), -1, -1, 0},
      {"count whose directory leaves the page", damaged(P - 8, max_count + 1),
       -1, -1, 0},
      {"first offset not 0", damaged(P - 16, 3), 2, room, 0},
      {"record length past the directory", damaged(0, 1000), 2, room, 0},
      {"negative record length", damaged(0, -9), 2, room, 0},
      {"directory disagrees with the length", damaged(P - 24, 11), 2, room, 0},
      {"end of data inside the directory", damaged(P - 32, P - 20), 2, -1, 1},
      {"negative end of data", damaged(P - 32, -8), 2, -1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    mhtest::TempDir d;
    std::string file_path = d.file("data");
    // Borrows a valid header from the fixture's own file, so that open() accepts the new file and
    // the damaged page becomes page 1.
    std::string header = mhtest::read_file(path).substr(0, P);
    mhtest::write_file(file_path, header + c.page);
    hash_file f;
    ASSERT_EQ(f.open(file_path.c_str()), RCOK);
    // Every verdict of damage enters the report with the page; a figure the
    // page can give leaves it empty.
    auto reported = [&](bool damaged, const char* op) {
      const gist_file::fault_report& r = f.first_fault();
      if (damaged) {
        EXPECT_EQ(r.kind, gist_file::fault_report::damaged) << op;
        EXPECT_EQ(r.page, 1u) << op;
        EXPECT_EQ(gist_file::describe(r),
                  "page 1: its records do not fit the page (the page is "
                  "damaged)")
            << op;
      } else {
        EXPECT_EQ(r.kind, gist_file::fault_report::none) << op;
      }
      f.clear_faults();
    };
    descr* pg = f.pinPage(1);
    ASSERT_NE(pg, nullptr);
    // Pinning does not look at the object layout, so even a damaged page pins without a report.
    reported(false, "pinPage");
    EXPECT_EQ(f.get_count_of_objects(pg), c.count);
    // Damage in a record alone is invisible here: only the three cases with a bad count give -1
    // and a report.
    reported(c.count == -1, "get_count_of_objects");
    EXPECT_EQ(f.check_page(pg), heFILEERROR);
    reported(true, "check_page");
    P_VOID data;
    long len;
    // Position 1 is used where just the end of data is wrong: record 0 still checks out there, and
    // only the last record is compared with the end.
    EXPECT_EQ(f.get_object(pg, c.bad, data, len), heFILEERROR);
    reported(true, "get_object");
    EXPECT_EQ(f.get_raw_size_of_object(pg, c.bad), -1);
    reported(true, "get_raw_size_of_object");
    f.unpinPage(pg);
    long fs = 77;
    EXPECT_EQ(f.insert_object(1, (void*)"new", 3, 0, &fs), heFILEERROR);
    reported(true, "insert_object");
    EXPECT_EQ(f.append_object(1, (void*)"new", 3, &fs), heFILEERROR);
    reported(true, "append_object");
    EXPECT_EQ(f.delete_object(1, 0, &fs), heFILEERROR);
    reported(true, "delete_object");
    // All three operations give up on a damaged page before they store a figure, so the starting
    // value survives.
    EXPECT_EQ(fs, 77);
    // With the count and the end of data intact the figure is still 128 - 16 - 16 - 26 - 16 = 54,
    // even if a record in between is bad.
    EXPECT_EQ(f.get_free_space(1), c.free);
    reported(c.free == -1, "get_free_space");
    ASSERT_EQ(f.close(), RCOK);
    // Checked after the close, when any page wrongly marked dirty would have reached the disk.
    EXPECT_EQ(mhtest::read_file(file_path), header + c.page);
  }
}

TEST_F(ObjectPages, ContractBreachesAreFatal) {
  shpid_t pg = new_page();
  descr* d = db.pinPage(pg);
  P_VOID data;
  long len;
  // Each death check runs its statement in a child process, so the page here stays pinned and the
  // later checks still work. `data` and `len` may be uninitialised because the assertion comes
  // before any use of them.
  EXPECT_DEATH(db.get_object(d, -1, data, len), "obj_pos >= 0");
  EXPECT_DEATH(db.get_raw_size_of_object(d, -1), "obj_pos >= 0");
  // The pattern has to match the text handed to HASSERT, which spells the null pointer this way
  // whatever the compiler.
  EXPECT_DEATH(db.get_raw_size_of_object(nullptr, 0), "pg != __null");
  EXPECT_DEATH(db.get_count_of_objects(nullptr), "pg != __null");
  EXPECT_DEATH(db.insert_object(pg, (void*)"a", 1, -2, nullptr),
               "obj_pos >= -1");
  db.unpinPage(d);
}

// Random inserts and deletes over more pages than the pool holds, checked
// after every step against a list of strings per page.
TEST_F(ObjectPages, RandomChangesMatchAModel) {
  // A fixed seed, so that a failing step can be run again.
  std::mt19937 rng(7);
  const int pages = 10;
  // One slot more than there are pages: objects go on pages 1 to 10, so index 0 stays unused.
  std::vector<std::vector<std::string>> model(pages + 1);
  for (int i = 0; i < pages; i++) ASSERT_EQ(new_page(), (shpid_t)i + 1);
  for (int step = 0; step < 3000; step++) {
    shpid_t pg = 1 + rng() % pages;
    auto& objs = model[pg];
    long fs = 0;
    // An empty page must get an insert, as `% objs.size()` below would divide by zero. Otherwise
    // about two steps in three insert, so pages fill up and refusals occur too.
    if (objs.empty() || rng() % 3 != 0) {
      // Lengths run from 0 to 23, so empty objects are covered as well.
      std::string s(rng() % 24, (char)('a' + rng() % 26));
      long pos = (long)(rng() % (objs.size() + 2)) - 1;  // -1 .. count
      long room = db.get_free_space(pg);
      rc_t rc = db.insert_object(pg, (void*)s.data(), (long)s.size(), pos, &fs);
      // Compared as signed numbers, because the room can go down to -16, and then even an empty
      // string must be refused.
      if ((long)s.size() > room) {
        ASSERT_EQ(rc, heOUTOFSPACE);
        ASSERT_EQ(fs, room);
        // The model stays as it is; the next successful step on this page would show a refused
        // insert that changed something.
        continue;
      }
      ASSERT_EQ(rc, RCOK);
      ASSERT_EQ(fs, room - (long)s.size() - 16);
      objs.insert(pos < 0 ? objs.end() : objs.begin() + pos, s);
    } else {
      int pos = (int)(rng() % objs.size());
      long room = db.get_free_space(pg);
      long len = (long)objs[pos].size();
      ASSERT_EQ(db.delete_object(pg, pos, &fs), RCOK);
      // A delete gives back the data, the length field and one directory entry.
      ASSERT_EQ(fs, room + len + 16);
      objs.erase(objs.begin() + pos);
    }
    ASSERT_EQ(objects(pg), objs) << "step " << step;
  }
  ASSERT_EQ(db.close(), RCOK);
  // A second hash_file reads the pages from the file, so nothing kept in memory by `db` can hide a
  // change that was never written.
  hash_file again;
  ASSERT_EQ(again.open(path.c_str()), RCOK);
  std::string file = mhtest::read_file(path);
  for (int pg = 1; pg <= pages; pg++) {
    // Deletes leave stale bytes between records and directory, so only the used parts can be
    // compared with freshly built pages.
    EXPECT_EQ(used_part(file.substr(pg * P, P)),
              used_part(page_holding(model[pg])))
        << pg;
    descr* d = again.pinPage(pg);
    EXPECT_EQ(again.check_page(d), RCOK);
    again.unpinPage(d);
  }
}

}  // namespace
