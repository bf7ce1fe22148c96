// Tests of the paged file: the bytes of the header and of free pages, the
// free-page stack, the buffer pool's pins, replacement and counters, foreign
// files, page checksums, the fault report, sync, and the failure of every
// system call an operation makes.
#include "gist_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HGlobal.h"
#include "gist_io.h"
#include "test_util.h"

namespace {

using descr = gist_file::page_descr;

// The header page as it must read on disk.
std::string header_bytes(uint64_t page_size, shpid_t head) {
  std::string h(page_size, '\0');
  memcpy(&h[0], "Gist data file", 15);
  memcpy(&h[15], &head, 4);
  memcpy(&h[19], &page_size, 8);
  return h;
}

// A free page: the header naming the next free page, last 8 bytes zero.
std::string free_page_bytes(uint64_t page_size, shpid_t next) {
  std::string p = header_bytes(page_size, next);
  memset(&p[page_size - 8], 0, 8);
  return p;
}

std::string page_of(const std::string& file, uint64_t page_size, shpid_t n) {
  return file.substr(n * page_size, page_size);
}

shpid_t head_on_disk(const std::string& path) {
  std::string f = mhtest::read_file(path);
  shpid_t head = 0;
  if (f.size() >= 19) memcpy(&head, &f[15], 4);
  return head;
}

// Allocates `n` pages, each marked with its own number in its first byte and
// left dirty and unpinned.
void fill(gist_file& f, int n) {
  for (int i = 0; i < n; i++) {
    descr* d = f.allocPage();
    ASSERT_NE(d, nullptr);
    d->page[0] = (char)d->pageNo;
    f.setDirty(d, true);
    f.unpinPage(d);
  }
}

// Pins and unpins each page of [first, last].
void touch(gist_file& f, shpid_t first, shpid_t last) {
  for (shpid_t p = first; p <= last; p++) {
    descr* d = f.pinPage(p);
    ASSERT_NE(d, nullptr) << p;
    f.unpinPage(d);
  }
}

int buffer_of(gist_file& f, descr* d) { return (int)(d - f.descrs); }

class PagedFile : public testing::Test {
 protected:
  void SetUp() override {
    gist_io::clear_fault();
    stats_reset_pages();
  }

  mhtest::TempDir dir;
  std::string path = dir.file("data");
  gist_file f;
};

TEST_F(PagedFile, ReturnCodesKeepTheirNumbers) {
  EXPECT_EQ(eFILEERROR, 524325);
  EXPECT_EQ(eOUTOFBOUNDS, 524327);
  EXPECT_EQ(gist_file::invalidIdx, -1);
}

TEST_F(PagedFile, CreateWritesTheHeaderPage) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(gist_pagesize, 64u);
  EXPECT_EQ(f.freePg, 0u);
  ASSERT_EQ(f.close(), RCOK);
  EXPECT_EQ(mhtest::read_file(path), header_bytes(64, 0));
}

TEST_F(PagedFile, CreateRefusesAnExistingFileAndLeavesItUntouched) {
  mhtest::write_file(path, "precious bytes");
  EXPECT_EQ(f.create(path.c_str(), 64), eFILEERROR);
  EXPECT_FALSE(f.isOpen);
  EXPECT_EQ(mhtest::read_file(path), "precious bytes");
}

TEST_F(PagedFile, CreateThatCannotProbeTheFileNeverTruncatesIt) {
  // The probe fails for another reason than "no such file": the file exists
  // and must survive.
  mhtest::write_file(path, "precious bytes");
  gist_io::fail_call(1, gist_io::fault::error);
  EXPECT_EQ(f.create(path.c_str(), 64), -1);
  EXPECT_FALSE(f.isOpen);
  EXPECT_EQ(mhtest::read_file(path), "precious bytes");
}

TEST_F(PagedFile, CreateRefusesPageSizesOutsideTheBounds) {
  for (unsigned long size :
       {0UL, 26UL, (unsigned long)gist_file::maxPageSize + 1}) {
    mhtest::TempDir d;
    std::string p = d.file("data");
    gist_file g;
    gist_pagesize = 8192;
    EXPECT_EQ(g.create(p.c_str(), size), eOUTOFBOUNDS) << size;
    // The empty file stays created and the object open, but unusable.
    EXPECT_TRUE(g.isOpen);
    EXPECT_EQ(mhtest::read_file(p), "");
    EXPECT_EQ(gist_pagesize, 8192u);
    EXPECT_EQ(g.allocPage(), nullptr);
    EXPECT_EQ(g.pinPage(0), nullptr);
    EXPECT_EQ(g.close(), 0);
  }
  for (unsigned long size : {27UL, (unsigned long)gist_file::maxPageSize}) {
    mhtest::TempDir d;
    gist_file g;
    EXPECT_EQ(g.create(d.file("data").c_str(), size), RCOK) << size;
    EXPECT_EQ(g.close(), RCOK);
    EXPECT_EQ(mhtest::read_file(d.file("data")).size(), size);
  }
}

TEST_F(PagedFile, OpenReadsBackWhatCreateWrote) {
  ASSERT_EQ(f.create(path.c_str(), 128), RCOK);
  fill(f, 3);
  ASSERT_EQ(f.close(), RCOK);
  gist_pagesize = 8192;
  gist_file g;
  ASSERT_EQ(g.open(path.c_str()), RCOK);
  EXPECT_EQ(g.size(), 4u);
  EXPECT_EQ(gist_pagesize, 128u);
  EXPECT_EQ(g.open(path.c_str()), eFILEERROR);  // already open
  descr* d = g.pinPage(2);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->page[0], 2);
  g.unpinPage(d);
}

// Opened read-only, the file reads as opened for writing, needs no write
// permission, and is never written: a page changed in memory fails to
// reach the disk (as any failed write does) and the file keeps its bytes.
// (Run as root the permission shows nothing; the refused write does.)
TEST_F(PagedFile, AReadOnlyOpenReadsAndNeverWrites) {
  ASSERT_EQ(f.create(path.c_str(), 128), RCOK);
  fill(f, 3);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  std::string before = mhtest::read_file(path);
  gist_file g;
  ASSERT_EQ(g.open(path.c_str(), true), RCOK);
  EXPECT_EQ(g.size(), 4u);
  for (shpid_t p = 1; p <= 3; p++) {
    descr* d = g.pinPage(p);
    ASSERT_NE(d, nullptr) << p;
    EXPECT_EQ(d->page[0], (char)p);
    if (p == 2) {
      d->page[0] = 99;
      g.setDirty(d, true);
    }
    g.unpinPage(d);
  }
  EXPECT_NE(g.flush(), RCOK);
  EXPECT_EQ(mhtest::read_file(path), before);
}

TEST_F(PagedFile, OpenRefusesForeignFiles) {
  auto with_size = [](uint64_t size) {
    std::string h = header_bytes(64, 0);
    memcpy(&h[19], &size, 8);
    return h;
  };
  std::string wrong_magic = header_bytes(64, 0);
  wrong_magic[13] = 'f';
  std::string no_zero = header_bytes(64, 0);
  no_zero[14] = '!';
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"text", "some text that is long enough to be read\n"},
      {"wrong magic", wrong_magic},
      {"magic without its zero byte", no_zero},
      {"header cut short", header_bytes(64, 0).substr(0, 26)},
      {"empty", ""},
      {"page size 0", with_size(0)},
      {"page size 26", with_size(26)},
      {"page size beyond the bound", with_size(gist_file::maxPageSize + 1)},
      {"page size 2^63", with_size(1ULL << 63)},
  };
  for (auto& c : cases) {
    mhtest::write_file(path, c.bytes);
    gist_file g;
    EXPECT_EQ(g.open(path.c_str()), eFILEERROR) << c.what;
    EXPECT_FALSE(g.isOpen) << c.what;
  }
  gist_file g;
  EXPECT_EQ(g.open(dir.file("missing").c_str()), eFILEERROR);
}

TEST_F(PagedFile, HeaderCutToItsFieldsStillNeverHandsOutPageZero) {
  mhtest::write_file(path, header_bytes(64, 0).substr(0, 27));
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  EXPECT_EQ(f.size(), 1u);
  descr* d = f.allocPage();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pageNo, 1u);
  f.unpinPage(d);
}

TEST_F(PagedFile, NewPagesComeFromTheEndZeroedPinnedAndClean) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  descr* a = f.allocPage();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pageNo, 1u);
  EXPECT_EQ(a->pinCount, 1);
  EXPECT_FALSE(a->isDirty);
  EXPECT_EQ(f.size(), 2u);
  memset(a->page, 'x', 64);
  f.unpinPage(a);
  // Fill the pool so that the next page reuses a's buffer.
  fill(f, 6);
  descr* b = f.allocPage();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pageNo, 8u);
  EXPECT_EQ(b, a);
  EXPECT_EQ(std::string(b->page, 64), std::string(64, '\0'));
  EXPECT_EQ(f.size(), 9u);
  EXPECT_EQ(stats_pages, 8u);
  EXPECT_EQ(stats_pages_read, 0u);
  f.unpinPage(b);
}

TEST_F(PagedFile, FreePagesFormAStackThroughTheFile) {
  const uint64_t P = 64;
  ASSERT_EQ(f.create(path.c_str(), P), RCOK);
  fill(f, 5);
  ASSERT_EQ(f.flush(), RCOK);
  for (shpid_t p : {5u, 3u}) {
    descr* d = f.pinPage(p);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(f.freePage(d), RCOK);
    EXPECT_EQ(d->pageNo, 0u);
    EXPECT_EQ(d->pinCount, 0);
    EXPECT_FALSE(d->isDirty);
    EXPECT_EQ(f.isInCache(p), 0);
  }
  EXPECT_EQ(f.freePg, 3u);
  std::string file = mhtest::read_file(path);
  ASSERT_EQ(file.size(), 6 * P);
  EXPECT_EQ(page_of(file, P, 0), header_bytes(P, 3));
  EXPECT_EQ(page_of(file, P, 3), free_page_bytes(P, 5));
  EXPECT_EQ(page_of(file, P, 5), free_page_bytes(P, 0));

  descr* d = f.allocPage();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pageNo, 3u);
  EXPECT_EQ(head_on_disk(path), 5u);
  f.unpinPage(d);
  d = f.allocPage();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pageNo, 5u);
  f.unpinPage(d);
  EXPECT_EQ(f.size(), 6u);
  EXPECT_EQ(f.freePg, 0u);
  EXPECT_EQ(page_of(mhtest::read_file(path), P, 0), header_bytes(P, 0));
}

// A scan over every page pins free pages as well; taking such a page off the
// stack must not give it a second buffer, or later pins read the stale image.
TEST_F(PagedFile, AFreePageStillInThePoolIsAllocatedInItsOwnBuffer) {
  for (bool still_pinned : {false, true}) {
    SCOPED_TRACE(still_pinned ? "still pinned" : "unpinned");
    mhtest::TempDir d;
    std::string p = d.file("data");
    gist_file g;
    ASSERT_EQ(g.create(p.c_str(), 64), RCOK);
    fill(g, 3);
    ASSERT_EQ(g.freePage(g.pinPage(2)), RCOK);
    descr* scan = g.pinPage(2);
    ASSERT_NE(scan, nullptr);
    if (!still_pinned) g.unpinPage(scan);

    descr* fresh = g.allocPage();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->pageNo, 2u);
    EXPECT_EQ(fresh, scan);
    EXPECT_EQ(fresh->pinCount, still_pinned ? 2 : 1);
    EXPECT_EQ(std::string(fresh->page, 64), std::string(64, '\0'));
    int entries = 0;
    for (const gist_htab::entry& e : g.htab.tab)
      entries += e.inUse && e.key == 2 ? 1 : 0;
    EXPECT_EQ(entries, 1);

    fresh->page[0] = 'N';
    g.setDirty(fresh, true);
    g.unpinPage(fresh);
    if (still_pinned) g.unpinPage(scan);
    descr* again = g.pinPage(2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->page[0], 'N');
    g.unpinPage(again);
    ASSERT_EQ(g.close(), RCOK);
    EXPECT_EQ(page_of(mhtest::read_file(p), 64, 2)[0], 'N');
    EXPECT_EQ(head_on_disk(p), 0u);
  }
}

TEST_F(PagedFile, FreeingAPageTwiceIsRefused) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 2);
  ASSERT_EQ(f.flush(), RCOK);
  descr* d = f.pinPage(2);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(f.freePage(d), RCOK);
  std::string before = mhtest::read_file(path);
  EXPECT_EQ(f.freePage(d), eFILEERROR);
  EXPECT_EQ(mhtest::read_file(path), before);
  EXPECT_EQ(f.freePg, 2u);
  // Nor does a buffer without a page, marked dirty by mistake, reach the
  // header when written back.
  f.setDirty(d, true);
  ASSERT_EQ(f.flush(), RCOK);
  EXPECT_EQ(mhtest::read_file(path), before);
}

TEST_F(PagedFile, TinyPagesKeepTheirPageSizeThroughTheFreeList) {
  // With 32-byte pages a free page's zeroed tail covers part of the header's
  // page-size field.
  ASSERT_EQ(f.create(path.c_str(), 32), RCOK);
  fill(f, 2);
  descr* d = f.pinPage(1);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(f.freePage(d), RCOK);
  d = f.allocPage();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pageNo, 1u);
  f.unpinPage(d);
  ASSERT_EQ(f.close(), RCOK);
  EXPECT_EQ(page_of(mhtest::read_file(path), 32, 0), header_bytes(32, 0));
  gist_file g;
  EXPECT_EQ(g.open(path.c_str()), RCOK);
  EXPECT_EQ(g.size(), 3u);
}

// A file whose pages 1..links.size() are free pages, page p naming
// links[p - 1] as the next, with the stack starting at `head`; one data page
// follows them.
std::string stack_file(uint64_t page_size, shpid_t head,
                       const std::vector<shpid_t>& links) {
  std::string file = header_bytes(page_size, head);
  for (shpid_t next : links) file += free_page_bytes(page_size, next);
  return file + std::string(page_size, '\x01');
}

// Allocates and unpins one page after the other: they must be `pages`.
void takes_in_order(gist_file& f, const std::vector<shpid_t>& pages) {
  for (shpid_t expect : pages) {
    descr* d = f.allocPage();
    ASSERT_NE(d, nullptr) << expect;
    EXPECT_EQ(d->pageNo, expect);
    f.unpinPage(d);
  }
}

// Taking a page from a damaged stack would hand out one page twice, the
// second owner's zeroed page under the first. The whole stack is checked
// before its first page is taken, so not even the pages above the damage
// are handed out, and nothing is pushed onto it.
TEST_F(PagedFile, DamagedFreeStacksAllocateAndFreeNothing) {
  const uint64_t P = 32;
  struct {
    const char* what;
    shpid_t head;
    std::vector<shpid_t> links;
  } cases[] = {
      {"head beyond the file", 9, {0}},
      {"page linked to itself", 1, {1}},
      {"link beyond the file", 1, {40}},
      {"two pages naming each other", 1, {2, 1}},
      {"three pages in a ring", 1, {2, 3, 1}},
      {"a ring below the head", 1, {2, 3, 4, 2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    mhtest::TempDir d;
    std::string p = d.file("data");
    std::string file = stack_file(P, c.head, c.links);
    mhtest::write_file(p, file);
    const shpid_t data_page = (shpid_t)c.links.size() + 1;
    gist_file g;
    ASSERT_EQ(g.open(p.c_str()), RCOK);
    for (int attempt = 0; attempt < 2; attempt++)
      EXPECT_EQ(g.allocPage(), nullptr) << attempt;
    descr* data = g.pinPage(data_page);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(g.freePage(data), eFILEERROR);
    EXPECT_EQ(data->pageNo, data_page);
    EXPECT_EQ(data->pinCount, 1);
    g.unpinPage(data);
    EXPECT_EQ(g.freePg, c.head);
    EXPECT_EQ(g.size(), data_page + 1);
    ASSERT_EQ(g.close(), RCOK);
    EXPECT_EQ(mhtest::read_file(p), file);
  }
}

// A scan pins free pages too; freeing such a page again would link it to a
// page below it (or to itself) and close a ring. Refused whether the stack
// was built in this session or found on disk.
TEST_F(PagedFile, FreeingAPageAlreadyOnTheStackIsRefused) {
  const std::vector<shpid_t> stacks[] = {{2}, {2, 3}};  // in order of freeing
  for (const std::vector<shpid_t>& freed : stacks) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(std::to_string(freed.size()) + " free pages, " +
                   (reopen ? "reopened" : "same session"));
      mhtest::TempDir d;
      std::string p = d.file("data");
      gist_file g;
      ASSERT_EQ(g.create(p.c_str(), 32), RCOK);
      fill(g, 4);
      ASSERT_EQ(g.flush(), RCOK);
      for (shpid_t page : freed) ASSERT_EQ(g.freePage(g.pinPage(page)), RCOK);
      if (reopen) {
        ASSERT_EQ(g.close(), RCOK);
        ASSERT_EQ(g.open(p.c_str()), RCOK);
      }
      const shpid_t head = g.freePg;
      std::string before = mhtest::read_file(p);
      descr* again = g.pinPage(2);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(g.freePage(again), eFILEERROR);
      EXPECT_EQ(again->pageNo, 2u);
      EXPECT_EQ(again->pinCount, 1);
      g.unpinPage(again);
      EXPECT_EQ(g.freePg, head);
      EXPECT_EQ(mhtest::read_file(p), before);
      // The stack is whole: each page comes back once, then the file grows.
      std::vector<shpid_t> expect(freed.rbegin(), freed.rend());
      expect.push_back(5);
      takes_in_order(g, expect);
    }
  }
}

TEST_F(PagedFile, ALongStackHandsEveryPageOutOnce) {
  const shpid_t N = 300;
  ASSERT_EQ(f.create(path.c_str(), 32), RCOK);
  fill(f, (int)N);
  ASSERT_EQ(f.flush(), RCOK);
  // Freed in an order unlike the page order, so that links jump both ways.
  for (shpid_t i = 0; i < N; i++)
    ASSERT_EQ(f.freePage(f.pinPage(1 + (i * 7) % N)), RCOK);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(f.open(path.c_str()), RCOK);

  std::set<shpid_t> owned;
  // Allocates a page, which nobody may own yet, and owns it.
  auto take = [&] {
    descr* d = f.allocPage();
    if (d == nullptr) return false;
    f.unpinPage(d);
    return owned.insert(d->pageNo).second;
  };
  // The first allocation walks the stack once, reading each link (a seek
  // and a read), then pops: reads the top page and writes the header (a
  // call each).
  gist_io::reset_calls();
  ASSERT_TRUE(take());
  EXPECT_EQ(gist_io::calls(), 2 * N + 2);
  gist_io::reset_calls();
  ASSERT_TRUE(take());
  EXPECT_EQ(gist_io::calls(), 2u);
  for (shpid_t i = 2; i < N / 2; i++) ASSERT_TRUE(take()) << i;
  // Pages pushed back after the check are on the stack, and no longer owned.
  for (int i = 0; i < 50; i++) {
    shpid_t page = *owned.begin();
    ASSERT_EQ(f.freePage(f.pinPage(page)), RCOK);
    owned.erase(page);
  }
  for (size_t i = owned.size(); i < N; i++) ASSERT_TRUE(take()) << i;
  EXPECT_EQ(f.freePg, 0u);
  EXPECT_EQ(owned.size(), (size_t)N);
  EXPECT_EQ(*owned.begin(), 1u);
  EXPECT_EQ(*owned.rbegin(), N);
  EXPECT_EQ(f.size(), N + 1);
  takes_in_order(f, {N + 1});
}

// What one session learnt of the stack is not trusted in the next.
TEST_F(PagedFile, ReopeningChecksTheStackAgain) {
  mhtest::write_file(path, stack_file(32, 1, {2, 0}));
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  ASSERT_EQ(f.freePage(f.pinPage(3)), RCOK);  // the stack is 3, 1, 2
  ASSERT_EQ(f.close(), RCOK);
  std::string ring = stack_file(32, 1, {2, 1});
  mhtest::write_file(path, ring);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  EXPECT_EQ(f.allocPage(), nullptr);
  ASSERT_EQ(f.close(), RCOK);
  EXPECT_EQ(mhtest::read_file(path), ring);
}

TEST_F(PagedFile, AllSevenBuffersPinnedExhaustThePool) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 8);
  ASSERT_EQ(f.flush(), RCOK);
  std::vector<descr*> pinned;
  for (shpid_t p = 1; p <= 7; p++) pinned.push_back(f.pinPage(p));
  std::set<descr*> distinct(pinned.begin(), pinned.end());
  EXPECT_EQ(distinct.size(), 7u);
  EXPECT_EQ(distinct.count(nullptr), 0u);

  unsigned long long pages = stats_pages;
  EXPECT_EQ(f.pinPage(8), nullptr);
  EXPECT_EQ(f.allocPage(), nullptr);
  EXPECT_EQ(stats_pages, pages);

  // Unpin page 4 after changing it: page 8 takes its buffer, and page 4's
  // change reaches the disk first.
  descr* four = pinned[3];
  four->page[1] = 'M';
  f.setDirty(four, true);
  f.unpinPage(four);
  unsigned long long written = stats_pages_written;
  descr* eight = f.pinPage(8);
  ASSERT_EQ(eight, four);
  EXPECT_EQ(eight->page[0], 8);
  EXPECT_EQ(stats_pages_written, written + 1);
  EXPECT_EQ(f.isInCache(4), 0);
  EXPECT_EQ(page_of(mhtest::read_file(path), 64, 4)[1], 'M');
}

TEST_F(PagedFile, PinsAndEvictionsMoveTheCounters) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 8);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  stats_reset_pages();

  descr* a = f.pinPage(1);
  descr* b = f.pinPage(1);
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->pinCount, 2);
  EXPECT_EQ(stats_pages, 2u);
  EXPECT_EQ(stats_pages_read, 1u);
  a->page[2] = 'D';
  f.setDirty(a, true);
  f.unpinPage(a);
  f.unpinPage(a);

  touch(f, 2, 7);  // the pool is full, page 1's buffer is dirty
  EXPECT_EQ(stats_pages_read, 7u);
  EXPECT_EQ(stats_pages_written, 0u);
  touch(f, 8, 8);  // first fit: page 1's buffer is reused
  EXPECT_EQ(stats_pages, 9u);
  EXPECT_EQ(stats_pages_read, 8u);
  EXPECT_EQ(stats_pages_written, 1u);
  EXPECT_EQ(f.isInCache(1), 0);
  EXPECT_EQ(page_of(mhtest::read_file(path), 64, 1)[2], 'D');
  ASSERT_EQ(f.flush(), RCOK);
  EXPECT_EQ(stats_pages_written, 1u);  // flush does not count
}

TEST_F(PagedFile, ReplacementIsFirstFitWhateverTheAges) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 8);
  ASSERT_EQ(f.flush(), RCOK);
  touch(f, 1, 7);
  descr* one = f.pinPage(1);  // page 1 is now the most recently used
  int buf = buffer_of(f, one);
  f.unpinPage(one);
  for (int i = 0; i < GISTBUFS; i++) {
    if (i == buf)
      EXPECT_EQ(f.descrs[i].lastUsed, 0);
    else
      EXPECT_GT(f.descrs[i].lastUsed, 0);
  }
  descr* eight = f.pinPage(8);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(buffer_of(f, eight), 0);
  EXPECT_EQ(f.isInCache(1), 0);
  f.unpinPage(eight);
}

TEST_F(PagedFile, ReserveTouchesOnlyCachedPagesAndReadsNothing) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 8);
  ASSERT_EQ(f.flush(), RCOK);
  touch(f, 1, 7);
  touch(f, 2, 2);
  unsigned long calls = gist_io::calls();
  EXPECT_EQ(f.reservePage(8), 0);
  EXPECT_EQ(f.isInCache(8), 0);
  int one = f.htab[1];
  ASSERT_GE(one, 0);
  EXPECT_GT(f.descrs[one].lastUsed, 0);
  EXPECT_EQ(f.reservePage(1), 1);
  EXPECT_EQ(f.descrs[one].lastUsed, 0);
  EXPECT_EQ(gist_io::calls(), calls);
  EXPECT_EQ(f.pinPage(f.size()), nullptr);
  EXPECT_EQ(gist_io::calls(), calls);
}

TEST_F(PagedFile, AFailedReadLeavesTheBufferEmptyAndClean) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 8);
  ASSERT_EQ(f.flush(), RCOK);
  touch(f, 1, 7);
  descr* one = f.pinPage(1);
  one->page[3] = 'W';
  f.setDirty(one, true);
  f.unpinPage(one);

  // Calls: the write of page 1, the read of page 8.
  gist_io::fail_call(2, gist_io::fault::error);
  EXPECT_EQ(f.pinPage(8), nullptr);
  EXPECT_EQ(one->pageNo, 0u);
  EXPECT_FALSE(one->isDirty);
  EXPECT_EQ(one->pinCount, 0);
  EXPECT_EQ(f.isInCache(1), 0);
  EXPECT_EQ(f.isInCache(8), 0);
  EXPECT_EQ(page_of(mhtest::read_file(path), 64, 1)[3], 'W');
  unsigned long calls = gist_io::calls();
  ASSERT_EQ(f.flush(), RCOK);
  EXPECT_EQ(gist_io::calls(), calls);  // nothing left to write anywhere

  descr* eight = f.pinPage(8);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(eight->page[0], 8);
  f.unpinPage(eight);
}

TEST_F(PagedFile, APageNeverWrittenReadsAsZerosNotAsAnotherPage) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 7);
  ASSERT_EQ(f.flush(), RCOK);
  descr* eight = f.allocPage();  // clean: never reaches the disk
  ASSERT_NE(eight, nullptr);
  eight->page[0] = 'X';
  f.unpinPage(eight);
  descr* one = f.pinPage(1);  // evicts page 8 (clean, not written)
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(mhtest::read_file(path).size(), 8 * 64u);
  descr* again = f.pinPage(8);  // page 2's buffer, past the end of the file
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again->page, 64), std::string(64, '\0'));
  f.unpinPage(again);
  f.unpinPage(one);
}

TEST_F(PagedFile, APageCutShortByTheEndOfTheFileIsAnError) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 2);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(truncate(path.c_str(), 3 * 64 - 1), 0);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.pinPage(2), nullptr);
  descr* one = f.pinPage(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->page[0], 1);
  f.unpinPage(one);
}

TEST_F(PagedFile, FilesWithDifferentPageSizesLiveSideBySide) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  gist_file big;
  ASSERT_EQ(big.create(dir.file("big").c_str(), 4096), RCOK);
  EXPECT_EQ(gist_pagesize, 4096u);
  fill(f, 9);  // evictions go through the small file's buffers
  fill(big, 2);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(big.close(), RCOK);
  std::string small = mhtest::read_file(path);
  ASSERT_EQ(small.size(), 10 * 64u);
  EXPECT_EQ(page_of(small, 64, 0), header_bytes(64, 0));
  for (shpid_t p = 1; p <= 9; p++) {
    std::string expect(64, '\0');
    expect[0] = (char)p;
    EXPECT_EQ(page_of(small, 64, p), expect) << p;
  }
  EXPECT_EQ(mhtest::read_file(dir.file("big")).size(), 3 * 4096u);
}

TEST_F(PagedFile, TheDestructorWritesDirtyPagesBack) {
  {
    gist_file g;
    ASSERT_EQ(g.create(path.c_str(), 64), RCOK);
    fill(g, 3);
  }
  std::string file = mhtest::read_file(path);
  ASSERT_EQ(file.size(), 4 * 64u);
  EXPECT_EQ(file[3 * 64], 3);
}

TEST_F(PagedFile, ClosedFilesRefuseWork) {
  EXPECT_EQ(f.flush(), eFILEERROR);
  EXPECT_EQ(f.close(), eFILEERROR);
  EXPECT_EQ(f.pinPage(1), nullptr);
  EXPECT_EQ(f.allocPage(), nullptr);
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 1);
  ASSERT_EQ(f.close(), RCOK);
  EXPECT_EQ(f.pinPage(1), nullptr);
  EXPECT_EQ(f.flush(), eFILEERROR);
}

// The header page never enters the pool, however often it is asked for: a
// damaged index file can name page 0 for a block.
TEST_F(PagedFile, TheHeaderPageIsNeverPinned) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 2);
  for (int i = 0; i < 2 * GISTBUFS; i++) EXPECT_EQ(f.pinPage(0), nullptr);
  for (shpid_t p = 1; p <= 2; p++) {
    gist_file::page_descr* d = f.pinPage(p);
    ASSERT_NE(d, nullptr);
    f.unpinPage(d);
  }
}

TEST_F(PagedFile, ContractBreachesAreFatal) {
  EXPECT_DEATH(f.unpinPage(nullptr), "descr != __null");
  EXPECT_DEATH(f.setDirty(nullptr, true), "descr != __null");
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  EXPECT_DEATH(f.create(dir.file("other").c_str(), 64), "!isOpen");
}

// --- page checksums and the fault report -----------------------------------

using fault = gist_file::fault_report;

// The checksum of every page of the file as the disk holds it; a page past
// its end reads as zeros.
std::vector<uint32_t> sums_on_disk(const std::string& path, uint64_t P,
                                   shpid_t pages) {
  std::string file = mhtest::read_file(path);
  std::vector<uint32_t> out;
  for (shpid_t p = 0; p < pages; p++) {
    std::string page = p * P < file.size() ? file.substr(p * P, P) : "";
    page.resize(P, '\0');
    out.push_back(gist_file::page_checksum(page.data(), P));
  }
  return out;
}

// Flips the bits `mask` of byte `off` of page `page` on disk, behind the
// file's back.
void flip_on_disk(const std::string& path, uint64_t P, shpid_t page,
                  uint64_t off, char mask = 0x10) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(pread(fd, &c, 1, (off_t)(page * P + off)), 1);
  c ^= mask;
  ASSERT_EQ(pwrite(fd, &c, 1, (off_t)(page * P + off)), 1);
  ::close(fd);
}

// Writes `head` into the header's free-stack field on disk.
void overwrite_head(const std::string& path, shpid_t head) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &head, sizeof(head), 15), (ssize_t)sizeof(head));
  ::close(fd);
}

// After a flush the table is the disk's, page for page, and the file holds
// exactly size() pages.
void table_is_exact(gist_file& f, const std::string& path) {
  ASSERT_EQ(f.flush(), RCOK);
  ASSERT_TRUE(f.checksums_on());
  EXPECT_EQ(mhtest::read_file(path).size(), f.size() * f.page_size());
  EXPECT_EQ(f.checksums(), sums_on_disk(path, f.page_size(), f.size()));
}

TEST(Checksums, AreTheLowBitsOfXxh3OfThePage) {
  // XXH3-64 of the empty input is 0x2D06800538D394C2.
  EXPECT_EQ(gist_file::page_checksum("", 0), 0x38D394C2u);
  std::string zeros(70000, '\0');
  std::string other = zeros;
  other[69999] = 1;
  EXPECT_NE(gist_file::page_checksum(zeros.data(), zeros.size()),
            gist_file::page_checksum(other.data(), other.size()));
}

TEST_F(PagedFile, TablesThatDoNotFitTheFileAreRefused) {
  std::vector<uint32_t> one = {0};
  EXPECT_EQ(f.set_checksums(one), eFILEERROR);  // not open
  EXPECT_EQ(f.compute_checksums(), eFILEERROR);
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 2);
  for (size_t n : {0u, 2u, 4u}) {
    EXPECT_EQ(f.set_checksums(std::vector<uint32_t>(n, 0)), eFILEERROR) << n;
    EXPECT_FALSE(f.checksums_on());
    EXPECT_TRUE(f.checksums().empty());
  }
  // A table of the right size is taken as it is: here it is wrong, so the
  // next read from disk fails.
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  ASSERT_EQ(f.set_checksums(std::vector<uint32_t>(3, 0)), RCOK);
  EXPECT_TRUE(f.checksums_on());
  EXPECT_EQ(f.pinPage(1), nullptr);
  EXPECT_EQ(f.first_fault().kind, fault::checksum);
  // Closing forgets the table; the next session reads unchecked.
  ASSERT_EQ(f.close(), RCOK);
  EXPECT_FALSE(f.checksums_on());
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  EXPECT_FALSE(f.checksums_on());
  touch(f, 1, 2);
}

// Each row damages one byte on disk after the table was made, and names the
// operation that must read that page: it fails as a failed read does, the
// report names the page, and nothing changes. Without checking the same
// operation goes through (a damaged link or head then hands out page 1,
// which is in use), so the checksum alone found the damage.
TEST_F(PagedFile, ADamagedPageFailsTheReadThatNeedsItAndIsNamed) {
  const uint64_t P = 64;
  struct row {
    const char* what;
    shpid_t page;
    uint64_t off;
    char mask;
    std::function<bool(gist_file&)> op;  // true when it succeeded
  };
  auto pin = [](shpid_t p) {
    return [p](gist_file& g) {
      descr* d = g.pinPage(p);
      if (d != nullptr) g.unpinPage(d);
      return d != nullptr;
    };
  };
  auto alloc = [](gist_file& g) {
    descr* d = g.allocPage();
    if (d != nullptr) g.unpinPage(d);
    return d != nullptr;
  };
  auto free_one = [](gist_file& g) {
    descr* d = g.pinPage(1);
    if (d == nullptr) return false;
    if (g.freePage(d) == RCOK) return true;
    g.unpinPage(d);
    return false;
  };
  const row rows[] = {
      {"a data page", 2, 40, 0x10, pin(2)},
      {"the link of the page on top of the stack", 3, 15, 0x04, alloc},
      {"a free page deeper in the stack", 5, 50, 0x10, alloc},
      {"the head in the header, allocating", 0, 15, 0x02, alloc},
      {"the header, freeing", 0, 40, 0x10, free_one},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    for (bool checked : {true, false}) {
      mhtest::TempDir d;
      std::string p = d.file("data");
      std::vector<uint32_t> table;
      {
        gist_file g;
        ASSERT_EQ(g.create(p.c_str(), P), RCOK);
        fill(g, 6);
        ASSERT_EQ(g.freePage(g.pinPage(5)), RCOK);
        ASSERT_EQ(g.freePage(g.pinPage(3)), RCOK);  // the stack: 3, 5
        ASSERT_EQ(g.flush(), RCOK);
        ASSERT_EQ(g.compute_checksums(), RCOK);
        table = g.checksums();
      }
      flip_on_disk(p, P, r.page, r.off, r.mask);
      gist_file g;
      ASSERT_EQ(g.open(p.c_str()), RCOK);
      if (!checked) {
        EXPECT_TRUE(r.op(g));
        continue;
      }
      ASSERT_EQ(g.set_checksums(table), RCOK);
      std::string before = mhtest::read_file(p);
      shpid_t head = g.freePg;
      EXPECT_FALSE(r.op(g));
      EXPECT_EQ(g.first_fault().kind, fault::checksum);
      EXPECT_EQ(g.first_fault().page, r.page);
      EXPECT_EQ(gist_file::describe(g.first_fault()),
                "page " + std::to_string(r.page) +
                    ": its checksum does not match (the page is damaged)");
      EXPECT_EQ(g.freePg, head);
      EXPECT_EQ(g.isInCache(r.page), 0);
      ASSERT_EQ(g.flush(), RCOK);
      EXPECT_EQ(mhtest::read_file(p), before);
      // The other data pages still read.
      touch(g, 1, 1);
      touch(g, 6, 6);
    }
  }
}

// A file mapped for reading gives every page's bytes as reading would, with
// the pool's counters and pin limit as before; a damaged page is refused by
// its checksum at its first pin, each time it is pinned again, and only it;
// nothing can be allocated or freed.
TEST_F(PagedFile, AMappedFileReadsAlikeChecksEachPageAndRefusesWrites) {
  const uint64_t P = 64;
  std::vector<uint32_t> table;
  {
    gist_file g;
    ASSERT_EQ(g.create(path.c_str(), P), RCOK);
    fill(g, 12);
    ASSERT_EQ(g.flush(), RCOK);
    ASSERT_EQ(g.compute_checksums(), RCOK);
    table = g.checksums();
  }
  const std::string before = mhtest::read_file(path);
  flip_on_disk(path, P, 4, 30, 0x08);
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checksums on" : "checksums off");
    unsigned long long reads[2];
    for (bool map : {false, true}) {
      gist_file g;
      ASSERT_EQ(g.open(path.c_str()), RCOK);
      if (checked) {
        ASSERT_EQ(g.set_checksums(table), RCOK);
      }
      if (map) {
        ASSERT_EQ(g.map_for_reading(), RCOK);
      }
      EXPECT_EQ(g.mapped_for_reading(), map);
      stats_reset_pages();
      const std::string now = mhtest::read_file(path);
      for (int round = 0; round < 2; round++) {
        for (shpid_t p = 1; p <= 12; p++) {
          descr* d = g.pinPage(p);
          if (checked && p == 4) {
            EXPECT_EQ(d, nullptr) << "round " << round;
            EXPECT_EQ(g.first_fault().kind, fault::checksum);
            EXPECT_EQ(g.first_fault().page, 4u);
            continue;
          }
          ASSERT_NE(d, nullptr) << p;
          EXPECT_EQ(std::string(d->page, P), page_of(now, P, p)) << p;
          g.unpinPage(d);
        }
      }
      reads[map] = stats_pages_read;
      if (!map) continue;
      // The pin limit is the pool's, as before.
      std::vector<descr*> held;
      for (shpid_t p = 5; p < 12; p++) held.push_back(g.pinPage(p));
      for (descr* d : held) ASSERT_NE(d, nullptr);
      EXPECT_EQ(g.pinPage(12), nullptr);
      for (descr* d : held) g.unpinPage(d);
      EXPECT_EQ(g.allocPage(), nullptr);
      descr* d = g.pinPage(1);
      ASSERT_NE(d, nullptr);
      EXPECT_NE(g.freePage(d), RCOK);
      g.unpinPage(d);
      ASSERT_EQ(g.close(), RCOK);
      EXPECT_EQ(mhtest::read_file(path), now);
    }
    // The pool brings pages in as it did: the same count of pages read.
    EXPECT_EQ(reads[1], reads[0]);
    EXPECT_GT(reads[1], 12u);
  }
  flip_on_disk(path, P, 4, 30, 0x08);
  EXPECT_EQ(mhtest::read_file(path), before);
}

// The head the session started with must be the one the checked header
// holds: a header rewritten since open, its table matching, would have the
// stack walked from a head the disk no longer names.
TEST_F(PagedFile, AHeaderChangedSinceOpenStopsTheStackFromBeingUsed) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 3);
  ASSERT_EQ(f.freePage(f.pinPage(2)), RCOK);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  ASSERT_EQ(f.freePg, 2u);
  overwrite_head(path, 0);
  gist_file other;
  ASSERT_EQ(other.open(path.c_str()), RCOK);
  ASSERT_EQ(other.compute_checksums(), RCOK);
  ASSERT_EQ(f.set_checksums(other.checksums()), RCOK);
  EXPECT_EQ(f.allocPage(), nullptr);
  EXPECT_EQ(f.verify_free_stack(), eFILEERROR);
  EXPECT_EQ(f.freePg, 2u);
}

// A random mix of allocations (dirtied or not), frees, changes and pins that
// evict, on tiny pages: after every flush the table is the disk's. Reopened,
// the file has as many pages as the table, and computing the table afresh
// gives the same one.
TEST_F(PagedFile,
       TheTableStaysExactThroughAllocationsFreesWriteBacksAndReopen) {
  for (uint64_t P : {27u, 40u, 64u}) {
    SCOPED_TRACE("page size " + std::to_string(P));
    mhtest::TempDir d;
    std::string p = d.file("data");
    std::mt19937 rng((unsigned)P);
    std::vector<uint32_t> table;
    {
      gist_file g;
      ASSERT_EQ(g.create(p.c_str(), P), RCOK);
      ASSERT_EQ(g.compute_checksums(), RCOK);  // the header page alone
      EXPECT_EQ(g.checksums().size(), 1u);
      std::vector<shpid_t> used;
      for (int step = 0; step < 400; step++) {
        int what = (int)(rng() % 6);
        if (what <= 1 || used.empty()) {
          descr* n = g.allocPage();
          ASSERT_NE(n, nullptr);
          if (what == 0) {
            n->page[rng() % P] = (char)(1 + rng() % 200);
            g.setDirty(n, true);
          }
          used.push_back(n->pageNo);
          g.unpinPage(n);
        } else if (what == 2) {
          size_t i = rng() % used.size();
          ASSERT_EQ(g.freePage(g.pinPage(used[i])), RCOK);
          used.erase(used.begin() + (long)i);
        } else {
          descr* n = g.pinPage(used[rng() % used.size()]);
          ASSERT_NE(n, nullptr);
          if (what == 3) {
            n->page[rng() % P] = (char)(1 + rng() % 200);
            g.setDirty(n, true);
          }
          g.unpinPage(n);
        }
        if (step % 37 == 0) table_is_exact(g, p);
      }
      ASSERT_GT(g.size(), 20u);
      table_is_exact(g, p);
      table = g.checksums();
      ASSERT_EQ(g.close(), RCOK);
    }
    gist_file fresh;
    ASSERT_EQ(fresh.open(p.c_str()), RCOK);
    ASSERT_EQ(fresh.size(), table.size());
    ASSERT_EQ(fresh.compute_checksums(), RCOK);
    EXPECT_EQ(fresh.checksums(), table);
    ASSERT_EQ(fresh.close(), RCOK);

    gist_file again;
    ASSERT_EQ(again.open(p.c_str()), RCOK);
    ASSERT_EQ(again.set_checksums(table), RCOK);
    touch(again, 1, again.size() - 1);
    // The stack is walked, header included, against the table.
    descr* n = again.allocPage();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(again.freePage(n), RCOK);
    table_is_exact(again, p);
    EXPECT_EQ(again.first_fault().kind, fault::none);
  }
}

TEST_F(PagedFile, PinsPastTheEndAndOfTheHeaderAreReportedTheFirstOneKept) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 3);
  EXPECT_EQ(f.first_fault().kind, fault::none);
  EXPECT_EQ(gist_file::describe(f.first_fault()), "no fault");
  EXPECT_EQ(f.pinPage(4), nullptr);
  EXPECT_EQ(f.first_fault().kind, fault::past_end);
  EXPECT_EQ(f.first_fault().page, 4u);
  EXPECT_EQ(gist_file::describe(f.first_fault()),
            "page 4 lies past the end of the file (4 pages)");
  EXPECT_EQ(f.pinPage(900), nullptr);
  EXPECT_EQ(f.first_fault().page, 4u);  // the first one stays
  f.clear_faults();
  EXPECT_EQ(f.first_fault().kind, fault::none);
  touch(f, 1, 3);
  EXPECT_EQ(f.first_fault().kind, fault::none);
  EXPECT_EQ(f.pinPage(900), nullptr);
  EXPECT_EQ(f.first_fault().page, 900u);
  f.clear_faults();
  EXPECT_EQ(f.pinPage(0), nullptr);
  EXPECT_EQ(f.first_fault().kind, fault::damaged);
  EXPECT_EQ(f.first_fault().page, 0u);
  EXPECT_NE(gist_file::describe(f.first_fault())
                .find("page 0 is the file's "
                      "header"),
            std::string::npos);
  // A new session starts without faults.
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  EXPECT_EQ(f.first_fault().kind, fault::none);
}

// Each failed call enters the report with its page, what was being done and
// the errno, and the process-wide reason outlives the calls that follow.
TEST_F(PagedFile, FailedCallsAreReportedWithTheirErrnoThatOutlivesLaterCalls) {
  struct row {
    const char* what;
    std::function<void(gist_file&)> setup;
    unsigned long nth;  // the call to fail
    std::function<bool(gist_file&)> op;
    shpid_t page;
    fault::op_t doing;
    const char* text;  // describe's text, before the reason
  };
  auto written = [this](gist_file& g) {
    ASSERT_EQ(g.create(path.c_str(), 64), RCOK);
    fill(g, 3);
    ASSERT_EQ(g.close(), RCOK);
    ASSERT_EQ(g.open(path.c_str()), RCOK);
  };
  const row rows[] = {
      {"reading", written, 1,
       [](gist_file& g) { return g.pinPage(2) != nullptr; }, 2, fault::reading,
       "page 2 cannot be read ("},
      {"writing back",
       [this](gist_file& g) {
         ASSERT_EQ(g.create(path.c_str(), 64), RCOK);
         fill(g, 3);
       },
       1, [](gist_file& g) { return g.flush() == RCOK; }, 1, fault::writing,
       "page 1 cannot be written ("},
      {"forcing to disk", written, 1,
       [](gist_file& g) { return g.sync() == RCOK; }, 0, fault::syncing,
       "the file cannot be forced to disk ("},
  };
  const struct {
    gist_io::fault kind;
    int err;
    const char* reason;
  } kinds[] = {{gist_io::fault::error, EIO, "Input/output error"},
               {gist_io::fault::no_space, ENOSPC, "No space left on device"}};
  for (const row& r : rows) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(r.what) + ", " + k.reason);
      std::remove(path.c_str());
      gist_file g;
      r.setup(g);
      hash_note_io_errno(EBADF);  // an older reason
      gist_io::fail_call(r.nth, k.kind);
      EXPECT_FALSE(r.op(g));
      gist_io::clear_fault();
      const int err = k.err;
      EXPECT_EQ(g.first_fault().kind, fault::io);
      EXPECT_EQ(g.first_fault().page, r.page);
      EXPECT_EQ(g.first_fault().op, r.doing);
      EXPECT_EQ(g.first_fault().err, err);
      EXPECT_EQ(hash_last_io_errno(), err);
      std::string text = gist_file::describe(g.first_fault());
      EXPECT_EQ(text.rfind(r.text, 0), 0u) << text;
      EXPECT_NE(text.find(k.reason), std::string::npos) << text;
      // Calls that succeed change neither.
      EXPECT_TRUE(r.op(g));
      touch(g, 1, 3);
      EXPECT_EQ(g.sync(), RCOK);
      EXPECT_EQ(hash_last_io_errno(), err);
      EXPECT_EQ(g.first_fault().page, r.page);
      hash_clear_io_errno();
      EXPECT_EQ(hash_last_io_errno(), 0);
    }
  }
}

// A read ends short only at the end of the file: a torn last page is cut
// short, with no errno, and the older reason gives way to "none". A write
// that meets the file size limit moves what fits; the rest, written at
// once, fails with the system's reason, which is what the report keeps.
TEST_F(PagedFile, OnlyTheEndOfTheFileCutsATransferShort) {
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 3);
  ASSERT_EQ(f.close(), RCOK);
  ASSERT_EQ(truncate(path.c_str(), 3 * 64 - 1), 0);
  ASSERT_EQ(f.open(path.c_str()), RCOK);
  hash_note_io_errno(EBADF);
  EXPECT_EQ(f.pinPage(2), nullptr);
  EXPECT_EQ(f.first_fault().kind, fault::io);
  EXPECT_EQ(f.first_fault().page, 2u);
  EXPECT_EQ(f.first_fault().err, 0);
  EXPECT_EQ(hash_last_io_errno(), 0);
  EXPECT_EQ(gist_file::describe(f.first_fault()),
            "page 2 cannot be read (the transfer was cut short)");
  ASSERT_EQ(f.close(), RCOK);

  auto write_past_the_limit = [&]() {
    signal(SIGXFSZ, SIG_IGN);
    gist_file g;
    if (g.create(dir.file("limited").c_str(), 64) != RCOK) exit(3);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 2 * 64 + 32;  // page 2 half fits
    setrlimit(RLIMIT_FSIZE, &lim);
    fill(g, 3);
    hash_clear_io_errno();
    bool failed = g.flush() == eFILEERROR;
    const fault& r = g.first_fault();
    bool named = r.kind == fault::io && r.page == 2 && r.op == fault::writing &&
                 r.err == EFBIG && hash_last_io_errno() == EFBIG;
    bool text = gist_file::describe(r) == "page 2 cannot be written (" +
                                              std::string(strerror(EFBIG)) +
                                              ")";
    exit(failed && named && text ? 0 : 1);
  };
  EXPECT_EXIT(write_past_the_limit(), testing::ExitedWithCode(0), "");
}

// create probes for the file with an open that must fail; that "no such
// file" is what it hopes for, not a reason to show for a later failure.
TEST_F(PagedFile, CreatingANewFileLeavesTheLastReasonAsItWas) {
  hash_note_io_errno(ENOSPC);
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  EXPECT_EQ(hash_last_io_errno(), ENOSPC);
  hash_clear_io_errno();
  gist_file g;
  EXPECT_NE(g.open(dir.file("missing").c_str()), RCOK);
  EXPECT_EQ(hash_last_io_errno(), ENOENT);
  hash_clear_io_errno();
}

TEST_F(PagedFile, SyncWritesEveryDirtyPageThenForcesTheFile) {
  EXPECT_EQ(f.sync(), eFILEERROR);  // not open
  ASSERT_EQ(f.create(path.c_str(), 64), RCOK);
  fill(f, 3);
  gist_io::reset_calls();
  ASSERT_EQ(f.sync(), RCOK);
  EXPECT_EQ(gist_io::calls(), 3 + 1u);  // a write each, one fsync
  EXPECT_EQ(mhtest::read_file(path).size(), 4 * 64u);
  gist_io::reset_calls();
  ASSERT_EQ(f.sync(), RCOK);
  EXPECT_EQ(gist_io::calls(), 1u);
}

// --- the system-call seam ---------------------------------------------------

TEST(IoSeam, PassesCallsThroughAndFailsOnlyTheArmedOne) {
  mhtest::TempDir dir;
  std::string path = dir.file("raw");
  gist_io::clear_fault();
  gist_io::reset_calls();
  int fd = gist_io::sys_open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(gist_io::sys_write(fd, "abcdefgh", 8), 8);
  gist_io::fail_call(2, gist_io::fault::short_io);
  EXPECT_EQ(gist_io::sys_lseek(fd, 0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(gist_io::sys_read(fd, buf, 8), 4);  // the armed call
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(gist_io::sys_read(fd, buf, 8), 4);  // disarmed again
  gist_io::fail_call(1, gist_io::fault::no_space);
  errno = 0;
  EXPECT_EQ(gist_io::sys_write(fd, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  gist_io::fail_call(1, gist_io::fault::short_io);
  EXPECT_EQ(gist_io::sys_lseek(fd, 0, SEEK_SET), -1);  // moves no bytes
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(gist_io::sys_fsync(fd), 0);
  gist_io::fail_call(1, gist_io::fault::no_space);
  EXPECT_EQ(gist_io::sys_fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(hash_last_io_errno(), ENOSPC);
  EXPECT_EQ(gist_io::sys_close(fd), 0);
  EXPECT_EQ(gist_io::calls(), 10u);
  // A real failure keeps its errno too.
  EXPECT_EQ(gist_io::sys_fsync(-1), -1);
  EXPECT_EQ(hash_last_io_errno(), EBADF);
  hash_clear_io_errno();
  EXPECT_EQ(mhtest::read_file(path), "abcdefgh");
}

// --- every system call of every operation fails once ------------------------

const rc_t kNull = -1000;  // a null descriptor, as an operation's result

struct env {
  mhtest::TempDir dir;
  std::string path = dir.file("data");
  gist_file f;
  descr* held = nullptr;
};

struct scenario {
  const char* name;
  std::function<void(env&)> setup;
  std::function<rc_t(env&)> op;
  unsigned long calls;   // system calls of a successful run
  std::set<rc_t> codes;  // what a failure may be reported as
  // After a failure and with the fault gone: the state must be sound and the
  // operation must be able to succeed.
  std::function<void(env&)> after;
  // Whether every failure must enter the fault report as an I/O fault with
  // the reason hash_last_io_errno gives.
  bool reported = false;
};

rc_t pin_result(descr* d) { return d ? RCOK : kNull; }

void made(env& e) { ASSERT_EQ(e.f.create(e.path.c_str(), 64), RCOK); }

// The in-memory head of the free stack agrees with the disk.
void stack_agrees(env& e) {
  if (e.f.isOpen) {
    EXPECT_EQ(head_on_disk(e.path), e.f.freePg);
  }
  std::string file = mhtest::read_file(e.path);
  ASSERT_GE(file.size(), 27u);
  EXPECT_EQ(file.substr(0, 15), std::string("Gist data file", 15));
  uint64_t size;
  memcpy(&size, &file[19], 8);
  EXPECT_EQ(size, 64u);
}

// Eight written pages; the pool holds pages 1..7, page 1's buffer dirty.
void full_pool_one_dirty(env& e) {
  made(e);
  fill(e.f, 8);
  ASSERT_EQ(e.f.flush(), RCOK);
  touch(e.f, 1, 7);
  descr* one = e.f.pinPage(1);
  one->page[1] = 'D';
  e.f.setDirty(one, true);
  e.f.unpinPage(one);
}

// Four written pages, `freed` pushed in this order, then closed and opened
// again: the stack on disk is not checked yet and the pool is empty.
void reopened_with_stack(env& e, const std::vector<shpid_t>& freed) {
  made(e);
  fill(e.f, 4);
  for (shpid_t page : freed) ASSERT_EQ(e.f.freePage(e.f.pinPage(page)), RCOK);
  ASSERT_EQ(e.f.close(), RCOK);
  ASSERT_EQ(e.f.open(e.path.c_str()), RCOK);
}

// The same, with checking on from the table of the file as it is.
void checked_with_stack(env& e, const std::vector<shpid_t>& freed) {
  reopened_with_stack(e, freed);
  ASSERT_EQ(e.f.compute_checksums(), RCOK);
}

std::vector<scenario> scenarios() {
  return {
      {"create",
       [](env&) {},
       [](env& e) { return e.f.create(e.path.c_str(), 64); },
       3,
       {-1, eFILEERROR},
       [](env& e) { EXPECT_FALSE(e.f.isOpen); }},
      {"open",
       [](env& e) {
         made(e);
         fill(e.f, 2);
         ASSERT_EQ(e.f.close(), RCOK);
       },
       [](env& e) { return e.f.open(e.path.c_str()); },
       3,
       {eFILEERROR},
       [](env& e) {
         EXPECT_FALSE(e.f.isOpen);
         EXPECT_EQ(e.f.open(e.path.c_str()), RCOK);
         EXPECT_EQ(e.f.size(), 3u);
       }},
      {"pinPage evicting a dirty buffer",
       full_pool_one_dirty,
       [](env& e) { return pin_result(e.f.pinPage(8)); },
       2,
       {kNull},
       [](env& e) {
         EXPECT_EQ(e.f.isInCache(8), 0);
         // Page 1 is either still cached and dirty, or safely on disk.
         if (e.f.isInCache(1)) {
           EXPECT_TRUE(e.f.descrs[e.f.htab[1]].isDirty);
         } else {
           EXPECT_EQ(page_of(mhtest::read_file(e.path), 64, 1)[1], 'D');
         }
         descr* d = e.f.pinPage(8);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->page[0], 8);
         ASSERT_EQ(e.f.flush(), RCOK);
         EXPECT_EQ(page_of(mhtest::read_file(e.path), 64, 1)[1], 'D');
       },
       true},
      {"allocPage from the free stack evicting a dirty buffer",
       [](env& e) {
         full_pool_one_dirty(e);
         descr* five = e.f.pinPage(5);
         ASSERT_EQ(e.f.freePage(five), RCOK);
         touch(e.f, 8, 8);  // refills the emptied buffer
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       3,
       {kNull},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 5u);
         descr* d = e.f.allocPage();
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->pageNo, 5u);
         EXPECT_EQ(e.f.size(), 9u);
         stack_agrees(e);
       },
       true},
      {"allocPage of a free page still in the pool",
       [](env& e) {
         made(e);
         fill(e.f, 3);
         ASSERT_EQ(e.f.freePage(e.f.pinPage(2)), RCOK);
         touch(e.f, 2, 2);
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       2,
       {kNull},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 2u);
         int cached = e.f.htab[2];
         ASSERT_GE(cached, 0);
         descr* d = e.f.allocPage();
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->pageNo, 2u);
         EXPECT_EQ(buffer_of(e.f, d), cached);
         stack_agrees(e);
       },
       true},
      {"freePage",
       [](env& e) {
         made(e);
         fill(e.f, 3);
         ASSERT_EQ(e.f.flush(), RCOK);
         e.held = e.f.pinPage(2);
       },
       [](env& e) { return e.f.freePage(e.held); },
       3,
       {eFILEERROR},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.held->pageNo, 2u);
         EXPECT_EQ(e.held->pinCount, 1);
         EXPECT_EQ(e.f.freePage(e.held), RCOK);
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 2u);
         // The stack on disk is whole: page 2 comes back once, then the
         // file grows.
         takes_in_order(e.f, {2, 4});
       },
       true},
      {"freePage onto the unchecked stack of a reopened file",
       [](env& e) {
         reopened_with_stack(e, {2});
         e.held = e.f.pinPage(3);
       },
       [](env& e) { return e.f.freePage(e.held); },
       5,  // the walk over page 2, then as freePage above
       {eFILEERROR},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.held->pageNo, 3u);
         EXPECT_EQ(e.held->pinCount, 1);
         EXPECT_EQ(e.f.freePage(e.held), RCOK);
         EXPECT_EQ(e.f.freePg, 3u);
         takes_in_order(e.f, {3, 2, 5});
       },
       true},
      {"allocPage checking the stack of a reopened file",
       [](env& e) {
         reopened_with_stack(e, {2, 3});
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       6,  // the walk over pages 3 and 2, then the pop of page 3
       {kNull},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 3u);
         takes_in_order(e.f, {3, 2, 5});
         stack_agrees(e);
       },
       true},
      {"flush",
       [](env& e) {
         made(e);
         fill(e.f, 3);
       },
       [](env& e) { return e.f.flush(); },
       3,
       {eFILEERROR},
       [](env& e) {
         EXPECT_EQ(e.f.flush(), RCOK);
         EXPECT_EQ(mhtest::read_file(e.path).size(), 4 * 64u);
       },
       true},
      {"close",
       [](env& e) {
         made(e);
         fill(e.f, 2);
       },
       [](env& e) { return e.f.close(); },
       3,
       {eFILEERROR, -1},
       [](env& e) {
         if (e.f.isOpen) {
           EXPECT_EQ(e.f.close(), RCOK);
         }
         EXPECT_FALSE(e.f.isOpen);
       }},
      {"sync",
       [](env& e) {
         made(e);
         fill(e.f, 3);
       },
       [](env& e) { return e.f.sync(); },
       4,  // the write of three pages, then the fsync
       {eFILEERROR},
       [](env& e) {
         EXPECT_EQ(e.f.sync(), RCOK);
         EXPECT_EQ(mhtest::read_file(e.path).size(), 4 * 64u);
       },
       true},
      {"pinPage with checksums on",
       [](env& e) { checked_with_stack(e, {}); },
       [](env& e) {
         descr* d = e.f.pinPage(3);
         if (d != nullptr) e.f.unpinPage(d);
         return pin_result(d);
       },
       1,
       {kNull},
       [](env& e) {
         // A read that failed is no damage: the page reads once the fault
         // is gone, checked.
         EXPECT_EQ(e.f.isInCache(3), 0);
         descr* d = e.f.pinPage(3);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->page[0], 3);
         e.f.unpinPage(d);
         table_is_exact(e.f, e.path);
       },
       true},
      {"allocPage walking a checksummed stack",
       [](env& e) {
         checked_with_stack(e, {2, 3});
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       5,  // the header, pages 3 and 2 whole, then the pop of page 3
       {kNull},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 3u);
         takes_in_order(e.f, {3, 2, 5});
         table_is_exact(e.f, e.path);
       },
       true},
      {"freePage with checksums on",
       [](env& e) {
         checked_with_stack(e, {});
         e.held = e.f.pinPage(2);
       },
       [](env& e) { return e.f.freePage(e.held); },
       4,  // the header, then as freePage above
       {eFILEERROR},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePage(e.held), RCOK);
         EXPECT_EQ(e.f.freePg, 2u);
         table_is_exact(e.f, e.path);
         takes_in_order(e.f, {2, 5});
       },
       true},
      {"compute_checksums",
       [](env& e) { reopened_with_stack(e, {2}); },
       [](env& e) { return e.f.compute_checksums(); },
       5,  // five pages
       {eFILEERROR},
       [](env& e) {
         EXPECT_FALSE(e.f.checksums_on());
         EXPECT_EQ(e.f.compute_checksums(), RCOK);
         table_is_exact(e.f, e.path);
       },
       true},
  };
}

// A call that fails makes the operation fail. A transfer cut short is no
// failure yet: the rest goes in a call of its own, and the operation then
// succeeds with one call more and the disk as a run without the fault
// leaves it (the header read of open alone takes no second call).
TEST(FaultInjection, EveryCallOfEveryOperationFailsVisibly) {
  const gist_io::fault kinds[] = {gist_io::fault::error,
                                  gist_io::fault::short_io,
                                  gist_io::fault::no_space};
  long points = 0, completed = 0;
  for (const scenario& s : scenarios()) {
    unsigned long calls;
    std::string disk;
    {
      env e;
      gist_io::clear_fault();
      s.setup(e);
      unsigned long before = gist_io::calls();
      ASSERT_EQ(s.op(e), RCOK) << s.name;
      calls = gist_io::calls() - before;
      disk = mhtest::read_file(e.path);
    }
    ASSERT_EQ(calls, s.calls) << s.name;
    for (gist_io::fault kind : kinds) {
      for (unsigned long n = 1; n <= calls; n++) {
        SCOPED_TRACE(std::string(s.name) + ", call " + std::to_string(n) +
                     ", fault " + std::to_string((int)kind));
        env e;
        gist_io::clear_fault();
        s.setup(e);
        gist_io::fail_call(n, kind);
        unsigned long before = gist_io::calls();
        rc_t rc = s.op(e);
        unsigned long made = gist_io::calls() - before;
        gist_io::clear_fault();
        points++;
        if (kind == gist_io::fault::short_io && rc == RCOK) {
          EXPECT_EQ(made, calls + 1);
          EXPECT_EQ(mhtest::read_file(e.path), disk);
          EXPECT_EQ(e.f.first_fault().kind, gist_file::fault_report::none);
          completed++;
          continue;
        }
        EXPECT_NE(rc, RCOK);
        EXPECT_EQ(s.codes.count(rc), 1u) << rc;
        if (s.reported) {
          const gist_file::fault_report& r = e.f.first_fault();
          EXPECT_EQ(r.kind, gist_file::fault_report::io);
          EXPECT_EQ(r.err, hash_last_io_errno());
          std::set<int> errs =
              kind == gist_io::fault::error ? std::set<int>{EIO}
              : kind == gist_io::fault::no_space
                  ? std::set<int>{ENOSPC}  // a cut-short seek or fsync fails
                  : std::set<int>{0, EIO};
          EXPECT_EQ(errs.count(r.err), 1u) << r.err;
        }
        s.after(e);
      }
    }
  }
  // Page transfers are a good part of all calls: at least a third of the
  // short faults hit one.
  EXPECT_GE(3 * completed, points / 3);
  mhtest::report_figures(
      "data file: " + std::to_string(points) + " fault points over " +
      std::to_string(scenarios().size()) + " operations, " +
      std::to_string(completed) + " short transfers completed");
}

}  // namespace
