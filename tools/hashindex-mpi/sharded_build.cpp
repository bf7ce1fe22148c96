// hashindex-mpi build: the design on rank 0, the cut of the data into
// shards, the shards built by their ranks, and the manifest committed last.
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
#include <string>
#include <utility>
#include <vector>

#include "HGlobal.h"
#include "data_types.h"
#include "design_files.h"
#include "index_store.h"
#include "object_ids.h"
#include "quiet_stdout.h"
#include "shard_manifest.h"
#include "shard_plan.h"
#include "shard_run.h"
#include "sharded.h"
#include "store_files.h"

namespace hashindex_mpi {

namespace {

// Objects go from rank 0 to the others in messages of about this size.
const size_t kMessage = 4u << 20;

}  // namespace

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
  // Held by rank 0 until the build has committed or cleaned up.
  std::unique_ptr<hashindex::index_lock> lock;
  // With --force: the sharded index being replaced, and the design files
  // its manifest names ("": none, or a manifest that cannot be read).
  bool replacing = false;
  std::string old_design_files;
  st = root_step(w, [&] {
    o = hashindex::with_file_dims(given);
    type = hashindex::type_of(o);
    if (o.index.empty() || o.index.back() == '/')
      throw failure(kExitUsage, "expected a name for the index, found \"" +
                                    o.index + "\" (a directory)");
    lock = lock_sharded(o.index);
    struct stat sb;
    if (lstat(manifest_path(o.index).c_str(), &sb) == 0) {
      if (!given.force)
        throw failure(kExitData, o.index +
                                     ": a sharded index of that name exists "
                                     "already; remove it (hashindex-mpi "
                                     "remove) or choose another name (or "
                                     "build with --force)");
      replacing = true;
      try {
        old_design_files = read_manifest(o.index).design_files;
      } catch (const failure&) {
      }
    }
    // Shards INDEX.sN without a manifest are what a failed build left:
    // removed below, once the data has been read and cut.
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

  // Everything that can refuse the input has run. What an earlier failed
  // build of the name left goes now, on every host; with --force the old
  // index too, its manifest first (without it its shards are leftovers
  // that the next build or remove takes, should this one be killed).
  st = root_step(w, [&] {
    if (!replacing) return;
    std::string p = manifest_path(o.index);
    if (unlink(p.c_str()) != 0 && errno != ENOENT)
      throw failure(kExitData, p + ": cannot be removed (" +
                                   std::string(strerror(errno)) + ")");
    // The old design's report does not describe the new index; a design
    // this build makes has replaced the old one's files already.
    if (!old_design_files.empty() && design_files.empty()) {
      quiet_stdout quiet;
      hashindex::remove_design_files(shard_path(o.index, old_design_files),
                                     false);
    }
  });
  long long swept = 0;
  if (st == kExitOk) st = remove_shards_here(w, o.index, swept);
  if (st != kExitOk) {
    undo();
    return st;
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
      so.force = false;  // the shards of the name were removed above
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

}  // namespace hashindex_mpi
