// Blocks: sort-ordered insertion and deletion, the filtered search, the
// balancing split into a new page, dumps and the block record.
#include "HBlock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "HGlobal.h"
#include "HHashAbs.h"
#include "HQObject.h"
#include "HStream.h"

namespace {

hash_file* data_file() { return orvix->get_db(); }

// The free-space figure of a page filled to its last byte: the figure keeps
// 16 bytes in reserve that such a page no longer has.
const int64_t kLeastFreeSpace = -16;

// The header's sort distance; -1 when it is unknown.
T_DISTANCE sort_dist(hash_object& o, long sort_obj_id) {
  T_DISTANCE d;
  o.get_precomp_dist(sort_obj_id, d);
  return d;
}

// A pivot from `from` on known to both the query and the stored object
// proves the object farther than r from the query, rounding included.
bool pivot_rejects_from(hash_query_object* q, hash_object& o, long from,
                        long dist_cnt, T_DISTANCE r,
                        const dist_tolerance& tol) {
  for (long i = from; i < dist_cnt; i++) {
    T_DISTANCE tq, to;
    if (q->get_precomp_dist(i, tq) != heOK) continue;
    if (o.get_precomp_dist(i, to) != heOK) continue;
    if (tol.apart(tq, to, r)) return true;
  }
  return false;
}

// The pivots a block's search gathers into a table on the stack.
const long kMaxFilterPivots = 256;

const char kNoRoomMessage[] =
    "Split of block failed: Cannot accomodate a new object into a block - "
    "the size of block is unsufficient.\n";

// A page operation failed while both pages are half rewritten: list and
// pages can no longer be brought into agreement.
[[noreturn]] void split_failed(int status) {
  fprintf(stderr,
          "Failed in split block, inconsistency is possible, aborting.\n");
  exit(status);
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

void hash_block::insert_row(long pos, const hash_object& obj) {
  drop_view();
  if (lens.empty()) {
    long n = orvix->get_ref_objs_count();
    stride = n > 0 ? n : 1;
    tabs.clear();
  }
  size_t at = (size_t)(pos * stride);
  tabs.insert(tabs.begin() + (long)at, (size_t)stride, UNUSED_DISTANCE);
  // Only the index's entries are copied, as the header copy always did.
  long n = orvix->get_ref_objs_count();
  if (obj.precomp_dists != nullptr)
    for (long i = 0; i < n && i < stride; i++)
      tabs[at + (size_t)i] = obj.precomp_dists[i];
  lens.insert(lens.begin() + pos, obj.data_len);
  cols.insert(cols.begin() + pos, obj.colors);
}

void hash_block::erase_row(long pos) {
  drop_view();
  auto from = tabs.begin() + pos * stride;
  tabs.erase(from, from + stride);
  lens.erase(lens.begin() + pos);
  cols.erase(cols.begin() + pos);
}

void hash_block::move_row(long pos, hash_block& to, bool to_front) {
  drop_view();
  to.drop_view();
  if (to.lens.empty()) {
    to.stride = stride;
    to.tabs.clear();
  }
  HASSERT(to.stride == stride, "to.stride == stride");
  long at = to_front ? 0 : to.count();
  auto src = tabs.begin() + pos * stride;
  to.tabs.insert(to.tabs.begin() + at * stride, src, src + stride);
  to.lens.insert(to.lens.begin() + at, lens[(size_t)pos]);
  to.cols.insert(to.cols.begin() + at, cols[(size_t)pos]);
  erase_row(pos);
}

long hash_block::position_of_header(const hash_object* obj) const {
  // The header's node's index in the view's array, checked.
  if (view == nullptr || view_nodes.empty()) return -1;
  const char* base = (const char*)&view_nodes[0].m_entry;
  const char* at = (const char*)obj;
  size_t step = sizeof(view_nodes[0]);
  if (at < base || at >= base + step * view_nodes.size()) return -1;
  size_t i = (size_t)(at - base) / step;
  return &view_nodes[i].m_entry == obj ? (long)i : -1;
}

list_of_objects& hash_block::nodes() {
  if (view == nullptr) {
    view.reset(new list_of_objects);
    view_nodes = std::vector<hash_list1_node<hash_object>>((size_t)count());
    for (long i = 0; i < count(); i++) {
      hash_list1_node<hash_object>* n = &view_nodes[(size_t)i];
      hash_object& h = n->m_entry;
      free(h.precomp_dists);  // the node borrows the row's table instead
      h.precomp_dists = &tabs[(size_t)(i * stride)];
      h.data = nullptr;
      h.data_len = lens[(size_t)i];
      h.colors = cols[(size_t)i];
      view->AppendNode(n);
    }
  }
  return *view;
}

void hash_block::drop_view() {
  if (view == nullptr) return;
  // The tables are the rows' and the nodes the array's: neither the nodes
  // nor the list may free them.
  for (hash_list1_node<hash_object>& n : view_nodes)
    n.m_entry.precomp_dists = nullptr;
  view->ForgetAll();
  view.reset();
  view_nodes.clear();
}

// ------------------------------------------------------------ the page

void hash_block::alloc_page() {
  bool got = try_alloc_page();
  HASSERT(got, "pg != __null");
}

bool hash_block::try_alloc_page() {
  hash_file* db = data_file();
  page_descr* pg = db->allocPage(&freeSpace);
  if (pg == nullptr) return false;
  fyzPageID = pg->pageNo;
  db->setDirty(pg, true);
  db->unpinPage(pg);
  return true;
}

rc_t hash_block::free_page() {
  hash_file* db = data_file();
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
  hash_file* db = data_file();
  T_DISTANCE new_dist = sort_dist(*new_obj, sort_obj_id);
  long obj_id = first_not_below(*this, sort_obj_id, new_dist);
  rc_t rc = db->insert_object(fyzPageID, new_obj,
                              obj_id == count() ? -1 : obj_id, &freeSpace);
  if (rc != heOK) return rc;
  insert_row(obj_id, *new_obj);
  return heOK;
}

rc_t hash_block::delete_object(hash_object* obj, long sort_obj_id) {
  if (empty()) return heNOTFOUND;
  hash_file* db = data_file();
  T_DISTANCE del_dist = sort_dist(*obj, sort_obj_id);

  page_descr* pg = nullptr;
  rc_t rc = heNOTFOUND;
  for (long obj_id = first_not_below(*this, sort_obj_id, del_dist);
       obj_id < count() && key_at(obj_id, sort_obj_id) == del_dist; obj_id++) {
    if (pg == nullptr) {
      pg = load_page();
      if (pg == nullptr) return heFILEERROR;
    }
    P_VOID data;
    long data_len;
    if (db->get_object(pg, (int)obj_id, data, data_len) != heOK) {
      rc = heFILEERROR;
      break;
    }
    if (dist_func(obj->get_data(), obj->get_data_len(), data, data_len,
                  UNUSED_DISTANCE) != 0)
      continue;
    if (db->delete_object(fyzPageID, (int)obj_id, &freeSpace) != heOK) {
      rc = heFILEERROR;
      break;
    }
    erase_row(obj_id);
    rc = heOK;
    break;
  }
  if (pg != nullptr) unload_page(pg);
  return rc;
}

// ------------------------------------------------------------ search

rc_t hash_block::search(hash_query_object* qobj, long sort_obj_id,
                        shpid_t curPage, long curObj) {
  return search(qobj, sort_obj_id, curPage, curObj,
                dist_tolerance::for_search(qobj, orvix));
}

namespace {

// One search's pass over a block's rows. The query's known pivot distances
// are gathered once for the whole block, so that the filter reads one table
// entry per pivot and object; the page is pinned at the first object
// measured and unpinned at the end. Reads of precomputed distances are
// counted as the per-entry accessor counts them (query side, then object
// side when known, up to the pivot that rejects), once, at the end.
class block_scan {
 public:
  // What became of a row.
  enum verdict {
    passed,  // skipped (coloured, filtered) or measured
    above,   // its sort distance proves it beyond the radius, from above
    below,   // the same from below
    failed,  // the page could not be pinned or the object read: see rc
  };

  block_scan(hash_block& b, hash_query_object* q, long sort_obj_id,
             const dist_tolerance& tol)
      : b_(b), q_(q), sort_(sort_obj_id), tol_(tol), h_(nullptr, 0, 0) {
    qdist_ = sort_dist(*q, sort_obj_id);
    r_ = q->get_radius();
    dist_cnt_ = orvix->get_ref_objs_count();
    const T_DISTANCE* qt = q->precomp_dists;
    if (qt != nullptr)
      for (long i = 0; i < dist_cnt_ && np_ < kMaxFilterPivots; i++)
        if (qt[i] != UNUSED_DISTANCE) {
          pivots_[np_] = i;
          qd_[np_++] = qt[i];
        }
    // More pivots than the table holds: the rest are still used, read
    // through the accessor.
    rest_from_ = np_ == kMaxFilterPivots ? pivots_[np_ - 1] + 1 : dist_cnt_;
  }
  ~block_scan() {
    // The table is the row's, the bytes the page's or the answer's.
    h_.precomp_dists = nullptr;
    h_.set_data(nullptr, 0);
    stats_precompdists += reads_;
    if (pg_ != nullptr) b_.unload_page(pg_);
  }
  block_scan(const block_scan&) = delete;
  block_scan& operator=(const block_scan&) = delete;

  T_DISTANCE qdist() const { return qdist_; }
  T_DISTANCE radius() const { return r_; }

  // The bound the row's known distances put on its distance to the query:
  // the largest |d(q,p) - d(o,p)| over the pivots known to both and the
  // sort object (no rounding margin: only an order is built from it).
  T_DISTANCE lower_bound(long obj_id) const {
    const T_DISTANCE* ot = b_.row(obj_id);
    T_DISTANCE lb = 0, odist = ot[sort_];
    if (odist != UNUSED_DISTANCE)
      lb = odist > qdist_ ? odist - qdist_ : qdist_ - odist;
    for (long j = 0; j < np_; j++) {
      T_DISTANCE to = ot[pivots_[j]];
      if (to == UNUSED_DISTANCE) continue;
      T_DISTANCE gap = to > qd_[j] ? to - qd_[j] : qd_[j] - to;
      if (gap > lb) lb = gap;
    }
    return lb;
  }
  bool measured() const { return measured_; }
  rc_t rc() const { return rc_; }

  // Inlined into each walk: it runs for every row a search looks at.
  [[gnu::always_inline]] verdict visit(long obj_id) {
    if (b_.colors_at(obj_id) != 0) return passed;
    const T_DISTANCE* ot = b_.row(obj_id);
    T_DISTANCE odist = ot[sort_];
    if (odist != UNUSED_DISTANCE) reads_++;
    // The margin grows with odist, so along the rows the first one proved
    // beyond the radius from above proves all those after it, and the
    // first one proved from below all those before it.
    if (tol_.beyond(odist, qdist_, r_)) return above;
    if (tol_.beyond(qdist_, odist, r_)) return below;
    for (long j = 0; j < np_; j++) {
      T_DISTANCE to = ot[pivots_[j]];
      reads_++;
      if (to == UNUSED_DISTANCE) continue;
      reads_++;
      if (tol_.apart(qd_[j], to, r_)) return passed;
    }
    h_.precomp_dists = const_cast<T_DISTANCE*>(ot);
    h_.colors = 0;
    if (rest_from_ < dist_cnt_ &&
        pivot_rejects_from(q_, h_, rest_from_, dist_cnt_, r_, tol_))
      return passed;

    // Without its bytes the object cannot be measured: the block's search
    // ends rather than compute a distance from whatever the header holds.
    if (pg_ == nullptr) {
      pg_ = b_.load_page();
      if (pg_ == nullptr) {
        rc_ = heFILEERROR;
        return failed;
      }
    }
    if (data_file()->get_object(pg_, (int)obj_id, h_) != heOK) {
      rc_ = heFILEERROR;
      return failed;
    }
    T_DISTANCE tdist = dist_func(q_->get_data(), q_->get_data_len(),
                                 h_.get_data(), h_.get_data_len(), r_);
    stats_compdists++;
    measured_ = true;
    if (tdist <= r_) {
      rc_ = h_.copy_data();
      // The answer takes over the copy (and may free it at once).
      if (rc_ == heOK) q_->add_to_answer(&h_, tdist);
      r_ = q_->get_radius();
      if (rc_ != heOK) return failed;
    }
    h_.set_data(nullptr, 0);
    return passed;
  }

 private:
  hash_block& b_;
  hash_query_object* q_;
  long sort_;
  const dist_tolerance& tol_;
  T_DISTANCE qdist_, r_;
  long dist_cnt_;
  long pivots_[kMaxFilterPivots];
  T_DISTANCE qd_[kMaxFilterPivots];
  long np_ = 0;
  long rest_from_;
  unsigned long long reads_ = 0;
  hash_block::page_descr* pg_ = nullptr;
  rc_t rc_ = heOK;
  bool measured_ = false;
  // The object handed to the answer: the row's table (borrowed, copied by
  // the answer) and a copy of the bytes.
  hash_object h_;
};

rc_t scan_result(const block_scan& s) {
  if (s.rc() != heOK) return s.rc();
  return s.measured() ? heOK : heNOTACCESSED;
}

}  // namespace

rc_t hash_block::search(hash_query_object* qobj, long sort_obj_id,
                        shpid_t curPage, long curObj,
                        const dist_tolerance& tol) {
  if (curPage != (shpid_t)-1 && fyzPageID < curPage) return heNOTACCESSED;
  bool resumed = fyzPageID == curPage && curObj != -1;
  block_scan scan(*this, qobj, sort_obj_id, tol);
  const long n = count();
  for (long obj_id = resumed ? curObj + 1 : 0; obj_id < n; obj_id++) {
    block_scan::verdict v = scan.visit(obj_id);
    if (v == block_scan::above || v == block_scan::failed) break;
  }
  return scan_result(scan);
}

rc_t hash_block::search_outward(hash_query_object* qobj, long sort_obj_id,
                                const dist_tolerance& tol) {
  block_scan scan(*this, qobj, sort_obj_id, tol);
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
  for (long up = start; up < n; up++) {
    block_scan::verdict v = scan.visit(up);
    if (v == block_scan::failed) return scan_result(scan);
    if (v == block_scan::above) break;
  }
  for (long down = start - 1; down >= 0; down--) {
    block_scan::verdict v = scan.visit(down);
    if (v == block_scan::failed || v == block_scan::below) break;
  }
  return scan_result(scan);
}

// ------------------------------------------------------------ split

rc_t hash_block::split_block(long sort_obj_id, T_DISTANCE new_dist,
                             hash_object* new_obj,
                             hash_list1_node<hash_block>** new_block) {
  HASSERT(new_obj != nullptr, "new_obj != __null");
  hash_file* db = data_file();
  long new_len = new_obj->get_data_len();

  // Where the new object belongs: n_obj headers are nearer than it.
  long n_obj = first_not_below(*this, sort_obj_id, new_dist);

  hash_list1_node<hash_block>* temp_blk = new hash_list1_node<hash_block>;
  hash_block& nb = temp_blk->m_entry;
  if (!nb.try_alloc_page()) {  // nothing has changed yet
    delete temp_blk;
    return heFILEERROR;
  }
  auto give_up = [&](page_descr* old_page, rc_t rc) {
    if (old_page != nullptr) unload_page(old_page);
    nb.free_page();
    delete temp_blk;
    return rc;
  };
  if (new_len > nb.freeSpace) {
    give_up(nullptr, heOUTOFSPACE);
    fprintf(stderr, "%s", kNoRoomMessage);
    return heOUTOFSPACE;
  }

  page_descr* old_page = load_page();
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
        fprintf(stderr, "%s", kNoRoomMessage);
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
  // succeeds.
  long objs_in_new = 0;
  bool new_obj_saved = false;
  for (long i = obj; i < obj_cnt; i++) {
    if (i == n_obj && new_obj_in_new_blk) {
      if (nb.insert_object_data(-1, new_obj->get_data(), new_len) != heOK)
        split_failed(2000);
      new_obj_saved = true;
      objs_in_new++;
    }
    P_VOID data;
    long data_len;
    if (db->get_object(old_page, (int)i, data, data_len) != heOK)
      split_failed(2001);
    if (nb.insert_object_data(-1, data, data_len) != heOK) split_failed(2002);
    objs_in_new++;
  }
  for (long i = obj_cnt - 1; i >= obj; i--)
    if (db->delete_object(fyzPageID, (int)i, &freeSpace) != heOK)
      split_failed(2003);
  if (!new_obj_saved) {
    if (new_obj_in_new_blk) {
      if (nb.insert_object_data(-1, new_obj->get_data(), new_len) != heOK)
        split_failed(2004);
      objs_in_new++;
    } else if (insert_object_data((int)n_obj, new_obj->get_data(), new_len) !=
               heOK) {
      split_failed(2005);
    }
  }
  db->setDirty(old_page, true);
  unload_page(old_page);

  // The rows get the new header at its place, then are cut where the pages
  // were.
  insert_row(n_obj, *new_obj);
  long keep = obj_cnt + 1 - objs_in_new;
  if (objs_in_new > 0) {
    nb.stride = stride;
    nb.tabs.assign(tabs.begin() + keep * stride, tabs.end());
    nb.lens.assign(lens.begin() + keep, lens.end());
    nb.cols.assign(cols.begin() + keep, cols.end());
    tabs.resize((size_t)(keep * stride));
    lens.resize((size_t)keep);
    cols.resize((size_t)keep);
  }
  *new_block = temp_blk;
  return heOK;
}

// ------------------------------------------------------------ dump, moves

rc_t hash_block::dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                              const char* txt_post) {
  if (empty()) return heBLOCKEMPTY;
  hash_file* db = data_file();
  page_descr* pg = load_page();
  if (pg == nullptr) return heFILEERROR;
  rc_t rc = heOK;
  for (long i = 0; i < count(); i++) {
    P_VOID data;
    long data_len;
    if (db->get_object(pg, (int)i, data, data_len) != heOK) {
      rc = heFILEERROR;
      break;
    }
    if (print_obj_func == nullptr) {
      rc = heERROR;
      continue;
    }
    print_obj_func(data, data_len, f, delim, txt_pre, i,
                   cols[(size_t)i] != 0 ? 1 : 0, txt_post);
  }
  unload_page(pg);
  return rc;
}

rc_t hash_block::insert_object_data(int pos, void* data, long data_len) {
  return data_file()->insert_object(fyzPageID, data, data_len, pos, &freeSpace);
}

rc_t hash_block::delete_object_data(int pos, P_VOID& data, long& data_len) {
  hash_file* db = data_file();
  page_descr* pg = load_page();
  if (pg == nullptr) return heFILEERROR;
  P_VOID bytes;
  long len;
  rc_t rc = db->get_object(pg, pos, bytes, len);
  if (rc != heOK) {
    unload_page(pg);
    return rc;
  }
  void* copy = malloc(len > 0 ? len : 1);
  if (copy == nullptr) {
    unload_page(pg);
    return heOUTOFSPACE;
  }
  memcpy(copy, bytes, len);
  rc = db->delete_object(fyzPageID, pos, &freeSpace);
  if (rc != heOK) {
    free(copy);
    unload_page(pg);
    return rc;
  }
  db->setDirty(pg, true);
  unload_page(pg);
  data = copy;
  data_len = len;
  return heOK;
}

long hash_block::get_number_of_duplicates() {
  long dups = 0;
  for (T_COLORS c : cols)
    if (c != 0) dups++;
  return dups;
}

// ------------------------------------------------------------ record

rc_t hash_block::save(FILE* f) {
  bool ok = put(f, (uint32_t)fyzPageID) && put(f, (int64_t)freeSpace) &&
            put(f, (int64_t)count());
  // Each row is written as the header record it always was.
  hash_object h(nullptr, 0, 0);
  for (long i = 0; ok && i < count(); i++) {
    h.precomp_dists = &tabs[(size_t)(i * stride)];
    h.data_len = lens[(size_t)i];
    h.colors = cols[(size_t)i];
    ok = h.save(f, 0) == heOK;
  }
  h.precomp_dists = nullptr;
  return ok ? heOK : heFILEERROR;
}

rc_t hash_block::load(FILE* f) {
  drop_view();
  tabs.clear();
  lens.clear();
  cols.clear();
  uint32_t page;
  int64_t free_space, count;
  if (!get(f, page) || !get(f, free_space) || !get(f, count))
    return heFILEERROR;
  // Every header record takes at least its two lengths and its distances
  // (the older form has no colour field): a count the file cannot hold is
  // refused before anything is made for it.
  if (!stream_can_hold(f, (long)count, 16 + 4 * orvix->get_ref_objs_count()))
    return heFILEERROR;
  // A page's free-space figure lies between -16 (a page filled to the last
  // byte keeps 16 in reserve) and the largest page size; anything else is
  // no figure this index wrote, and the room tests and reports would do
  // arithmetic on it.
  if (free_space < kLeastFreeSpace ||
      free_space > (int64_t)gist_file::maxPageSize)
    return heFILEERROR;
  fyzPageID = page;
  freeSpace = (long)free_space;
  long n = orvix->get_ref_objs_count();
  stride = n > 0 ? n : 1;
  tabs.reserve((size_t)(count * stride));
  lens.reserve((size_t)count);
  cols.reserve((size_t)count);
  // One header read at a time into one object, its table copied into the
  // rows.
  hash_object h;
  for (int64_t i = 0; i < count; i++) {
    // A block's headers never carry bytes (those live in the page); a record
    // that does is not one this index wrote.
    if (h.load(f) != heOK || h.data != nullptr) {
      free(h.data);
      h.data = nullptr;
      tabs.clear();
      lens.clear();
      cols.clear();
      return heFILEERROR;
    }
    tabs.insert(tabs.end(), h.precomp_dists, h.precomp_dists + stride);
    lens.push_back(h.data_len);
    cols.push_back(h.colors);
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
  hash_file* db = data_file();
  long refs = orvix->get_ref_objs_count();
  page_descr* pg = load_page();
  if (pg == nullptr) return heFILEERROR;
  hash_object* o1 = new hash_object();
  rc_t rc = heOK;
  long p = 0;
  for (; p < count() && rc == heOK; p++) {
    hash_range_query_object* query =
        new hash_range_query_object(nullptr, 0, qobj->get_mu(), refs);
    rc = db->get_object(pg, (int)p, *query);
    // A position past the page's count is the page's damage too.
    if (rc != heOK) rc = heFILEERROR;
    bool colored = cols[(size_t)p] != 0;
    if (rc == heOK && !colored)
      rc = orvix->search_range(query, 0, fyzPageID, p);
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
  unload_page(pg);
  delete o1;
  return rc;
}
