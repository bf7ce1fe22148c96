// Slotted object pages on top of the paged file.
#include "HFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HGlobal.h"

namespace {

// The layout of one pinned page. Integers may sit at any byte offset (page
// sizes need not be multiples of 8), hence memcpy.
class page_view {
 public:
  // Borrows the page's buffer and checks nothing, so a view is good only while the page stays
  // pinned.
  page_view(char* p, long size) : p_(p), size_(size) {}

  char* bytes() { return p_; }
  long get(long off) const {
    int64_t v;
    memcpy(&v, p_ + off, sizeof(v));
    return (long)v;
  }
  void set(long off, long v) {
    int64_t x = v;
    memcpy(p_ + off, &x, sizeof(x));
  }
  // Entries run downwards from the count field: with P = 128 the count sits at 120, entry 0 at 112
  // and entry 1 at 104. Valid `i` is 0..count, since entry count holds the end of data.
  long offset(long i) const { return get(size_ - 16 - 8 * i); }
  void set_offset(long i, long v) { set(size_ - 16 - 8 * i, v); }
  void set_count(long c) { set(size_ - 8, c); }
  // First byte of the directory of a page with `c` objects: records must end
  // at or before it.
  long dir_start(long c) const { return size_ - 16 - 8 * c; }

  // The stored count, or -1 when the count field and its directory cannot
  // fit the page.
  long count() const {
    // The bound keeps the whole directory inside the buffer: for P = 128 at most (128 - 16) / 8 =
    // 14 objects, where entry 14 starts at byte 0. Later reads of offset(0)..offset(c) rely on it.
    long c = get(size_ - 8);
    return c >= 0 && c <= (size_ - 16) / 8 ? c : -1;
  }
  // Record `i` of a page with `c` objects lies inside the record area and
  // agrees with the next directory entry.
  bool record(long c, long i, long& off, long& len) const {
    long limit = dir_start(c);
    off = offset(i);
    // The offset comes from the page, so it must pass before get(off) reads the length there; the
    // 8 is that length field. Both range tests subtract from `limit` instead of adding to a page
    // value, so a huge offset or length cannot overflow and pass.
    if (off < 0 || off > limit - 8) return false;
    len = get(off);
    if (len < 0 || len > limit - 8 - off) return false;
    return offset(i + 1) == off + 8 + len;
  }
  // Every record of a page with `c` objects is sound, which makes offset(c)
  // the true end of the data.
  bool sound(long c) const {
    // Starting at 0, with each record ending where the next begins, the records leave no gap or
    // overlap. With c = 0 the loop does nothing and offset(0) is itself the end of data.
    if (offset(0) != 0) return false;
    long off, len;
    for (long i = 0; i < c; i++)
      if (!record(c, i, off, len)) return false;
    return true;
  }

 private:
  char* p_;
  long size_;
};

}  // namespace

hash_file::hash_file() {}

hash_file::~hash_file() {}

gist_file::page_descr* hash_file::allocPage(long* free_space) {
  page_descr* pg = gist_file::allocPage();
  // 16 bytes hold the count and entry 0; another 16 go to a first object's length field and its
  // new directory entry.
  if (free_space != nullptr) *free_space = pg ? (long)pageSize - 32 : 0;
  return pg;
}

rc_t hash_file::insert_object(shpid_t page_id, void* data, long data_len,
                              long obj_pos, long* free_space) {
  if (data == nullptr) return heOUTOFSPACE;
  if (!isOpen) return heNOTOPEN;
  HASSERT(obj_pos >= -1, "obj_pos >= -1");
  page_descr* pg = pinPage(page_id);
  if (pg == nullptr) return heFILEERROR;

  page_view v(pg->page, (long)pageSize);
  long count = v.count();
  // An insert shifts every later record and entry, so the whole page is verified first, not just
  // the target position.
  if (count < 0 || !v.sound(count)) {
    note_fault(page_id, fault_report::damaged);
    unpinPage(pg);
    return heFILEERROR;
  }
  if (obj_pos == -1 || obj_pos > count) obj_pos = count;
  long end = v.offset(count);
  long fspace = v.dir_start(count) - end;
  if (free_space != nullptr) *free_space = fspace - 16;
  // Besides its data an object needs 8 bytes for the length and 8 for one more directory entry. An
  // empty page of 128 has fspace = 112, so 96 bytes fit and 97 do not.
  if (data_len < 0 || data_len > fspace - 16) {
    unpinPage(pg);
    return heOUTOFSPACE;
  }

  long rec = data_len + 8;
  long start = v.offset(obj_pos);
  // Must come before the new record is written at `start`, which would overwrite the old one
  // there. Source and target may overlap, hence memmove.
  memmove(v.bytes() + start + rec, v.bytes() + start, end - start);
  // Goes from the top down because each entry is computed from its lower neighbour's old value.
  // Entry obj_pos stays, as the new record starts where the old one did: inserting 6 bytes at
  // position 0 (rec = 14) turns offsets 0, 12, 22 into 0, 14, 26, 36.
  for (long k = count + 1; k > obj_pos; k--)
    v.set_offset(k, v.offset(k - 1) + rec);
  v.set(start, data_len);
  memcpy(v.bytes() + start + 8, data, data_len);
  v.set_count(count + 1);
  if (free_space != nullptr) *free_space = fspace - data_len - 32;

  setDirty(pg, true);
  unpinPage(pg);
  return heOK;
}

rc_t hash_file::insert_object(shpid_t page_id, hash_object* obj, long obj_pos,
                              long* free_space) {
  if (obj == nullptr) return heOUTOFSPACE;
  return insert_object(page_id, obj->get_data(), obj->get_data_len(), obj_pos,
                       free_space);
}

rc_t hash_file::append_object(shpid_t page_id, void* data, long data_len,
                              long* free_space) {
  return insert_object(page_id, data, data_len, -1, free_space);
}

rc_t hash_file::append_object(shpid_t page_id, hash_object* obj,
                              long* free_space) {
  return insert_object(page_id, obj, -1, free_space);
}

rc_t hash_file::delete_object(shpid_t page_id, int obj_pos, long* free_space) {
  if (!isOpen) return heNOTOPEN;
  page_descr* pg = pinPage(page_id);
  if (pg == nullptr) return heFILEERROR;

  page_view v(pg->page, (long)pageSize);
  long count = v.count();
  if (count < 0 || !v.sound(count)) {
    note_fault(page_id, fault_report::damaged);
    unpinPage(pg);
    return heFILEERROR;
  }
  long end = v.offset(count);
  long fspace = v.dir_start(count) - end;
  if (free_space != nullptr) *free_space = fspace - 16;
  if (obj_pos < 0 || obj_pos >= count) {
    unpinPage(pg);
    return heNOTFOUND;
  }

  long start = v.offset(obj_pos);
  long len = v.get(start);
  long next = v.offset(obj_pos + 1);
  memmove(v.bytes() + start, v.bytes() + next, end - next);
  // Goes upwards, the reverse of insertion, because each entry takes its upper neighbour's old
  // value. Entry obj_pos already equals the start of the record that moves down, or the new end of
  // data when the last object goes.
  for (long k = obj_pos + 1; k < count; k++)
    v.set_offset(k, v.offset(k + 1) - len - 8);
  v.set_count(count - 1);
  // The room grows by len + 16 (data, length field, directory entry), and the reported figure is
  // 16 below the raw one, so the two 16s cancel.
  if (free_space != nullptr) *free_space = fspace + len;

  setDirty(pg, true);
  unpinPage(pg);
  return heOK;
}

rc_t hash_file::get_object(page_descr* page, int obj_pos, P_VOID& data,
                           long& data_len) {
  if (page == nullptr) return heNOBUFFERS;
  HASSERT(obj_pos >= 0, "obj_pos >= 0");
  page_view v(page->page, (long)pageSize);
  long count = v.count();
  if (count < 0) return damaged(page);
  if (obj_pos >= count) return heOUTOFBOUNDS;
  long off, len;
  // Only this record is checked, not the whole page, so a read succeeds even if some other record
  // is damaged.
  if (!v.record(count, obj_pos, off, len)) return damaged(page);
  data = v.bytes() + off + 8;
  data_len = len;
  return heOK;
}

rc_t hash_file::get_object(page_descr* page, int obj_pos, hash_object& obj) {
  P_VOID data;
  long data_len;
  W_DO(get_object(page, obj_pos, data, data_len));
  obj.set_data(data, data_len);
  return heOK;
}

long hash_file::get_count_of_objects(page_descr* pg) {
  HASSERT(pg != nullptr, "pg != __null");
  long count = page_view(pg->page, (long)pageSize).count();
  if (count < 0) damaged(pg);
  return count;
}

long hash_file::get_raw_size_of_object(page_descr* pg, int obj_pos) {
  HASSERT(pg != nullptr, "pg != __null");
  HASSERT(obj_pos >= 0, "obj_pos >= 0");
  page_view v(pg->page, (long)pageSize);
  long count = v.count();
  long off, len;
  // A position past a valid count is an ordinary answer and must not enter the fault report,
  // unlike the next case.
  if (count >= 0 && obj_pos >= count) return -1;
  if (count < 0 || !v.record(count, obj_pos, off, len)) {
    damaged(pg);
    return -1;
  }
  // The full cost of the object in the page: data, 8 bytes of length and 8 of directory entry.
  return len + 16;
}

long hash_file::get_free_space(shpid_t page_id) {
  if (!isOpen) return -1;
  page_descr* pg = pinPage(page_id);
  if (pg == nullptr) return -1;
  page_view v(pg->page, (long)pageSize);
  long count = v.count();
  long result = -1;
  bool sound = false;  // -1 is also the figure of a page with 15 bytes left
  if (count >= 0) {
    long end = v.offset(count);
    // Only the count and the end of data are checked here; a bad record in between goes unnoticed
    // and the figure is still returned.
    sound = end >= 0 && end <= v.dir_start(count);
    if (sound) result = v.dir_start(count) - end - 16;
  }
  if (!sound) note_fault(page_id, fault_report::damaged);
  unpinPage(pg);
  return result;
}

rc_t hash_file::check_page(page_descr* pg) {
  if (pg == nullptr) return heNOBUFFERS;
  page_view v(pg->page, (long)pageSize);
  long count = v.count();
  return count >= 0 && v.sound(count) ? heOK : damaged(pg);
}

rc_t hash_file::damaged(page_descr* pg) {
  // The page stays pinned; whoever pinned it still has to unpin it.
  note_fault(pg->pageNo, fault_report::damaged);
  return heFILEERROR;
}

hash_file* hash_file::open_or_create(const char* filename,
                                     unsigned long pg_size) {
  hash_file* db = new hash_file();
  int reason = hash_last_io_errno();
  if (db->open(filename) != 0) {
    // Neither: the file stays closed, every operation of the structure
    // over it fails (pins and new pages are refused), and the caller finds
    // out through isOpen or the first error rather than by the end of its
    // process.
    if (db->create(filename, pg_size) != 0) return db;
    // The open that found no file is how a new one starts, not a failure
    // whose reason anyone should be shown later.
    hash_note_io_errno(reason);
    db->clear_errno();
  }
  return db;
}

hash_file* hash_file::open_or_create(const char* filename,
                                     unsigned long pg_size, hash_counters* c,
                                     int* err) {
  hash_file* db = new hash_file();
  db->keep_to_itself(c);
  if (db->open(filename) != 0) {
    db->clear_errno();  // the open that found no file is no failure
    if (db->create(filename, pg_size) != 0) {
      if (err != nullptr) *err = db->last_errno();
      delete db;
      return nullptr;
    }
  }
  if (err != nullptr) *err = 0;
  return db;
}
