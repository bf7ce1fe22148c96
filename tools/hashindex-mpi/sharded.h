// sharded: the commands of hashindex-mpi over a sharded index: one ordinary
// index per shard (each one hashindex can open), all of one design, named
// by INDEX.manifest (shard_manifest.h), served by the ranks of one MPI run.
//
// Rank 0 reads the inputs (the data, the queries), writes the manifest and
// prints every answer, so only its host needs them; each rank opens the
// shards it serves under the manifest's path on its own host. A shard is
// served by rank s mod R when that rank's host has it as committed, else
// by a rank whose host does; a join that needs a shard its rank's host
// lacks has it sent over first. Every step ends in an agreement among the
// ranks (mpi_world.h): a failure anywhere ends the run with its status on
// every rank, before a manifest is committed or a pair printed.
//
// The answers are those of hashindex on one index of the same objects:
// range answers merged; k-NN by the query's home shard first (shard_plan.h),
// whose k-th distance then bounds the search of every other shard, the k
// best of all kept; the self-join as the window join of every shard plus the
// join of every pair of shards (pairs printed in the order the ranks found
// them, as hashindex prints pairs in the order found).
#ifndef HASHINDEX_MPI_SHARDED_H
#define HASHINDEX_MPI_SHARDED_H

#include <string>

#include "hashindex.h"
#include "mpi_world.h"

namespace hashindex_mpi {

// Builds a sharded index of o.data in `shards` shards (0: one per rank),
// designed by o (--auto, --design or --ref/--cfg/--rho) on rank 0.
int build(const world& w, const hashindex::build_options& o, long shards);
int range(const world& w, const hashindex::range_options& o);
int knn(const world& w, const hashindex::knn_options& o);
int join(const world& w, const hashindex::join_options& o);
// The manifest's summary and every shard's state, printed by rank 0.
int info(const world& w, const std::string& index);
// Removes the shards each rank's host holds, then the manifest and the
// design files of the build.
int remove(const world& w, const std::string& index);

}  // namespace hashindex_mpi

#endif  // HASHINDEX_MPI_SHARDED_H
