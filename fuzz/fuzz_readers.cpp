// Fuzz target: the text readers of every data type, through the check that
// the programs apply before they store an object (read_storable). The first
// byte chooses the reader and a vector length; one in eight choices takes the
// length from the text's first line instead, a number of any length or sign,
// so that counts beyond what a vector can hold are tried too. The rest is
// the text; numbers in it may be of any length. Every object read is compared
// with the one before it, so the distances see reader output.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// The count on the first line of the text: as strtol reads it, saturated at
// the ends of long, the way a program's argument parser would pass it on.
long dims_from_text(const uint8_t*& data, size_t& size) {
  std::string line;
  while (size > 0 && *data != '\n') {
    line.push_back((char)*data);
    data++;
    size--;
  }
  if (size > 0) {
    data++;
    size--;
  }
  return strtol(line.c_str(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const reader_case& c = kCases[data[0] % 5];
  long choice = (data[0] / 5) % 8;
  data++;
  size--;
  long dims = choice == 7 ? dims_from_text(data, size) : 1 + choice;
  FILE* f = fmemopen((void*)data, size, "r");
  if (f == nullptr) return 0;
  P_VOID prev = nullptr;
  long prev_len = 0;
  P_VOID obj;
  long len;
  read_position pos;
  std::string fault;
  for (int n = 0; n < 10000 && read_storable(c.read, f, dims, obj, len, "fuzz",
                                             pos, fault) == 0;
       n++) {
    // Input that is no object at all (a line longer than a page) gives a
    // fault and nothing to measure.
    if (obj == nullptr) break;
    // The programs refuse an object with a fault; the distances still must
    // not fault on one.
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
