// index_store: the files of a named index on disk and how commands open and
// replace them.
//
// An index named INDEX is the settings file INDEX.conf plus the data file
// INDEX.<gen>.db and (for the multilevel structure) the index file
// INDEX.<gen>.idx of the generation the settings name. A command that
// changes an index writes a new generation beside the current one and then
// replaces INDEX.conf atomically; that rename is the only commit point, so
// a command that fails or is interrupted leaves the previous index whole.
#ifndef INDEX_STORE_H
#define INDEX_STORE_H

#include <memory>
#include <stdexcept>
#include <string>

#include "HDefs.h"

class hash_hash_abs;
struct data_type;

namespace hashindex {

// Exit statuses of the program.
const int kExitOk = 0;
const int kExitUsage = 1;
const int kExitData = 2;

// A failure that ends the command: its exit status and the message for
// standard error.
struct failure : std::runtime_error {
  int status;
  failure(int s, const std::string& msg) : std::runtime_error(msg), status(s) {}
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
};

std::string conf_path(const std::string& index);
std::string db_path(const std::string& index, long generation);
std::string idx_path(const std::string& index, long generation);

// Reads INDEX.conf; kExitData when it is missing or not ours.
settings read_settings(const std::string& index);
// Writes INDEX.conf for `s` through a temporary file and a rename.
void commit_settings(const std::string& index, const settings& s);
// True when any file of an index of that name exists.
bool index_exists(const std::string& index);
// Removes the files of one generation (missing ones are fine).
void remove_generation(const std::string& index, long generation);

// The data type of the settings, with its hooks installed.
const data_type& install_type(const settings& s);

// An open index: the structure (also the index in use, orvix) and its
// settings. The structure is destroyed with the object.
struct open_index {
  settings conf;
  std::unique_ptr<hash_hash_abs> structure;
  long generation = 0;  // of the files the structure uses
};

// Opens generation `s.generation` for reading.
std::unique_ptr<open_index> open_existing(const std::string& index);
// Copies the current generation to generation + 1 and opens the copy, for a
// command that changes the index; commit with finish_changed().
std::unique_ptr<open_index> open_for_change(const std::string& index);
// Saves and closes the changed copy and makes it the current generation.
void finish_changed(const std::string& index, std::unique_ptr<open_index> ix);

}  // namespace hashindex

#endif  // INDEX_STORE_H
