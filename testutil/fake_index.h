// FakeIndex: a stand-in for the index in use (orvix) in unit tests of the
// layers below the index: a reference-object count, optional reference
// objects and data file (borrowed, or owned by the fake), and "not
// provided" answers for everything else.
#ifndef FAKE_INDEX_H
#define FAKE_INDEX_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HFile.h"
#include "HGlobal.h"
#include "HHashAbs.h"
#include "HObject.h"

namespace mhtest {

class FakeIndex : public hash_hash_abs {
 public:
  explicit FakeIndex(long ref_objs = 0, hash_file* db = nullptr)
      : ref_objs_(ref_objs), db_(db), refs_((size_t)ref_objs, nullptr) {}
  ~FakeIndex() override {
    for (hash_object* o : owned_refs_) {
      free(o->get_data());
      delete o;
    }
  }
  FakeIndex(const FakeIndex&) = delete;
  FakeIndex& operator=(const FakeIndex&) = delete;

  rc_t save() override { return heERROR; }
  rc_t load() override { return heERROR; }
  rc_t insert_object(hash_object*) override { return heERROR; }
  rc_t delete_object(hash_object*) override { return heERROR; }
  rc_t dump_objects(FILE*, long, unsigned int, unsigned int, const char*,
                    const char*) override {
    return heERROR;
  }
  rc_t search(hash_range_query_object*, int) override { return heERROR; }
  rc_t search_range(hash_range_query_object*, int, shpid_t, long) override {
    return heERROR;
  }
  rc_t search_range_simple(hash_range_query_object*, int) override {
    return heERROR;
  }
  rc_t search_range_sequential(hash_range_query_object*, int) override {
    return heERROR;
  }
  rc_t search_nn(hash_nn_query_object*, int) override { return heERROR; }
  rc_t simjoin(hash_join_query_object*, int) override { return heERROR; }
  rc_t simjoin_range(hash_join_query_object*, int) override { return heERROR; }
  rc_t index_join(hash_join_query_object*, hash_hash_abs**, int, int) override {
    return heERROR;
  }
  hash_file* get_db() override { return db_; }
  T_DISTANCE get_rho() override { return 0; }
  hash_object* get_ref_object(int idx) override {
    return idx >= 0 && idx < (int)refs_.size() ? refs_[(size_t)idx] : nullptr;
  }
  long get_ref_objs_count() override { return ref_objs_; }
  void print_details(FILE*, const char*, int) override {}
  void print_search_stats(FILE*, const char*) override {}
  void print_insdel_stats(FILE*, const char*) override {}
  void print_simjoin_stats(FILE*, const char*, int) override {}
  void print_simjoin_range_stats(FILE*, const char*) override {}
  void reset_search_stats() override {}
  void reset_insdel_stats() override {}
  void reset_simjoin_stats() override {}

  void set_db(hash_file* db) { db_ = db; }
  // The object stays the caller's.
  void set_ref_object(int idx, hash_object* obj) { refs_[(size_t)idx] = obj; }

  // Creates a new data file that the fake owns from now on and makes it the
  // index's data file; the file is closed with the fake. The page layer's
  // code.
  rc_t create_db(const std::string& path, unsigned long page_size) {
    owned_db_ = std::make_unique<hash_file>();
    rc_t rc = owned_db_->create(path.c_str(), page_size);
    db_ = owned_db_.get();
    return rc;
  }
  // Reference object `idx` with a private copy of `bytes`, owned by the fake.
  hash_object* own_ref_object(int idx, const void* bytes, long len) {
    void* copy = malloc(len > 0 ? (size_t)len : 1);
    if (len > 0) memcpy(copy, bytes, (size_t)len);
    hash_object* o = new hash_object(copy, len, ref_objs_);
    owned_refs_.push_back(o);
    refs_[(size_t)idx] = o;
    return o;
  }
  // Fills o's distances to every reference object that is set, with the
  // dist_func hook, as a split function would; not counted anywhere.
  void compute_dists(hash_object& o) {
    for (size_t i = 0; i < refs_.size(); i++)
      if (refs_[i] != nullptr)
        o.add_precomp_dist(
            (long)i,
            dist_func(o.get_data(), o.get_data_len(), refs_[i]->get_data(),
                      refs_[i]->get_data_len(), UNUSED_DISTANCE));
  }

  // The objects on data-file page `page` in position order, read back
  // through the page layer; empty when the page cannot be pinned.
  std::vector<std::string> page_objects(shpid_t page) {
    std::vector<std::string> out;
    gist_file::page_descr* pg = db_->pinPage(page);
    if (pg == nullptr) return out;
    long n = db_->get_count_of_objects(pg);
    for (long i = 0; i < n; i++) {
      P_VOID d;
      long len;
      if (db_->get_object(pg, (int)i, d, len) != heOK) break;
      out.emplace_back((const char*)d, (size_t)len);
    }
    db_->unpinPage(pg);
    return out;
  }

 private:
  long ref_objs_;
  hash_file* db_;
  std::vector<hash_object*> refs_;
  std::unique_ptr<hash_file> owned_db_;
  std::vector<hash_object*> owned_refs_;
};

// Points orvix at `index` for the lifetime of the guard.
class UseIndex {
 public:
  explicit UseIndex(hash_hash_abs* index) : saved_(orvix) { orvix = index; }
  ~UseIndex() { orvix = saved_; }
  UseIndex(const UseIndex&) = delete;
  UseIndex& operator=(const UseIndex&) = delete;

 private:
  hash_hash_abs* saved_;
};

}  // namespace mhtest

#endif  // FAKE_INDEX_H
