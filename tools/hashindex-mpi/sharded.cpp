// The commands of hashindex-mpi: build, range, knn, join, info, remove.
#include "sharded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HSplit.h"
#include "data_types.h"
#include "design_files.h"
#include "index_store.h"
#include "journal.h"
#include "object_ids.h"
#include "object_source.h"
#include "quiet_stdout.h"
#include "shard_manifest.h"
#include "shard_plan.h"
#include "store_files.h"

namespace hashindex_mpi {

using hashindex::answer;
using hashindex::failure;
using hashindex::kExitData;
using hashindex::kExitOk;
using hashindex::kExitUsage;
using hashindex::open_index;

namespace {

// Queries handed out per round: enough to keep every rank busy between two
// agreements, few enough that a round's answers stay small.
const long kRound = 2048;
// Objects go from rank 0 to the others in messages of about this size.
const size_t kMessage = 4u << 20;
// A file goes from rank to rank in pieces of this size.
const size_t kFilePiece = 1u << 20;

// ------------------------------------------------------------ bytes

// Numbers and strings packed for a message, read back in the same order.
class packer {
 public:
  void u64(uint64_t v) { s_.append((const char*)&v, sizeof v); }
  void f32(float v) { s_.append((const char*)&v, sizeof v); }
  void str(const std::string& v) {
    u64(v.size());
    s_ += v;
  }
  void bytes(const void* d, size_t n) {
    u64(n);
    s_.append((const char*)d, n);
  }
  std::string& text() { return s_; }

 private:
  std::string s_;
};

class unpacker {
 public:
  explicit unpacker(const std::string& s) : s_(s) {}
  uint64_t u64() {
    uint64_t v;
    take(&v, sizeof v);
    return v;
  }
  float f32() {
    float v;
    take(&v, sizeof v);
    return v;
  }
  std::string str() {
    uint64_t n = u64();
    if (n > s_.size() - at_) throw failure(kExitData, "a message cut short");
    std::string v = s_.substr(at_, n);
    at_ += n;
    return v;
  }
  bool done() const { return at_ == s_.size(); }

 private:
  void take(void* to, size_t n) {
    if (n > s_.size() - at_) throw failure(kExitData, "a message cut short");
    memcpy(to, s_.data() + at_, n);
    at_ += n;
  }
  const std::string& s_;
  size_t at_ = 0;
};

// ------------------------------------------------------------ steps

// Runs `fn` on this rank, then agrees with the others: the worst status of
// all, and when that is a failure every rank's message, printed once by
// rank 0 (a message several ranks give, once).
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
  int worst = w.agree(status);
  if (worst == kExitOk) return kExitOk;
  std::vector<std::string> all = w.all_gather(message);
  if (w.rank() == 0) {
    fflush(stdout);
    std::set<std::string> told;
    for (int r = 0; r < w.size(); r++) {
      const std::string& m = all[(size_t)r];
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

// A step of rank 0 alone; the others wait for its outcome.
int root_step(const world& w, const std::function<void()>& fn) {
  return step(w, [&] {
    if (w.rank() == 0) fn();
  });
}

// ------------------------------------------------------------ figures

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What --stats reports of a command: its times, the work summed over the
// ranks, and how evenly the ranks shared it.
struct figures {
  double start = now();
  double opened = 0;  // when the shards were open
  double busy = 0;    // this rank's own work, waits for the others left out
  long long distances = 0, pages = 0;

  // Adds the time `fn` takes to `busy`.
  template <class F>
  void timed(F&& fn) {
    double t = now();
    fn();
    busy += now() - t;
  }
  // Prints the report on rank 0 (every rank must call it).
  void report(const world& w, long shards, long long units, const char* unit,
              const char* units_name) const {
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
    fprintf(stderr,
            "hashindex-mpi: %d ranks, %ld shards: %lld %s in %.3f s after "
            "%.3f s opening the shards; %lld distances (%.1f per %s), %lld "
            "pages read\n",
            w.size(), shards, units, units_name, total - (opened - start),
            opened - start, sums[0],
            units > 0 ? (double)sums[0] / (double)units : 0.0, unit, sums[1]);
    fprintf(stderr,
            "hashindex-mpi: each rank's own work (s):%s; the busiest %.2f x "
            "the mean\n",
            each.c_str(), mean > 0 ? most / mean : 1.0);
  }
};

// The search counters of every shard this rank has open.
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

// ------------------------------------------------------------ the design

// The design of an open shard as parts (its reference objects as stored,
// with their id trailers) and its fingerprint, which every shard of one
// sharded index shares.
hashindex::design_parts parts_of(open_index& ix) {
  hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
  hashindex::design_parts p;
  for (long i = 0; i < h->get_ref_objs_count(); i++) {
    hash_object* r = h->get_ref_object((int)i);
    p.refs.emplace_back((const char*)r->get_data(), (size_t)r->get_data_len());
  }
  for (long l = 0; l < h->get_levels_count(); l++) {
    hash_split_function* f = h->get_split_function(l);
    std::vector<hashindex::ball_record> level;
    for (long k = 0; f != nullptr && k < f->get_functions_count(); k++)
      level.push_back({(long)f->get_function(k)->get_point1_idx(),
                       f->get_function(k)->get_dm()});
    p.levels.push_back(level);
  }
  return p;
}

uint64_t design_fingerprint(open_index& ix) {
  hashindex::design_parts p = parts_of(ix);
  packer t;
  t.f32(ix.conf.rho);
  t.f32(ix.conf.eps);
  t.u64(p.refs.size());
  for (const std::string& r : p.refs) t.str(r);
  t.u64(p.levels.size());
  for (const auto& level : p.levels) {
    t.u64(level.size());
    for (const hashindex::ball_record& b : level) {
      t.u64((uint64_t)b.refobj);
      t.f32(b.dm);
    }
  }
  return XXH3_64bits(t.text().data(), t.text().size());
}

std::string pack_design(const hashindex::given_design& g) {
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

// ------------------------------------------------------------ spools

// A temporary file of objects, each as a 32-bit length and its bytes.
class spool {
 public:
  spool() : f_(tmpfile()) {
    if (f_ == nullptr)
      throw failure(kExitData, std::string("cannot create a temporary file (") +
                                   strerror(errno) + ")");
  }
  ~spool() { fclose(f_); }
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;

  void add(const void* data, uint32_t len) {
    if (fwrite(&len, sizeof len, 1, f_) != 1 || fwrite(data, 1, len, f_) != len)
      throw failure(kExitData, std::string("cannot write a temporary file (") +
                                   strerror(errno) + ")");
    count_++;
  }
  long count() const { return count_; }
  // Reading back, in order: rewind(), then next() for each object.
  void rewind() {
    if (fflush(f_) != 0 || fseek(f_, 0, SEEK_SET) != 0)
      throw failure(kExitData, "cannot read back a temporary file");
  }
  void next(std::string& obj) {
    uint32_t len;
    if (fread(&len, sizeof len, 1, f_) != 1) throw short_file();
    obj.resize(len);
    if (fread(obj.data(), 1, len, f_) != len) throw short_file();
  }
  void each(const std::function<void(const void*, long)>& fn) {
    rewind();
    std::string buf;
    for (long i = 0; i < count_; i++) {
      next(buf);
      fn(buf.data(), (long)buf.size());
    }
  }

 private:
  static failure short_file() {
    return failure(kExitData, "a temporary file was cut short");
  }
  FILE* f_;
  long count_ = 0;
};

// ------------------------------------------------------------ shards

// The shards of a sharded index as this rank serves them.
struct shard_set {
  std::string index;
  manifest m;
  std::vector<int> owner;  // the rank serving each shard
  // Open shards by number: those this rank serves, and those fetched for
  // a join.
  std::vector<std::unique_ptr<open_index>> open;
  std::vector<long> mine;
  // The shards' settings as far as the hooks go (one type, with ids).
  hashindex::settings conf;
  // What each rank's host holds of each shard (holding()).
  std::vector<std::string> held;
};

// What a rank's host holds of shard `e`: '0' nothing, '1' the shard as
// committed, '2' another one under its name.
char holding(const std::string& index, const shard_entry& e) {
  std::string conf = hashindex::conf_path(shard_path(index, e.name));
  if (access(conf.c_str(), F_OK) != 0) return '0';
  uint64_t h = 0;
  return file_hash(conf, h) && h == e.settings_hash ? '1' : '2';
}

// Opens shard `s` at `path` and checks it against the manifest.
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
  long n = hashindex::structure_objects(*ix);
  if (n != e.objects)
    throw failure(kExitData, path + ": holds " + std::to_string(n) +
                                 " objects, the manifest says " +
                                 std::to_string(e.objects));
  return ix;
}

// Reads INDEX.manifest on rank 0 and hands it to every rank.
int share_manifest(const world& w, const std::string& index, manifest& m) {
  std::string text;
  int st =
      root_step(w, [&] { text = manifest_text(m = read_manifest(index)); });
  if (st != kExitOk) return st;
  w.broadcast(text);
  if (w.rank() != 0) m = parse_manifest(text, manifest_path(index));
  return kExitOk;
}

// Reads the manifest on rank 0, hands it to every rank, decides who serves
// which shard and opens them. More ranks than shards are refused: a rank
// would have nothing to search.
int open_shards(const world& w, const std::string& index, shard_set& ss) {
  ss.index = index;
  int st = share_manifest(w, index, ss.m);
  if (st != kExitOk) return st;
  const long shards = (long)ss.m.shards.size();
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
    for (const shard_entry& e : ss.m.shards) mine += holding(index, e);
  });
  if (st != kExitOk) return st;
  ss.held = w.all_gather(mine);
  const std::vector<std::string>& held = ss.held;
  std::vector<long> load((size_t)w.size(), 0);
  ss.owner.assign((size_t)shards, -1);
  std::string missing;
  for (long s = 0; s < shards; s++) {
    int pick = (int)(s % w.size());
    if (held[(size_t)pick][(size_t)s] != '1') {
      pick = -1;
      for (int r = 0; r < w.size(); r++)
        if (held[(size_t)r][(size_t)s] == '1' &&
            (pick < 0 || load[(size_t)r] < load[(size_t)pick]))
          pick = r;
    }
    if (pick < 0) {
      bool other = false;
      for (int r = 0; r < w.size(); r++)
        other = other || held[(size_t)r][(size_t)s] == '2';
      std::string p = shard_path(index, ss.m.shards[(size_t)s].name);
      missing = other ? p + ": changed or replaced since the sharded index "
                            "was built (its settings are not the ones the "
                            "manifest names)"
                      : p + ": missing on every rank's host";
      break;
    }
    ss.owner[(size_t)s] = pick;
    load[(size_t)pick]++;
  }
  st = root_step(w, [&] {
    if (!missing.empty()) throw failure(kExitData, missing);
  });
  if (st != kExitOk) return st;

  ss.open.resize((size_t)shards);
  return step(w, [&] {
    for (long s = 0; s < shards; s++) {
      if (ss.owner[(size_t)s] != w.rank()) continue;
      ss.open[(size_t)s] =
          open_shard(ss.m, s, shard_path(index, ss.m.shards[(size_t)s].name));
      ss.mine.push_back(s);
    }
  });
}

// ------------------------------------------------------------ queries

// Rank 0 reads every query before the first is searched, so that a bad one
// fails the run before any answer is printed.
struct query_spool {
  std::unique_ptr<spool> file;
  long count = 0;
};

// The rounds of a batch of queries: `search` answers one round's queries
// (bare, as read) on this rank's shards; rank 0 merges every rank's
// answers with `merge` and prints them.
int run_queries(
    const world& w, shard_set& ss, const std::string& queries,
    const std::string& format, bool show_ids, bool stats, figures& fig,
    const std::function<void(const std::vector<std::string>&,
                             std::vector<std::vector<answer>>&)>& search,
    const std::function<void(std::vector<answer>&)>& merge) {
  query_spool qs;
  std::string count;
  int st = root_step(w, [&] {
    const data_type* type = find_data_type(ss.m.type.c_str());
    install_data_type(*type);
    auto q = hashindex::open_objects(queries, format, *type, ss.m.dims,
                                     hashindex::object_role::queries);
    qs.file = std::make_unique<spool>();
    while (q->next()) qs.file->add(q->data(), (uint32_t)q->len());
    qs.count = qs.file->count();
    count = std::to_string(qs.count);
  });
  if (st != kExitOk) return st;
  w.broadcast(count);
  const long total = std::stol(count);
  hashindex::install_type(ss.conf);  // the reading installed the bare type
  // Rank 0 hands the queries out from its spool, a round at a time.
  if (w.rank() == 0) qs.file->rewind();
  for (long first = 0; first < total; first += kRound) {
    long n = std::min(kRound, total - first);
    std::string round;
    st = root_step(w, [&] {
      packer p;
      std::string q;
      for (long i = 0; i < n; i++) {
        qs.file->next(q);
        p.str(q);
      }
      round = std::move(p.text());
    });
    if (st != kExitOk) return st;
    w.broadcast(round);
    std::vector<std::string> bare;
    unpacker u(round);
    for (long i = 0; i < n; i++) bare.push_back(u.str());
    std::vector<std::vector<answer>> found((size_t)n);
    st = step(w, [&] { fig.timed([&] { search(bare, found); }); });
    if (st != kExitOk) return st;
    // Every rank's answers to rank 0.
    packer mine;
    for (const auto& a : found) {
      mine.u64(a.size());
      for (const answer& x : a) {
        mine.f32(x.dist);
        mine.str(x.bytes);
      }
    }
    if (w.rank() != 0) {
      w.send(0, mine.text());
      continue;
    }
    std::vector<std::vector<answer>> all = std::move(found);
    for (int r = 1; r < w.size(); r++) {
      std::string got = w.recv(r);
      unpacker g(got);
      for (long i = 0; i < n; i++)
        for (uint64_t k = g.u64(); k > 0; k--) {
          float d = g.f32();
          all[(size_t)i].push_back({d, g.str()});
        }
    }
    for (long i = 0; i < n; i++) {
      merge(all[(size_t)i]);
      hashindex::print_answers(stdout, first + i, all[(size_t)i], ss.conf.ids,
                               show_ids);
    }
  }
  if (stats) {
    add_search_figures(fig, ss.open);
    fig.report(w, (long)ss.m.shards.size(), total, "query", "queries");
  }
  return kExitOk;
}

// The query as the shards compare it (with the id trailer of none).
std::string stored_query(const std::string& bare) {
  return hashindex::with_id(bare.data(), (long)bare.size(), hashindex::kNoId);
}

void require_sound(open_index& ix, const std::string& path, rc_t rc,
                   const std::string& what) {
  hashindex::require_sound(path, ix, rc, what);
}

}  // namespace

// ------------------------------------------------------------ build

int build(const world& w, const hashindex::build_options& given, long shards) {
  const long P = shards > 0 ? shards : w.size();
  int st = root_step(w, [&] {
    if (P < w.size())
      throw failure(kExitUsage, "--shards " + std::to_string(P) +
                                    " is fewer than the " +
                                    std::to_string(w.size()) +
                                    " ranks; every rank builds a shard");
    if (given.sequential)
      throw failure(kExitUsage,
                    "a sharded index is a multilevel one; build a "
                    "sequential structure with hashindex");
  });
  if (st != kExitOk) return st;

  // Rank 0: the checks, the data's vector length and the design.
  // When each phase ended, on rank 0 (for --stats): every phase ends in
  // an agreement of all ranks.
  std::vector<double> marks = {now()};
  hashindex::build_options o = given;
  std::string head;  // type, dims, design files, and the design
  hashindex::data_input input;
  const data_type* type = nullptr;
  st = root_step(w, [&] {
    o = hashindex::with_file_dims(given);
    type = hashindex::type_of(o);
    if (o.index.empty() || o.index.back() == '/')
      throw failure(kExitUsage, "expected a name for the index, found \"" +
                                    o.index + "\" (a directory)");
    if (access(manifest_path(o.index).c_str(), F_OK) == 0)
      throw failure(kExitData, o.index +
                                   ": a sharded index of that name exists "
                                   "already; remove it (hashindex-mpi "
                                   "remove) or choose another name");
    for (long s = 0; s < P; s++) {
      std::string p = shard_path(o.index, shard_name(o.index, s));
      if (hashindex::index_exists(p))
        throw failure(kExitData, p + ": an index of that name exists already");
    }
    // The data is read three times (the design, the keys, the objects
    // sent out): standard input goes to a file first.
    input = hashindex::file_input(o, *type, type->is_vector ? o.dims : 0, true);
    std::string files;
    hashindex::given_design g;
    if (o.automatic) {
      hashindex::build_options d = o;
      d.data = input.path;
      hashindex::design(d);
      d.automatic = false;
      d.design = o.index;
      g = hashindex::read_given_design(d, *type);
      std::string dir;
      hashindex::split_name(o.index, dir, files);
    } else {
      g = hashindex::read_given_design(o, *type);
    }
    packer p;
    p.str(type->name);
    p.u64((uint64_t)(type->is_vector ? o.dims : 0));
    p.str(files);
    p.str(pack_design(g));
    head = std::move(p.text());
  });
  if (st != kExitOk) return st;
  marks.push_back(now());
  w.broadcast(head);
  unpacker hu(head);
  o.type = hu.str();
  o.dims = (long)hu.u64();
  std::string design_files = hu.str();
  hashindex::given_design g = unpack_design(hu.str());
  type = find_data_type(o.type.c_str());
  const long dims = type->is_vector ? o.dims : 0;

  // Whatever this run wrote is removed when it fails.
  std::vector<std::string> built;
  auto undo = [&] {
    quiet_stdout quiet;
    for (const std::string& p : built)
      if (hashindex::index_exists(p)) hashindex::remove_index(p);
    if (w.rank() == 0 && !design_files.empty())
      hashindex::remove_design_files(o.index, true);
  };

  // Rank 0: the keys, and the cut of the data into shards.
  shard_cut cut;
  long total = 0;
  std::string plan;
  st = root_step(w, [&] {
    install_data_type(*type);
    key_plan keys(g.parts);
    std::vector<uint64_t> all;
    input.pass(
        [&](const void* d, long len) { all.push_back(keys.key_of(d, len)); });
    cut = cut_into_shards(all, P);
    total = (long)all.size();
    packer p;
    p.u64((uint64_t)total);
    p.u64((uint64_t)keys.bits());
    for (long s = 0; s < P; s++) {
      p.u64(cut.starts[(size_t)s].key);
      p.u64((uint64_t)cut.starts[(size_t)s].skip);
      p.u64((uint64_t)cut.sizes[(size_t)s]);
    }
    plan = std::move(p.text());
  });
  if (st != kExitOk) {
    undo();
    return st;
  }
  marks.push_back(now());
  w.broadcast(plan);
  unpacker pu(plan);
  total = (long)pu.u64();
  int key_bits = (int)pu.u64();
  std::vector<shard_start> starts((size_t)P);
  std::vector<long> sizes((size_t)P);
  for (long s = 0; s < P; s++) {
    starts[(size_t)s].key = pu.u64();
    starts[(size_t)s].skip = (long)pu.u64();
    sizes[(size_t)s] = (long)pu.u64();
  }

  // The objects go to the ranks that build their shards (shard s: rank s
  // mod R), each with its id, its place in the data.
  std::vector<std::unique_ptr<spool>> spools((size_t)P);
  st = step(w, [&] {
    for (long s = w.rank(); s < P; s += w.size()) {
      std::string p = shard_path(o.index, shard_name(o.index, s));
      if (hashindex::index_exists(p))
        throw failure(kExitData, p + ": an index of that name exists already");
      spools[(size_t)s] = std::make_unique<spool>();
    }
  });
  if (st != kExitOk) {
    undo();
    return st;
  }
  st = step(w, [&] {
    std::string fault;
    if (w.rank() == 0) {
      std::vector<std::string> out((size_t)w.size());
      long i = 0;
      try {
        input.pass([&](const void* d, long len) {
          long s = (long)cut.shard[(size_t)i];
          std::string obj = hashindex::with_id(d, len, i++);
          int to = (int)(s % w.size());
          if (to == 0) {
            spools[(size_t)s]->add(obj.data(), (uint32_t)obj.size());
            return;
          }
          std::string& b = out[(size_t)to];
          uint32_t head2[2] = {(uint32_t)s, (uint32_t)obj.size()};
          b.append((const char*)head2, sizeof head2);
          b += obj;
          if (b.size() >= kMessage) {
            w.send(to, b);
            b.clear();
          }
        });
        if (i != total)
          throw failure(kExitData, o.data + ": changed while it was read");
      } catch (const std::exception& f) {
        fault = f.what();
      }
      // The last message, then an empty one: the end, even after a fault.
      for (int r = 1; r < w.size(); r++) {
        if (!out[(size_t)r].empty()) w.send(r, out[(size_t)r]);
        w.send(r, std::string());
      }
    } else {
      for (;;) {
        std::string b = w.recv(0);
        if (b.empty()) break;
        for (size_t at = 0; at + 8 <= b.size();) {
          uint32_t head2[2];
          memcpy(head2, b.data() + at, sizeof head2);
          at += sizeof head2;
          // A rank that cannot write keeps receiving, so that rank 0 is
          // not left waiting, and fails afterwards.
          if (fault.empty()) try {
              spools[head2[0]]->add(b.data() + at, head2[1]);
            } catch (const std::exception& f) {
              fault = f.what();
            }
          at += head2[1];
        }
      }
    }
    if (!fault.empty()) throw failure(kExitData, fault);
  });
  if (st != kExitOk) {
    undo();
    return st;
  }

  marks.push_back(now());
  // Every rank builds its shards, of the one design, and reports them.
  packer report;
  st = step(w, [&] {
    for (long s = w.rank(); s < P; s += w.size()) {
      hashindex::build_options so = o;
      so.index = shard_path(o.index, shard_name(o.index, s));
      so.automatic = false;
      so.design.clear();
      so.ref.clear();
      so.cfg.clear();
      so.functions.clear();
      so.rho = g.rho;
      so.eps = g.eps;
      so.quiet = true;
      so.warn = s == 0;  // the shards share the design: one warning
      so.plot.clear();
      so.stats = false;
      so.format = "text";
      so.data = "the objects of shard " + std::to_string(s);
      spool* from = spools[(size_t)s].get();
      auto open_input = [&]() {
        hashindex::data_input in;
        in.name = so.data;
        in.pass = [from](const std::function<void(const void*, long)>& each) {
          from->each(each);
        };
        in.with_ids = true;
        in.next_id = total;
        return in;
      };
      built.push_back(so.index);
      {
        quiet_stdout quiet;  // the library's progress
        hashindex::build_from(so, open_input, &g.parts);
      }
      spools[(size_t)s].reset();
      std::unique_ptr<open_index> ix = hashindex::open_existing(so.index);
      hashindex::install_type(ix->conf);
      uint64_t conf_hash = 0;
      if (!file_hash(hashindex::conf_path(so.index), conf_hash))
        throw hashindex::unreadable(hashindex::conf_path(so.index));
      report.u64((uint64_t)s);
      report.u64(design_fingerprint(*ix));
      report.u64(conf_hash);
      report.u64((uint64_t)hashindex::structure_objects(*ix));
    }
  });
  if (st != kExitOk) {
    undo();
    return st;
  }

  marks.push_back(now());
  // Rank 0 checks the shards against the plan and commits the manifest.
  std::vector<std::string> reports((size_t)w.size());
  if (w.rank() != 0)
    w.send(0, report.text());
  else {
    reports[0] = report.text();
    for (int r = 1; r < w.size(); r++) reports[(size_t)r] = w.recv(r);
  }
  st = root_step(w, [&] {
    manifest m;
    m.type = o.type;
    m.dims = dims;
    m.objects = total;
    m.key_bits = key_bits;
    m.design_files = design_files;
    m.shards.resize((size_t)P);
    std::vector<bool> seen((size_t)P, false);
    bool any = false;
    for (const std::string& rep : reports) {
      unpacker u(rep);
      while (!u.done()) {
        long s = (long)u.u64();
        uint64_t design = u.u64();
        shard_entry& e = m.shards[(size_t)s];
        e.name = shard_name(o.index, s);
        e.settings_hash = u.u64();
        e.objects = (long)u.u64();
        e.start = starts[(size_t)s];
        if (seen[(size_t)s] || (any && design != m.design) ||
            e.objects != sizes[(size_t)s])
          throw failure(kExitData, e.name +
                                       ": was not built as planned (its "
                                       "objects or design differ)");
        m.design = design;
        seen[(size_t)s] = any = true;
      }
    }
    for (long s = 0; s < P; s++)
      if (!seen[(size_t)s])
        throw failure(kExitData,
                      "shard " + std::to_string(s) + " was not built");
    write_manifest(o.index, m);
    long least = *std::min_element(sizes.begin(), sizes.end());
    long most = *std::max_element(sizes.begin(), sizes.end());
    fprintf(stderr,
            "hashindex-mpi: %s: %ld objects in %ld shard%s of %ld to %ld "
            "objects, built by %d rank%s\n",
            o.index.c_str(), total, P, P == 1 ? "" : "s", least, most, w.size(),
            w.size() == 1 ? "" : "s");
    if (given.stats)
      fprintf(stderr,
              "hashindex-mpi: the design %.3f s, the keys and the cut %.3f "
              "s, sending the objects %.3f s, building the shards %.3f s, "
              "the manifest %.3f s\n",
              marks[1] - marks[0], marks[2] - marks[1], marks[3] - marks[2],
              marks[4] - marks[3], now() - marks[4]);
  });
  if (st != kExitOk) undo();
  return st;
}

// ------------------------------------------------------------ queries

int range(const world& w, const hashindex::range_options& o) {
  figures fig;
  shard_set ss;
  int st = root_step(w, [&] {
    if (!(o.radius >= 0))
      throw failure(kExitUsage, "--radius must be 0 or more");
    if (o.method != "exact")
      throw failure(kExitUsage, "a sharded index answers --method exact only");
  });
  if (st != kExitOk) return st;
  if ((st = open_shards(w, o.index, ss)) != kExitOk) return st;
  fig.opened = now();
  return run_queries(
      w, ss, o.queries, o.format, o.ids, o.stats, fig,
      [&](const std::vector<std::string>& bare,
          std::vector<std::vector<answer>>& found) {
        for (size_t i = 0; i < bare.size(); i++) {
          std::string q = stored_query(bare[i]);
          for (long s : ss.mine) {
            open_index& ix = *ss.open[(size_t)s];
            rc_t rc = hashindex::range_search(
                ix, q.data(), (long)q.size(), o.radius,
                hashindex::range_method::exact, found[i]);
            require_sound(ix, shard_path(ss.index, ss.m.shards[(size_t)s].name),
                          rc, "a query");
          }
        }
      },
      [](std::vector<answer>&) {});
}

int knn(const world& w, const hashindex::knn_options& o) {
  figures fig;
  shard_set ss;
  int st = root_step(w, [&] {
    if (o.k < 1)
      throw failure(kExitUsage,
                    "-k must be 1 or more, found " + std::to_string(o.k));
  });
  if (st != kExitOk) return st;
  if ((st = open_shards(w, o.index, ss)) != kExitOk) return st;
  fig.opened = now();
  // Each rank reads the queries' keys off its own shards' design.
  std::unique_ptr<key_plan> keys;  // none on a rank that serves no shard
  if (!ss.mine.empty())
    keys = std::make_unique<key_plan>(parts_of(*ss.open[(size_t)ss.mine[0]]));
  const std::vector<shard_start> starts = ss.m.starts();
  auto search = [&](const std::vector<std::string>& bare,
                    std::vector<std::vector<answer>>& found) {
    const size_t n = bare.size();
    std::vector<std::string> q(n);
    std::vector<long> home(n, -1);
    std::vector<float> bound(n, FLT_MAX);
    for (size_t i = 0; i < n && keys != nullptr; i++) {
      q[i] = stored_query(bare[i]);
      home[i] =
          home_shard(starts, keys->key_of(q[i].data(), (long)q[i].size()));
    }
    auto one = [&](size_t i, long s, T_DISTANCE b) {
      open_index& ix = *ss.open[(size_t)s];
      std::vector<answer> got;
      rc_t rc = hashindex::knn_search(ix, q[i].data(), (long)q[i].size(), o.k,
                                      got, b);
      require_sound(ix, shard_path(ss.index, ss.m.shards[(size_t)s].name), rc,
                    "a query");
      for (answer& a : got) found[i].push_back(std::move(a));
    };
    // First each query's home shard, whose k-th distance bounds the rest.
    std::string fault;
    try {
      for (size_t i = 0; i < n; i++)
        if (home[i] >= 0 && ss.owner[(size_t)home[i]] == w.rank()) {
          one(i, home[i], MAXIMUM_DISTANCE);
          if ((long)found[i].size() >= o.k) bound[i] = found[i].back().dist;
        }
    } catch (const std::exception& f) {
      fault = f.what();
    }
    // The bounds are shared even after a fault, so that every rank reaches
    // the same collective calls; the fault then ends the step.
    w.min_all(bound);
    if (!fault.empty()) throw failure(kExitData, fault);
    for (size_t i = 0; i < n; i++)
      for (long s : ss.mine)
        if (s != home[i]) one(i, s, bound[i]);
  };
  return run_queries(w, ss, o.queries, o.format, o.ids, o.stats, fig, search,
                     [&](std::vector<answer>& all) {
                       hashindex::order_answers(all, ss.conf.ids);
                       if ((long)all.size() > o.k) all.resize((size_t)o.k);
                     });
}

// ------------------------------------------------------------ join

namespace {

// A join task: the window join of one shard (a == b) or the join of two.
struct task {
  long a, b;
};

// The sort keys of every bucket of a shard (each level's buckets, then the
// exclusion bucket), ascending: the joins slide their windows over them,
// so the keys tell what a join of the shard will examine before it runs.
std::vector<std::vector<float>> bucket_keys(open_index& ix) {
  hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
  std::vector<std::vector<float>> keys;
  auto add = [&](hash_bucket* b) {
    keys.emplace_back();
    if (b == nullptr) return;
    long sort = b->get_sort_obj_id();
    for (auto* k = b->first_block(); k != nullptr; k = k->m_next)
      for (auto* o = k->m_entry.pointer_to_first(); o != nullptr; o = o->m_next)
        keys.back().push_back(o->m_entry.precomp_dists[sort]);
    std::sort(keys.back().begin(), keys.back().end());
  };
  for (long l = 0; l < h->get_levels_count(); l++)
    for (unsigned j = 0; j < h->get_buckets_count(l); j++)
      add(h->get_bucket(l, (long)j));
  add(h->get_excl_bucket());
  return keys;
}

// The pairs of keys at most `mu` apart: within `a` (b null), or one of
// `a` and one of `b`.
double window_pairs(const std::vector<float>& a, const std::vector<float>* b,
                    float mu) {
  double pairs = 0;
  if (b == nullptr) {
    for (size_t i = 0, lo = 0; i < a.size(); i++) {
      while (a[i] - a[lo] > mu) lo++;
      pairs += (double)(i - lo);
    }
    return pairs;
  }
  size_t lo = 0, hi = 0;
  for (float x : a) {
    while (lo < b->size() && (*b)[lo] < x - mu) lo++;
    if (hi < lo) hi = lo;
    while (hi < b->size() && (*b)[hi] <= x + mu) hi++;
    pairs += (double)(hi - lo);
  }
  return pairs;
}

// The estimated work of a join, in pairs examined in the windows, plus a
// walk over the objects of both shards that costs (measured on 20-d
// vectors) about as much as 40 pairs per object.
double join_cost(const std::vector<std::vector<float>>& a,
                 const std::vector<std::vector<float>>& b, bool self,
                 float mu) {
  double c = 0, n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    n += (double)a[i].size() + (self ? 0 : (double)b[i].size());
    if (a[i].empty() || b[i].empty()) continue;
    c += window_pairs(a[i], self ? nullptr : &b[i], mu);
  }
  return c + 40.0 * n;
}

// The tasks of each rank: the window join of each shard by its rank, and
// each pair of shards, the costliest pairs first, by the rank with the
// least work so far among those whose hosts hold both shards (on one
// machine, any rank), or else among the two shards' ranks (one of which
// then has the other shard sent over): the longest-task-first rule.
std::vector<std::vector<task>> plan_joins(
    const std::vector<int>& owner, const std::vector<std::string>& held,
    const std::vector<std::vector<std::vector<float>>>& keys, int ranks,
    float mu) {
  const long P = (long)owner.size();
  std::vector<std::vector<task>> tasks((size_t)ranks);
  std::vector<double> load((size_t)ranks, 0);
  for (long a = 0; a < P; a++) {
    tasks[(size_t)owner[(size_t)a]].push_back({a, a});
    load[(size_t)owner[(size_t)a]] +=
        join_cost(keys[(size_t)a], keys[(size_t)a], true, mu);
  }
  std::vector<std::pair<double, task>> pairs;
  for (long a = 0; a < P; a++)
    for (long b = a + 1; b < P; b++)
      pairs.push_back(
          {join_cost(keys[(size_t)a], keys[(size_t)b], false, mu), task{a, b}});
  std::stable_sort(
      pairs.begin(), pairs.end(),
      [](const auto& x, const auto& y) { return x.first > y.first; });
  // A rank that joins a shard it does not serve opens it first, which
  // costs about as much as 40 pairs per object (reading and checking the
  // shard's files).
  std::vector<std::set<long>> open((size_t)ranks);
  for (long s = 0; s < P; s++) open[(size_t)owner[(size_t)s]].insert(s);
  auto objects = [&](size_t s) {
    double n = 0;
    for (const auto& b : keys[s]) n += (double)b.size();
    return n;
  };
  auto opening = [&](int r, size_t s) {
    return open[(size_t)r].count((long)s) ? 0.0 : 40.0 * objects(s);
  };
  for (const auto& p : pairs) {
    const size_t a = (size_t)p.second.a, b = (size_t)p.second.b;
    int r = -1;
    double best = 0;
    auto consider = [&](int c) {
      double end = load[(size_t)c] + opening(c, a) + opening(c, b);
      if (r < 0 || end < best) {
        r = c;
        best = end;
      }
    };
    for (int c = 0; c < ranks; c++)
      if (held[(size_t)c][a] == '1' && held[(size_t)c][b] == '1') consider(c);
    if (r < 0) {
      consider(owner[a]);
      consider(owner[b]);
    }
    tasks[(size_t)r].push_back(p.second);
    load[(size_t)r] = best + p.first;
    open[(size_t)r].insert((long)a);
    open[(size_t)r].insert((long)b);
  }
  return tasks;
}

// Sends the files of the shard at `path` to rank `to`.
void send_shard(const world& w, int to, const std::string& path) {
  std::vector<std::string> files;
  try {
    hashindex::settings s = hashindex::read_settings(path);
    files = {hashindex::conf_path(path), hashindex::db_path(path, s.generation),
             hashindex::idx_path(path, s.generation),
             hashindex::sum_path(path, s.generation)};
    if (s.journaled) files.push_back(hashindex::jnl_path(path, s.generation));
  } catch (const failure&) {
    w.send(to, "0");  // the receiver waits for a count in any case
    throw;
  }
  w.send(to, std::to_string(files.size()));
  for (const std::string& f : files) {
    std::string dir, base;
    hashindex::split_name(f, dir, base);
    w.send(to, base);
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> piece(kFilePiece);
    bool ok = fd >= 0;
    while (ok) {
      ssize_t got = read(fd, piece.data(), piece.size());
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      w.send(to, piece.data(), (uint64_t)got);
    }
    if (fd >= 0) close(fd);
    w.send(to, std::string());  // the end of the file
    if (!ok) throw hashindex::unreadable(f);
  }
}

// Receives a shard's files from rank `from` into the folder `dir`.
void recv_shard(const world& w, int from, const std::string& dir,
                std::vector<std::string>& written) {
  long files = std::stol(w.recv(from));
  std::string fault, piece;
  for (long i = 0; i < files; i++) {
    std::string base = w.recv(from);
    std::string path = dir + "/" + base;
    int fd =
        base.find('/') == std::string::npos
            ? open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
            : -1;
    if (fd >= 0) written.push_back(path);
    if (fd < 0 && fault.empty())
      fault = path + ": cannot be created (" + strerror(errno) + ")";
    for (;;) {
      w.recv(from, piece);
      if (piece.empty()) break;
      if (fd >= 0 && fault.empty() &&
          write(fd, piece.data(), piece.size()) != (ssize_t)piece.size())
        fault = path + ": cannot be written (" + strerror(errno) + ")";
    }
    if (fd >= 0) close(fd);
  }
  if (!fault.empty()) throw failure(kExitData, fault);
}

// A folder of this run's own (made by mkdtemp) for the shards sent to this
// rank, removed with all it holds, the shards' lock files included.
struct fetch_folder {
  std::string path;
  std::vector<std::string> files;
  ~fetch_folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Copies a file's bytes to standard output (rank 0) or sends them to rank
// 0 in pieces, ended by an empty one.
void copy_out(FILE* f, const world& w, bool to_stdout) {
  fflush(f);
  fseek(f, 0, SEEK_SET);
  std::vector<char> piece(kFilePiece);
  size_t got;
  while ((got = fread(piece.data(), 1, piece.size(), f)) > 0) {
    if (to_stdout)
      fwrite(piece.data(), 1, got, stdout);
    else
      w.send(0, piece.data(), got);
  }
  if (!to_stdout) w.send(0, std::string());
}

}  // namespace

int join(const world& w, const hashindex::join_options& o) {
  figures fig;
  fetch_folder fetched;  // outlives the shards opened from it
  shard_set ss;
  int st = root_step(w, [&] {
    if (!(o.mu >= 0)) throw failure(kExitUsage, "--mu must be 0 or more");
    if (!o.with.empty())
      throw failure(kExitUsage,
                    "hashindex-mpi joins a sharded index with itself; "
                    "--with is hashindex's");
    if (o.method != "window")
      throw failure(kExitUsage,
                    "a sharded index is joined by the window method only");
  });
  if (st != kExitOk) return st;
  if ((st = open_shards(w, o.index, ss)) != kExitOk) return st;
  const long P = (long)ss.m.shards.size();
  fig.opened = now();
  // Every rank checks the join against its shards' design (one for all).
  st = step(w, [&] {
    for (long s : ss.mine) {
      hashindex::join_options c = o;
      c.index = shard_path(ss.index, ss.m.shards[(size_t)s].name);
      hashindex::check_join(c, *ss.open[(size_t)s], nullptr);
    }
  });
  if (st != kExitOk) return st;

  // The tasks of each rank, planned alike on every rank from the sort keys
  // of every shard's buckets, and the shards each rank lacks for them.
  packer mine;
  for (long s : ss.mine) {
    mine.u64((uint64_t)s);
    std::vector<std::vector<float>> k = bucket_keys(*ss.open[(size_t)s]);
    mine.u64(k.size());
    for (const auto& b : k) mine.bytes(b.data(), b.size() * sizeof(float));
  }
  std::vector<std::vector<std::vector<float>>> keys((size_t)P);
  for (const std::string& got : w.all_gather(mine.text())) {
    unpacker u(got);
    while (!u.done()) {
      long s = (long)u.u64();
      for (uint64_t n = u.u64(); n > 0; n--) {
        std::string b = u.str();
        keys[(size_t)s].emplace_back(b.size() / sizeof(float));
        memcpy(keys[(size_t)s].back().data(), b.data(), b.size());
      }
    }
  }
  std::vector<std::vector<task>> tasks =
      plan_joins(ss.owner, ss.held, keys, w.size(), o.mu);
  // (rank that lacks it, shard), in one order on every rank.
  std::vector<std::pair<int, long>> sends;
  for (int r = 0; r < w.size(); r++) {
    std::set<long> need;
    for (const task& t : tasks[(size_t)r]) {
      if (ss.owner[(size_t)t.a] != r) need.insert(t.a);
      if (ss.owner[(size_t)t.b] != r) need.insert(t.b);
    }
    for (long s : need) sends.push_back({r, s});
  }
  // A shard this rank's host holds need not be sent: the ranks say which
  // of those they need they can open where they are.
  std::string local;
  st = step(w, [&] {
    for (const auto& n : sends)
      if (n.first == w.rank()) {
        const shard_entry& e = ss.m.shards[(size_t)n.second];
        bool here = holding(ss.index, e) == '1';
        if (here)
          ss.open[(size_t)n.second] =
              open_shard(ss.m, n.second, shard_path(ss.index, e.name));
        local += here ? '1' : '0';
      }
  });
  if (st != kExitOk) return st;
  std::vector<std::string> locals = w.all_gather(local);
  st = step(w, [&] {
    std::vector<size_t> at((size_t)w.size(), 0);
    std::string fault;
    for (const auto& n : sends) {
      int r = n.first;
      long s = n.second;
      if (locals[(size_t)r][at[(size_t)r]++] == '1') continue;
      int from = ss.owner[(size_t)s];
      const shard_entry& e = ss.m.shards[(size_t)s];
      if (w.rank() == from) {
        try {
          send_shard(w, r, shard_path(ss.index, e.name));
        } catch (const std::exception& f) {
          if (fault.empty()) fault = f.what();
        }
      } else if (w.rank() == r) {
        try {
          if (fetched.path.empty()) {
            std::string dir, base;
            hashindex::split_name(ss.index, dir, base);
            std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/." +
                               base + ".fetch-XXXXXX";
            std::vector<char> name(tmpl.begin(), tmpl.end());
            name.push_back('\0');
            if (mkdtemp(name.data()) == nullptr)
              throw failure(kExitData, tmpl + ": cannot be created (" +
                                           std::string(strerror(errno)) + ")");
            fetched.path = name.data();
          }
          recv_shard(w, from, fetched.path, fetched.files);
          ss.open[(size_t)s] = open_shard(ss.m, s, fetched.path + "/" + e.name);
        } catch (const std::exception& f) {
          if (fault.empty()) fault = f.what();
        }
      }
    }
    if (!fault.empty()) throw failure(kExitData, fault);
  });
  if (st != kExitOk) return st;

  // The joins, each rank's pairs into a file of its own.
  std::unique_ptr<FILE, int (*)(FILE*)> pairs(tmpfile(), fclose);
  st = step(w, [&] {
    if (pairs == nullptr)
      throw failure(kExitData, std::string("cannot create a temporary file (") +
                                   strerror(errno) + ")");
    FILE* out = pairs.get();
    auto sink = [&](const void* d1, long l1, const void* d2, long l2) {
      hashindex::print_pair(out, d1, l1, d2, l2, o.ids, o.distances);
    };
    quiet_stdout quiet;  // the library's progress
    for (const task& t : tasks[(size_t)w.rank()])
      fig.timed([&] {
        open_index& a = *ss.open[(size_t)t.a];
        hashindex::install_type(a.conf);
        std::string name = shard_path(ss.index, ss.m.shards[(size_t)t.a].name);
        rc_t rc;
        if (t.a == t.b) {
          orvix = a.structure.get();
          rc = hashindex::self_join(a, o.mu, true, sink);
        } else {
          rc = hashindex::two_index_join(a, *ss.open[(size_t)t.b], o.mu, sink);
          hashindex::require_sound(
              shard_path(ss.index, ss.m.shards[(size_t)t.b].name),
              *ss.open[(size_t)t.b], 0, "the join");
        }
        hashindex::require_sound(name, a, rc, "the join");
        long long all, window, pivot, anchor, read;
        long windows;
        static_cast<hash_hash*>(a.structure.get())
            ->get_simjoin_stats(all, window, pivot, anchor, read, windows);
        fig.distances += anchor;
        fig.pages += read;
      });
    if (fflush(out) != 0 || ferror(out))
      throw failure(kExitData, std::string("cannot write a temporary file (") +
                                   strerror(errno) + ")");
  });
  if (st != kExitOk) return st;

  // Every rank's pairs, printed by rank 0 in rank order.
  if (w.rank() == 0) {
    copy_out(pairs.get(), w, true);
    std::string piece;
    for (int r = 1; r < w.size(); r++)
      for (;;) {
        w.recv(r, piece);
        if (piece.empty()) break;
        fwrite(piece.data(), 1, piece.size(), stdout);
      }
  } else {
    copy_out(pairs.get(), w, false);
  }
  if (o.stats) fig.report(w, P, P * (P + 1) / 2, "join", "joins");
  return kExitOk;
}

// ------------------------------------------------------------ info, remove

int info(const world& w, const std::string& index) {
  manifest m;
  int st = share_manifest(w, index, m);
  if (st != kExitOk) return st;
  std::string mine;
  for (const shard_entry& e : m.shards) mine += holding(index, e);
  std::vector<std::string> held = w.all_gather(mine);
  if (w.rank() != 0) return kExitOk;
  printf("sharded index %s: %ld %s objects%s in %zu shards\n", index.c_str(),
         m.objects, m.type.c_str(),
         m.dims > 0 ? (" of " + std::to_string(m.dims) + " components").c_str()
                    : "",
         m.shards.size());
  printf("design %s%s, %d key bits\n", hex16(m.design).c_str(),
         m.design_files.empty()
             ? ""
             : (" (its files: " + m.design_files + ")").c_str(),
         m.key_bits);
  bool whole = true;
  for (size_t s = 0; s < m.shards.size(); s++) {
    std::string ranks, other;
    for (int r = 0; r < w.size(); r++) {
      if (held[(size_t)r][s] == '1')
        ranks += (ranks.empty() ? "" : ",") + std::to_string(r);
      if (held[(size_t)r][s] == '2')
        other += (other.empty() ? "" : ",") + std::to_string(r);
    }
    const shard_entry& e = m.shards[s];
    printf("shard %s: %ld objects, from key %s/%ld; %s%s\n", e.name.c_str(),
           e.objects, hex16(e.start.key).c_str(), e.start.skip,
           ranks.empty() ? "held by no rank's host"
                         : ("held by the hosts of ranks " + ranks).c_str(),
           other.empty()
               ? ""
               : ("; another under its name at ranks " + other).c_str());
    whole = whole && !ranks.empty();
  }
  return whole ? kExitOk : kExitData;
}

int remove(const world& w, const std::string& index) {
  manifest m;
  int st = share_manifest(w, index, m);
  if (st != kExitOk) return st;
  // Ranks that share a disk see one file: each shard's settings file is
  // removed by the first rank that sees it (by device and inode), on every
  // host that holds a copy.
  std::string seen;
  for (const shard_entry& e : m.shards) {
    struct stat st;
    std::string conf = hashindex::conf_path(shard_path(index, e.name));
    seen += lstat(conf.c_str(), &st) == 0
                ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                : "-";
    seen += "\n";
  }
  std::vector<std::string> all = w.all_gather(seen);
  st = step(w, [&] {
    for (size_t s = 0; s < m.shards.size(); s++) {
      auto file_of = [&](int r) {
        std::istringstream in(all[(size_t)r]);
        std::string line;
        for (size_t i = 0; i <= s; i++) std::getline(in, line);
        return line;
      };
      std::string mine = file_of(w.rank());
      bool first = mine != "-";
      for (int r = 0; r < w.rank() && first; r++) first = file_of(r) != mine;
      if (!first) continue;
      std::string p = shard_path(index, m.shards[s].name);
      quiet_stdout quiet;
      if (hashindex::remove_index(p) != kExitOk)
        throw failure(kExitData, p + ": could not be removed");
    }
  });
  if (st != kExitOk) return st;
  return root_step(w, [&] {
    if (!m.design_files.empty())
      hashindex::remove_design_files(shard_path(index, m.design_files), true);
    std::string p = manifest_path(index);
    if (unlink(p.c_str()) != 0 && errno != ENOENT)
      throw failure(kExitData, p + ": cannot be removed (" +
                                   std::string(strerror(errno)) + ")");
  });
}

}  // namespace hashindex_mpi
