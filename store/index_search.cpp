// The queries of an index: its structure's answers with the journal's
// overlay applied, as every command and the Python module see them.
#include "index_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HQObject.h"
#include "index_store.h"
#include "journal.h"
#include "object_ids.h"

namespace hashindex {

namespace {

const shpid_t kNoPage = 0xFFFFFFFF;

// The overlay's distances, through the index's own metric.
T_DISTANCE distance(const open_index& ix, const void* a, long la, const void* b,
                    long lb) {
  return ix.metric->stored()(a, la, b, lb);
}

// The structure's own answer to a range query.
rc_t structure_range(open_index& ix, const void* q, long len, T_DISTANCE r,
                     range_method m, std::vector<answer>& out) {
  hash_hash_abs* s = ix.structure.get();
  hash_range_query_object rq((void*)q, len, r, s->get_ref_objs_count());
  rc_t rc = m == range_method::exact    ? s->search_range(&rq, 0, kNoPage, -1)
            : m == range_method::simple ? s->search_range_simple(&rq, 0)
                                        : s->search_range_sequential(&rq, 0);
  // 192 says only that no distance was computed.
  if (rc == heNOTACCESSED) rc = heOK;
  long n = 0, i = 0;
  for (void* d = rq.get_first_answer_object_data(&n); d != nullptr;
       d = rq.get_next_answer_object_data(&n), i++)
    out.push_back({rq.get_answer_dist(i), std::string((const char*)d, n)});
  return rc;
}

// Removes from out[from...] `per_copy` answers for each tombstone of their
// value: the copies the journal deleted.
void cancel(const journal_overlay* ov, std::vector<answer>& out, size_t from,
            const std::map<std::string, long>* per_copy = nullptr) {
  if (ov == nullptr || ov->tombstones().empty()) return;
  std::map<std::string, long> dropped;
  size_t kept = from;
  for (size_t i = from; i < out.size(); i++) {
    auto t = ov->tombstones().find(out[i].bytes);
    bool drop = false;
    if (t != ov->tombstones().end()) {
      long each = 1;
      if (per_copy != nullptr) {
        auto p = per_copy->find(out[i].bytes);
        if (p != per_copy->end()) each = p->second;
      }
      long& d = dropped[out[i].bytes];
      if (d < t->second * each) {
        d++;
        drop = true;
      }
    }
    if (!drop) {
      if (kept != i) out[kept] = std::move(out[i]);
      kept++;
    }
  }
  out.resize(kept);
}

// The copies of each tombstoned value the structure holds, counted before a
// join starts (a search inside the join's own walk would share its pages).
struct copies_table {
  std::map<std::string, long> copies;
  rc_t count(open_index& ix) {
    rc_t rc = heOK;
    if (ix.journal == nullptr) return rc;
    for (const auto& t : ix.journal->tombstones()) {
      copies[t.first] = stored_copies(ix, t.first, rc);
      if (rc != heOK) break;
    }
    return rc;
  }
  long of(const std::string& v) const {
    auto it = copies.find(v);
    return it == copies.end() ? 0 : it->second;
  }
};

long tombs_of(const journal_overlay* ov, const std::string& v) {
  if (ov == nullptr) return 0;
  auto it = ov->tombstones().find(v);
  return it == ov->tombstones().end() ? 0 : it->second;
}

// Passes the structure's join pairs of the current objects. The join
// reports a pair of values once per pair of their stored copies; when one
// or both have tombstones, as many pass as pairs of the copies left. Equal
// pairs are indistinguishable, so which of them pass does not matter: with
// tombstones on x alone (c copies, t of them deleted), of every c pairs
// (x, y) the first c - t pass, whatever y's count; with tombstones on both,
// (or x = y in a self-join) the counts give the number at once.
class pair_filter {
 public:
  pair_filter(const journal_overlay* a, const copies_table* ca,
              const journal_overlay* b, const copies_table* cb, bool self)
      : a_(a), b_(b), ca_(ca), cb_(cb), self_(self) {}
  bool keep(const std::string& x, const std::string& y) {
    long tx = tombs_of(a_, x), ty = tombs_of(b_, y);
    if (tx == 0 && ty == 0) return true;
    bool swap = self_ && y < x;
    auto key = swap ? std::make_pair(y, x) : std::make_pair(x, y);
    long& seen = seen_[key];
    long n = seen++;
    if (self_ && x == y) {
      long left = std::max(0L, ca_->of(x) - tx);
      return n < left * (left - 1) / 2;
    }
    if (tx > 0 && ty > 0) {
      long nx = std::max(0L, ca_->of(x) - tx),
           ny = std::max(0L, cb_->of(y) - ty);
      return n < nx * ny;
    }
    long c = tx > 0 ? ca_->of(x) : cb_->of(y), t = tx > 0 ? tx : ty;
    return c > 0 && n % c < c - t;
  }

 private:
  const journal_overlay *a_, *b_;
  const copies_table *ca_, *cb_;
  bool self_;
  std::map<std::pair<std::string, std::string>, long> seen_;
};

// The pairs of inserted object `x` with the current objects of `ix`'s
// structure within mu, x first unless `x_second`.
rc_t pairs_with_structure(open_index& ix, const std::string& x, T_DISTANCE mu,
                          bool x_second, const pair_sink& sink) {
  std::vector<answer> found;
  rc_t rc = structure_range(ix, x.data(), (long)x.size(), mu,
                            range_method::exact, found);
  if (rc != heOK) return rc;
  cancel(ix.journal.get(), found, 0);
  for (const answer& a : found) {
    if (x_second)
      sink(a.bytes.data(), (long)a.bytes.size(), x.data(), (long)x.size());
    else
      sink(x.data(), (long)x.size(), a.bytes.data(), (long)a.bytes.size());
  }
  return heOK;
}

}  // namespace

void order_answers(std::vector<answer>& all, bool ids) {
  long trailer = ids ? kIdBytes : 0;
  std::sort(
      all.begin(), all.end(), [trailer](const answer& a, const answer& b) {
        if (a.dist != b.dist) return a.dist < b.dist;
        size_t la = a.bytes.size() - (size_t)trailer,
               lb = b.bytes.size() - (size_t)trailer;
        int c = memcmp(a.bytes.data(), b.bytes.data(), std::min(la, lb));
        if (c != 0) return c < 0;
        if (la != lb) return la < lb;
        return trailer != 0 && id_of(a.bytes.data(), (long)a.bytes.size()) <
                                   id_of(b.bytes.data(), (long)b.bytes.size());
      });
}

rc_t range_search(open_index& ix, const void* query, long len,
                  T_DISTANCE radius, range_method method,
                  std::vector<answer>& out) {
  size_t from = out.size();
  rc_t rc = structure_range(ix, query, len, radius, method, out);
  journal_overlay* ov = ix.journal.get();
  if (ov == nullptr) return rc;
  if (method == range_method::sequential && !ov->tombstones().empty()) {
    // The page scan meets every stored record, the copies for joins too:
    // a deleted object goes with all of its records. Objects with equal
    // bytes are placed alike, so all have as many records.
    std::map<std::string, long> seen, per_copy;
    for (size_t i = from; i < out.size(); i++)
      if (ov->tombstones().count(out[i].bytes) != 0) seen[out[i].bytes]++;
    for (const auto& s : seen) {
      rc_t c = heOK;
      long copies = stored_copies(ix, s.first, c);
      if (c != heOK) return c;
      per_copy[s.first] = copies > 0 ? s.second / copies : 1;
    }
    cancel(ov, out, from, &per_copy);
  } else {
    cancel(ov, out, from);
  }
  for (const std::string& x : ov->inserted()) {
    T_DISTANCE d = distance(ix, query, len, x.data(), (long)x.size());
    ov->distances++;
    if (d <= radius) out.push_back({d, x});
  }
  return rc;
}

rc_t knn_search(open_index& ix, const void* query, long len, long k,
                std::vector<answer>& out, T_DISTANCE bound) {
  hash_hash_abs* s = ix.structure.get();
  journal_overlay* ov = ix.journal.get();
  long tombs = ov != nullptr ? ov->deleted() : 0;
  // The structure's k + extra nearest, less the copies the journal deleted,
  // still hold k nearest of its current objects when at least k are left
  // (every object it left out is at least as far as all it kept), or when
  // it holds no more. Deleted objects are seldom among a query's nearest,
  // so the search starts with no extra and asks for more only when the
  // tombstones took too many; with every tombstone as extra it is always
  // enough.
  long extra = 0;
  std::vector<answer> found;
  rc_t rc = heOK;
  for (;;) {
    hash_nn_query_object nq((void*)query, len, k + extra,
                            s->get_ref_objs_count());
    nq.limit_radius(bound);
    rc = ix.conf.sequential
             ? s->search_nn(&nq, 0)
             : static_cast<hash_hash*>(s)->search_nn_nearest_first(&nq, 0);
    if (rc == heNOTACCESSED) rc = heOK;
    found.clear();
    long n = 0, i = 0;
    for (void* d = nq.get_first_answer_object_data(&n); d != nullptr;
         d = nq.get_next_answer_object_data(&n), i++)
      found.push_back({nq.get_answer_dist(i), std::string((const char*)d, n)});
    // The list holds the farthest first and, at one distance, the newest
    // first: reversed, it is nearest first and in the order found.
    std::reverse(found.begin(), found.end());
    if (rc != heOK || ov == nullptr) break;
    size_t held = found.size();
    cancel(ov, found, 0);
    long cancelled = (long)(held - found.size());
    if ((long)found.size() >= k || (long)held < k + extra || extra >= tombs)
      break;
    extra = std::min(tombs, 2 * extra + cancelled);
  }
  if (ov != nullptr) {
    for (const std::string& x : ov->inserted()) {
      T_DISTANCE d = distance(ix, query, len, x.data(), (long)x.size());
      ov->distances++;
      if (!(d > bound)) found.push_back({d, x});
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const answer& a, const answer& b) { return a.dist < b.dist; });
  }
  if ((long)found.size() > k) found.resize((size_t)k);
  for (answer& a : found) out.push_back(std::move(a));
  return rc;
}

rc_t self_join(open_index& ix, T_DISTANCE mu, bool window, pair_sink sink) {
  hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
  journal_overlay* ov = ix.journal.get();
  copies_table copies;
  rc_t rc = copies.count(ix);
  if (rc != heOK) return rc;
  pair_filter filter(ov, &copies, ov, &copies, true);
  hash_join_sink_query_object j(
      mu, ix.structure->get_ref_objs_count(),
      [&](const void* d1, long l1, const void* d2, long l2) {
        if (ov == nullptr || filter.keep(std::string((const char*)d1, l1),
                                         std::string((const char*)d2, l2)))
          sink(d1, l1, d2, l2);
      });
  {
    rc = window ? h->simjoin(&j, 1) : h->simjoin_range(&j, 1);
  }
  if (rc != heOK || ov == nullptr) return rc;
  const std::vector<std::string>& ins = ov->inserted();
  for (size_t i = 0; i < ins.size(); i++) {
    rc = pairs_with_structure(ix, ins[i], mu, false, sink);
    if (rc != heOK) return rc;
    for (size_t k = i + 1; k < ins.size(); k++) {
      ov->distances++;
      if (distance(ix, ins[i].data(), (long)ins[i].size(), ins[k].data(),
                   (long)ins[k].size()) <= mu)
        sink(ins[i].data(), (long)ins[i].size(), ins[k].data(),
             (long)ins[k].size());
    }
  }
  return heOK;
}

rc_t two_index_join(open_index& a, open_index& b, T_DISTANCE mu,
                    pair_sink sink) {
  hash_hash* ha = static_cast<hash_hash*>(a.structure.get());
  journal_overlay *oa = a.journal.get(), *ob = b.journal.get();
  copies_table ca, cb;
  rc_t rc = ca.count(a);
  if (rc == heOK) rc = cb.count(b);
  if (rc != heOK) return rc;
  pair_filter filter(oa, &ca, ob, &cb, false);
  bool filtering = oa != nullptr || ob != nullptr;
  hash_join_sink_query_object j(
      mu, a.structure->get_ref_objs_count(),
      [&](const void* d1, long l1, const void* d2, long l2) {
        if (!filtering || filter.keep(std::string((const char*)d1, l1),
                                      std::string((const char*)d2, l2)))
          sink(d1, l1, d2, l2);
      });
  hash_hash_abs* both[2] = {ha, b.structure.get()};
  {
    rc = ha->index_join(&j, both, 2, 1);
  }
  if (rc != heOK) return rc;
  static const std::vector<std::string> none;
  const std::vector<std::string>& ia = oa != nullptr ? oa->inserted() : none;
  const std::vector<std::string>& ib = ob != nullptr ? ob->inserted() : none;
  for (const std::string& x : ia) {
    rc = pairs_with_structure(b, x, mu, false, sink);
    if (rc != heOK) return rc;
    for (const std::string& y : ib) {
      oa->distances++;
      if (distance(a, x.data(), (long)x.size(), y.data(), (long)y.size()) <= mu)
        sink(x.data(), (long)x.size(), y.data(), (long)y.size());
    }
  }
  for (const std::string& y : ib) {
    rc = pairs_with_structure(a, y, mu, true, sink);
    if (rc != heOK) return rc;
  }
  return heOK;
}

bool find_for_delete(open_index& ix, const void* obj, long len,
                     std::string& bytes, rc_t& rc) {
  rc = heOK;
  journal_overlay* ov = ix.journal.get();
  const bool ids = ix.conf.ids;
  // The objects inserted since the generation carry larger ids than the
  // structure's, in the order of their records: the last one at distance 0
  // is the one, and the structure need not be searched.
  if (ov != nullptr && ids)
    for (auto x = ov->inserted().rbegin(); x != ov->inserted().rend(); ++x) {
      ov->distances++;
      if (distance(ix, obj, len, x->data(), (long)x->size()) == 0) {
        bytes = *x;
        return true;
      }
    }
  std::vector<answer> found;
  rc = structure_range(ix, obj, len, 0, range_method::exact, found);
  if (rc != heOK) return false;
  cancel(ov, found, 0);
  if (ov != nullptr && !ids)
    for (const std::string& x : ov->inserted()) {
      ov->distances++;
      if (distance(ix, obj, len, x.data(), (long)x.size()) == 0)
        found.push_back({0, x});
    }
  if (found.empty()) return false;
  if (ids) {
    auto id = [](const answer& a) {
      return id_of(a.bytes.data(), (long)a.bytes.size());
    };
    bytes = std::max_element(
                found.begin(), found.end(),
                [&](const answer& a, const answer& b) { return id(a) < id(b); })
                ->bytes;
  } else {
    order_answers(found, false);
    bytes = found.back().bytes;
  }
  return true;
}

long stored_copies(open_index& ix, const std::string& bytes, rc_t& rc) {
  std::vector<answer> found;
  rc = structure_range(ix, bytes.data(), (long)bytes.size(), 0,
                       range_method::exact, found);
  long n = 0;
  for (const answer& a : found) n += a.bytes == bytes ? 1 : 0;
  return n;
}

long structure_objects(open_index& ix) {
  if (ix.conf.sequential)
    return static_cast<hash_seq*>(ix.structure.get())->stored_objects();
  hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
  long n = 0;
  auto add = [&](hash_bucket* b) {
    if (b != nullptr)
      n += b->get_number_of_objects(-1) - b->get_number_of_duplicates(-1);
  };
  for (long l = 0; l < h->get_levels_count(); l++)
    for (unsigned j = 0; j < h->get_buckets_count(l); j++)
      add(h->get_bucket(l, (long)j));
  add(h->get_excl_bucket());
  return n;
}

}  // namespace hashindex
