// Buckets: choosing the block for an insertion, shifting boundary objects
// into the neighbours before a split, deletion, the pruned search with its
// access counters, and the bucket record.
#include "HBucket.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "HGlobal.h"
#include "HHashAbs.h"
#include "HQObject.h"
#include "HStream.h"
#include "gist_defs.h"

namespace {

T_DISTANCE sort_dist(hash_object& o, long sort_obj_id, hash_counters& c) {
  T_DISTANCE d;
  o.get_precomp_dist(sort_obj_id, d, c);
  return d;
}

enum class move_result { moved, kept, lost };

// Moves the object at page position from_pos of `from` to the front or the
// end of `to`: bytes first, the header only once they have arrived, so
// that a page that fails leaves both blocks as they were. Only when the
// bytes can be put neither into `to` nor back is the object lost; its
// header then goes too, keeping rows and page in step.
move_result move_object(hash_block& from, long from_pos, hash_block& to,
                        bool to_front, const hash_ctx& c) {
  P_VOID data;
  long len;
  if (from.delete_object_data((int)from_pos, data, len, c) != heOK)
    return move_result::kept;
  if (to.insert_object_data(to_front ? 0 : -1, data, len, c) == heOK) {
    free(data);
    from.move_row(from_pos, to, to_front);
    return move_result::moved;
  }
  rc_t rc = from.insert_object_data((int)from_pos, data, len, c);
  free(data);
  if (rc == heOK) return move_result::kept;
  from.erase_row(from_pos);
  return move_result::lost;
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

hash_bucket::hash_bucket()
    : sort_obj_id(0),
      accessed(0),
      accessed_blocks(0),
      dist_comps(0),
      max_comps(0),
      accessed_flag(0),
      curBlock(nullptr),
      curObj(nullptr) {}

hash_bucket::~hash_bucket() { free_data(); }

void hash_bucket::free_data() {
  blocks.RemoveAll();
  dir.clear();
  curBlock = nullptr;
  curObj = nullptr;
}

hash_list1_node<hash_block>* hash_bucket::new_block_with(hash_object* new_obj,
                                                         rc_t& rc,
                                                         const hash_ctx& c) {
  hash_list1_node<hash_block>* node = new hash_list1_node<hash_block>;
  if (!node->m_entry.try_alloc_page(c)) {
    delete node;
    rc = heFILEERROR;
    return nullptr;
  }
  rc = node->m_entry.insert_object(new_obj, sort_obj_id, c);
  if (rc == heOK) return node;
  node->m_entry.free_page(c);
  delete node;
  return nullptr;
}

void hash_bucket::drop_block(hash_list1_node<hash_block>* node,
                             const hash_ctx& c) {
  blocks.RemoveNodeSpecific(node);
  dir.erase(dir.begin() + (long)dir_index(node));
  node->m_entry.free_page(c);
  if (curBlock == node) {
    curBlock = nullptr;
    curObj = nullptr;
  }
  delete node;
}

hash_list1_node<hash_block>* hash_bucket::block_at(long blk) {
  if (blk < 0 || (size_t)blk >= dir.size()) return nullptr;
  return dir[blk].blk;
}

size_t hash_bucket::dir_index(hash_list1_node<hash_block>* blk) {
  auto at = std::find_if(dir.begin(), dir.end(),
                         [&](const dir_entry& e) { return e.blk == blk; });
  HASSERT(at != dir.end(), "block of the chain");
  return at - dir.begin();
}

void hash_bucket::refresh_ends(size_t from, size_t to) {
  if (to > dir.size()) to = dir.size();
  // A bucket being loaded from a damaged file may name a sort object that
  // the tables do not have; the load refuses it afterwards, and until then
  // its ends read as unknown. A block's table has a column per pivot of its
  // index.
  for (size_t i = from; i < to; i++) {
    hash_block& b = dir[i].blk->m_entry;
    if (b.empty()) continue;
    bool known = sort_obj_id >= 0 && sort_obj_id < b.table_size();
    // Reading the ends is bookkeeping, not the use of a distance to filter,
    // so it is not counted among the precomputed distances used.
    dir[i].left = known ? b.key_at(0, sort_obj_id) : UNUSED_DISTANCE;
    dir[i].right =
        known ? b.key_at(b.count() - 1, sort_obj_id) : UNUSED_DISTANCE;
  }
}

void hash_bucket::link_before(size_t i, hash_list1_node<hash_block>* nb) {
  if (i >= dir.size()) {
    blocks.AppendNode(nb);
    i = dir.size();
  } else {
    blocks.PrependNodeSpecific(dir[i].blk, nb);
  }
  dir.insert(dir.begin() + (long)i, dir_entry{nb, 0, 0});
  refresh_ends(i, i + 1);
}

void hash_bucket::link_after(size_t i, hash_list1_node<hash_block>* nb) {
  blocks.AppendNodeSpecific(dir[i].blk, nb);
  dir.insert(dir.begin() + (long)i + 1, dir_entry{nb, 0, 0});
  refresh_ends(i + 1, i + 2);
}

// ------------------------------------------------------------ insert

rc_t hash_bucket::insert_object(hash_object* new_obj) {
  hash_frame f;
  return insert_object(new_obj, f.ctx);
}

rc_t hash_bucket::insert_object(hash_object* new_obj, const hash_ctx& c) {
  T_DISTANCE temp_dist = sort_dist(*new_obj, sort_obj_id, *c.counters);
  long len = new_obj->get_data_len();
  rc_t rc;

  if (dir.empty()) {
    hash_list1_node<hash_block>* nb = new_block_with(new_obj, rc, c);
    if (nb != nullptr) link_before(0, nb);
    return rc;
  }

  // The block whose interval, stretched to the next block's first distance,
  // reaches the new one: the first such block, or the last block.
  size_t n = dir.size();
  size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (temp_dist <= dir[mid + 1].left)
      hi = mid;
    else
      lo = mid + 1;
  }
  size_t i = lo;
  hash_list1_node<hash_block>* temp = dir[i].blk;
  hash_block& b = temp->m_entry;
  T_DISTANCE left = dir[i].left;
  T_DISTANCE right = i + 1 < n ? dir[i + 1].left : dir[i].right;
  // Stores the object in the block at position j and refreshes its entry.
  auto store_in = [&](size_t j) {
    rc_t got = dir[j].blk->m_entry.insert_object(new_obj, sort_obj_id, c);
    refresh_ends(j, j + 1);
    return got;
  };

  // At the two ends of the chain an exact fit is taken; inside it a block
  // must have more room than the object needs.
  if (temp_dist < left) {  // before every stored object
    if (b.get_freeSpace() >= len) return store_in(i);
    hash_list1_node<hash_block>* nb = new_block_with(new_obj, rc, c);
    if (nb != nullptr) link_before(i, nb);
    return rc;
  }
  if (temp_dist <= right) {
    for (size_t j = i; j < n; j++) {
      if (temp_dist < dir[j].left || temp_dist > dir[j].right) break;
      if (dir[j].blk->m_entry.get_freeSpace() > len) return store_in(j);
    }
    return split_block(temp, temp_dist, sort_obj_id, new_obj, c);
  }
  // beyond every stored object
  if (b.get_freeSpace() >= len) return store_in(i);
  hash_list1_node<hash_block>* nb = new_block_with(new_obj, rc, c);
  if (nb != nullptr) link_before(n, nb);
  return rc;
}

rc_t hash_bucket::split_block(hash_list1_node<hash_block>* blk,
                              T_DISTANCE new_dist, long sort_obj_id,
                              hash_object* new_obj) {
  hash_frame f;
  return split_block(blk, new_dist, sort_obj_id, new_obj, f.ctx);
}

rc_t hash_bucket::split_block(hash_list1_node<hash_block>* blk,
                              T_DISTANCE new_dist, long sort_obj_id,
                              hash_object* new_obj, const hash_ctx& c) {
  hash_block& p = blk->m_entry;
  long len = new_obj->get_data_len();
  rc_t rc = heOK;
  bool lost = false;

  // Front objects no farther than the new one may go to the previous block.
  size_t at = dir_index(blk);
  hash_list1_node<hash_block>* prev = at > 0 ? dir[at - 1].blk : nullptr;
  if (prev != nullptr) {
    hash_block& to = prev->m_entry;
    for (;;) {
      if (p.empty() || p.key_at(0, sort_obj_id) > new_dist ||
          p.get_freeSpace() >= len || p.len_at(0) >= to.get_freeSpace())
        break;
      move_result m = move_object(p, 0, to, false, c);
      if (m != move_result::moved) {
        lost = m == move_result::lost;
        break;
      }
    }
  }
  // Rear objects no nearer than the new one may go to the next block.
  if (!lost && p.get_freeSpace() < len && blk->m_next != nullptr) {
    hash_block& to = blk->m_next->m_entry;
    for (;;) {
      long last = p.count() - 1;
      if (last < 0 || p.key_at(last, sort_obj_id) < new_dist ||
          p.get_freeSpace() >= len || p.len_at(last) >= to.get_freeSpace())
        break;
      move_result m = move_object(p, last, to, true, c);
      if (m != move_result::moved) {
        lost = m == move_result::lost;
        break;
      }
    }
  }

  if (lost) {
    rc = heFILEERROR;
  } else if (p.get_freeSpace() >= len) {
    rc = p.insert_object(new_obj, sort_obj_id, c);
  } else {
    hash_list1_node<hash_block>* nb = nullptr;
    rc = p.split_block(sort_obj_id, new_dist, new_obj, &nb, false, c);
    if (rc == heOK)
      link_after(at, nb);
    else if (rc == heOUTOFSPACE)
      rc = split_in_three(at, new_dist, new_obj, c);
    if (rc == heOUTOFSPACE && !c.owned) hash_block::report_no_room_message();
  }
  // The shifts changed the neighbours' ends, the split this block's and
  // the new one's.
  refresh_ends(at > 0 ? at - 1 : 0, at + 3);
  // Shifts or a split can leave this block without objects (an object too
  // large for any page shifts everything away; a split may move everything
  // into the new block); an empty block must not stay in the chain.
  if (p.empty()) drop_block(blk, c);
  return rc;
}

rc_t hash_bucket::split_in_three(size_t at, T_DISTANCE new_dist,
                                 hash_object* new_obj, const hash_ctx& c) {
  // No cut of the block's objects and the new one fits two pages when the
  // objects are large for the page (over a third of it): the objects
  // farther than the new one move to a block of their own after this one,
  // and the new object goes between, at this block's end when it has room
  // by then. Nothing has moved when the split gave up, so every step from
  // here keeps the chain in order.
  hash_block& p = dir[at].blk->m_entry;
  hash_list1_node<hash_block>* rear = new hash_list1_node<hash_block>;
  if (!rear->m_entry.try_alloc_page(c)) {
    delete rear;
    return heFILEERROR;
  }
  if ((long)new_obj->get_data_len() > rear->m_entry.get_freeSpace()) {
    rear->m_entry.free_page(c);
    delete rear;
    return heOUTOFSPACE;  // not even an empty page holds it
  }
  link_after(at, rear);
  hash_block& r = rear->m_entry;
  rc_t rc = heOK;
  for (long last = p.count() - 1;
       last >= 0 && p.key_at(last, sort_obj_id) > new_dist; last--) {
    move_result m = move_object(p, last, r, true, c);
    if (m != move_result::moved) {
      rc = heFILEERROR;
      break;
    }
  }
  long len = new_obj->get_data_len();
  if (rc == heOK) {
    if (p.get_freeSpace() >= len) {
      rc = p.insert_object(new_obj, sort_obj_id, c);
    } else if (!r.empty() && r.get_freeSpace() >= len) {
      rc = r.insert_object(new_obj, sort_obj_id, c);
    } else {
      hash_list1_node<hash_block>* mid = new_block_with(new_obj, rc, c);
      if (mid != nullptr) link_after(at, mid);
    }
  }
  if (r.empty()) drop_block(rear, c);
  refresh_ends(at, at + 3);
  return rc;
}

// ------------------------------------------------------------ delete, search

rc_t hash_bucket::delete_object(hash_object* obj, bool same_bytes) {
  hash_frame f;
  return delete_object(obj, same_bytes, f.ctx);
}

rc_t hash_bucket::delete_object(hash_object* obj, bool same_bytes,
                                const hash_ctx& c) {
  if (blocks.m_front == nullptr) return heNOTFOUND;
  T_DISTANCE temp_dist = sort_dist(*obj, sort_obj_id, *c.counters);
  rc_t rc = heNOTFOUND;
  // Blocks that end before the object's distance cannot hold it.
  size_t k = std::partition_point(
                 dir.begin(), dir.end(),
                 [&](const dir_entry& e) { return e.right < temp_dist; }) -
             dir.begin();
  for (; k < dir.size(); k++) {
    hash_list1_node<hash_block>* b = dir[k].blk;
    if (dir[k].left > temp_dist) break;
    rc = b->m_entry.delete_object(obj, sort_obj_id, same_bytes, c);
    if (rc != heOK) continue;
    if (b->m_entry.empty())
      drop_block(b, c);
    else
      refresh_ends(k, k + 1);
    return heOK;
  }
  return rc;
}

rc_t hash_bucket::search(hash_query_object* qobj, shpid_t curPage,
                         long curObj) {
  hash_frame f;
  return search(qobj, curPage, curObj,
                dist_tolerance::for_search(qobj, orvix, f.metric), f.ctx);
}

rc_t hash_bucket::search(hash_query_object* qobj, shpid_t curPage, long curObj,
                         const dist_tolerance& tol) {
  hash_frame f;
  return search(qobj, curPage, curObj, tol, f.ctx);
}

rc_t hash_bucket::search_outward(hash_query_object* qobj,
                                 const dist_tolerance& tol) {
  hash_frame f;
  return search_outward(qobj, tol, f.ctx);
}

rc_t hash_bucket::search(hash_query_object* qobj, shpid_t curPage, long curObj,
                         const dist_tolerance& tol, const hash_ctx& c) {
  if (blocks.m_front == nullptr) return heNOTACCESSED;
  hash_counters& counts = *c.counters;
  T_DISTANCE qdist = sort_dist(*qobj, sort_obj_id, counts);
  T_DISTANCE r = qobj->get_radius();
  rc_t ret = heNOTACCESSED;
  // The blocks that end too far below the query are a prefix of the chain
  // (the test weakens as a block's last distance grows), skipped at once.
  size_t from = std::partition_point(dir.begin(), dir.end(),
                                     [&](const dir_entry& e) {
                                       return tol.beyond(qdist, e.right, r);
                                     }) -
                dir.begin();
  hash_op_figures::bucket_work w{this, 0, 0, 0, 0, 0};
  // The ends are read from the directory (one array, not the blocks), and
  // counted as reads of the blocks' end distances.
  for (size_t at = from; at < dir.size(); at++) {
    const dir_entry& e = dir[at];
    hash_list1_node<hash_block>* b = e.blk;
    // The blocks are apart in memory: the next ones are fetched while
    // this one is searched.
    if (at + 2 < dir.size()) __builtin_prefetch(&dir[at + 2].blk->m_entry);
    if (at + 1 < dir.size()) dir[at + 1].blk->m_entry.prefetch(sort_obj_id);
    // Every object of a block lies between its ends, and the margin grows
    // with the distance, so an end proved beyond the radius proves the block.
    counts.precompdists += e.left != UNUSED_DISTANCE;
    if (tol.beyond(e.left, qdist, r)) break;
    counts.precompdists += e.right != UNUSED_DISTANCE;
    if (tol.beyond(qdist, e.right, r)) continue;
    unsigned long long old_compdists = counts.compdists;
    rc_t rc = b->m_entry.search(qobj, sort_obj_id, curPage, curObj, tol, c);
    if (rc == heNOTACCESSED) continue;
    // A block that could not be searched may hold answers: going on would
    // give a partial answer that looks complete.
    if (rc != heOK) {
      add_work(w, c);
      return rc;
    }
    r = qobj->get_radius();
    count_searched(b->m_entry, old_compdists, c, w);
    ret = heOK;
  }
  if (ret == heOK) w.accessed++;
  add_work(w, c);
  return ret;
}

void hash_bucket::count_searched(hash_block& b,
                                 unsigned long long compdists_before,
                                 const hash_ctx& c,
                                 hash_op_figures::bucket_work& w) {
  w.blocks++;
  w.dist_comps += (long long)(c.counters->compdists - compdists_before);
  w.max_comps += b.get_number_of_objects();
}

void hash_bucket::add_work(const hash_op_figures::bucket_work& w,
                           const hash_ctx& c) {
  if (w.accessed == 0 && w.blocks == 0 && w.dist_comps == 0 &&
      w.max_comps == 0 && w.candidates == 0)
    return;
  if (c.figures != nullptr)
    c.figures->buckets.push_back(w);
  else
    add_work(w);
}

void hash_bucket::add_work(const hash_op_figures::bucket_work& w) {
  accessed += w.accessed;
  accessed_blocks += w.blocks;
  dist_comps += w.dist_comps;
  max_comps += w.max_comps;
  candidate_pairs += w.candidates;
}

rc_t hash_bucket::search_outward(hash_query_object* qobj,
                                 const dist_tolerance& tol, const hash_ctx& c) {
  if (dir.empty()) return heNOTACCESSED;
  T_DISTANCE qdist = sort_dist(*qobj, sort_obj_id, *c.counters);
  T_DISTANCE r = qobj->get_radius();
  rc_t ret = heNOTACCESSED;
  // up: the first block that does not end below the query; down: the one
  // before it. Each side goes on until a block's near end proves it, and
  // all blocks beyond it, out of the radius.
  long up = std::partition_point(
                dir.begin(), dir.end(),
                [&](const dir_entry& e) { return e.right < qdist; }) -
            dir.begin();
  long down = up - 1;
  const long n = (long)dir.size();
  hash_op_figures::bucket_work w{this, 0, 0, 0, 0, 0};
  while (up < n || down >= 0) {
    bool go_up = down < 0 || (up < n && dir[(size_t)up].left - qdist <=
                                            qdist - dir[(size_t)down].right);
    long at = go_up ? up : down;
    const dir_entry& e = dir[(size_t)at];
    if (go_up ? tol.beyond(e.left, qdist, r) : tol.beyond(qdist, e.right, r)) {
      if (go_up)
        up = n;
      else
        down = -1;
      continue;
    }
    if (go_up)
      up++;
    else
      down--;
    // The next block on either side is fetched while this one is searched.
    if (up < n) dir[(size_t)up].blk->m_entry.prefetch(sort_obj_id);
    if (down >= 0) dir[(size_t)down].blk->m_entry.prefetch(sort_obj_id);
    if (up + 1 < n) __builtin_prefetch(&dir[(size_t)up + 1].blk->m_entry);
    if (down >= 1) __builtin_prefetch(&dir[(size_t)down - 1].blk->m_entry);
    hash_block& b = e.blk->m_entry;
    unsigned long long old_compdists = c.counters->compdists;
    rc_t rc = b.search_outward(qobj, sort_obj_id, tol, c);
    if (rc == heNOTACCESSED) continue;
    // A block that could not be searched may hold answers.
    if (rc != heOK) {
      add_work(w, c);
      return rc;
    }
    r = qobj->get_radius();
    count_searched(b, old_compdists, c, w);
    ret = heOK;
  }
  if (ret == heOK) w.accessed++;
  add_work(w, c);
  return ret;
}

rc_t hash_bucket::dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                               const char* txt_post) {
  hash_frame fr;
  return dump_objects(f, delim, txt_pre, txt_post, fr.ctx);
}

rc_t hash_bucket::dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                               const char* txt_post, const hash_ctx& c) {
  if (blocks.m_front == nullptr) return heBLOCKEMPTY;
  rc_t rc = heOK;
  for (hash_list1_node<hash_block>* b = blocks.m_front; b != nullptr;
       b = b->m_next)
    rc = b->m_entry.dump_objects(f, delim, txt_pre, txt_post, c);
  return rc;
}

// ------------------------------------------------------------ figures

long hash_bucket::get_number_of_objects(long blk) {
  if (blk == -1) {
    long total = 0;
    for (hash_list1_node<hash_block>* b = blocks.m_front; b != nullptr;
         b = b->m_next)
      total += b->m_entry.get_number_of_objects();
    return total;
  }
  hash_list1_node<hash_block>* b = block_at(blk);
  return b == nullptr ? 0 : b->m_entry.get_number_of_objects();
}

long hash_bucket::get_number_of_duplicates(long blk) {
  if (blk == -1) {
    long total = 0;
    for (hash_list1_node<hash_block>* b = blocks.m_front; b != nullptr;
         b = b->m_next)
      total += b->m_entry.get_number_of_duplicates();
    return total;
  }
  hash_list1_node<hash_block>* b = block_at(blk);
  return b == nullptr ? 0 : b->m_entry.get_number_of_duplicates();
}

float hash_bucket::get_fullness(long blk) {
  hash_list1_node<hash_block>* b = block_at(blk);
  if (b == nullptr) return 0.0f;
  // The block's page belongs to the data file of the index in use; another
  // open index may have set the process-wide page size to its own.
  hash_file* db = orvix != nullptr ? orvix->get_db() : nullptr;
  uint64_t page = db != nullptr ? db->page_size() : gist_pagesize;
  return (float)(1.0 -
                 (double)(b->m_entry.get_freeSpace() + 16) / (double)page);
}

float hash_bucket::get_fullness(long blk, uint64_t page) {
  hash_list1_node<hash_block>* b = block_at(blk);
  if (b == nullptr) return 0.0f;
  return (float)(1.0 -
                 (double)(b->m_entry.get_freeSpace() + 16) / (double)page);
}

void hash_bucket::reset_access_values() {
  accessed = 0;
  accessed_blocks = 0;
  dist_comps = 0;
  max_comps = 0;
  candidate_pairs = 0;
}

void hash_bucket::get_access_values(long long& a, long long& b, long long& c,
                                    long long& d) {
  a = accessed;
  b = accessed_blocks;
  c = dist_comps;
  d = max_comps;
}

// ------------------------------------------------------------ record

rc_t hash_bucket::save(FILE* f) {
  hash_frame fr;
  return save(f, fr.ctx);
}

rc_t hash_bucket::load(FILE* f) {
  hash_frame fr;
  return load(f, fr.ctx);
}

rc_t hash_bucket::save(FILE* f, const hash_ctx& c) {
  if (!put(f, (int64_t)sort_obj_id) ||
      !put(f, (int64_t)blocks.GetNumberOfNodes()))
    return heFILEERROR;
  for (hash_list1_node<hash_block>* b = blocks.m_front; b != nullptr;
       b = b->m_next)
    if (b->m_entry.save(f, c) != heOK) return heFILEERROR;
  return heOK;
}

rc_t hash_bucket::load(FILE* f, const hash_ctx& c) {
  free_data();
  int64_t id, count;
  if (!get(f, id) || !get(f, count)) return heFILEERROR;
  // A block record takes at least 20 bytes.
  if (!stream_can_hold(f, (long)count, 20)) return heFILEERROR;
  sort_obj_id = (long)id;
  for (int64_t i = 0; i < count; i++) {
    hash_list1_node<hash_block>* b = new hash_list1_node<hash_block>;
    if (b->m_entry.load(f, c) != heOK) {
      delete b;
      return heFILEERROR;
    }
    link_before(dir.size(), b);
  }
  return heOK;
}

// ------------------------------------------------------------ cursor

hash_list1_node<hash_object>* hash_bucket::getNextObject() {
  if (blocks.m_front == nullptr) return nullptr;
  if (curBlock == nullptr) curBlock = blocks.m_front;
  curObj =
      curObj == nullptr ? curBlock->m_entry.pointer_to_first() : curObj->m_next;
  if (curObj == nullptr) {
    curBlock = curBlock->m_next;
    if (curBlock != nullptr) curObj = curBlock->m_entry.pointer_to_first();
  }
  return curObj;
}

hash_list1_node<hash_block>* hash_bucket::initCurrentBlock() {
  if (curBlock == nullptr) curBlock = blocks.m_front;
  if (curObj == nullptr && curBlock != nullptr)
    curObj = curBlock->m_entry.pointer_to_first();
  return curBlock;
}
