// index_search: the queries of an open index, its structure's answers with
// the journal's overlay applied (journal.h), as every caller sees them.
#ifndef HASHINDEX_INDEX_SEARCH_H
#define HASHINDEX_INDEX_SEARCH_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HDefs.h"

namespace hashindex {

struct open_index;

// Several threads may run these on one open index at once (the overlay is
// only read, its distance counter is atomic); a change must not run on the
// same open index meanwhile (a change works on an open index of its own).
//
// Each takes an open index (its structure and, when it has one, its
// journal) and returns the structure's failure code when its part of the
// work failed (48: a page that could not be read); the command then refuses
// the answer. They use the data type and the distance installed for the
// index (install_type).

struct answer {
  T_DISTANCE dist;
  std::string bytes;
};

// Sorts answers into the order they are given out in: nearest first; at one
// distance in the order of the objects' bytes (as unsigned bytes, a prefix
// first), so that the order does not depend on how a search found them,
// and equal objects of an index with ids (`ids`) in the order of their ids.
void order_answers(std::vector<answer>& all, bool ids);

enum class range_method { exact, simple, sequential };

// The objects within `radius` of the query, in no particular order.
// `sequential` also reports the copies the structure keeps for joins, as
// many of each object as the structure holds of it (objects inserted since
// the generation have none yet).
rc_t range_search(open_index& ix, const void* query, long len,
                  T_DISTANCE radius, range_method method,
                  std::vector<answer>& out);
// The k nearest objects, nearest first; of objects tied at one distance
// the one found first (the structure's before the journal's). With a
// `bound`, the k nearest of those within it (a search of one part of the
// data that knows k answers that near in another part).
rc_t knn_search(open_index& ix, const void* query, long len, long k,
                std::vector<answer>& out, T_DISTANCE bound = MAXIMUM_DISTANCE);

typedef std::function<void(const void* data1, long len1, const void* data2,
                           long len2)>
    pair_sink;
// Every pair of objects within `mu`, each once, handed to `sink` as found:
// by the window method or one range query per object. The structure's own
// join must be able to run (a multilevel structure; the window method's
// conditions on mu are the caller's to check).
rc_t self_join(open_index& ix, T_DISTANCE mu, bool window, pair_sink sink);
// Every pair (an object of a, an object of b) within `mu`, a's first; the
// two structures share their design.
rc_t two_index_join(open_index& a, open_index& b, T_DISTANCE mu,
                    pair_sink sink);

// For a delete by value: the bytes of the object it removes, of those at
// distance 0 from the given one that the index holds now (the structure's
// not cancelled and the inserted ones): the one with the largest id, the
// most recently inserted; in an index without ids, the one whose bytes come
// last in the order of answers (order_answers). False when there is none.
// Every path of a change takes this one, so that what a delete removes
// does not depend on whether it is journaled or folded.
bool find_for_delete(open_index& ix, const void* obj, long len,
                     std::string& bytes, rc_t& rc);

// How many copies of `bytes` the structure holds (an exact search at
// distance 0).
long stored_copies(open_index& ix, const std::string& bytes, rc_t& rc);
// The objects the structure holds, each once (its duplicates for joins not
// counted).
long structure_objects(open_index& ix);

}  // namespace hashindex

#endif  // HASHINDEX_INDEX_SEARCH_H
