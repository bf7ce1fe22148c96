// partition_balance: the partition balancing of dmbalance, in namespace
// dmbalance, for a fixed list of k pivots: the sample with its pivot
// distances, the 2^k partition counts, and the search for the dm values that
// make those counts as equal as possible.
//
// A partition number is a k-bit number: pivot 0 gives its most significant
// bit, pivot k - 1 its least; a bit is 0 on the inner side of its sphere
// (distance <= dm - rho) and 1 on the outer side (distance > dm + rho). An
// object within rho of any sphere is excluded and counted in no partition.
//
// The module's state and its console are its own (namespace dmbalance), so
// that a program can link it together with the pivot design module and run
// it quietly on samples it holds in memory.
// The distances are those of the data set's file's metric
// (data_file::metric): the one it was given, or the hooks.
#ifndef DMBALANCE_PARTITION_BALANCE_H
#define DMBALANCE_PARTITION_BALANCE_H

#include <cstdio>

#include "HDefs.h"
#include "data_file.h"

namespace dmbalance {

// Partition counts are 2^k in a 32-bit signed integer.
const long MAX_REF_OBJS = 30;

struct t_sample {
  long id;           // object number in the data file
  long part;         // partition number from the last evaluation
  long excl;         // exclusion bits from the last evaluation
  T_DISTANCE* dist;  // distances to the k pivots
};

struct t_ref_objs {
  long id;  // object number in the reference-object file
  T_DISTANCE dm;
};

extern t_sample* sample_set;
extern long sample_set_size;
extern t_ref_objs* ref_objs_set;
extern long ref_objs_set_size;

// Where the module prints its progress and the course of the search: stdout
// until changed; nullptr prints nothing. The counts and dm values that
// evaluate_dms and balance_and_print_object write to their `output` stream
// are written regardless.
void set_output(FILE* f);

// The pivot table: k entries with the given object numbers and dm 0.
void init_ref_objs(long k, const long* ids);
// The sample is the whole data set; prints its size.
void initialize(data_file* d);
void destroy();

void evaluate_vps(T_DISTANCE rho, long* parts);
// The number of partitions i for which no later partition's count differs
// from count i by more than koef.
long calc_balanced(const long* parts, double koef, long k);
// The standard deviation of the partition counts; their mean goes to *avg
// (2^-52 instead of 0) and each count's difference from it to parts_diff.
double partition_variation(const long* parts, double* avg, double* parts_diff);
void calc_dm_change(double avg, long num_parts, const long* parts,
                    const double* dm_inc);
void evaluate_dms(data_file* d_ref, data_file* d, T_DISTANCE rho, long* parts,
                  long* p_excl, FILE* output);
void print_balanced(long k, long balanced, long old_balanced);
void balance_and_print_object(data_file* df_ref, data_file* df_data,
                              T_DISTANCE rho, FILE* output);

// Whether the index takes `dm` as balance_and_print_object writes it (a dm
// that prints as -0.000000 reads back as 0).
bool dm_written_acceptable(T_DISTANCE dm);
// A rho for which the search gives every pivot a dm that the index takes.
struct working_rho {
  bool found = false;    // rho is one
  bool largest = false;  // and no larger one up to the given one is
  T_DISTANCE rho = 0;
  // The walk ran out of its budget: no rho above `above`, up to the given
  // one, works, and below it only some were tried.
  bool stopped = false;
  T_DISTANCE above = 0;
};

// After evaluate_dms at rho: the largest rho of 0 or more, not above this
// one, at which the search gives every pivot a dm that the index takes.
// The search's dm values change with rho only where one of its comparisons
// of a distance with dm - rho or dm + rho turns, so this walks down from
// one such point to the next, running the search quietly once for each.
// On a large sample that can take many searches: once the walk has made
// the comparisons of its budget it stops, and tries half the rho it has
// come down to, half of that and so on ten times, then 0 (found without
// largest). The dm values that evaluate_dms found stay in ref_objs_set.
working_rho find_working_rho(T_DISTANCE rho);
// The walk's budget in comparisons of a distance with a limit, for tests.
const double kWalkBudget = 1e9;
void set_walk_budget(double comparisons);

}  // namespace dmbalance

#endif  // DMBALANCE_PARTITION_BALANCE_H
