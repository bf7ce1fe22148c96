// gist_file: one operating-system file seen as an array of fixed-size pages,
// with a pool of seven page buffers and a free-page stack kept in the file.
//
// On disk (native byte order): page 0 is the header, "Gist data file" and a
// zero byte at 0, the free-stack head (shpid_t) at 15, the page size (64 bit)
// at 19, zeros after. A free page is a copy of the header whose head field
// names the next free page and whose last 8 bytes are zero; the stack is
// threaded through offset 15 and 0 ends it. Page n lives at n * page size.
//
// Pool invariants: a buffer holds no page (pageNo 0) or exactly one page,
// every buffer holding a page has exactly one page-table entry, and no page
// is held by two buffers (a free page that a scan pinned is allocated in the
// buffer that already holds it). Only buffers with pinCount <= 0 are
// reused, first-fit by buffer index; a dirty one is written back before
// reuse. Page 0 never enters the pool: the free-stack operations read and
// write it directly.
//
// Free-stack invariant: the stack names each page at most once and only
// pages inside the file, so no page is handed out twice. open reads only the
// header, so that read-only opens of large files stay cheap; the first
// allocation or free of a session walks the whole stack once (one 4-byte
// link per page, at most fileSize of them; the header and whole pages while
// checksums are on) and refuses a stack that breaks the invariant, changing
// nothing. From then until close, onStack is exactly
// the set of pages on the stack, and freeing a page already on it is refused.
//
// Failure rules the callers rely on: a failed transfer never leaves a buffer
// mapped to a page whose bytes it does not hold; a failed write-back leaves
// the buffer's page and dirty flag as they were; a failed free-stack update
// leaves the in-memory head equal to the head on disk; a stack refused as
// damaged leaves the file, the pool and the head as they were. A transfer
// that moves part of a page goes on with the rest, so that only a call that
// fails or moves nothing ends it: a write that meets the file size limit
// or a full disk then fails with the system's reason (EFBIG, ENOSPC), and a
// read ends short only at the end of the file (a torn page).
//
// Page checksums (off until set_checksums or compute_checksums; the pages
// on disk look the same either way): while on, sums[n] is the checksum of
// page n as the disk holds it (page_checksum), for every page of the file, the
// header page 0 included (the free stack lives in it, so a damaged head would
// hand out pages in use). Every write that succeeds sets its page's entry; a
// write that fails leaves it, so that a page torn by it is found out when read.
// A page taken from the end of the file enters the table as a zeroed page
// and comes dirty, so that the file on disk has all of its pages once
// flushed. So after flush() the table equals the pages on disk. Every page
// read while checking is on (pins, free-stack links, the header) is compared
// with its entry, and a mismatch fails the read as an I/O error does.
//
// Fault report: some callers carry on past a page they cannot read (the
// figures of a report, say) and others can only return a code, so the first
// failure since open, create or clear_faults is kept with its page, for
// whoever must tell the user what went wrong: a checksum mismatch, a pin at
// or past the end of the file, a failed or short system call, or a page the
// object layer (hash_file) finds damaged.
#ifndef GIST_FILE_H
#define GIST_FILE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HMetric.h"
#include "gist_defs.h"
#include "gist_htab.h"

class gist_file {
 public:
  struct page_descr {
    shpid_t pageNo;  // 0: the buffer holds no page
    char* page;      // the buffer
    bool isDirty;
    int pinCount;  // <= 0: the buffer may be reused
    int lastUsed;  // pin requests since the last pin or reservation
  };

  static constexpr int invalidIdx = -1;

  // The first failure since open, create or clear_faults.
  struct fault_report {
    shpid_t page;  // the page concerned (0 for the header, and for syncing)
    enum kind_t {
      none,
      checksum,  // the page read does not match its checksum
      past_end,  // a pin at or past the end of the file
      io,        // a system call failed, or a transfer ended short
      damaged,   // the page's layout cannot be right (hash_file), or a pin
                 // of page 0, which is never a page of objects
      torn,      // a change stopped halfway (refuse_after_torn_change)
    } kind;
    int err;  // io: the errno of the failed call, 0 for a transfer cut short
    enum op_t { reading, writing, syncing } op;  // io: what failed
    shpid_t pages;  // past_end: the size of the file then, in pages
  };

  // Page sizes accepted by create and open. A page must hold the 27 header
  // bytes. The upper bound keeps the pool (seven buffers) at 112 MiB and every
  // object length (at most a page) far below the 2^27 length mark of the
  // index file's records; a header naming a larger size is taken for a
  // foreign or damaged file.
  static constexpr uint64_t minPageSize = 27;
  static constexpr uint64_t maxPageSize = (uint64_t)1 << 24;

  gist_file();
  virtual ~gist_file();
  gist_file(const gist_file&) = delete;
  gist_file& operator=(const gist_file&) = delete;

  // Creates a new file. 0; 524325 when the file exists already (it is left
  // untouched) or the header page cannot be written (the object is then
  // closed); -1 when the file cannot be created; 524327 when `pg_size` is
  // outside [minPageSize, maxPageSize] (the empty file stays created and the
  // object open, but no page can be pinned or allocated).
  rc_t create(const char* filename, unsigned long pg_size);
  // Opens an existing file. 0; 524325 when already open, when the file cannot
  // be opened or read, or when its header is not ours (wrong magic, page size
  // outside [minPageSize, maxPageSize]). With `read_only` the file is opened
  // for reading alone, as a command that never changes it needs (a file on
  // read-only media, or of another user, that it may read): a write to it
  // then fails as any failed write does.
  rc_t open(const char* filename, bool read_only = false);
  // Writes every dirty buffer back; stops at the first failure with 524325.
  rc_t flush();
  // flush, then closes the descriptor: its code, or the system close's
  // result (0 or -1).
  rc_t close();
  // flush, then forces the file to disk (fsync). 0, or 524325 when either
  // fails or the file is not open.
  rc_t sync();
  shpid_t size();
  // The page size of this file (see pageSize), which can differ from
  // gist_pagesize while files of several sizes are open.
  uint64_t page_size() const { return pageSize; }

  // The low 32 bits of XXH3-64 (libxxhash) of the `size` bytes of `page`.
  static uint32_t page_checksum(const char* page, uint64_t size);
  // Turns checking on with `sums`, the checksum of every page of the file as
  // on disk, page 0 included (sums[n] for page n). 524325, changing nothing,
  // when the file is not open or the table does not have size() entries. A
  // file just created is one header page: compute_checksums (one read)
  // gives its table. The free stack is walked again, header included, at
  // the next allocation or free, so that it is checked against the table.
  rc_t set_checksums(std::vector<uint32_t> sums);
  bool checksums_on() const { return sumsOn; }
  // The table; exact for the disk after flush() while checking is on, empty
  // while it is off. open, create and close turn checking off.
  const std::vector<uint32_t>& checksums() const { return sums; }
  // Reads every page as it is on disk, unchecked, and turns checking on
  // with their checksums: the table of a file that has none yet. 524325,
  // changing nothing, when the file is not open or a page cannot be read.
  rc_t compute_checksums();

  // For a file that will only be read from now until close: maps it, so
  // that a pin points its buffer into the mapping instead of copying the
  // page with a system call. Each page's checksum (while checksums are on)
  // is still verified before its first use, and a pin that finds it wrong
  // fails as a read does. Pages past the end of the mapping (allocated but
  // never written) are still read. Nothing may be written meanwhile: no
  // page may be allocated, freed or dirtied (allocPage and freePage refuse).
  // The mapping relies on the file not being cut short by someone else while
  // it is open. 0, or the error of a file that cannot be mapped (then the
  // pool reads the file as before). Either way the file counts as one only
  // read from then on (for_reading): operations of an index that owns its
  // state then read it through a gist_page_reader of their own, never the
  // pool, so that any number of them may run at once.
  rc_t map_for_reading();
  bool mapped_for_reading() const { return mapped != nullptr; }
  bool for_reading() const { return forReading; }

  // Read it once the operations that may fail have ended: several
  // operations reading at once each may note a fault, and the first one
  // noted is kept (under a lock).
  const fault_report& first_fault() const { return fault; }
  // A change that rewrote pages stopped halfway (a block split whose page
  // operation failed after the first byte moved): the pages and the
  // structure's lists no longer agree. From then on the file refuses every
  // pin, allocation and write (flush fails, close writes nothing back), so
  // that the disk keeps what it held and the structure only fails; it is
  // only fit to be destroyed. The fault report says so (kind torn) unless it
  // holds an earlier fault already.
  void refuse_after_torn_change(shpid_t page);
  bool torn() const { return isTorn; }
  void clear_faults();
  // One line naming the page and the reason, e.g. "page 17: its checksum
  // does not match (the page is damaged)"; "no fault" for none.
  static std::string describe(const fault_report& f);

  // Pins `page` into a buffer: null when the page is at or past the end of
  // the file, every buffer is pinned, or a transfer fails or (checksums on)
  // brings a page that does not match its checksum.
  page_descr* pinPage(shpid_t page);
  void unpinPage(page_descr* descr);
  void setDirty(page_descr* descr, bool isDirty);
  // 1 (and the page's age reset) when the page is in the pool, else 0.
  int reservePage(shpid_t page);
  int isInCache(shpid_t pageNo);
  // A new zeroed page, clean and pinned once (on top of any pin still held on
  // it while it was free); taken from the free stack, else from the end of
  // the file (dirty then while checksums are on, see above). Null on failure, a
  // damaged free stack included (a link outside the file, or a page reached
  // twice): then no page is taken, however often it is asked.
  page_descr* allocPage();
  // Puts the descriptor's page on the free stack and leaves the buffer clean,
  // unpinned and empty. 524325 when the descriptor holds no page, the page is
  // on the stack already (freed twice), the stack is damaged or a transfer
  // fails; the buffer is then unchanged.
  rc_t freePage(page_descr* descr);
  // Walks the free-page stack unless this session already has (see the
  // invariant above): 0 when it is sound, 524325 when it is damaged or
  // cannot be read. Callers use it to say why an allocation failed.
  rc_t verify_free_stack() { return check_stack(); }

  // Where this file counts its pins and transfers: the process's figures
  // (stats_pages...) unless keep_to_itself names another set. Never null.
  hash_counters* counters;
  // The errno of this file's own most recent failed system call (0 for a
  // transfer cut short), as hash_last_io_errno tells it for the process:
  // only failures change it, so a caller clears it before the operation
  // whose reason it wants.
  int last_errno() const { return ownErrno; }
  void clear_errno() { ownErrno = 0; }
  std::atomic<int>* errno_slot() { return &ownErrno; }
  // From now on the file tells only itself: its failures set no
  // process-wide reason, its opens and creations leave gist_pagesize alone,
  // and its figures go to `c` (the file of an index that owns its state),
  // or to a set of the file's own when c is null.
  void keep_to_itself(hash_counters* c);
  bool process_wide() const { return processWide; }

  bool isOpen;
  int fileHandle;
  shpid_t fileSize;  // pages, header included
  gist_htab htab;
  shpid_t freePg;  // head of the free stack, mirror of the header field
  page_descr descrs[GISTBUFS];
  union {
    char* buf;
  } x;
  char* buffers;
  // This file's page size. gist_pagesize is shared by the whole process and
  // follows the file last created or opened; the buffers and the transfers
  // of this file use its own size, so a second file with another size cannot
  // make this one's buffers too short.
  uint64_t pageSize;

 protected:
  // Whether the stack has been walked in this session; until then onStack
  // is empty and means nothing.
  bool stackChecked;
  bool sumsOn;
  const char* mapped = nullptr;  // the file's bytes while mapped
  uint64_t mappedLen = 0;
  bool forReading = false;  // map_for_reading was called (see there)
  // Pages whose mapped bytes were checked. Readers on several threads may
  // check one page at once; each flag is set whole, and a page checked
  // twice costs only the time.
  std::unique_ptr<std::atomic<bool>[]> verified;
  size_t verifiedLen = 0;
  // Whether the mapped bytes of `page` may be used: checked against the
  // page's checksum at their first use (while checksums are on); a
  // mismatch is noted and refused every time.
  bool mapped_page_sound(shpid_t page, const char* at);
  void unmap();
  friend class gist_page_reader;
  std::vector<uint32_t> sums;  // one per page while sumsOn, else empty
  fault_report fault;
  std::mutex faultMx;  // guards fault while readers run at once
  bool isTorn = false;
  std::atomic<int> ownErrno{0};
  bool processWide = true;
  hash_counters ownCounts;

  // Keeps the failure unless an earlier one is kept already.
  void note_fault(shpid_t page, fault_report::kind_t kind, int err = 0,
                  fault_report::op_t op = fault_report::reading);
  // A failed or short system call on `page`: the fault report and, for a
  // transfer cut short (`err` 0), the process-wide reason as well.
  void note_io(shpid_t page, fault_report::op_t op, int err);
  void forget_checksums();
  // Indexed by page number; pages at or past its size are not on the stack.
  std::vector<bool> onStack;

  rc_t allocate_buffers(uint64_t pg_size);
  void release_buffers();
  int findFreeBuffer();
  // Walks the stack once per session and fills onStack; 524325, with
  // nothing learnt, when the stack is damaged or a link cannot be read.
  rc_t check_stack();
  void forget_stack();
  bool on_stack(shpid_t page) const;
  rc_t read_link(shpid_t page, shpid_t& next);
  rc_t findFreePage(shpid_t& page);
  rc_t returnPage(shpid_t page);
  // Reads a page as it is on disk; a page wholly past the end reads as
  // zeros.
  rc_t read_raw(shpid_t pageNo, char* buf);
  // read_raw, then (checksums on) the comparison with the page's checksum.
  rc_t _read_page(shpid_t pageNo, char* buf);
  // Writes a page; when it succeeds and checksums are on, the page's entry
  // becomes the checksum of buf.
  rc_t _write_page(shpid_t pageNo, char* buf);
  // Writes a dirty buffer back before it is given another page; 0 when there
  // was nothing to write.
  rc_t write_back(page_descr& d);
  // Writes the header image `hdr`; when that fails, tries to put back the
  // header with `old_head` so that the disk keeps the stack freePg describes.
  rc_t write_header(char* hdr, shpid_t old_head);
};

// The pages one operation reads from a file declared for_reading, held in
// slots of the operation's own instead of the file's pool: a page inside
// the mapping is pointed at there (its checksum checked at its first use in
// the session, as a pin of the pool checks it); a page past the mapped
// length, or every page when the mapping failed, is read with one pread
// into a slot's own buffer. Nothing of the file changes but its fault
// report (under its lock), so any number of readers may read one file at
// once. Pins and reads are counted in `counts`, as the pool counts them: a
// page pinned again while a slot still holds it is no read. The slots
// behave as the pool's buffers do (seven kept, the first free one reused),
// except that a pin never fails for want of one. unpinPage (of the file)
// releases a slot's pin; the slots go with the reader, which must outlive
// every pin it gave.
class gist_page_reader {
 public:
  gist_page_reader(gist_file& f, hash_counters& counts);
  ~gist_page_reader();
  gist_page_reader(const gist_page_reader&) = delete;
  gist_page_reader& operator=(const gist_page_reader&) = delete;

  // As gist_file::pinPage: null when the page is 0, at or past the end of
  // the file, cannot be read, or does not match its checksum (the fault
  // report says which).
  gist_file::page_descr* pin(shpid_t page);
  bool reads(const gist_file* f) const { return f == &file_; }

 private:
  struct slot {
    gist_file::page_descr d{0, nullptr, false, 0, 0};
    char* buf = nullptr;  // malloc'ed on the first pread into the slot
  };
  slot* free_slot();
  bool fill(slot& s, shpid_t page);

  gist_file& file_;
  hash_counters& counts_;
  slot kept_[GISTBUFS];
  std::vector<std::unique_ptr<slot>> more_;  // while all of kept_ are pinned
};

#endif  // GIST_FILE_H
