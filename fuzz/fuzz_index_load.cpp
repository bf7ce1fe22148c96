// Fuzz target: loading an index file of any content against a fixed, valid
// data file, then searching and reporting on whatever loaded. Set
// FUZZ_WRITE_SEED to a path to write the valid index file as a seed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "user.h"

namespace {

std::string dir;

std::string db_path() { return dir + "/fuzz.db"; }
std::string idx_path() { return dir + "/fuzz.idx"; }

// A small index over 2-component vectors: two levels of two partitions,
// with overloading, in 256-byte pages so that buckets span several blocks.
void build_fixture() {
  hash_hash* ix = new hash_hash(idx_path().c_str(), db_path().c_str(), 256, 2,
                                4, 1.0f, 1.0f);
  orvix = ix;
  float pivots[4][2] = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
  for (int p = 0; p < 4; p++) {
    float* v = (float*)malloc(8);
    memcpy(v, pivots[p], 8);
    ix->init_ref_object(p, new hash_object(v, 8, 4));
  }
  for (int l = 0; l < 2; l++) {
    hash_split_function* f = new hash_split_function();
    f->add_function(new hash_vpsbinsplit_function(2 * l, 7));
    f->add_function(new hash_vpsbinsplit_function(2 * l + 1, 7));
    ix->init_level(l, 4, f, 2 * l);
  }
  ix->init_level(2, 0, nullptr, 0);
  srand(7);
  for (int i = 0; i < 300; i++) {
    float v[2] = {(float)(rand() % 1000) / 100, (float)(rand() % 1000) / 100};
    hash_object o(v, 8, 4);
    ix->insert_object(&o);
  }
  ix->save();
  delete ix;
  orvix = nullptr;
}

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_index.XXXXXX";
  dir = mkdtemp(tmpl);
  atexit(remove_scratch);
  dist_func = dist_func_L2_float_vector;
  print_obj_func = print_obj_func_float_vector;
  build_fixture();
  const char* seed = getenv("FUZZ_WRITE_SEED");
  if (seed != nullptr) {
    std::error_code ec;
    std::filesystem::copy_file(
        idx_path(), seed, std::filesystem::copy_options::overwrite_existing,
        ec);
    if (ec)
      fprintf(stderr, "cannot write the seed: %s\n", ec.message().c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string idx = dir + "/input.idx";
  FILE* out = fopen(idx.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);

  hash_hash* ix =
      new hash_hash(idx.c_str(), db_path().c_str(), 256, 0, 0, 0, 0);
  orvix = ix;
  // Query objects need at least one distance slot (a caller's contract).
  if (ix->load() == 0 && ix->get_ref_objs_count() > 0) {
    float q[2] = {5, 5};
    hash_range_query_object r(q, 8, 3, ix->get_ref_objs_count());
    ix->search_range(&r, 1, 0xFFFFFFFF, -1);
    ix->search(&r, 0);
    hash_nn_query_object nn(q, 8, 5, ix->get_ref_objs_count());
    ix->search_nn(&nn, 1);
    FILE* devnull = fopen("/dev/null", "w");
    ix->print_details(devnull, nullptr, 1);
    ix->print_search_stats(devnull, nullptr);
    fclose(devnull);
  }
  delete ix;
  orvix = nullptr;
  return 0;
}
