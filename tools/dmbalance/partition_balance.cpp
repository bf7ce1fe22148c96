// The balancing search of the partition balancing program: pivot distances of
// every sample object, partition counts under the current dm values, and the
// correction loop that keeps the dm values of the most even partitioning.
//
// The distances are computed once per pivot; every evaluation of the loop only
// compares them with the dm values, so it allocates nothing and computes no
// distance.
#include "partition_balance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HGlobal.h"
#include "console.h"
#include "design_rules.h"
#include "progress_figure.h"
#include "utils.h"

namespace dmbalance {

t_sample* sample_set = nullptr;
long sample_set_size = 0;
t_ref_objs* ref_objs_set = nullptr;
long ref_objs_set_size = 0;

namespace {

// The module's console (set_output); a function's own static, so that it
// holds stdout before any other initialisation can print through it.
console& out() {
  static console c;
  return c;
}

// The k distances of every sample object, one block for the whole sample.
T_DISTANCE* sample_dists = nullptr;

inline void fetch(data_file* d, long i, P_VOID& data, long& len) {
  int rc = d->get_point(i, data, len, 0);
  HASSERT(rc == 0, "object number within the data file");
}

int decimal_digits(unsigned long v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

}  // namespace

void set_output(FILE* f) { out().set(f); }

void init_ref_objs(long k, const long* ids) {
  HASSERT(k >= 0 && k <= MAX_REF_OBJS, "k >= 0 && k <= MAX_REF_OBJS");
  free(ref_objs_set);
  ref_objs_set_size = k;
  ref_objs_set =
      (t_ref_objs*)calloc((size_t)(k > 0 ? k : 1), sizeof(t_ref_objs));
  if (ref_objs_set == nullptr) error(ERR_MEM_ALLOC);
  for (long f = 0; f < k; f++) {
    ref_objs_set[f].id = ids[f];
    ref_objs_set[f].dm = 0;
  }
}

void initialize(data_file* d) {
  long n = d->get_items();
  long k = ref_objs_set_size;
  free(sample_set);
  free(sample_dists);
  sample_set = (t_sample*)calloc((size_t)(n > 0 ? n : 1), sizeof(t_sample));
  sample_dists =
      (T_DISTANCE*)calloc((size_t)(n * k > 0 ? n * k : 1), sizeof(T_DISTANCE));
  if (sample_set == nullptr || sample_dists == nullptr) error(ERR_MEM_ALLOC);
  sample_set_size = n;
  for (long i = 0; i < n; i++) {
    sample_set[i].id = i;
    sample_set[i].part = 0;
    sample_set[i].excl = 0;
    sample_set[i].dist = sample_dists + i * k;
  }
  out().say("Sample set size: %ld\n", sample_set_size);
}

void destroy() {
  free(sample_set);
  free(sample_dists);
  free(ref_objs_set);
  sample_set = nullptr;
  sample_dists = nullptr;
  ref_objs_set = nullptr;
  sample_set_size = 0;
  ref_objs_set_size = 0;
}

namespace {

// Floats of 0 or more are in the order of their bit patterns.
uint32_t float_bits(float x) {
  uint32_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}

float bits_float(uint32_t u) {
  float x;
  memcpy(&x, &u, sizeof x);
  return x;
}

// The largest float x in [0, r) for which holds(x), where holds is true up
// to some point and false from there on, and false at r > 0; -1 when it is
// false at 0 already.
template <class Holds>
float last_holding(float r, Holds holds) {
  if (!holds(0.0f)) return -1;
  uint32_t lo = 0, hi = float_bits(r);
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (holds(bits_float(mid)))
      lo = mid;
    else
      hi = mid;
  }
  return bits_float(lo);
}

// Four units in the last place of the largest magnitude of a, b and c: more
// than the rounding of dm - x or dm + x (x up to rho) and of the estimate in
// double can move a comparison's turning point away from the estimate.
double margin(float a, float b, float c) {
  float m = std::max(std::fabs(a), std::max(std::fabs(b), std::fabs(c)));
  return 4.0 * ((double)std::nextafter(m, INFINITY) - (double)m);
}

// evaluate_vps; with kFlips, also raises *flip to the largest rho below
// `rho` (and not below 0) at which one of the comparisons made here would
// come out the other way. Every comparison that holds at rho still holds
// at a smaller one (the inner limit dm - rho only grows, the outer limit
// dm + rho only shrinks), so only those that fail can turn.
template <bool kFlips>
void evaluate(T_DISTANCE rho, long* parts, T_DISTANCE* flip) {
  const long k = ref_objs_set_size;
  memset(parts, 0, sizeof(long) * (size_t)(1L << k));
  T_DISTANCE inner[MAX_REF_OBJS], outer[MAX_REF_OBJS];
  for (long f = 0; f < k; f++) {
    inner[f] = ref_objs_set[f].dm - rho;
    outer[f] = ref_objs_set[f].dm + rho;
  }
  for (long i = 0; i < sample_set_size; i++) {
    t_sample& s = sample_set[i];
    long part = 0, excl = 0;
    for (long f = 0; f < k; f++) {
      part <<= 1;
      excl <<= 1;
      T_DISTANCE d = s.dist[f];
      if (d <= inner[f]) continue;
      if (kFlips) {
        // The same float expression as above, at a smaller rho. The
        // estimate dm - d in double is within the margin of the float
        // answer, so most comparisons need no search.
        T_DISTANCE dm = ref_objs_set[f].dm;
        if ((double)dm - d + margin(dm, d, rho) > *flip) {
          float x = last_holding(rho, [dm, d](float r) {
            T_DISTANCE limit = dm - r;
            return d <= limit;
          });
          if (x > *flip) *flip = x;
        }
      }
      if (d > outer[f]) {
        part += 1;
      } else {
        excl += 1;
        if (kFlips) {
          T_DISTANCE dm = ref_objs_set[f].dm;
          if ((double)d - dm + margin(dm, d, rho) > *flip) {
            float x = last_holding(rho, [dm, d](float r) {
              T_DISTANCE limit = dm + r;
              return d > limit;
            });
            if (x > *flip) *flip = x;
          }
        }
      }
    }
    s.part = part;
    s.excl = excl;
    if (excl == 0) parts[part]++;
  }
}

}  // namespace

void evaluate_vps(T_DISTANCE rho, long* parts) {
  evaluate<false>(rho, parts, nullptr);
}

long calc_balanced(const long* parts, double koef, long k) {
  // The largest difference between count i and a later count is the one to
  // the largest or to the smallest later count, so one backward sweep that
  // keeps both answers for every i.
  const long n = 1L << k;
  long balanced = 0;
  long later_max = 0, later_min = 0;
  for (long i = n - 1; i >= 0; i--) {
    long c = parts[i];
    if (i == n - 1) {
      balanced++;
      later_max = later_min = c;
      continue;
    }
    if (!((float)(later_max - c) > koef) && !((float)(c - later_min) > koef))
      balanced++;
    if (c > later_max) later_max = c;
    if (c < later_min) later_min = c;
  }
  return balanced;
}

double partition_variation(const long* parts, double* avg, double* parts_diff) {
  const long n = 1L << ref_objs_set_size;
  long sum = 0;
  for (long i = 0; i < n; i++) sum += parts[i];
  double a = (double)sum / (double)n;
  if (a == 0) a = 2.220446049250313e-16;
  double squares = 0;
  for (long i = 0; i < n; i++) {
    parts_diff[i] = (double)parts[i] - a;
    squares += parts_diff[i] * parts_diff[i];
  }
  *avg = a;
  return sqrt(squares / (double)n);
}

void calc_dm_change(double avg, long num_parts, const long* parts,
                    const double* dm_inc) {
  const long k = ref_objs_set_size;
  double change[MAX_REF_OBJS] = {0};
  for (long i = 0; i < num_parts; i++) {
    double rel = ((double)parts[i] - avg) / avg;
    for (long f = 0; f < k; f++) {
      if ((i >> (k - 1 - f)) & 1)
        change[f] += rel;
      else
        change[f] -= rel;
    }
  }
  for (long f = 0; f < k; f++)
    ref_objs_set[f].dm =
        (T_DISTANCE)((double)ref_objs_set[f].dm + dm_inc[f] * change[f]);
}

void print_balanced(long k, long balanced, long old_balanced) {
  unsigned long parts_max = 1UL << k;
  int erase = decimal_digits((unsigned long)old_balanced) + 1 +
              decimal_digits(parts_max);
  for (int i = 0; i < erase; i++) out().say("\b");
  out().say("%lu/%lu", (unsigned long)balanced, parts_max);
  out().flush();
}

namespace {

// Per pivot: the correction step (1% of the range of its distances) and the
// dm the search starts from, as measure_distances found them.
double dm_step[MAX_REF_OBJS];
T_DISTANCE dm_start[MAX_REF_OBJS];

// The distances of every sample object to every pivot, and from them each
// pivot's step and start value.
void measure_distances(data_file* d_ref, data_file* d) {
  const long k = ref_objs_set_size;
  for (long f = 0; f < k; f++) {
    T_DISTANCE min = FLT_MAX, max = -1;
    out().say("Evaluating distances for dm estimation:   0.0%%");
    out().flush();
    progress_figure fig(out().stream());
    float perc = 0;
    P_VOID pivot;
    long pivot_len;
    fetch(d_ref, ref_objs_set[f].id, pivot, pivot_len);
    for (long i = 0; i < sample_set_size; i++) {
      P_VOID obj;
      long obj_len;
      fetch(d, sample_set[i].id, obj, obj_len);
      T_DISTANCE v = d->distance(pivot, pivot_len, obj, obj_len);
      sample_set[i].dist[f] = v;
      if (v < min) min = v;
      if (v > max) max = v;
      float perc2 = (float)i * 100.0f / (float)sample_set_size;
      if (perc2 != perc) {
        fig.show(perc);
        perc = perc2;
      }
    }
    out().say("\b\b\b\b\b\b%5.1f%%", 100.0);
    dm_step[f] = 0.01 * (max - min);
    out().say("   dm_min=%f  dm_max=%f\n", min, max);
    out().flush();
    // The middle of the distances: with a pivot from the data set (min 0)
    // that is half their range, and a pivot away from the data still starts
    // with objects on both sides, which the fixed-step correction needs.
    dm_start[f] = (max + min) / 2;
    ref_objs_set[f].dm = dm_start[f];
  }
}

// The balancing search at rho from the start values: leaves the dm values of
// its most even partitioning in ref_objs_set. With `flip`, also the largest
// rho below this one (and not below 0) at which the search would go another
// way; every rho between that one and this one gives these dm values. The
// dm values depend on rho only through the comparisons of evaluate: the
// start values and the steps come from the distances alone. Returns the
// number of evaluations.
long search(T_DISTANCE rho, long* parts, T_DISTANCE* flip) {
  const long k = ref_objs_set_size;
  const int parts_max = 1 << k;
  const double koef = (double)sample_set_size / parts_max;
  unsigned long bal_cnt = 0;
  const unsigned long bal_max = 100;
  T_DISTANCE best_dm[MAX_REF_OBJS];
  for (long f = 0; f < k; f++) ref_objs_set[f].dm = dm_start[f];

  long balanced = 0, old_balanced = 0;
  out().say("Searching for the best partitioning... Balanced = %lu/%lu", 0UL,
            (unsigned long)parts_max);
  out().flush();
  double old_diff = DBL_MAX;
  double part_avg = 0;
  double* parts_diff = (double*)malloc(sizeof(double) * (size_t)parts_max);
  if (parts_diff == nullptr) error(ERR_MEM_ALLOC);
  for (long f = 0; f < k; f++) best_dm[f] = ref_objs_set[f].dm;
  for (;;) {
    if (flip != nullptr)
      evaluate<true>(rho, parts, flip);
    else
      evaluate<false>(rho, parts, nullptr);
    balanced = calc_balanced(parts, koef, k);
    double new_diff = partition_variation(parts, &part_avg, parts_diff);
    if (new_diff < old_diff) {
      if (balanced != old_balanced) {
        print_balanced(k, balanced, old_balanced);
        old_balanced = balanced;
      }
      old_diff = new_diff;
      for (long f = 0; f < k; f++) best_dm[f] = ref_objs_set[f].dm;
    } else if (bal_cnt >= bal_max) {
      break;
    }
    calc_dm_change(part_avg, parts_max, parts, dm_step);
    bal_cnt++;
  }
  free(parts_diff);
  out().say("\nLocal optimum solution reached\n");
  out().say("Number of balancing iterations: %lu\n", bal_cnt);
  out().say("Average in partition: %f. Difference from average: %f%%\n",
            part_avg, 100 * old_diff / part_avg);
  out().flush();
  for (long f = 0; f < k; f++) ref_objs_set[f].dm = best_dm[f];
  return (long)bal_cnt + 1;
}

bool all_dm_written_acceptable() {
  for (long f = 0; f < ref_objs_set_size; f++)
    if (!dm_written_acceptable(ref_objs_set[f].dm)) return false;
  return true;
}

}  // namespace

void evaluate_dms(data_file* d_ref, data_file* d, T_DISTANCE rho, long* parts,
                  long* p_excl, FILE* output) {
  measure_distances(d_ref, d);
  search(rho, parts, nullptr);

  const long parts_max = 1L << ref_objs_set_size;
  evaluate_vps(rho, parts);
  long counted = 0;
  for (long i = 0; i < parts_max; i++) {
    fprintf(output, "p%ld=%ld\n", i + 1, parts[i]);
    fflush(output);
    counted += parts[i];
  }
  long excl = sample_set_size - counted;
  if (p_excl != nullptr) *p_excl = excl;
  fprintf(output, "excl=%ld\n", excl);
  fflush(output);
}

bool dm_written_acceptable(T_DISTANCE dm) {
  return dm_acceptable(fixed_text_value(dm));
}

namespace {
double walk_budget = kWalkBudget;
}  // namespace

void set_walk_budget(double comparisons) { walk_budget = comparisons; }

working_rho find_working_rho(T_DISTANCE rho) {
  const long k = ref_objs_set_size;
  T_DISTANCE kept[MAX_REF_OBJS];
  for (long f = 0; f < k; f++) kept[f] = ref_objs_set[f].dm;
  FILE* shown = out().stream();
  out().set(nullptr);
  long* parts = (long*)calloc((size_t)(1L << k), sizeof(long));
  if (parts == nullptr) error(ERR_MEM_ALLOC);
  working_rho w;
  // From one stretch of rho values that give the same search to the next
  // one down: its largest value is where the stretch above it ends.
  T_DISTANCE r = rho == 0 ? 0 : rho;  // +0 for -0
  double spent = 0;
  for (;;) {
    T_DISTANCE below = -1;
    spent +=
        (double)search(r, parts, &below) * (double)sample_set_size * (double)k;
    if (all_dm_written_acceptable()) {
      w.found = w.largest = true;
      w.rho = r;
      break;
    }
    if (below < 0) break;  // every rho from 0 up gives this search
    if (spent >= walk_budget) {
      // No rho above `below` works; try halving it ten times, then 0.
      w.stopped = true;
      w.above = below;
      T_DISTANCE t = below;
      for (int halvings = 0; halvings <= 10 && !w.found; halvings++) {
        t = halvings < 10 ? t / 2 : 0;
        search(t, parts, nullptr);
        if (all_dm_written_acceptable()) {
          w.found = true;
          w.rho = t;
        }
      }
      break;
    }
    r = below;
  }
  free(parts);
  out().set(shown);
  for (long f = 0; f < k; f++) ref_objs_set[f].dm = kept[f];
  return w;
}

void balance_and_print_object(data_file* df_ref, data_file* df_data,
                              T_DISTANCE rho, FILE* output) {
  long* parts = (long*)calloc((size_t)(1L << ref_objs_set_size), sizeof(long));
  if (parts == nullptr) error(ERR_MEM_ALLOC);
  long excl = 0;
  evaluate_dms(df_ref, df_data, rho, parts, &excl, output);
  for (long f = 0; f < ref_objs_set_size; f++) {
    fprintf(output,
            "  <func>\n    type=VPS\n    refobj=%ld\n    dm=%f\n  </func>\n",
            ref_objs_set[f].id, ref_objs_set[f].dm);
    fflush(output);
  }
  free(parts);
}

}  // namespace dmbalance
