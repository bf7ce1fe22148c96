// gist_htab: the buffer pool's page table, a seven-slot open-addressing map
// from page number to buffer index.
//
// Every slot in use belongs to exactly one buffer that holds a page, so the
// table can never be full while the pool keeps that rule. Lookups probe all
// slots (they do not stop at a free one), so removing an entry never hides
// another entry that was pushed past it.
#ifndef GIST_HTAB_H
#define GIST_HTAB_H

#include "gist_defs.h"

class gist_htab {
 public:
  struct entry {
    shpid_t key;  // page number
    int value;    // buffer index
    bool inUse;
  };

  entry tab[GISTBUFS];

  gist_htab();

  static unsigned int hash(shpid_t key) { return key % GISTBUFS; }

  // Buffer index of `page`, or -1 when the page is not in the table.
  int operator[](shpid_t page) const;
  // Puts (key, value) into the first free slot from hash(key) on; it does not
  // look for an entry with the same key.
  void add(shpid_t key, int value);
  // Frees the first slot in use with `key`; nothing happens without one.
  void remove(shpid_t key);
  // Frees every slot.
  void clear();

 private:
  int find(shpid_t key) const;
};

#endif  // GIST_HTAB_H
