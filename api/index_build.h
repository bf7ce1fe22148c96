// index_build: how an index is built and changed: its design (automatic,
// from the design programs' files, or given by parts), the build from any
// source of objects, the changes committed through the journal or a new
// generation, and the checks a search or a join needs first. The commands
// of hashindex, the Python module and the sharded program call these.
#ifndef HASHINDEX_INDEX_BUILD_H
#define HASHINDEX_INDEX_BUILD_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HDefs.h"
#include "index_metric.h"

struct data_type;

namespace hashindex {

struct open_index;
struct settings;
class object_source;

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
  // An application's metric (then `type` and `dims` are not used, and the
  // objects come from memory with the design automatic or given by parts).
  std::shared_ptr<const app_metric> app;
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
  // The application's metric of an index of one (index_metric).
  std::shared_ptr<const app_metric> app;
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

struct join_options {
  std::string index;
  T_DISTANCE mu = 0;
  std::string method = "window";  // window | range
  std::string with;               // empty: self-join
  bool distances = false;
  bool stats = false;
  bool ids = false;  // print the pair's ids first (ID1, ID2, OBJECT1, ...)
};

// `hashindex build`: build_from for the data file of o (kExitOk).
int build(const build_options& o);
// The data type of o.type, with the --dims a vector type needs (kExitUsage
// otherwise).
const data_type* type_of(const build_options& o);
// The options with --dims taken from the data when it was not given and
// the data's format states it (a binary file, not standard input, which
// cannot be read twice).
build_options with_file_dims(const build_options& given);
// `hashindex remove`: removes the settings, every generation's files and
// the design files of INDEX (never a link, nor a file under one of its
// names that is not a regular file); INDEX.lock stays. kExitData for a name
// that is not an index.
int remove_index(const std::string& index);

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

// The figures --stats prints, shared by the build, the changes and the
// queries of the program.
//
// What a sequential scan of an index does, for the summary line: its
// distinct objects (a copy stored for joins is not one) and the pages of
// its data file (the header page not counted).
struct scan_work {
  long long objects = 0, pages = 0;
};
scan_work scan_of(open_index& ix);
// The distances the journal's objects cost the queries so far.
long long journal_distances(const open_index& ix);
// part as a percentage of whole (0 for nothing).
double share(long long part, long long whole);
// The line every --stats report ends with: the work done against what a
// sequential scan would do for it.
void print_scan_summary(long long distances, long long scan_distances,
                        long long pages, long long scan_pages);
// A distance as the messages write it ("%g").
std::string text_of(T_DISTANCE d);

}  // namespace hashindex

#endif  // HASHINDEX_INDEX_BUILD_H
