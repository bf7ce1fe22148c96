// Tests of the paged file: the bytes of the header and of free pages, the
// free-page stack, the buffer pool's pins, replacement and counters, foreign
// files, and the failure of every system call an operation makes.
#include "gist_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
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
  // and a read), then pops: reads the top page and writes the header.
  gist_io::reset_calls();
  ASSERT_TRUE(take());
  EXPECT_EQ(gist_io::calls(), 2 * N + 4);
  gist_io::reset_calls();
  ASSERT_TRUE(take());
  EXPECT_EQ(gist_io::calls(), 4u);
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

  // Calls: seek and write of page 1, seek and read of page 8.
  gist_io::fail_call(4, gist_io::fault::error);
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
  EXPECT_EQ(gist_io::sys_close(fd), 0);
  EXPECT_EQ(gist_io::calls(), 8u);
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

std::vector<scenario> scenarios() {
  return {
      {"create",
       [](env&) {},
       [](env& e) { return e.f.create(e.path.c_str(), 64); },
       4,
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
       4,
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
       }},
      {"allocPage from the free stack evicting a dirty buffer",
       [](env& e) {
         full_pool_one_dirty(e);
         descr* five = e.f.pinPage(5);
         ASSERT_EQ(e.f.freePage(five), RCOK);
         touch(e.f, 8, 8);  // refills the emptied buffer
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       6,
       {kNull},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 5u);
         descr* d = e.f.allocPage();
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->pageNo, 5u);
         EXPECT_EQ(e.f.size(), 9u);
         stack_agrees(e);
       }},
      {"allocPage of a free page still in the pool",
       [](env& e) {
         made(e);
         fill(e.f, 3);
         ASSERT_EQ(e.f.freePage(e.f.pinPage(2)), RCOK);
         touch(e.f, 2, 2);
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       4,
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
       }},
      {"freePage",
       [](env& e) {
         made(e);
         fill(e.f, 3);
         ASSERT_EQ(e.f.flush(), RCOK);
         e.held = e.f.pinPage(2);
       },
       [](env& e) { return e.f.freePage(e.held); },
       6,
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
       }},
      {"freePage onto the unchecked stack of a reopened file",
       [](env& e) {
         reopened_with_stack(e, {2});
         e.held = e.f.pinPage(3);
       },
       [](env& e) { return e.f.freePage(e.held); },
       8,  // the walk over page 2, then as freePage above
       {eFILEERROR},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.held->pageNo, 3u);
         EXPECT_EQ(e.held->pinCount, 1);
         EXPECT_EQ(e.f.freePage(e.held), RCOK);
         EXPECT_EQ(e.f.freePg, 3u);
         takes_in_order(e.f, {3, 2, 5});
       }},
      {"allocPage checking the stack of a reopened file",
       [](env& e) {
         reopened_with_stack(e, {2, 3});
       },
       [](env& e) { return pin_result(e.f.allocPage()); },
       8,  // the walk over pages 3 and 2, then the pop of page 3
       {kNull},
       [](env& e) {
         stack_agrees(e);
         EXPECT_EQ(e.f.freePg, 3u);
         takes_in_order(e.f, {3, 2, 5});
         stack_agrees(e);
       }},
      {"flush",
       [](env& e) {
         made(e);
         fill(e.f, 3);
       },
       [](env& e) { return e.f.flush(); },
       6,
       {eFILEERROR},
       [](env& e) {
         EXPECT_EQ(e.f.flush(), RCOK);
         EXPECT_EQ(mhtest::read_file(e.path).size(), 4 * 64u);
       }},
      {"close",
       [](env& e) {
         made(e);
         fill(e.f, 2);
       },
       [](env& e) { return e.f.close(); },
       5,
       {eFILEERROR, -1},
       [](env& e) {
         if (e.f.isOpen) {
           EXPECT_EQ(e.f.close(), RCOK);
         }
         EXPECT_FALSE(e.f.isOpen);
       }},
  };
}

TEST(FaultInjection, EveryCallOfEveryOperationFailsVisibly) {
  const gist_io::fault kinds[] = {gist_io::fault::error,
                                  gist_io::fault::short_io,
                                  gist_io::fault::no_space};
  long points = 0;
  for (const scenario& s : scenarios()) {
    unsigned long calls;
    {
      env e;
      gist_io::clear_fault();
      s.setup(e);
      unsigned long before = gist_io::calls();
      ASSERT_EQ(s.op(e), RCOK) << s.name;
      calls = gist_io::calls() - before;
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
        rc_t rc = s.op(e);
        gist_io::clear_fault();
        EXPECT_NE(rc, RCOK);
        EXPECT_EQ(s.codes.count(rc), 1u) << rc;
        s.after(e);
        points++;
      }
    }
  }
  mhtest::report_figures("data file: " + std::to_string(points) +
                         " fault points over " +
                         std::to_string(scenarios().size()) + " operations");
}

}  // namespace
