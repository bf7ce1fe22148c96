// Process-wide state of the library: the metric hooks, the index in use, the
// statistics counters and the bit utilities used to enumerate buckets.
#ifndef HGLOBAL_H
#define HGLOBAL_H

#include "HDefs.h"
#include "HMetric.h"

class hash_hash_abs;

extern p_dist_func dist_func;
extern p_print_obj_func print_obj_func;
extern p_read_obj_func read_obj_func;
extern p_get_max_distance_func get_max_distance_func;
// The rounding error of dist_func (HTolerance.h); null means the
// conservative dist_error_default. Optional: set it with the other hooks,
// and like them keep it while an index built with it is in use: it decides
// which objects insertion also stores at later levels.
extern p_dist_error_func dist_error_func;
// Whether dist_func obeys the triangle inequality, d(x,z) <= d(x,y) + d(y,z)
// (up to the error dist_error_func declares). Only then may a join accept a
// pair by a bound, d(x,p) + d(y,p) <= mu, without computing its distance;
// otherwise every pair is measured before it is reported. Off until the
// application declares it: an undeclared metric costs distances, a wrong
// declaration reports pairs farther apart than mu. Set it with the other
// hooks (install_data_type sets it for the shipped types).
extern bool dist_triangle_inequality;

// The index structure in use; set by the application, never by the library.
extern hash_hash_abs* orvix;

// The process's figures, for the applications of the hooks' interface: an
// index that does not own its state counts here (an index that owns it
// keeps totals of its own and never touches these). The stats_* names are
// its fields.
extern hash_counters hash_process_counters;
extern unsigned long long& stats_compdists;
extern unsigned long long& stats_compdists_split;
extern unsigned long long& stats_precompdists;
extern unsigned long long& stats_pages;
extern unsigned long long& stats_pages_read;
extern unsigned long long& stats_pages_written;

void stats_reset_compdists();
void stats_print_compdists();
void stats_reset_pages();
void stats_print_pages();

// Why the most recent failed system call of a data file (gist_io) or an
// index file (index_io) failed: its errno (ENOSPC, EIO, EFBIG, ...), or 0
// when the most recent failure was a transfer cut short, which sets no
// errno. Only failures change it, so the reason survives the calls that
// clean up after a failure and can still be shown once the library has
// returned its code; a caller that wants the reason of one operation clears
// it first.
int hash_last_io_errno();
void hash_clear_io_errno();
// The I/O layers record a failure here (the paged file records the
// transfers it found cut short, with 0).
void hash_note_io_errno(int err);

// Number of one bits among the 64 bits of num.
long count_one_bits(long num);
// Writes the low bits of `bits`, lowest first, into the positions of `num`
// where `mask` has a one; the range search uses it to enumerate every bucket
// that differs only in undecided partitions.
void scatter_bits(unsigned long& num, unsigned long mask, unsigned long bits);

#endif  // HGLOBAL_H
