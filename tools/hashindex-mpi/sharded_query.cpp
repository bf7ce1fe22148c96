// hashindex-mpi range and knn: the queries read on rank 0, handed out in
// rounds, searched in every shard and merged.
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

#include "HDefs.h"
#include "data_types.h"
#include "index_search.h"
#include "index_store.h"
#include "journal.h"
#include "object_ids.h"
#include "object_source.h"
#include "shard_manifest.h"
#include "shard_plan.h"
#include "shard_run.h"
#include "sharded.h"

namespace hashindex_mpi {

namespace {

// Queries handed out per round: enough to keep every rank busy between two
// agreements, few enough that a round's answers stay small.
const long kRound = 2048;

// The rounds of a batch of queries: `search` answers one round's queries
// (bare, as read) on this rank's shards; rank 0 merges every rank's
// answers with `merge` and prints them.
int run_queries(
    const world& w, shard_set& ss, const std::string& queries,
    const std::string& format, bool show_ids, bool stats, figures& fig,
    const std::function<void(const std::vector<std::string>&,
                             std::vector<std::vector<answer>>&)>& search,
    const std::function<void(std::vector<answer>&)>& merge) {
  // Rank 0 reads every query before the first is searched, so that a bad
  // one fails the run before any answer is printed.
  std::unique_ptr<spool> file;
  std::string count;
  int st = root_step(w, [&] {
    const data_type* type = find_data_type(ss.m.type.c_str());
    install_data_type(*type);
    auto q = hashindex::open_objects(queries, format, *type, ss.m.dims,
                                     hashindex::object_role::queries);
    file = std::make_unique<spool>();
    while (q->next()) file->add(q->data(), (uint32_t)q->len());
    count = std::to_string(file->count());
  });
  if (st != kExitOk) return st;
  w.broadcast(count);
  const long total = std::stol(count);
  hashindex::install_type(ss.conf);  // the reading installed the bare type
  // Rank 0 hands the queries out from its spool, a round at a time.
  if (w.rank() == 0) file->rewind();
  for (long first = 0; first < total; first += kRound) {
    long n = std::min(kRound, total - first);
    std::string round;
    st = root_step(w, [&] {
      packer p;
      std::string q;
      for (long i = 0; i < n; i++) {
        file->next(q);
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
    hashindex::index_metric m =
        hashindex::index_metric::of(ss.conf, nullptr, ss.index);
    for (long i = 0; i < n; i++) {
      merge(all[(size_t)i]);
      hashindex::print_answers(stdout, m.stored(), first + i, all[(size_t)i],
                               ss.conf.ids, show_ids);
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

}  // namespace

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
            hashindex::require_sound(ss.path(s), ix, rc, "a query");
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
      hashindex::require_sound(ss.path(s), ix, rc, "a query");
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

}  // namespace hashindex_mpi
