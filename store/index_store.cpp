// Settings file, generations, checksums and the commit of a named index.
#include "index_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HObject.h"
#include "data_types.h"
#include "index_search.h"
#include "journal.h"
#include "object_ids.h"
#include "store_files.h"
#include "store_io.h"
#include "user.h"

namespace hashindex {

namespace {

const char kConfHeader[] =
    "# hashindex settings, written by hashindex; the index files are\n"
    "# NAME.<generation>.db, NAME.<generation>.idx and NAME.<generation>.sum\n"
    "# The last line is a checksum of the lines before it: an edited file is\n"
    "# refused, and a setting is changed by building the index again.\n";
// The settings file's own checksum line, and every key before it.
const char kSealKey[] = "checksum";
const char* const kKnownKeys[] = {
    "structure", "type",    "dims",        "page_size",  "rho",
    "eps",       "levels",  "ref_objects", "generation", "checksums",
    "objects",   "journal", "ids",         "next_id"};
// What a refusal of settings that were edited says to do instead.
const char kRebuildHint[] =
    " (the settings file is not to be edited: put it back as hashindex "
    "wrote it, or build the index again, e.g. with build --force)";
// A journal is at least its header.
const long kJournalHeader = 32;
// Bytes a page keeps for its record directory and count (HFile.h): the
// largest object an empty page holds is the page size less these.
const long kPageOverhead = 32;
// The data file's header page and its own page-size limits (gist_file.h).
const unsigned long kMinPageSize = 27, kMaxPageSize = 1ul << 24;

std::string errno_text(int e) { return strerror(e); }

bool parse_number(const std::string& text, double& v) {
  char* end = nullptr;
  errno = 0;
  v = strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && errno == 0 && std::isfinite(v);
}

// The checksum of a settings file's text before its checksum line.
std::string seal_of(const std::string& text) {
  char buf[32];
  snprintf(buf, sizeof buf, "%016llx",
           (unsigned long long)XXH3_64bits(text.data(), text.size()));
  return buf;
}

std::string float_text(T_DISTANCE d) {
  // Nine significant digits read back as the same float.
  char buf[64];
  snprintf(buf, sizeof buf, "%.9g", (double)d);
  return buf;
}

// What the checksum file records for the settings to agree with.
std::vector<std::pair<std::string, std::string>> sum_fields(
    const settings& s, const std::string& index_print) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"structure", s.sequential ? "sequential" : "multilevel"},
      {"type", s.type},
      {"dims", std::to_string(s.dims)},
      {"page_size", std::to_string(s.page_size)},
      {"rho", float_text(s.rho)},
      {"eps", float_text(s.eps)},
  };
  if (!s.sequential) {
    f.emplace_back("index_file", index_print);
    f.emplace_back("levels", std::to_string(s.levels));
    f.emplace_back("ref_objects", std::to_string(s.ref_objs));
  }
  if (s.ids) f.emplace_back("ids", "yes");
  // What the settings may not go below while the generation is current:
  // its count of objects is fixed, and its ids lie below next_id.
  if (s.objects >= 0) f.emplace_back("objects", std::to_string(s.objects));
  if (s.ids) f.emplace_back("next_id", std::to_string(s.next_id));
  return f;
}

}  // namespace

failure unreadable(const std::string& path) {
  int e = errno;
  return failure(kExitData, path + ": cannot be read (" +
                                (e != 0 ? strerror(e) : "a read error") + ")")
      .at(path, -1, e);
}

std::string conf_path(const std::string& index) { return index + ".conf"; }
std::string db_path(const std::string& index, long generation) {
  return index + "." + std::to_string(generation) + ".db";
}
std::string idx_path(const std::string& index, long generation) {
  return index + "." + std::to_string(generation) + ".idx";
}
std::string sum_path(const std::string& index, long generation) {
  return index + "." + std::to_string(generation) + ".sum";
}

long max_dims_for_page(unsigned long page_size, long extra) {
  if (page_size <= (unsigned long)(kPageOverhead + extra)) return 0;
  return (long)((page_size - kPageOverhead - extra) / 4);
}

std::string io_reason() {
  int e = hash_last_io_errno();
  return e != 0 ? strerror(e) : "a transfer was cut short";
}

std::string io_reason(const open_index& ix) {
  // The file of a structure that owns its state keeps its own reason (the
  // index file's failures included); the process's is for the others.
  hash_file* db = ix.structure ? ix.structure->get_db() : nullptr;
  if (db == nullptr || db->process_wide()) return io_reason();
  int e = db->last_errno();
  return e != 0 ? strerror(e) : "a transfer was cut short";
}

settings read_settings(const std::string& index) {
  std::string path = conf_path(index);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    throw failure(kExitData,
                  path + ": no index of that name (" + errno_text(e) + ")")
        .at(path, -1, e);
  }
  // A few hundred bytes; what is much longer is no settings file.
  const size_t kMaxBytes = 1 << 16;
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxBytes &&
         (in.read(buf, sizeof buf) || in.gcount() > 0))
    text.append(buf, (size_t)in.gcount());
  if (in.bad()) throw unreadable(path);
  if (text.size() > kMaxBytes)
    throw failure(kExitData, path + ": expected a settings file of at most " +
                                 std::to_string(kMaxBytes) +
                                 " bytes, found a longer one");
  std::map<std::string, std::string> kv;
  // Where the checksum line starts, the hash it gives, and the first line
  // after it (there must be none).
  size_t sealed_at = std::string::npos;
  std::string seal_text;
  bool after_seal = false;
  std::string after;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(at, end - at);
    size_t start = at;
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (sealed_at != std::string::npos && !after_seal) {
      after_seal = true;
      after = line;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw failure(kExitData, path + ": expected key=value lines, found \"" +
                                   line + "\"");
    std::string key = line.substr(0, eq);
    if (key == kSealKey) {
      sealed_at = start;
      seal_text = line.substr(eq + 1);
      if (seal_text.size() != 16 ||
          seal_text.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw failure(kExitData, path + ": expected " + kSealKey +
                                     "= and 16 hexadecimal digits, found \"" +
                                     line + "\"" + kRebuildHint);
      continue;
    }
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) ==
        std::end(kKnownKeys))
      throw failure(kExitData, path +
                                   ": expected only settings that hashindex "
                                   "writes, found an unknown one, \"" +
                                   key + "\"" + kRebuildHint);
    if (kv.count(key) != 0)
      throw failure(kExitData, path + ": expected each setting once, found " +
                                   key + "= twice");
    kv[key] = line.substr(eq + 1);
  }
  if (after_seal)
    throw failure(kExitData, path + ": expected " + kSealKey +
                                 "= as the last line, found " +
                                 (after.empty() ? std::string("an empty line")
                                                : "\"" + after + "\"") +
                                 " after it" + kRebuildHint);
  auto field = [&](const char* key) -> const std::string& {
    auto it = kv.find(key);
    if (it == kv.end())
      throw failure(kExitData,
                    path + ": expected a line " + key + "=..., found none");
    return it->second;
  };
  auto whole = [&](const char* key, long least) {
    long v = 0;
    const std::string& text = field(key);
    if (!parse_whole(text, v) || v < least)
      throw failure(kExitData, path + ": expected a whole number of at least " +
                                   std::to_string(least) + " for " + key +
                                   ", found \"" + text + "\"");
    return v;
  };
  auto distance = [&](const char* key) {
    double v = 0;
    const std::string& text = field(key);
    if (!parse_number(text, v) || v < 0)
      throw failure(kExitData, path +
                                   ": expected a distance of 0 or more for " +
                                   key + ", found \"" + text + "\"");
    return (T_DISTANCE)v;
  };
  settings s;
  const std::string& st = field("structure");
  if (st != "multilevel" && st != "sequential")
    throw failure(kExitData, path +
                                 ": expected structure=multilevel or "
                                 "structure=sequential, found \"" +
                                 st + "\"");
  s.sequential = st == "sequential";
  s.type = field("type");
  // A name that is no built-in type's may be an application's metric's,
  // which the application gives when it opens the index (index_metric).
  const data_type* t = find_data_type(s.type.c_str());
  if (t == nullptr && !app_metric_name_fault(s.type).empty())
    throw failure(kExitData, path + ": unknown data type \"" + s.type + "\"");
  s.page_size = (unsigned long)whole("page_size", (long)kMinPageSize);
  if (s.page_size > kMaxPageSize)
    throw failure(kExitData, path + ": expected a page size of at most " +
                                 std::to_string(kMaxPageSize) + ", found " +
                                 std::to_string(s.page_size));
  // An index without the keys of ids was built before they existed.
  auto ids = kv.find("ids");
  if (ids != kv.end()) {
    if (ids->second != "yes")
      throw failure(kExitData,
                    path + ": expected ids=yes, found \"" + ids->second + "\"");
    s.ids = true;
    s.next_id = whole("next_id", 0);
  } else if (kv.count("next_id") != 0) {
    throw failure(kExitData, path + ": expected a line ids=yes with next_id=");
  }
  long trailer = s.ids ? kIdBytes : 0;
  bool vectors = t != nullptr && t->is_vector;
  s.dims = whole("dims", vectors ? 1 : 0);
  if (vectors && s.dims > max_dims_for_page(s.page_size, trailer))
    throw failure(kExitData,
                  path + ": expected at most " +
                      std::to_string(max_dims_for_page(s.page_size, trailer)) +
                      " components (what a page of " +
                      std::to_string(s.page_size) + " bytes holds), found " +
                      std::to_string(s.dims));
  s.rho = distance("rho");
  s.eps = distance("eps");
  s.levels = whole("levels", 0);
  s.ref_objs = whole("ref_objects", 0);
  s.generation = whole("generation", 1);
  auto sums = kv.find("checksums");
  if (sums != kv.end()) {
    if (sums->second != "yes")
      throw failure(kExitData, path + ": expected checksums=yes, found \"" +
                                   sums->second + "\"");
    s.checksummed = true;
  }
  if (kv.count("objects") != 0) s.objects = whole("objects", 0);
  auto jnl = kv.find("journal");
  if (jnl != kv.end()) {
    long v = 0;
    if (!parse_whole(jnl->second, v) || v < kJournalHeader)
      throw failure(kExitData, path + ": expected a whole number of at least " +
                                   std::to_string(kJournalHeader) +
                                   " for journal, found \"" + jnl->second +
                                   "\"");
    s.journaled = true;
    s.journal_length = (uint64_t)v;
  }
  if (sealed_at != std::string::npos)
    s.sealed = seal_of(text.substr(0, sealed_at)) == seal_text
                   ? settings::seal::intact
                   : settings::seal::broken;
  return s;
}

namespace {

// Writes INDEX.conf for `s` to a new temporary file, on disk before it can
// replace the settings; the caller renames it under the generation lock.
std::string stage_settings(const std::string& index, const settings& s) {
  std::string tmp = conf_path(index) + ".tmp";
  std::ostringstream out;
  out << kConfHeader
      << "structure=" << (s.sequential ? "sequential" : "multilevel") << "\n"
      << "type=" << s.type << "\n"
      << "dims=" << s.dims << "\n"
      << "page_size=" << s.page_size << "\n"
      << "rho=" << float_text(s.rho) << "\n"
      << "eps=" << float_text(s.eps) << "\n"
      << "levels=" << s.levels << "\n"
      << "ref_objects=" << s.ref_objs << "\n"
      << "generation=" << s.generation << "\n"
      << "checksums=yes\n";
  if (s.objects >= 0) out << "objects=" << s.objects << "\n";
  if (s.journaled) out << "journal=" << s.journal_length << "\n";
  if (s.ids)
    out << "ids=yes\n"
        << "next_id=" << s.next_id << "\n";
  std::string text = out.str();
  text += std::string(kSealKey) + "=" + seal_of(text) + "\n";
  write_new_file(tmp, text, 0666);  // refuses a planted file, leaving it
  return tmp;
}

}  // namespace

bool index_exists(const std::string& index) {
  // The settings file is the commit point: files of a generation without it
  // are what a failed or interrupted build left behind.
  struct stat st;
  return lstat(conf_path(index).c_str(), &st) == 0;
}

bool is_settings_file(const std::string& path) {
  // The first line is enough: a person may edit the rest.
  const std::string head(kConfHeader, strcspn(kConfHeader, ","));
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string got(head.size(), '\0');
  bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              read(fd, &got[0], got.size()) == (ssize_t)got.size() &&
              got == head;
  close(fd);
  return ours;
}

namespace {

// Removes `path` when it is a regular file: a link or anything else under
// one of the index's names was planted there, and is not ours to remove.
void remove_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    unlink(path.c_str());
}

}  // namespace

void remove_generation(const std::string& index, long generation) {
  remove_file(db_path(index, generation));
  remove_file(idx_path(index, generation));
  remove_file(sum_path(index, generation));
  remove_file(jnl_path(index, generation));
}

namespace {

// The generation of `name` when it is one of the files of a generation of
// the index whose files start with `base`: <generation>.db | .idx | .sum |
// .jnl (kind 1), or the index file's temporary <generation>.idx.XXXXXX of a
// save that did not finish (kind 2); else 0.
long generation_of(const std::string& base, const std::string& name,
                   int& kind) {
  kind = 0;
  if (name.compare(0, base.size() + 1, base + ".") != 0) return 0;
  std::string rest = name.substr(base.size() + 1);
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') i++;
  if (i == 0 || i >= rest.size() || rest[i] != '.' || i > 18) return 0;
  std::string what = rest.substr(i + 1);
  if (what == "db" || what == "idx" || what == "sum" || what == "jnl")
    kind = 1;
  else if (what.size() == 10 && what.compare(0, 4, "idx.") == 0)
    kind = 2;
  return kind != 0 ? std::stol(rest.substr(0, i)) : 0;
}

}  // namespace

long newest_generation(const std::string& index) {
  std::string dir, base;
  split_name(index, dir, base);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  long newest = 0;
  while (struct dirent* e = readdir(d)) {
    int kind = 0;
    newest = std::max(newest, generation_of(base, e->d_name, kind));
  }
  closedir(d);
  return newest;
}

void remove_leftovers(const std::string& index, long keep) {
  std::string dir, base;
  split_name(index, dir, base);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    int kind = 0;
    long gen = generation_of(base, name, kind);
    // (The design files' temporaries are written under the writer lock
    // too, just after a build's commit.)
    bool ours = name == base + ".conf.tmp" || name == base + ".design.tmp" ||
                name == base + ".ref.tmp" || name == base + ".cfg.tmp" ||
                kind == 2 || (kind == 1 && gen != keep && keep >= 0);
    if (!ours) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      doomed.push_back(path);
  }
  closedir(d);
  for (const std::string& path : doomed) unlink(path.c_str());
}

hash_file* open_data_file(const std::string& path, bool read_only) {
  hash_clear_io_errno();
  auto* file = new hash_file();
  if (file->open(path.c_str(), read_only) == 0) return file;
  delete file;
  int e = hash_last_io_errno();
  throw failure(kExitData, path + ": missing or not a data file of an index" +
                               (e != 0 ? " (" + std::string(strerror(e)) + ")"
                                       : std::string()));
}

hash_file* create_data_file(const std::string& path, unsigned long page_size) {
  hash_clear_io_errno();
  auto* file = new hash_file();
  rc_t rc = file->create(path.c_str(), page_size);
  if (rc == 0) return file;
  delete file;
  int e = hash_last_io_errno();
  if (e == EEXIST || (rc == eFILEERROR && e == 0)) throw planted_file(path);
  throw failure(kExitData,
                path + ": cannot be created (" +
                    std::string(e != 0 ? strerror(e) : "a write error") + ")");
}

const data_type& builtin_type(const settings& s) {
  const data_type* t = find_data_type(s.type.c_str());
  if (t == nullptr)
    throw failure(kExitData, "unknown data type \"" + s.type +
                                 "\" (an index of an application's metric "
                                 "is opened through the library, with that "
                                 "metric)");
  return *t;
}

const data_type& install_type(const settings& s) {
  const data_type* t = find_data_type(s.type.c_str());
  if (s.ids)
    install_id_hooks(*t);
  else
    install_data_type(*t);
  return *t;
}

namespace {

failure contradicts(const std::string& index, const std::string& what) {
  return failure(kExitData, conf_path(index) + ": " + what);
}

// The checks of the settings against the index file: what it records itself
// (rho, eps, levels, reference objects) and what its reference objects show
// of the data type.
void check_structure(const settings& s, const std::string& index,
                     const std::string& idx, hash_hash* h) {
  if (h->get_rho() != s.rho || h->get_eps() != s.eps)
    throw contradicts(index, "says rho " + float_text(s.rho) + " and eps " +
                                 float_text(s.eps) + ", but " + idx +
                                 " was built with rho " +
                                 float_text(h->get_rho()) + " and eps " +
                                 float_text(h->get_eps()));
  if (h->get_levels_count() != s.levels ||
      h->get_ref_objs_count() != s.ref_objs)
    throw contradicts(
        index, "says " + std::to_string(s.levels) + " levels and " +
                   std::to_string(s.ref_objs) + " reference objects, but " +
                   idx + " has " + std::to_string(h->get_levels_count()) +
                   " and " + std::to_string(h->get_ref_objs_count()));
  const data_type* t = find_data_type(s.type.c_str());
  for (long i = 0; i < h->get_ref_objs_count(); i++) {
    hash_object* r = h->get_ref_object((int)i);
    if (r == nullptr) continue;
    long len = r->get_data_len();
    const char* bytes = (const char*)r->get_data();
    // A reference object of an index with ids carries the id of none.
    if (s.ids) {
      if (len < kIdBytes || id_of(bytes, len) != kNoId)
        throw contradicts(index, "says ids=yes, but reference object " +
                                     std::to_string(i) + " of " + idx +
                                     " carries no id trailer");
      len -= kIdBytes;
    }
    bool fits = true;
    std::string expected;
    if (t == nullptr) {
      // An application's objects are its own to check.
    } else if (t->is_vector) {
      fits = len == 4 * s.dims;
      expected = std::to_string(4 * s.dims) + " bytes (" +
                 std::to_string(s.dims) + " components)";
    } else if (t->dist == dist_func_url_sets) {
      fits = len >= (long)sizeof(long);
      expected = "a set of URLs";
    } else {
      fits = len >= 1 && bytes[len - 1] == '\0' &&
             memchr(bytes, '\0', (size_t)(len - 1)) == nullptr;
      expected = "a line of text";
    }
    if (!fits)
      throw contradicts(
          index, "says type=" + s.type + " and dims=" + std::to_string(s.dims) +
                     ", but reference object " + std::to_string(i) + " of " +
                     idx + " holds " + std::to_string(len) + " bytes, not " +
                     expected);
  }
}

// The settings against the fields of the checksum file that was written
// with the generation (levels and reference objects only where it records
// them: older files do not).
void check_fields(const settings& s, const std::string& index,
                  const std::string& sums_file, const checksum_file& r) {
  auto differ = [&](const char* key, const std::string& ours) {
    auto it = r.fields.find(key);
    std::string theirs = it == r.fields.end() ? "nothing" : it->second;
    if (theirs != ours)
      throw contradicts(index, std::string("says ") + key + "=" + ours +
                                   ", but " + sums_file +
                                   ", written with the index, says " + theirs);
  };
  differ("structure", s.sequential ? "sequential" : "multilevel");
  differ("type", s.type);
  differ("dims", std::to_string(s.dims));
  differ("page_size", std::to_string(s.page_size));
  differ("rho", float_text(s.rho));
  differ("eps", float_text(s.eps));
  if (s.ids || r.fields.count("ids") != 0) differ("ids", s.ids ? "yes" : "no");
  if (!s.sequential && r.fields.count("levels") != 0) {
    differ("levels", std::to_string(s.levels));
    differ("ref_objects", std::to_string(s.ref_objs));
  }
  // (Files written before the checksum file recorded these go without.)
  if (s.objects >= 0 && r.fields.count("objects") != 0)
    differ("objects", std::to_string(s.objects));
  auto next = r.fields.find("next_id");
  long first_free = 0;
  if (s.ids && next != r.fields.end() &&
      parse_whole(next->second, first_free) && s.next_id < first_free)
    throw contradicts(index, "says next_id=" + std::to_string(s.next_id) +
                                 ", but " + sums_file +
                                 ", written with the index, says its objects "
                                 "took the ids below " +
                                 next->second + ": ids would be given twice" +
                                 kRebuildHint);
}

// For settings whose own checksum line is missing or does not match, the
// journal= setting against the whole journal file, read before the
// committed length is: an interrupted append leaves records past that
// length, and an interrupted first one a journal that no settings name, so
// only trusted settings can say which bytes count; these must name them
// all.
void check_journal_setting(const settings& s, const std::string& index) {
  if (s.sealed == settings::seal::intact) return;
  std::string jnl = jnl_path(index, s.generation);
  long records = 0;
  uint64_t end = journal_chain_end(jnl, s.generation, records);
  if (s.journaled && end != s.journal_length)
    throw contradicts(index,
                      "says journal=" + std::to_string(s.journal_length) +
                          ", but the records of " + jnl +
                          (end == 0 ? " are missing"
                                    : " run to byte " + std::to_string(end)) +
                          kRebuildHint);
  if (!s.journaled && records > 0)
    throw contradicts(index, "has no journal= line, but " + jnl + " holds " +
                                 std::to_string(records) +
                                 " records of changes to generation " +
                                 std::to_string(s.generation) + kRebuildHint);
}

// The next_id setting against the journal that `ov` replayed (null: none)
// and the generation's count, then the settings file's own checksum: one
// that does not match is refused after every check that can say which
// setting is wrong.
void check_ids_and_seal(const settings& s, const std::string& index,
                        const journal_overlay* ov) {
  std::string jnl = jnl_path(index, s.generation);
  if (s.ids) {
    // Every object holds an id of its own below next_id: those of the
    // generation and those inserted since.
    long held = s.objects >= 0 ? s.objects : 0,
         inserted = ov != nullptr ? ov->insert_records() : 0;
    if (s.next_id < held + inserted)
      throw contradicts(
          index, "says next_id=" + std::to_string(s.next_id) + ", but " +
                     std::to_string(held + inserted) +
                     " ids are given already (" + std::to_string(held) +
                     " objects of generation " + std::to_string(s.generation) +
                     " and " + std::to_string(inserted) +
                     " inserted since): ids would be given twice" +
                     kRebuildHint);
    if (ov != nullptr && ov->largest_id() >= s.next_id)
      throw contradicts(
          index, "says next_id=" + std::to_string(s.next_id) + ", but " + jnl +
                     " has given id " + std::to_string(ov->largest_id()) +
                     " already: ids would be given twice" + kRebuildHint);
  }
  if (s.sealed == settings::seal::broken)
    throw contradicts(index,
                      "its checksum line does not match the settings "
                      "before it: the file was edited or damaged" +
                          std::string(kRebuildHint));
}

// For the first change of settings without their checksum line: the
// objects the structure holds may carry ids that nothing else records.
void check_stored_ids(const settings& s, const std::string& index,
                      open_index& ix) {
  if (!s.ids || s.sealed == settings::seal::intact) return;
  rc_t rc = heOK;
  int64_t largest = largest_stored_id(ix, rc);
  if (rc != heOK)
    throw failure(kExitData, db_path(index, ix.generation) +
                                 ": cannot be read (" + io_reason(ix) + ")");
  if (largest >= s.next_id)
    throw contradicts(index, "says next_id=" + std::to_string(s.next_id) +
                                 ", but " + db_path(index, ix.generation) +
                                 " holds an object with id " +
                                 std::to_string(largest) +
                                 ": ids would be given twice" + kRebuildHint);
}

// The settings against the checksum file that was written with the
// generation; the checksums then guard every page read.
void check_sums(const settings& s, const std::string& index,
                const std::string& sums_file, const std::string& idx,
                const std::string& db_name, hash_file* db,
                const std::vector<uint32_t>* copied) {
  checksum_file r = read_checksum_file(sums_file, (size_t)db->size());
  check_fields(s, index, sums_file, r);
  if (!s.sequential) {
    std::string print;
    if (!fingerprint(idx, print)) throw unreadable(idx);
    if (r.fields["index_file"] != print)
      throw failure(kExitData,
                    idx +
                        ": is not the index file this generation was "
                        "written with (its size and checksum differ from "
                        "those in " +
                        sums_file + ")");
  }
  if (r.sums.size() != (size_t)db->size())
    throw failure(kExitData, db_name + ": has " + std::to_string(db->size()) +
                                 " pages, but " + sums_file + " records " +
                                 std::to_string(r.sums.size()) +
                                 " (the data file was cut short or has "
                                 "grown)");
  if (copied != nullptr) {
    // A change copies every page into the new generation: a damaged one
    // must not pass into it unnoticed under a fresh checksum.
    for (size_t p = 0; p < r.sums.size(); p++)
      if (p >= copied->size() || (*copied)[p] != r.sums[p])
        throw failure(kExitData, db_name + ": page " + std::to_string(p) +
                                     ": its checksum does not match (the "
                                     "page is damaged)");
  }
  if (db->set_checksums(std::move(r.sums)) != 0)
    throw failure(kExitData, sums_file +
                                 ": damaged checksum file (it "
                                 "cannot be used)");
}

// Opens the data and index files of generation `files` as the structure the
// settings describe; `sums` is the generation whose checksum file applies
// (the one copied from, for a change). A change passes the checksums of the
// pages it copied, `copied`, which are checked against that file, or become
// the table of an index that has none yet.
std::unique_ptr<open_index> open_generation(
    const settings& s, const std::string& index, long files, long sums,
    const std::vector<uint32_t>* copied,
    const std::shared_ptr<const app_metric>& app) {
  index_metric metric = index_metric::of(s, app.get(), index);
  std::string db = db_path(index, files);
  // The structure takes over a data file opened here, where a failure can
  // still be told (its own constructors end the process on one). Only a
  // change's copy is written; the current generation is only read.
  hash_file* file = open_data_file(db, copied == nullptr);
  if (file->page_size() != s.page_size) {
    uint64_t found = file->page_size();
    file->close();
    delete file;
    throw contradicts(index, "says page_size=" + std::to_string(s.page_size) +
                                 ", but " + db + " has pages of " +
                                 std::to_string(found) + " bytes");
  }
  auto ix = std::make_unique<open_index>();
  ix->conf = s;
  ix->metric = metric;
  ix->app = app;
  ix->generation = files;
  std::string idx = idx_path(index, files);
  // The structure owns its metric from the start: nothing it does reads
  // the process's hooks, index in use or counters.
  if (s.sequential) {
    hash_seq* q = new hash_seq(file);
    ix->structure.reset(q);
    q->own_state(ix->metric->stored());
  } else {
    hash_hash* h = new hash_hash(idx.c_str(), file, 0, 0, 0, 0);
    ix->structure.reset(h);
    h->own_state(ix->metric->stored());
    file->clear_errno();
    rc_t rc = h->load();
    if (rc != 0) {
      int e = file->last_errno();
      ix->structure.reset();
      throw failure(
          kExitData,
          idx +
              (rc == heFILENOTFOUND ? ": cannot be opened"
                                    : ": damaged or not an index "
                                      "file") +
              (e != 0 ? " (" + std::string(strerror(e)) + ")" : std::string()));
    }
    check_structure(s, index, idx, h);
  }
  hash_file* data = ix->structure->get_db();
  std::string sums_file = sum_path(index, sums);
  struct stat st;
  if (lstat(sums_file.c_str(), &st) == 0) {
    check_sums(s, index, sums_file, idx, db, data, copied);
  } else if (s.checksummed) {
    throw failure(kExitData, sums_file + ": missing (" + conf_path(index) +
                                 " says the generation has page checksums)");
  } else if (copied != nullptr && data->set_checksums(*copied) != 0 &&
             data->compute_checksums() != 0) {
    // (A copy whose last page is cut short has a table of another size;
    // reading the pages says what is wrong with it.)
    throw failure(kExitData, db + ": cannot be read (" + io_reason(*ix) + ")");
  }
  if (!s.sequential) {
    // Every block has a page of its own after the header page; a data file
    // with fewer pages was cut short, and its objects would silently be
    // missing from every answer.
    hash_hash* h = static_cast<hash_hash*>(ix->structure.get());
    long blocks = h->get_excl_bucket()->get_number_of_blocks();
    for (long l = 0; l < h->get_levels_count(); l++)
      for (unsigned j = 0; j < h->get_buckets_count(l); j++) {
        hash_bucket* b = h->get_bucket(l, (long)j);
        if (b != nullptr) blocks += b->get_number_of_blocks();
      }
    long pages = (long)data->size();
    if (pages - 1 < blocks)
      throw failure(kExitData, db + ": expected at least " +
                                   std::to_string(blocks + 1) +
                                   " pages for the blocks of " + idx +
                                   ", found " + std::to_string(pages) +
                                   " (the data file is cut short)");
  }
  return ix;
}

}  // namespace

namespace {

// The current generation opened as readers open it, with its journal read
// (under the generation lock, or the writer lock, which keeps the settings
// and the journal's committed bytes as they are).
std::unique_ptr<open_index> open_current(
    const settings& s, const std::string& index,
    const std::shared_ptr<const app_metric>& app) {
  auto ix = open_generation(s, index, s.generation, s.generation, nullptr, app);
  ix->read_only = true;
  // A command that only reads maps the data file: a page costs no system
  // call or copy, and each page is still checked before its first use.
  // Where the file cannot be mapped it is read as before.
  ix->structure->get_db()->map_for_reading();
  check_journal_setting(s, index);
  if (s.journaled)
    ix->journal = std::make_shared<journal_overlay>(read_journal(
        jnl_path(index, s.generation), s.generation, s.journal_length));
  check_ids_and_seal(s, index, ix->journal.get());
  return ix;
}

// Copies the current generation of `s` to generation + 1 and opens the
// copy, for the writer that holds `lock`.
std::unique_ptr<open_index> copy_for_change(
    const std::string& index, const settings& s,
    std::unique_ptr<index_lock> lock,
    const std::shared_ptr<const app_metric>& app) {
  long next = s.generation + 1;
  try {
    std::vector<uint32_t> copied;
    copy_new(db_path(index, s.generation), db_path(index, next), s.page_size,
             &copied);
    if (!s.sequential)
      copy_new(idx_path(index, s.generation), idx_path(index, next));
    auto ix = open_generation(s, index, next, s.generation, &copied, app);
    ix->lock = std::move(lock);
    return ix;
  } catch (...) {
    remove_generation(index, next);
    throw;
  }
}

}  // namespace

std::unique_ptr<open_index> open_existing(
    const std::string& index, std::shared_ptr<const app_metric> app) {
  // Without a settings file there is no index, and no lock file to make.
  if (!index_exists(index)) read_settings(index);
  index_lock lock(index, false);
  lock.share_generation();
  settings s = read_settings(index);
  try {
    auto ix = open_current(s, index, app);
    lock.release_generation();
    return ix;
  } catch (...) {
    throw;
  }
}

std::unique_ptr<open_index> open_for_change(
    const std::string& index, std::shared_ptr<const app_metric> app) {
  return fold_for_change(index, open_for_journal(index, std::move(app)));
}

std::unique_ptr<open_index> open_for_journal(
    const std::string& index, std::shared_ptr<const app_metric> app) {
  if (!index_exists(index)) read_settings(index);
  auto lock = std::make_unique<index_lock>(index, true);
  lock->lock_writer();
  settings s = read_settings(index);
  try {
    auto ix = open_current(s, index, app);
    check_stored_ids(s, index, *ix);
    // Only once the settings have passed: a generation= that is wrong
    // must not take the current generation's files with it.
    remove_leftovers(index, s.generation);
    ix->lock = std::move(lock);
    return ix;
  } catch (...) {
    throw;
  }
}

bool journal_allowed(const open_index& ix) { return ix.conf.checksummed; }

std::unique_ptr<open_index> open_for_append(
    const std::string& index, std::shared_ptr<const app_metric> app) {
  if (!index_exists(index)) read_settings(index);
  auto lock = std::make_unique<index_lock>(index, true);
  lock->lock_writer();
  settings s = read_settings(index);
  // Without a count of the objects, or without checksums to keep, the
  // change must open the structure; so must settings without their own
  // checksum line, whose next_id is checked against the stored ids.
  if (s.objects < 0 || !s.checksummed || s.sealed != settings::seal::intact)
    return nullptr;
  // The settings must agree with the files as for any command, without
  // the cost of reading the structure: the checksum file records them, and
  // the data file's length must be the one it was written with. (The index
  // file's fingerprint is for the commands that read it.)
  std::string db = db_path(index, s.generation),
              sums_file = sum_path(index, s.generation);
  struct stat st;
  if (lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return nullptr;  // the full open says what is wrong
  size_t pages = (size_t)((uint64_t)st.st_size / s.page_size);
  checksum_file r = read_checksum_file(sums_file, pages);
  if (!s.sequential && r.fields.count("levels") == 0) return nullptr;
  check_fields(s, index, sums_file, r);
  if (r.sums.size() != pages || (uint64_t)st.st_size % s.page_size != 0)
    return nullptr;
  // An index file other than the recorded one ("SIZE HASH") is refused by
  // the full open: the objects appended now are placed by that structure at
  // the next fold, so a damaged one must fail this change, not that fold.
  // (It is read whole, but it is small beside the data file, whose pages
  // an append does not read: a damaged page is found by the commands that
  // read it, by the fold, and by check.)
  if (!s.sequential) {
    struct stat is;
    std::string idx = idx_path(index, s.generation), print;
    if (lstat(idx.c_str(), &is) != 0 || !S_ISREG(is.st_mode) ||
        !fingerprint(idx, print) || print != r.fields["index_file"])
      return nullptr;
  }
  auto ix = std::make_unique<open_index>();
  ix->conf = s;
  ix->metric = index_metric::of(s, app.get(), index);
  ix->app = app;
  ix->generation = s.generation;
  ix->read_only = true;
  if (s.journaled)
    ix->journal = std::make_shared<journal_overlay>(read_journal(
        jnl_path(index, s.generation), s.generation, s.journal_length));
  check_ids_and_seal(s, index, ix->journal.get());
  remove_leftovers(index, s.generation);
  ix->lock = std::move(lock);
  return ix;
}

std::unique_ptr<open_index> fold_for_change(const std::string& index,
                                            std::unique_ptr<open_index> ix) {
  settings s = ix->conf;
  std::unique_ptr<index_lock> lock = std::move(ix->lock);
  std::shared_ptr<journal_overlay> ov = ix->journal;
  std::shared_ptr<const app_metric> app = ix->app;
  ix->structure.reset();
  ix.reset();
  auto nx = copy_for_change(index, s, std::move(lock), app);
  if (ov == nullptr) return nx;
  // The overlay's net changes: its tombstones are objects of the generation
  // (deleted inserted objects never reach it), then what remains inserted,
  // in the order of the records.
  long dists = nx->structure->get_ref_objs_count();
  std::string failed;
  rc_t rc = heOK;
  // A tombstone of an index with ids names one object by its id: the
  // deletion must take that one, not an equal object with another id.
  std::unique_ptr<index_metric::delete_by_id> by_id;
  if (s.ids) by_id = std::make_unique<index_metric::delete_by_id>(*nx->metric);
  for (const auto& t : ov->tombstones()) {
    for (long k = 0; k < t.second && rc == heOK; k++) {
      hash_object obj((void*)t.first.data(), (long)t.first.size(), dists);
      rc = nx->structure->delete_object(&obj);
      if (rc != heOK) failed = "a deleted object cannot be removed";
    }
    if (rc != heOK) break;
  }
  by_id.reset();
  for (size_t i = 0; i < ov->inserted().size() && rc == heOK; i++) {
    const std::string& x = ov->inserted()[i];
    hash_object obj((void*)x.data(), (long)x.size(), dists);
    rc = nx->structure->insert_object(&obj);
    if (rc != heOK) failed = "an inserted object cannot be stored";
  }
  if (rc != heOK) {
    std::string why = rc == heFILEERROR ? io_reason(*nx) : "";
    abandon_changed(index, std::move(nx));
    throw failure(kExitData, jnl_path(index, s.generation) + ": " + failed +
                                 " in the new generation (code " +
                                 std::to_string(rc) +
                                 (why.empty() ? "" : ": " + why) + ")");
  }
  return nx;
}

namespace {

// The commit of a change: the staged settings `tmp` replace INDEX.conf in
// one rename, holding the generation lock exclusively (when there is a
// lock); `undo` removes what the change wrote when the rename fails;
// `committed` (when given) runs after it, the lock still held; then the
// folder is forced to disk, a failure of which is said as such.
void commit_settings(const std::string& index, const std::string& tmp,
                     index_lock* lock, const std::function<void()>& undo,
                     const std::function<void()>& committed) {
  if (lock) lock->own_generation();
  if (store_io::rename_file(tmp.c_str(), conf_path(index).c_str()) != 0) {
    std::string why = errno_text(errno);
    unlink(tmp.c_str());
    undo();
    throw failure(kExitData,
                  conf_path(index) + ": cannot be replaced (" + why + ")");
  }
  std::string unsynced = sync_folder(index);
  if (committed) committed();
  if (lock) lock->release_generation();
  if (!unsynced.empty())
    throw failure(kExitData, conf_path(index) +
                                 ": the change is made, but the folder "
                                 "cannot be forced to disk (" +
                                 unsynced +
                                 "), so it may not survive a power loss");
}

}  // namespace

void commit_journal(const std::string& index, std::unique_ptr<open_index> ix,
                    const std::vector<journal_record>& records) {
  if (records.empty()) return;
  settings s = ix->conf;
  std::unique_ptr<index_lock> lock = std::move(ix->lock);
  journal_overlay ov;
  if (ix->journal != nullptr) ov = *ix->journal;
  // The overlay already holds the records (the change replayed them as it
  // went); the file gets them after its committed bytes.
  journal_overlay on_disk;
  on_disk.length = s.journaled ? s.journal_length : 0;
  on_disk.last_hash = ov.last_hash;
  ix->structure.reset();
  ix.reset();
  std::string jnl = jnl_path(index, s.generation);
  append_journal(jnl, s.generation, on_disk, records);
  bool fresh = !s.journaled;
  s.journaled = true;
  s.journal_length = on_disk.length;
  std::string tmp;
  try {
    tmp = stage_settings(index, s);
  } catch (...) {
    if (fresh) remove_file(jnl);
    throw;
  }
  // Readers that are opening the generation finish first with the old
  // length, and the next ones read the new one.
  commit_settings(
      index, tmp, lock.get(),
      [&]() {
        if (fresh) remove_file(jnl);
      },
      nullptr);
}

std::unique_ptr<index_lock> lock_for_build(const std::string& index) {
  auto lock = std::make_unique<index_lock>(index, true);
  lock->lock_writer();
  return lock;
}

void start_checksums(open_index& ix) {
  if (ix.structure->get_db()->compute_checksums() != 0)
    throw failure(kExitData,
                  "the new data file cannot be read (" + io_reason(ix) + ")");
}

void abandon_changed(const std::string& index, std::unique_ptr<open_index> ix) {
  if (ix == nullptr) return;  // a fold that failed has cleaned up itself
  long gen = ix->generation;
  bool ours = !ix->read_only;
  ix->structure.reset();
  if (ours) remove_generation(index, gen);
}

std::vector<shpid_t> object_pages(open_index& ix) {
  // A free page may keep records of objects long moved, so the multilevel
  // structure's pages are its blocks'.
  hash_file* db = ix.structure->get_db();
  std::vector<shpid_t> pages;
  if (ix.conf.sequential) {
    for (shpid_t p = 1; p < db->size(); p++) pages.push_back(p);
  } else {
    hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
    auto add = [&](hash_bucket* b) {
      if (b == nullptr) return;
      for (auto* n = b->first_block(); n != nullptr; n = n->m_next)
        pages.push_back(n->m_entry.get_fyzPageID());
    };
    for (long l = 0; l < h->get_levels_count(); l++)
      for (unsigned j = 0; j < h->get_buckets_count(l); j++)
        add(h->get_bucket(l, (long)j));
    add(h->get_excl_bucket());
  }
  return pages;
}

page_pins::page_pins(open_index& ix) : db_(ix.structure->get_db()) {
  if (ix.read_only) reader_.emplace(*db_, counts_);
}

gist_file::page_descr* page_pins::pin(shpid_t page) {
  return reader_ ? reader_->pin(page) : db_->pinPage(page);
}

int64_t largest_stored_id(open_index& ix, rc_t& rc) {
  rc = heOK;
  int64_t largest = kNoId;
  if (!ix.conf.ids) return largest;
  hash_file* db = ix.structure->get_db();
  page_pins pins(ix);
  for (shpid_t p : object_pages(ix)) {
    gist_file::page_descr* pg = pins.pin(p);
    if (pg == nullptr) {
      rc = heFILEERROR;
      return largest;
    }
    long count = db->get_count_of_objects(pg);
    for (long i = 0; i < count; i++) {
      P_VOID data;
      long len;
      if (db->get_object(pg, (int)i, data, len) != 0) break;
      if (len >= kIdBytes) largest = std::max(largest, id_of(data, len));
    }
    db->unpinPage(pg);
  }
  return largest;
}

std::unique_ptr<index_lock> finish_changed(const std::string& index,
                                           std::unique_ptr<open_index> ix) {
  long next = ix->generation;
  std::string db = db_path(index, next), idx = idx_path(index, next);
  hash_clear_io_errno();
  if (ix->structure->get_db() != nullptr)
    ix->structure->get_db()->clear_errno();
  rc_t rc = ix->structure->save();
  std::string failed = idx;
  if (rc == 0) {
    failed = db;
    rc = ix->structure->get_db()->sync();
  }
  if (rc != 0) {
    std::string why = io_reason(*ix);
    abandon_changed(index, std::move(ix));
    throw failure(kExitData, failed + ": cannot be written (" + why + ")");
  }
  std::vector<uint32_t> sums = ix->structure->get_db()->checksums();
  ix->conf.objects = structure_objects(*ix);
  ix->structure.reset();
  std::unique_ptr<index_lock> lock = std::move(ix->lock);
  settings s = ix->conf;
  long old = s.generation;
  s.generation = next;
  s.journaled = false;  // the new generation holds the journal's changes
  s.journal_length = 0;
  std::string tmp;
  try {
    std::string print;
    if (!s.sequential && !fingerprint(idx, print)) throw unreadable(idx);
    write_checksum_file(sum_path(index, next), sum_fields(s, print), sums);
    tmp = stage_settings(index, s);
  } catch (...) {
    remove_generation(index, next);
    throw;
  }
  // Readers that are opening the old generation finish first, and none
  // starts on it once the settings name the new one.
  commit_settings(
      index, tmp, lock.get(), [&]() { remove_generation(index, next); },
      [&]() {
        if (old != next) remove_generation(index, old);
      });
  return lock;
}

}  // namespace hashindex
