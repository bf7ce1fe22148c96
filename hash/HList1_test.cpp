// Tests of the linked list: entry and node operations, the pointer invariants
// and the assertion texts.
#include "HList1.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// An entry that counts its live instances, to check that the list owns and
// destroys exactly the entries it made.
struct Tracked {
  static int live;
  int v = 0;
  Tracked() { live++; }
  Tracked(int x) : v(x) { live++; }
  Tracked(const Tracked& o) : v(o.v) { live++; }
  Tracked& operator=(const Tracked& o) {
    v = o.v;
    return *this;
  }
  ~Tracked() { live--; }
};
int Tracked::live = 0;

typedef hash_list1<Tracked> List;
typedef hash_list1_node<Tracked> Node;

std::vector<int> values(List& l) {
  std::vector<int> out;
  for (Node* n = l.m_front; n != nullptr; n = n->m_next)
    out.push_back(n->m_entry.v);
  return out;
}

// The structural invariants every operation must keep.
void check_invariants(List& l) {
  ASSERT_EQ(l.m_front == nullptr, l.m_rear == nullptr);
  if (l.m_front == nullptr) return;
  Node* n = l.m_front;
  while (n->m_next != nullptr) n = n->m_next;
  ASSERT_EQ(n, l.m_rear);
}

class ListTest : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

TEST_F(ListTest, EntryOperationsCopyAndKeepOrder) {
  List l;
  Tracked a(1), b(2), c(3), d(4);
  Node* n2 = l.Append(b);  // empty list: behaves as Prepend
  EXPECT_EQ(l.m_front, n2);
  l.Prepend(a);
  Node* n4 = l.Append(d);
  l.PrependSpecific(n4, c);  // before the rear
  check_invariants(l);
  EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3, 4}));
  b.v = 20;  // the list holds copies
  EXPECT_EQ(n2->m_entry.v, 2);
  EXPECT_EQ(l.GetNumberOfNodes(), 4);
}

TEST_F(ListTest, SpecificInsertionsAtTheEndsMoveFrontAndRear) {
  List l;
  Tracked x(5), y(6), z(7);
  Node* n = l.Append(x);
  Node* after = l.AppendSpecific(n, y);  // after the rear
  EXPECT_EQ(l.m_rear, after);
  Node* before = l.PrependSpecific(n, z);  // before the front
  EXPECT_EQ(l.m_front, before);
  check_invariants(l);
  EXPECT_EQ(values(l), (std::vector<int>{7, 5, 6}));
}

TEST_F(ListTest, GetRearWithAndWithoutPosition) {
  List l;
  int pos = 99;
  EXPECT_EQ(l.GetRear(&pos), nullptr);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(l.GetRear(nullptr), nullptr);
  Tracked t(1);
  Node* only = l.Append(t);
  EXPECT_EQ(l.GetRear(&pos), only);
  EXPECT_EQ(pos, 0);
  l.Append(t);
  Node* last = l.Append(t);
  EXPECT_EQ(l.GetRear(&pos), last);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(l.GetRear(nullptr), last);
}

TEST_F(ListTest, RemoveNodeSpecificFrontMiddleRearAndForeign) {
  List l, other;
  Tracked t1(1), t2(2), t3(3);
  Node* a = l.Append(t1);
  Node* b = l.Append(t2);
  Node* c = l.Append(t3);
  Node* foreign = other.Append(t1);

  EXPECT_EQ(l.RemoveNodeSpecific(foreign), nullptr);
  EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3}));

  EXPECT_EQ(l.RemoveNodeSpecific(c), c);  // rear: predecessor becomes rear
  EXPECT_EQ(c->m_next, nullptr);
  EXPECT_EQ(l.m_rear, b);
  EXPECT_EQ(l.RemoveNodeSpecific(a), a);  // front
  EXPECT_EQ(a->m_next, nullptr);
  EXPECT_EQ(l.RemoveNodeSpecific(b), b);  // the only node: list empties
  check_invariants(l);
  EXPECT_EQ(l.m_front, nullptr);

  // Removed nodes belong to the caller, who may relink them elsewhere.
  other.AppendNode(a);
  other.PrependNode(b);
  other.PrependNodeSpecific(a, c);
  check_invariants(other);
  EXPECT_EQ(values(other), (std::vector<int>{2, 1, 3, 1}));
}

TEST_F(ListTest, NodeOperationsOnEmptyList) {
  List l;
  Node* n = new Node;
  n->m_entry.v = 8;
  n->m_next = reinterpret_cast<Node*>(0x1);  // AppendNode must clear it
  l.AppendNode(n);
  check_invariants(l);
  EXPECT_EQ(l.m_front, n);
  EXPECT_EQ(n->m_next, nullptr);
  Node* m = new Node;
  l.PrependNodeSpecific(n, m);  // spec is the front: behaves as PrependNode
  EXPECT_EQ(l.m_front, m);
  check_invariants(l);
}

TEST_F(ListTest, GetPreviousNode) {
  List l;
  Tracked t(0);
  Node* a = l.Append(t);
  Node* b = l.Append(t);
  List other;
  Node* foreign = other.Append(t);
  EXPECT_EQ(l.GetPreviousNode(a), nullptr);
  EXPECT_EQ(l.GetPreviousNode(b), a);
  EXPECT_EQ(l.GetPreviousNode(foreign), nullptr);
}

TEST_F(ListTest, RemoveFrontRearAndAll) {
  List l;
  Tracked t1(1), t2(2), t3(3);
  l.Append(t1);
  EXPECT_EQ(l.RemoveFront().v, 1);  // a one-node list empties
  check_invariants(l);
  EXPECT_TRUE(l.IsEmpty());
  l.Append(t1);
  l.Append(t2);
  l.Append(t3);
  EXPECT_EQ(l.RemoveRear().v, 3);
  check_invariants(l);
  EXPECT_EQ(values(l), (std::vector<int>{1, 2}));
  l.RemoveAll();
  check_invariants(l);
  EXPECT_EQ(l.GetNumberOfNodes(), 0);
  EXPECT_EQ(Tracked::live, 3);  // only the three locals remain
}

TEST_F(ListTest, CopyConstructorCopiesEntries) {
  List l;
  Tracked t1(1), t2(2);
  l.Append(t1);
  l.Append(t2);
  List copy(l);
  EXPECT_EQ(values(copy), values(l));
  EXPECT_NE(copy.m_front, l.m_front);
}

typedef ListTest ListDeathTest;

TEST_F(ListDeathTest, AssertionTexts) {
  List l;
  Tracked t(1);
  EXPECT_DEATH(l.RemoveFront(), "m_front!=__null");
  EXPECT_DEATH(l.PrependSpecific(nullptr, t), "spec != __null");
  EXPECT_DEATH(l.AppendSpecific(nullptr, t), "spec!=__null");
  EXPECT_DEATH(l.PrependNodeSpecific(nullptr, nullptr), "spec!=__null");
  Node n;
  EXPECT_DEATH(l.RemoveNodeSpecific(&n), "m_front!=__null");
  EXPECT_DEATH(l.GetPreviousNode(nullptr), "node != __null");
  EXPECT_DEATH(l.GetPreviousNode(&n), "m_front != __null");
  l.Append(t);
  EXPECT_DEATH(l.RemoveNodeSpecific(nullptr), "spec!=__null");
}

}  // namespace
