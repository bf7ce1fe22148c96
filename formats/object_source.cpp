// The factory of the object readers, one per file format.
#include "object_source.h"

#include "data_types.h"
#if MH_WITH_HDF5
#include "hdf5_reader.h"
#endif
#include "index_store.h"
#include "npy_reader.h"
#include "object_reader.h"
#include "vecs_reader.h"

namespace hashindex {

// Picks the reader for a format name and hands it to the caller, who then owns it. open_objects
// tests the name first, then returns the text reader for any type, and only after that insists on
// a vector type, so this order decides which message a bad call gets.
const char* const kFormatNames = "text, fvecs, bvecs, ivecs, npy or hdf5";

// Names match exactly, case included. The list is separate from kFormatNames, so a new format goes
// into both and gets its own branch in open_objects.
bool is_format(const std::string& name) {
  for (const char* f : {"text", "fvecs", "bvecs", "ivecs", "npy", "hdf5"})
    if (name == f) return true;
  return false;
}

std::unique_ptr<object_source> open_objects(const std::string& path,
                                            const std::string& format,
                                            const data_type& type, long dims,
                                            object_role role) {
  if (!is_format(format))
    throw failure(kExitUsage, "unknown format \"" + format + "\"; expected " +
                                  kFormatNames);
  if (format == "text")
    return std::make_unique<object_reader>(path, type, dims);
  if (!type.is_vector)
    throw failure(kExitUsage, "--format " + format + " holds vectors; " +
                                  type.name + " objects are read as text");
  if (format == "fvecs")
    return std::make_unique<vecs_reader>(path, type, dims, vecs_reader::f32);
  if (format == "bvecs")
    return std::make_unique<vecs_reader>(path, type, dims, vecs_reader::u8);
  if (format == "ivecs")
    return std::make_unique<vecs_reader>(path, type, dims, vecs_reader::i32);
  if (format == "npy") return std::make_unique<npy_reader>(path, type, dims);
  // Only hdf5 gets this far: is_format has passed and the other five names have returned. A name
  // added to is_format without a branch above would be treated as hdf5.
  if (path == "-")
    throw failure(kExitUsage, "--format hdf5 reads a file, not standard input");
#if MH_WITH_HDF5
  return std::make_unique<hdf5_reader>(
      path, type, dims, role == object_role::queries ? "test" : "train");
#else
  // A library built alone (without libhdf5-dev) knows the format's name but
  // cannot read it.
  (void)role;
  throw failure(kExitUsage, path +
                                ": --format hdf5 needs a build with HDF5 "
                                "(libhdf5-dev); this one reads none");
#endif
}

}  // namespace hashindex
