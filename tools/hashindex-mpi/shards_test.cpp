// The cut of a data set into shards and the manifest that names them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index_store.h"
#include "shard_manifest.h"
#include "shard_plan.h"

namespace hashindex_mpi {
namespace {

// Each shard a run of the key order, every object in one, sizes within
// the slack, and a query's home the shard that holds its key's first
// objects.
TEST(ShardCut, RunsOfTheKeyOrderOfAboutOneSize) {
  std::mt19937 rng(4);
  struct shape {
    const char* what;
    std::vector<uint64_t> keys;
    long shards;
  };
  std::vector<uint64_t> many, few, skewed;
  for (int i = 0; i < 10000; i++) many.push_back(rng() % 1024);
  for (int i = 0; i < 1000; i++) few.push_back(rng() % 3);
  for (int i = 0; i < 5000; i++) skewed.push_back(i < 4000 ? 7 : rng() % 64);
  std::vector<shape> shapes = {{"many keys", many, 8},
                               {"fewer keys than shards", few, 5},
                               {"one key holds most objects", skewed, 4},
                               {"one shard", many, 1},
                               {"more shards than objects", {5, 1, 3}, 6},
                               {"no objects", {}, 3}};
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    shard_cut cut = cut_into_shards(s.keys, s.shards);
    ASSERT_EQ((long)cut.starts.size(), s.shards);
    ASSERT_EQ(cut.shard.size(), s.keys.size());
    std::vector<long> count((size_t)s.shards, 0);
    std::vector<uint64_t> lo((size_t)s.shards, UINT64_MAX),
        hi((size_t)s.shards, 0);
    for (size_t i = 0; i < s.keys.size(); i++) {
      uint32_t sh = cut.shard[i];
      ASSERT_LT((long)sh, s.shards);
      count[sh]++;
      lo[sh] = std::min(lo[sh], s.keys[i]);
      hi[sh] = std::max(hi[sh], s.keys[i]);
    }
    const long n = (long)s.keys.size();
    for (long k = 0; k < s.shards; k++) {
      EXPECT_EQ(count[(size_t)k], cut.sizes[(size_t)k]);
      // Within a twentieth of a shard of the even size.
      EXPECT_LE(std::abs(count[(size_t)k] - n / s.shards),
                n / s.shards / 20 + 1)
          << "shard " << k;
      // Runs of the key order: a later shard never holds a smaller key.
      if (k > 0 && count[(size_t)k] > 0 && count[(size_t)k - 1] > 0) {
        EXPECT_LE(hi[(size_t)k - 1], lo[(size_t)k]);
      }
      if (count[(size_t)k] > 0) {
        EXPECT_EQ(cut.starts[(size_t)k].key, lo[(size_t)k]);
      }
    }
    for (size_t i = 0; i < s.keys.size(); i++) {
      long home = home_shard(cut.starts, s.keys[i]);
      EXPECT_GT(count[(size_t)home], 0);
      EXPECT_LE(lo[(size_t)home], s.keys[i]);
      EXPECT_GE(hi[(size_t)home], s.keys[i]);
    }
  }
  // A cut moves to a border between keys when one is near, so that a key's
  // objects stay together: 1000 objects, 7 of each key, in 4 (the even
  // cuts fall 2 to 3 objects from a border); with 100 of each key the
  // borders are too far, and the cut splits a key.
  std::vector<uint64_t> sevens, hundreds;
  for (int i = 0; i < 1000; i++) sevens.push_back((uint64_t)(i % 143));
  for (int i = 0; i < 1000; i++) hundreds.push_back((uint64_t)(i / 100));
  for (const shard_start& st : cut_into_shards(sevens, 4).starts)
    EXPECT_EQ(st.skip, 0);
  EXPECT_EQ(cut_into_shards(hundreds, 4).starts[1].skip, 50);
}

manifest sample() {
  manifest m;
  m.type = "VECTOR_L2";
  m.dims = 20;
  m.objects = 30;
  m.key_bits = 10;
  m.design = 0x1234abcd5678ef90ull;
  m.design_files = "big";
  for (int s = 0; s < 3; s++)
    m.shards.push_back({"big.s" + std::to_string(s),
                        10,
                        {(uint64_t)s * 100, s == 2 ? 3 : 0},
                        0xfeedull + (uint64_t)s});
  return m;
}

TEST(Manifest, WrittenAndReadBack) {
  manifest m = sample();
  manifest back = parse_manifest(manifest_text(m), "big.manifest");
  EXPECT_EQ(manifest_text(back), manifest_text(m));
  EXPECT_EQ(back.shards[2].start.skip, 3);
  EXPECT_EQ(back.design, m.design);
  EXPECT_EQ(shard_path("data/big", "big.s1"), "data/big.s1");
  EXPECT_EQ(shard_name("data/big", 4), "big.s4");
}

// Every change of a manifest's text is refused, and so is a manifest whose
// own check line was made to match but whose fields do not add up.
TEST(Manifest, DamageIsRefused) {
  const std::string good = manifest_text(sample());
  for (size_t at = 0; at < good.size(); at++) {
    std::string bad = good;
    bad[at] = bad[at] == '1' ? '2' : '1';
    EXPECT_THROW(parse_manifest(bad, "m"), hashindex::failure) << "at " << at;
  }
  for (size_t len : {(size_t)0, (size_t)10, good.size() / 2, good.size() - 1})
    EXPECT_THROW(parse_manifest(good.substr(0, len), "m"), hashindex::failure);
  struct fault {
    const char* what;
    std::function<void(manifest&)> make;
  };
  std::vector<fault> faults = {
      {"objects do not add up", [](manifest& m) { m.objects = 31; }},
      {"a shard outside the folder",
       [](manifest& m) { m.shards[1].name = "../x"; }},
      {"a shard named twice", [](manifest& m) { m.shards[2].name = "big.s0"; }},
      {"too many key bits", [](manifest& m) { m.key_bits = 40; }},
  };
  for (const fault& f : faults) {
    manifest m = sample();
    f.make(m);
    EXPECT_THROW(parse_manifest(manifest_text(m), "m"), hashindex::failure)
        << f.what;
  }
}

}  // namespace
}  // namespace hashindex_mpi
