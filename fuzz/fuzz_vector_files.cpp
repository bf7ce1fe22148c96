// Fuzz target: the readers of the binary vector formats (fvecs, bvecs, ivecs
// and .npy) through the factory the commands use. The first byte chooses the
// format, the type (VECTOR_L2 or VECTOR_ANGULAR, whose reader also refuses
// zero vectors) and a vector length of 1 to 8; the rest is the file. A
// refusal is the expected end of most inputs; a crash, a leak or a read past
// a buffer is a fault. HDF5 files are left out: their parsing is the
// library's own.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "HGlobal.h"
#include "data_types.h"
#include "index_store.h"
#include "object_source.h"

namespace {

const char* const kFormats[] = {"fvecs", "bvecs", "ivecs", "npy"};

// One scratch file per process (under TMPDIR, which fuzz/run.sh points at
// its scratch directory), rewritten for every input.
const std::string& scratch() {
  static const std::string path = [] {
    const char* dir = getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr ? dir : "/tmp") +
                       "/fuzz_vector_files.XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd >= 0) close(fd);
    return tmpl;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* format = kFormats[data[0] % 4];
  const data_type* type =
      find_data_type((data[0] / 4) % 2 ? "VECTOR_ANGULAR" : "VECTOR_L2");
  long dims = 1 + (data[0] / 8) % 8;
  FILE* f = fopen(scratch().c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  install_data_type(*type);
  P_VOID prev = nullptr;
  long prev_len = 0;
  try {
    auto r = hashindex::open_objects(scratch(), format, *type, dims,
                                     hashindex::object_role::objects);
    for (int n = 0; n < 100000 && r->next(); n++) {
      // The distances see every vector a reader delivers.
      if (prev != nullptr)
        dist_func(prev, prev_len, r->data(), r->len(), UNUSED_DISTANCE);
      free(prev);
      prev_len = r->len();
      prev = r->take();
    }
  } catch (const hashindex::failure&) {
  }
  free(prev);
  return 0;
}
