// Reading vectors out of HDF5 files with the library's C interface. Every
// handle is closed by the destructor, on errors too; the library's own
// error printing is turned off, the messages here say what went wrong.
#include "hdf5_reader.h"

#include <hdf5.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "data_types.h"
#include "index_store.h"
#include "object_reader.h"

namespace hashindex {

namespace {

struct distance_name {
  const char* distance;
  const char* type;
};
const distance_name kDistances[] = {
    {"euclidean", "VECTOR_L2"},    {"l2", "VECTOR_L2"},
    {"angular", "VECTOR_ANGULAR"}, {"l1", "VECTOR_L1"},
    {"manhattan", "VECTOR_L1"},    {"cityblock", "VECTOR_L1"},
};

// Closes an HDF5 handle of any kind when it goes out of scope.
struct handle {
  hid_t id;
  herr_t (*close)(hid_t);
  // A negative id marks a failed call, with nothing to close. A copied handle would close its id
  // twice.
  ~handle() {
    if (id >= 0) close(id);
  }
};

// The value of a string attribute, fixed-length or variable-length; false
// when it is not a string.
bool read_string_attribute(hid_t attr, std::string& out) {
  handle type{H5Aget_type(attr), H5Tclose};
  if (type.id < 0 || H5Tget_class(type.id) != H5T_STRING) return false;
  htri_t variable = H5Tis_variable_str(type.id);
  if (variable < 0) return false;
  handle space{H5Aget_space(attr), H5Sclose};
  // The buffers below hold one string; with more elements H5Aread would write past them.
  if (space.id < 0 || H5Sget_simple_extent_npoints(space.id) != 1) return false;
  // The library converts no string between character sets: read it in the
  // file's (h5py writes UTF-8).
  handle mem{H5Tcopy(H5T_C_S1), H5Tclose};
  if (mem.id < 0 || H5Tset_cset(mem.id, H5Tget_cset(type.id)) < 0) return false;
  if (variable > 0) {
    if (H5Tset_size(mem.id, H5T_VARIABLE) < 0) return false;
    // For a variable-length string H5Aread stores a pointer to memory it allocated itself. The
    // text is copied out before the block goes back through the library's own free; a null pointer
    // reads as an empty string.
    char* s = nullptr;
    if (H5Aread(attr, mem.id, &s) < 0) return false;
    out = s != nullptr ? s : "";
    H5free_memory(s);
    return true;
  }
  size_t size = H5Tget_size(type.id);
  if (size == 0 || size > (1u << 20)) return false;
  // One byte more than the file's size leaves room for the terminator: an unterminated 9-byte
  // "euclidean" is read into 10 bytes, and the assign below stops at the zero.
  if (H5Tset_size(mem.id, size + 1) < 0) return false;
  std::vector<char> buf(size + 1, '\0');
  if (H5Aread(attr, mem.id, buf.data()) < 0) return false;
  out.assign(buf.data());
  return true;
}

}  // namespace

const char* hdf5_reader::type_for_distance(const std::string& distance) {
  for (const distance_name& d : kDistances)
    if (strcasecmp(d.distance, distance.c_str()) == 0) return d.type;
  return nullptr;
}

hdf5_reader::hdf5_reader(const std::string& path, const data_type& type,
                         long dims, const std::string& dataset,
                         long chunk_bytes)
    : vector_source(path, type, dims), file_(path), dataset_(dataset) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  std::error_code ec;
  // The last colon splits, and only when the whole path names no file: "a:b.h5:test" gives file
  // "a:b.h5" and dataset "test". A colon in first or last place leaves the path whole, since one
  // side would be empty.
  size_t colon = path.rfind(':');
  if (!std::filesystem::exists(path, ec) && colon != std::string::npos &&
      colon > 0 && colon + 1 < path.size()) {
    file_ = path.substr(0, colon);
    dataset_ = path.substr(colon + 1);
  }
  refuse_directory(file_);
  // H5Fopen fails alike for a missing file and for one in another format, so a missing one is told
  // apart first.
  if (!std::filesystem::exists(file_, ec)) throw unreadable(file_);
  h5file_.id = H5Fopen(file_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (h5file_.id < 0)
    refuse_file("expected an HDF5 file, found none (or a damaged one)");
  check_distance(type);
  h5set_.id = H5Dopen2(h5file_.id, dataset_.c_str(), H5P_DEFAULT);
  if (h5set_.id < 0)
    refuse_file("expected a dataset \"" + dataset_ + "\", found none");
  handle dtype{H5Dget_type(h5set_.id), H5Tclose};
  size_t size = dtype.id >= 0 ? H5Tget_size(dtype.id) : 0;
  // Size alone would let 4-byte integers through, so the class is checked too. Byte order is not
  // checked, because H5Dread converts to the native type.
  if (dtype.id < 0 || H5Tget_class(dtype.id) != H5T_FLOAT ||
      (size != 4 && size != 8))
    refuse_file("expected float32 or float64 values in dataset \"" + dataset_ +
                "\", found another type");
  wide_ = size == 8;
  h5space_.id = H5Dget_space(h5set_.id);
  // A failed dataspace counts as rank -1. Past the check the rank is exactly 2, which the
  // two-element extent array relies on.
  int rank = h5space_.id >= 0 ? H5Sget_simple_extent_ndims(h5space_.id) : -1;
  if (rank != 2)
    refuse_file("expected a 2-d dataset \"" + dataset_ +
                "\" (vectors by components), found " +
                (rank < 0 ? std::string("an unreadable shape")
                          : std::to_string(rank) + " dimensions"));
  hsize_t extent[2];
  H5Sget_simple_extent_dims(h5space_.id, extent, nullptr);
  adopt_dims((long)extent[1]);
  if ((long)extent[1] != dims_)
    refuse_file("expected " + std::to_string(dims_) +
                " components (--dims) in dataset \"" + dataset_ +
                "\", found rows of " + std::to_string(extent[1]));
  rows_ = (long)extent[0];
  // The messages about single vectors name the dataset they come from.
  path_ = file_ + ":" + dataset_;
  // With the default 4 MiB, rows of 128 float32 values give 4194304 / 512 = 8192 rows a chunk. The
  // minimum of one keeps a row longer than chunk_bytes from making empty chunks.
  chunk_rows_ = std::max(1L, chunk_bytes / (dims_ * (wide_ ? 8 : 4)));
}

// H5Idec_ref releases an id of any kind, so file, dataset and dataspace share this type without a
// close function each.
hdf5_reader::h5_handle::~h5_handle() {
  if (id >= 0) H5Idec_ref(id);
}

void hdf5_reader::refuse_file(const std::string& what) const {
  throw failure(kExitData, file_ + ": " + what);
}

void hdf5_reader::check_distance(const data_type& type) {
  htri_t has = H5Aexists(h5file_.id, "distance");
  if (has <= 0) return;
  handle attr{H5Aopen(h5file_.id, "distance", H5P_DEFAULT), H5Aclose};
  std::string distance;
  if (attr.id < 0 || !read_string_attribute(attr.id, distance))
    refuse_file("expected the attribute \"distance\" to be a string");
  const char* wanted = type_for_distance(distance);
  if (wanted == nullptr)
    refuse_file("its distance is \"" + distance +
                "\", which no vector type here computes");
  if (strcmp(wanted, type.name) != 0)
    refuse_file("its distance is \"" + distance + "\", which is " + wanted +
                "'s, not " + type.name + "'s");
}

void hdf5_reader::read_chunk() {
  // Both are zero before the first call, so it starts at row 0. With 10 rows and chunks of 4, the
  // calls read rows 0-3, 4-7 and 8-9.
  chunk_start_ += chunk_len_;
  chunk_len_ = std::min(chunk_rows_, rows_ - chunk_start_);
  hsize_t start[2] = {(hsize_t)chunk_start_, 0};
  hsize_t count[2] = {(hsize_t)chunk_len_, (hsize_t)dims_};
  handle mem{H5Screate_simple(2, count, nullptr), H5Sclose};
  size_t values = (size_t)chunk_len_ * (size_t)dims_;
  if (wide_)
    f64_.resize(values);
  else
    f32_.resize(values);
  // H5S_SELECT_SET replaces the previous chunk's selection in the file's dataspace, while `mem`
  // has just the chunk's shape. float64 values are read as doubles so that next() can pass each
  // through narrow().
  if (mem.id < 0 ||
      H5Sselect_hyperslab(h5space_.id, H5S_SELECT_SET, start, nullptr, count,
                          nullptr) < 0 ||
      H5Dread(h5set_.id, wide_ ? H5T_NATIVE_DOUBLE : H5T_NATIVE_FLOAT, mem.id,
              h5space_.id, H5P_DEFAULT,
              wide_ ? (void*)f64_.data() : (void*)f32_.data()) < 0)
    refuse_file("cannot read rows " + std::to_string(chunk_start_) + " to " +
                std::to_string(chunk_start_ + chunk_len_ - 1) +
                " of dataset \"" + dataset_ + "\"");
}

bool hdf5_reader::next() {
  free(data_);
  data_ = nullptr;
  // Tested before the chunk border: after the last row both conditions hold, and read_chunk()
  // would be asked for zero rows. An empty dataset ends here at once.
  if (count_ == rows_) return false;
  if (count_ == chunk_start_ + chunk_len_) read_chunk();
  size_t at = (size_t)(count_ - chunk_start_) * (size_t)dims_;
  float* v = new_vector();
  for (long i = 0; i < dims_; i++)
    v[i] = wide_ ? narrow(f64_[at + (size_t)i], i) : f32_[at + (size_t)i];
  deliver();
  return true;
}

}  // namespace hashindex
