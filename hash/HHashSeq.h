// hash_seq: the sequential structure, a baseline that appends every object
// to the last page of its data file and answers every query by a full scan.
#ifndef HHASHSEQ_H
#define HHASHSEQ_H

#include "HContext.h"
#include "HDefs.h"
#include "HHashAbs.h"
#include "HJoinTypes.h"
#include "HList1.h"

class hash_file;

class hash_seq : public hash_hash_abs, public hash_state_owner {
 public:
  // Opens the data file or creates it with page size `pg_size`. When it can
  // do neither, get_db()->isOpen is false and every operation fails (see
  // hash_file::open_or_create).
  hash_seq(const char* db_filename, unsigned long pg_size);
  // The same over a data file the caller has opened or created already,
  // which the structure then owns.
  explicit hash_seq(hash_file* open_db);
  ~hash_seq() override;

  hash_seq(const hash_seq&) = delete;
  hash_seq& operator=(const hash_seq&) = delete;

  // From this call on the structure owns its state (HContext.h): it
  // measures with a copy of m (m.param stays the caller's), counts into
  // totals() and leaves the hooks and the process's figures alone.
  void own_state(const hash_metric& m) { take_state(m, db); }

  // Everything lives in the data file: nothing to save or load.
  rc_t save() override { return heOK; }
  rc_t load() override { return heOK; }
  // Appends to the last page, or to a new page when it has no room. 48 when
  // no page can be had.
  rc_t insert_object(hash_object* obj) override;
  // Deletes the first stored object with obj's own bytes in page and slot
  // order, or when there is none the first at distance 0; 96 when there is
  // none, 112 when nothing is stored, 48 when a page cannot be read.
  rc_t delete_object(hash_object* obj) override;
  rc_t dump_objects(FILE*, long, unsigned int, unsigned int, const char*,
                    const char*) override {
    return heERROR;
  }
  // search, the range variants and search_nn all run the full scan; a k-NN
  // query shrinks its radius as it collects, so the scan yields the k
  // nearest. 112 when nothing is stored, 48 when a page cannot be read.
  // Once the structure owns its state and its data file is for_reading
  // (gist_file::map_for_reading), any number of threads may run them at
  // once (see HHash.h); the reports stay single-threaded.
  rc_t search(hash_range_query_object* qobj, int reset_stats) override;
  rc_t search_range(hash_range_query_object* qobj, int reset_stats,
                    shpid_t curPage, long curObj) override;
  rc_t search_range_simple(hash_range_query_object* qobj,
                           int reset_stats) override;
  rc_t search_range_sequential(hash_range_query_object* qobj,
                               int reset_stats) override;
  rc_t search_nn(hash_nn_query_object* qobj, int reset_stats) override;
  // The joins are not provided here: 208.
  rc_t simjoin(hash_join_query_object*, int) override { return heERROR; }
  rc_t simjoin_range(hash_join_query_object*, int) override { return heERROR; }
  rc_t index_join(hash_join_query_object*, hash_hash_abs**, int, int) override {
    return heERROR;
  }
  hash_file* get_db() override;
  T_DISTANCE get_rho() override { return 0; }
  // One precomputed-distance slot per object, which the k-NN answer needs.
  long get_ref_objs_count() override { return 1; }

  void print_details(FILE* f_out, const char* msg, int deep) override;
  void print_search_stats(FILE* f_out, const char* msg) override;
  void print_insdel_stats(FILE* f_out, const char* msg) override;
  void print_simjoin_stats(FILE* f_out, const char* msg, int deep) override;
  void print_simjoin_range_stats(FILE*, const char*) override {}
  void reset_search_stats() override;
  work_figures get_search_figures() override;
  work_figures get_insdel_figures() override;
  void reset_insdel_stats() override;
  void reset_simjoin_stats() override;
  // Number of data pages (the header page not counted) and stored objects
  // (which reads every page).
  long data_pages();
  long stored_objects();

 private:
  hash_file* db;
  long long distance_computations_search;
  long long distance_computations_split_search;
  long long acc_blocks_search;
  long long read_blocks_search;
  long long searches = 0;
  long long distance_computations_insdel;
  long long distance_computations_split_insdel;
  long long acc_blocks_insdel;
  long long read_blocks_insdel;
  long long written_blocks_insdel;
  long long simjoin_all_dists;
  long long simjoin_window_dists;
  long long simjoin_pivot_dists;
  long long simjoin_anchor_dists;
  long long simjoin_read_blocks;
  hash_list1<t_simjoin_wnd_len> simjoin_wnd_len;
};

#endif  // HHASHSEQ_H
