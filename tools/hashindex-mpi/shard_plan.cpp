// The keys of objects and the cut of a data set into shards.
#include "shard_plan.h"

#include <algorithm>
#include <numeric>

#include "HGlobal.h"

namespace hashindex_mpi {

key_plan::key_plan(const hashindex::design_parts& design) : refs_(design.refs) {
  for (const auto& level : design.levels)
    for (const hashindex::ball_record& b : level)
      if ((int)balls_.size() < kMaxKeyBits) balls_.push_back(b);
}

uint64_t key_plan::key_of(const void* obj, long len) const {
  uint64_t key = 0;
  for (const hashindex::ball_record& b : balls_) {
    const std::string& ref = refs_[(size_t)b.refobj];
    T_DISTANCE d = dist_func((void*)ref.data(), (long)ref.size(), (void*)obj,
                             len, UNUSED_DISTANCE);
    key = (key << 1) | (d > b.dm ? 1u : 0u);
  }
  return key;
}

shard_cut cut_into_shards(const std::vector<uint64_t>& keys, long shards) {
  const long n = (long)keys.size();
  std::vector<long> order((size_t)n);
  std::iota(order.begin(), order.end(), 0L);
  std::stable_sort(order.begin(), order.end(),
                   [&](long a, long b) { return keys[a] < keys[b]; });
  // A cut moves to the nearest border between two keys when that is at
  // most a twentieth of a shard away, so that shards stay within about
  // 10 % of one size.
  const long slack = n / shards / 20;
  std::vector<long> at{0};  // the first position of each shard in `order`
  for (long s = 1; s < shards; s++) {
    long ideal = n * s / shards, best = ideal;
    for (long d = 0; d <= slack; d++) {
      auto border = [&](long p) {
        return p > at.back() && p < n && keys[order[p]] != keys[order[p - 1]];
      };
      if (border(ideal - d)) {
        best = ideal - d;
        break;
      }
      if (border(ideal + d)) {
        best = ideal + d;
        break;
      }
    }
    at.push_back(std::max(best, at.back()));
  }
  shard_cut cut;
  cut.shard.assign((size_t)n, 0);
  for (long s = 0; s < shards; s++) {
    long from = at[(size_t)s], to = s + 1 < shards ? at[(size_t)s + 1] : n;
    shard_start st;
    if (from < n) {
      st.key = keys[order[from]];
      // How many objects of that key come before the cut.
      long first = from;
      while (first > 0 && keys[order[first - 1]] == st.key) first--;
      st.skip = from - first;
    } else {
      st.key = UINT64_MAX;  // an empty last shard starts past every key
      st.skip = 0;
    }
    cut.starts.push_back(st);
    cut.sizes.push_back(to - from);
    for (long p = from; p < to; p++) cut.shard[(size_t)order[p]] = (uint32_t)s;
  }
  return cut;
}

long home_shard(const std::vector<shard_start>& starts, uint64_t key) {
  long home = 0;
  for (long s = 0; s < (long)starts.size(); s++)
    if (starts[s].key < key || (starts[s].key == key && starts[s].skip == 0))
      home = s;
  return home;
}

}  // namespace hashindex_mpi
