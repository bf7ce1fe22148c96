// Samples, candidate scoring, the six selection methods, dm balancing and the
// per-method output of the pivot design program.
//
// All objects are fetched from in-memory data files without copying, and the
// scoring loops allocate nothing: the scratch arrays (the distances that
// evaluate_dm bisects over, the resolved pair objects) are sized together
// with the pairs sample.
//
// The pairs' objects are looked up once per run and then read from one array
// in pair order, a few pairs ahead of the distance computations: with large
// data sets the random objects of the pairs miss the caches, and those misses,
// not the arithmetic, would otherwise set the pace. The pairs sample may only
// change through generate_pairs or alloc_pairs_sample, which drop the lookup.
#include "pivot_select.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "c_random.h"
#include "console.h"
#include "data_types.h"
#include "progress_figure.h"
#include "user.h"
#include "utils.h"

namespace pivotplan {

const int method_visit_order[6] = {METHOD_RANDOM,   METHOD_INCREMENTAL,
                                   METHOD_INCR_VAR, METHOD_OUTLAYER,
                                   METHOD_OUT_VAR,  METHOD_MIDDLE};

t_sample* sample_set = nullptr;
long sample_set_size = 0;
t_pair* pairs_sample = nullptr;
long pairs_sample_size = 0;
hash_list1<t_ref_obj>* ref_objs_list = nullptr;
t_files* output_files_list = nullptr;
const char* const method_names[METHOD_COUNT] = {
    "RANDOM",  "INCREMENTAL", "OUTLAYER", "INCR_MIN",
    "OUT_MIN", "INCR_VAR",    "OUT_VAR",  "MIDDLE"};

namespace {

// The draws of random_object; seed_random restarts it. A function's own
// static, like the console below, so that no other initialisation can draw
// from it or seed it before it is built.
c_random& generator() {
  static c_random g;
  return g;
}

// The module's console (set_output); a function's own static, so that it
// holds stdout before any other initialisation can print through it.
console& out() {
  static console c;
  return c;
}

// Distances from one reference object to the first objects of the pairs,
// rebuilt by every evaluate_dm; as long as the pairs sample.
T_DISTANCE* dm_dists = nullptr;

// The objects of every pair as the data file `pair_objs_of` holds them; null
// when they have not been looked up since the pairs were last drawn.
struct pair_objects {
  P_VOID a;
  long a_len;
  P_VOID b;
  long b_len;
};
pair_objects* pair_objs = nullptr;
data_file* pair_objs_of = nullptr;

// How many pairs ahead the objects are requested from memory.
const long kPrefetchAhead = 8;

struct method_name_entry {
  const char* name;
  int methods;
};
const method_name_entry kMethodNames[] = {
    {"RANDOM", METHOD_RANDOM},
    {"INCREMENTAL", METHOD_INCREMENTAL},
    {"OUTLAYER", METHOD_OUTLAYER},
    {"INCR_MIN", 0},
    {"OUT_MIN", 0},
    {"INCR_VAR", METHOD_INCR_VAR},
    {"OUT_VAR", METHOD_OUT_VAR},
    {"ALL", METHOD_ALL},
};

inline void fetch(data_file* d, long i, P_VOID& data, long& len) {
  int rc = d->get_point(i, data, len, 0);
  HASSERT(rc == 0, "object number within the data file");
}

// Every distance of the module is the data file's metric's (the hooks
// unless the file was given one).
inline T_DISTANCE distance(const hash_metric& m, P_VOID a, long a_len, P_VOID b,
                           long b_len) {
  return m.distance(m.param, a, a_len, b, b_len, UNUSED_DISTANCE);
}

// The lower bound that candidate c gives the pair of objects a and b, or the
// pair's stored bound when that is not smaller.
inline T_DISTANCE pair_bound(const hash_metric& m, P_VOID c, long c_len,
                             P_VOID a, long a_len, P_VOID b, long b_len,
                             T_DISTANCE stored) {
  T_DISTANCE da = distance(m, c, c_len, a, a_len);
  T_DISTANCE db = distance(m, c, c_len, b, b_len);
  T_DISTANCE bound = da > db ? da - db : db - da;
  return bound > stored ? bound : stored;
}

const pair_objects* resolved_pairs(data_file* d) {
  if (pair_objs_of != d) {
    for (long i = 0; i < pairs_sample_size; i++) {
      fetch(d, pairs_sample[i].a_id, pair_objs[i].a, pair_objs[i].a_len);
      fetch(d, pairs_sample[i].b_id, pair_objs[i].b, pair_objs[i].b_len);
    }
    pair_objs_of = d;
  }
  return pair_objs;
}

inline void prefetch_object(P_VOID p, long len) {
  __builtin_prefetch(p);
  if (len > 64) __builtin_prefetch((const char*)p + len - 1);
}

void print_pick_header(int method) {
  out().say("%15s Generating reference object:   0.0%%",
            get_method_name(method));
  out().flush();
}

void print_pick_footer() {
  out().say("\b\b\b\b\b\b%5.1f%%\n", 100.0);
  out().flush();
}

// A warning for whoever watches the run, so it stays on stderr; silenced
// along with the console.
void report_no_candidate() {
  if (out().stream() == nullptr) return;
  fprintf(stderr, "Cannot find a new unique reference object!\n");
}

// After candidate i of a pick: the progress display of the candidate loop.
inline void pick_progress(progress_figure& fig, float& p, long i) {
  float q = (float)i * 100.0f / (float)sample_set_size;
  if (q != p) {
    fig.show(p);
    p = q;
  }
}

// The candidate loop shared by the scoring methods: the position in the sample
// of the first candidate with the strictly highest score above -1 that is not
// yet a reference object of `refs`, or -1.
template <class Score>
long choose_by_score(data_file* d, hash_list1<t_ref_obj>* refs, Score score) {
  progress_figure fig(out().stream());
  float p = 0;
  T_DISTANCE best = -1;
  long chosen = -1;
  for (long i = 0; i < sample_set_size; i++) {
    T_DISTANCE s = score(sample_set[i].id);
    if (s > best && !find_in_ref_objs(d, sample_set[i].id, refs)) {
      best = s;
      chosen = i;
    }
    pick_progress(fig, p, i);
  }
  return chosen;
}

// INCREMENTAL and INCR_VAR: pick by a bound score, then store the chosen
// pivot's bounds in the shared pairs sample.
template <class Score>
void pick_and_store_bounds(data_file* d, int method, Score score) {
  hash_list1<t_ref_obj>* refs = get_list(method);
  print_pick_header(method);
  long chosen = choose_by_score(d, refs, score);
  if (chosen < 0) {
    report_no_candidate();
  } else {
    append_reference_object(sample_set[chosen].id, refs);
    evaluate_mi(d, sample_set[chosen].id, 1);
  }
  print_pick_footer();
}

// OUT_VAR and MIDDLE: a first pass scores every candidate by its bound
// variance (`var`) and a pivot-distance figure (`sum`); a second pass picks by
// the normalised product that `measure` forms from them. `line` prints one
// candidate's figures after the given prefix.
template <class Sum, class Measure, class Line>
void pick_by_product(data_file* d, int method, Sum sum_of, Measure measure,
                     Line line) {
  hash_list1<t_ref_obj>* refs = get_list(method);
  print_pick_header(method);
  progress_figure fig(out().stream());
  float p = 0;
  T_DISTANCE max_var = -1, max_sum = -1;
  for (long i = 0; i < sample_set_size; i++) {
    t_sample& s = sample_set[i];
    s.var = evaluate_variance(d, s.id);
    s.sum = sum_of(s.id, refs);
    if (s.var > max_var) max_var = s.var;
    if (s.sum > max_sum) max_sum = s.sum;
    pick_progress(fig, p, i);
  }
  T_DISTANCE m = max_var * max_sum;
  T_DISTANCE best = -1;
  long chosen = -1;
  for (long i = 0; i < sample_set_size; i++) {
    const t_sample& s = sample_set[i];
    line("\n***", s, max_var, max_sum);
    T_DISTANCE v = measure(s, max_sum, m);
    if (v > best && !find_in_ref_objs(d, s.id, refs)) {
      best = v;
      chosen = i;
    }
  }
  if (chosen < 0) {
    report_no_candidate();
  } else {
    append_reference_object(sample_set[chosen].id, refs);
    line("\n===", sample_set[chosen], max_var, max_sum);
  }
  print_pick_footer();
}

// The distance MIDDLE steers the pivot distances towards, by the type of the
// data file's metric; 0 for a metric of no built-in type (a wrapper).
T_DISTANCE middle_target(const data_file* d) {
  const data_type* t = data_type_of(d->metric());
  if (t == nullptr) return 0;
  if (strcmp(t->name, "VECTOR_L2") == 0) return (T_DISTANCE)4077.67;
  if (strcmp(t->name, "URL") == 0) return (T_DISTANCE)0.824196;
  if (strcmp(t->name, "TEXT") == 0) return (T_DISTANCE)137.52;
  return 0;
}

}  // namespace

int find_method(const char* name) {
  for (const method_name_entry& e : kMethodNames)
    if (strcasecmp(e.name, name) == 0) return e.methods;
  return -1;
}

void seed_random(unsigned int seed) { generator().seed(seed); }

void set_output(FILE* f) { out().set(f); }

long random_object(long n) {
  float x = (float)n * (float)generator().next() / 2147483648.0f;
  return (long)x % n;
}

// ------------------------------------------------------------- samples

void alloc_sample_set(long size) {
  free(sample_set);
  sample_set = nullptr;
  sample_set_size = size;
  if (size <= 0) return;
  sample_set = (t_sample*)calloc((size_t)size, sizeof(t_sample));
  // Thrown, not error(): the index's automatic design runs this inside a
  // caller (the Python module) whose process must go on.
  if (sample_set == nullptr) throw std::bad_alloc();
}

void alloc_pairs_sample(long size) {
  free(pairs_sample);
  free(dm_dists);
  free(pair_objs);
  pairs_sample = nullptr;
  dm_dists = nullptr;
  pair_objs = nullptr;
  pair_objs_of = nullptr;
  pairs_sample_size = size;
  if (size <= 0) return;
  pairs_sample = (t_pair*)calloc((size_t)size, sizeof(t_pair));
  dm_dists = (T_DISTANCE*)calloc((size_t)size, sizeof(T_DISTANCE));
  pair_objs = (pair_objects*)calloc((size_t)size, sizeof(pair_objects));
  if (pairs_sample == nullptr || dm_dists == nullptr || pair_objs == nullptr)
    throw std::bad_alloc();  // freed by the next call or destroy()
}

void initialize(data_file* d, long max_pairs, long max_items) {
  destroy();
  long n = d->get_items();
  ref_objs_list = new hash_list1<t_ref_obj>[METHOD_COUNT];
  output_files_list = new t_files[METHOD_COUNT];
  for (int i = 0; i < METHOD_COUNT; i++) {
    output_files_list[i].f_cfg = nullptr;
    output_files_list[i].f_ref = nullptr;
  }

  long candidates;
  if (n > 9999)
    candidates = n / 200;
  else if (n >= 50)
    candidates = 50;
  else
    candidates = n;
  if (max_items != 0 && candidates > max_items) candidates = max_items;
  alloc_sample_set(candidates);
  alloc_pairs_sample(n < max_pairs ? n : max_pairs);

  out().say("Pivot candidate set size: %ld\n", sample_set_size);
  out().say("Pairs sample size: %ld\n", pairs_sample_size);
  generate_pairs(d);
}

void destroy() {
  pair_objs_of = nullptr;
  if (ref_objs_list != nullptr) {
    for (int i = 0; i < METHOD_COUNT; i++) ref_objs_list[i].RemoveAll();
    delete[] ref_objs_list;
    ref_objs_list = nullptr;
  }
  if (output_files_list != nullptr) {
    for (int i = 0; i < METHOD_COUNT; i++) {
      t_files& f = output_files_list[i];
      if (f.f_cfg != nullptr) fclose(f.f_cfg);
      if (f.f_ref != nullptr) fclose(f.f_ref);
    }
    delete[] output_files_list;
    output_files_list = nullptr;
  }
}

void generate_pairs(data_file* d) {
  long n = d->get_items();
  for (long i = 0; i < pairs_sample_size; i++) {
    t_pair& p = pairs_sample[i];
    p.a_id = random_object(n);
    p.b_id = random_object(n);
    if (p.a_id == p.b_id) p.b_id = random_object(n);
    p.d = UNUSED_DISTANCE;
    p.d_aux = 0;
  }
  pair_objs_of = nullptr;
}

void generate_sample_set(data_file* d) {
  long n = d->get_items();
  for (long i = 0; i < sample_set_size; i++) {
    sample_set[i].id = (n == sample_set_size) ? i : random_object(n);
    sample_set[i].sum = 0;
    sample_set[i].var = 0;
  }
}

// ------------------------------------------------------------- evaluation

T_DISTANCE evaluate_d(data_file* d, long new_ref_obj, long pair_index) {
  const t_pair& pair = pairs_sample[pair_index];
  P_VOID c, a, b;
  long c_len, a_len, b_len;
  fetch(d, new_ref_obj, c, c_len);
  fetch(d, pair.a_id, a, a_len);
  fetch(d, pair.b_id, b, b_len);
  return pair_bound(d->metric(), c, c_len, a, a_len, b, b_len, pair.d);
}

T_DISTANCE evaluate_mi(data_file* d, long new_ref_obj, int save_d) {
  P_VOID c;
  long c_len;
  fetch(d, new_ref_obj, c, c_len);
  const pair_objects* objs = resolved_pairs(d);
  const hash_metric& m = d->metric();
  float sum = 0;
  for (long i = 0; i < pairs_sample_size; i++) {
    if (i + kPrefetchAhead < pairs_sample_size) {
      const pair_objects& next = objs[i + kPrefetchAhead];
      prefetch_object(next.a, next.a_len);
      prefetch_object(next.b, next.b_len);
    }
    t_pair& pair = pairs_sample[i];
    const pair_objects& o = objs[i];
    T_DISTANCE v = pair_bound(m, c, c_len, o.a, o.a_len, o.b, o.b_len, pair.d);
    pair.d_aux = v;
    if (save_d) pair.d = v;
    sum += v;
  }
  return sum / (float)pairs_sample_size;
}

T_DISTANCE evaluate_variance(data_file* d, long new_ref_obj) {
  T_DISTANCE mi = evaluate_mi(d, new_ref_obj, 0);
  float sum = 0;
  for (long i = 0; i < pairs_sample_size; i++) {
    float e = pairs_sample[i].d_aux - mi;
    sum += e * e;
  }
  return sum / (float)pairs_sample_size;
}

void evaluate_vps(T_DISTANCE* dists, long dists_len, T_DISTANCE dm,
                  T_DISTANCE rho, long& part_in, long& part_out) {
  T_DISTANCE inner = dm - rho;
  T_DISTANCE outer = dm + rho;
  long in = 0, out = 0;
  for (long i = 0; i < dists_len; i++) {
    if (dists[i] < inner)
      in++;
    else if (dists[i] > outer)
      out++;
  }
  part_in = in;
  part_out = out;
}

T_DISTANCE evaluate_dm(data_file* d_ref, data_file* d, long ref_obj,
                       T_DISTANCE rho, long* p_in, long* p_out, long* p_excl) {
  float tolerance = (float)pairs_sample_size * 0.01f;
  if (tolerance < 1) tolerance = 1;

  out().say("Evaluating distances for dm estimation:   0.0%%");
  out().flush();
  P_VOID r;
  long r_len;
  fetch(d_ref, ref_obj, r, r_len);
  T_DISTANCE lo = MAXIMUM_DISTANCE, hi = -1;
  const pair_objects* objs = resolved_pairs(d);
  const hash_metric& m = d->metric();
  progress_figure fig(out().stream());
  float p = 0;
  for (long i = 0; i < pairs_sample_size; i++) {
    if (i + kPrefetchAhead < pairs_sample_size)
      prefetch_object(objs[i + kPrefetchAhead].a,
                      objs[i + kPrefetchAhead].a_len);
    T_DISTANCE v = distance(m, r, r_len, objs[i].a, objs[i].a_len);
    dm_dists[i] = v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    float q = (float)i * 100.0f / (float)pairs_sample_size;
    if (q != p) {
      fig.show(p);
      p = q;
    }
  }
  out().say("\b\b\b\b\b\b%5.1f%%\n", 100.0);
  out().flush();

  T_DISTANCE dm = (lo + hi) / 2;
  long s0 = 0, s1 = 0;
  for (int adjustments = 0;; adjustments++) {
    evaluate_vps(dm_dists, pairs_sample_size, dm, rho, s0, s1);
    if (adjustments == 1000) break;
    if ((float)labs(s0 - s1) <= tolerance) break;
    T_DISTANCE old_lo = lo, old_hi = hi, old_dm = dm;
    if (s0 > s1)
      hi = dm;
    else
      lo = dm;
    dm = (lo + hi) / 2;
    // Once the interval stops shrinking every further step repeats this one
    // with the same counts, so the outcome of the remaining steps is known.
    if (lo == old_lo && hi == old_hi && dm == old_dm) break;
  }
  if (p_in != nullptr) *p_in = s0;
  if (p_out != nullptr) *p_out = s1;
  if (p_excl != nullptr) *p_excl = pairs_sample_size - s0 - s1;
  return dm;
}

// ------------------------------------------------------------- methods

int get_method_by_index(int i, int method_mask) {
  return method_mask & (1 << i);
}

const char* get_method_name_by_index(int i) { return method_names[i]; }

static int lowest_bit_index(int method) {
  HASSERT(method != 0, "method != 0");
  return __builtin_ctz((unsigned)method);
}

const char* get_method_name(int method) {
  return method_names[lowest_bit_index(method)];
}

int is_index_in_method(int idx, int method) { return (method >> idx) & 1; }

hash_list1<t_ref_obj>* get_list(int method) {
  return &ref_objs_list[lowest_bit_index(method)];
}

t_files* get_files(int method) {
  return &output_files_list[lowest_bit_index(method)];
}

t_files* get_files_by_index(long i) { return &output_files_list[i]; }

void append_reference_object(long idx, hash_list1<t_ref_obj>* ref_objs) {
  t_ref_obj r;
  r.index = idx;
  r.d = 0;
  ref_objs->Append(r);
}

void append_reference_object_all(long idx) {
  for (int i = 0; i < METHOD_COUNT; i++)
    append_reference_object(idx, &ref_objs_list[i]);
}

// ------------------------------------------------------------- selection

int find_in_ref_objs(data_file* df, long i, hash_list1<t_ref_obj>* ref_objs) {
  P_VOID obj = nullptr;
  long obj_len = 0;
  bool fetched = false;
  for (hash_list1_node<t_ref_obj>* n = ref_objs->m_front; n != nullptr;
       n = n->m_next) {
    if (n->m_entry.index == i) return 1;
    if (!fetched) {
      fetch(df, i, obj, obj_len);
      fetched = true;
    }
    P_VOID r;
    long r_len;
    fetch(df, n->m_entry.index, r, r_len);
    if (distance(df->metric(), obj, obj_len, r, r_len) == 0) return 1;
  }
  return 0;
}

T_DISTANCE evaluate_pivots_sum(data_file* d, long new_ref_obj,
                               hash_list1<t_ref_obj>* ref_objs) {
  if (ref_objs->m_front == nullptr) return 0;
  P_VOID c;
  long c_len;
  fetch(d, new_ref_obj, c, c_len);
  float sum = 0;
  for (hash_list1_node<t_ref_obj>* n = ref_objs->m_front; n != nullptr;
       n = n->m_next) {
    P_VOID r;
    long r_len;
    fetch(d, n->m_entry.index, r, r_len);
    T_DISTANCE v = distance(d->metric(), c, c_len, r, r_len);
    if (v == 0) return 0;
    sum += v;
  }
  return sum;
}

T_DISTANCE evaluate_pivots_mi(data_file* d, long new_ref_obj, T_DISTANCE mi,
                              hash_list1<t_ref_obj>* ref_objs) {
  P_VOID c;
  long c_len;
  fetch(d, new_ref_obj, c, c_len);
  float sum = 0;
  long count = 0;
  for (hash_list1_node<t_ref_obj>* n = ref_objs->m_front; n != nullptr;
       n = n->m_next) {
    P_VOID r;
    long r_len;
    fetch(d, n->m_entry.index, r, r_len);
    float e = distance(d->metric(), c, c_len, r, r_len) - mi;
    sum += e * e;
    count++;
  }
  return (T_DISTANCE)sqrt((double)(sum / (float)count));
}

void generate_next_reference_object(data_file* d, int method) {
  generate_sample_set(d);
  for (int bit : method_visit_order) {
    if (!(method & bit)) continue;
    switch (bit) {
      case METHOD_RANDOM:
        generate_RANDOM(d, bit);
        break;
      case METHOD_INCREMENTAL:
        generate_INCREMENTAL(d, bit);
        break;
      case METHOD_INCR_VAR:
        generate_INCR_VAR(d, bit);
        break;
      case METHOD_OUTLAYER:
        generate_OUTLAYER(d, bit);
        break;
      case METHOD_OUT_VAR:
        generate_OUT_VAR(d, bit);
        break;
      case METHOD_MIDDLE:
        generate_MIDDLE(d, bit);
        break;
    }
  }
}

void generate_RANDOM(data_file* d, int method) {
  HASSERT(sample_set_size > 0, "sample_set_size > 0");
  hash_list1<t_ref_obj>* refs = get_list(method);
  print_pick_header(method);
  if (refs->m_front == nullptr) {
    append_reference_object(sample_set[0].id, refs);
  } else {
    long chosen = -1;
    for (long i = 0; i < sample_set_size && chosen < 0; i++)
      if (!find_in_ref_objs(d, sample_set[i].id, refs)) chosen = i;
    if (chosen < 0)
      report_no_candidate();
    else
      append_reference_object(sample_set[chosen].id, refs);
  }
  print_pick_footer();
}

void generate_INCREMENTAL(data_file* d, int method) {
  pick_and_store_bounds(d, method,
                        [d](long id) { return evaluate_mi(d, id, 0); });
}

void generate_INCR_VAR(data_file* d, int method) {
  pick_and_store_bounds(d, method,
                        [d](long id) { return evaluate_variance(d, id); });
}

void generate_OUTLAYER(data_file* d, int method) {
  hash_list1<t_ref_obj>* refs = get_list(method);
  if (refs->m_front == nullptr) {
    generate_INCREMENTAL(d, method);
    return;
  }
  print_pick_header(method);
  long chosen = choose_by_score(
      d, refs, [d, refs](long id) { return evaluate_pivots_sum(d, id, refs); });
  if (chosen < 0)
    report_no_candidate();
  else
    append_reference_object(sample_set[chosen].id, refs);
  print_pick_footer();
}

void generate_OUT_VAR(data_file* d, int method) {
  if (get_list(method)->m_front == nullptr) {
    generate_INCR_VAR(d, method);
    return;
  }
  pick_by_product(
      d, method,
      [d](long id, hash_list1<t_ref_obj>* refs) {
        return evaluate_pivots_sum(d, id, refs);
      },
      [](const t_sample& s, T_DISTANCE, T_DISTANCE m) {
        return (s.sum * s.var) / m;
      },
      [](const char* prefix, const t_sample& s, T_DISTANCE max_var,
         T_DISTANCE max_sum) {
        out().say("%s var=%f (%f/%f)\tsum=%f (%f/%f)\n", prefix,
                  s.var / max_var, s.var, max_var, s.sum / max_sum, s.sum,
                  max_sum);
      });
}

void generate_MIDDLE(data_file* d, int method) {
  if (get_list(method)->m_front == nullptr) {
    generate_INCR_VAR(d, method);
    return;
  }
  T_DISTANCE mi = middle_target(d);
  pick_by_product(
      d, method,
      [d, mi](long id, hash_list1<t_ref_obj>* refs) {
        return evaluate_pivots_mi(d, id, mi, refs);
      },
      [](const t_sample& s, T_DISTANCE max_sum, T_DISTANCE m) {
        return ((max_sum - s.sum) * s.var) / m;
      },
      [](const char* prefix, const t_sample& s, T_DISTANCE max_var,
         T_DISTANCE max_sum) {
        out().say("%s var=%f (%f/%f)\tmi_var=%f (%f/%f)\n", prefix,
                  s.var / max_var, s.var, max_var, 1 - s.sum / max_sum,
                  max_sum - s.sum, max_sum);
      });
}

// ------------------------------------------------------------- output

void balance_and_print_object(data_file* df_ref, data_file* df_data, long i,
                              T_DISTANCE rho, int method) {
  for (int bit : method_visit_order)
    if (method & bit)
      balance_and_print_object_method(df_ref, df_data, i, bit, rho);
}

void balance_and_print_object_method(data_file* df_ref, data_file* df_data,
                                     long i, int method, T_DISTANCE rho) {
  hash_list1_node<t_ref_obj>* newest = get_list(method)->GetRear(nullptr);
  // Every pick of a round either appends or keeps the previous object, so a
  // method has an object from its first round on; a list that is still
  // empty (a first pick whose every score was undefined) has nothing to write.
  if (newest == nullptr) return;
  long index = newest->m_entry.index;
  long s0, s1, s2;
  T_DISTANCE dm = evaluate_dm(df_ref, df_data, index, rho, &s0, &s1, &s2);
  P_VOID obj;
  long obj_len;
  fetch(df_ref, index, obj, obj_len);

  float diff = (float)labs(s0 - s1) * 100.0f / (float)(s0 + s1 + s2);
  if (out().stream() != nullptr)
    print_object(df_ref->metric(), obj, obj_len, out().stream(), ',', "%2ld: (",
                 i, 0, ")");
  out().say(" dm = %f (S0=%ld,S1=%ld,S2=%ld,diff=%5.1f%%)\n", dm, s0, s1, s2,
            diff);

  t_files* files = get_files(method);
  if (files->f_ref != nullptr) {
    print_object(df_ref->metric(), obj, obj_len, files->f_ref, ' ', "", 0, 0,
                 "\n");
    fflush(files->f_ref);
  }
  if (files->f_cfg != nullptr) {
    fprintf(files->f_cfg,
            "  <func>\n    type=VPS\n    refobj=%ld\n    dm=%f\n;   S0=%ld, "
            "S1=%ld, S2=%ld, diff=%5.1f%%\n  </func>\n",
            i - 1, dm, s0, s1, s2, diff);
    fflush(files->f_cfg);
    files->dms.push_back(dm);
  }
}

void print_stats(data_file* d, int method, T_DISTANCE rho) {
  for (int bit : method_visit_order) {
    if (!(method & bit)) continue;
    out().say("Method: %s\n", get_method_name(bit));
    print_stats_method(d, get_list(bit), rho);
  }
}

void print_stats_method(data_file* d, hash_list1<t_ref_obj>* ref_objs,
                        T_DISTANCE rho) {
  T_DISTANCE min = MAXIMUM_DISTANCE, max = -1;
  float sum = 0;
  long count = 0;
  typedef hash_list1_node<t_ref_obj> node;
  for (node* a = ref_objs->m_front; a != nullptr; a = a->m_next) {
    P_VOID pa;
    long la;
    fetch(d, a->m_entry.index, pa, la);
    for (node* b = ref_objs->m_front; b != nullptr; b = b->m_next) {
      if (a == b) continue;
      P_VOID pb;
      long lb;
      fetch(d, b->m_entry.index, pb, lb);
      T_DISTANCE v = distance(d->metric(), pa, la, pb, lb);
      if (v < min) min = v;
      if (v > max) max = v;
      sum += v;
      count++;
    }
  }
  float avg = sum / (float)count;
  float dev = 0;
  for (node* a = ref_objs->m_front; a != nullptr; a = a->m_next) {
    P_VOID pa;
    long la;
    fetch(d, a->m_entry.index, pa, la);
    for (node* b = ref_objs->m_front; b != nullptr; b = b->m_next) {
      if (a == b) continue;
      P_VOID pb;
      long lb;
      fetch(d, b->m_entry.index, pb, lb);
      float e = distance(d->metric(), pa, la, pb, lb) - avg;
      dev += e * e;
    }
  }
  dev = std::sqrt(dev / (float)count);
  out().say("Rho: %f\n", rho);
  out().say("Maximum distance:   %f\n", max);
  out().say("Minimum distance:   %f\n", min);
  out().say("Average distance:   %f\n", avg);
  out().say("Standard deviation: %f\n", dev);
}

}  // namespace pivotplan
