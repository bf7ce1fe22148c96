// object_ids: the stable id that every object of an index built by this
// version carries, and the hooks that keep it out of the data type's sight.
//
// An object's id is its place in the data it was built from (0, 1, 2, ...);
// inserted objects take the next numbers in order (INDEX.conf keeps the next
// one), and no id is given twice, whatever is deleted. The id is stored as 8
// bytes, a little-endian two's-complement int64, after the data type's own
// bytes: a stored object, a reference object and a query object all carry
// one (reference and query objects kNoId), so the library, which knows
// objects only as byte strings, stores, copies and moves the id with the
// object, through block splits, copies for joins and new generations.
//
// The type's own functions must never see the trailer: install_id_hooks()
// points the distance, printer and error-bound hooks at wrappers that pass
// them the object without it. The reader hook stays the type's own: what it
// reads is a bare object, to which the caller appends the id.
#ifndef HASHINDEX_OBJECT_IDS_H
#define HASHINDEX_OBJECT_IDS_H

#include <cstdint>
#include <string>

#include "HDefs.h"

struct data_type;

namespace hashindex {

const long kIdBytes = 8;
// The id of reference objects and queries, which are not stored objects.
const int64_t kNoId = -1;

// The bytes of `data` followed by the trailer of `id`.
std::string with_id(const void* data, long len, int64_t id);
// The length of a stored object of `len` bytes without its trailer; a
// failure (kExitData) for a record shorter than an id, which only a damaged
// data file holds.
long bare_length(long len);
// The id in the trailer of an object of `len` bytes, trailer included.
int64_t id_of(const void* data, long len);

// Installs the hooks of `type` wrapped to strip the trailer (the reader
// excepted, see above); the wrappers call the functions of `type`.
void install_id_hooks(const data_type& type);

}  // namespace hashindex

#endif  // HASHINDEX_OBJECT_IDS_H
