// Tests of the query objects: answer order, the k-best rule, counting mode,
// the shared cursor and the pair operations of the join answer.
#include "HQObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "fake_index.h"
#include "test_util.h"

namespace {

using mhtest::slot_of;

// Answer objects carry a malloc'ed int naming them, as a search would hand
// over a copy of the stored bytes.
hash_object make_answer(int id) {
  hash_object o;
  int* d = (int*)malloc(sizeof(int));
  *d = id;
  o.set_data(d, sizeof(int));
  // The value in slot 1 lets a test see that the header's table was copied, while slot 0 is where
  // the k-NN query writes its own distance.
  o.add_precomp_dist(1, 42.0f);
  return o;
}

int id_of(void* data) { return *(int*)data; }

class QueryTest : public testing::Test {
 protected:
  // index must be declared before use, which takes its address: members are built in declaration
  // order and destroyed in reverse. Its count of 2 matches the one passed to the queries below.
  mhtest::FakeIndex index{2};
  mhtest::UseIndex use{&index};
  // The query value is a plain member, not a malloc'ed buffer, which works because a query does
  // not free its own value.
  int q = 0;

  // Front-to-rear ids of the answer, read through the indexed access.
  std::vector<int> ids(hash_query_object& qo) {
    // Asking for the size on each pass also makes a k-NN query link its list before the entries
    // are read.
    std::vector<int> out;
    for (long i = 0; i < qo.get_answer_size(); i++)
      out.push_back(id_of(qo.get_answer_object_data(i, nullptr)));
    return out;
  }
  void add(hash_query_object& qo, int id, T_DISTANCE d) {
    // o is a temporary header: the query takes over its buffer, and leaving the scope drops the
    // header alone.
    hash_object o = make_answer(id);
    EXPECT_EQ(qo.add_to_answer(&o, d), 0);
  }
};

TEST_F(QueryTest, KnnKeepsTheKBestWithTheGivenTieOrder) {
  hash_nn_query_object nn(&q, sizeof q, 3, 2);
  // distances 5, 2, 7, 2, 1 as objects 1..5; the radius stays the largest
  // float until the third answer, then follows the front.
  struct {
    // The third answer fills k = 3 and sets the radius to 7. The second 2 pushes out the 7,
    // leaving 5 as the largest; the 1 pushes out the 5, leaving 2.
    T_DISTANCE dist, radius;
  } steps[] = {
      {5, MAXIMUM_DISTANCE}, {2, MAXIMUM_DISTANCE}, {7, 7}, {2, 5}, {1, 2}};
  for (int i = 0; i < 5; i++) {
    add(nn, i + 1, steps[i].dist);
    EXPECT_EQ(nn.get_radius(), steps[i].radius) << "step " << i;
  }
  // Objects 2 and 4 are both at distance 2. The later one, 4, stands in front, and object 5 at
  // distance 1 is at the rear.
  EXPECT_EQ(ids(nn), (std::vector<int>{4, 2, 5}));  // 2 (second), 2, 1
  EXPECT_EQ(nn.get_radius(), 2.0f);
  EXPECT_EQ(nn.get_max_dist(), 2.0f);
  // The returned header is a heap copy that the test must delete; the data behind it stays with
  // the query.
  hash_object* front = nn.get_answer_object(0);
  EXPECT_EQ(front->precomp_dists[0], 2.0f);   // slot 0 holds the distance
  EXPECT_EQ(front->precomp_dists[1], 42.0f);  // other slots are copied
  delete front;

  add(nn, 6, 2);  // equal to the radius: accepted, then evicted again
  EXPECT_EQ(ids(nn), (std::vector<int>{4, 2, 5}));
  add(nn, 7, 9);  // beyond the radius
  EXPECT_EQ(ids(nn), (std::vector<int>{4, 2, 5}));
  // Of the two entries at distance 2 the newer one, object 4, leaves. Object 2 remains at that
  // distance, so the radius stays at 2.
  add(nn, 8, 0.5f);
  EXPECT_EQ(ids(nn), (std::vector<int>{2, 5, 8}));
  EXPECT_EQ(nn.get_radius(), 2.0f);
  EXPECT_EQ(nn.get_nn(), 3);
}

// The k best of a long stream with many ties, read part-way and at the end,
// against sorting the whole stream: the k nearest by (distance, arrival),
// listed farthest first and, at one distance, newest first; the distances
// read back entry by entry.
TEST_F(QueryTest, KnnMatchesSortingTheStreamWhileItIsReadPartWay) {
  // A fixed seed makes the stream the same on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  // The last k is larger than the 400 objects added, which covers a heap that never fills.
  for (long k : {1L, 4L, 60L, 500L}) {
    hash_nn_query_object nn(&q, sizeof q, k, 2);
    std::vector<std::pair<T_DISTANCE, int>> seen;  // (distance, -arrival)
    for (int id = 0; id < 400; id++) {
      // 400 draws from 25 possible distances guarantee many ties, so the arrival rule decides much
      // of the order.
      T_DISTANCE d = (T_DISTANCE)(rng() % 25);
      add(nn, id, d);
      seen.emplace_back(d, -id);
      // Reads after ids 0, 97, 194, 291, 388 and 399. Each read links the list and the next
      // accepted candidate detaches it, so later reads check that the answer is rebuilt correctly.
      if (id % 97 != 0 && id != 399) continue;
      std::vector<std::pair<T_DISTANCE, int>> best(seen);
      // The second member is the negated id, so the larger one is the earlier arrival: of ids 3
      // and 7 at one distance, -3 > -7 puts 3 first, as the nearer.
      std::sort(best.begin(), best.end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
      });
      if ((long)best.size() > k) best.resize((size_t)k);
      std::vector<int> want;
      // best runs from nearest to farthest, while the answer is listed farthest first, so it is
      // walked backwards and the ids are negated back.
      for (auto it = best.rbegin(); it != best.rend(); ++it)
        want.push_back(-it->second);
      ASSERT_EQ(ids(nn), want) << "k " << k << " after " << id;
      for (long i = 0; i < (long)want.size(); i++)
        EXPECT_EQ(nn.get_answer_dist(i), best[want.size() - 1 - i].first);
      // The radius follows the k-th distance only once k objects have been seen; before that it is
      // still the starting maximum. For k = 500 this check is never reached.
      if ((long)seen.size() >= k) {
        EXPECT_EQ(nn.get_radius(), best.back().first);
      }
    }
  }
}

TEST_F(QueryTest, RangeAnswerKeepsEachEntrysDistance) {
  // The distances are added out of order, so the checks below tell arrival order from distance
  // order.
  hash_range_query_object r(&q, sizeof q, 10, 2);
  add(r, 1, 3);
  add(r, 2, 0.5f);
  add(r, 3, 7);
  EXPECT_EQ(ids(r), (std::vector<int>{3, 2, 1}));  // newest first
  EXPECT_EQ(r.get_answer_dist(0), 7.0f);
  EXPECT_EQ(r.get_answer_dist(1), 0.5f);
  EXPECT_EQ(r.get_answer_dist(2), 3.0f);
  EXPECT_EQ(r.get_answer_dist(3), -1.0f);
  r.clear_answer();
  // Clearing must drop the distances together with the entries; a leftover distance would be
  // returned here instead of -1.
  EXPECT_EQ(r.get_answer_dist(0), -1.0f);
}

TEST_F(QueryTest, KnnWithKZeroAndWithFewerThanKAnswers) {
  hash_nn_query_object none(&q, sizeof q, 0, 2);
  // Even a distance of 0 is refused when k is 0. Nothing enters the heap, so the radius is never
  // set and the largest distance reads as -1.
  add(none, 1, 0);
  EXPECT_EQ(none.get_answer_size(), 0);
  EXPECT_EQ(none.get_radius(), MAXIMUM_DISTANCE);
  EXPECT_EQ(none.get_max_dist(), -1.0f);

  hash_nn_query_object few(&q, sizeof q, 5, 2);
  add(few, 1, 3);
  add(few, 2, 1);
  add(few, 3, 2);
  EXPECT_EQ(ids(few), (std::vector<int>{1, 3, 2}));  // nearest at the rear
  // Three answers of five are held, so there is no k-th distance yet and the search may not prune.
  EXPECT_EQ(few.get_radius(), MAXIMUM_DISTANCE);
  EXPECT_EQ(few.count_objects_only(), 0);  // always collects
  // The list was linked by the read above, so a size of 4 shows that a later candidate makes it
  // link again.
  add(few, 4, 0);
  EXPECT_EQ(few.get_answer_size(), 4);

  // clear_answer keeps the radius of the previous search.
  hash_nn_query_object one(&q, sizeof q, 1, 2);
  add(one, 1, 4);
  one.clear_answer();
  EXPECT_EQ(one.get_answer_size(), 0);
  EXPECT_EQ(one.get_radius(), 4.0f);
  // 3 lies within the remaining radius of 4 and is accepted; a candidate beyond 4 would be refused
  // although the answer is empty.
  add(one, 2, 3);
  EXPECT_EQ(ids(one), (std::vector<int>{2}));
}

TEST_F(QueryTest, KnnWithANegativeKKeepsNothing) {
  // The count of entries can never equal a negative k, so the early refusal in add_to_answer is
  // what keeps the heap empty.
  hash_nn_query_object nn(&q, sizeof q, -1, 2);
  for (int i = 0; i < 3; i++) add(nn, i, (T_DISTANCE)i);
  EXPECT_EQ(nn.get_answer_size(), 0);
  EXPECT_EQ(nn.get_radius(), MAXIMUM_DISTANCE);
  EXPECT_EQ(nn.get_max_dist(), -1.0f);
}

TEST(QuerySlots, TheFifteenOperationsKeepTheirSlotsInEveryClass) {
  typedef hash_query_object Q;
  typedef hash_range_query_object R;
  typedef hash_nn_query_object N;
  // Slots 0 and 1 hold the two forms of the virtual destructor. Each row
  // names the operation in the three classes; the overriding classes must
  // reuse the slot and add none of their own before the join's.
  long slots[][3] = {
      {slot_of(&Q::add_to_answer), slot_of(&R::add_to_answer),
       slot_of(static_cast<rc_t (N::*)(hash_object*, T_DISTANCE)>(
           &N::add_to_answer))},
      {slot_of(&Q::clear_answer), slot_of(&R::clear_answer),
       slot_of(&N::clear_answer)},
      {slot_of(&Q::count_objects_only), slot_of(&R::count_objects_only),
       slot_of(&N::count_objects_only)},
      {slot_of(&Q::get_answer_size), slot_of(&R::get_answer_size),
       slot_of(&N::get_answer_size)},
      {slot_of(&Q::get_answer_object), slot_of(&R::get_answer_object),
       slot_of(&N::get_answer_object)},
      {slot_of(&Q::get_answer_object_data), slot_of(&R::get_answer_object_data),
       slot_of(&N::get_answer_object_data)},
      {slot_of(&Q::get_answer_object_data_len),
       slot_of(&R::get_answer_object_data_len),
       slot_of(&N::get_answer_object_data_len)},
      {slot_of(&Q::get_first_answer_object),
       slot_of(&R::get_first_answer_object),
       slot_of(&N::get_first_answer_object)},
      {slot_of(&Q::get_next_answer_object), slot_of(&R::get_next_answer_object),
       slot_of(&N::get_next_answer_object)},
      {slot_of(&Q::get_first_answer_object_data),
       slot_of(&R::get_first_answer_object_data),
       slot_of(&N::get_first_answer_object_data)},
      {slot_of(&Q::get_next_answer_object_data),
       slot_of(&R::get_next_answer_object_data),
       slot_of(&N::get_next_answer_object_data)},
      {slot_of(&Q::get_first_answer_object_data_len),
       slot_of(&R::get_first_answer_object_data_len),
       slot_of(&N::get_first_answer_object_data_len)},
      {slot_of(&Q::get_next_answer_object_data_len),
       slot_of(&R::get_next_answer_object_data_len),
       slot_of(&N::get_next_answer_object_data_len)},
      {slot_of(&Q::get_radius), slot_of(&R::get_radius),
       slot_of(&N::get_radius)},
      {slot_of(&Q::get_max_dist), slot_of(&R::get_max_dist),
       slot_of(&N::get_max_dist)},
  };
  // Guards the loop bound below: a row added to or removed from the table has to be matched there.
  ASSERT_EQ(sizeof(slots) / sizeof(slots[0]), 15u);
  // Row i must sit in slot i + 2, so the rows have to follow the declaration order of the base
  // class. They fill slots 2 to 16, which is why the join's first own operation is expected in
  // slot 17.
  for (long i = 0; i < 15; i++)
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(slots[i][c], i + 2) << "operation " << i << " class " << c;
  // The join's own operations continue the table.
  EXPECT_EQ(slot_of(static_cast<rc_t (hash_join_query_object::*)(hash_object*,
                                                                 hash_object*)>(
                &hash_join_query_object::add_to_answer)),
            17);
}

TEST_F(QueryTest, RangeAnswerIsNewestFirstAndCopiesHeaders) {
  hash_range_query_object r(&q, sizeof q, 1.5f, 2);
  EXPECT_EQ(r.get_radius(), 1.5f);
  EXPECT_EQ(r.get_max_dist(), -1.0f);
  // All three distances are equal, so the order checked below comes from arrival alone.
  add(r, 1, 0);
  add(r, 2, 0);
  add(r, 3, 0);
  EXPECT_EQ(ids(r), (std::vector<int>{3, 2, 1}));
  hash_object* first = r.get_first_answer_object();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(id_of(first->data), 3);
  EXPECT_EQ(first->data, r.get_answer_object_data(0, nullptr));  // shared
  EXPECT_NE(first->precomp_dists, nullptr);
  delete first;  // frees only the copy's table

  long len = 0;
  EXPECT_EQ(r.get_answer_object(-1), nullptr);
  EXPECT_EQ(r.get_answer_object(3), nullptr);
  // len starts at 0 and must still be 0 afterwards, because a missing entry leaves the length
  // unwritten.
  EXPECT_EQ(r.get_answer_object_data(3, &len), nullptr);
  EXPECT_EQ(len, 0);  // untouched
  EXPECT_EQ(r.get_answer_object_data_len(-1), -1);
  EXPECT_EQ(r.get_answer_object_data_len(3), -1);
  EXPECT_EQ(r.get_answer_object_data_len(1), (long)sizeof(int));

  hash_query_object plain(&q, sizeof q, 2);
  EXPECT_EQ(plain.get_radius(), -1.0f);
}

TEST_F(QueryTest, CursorIsSharedAcrossTheFamilies) {
  hash_range_query_object r(&q, sizeof q, 1, 2);
  // Taking the first entry of an empty answer leaves the cursor null, so the next-call on the
  // following line also finds nothing.
  EXPECT_EQ(r.get_first_answer_object_data(nullptr), nullptr);
  EXPECT_EQ(r.get_next_answer_object_data_len(), -1);
  add(r, 1, 0);
  add(r, 2, 0);
  add(r, 3, 0);
  long len = 0;
  EXPECT_EQ(id_of(r.get_first_answer_object_data(&len)), 3);
  EXPECT_EQ(len, (long)sizeof(int));
  // Asking for a length alone also moves the cursor. The three calls here use three different
  // families and still visit objects 3, 2 and 1 in turn.
  EXPECT_EQ(r.get_next_answer_object_data_len(), (long)sizeof(int));  // 2
  hash_object* o = r.get_next_answer_object();                        // 1
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(id_of(o->data), 1);
  delete o;
  EXPECT_EQ(r.get_next_answer_object_data(&len), nullptr);  // the end
  EXPECT_EQ(r.get_next_answer_object(), nullptr);           // stays there
  EXPECT_EQ(r.get_first_answer_object_data_len(), (long)sizeof(int));
  r.clear_answer();
  // The cursor stood on an entry that clear_answer has just deleted, so it must have been reset
  // for this call to be valid.
  EXPECT_EQ(r.get_next_answer_object_data(&len), nullptr);
  EXPECT_EQ(r.get_answer_size(), 0);
}

TEST_F(QueryTest, CountingMode) {
  hash_range_query_object r(&q, sizeof q, 1, 2);
  EXPECT_EQ(r.count_objects_only(), 1);
  for (int i = 0; i < 4; i++) {
    // Written out instead of using add(), because the header has to be inspected after the call.
    hash_object o = make_answer(i);
    r.add_to_answer(&o, 0);
    EXPECT_EQ(o.data, nullptr);  // the buffer was taken and released
  }
  EXPECT_EQ(r.get_answer_size(), 4);
  // Counted objects leave no entries behind, so the size is 4 while each access finds nothing.
  EXPECT_EQ(r.get_first_answer_object(), nullptr);
  EXPECT_EQ(r.get_first_answer_object_data_len(), -1);
  EXPECT_EQ(r.get_answer_object_data(0, nullptr), nullptr);
  r.clear_answer();
  EXPECT_EQ(r.get_answer_size(), 0);
}

// ------------------------------------------------------------ joins

class JoinQueryTest : public QueryTest {
 protected:
  void add_pair(hash_join_query_object& j, int a, int b) {
    // Two separate buffers are needed, since the query frees each member's data on its own.
    hash_object o1 = make_answer(a), o2 = make_answer(b);
    EXPECT_EQ(j.add_to_answer(&o1, &o2), 0);
  }
};

TEST_F(JoinQueryTest, PairsAreNewestFirstInArgumentOrder) {
  hash_join_query_object j(1.5f);
  EXPECT_EQ(j.get_mu(), 1.5f);
  add_pair(j, 1, 2);  // (a, b)
  add_pair(j, 3, 4);  // (c, d)
  EXPECT_EQ(j.get_answer_size(), 2);

  hash_object *o1 = nullptr, *o2 = nullptr;
  ASSERT_EQ(j.get_answer_object(0, &o1, &o2), 0);
  EXPECT_EQ(id_of(o1->data), 3);
  EXPECT_EQ(id_of(o2->data), 4);
  EXPECT_EQ(o1->precomp_dists[1], 42.0f);
  delete o1;
  delete o2;

  void *d1 = nullptr, *d2 = nullptr;
  // Null is allowed for either length when the caller wants only the bytes.
  ASSERT_EQ(j.get_answer_object_data(1, &d1, &d2, nullptr, nullptr), 0);
  EXPECT_EQ(id_of(d1), 1);
  EXPECT_EQ(id_of(d2), 2);
  // Starting from -5 shows that both lengths are really written.
  long l1 = -5, l2 = -5;
  EXPECT_EQ(j.get_answer_object_data_len(1, &l1, &l2), 0);
  EXPECT_EQ(l1, (long)sizeof(int));
  EXPECT_EQ(l2, (long)sizeof(int));

  o1 = o2 = nullptr;
  EXPECT_EQ(j.get_answer_object(2, &o1, &o2), heERROR);
  EXPECT_EQ(j.get_answer_object(-1, &o1, &o2), heERROR);
  EXPECT_EQ(o1, nullptr);
  EXPECT_EQ(j.get_answer_object_data_len(2, &l1, &l2), heERROR);
}

TEST_F(JoinQueryTest, PairCursor) {
  hash_join_query_object j(1);
  // An address that is only compared, never dereferenced. Unlike null, it would also reveal a
  // failing call that sets the outputs to null.
  hash_object* sentinel = reinterpret_cast<hash_object*>(0x10);
  hash_object *o1 = sentinel, *o2 = sentinel;
  EXPECT_EQ(j.get_first_answer_object(&o1, &o2), heERROR);
  EXPECT_EQ(o1, sentinel);  // untouched
  EXPECT_EQ(o2, sentinel);
  add_pair(j, 1, 2);
  add_pair(j, 3, 4);
  void *d1, *d2;
  long l1, l2;
  ASSERT_EQ(j.get_first_answer_object_data(&d1, &l1, &d2, &l2), 0);
  EXPECT_EQ(id_of(d1), 3);
  // Moves the cursor to the older pair (1, 2), so both next-calls that follow are past the end.
  ASSERT_EQ(j.get_next_answer_object_data_len(&l1, &l2), 0);  // (1, 2)
  EXPECT_EQ(j.get_next_answer_object_data(&d1, &l1, &d2, &l2), heERROR);
  EXPECT_EQ(j.get_next_answer_object(&o1, &o2), heERROR);
  ASSERT_EQ(j.get_first_answer_object_data_len(&l1, &l2), 0);
  ASSERT_EQ(j.get_next_answer_object(&o1, &o2), 0);
  EXPECT_EQ(id_of(o2->data), 2);
  delete o1;
  delete o2;
}

// Each member reports its own length through every family.
TEST_F(JoinQueryTest, EachMemberHasItsOwnLength) {
  hash_join_query_object j(1);
  hash_object o1 = make_answer(1), o2;
  // The second member is three ints long, so swapped or shared lengths would show. The buffer
  // comes from calloc because the query releases it with free.
  o2.set_data(calloc(3, sizeof(int)), 3 * sizeof(int));
  ASSERT_EQ(j.add_to_answer(&o1, &o2), 0);
  const long want1 = sizeof(int), want2 = 3 * sizeof(int);
  long l1 = 0, l2 = 0;
  void *d1, *d2;
  ASSERT_EQ(j.get_answer_object_data_len(0, &l1, &l2), 0);
  EXPECT_EQ(std::make_pair(l1, l2), std::make_pair(want1, want2));
  l1 = l2 = 0;
  ASSERT_EQ(j.get_first_answer_object_data_len(&l1, &l2), 0);
  EXPECT_EQ(std::make_pair(l1, l2), std::make_pair(want1, want2));
  l1 = l2 = 0;
  // The lengths come last in this call but alternate with the pointers in the first-form below, so
  // both argument orders are covered.
  ASSERT_EQ(j.get_answer_object_data(0, &d1, &d2, &l1, &l2), 0);
  EXPECT_EQ(std::make_pair(l1, l2), std::make_pair(want1, want2));
  l1 = l2 = 0;
  ASSERT_EQ(j.get_first_answer_object_data(&d1, &l1, &d2, &l2), 0);
  EXPECT_EQ(std::make_pair(l1, l2), std::make_pair(want1, want2));
  hash_object *p1 = nullptr, *p2 = nullptr;
  ASSERT_EQ(j.get_first_answer_object(&p1, &p2), 0);
  EXPECT_EQ(std::make_pair(p1->data_len, p2->data_len),
            std::make_pair(want1, want2));
  delete p1;
  delete p2;
}

// Clearing the answer also ends the pair iteration: the cursor does not
// outlive the pairs it pointed to.
TEST_F(JoinQueryTest, ClearingTheAnswerEndsTheIteration) {
  hash_join_query_object j(1);
  add_pair(j, 1, 2);
  add_pair(j, 3, 4);
  long l1, l2;
  ASSERT_EQ(j.get_first_answer_object_data_len(&l1, &l2), 0);
  EXPECT_EQ(j.clear_answer(), 0);
  EXPECT_EQ(j.get_next_answer_object_data_len(&l1, &l2), heERROR);
  // A new pair does not revive the old iteration: the cursor stays null until a first-call places
  // it on the front.
  add_pair(j, 5, 6);
  hash_object *o1 = nullptr, *o2 = nullptr;
  EXPECT_EQ(j.get_next_answer_object(&o1, &o2), heERROR);
  EXPECT_EQ(o1, nullptr);
  ASSERT_EQ(j.get_first_answer_object(&o1, &o2), 0);
  EXPECT_EQ(id_of(o1->data), 5);
  delete o1;
  delete o2;
}

TEST_F(JoinQueryTest, SingleObjectOperationsReportNothing) {
  hash_join_query_object j(1);
  add_pair(j, 1, 2);
  hash_object o = make_answer(9);
  // 0.0f selects the single-object overload; a plain 0 could convert to a null hash_object pointer
  // as well as to a distance, and the call would be ambiguous.
  EXPECT_EQ(j.add_to_answer(&o, 0.0f), heERROR);
  EXPECT_NE(o.data, nullptr);  // left to the caller
  free(o.data);
  EXPECT_EQ(j.get_answer_size(), 1);
  EXPECT_EQ(j.get_answer_object(0), nullptr);
  EXPECT_EQ(j.get_first_answer_object(), nullptr);
  EXPECT_EQ(j.get_first_answer_object_data_len(), -1);
  EXPECT_EQ(j.get_answer_object_data_len(0), -1);
  // The join's threshold is read through get_mu; get_radius is inherited unchanged from the base
  // query and gives -1.
  EXPECT_EQ(j.get_radius(), -1.0f);
}

// The sink sees every pair, in the order found and in argument order, while
// its bytes are still there; nothing is kept (the sanitizer build checks
// that both buffers are released).
TEST_F(JoinQueryTest, ASinkGetsEachPairAsItIsFoundAndKeepsNone) {
  std::vector<std::pair<int, int>> seen;
  hash_join_sink_query_object j(
      1, [&](const void* d1, long l1, const void* d2, long l2) {
        EXPECT_EQ(l1, (long)sizeof(int));
        EXPECT_EQ(l2, (long)sizeof(int));
        // The values are copied out during the call, because the buffers are freed as soon as the
        // sink returns.
        seen.emplace_back(*(const int*)d1, *(const int*)d2);
      });
  add_pair(j, 1, 2);
  add_pair(j, 3, 4);
  add_pair(j, 5, 6);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 2}, {3, 4}, {5, 6}}));
  // The sink query runs in counting mode, so the size is the number of pairs handed over although
  // no pair can be read back.
  EXPECT_EQ(j.get_answer_size(), 3);
  hash_object *o1 = nullptr, *o2 = nullptr;
  EXPECT_EQ(j.get_first_answer_object(&o1, &o2), heERROR);
  j.clear_answer();
  EXPECT_EQ(j.get_answer_size(), 0);
}

TEST_F(JoinQueryTest, CountingModeReleasesBothBuffers) {
  hash_join_query_object j(1);
  EXPECT_EQ(j.count_objects_only(), 1);
  for (int i = 0; i < 3; i++) {
    hash_object o1 = make_answer(i), o2 = make_answer(i);
    j.add_to_answer(&o1, &o2);
    // Both pointers must be nulled, which shows that the query took the two buffers and that
    // neither header is left dangling.
    EXPECT_EQ(o1.data, nullptr);
    EXPECT_EQ(o2.data, nullptr);
  }
  EXPECT_EQ(j.get_answer_size(), 3);
  hash_object *o1 = nullptr, *o2 = nullptr;
  EXPECT_EQ(j.get_first_answer_object(&o1, &o2), heERROR);
  j.clear_answer();
  EXPECT_EQ(j.get_answer_size(), 0);
}

}  // namespace
