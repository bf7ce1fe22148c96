// The metric object: bytes, precomputed distances, colours and the object
// record of the index file.
#include "HObject.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HGlobal.h"
#include "HHashAbs.h"
#include "HStream.h"

namespace {

// Manages an object's bytes, its table of distances to the pivots and its colour bits, and writes
// and reads them as one record. The object owns the table but not the bytes: copies share the data
// pointer, and the destructor frees only the table. A negative table_len means the table is sized
// by the pivot count of orvix, so those paths need orvix set; overloads taking n do not consult
// it. A record holds two 64-bit lengths, n distances, the colours and optionally the bytes, and
// load also accepts records without colours.
long ref_count() {
  HASSERT(orvix != nullptr, "orvix != __null");
  return orvix->get_ref_objs_count();
}

// A table of `n` entries, all -1. One entry is allocated even for n == 0 so
// that every object made for an index has a table, as the searches expect.
T_DISTANCE* new_table(long n) {
  long cap = n > 0 ? n : 1;
  T_DISTANCE* t = (T_DISTANCE*)malloc(cap * sizeof(T_DISTANCE));
  HASSERT(t != nullptr, "precomp_dists!=__null");
  for (long i = 0; i < cap; i++) t[i] = UNUSED_DISTANCE;
  return t;
}

// A null source fills the table with UNUSED_DISTANCE, which is how reset_precomp_dists clears it.
void copy_table(T_DISTANCE* to, const T_DISTANCE* from, long n) {
  for (long i = 0; i < n; i++)
    to[i] = from != nullptr ? from[i] : UNUSED_DISTANCE;
}

template <class T>
bool put(FILE* f, const T& v) {
  return fwrite(&v, sizeof(T), 1, f) == 1;
}

template <class T>
bool get(FILE* f, T& v) {
  return fread(&v, sizeof(T), 1, f) == 1;
}

}  // namespace

hash_object::hash_object()
    : data(nullptr), data_len(0), precomp_dists(nullptr), colors(0) {
  precomp_dists = new_table(ref_count());
}

hash_object::hash_object(const hash_object& src)
    : data(src.data),
      data_len(src.data_len),
      precomp_dists(nullptr),
      colors(src.colors),
      table_len(src.table_len) {
  long n = src.table_count();
  precomp_dists = new_table(n);
  copy_table(precomp_dists, src.precomp_dists, n);
}

hash_object::hash_object(void* d, long d_len, long dists_cnt)
    : data(d), data_len(d_len), precomp_dists(nullptr), colors(0) {
  // With no distances the object gets no table, and add_precomp_dist then fails with heOUTOFSPACE.
  if (dists_cnt > 0) {
    precomp_dists = new_table(dists_cnt);
    table_len = dists_cnt;
  }
}

long hash_object::table_count() const {
  return table_len >= 0 ? table_len : ref_count();
}

hash_object::~hash_object() {
  free(precomp_dists);
  precomp_dists = nullptr;
}

hash_object& hash_object::operator=(hash_object& right) {
  if (this == &right) return *this;
  data = right.data;
  data_len = right.data_len;
  colors = right.colors;
  // This object keeps its own table and size, so a table in right must hold at least table_count()
  // entries.
  if (precomp_dists != nullptr)
    copy_table(precomp_dists, right.precomp_dists, table_count());
  return *this;
}

rc_t hash_object::set_data(void* d, long d_len) {
  data = d;
  data_len = d_len;
  return heOK;
}

rc_t hash_object::copy_data() {
  // The length may carry the colouring bit, which must be masked off before it serves as a byte
  // count; data_len itself keeps it.
  long len = CLEAR_COLORING_BIT(data_len);
  if (len < 0 || (len > 0 && data == nullptr)) return heOUTOFSPACE;
  void* copy = malloc(len > 0 ? len : 1);
  if (copy == nullptr) return heOUTOFSPACE;
  if (len > 0) memcpy(copy, data, len);
  // The previous pointer is dropped without being freed, since it may belong to someone else; the
  // caller must see that the new buffer is freed.
  data = copy;
  return heOK;
}

// obj_id indexes the table unchecked, so it must be from 0 to one below the table's size.
rc_t hash_object::add_precomp_dist(long obj_id, T_DISTANCE dist) {
  if (precomp_dists == nullptr) return heOUTOFSPACE;
  precomp_dists[obj_id] = dist;
  return heOK;
}

void hash_object::reset_precomp_dists() { reset_precomp_dists(ref_count()); }

void hash_object::reset_precomp_dists(long n) {
  HASSERT(precomp_dists != nullptr, "precomp_dists!=__null");
  copy_table(precomp_dists, nullptr, n);
}

void hash_object::print_precomp_dists(FILE* f, const char* prefix,
                                      const char* postfix) {
  if (precomp_dists == nullptr) return;
  print_precomp_dists(f, prefix, postfix, ref_count());
}

void hash_object::print_precomp_dists(FILE* f, const char* prefix,
                                      const char* postfix, long n) {
  if (precomp_dists == nullptr) return;
  if (f == nullptr) f = stdout;
  for (long i = 0; i < n; i++) {
    if (precomp_dists[i] == UNUSED_DISTANCE) continue;
    fprintf(f, "%sPivot: %d Dist: %f%s", prefix ? prefix : "", (int)i,
            (double)precomp_dists[i], postfix ? postfix : "");
  }
}

void hash_object::set_color(int level) {
  // The cast turns a negative level into a huge value, so one comparison rejects both ends of the
  // range.
  HASSERT((unsigned)level < sizeof(T_COLORS) * 8,
          "(unsigned)level < sizeof(T_COLORS) * 8");
  colors = SET_COLOR(colors, level);
}

void hash_object::unset_color(int level) {
  HASSERT((unsigned)level < sizeof(T_COLORS) * 8,
          "(unsigned)level < sizeof(T_COLORS) * 8");
  colors = CLEAR_COLOR(colors, level);
}

rc_t hash_object::save(FILE* f, int save_data) {
  return save(f, save_data, ref_count());
}

rc_t hash_object::save(FILE* f, int save_data, long n) {
  // Four bytes per distance plus 24 for the two lengths and the colours, each eight bytes. With n
  // = 2 and 10 data bytes the length is 32 + 10 = 42.
  int64_t len = 4 * (n + 6) + (save_data ? data_len : 0);
  // Checked before the first write, so that this failure leaves no partial record in the file.
  if (save_data && data_len > 0 && data == nullptr) return heFILEERROR;
  bool ok = put(f, len) && put(f, (int64_t)data_len);
  for (long i = 0; ok && i < n; i++)
    ok = put(f, precomp_dists ? precomp_dists[i] : UNUSED_DISTANCE);
  ok = ok && put(f, (uint64_t)colors);
  if (ok && save_data && data_len > 0)
    ok = fwrite(data, 1, data_len, f) == (size_t)data_len;
  return ok ? heOK : heFILEERROR;
}

rc_t hash_object::load(FILE* f, bool carries_data) {
  return load(f, carries_data, ref_count());
}

rc_t hash_object::load(FILE* f, bool carries_data, long n) {
  int64_t len = 4 * (n + 6);
  int64_t saved_len, stored_len;
  if (!get(f, saved_len) || !get(f, stored_len)) return heFILEERROR;
  data_len = stored_len;
  // Entries are read into the object's table; one without a table (a
  // contract breach) still consumes them so that the stream stays in step.
  std::vector<T_DISTANCE> spare;
  T_DISTANCE* dists = precomp_dists;
  if (dists == nullptr) {
    spare.resize(n > 0 ? n : 1);
    dists = spare.data();
  }
  if (n > 0 && fread(dists, sizeof(T_DISTANCE), n, f) != (size_t)n)
    return heFILEERROR;

  // Unsigned arithmetic: a damaged record may hold any two lengths, and
  // their difference must not overflow.
  bool has_colors =
      saved_len == len ||
      (uint64_t)saved_len - (uint64_t)CLEAR_COLORING_BIT(data_len) ==
          (uint64_t)len;
  // Eight data bytes fill exactly the room of absent colours, so the lengths alone cannot decide.
  // With n = 2, a record without colours has 24 + 8 = 32 bytes, the same as one with colours and
  // no data; carries_data settles it.
  if (carries_data && saved_len == len && CLEAR_COLORING_BIT(data_len) == 8)
    has_colors = false;
  if (has_colors) {
    uint64_t c;
    if (!get(f, c)) return heFILEERROR;
    colors = c;
  } else {
    // Without a colour field, the colouring bit of the stored length stands for all colours or
    // none, so it is read here before being cleared below.
    colors = IS_SET_COLORING_BIT(data_len) ? ~(T_COLORS)0 : 0;
    len -= 8;
  }
  data_len = CLEAR_COLORING_BIT(data_len);

  data = nullptr;
  // len now covers everything but the data, so equality means that none was stored: data stays
  // null while data_len keeps the recorded length.
  if (saved_len != len) {
    // A damaged record may claim any length: never allocate more than the
    // file still holds.
    if (data_len < 0 || !stream_can_hold(f, data_len, 1)) return heFILEERROR;
    void* buf = malloc(data_len > 0 ? data_len : 1);
    if (buf == nullptr) return heFILEERROR;
    if (fread(buf, 1, data_len, f) != (size_t)data_len) {
      free(buf);
      return heFILEERROR;
    }
    data = buf;
  }
  return heOK;
}
