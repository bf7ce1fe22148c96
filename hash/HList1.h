// hash_list1<T>: the singly linked list with front and rear pointers that the
// whole system uses, with entry operations that copy and node operations that
// relink without copying.
//
// Invariants: m_front and m_rear are both null exactly when the list is empty;
// m_rear->m_next is null; following m_next from m_front reaches m_rear. The
// list owns its nodes and their entries, never what an entry points to.
// m_count is the number of nodes, so the links must only be changed through
// the operations below.
#ifndef HLIST1_H
#define HLIST1_H

#include <utility>

#include "HDefs.h"

template <class T>
class hash_list1_node {
 public:
  T m_entry;
  hash_list1_node<T>* m_next;

  hash_list1_node() : m_entry(), m_next(nullptr) {}
  // The entry made from `args` (an entry whose default construction would
  // consult process-wide state, such as a header sized for an index).
  template <class... A>
  explicit hash_list1_node(std::in_place_t, A&&... args)
      : m_entry(std::forward<A>(args)...), m_next(nullptr) {}
  ~hash_list1_node() {}
};

template <class T>
class hash_list1 {
 public:
  hash_list1_node<T>* m_front;
  hash_list1_node<T>* m_rear;

  hash_list1() : m_front(nullptr), m_rear(nullptr), m_count(0) {}
  hash_list1(hash_list1<T>& other)
      : m_front(nullptr), m_rear(nullptr), m_count(0) {
    for (hash_list1_node<T>* n = other.m_front; n != nullptr; n = n->m_next)
      Append(n->m_entry);
  }
  ~hash_list1() { RemoveAll(); }

  hash_list1& operator=(const hash_list1&) = delete;

  int IsEmpty() { return m_front == nullptr; }

  // --- entry operations: each copies `entry` into a new node ---

  hash_list1_node<T>* Prepend(T& entry) {
    hash_list1_node<T>* node = NewNode(entry);
    node->m_next = m_front;
    m_front = node;
    if (m_rear == nullptr) m_rear = node;
    m_count++;
    return node;
  }

  hash_list1_node<T>* Append(T& entry) {
    if (m_front == nullptr) return Prepend(entry);
    hash_list1_node<T>* node = NewNode(entry);
    m_rear->m_next = node;
    m_rear = node;
    m_count++;
    return node;
  }

  hash_list1_node<T>* PrependSpecific(hash_list1_node<T>* spec, T& entry) {
    HASSERT(spec != nullptr, "spec != __null");
    if (spec == m_front) return Prepend(entry);
    hash_list1_node<T>* prev = FindPrevious(spec);
    hash_list1_node<T>* node = NewNode(entry);
    node->m_next = spec;
    if (prev != nullptr) prev->m_next = node;
    m_count++;
    return node;
  }

  hash_list1_node<T>* AppendSpecific(hash_list1_node<T>* spec, T& entry) {
    HASSERT(spec != nullptr, "spec!=__null");
    hash_list1_node<T>* node = NewNode(entry);
    node->m_next = spec->m_next;
    spec->m_next = node;
    if (spec == m_rear) m_rear = node;
    m_count++;
    return node;
  }

  // --- node operations: relink existing nodes, no allocation or copy ---

  void PrependNode(hash_list1_node<T>* node) {
    node->m_next = m_front;
    m_front = node;
    if (m_rear == nullptr) m_rear = node;
    m_count++;
  }

  void AppendNode(hash_list1_node<T>* node) {
    node->m_next = nullptr;
    if (m_front == nullptr) {
      m_front = m_rear = node;
    } else {
      m_rear->m_next = node;
      m_rear = node;
    }
    m_count++;
  }

  void PrependNodeSpecific(hash_list1_node<T>* spec, hash_list1_node<T>* node) {
    HASSERT(spec != nullptr, "spec!=__null");
    if (spec == m_front) {
      PrependNode(node);
      return;
    }
    hash_list1_node<T>* prev = FindPrevious(spec);
    node->m_next = spec;
    if (prev != nullptr) prev->m_next = node;
    m_count++;
  }

  void AppendNodeSpecific(hash_list1_node<T>* spec, hash_list1_node<T>* node) {
    HASSERT(spec != nullptr, "spec!=__null");
    node->m_next = spec->m_next;
    spec->m_next = node;
    if (spec == m_rear) m_rear = node;
    m_count++;
  }

  // Unlinks `spec` and hands it to the caller; null when it is not a node of
  // this list.
  hash_list1_node<T>* RemoveNodeSpecific(hash_list1_node<T>* spec) {
    HASSERT(m_front != nullptr, "m_front!=__null");
    HASSERT(spec != nullptr, "spec!=__null");
    if (spec == m_front) {
      m_front = spec->m_next;
      if (m_front == nullptr) m_rear = nullptr;
      spec->m_next = nullptr;
      m_count--;
      return spec;
    }
    hash_list1_node<T>* prev = FindPrevious(spec);
    if (prev == nullptr) return nullptr;
    prev->m_next = spec->m_next;
    if (spec == m_rear) m_rear = prev;
    spec->m_next = nullptr;
    m_count--;
    return spec;
  }

  // --- removal and queries ---

  T RemoveFront() {
    HASSERT(m_front != nullptr, "m_front!=__null");
    hash_list1_node<T>* node = m_front;
    T entry(node->m_entry);
    m_front = node->m_next;
    if (m_front == nullptr) m_rear = nullptr;
    delete node;
    m_count--;
    return entry;
  }

  T RemoveRear() {
    HASSERT(m_front != nullptr, "m_front!=__null");
    hash_list1_node<T>* node = m_rear;
    T entry(node->m_entry);
    if (node == m_front) {
      m_front = m_rear = nullptr;
    } else {
      hash_list1_node<T>* prev = FindPrevious(node);
      prev->m_next = nullptr;
      m_rear = prev;
    }
    delete node;
    m_count--;
    return entry;
  }

  // Unlinks and destroys `spec`; returns 1 when it was a node of this list.
  int RemoveSpecific(hash_list1_node<T>* spec) {
    hash_list1_node<T>* node = RemoveNodeSpecific(spec);
    if (node == nullptr) return 0;
    delete node;
    return 1;
  }

  // Moves every node of `other` to the end of this list, in order; other
  // is left empty.
  void TakeAll(hash_list1<T>& other) {
    if (other.m_front == nullptr) return;
    if (m_front == nullptr)
      m_front = other.m_front;
    else
      m_rear->m_next = other.m_front;
    m_rear = other.m_rear;
    m_count += other.m_count;
    other.m_front = other.m_rear = nullptr;
    other.m_count = 0;
  }

  void RemoveAll() {
    hash_list1_node<T>* node = m_front;
    while (node != nullptr) {
      hash_list1_node<T>* next = node->m_next;
      delete node;
      node = next;
    }
    m_front = m_rear = nullptr;
    m_count = 0;
  }

  // Forgets every node without destroying it, for a list that only links
  // nodes owned elsewhere.
  void ForgetAll() {
    m_front = m_rear = nullptr;
    m_count = 0;
  }

  hash_list1_node<T>* GetRear(int* pos) {
    if (m_front == nullptr) {
      if (pos != nullptr) *pos = -1;
      return nullptr;
    }
    if (pos == nullptr) return m_rear;
    int i = 0;
    hash_list1_node<T>* node = m_front;
    while (node->m_next != nullptr) {
      node = node->m_next;
      i++;
    }
    *pos = i;
    return node;
  }

  hash_list1_node<T>* GetPreviousNode(hash_list1_node<T>* node) {
    HASSERT(node != nullptr, "node != __null");
    HASSERT(m_front != nullptr, "m_front != __null");
    if (node == m_front) return nullptr;
    return FindPrevious(node);
  }

  // Kept by every operation, so that counting costs nothing: the searches
  // read a block's count for their statistics and the splits for balancing.
  long GetNumberOfNodes() const { return m_count; }

 private:
  long m_count;

  static hash_list1_node<T>* NewNode(T& entry) {
    hash_list1_node<T>* node = new hash_list1_node<T>;
    node->m_entry = entry;
    return node;
  }

  // The node whose successor is `node`, or null (also for the front).
  hash_list1_node<T>* FindPrevious(hash_list1_node<T>* node) {
    for (hash_list1_node<T>* p = m_front; p != nullptr; p = p->m_next)
      if (p->m_next == node) return p;
    return nullptr;
  }
};

#endif  // HLIST1_H
