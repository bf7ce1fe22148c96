// index_store: the files of a named index on disk and how commands open and
// replace them.
//
// An index named INDEX is the settings file INDEX.conf plus, for the
// generation the settings name, the data file INDEX.<gen>.db, the index file
// INDEX.<gen>.idx (multilevel structure only) and the page checksums
// INDEX.<gen>.sum; INDEX.lock holds the locks (index_lock.h). A command that
// changes an index holds the writer lock throughout, writes a new generation
// beside the current one, forces its files to disk and then replaces
// INDEX.conf in one rename; that rename is the only commit point, so a
// command that fails, is interrupted or loses power leaves the previous
// index whole. Whatever such a command left behind is removed by the next
// command that changes the index.
//
// The checksum file also records what the settings must agree with (data
// type, dimensions, page size, rho, eps, the object count, the next id when
// the generation was written and a fingerprint of the index file),
// because INDEX.conf is a text file that a person may edit or replace: a
// command refuses an index whose settings its files contradict. An index
// written before checksums existed opens without them and gains them at its
// next change.
//
// INDEX.conf ends in a line checksum=HASH, the XXH3-64 of every byte before
// it, and holds no key this program does not write: the settings that change
// without a new generation (journal= and next_id=) are what a wrong value
// would silently lose data by (a journal cut off, an id given twice), and
// the files cannot always tell a wrong one from an interrupted change. A
// file without that line was written before it existed: it is trusted only
// as far as the files confirm it (journal= must name the journal's whole
// record chain, next_id= must lie above every id given), and its next change
// writes the line. One whose line does not match is refused.
//
// A change of a few objects does not copy the generation: it appends them
// to the generation's journal INDEX.<gen>.jnl under the writer lock and
// commits a settings file that names the journal's new length, which
// readers open with the generation under the shared lock and replay
// (journal.h). A change that finds the journal long, or an index without
// checksums, folds the journal into a new full generation as above.
#ifndef INDEX_STORE_H
#define INDEX_STORE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HFile.h"
#include "index_lock.h"
#include "index_metric.h"

class hash_file;
class hash_hash_abs;
struct data_type;

namespace hashindex {

class journal_overlay;
struct journal_record;

// Exit statuses of the program.
const int kExitOk = 0;
const int kExitUsage = 1;
const int kExitData = 2;

// A failure that ends the command: its exit status and the message for
// standard error.
struct failure : std::runtime_error {
  int status;
  // Where it happened, when known: the file, its page (-1: none) and the
  // system's errno (0: the system did not fail), for callers that report
  // them apart from the message (the library's error type).
  std::string file;
  long long page = -1;
  int sys_errno = 0;
  failure(int s, const std::string& msg) : std::runtime_error(msg), status(s) {}
  failure& at(const std::string& f, long long pg = -1, int err = 0) {
    file = f;
    page = pg;
    sys_errno = err;
    return *this;
  }
};

// A value the command refuses that is neither a usage error nor a fault of
// the index: an object larger than a page holds, a setting of the
// environment that is no number of the kind it must be. The programs exit
// with kExitData; a caller that tells bad input from faults of the index
// (the Python module) takes it for bad input.
struct refused_value : failure {
  explicit refused_value(const std::string& msg) : failure(kExitData, msg) {}
};

// The failure of a file that cannot be opened or read to its end, with the
// system's reason (errno as the failed call left it).
failure unreadable(const std::string& path);

struct settings {
  bool sequential = false;
  std::string type;  // a name of the data-type table
  long dims = 0;     // vector length; 0 for the other types
  unsigned long page_size = 8192;
  T_DISTANCE rho = 0;
  T_DISTANCE eps = 0;
  long levels = 0;
  long ref_objs = 0;
  long generation = 1;
  // Whether the generation has a checksum file that must be found and
  // checked (INDEX.conf written by this version says so).
  bool checksummed = false;
  // Whether the file ends in its own checksum line (none: written before
  // settings carried one) and whether that matches the rest.
  enum class seal { none, intact, broken };
  seal sealed = seal::none;
  // Whether the generation has a journal, and its committed length in bytes
  // (journal=; an index written before journals existed has none).
  bool journaled = false;
  uint64_t journal_length = 0;
  // Whether every object carries its id (object_ids.h), and the id the next
  // inserted object takes. Indexes built before ids existed have none.
  bool ids = false;
  int64_t next_id = 0;
  // The objects the generation's structure holds (copies for joins counted
  // once), so that a small change need not load the structure to know
  // when its journal is long; -1 when the settings do not say (written
  // before they did).
  long objects = -1;
};

std::string conf_path(const std::string& index);
std::string db_path(const std::string& index, long generation);
std::string idx_path(const std::string& index, long generation);
std::string sum_path(const std::string& index, long generation);

// The most vector components a page of `page_size` bytes can hold, in
// objects that carry `extra` more bytes (their id).
long max_dims_for_page(unsigned long page_size, long extra = 0);

// Reads INDEX.conf; kExitData when it is missing or not ours, or holds a
// key this program does not write. Whether its checksum line matches is
// for the opening of the index to judge, after the checks that can name
// the setting at fault (a settings file that does not match is never
// opened; a build --force may replace it).
settings read_settings(const std::string& index);
// True when the index exists: its settings file is there.
bool index_exists(const std::string& index);
// True when `path` is a settings file this program wrote, as a command that
// removes files must find one: a regular file, never reached through a
// link, that starts as the program writes it.
bool is_settings_file(const std::string& path);
// Removes the files of one generation (missing ones are fine).
void remove_generation(const std::string& index, long generation);
// Removes what interrupted commands left: temporary files and every
// generation but `keep` (0: all of them; -1: none, only the temporary
// files). Only regular files with the index's own names go; anything else
// under such a name stays, and creating the file later refuses it. Call it
// holding the writer lock.
void remove_leftovers(const std::string& index, long keep);
// The largest generation number among the files with the index's own
// names (0: none), for a build that replaces settings it cannot trust.
long newest_generation(const std::string& index);

// The data file at `path`, opened or created new (never through a planted
// link); a failure says why. The caller owns the file. A command that only
// reads the file opens it `read_only`, so that it needs no write access.
hash_file* open_data_file(const std::string& path, bool read_only = false);
hash_file* create_data_file(const std::string& path, unsigned long page_size);

// The data type of the settings, with its hooks installed (wrapped to
// strip the objects' ids when the index has them, object_ids.h), for
// callers of the engine's hooks.
const data_type& install_type(const settings& s);
// The built-in type of the settings, without installing anything; a
// failure (kExitData) for an index of an application's metric, which only
// the library opens.
const data_type& builtin_type(const settings& s);

// An open index: the structure (also the index in use, orvix) and its
// settings. The structure is destroyed with the object.
struct open_index {
  settings conf;
  // The metric the index owns (its type's, or the application's `app`); set
  // whenever the structure is open, and for every change.
  std::optional<index_metric> metric;
  std::shared_ptr<const app_metric> app;
  std::unique_ptr<hash_hash_abs> structure;
  long generation = 0;  // of the files the structure uses
  // Held by a command that changes the index, until it has committed.
  std::unique_ptr<index_lock> lock;
  // The changes since the generation, replayed from its journal; null when
  // it has none.
  std::shared_ptr<journal_overlay> journal;
  // The structure is the current generation's, opened as readers open it
  // (its files are not this command's to remove).
  bool read_only = false;
};

// Opens generation `s.generation` for reading, under the shared generation
// lock; the files stay readable after the lock is let go.
// An index of an application's metric is opened with that metric (`app`);
// one of a built-in type without (index_metric::of).
std::unique_ptr<open_index> open_existing(
    const std::string& index, std::shared_ptr<const app_metric> app = nullptr);
// Takes the writer lock, removes leftovers, copies the current generation to
// generation + 1 and opens the copy with the journal's changes applied, for
// a command that changes the index; commit with finish_changed().
std::unique_ptr<open_index> open_for_change(
    const std::string& index, std::shared_ptr<const app_metric> app = nullptr);
// Takes the writer lock, removes leftovers (never the current journal) and
// opens the current generation as readers do, with its journal replayed,
// for a change that appends to the journal; commit with commit_journal(),
// or turn it into a full change with fold_for_change().
std::unique_ptr<open_index> open_for_journal(
    const std::string& index, std::shared_ptr<const app_metric> app = nullptr);
// Whether the generation may take a journal: one written without checksums
// gains them at its next change, which is therefore a full one.
bool journal_allowed(const open_index& ix);
// For a change that only inserts: the writer lock, the settings and the
// journal, without the structure (an append needs neither its objects nor
// its pages); null when the index cannot take such a change (settings
// without an object count, without checksums or without their own
// checksum line), the lock let go.
std::unique_ptr<open_index> open_for_append(
    const std::string& index, std::shared_ptr<const app_metric> app = nullptr);
// Appends `records` to the journal of `ix` (open_for_journal), forces it to
// disk and commits the settings that name its new length. Without records
// nothing is written.
void commit_journal(const std::string& index, std::unique_ptr<open_index> ix,
                    const std::vector<journal_record>& records);
// The full change of `ix` (open_for_journal, holding the writer lock): the
// generation copied to generation + 1 and opened, with every change of the
// overlay (the journal's and those `ix` has applied since) made in it.
std::unique_ptr<open_index> fold_for_change(const std::string& index,
                                            std::unique_ptr<open_index> ix);
// Creates the first generation's files for a build: `ix` holds the writer
// lock (taken by lock_for_build) and its structure has just been created.
void start_checksums(open_index& ix);
// The writer lock for a build of `index`, after which the build checks that
// no index of that name exists and removes the leftovers of earlier builds.
std::unique_ptr<index_lock> lock_for_build(const std::string& index);
// Saves the changed copy, forces it to disk with its checksums, makes it the
// current generation and removes the old one. Returns the writer lock, for
// a build that writes its design files after the commit.
std::unique_ptr<index_lock> finish_changed(const std::string& index,
                                           std::unique_ptr<open_index> ix);
// Removes the files of the generation `ix` was writing, after a failure (a
// read-only `ix` only lets go of its files and lock).
void abandon_changed(const std::string& index, std::unique_ptr<open_index> ix);

// The pages that hold the structure's objects: every page of the
// sequential structure, the pages of the multilevel one's blocks.
std::vector<shpid_t> object_pages(open_index& ix);

// Pins pages of `ix`'s data file for a walk of its pages: into slots of the
// walk's own when `ix` is read-only (its file mapped for reading), so that
// walks and searches of other threads never share the pool of buffers; from
// the pool otherwise (a change's copy, whose newest pages live there).
// gist_file::unpinPage lets go of either.
class page_pins {
 public:
  explicit page_pins(open_index& ix);
  gist_file::page_descr* pin(shpid_t page);

 private:
  hash_file* db_;
  hash_counters counts_;  // the walk's page figures, counted nowhere else
  std::optional<gist_page_reader> reader_;
};

// The largest id of an object the structure of `ix` holds (kNoId when it
// holds none); rc is the failure code of a page that cannot be read.
int64_t largest_stored_id(open_index& ix, rc_t& rc);

// The system's reason for the most recent failed read or write of an index
// file, for messages.
std::string io_reason();
// The same for a failure of `ix`'s files.
std::string io_reason(const open_index& ix);

}  // namespace hashindex

#endif  // INDEX_STORE_H
