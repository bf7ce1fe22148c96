// hashindex-mpi info and remove.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "design_files.h"
#include "index_store.h"
#include "quiet_stdout.h"
#include "shard_manifest.h"
#include "shard_run.h"
#include "sharded.h"

namespace hashindex_mpi {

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
  // Under the sharded index's lock on rank 0: a build that is running
  // finishes first. Without a manifest, the shards of the name are what a
  // failed build left, and go all the same.
  std::unique_ptr<hashindex::index_lock> lock;
  std::string text;  // the manifest's, empty when there is none
  int st = root_step(w, [&] {
    if (index.empty() || index.back() == '/')
      throw failure(kExitUsage, "expected a name for the index, found \"" +
                                    index + "\" (a directory)");
    lock = lock_sharded(index);
    struct stat sb;
    if (lstat(manifest_path(index).c_str(), &sb) == 0)
      text = manifest_text(read_manifest(index));
  });
  if (st != kExitOk) return st;
  w.broadcast(text);
  if (text.empty()) {
    long long removed = 0;
    st = remove_shards_here(w, index, removed);
    if (st != kExitOk) return st;
    return root_step(w, [&] {
      if (removed == 0) read_manifest(index);  // says that there is none
    });
  }
  manifest m = parse_manifest(text, manifest_path(index));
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
  // file[r][s]: the file rank r sees as shard s's settings ("-": none).
  std::vector<std::vector<std::string>> file;
  for (const std::string& lines : w.all_gather(seen)) {
    std::istringstream in(lines);
    file.emplace_back();
    for (std::string line; std::getline(in, line);) file.back().push_back(line);
  }
  st = step(w, [&] {
    const std::vector<std::string>& mine = file[(size_t)w.rank()];
    for (size_t s = 0; s < m.shards.size(); s++) {
      bool first = mine[s] != "-";
      for (int r = 0; r < w.rank() && first; r++)
        first = file[(size_t)r][s] != mine[s];
      if (!first) continue;
      std::string p = shard_path(index, m.shards[s].name);
      quiet_stdout quiet;
      if (hashindex::remove_index(p) != kExitOk)
        throw failure(kExitData, p + ": could not be removed");
    }
  });
  if (st != kExitOk) return st;
  // Other shards of the name: what an earlier failed build left.
  long long others = 0;
  st = remove_shards_here(w, index, others);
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
