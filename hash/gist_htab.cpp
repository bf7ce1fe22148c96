// Page table of the buffer pool.
#include "gist_htab.h"

// Maps page numbers to buffer indexes by linear probing from hash(key); lookup and removal share
// find, while add runs its own probe.
gist_htab::gist_htab() { clear(); }

void gist_htab::clear() {
  for (int i = 0; i < GISTBUFS; i++) {
    tab[i].key = 0;
    tab[i].value = 0;
    tab[i].inUse = false;
  }
}

int gist_htab::find(shpid_t key) const {
  unsigned int index = hash(key);
  for (int cnt = 0; cnt < GISTBUFS; cnt++) {
    // remove leaves the old key in place and clear sets it to 0, so a key match counts only with
    // inUse.
    if (tab[index].inUse && tab[index].key == key) return (int)index;
    index = (index + 1) % GISTBUFS;
  }
  return -1;
}

int gist_htab::operator[](shpid_t page) const {
  int slot = find(page);
  return slot < 0 ? -1 : tab[slot].value;
}

void gist_htab::add(shpid_t key, int value) {
  unsigned int index = hash(key);
  int cnt = 0;
  while (cnt < GISTBUFS && tab[index].inUse) {
    index = (index + 1) % GISTBUFS;
    cnt++;
  }
  // After a full lap index is back at its starting slot, still in use, and the writes below would
  // overwrite that entry.
  HASSERT(cnt != GISTBUFS, "cnt != 7");
  HASSERT(!tab[index].inUse, "!tab[index].inUse");
  tab[index].key = key;
  tab[index].value = value;
  tab[index].inUse = true;
}

void gist_htab::remove(shpid_t key) {
  int slot = find(key);
  if (slot >= 0) tab[slot].inUse = false;
}
