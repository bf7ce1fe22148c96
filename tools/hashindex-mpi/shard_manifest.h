// shard_manifest: the file that makes a set of ordinary indexes one sharded
// index: which shards there are, the design they share, how the data was
// cut among them, and the state each was committed in.
//
// INDEX.manifest is text: the line "hashindex-mpi manifest 1", key=value
// lines (type, dims, objects, shards, key_bits, design, design_files), one
// line per shard "shard NAME objects=N start=KEY/SKIP settings=HASH", and
// last "check HASH", the XXH3-64 (16 hex digits) of every byte before that
// line. A shard's NAME is the base name of an index in the manifest's own
// folder; on other hosts the shards are found under the same path. `design`
// is the fingerprint of the shared design (the reference objects, the
// levels' partitions, rho and eps) that every shard must show, and a
// shard's `settings` the XXH3-64 of its INDEX.conf as committed: a shard
// changed since (by hashindex insert, say) or a shard of another build
// under that name is refused, as is a manifest damaged anywhere.
#ifndef HASHINDEX_MPI_SHARD_MANIFEST_H
#define HASHINDEX_MPI_SHARD_MANIFEST_H

#include <cstdint>
#include <string>
#include <vector>

#include "shard_plan.h"

namespace hashindex_mpi {

struct shard_entry {
  std::string name;  // base name, in the manifest's folder
  long objects = 0;
  shard_start start;
  uint64_t settings_hash = 0;
};

struct manifest {
  std::string type;
  long dims = 0;
  long objects = 0;
  int key_bits = 0;
  uint64_t design = 0;
  // The index name whose .ref, .cfg and .design files hold the design the
  // build made (--auto), beside the manifest; empty when it was given.
  std::string design_files;
  std::vector<shard_entry> shards;

  std::vector<shard_start> starts() const;
};

std::string manifest_path(const std::string& index);
// The path of shard `s` of INDEX: INDEX.s<s>, in INDEX's folder.
std::string shard_path(const std::string& index, const std::string& name);
std::string shard_name(const std::string& index, long s);

std::string manifest_text(const manifest& m);
// Parses the text of `path`; a failure (kExitData) says what is wrong.
manifest parse_manifest(const std::string& text, const std::string& path);
// Reads INDEX.manifest; kExitData when it is missing, unreadable or damaged.
manifest read_manifest(const std::string& index);
// Writes INDEX.manifest new (refusing one that is there), forced to disk:
// the commit of a sharded build.
void write_manifest(const std::string& index, const manifest& m);

// The XXH3-64 of a file's bytes; false when it cannot be read.
bool file_hash(const std::string& path, uint64_t& hash);
std::string hex16(uint64_t v);

}  // namespace hashindex_mpi

#endif  // HASHINDEX_MPI_SHARD_MANIFEST_H
