// pivot_select: the pivot design machinery of pivotplan, in namespace
// pivotplan: the method table, the pair and candidate samples, the scoring of
// candidate pivots, the selection methods and the dm balancing.
//
// Methods are bits of an int set; the bit position indexes every per-method
// array. The pairs sample and the lower bounds stored in it are shared by all
// methods of a run: a method that stores bounds changes what later ones see.
//
// The module's state is its own (namespace pivotplan), as are its random
// generator and its console, so that a program can link it together with the
// partition balancing module and run it quietly on samples it holds in memory.
// Every distance and every object printed goes through the metric of the
// data file at hand (data_file::metric): the one the file was given, or the
// hooks when it was given none.
#ifndef PIVOTPLAN_PIVOT_SELECT_H
#define PIVOTPLAN_PIVOT_SELECT_H

#include <cstdio>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HList1.h"
#include "data_file.h"

namespace pivotplan {

const int METHOD_RANDOM = 1;
const int METHOD_INCREMENTAL = 2;
const int METHOD_OUTLAYER = 4;
const int METHOD_INCR_MIN = 8;
const int METHOD_OUT_MIN = 16;
const int METHOD_INCR_VAR = 32;
const int METHOD_OUT_VAR = 64;
const int METHOD_MIDDLE = 128;
const int METHOD_ALL = METHOD_RANDOM | METHOD_INCREMENTAL | METHOD_MIDDLE;
const int METHOD_COUNT = 8;

// The order in which every loop over the selected methods visits them; bits 8
// and 16 have no procedure and are never visited.
extern const int method_visit_order[6];

struct t_ref_obj {
  long index;    // object number in the data file it was taken from
  T_DISTANCE d;  // unused
};

struct t_pair {
  long a_id;
  long b_id;
  T_DISTANCE d;      // best lower bound of the pair's distance stored so far
  T_DISTANCE d_aux;  // bound given by the candidate under evaluation
};

struct t_sample {
  long id;
  T_DISTANCE sum;  // scratch scores of the current pick
  T_DISTANCE var;
};

struct t_files {
  FILE* f_cfg;  // null: not written
  std::string cfg_name;
  FILE* f_ref;  // null: not written
  std::string ref_name;
  std::vector<T_DISTANCE> dms;  // of the records written to f_cfg, in order
};

extern t_sample* sample_set;
extern long sample_set_size;
extern t_pair* pairs_sample;
extern long pairs_sample_size;
extern hash_list1<t_ref_obj>* ref_objs_list;  // METHOD_COUNT lists
extern t_files* output_files_list;            // METHOD_COUNT records
extern const char* const method_names[METHOD_COUNT];

// The method set a command-line name selects (0 for INCR_MIN and OUT_MIN),
// compared without regard to case; -1 for an unknown name.
int find_method(const char* name);

// Restarts the module's random generator: the numbers it draws from then on
// are those rand() returns after srand(seed). Unseeded it is at seed 1, as
// rand() is. The generator is the module's own, so rand() elsewhere in the
// program neither moves it nor is moved by it.
void seed_random(unsigned int seed);
// r(n): a random object number below n, drawn from the module's generator.
long random_object(long n);

// Where the module prints its progress, picks and results: stdout until
// changed; nullptr prints nothing, not even the warning of a pick that finds
// no new object, which otherwise goes to stderr whatever the stream. The
// ".ref" and ".cfg" files are written regardless.
void set_output(FILE* f);

// --- samples and evaluation ---
void initialize(data_file* d, long max_pairs, long max_items);
void destroy();
// Throw std::bad_alloc when the memory cannot be had.
void alloc_sample_set(long size);
void alloc_pairs_sample(long size);
void generate_pairs(data_file* d);
void generate_sample_set(data_file* d);
T_DISTANCE evaluate_d(data_file* d, long new_ref_obj, long pair_index);
T_DISTANCE evaluate_mi(data_file* d, long new_ref_obj, int save_d);
T_DISTANCE evaluate_variance(data_file* d, long new_ref_obj);
void evaluate_vps(T_DISTANCE* dists, long dists_len, T_DISTANCE dm,
                  T_DISTANCE rho, long& part_in, long& part_out);
T_DISTANCE evaluate_dm(data_file* d_ref, data_file* d, long ref_obj,
                       T_DISTANCE rho, long* p_in, long* p_out, long* p_excl);

// --- method helpers; get_method_name, get_list and get_files need a
// non-zero method and use its lowest set bit ---
int get_method_by_index(int i, int method_mask);
const char* get_method_name_by_index(int i);
const char* get_method_name(int method);
int is_index_in_method(int idx, int method);
hash_list1<t_ref_obj>* get_list(int method);
t_files* get_files(int method);
t_files* get_files_by_index(long i);
void append_reference_object(long idx, hash_list1<t_ref_obj>* ref_objs);
void append_reference_object_all(long idx);

// --- selection ---
void generate_next_reference_object(data_file* d, int method);
void generate_RANDOM(data_file* d, int method);
void generate_INCREMENTAL(data_file* d, int method);
void generate_INCR_VAR(data_file* d, int method);
void generate_OUTLAYER(data_file* d, int method);
void generate_OUT_VAR(data_file* d, int method);
void generate_MIDDLE(data_file* d, int method);
int find_in_ref_objs(data_file* df, long i, hash_list1<t_ref_obj>* ref_objs);
T_DISTANCE evaluate_pivots_sum(data_file* d, long new_ref_obj,
                               hash_list1<t_ref_obj>* ref_objs);
T_DISTANCE evaluate_pivots_mi(data_file* d, long new_ref_obj, T_DISTANCE mi,
                              hash_list1<t_ref_obj>* ref_objs);

// --- balancing output and statistics ---
void balance_and_print_object(data_file* df_ref, data_file* df_data, long i,
                              T_DISTANCE rho, int method);
void balance_and_print_object_method(data_file* df_ref, data_file* df_data,
                                     long i, int method, T_DISTANCE rho);
void print_stats(data_file* d, int method, T_DISTANCE rho);
void print_stats_method(data_file* d, hash_list1<t_ref_obj>* ref_objs,
                        T_DISTANCE rho);

}  // namespace pivotplan

#endif  // PIVOTPLAN_PIVOT_SELECT_H
