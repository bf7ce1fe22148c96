// hash_object: handle on one metric object: its bytes (never owned), a table
// of precomputed distances to the reference objects (owned) and a colour set.
//
// The table's length is the count given to the constructor, or for the
// default constructor the reference-object count of the index in use
// (orvix->get_ref_objs_count()) when the object is made; every object of one
// index therefore shares one length. The engine makes its own objects with
// the count of the index at hand, so that an index owning its state
// (HContext.h) never sizes a table by orvix. An entry of UNUSED_DISTANCE (-1) means
// "not computed". Bytes taken from a page point into the buffer pool and stay
// valid only while that page is pinned.
#ifndef HOBJECT_H
#define HOBJECT_H

#include <cstdio>

#include "HDefs.h"
#include "HGlobal.h"
#include "HList1.h"

class hash_object {
 public:
  P_VOID data;
  long data_len;
  T_DISTANCE* precomp_dists;
  T_COLORS colors;
  // The length of the table when the object was made with an explicit
  // count (the engine's objects, an index's queries); -1 for one sized by
  // orvix, whose operations below go on sizing by orvix's current count.
  long table_len = -1;

  // No bytes; a table of orvix->get_ref_objs_count() entries, all -1.
  hash_object();
  // Shares the bytes; a new table of src's explicit count, or of the current
  // count when it has none, copied from `src`'s (all -1 when `src` has
  // none).
  hash_object(const hash_object& src);
  // A table of `dists_cnt` entries, all -1, when `dists_cnt` is positive;
  // otherwise no table.
  hash_object(void* d, long d_len, long dists_cnt);
  virtual ~hash_object();
  // Shares the bytes and copies the object's count of entries (explicit or
  // current) into the existing table (entries become -1 when `right` has no
  // table).
  hash_object& operator=(hash_object& right);
  // The entries of the table: the explicit count, else orvix's.
  long table_count() const;

  P_VOID get_data() { return data; }
  long get_data_len() { return data_len; }
  rc_t set_data(void* d, long d_len);
  // Points the object at a fresh heap copy of its bytes (C allocator; the
  // holder of the copy frees it). The previous pointer is neither freed nor
  // kept. 64 when no copy can be made (allocation failure, or no bytes to
  // copy from); the object is then unchanged.
  rc_t copy_data();

  // 64 when the object has no table.
  rc_t add_precomp_dist(long obj_id, T_DISTANCE dist);
  // 96 (with -1 in `dist`) when the entry is -1 or there is no table;
  // otherwise 0, counted in stats_precompdists.
  // Inline: the searches read it for every object they walk.
  rc_t get_precomp_dist(long obj_id, T_DISTANCE& dist) {
    if (precomp_dists == nullptr) {
      dist = UNUSED_DISTANCE;
      return heNOTFOUND;
    }
    dist = precomp_dists[obj_id];
    if (dist == UNUSED_DISTANCE) return heNOTFOUND;
    stats_precompdists++;
    return heOK;
  }
  // The same, counted in `c` (the figures of an operation).
  rc_t get_precomp_dist(long obj_id, T_DISTANCE& dist, hash_counters& c) {
    if (precomp_dists == nullptr) {
      dist = UNUSED_DISTANCE;
      return heNOTFOUND;
    }
    dist = precomp_dists[obj_id];
    if (dist == UNUSED_DISTANCE) return heNOTFOUND;
    c.precompdists++;
    return heOK;
  }
  void reset_precomp_dists();
  // The first n entries become -1.
  void reset_precomp_dists(long n);
  // One "%sPivot: %d Dist: %f%s" line per known entry; standard output when
  // `f` is null.
  void print_precomp_dists(FILE* f, const char* prefix, const char* postfix);
  void print_precomp_dists(FILE* f, const char* prefix, const char* postfix,
                           long n);

  void set_color(int level);
  void unset_color(int level);
  int is_colored() { return colors != 0 ? 1 : 0; }
  T_COLORS get_colors() { return colors; }
  void set_colors(T_COLORS c) { colors = c; }

  // Record: length (this field included), data_len, the distances, colors,
  // then the bytes when `save_data` is non-zero. 0 or 48.
  rc_t save(FILE* f, int save_data);
  // The forms with n use n entries (the index's count) whatever orvix is;
  // the others orvix's count.
  rc_t save(FILE* f, int save_data, long n);
  // Reads a record written by save, or one of the older form without the
  // colour field. 0 or 48. An older record with 8 data bytes is exactly as
  // long as a current one without data; `carries_data` (a record always
  // saved with its bytes, such as a reference object's) reads it as the
  // older record it must be.
  rc_t load(FILE* f, bool carries_data = false);
  rc_t load(FILE* f, bool carries_data, long n);
};

typedef hash_list1<hash_object> list_of_objects;

#endif  // HOBJECT_H
