// The multilevel index: construction, insertion and deletion with
// overloading, the range and nearest-neighbour searches, and the counters.
// The index file is in HHashFile.cpp, the reports in HHashReport.cpp.
#include "HHash.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "HFile.h"
#include "HGlobal.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"

namespace {

// The search and insert/delete counters read 0 until something is measured:
// a command that searched nothing reports no work, not a count of -1.
inline void add_delta(long long& counter, unsigned long long delta) {
  counter += (long long)delta;
}

const shpid_t kNoPage = 0xFFFFFFFF;

// A bucket search that could not finish: a page it needed could not be
// pinned or read (48), or an answer could not be copied (64). 192 only says
// that no distance was computed.
inline bool search_failed(rc_t rc) { return rc != heOK && rc != heNOTACCESSED; }

// The rounding margin of the split widths at one level. A width decides a
// bit when the query's distance d(q,p) to a pivot lies beyond dm -+ width,
// and the search concludes from it where the objects within r of the query
// lie: d(o,p) differs from d(q,p) by at most d(q,o) plus the errors of the
// three distances, which all lie within reach + rho + r (see HTolerance.h),
// and dm -+ width rounds within the same magnitudes. So every width is moved
// by this margin towards deciding less: widened widths grow by it, narrowed
// ones shrink.
T_DISTANCE split_margin(hash_split_function* f, hash_object* q, T_DISTANCE rho,
                        T_DISTANCE r, const dist_tolerance& tol,
                        const hash_ctx& c) {
  if (tol.exact()) return 0;
  T_DISTANCE m = f->reach(q, c) + rho;
  return tol.slack(m, m + r, r);
}

}  // namespace

hash_hash::hash_hash(const char* idx_filename, const char* db_filename,
                     unsigned long pg_size, long _levels_cnt,
                     long _ref_objs_cnt, T_DISTANCE _rho, T_DISTANCE _eps)
    : hash_hash(idx_filename, hash_file::open_or_create(db_filename, pg_size),
                _levels_cnt, _ref_objs_cnt, _rho, _eps) {}

hash_hash::hash_hash(const char* idx_filename, hash_file* open_db,
                     long _levels_cnt, long _ref_objs_cnt, T_DISTANCE _rho,
                     T_DISTANCE _eps)
    : levels(nullptr),
      levels_count(0),
      ref_objs(nullptr),
      ref_objs_count(0),
      rho(_rho),
      eps(_eps),
      db(open_db),
      index_filename(nullptr),
      flags(0) {
  if (idx_filename != nullptr) index_filename = strdup(idx_filename);
  ref_objs_count = _ref_objs_cnt > 0 ? _ref_objs_cnt : 0;
  ref_objs = (hash_object**)calloc(
      (size_t)(ref_objs_count > 0 ? ref_objs_count : 1), sizeof(hash_object*));
  levels_count = _levels_cnt > 0 ? _levels_cnt : 0;
  levels = (t_hash_level*)calloc((size_t)(levels_count > 0 ? levels_count : 1),
                                 sizeof(t_hash_level));
  hash_hash::reset_search_stats();
  hash_hash::reset_simjoin_stats();
  hash_hash::reset_insdel_stats();
}

hash_hash::~hash_hash() {
  if ((flags & HASH_FLAG_LOADED) && (flags & HASH_FLAG_CHANGED)) save();
  release_levels();
  free(levels);
  levels = nullptr;
  release_ref_objs();
  free(ref_objs);
  ref_objs = nullptr;
  db->close();
  delete db;
  free(index_filename);
  simjoin_wnd_len.RemoveAll();
}

void hash_hash::release_levels() {
  for (long i = 0; i < levels_count; i++) {
    delete[] levels[i].buckets;
    levels[i].buckets = nullptr;
    delete levels[i].func;
    levels[i].func = nullptr;
    levels[i].cnt = 0;
  }
  levels_count = 0;
}

void hash_hash::release_ref_objs() {
  for (long i = 0; i < ref_objs_count; i++) {
    if (ref_objs[i] == nullptr) continue;
    free(ref_objs[i]->get_data());
    delete ref_objs[i];
    ref_objs[i] = nullptr;
  }
  ref_objs_count = 0;
}

// ---------------------------------------------------------------- set-up

rc_t hash_hash::init_ref_object(int index, hash_object* _obj) {
  if (ref_objs == nullptr) return heOUTOFSPACE;
  if (index < 0 || index >= ref_objs_count) return heOUTOFBOUNDS;
  ref_objs[index] = _obj;
  return heOK;
}

rc_t hash_hash::init_level(int index, unsigned int _buckets_cnt,
                           hash_split_function* _f, long sort_obj_id) {
  if (levels == nullptr) return heOUTOFSPACE;
  if (index < 0 || (index >= kMaxLevels && _f != nullptr)) return heOUTOFBOUNDS;
  if (index < levels_count) {
    // A function that can name a bucket beyond the array would make every
    // later insertion or search run off its end.
    if (_f != nullptr && _f->get_buckets_count() > _buckets_cnt)
      return heOUTOFBOUNDS;
    t_hash_level& l = levels[index];
    delete[] l.buckets;
    // Setting a level up again with the function it already owns must not
    // destroy that function.
    if (l.func != _f) delete l.func;
    l.cnt = _buckets_cnt;
    l.func = _f;
    l.buckets = new hash_bucket[_buckets_cnt];
    for (unsigned int j = 0; j < _buckets_cnt; j++) {
      l.buckets[j].set_sort_obj_id(sort_obj_id);
      l.buckets[j].reset_access_values();
    }
  } else {
    excl_bucket.set_sort_obj_id(sort_obj_id);
    excl_bucket.reset_access_values();
  }
  return heOK;
}

hash_bucket* hash_hash::get_bucket(long lvl, long bckt) {
  if (levels == nullptr || levels[lvl].buckets == nullptr) return nullptr;
  return &levels[lvl].buckets[bckt];
}

void hash_hash::reset_search_stats() {
  distance_computations_search = 0;
  distance_computations_split_search = 0;
  acc_blocks_search = 0;
  read_blocks_search = 0;
  searches = 0;
  for (long i = 0; i < levels_count; i++)
    for (unsigned int j = 0; levels[i].buckets != nullptr && j < levels[i].cnt;
         j++)
      levels[i].buckets[j].reset_access_values();
  excl_bucket.reset_access_values();
}

hash_hash_abs::work_figures hash_hash::get_search_figures() {
  std::lock_guard<std::mutex> hold(own_.mx);
  work_figures w;
  w.searches = searches;
  w.distances = distance_computations_search;
  w.pages_read = read_blocks_search;
  return w;
}

hash_hash_abs::work_figures hash_hash::get_insdel_figures() {
  work_figures w;
  w.distances = distance_computations_insdel;
  w.pages_read = read_blocks_insdel;
  w.pages_written = written_blocks_insdel;
  return w;
}

void hash_hash::reset_insdel_stats() {
  distance_computations_insdel = 0;
  distance_computations_split_insdel = 0;
  acc_blocks_insdel = 0;
  read_blocks_insdel = 0;
  written_blocks_insdel = 0;
}

void hash_hash::reset_simjoin_stats() {
  simjoin_all_dists = 0;
  simjoin_window_dists = 0;
  simjoin_pivot_dists = 0;
  simjoin_anchor_dists = 0;
  simjoin_read_blocks = 0;
  simjoin_wnd_len.RemoveAll();
}

void hash_hash::unset_accessed_flags() {
  for (long i = 0; i < levels_count; i++)
    for (unsigned int j = 0; levels[i].buckets != nullptr && j < levels[i].cnt;
         j++)
      levels[i].buckets[j].unset_accessed_flag();
  excl_bucket.unset_accessed_flag();
}

// ----------------------------------------------------------------
// insert/delete

bool hash_hash::level_ready(long i) {
  return levels[i].func != nullptr && levels[i].buckets != nullptr;
}

hash_hash::counter_marks::counter_marks(const hash_ctx& c)
    : compdists(c.counters->compdists),
      compdists_split(c.counters->compdists_split),
      pages(c.file->pages),
      pages_read(c.file->pages_read),
      pages_written(c.file->pages_written) {}

void hash_hash::add_figures(const hash_op_figures& f) {
  if (f.buckets.empty() && f.searches == 0 && f.distances == 0 &&
      f.split_distances == 0 && f.pages == 0 && f.pages_read == 0)
    return;
  std::lock_guard<std::mutex> hold(own_.mx);
  searches += f.searches;
  distance_computations_search += f.distances;
  distance_computations_split_search += f.split_distances;
  acc_blocks_search += f.pages;
  read_blocks_search += f.pages_read;
  for (const hash_op_figures::bucket_work& w : f.buckets)
    w.bucket->add_work(w);
}

void hash_hash::add_join_figures(long long all, long long window,
                                 long long pivot, long long anchor,
                                 long long read_blocks,
                                 hash_list1<t_simjoin_wnd_len>& windows) {
  std::unique_lock<std::mutex> hold(own_.mx, std::defer_lock);
  if (owns_state()) hold.lock();
  simjoin_all_dists += all;
  simjoin_window_dists += window;
  simjoin_pivot_dists += pivot;
  simjoin_anchor_dists += anchor;
  simjoin_read_blocks += read_blocks;
  simjoin_wnd_len.TakeAll(windows);
}

void hash_hash::reset_stats_of_op(bool simjoin_too) {
  std::unique_lock<std::mutex> hold(own_.mx, std::defer_lock);
  if (owns_state()) hold.lock();
  if (simjoin_too) reset_simjoin_stats();
  reset_search_stats();
}

void hash_hash::add_search_deltas(const counter_marks& m, const hash_ctx& c) {
  const hash_counters &n = *c.counters, &f = *c.file;
  if (hash_op_figures* g = c.figures) {
    g->searches++;
    g->distances += (long long)(n.compdists - m.compdists);
    g->split_distances += (long long)(n.compdists_split - m.compdists_split);
    g->pages += (long long)(f.pages - m.pages);
    g->pages_read += (long long)(f.pages_read - m.pages_read);
    return;
  }
  searches++;
  add_delta(distance_computations_search, n.compdists - m.compdists);
  add_delta(distance_computations_split_search,
            n.compdists_split - m.compdists_split);
  add_delta(acc_blocks_search, f.pages - m.pages);
  add_delta(read_blocks_search, f.pages_read - m.pages_read);
}

void hash_hash::add_insdel_deltas(const counter_marks& m, const hash_ctx& c) {
  const hash_counters &n = *c.counters, &f = *c.file;
  add_delta(distance_computations_insdel, n.compdists - m.compdists);
  add_delta(distance_computations_split_insdel,
            n.compdists_split - m.compdists_split);
  add_delta(acc_blocks_insdel, f.pages - m.pages);
  add_delta(read_blocks_insdel, f.pages_read - m.pages_read);
  add_delta(written_blocks_insdel, f.pages_written - m.pages_written);
}

rc_t hash_hash::place(hash_object* obj, const hash_ctx& c) {
  extent_known = false;
  counter_marks mark(c);
  rc_t rc = heOK;
  bool placed = false;
  for (long i = 0; i < levels_count && !placed; i++) {
    if (!level_ready(i)) continue;  // a level not set up takes nothing
    unsigned long res_excl;
    int overlay_area;
    unsigned long res =
        levels[i].func->calc_bucket(obj, &res_excl, &overlay_area, rho, eps, c);
    if (res_excl != 0) continue;
    hash_bucket& b = levels[i].buckets[res];
    rc = b.insert_object(obj, c);
    if (rc == heOK) flags |= HASH_FLAG_CHANGED;
    if (overlay_area == 0)
      placed = true;
    else
      obj->set_color((int)i);  // later copies carry the earlier levels' bits
  }
  if (!placed) {
    rc = excl_bucket.insert_object(obj, c);
    if (rc == heOK) flags |= HASH_FLAG_CHANGED;
  }
  add_insdel_deltas(mark, c);
  return rc;
}

void hash_hash::walk_placement(
    hash_object* obj,
    const std::function<bool(long, unsigned long, hash_bucket&)>& visit,
    const hash_ctx& c) {
  // The same decisions as place(), which must stay in step with it.
  for (long i = 0; i < levels_count; i++) {
    if (!level_ready(i)) continue;
    unsigned long res_excl;
    int overlay_area;
    unsigned long res =
        levels[i].func->calc_bucket(obj, &res_excl, &overlay_area, rho, eps, c);
    if (res_excl != 0) continue;
    if (!visit(i, res, levels[i].buckets[res]) || overlay_area == 0) return;
  }
  visit(levels_count, 0, excl_bucket);
}

rc_t hash_hash::remove_stored(hash_object* obj, const hash_ctx& c) {
  extent_known = false;
  counter_marks mark(c);
  // The primary copy decides: without it nothing goes, since the copies of
  // these bytes at later levels would then belong to nobody or to an equal
  // object. A copy missing beside its primary (a damaged index, which
  // verify_placement reports) does not keep the others.
  rc_t rc = heOK;
  bool primary = true;
  walk_placement(
      obj,
      [&](long, unsigned long, hash_bucket& b) {
        rc_t got = b.delete_object(obj, true, c);
        if (got == heOK) flags |= HASH_FLAG_CHANGED;
        if (primary) {
          primary = false;
          rc = got;
          return got == heOK;
        }
        if (got != heOK && got != heNOTFOUND && rc == heOK) rc = got;
        return true;
      },
      c);
  add_insdel_deltas(mark, c);
  return rc;
}

rc_t hash_hash::insert_object(hash_object* obj) {
  op o(this);
  return place(obj, o.ctx);
}

rc_t hash_hash::delete_object(hash_object* obj) {
  op o(this);
  const hash_ctx& c = o.ctx;
  rc_t rc = remove_stored(obj, c);
  if (rc != heNOTFOUND) return rc;
  // No stored object has obj's bytes: one at distance 0 from it goes, found
  // by the exact search, whose work counts as the deletion's.
  counter_marks mark(c);
  long long s0 = searches, s1 = distance_computations_search,
            s2 = distance_computations_split_search, s3 = acc_blocks_search,
            s4 = read_blocks_search;
  hash_op_figures kept;
  if (c.figures != nullptr) kept = *c.figures;
  hash_range_query_object q(obj->get_data(), obj->get_data_len(), 0,
                            ref_objs_count);
  rc = search_range_in(c, &q, 0, kNoPage, -1);
  if (c.figures != nullptr) {
    // The search's buckets keep its accesses, as they always did; the
    // index's search figures do not count it.
    c.figures->searches = kept.searches;
    c.figures->distances = kept.distances;
    c.figures->split_distances = kept.split_distances;
    c.figures->pages = kept.pages;
    c.figures->pages_read = kept.pages_read;
  }
  searches = s0;
  distance_computations_search = s1;
  distance_computations_split_search = s2;
  acc_blocks_search = s3;
  read_blocks_search = s4;
  add_insdel_deltas(mark, c);
  if (rc != heOK && rc != heNOTACCESSED) return rc;
  long len = 0;
  void* data = q.get_first_answer_object_data(&len);
  if (data == nullptr) return heNOTFOUND;
  hash_object found(data, len, ref_objs_count);
  return remove_stored(&found, c);
}

std::vector<hash_hash::placement_fault> hash_hash::verify_placement() {
  op frame(this, false);  // it never went through orvix
  // Per value of bytes, per bucket: its primaries and its coloured copies.
  typedef std::pair<long, unsigned long> where;
  std::map<std::string, std::map<where, std::pair<long, long>>> held;
  auto gather = [&](long l, unsigned long j, hash_bucket& b) {
    for (hash_list1_node<hash_block>* k = b.first_block(); k != nullptr;
         k = k->m_next) {
      hash_block& blk = k->m_entry;
      gist_file::page_descr* pg = frame.ctx.pin(db, blk.get_fyzPageID());
      if (pg == nullptr) continue;
      long n = db->get_count_of_objects(pg);
      if (n > blk.count()) n = blk.count();
      for (long r = 0; r < n; r++) {
        P_VOID data;
        long len;
        if (db->get_object(pg, (int)r, data, len) != 0) break;
        std::pair<long, long>& c =
            held[std::string((const char*)data, (size_t)len)][where(l, j)];
        (blk.colors_at(r) == 0 ? c.first : c.second)++;
      }
      db->unpinPage(pg);
    }
  };
  for (long l = 0; l < levels_count; l++)
    for (unsigned int j = 0; levels[l].buckets != nullptr && j < levels[l].cnt;
         j++)
      gather(l, j, levels[l].buckets[j]);
  gather(levels_count, 0, excl_bucket);

  std::vector<placement_fault> out;
  for (auto& v : held) {
    long primaries = 0;
    for (auto& c : v.second) primaries += c.second.first;
    std::string bytes = v.first;
    hash_object o((void*)bytes.data(), (long)bytes.size(), ref_objs_count);
    bool first = true;
    where home(-1, 0);
    std::map<where, long> copies;  // where its levels put its copies
    walk_placement(
        &o,
        [&](long l, unsigned long j, hash_bucket&) {
          if (first)
            home = where(l, j);
          else
            copies[where(l, j)] = primaries;
          first = false;
          return true;
        },
        frame.ctx);
    std::map<where, std::pair<long, long>> all = v.second;
    for (auto& c : copies) all[c.first];  // the places of missing copies too
    auto report = [&](placement_fault::kind_t k, const where& w, long n) {
      out.push_back(placement_fault{k, w.first, w.second, n, v.first});
    };
    for (auto& c : all) {
      const where& w = c.first;
      long expect_primaries = w == home ? primaries : 0;
      auto e = copies.find(w);
      long expect_copies = e != copies.end() ? e->second : 0;
      if (c.second.first > expect_primaries)
        report(placement_fault::misplaced_primary, w,
               c.second.first - expect_primaries);
      if (c.second.second > expect_copies)
        report(e != copies.end() ? placement_fault::orphan_copy
                                 : placement_fault::stray_copy,
               w, c.second.second - expect_copies);
      else if (c.second.second < expect_copies)
        report(placement_fault::missing_copy, w,
               expect_copies - c.second.second);
    }
  }
  return out;
}

// ---------------------------------------------------------------- searches

// The searches below stop at the first bucket that fails and return its
// code: what that bucket held is unknown, and an answer without it would
// pass for complete.

rc_t hash_hash::search(hash_range_query_object* qobj, int reset_stats) {
  return search_range_simple(qobj, reset_stats);
}

rc_t hash_hash::search_range(hash_range_query_object* qobj, int reset_stats,
                             shpid_t curPage, long curObj) {
  op o(this);
  return search_range_in(o.ctx, qobj, reset_stats, curPage, curObj);
}

rc_t hash_hash::range_of(const hash_ctx& c, hash_range_query_object* q,
                         shpid_t page, long pos) {
  return static_cast<hash_hash*>(c.index)->search_range_in(c, q, 0, page, pos);
}

rc_t hash_hash::search_range_in(const hash_ctx& c,
                                hash_range_query_object* qobj, int reset_stats,
                                shpid_t curPage, long curObj) {
  counter_marks mark(c);
  qobj->reset_precomp_dists(c.pivots);
  if (reset_stats) reset_stats_of_op(false);
  T_DISTANCE r = qobj->get_radius();
  const dist_tolerance tol = dist_tolerance::for_search(qobj, this, *c.metric);
  rc_t rc = heOK;
  auto search_in = [&](long i, unsigned long res) {
    rc_t b = levels[i].buckets[res].search(qobj, curPage, curObj, tol, c);
    if (search_failed(b)) rc = b;
  };
  bool contained = false;
  for (long i = 0; i < levels_count && !contained && rc == heOK; i++) {
    if (!level_ready(i)) continue;
    hash_split_function* f = levels[i].func;
    T_DISTANCE m = split_margin(f, qobj, rho, r, tol, c);
    const double reach = (double)r + m;
    unsigned long res_excl;
    unsigned long res =
        f->bucket_for_query(qobj, &res_excl, {rho, reach, false}, c);
    if (res_excl == 0) {
      // The query ball lies in one bucket with more than rho to spare: no
      // other bucket, later level or the exclusion bucket can hold answers.
      search_in(i, res);
      contained = true;
    } else if (2 * reach < f->narrowest_zone(rho)) {
      // The ball, margin included, is narrower than every exclusion zone:
      // it meets at most one bucket, or none when it lies inside a zone.
      res = f->bucket_for_query(qobj, &res_excl, {rho, -reach, false}, c);
      if (res_excl == 0) search_in(i, res);
    } else {
      res = f->bucket_for_query(qobj, &res_excl, {rho, reach, true}, c);
      unsigned long n = 1UL << count_one_bits((long)res_excl);
      for (unsigned long j = 0; j < n && rc == heOK; j++) {
        scatter_bits(res, res_excl, j);
        search_in(i, res);
      }
    }
  }
  if (!contained && rc == heOK) {
    rc_t b = excl_bucket.search(qobj, curPage, curObj, tol, c);
    if (search_failed(b)) rc = b;
  }
  add_search_deltas(mark, c);
  return rc;
}

rc_t hash_hash::search_range_simple(hash_range_query_object* qobj,
                                    int reset_stats) {
  op o(this);
  return search_range_simple_in(o.ctx, qobj, reset_stats);
}

rc_t hash_hash::search_range_simple_in(const hash_ctx& c,
                                       hash_range_query_object* qobj,
                                       int reset_stats) {
  counter_marks mark(c);
  qobj->reset_precomp_dists(c.pivots);
  if (reset_stats) reset_stats_of_op(false);
  const dist_tolerance tol = dist_tolerance::for_search(qobj, this, *c.metric);
  rc_t rc = heOK;
  for (long i = 0; i < levels_count && rc == heOK; i++) {
    if (!level_ready(i)) continue;
    unsigned long res_excl;
    unsigned long res =
        levels[i].func->calc_bucket(qobj, &res_excl, nullptr, 0, 0, c);
    if (res_excl != 0) continue;
    rc_t b = levels[i].buckets[res].search(qobj, kNoPage, -1, tol, c);
    if (search_failed(b)) rc = b;
  }
  if (rc == heOK) {
    rc_t b = excl_bucket.search(qobj, kNoPage, -1, tol, c);
    if (search_failed(b)) rc = b;
  }
  add_search_deltas(mark, c);
  return rc;
}

rc_t hash_hash::search_range_sequential(hash_range_query_object* qobj,
                                        int reset_stats) {
  op o(this);
  const hash_ctx& c = o.ctx;
  counter_marks mark(c);
  long long dists = 0;
  qobj->reset_precomp_dists(c.pivots);
  if (reset_stats) reset_stats_of_op(false);
  T_DISTANCE r = qobj->get_radius();
  // Every page of the file. A page skipped would make a partial answer look
  // complete; so would a file cut short, which just looks smaller: the
  // first page a block names past its end is pinned too, to fail (and be
  // reported) as such.
  const shpid_t pgs = db->size();
  shpid_t beyond = 0;  // the first page named past the end, 0 for none
  auto named = [&](hash_bucket& b) {
    for (hash_list1_node<hash_block>* k = b.first_block(); k != nullptr;
         k = k->m_next) {
      shpid_t p = k->m_entry.get_fyzPageID();
      if (p >= pgs && (beyond == 0 || p < beyond)) beyond = p;
    }
  };
  for (long i = 0; i < levels_count; i++)
    for (unsigned int j = 0; levels[i].buckets != nullptr && j < levels[i].cnt;
         j++)
      named(levels[i].buckets[j]);
  named(excl_bucket);
  rc_t rc = heOK;
  for (shpid_t p = 1; p < pgs && rc == heOK; p++) {
    gist_file::page_descr* pg = c.pin(db, p);
    if (pg == nullptr) {
      rc = heFILEERROR;
      break;
    }
    long objs = db->get_count_of_objects(pg);
    if (objs < 0) rc = heFILEERROR;
    for (long j = 0; j < objs; j++) {
      P_VOID data;
      long len;
      if (db->get_object(pg, (int)j, data, len) != 0) {
        rc = heFILEERROR;
        break;
      }
      T_DISTANCE d = c.uncounted(qobj->get_data(), qobj->get_data_len(), data,
                                 len, UNUSED_DISTANCE);
      dists++;
      if (d <= r) {
        hash_object answer(data, len, ref_objs_count);
        if (answer.copy_data() != heOK) {
          rc = heOUTOFSPACE;
          break;
        }
        qobj->add_to_answer(&answer, d);
      }
    }
    db->unpinPage(pg);
  }
  if (rc == heOK && beyond != 0) {
    // The pin fails, the page lying past the end, and the report names it.
    gist_file::page_descr* pg = c.pin(db, beyond);
    if (pg != nullptr) db->unpinPage(pg);
    rc = heFILEERROR;
  }
  if (hash_op_figures* g = c.figures) {
    g->searches++;
    g->distances += dists;
    g->pages += (long long)(c.file->pages - mark.pages);
    g->pages_read += (long long)(c.file->pages_read - mark.pages_read);
    return rc;
  }
  searches++;
  add_delta(distance_computations_search, (unsigned long long)dists);
  add_delta(acc_blocks_search, c.file->pages - mark.pages);
  add_delta(read_blocks_search, c.file->pages_read - mark.pages_read);
  return rc;
}

rc_t hash_hash::search_nn(hash_nn_query_object* qobj, int reset_stats) {
  return knn_search(qobj, reset_stats, false);
}

rc_t hash_hash::search_nn_nearest_first(hash_nn_query_object* qobj,
                                        int reset_stats) {
  return knn_search(qobj, reset_stats, true);
}

rc_t hash_hash::knn_search(hash_nn_query_object* qobj, int reset_stats,
                           bool nearest_first) {
  op o(this);
  const hash_ctx& c = o.ctx;
  counter_marks mark(c);
  qobj->reset_precomp_dists(c.pivots);
  if (qobj->get_nn() == 0) return heOK;
  if (reset_stats) reset_stats_of_op(false);
  // The buckets the first pass searched are the operation's own record;
  // the hooks' interface also flags them in the buckets, as it always did.
  if (!c.owned) unset_accessed_flags();
  const hash_bucket* searched[kMaxLevels + 1];
  long searched_count = 0;
  auto was_searched = [&](const hash_bucket& b) {
    for (long k = 0; k < searched_count; k++)
      if (searched[k] == &b) return true;
    return false;
  };
  const dist_tolerance tol = dist_tolerance::for_search(qobj, this, *c.metric);

  rc_t rc = heOK;
  auto search_one = [&](hash_bucket& b) {
    rc_t got = nearest_first ? b.search_outward(qobj, tol, c)
                             : b.search(qobj, kNoPage, -1, tol, c);
    if (search_failed(got)) rc = got;
  };
  auto search_and_mark = [&](hash_bucket& b) {
    search_one(b);
    if (searched_count <= kMaxLevels) searched[searched_count++] = &b;
    if (!c.owned) b.set_accessed_flag();
  };

  bool complete = false;
  // The first pass finds every answer once the radius is at most `proven`.
  // A level it leaves with the narrowed width rho - r - m has searched the
  // only bucket that can hold objects within the zone's width less r + 2m
  // of the query (about rho - 2m, as r <= rho), or found the query inside
  // the exclusion zone, where no object within r of it is stored.
  double proven = rho;
  // First pass: one bucket per level at most, to find a good radius fast.
  for (long i = 0; i < levels_count && !complete && rc == heOK; i++) {
    if (!level_ready(i)) continue;
    hash_split_function* f = levels[i].func;
    T_DISTANCE rq = qobj->get_radius();
    T_DISTANCE r = rho > rq ? rq : rho;
    T_DISTANCE m = split_margin(f, qobj, rho, r, tol, c);
    const double reach = (double)r + m;
    unsigned long res_excl;
    unsigned long res =
        f->bucket_for_query(qobj, &res_excl, {rho, reach, false}, c);
    if (res_excl == 0) {
      // Every object within r of the query is in this bucket; once the
      // radius is at most rho it is at most r, and the answer is complete.
      search_and_mark(levels[i].buckets[res]);
      if (rho >= qobj->get_radius()) complete = true;
    } else {
      res = f->bucket_for_query(qobj, &res_excl, {rho, -reach, false}, c);
      // Inside a zone, every object this level stores is proven farther
      // than r; else every object of the other buckets is farther than the
      // zone's width less r + 2m (the borders are in single precision, so
      // that width may fall short of 2 rho by a rounding).
      double level_proven =
          res_excl != 0 ? (double)r
                        : f->narrowest_zone(rho) - (double)r - 2.0 * m;
      if (res_excl == 0) search_and_mark(levels[i].buckets[res]);
      if (level_proven < proven) proven = level_proven;
    }
  }
  if (!complete && rc == heOK) {
    search_and_mark(excl_bucket);
    if (!(qobj->get_radius() > proven)) complete = true;
  }
  // Second pass: every bucket that can still hold an answer within the
  // current radius and was not searched yet.
  for (long i = 0; i < levels_count && !complete && rc == heOK; i++) {
    if (!level_ready(i)) continue;
    hash_split_function* f = levels[i].func;
    T_DISTANCE r = qobj->get_radius();
    T_DISTANCE m = split_margin(f, qobj, rho, r, tol, c);
    const double reach = (double)r + m;
    unsigned long res_excl;
    unsigned long res =
        f->bucket_for_query(qobj, &res_excl, {rho, reach, false}, c);
    if (res_excl == 0) {
      hash_bucket& b = levels[i].buckets[res];
      if (!was_searched(b)) search_one(b);
      complete = true;
    } else {
      res = f->bucket_for_query(qobj, &res_excl, {rho, reach, true}, c);
      unsigned long n = 1UL << count_one_bits((long)res_excl);
      for (unsigned long j = 0; j < n && rc == heOK; j++) {
        scatter_bits(res, res_excl, j);
        hash_bucket& b = levels[i].buckets[res];
        if (!was_searched(b)) search_one(b);
      }
    }
  }
  add_search_deltas(mark, c);
  return rc;
}
