// Definitions of the process-wide hooks, counters, page size and reason of
// the last I/O failure, and the statistics and bit operations over them.
#include "HGlobal.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "gist_defs.h"

// Holds one copy per process of the state that indexes not owning theirs share. The hooks start
// null and the triangle-inequality flag false, so an application has to install its metric before
// distances can be computed. Counting code and the reset and print functions reach the same
// counters, either through the struct or through its reference aliases.
p_dist_func dist_func = nullptr;
p_print_obj_func print_obj_func = nullptr;
p_read_obj_func read_obj_func = nullptr;
p_get_max_distance_func get_max_distance_func = nullptr;
p_dist_error_func dist_error_func = nullptr;
bool dist_triangle_inequality = false;

hash_hash_abs* orvix = nullptr;

hash_counters hash_process_counters;
// A reference to the struct's field, not a second counter: an increment through either name shows
// in both, and resetting one resets the other.
unsigned long long& stats_compdists = hash_process_counters.compdists;
unsigned long long& stats_compdists_split =
    hash_process_counters.compdists_split;
unsigned long long& stats_precompdists = hash_process_counters.precompdists;
unsigned long long& stats_pages = hash_process_counters.pages;
unsigned long long& stats_pages_read = hash_process_counters.pages_read;
unsigned long long& stats_pages_written = hash_process_counters.pages_written;

uint64_t gist_pagesize = SM_PAGESIZE;

namespace {
int last_io_errno = 0;
}  // namespace

int hash_last_io_errno() { return last_io_errno; }

void hash_clear_io_errno() { last_io_errno = 0; }

void hash_note_io_errno(int err) { last_io_errno = err; }

// Flushes stdout first because abort need not write out buffered output, which would otherwise be
// lost.
void hash_assert_fail(const char* text, const char* file, unsigned int line,
                      const char* func) {
  fflush(stdout);
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n",
          program_invocation_short_name, file, line, func, text);
  abort();
}

namespace {
const char kStatsHead[] =
    "\n* Statistics *********************************************\n";
const char kStatsTail[] =
    "\n**********************************************************\n";
}  // namespace

// The split figure is a part of the total, so both are zeroed together; clearing one alone would
// make the printed pair disagree.
void stats_reset_compdists() {
  stats_compdists = 0;
  stats_compdists_split = 0;
  stats_precompdists = 0;
}

void stats_print_compdists() {
  printf("%s", kStatsHead);
  printf("Total number of computed distances: %lld\n",
         (long long)stats_compdists);
  printf(
      "Total number of computed distances in split functions (part of the "
      "previous number): %lld\n",
      (long long)stats_compdists_split);
  printf("Total number of used precomputed distances: %lld\n",
         (long long)stats_precompdists);
  printf("%s", kStatsTail);
}

void stats_reset_pages() {
  stats_pages = 0;
  stats_pages_read = 0;
  stats_pages_written = 0;
}

void stats_print_pages() {
  printf("%s", kStatsHead);
  printf("Total number of accessed disc pages: %lld\n", (long long)stats_pages);
  printf("Total number of disc pages physically read from a disc: %lld\n",
         (long long)stats_pages_read);
  printf("Total number of disc pages physically written to a disc: %lld\n",
         (long long)stats_pages_written);
  printf("%s", kStatsTail);
}

long count_one_bits(long num) {
  // Unsigned, so that shifting a negative num brings in zeros; -1 gives 64.
  unsigned long bits = (unsigned long)num;
  long count = 0;
  for (int i = 0; i < 64; i++) {
    count += (long)((bits >> i) & 1UL);
  }
  return count;
}

// Bits of num outside mask keep their value. With num 1000, mask 0101 and bits 10 (binary),
// position 0 takes 0 and position 2 takes 1, giving 1100. Counting bits from 0 to 2^k - 1, for k
// ones in mask, yields each combination once.
void scatter_bits(unsigned long& num, unsigned long mask, unsigned long bits) {
  for (int i = 0; i < 64; i++) {
    unsigned long pos = 1UL << i;
    if (mask & pos) {
      if (bits & 1UL)
        num |= pos;
      else
        num &= ~pos;
      // Moves on only at a one in mask, so surplus high bits are ignored.
      bits >>= 1;
    }
  }
}
