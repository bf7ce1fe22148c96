// Bookkeeping records of the similarity joins: the size of one sliding
// window, and a window object's remembered distance.
#ifndef HJOINTYPES_H
#define HJOINTYPES_H

#include "HDefs.h"
#include "HList1.h"

class hash_object;

// One sliding window: how many objects and blocks it spanned.
struct t_simjoin_wnd_len {
  long objs;
  long blks;
};

// A distance kept for an object of the window.
struct simjoin_precomp_dists {
  hash_list1_node<hash_object>* obj;
  T_DISTANCE d;
};

// Answers for a window join whether two copies that share colour bits met
// in one bucket at one of those levels, where their pair was examined. The
// join asks only about pairs that share a bit; without such an oracle it
// takes every shared bit for a meeting.
class join_placement {
 public:
  virtual ~join_placement() {}
  virtual bool met_before(hash_object& a, hash_object& b, T_COLORS shared) = 0;
};

#endif  // HJOINTYPES_H
