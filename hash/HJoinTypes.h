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

#endif  // HJOINTYPES_H
