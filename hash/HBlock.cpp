// Blocks: sort-ordered insertion and deletion, the filtered search, the
// balancing split into a new page, dumps and the block record.
#include "HBlock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "HGlobal.h"
#include "HHashAbs.h"
#include "HQObject.h"
#include "HStream.h"

namespace {

// The free-space figure of a page filled to its last byte: the figure keeps
// 16 bytes in reserve that such a page no longer has.
const int64_t kLeastFreeSpace = -16;

// The header's sort distance; -1 when it is unknown.
T_DISTANCE sort_dist(hash_object& o, long sort_obj_id, hash_counters& c) {
  T_DISTANCE d;
  o.get_precomp_dist(sort_obj_id, d, c);
  return d;
}

// A pivot from `from` on known to both the query and the stored object
// proves the object farther than r from the query, rounding included.
bool pivot_rejects_from(hash_query_object* q, hash_object& o, long from,
                        long dist_cnt, T_DISTANCE r, const dist_tolerance& tol,
                        hash_counters& c) {
  for (long i = from; i < dist_cnt; i++) {
    T_DISTANCE tq, to;
    if (q->get_precomp_dist(i, tq, c) != heOK) continue;
    if (o.get_precomp_dist(i, to, c) != heOK) continue;
    if (tol.apart(tq, to, r)) return true;
  }
  return false;
}

// The pivots a block's search gathers into a table on the stack.
const long kMaxFilterPivots = 256;

long count_colored(const std::vector<T_COLORS>& cols) {
  return (long)std::count_if(cols.begin(), cols.end(),
                             [](T_COLORS c) { return c != 0; });
}

const char kNoRoomMessage[] =
    "Split of block failed: Cannot accomodate a new object into a block - "
    "the size of block is unsufficient.\n";

// A range query of the range join: within the operation when the index
// offers it, else as an operation of the index's own.
rc_t range_in(const hash_ctx& c, hash_range_query_object* q, shpid_t page,
              long pos) {
  if (c.range != nullptr) return c.range(c, q, page, pos);
  return c.index->search_range(q, 0, page, pos);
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

hash_block::hash_block() : fyzPageID(0), freeSpace(0) {}

hash_block::~hash_block() { drop_view(); }

// ------------------------------------------------------------ rows

void hash_block::set_capacity(long n) {
  std::vector<T_DISTANCE> t((size_t)(n * stride));
  const long rows = count();
  if (cap > 0)
    for (long j = 0; j < stride; j++)
      std::copy_n(&tabs[(size_t)(j * cap)], rows, &t[(size_t)(j * n)]);
  tabs.swap(t);
  cap = n;
}

void hash_block::make_room(long n) {
  if (n > cap) set_capacity(std::max(n, cap + cap / 2 + 4));
}

void hash_block::open_row(long pos) {
  const long n = count();
  make_room(n + 1);
  for (long j = 0; j < stride; j++) {
    T_DISTANCE* c = &tabs[(size_t)(j * cap)];
    std::copy_backward(c + pos, c + n, c + n + 1);
  }
}

void hash_block::copy_row(long i, T_DISTANCE* out) const {
  for (long j = 0; j < stride; j++) out[j] = tabs[(size_t)(j * cap + i)];
}

void hash_block::insert_row(long pos, const hash_object& obj, long n) {
  drop_view();
  if (lens.empty()) {
    stride = n > 0 ? n : 1;
    tabs.clear();
    cap = 0;
  }
  open_row(pos);
  // Only the index's entries are copied, as the header copy always did.
  for (long j = 0; j < stride; j++)
    tabs[(size_t)(j * cap + pos)] = obj.precomp_dists != nullptr && j < n
                                        ? obj.precomp_dists[j]
                                        : UNUSED_DISTANCE;
  lens.insert(lens.begin() + pos, obj.data_len);
  cols.insert(cols.begin() + pos, obj.colors);
  colored += obj.colors != 0;
}

void hash_block::erase_row(long pos) {
  drop_view();
  const long n = count();
  for (long j = 0; j < stride; j++) {
    T_DISTANCE* c = &tabs[(size_t)(j * cap)];
    std::copy(c + pos + 1, c + n, c + pos);
  }
  lens.erase(lens.begin() + pos);
  colored -= cols[(size_t)pos] != 0;
  cols.erase(cols.begin() + pos);
}

void hash_block::move_row(long pos, hash_block& to, bool to_front) {
  drop_view();
  to.drop_view();
  if (to.lens.empty()) {
    to.stride = stride;
    to.tabs.clear();
    to.cap = 0;
  }
  HASSERT(to.stride == stride, "to.stride == stride");
  long at = to_front ? 0 : to.count();
  to.open_row(at);
  for (long j = 0; j < stride; j++)
    to.tabs[(size_t)(j * to.cap + at)] = tabs[(size_t)(j * cap + pos)];
  to.lens.insert(to.lens.begin() + at, lens[(size_t)pos]);
  to.cols.insert(to.cols.begin() + at, cols[(size_t)pos]);
  to.colored += cols[(size_t)pos] != 0;
  erase_row(pos);
}

long hash_block::position_of_header(const hash_object* obj) const {
  // The header's node's index in the view's array, checked.
  if (view_ready.load(std::memory_order_acquire) == nullptr ||
      view_nodes.empty())
    return -1;
  const char* base = (const char*)&view_nodes[0].m_entry;
  const char* at = (const char*)obj;
  size_t step = sizeof(view_nodes[0]);
  if (at < base || at >= base + step * view_nodes.size()) return -1;
  size_t i = (size_t)(at - base) / step;
  return &view_nodes[i].m_entry == obj ? (long)i : -1;
}

namespace {
// Guards the building of block views; a view is built once per change of
// its block, so one lock for all of them costs nothing that shows.
std::mutex view_building;
}  // namespace

list_of_objects& hash_block::nodes() {
  if (list_of_objects* ready = view_ready.load(std::memory_order_acquire))
    return *ready;
  std::lock_guard<std::mutex> hold(view_building);
  if (view == nullptr) {
    view.reset(new list_of_objects);
    // The nodes are made without a table (and so without asking orvix for
    // its count): each borrows its row of the view's tables.
    view_nodes.clear();
    view_nodes.reserve((size_t)count());
    for (long i = 0; i < count(); i++)
      view_nodes.emplace_back(std::in_place, nullptr, 0L, 0L);
    view_tabs.resize((size_t)(count() * stride));
    for (long i = 0; i < count(); i++) {
      hash_list1_node<hash_object>* n = &view_nodes[(size_t)i];
      hash_object& h = n->m_entry;
      h.precomp_dists = &view_tabs[(size_t)(i * stride)];
      h.table_len = stride;
      copy_row(i, h.precomp_dists);
      h.data = nullptr;
      h.data_len = lens[(size_t)i];
      h.colors = cols[(size_t)i];
      view->AppendNode(n);
    }
  }
  view_ready.store(view.get(), std::memory_order_release);
  return *view;
}

void hash_block::drop_view() {
  if (view == nullptr) return;
  // Only a change drops a view, and nothing reads the block meanwhile.
  view_ready.store(nullptr, std::memory_order_relaxed);
  // The tables are the view's and the nodes the array's: neither the nodes
  // nor the list may free them.
  for (hash_list1_node<hash_object>& n : view_nodes)
    n.m_entry.precomp_dists = nullptr;
  view->ForgetAll();
  view.reset();
  view_nodes.clear();
  view_tabs.clear();
}

// ------------------------------------------------------------ the page

void hash_block::alloc_page() {
  bool got = try_alloc_page();
  HASSERT(got, "pg != __null");
}

bool hash_block::try_alloc_page() {
  hash_frame f;
  return try_alloc_page(f.ctx);
}

bool hash_block::try_alloc_page(const hash_ctx& c) {
  hash_file* db = c.db;
  page_descr* pg = db->allocPage(&freeSpace);
  if (pg == nullptr) return false;
  fyzPageID = pg->pageNo;
  db->setDirty(pg, true);
  db->unpinPage(pg);
  return true;
}

rc_t hash_block::free_page() {
  hash_frame f;
  return free_page(f.ctx);
}

rc_t hash_block::free_page(const hash_ctx& c) {
  hash_file* db = c.db;
  page_descr* pg = db->pinPage(fyzPageID);
  if (pg == nullptr) return heFILEERROR;
  rc_t rc = db->freePage(pg);
  // A page the free list refused is still pinned and still the block's.
  if (rc != RCOK) db->unpinPage(pg);
  return rc;
}

hash_block::page_descr* hash_block::load_page() {
  return index_join_load_page(orvix);
}

void hash_block::unload_page(page_descr* pg) {
  index_join_unload_page(orvix, pg);
}

int hash_block::reserve_page_in_cache() {
  return index_join_reserve_page_in_cache(orvix);
}

rc_t hash_block::load_object_data(page_descr* pg, hash_object* obj,
                                  long obj_id) {
  return load_object_data_from_index(pg, obj, obj_id, orvix);
}

int hash_block::index_join_reserve_page_in_cache(hash_hash_abs* idx) {
  return idx->get_db()->reservePage(fyzPageID);
}

hash_block::page_descr* hash_block::index_join_load_page(hash_hash_abs* idx) {
  return idx->get_db()->pinPage(fyzPageID);
}

void hash_block::index_join_unload_page(hash_hash_abs* idx, page_descr* pg) {
  idx->get_db()->unpinPage(pg);
}

rc_t hash_block::load_object_data_from_index(page_descr* pg, hash_object* obj,
                                             long pos, hash_hash_abs* idx) {
  if (pg == nullptr) return heNOBUFFERS;
  if (pos == -1) {
    pos = position_of_header(obj);
    if (pos < 0) return heNOTFOUND;
  }
  return idx->get_db()->get_object(pg, (int)pos, *obj);
}

// ------------------------------------------------------------ insert, delete

// The first row whose sort distance is not below d: where an object at d
// goes (ahead of the equal ones).
static long first_not_below(const hash_block& b, long sort_obj_id,
                            T_DISTANCE d) {
  long lo = 0, hi = b.count();
  while (lo < hi) {
    long mid = lo + (hi - lo) / 2;
    if (b.key_at(mid, sort_obj_id) < d)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

rc_t hash_block::insert_object(hash_object* new_obj, long sort_obj_id) {
  hash_frame f;
  return insert_object(new_obj, sort_obj_id, f.ctx);
}

rc_t hash_block::insert_object(hash_object* new_obj, long sort_obj_id,
                               const hash_ctx& c) {
  hash_file* db = c.db;
  T_DISTANCE new_dist = sort_dist(*new_obj, sort_obj_id, *c.counters);
  long obj_id = first_not_below(*this, sort_obj_id, new_dist);
  rc_t rc = db->insert_object(fyzPageID, new_obj,
                              obj_id == count() ? -1 : obj_id, &freeSpace);
  if (rc != heOK) return rc;
  insert_row(obj_id, *new_obj, c.pivots);
  return heOK;
}

rc_t hash_block::delete_object(hash_object* obj, long sort_obj_id,
                               bool same_bytes) {
  hash_frame f;
  return delete_object(obj, sort_obj_id, same_bytes, f.ctx);
}

rc_t hash_block::delete_object(hash_object* obj, long sort_obj_id,
                               bool same_bytes, const hash_ctx& c) {
  if (empty()) return heNOTFOUND;
  hash_file* db = c.db;
  T_DISTANCE del_dist = sort_dist(*obj, sort_obj_id, *c.counters);

  page_descr* pg = nullptr;
  rc_t rc = heNOTFOUND;
  for (long obj_id = first_not_below(*this, sort_obj_id, del_dist);
       obj_id < count() && key_at(obj_id, sort_obj_id) == del_dist; obj_id++) {
    if (pg == nullptr) {
      pg = load_page(c);
      if (pg == nullptr) return heFILEERROR;
    }
    P_VOID data;
    long data_len;
    if (db->get_object(pg, (int)obj_id, data, data_len) != heOK) {
      rc = heFILEERROR;
      break;
    }
    if (c.uncounted(obj->get_data(), obj->get_data_len(), data, data_len,
                    UNUSED_DISTANCE) != 0)
      continue;
    if (same_bytes &&
        (data_len != obj->get_data_len() ||
         memcmp(data, obj->get_data(), (size_t)data_len) != 0))
      continue;
    if (db->delete_object(fyzPageID, (int)obj_id, &freeSpace) != heOK) {
      rc = heFILEERROR;
      break;
    }
    erase_row(obj_id);
    rc = heOK;
    break;
  }
  if (pg != nullptr) unload_page(c, pg);
  return rc;
}

// ------------------------------------------------------------ search

rc_t hash_block::search(hash_query_object* qobj, long sort_obj_id,
                        shpid_t curPage, long curObj) {
  hash_frame f;
  return search(qobj, sort_obj_id, curPage, curObj,
                dist_tolerance::for_search(qobj, orvix, f.metric), f.ctx);
}

rc_t hash_block::search(hash_query_object* qobj, long sort_obj_id,
                        shpid_t curPage, long curObj,
                        const dist_tolerance& tol) {
  hash_frame f;
  return search(qobj, sort_obj_id, curPage, curObj, tol, f.ctx);
}

rc_t hash_block::search_outward(hash_query_object* qobj, long sort_obj_id,
                                const dist_tolerance& tol) {
  hash_frame f;
  return search_outward(qobj, sort_obj_id, tol, f.ctx);
}

namespace {

// The set bits of x (the builtin calls a library routine on processors
// without a popcount instruction).
inline int bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return (int)((x * 0x0101010101010101ull) >> 56);
}

// Rows a scan filters together: enough that a pivot's test runs as a loop
// over a column, few enough that a k-NN radius shrinking on the way still
// prunes the rows after them.
const long kRunRows = 64;
// Rows left after which a run's filter tests row by row.
const int kFewRows = 4;

// One search's pass over a block's rows. The query's known pivot distances
// are gathered once for the whole block. Rows are taken in runs: a run's
// uncoloured rows are filtered by their sort distance, then by one pivot
// after another, each test a loop over that pivot's column and the
// survivors; the rows left are measured in order. The page is pinned at the
// first object measured and unpinned at the end. Reads of precomputed
// distances are counted as the per-entry accessor counts them (query side,
// then object side when known, up to the pivot that rejects), once, at the
// end.
//
// A k-NN radius may shrink while a run is measured: a survivor filtered at
// a larger radius is tested again before it is measured, so that exactly
// the rows a row-at-a-time walk would measure are measured, in its order.
class block_scan {
 public:
  // What became of a row.
  enum verdict {
    passed,      // skipped (coloured, filtered) or measured
    above,       // its sort distance proves it beyond the radius, from above
    below,       // the same from below
    failed,      // the page could not be pinned or the object read: see rc
    measure_it,  // (within the scan) not excluded by its known distances
  };

  block_scan(hash_block& b, hash_query_object* q, long sort_obj_id,
             const dist_tolerance& tol, const hash_ctx& c)
      : b_(b),
        q_(q),
        sort_(sort_obj_id),
        tol_(tol),
        c_(c),
        db_(c.db),
        metric_(*c.metric),
        counters_(*c.counters),
        h_(nullptr, 0, 0) {
    qdist_ = sort_dist(*q, sort_obj_id, counters_);
    r_ = q->get_radius();
    dist_cnt_ = c.pivots;
    sort_col_ = b.column(sort_obj_id);
    tol_k_ = tol.coefficient();
    tol_c_ = tol.constant();
    const T_DISTANCE* qt = q->precomp_dists;
    if (qt != nullptr)
      for (long i = 0; i < dist_cnt_ && np_ < kMaxFilterPivots; i++)
        if (qt[i] != UNUSED_DISTANCE) {
          cols_[np_] = b.column(i);
          qd_[np_++] = qt[i];
        }
    // More pivots than the table holds: the rest are still used, read
    // through the accessor.
    rest_from_ = dist_cnt_;
    if (np_ == kMaxFilterPivots)
      for (long i = 0, seen = 0; i < dist_cnt_; i++)
        if (qt[i] != UNUSED_DISTANCE && ++seen == kMaxFilterPivots) {
          rest_from_ = i + 1;
          break;
        }
  }
  ~block_scan() {
    // The table is the scan's, the bytes the page's or the answer's.
    h_.precomp_dists = nullptr;
    h_.set_data(nullptr, 0);
    counters_.precompdists += reads_;
    if (pg_ != nullptr) db_->unpinPage(pg_);
  }
  block_scan(const block_scan&) = delete;
  block_scan& operator=(const block_scan&) = delete;

  T_DISTANCE qdist() const { return qdist_; }
  T_DISTANCE radius() const { return r_; }
  bool measured() const { return measured_; }
  rc_t rc() const { return rc_; }

  // The bound the row's known distances put on its distance to the query:
  // the largest |d(q,p) - d(o,p)| over the pivots known to both and the
  // sort object (no rounding margin: only an order is built from it).
  T_DISTANCE lower_bound(long obj_id) const {
    T_DISTANCE lb = 0, odist = sort_col_[obj_id];
    if (odist != UNUSED_DISTANCE)
      lb = odist > qdist_ ? odist - qdist_ : qdist_ - odist;
    for (long j = 0; j < np_; j++) {
      T_DISTANCE to = cols_[j][obj_id];
      if (to == UNUSED_DISTANCE) continue;
      T_DISTANCE gap = to > qd_[j] ? to - qd_[j] : qd_[j] - to;
      if (gap > lb) lb = gap;
    }
    return lb;
  }

  // The row at the current radius, one row at a time.
  verdict visit(long obj_id) {
    if (b_.colors_at(obj_id) != 0) return passed;
    verdict v = test(obj_id);
    return v == measure_it ? measure(obj_id) : v;
  }

  // The rows first, first + step, ... (step 1 or -1, `count` of them), as
  // a walk visiting each in turn that ends at the first row proved beyond
  // the radius in its direction (above going up, below going down): that
  // verdict is returned then, failed when a row failed, else passed.
  verdict visit_run(long first, long step, long count) {
    const verdict stop = step > 0 ? above : below;
    for (long done = 0; done < count; done += kRunRows) {
      const long len = std::min(kRunRows, count - done);
      // The run as the rows [lo, lo + len), bit t for row lo + t.
      const long lo = step > 0 ? first + done : first - done - len + 1;
      uint64_t alive = len == 64 ? ~0ull : (1ull << len) - 1;
      // Copies (coloured rows) are skipped; most blocks have none.
      if (b_.colored_count() != 0)
        for (long t = 0; t < len; t++)
          if (b_.colors_at(lo + t) != 0) alive &= ~(1ull << t);
      if (alive == 0) continue;
      // The run's last row in walking order proved beyond the radius in the
      // walk's direction proves every row after it: the walk ends with
      // this run.
      T_DISTANCE last = sort_col_[step > 0 ? lo + 63 - __builtin_clzll(alive)
                                           : lo + __builtin_ctzll(alive)];
      bool ends = step > 0 ? tol_.beyond(last, qdist_, r_)
                           : tol_.beyond(qdist_, last, r_);
      const T_DISTANCE r0 = r_;
      alive = filter(lo, len, alive);
      while (alive != 0) {
        int t = step > 0 ? __builtin_ctzll(alive) : 63 - __builtin_clzll(alive);
        alive &= ~(1ull << t);
        long i = lo + t;
        verdict v = measure_it;
        // Filtered at a radius that has shrunk since: tested again.
        if (r_ < r0) v = test(i);
        if (v == measure_it) v = measure(i);
        if (v == failed || v == stop) return v;
      }
      if (ends) return stop;
    }
    return passed;
  }

 private:
  // The verdict a row's known distances give at the current radius, with
  // measure_it for a row they do not exclude.
  [[gnu::always_inline]] verdict test(long obj_id) {
    T_DISTANCE odist = sort_col_[obj_id];
    if (odist != UNUSED_DISTANCE) reads_++;
    // The margin grows with odist, so along the rows the first one proved
    // beyond the radius from above proves all those after it, and the
    // first one proved from below all those before it.
    if (tol_.beyond(odist, qdist_, r_)) return above;
    if (tol_.beyond(qdist_, odist, r_)) return below;
    for (long j = 0; j < np_; j++) {
      T_DISTANCE to = cols_[j][obj_id];
      reads_++;
      if (to == UNUSED_DISTANCE) continue;
      reads_++;
      if (tol_.apart(qd_[j], to, r_)) return passed;
    }
    return measure_it;
  }

  // Of the rows [lo, lo + len) whose bits are set in `alive`, those that
  // the sort distance and the pivots do not exclude. Each test runs over a
  // column (rejected(): four rows at a time); once a few rows are left,
  // each is tested on its own pivot by pivot, as test() would.
  uint64_t filter(long lo, long len, uint64_t alive) {
    uint64_t known;
    uint64_t rej = rejected(sort_col_ + lo, len, qdist_, known);
    reads_ += (unsigned long long)bit_count(alive & known);
    // The sort distance is compared as test() compares it: an unknown one
    // (UNUSED_DISTANCE) is a value like any other there.
    alive &= ~rej;
    long j = 0;
    for (; j < np_ && bit_count(alive) > kFewRows; j++) {
      rej = rejected(cols_[j] + lo, len, qd_[j], known);
      reads_ +=
          (unsigned long long)(bit_count(alive) + bit_count(alive & known));
      alive &= ~(rej & known);
    }
    if (j == np_) return alive;
    // The few left: pivot after pivot, each row up to its rejecting one.
    for (uint64_t left = alive; left != 0; left &= left - 1) {
      int t = __builtin_ctzll(left);
      for (long k = j; k < np_; k++) {
        T_DISTANCE to = cols_[k][lo + t];
        reads_++;
        if (to == UNUSED_DISTANCE) continue;
        reads_++;
        if (tol_.apart(qd_[k], to, r_)) {
          alive &= ~(1ull << t);
          break;
        }
      }
    }
    return alive;
  }

  // Bit t set when col[t] (t < len) and q prove their objects farther apart
  // than the radius; `known` gets the bits of the entries other than
  // UNUSED_DISTANCE. The same decision as tol_.apart, term by term.
  uint64_t rejected(const T_DISTANCE* col, long len, T_DISTANCE q,
                    uint64_t& known) const {
    uint64_t rej = 0, unk = 0;
    long t = 0;
#ifdef __SSE2__
    const __m128 qv = _mm_set1_ps(q), rv = _mm_set1_ps(r_);
    const __m128 kv = _mm_set1_ps(tol_k_), cv = _mm_set1_ps(tol_c_);
    const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 unused = _mm_set1_ps(UNUSED_DISTANCE);
    for (; t + 4 <= len; t += 4) {
      __m128 o = _mm_loadu_ps(col + t);
      __m128 gap = _mm_and_ps(_mm_sub_ps(qv, o), absmask);
      __m128 sl =
          tol_k_ == 0
              ? cv
              : _mm_add_ps(_mm_mul_ps(kv, _mm_add_ps(_mm_add_ps(qv, o), rv)),
                           cv);
      __m128 r = _mm_and_ps(_mm_cmpgt_ps(gap, rv),
                            _mm_cmpgt_ps(gap, _mm_add_ps(rv, sl)));
      rej |= (uint64_t)_mm_movemask_ps(r) << t;
      unk |= (uint64_t)_mm_movemask_ps(_mm_cmpeq_ps(o, unused)) << t;
    }
#endif
    for (; t < len; t++) {
      rej |= (uint64_t)tol_.apart(q, col[t], r_) << t;
      unk |= (uint64_t)(col[t] == UNUSED_DISTANCE) << t;
    }
    const uint64_t all = len == 64 ? ~0ull : (1ull << len) - 1;
    known = ~unk & all;
    return rej;
  }

  // Measures a row its known distances do not exclude (the pivots past the
  // table's aside).
  verdict measure(long obj_id) {
    h_.colors = 0;
    if (rest_from_ < dist_cnt_) {
      take_row(obj_id);
      if (pivot_rejects_from(q_, h_, rest_from_, dist_cnt_, r_, tol_,
                             counters_))
        return passed;
    }

    // Without its bytes the object cannot be measured: the block's search
    // ends rather than compute a distance from whatever the header holds.
    if (pg_ == nullptr) {
      pg_ = c_.pin(db_, b_.get_fyzPageID());
      if (pg_ == nullptr) {
        rc_ = heFILEERROR;
        return failed;
      }
    }
    if (db_->get_object(pg_, (int)obj_id, h_) != heOK) {
      rc_ = heFILEERROR;
      return failed;
    }
    T_DISTANCE tdist =
        metric_.distance(metric_.param, q_->get_data(), q_->get_data_len(),
                         h_.get_data(), h_.get_data_len(), r_);
    counters_.compdists++;
    measured_ = true;
    if (tdist <= r_) {
      // Only an answer needs the row's table (its columns are apart).
      take_row(obj_id);
      rc_ = h_.copy_data();
      // The answer takes over the copy (and may free it at once).
      if (rc_ == heOK) q_->add_to_answer(&h_, tdist);
      r_ = q_->get_radius();
      if (rc_ != heOK) return failed;
    }
    h_.set_data(nullptr, 0);
    return passed;
  }

  void take_row(long obj_id) {
    if (row_.empty()) {
      row_.resize((size_t)b_.table_size());
      h_.precomp_dists = row_.data();
    }
    b_.copy_row(obj_id, row_.data());
  }

  hash_block& b_;
  hash_query_object* q_;
  long sort_;
  const dist_tolerance& tol_;
  const hash_ctx& c_;
  hash_file* db_;
  const hash_metric& metric_;
  hash_counters& counters_;
  T_DISTANCE qdist_, r_;
  long dist_cnt_;
  const T_DISTANCE* sort_col_;
  const T_DISTANCE* cols_[kMaxFilterPivots];
  T_DISTANCE qd_[kMaxFilterPivots];
  long np_ = 0;
  long rest_from_;
  T_DISTANCE tol_k_, tol_c_;
  unsigned long long reads_ = 0;
  hash_block::page_descr* pg_ = nullptr;
  rc_t rc_ = heOK;
  bool measured_ = false;
  // The object handed to the answer: a copy of the row's table (copied
  // again by the answer) and a copy of the bytes.
  std::vector<T_DISTANCE> row_;
  hash_object h_;
};

rc_t scan_result(const block_scan& s) {
  if (s.rc() != heOK) return s.rc();
  return s.measured() ? heOK : heNOTACCESSED;
}

// The first row whose sort distance does not prove it more than r below
// the query's sort distance qd.
long first_not_proved_below(const hash_block& b, long sort_obj_id,
                            T_DISTANCE qd, T_DISTANCE r,
                            const dist_tolerance& tol) {
  const T_DISTANCE* c = b.column(sort_obj_id);
  return std::partition_point(
             c, c + b.count(),
             [&](T_DISTANCE o) { return tol.beyond(qd, o, r); }) -
         c;
}

// The first row from `from` on whose sort distance proves it more than r
// above qd.
long first_proved_above(const hash_block& b, long sort_obj_id, long from,
                        T_DISTANCE qd, T_DISTANCE r,
                        const dist_tolerance& tol) {
  const T_DISTANCE* c = b.column(sort_obj_id);
  return std::partition_point(
             c + from, c + b.count(),
             [&](T_DISTANCE o) { return !tol.beyond(o, qd, r); }) -
         c;
}

}  // namespace

rc_t hash_block::search(hash_query_object* qobj, long sort_obj_id,
                        shpid_t curPage, long curObj, const dist_tolerance& tol,
                        const hash_ctx& c) {
  if (curPage != (shpid_t)-1 && fyzPageID < curPage) return heNOTACCESSED;
  bool resumed = fyzPageID == curPage && curObj != -1;
  if (empty()) return heNOTACCESSED;
  block_scan scan(*this, qobj, sort_obj_id, tol, c);
  // Only the rows between the two ends the radius gives can be answers; the
  // rest are never touched.
  long from = first_not_proved_below(*this, sort_obj_id, scan.qdist(),
                                     scan.radius(), tol);
  if (resumed && curObj + 1 > from) from = curObj + 1;
  long to = from < count()
                ? first_proved_above(*this, sort_obj_id, from, scan.qdist(),
                                     scan.radius(), tol)
                : from;
  if (to > from) scan.visit_run(from, 1, to - from);
  return scan_result(scan);
}

rc_t hash_block::search_outward(hash_query_object* qobj, long sort_obj_id,
                                const dist_tolerance& tol, const hash_ctx& c) {
  if (empty()) return heNOTACCESSED;
  block_scan scan(*this, qobj, sort_obj_id, tol, c);
  T_DISTANCE qdist = scan.qdist();
  const long n = count();
  if (scan.radius() >= MAXIMUM_DISTANCE) {
    // A k-NN answer not yet full prunes nothing, so the rows are measured
    // in the order of the bound their pivots give, the likeliest answers
    // first, to bring the radius down at once.
    std::vector<std::pair<T_DISTANCE, long>> order;
    order.reserve((size_t)n);
    for (long i = 0; i < n; i++)
      if (colors_at(i) == 0) order.emplace_back(scan.lower_bound(i), i);
    std::sort(order.begin(), order.end());
    for (const auto& o : order)
      if (scan.visit(o.second) == block_scan::failed) break;
    return scan_result(scan);
  }
  // From the rows nearest the query's sort distance outward: up to the
  // first row proved beyond the radius from above, then down to the first
  // proved from below. (Alternating between the sides row by row costs a
  // branch that no predictor guesses, more than it saves.)
  long start = first_not_below(*this, sort_obj_id, qdist);
  long to =
      first_proved_above(*this, sort_obj_id, start, qdist, scan.radius(), tol);
  if (to > start && scan.visit_run(start, 1, to - start) == block_scan::failed)
    return scan_result(scan);
  long from =
      first_not_proved_below(*this, sort_obj_id, qdist, scan.radius(), tol);
  if (from < start) scan.visit_run(start - 1, -1, start - from);
  return scan_result(scan);
}

// ------------------------------------------------------------ split

void hash_block::report_no_room_message() { fprintf(stderr, "%s", kNoRoomMessage); }

rc_t hash_block::split_block(long sort_obj_id, T_DISTANCE new_dist,
                             hash_object* new_obj,
                             hash_list1_node<hash_block>** new_block,
                             bool report_no_room) {
  hash_frame f;
  return split_block(sort_obj_id, new_dist, new_obj, new_block, report_no_room,
                     f.ctx);
}

rc_t hash_block::split_block(long sort_obj_id, T_DISTANCE new_dist,
                             hash_object* new_obj,
                             hash_list1_node<hash_block>** new_block,
                             bool report_no_room, const hash_ctx& c) {
  HASSERT(new_obj != nullptr, "new_obj != __null");
  hash_file* db = c.db;
  long new_len = new_obj->get_data_len();

  // Where the new object belongs: n_obj headers are nearer than it.
  long n_obj = first_not_below(*this, sort_obj_id, new_dist);

  hash_list1_node<hash_block>* temp_blk = new hash_list1_node<hash_block>;
  hash_block& nb = temp_blk->m_entry;
  if (!nb.try_alloc_page(c)) {  // nothing has changed yet
    delete temp_blk;
    return heFILEERROR;
  }
  auto give_up = [&](page_descr* old_page, rc_t rc) {
    if (old_page != nullptr) unload_page(c, old_page);
    nb.free_page(c);
    delete temp_blk;
    return rc;
  };
  if (new_len > nb.freeSpace) {
    give_up(nullptr, heOUTOFSPACE);
    if (report_no_room && !c.owned) report_no_room_message();
    return heOUTOFSPACE;
  }

  page_descr* old_page = load_page(c);
  if (old_page == nullptr) return give_up(nullptr, heFILEERROR);
  // Once bytes start moving a failure is fatal, so a page that disagrees
  // with the list is refused while nothing has changed yet.
  long obj_cnt = count();
  if (db->check_page(old_page) != heOK ||
      db->get_count_of_objects(old_page) != obj_cnt)
    return give_up(old_page, heFILEERROR);

  // Balancing: walk down from the last object, handing objects (and the new
  // one when its turn comes) to the new page until the old page, counted
  // with the new object in it, has at least as much raw room as the new one.
  long old_fspace = freeSpace - new_len;
  long new_fspace = nb.freeSpace + 16;
  long obj = obj_cnt;
  bool new_obj_in_new_blk = false;
  while (obj > 0 && old_fspace < new_fspace) {
    if (obj == n_obj) {
      long tmp_size = new_len + 16;
      if (new_fspace - tmp_size < 0) {
        if (old_fspace >= 0) break;
        give_up(old_page, heOUTOFSPACE);
        if (report_no_room && !c.owned) report_no_room_message();
        return heOUTOFSPACE;
      }
      old_fspace += tmp_size;
      new_fspace -= tmp_size;
      new_obj_in_new_blk = true;
      if (old_fspace >= new_fspace) break;
    }
    long tmp_size = db->get_raw_size_of_object(old_page, (int)(obj - 1));
    if (new_fspace - tmp_size < 0) break;
    old_fspace += tmp_size;
    new_fspace -= tmp_size;
    obj--;
  }

  // Copying. From here on list and pages agree again only when every step
  // succeeds. A page operation that fails now leaves both pages half
  // rewritten, which no step can undo: the data file then refuses all
  // further work (gist_file::refuse_after_torn_change), so that the caller
  // gets the error, the disk keeps what it held, and the structure can only
  // be destroyed; nothing ends the process.
  auto torn = [&]() {
    db->refuse_after_torn_change(fyzPageID);
    unload_page(c, old_page);
    delete temp_blk;
    return heFILEERROR;
  };
  long objs_in_new = 0;
  bool new_obj_saved = false;
  for (long i = obj; i < obj_cnt; i++) {
    if (i == n_obj && new_obj_in_new_blk) {
      if (nb.insert_object_data(-1, new_obj->get_data(), new_len, c) != heOK)
        return torn();
      new_obj_saved = true;
      objs_in_new++;
    }
    P_VOID data;
    long data_len;
    if (db->get_object(old_page, (int)i, data, data_len) != heOK ||
        nb.insert_object_data(-1, data, data_len, c) != heOK)
      return torn();
    objs_in_new++;
  }
  for (long i = obj_cnt - 1; i >= obj; i--)
    if (db->delete_object(fyzPageID, (int)i, &freeSpace) != heOK)
      return torn();
  if (!new_obj_saved) {
    if (new_obj_in_new_blk) {
      if (nb.insert_object_data(-1, new_obj->get_data(), new_len, c) != heOK)
        return torn();
      objs_in_new++;
    } else if (insert_object_data((int)n_obj, new_obj->get_data(), new_len,
                                  c) != heOK) {
      return torn();
    }
  }
  db->setDirty(old_page, true);
  unload_page(c, old_page);

  // The rows get the new header at its place, then are cut where the pages
  // were.
  insert_row(n_obj, *new_obj, c.pivots);
  long keep = obj_cnt + 1 - objs_in_new;
  if (objs_in_new > 0) {
    const long moved = count() - keep;
    nb.stride = stride;
    nb.tabs.clear();
    nb.cap = 0;
    nb.set_capacity(moved);
    for (long j = 0; j < stride; j++)
      std::copy_n(&tabs[(size_t)(j * cap + keep)], moved,
                  &nb.tabs[(size_t)(j * nb.cap)]);
    nb.lens.assign(lens.begin() + keep, lens.end());
    nb.cols.assign(cols.begin() + keep, cols.end());
    lens.resize((size_t)keep);
    cols.resize((size_t)keep);
    colored = count_colored(cols);
    nb.colored = count_colored(nb.cols);
  }
  *new_block = temp_blk;
  return heOK;
}

// ------------------------------------------------------------ dump, moves

rc_t hash_block::dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                              const char* txt_post) {
  hash_frame fr;
  return dump_objects(f, delim, txt_pre, txt_post, fr.ctx);
}

rc_t hash_block::dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                              const char* txt_post, const hash_ctx& c) {
  if (empty()) return heBLOCKEMPTY;
  hash_file* db = c.db;
  const hash_metric& m = *c.metric;
  page_descr* pg = load_page(c);
  if (pg == nullptr) return heFILEERROR;
  rc_t rc = heOK;
  for (long i = 0; i < count(); i++) {
    P_VOID data;
    long data_len;
    if (db->get_object(pg, (int)i, data, data_len) != heOK) {
      rc = heFILEERROR;
      break;
    }
    if (m.print == nullptr) {
      rc = heERROR;
      continue;
    }
    m.print(m.param, data, data_len, f, delim, txt_pre, i,
            cols[(size_t)i] != 0 ? 1 : 0, txt_post);
  }
  unload_page(c, pg);
  return rc;
}

rc_t hash_block::insert_object_data(int pos, void* data, long data_len) {
  hash_frame f;
  return insert_object_data(pos, data, data_len, f.ctx);
}

rc_t hash_block::insert_object_data(int pos, void* data, long data_len,
                                    const hash_ctx& c) {
  return c.db->insert_object(fyzPageID, data, data_len, pos, &freeSpace);
}

rc_t hash_block::delete_object_data(int pos, P_VOID& data, long& data_len) {
  hash_frame f;
  return delete_object_data(pos, data, data_len, f.ctx);
}

rc_t hash_block::delete_object_data(int pos, P_VOID& data, long& data_len,
                                    const hash_ctx& c) {
  hash_file* db = c.db;
  page_descr* pg = load_page(c);
  if (pg == nullptr) return heFILEERROR;
  P_VOID bytes;
  long len;
  rc_t rc = db->get_object(pg, pos, bytes, len);
  if (rc != heOK) {
    unload_page(c, pg);
    return rc;
  }
  void* copy = malloc(len > 0 ? len : 1);
  if (copy == nullptr) {
    unload_page(c, pg);
    return heOUTOFSPACE;
  }
  memcpy(copy, bytes, len);
  rc = db->delete_object(fyzPageID, pos, &freeSpace);
  if (rc != heOK) {
    free(copy);
    unload_page(c, pg);
    return rc;
  }
  db->setDirty(pg, true);
  unload_page(c, pg);
  data = copy;
  data_len = len;
  return heOK;
}

long hash_block::get_number_of_duplicates() { return colored; }

// ------------------------------------------------------------ record

rc_t hash_block::save(FILE* f) {
  hash_frame fr;
  return save(f, fr.ctx);
}

rc_t hash_block::load(FILE* f) {
  hash_frame fr;
  return load(f, fr.ctx);
}

rc_t hash_block::save(FILE* f, const hash_ctx& c) {
  bool ok = put(f, (uint32_t)fyzPageID) && put(f, (int64_t)freeSpace) &&
            put(f, (int64_t)count());
  // Each row is written as the header record it always was.
  hash_object h(nullptr, 0, 0);
  std::vector<T_DISTANCE> table((size_t)stride);
  h.precomp_dists = table.data();
  for (long i = 0; ok && i < count(); i++) {
    copy_row(i, h.precomp_dists);
    h.data_len = lens[(size_t)i];
    h.colors = cols[(size_t)i];
    ok = h.save(f, 0, c.pivots) == heOK;
  }
  h.precomp_dists = nullptr;
  return ok ? heOK : heFILEERROR;
}

rc_t hash_block::load(FILE* f, const hash_ctx& c) {
  drop_view();
  tabs.clear();
  cap = 0;
  lens.clear();
  cols.clear();
  colored = 0;
  uint32_t page;
  int64_t free_space, count;
  if (!get(f, page) || !get(f, free_space) || !get(f, count))
    return heFILEERROR;
  // Every header record takes at least its two lengths and its distances
  // (the older form has no colour field): a count the file cannot hold is
  // refused before anything is made for it.
  if (!stream_can_hold(f, (long)count, 16 + 4 * c.pivots)) return heFILEERROR;
  // A page's free-space figure lies between -16 (a page filled to the last
  // byte keeps 16 in reserve) and the largest page size; anything else is
  // no figure this index wrote, and the room tests and reports would do
  // arithmetic on it.
  if (free_space < kLeastFreeSpace ||
      free_space > (int64_t)gist_file::maxPageSize)
    return heFILEERROR;
  fyzPageID = page;
  freeSpace = (long)free_space;
  long n = c.pivots;
  stride = n > 0 ? n : 1;
  set_capacity((long)count);
  lens.reserve((size_t)count);
  cols.reserve((size_t)count);
  // One header read at a time into one object, its table copied into the
  // rows.
  hash_object h(nullptr, 0, n > 0 ? n : 1);
  for (int64_t i = 0; i < count; i++) {
    // A block's headers never carry bytes (those live in the page); a record
    // that does is not one this index wrote.
    if (h.load(f, false, n) != heOK || h.data != nullptr) {
      free(h.data);
      h.data = nullptr;
      tabs.clear();
      cap = 0;
      lens.clear();
      cols.clear();
      colored = 0;
      return heFILEERROR;
    }
    for (long j = 0; j < stride; j++)
      tabs[(size_t)(j * cap + i)] = h.precomp_dists[j];
    lens.push_back(h.data_len);
    cols.push_back(h.colors);
    colored += h.colors != 0;
  }
  return heOK;
}

// ------------------------------------------------------------ range join

// One range query of radius mu per uncoloured object, restricted to the
// objects stored after it in (page, position) order, so that every pair of
// primary copies is reported once, the one stored first as obj1. A page that
// cannot be pinned, an object that cannot be read or a range query that
// fails ends the join with that code: the pairs still to come are unknown.
rc_t hash_block::simjoin_range(hash_join_query_object* qobj) {
  hash_frame f;
  return simjoin_range(qobj, f.ctx);
}

rc_t hash_block::simjoin_range(hash_join_query_object* qobj,
                               const hash_ctx& c) {
  hash_file* db = c.db;
  long refs = c.pivots;
  page_descr* pg = load_page(c);
  if (pg == nullptr) return heFILEERROR;
  hash_object* o1 = new hash_object(nullptr, 0, refs > 0 ? refs : 1);
  rc_t rc = heOK;
  long p = 0;
  for (; p < count() && rc == heOK; p++) {
    hash_range_query_object* query =
        new hash_range_query_object(nullptr, 0, qobj->get_mu(), refs);
    rc = db->get_object(pg, (int)p, *query);
    // A position past the page's count is the page's damage too.
    if (rc != heOK) rc = heFILEERROR;
    bool colored = cols[(size_t)p] != 0;
    if (rc == heOK && !colored) rc = range_in(c, query, fyzPageID, p);
    if (rc == heOK && !colored) {
      for (hash_object* o2 = query->get_first_answer_object(); o2 != nullptr;
           o2 = query->get_next_answer_object()) {
        *o1 = *query;
        rc_t c1 = o1->copy_data();
        rc_t c2 = o2->copy_data();
        HASSERT(c1 == heOK && c2 == heOK, "copy_data() == heOK");
        qobj->add_to_answer(o1, o2);
        delete o2;
      }
    }
    query->clear_answer();
    delete query;
  }
  o1->set_data(nullptr, 0);
  unload_page(c, pg);
  delete o1;
  return rc;
}
