// Similarity joins inside one bucket: the sliding-window self-join with its
// pivot and anchor checks, the checks of the join between two indexes, and
// the range join over the bucket's blocks.
//
// Invariants of the window join:
// - The bucket's objects form one sequence (blocks in list order, each
//   block's headers in order) along which the key, the distance to the
//   sort object, never decreases. An object before the lower end oWlow has
//   a key that proves it farther than mu from oWup, rounding included
//   (HTolerance.h), and so from every later object: the margin grows with
//   the keys.
// - Every distance kept in Lanchor or Lup is exact. The anchor check
//   subtracts them, and a result the distance hook bounded by mu proves only
//   "more than mu" (the text distance then returns the length difference),
//   which says nothing about a difference: a pair within mu could be
//   rejected. So the hook is always asked for the exact distance here; its
//   bounded form stays in use where a result is only compared with mu (the
//   range join's searches).
// - A pair is reported without its distance (accepted by the pivots' or
//   the anchor's bound) only under a distance that declares the triangle
//   inequality (HTolerance.h); under any other the bound proves nothing
//   and the pair is measured, so no pair beyond mu is ever reported.
// - At most two pages are pinned, and only around one computation or one
//   acceptance; a header's data points into a page only meanwhile.
// - A page that cannot be pinned, or an object that cannot be read from it,
//   ends the join with 48 and everything released: the pairs it would have
//   given are unknown, so no answer may pass for complete.
#include <cmath>
#include <cstdio>

#include "HBucket.h"
#include "HContext.h"
#include "HGlobal.h"
#include "HHashAbs.h"
#include "HQObject.h"

namespace {

typedef hash_list1_node<hash_object> obj_node;
typedef hash_list1_node<hash_block> blk_node;

inline T_DISTANCE key_of(obj_node* o, long sort_obj_id, hash_counters& c) {
  T_DISTANCE d;
  o->m_entry.get_precomp_dist(sort_obj_id, d, c);
  return d;
}


// Tells the operation's observer (or, on the hooks' interface, the
// process-wide hook) of the blocks of the bucket done.
inline void tell_blocks(const hash_ctx& c, long done, long total) {
  if (c.block_progress != nullptr)
    (*c.block_progress)(done, total);
  else if (!c.owned && hash_bucket::join_block_progress)
    hash_bucket::join_block_progress(done, total);
}

}  // namespace

// ------------------------------------------------------------ shared steps

namespace {

// The position of header o in block b, from the node's address in the
// block's view.
long position_of(blk_node* b, obj_node* o) {
  return b->m_entry.position_of_node(o);
}

}  // namespace

hash_bucket::pinned_pair::pinned_pair(hash_hash_abs* ix0, blk_node* b0,
                                      obj_node* o0, hash_hash_abs* ix1,
                                      blk_node* b1, obj_node* o1,
                                      const hash_ctx& c)
    : ix{ix0, ix1},
      blk{b0, b1},
      obj{hash_object(nullptr, 0, 0), hash_object(nullptr, 0, 0)},
      pg{nullptr, nullptr},
      rc(heFILEERROR) {
  obj_node* node[2] = {o0, o1};
  for (int i = 0; i < 2; i++) {
    const hash_object& h = node[i]->m_entry;
    obj[i].precomp_dists = h.precomp_dists;  // borrowed, see the destructor
    obj[i].table_len = h.table_len;
    obj[i].colors = h.colors;
    obj[i].data_len = h.data_len;
  }
  for (int i = 0; i < 2; i++) {
    pg[i] = c.pin(ix[i]->get_db(), blk[i]->m_entry.get_fyzPageID());
    if (pg[i] == nullptr) return;
  }
  // Any failure to load is the page's: a position past its count means the
  // page holds fewer objects than its block has headers.
  for (int i = 0; i < 2; i++) {
    long pos = position_of(blk[i], node[i]);
    if (pos < 0 ||
        ix[i]->get_db()->get_object(pg[i], (int)pos, obj[i]) != heOK)
      return;
  }
  rc = heOK;
}

hash_bucket::pinned_pair::~pinned_pair() {
  // The bytes were in the pages, or now belong to the answer; the tables
  // are the nodes'.
  for (hash_object& o : obj) {
    o.set_data(nullptr, o.get_data_len());
    o.precomp_dists = nullptr;
  }
  if (pg[1] != nullptr) ix[1]->get_db()->unpinPage(pg[1]);
  if (pg[0] != nullptr) ix[0]->get_db()->unpinPage(pg[0]);
}

T_DISTANCE hash_bucket::pinned_pair::distance() {
  return dist_func(obj[0].get_data(), obj[0].get_data_len(), obj[1].get_data(),
                   obj[1].get_data_len(), UNUSED_DISTANCE);
}

T_DISTANCE hash_bucket::pinned_pair::distance(const hash_ctx& c) {
  return c.uncounted(obj[0].get_data(), obj[0].get_data_len(),
                     obj[1].get_data(), obj[1].get_data_len(),
                     UNUSED_DISTANCE);
}

simjoin_precomp_dists_list hash_bucket::join_new_list() {
  simjoin_precomp_dists_list L{new hash_list1<simjoin_precomp_dists>, 0};
  L.by_obj = new simjoin_precomp_dists_list::lookup;
  return L;
}

void hash_bucket::join_delete_list(simjoin_precomp_dists_list& L) {
  delete L.l;
  delete L.by_obj;
  L.l = nullptr;
  L.by_obj = nullptr;
}

void hash_bucket::join_remember(simjoin_precomp_dists_list& L, obj_node* o,
                                T_DISTANCE d) {
  simjoin_precomp_dists e{o, d};
  L.l->Append(e);
  L.len++;
  if (L.by_obj != nullptr) {
    std::pair<long, T_DISTANCE>& known = (*L.by_obj)[o];
    if (known.first++ == 0) known.second = d;
  }
}

void hash_bucket::join_forget_front(simjoin_precomp_dists_list& L) {
  obj_node* o = L.l->RemoveFront().obj;
  if (L.by_obj == nullptr) return;
  auto it = L.by_obj->find(o);
  if (it != L.by_obj->end() && --it->second.first == 0) L.by_obj->erase(it);
}

void hash_bucket::join_forget_all(simjoin_precomp_dists_list& L) {
  L.l->RemoveAll();
  L.len = 0;
  if (L.by_obj != nullptr) L.by_obj->clear();
}

void hash_bucket::join_exchange_lists(simjoin_precomp_dists_list& a,
                                      simjoin_precomp_dists_list& b) {
  std::swap(a.l, b.l);
  std::swap(a.by_obj, b.by_obj);
}

void hash_bucket::join_report(hash_join_query_object* qobj, hash_object& first,
                              hash_object& second) {
  if (&first == &second) {
    // An index joined with itself pairs each object with itself too: both
    // members need copies of their own.
    hash_object twin(second);
    join_report(qobj, first, twin);
    return;
  }
  rc_t c1 = first.copy_data();
  rc_t c2 = second.copy_data();
  HASSERT(c1 == heOK && c2 == heOK, "copy_data() == heOK");
  qobj->add_to_answer(&first, &second);
}

std::function<void(long, long)> hash_bucket::join_block_progress;

void hash_bucket::join_progress(long done, long total) {
  printf("\b\b\b\b\b\b");
  printf("%5.1f%%", (double)done * 100.0 / (double)total);
  fflush(stdout);
}

long hash_bucket::longest_object() {
  long longest = 0;
  for (blk_node* b = blocks.m_front; b != nullptr; b = b->m_next)
    for (obj_node* o = b->m_entry.pointer_to_first(); o != nullptr;
         o = o->m_next)
      if (o->m_entry.get_data_len() > longest)
        longest = o->m_entry.get_data_len();
  return longest;
}

dist_tolerance hash_bucket::current_join_tolerance() {
  if (join_tolerance != nullptr) return *join_tolerance;
  hash_bucket* self = this;
  return join_tolerance_of(&self, 1);
}

dist_tolerance hash_bucket::join_tolerance_of(hash_bucket** buckets,
                                              int count) {
  long len = dist_tolerance::longest_pivot(orvix);
  for (int r = 0; r < count; r++) {
    long l = buckets[r] != nullptr ? buckets[r]->longest_object() : 0;
    if (l > len) len = l;
  }
  return dist_tolerance::for_length(len);
}

dist_tolerance hash_bucket::join_tolerance_of(hash_bucket** buckets, int count,
                                              hash_hash_abs* index,
                                              const hash_metric& m) {
  long len = dist_tolerance::longest_pivot(index);
  for (int r = 0; r < count; r++) {
    long l = buckets[r] != nullptr ? buckets[r]->longest_object() : 0;
    if (l > len) len = l;
  }
  return dist_tolerance::for_length(len, m);
}

// ------------------------------------------------------------ window join

rc_t hash_bucket::simjoin(hash_join_query_object* qobj, long long& all_dists,
                          long long& window_dists, long long& pivot_dists,
                          long long& anchor_dists,
                          hash_list1<t_simjoin_wnd_len>& wnd_len_list) {
  hash_frame f;
  f.ctx.join_met = join_met;
  return simjoin(qobj, all_dists, window_dists, pivot_dists, anchor_dists,
                 wnd_len_list, f.ctx);
}

rc_t hash_bucket::simjoin(hash_join_query_object* qobj, long long& all_dists,
                          long long& window_dists, long long& pivot_dists,
                          long long& anchor_dists,
                          hash_list1<t_simjoin_wnd_len>& wnd_len_list,
                          const hash_ctx& outer) {
  if (blocks.m_front == nullptr) return heOK;
  hash_hash_abs* ix = outer.index;
  hash_counters& counts = *outer.counters;
  const T_DISTANCE mu = qobj->get_mu();
  // This bucket's figures of the join, added when it ends.
  hash_op_figures::bucket_work work{this, 0, 0, 0, 0, 0};

  simjoin_precomp_dists_list Lanchor = join_new_list();
  simjoin_precomp_dists_list Lup = join_new_list();
  hash_bucket* self = this;
  const dist_tolerance tol = join_tolerance_of(&self, 1, ix, *outer.metric);
  hash_ctx c = outer;
  c.join_tol = &tol;
  const long refs = c.pivots;
  long long n = get_number_of_objects(-1);
  all_dists += n * (n - 1) / 2;

  t_simjoin_wnd_len wnd_len{2, 1};
  blk_node* bWlow = blocks.m_front;
  obj_node* oWlow = bWlow->m_entry.pointer_to_first();
  blk_node* bWup = bWlow;
  obj_node* oWup = oWlow->m_next;
  if (oWup == nullptr) {
    bWup = bWup->m_next;
    wnd_len.blks = 2;
    oWup = bWup != nullptr ? bWup->m_entry.pointer_to_first() : nullptr;
  }
  obj_node* oWanchor = nullptr;
  blk_node* bWanchor = nullptr;

  c.show(" in bucket:  0.0%");
  long b = 0;
  long blcks = get_number_of_blocks();
  rc_t result = heOK;

  while (oWup != nullptr) {
    const T_DISTANCE upKey = key_of(oWup, sort_obj_id, counts);
    T_DISTANCE dWlow = key_of(oWlow, sort_obj_id, counts);
    // Shrink past the objects whose keys prove them farther than mu from
    // oWup, rounding included. The lower end stops at oWup whatever mu is.
    while (oWlow != oWup && tol.beyond(upKey, dWlow, mu)) {
      if (oWlow == oWanchor) {
        oWanchor = nullptr;
        bWanchor = nullptr;
      }
      while (Lanchor.l->m_front != nullptr &&
             Lanchor.l->m_front->m_entry.obj == oWlow)
        join_forget_front(Lanchor);
      oWlow = oWlow->m_next;
      if (oWlow == nullptr) {
        bWlow = bWlow->m_next;
        oWlow = bWlow->m_entry.pointer_to_first();
        wnd_len.blks--;
      }
      wnd_len.objs--;
      dWlow = key_of(oWlow, sort_obj_id, counts);
    }
    if (oWanchor == nullptr) {
      oWanchor = oWup;
      bWanchor = bWup;
      join_forget_all(Lanchor);
    }
    if (oWlow != oWup) wnd_len_list.Append(wnd_len);

    blk_node* bWcur = bWlow;
    obj_node* oWcur = oWlow;
    while (oWcur != oWup) {
      if (!met_before(oWcur->m_entry, oWup->m_entry, c.join_met)) {
        window_dists++;
        work.candidates++;
        rc_t rc = pivot_verdict(oWcur->m_entry, oWup->m_entry, refs, mu, tol);
        if (rc == heCHECK) {
          pivot_dists++;
          rc = anchor_check(qobj, oWcur, oWup, oWanchor, bWcur, bWup, bWanchor,
                            Lanchor, Lup, anchor_dists, ix, ix, ix, true, c,
                            work);
        }
        if (rc == heCHECK) {
          anchor_dists++;
          work.dist_comps++;
          c.keep_block(ix, bWcur);
          c.keep_block(ix, bWup);
          pinned_pair pair(ix, bWcur, oWcur, ix, bWup, oWup, c);
          rc = pair.status();
          if (rc == heOK) {
            T_DISTANCE d = pair.distance(c);
            join_remember(Lup, oWcur, d);
            if (oWup == oWanchor)
              join_remember(Lanchor, oWcur, d);
            else if (oWcur == oWanchor)
              join_remember(Lanchor, oWup, d);
            if (d <= mu) join_report(qobj, pair.object(0), pair.object(1));
          }
        } else if (rc == heOK) {
          c.keep_block(ix, bWcur);
          c.keep_block(ix, bWanchor);
          c.keep_block(ix, bWup);
          pinned_pair pair(ix, bWcur, oWcur, ix, bWup, oWup, c);
          rc = pair.status();
          if (rc == heOK) join_report(qobj, pair.object(0), pair.object(1));
        }
        if (rc == heFILEERROR) {
          result = rc;
          break;
        }
      }
      oWcur = oWcur->m_next;
      if (oWcur == nullptr) {
        bWcur = bWcur->m_next;
        oWcur = bWcur->m_entry.pointer_to_first();
      }
    }

    if (result != heOK) break;

    // The upper object knows more distances than the anchor: it takes over,
    // with the list just filled for it.
    if (Lup.len > Lanchor.len && oWanchor != oWup) {
      oWanchor = oWup;
      bWanchor = bWup;
      join_exchange_lists(Lanchor, Lup);
      Lanchor.len = Lup.len;
    }

    oWup = oWup->m_next;
    wnd_len.objs++;
    if (oWup == nullptr) {
      b++;
      if (!c.owned) join_progress(b, blcks);
      tell_blocks(c, b, blcks);
      bWup = bWup->m_next;
      wnd_len.blks++;
      oWup = bWup != nullptr ? bWup->m_entry.pointer_to_first() : nullptr;
    }
    join_forget_all(Lup);
  }

  join_delete_list(Lanchor);
  join_delete_list(Lup);
  c.show("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
  work.max_comps += (n / 2) * n;
  // The window's upper end passes every object: a bucket where it put a
  // pair to the filters has had each of its blocks read, once.
  if (work.candidates != 0) work.blocks += blcks;
  if (work.blocks != 0) work.accessed++;
  add_work(work, c);
  return result;
}

rc_t hash_bucket::simjoin_pivot_check(hash_join_query_object* qobj,
                                      hash_list1_node<hash_object>* oWcur,
                                      hash_list1_node<hash_object>* oWup) {
  const T_DISTANCE mu = qobj->get_mu();
  const dist_tolerance tol = current_join_tolerance();
  return pivot_verdict(oWcur->m_entry, oWup->m_entry,
                       orvix->get_ref_objs_count(), mu, tol);
}

rc_t hash_bucket::simjoin_anchor_check(
    hash_join_query_object* qobj, hash_list1_node<hash_object>* oWcur,
    hash_list1_node<hash_object>* oWup, hash_list1_node<hash_object>* oWanchor,
    hash_list1_node<hash_block>* bWcur, hash_list1_node<hash_block>* bWup,
    hash_list1_node<hash_block>* bWanchor, simjoin_precomp_dists_list& Lanchor,
    simjoin_precomp_dists_list& Lup, long long& anchor_dists) {
  hash_frame f;
  f.ctx.join_tol = join_tolerance;
  hash_op_figures::bucket_work work{this, 0, 0, 0, 0, 0};
  rc_t rc = anchor_check(qobj, oWcur, oWup, oWanchor, bWcur, bWup, bWanchor,
                         Lanchor, Lup, anchor_dists, orvix, orvix, orvix, true,
                         f.ctx, work);
  add_work(work);
  return rc;
}

rc_t hash_bucket::anchor_check(
    hash_join_query_object* qobj, hash_list1_node<hash_object>* oWcur,
    hash_list1_node<hash_object>* oWup, hash_list1_node<hash_object>* oWanchor,
    hash_list1_node<hash_block>* bWcur, hash_list1_node<hash_block>* bWup,
    hash_list1_node<hash_block>* bWanchor, simjoin_precomp_dists_list& Lanchor,
    simjoin_precomp_dists_list& Lup, long long& anchor_dists,
    hash_hash_abs* ix_cur, hash_hash_abs* ix_up, hash_hash_abs* ix_anc,
    bool refresh_all, const hash_ctx& c, hash_op_figures::bucket_work& work) {
  if (oWanchor == nullptr || oWup == oWanchor || oWcur == oWanchor)
    return heCHECK;
  const T_DISTANCE mu = qobj->get_mu();

  T_DISTANCE dWup = 0;
  if (simjoin_find(Lanchor, oWup, dWup) != heOK) {
    anchor_dists++;
    work.dist_comps++;
    if (refresh_all) c.keep_block(ix_cur, bWcur);
    c.keep_block(ix_anc, bWanchor);
    c.keep_block(ix_up, bWup);
    pinned_pair pair(ix_anc, bWanchor, oWanchor, ix_up, bWup, oWup, c);
    if (pair.status() != heOK) return pair.status();
    dWup = pair.distance(c);
    join_remember(Lanchor, oWup, dWup);
    join_remember(Lup, oWanchor, dWup);
  }

  T_DISTANCE dWcur = 0;
  if (simjoin_find(Lanchor, oWcur, dWcur) != heOK) {
    anchor_dists++;
    work.dist_comps++;
    c.keep_block(ix_cur, bWcur);
    c.keep_block(ix_anc, bWanchor);
    if (refresh_all) c.keep_block(ix_up, bWup);
    pinned_pair pair(ix_anc, bWanchor, oWanchor, ix_cur, bWcur, oWcur, c);
    if (pair.status() != heOK) return pair.status();
    dWcur = pair.distance(c);
    join_remember(Lanchor, oWcur, dWcur);
  }

  const dist_tolerance tol =
      c.join_tol != nullptr ? *c.join_tol : current_join_tolerance();
  if (tol.within(dWcur, dWup, mu)) return heOK;
  if (tol.apart(dWcur, dWup, mu)) return heERROR;
  return heCHECK;
}

rc_t hash_bucket::simjoin_find(simjoin_precomp_dists_list& L,
                               hash_list1_node<hash_object>* oW,
                               T_DISTANCE& d) {
  if (oW == nullptr || L.len == 0) return heNOTFOUND;
  if (L.by_obj != nullptr) {
    auto it = L.by_obj->find(oW);
    if (it == L.by_obj->end()) return heNOTFOUND;
    d = it->second.second;
    return heOK;
  }
  for (hash_list1_node<simjoin_precomp_dists>* e = L.l->m_front; e != nullptr;
       e = e->m_next) {
    if (e->m_entry.obj == oW) {
      d = e->m_entry.d;
      return heOK;
    }
  }
  return heNOTFOUND;
}

// ------------------------------------------------------------ two indexes

rc_t hash_bucket::index_join_pivot_check(hash_join_query_object* qobj,
                                         hash_list1_node<hash_object>* oWcur,
                                         hash_list1_node<hash_object>* oWup,
                                         hash_bucket**, int, int) {
  return simjoin_pivot_check(qobj, oWcur, oWup);
}

rc_t hash_bucket::index_join_anchor_check(
    hash_join_query_object* qobj, hash_list1_node<hash_object>* oWcur,
    hash_list1_node<hash_object>* oWup, hash_list1_node<hash_object>* oWanchor,
    hash_list1_node<hash_block>* bWcur, hash_list1_node<hash_block>* bWup,
    hash_list1_node<hash_block>* bWanchor, simjoin_precomp_dists_list& Lanchor,
    simjoin_precomp_dists_list& Lup, long long& anchor_dists, hash_bucket**,
    int curRelation, int upRelation, int ancRelation, hash_hash_abs** indices) {
  hash_frame f;
  f.ctx.join_tol = join_tolerance;
  hash_op_figures::bucket_work work{this, 0, 0, 0, 0, 0};
  rc_t rc = index_join_anchor_check(
      qobj, oWcur, oWup, oWanchor, bWcur, bWup, bWanchor, Lanchor, Lup,
      anchor_dists, curRelation, upRelation, ancRelation, indices, f.ctx, work);
  add_work(work);
  return rc;
}

rc_t hash_bucket::index_join_anchor_check(
    hash_join_query_object* qobj, hash_list1_node<hash_object>* oWcur,
    hash_list1_node<hash_object>* oWup, hash_list1_node<hash_object>* oWanchor,
    hash_list1_node<hash_block>* bWcur, hash_list1_node<hash_block>* bWup,
    hash_list1_node<hash_block>* bWanchor, simjoin_precomp_dists_list& Lanchor,
    simjoin_precomp_dists_list& Lup, long long& anchor_dists, int curRelation,
    int upRelation, int ancRelation, hash_hash_abs** indices,
    const hash_ctx& c, hash_op_figures::bucket_work& work) {
  return anchor_check(qobj, oWcur, oWup, oWanchor, bWcur, bWup, bWanchor,
                      Lanchor, Lup, anchor_dists, indices[curRelation],
                      indices[upRelation], indices[ancRelation], false, c,
                      work);
}

// ------------------------------------------------------------ range join

rc_t hash_bucket::simjoin_range(hash_join_query_object* qobj) {
  hash_frame f;
  return simjoin_range(qobj, f.ctx);
}

rc_t hash_bucket::simjoin_range(hash_join_query_object* qobj,
                                const hash_ctx& c) {
  c.show(" in bucket:  0.0%");
  long b = 0;
  long blcks = get_number_of_blocks();
  rc_t rc = heOK;
  for (blk_node* n = blocks.m_front; n != nullptr && rc == heOK;
       n = n->m_next) {
    rc = n->m_entry.simjoin_range(qobj, c);
    if (rc != heOK) break;
    b++;
    if (!c.owned) join_progress(b, blcks);
    tell_blocks(c, b, blcks);
  }
  c.show("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
  return rc;
}
