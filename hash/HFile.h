// hash_file: the data file of an index, a paged file whose pages hold
// variable-length objects addressed by page number and position.
//
// Page layout (P = page size, every integer signed 64-bit, native order):
//   [0, E)                     records back to back in position order, each
//                              an 8-byte length L and L bytes of data
//   [P-16-8*count, P-8)        directory: entry i at P-16-8*i holds the
//                              offset of record i; entry count holds E
//   [P-8, P)                   count, the number of objects
// offset[0] = 0 and offset[i+1] = offset[i] + 8 + L(i). A zeroed page is an
// empty page. Raw free space is P - 16 - 8*count - E; every free-space figure
// reported here is that minus 16: the largest object that still fits (an
// empty page reports P - 32).
//
// Pages come from disk and may be damaged or foreign: every operation checks
// the count and the offsets it relies on before it touches a byte, and a page
// that cannot be right gives 48 (or -1 from the operations that return a
// figure) and enters the file's fault report as damaged (gist_file.h), so
// that a caller that goes on past it can still tell. Nothing here ever reads
// or writes outside the buffer.
#ifndef HFILE_H
#define HFILE_H

#include "HObject.h"
#include "gist_file.h"

class hash_file : public gist_file {
 public:
  hash_file();
  ~hash_file() override;

  // Opens the file, or creates it with page size pg_size (the structures'
  // constructors). When it can do neither the file returned is not open
  // (isOpen false, the system's reason in hash_last_io_errno), and every
  // operation over it fails.
  static hash_file* open_or_create(const char* filename, unsigned long pg_size);
  // The same for an index that owns its state: the file keeps to itself
  // from the start (gist_file::keep_to_itself, counting into `c`). When it
  // can neither open nor create the file it returns null, with the
  // system's reason in *err (when given) and nothing process-wide changed.
  static hash_file* open_or_create(const char* filename, unsigned long pg_size,
                                   hash_counters* c, int* err);

  using gist_file::allocPage;
  // A new empty page, pinned and not yet dirty; `*free_space` gets P - 32,
  // or 0 when no page could be had.
  page_descr* allocPage(long* free_space);

  // Inserts at `obj_pos` (0..count; -1 or any larger value appends). 64 when
  // `data` is null, `data_len` negative or the object does not fit (the page
  // is unchanged and `*free_space` tells the room left), 32 when the file is
  // not open, 48 when the page cannot be pinned or is damaged.
  rc_t insert_object(shpid_t page_id, void* data, long data_len, long obj_pos,
                     long* free_space);
  rc_t insert_object(shpid_t page_id, hash_object* obj, long obj_pos,
                     long* free_space);
  rc_t append_object(shpid_t page_id, void* data, long data_len,
                     long* free_space);
  rc_t append_object(shpid_t page_id, hash_object* obj, long* free_space);
  // 96 for a position outside 0..count-1, 32 when not open, 48 when the page
  // cannot be pinned or is damaged.
  rc_t delete_object(shpid_t page_id, int obj_pos, long* free_space);

  // Points `data` at the record's bytes inside the pinned buffer (valid while
  // the page stays pinned and unchanged). 80 for a null page, 144 for a
  // position at or past the count, 48 for a damaged page.
  rc_t get_object(page_descr* page, int obj_pos, P_VOID& data, long& data_len);
  rc_t get_object(page_descr* page, int obj_pos, hash_object& obj);
  // The page's count; -1 when it cannot fit the page.
  long get_count_of_objects(page_descr* pg);
  // L + 16 for the object at `obj_pos`; -1 when there is no such object or
  // its record cannot fit the page.
  long get_raw_size_of_object(page_descr* pg, int obj_pos);
  // Largest object that still fits; -1 when the file is not open or the page
  // cannot be pinned or is damaged.
  long get_free_space(shpid_t page_id);
  // Checks the whole page: count, directory and every record length agree
  // and fit. 0, or 48 for a damaged page, 80 for a null one.
  rc_t check_page(page_descr* pg);

 private:
  // Reports the pinned page as damaged; 48.
  rc_t damaged(page_descr* pg);
};

#endif  // HFILE_H
