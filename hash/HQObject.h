// Query objects: a query value that is itself a metric object, and the answer
// it collects — objects within a radius, the k nearest, or pairs of a join.
//
// Ownership: every answer entry (and both members of every pair) owns its
// data buffer, a malloc'ed copy handed over by the search through
// add_to_answer; clear_answer and the destructor free them. The query value
// itself is never freed. The first/next families of one object share a single
// cursor.
#ifndef HQOBJECT_H
#define HQOBJECT_H

#include <functional>
#include <vector>

#include "HDefs.h"
#include "HList1.h"
#include "HObject.h"

class hash_query_object : public hash_object {
 public:
  hash_query_object(void* _d, long _d_len, long _dists_cnt);
  ~hash_query_object() override;

  // Takes over obj's data buffer in every case; the header stays the caller's.
  virtual rc_t add_to_answer(hash_object* obj, T_DISTANCE dist);
  virtual rc_t clear_answer();
  // Switches to counting mode; returns 1 when the object supports it.
  virtual int count_objects_only();
  virtual long get_answer_size();
  // A new heap copy of entry i's header (the data buffer stays shared and
  // owned by the query); null when i is out of range.
  virtual hash_object* get_answer_object(long i);
  virtual void* get_answer_object_data(long i, long* len);
  virtual long get_answer_object_data_len(long i);
  virtual hash_object* get_first_answer_object();
  virtual hash_object* get_next_answer_object();
  virtual void* get_first_answer_object_data(long* len);
  virtual void* get_next_answer_object_data(long* len);
  virtual long get_first_answer_object_data_len();
  virtual long get_next_answer_object_data_len();
  // The pruning radius the search reads after every insertion.
  virtual T_DISTANCE get_radius();
  virtual T_DISTANCE get_max_dist();

 protected:
  // A new answer entry: a header with the query's count of entries, sharing
  // obj's bytes.
  hash_list1_node<hash_object>* new_entry(hash_object& obj);
  hash_list1_node<hash_object>* entry(long i);
  // Moves the cursor to the front (first) or one step on (next).
  hash_list1_node<hash_object>* cursor_first();
  hash_list1_node<hash_object>* cursor_next();

  list_of_objects answer;
  hash_list1_node<hash_object>* answer_obj;
  int count_only;
  long answer_size;
};

class hash_range_query_object : public hash_query_object {
 public:
  hash_range_query_object(void* _d, long _d_len, T_DISTANCE _r,
                          long _dists_cnt);
  T_DISTANCE get_radius() override;
  rc_t add_to_answer(hash_object* obj, T_DISTANCE dist) override;
  rc_t clear_answer() override;
  // The distance to the query at which entry i (in answer order) was
  // found; -1 when there is no such entry or only a count is kept. Not
  // virtual, so that the table of virtual operations keeps its layout.
  T_DISTANCE get_answer_dist(long i);

 protected:
  T_DISTANCE radius;
  // The answer's distances: entry i (newest first) has
  // found_dists[size - 1 - i].
  std::vector<T_DISTANCE> found_dists;
  bool keeps_nearest = false;  // a hash_nn_query_object
};

// Keeps the k best answers; read as a list, farthest at the front, nearest at
// the rear; each entry's distance to the query is in its precomputed-distance
// slot 0, so the index in use needs at least one reference object. Once k
// answers are held the radius is the k-th smallest distance seen and never
// grows. A k below 1 keeps nothing.
//
// Ties: among candidates at one distance the one found first ranks nearer.
// When k answers are held, a candidate at exactly the radius is therefore
// refused, and of the entries tied at the k-th distance the newest leaves.
// In the list, entries at one distance are newest first.
//
// The k best are kept in a binary heap ordered by (distance, arrival), so
// that a candidate costs O(log k); the list is linked from the heap, sorted,
// only when the answer is read.
class hash_nn_query_object : public hash_range_query_object {
 public:
  hash_nn_query_object(void* _d, long _d_len, long _nn, long _dists_cnt);
  ~hash_nn_query_object() override;

  rc_t add_to_answer(hash_object* obj, T_DISTANCE dist) override;
  rc_t clear_answer() override;
  int count_objects_only() override;  // always collects: returns 0
  T_DISTANCE get_max_dist() override;
  // The readers of the answer link the list first.
  long get_answer_size() override;
  hash_object* get_answer_object(long i) override;
  void* get_answer_object_data(long i, long* len) override;
  long get_answer_object_data_len(long i) override;
  hash_object* get_first_answer_object() override;
  void* get_first_answer_object_data(long* len) override;
  long get_first_answer_object_data_len() override;

  long get_nn() { return nn; }
  // Keeps only answers within `r` from now on (the k best within r): a
  // search that already knows k objects at most r away elsewhere, in
  // another part of the data, starts with that radius and prunes at once.
  // The radius never grows: a larger r changes nothing.
  void limit_radius(T_DISTANCE r) {
    if (r < radius) radius = r;
  }
  // Links `answer` (and the distances) from the heap when a candidate came
  // since it was last linked.
  void settle();

 protected:
  struct kept {
    T_DISTANCE dist;
    unsigned long arrival;
    hash_list1_node<hash_object>* node;
    // Farther, or as far and found later: nearer the list's front.
    bool operator<(const kept& o) const {
      return dist < o.dist || (dist == o.dist && arrival < o.arrival);
    }
  };
  long nn;
  long objs;
  unsigned long arrivals = 0;
  std::vector<kept> heap;  // a max-heap: the entry to leave first on top
  bool linked = true;      // `answer` lists the heap's entries in order
};

// One answer pair; both members share (and, in an answer, own) their bytes.
struct join_str {
  hash_object obj1;
  hash_object obj2;

  join_str() {}
  // Headers of `dists_cnt` entries, whatever orvix is.
  explicit join_str(long dists_cnt)
      : obj1(nullptr, 0, dists_cnt > 0 ? dists_cnt : 1),
        obj2(nullptr, 0, dists_cnt > 0 ? dists_cnt : 1) {}
  join_str(const join_str& o) : obj1(o.obj1), obj2(o.obj2) {}
  join_str& operator=(join_str& right) {
    obj1 = right.obj1;
    obj2 = right.obj2;
    return *this;
  }
};

// The answer of a similarity join: the pairs within mu, newest first. The
// single-object answer operations report nothing; the pair operations return
// 0, or 208 (heERROR) when there is no such pair.
class hash_join_query_object : public hash_query_object {
 public:
  // A query whose headers have the count of orvix (the index in use).
  explicit hash_join_query_object(T_DISTANCE _mu);
  // The same with the count of the index to be joined, for an index that
  // owns its state.
  hash_join_query_object(T_DISTANCE _mu, long _dists_cnt);
  ~hash_join_query_object() override;

  T_DISTANCE get_mu() { return mu; }

  rc_t add_to_answer(hash_object* obj, T_DISTANCE dist) override;
  rc_t clear_answer() override;
  long get_answer_size() override;
  hash_object* get_answer_object(long i) override;
  void* get_answer_object_data(long i, long* len) override;
  long get_answer_object_data_len(long i) override;
  hash_object* get_first_answer_object() override;
  hash_object* get_next_answer_object() override;
  void* get_first_answer_object_data(long* len) override;
  void* get_next_answer_object_data(long* len) override;
  long get_first_answer_object_data_len() override;
  long get_next_answer_object_data_len() override;

  // Takes over both data buffers; the pair keeps the argument order.
  virtual rc_t add_to_answer(hash_object* obj1, hash_object* obj2);
  virtual rc_t get_answer_object(long i, hash_object** obj1,
                                 hash_object** obj2);
  virtual rc_t get_answer_object_data(long i, void** data1, void** data2,
                                      long* len1, long* len2);
  virtual rc_t get_answer_object_data_len(long i, long* len1, long* len2);
  virtual rc_t get_first_answer_object(hash_object** obj1, hash_object** obj2);
  virtual rc_t get_next_answer_object(hash_object** obj1, hash_object** obj2);
  virtual rc_t get_first_answer_object_data(void** data1, long* len1,
                                            void** data2, long* len2);
  virtual rc_t get_next_answer_object_data(void** data1, long* len1,
                                           void** data2, long* len2);
  virtual rc_t get_first_answer_object_data_len(long* len1, long* len2);
  virtual rc_t get_next_answer_object_data_len(long* len1, long* len2);

 protected:
  hash_list1_node<join_str>* pair(long i);
  hash_list1_node<join_str>* pair_first();
  hash_list1_node<join_str>* pair_next();

  T_DISTANCE mu;
  hash_list1<join_str> answer;
  hash_list1_node<join_str>* answer_obj;
};

// A join answer that hands every pair to `sink` as the join finds it and
// keeps none, so that a join's memory does not grow with its pairs. The
// bytes passed are valid only during the call (the pair is released after
// it). get_answer_size() counts the pairs handed over; the pair operations
// find no pair to return.
class hash_join_sink_query_object : public hash_join_query_object {
 public:
  typedef std::function<void(const void* data1, long len1, const void* data2,
                             long len2)>
      sink;
  hash_join_sink_query_object(T_DISTANCE _mu, sink s);
  hash_join_sink_query_object(T_DISTANCE _mu, long _dists_cnt, sink s);

  rc_t add_to_answer(hash_object* obj1, hash_object* obj2) override;

 private:
  sink to;
};

#endif  // HQOBJECT_H
