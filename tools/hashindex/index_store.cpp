// Settings file, generations and the commit of a named index.
#include "index_store.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "data_types.h"

namespace fs = std::filesystem;

namespace hashindex {

namespace {

// Reads, checks and replaces the settings of a named index, and opens its data as a sequential or
// multilevel structure. Both ways of opening go through the settings, the data type they name and
// then the files of one generation; the result also becomes the global orvix. A change works on a
// copied generation: open_for_change() makes the copy, the caller alters it, and finish_changed()
// saves it, closes it, commits the settings and only then deletes the old files. Until that commit
// the settings still name the old generation, so each failure path can drop the new one.
const char kConfHeader[] =
    "# hashindex settings, written by hashindex; the index files are\n"
    "# NAME.<generation>.db and NAME.<generation>.idx\n";

std::string errno_text() { return strerror(errno); }

// Accepts text only if strtod consumes it all: "1e3" gives 1000, while "12x", "inf" and "nan" are
// refused. Empty text needs its own test, since the end pointer then already stands at the
// terminating zero. errno is cleared first because strtod reports a range error there but never
// resets it.
bool parse_number(const std::string& text, double& v) {
  char* end = nullptr;
  errno = 0;
  v = strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && errno == 0 && std::isfinite(v);
}

}  // namespace

failure unreadable(const std::string& path) {
  // Saved before the message is built, as the string work could change errno.
  int e = errno;
  return failure(kExitData, path + ": cannot be read (" +
                                (e != 0 ? strerror(e) : "a read error") + ")");
}

std::string conf_path(const std::string& index) { return index + ".conf"; }
std::string db_path(const std::string& index, long generation) {
  return index + "." + std::to_string(generation) + ".db";
}
std::string idx_path(const std::string& index, long generation) {
  return index + "." + std::to_string(generation) + ".idx";
}

settings read_settings(const std::string& index) {
  std::ifstream in(conf_path(index));
  if (!in)
    throw failure(kExitData, conf_path(index) + ": no index of that name (" +
                                 errno_text() + ")");
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw failure(kExitData, conf_path(index) +
                                   ": expected key=value lines, found \"" +
                                   line + "\"");
    // The split is at the first '=', so a value may itself contain one. When a key is repeated,
    // the last line wins.
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // getline() ends the loop the same way at the end of the file and on a read error; this tells
  // them apart, so a partly read file is not reported as one with missing keys.
  if (in.bad()) throw unreadable(conf_path(index));
  auto number = [&](const char* key) {
    double v;
    auto it = kv.find(key);
    if (it == kv.end() || !parse_number(it->second, v))
      throw failure(kExitData, conf_path(index) + ": expected a number for " +
                                   key + ", found \"" +
                                   (it == kv.end() ? "" : it->second) + "\"");
    return v;
  };
  settings s;
  auto st = kv.find("structure");
  if (st == kv.end() ||
      (st->second != "multilevel" && st->second != "sequential"))
    throw failure(kExitData, conf_path(index) +
                                 ": expected structure=multilevel or "
                                 "structure=sequential");
  s.sequential = st->second == "sequential";
  s.type = kv["type"];
  if (find_data_type(s.type.c_str()) == nullptr)
    throw failure(kExitData,
                  conf_path(index) + ": unknown data type \"" + s.type + "\"");
  s.dims = (long)number("dims");
  s.page_size = (unsigned long)number("page_size");
  s.rho = (T_DISTANCE)number("rho");
  s.eps = (T_DISTANCE)number("eps");
  s.levels = (long)number("levels");
  s.ref_objs = (long)number("ref_objects");
  s.generation = (long)number("generation");
  return s;
}

void commit_settings(const std::string& index, const settings& s) {
  // The temporary file is in the same directory as the target, which keeps the rename within one
  // file system, where it replaces the old file in one step.
  std::string tmp = conf_path(index) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    char rho[64], eps[64];
    // Nine significant digits are enough to bring any single-precision value back unchanged.
    snprintf(rho, sizeof rho, "%.9g", (double)s.rho);
    snprintf(eps, sizeof eps, "%.9g", (double)s.eps);
    out << kConfHeader
        << "structure=" << (s.sequential ? "sequential" : "multilevel") << "\n"
        << "type=" << s.type << "\n"
        << "dims=" << s.dims << "\n"
        << "page_size=" << s.page_size << "\n"
        << "rho=" << rho << "\n"
        << "eps=" << eps << "\n"
        << "levels=" << s.levels << "\n"
        << "ref_objects=" << s.ref_objs << "\n"
        << "generation=" << s.generation << "\n";
    // Pushes the buffered text out so that a full disk shows in the stream's state here, before
    // the rename can put an incomplete file in place.
    out.flush();
    if (!out) {
      fs::remove(tmp);
      throw failure(kExitData, tmp + ": cannot be written");
    }
  }
  if (rename(tmp.c_str(), conf_path(index).c_str()) != 0) {
    // Taken before fs::remove(), which may overwrite errno.
    std::string why = errno_text();
    fs::remove(tmp);
    throw failure(kExitData,
                  conf_path(index) + ": cannot be replaced (" + why + ")");
  }
}

bool index_exists(const std::string& index) {
  // The settings file is the commit point: files of a generation without it
  // are what a failed or interrupted build left behind.
  std::error_code ec;
  return fs::exists(conf_path(index), ec);
}

void remove_generation(const std::string& index, long generation) {
  std::error_code ec;
  fs::remove(db_path(index, generation), ec);
  fs::remove(idx_path(index, generation), ec);
}

// The type must be a name in the table, since the lookup's result is used unchecked;
// read_settings() has already refused other names.
const data_type& install_type(const settings& s) {
  const data_type* t = find_data_type(s.type.c_str());
  install_data_type(*t);
  return *t;
}

namespace {

// Opens the files of `generation` as the structure the settings describe.
std::unique_ptr<open_index> open_generation(const settings& s,
                                            const std::string& index,
                                            long generation) {
  install_type(s);
  std::string db = db_path(index, generation);
  {
    // The structures end the process on a data file they cannot open;
    // check it first so that the command can say what is wrong.
    hash_file probe;
    if (probe.open(db.c_str()) != 0)
      throw failure(kExitData, db + ": missing or not a data file of an index");
    probe.close();
  }
  auto ix = std::make_unique<open_index>();
  ix->conf = s;
  ix->generation = generation;
  if (s.sequential) {
    ix->structure.reset(new hash_seq(db.c_str(), s.page_size));
    orvix = ix->structure.get();
    return ix;
  }
  std::string idx = idx_path(index, generation);
  hash_hash* h =
      new hash_hash(idx.c_str(), db.c_str(), s.page_size, 0, 0, 0, 0);
  ix->structure.reset(h);
  orvix = h;
  rc_t rc = h->load();
  if (rc != 0) {
    // orvix points to the same object without owning it, so it is cleared whenever the structure
    // is destroyed; otherwise it would dangle.
    ix->structure.reset();
    orvix = nullptr;
    throw failure(kExitData, idx + (rc == heFILENOTFOUND
                                        ? ": cannot be opened"
                                        : ": damaged or not an index file"));
  }
  // Every block has a page of its own after the header page; a data file
  // with fewer pages was cut short, and its objects would silently be
  // missing from every answer.
  long blocks = h->get_excl_bucket()->get_number_of_blocks();
  for (long l = 0; l < h->get_levels_count(); l++)
    for (unsigned j = 0; j < h->get_buckets_count(l); j++) {
      hash_bucket* b = h->get_bucket(l, (long)j);
      if (b != nullptr) blocks += b->get_number_of_blocks();
    }
  long pages = (long)h->get_db()->size();
  if (pages - 1 < blocks) {
    ix->structure.reset();
    orvix = nullptr;
    throw failure(kExitData,
                  db + ": expected at least " + std::to_string(blocks + 1) +
                      " pages for the blocks of " + idx + ", found " +
                      std::to_string(pages) + " (the data file is cut short)");
  }
  return ix;
}

}  // namespace

std::unique_ptr<open_index> open_existing(const std::string& index) {
  settings s = read_settings(index);
  return open_generation(s, index, s.generation);
}

// The returned object holds two numbers: conf.generation is still the current one, and generation
// is that of the copy. finish_changed() relies on the difference to know which files to delete.
std::unique_ptr<open_index> open_for_change(const std::string& index) {
  settings s = read_settings(index);
  long next = s.generation + 1;
  std::error_code ec;
  std::string from = db_path(index, s.generation);
  // Overwriting is needed because an interrupted change may have left files under the next number.
  fs::copy_file(from, db_path(index, next),
                fs::copy_options::overwrite_existing, ec);
  if (!ec && !s.sequential) {
    // `from` follows the file being copied, so the message below names the one that failed.
    from = idx_path(index, s.generation);
    fs::copy_file(from, idx_path(index, next),
                  fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    remove_generation(index, next);
    throw failure(kExitData, from + ": cannot be copied to a new generation (" +
                                 ec.message() + ")");
  }
  try {
    return open_generation(s, index, next);
  } catch (...) {
    remove_generation(index, next);
    throw;
  }
}

// Takes ownership and closes the index whether or not the change succeeds, so the caller cannot
// use it afterwards.
void finish_changed(const std::string& index, std::unique_ptr<open_index> ix) {
  long next = ix->generation;
  rc_t rc = ix->structure->save();
  // Runs only after a successful save, so rc keeps the first error.
  if (rc == 0) rc = ix->structure->get_db()->flush();
  // The structure is destroyed before its files are either removed or named by the settings.
  ix->structure.reset();
  orvix = nullptr;
  if (rc != 0) {
    remove_generation(index, next);
    throw failure(kExitData, "cannot write the files of " + index + " (code " +
                                 std::to_string(rc) + ")");
  }
  settings s = ix->conf;
  long old = s.generation;
  s.generation = next;
  try {
    commit_settings(index, s);
  } catch (...) {
    remove_generation(index, next);
    throw;
  }
  // Comes after the commit, because until then the settings name these files. With current
  // generation 3, the copy is 4: the settings now say 4 and the files of 3 go. When both numbers
  // are equal, the files just written are the current ones and must stay.
  if (old != next) remove_generation(index, old);
}

}  // namespace hashindex
