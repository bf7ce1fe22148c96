// The commands of hashindex: build an index from the design programs'
// output, change it, query it, join it, and report on it. Each command
// returns the program's exit status and reports failures on standard error.
#ifndef HASHINDEX_H
#define HASHINDEX_H

#include <cstdio>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HMetric.h"
#include "index_build.h"

namespace hashindex {

struct range_options {
  std::string index;
  T_DISTANCE radius = 0;
  std::string method = "exact";  // exact | simple | sequential
  std::string queries;
  bool stats = false;
  std::string format = "text";  // of the queries
  bool ids = false;  // print each answer's id (QUERY, DISTANCE, ID, OBJECT)
  // Threads that search (0: every core the process may use); the output is
  // the same at any number.
  unsigned threads = 0;
};

struct knn_options {
  std::string index;
  long k = 1;
  std::string queries;
  bool stats = false;
  std::string format = "text";  // of the queries
  bool ids = false;             // as for range
  unsigned threads = 0;         // as for range
};

// `format` is that of FILE (object_source.h).
int insert(const std::string& index, const std::string& file, bool stats,
           const std::string& format = "text");
// `hashindex delete`: removes the objects of `file` from the index.
int remove_objects(const std::string& index, const std::string& file,
                   bool stats, const std::string& format = "text");
int range(const range_options& o, FILE* out);
int knn(const knn_options& o, FILE* out);
int join(const join_options& o, FILE* out);
// The brief report of INDEX; with `blocks` (or `deep`, which adds the split
// functions and reference objects) the listing of every level, bucket and
// block instead.
int info(const std::string& index, bool deep, FILE* out,
         const std::string& plot = "", bool blocks = false);
struct open_index;
struct answer;
struct settings;

// How range and knn print a query's answers: one line per answer,
// QUERY<TAB>DISTANCE<TAB>[ID<TAB>]OBJECT, in the order of order_answers
// (journal.h), which does not depend on how a search found them. `ids`: the
// index's objects carry ids; `show_ids` adds the id column (--ids).
void print_answers(FILE* out, const hash_metric& m, long query,
                   std::vector<answer>& answers, bool ids, bool show_ids);
// How join prints a pair: [ID1<TAB>ID2<TAB>]OBJECT1<TAB>OBJECT2[<TAB>DIST].
void print_pair(FILE* out, const hash_metric& m, const void* d1, long l1,
                const void* d2, long l2, bool show_ids, bool distances);

// Reads every page and block record of INDEX: prints "ok", or one line per
// problem found and fails with kExitData.
int check(const std::string& index, FILE* out);

}  // namespace hashindex

#endif  // HASHINDEX_H
