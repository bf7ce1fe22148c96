// hashindex-mpi join: the window join of every shard and the join of every
// pair of shards, planned from the shards' sort keys and spread over the
// ranks; the pairs printed by rank 0 once every join has succeeded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HBucket.h"
#include "HGlobal.h"
#include "HHash.h"
#include "index_search.h"
#include "index_store.h"
#include "journal.h"
#include "quiet_stdout.h"
#include "shard_manifest.h"
#include "shard_run.h"
#include "sharded.h"
#include "store_files.h"

namespace hashindex_mpi {

namespace {

// A file goes from rank to rank in pieces of this size.
const size_t kFilePiece = 1u << 20;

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
void recv_shard(const world& w, int from, const std::string& dir) {
  long files = std::stol(w.recv(from));
  std::string fault, piece;
  for (long i = 0; i < files; i++) {
    std::string base = w.recv(from);
    std::string path = dir + "/" + base;
    int fd =
        base.find('/') == std::string::npos
            ? open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
            : -1;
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
  ~fetch_folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // Makes the folder, beside INDEX, the first time it is needed.
  const std::string& made(const std::string& index) {
    if (!path.empty()) return path;
    std::string dir, base;
    hashindex::split_name(index, dir, base);
    std::string tmpl =
        (dir.empty() ? std::string(".") : dir) + "/." + base + ".fetch-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
      throw failure(kExitData, tmpl + ": cannot be created (" +
                                   std::string(strerror(errno)) + ")");
    return path = name.data();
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
      c.index = ss.path(s);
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
  // A shard the rank's host holds as committed (ss.held, known to every
  // rank) is opened there; any other is sent over by the rank serving it.
  st = step(w, [&] {
    std::string fault;
    for (const auto& n : sends) {
      int r = n.first;
      long s = n.second;
      int from = ss.owner[(size_t)s];
      bool here = ss.held[(size_t)r][(size_t)s] == '1';
      try {
        if (here && w.rank() == r) {
          ss.open[(size_t)s] = open_shard(ss.m, s, ss.path(s));
        } else if (!here && w.rank() == from) {
          send_shard(w, r, ss.path(s));
        } else if (!here && w.rank() == r) {
          const std::string& dir = fetched.made(ss.index);
          recv_shard(w, from, dir);
          ss.open[(size_t)s] =
              open_shard(ss.m, s, dir + "/" + ss.m.shards[(size_t)s].name);
        }
      } catch (const std::exception& f) {
        // The other transfers go on, so that no rank waits for a message
        // that never comes; the fault ends the step.
        if (fault.empty()) fault = f.what();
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
    hashindex::index_metric m =
        hashindex::index_metric::of(ss.conf, nullptr, o.index);
    auto sink = [&](const void* d1, long l1, const void* d2, long l2) {
      hashindex::print_pair(out, m.stored(), d1, l1, d2, l2, o.ids,
                            o.distances);
    };
    quiet_stdout quiet;  // the library's progress
    for (const task& t : tasks[(size_t)w.rank()])
      fig.timed([&] {
        open_index& a = *ss.open[(size_t)t.a];
        hashindex::install_type(a.conf);
        rc_t rc;
        if (t.a == t.b) {
          rc = hashindex::self_join(a, o.mu, true, sink);
        } else {
          rc = hashindex::two_index_join(a, *ss.open[(size_t)t.b], o.mu, sink);
          hashindex::require_sound(ss.path(t.b), *ss.open[(size_t)t.b], 0,
                                   "the join");
        }
        hashindex::require_sound(ss.path(t.a), a, rc, "the join");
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

}  // namespace hashindex_mpi
