// The commands of hashindex: build an index from the design programs'
// output, change it, query it, join it, and report on it. Each command
// returns the program's exit status and reports failures on standard error.
#ifndef HASHINDEX_H
#define HASHINDEX_H

#include <cstdio>
#include <string>
#include <vector>

#include "HDefs.h"

namespace hashindex {

struct build_options {
  std::string index;
  std::string type;
  long dims = 0;
  std::string data;
  std::string ref;
  std::vector<std::string> cfg;
  std::vector<long> functions;  // empty: one level per cfg file
  T_DISTANCE rho = 0;
  T_DISTANCE eps = 0;
  unsigned long page_size = 8192;
  bool sequential = false;
  bool stats = false;
  // The automatic design: "" (none), "auto" (the radius of about 10
  // answers), "radius", "k" or "mu", with its value.
  std::string auto_target;
  double auto_value = 0;
  unsigned int seed = 1;
  bool automatic = false;
  bool force = false;           // --force: replace an index of that name
  std::string design;           // --design INDEX: that index's design files
  std::string plot;             // --plot FILE.svg
  std::string format = "text";  // of --data (object_source.h)
};

// Designs an index for the data of `o` (o.automatic) and writes only the
// design files beside o.index.
int design(const build_options& o);

struct range_options {
  std::string index;
  T_DISTANCE radius = 0;
  std::string method = "exact";  // exact | simple | sequential
  std::string queries;
  bool stats = false;
  std::string format = "text";  // of the queries
};

struct knn_options {
  std::string index;
  long k = 1;
  std::string queries;
  bool stats = false;
  std::string format = "text";  // of the queries
};

struct join_options {
  std::string index;
  T_DISTANCE mu = 0;
  std::string method = "window";  // window | range
  std::string with;               // empty: self-join
  bool distances = false;
  bool stats = false;
};

int build(const build_options& o);
// `format` is that of FILE (object_source.h).
int insert(const std::string& index, const std::string& file, bool stats,
           const std::string& format = "text");
// `hashindex delete`: removes the objects of `file` from the index.
int remove_objects(const std::string& index, const std::string& file,
                   bool stats, const std::string& format = "text");
// `hashindex remove`: removes the settings, every generation's files and
// the design files of INDEX (never a link, nor a file under one of its
// names that is not a regular file); INDEX.lock stays. kExitData for a name
// that is not an index.
int remove_index(const std::string& index);
// Removes `path` when it is a regular file (says so on standard error and
// returns false when something else is there); a missing file is fine.
bool remove_own_file(const std::string& path);
int range(const range_options& o, FILE* out);
int knn(const knn_options& o, FILE* out);
int join(const join_options& o, FILE* out);
// The brief report of INDEX; with `blocks` (or `deep`, which adds the split
// functions and reference objects) the listing of every level, bucket and
// block instead.
int info(const std::string& index, bool deep, FILE* out,
         const std::string& plot = "", bool blocks = false);
// Reads every page and block record of INDEX: prints "ok", or one line per
// problem found and fails with kExitData.
int check(const std::string& index, FILE* out);

// The ball-partition records ("<func>" ... "</func>" with refobj= and dm=)
// of a design program's .cfg or .dump file, in file order.
struct ball_record {
  long refobj;
  T_DISTANCE dm;
};
std::vector<ball_record> read_ball_records(const std::string& path);

}  // namespace hashindex

#endif  // HASHINDEX_H
