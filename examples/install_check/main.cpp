// Builds a small index of random 4-d vectors with the installed library,
// answers range queries and compares every answer with brute force.
// Exit status 0 when all agree; the folder for the index files is argv[1].
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HQObject.h"
#include "HSplit.h"
#include "data_types.h"

// Data flows from one seeded generator into a vector list, which supplies the two pivots, the
// inserted objects and the linear scan that gives the expected counts. The L2 type is installed
// first, then pivots and levels are set up before any insert, and queries run once all inserts are
// done.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 1;
  }
  install_data_type(*find_data_type("VECTOR_L2"));
  std::string db = std::string(argv[1]) + "/check.db",
              idx = std::string(argv[1]) + "/check.idx";
  // Queries later draw from this same generator, so changing the data size also changes the
  // queries.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 10);
  std::vector<std::vector<float>> objs(2000, std::vector<float>(4));
  for (auto& o : objs)
    for (float& x : o) x = u(rng);

  auto* file = new hash_file();
  if (file->create(db.c_str(), 4096) != 0) {
    fprintf(stderr, "cannot create %s\n", db.c_str());
    return 1;
  }
  const long pivots = 2;
  hash_hash index(idx.c_str(), file, 1, pivots, 1.0f, 0.0f);
  orvix = &index;
  for (long p = 0; p < pivots; p++) {
    // Each pivot gets its own heap copy of 4 floats (16 bytes), separate from the storage in objs.
    void* copy = malloc(sizeof(float) * 4);
    memcpy(copy, objs[(size_t)p].data(), sizeof(float) * 4);
    index.init_ref_object((int)p, new hash_object(copy, 16, pivots));
  }
  auto* f = new hash_split_function();
  f->add_function(new hash_vpsbinsplit_function(0, 5.0f));
  f->add_function(new hash_vpsbinsplit_function(1, 5.0f));
  // The bucket count is read from f, so both splits must be added before this call.
  index.init_level(0, (unsigned)f->get_buckets_count(), f, 0);
  // The extra level after the single hashed one has no split function: it is the exclusion bucket.
  index.init_level(1, 0, nullptr, 0);
  for (auto& o : objs) {
    hash_object obj(o.data(), 16, pivots);
    if (index.insert_object(&obj) != 0) {
      fprintf(stderr, "insert failed\n");
      return 1;
    }
  }
  long wrong = 0;
  for (int q = 0; q < 20; q++) {
    // Braced initialisers are evaluated left to right, so the four draws have a fixed order.
    std::vector<float> query = {u(rng), u(rng), u(rng), u(rng)};
    hash_range_query_object rq(query.data(), 16, 2.5f, pivots);
    index.search_range(&rq, 1, 0xFFFFFFFF, -1);
    long want = 0;
    // The bound is inclusive and matches the query's radius of 2.5.
    for (auto& o : objs)
      want += dist_func(query.data(), 16, o.data(), 16, UNUSED_DISTANCE) <= 2.5f;
    // A query passes on the number of its answers, not on which vectors they are.
    if (rq.get_answer_size() != want) wrong++;
  }
  printf("%s: 20 range queries over 2000 vectors, %ld differ from brute force\n",
         wrong == 0 ? "ok" : "FAILED", wrong);
  return wrong == 0 ? 0 : 1;
}
