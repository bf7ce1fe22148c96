// Words within edit distance 1 of a query, with a one-level index.
#include <cstdio>
#include <cstring>

#include "HFile.h"
#include "HHash.h"
#include "HQObject.h"
#include "HSplit.h"
#include "data_types.h"

int main() {
  install_data_type(*find_data_type("TEXT"));  // the hooks of edit distance
  const char* words[] = {"kitten", "sitting", "mitten", "bitten", "fitting"};
  auto* file = new hash_file();  // the index owns its data file
  if (file->create("words.db", 4096) != 0) return 1;
  hash_hash index("words.idx", file, 1, 1, 1.0f, 0.0f);  // 1 level, 1 pivot
  orvix = &index;
  index.init_ref_object(0, new hash_object(strdup("kitten"), 7, 1));
  auto* split = new hash_split_function();  // ball of radius 2 around pivot 0
  split->add_function(new hash_vpsbinsplit_function(0, 2.0f));
  index.init_level(0, (unsigned)split->get_buckets_count(), split, 0);
  index.init_level(1, 0, nullptr, 0);  // the exclusion bucket
  for (const char* w : words) {  // a text's length counts its zero byte
    hash_object obj((void*)w, (long)strlen(w) + 1, 1);
    if (index.insert_object(&obj) != 0) return 1;
  }
  hash_range_query_object query((void*)"sitten", 7, 1.0f, 1);
  index.search_range(&query, 1, 0xFFFFFFFF, -1);
  long scan = 0;  // brute force, for comparison
  for (const char* w : words)
    scan += dist_func((void*)w, (long)strlen(w) + 1, (void*)"sitten", 7, -1) <= 1;
  printf("%ld words within 1 of sitten; a scan finds %ld\n",
         query.get_answer_size(), scan);
  return query.get_answer_size() == scan ? 0 : 1;
}
