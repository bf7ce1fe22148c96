// shard_run: what every command of hashindex-mpi runs on: messages packed
// and read back, steps that end in the ranks' agreement, the figures of
// --stats, temporary spools of objects, and the shards of a sharded index
// as the ranks serve them.
//
// A step runs on every rank (or on rank 0 alone) and ends in an agreement
// of all ranks on the worst status (mpi_world.h), so a step must not call
// a collective operation that a failing rank would skip.
#ifndef HASHINDEX_MPI_SHARD_RUN_H
#define HASHINDEX_MPI_SHARD_RUN_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HHashAbs.h"
#include "hashindex.h"
#include "index_search.h"
#include "index_store.h"
#include "journal.h"
#include "mpi_world.h"
#include "shard_manifest.h"

namespace hashindex_mpi {

using hashindex::answer;
using hashindex::failure;
using hashindex::kExitData;
using hashindex::kExitOk;
using hashindex::kExitUsage;
using hashindex::open_index;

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
int step(const world& w, const std::function<void()>& fn);
// A step of rank 0 alone; the others wait for its outcome.
int root_step(const world& w, const std::function<void()>& fn);

// ------------------------------------------------------------ figures

// Seconds on a steady clock.
double now();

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
              const char* units_name) const;
};

// Adds the search counters of every shard in `open` to `f`.
void add_search_figures(figures& f,
                        const std::vector<std::unique_ptr<open_index>>& open);

// ------------------------------------------------------------ the design

// The design of an open shard as parts (its reference objects as stored,
// with their id trailers), and its fingerprint, which every shard of one
// sharded index shares.
hashindex::design_parts parts_of(open_index& ix);
uint64_t design_fingerprint(open_index& ix);
// A design as one message (rank 0 hands it to the builders), and read back;
// its bytes are also what the fingerprint hashes.
std::string pack_design(const hashindex::given_design& g);
hashindex::given_design unpack_design(const std::string& s);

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

  // Where shard s is on this rank's host.
  std::string path(long s) const;
};

// What a rank's host holds of shard `e`: '0' nothing, '1' the shard as
// committed, '2' another one under its name.
char holding(const std::string& index, const shard_entry& e);
// The writer lock of a sharded index, INDEX.lock on rank 0's host: a build
// holds it from before it looks for the manifest until it has committed or
// cleaned up, and a remove throughout, so that neither takes the shards a
// running build is writing for what a failed one left.
std::unique_ptr<hashindex::index_lock> lock_sharded(const std::string& index);
// Removes every shard INDEX.sN (any N) that the folder of INDEX holds on
// the hosts of the ranks, one rank per folder (ranks that share a disk see
// one folder): what a failed or killed build left, or the shards of an
// index being replaced or removed. Only the files with a shard's own names
// go (hashindex's remove of INDEX.sN, or for a shard whose settings were
// never committed its generations and temporary files, under its writer
// lock); its lock file stays. `removed` is the count over all hosts.
int remove_shards_here(const world& w, const std::string& index,
                       long long& removed);
// Opens shard `s` at `path` and checks it against the manifest.
std::unique_ptr<open_index> open_shard(const manifest& m, long s,
                                       const std::string& path);
// Reads INDEX.manifest on rank 0 and hands it to every rank.
int share_manifest(const world& w, const std::string& index, manifest& m);
// Reads the manifest on rank 0, hands it to every rank, decides who serves
// which shard and opens them. More ranks than shards are refused: a rank
// would have nothing to search.
int open_shards(const world& w, const std::string& index, shard_set& ss);

}  // namespace hashindex_mpi

#endif  // HASHINDEX_MPI_SHARD_RUN_H
