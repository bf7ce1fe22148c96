// The steps, figures, design fingerprints and shard sets of hashindex-mpi.
#include "shard_run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "HHash.h"
#include "HObject.h"
#include "HSplit.h"
#include "data_types.h"
#include "design_files.h"
#include "quiet_stdout.h"
#include "store_files.h"

namespace hashindex_mpi {

// Gives the commands their common ground: work that ends in one agreed outcome, a timing report,
// an index's design as bytes, and the finding, opening and removing of shards. Work goes through
// step or root_step, which turn exceptions into a status shared by the ranks, so callers return on
// failure at the same point everywhere. open_shards takes the manifest from share_manifest,
// compares each host's settings files through holding, derives the same owners on every rank and
// has open_shard verify what it serves. Removal scans the folder for names instead and needs no
// manifest.
int step(const world& w, const std::function<void()>& fn) {
  int status = kExitOk;
  std::string message;
  try {
    fn();
  } catch (const failure& f) {
    status = f.status;
    message = f.what();
  } catch (const std::bad_alloc&) {
    status = kExitData;
    message = "out of memory";
  } catch (const std::exception& e) {
    status = kExitData;
    message = e.what();
  }
  // A rank whose fn threw gets here too, so no rank waits alone in the agreement. The result is
  // the same everywhere, so all ranks take the same branch below and all or none enter the gather.
  int worst = w.agree(status);
  if (worst == kExitOk) return kExitOk;
  std::vector<std::string> all = w.all_gather(message);
  if (w.rank() == 0) {
    fflush(stdout);
    std::set<std::string> told;
    for (int r = 0; r < w.size(); r++) {
      const std::string& m = all[(size_t)r];
      // A rank that succeeded sends an empty message. A repeated one is shown only under the
      // lowest rank that gave it.
      if (m.empty() || !told.insert(m).second) continue;
      if (w.size() > 1)
        fprintf(stderr, "hashindex-mpi: rank %d: %s\n", r, m.c_str());
      else
        fprintf(stderr, "hashindex-mpi: %s\n", m.c_str());
    }
    fflush(stderr);
  }
  return worst;
}

int root_step(const world& w, const std::function<void()>& fn) {
  // The other ranks run an empty body and so agree with success. What fn writes exists on rank 0
  // only, and callers broadcast it afterwards.
  return step(w, [&] {
    if (w.rank() == 0) fn();
  });
}

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void figures::report(const world& w, long shards, long long units,
                     const char* unit, const char* units_name) const {
  // Both collective calls come before the return of the other ranks, since each rank has to take
  // part. The sums go into a copy because the method is const.
  std::vector<long long> sums = {distances, pages};
  w.sum_all(sums);
  char mine[32];
  snprintf(mine, sizeof mine, "%.3f", busy);
  std::vector<std::string> all = w.all_gather(mine);
  if (w.rank() != 0) return;
  double total = now() - start, most = 0, mean = 0;
  std::string each;
  for (const std::string& b : all) {
    double v = std::stod(b);
    most = std::max(most, v);
    mean += v / (double)all.size();
    each += " " + b;
  }
  // With start 0, opened 2 and now 10, total is 10 and this prints 8 s after 2 s of opening. The
  // caller must have set opened.
  fprintf(stderr,
          "hashindex-mpi: %d ranks, %ld shards: %lld %s in %.3f s after "
          "%.3f s opening the shards; %lld distances (%.1f per %s), %lld "
          "pages read\n",
          w.size(), shards, units, units_name, total - (opened - start),
          opened - start, sums[0],
          units > 0 ? (double)sums[0] / (double)units : 0.0, unit, sums[1]);
  // Busy times of 3.000 and 1.000 have the mean 2, so the busiest is 1.50 x the mean. If no rank
  // measured any work, the ratio is given as 1.
  fprintf(stderr,
          "hashindex-mpi: each rank's own work (s):%s; the busiest %.2f x "
          "the mean\n",
          each.c_str(), mean > 0 ? most / mean : 1.0);
}

void add_search_figures(figures& f,
                        const std::vector<std::unique_ptr<open_index>>& open) {
  for (const auto& ix : open)
    if (ix != nullptr) {
      hash_hash_abs::work_figures g = ix->structure->get_search_figures();
      f.distances += g.distances;
      f.pages += g.pages_read;
      if (ix->journal != nullptr) f.distances += ix->journal->distances;
    }
}

hashindex::design_parts parts_of(open_index& ix) {
  // The cast is unchecked, so the structure must be a multilevel one. open_shard refuses
  // sequential shards before it asks for the fingerprint.
  hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
  hashindex::design_parts p;
  for (long i = 0; i < h->get_ref_objs_count(); i++) {
    hash_object* r = h->get_ref_object((int)i);
    p.refs.emplace_back((const char*)r->get_data(), (size_t)r->get_data_len());
  }
  for (long l = 0; l < h->get_levels_count(); l++) {
    hash_split_function* f = h->get_split_function(l);
    std::vector<hashindex::ball_record> level;
    // A level without a split function still adds an empty entry, so that positions in levels
    // match level numbers.
    for (long k = 0; f != nullptr && k < f->get_functions_count(); k++)
      level.push_back({(long)f->get_function(k)->get_point1_idx(),
                       f->get_function(k)->get_dm()});
    p.levels.push_back(level);
  }
  return p;
}

std::string pack_design(const hashindex::given_design& g) {
  // The order and widths here are a format: unpack_design reads them back in step, and a change
  // alters every fingerprint, so that existing manifests no longer match. The counts and lengths
  // keep boundaries apart; without them the references "ab", "c" and "a", "bc" would give the same
  // bytes. One 5-byte reference and one level of one ball take 8 + 8 + 13 + 8 + 8 + 12 = 57 bytes.
  packer t;
  t.f32(g.rho);
  t.f32(g.eps);
  t.u64(g.parts.refs.size());
  for (const std::string& r : g.parts.refs) t.str(r);
  t.u64(g.parts.levels.size());
  for (const auto& level : g.parts.levels) {
    t.u64(level.size());
    for (const hashindex::ball_record& b : level) {
      t.u64((uint64_t)b.refobj);
      t.f32(b.dm);
    }
  }
  return t.text();
}

hashindex::given_design unpack_design(const std::string& s) {
  unpacker u(s);
  hashindex::given_design g;
  g.rho = u.f32();
  g.eps = u.f32();
  for (uint64_t n = u.u64(); n > 0; n--) g.parts.refs.push_back(u.str());
  for (uint64_t n = u.u64(); n > 0; n--) {
    std::vector<hashindex::ball_record> level;
    for (uint64_t k = u.u64(); k > 0; k--) {
      long ref = (long)u.u64();
      level.push_back({ref, u.f32()});
    }
    g.parts.levels.push_back(level);
  }
  return g;
}

uint64_t design_fingerprint(open_index& ix) {
  hashindex::given_design g;
  g.parts = parts_of(ix);
  // rho and eps come from the settings, as parts_of reads only the references and the balls.
  g.rho = ix.conf.rho;
  g.eps = ix.conf.eps;
  std::string t = pack_design(g);
  return XXH3_64bits(t.data(), t.size());
}

std::string shard_set::path(long s) const {
  return shard_path(index, m.shards[(size_t)s].name);
}

char holding(const std::string& index, const shard_entry& e) {
  std::string conf = hashindex::conf_path(shard_path(index, e.name));
  if (access(conf.c_str(), F_OK) != 0) return '0';
  uint64_t h = 0;
  // A settings file that is there but cannot be read also counts as '2'. Only the settings are
  // compared here; open_shard checks the design and the object count.
  return file_hash(conf, h) && h == e.settings_hash ? '1' : '2';
}

std::unique_ptr<hashindex::index_lock> lock_sharded(const std::string& index) {
  hashindex::set_lock_holder_name("hashindex-mpi");
  auto lock = std::make_unique<hashindex::index_lock>(index, true);
  lock->lock_writer();
  return lock;
}

namespace {

// Whether `rest` (what follows "INDEX.sN.") names one of the files an index
// has or a command of it leaves: its settings, the files of a generation
// (<gen>.db, .idx, .sum, .jnl, and an index file's <gen>.idx.XXXXXX of an
// unfinished save), its design files and the temporary files of each. The
// lock file is left out: it stays, as hashindex leaves it.
bool own_file(const std::string& rest) {
  for (const char* f : {"conf", "conf.tmp", "ref", "cfg", "design", "ref.tmp",
                        "cfg.tmp", "design.tmp", "input.tmp"})
    if (rest == f) return true;
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') i++;
  // The generation needs 1 to 18 digits and a dot after them. For "12.idx.a1B2c3", i is 2 and what
  // is "idx.a1B2c3", whose 10 characters are "idx." and a suffix of six.
  if (i == 0 || i > 18 || i >= rest.size() || rest[i] != '.') return false;
  std::string what = rest.substr(i + 1);
  return what == "db" || what == "idx" || what == "sum" || what == "jnl" ||
         (what.size() == 10 && what.compare(0, 4, "idx.") == 0);
}

// The numbers N of the shards INDEX.sN, N written as shard_name writes it,
// that have files of their own in INDEX's folder on this host.
std::set<long> shards_in_folder(const std::string& index) {
  std::string dir, base;
  hashindex::split_name(index, dir, base);
  std::set<long> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  const std::string head = base + ".s";
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, head.size(), head) != 0) continue;
    size_t i = head.size(), j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') j++;
    // For the index "idx", the name "idx.s12.7.db" gives i = 5 and j = 7, and its rest "7.db" is
    // accepted, so 12 is found. "idx.s012.conf" fails on the leading zero, and "idx.s1.s2.conf", a
    // shard of the index "idx.s1", fails in own_file. Nine digits at most keep stol in range.
    if (j == i || j - i > 9 || (name[i] == '0' && j - i > 1) ||
        j >= name.size() || name[j] != '.' || !own_file(name.substr(j + 1)))
      continue;
    found.insert(std::stol(name.substr(i, j - i)));
  }
  closedir(d);
  return found;
}

// Removes the shard at `path` on this host, as remove_shards_here says.
void remove_shard(const std::string& path) {
  quiet_stdout quiet;  // hashindex remove's own lines
  if (hashindex::is_settings_file(hashindex::conf_path(path))) {
    if (hashindex::remove_index(path) != kExitOk)
      throw failure(kExitData, path + ": could not be removed");
    return;
  }
  // Never committed: what a build of it left, removed as the next build of
  // it would, under its writer lock. Something else under its settings
  // file's name stays (and a build of the shard refuses it).
  std::unique_ptr<hashindex::index_lock> lock = hashindex::lock_for_build(path);
  // Asked again now that the lock is held, because a build may have committed the shard since the
  // first look.
  if (hashindex::index_exists(path)) return;
  hashindex::remove_leftovers(path, 0);
  hashindex::remove_design_files(path, true);
  // own_file accepts these temporary names too. The lists must stay in step, or a leftover is
  // found and counted on each run but never goes.
  for (const std::string& p :
       {hashindex::design_settings_path(path), hashindex::design_ref_path(path),
        hashindex::design_cfg_path(path)})
    hashindex::remove_own_file(p + ".tmp");
  hashindex::remove_own_file(path + ".input.tmp");
}

}  // namespace

int remove_shards_here(const world& w, const std::string& index,
                       long long& removed) {
  // One rank per folder, known by its device and inode: two ranks that
  // removed one shard at once would find it gone under the lock.
  std::string dir, base;
  hashindex::split_name(index, dir, base);
  struct stat sb;
  std::string folder =
      stat(dir.c_str(), &sb) == 0
          ? std::to_string(sb.st_dev) + ":" + std::to_string(sb.st_ino)
          : "-";
  std::vector<std::string> folders = w.all_gather(folder);
  // The lowest rank that sees a folder does the work: with folders "8:100", "8:100" and "9:100",
  // ranks 0 and 2 remove. A rank that cannot stat the folder removes nothing.
  bool first = folder != "-";
  for (int r = 0; r < w.rank() && first; r++)
    first = folders[(size_t)r] != folder;
  std::vector<long long> n = {0};
  int st = step(w, [&] {
    if (!first) return;
    for (long s : shards_in_folder(index)) {
      remove_shard(shard_path(index, shard_name(index, s)));
      n[0]++;
    }
  });
  if (st != kExitOk) return st;
  // Summed after the step, since a failing rank would skip a collective call inside it. On failure
  // the caller's removed is left as it was.
  w.sum_all(n);
  removed = n[0];
  return kExitOk;
}

std::unique_ptr<open_index> open_shard(const manifest& m, long s,
                                       const std::string& path) {
  const shard_entry& e = m.shards[(size_t)s];
  std::unique_ptr<open_index> ix = hashindex::open_existing(path);
  if (ix->conf.sequential || ix->conf.type != m.type ||
      ix->conf.dims != m.dims || !ix->conf.ids)
    throw failure(kExitData, path + ": not a shard of this sharded index (" +
                                 ix->conf.type + " objects)");
  hashindex::install_type(ix->conf);
  if (design_fingerprint(*ix) != m.design)
    throw failure(kExitData, path +
                                 ": its design is not the sharded index's "
                                 "(a shard of another build?)");
  // Catches a shard whose settings and design match but whose contents do not, which the settings
  // hash cannot show.
  long n = hashindex::structure_objects(*ix);
  if (n != e.objects)
    throw failure(kExitData, path + ": holds " + std::to_string(n) +
                                 " objects, the manifest says " +
                                 std::to_string(e.objects));
  return ix;
}

int share_manifest(const world& w, const std::string& index, manifest& m) {
  std::string text;
  int st =
      root_step(w, [&] { text = manifest_text(m = read_manifest(index)); });
  if (st != kExitOk) return st;
  w.broadcast(text);
  // Rank 0 keeps the manifest it read; the others rebuild theirs from the same text.
  if (w.rank() != 0) m = parse_manifest(text, manifest_path(index));
  return kExitOk;
}

int open_shards(const world& w, const std::string& index, shard_set& ss) {
  ss.index = index;
  int st = share_manifest(w, index, ss.m);
  if (st != kExitOk) return st;
  const long shards = (long)ss.m.shards.size();
  // The type has to be known before install_type below is given it.
  st = step(w, [&] {
    if (find_data_type(ss.m.type.c_str()) == nullptr)
      throw failure(kExitData, manifest_path(index) +
                                   ": names an unknown data type \"" +
                                   ss.m.type + "\"");
  });
  if (st != kExitOk) return st;
  ss.conf.type = ss.m.type;
  ss.conf.dims = ss.m.dims;
  ss.conf.ids = true;
  hashindex::install_type(ss.conf);
  st = root_step(w, [&] {
    if (w.size() > shards)
      throw failure(kExitUsage, index + " has " + std::to_string(shards) +
                                    " shards: run it on at most " +
                                    std::to_string(shards) + " ranks");
  });
  if (st != kExitOk) return st;

  // Which host holds which shard as committed.
  std::string mine;
  st = step(w, [&] {
    // One character per shard, in manifest order, so after the gather held[r][s] is what rank r's
    // host has of shard s.
    for (const shard_entry& e : ss.m.shards) mine += holding(index, e);
  });
  if (st != kExitOk) return st;
  ss.held = w.all_gather(mine);
  const std::vector<std::string>& held = ss.held;
  std::vector<long> load((size_t)w.size(), 0);
  ss.owner.assign((size_t)shards, -1);
  std::string missing;
  for (long s = 0; s < shards; s++) {
    // The build places shard s on rank s mod the number of ranks, so a run with as many ranks
    // looks first where it was written.
    int pick = (int)(s % w.size());
    if (held[(size_t)pick][(size_t)s] != '1') {
      pick = -1;
      // Otherwise the holder with the fewest shards so far serves it, the lowest rank on a tie.
      // With three ranks and shards 0 to 3 at their usual places, the loads are 2, 1, 1; if only
      // ranks 0 and 2 hold shard 4, rank 2 gets it.
      for (int r = 0; r < w.size(); r++)
        if (held[(size_t)r][(size_t)s] == '1' &&
            (pick < 0 || load[(size_t)r] < load[(size_t)pick]))
          pick = r;
    }
    if (pick < 0) {
      bool other = false;
      for (int r = 0; r < w.size(); r++)
        other = other || held[(size_t)r][(size_t)s] == '2';
      std::string p = ss.path(s);
      missing = other ? p + ": changed or replaced since the sharded index "
                            "was built (its settings are not the ones the "
                            "manifest names)"
                      : p + ": missing on every rank's host";
      break;
    }
    ss.owner[(size_t)s] = pick;
    load[(size_t)pick]++;
  }
  // Every rank worked out the same owners from the same held, so rank 0 alone can report the gap
  // for all.
  st = root_step(w, [&] {
    if (!missing.empty()) throw failure(kExitData, missing);
  });
  if (st != kExitOk) return st;

  ss.open.resize((size_t)shards);
  return step(w, [&] {
    for (long s = 0; s < shards; s++) {
      if (ss.owner[(size_t)s] != w.rank()) continue;
      ss.open[(size_t)s] = open_shard(ss.m, s, ss.path(s));
      // Added only once the shard is open and checked, so mine lists usable shards in ascending
      // order.
      ss.mine.push_back(s);
    }
  });
}

}  // namespace hashindex_mpi
