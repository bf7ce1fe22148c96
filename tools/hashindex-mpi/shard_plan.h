// shard_plan: how a sharded build cuts a data set into shards that keep
// near objects together, and which shard a query is searched in first.
//
// An object's key is read off the design's first ball partitions, level by
// level, one bit each (1: outside the ball), the first partition's bit the
// most significant. Objects of one first-level bucket share their leading
// bits, so the objects sorted by key and cut into runs of equal size give
// shards that each hold whole regions of the space, and the pairs of a
// join mostly fall inside one shard. A cut falls between two keys when one
// is near; otherwise it splits a key's objects, in the order of the data.
// Any cut gives exact answers (every shard is searched or joined); the
// keys only decide how much work each shard saves.
#ifndef HASHINDEX_MPI_SHARD_PLAN_H
#define HASHINDEX_MPI_SHARD_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "HDefs.h"
#include "hashindex.h"

namespace hashindex_mpi {

// At most this many partitions make a key.
const int kMaxKeyBits = 16;

// The partitions a key is read off: the reference objects (bare) and the
// first kMaxKeyBits ball partitions of the design's levels, in order.
class key_plan {
 public:
  explicit key_plan(const hashindex::design_parts& design);
  // The key of a bare object, with the distance installed for its type.
  uint64_t key_of(const void* obj, long len) const;
  int bits() const { return (int)balls_.size(); }

 private:
  std::vector<std::string> refs_;
  std::vector<hashindex::ball_record> balls_;
};

// Where a shard starts in the objects sorted by (key, order in the data):
// at the `skip`-th object of key `key` (0: its first one).
struct shard_start {
  uint64_t key = 0;
  long skip = 0;
  bool operator==(const shard_start& o) const {
    return key == o.key && skip == o.skip;
  }
};

// The cut of objects with keys `keys` (in the order of the data) into
// `shards` runs: `starts` has one entry per shard, `shard` one per object.
struct shard_cut {
  std::vector<shard_start> starts;
  std::vector<uint32_t> shard;
  std::vector<long> sizes;
};
shard_cut cut_into_shards(const std::vector<uint64_t>& keys, long shards);

// The shard a query of key `key` is searched in first: the one that holds
// the first objects of that key, or of the nearest key below it.
long home_shard(const std::vector<shard_start>& starts, uint64_t key);

}  // namespace hashindex_mpi

#endif  // HASHINDEX_MPI_SHARD_PLAN_H
