// hash_hash_abs: the abstract index structure. Applications, joins and the
// lower layers reach the index in use only through these virtual operations,
// most often through the global `orvix`.
//
// The order of the declarations below is the order of the virtual table and
// must not change: the destructor first, then save ... reset_simjoin_stats.
#ifndef HHASHABS_H
#define HHASHABS_H

#include <cstdio>

#include "HDefs.h"

class hash_object;
class hash_file;
class hash_range_query_object;
class hash_nn_query_object;
class hash_join_query_object;
class hash_bucket;
class hash_split_function;

class hash_hash_abs {
 public:
  virtual ~hash_hash_abs() {}

  virtual rc_t save() = 0;
  virtual rc_t load() = 0;
  virtual rc_t insert_object(hash_object* obj) = 0;
  virtual rc_t delete_object(hash_object* obj) = 0;
  virtual rc_t dump_objects(FILE* f, long level, unsigned int bucket,
                            unsigned int delim, const char* txt_pre,
                            const char* txt_post) = 0;
  virtual rc_t search(hash_range_query_object* qobj, int reset_stats) = 0;
  virtual rc_t search_range(hash_range_query_object* qobj, int reset_stats,
                            shpid_t curPage, long curObj) = 0;
  virtual rc_t search_range_simple(hash_range_query_object* qobj,
                                   int reset_stats) = 0;
  virtual rc_t search_range_sequential(hash_range_query_object* qobj,
                                       int reset_stats) = 0;
  virtual rc_t search_nn(hash_nn_query_object* qobj, int reset_stats) = 0;
  virtual rc_t simjoin(hash_join_query_object* qobj, int reset_stats) = 0;
  virtual rc_t simjoin_range(hash_join_query_object* qobj, int reset_stats) = 0;
  virtual rc_t index_join(hash_join_query_object* qobj, hash_hash_abs** indices,
                          int index_count, int reset_stats) = 0;
  virtual hash_file* get_db() = 0;
  virtual T_DISTANCE get_rho() = 0;
  // The operations below up to init_ref_object have answers for structures
  // without reference objects or levels.
  virtual hash_object* get_ref_object(int idx) {
    (void)idx;
    return nullptr;
  }
  virtual long get_ref_objs_count() { return 0; }
  virtual hash_bucket* get_bucket(long lvl, long bckt) {
    (void)lvl;
    (void)bckt;
    return nullptr;
  }
  virtual rc_t init_level(int index, unsigned int _buckets_cnt,
                          hash_split_function* _f, long sort_obj_id) {
    (void)index;
    (void)_buckets_cnt;
    (void)_f;
    (void)sort_obj_id;
    return heERROR;
  }
  virtual rc_t init_ref_object(int index, hash_object* _obj) {
    (void)index;
    (void)_obj;
    return heERROR;
  }
  virtual void print_details(FILE* f_out, const char* msg, int deep) = 0;
  virtual void print_search_stats(FILE* f_out, const char* msg) = 0;
  virtual void print_insdel_stats(FILE* f_out, const char* msg) = 0;
  virtual void print_simjoin_stats(FILE* f_out, const char* msg, int deep) = 0;
  virtual void print_simjoin_range_stats(FILE* f_out, const char* msg) = 0;
  virtual void reset_search_stats() = 0;
  virtual void reset_insdel_stats() = 0;
  virtual void reset_simjoin_stats() = 0;

  // What the statistics reports count, for a caller's own summary: since
  // the last reset, the searches run (each query, and each object's query
  // of a range join), the distances computed (split functions included)
  // and the pages read from the file; for inserts and deletes also the
  // pages written. Zero where a structure does not count.
  struct work_figures {
    long long searches = 0, distances = 0, pages_read = 0, pages_written = 0;
  };
  virtual work_figures get_search_figures() { return {}; }
  virtual work_figures get_insdel_figures() { return {}; }
};

#endif  // HHASHABS_H
