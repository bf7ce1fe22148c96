// Paged file with a seven-buffer pool and a free-page stack kept in the file.
#include "gist_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "HGlobal.h"
#include "gist_io.h"

namespace {

const char kMagic[] = "Gist data file";  // 14 characters and the zero byte
const size_t kMagicLen = 15;
const size_t kHeadOffset = 15;
const size_t kSizeOffset = 19;
const size_t kHeaderLen = 27;

// A page-sized scratch buffer for the free-stack operations, which read and
// write pages past the pool.
class scratch_page {
 public:
  explicit scratch_page(uint64_t size) : p_((char*)malloc(size)) {}
  ~scratch_page() { free(p_); }
  scratch_page(const scratch_page&) = delete;
  scratch_page& operator=(const scratch_page&) = delete;
  char* get() { return p_; }

 private:
  char* p_;
};

shpid_t get_head(const char* page) {
  shpid_t head;
  memcpy(&head, page + kHeadOffset, sizeof(head));
  return head;
}

void set_head(char* page, shpid_t head) {
  memcpy(page + kHeadOffset, &head, sizeof(head));
}

void reset_descr(gist_file::page_descr& d) {
  d.pageNo = 0;
  d.isDirty = false;
  d.pinCount = 0;
  d.lastUsed = 0;
}

// The checksum of `size` bytes, zeros when `bytes` is null: the low 32 bits
// of XXH3-64. Every page read and written is hashed, so the hash must cost
// little beside the transfer: XXH3 runs at memory speed where a table-driven
// CRC-32 made up a third of a build's time; 32 bits of it miss a damaged
// page with odds of 2^-32.
uint32_t page_hash(const char* bytes, uint64_t size) {
  if (bytes != nullptr) return (uint32_t)XXH3_64bits(bytes, (size_t)size);
  static const char zeros[4096] = {};
  XXH3_state_t* st = XXH3_createState();
  XXH3_64bits_reset(st);
  for (uint64_t left = size; left > 0;) {
    size_t n = (size_t)std::min<uint64_t>(left, sizeof(zeros));
    XXH3_64bits_update(st, zeros, n);
    left -= n;
  }
  uint32_t h = (uint32_t)XXH3_64bits_digest(st);
  XXH3_freeState(st);
  return h;
}

// The outcome of a whole transfer: the bytes moved, and the errno of the call
// that failed (0 when a call moved nothing, or none failed).
struct moved {
  size_t bytes;
  int err;
};

// Moves `count` bytes, calling again after a partial transfer: a write that
// crosses the file size limit or fills the disk first moves what still fits,
// and only the next call says why (EFBIG, ENOSPC); a read ends short only
// at the end of the file.
template <class Call>
moved transfer(Call call, char* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = call(buf + done, count - done);
    if (n < 0) return {done, errno};
    if (n == 0) break;
    done += (size_t)n;
  }
  return {done, 0};
}

moved read_all(int fd, char* buf, size_t count, const gist_io::errno_sink& s) {
  return transfer(
      [fd, &s](char* b, size_t n) { return gist_io::sys_read(fd, b, n, s); },
      buf, count);
}

// A transfer at a position, without moving the file offset: one system
// call per page instead of a seek and a transfer. `call` is the wrapper of
// pread or pwrite.
template <class Call>
moved transfer_at(Call call, int fd, char* buf, size_t count, off_t pos) {
  return transfer(
      [&](char* b, size_t n) { return call(fd, b, n, pos + (b - buf)); }, buf,
      count);
}

moved read_at(int fd, char* buf, size_t count, off_t pos,
              const gist_io::errno_sink& s) {
  return transfer_at(
      [&s](int d, char* b, size_t n, off_t at) {
        return gist_io::sys_pread(d, b, n, at, s);
      },
      fd, buf, count, pos);
}

moved write_at(int fd, char* buf, size_t count, off_t pos,
               const gist_io::errno_sink& s) {
  return transfer_at(
      [&s](int d, char* b, size_t n, off_t at) {
        return gist_io::sys_pwrite(d, b, n, at, s);
      },
      fd, buf, count, pos);
}

// The sink of a file's failures (gist_io.h).
gist_io::errno_sink sink_of(gist_file& f) {
  gist_io::errno_sink s;
  s.own = f.errno_slot();
  s.process = f.process_wide();
  return s;
}

const gist_file::fault_report kNoFault = {0, gist_file::fault_report::none, 0,
                                          gist_file::fault_report::reading, 0};

}  // namespace

gist_file::gist_file()
    : isOpen(false),
      fileHandle(0),
      fileSize(0),
      freePg(0),
      buffers(nullptr),
      pageSize(0),
      stackChecked(false),
      sumsOn(false),
      fault(kNoFault) {
  counters = &hash_process_counters;
  x.buf = nullptr;
  for (int i = 0; i < GISTBUFS; i++) {
    reset_descr(descrs[i]);
    descrs[i].page = nullptr;
  }
}

gist_file::~gist_file() {
  // A flush that fails here cannot be reported; the descriptor is released
  // all the same.
  if (isOpen && close() != RCOK && isOpen) {
    gist_io::sys_close(fileHandle, sink_of(*this));
    isOpen = false;
  }
  release_buffers();
}

rc_t gist_file::allocate_buffers(uint64_t pg_size) {
  release_buffers();
  char* all = (char*)malloc(GISTBUFS * pg_size);
  if (all == nullptr) return eFILEERROR;
  x.buf = all;
  buffers = all;
  for (int i = 0; i < GISTBUFS; i++) {
    reset_descr(descrs[i]);
    descrs[i].page = buffers + i * pg_size;
  }
  return RCOK;
}

void gist_file::release_buffers() {
  free(x.buf);
  x.buf = nullptr;
  buffers = nullptr;
  htab.clear();
  for (int i = 0; i < GISTBUFS; i++) {
    reset_descr(descrs[i]);
    descrs[i].page = nullptr;
  }
}

rc_t gist_file::create(const char* filename, unsigned long pg_size) {
  HASSERT(!isOpen, "!isOpen");
  forget_checksums();
  clear_faults();

  int reason = processWide ? hash_last_io_errno() : 0, own_reason = ownErrno;
  int fd = gist_io::sys_open(filename, O_RDWR, 0, sink_of(*this));
  if (fd >= 0) {
    gist_io::sys_close(fd, sink_of(*this));
    return eFILEERROR;
  }
  // Only "no such file" proves that there is nothing to overwrite.
  if (errno != ENOENT) return fd;
  // That is the answer hoped for, not a failure to explain later.
  if (processWide) hash_note_io_errno(reason);
  ownErrno = own_reason;
  // O_EXCL: a file that appeared meanwhile, or that the probe could not see,
  // is refused rather than truncated.
  // Permissions as for every other file of an index: 0666 less the umask.
  fd = gist_io::sys_open(filename, O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0666,
                         sink_of(*this));
  if (fd < 0) return fd;

  fileHandle = fd;
  isOpen = true;
  fileSize = 0;
  freePg = 0;
  forget_stack();
  release_buffers();
  if (pg_size < minPageSize || pg_size > maxPageSize) return eOUTOFBOUNDS;

  rc_t rc = allocate_buffers(pg_size);
  if (rc == RCOK) {
    pageSize = pg_size;
    // The header is staged in buffer 0, which holds no page yet.
    char* hdr = descrs[0].page;
    memset(hdr, 0, pg_size);
    memcpy(hdr, kMagic, kMagicLen);
    uint64_t size = pg_size;
    memcpy(hdr + kSizeOffset, &size, sizeof(size));
    rc = _write_page(0, hdr);
    memset(hdr, 0, pg_size);
  }
  if (rc != RCOK) {
    release_buffers();
    gist_io::sys_close(fd, sink_of(*this));
    isOpen = false;
    return eFILEERROR;
  }
  if (processWide) gist_pagesize = pg_size;
  fileSize = 1;
  return RCOK;
}

rc_t gist_file::open(const char* filename, bool read_only) {
  if (isOpen) return eFILEERROR;
  forget_checksums();
  clear_faults();
  // (O_NONBLOCK: opened for reading, a fifo planted under the name would
  // hang the open; it changes nothing for a regular file.)
  int fd = gist_io::sys_open(
      filename, read_only ? O_RDONLY | O_NONBLOCK : O_RDWR, 0, sink_of(*this));
  if (fd < 0) return eFILEERROR;

  char hdr[kHeaderLen];
  uint64_t pg_size = 0;
  off_t length = -1;
  bool ok = gist_io::sys_read(fd, hdr, kHeaderLen, sink_of(*this)) ==
                (ssize_t)kHeaderLen &&
            memcmp(hdr, kMagic, kMagicLen) == 0;
  if (ok) {
    memcpy(&pg_size, hdr + kSizeOffset, sizeof(pg_size));
    ok = pg_size >= minPageSize && pg_size <= maxPageSize;
  }
  if (ok) {
    length = gist_io::sys_lseek(fd, 0, SEEK_END, sink_of(*this));
    ok = length >= 0;
  }
  if (ok) ok = allocate_buffers(pg_size) == RCOK;
  if (!ok) {
    gist_io::sys_close(fd, sink_of(*this));
    return eFILEERROR;
  }

  fileHandle = fd;
  isOpen = true;
  pageSize = pg_size;
  if (processWide) gist_pagesize = pg_size;
  freePg = get_head(hdr);
  // The stack is not walked here: a read-only open of a large file stays one
  // header read. Damage shows at the first allocation or free.
  forget_stack();
  fileSize = (shpid_t)(((uint64_t)length + 1) / pg_size);
  // A header cut short still is page 0: it must never be handed out.
  if (fileSize == 0) fileSize = 1;
  return RCOK;
}

rc_t gist_file::flush() {
  if (!isOpen || isTorn) return eFILEERROR;
  for (int i = 0; i < GISTBUFS; i++) W_DO(write_back(descrs[i]));
  return RCOK;
}

rc_t gist_file::close() {
  if (isTorn) {
    // Nothing of the half-made change goes to the disk.
    unmap();
    forReading = false;
    isOpen = false;
    forget_stack();
    forget_checksums();
    gist_io::sys_close(fileHandle, sink_of(*this));
    isTorn = false;
    return eFILEERROR;
  }
  W_DO(flush());
  unmap();
  forReading = false;
  isOpen = false;
  forget_stack();
  forget_checksums();
  return gist_io::sys_close(fileHandle, sink_of(*this));
}

rc_t gist_file::sync() {
  if (flush() != RCOK) return eFILEERROR;
  if (gist_io::sys_fsync(fileHandle, sink_of(*this)) != 0) {
    note_io(0, fault_report::syncing, errno);
    return eFILEERROR;
  }
  return RCOK;
}

shpid_t gist_file::size() { return fileSize; }

rc_t gist_file::map_for_reading() {
  if (!isOpen) return eFILEERROR;
  if (mapped != nullptr) return RCOK;
  for (int i = 0; i < GISTBUFS; i++)
    if (descrs[i].isDirty && descrs[i].pageNo != 0) return eFILEERROR;
  // From here on nothing is written, mapped or not.
  forReading = true;
  struct stat st;
  if (fstat(fileHandle, &st) != 0 || st.st_size <= 0) return eFILEERROR;
  void* m = gist_io::sys_mmap_read(fileHandle, (size_t)st.st_size,
                                   sink_of(*this));
  if (m == MAP_FAILED) return eFILEERROR;
  std::unique_ptr<std::atomic<bool>[]> flags;
  try {
    flags.reset(new std::atomic<bool>[(size_t)fileSize]);
  } catch (const std::bad_alloc&) {
    munmap(m, (size_t)st.st_size);
    return eFILEERROR;
  }
  for (size_t i = 0; i < (size_t)fileSize; i++) flags[i] = false;
  verified = std::move(flags);
  verifiedLen = (size_t)fileSize;
  mapped = (const char*)m;
  mappedLen = (uint64_t)st.st_size;
  // Pages already in the pool were read and checked; they stay in their
  // own buffers until reused.
  return RCOK;
}

void gist_file::unmap() {
  if (mapped == nullptr) return;
  munmap((void*)mapped, (size_t)mappedLen);
  mapped = nullptr;
  mappedLen = 0;
  verified.reset();
  verifiedLen = 0;
  // Every buffer points at its own memory again.
  for (int i = 0; i < GISTBUFS; i++) {
    page_descr& d = descrs[i];
    if (buffers != nullptr) d.page = buffers + (uint64_t)i * pageSize;
    d.pageNo = 0;
    d.pinCount = 0;
    d.isDirty = false;
  }
  htab.clear();
}

// ------------------------------------------------------------ checksums

uint32_t gist_file::page_checksum(const char* page, uint64_t size) {
  return page_hash(page, size);
}

rc_t gist_file::set_checksums(std::vector<uint32_t> table) {
  if (!isOpen || buffers == nullptr || table.size() != fileSize)
    return eFILEERROR;
  sums = std::move(table);
  sumsOn = true;
  // A stack walked before held no check: walk it again, with the header.
  forget_stack();
  return RCOK;
}

rc_t gist_file::compute_checksums() {
  if (!isOpen || buffers == nullptr) return eFILEERROR;
  std::vector<uint32_t> table;
  try {
    table.reserve(fileSize);
  } catch (const std::bad_alloc&) {
    return eFILEERROR;
  }
  scratch_page img(pageSize);
  if (img.get() == nullptr) return eFILEERROR;
  for (shpid_t p = 0; p < fileSize; p++) {
    W_DO(read_raw(p, img.get()));
    table.push_back(page_checksum(img.get(), pageSize));
  }
  sums.swap(table);
  sumsOn = true;
  return RCOK;
}

void gist_file::forget_checksums() {
  sumsOn = false;
  std::vector<uint32_t>().swap(sums);
}

// ------------------------------------------------------------ faults

void gist_file::clear_faults() {
  std::lock_guard<std::mutex> hold(faultMx);
  fault = kNoFault;
}

void gist_file::note_fault(shpid_t page, fault_report::kind_t kind, int err,
                           fault_report::op_t op) {
  std::lock_guard<std::mutex> hold(faultMx);
  if (fault.kind != fault_report::none) return;
  fault = {page, kind, err, op, fileSize};
}

void gist_file::refuse_after_torn_change(shpid_t page) {
  isTorn = true;
  note_fault(page, fault_report::torn);
}

void gist_file::note_io(shpid_t page, fault_report::op_t op, int err) {
  // The system set no errno for a transfer cut short; the last reason kept
  // would belong to an older failure.
  if (err == 0) sink_of(*this).note(0);
  note_fault(page, fault_report::io, err, op);
}

void gist_file::keep_to_itself(hash_counters* c) {
  processWide = false;
  counters = c != nullptr ? c : &ownCounts;
}

std::string gist_file::describe(const fault_report& f) {
  std::string page = "page " + std::to_string(f.page);
  switch (f.kind) {
    case fault_report::none:
      break;
    case fault_report::checksum:
      return page + ": its checksum does not match (the page is damaged)";
    case fault_report::past_end:
      return page + " lies past the end of the file (" +
             std::to_string(f.pages) + " pages)";
    case fault_report::io: {
      std::string why =
          f.err != 0 ? strerror(f.err) : "the transfer was cut short";
      if (f.op == fault_report::syncing)
        return "the file cannot be forced to disk (" + why + ")";
      return page + " cannot be " +
             (f.op == fault_report::writing ? "written" : "read") + " (" + why +
             ")";
    }
    case fault_report::torn:
      return page + ": a change stopped halfway through it (a page operation "
                    "failed), so the structure in memory no longer agrees "
                    "with its pages and nothing more is written";
    case fault_report::damaged:
      if (f.page == 0)
        return "page 0 is the file's header, not a page of objects (a "
               "damaged reference names it)";
      return page + ": its records do not fit the page (the page is damaged)";
  }
  return "no fault";
}

// ------------------------------------------------------------ transfers

rc_t gist_file::read_raw(shpid_t pageNo, char* buf) {
  off_t pos = (off_t)((uint64_t)pageNo * pageSize);
  moved m = read_at(fileHandle, buf, pageSize, pos, sink_of(*this));
  if (m.bytes == pageSize) return RCOK;
  // A page wholly past the end of the file was allocated but never written:
  // its content is the zeros it was given. A page that ends inside the file
  // is torn.
  if (m.bytes == 0 && m.err == 0) {
    memset(buf, 0, pageSize);
    return RCOK;
  }
  note_io(pageNo, fault_report::reading, m.err);
  return eFILEERROR;
}

rc_t gist_file::_read_page(shpid_t pageNo, char* buf) {
  W_DO(read_raw(pageNo, buf));
  if (sumsOn &&
      (pageNo >= sums.size() || page_checksum(buf, pageSize) != sums[pageNo])) {
    note_fault(pageNo, fault_report::checksum);
    return eFILEERROR;
  }
  return RCOK;
}

rc_t gist_file::_write_page(shpid_t pageNo, char* buf) {
  if (isTorn) return eFILEERROR;
  off_t pos = (off_t)((uint64_t)pageNo * pageSize);
  moved m = write_at(fileHandle, buf, pageSize, pos, sink_of(*this));
  if (m.bytes != pageSize) {
    note_io(pageNo, fault_report::writing, m.err);
    return eFILEERROR;
  }
  if (sumsOn) {
    if (pageNo >= sums.size())
      sums.resize((size_t)pageNo + 1, page_hash(nullptr, pageSize));
    sums[pageNo] = page_checksum(buf, pageSize);
  }
  return RCOK;
}

rc_t gist_file::write_back(page_descr& d) {
  if (!d.isDirty) return RCOK;
  if (isTorn) return eFILEERROR;
  // A buffer without a page has nowhere to go; writing it would hit page 0.
  if (d.pageNo != 0) W_DO(_write_page(d.pageNo, d.page));
  d.isDirty = false;
  return RCOK;
}

int gist_file::findFreeBuffer() {
  for (int i = 0; i < GISTBUFS; i++)
    if (descrs[i].pinCount <= 0 && descrs[i].pageNo == 0) return i;
  for (int i = 0; i < GISTBUFS; i++)
    if (descrs[i].pinCount <= 0) return i;
  return invalidIdx;
}

gist_file::page_descr* gist_file::pinPage(shpid_t page) {
  // Page 0 is the header: in the pool, page number 0 means "no page", so
  // it cannot be held there (a damaged index file may still name it).
  if (!isOpen || buffers == nullptr || isTorn) return nullptr;
  if (page == 0 || page >= fileSize) {
    note_fault(page,
               page == 0 ? fault_report::damaged : fault_report::past_end);
    return nullptr;
  }

  for (int i = 0; i < GISTBUFS; i++) {
    page_descr& d = descrs[i];
    if (d.pageNo != 0 && d.pinCount <= 0 && d.lastUsed < INT_MAX) d.lastUsed++;
  }

  int idx = htab[page];
  if (idx != invalidIdx) {
    descrs[idx].pinCount++;
    descrs[idx].lastUsed = 0;
  } else {
    idx = findFreeBuffer();
    if (idx == invalidIdx) return nullptr;
    page_descr& d = descrs[idx];
    if (d.isDirty && d.pageNo != 0) {
      if (write_back(d) != RCOK) return nullptr;
      counters->pages_written++;
    }
    if (d.pageNo != 0) htab.remove(d.pageNo);
    d.pageNo = 0;
    d.pinCount = 0;
    d.lastUsed = 0;
    uint64_t off = (uint64_t)page * pageSize;
    if (mapped != nullptr && off + pageSize <= mappedLen) {
      const char* at = mapped + off;
      if (!mapped_page_sound(page, at)) return nullptr;
      d.page = (char*)at;  // read only: nothing writes while mapped
    } else {
      d.page = buffers + (uint64_t)idx * pageSize;
      if (_read_page(page, d.page) != RCOK) return nullptr;
    }
    d.pageNo = page;
    d.isDirty = false;
    d.pinCount = 1;
    counters->pages_read++;
    htab.add(page, idx);
  }
  counters->pages++;
  return &descrs[idx];
}

bool gist_file::mapped_page_sound(shpid_t page, const char* at) {
  if (!sumsOn) return true;
  if (page < verifiedLen && verified[page].load(std::memory_order_acquire))
    return true;
  if (page >= sums.size() || page_checksum(at, pageSize) != sums[page]) {
    note_fault(page, fault_report::checksum);
    return false;
  }
  if (page < verifiedLen) verified[page].store(true, std::memory_order_release);
  return true;
}

// Releases a pin of the pool's or of a gist_page_reader's slot alike: a
// slot is the operation's own, so this touches nothing shared for it.
void gist_file::unpinPage(page_descr* descr) {
  HASSERT(descr != nullptr, "descr != __null");
  descr->pinCount--;
}

void gist_file::setDirty(page_descr* descr, bool isDirty) {
  HASSERT(descr != nullptr, "descr != __null");
  HASSERT(!isDirty || !forReading, "file mapped for reading only");
  descr->isDirty = isDirty;
}

int gist_file::reservePage(shpid_t page) {
  int idx = htab[page];
  if (idx == invalidIdx) return 0;
  descrs[idx].lastUsed = 0;
  return 1;
}

int gist_file::isInCache(shpid_t pageNo) {
  return htab[pageNo] != invalidIdx ? 1 : 0;
}

gist_file::page_descr* gist_file::allocPage() {
  if (!isOpen || buffers == nullptr || forReading || isTorn) return nullptr;
  // Before anything moves: a damaged stack must not even cost a write-back.
  if (check_stack() != RCOK) return nullptr;
  // A scan over every page pins free pages too, so the page on top of the
  // free stack may be in the pool already. It must keep that buffer: a
  // second buffer for the same page would leave later pins reading the stale
  // free-page image while the new content sits in the other one.
  int idx = freePg != 0 ? htab[freePg] : invalidIdx;
  const bool cached = idx != invalidIdx;
  if (!cached) idx = findFreeBuffer();
  if (idx == invalidIdx) return nullptr;
  page_descr& d = descrs[idx];

  // The old content goes out before a page leaves the free stack, so that a
  // failed write-back cannot lose that page. A cached free page has nothing
  // worth writing: its buffer is about to be zeroed.
  if (!cached && d.isDirty && d.pageNo != 0) {
    counters->pages_written++;
    if (write_back(d) != RCOK) return nullptr;
  }
  shpid_t page;
  if (findFreePage(page) != RCOK) return nullptr;

  if (d.pageNo != page) {
    if (d.pageNo != 0) htab.remove(d.pageNo);
    d.pageNo = page;
    htab.add(page, idx);
  }
  d.isDirty = false;
  // Whoever still holds a pin on the cached free page keeps it.
  d.pinCount = d.pinCount > 0 ? d.pinCount + 1 : 1;
  d.lastUsed = 0;
  memset(d.page, 0, pageSize);
  if (page == fileSize) {
    fileSize++;
    // The new page reads as zeros until written, and must be written: a
    // file whose last pages never reached the disk would open shorter than
    // its table.
    if (sumsOn) {
      sums.resize(fileSize, page_hash(nullptr, pageSize));
      d.isDirty = true;
    }
  }
  counters->pages++;
  return &d;
}

rc_t gist_file::freePage(page_descr* descr) {
  HASSERT(descr != nullptr, "descr != __null");
  // A descriptor without a page (freed twice, say) would put page 0, the
  // header, on the stack.
  if (descr->pageNo == 0 || forReading) return eFILEERROR;
  // A page already on the stack (pinned by a scan while free, then freed)
  // would be linked to the page below it and close a ring.
  W_DO(check_stack());
  if (on_stack(descr->pageNo)) return eFILEERROR;
  W_DO(returnPage(descr->pageNo));
  htab.remove(descr->pageNo);
  reset_descr(*descr);
  return RCOK;
}

void gist_file::forget_stack() {
  stackChecked = false;
  std::vector<bool>().swap(onStack);
}

bool gist_file::on_stack(shpid_t page) const {
  return page < onStack.size() && onStack[page];
}

rc_t gist_file::read_link(shpid_t page, shpid_t& next) {
  if (sumsOn) {
    // A link can only be vouched for with the whole page.
    scratch_page img(pageSize);
    if (img.get() == nullptr) return eFILEERROR;
    W_DO(_read_page(page, img.get()));
    next = get_head(img.get());
    return RCOK;
  }
  off_t pos = (off_t)((uint64_t)page * pageSize + kHeadOffset);
  if (gist_io::sys_lseek(fileHandle, pos, SEEK_SET, sink_of(*this)) != pos) {
    note_io(page, fault_report::reading, errno);
    return eFILEERROR;
  }
  // A page on the stack was written whole when it was freed, so a link that
  // is not all there is damage too.
  moved m = read_all(fileHandle, (char*)&next, sizeof(next), sink_of(*this));
  if (m.bytes != sizeof(next)) {
    note_io(page, fault_report::reading, m.err);
    return eFILEERROR;
  }
  return RCOK;
}

rc_t gist_file::check_stack() {
  if (stackChecked) return RCOK;
  if (sumsOn) {
    // The head came from the header that open read unchecked; a damaged one
    // could name a page in use as free.
    scratch_page img(pageSize);
    if (img.get() == nullptr) return eFILEERROR;
    W_DO(_read_page(0, img.get()));
    if (get_head(img.get()) != freePg) return eFILEERROR;
  }
  std::vector<bool> seen;
  try {
    seen.assign(fileSize, false);
  } catch (const std::bad_alloc&) {
    return eFILEERROR;
  }
  // Page 0 ends the stack, so the header is never on it. A link outside the
  // file or a page met twice would hand one page out twice; with every page
  // met at most once the walk ends within fileSize steps, a bound kept in
  // the loop itself all the same.
  shpid_t p = freePg;
  for (shpid_t steps = 0; p != 0; steps++) {
    if (steps >= fileSize || p >= fileSize || seen[p]) return eFILEERROR;
    seen[p] = true;
    W_DO(read_link(p, p));
  }
  onStack.swap(seen);
  stackChecked = true;
  return RCOK;
}

rc_t gist_file::findFreePage(shpid_t& page) {
  if (!isOpen || isTorn) return eFILEERROR;
  if (freePg == 0) {
    page = fileSize;
    return RCOK;
  }
  // check_stack has vouched for every page on the stack, all inside the
  // file. A top or link it did not see (or a page now naming itself) means
  // the file changed under us, and taking the page could hand it out twice.
  if (!on_stack(freePg)) return eFILEERROR;
  scratch_page img(pageSize);
  if (img.get() == nullptr) return eFILEERROR;
  W_DO(_read_page(freePg, img.get()));
  shpid_t next = get_head(img.get());
  if (next == freePg || (next != 0 && !on_stack(next))) return eFILEERROR;
  // The free page is the header as it must read once this page is taken;
  // with pages under 35 bytes its zeroed tail covers part of the page-size
  // field, which is put back.
  memcpy(img.get() + kSizeOffset, &pageSize, sizeof(pageSize));
  W_DO(write_header(img.get(), freePg));
  onStack[freePg] = false;
  page = freePg;
  freePg = next;
  return RCOK;
}

rc_t gist_file::write_header(char* hdr, shpid_t old_head) {
  if (_write_page(0, hdr) == RCOK) return RCOK;
  // The failed write may have reached the disk in part, head field included;
  // putting the old head back keeps the disk in step with freePg.
  shpid_t new_head = get_head(hdr);
  set_head(hdr, old_head);
  _write_page(0, hdr);
  set_head(hdr, new_head);
  return eFILEERROR;
}

rc_t gist_file::returnPage(shpid_t page) {
  if (!isOpen || isTorn) return eFILEERROR;
  // Room for the page's bit first, so that nothing can fail once the stack
  // on disk has it.
  if (page >= onStack.size()) {
    try {
      onStack.resize(std::max<size_t>(fileSize, (size_t)page + 1), false);
    } catch (const std::bad_alloc&) {
      return eFILEERROR;
    }
  }
  scratch_page img(pageSize);
  if (img.get() == nullptr) return eFILEERROR;
  char* p = img.get();
  W_DO(_read_page(0, p));
  // The freed page is written before the header names it: a failure between
  // the two writes leaves the page off the stack, never a head that points
  // at a page without its link.
  char tail[8];
  memcpy(tail, p + pageSize - 8, 8);
  memset(p + pageSize - 8, 0, 8);  // an object page with no objects
  W_DO(_write_page(page, p));
  memcpy(p + pageSize - 8, tail, 8);
  shpid_t old_head = get_head(p);
  set_head(p, page);
  W_DO(write_header(p, old_head));
  onStack[page] = true;
  freePg = page;
  return RCOK;
}

// ------------------------------------------------------------ page readers

gist_page_reader::gist_page_reader(gist_file& f, hash_counters& counts)
    : file_(f), counts_(counts) {}

gist_page_reader::~gist_page_reader() {
  for (slot& s : kept_) free(s.buf);
  for (auto& s : more_) free(s->buf);
}

gist_page_reader::slot* gist_page_reader::free_slot() {
  // As the pool chooses: an empty slot first, else the first unpinned one.
  for (slot& s : kept_)
    if (s.d.pinCount <= 0 && s.d.pageNo == 0) return &s;
  for (slot& s : kept_)
    if (s.d.pinCount <= 0) return &s;
  for (auto& s : more_)
    if (s->d.pinCount <= 0) return s.get();
  more_.emplace_back(new slot);
  return more_.back().get();
}

bool gist_page_reader::fill(slot& s, shpid_t page) {
  gist_file& f = file_;
  uint64_t off = (uint64_t)page * f.pageSize;
  if (f.mapped != nullptr && off + f.pageSize <= f.mappedLen) {
    const char* at = f.mapped + off;
    if (!f.mapped_page_sound(page, at)) return false;
    s.d.page = (char*)at;  // read only: nothing writes while mapped
    return true;
  }
  if (s.buf == nullptr) {
    s.buf = (char*)malloc(f.pageSize);
    if (s.buf == nullptr) return false;
  }
  s.d.page = s.buf;
  return f._read_page(page, s.buf) == RCOK;
}

gist_file::page_descr* gist_page_reader::pin(shpid_t page) {
  gist_file& f = file_;
  if (!f.isOpen || f.buffers == nullptr || f.isTorn) return nullptr;
  if (page == 0 || page >= f.fileSize) {
    f.note_fault(page, page == 0 ? gist_file::fault_report::damaged
                                 : gist_file::fault_report::past_end);
    return nullptr;
  }
  for (slot& s : kept_)
    if (s.d.pageNo == page) {
      s.d.pinCount = s.d.pinCount > 0 ? s.d.pinCount + 1 : 1;
      counts_.pages++;
      return &s.d;
    }
  for (auto& s : more_)
    if (s->d.pageNo == page) {
      s->d.pinCount = s->d.pinCount > 0 ? s->d.pinCount + 1 : 1;
      counts_.pages++;
      return &s->d;
    }
  slot* s = free_slot();
  s->d.pageNo = 0;
  s->d.pinCount = 0;
  if (!fill(*s, page)) return nullptr;
  s->d.pageNo = page;
  s->d.isDirty = false;
  s->d.pinCount = 1;
  counts_.pages_read++;
  counts_.pages++;
  return &s->d;
}
