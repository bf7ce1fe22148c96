// Range, nearest-neighbour and join query objects: collecting, counting,
// keeping the k best and iterating over the answer.
#include "HQObject.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "HGlobal.h"
#include "HHashAbs.h"

// ------------------------------------------------------------ base query

hash_query_object::hash_query_object(void* _d, long _d_len, long _dists_cnt)
    : hash_object(_d, _d_len, _dists_cnt),
      answer_obj(nullptr),
      count_only(0),
      answer_size(0) {}

// The derived part is already gone when this runs, so only entries in this class's own list are
// freed here. A class that holds its entries elsewhere, such as in a heap or a list of pairs, has
// to release them in its own destructor.
hash_query_object::~hash_query_object() { hash_query_object::clear_answer(); }

rc_t hash_query_object::add_to_answer(hash_object* obj, T_DISTANCE) {
  // In counting mode no entry will own the bytes, yet the buffer was handed over, so it is freed
  // here. The caller's pointer is nulled so that it does not dangle.
  if (count_only) {
    free(obj->data);
    obj->data = nullptr;
    answer_size++;
  } else {
    // The entry's table has the query's own count, so that no entry of an
    // index that owns its state is sized by orvix.
    answer.PrependNode(new_entry(*obj));
  }
  return heOK;
}

hash_list1_node<hash_object>* hash_query_object::new_entry(hash_object& obj) {
  long n = table_count();
  // The table gets at least one slot even when the count is 0, because the k-NN query writes the
  // distance into slot 0 of the new entry.
  hash_list1_node<hash_object>* node = new hash_list1_node<hash_object>(
      std::in_place, nullptr, 0L, n > 0 ? n : 1L);
  node->m_entry = obj;
  return node;
}

rc_t hash_query_object::clear_answer() {
  // Deleting a node does not free the data buffer its header points to, so the buffers must go
  // first, while the nodes can still be walked. Counting mode survives the clearing; only the
  // count returns to 0.
  for (auto* n = answer.m_front; n != nullptr; n = n->m_next)
    free(n->m_entry.data);
  answer.RemoveAll();
  answer_size = 0;
  answer_obj = nullptr;
  return heOK;
}

// Call this before the search: entries collected earlier stay in the list but are not part of
// answer_size, which is what get_answer_size reports from now on.
int hash_query_object::count_objects_only() {
  count_only = 1;
  return 1;
}

long hash_query_object::get_answer_size() {
  if (count_only) return answer_size;
  return answer.GetNumberOfNodes();
}

// Follows i links from the front, so entry(2) takes two steps and an index past the end runs into
// null. Reading a whole answer by index is therefore quadratic; the cursor does it in one pass.
hash_list1_node<hash_object>* hash_query_object::entry(long i) {
  if (i < 0) return nullptr;
  auto* n = answer.m_front;
  while (n != nullptr && i-- > 0) n = n->m_next;
  return n;
}

hash_list1_node<hash_object>* hash_query_object::cursor_first() {
  answer_obj = answer.m_front;
  return answer_obj;
}

// Once past the last entry the cursor is null and stays null until cursor_first is called again.
// Entries that arrive during an iteration are put in at the front, behind the cursor, so the
// iteration does not meet them.
hash_list1_node<hash_object>* hash_query_object::cursor_next() {
  if (answer_obj == nullptr) return nullptr;
  answer_obj = answer_obj->m_next;
  return answer_obj;
}

namespace {
hash_object* copy_of(hash_list1_node<hash_object>* n) {
  return n == nullptr ? nullptr : new hash_object(n->m_entry);
}
// Without a node *len is left as it was, so the caller has to test the returned pointer before
// using the length.
void* data_of(hash_list1_node<hash_object>* n, long* len) {
  if (n == nullptr) return nullptr;
  if (len != nullptr) *len = n->m_entry.data_len;
  return n->m_entry.data;
}
// Returns -1 rather than 0 for a missing node, so that it differs from an entry of length 0.
long len_of(hash_list1_node<hash_object>* n) {
  return n == nullptr ? -1 : n->m_entry.data_len;
}
}  // namespace

// The caller deletes the returned header but must not free its data, which the answer still owns
// and which becomes invalid with clear_answer.
hash_object* hash_query_object::get_answer_object(long i) {
  return copy_of(entry(i));
}
void* hash_query_object::get_answer_object_data(long i, long* len) {
  return data_of(entry(i), len);
}
long hash_query_object::get_answer_object_data_len(long i) {
  return len_of(entry(i));
}
hash_object* hash_query_object::get_first_answer_object() {
  return copy_of(cursor_first());
}
hash_object* hash_query_object::get_next_answer_object() {
  return copy_of(cursor_next());
}
void* hash_query_object::get_first_answer_object_data(long* len) {
  return data_of(cursor_first(), len);
}
void* hash_query_object::get_next_answer_object_data(long* len) {
  return data_of(cursor_next(), len);
}
long hash_query_object::get_first_answer_object_data_len() {
  return len_of(cursor_first());
}
long hash_query_object::get_next_answer_object_data_len() {
  return len_of(cursor_next());
}

// The base query has no radius and tracks no distances; -1 cannot be mistaken for a real distance.
T_DISTANCE hash_query_object::get_radius() { return -1; }
T_DISTANCE hash_query_object::get_max_dist() { return -1; }

// ------------------------------------------------------------ range query

hash_range_query_object::hash_range_query_object(void* _d, long _d_len,
                                                 T_DISTANCE _r, long _dists_cnt)
    : hash_query_object(_d, _d_len, _dists_cnt), radius(_r) {}

T_DISTANCE hash_range_query_object::get_radius() { return radius; }

// The distance is not compared with the radius here: whatever the search hands over is kept.
// Distances are appended while entries are prepended, so the two sequences run in opposite
// directions and must grow together.
rc_t hash_range_query_object::add_to_answer(hash_object* obj, T_DISTANCE dist) {
  if (!count_only) found_dists.push_back(dist);
  return hash_query_object::add_to_answer(obj, dist);
}

rc_t hash_range_query_object::clear_answer() {
  found_dists.clear();
  return hash_query_object::clear_answer();
}

T_DISTANCE hash_range_query_object::get_answer_dist(long i) {
  // This method is not virtual, so the k-NN case is reached through the flag. The downcast holds
  // because the k-NN constructor is what sets it. Settling must come before the size is read,
  // since it rebuilds found_dists.
  if (keeps_nearest) static_cast<hash_nn_query_object*>(this)->settle();
  long n = (long)found_dists.size();
  if (count_only || i < 0 || i >= n) return -1;
  // With distances 3, 0.5 and 7 added in that order, entry 0 is the newest and reads
  // found_dists[2], which is 7; entry 2 reads found_dists[0], which is 3.
  return found_dists[n - 1 - i];
}

// ------------------------------------------------------------ k-NN query

hash_nn_query_object::hash_nn_query_object(void* _d, long _d_len, long _nn,
                                           long _dists_cnt)
    : hash_range_query_object(_d, _d_len, MAXIMUM_DISTANCE, _dists_cnt),
      nn(_nn),
      objs(0) {
  keeps_nearest = true;
}

// The heap's vector would drop its node pointers without deleting the nodes, so they are released
// here, before the base destructor finds an empty list.
hash_nn_query_object::~hash_nn_query_object() {
  hash_nn_query_object::clear_answer();
}

rc_t hash_nn_query_object::add_to_answer(hash_object* obj, T_DISTANCE dist) {
  // A k below 1 keeps nothing.
  if (nn <= 0 || dist > radius) {
    free(obj->data);
    obj->data = nullptr;
    return heOK;
  }
  // The first candidate accepted after a read detaches the list without deleting its nodes, which
  // the heap still holds. This also ends a running iteration: the next-operations return nothing
  // until a first-operation links the list again.
  if (linked) {  // the list is linked again when next read
    answer.ForgetAll();
    answer_obj = nullptr;
    found_dists.clear();
    linked = false;
  }
  hash_list1_node<hash_object>* node = new_entry(*obj);
  node->m_entry.precomp_dists[0] = dist;
  // The arrival number breaks ties, so no two heap entries compare equal. It keeps counting across
  // clear_answer, which does no harm because only the relative order matters.
  heap.push_back({dist, arrivals++, node});
  std::push_heap(heap.begin(), heap.end());
  objs++;
  // The new entry goes in before the worst one leaves, so the heap briefly holds k + 1. A
  // candidate at exactly the radius is the newest at the largest distance and therefore evicts
  // itself.
  if (objs > nn) {
    std::pop_heap(heap.begin(), heap.end());
    hash_list1_node<hash_object>* evicted = heap.back().node;
    heap.pop_back();
    free(evicted->m_entry.data);
    delete evicted;
    objs--;
  }
  // Until k entries are held the radius keeps its starting value, so nothing is pruned too early.
  // With k = 3 and distances 5, 2, 7 it becomes 7; a further 2 evicts the 7 and it drops to 5.
  if (objs == nn) radius = heap.front().dist;
  return heOK;
}

void hash_nn_query_object::settle() {
  if (linked) return;
  answer.ForgetAll();
  answer_obj = nullptr;
  // Farthest (and, among equals, newest) first; the heap itself stays.
  std::vector<kept> order(heap);
  // The arguments are swapped to sort in descending order. A copy is sorted because the heap must
  // keep its own order for later insertions.
  std::sort(order.begin(), order.end(),
            [](const kept& a, const kept& b) { return b < a; });
  for (const kept& k : order) answer.AppendNode(k.node);
  found_dists.clear();
  // Filled from nearest to farthest, the reverse of the list, so that the index rule of
  // get_answer_dist holds here as well as for a plain range answer.
  for (auto k = order.rbegin(); k != order.rend(); ++k)
    found_dists.push_back(k->dist);
  linked = true;
}

// Each reader that starts from the front settles first, since the list may be detached. The
// next-operations need no override: a detached list has a null cursor.
long hash_nn_query_object::get_answer_size() {
  settle();
  return hash_query_object::get_answer_size();
}
hash_object* hash_nn_query_object::get_answer_object(long i) {
  settle();
  return hash_query_object::get_answer_object(i);
}
void* hash_nn_query_object::get_answer_object_data(long i, long* len) {
  settle();
  return hash_query_object::get_answer_object_data(i, len);
}
long hash_nn_query_object::get_answer_object_data_len(long i) {
  settle();
  return hash_query_object::get_answer_object_data_len(i);
}
hash_object* hash_nn_query_object::get_first_answer_object() {
  settle();
  return hash_query_object::get_first_answer_object();
}
void* hash_nn_query_object::get_first_answer_object_data(long* len) {
  settle();
  return hash_query_object::get_first_answer_object_data(len);
}
long hash_nn_query_object::get_first_answer_object_data_len() {
  settle();
  return hash_query_object::get_first_answer_object_data_len();
}

rc_t hash_nn_query_object::clear_answer() {
  // The nodes belong to the heap; the list only links them.
  answer.ForgetAll();
  // The list was emptied above without deleting its nodes, so each node is released once, here,
  // and the base call below finds nothing left to free. The radius is not reset: after a search
  // that ended at 4, a candidate at 5 is still refused.
  for (const kept& k : heap) {
    free(k.node->m_entry.data);
    delete k.node;
  }
  heap.clear();
  linked = true;
  objs = 0;
  return hash_range_query_object::clear_answer();
}

// Leaves count_only at 0, because choosing the k best needs the entries themselves.
int hash_nn_query_object::count_objects_only() { return 0; }

// The heap's top is the farthest entry kept, so this needs no linked list.
T_DISTANCE hash_nn_query_object::get_max_dist() {
  if (heap.empty()) return -1;
  return heap.front().dist;
}

// ------------------------------------------------------------ join query

hash_join_query_object::hash_join_query_object(T_DISTANCE _mu)
    : hash_join_query_object(_mu, orvix->get_ref_objs_count()) {}

hash_join_query_object::hash_join_query_object(T_DISTANCE _mu, long _dists_cnt)
    : hash_query_object(nullptr, 0, _dists_cnt), mu(_mu), answer_obj(nullptr) {}

// The pairs live in this class's own answer list, which hides the base member of the same name, so
// the base destructor would not reach them.
hash_join_query_object::~hash_join_query_object() {
  hash_join_query_object::clear_answer();
}

// The single object is refused and its buffer is not touched, so it remains the caller's to free.
rc_t hash_join_query_object::add_to_answer(hash_object*, T_DISTANCE) {
  return heERROR;
}

rc_t hash_join_query_object::clear_answer() {
  for (auto* n = answer.m_front; n != nullptr; n = n->m_next) {
    free(n->m_entry.obj1.data);
    free(n->m_entry.obj2.data);
  }
  answer.RemoveAll();
  answer_size = 0;
  answer_obj = nullptr;
  return heOK;
}

long hash_join_query_object::get_answer_size() {
  if (count_only) return answer_size;
  return answer.GetNumberOfNodes();
}

hash_object* hash_join_query_object::get_answer_object(long) { return nullptr; }
void* hash_join_query_object::get_answer_object_data(long, long*) {
  return nullptr;
}
long hash_join_query_object::get_answer_object_data_len(long) { return -1; }
hash_object* hash_join_query_object::get_first_answer_object() {
  return nullptr;
}
hash_object* hash_join_query_object::get_next_answer_object() {
  return nullptr;
}
void* hash_join_query_object::get_first_answer_object_data(long*) {
  return nullptr;
}
void* hash_join_query_object::get_next_answer_object_data(long*) {
  return nullptr;
}
long hash_join_query_object::get_first_answer_object_data_len() { return -1; }
long hash_join_query_object::get_next_answer_object_data_len() { return -1; }

rc_t hash_join_query_object::add_to_answer(hash_object* obj1,
                                           hash_object* obj2) {
  // Both buffers were handed over and no pair will own them, so both are freed here, and one pair
  // counts as one.
  if (count_only) {
    free(obj1->data);
    obj1->data = nullptr;
    free(obj2->data);
    obj2->data = nullptr;
    answer_size++;
    return heOK;
  }
  // The pair shares both data pointers by assignment: it now owns the
  // buffers. Its headers have the query's count of entries.
  hash_list1_node<join_str>* node =
      new hash_list1_node<join_str>(std::in_place, table_count());
  node->m_entry.obj1 = *obj1;
  node->m_entry.obj2 = *obj2;
  answer.PrependNode(node);
  return heOK;
}

hash_list1_node<join_str>* hash_join_query_object::pair(long i) {
  if (i < 0) return nullptr;
  auto* n = answer.m_front;
  while (n != nullptr && i-- > 0) n = n->m_next;
  return n;
}

hash_list1_node<join_str>* hash_join_query_object::pair_first() {
  answer_obj = answer.m_front;
  return answer_obj;
}

hash_list1_node<join_str>* hash_join_query_object::pair_next() {
  if (answer_obj == nullptr) return nullptr;
  answer_obj = answer_obj->m_next;
  return answer_obj;
}

namespace {
rc_t deliver_objects(hash_list1_node<join_str>* n, hash_object** obj1,
                     hash_object** obj2) {
  // On failure the output pointers are not written, so callers must check the result before using
  // them.
  if (n == nullptr) return heERROR;
  *obj1 = new hash_object(n->m_entry.obj1);
  *obj2 = new hash_object(n->m_entry.obj2);
  return heOK;
}
rc_t deliver_data(hash_list1_node<join_str>* n, void** data1, long* len1,
                  void** data2, long* len2) {
  if (n == nullptr) return heERROR;
  *data1 = n->m_entry.obj1.data;
  *data2 = n->m_entry.obj2.data;
  if (len1 != nullptr) *len1 = n->m_entry.obj1.data_len;
  if (len2 != nullptr) *len2 = n->m_entry.obj2.data_len;
  return heOK;
}
rc_t deliver_lens(hash_list1_node<join_str>* n, long* len1, long* len2) {
  if (n == nullptr) return heERROR;
  *len1 = n->m_entry.obj1.data_len;
  *len2 = n->m_entry.obj2.data_len;
  return heOK;
}
}  // namespace

rc_t hash_join_query_object::get_answer_object(long i, hash_object** obj1,
                                               hash_object** obj2) {
  return deliver_objects(pair(i), obj1, obj2);
}
// The indexed form takes both pointers and then both lengths, while the first and next forms
// alternate them; the arguments are reordered here for deliver_data.
rc_t hash_join_query_object::get_answer_object_data(long i, void** data1,
                                                    void** data2, long* len1,
                                                    long* len2) {
  return deliver_data(pair(i), data1, len1, data2, len2);
}
rc_t hash_join_query_object::get_answer_object_data_len(long i, long* len1,
                                                        long* len2) {
  return deliver_lens(pair(i), len1, len2);
}
rc_t hash_join_query_object::get_first_answer_object(hash_object** obj1,
                                                     hash_object** obj2) {
  return deliver_objects(pair_first(), obj1, obj2);
}
rc_t hash_join_query_object::get_next_answer_object(hash_object** obj1,
                                                    hash_object** obj2) {
  return deliver_objects(pair_next(), obj1, obj2);
}
rc_t hash_join_query_object::get_first_answer_object_data(void** data1,
                                                          long* len1,
                                                          void** data2,
                                                          long* len2) {
  return deliver_data(pair_first(), data1, len1, data2, len2);
}
rc_t hash_join_query_object::get_next_answer_object_data(void** data1,
                                                         long* len1,
                                                         void** data2,
                                                         long* len2) {
  return deliver_data(pair_next(), data1, len1, data2, len2);
}
rc_t hash_join_query_object::get_first_answer_object_data_len(long* len1,
                                                              long* len2) {
  return deliver_lens(pair_first(), len1, len2);
}
rc_t hash_join_query_object::get_next_answer_object_data_len(long* len1,
                                                             long* len2) {
  return deliver_lens(pair_next(), len1, len2);
}

// ------------------------------------------------------------ join sink

// Counting mode releases each pair's bytes and counts it: the sink only
// has to see the pair first.
hash_join_sink_query_object::hash_join_sink_query_object(T_DISTANCE _mu, sink s)
    : hash_join_query_object(_mu), to(std::move(s)) {
  count_objects_only();
}

hash_join_sink_query_object::hash_join_sink_query_object(T_DISTANCE _mu,
                                                         long _dists_cnt,
                                                         sink s)
    : hash_join_query_object(_mu, _dists_cnt), to(std::move(s)) {
  count_objects_only();
}

rc_t hash_join_sink_query_object::add_to_answer(hash_object* obj1,
                                                hash_object* obj2) {
  // The sink must run before the base call, which frees both buffers. An empty sink is skipped, as
  // calling an empty std::function throws; the pair is still counted.
  if (to) to(obj1->data, obj1->data_len, obj2->data, obj2->data_len);
  return hash_join_query_object::add_to_answer(obj1, obj2);
}
