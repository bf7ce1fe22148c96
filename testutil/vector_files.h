// Writers of small vector files in the binary formats hashindex reads, for
// the tests: fvecs/bvecs/ivecs and .npy byte by byte, HDF5 through the
// library's C interface. Tests that include this link HDF5.
#ifndef VECTOR_FILES_H
#define VECTOR_FILES_H

#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mhtest {

using rows = std::vector<std::vector<double>>;

inline void put_le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s.push_back((char)(v >> (8 * i) & 0xFF));
}

inline void put_f32(std::string& s, double x) {
  float f = (float)x;
  uint32_t bits;
  memcpy(&bits, &f, 4);
  put_le(s, bits, 4);
}

// The rows in the TEXMEX layout: kind 'f' (float32), 'b' (uint8) or 'i'
// (int32) values after each row's int32 count.
inline std::string vecs_bytes(const rows& r, char kind) {
  std::string s;
  for (const std::vector<double>& v : r) {
    put_le(s, (uint32_t)(int32_t)v.size(), 4);
    for (double x : v) {
      if (kind == 'f')
        put_f32(s, x);
      else if (kind == 'b')
        s.push_back((char)(unsigned char)x);
      else
        put_le(s, (uint32_t)(int32_t)x, 4);
    }
  }
  return s;
}

// A .npy header of format version `major` around the dictionary `dict`,
// padded as NumPy pads it.
inline std::string npy_header(const std::string& dict, int major = 1) {
  int len_bytes = major == 1 ? 2 : 4;
  size_t lead = 6 + 2 + (size_t)len_bytes;
  std::string text = dict;
  while ((lead + text.size() + 1) % 64 != 0) text.push_back(' ');
  text.push_back('\n');
  std::string s = "\x93NUMPY";
  s.push_back((char)major);
  s.push_back(0);
  put_le(s, text.size(), len_bytes);
  return s + text;
}

// A 2-d .npy file of the rows in dtype `descr` ('<f4', '<f8' or '|u1').
inline std::string npy_bytes(const rows& r, const std::string& descr,
                             int major = 1) {
  size_t cols = r.empty() ? 0 : r[0].size();
  std::string s = npy_header(
      "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" +
          std::to_string(r.size()) + ", " + std::to_string(cols) + "), }",
      major);
  for (const std::vector<double>& v : r)
    for (double x : v) {
      if (descr == "<f4") {
        put_f32(s, x);
      } else if (descr == "<f8") {
        uint64_t bits;
        memcpy(&bits, &x, 8);
        put_le(s, bits, 8);
      } else {
        s.push_back((char)(unsigned char)x);
      }
    }
  return s;
}

// The rows as the text reader takes them, each float exactly.
inline std::string text_rows(const rows& r) {
  std::string s;
  char b[40];
  for (const std::vector<double>& v : r) {
    for (size_t i = 0; i < v.size(); i++) {
      snprintf(b, sizeof b, "%s%.9g", i ? " " : "", (double)(float)v[i]);
      s += b;
    }
    s += "\n";
  }
  return s;
}

// One dataset of an HDF5 file: a 2-d array of float32 or float64 values
// (`wide`), or, with `rank1`, the first row alone as a 1-d one.
struct h5_set {
  std::string name;
  rows data;
  bool wide = false;
  bool rank1 = false;
  bool integers = false;  // int32 values
};

// Writes `sets` into a new HDF5 file at `path`, with a root string
// attribute "distance" unless `distance` is empty (variable-length, as h5py
// writes it, or fixed-length with `fixed`).
inline void write_hdf5(const std::string& path, const std::vector<h5_set>& sets,
                       const std::string& distance, bool fixed = false) {
  hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) throw std::runtime_error("cannot create " + path);
  for (const h5_set& s : sets) {
    hsize_t dims[2] = {s.data.size(), s.data.empty() ? 0 : s.data[0].size()};
    if (s.rank1) dims[0] = dims[1];
    hid_t space = H5Screate_simple(s.rank1 ? 1 : 2, dims, nullptr);
    hid_t type = s.integers ? H5T_STD_I32LE
                 : s.wide   ? H5T_IEEE_F64LE
                            : H5T_IEEE_F32LE;
    hid_t set = H5Dcreate2(f, s.name.c_str(), type, space, H5P_DEFAULT,
                           H5P_DEFAULT, H5P_DEFAULT);
    std::vector<double> flat;
    for (const std::vector<double>& v : s.data) {
      flat.insert(flat.end(), v.begin(), v.end());
      if (s.rank1) break;
    }
    if (!flat.empty())
      H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
               flat.data());
    H5Dclose(set);
    H5Sclose(space);
  }
  if (!distance.empty()) {
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, fixed ? distance.size() : H5T_VARIABLE);
    if (!fixed) H5Tset_cset(type, H5T_CSET_UTF8);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t attr =
        H5Acreate2(f, "distance", type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char* text = distance.c_str();
    if (fixed)
      H5Awrite(attr, type, text);
    else
      H5Awrite(attr, type, &text);
    H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
  }
  H5Fclose(f);
}

}  // namespace mhtest

#endif  // VECTOR_FILES_H
