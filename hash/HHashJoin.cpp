// Similarity joins of hash_hash: the self-join by sliding windows over every
// bucket, the self-join by range queries, and the join of two indexes.
#include "HHash.h"

// The joins are not part of this build yet; until they are, the structure
// answers them as one that does not provide them.
rc_t hash_hash::simjoin(hash_join_query_object*, int) { return heERROR; }

rc_t hash_hash::simjoin_range(hash_join_query_object*, int) { return heERROR; }

rc_t hash_hash::index_join(hash_join_query_object*, hash_hash_abs**, int, int) {
  return heERROR;
}
