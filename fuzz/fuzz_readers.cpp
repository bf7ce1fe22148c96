// Fuzz target: the text readers of every data type. The first byte chooses
// the reader (and a vector length); the rest is the text. Every object read
// is compared with the one before it, so the distances see reader output.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HDefs.h"
#include "user.h"

namespace {

struct reader_case {
  p_read_obj_func read;
  p_dist_func dist;
};

const reader_case kCases[] = {
    {read_obj_func_float_vector, dist_func_L2_float_vector},
    {read_obj_func_float_vector, dist_func_L1_float_vector},
    {read_obj_func_urls, dist_func_url_sets},
    {read_obj_func_text, dist_func_text},
    {read_obj_func_text, dist_func_text_length},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const reader_case& c = kCases[data[0] % 5];
  long dims = 1 + (data[0] / 5) % 8;
  FILE* f = fmemopen((void*)(data + 1), size - 1, "r");
  if (f == nullptr) return 0;
  P_VOID prev = nullptr;
  long prev_len = 0;
  P_VOID obj;
  long len;
  for (int n = 0; n < 10000 && c.read(f, dims, obj, len) == 0; n++) {
    if (prev != nullptr) {
      c.dist(prev, prev_len, obj, len, UNUSED_DISTANCE);
      c.dist(obj, len, prev, prev_len, 1);
    }
    free(prev);
    prev = obj;
    prev_len = len;
  }
  free(prev);
  fclose(f);
  return 0;
}
