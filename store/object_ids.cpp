// The id trailer of stored objects and the hooks that strip it.
#include "object_ids.h"

#include <cstring>
#include <string>

#include "HGlobal.h"
#include "data_types.h"
#include "index_store.h"

namespace hashindex {

namespace {

// The type whose functions the installed wrappers call. Process-wide like
// the hooks themselves.
const data_type* inner = nullptr;

T_DISTANCE dist_without_ids(void* p1, long p1_len, void* p2, long p2_len,
                            T_DISTANCE threshold) {
  return inner->dist(p1, bare_length(p1_len), p2, bare_length(p2_len),
                     threshold);
}

void print_without_id(void* data, long data_len, FILE* f_out,
                      unsigned int delim, const char* txt_pre, long obj_id,
                      int is_colored, const char* txt_post) {
  inner->print(data, bare_length(data_len), f_out, delim, txt_pre, obj_id,
               is_colored, txt_post);
}

dist_error_bound error_without_ids(long shorter_len) {
  return inner->error(shorter_len > kIdBytes ? shorter_len - kIdBytes : 0);
}

}  // namespace

// A record shorter than an id comes only from a damaged data file (one
// without checksums, or changed with them): a failure of the command or
// call, thrown from the hook since a distance has no error code, rather
// than an assertion that ends the process.
long bare_length(long len) {
  if (len < kIdBytes)
    throw failure(kExitData,
                  "a stored object of " + std::to_string(len) +
                      " bytes is shorter than the id every object of this "
                      "index carries: the data file is damaged");
  return len - kIdBytes;
}

std::string with_id(const void* data, long len, int64_t id) {
  std::string s((const char*)data, (size_t)len);
  uint64_t u = (uint64_t)id;
  for (int i = 0; i < kIdBytes; i++) s.push_back((char)(u >> (8 * i)));
  return s;
}

int64_t id_of(const void* data, long len) {
  const unsigned char* t = (const unsigned char*)data + bare_length(len);
  uint64_t u = 0;
  for (int i = 0; i < kIdBytes; i++) u |= (uint64_t)t[i] << (8 * i);
  return (int64_t)u;
}

void install_id_hooks(const data_type& type) {
  install_data_type(type);
  inner = &type;
  dist_func = dist_without_ids;
  print_obj_func = print_without_id;
  dist_error_func = type.error != nullptr ? error_without_ids : nullptr;
}

}  // namespace hashindex
