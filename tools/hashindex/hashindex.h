// The commands of hashindex: build an index from the design programs'
// output, change it, query it, join it, and report on it. Each command
// returns the program's exit status and reports failures on standard error.
#ifndef HASHINDEX_H
#define HASHINDEX_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HDefs.h"

struct data_type;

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
  // No design report on standard error (INDEX.design still holds it), for
  // callers other than the program.
  bool quiet = false;
  // A warning on standard error when the design looks poor (the shards of
  // one design warn once, not each).
  bool warn = true;
};

// Designs an index for the data of `o` (o.automatic) and writes only the
// design files beside o.index.
int design(const build_options& o);

// The ball-partition records ("<func>" ... "</func>" with refobj= and dm=)
// of a design program's .cfg or .dump file, in file order.
struct ball_record {
  long refobj;
  T_DISTANCE dm;
};
std::vector<ball_record> read_ball_records(const std::string& path);

// A file removed when the last owner lets go of it.
struct temp_file {
  std::string path;
  explicit temp_file(std::string p) : path(std::move(p)) {}
  ~temp_file() { unlink(path.c_str()); }
};

// The objects a build inserts, bare (without ids), in their stored form:
// `pass` delivers them in order and may be called more than once (a design
// reads them twice before the build reads them); `name` names them in
// messages, `path` names the file a design read (a copy of standard input,
// `spool`, when the data came from there).
struct data_input {
  std::string name;
  std::string path;
  std::function<void(const std::function<void(const void*, long)>&)> pass;
  std::shared_ptr<temp_file> spool;
  // What a progress bar says through the next pass, on a terminal; empty:
  // no bar.
  std::shared_ptr<std::string> label = std::make_shared<std::string>();
  // The objects come with their ids, as stored (object_ids.h), instead of
  // taking 0, 1, ... in the order delivered; the index's next id is then
  // `next_id`. (The shards of one data set number their objects as one.)
  bool with_ids = false;
  int64_t next_id = 0;
};
// The objects of o.data in the text form of `type`; standard input is
// copied to a file first when it must be read more than once.
data_input file_input(const build_options& o, const data_type& type, long dims,
                      bool several_passes);

// A design given by its parts (the reference objects, bare, and the ball
// partitions of each level) rather than by files; rho and eps are those of
// the build options.
struct design_parts {
  std::vector<std::string> refs;
  std::vector<std::vector<ball_record>> levels;
};

// The build of the command (build()), for any source of objects:
// `open_input` is called once, when the objects are first needed (after
// the checks that need no data). The design is the automatic one
// (o.automatic), that of o.design, `parts` when not null, or else the
// files of o.ref and o.cfg. Throws a failure; leaves no index then.
void build_from(const build_options& o,
                const std::function<data_input()>& open_input,
                const design_parts* parts);

class object_source;
struct open_index;

// A change of the objects of an index: inserted, or deleted (each given
// object deleting one stored object equal to it; with `exact`, the object
// given as stored, its id included, deleting that very object).
struct change_request {
  bool inserting = true;
  bool exact = false;
  bool stats = false;
  std::string name;   // of the objects, for messages
  std::string label;  // of the progress bar on a terminal ("": none)
  // What the objects were read as: the index must still be of that type.
  std::string type;
  long dims = 0;
  // Called under the writer lock with the index as committed (structure
  // and journal) before the first object is read: a deletion by id finds
  // its objects there, and may refuse the change by throwing.
  std::function<void(open_index&)> locked;
};
struct change_outcome {
  long done = 0, missing = 0;
  std::vector<int64_t> ids;  // of the inserted objects, in order
};
// The change of `insert` and `delete` for the objects of `r`, bare as read:
// appended to the index's journal while that stays short, else in a new
// generation, committed atomically either way.
change_outcome change_objects(const std::string& index, object_source& r,
                              const change_request& c);

struct range_options {
  std::string index;
  T_DISTANCE radius = 0;
  std::string method = "exact";  // exact | simple | sequential
  std::string queries;
  bool stats = false;
  std::string format = "text";  // of the queries
  bool ids = false;  // print each answer's id (QUERY, DISTANCE, ID, OBJECT)
};

struct knn_options {
  std::string index;
  long k = 1;
  std::string queries;
  bool stats = false;
  std::string format = "text";  // of the queries
  bool ids = false;             // as for range
};

struct join_options {
  std::string index;
  T_DISTANCE mu = 0;
  std::string method = "window";  // window | range
  std::string with;               // empty: self-join
  bool distances = false;
  bool stats = false;
  bool ids = false;  // print the pair's ids first (ID1, ID2, OBJECT1, ...)
};

int build(const build_options& o);
// The data type of o.type, with the --dims a vector type needs (kExitUsage
// otherwise).
const data_type* type_of(const build_options& o);
// The options with --dims taken from the data when it was not given and
// the data's format states it (a binary file, not standard input, which
// cannot be read twice).
build_options with_file_dims(const build_options& given);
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
void print_answers(FILE* out, long query, std::vector<answer>& answers,
                   bool ids, bool show_ids);
// How join prints a pair: [ID1<TAB>ID2<TAB>]OBJECT1<TAB>OBJECT2[<TAB>DIST].
void print_pair(FILE* out, const void* d1, long l1, const void* d2, long l2,
                bool show_ids, bool distances);
// A query object as the index compares it: with the id of none when the
// index's objects carry ids.
std::string query_bytes(const settings& conf, const void* data, long len);
// --ids needs an index whose objects carry them.
void require_ids(const open_index& ix, const std::string& index, bool wanted);

// The design a build with o.design or with o.ref, o.cfg (and o.functions)
// takes, as parts, with the rho and eps it is built with (those of the
// design's index, or o.rho and o.eps).
struct given_design {
  design_parts parts;
  T_DISTANCE rho = 0, eps = 0;
};
given_design read_given_design(const build_options& o, const data_type& type);

// Refuses a join that `o` asks of `ix` (and `other`, the index of --with,
// when not null) before it starts: a window join that cannot be complete,
// indexes of another type, design or kind of objects, --ids without ids.
void check_join(const join_options& o, open_index& ix, open_index* other);
// Fails (kExitData) when the data file of `ix` met a damaged or unreadable
// page during `what`, or when the operation returned `rc` other than 0.
void require_sound(const std::string& index, const open_index& ix, rc_t rc,
                   const std::string& what);

// Reads every page and block record of INDEX: prints "ok", or one line per
// problem found and fails with kExitData.
int check(const std::string& index, FILE* out);

}  // namespace hashindex

#endif  // HASHINDEX_H
