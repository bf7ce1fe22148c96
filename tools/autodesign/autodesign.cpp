// The automatic design: sampling, the target radius, candidate pivots from
// the pivot design module, and the greedy search of levels.
//
// The search fixes a pivot ordering (one per selection method) and a rho,
// then adds levels one by one: level l takes the next m pivots of the
// ordering, and every m up to the bucket bound is tried against the objects
// the earlier levels passed on. Because the levels' pivots are prefixes of
// one ordering, the pivots a query and an object both know at level l are the
// first u_l of it, and one table per query (the first pivot of the ordering
// that rules the object out) answers every filter test of the search in one
// comparison. A level is kept while it lowers the expected cost by more than
// a small margin.
#include "autodesign.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <stdexcept>
#include <tuple>

#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HQObject.h"
#include "HSplit.h"
#include "HTolerance.h"
#include "data_file.h"
#include "data_types.h"
#include "pivot_select.h"
#include "quiet_stdout.h"
#include "user.h"

namespace autodesign {

// ---------------------------------------------------------------- sampling

reservoir::reservoir(long objects, long queries, unsigned int seed)
    : cap_(objects + queries), queries_(queries), rng_(seed) {}

void reservoir::offer(const void* data, long len) {
  long at = seen_++;
  if ((long)kept_.size() < cap_) {
    kept_.emplace_back((const char*)data, (size_t)len);
    positions_.push_back(at);
    return;
  }
  // Algorithm R: the object replaces a kept one with probability cap / seen.
  uint64_t j = rng_() % (uint64_t)seen_;
  if (j < (uint64_t)cap_) {
    kept_[j].assign((const char*)data, (size_t)len);
    positions_[j] = at;
  }
}

reservoir::result reservoir::take() {
  result r;
  r.n = seen_;
  // A seeded shuffle (Fisher-Yates with the generator's own reduction, which
  // is the same on every platform) decides which kept objects are queries.
  std::vector<long> order(kept_.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (long)i;
  for (size_t i = order.size(); i > 1; i--) {
    size_t j = (size_t)(rng_() % i);
    std::swap(order[i - 1], order[j]);
  }
  long q = std::min<long>(queries_, (long)kept_.size());
  bool disjoint = (long)kept_.size() - q >= 2 * q;
  for (long i = 0; i < q; i++) {
    r.queries.push_back(kept_[(size_t)order[(size_t)i]]);
    r.query_positions.push_back(positions_[(size_t)order[(size_t)i]]);
  }
  // A short stream keeps every object in the sample and queries with some of
  // them; a long one keeps the queries out of it.
  for (size_t i = disjoint ? (size_t)q : 0; i < order.size(); i++)
    r.objects.push_back(kept_[(size_t)order[i]]);
  kept_.clear();
  positions_.clear();
  return r;
}

namespace {

// The metric a design measures with: the one it was given, or else the
// hooks as they are at each call.
const hash_metric& metric_or_hooks(const hash_metric* m) {
  return m != nullptr ? *m : live_hooks_metric();
}

inline T_DISTANCE distance(const hash_metric& m, const std::string& a,
                           const std::string& b) {
  return m.distance(m.param, a.data(), (long)a.size(), b.data(), (long)b.size(),
                    UNUSED_DISTANCE);
}

// A ball partition's answer for a distance at width w: 0 inner, 1 outer, -1
// within w of dm. In single precision, as insertion computes it (the
// searches' questions are query_side's, HBSplit.h).
inline int side(T_DISTANCE d, T_DISTANCE dm, T_DISTANCE w) {
  if (d <= dm - w) return 0;
  if (d > dm + w) return 1;
  return -1;
}

// The buckets of one level that a range query searches.
struct level_plan {
  bool stop = false;  // the query ball lies in one bucket: the search ends
  bool none = false;  // no bucket of this level can hold an answer
  unsigned res = 0;   // bucket number (bits outside mask)
  unsigned mask = 0;  // undecided bits: every combination is searched
};

// qd[j], dm[j]: the query's distance to function j's pivot and its dm.
level_plan plan_level(const T_DISTANCE* qd, const T_DISTANCE* dm, int m,
                      T_DISTANCE rho, T_DISTANCE r) {
  auto decide = [&](double shift, bool far, unsigned& res, unsigned& mask) {
    res = mask = 0;
    for (int j = 0; j < m; j++) {
      unsigned s = query_side(qd[j], dm[j], {rho, shift, far});
      if (s == RET_EXCL)
        mask |= 1u << j;
      else
        res |= s << j;
    }
  };
  level_plan p;
  decide(r, false, p.res, p.mask);
  if (p.mask == 0) {
    p.stop = true;
    return p;
  }
  // As the library's search: the narrowed width where the ball is narrower
  // than every zone.
  double zone = HUGE_VAL;
  for (int j = 0; j < m; j++) zone = std::min(zone, zone_width(dm[j], rho));
  if (2.0 * r < zone) {
    decide(-(double)r, false, p.res, p.mask);
    if (p.mask != 0) p.none = true;
    return p;
  }
  decide(r, true, p.res, p.mask);
  return p;
}

inline bool searched(const level_plan& p, unsigned code) {
  return !p.none && ((code ^ p.res) & ~p.mask) == 0;
}

// The distances of a sample and of the queries to one ordering of pivots.
struct pivot_table {
  std::vector<long> ids;         // the pivots' positions in the sample
  std::vector<T_DISTANCE> objs;  // objs[o * P + j]
  std::vector<T_DISTANCE> qs;    // qs[q * P + j]
  long P = 0;
};

pivot_table table_for(const hash_metric& m, const std::vector<long>& ids,
                      const reservoir::result& s) {
  pivot_table t;
  t.ids = ids;
  t.P = (long)ids.size();
  t.objs.resize(s.objects.size() * (size_t)t.P);
  t.qs.resize(s.queries.size() * (size_t)t.P);
  for (size_t o = 0; o < s.objects.size(); o++)
    for (long j = 0; j < t.P; j++)
      t.objs[o * (size_t)t.P + (size_t)j] =
          distance(m, s.objects[o], s.objects[(size_t)ids[(size_t)j]]);
  for (size_t q = 0; q < s.queries.size(); q++)
    for (long j = 0; j < t.P; j++)
      t.qs[q * (size_t)t.P + (size_t)j] =
          distance(m, s.queries[q], s.objects[(size_t)ids[(size_t)j]]);
  return t;
}

// first[q * S + o]: the first pivot of the ordering that rules object o out
// for query q at its radius (P when none does).
std::vector<uint16_t> first_rejecting(const pivot_table& t, long S, long Q,
                                      const std::vector<T_DISTANCE>& radius,
                                      const dist_tolerance& tol) {
  std::vector<uint16_t> first((size_t)(S * Q));
  for (long q = 0; q < Q; q++) {
    const T_DISTANCE* qd = &t.qs[(size_t)(q * t.P)];
    T_DISTANCE r = radius[(size_t)q];
    for (long o = 0; o < S; o++) {
      const T_DISTANCE* od = &t.objs[(size_t)(o * t.P)];
      long j = 0;
      while (j < t.P && !tol.apart(qd[j], od[j], r)) j++;
      first[(size_t)(q * S + o)] = (uint16_t)j;
    }
  }
  return first;
}

// The rounding margin the index's filter allows for these queries' pairs
// (each has a query or a pivot on one side), so that the model rules out
// what the filter rules out: the given metric's bound and triangle
// inequality, or the hooks'.
dist_tolerance tolerance_for(const hash_metric* m, const reservoir::result& s,
                             const std::vector<std::string>& pivots) {
  long len = 0;
  for (const std::string& q : s.queries) len = std::max(len, (long)q.size());
  for (const std::string& p : pivots) len = std::max(len, (long)p.size());
  if (m == nullptr) return dist_tolerance::for_length(len);
  return dist_tolerance(m->error_bound(len), m->triangle_inequality);
}

// One candidate of the search: a pivot ordering, rho, and the levels as
// consecutive runs of that ordering.
struct candidate {
  int method = 0;
  T_DISTANCE rho = 0;
  std::vector<T_DISTANCE> dm;  // per pivot of the ordering, for this rho
  std::vector<int> runs;       // functions per level
  double dists = 0;            // expected distances per query
  double rows = 0;             // expected block rows scanned per query
};

struct search_input {
  const pivot_table* table;
  const std::vector<uint16_t>* first;
  const std::vector<T_DISTANCE>* radius;
  long S, Q, n;
  int max_functions;  // per level
  // What scanning one row of a block costs, in distances: the search's
  // objective is distances + w * rows (w = 0: distances alone).
  double w;
};

// The greedy search of levels for one ordering and rho (candidate c holds
// method, rho and dm on entry).
// With c.runs given on entry, the levels are those and only their cost is
// worked out (a uniform design, say); otherwise they are searched.
void search_levels(const search_input& in, candidate& c) {
  const long S = in.S, Q = in.Q, P = in.table->P;
  const std::vector<int> fixed = c.runs;
  c.runs.clear();
  const double scale = (double)in.n / (double)S;
  std::vector<int> remaining((size_t)S);
  for (long o = 0; o < S; o++) remaining[(size_t)o] = (int)o;
  std::vector<char> alive((size_t)Q, 1);
  std::vector<double> comp((size_t)Q, 0), rows((size_t)Q, 0);
  std::vector<long> piv((size_t)Q, 0);
  // No level: every object is in the exclusion bucket and known by no pivot.
  double current = (double)in.n * (1 + in.w), current_d = (double)in.n;
  long u = 0;
  std::vector<unsigned> code(remaining.size());
  std::vector<char> excl(remaining.size());
  std::vector<long> best_lvl((size_t)Q), lvl((size_t)Q);
  std::vector<long> best_rows((size_t)Q), lrows((size_t)Q);
  double best_d = current_d, best_r = (double)in.n, current_r = best_r;
  std::vector<char> best_stop((size_t)Q), stop((size_t)Q);
  std::vector<T_DISTANCE> qd(32);
  while (u < P && !remaining.empty()) {
    long R = (long)remaining.size();
    code.assign((size_t)R, 0);
    excl.assign((size_t)R, 0);
    const size_t level = c.runs.size();
    if (!fixed.empty() && level == fixed.size()) break;
    const int only = fixed.empty() ? 0 : fixed[level];
    // A given level is taken whatever it costs.
    double best = only > 0 ? HUGE_VAL : current;
    int best_m = 0;
    const int most = only > 0 ? only : in.max_functions;
    for (int m = 1; m <= most && u + m <= P; m++) {
      long j = u + m - 1;
      T_DISTANCE dm = c.dm[(size_t)j];
      for (long i = 0; i < R; i++) {
        T_DISTANCE d = in.table->objs[(size_t)(remaining[(size_t)i] * P + j)];
        int s = side(d, dm, c.rho);
        if (s < 0)
          excl[(size_t)i] = 1;
        else
          code[(size_t)i] |= (unsigned)s << (m - 1);
      }
      if (only > 0 && m != only) continue;
      long known = u + m;
      double total = 0, total_d = 0, total_r = 0;
      for (long q = 0; q < Q; q++) {
        if (!alive[(size_t)q]) {
          double d = (double)piv[(size_t)q] + scale * comp[(size_t)q];
          total_d += d;
          total_r += scale * rows[(size_t)q];
          total += d + in.w * scale * rows[(size_t)q];
          continue;
        }
        const T_DISTANCE* qrow = &in.table->qs[(size_t)(q * P)];
        level_plan p = plan_level(qrow + u, &c.dm[(size_t)u], m, c.rho,
                                  (*in.radius)[(size_t)q]);
        const uint16_t* f = &(*in.first)[(size_t)(q * S)];
        // Rows scanned: the objects of a searched bucket within the radius
        // of the query's distance to the bucket's sort object (the level's
        // first pivot; pivot 0 for the exclusion bucket).
        T_DISTANCE qs = qrow[u], rq = (*in.radius)[(size_t)q];
        long at_level = 0, in_excl = 0, rows_level = 0, rows_excl = 0;
        for (long i = 0; i < R; i++) {
          int o = remaining[(size_t)i];
          if (excl[(size_t)i]) {
            rows_excl += f[o] >= 1;
            in_excl += f[o] >= known;
          } else if (searched(p, code[(size_t)i])) {
            rows_level +=
                std::fabs(in.table->objs[(size_t)(o * P + u)] - qs) <= rq;
            at_level += f[o] >= known;
          }
        }
        if (p.stop) in_excl = rows_excl = 0;
        lvl[(size_t)q] = at_level;
        lrows[(size_t)q] = rows_level;
        stop[(size_t)q] = p.stop;
        double d = (double)known +
                   scale * (comp[(size_t)q] + (double)(at_level + in_excl));
        double rw =
            scale * (rows[(size_t)q] + (double)(rows_level + rows_excl));
        total_d += d;
        total_r += rw;
        total += d + in.w * rw;
      }
      double avg = total / (double)Q;
      if (avg < best) {
        best = avg;
        best_d = total_d / (double)Q;
        best_r = total_r / (double)Q;
        best_m = m;
        best_lvl = lvl;
        best_rows = lrows;
        best_stop = stop;
      }
    }
    // A level must pay for itself with some margin: each one costs memory,
    // insertion work and a split of every query.
    if (best_m == 0 || (only == 0 && best > current * 0.995)) break;
    // Apply the chosen level: recompute the exclusion of its objects.
    long j0 = u;
    std::vector<int> passed;
    for (long i = 0; i < R; i++) {
      int o = remaining[(size_t)i];
      for (int k = 0; k < best_m; k++) {
        T_DISTANCE d = in.table->objs[(size_t)(o * P + j0 + k)];
        if (side(d, c.dm[(size_t)(j0 + k)], c.rho) < 0) {
          passed.push_back(o);
          break;
        }
      }
    }
    for (long q = 0; q < Q; q++) {
      if (!alive[(size_t)q]) continue;
      comp[(size_t)q] += (double)best_lvl[(size_t)q];
      rows[(size_t)q] += (double)best_rows[(size_t)q];
      piv[(size_t)q] = u + best_m;
      if (best_stop[(size_t)q]) alive[(size_t)q] = 0;
    }
    remaining.swap(passed);
    u += best_m;
    c.runs.push_back(best_m);
    current = best;
    current_d = best_d;
    current_r = best_r;
  }
  c.dists = current_d;
  c.rows = current_r;
}

// The k-th smallest distance from each query to the whole data set, the
// query itself left out (by its position in the stream).
std::vector<T_DISTANCE> kth_distances(const hash_metric& m,
                                      const object_pass& pass,
                                      const reservoir::result& s, long k,
                                      long queries) {
  std::vector<std::priority_queue<T_DISTANCE>> best((size_t)queries);
  long at = 0;
  pass([&](const void* data, long len) {
    for (long q = 0; q < queries; q++) {
      if (s.query_positions[(size_t)q] == at) continue;
      const std::string& qs = s.queries[(size_t)q];
      T_DISTANCE d = m.distance(m.param, qs.data(), (long)qs.size(), data, len,
                                UNUSED_DISTANCE);
      auto& h = best[(size_t)q];
      if ((long)h.size() < k) {
        h.push(d);
      } else if (d < h.top()) {
        h.pop();
        h.push(d);
      }
    }
    at++;
  });
  std::vector<T_DISTANCE> out;
  for (auto& h : best) out.push_back(h.empty() ? 0 : h.top());
  return out;
}

T_DISTANCE median(std::vector<T_DISTANCE> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The spread of a pivot ordering's distances: the median over pivots of the
// interquartile range of the sample's distances to it.
T_DISTANCE spread(const pivot_table& t, long S) {
  std::vector<T_DISTANCE> iqr;
  std::vector<T_DISTANCE> col((size_t)S);
  for (long j = 0; j < t.P; j++) {
    for (long o = 0; o < S; o++) col[(size_t)o] = t.objs[(size_t)(o * t.P + j)];
    std::sort(col.begin(), col.end());
    iqr.push_back(col[(size_t)(3 * S / 4)] - col[(size_t)(S / 4)]);
  }
  return median(iqr);
}

const char* method_name(int method) {
  return method == pivotplan::METHOD_INCREMENTAL ? "INCREMENTAL" : "OUTLAYER";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// The largest number of ball partitions a level may have for n objects,
// when a bucket should hold about `per_bucket` objects at least. Searches
// keep buckets of a block or so, since every bucket a query visits costs a
// directory search and cache misses that the distance count does not show;
// a window join only pairs objects of one bucket, and smaller buckets mean
// fewer pairs.
int max_functions_for(long n, double per_bucket) {
  int m = 1;
  while (m < 16 && (double)n / std::ldexp(1.0, m + 1) >= per_bucket) m++;
  return m;
}

// What one distance costs, in nanoseconds, estimated from the objects'
// sizes rather than timed, so that a seed gives the same design on every
// run and machine. The figures were measured on this project's benchmark
// machine; only their ratio to the row cost below matters.
double distance_nanos(const hash_metric& m, const reservoir::result& s) {
  // The type of the metric, the given one's or the hooks' (none for a
  // metric of no built-in type).
  const data_type* type = data_type_of(m);
  auto is = [type](const char* name) {
    return type != nullptr && strcmp(type->name, name) == 0;
  };
  const size_t S = s.objects.size();
  double sum = 0;
  long pairs = 0;
  for (size_t i = 0; i < S && pairs < 200; i += std::max<size_t>(1, S / 200)) {
    const std::string& a = s.objects[i];
    const std::string& b = s.objects[(i * 7 + 1) % S];
    double t;
    if (is("VECTOR_L2") || is("VECTOR_L1"))
      t = 0.28 * (double)std::min(a.size(), b.size()) / 4;
    else if (is("VECTOR_ANGULAR"))
      // Three sums in double and an acos: 12 ns at 8 components and 88 at
      // 128, where L2 took 2.9 and 37, measured when the type came in.
      t = 0.6 * (double)std::min(a.size(), b.size()) / 4 + 10;
    else if (is("TEXT") || is("DNA"))
      t = 0.8 * (double)a.size() * (double)b.size();
    else if (is("URL"))
      t = 0.02 * (double)(a.size() + b.size());
    else
      t = 2;  // a length comparison or an unknown metric
    sum += std::max(1.0, t);
    pairs++;
  }
  return pairs > 0 ? sum / (double)pairs : 1;
}

// Scanning one row of a block (its sort distance and a pivot or two, in the
// vector filter): about 1.2 ns on that machine; one precomputed distance
// read by the filter (what the library counts), about 1.1 ns.
const double kRowNanos = 1.2;
const double kReadNanos = 1.1;
// A block a search visits (the sample index's pages pinned per query, about
// the buckets it searches): the directory's bisection and the cache misses
// of a block far from the last, about 150 ns.
const double kVisitNanos = 150;

// A dm for clustered distances: of the cuts that leave at least a quarter
// of the sample on each side, the one whose exclusion zone (dm - rho,
// dm + rho] holds the fewest objects, nearest the median among equals. The
// balanced cut of the pivot design module often falls inside a cluster and
// sends much of it to the next level.
T_DISTANCE gap_dm(const std::vector<T_DISTANCE>& sorted, T_DISTANCE rho) {
  const size_t S = sorted.size();
  if (S == 0) return 0;
  const size_t lo = S / 4, hi = S - 1 - S / 4;
  T_DISTANCE median = sorted[S / 2];
  T_DISTANCE best = median;
  long fewest = -1;
  double nearest = 0;
  const size_t step = std::max<size_t>(1, (hi - lo) / 256);
  for (size_t i = lo; i <= hi && i < S; i += step) {
    T_DISTANCE dm = sorted[i];
    long in_zone =
        (long)(std::upper_bound(sorted.begin(), sorted.end(), dm + rho) -
               std::upper_bound(sorted.begin(), sorted.end(), dm - rho));
    double off = std::fabs((double)dm - (double)median);
    if (fewest < 0 || in_zone < fewest ||
        (in_zone == fewest && off < nearest)) {
      fewest = in_zone;
      nearest = off;
      best = dm;
    }
  }
  return best;
}

}  // namespace

namespace {

// A metric that counts the distances computed through it and hands every
// call to an inner metric: its param is the wrapper, which holds the inner
// metric and the counter. It cannot be copied, since its metric points at
// it.
class counting_metric {
 public:
  explicit counting_metric(const hash_metric& inner) : inner_(inner) {
    metric_.distance = counted;
    metric_.error = inner.error != nullptr ? error : nullptr;
    metric_.read = inner.read != nullptr ? read : nullptr;
    metric_.print = inner.print != nullptr ? print : nullptr;
    metric_.max_distance =
        inner.max_distance != nullptr ? max_distance : nullptr;
    metric_.triangle_inequality = inner.triangle_inequality;
    metric_.param = this;
  }
  counting_metric(const counting_metric&) = delete;
  counting_metric& operator=(const counting_metric&) = delete;

  const hash_metric& metric() const { return metric_; }
  unsigned long long count() const { return calls_; }

 private:
  static const counting_metric& of(const void* param) {
    return *static_cast<const counting_metric*>(param);
  }
  static T_DISTANCE counted(const void* param, const void* a, long al,
                            const void* b, long bl, T_DISTANCE t) {
    const counting_metric& c = of(param);
    c.calls_++;
    return c.inner_.distance(c.inner_.param, a, al, b, bl, t);
  }
  static dist_error_bound error(const void* param, long len) {
    return of(param).inner_.error(of(param).inner_.param, len);
  }
  static int read(const void* param, FILE* in, P_VOID& data, long& len) {
    return of(param).inner_.read(of(param).inner_.param, in, data, len);
  }
  static void print(const void* param, const void* data, long len, FILE* out,
                    unsigned int delim, const char* pre, long id, int colored,
                    const char* post) {
    of(param).inner_.print(of(param).inner_.param, data, len, out, delim, pre,
                           id, colored, post);
  }
  static T_DISTANCE max_distance(const void* param) {
    return of(param).inner_.max_distance(of(param).inner_.param);
  }

  const hash_metric inner_;
  hash_metric metric_;
  mutable unsigned long long calls_ = 0;
};

}  // namespace

// On an index of the sample: a temporary folder for its two files, the
// design's reference objects and levels, the sample inserted, then the
// queries (or the join) counted.
double measure(const design& d, const reservoir::result& s,
               const std::string& kind, double value,
               const std::vector<T_DISTANCE>& radius, unsigned long page_size,
               double* reads, double* visits, const hash_metric* metric) {
  *reads = 0;
  if (visits != nullptr) *visits = 0;
  double pages = 0;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                      "/mhindex-design.XXXXXX";
  std::vector<char> dir(templ.begin(), templ.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) return -1;
  std::string db = std::string(dir.data()) + "/s.db",
              idx = std::string(dir.data()) + "/s.idx";
  double result = -1;
  // The sample index owns its state: it measures through the metric given
  // (or the hooks as they are at each call) wrapped to count every
  // distance, and counts the rest in its own totals, so the process's
  // hooks, index in use and counters are never touched.
  counting_metric counted(metric_or_hooks(metric));
  {
    auto* file = new hash_file();
    if (file->create(db.c_str(), page_size) != 0) {
      delete file;
    } else {
      const long L = (long)d.levels.size(), R = (long)d.refs.size();
      hash_hash h(idx.c_str(), file, L, R, d.rho, d.eps);
      h.own_state(counted.metric());
      for (long i = 0; i < R; i++) {
        void* copy = malloc(d.refs[(size_t)i].size());
        memcpy(copy, d.refs[(size_t)i].data(), d.refs[(size_t)i].size());
        h.init_ref_object(
            (int)i, new hash_object(copy, (long)d.refs[(size_t)i].size(), R));
      }
      for (long l = 0; l < L; l++) {
        auto* f = new hash_split_function();
        for (const ball& b : d.levels[(size_t)l])
          f->add_function(
              new hash_vpsbinsplit_function(&h, (int)b.refobj, b.dm));
        h.init_level((int)l, (unsigned)f->get_buckets_count(), f,
                     d.levels[(size_t)l][0].refobj);
      }
      h.init_level((int)L, 0, nullptr, L > 0 ? d.levels[0][0].refobj : 0);
      bool ok = true;
      for (const std::string& o : s.objects) {
        hash_object obj((P_VOID)o.data(), (long)o.size(), R);
        if (h.insert_object(&obj) != 0) {
          ok = false;
          break;
        }
      }
      const double scale = (double)s.n / (double)s.objects.size();
      if (ok && kind == "mu") {
        quiet_stdout quiet;
        hash_join_query_object j((T_DISTANCE)value, R);
        unsigned long long read_before = h.totals().precompdists;
        // The join keeps counters of its own; every distance it computes
        // goes through the counting metric.
        unsigned long long calls_before = counted.count();
        h.simjoin(&j, 1);
        // Pairs grow with the square of the objects; per object, with n.
        result = (double)(counted.count() - calls_before) * scale * scale /
                 (double)s.n;
        *reads = (double)(h.totals().precompdists - read_before) * scale *
                 scale / (double)s.n;
      } else if (ok) {
        // k itself, not its share of the sample: the search order that sets
        // a k-NN query's cost (the first buckets at a wide radius) shows
        // alike, where 1-NN on a sample fails in ways of its own.
        long k = std::max(1L, std::lround(value));
        double total = 0;
        for (size_t q = 0; q < s.queries.size(); q++) {
          const std::string& qs = s.queries[q];
          const hash_counters before = h.totals();
          if (kind == "k") {
            hash_nn_query_object nq((P_VOID)qs.data(), (long)qs.size(), k, R);
            h.search_nn_nearest_first(&nq, 1);
          } else {
            hash_range_query_object rq((P_VOID)qs.data(), (long)qs.size(),
                                       radius[q], R);
            h.search_range(&rq, 1, 0xFFFFFFFF, -1);
          }
          const hash_counters& after = h.totals();
          double pivots =
              (double)(after.compdists_split - before.compdists_split);
          double objects =
              (double)(after.compdists - before.compdists) - pivots;
          total += pivots + objects * scale;
          *reads += (double)(after.precompdists - before.precompdists) * scale;
          pages += (double)(after.pages - before.pages);
        }
        result = total / (double)std::max<size_t>(1, s.queries.size());
        *reads /= (double)std::max<size_t>(1, s.queries.size());
        if (visits != nullptr)
          *visits = pages / (double)std::max<size_t>(1, s.queries.size());
      }
    }
  }
  unlink(db.c_str());
  unlink(idx.c_str());
  rmdir(dir.data());
  return result;
}

// ---------------------------------------------------------------- design

design design_for(const object_pass& pass, const options& o,
                  design_report* report) {
  auto t0 = std::chrono::steady_clock::now();
  const hash_metric& metric = metric_or_hooks(o.metric);
  reservoir res(o.sample, o.queries, o.seed);
  pass([&](const void* data, long len) { res.offer(data, len); });
  reservoir::result s = res.take();
  if (s.n < 2 || s.objects.size() < 2)
    throw std::runtime_error(
        "the data hold fewer than 2 objects: there is nothing to design");
  long S = (long)s.objects.size();

  // The radius of each query.
  std::vector<T_DISTANCE> radius;
  design_target target;
  if (o.target == "radius" || o.target == "mu") {
    radius.assign(s.queries.size(), (T_DISTANCE)o.value);
    target.kind = o.target;
    target.value = o.value;
  } else {
    // Brute force over the whole data set for a bounded number of queries,
    // so that the radius is exact for them.
    long k = o.target == "k" ? (long)o.value : 10;
    k = std::max(1L, std::min(k, s.n - 1));
    long qb = (long)std::max(8.0, std::min(64.0, 3e7 / (double)s.n));
    qb = std::min(qb, (long)s.queries.size());
    s.queries.resize((size_t)qb);
    s.query_positions.resize((size_t)qb);
    radius = kth_distances(metric, pass, s, k, qb);
    if (o.target == "k") {
      target.kind = "k";
      target.value = (double)k;
    } else {
      // About 10 answers: the median query's 10th neighbour.
      T_DISTANCE r = median(radius);
      radius.assign(radius.size(), r);
      target.kind = "radius";
      target.value = r;
    }
  }
  long Q = (long)s.queries.size();

  // Candidate pivots: INCREMENTAL and OUTLAYER orderings from the module,
  // on the sample, silently and with the design's seed.
  long P = std::min<long>(64, std::max<long>(1, S / 2));
  std::vector<long> orderings[2];
  const int methods[2] = {pivotplan::METHOD_INCREMENTAL,
                          pivotplan::METHOD_OUTLAYER};
  data_file df(s.objects, 0, o.metric);
  pivotplan::set_output(nullptr);
  pivotplan::seed_random(o.seed);
  pivotplan::initialize(&df, 2000, 50);
  for (long i = 0; i < P; i++) {
    if (o.progress) o.progress("choosing pivots", "pivots", i, P);
    pivotplan::generate_next_reference_object(
        &df, pivotplan::METHOD_INCREMENTAL | pivotplan::METHOD_OUTLAYER);
  }
  if (o.progress) o.progress("choosing pivots", "pivots", P, P);
  for (int mi = 0; mi < 2; mi++)
    for (auto* nd = pivotplan::get_list(methods[mi])->m_front; nd != nullptr;
         nd = nd->m_next)
      orderings[mi].push_back(nd->m_entry.index);

  // The rho values tried: multiples of the radius, and fractions of the
  // distances' spread for radii near 0. A join needs rho >= mu / 2.
  std::vector<candidate> pool;
  // dm per pivot for each rho: balanced (the pivot design module's), or in
  // the emptiest stretch of the distances (gap_dm).
  std::map<std::tuple<int, T_DISTANCE, int>, std::vector<T_DISTANCE>> dms;
  std::vector<T_DISTANCE> rhos_of[2];
  // Levels of m partitions over the first `pivots` pivots of an ordering,
  // the last level taking the rest.
  auto uniform_candidate = [&](int mi, T_DISTANCE rho, int gap, long pivots,
                               int m) {
    candidate c;
    c.method = methods[mi];
    c.rho = rho;
    c.dm = dms[std::make_tuple(mi, rho, gap)];
    for (long left = pivots; left > 0; left -= m)
      c.runs.push_back((int)std::min<long>(m, left));
    return c;
  };
  const double nanos = distance_nanos(metric, s);
  const double row_weight = kRowNanos / nanos;
  int maxf = max_functions_for(s.n, o.target == "mu" ? 2 : 64);
  auto tell = [&](const char* phase, const char* unit, long done, long total) {
    if (o.progress) o.progress(phase, unit, done, total);
  };
  for (int mi = 0; mi < 2; mi++) {
    tell("searching the designs", "pivot orderings", mi, 2);
    if (orderings[mi].empty()) continue;
    pivot_table t = table_for(metric, orderings[mi], s);
    std::vector<std::string> pivots;
    for (long id : t.ids) pivots.push_back(s.objects[(size_t)id]);
    std::vector<uint16_t> first =
        first_rejecting(t, S, Q, radius, tolerance_for(o.metric, s, pivots));
    T_DISTANCE r = median(radius);
    std::vector<T_DISTANCE> rhos;
    if (o.target == "mu") {
      for (double f : {0.5, 0.75, 1.0, 1.5, 2.0})
        rhos.push_back((T_DISTANCE)(f * r));
    } else {
      // A k-NN search meets the levels first with the radius of what it
      // found so far, which a rho above the final radius leaves wide open:
      // its designs keep rho at most the k-th distance.
      const bool knn = o.target == "k";
      for (double f : {0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0})
        if (!knn || f <= 1) rhos.push_back((T_DISTANCE)(f * r));
      T_DISTANCE sp = spread(t, S);
      for (double f : {0.05, 0.1, 0.2})
        if (!knn || f * sp <= r) rhos.push_back((T_DISTANCE)(f * sp));
    }
    std::sort(rhos.begin(), rhos.end());
    rhos.erase(std::unique(rhos.begin(), rhos.end()), rhos.end());
    // Each rho twice: for the fewest distances, and for the least time
    // (distances and rows together); the choice below takes the fastest of
    // the designs within 10 % of the fewest distances.
    // The pivots' sorted distances, for the gap dm values.
    std::vector<std::vector<T_DISTANCE>> sorted((size_t)t.P);
    for (long j = 0; j < t.P; j++) {
      sorted[(size_t)j].resize((size_t)S);
      for (long i = 0; i < S; i++)
        sorted[(size_t)j][(size_t)i] = t.objs[(size_t)(i * t.P + j)];
      std::sort(sorted[(size_t)j].begin(), sorted[(size_t)j].end());
    }
    for (double w : {0.0, row_weight}) {
      search_input in{&t, &first, &radius, S, Q, s.n, maxf, w};
      for (T_DISTANCE rho : rhos) {
        for (int gap = 0; gap < 2; gap++) {
          candidate c;
          c.method = methods[mi];
          c.rho = rho;
          auto key = std::make_tuple(mi, rho, gap);
          auto known = dms.find(key);
          if (known == dms.end()) {
            std::vector<T_DISTANCE> dm;
            for (long j = 0; j < t.P; j++)
              dm.push_back(
                  gap ? gap_dm(sorted[(size_t)j], rho)
                      : pivotplan::evaluate_dm(&df, &df, t.ids[(size_t)j], rho,
                                               nullptr, nullptr, nullptr));
            known = dms.emplace(key, dm).first;
          }
          c.dm = known->second;
          search_levels(in, c);
          if (!c.runs.empty()) pool.push_back(c);
        }
      }
    }
    // Uniform designs beside the searched ones, as a person would try them:
    // levels of m partitions over the first 16, 32 or 64 pivots. The greedy
    // search stops where one more level does not pay for itself, which can
    // be short of a stack of levels that together do.
    search_input in{&t, &first, &radius, S, Q, s.n, maxf, 0};
    for (T_DISTANCE rho : rhos)
      for (int gap = 0; gap < 2; gap++)
        for (long P : {16L, 32L, 64L}) {
          if (P > t.P && P != 16) continue;
          long pivots = std::min(P, t.P);
          for (int m : {2, 4, 6, 10}) {
            if (m > maxf) continue;
            candidate c = uniform_candidate(mi, rho, gap, pivots, m);
            search_levels(in, c);
            if (!c.runs.empty()) pool.push_back(c);
          }
        }
    rhos_of[mi] = rhos;
  }
  tell("searching the designs", "pivot orderings", 2, 2);
  if (pool.empty()) {
    // Nothing pays for itself (tiny data): one level of one partition.
    candidate c;
    c.method = methods[0];
    // A join's design keeps rho >= mu / 2 whatever it finds.
    c.rho = o.target == "mu" ? (T_DISTANCE)(o.value / 2) : 0;
    while (o.target == "mu" && 2 * c.rho < (T_DISTANCE)o.value)
      c.rho = std::nextafter(c.rho, HUGE_VALF);
    c.runs = {1};
    c.dm = {pivotplan::evaluate_dm(&df, &df, orderings[0][0], c.rho, nullptr,
                                   nullptr, nullptr)};
    pool.push_back(c);
  }
  pivotplan::destroy();

  auto design_of = [&](const candidate& c) {
    const std::vector<long>& ids = orderings[c.method == methods[0] ? 0 : 1];
    design d;
    d.rho = c.rho;
    d.eps = o.target == "mu" ? (T_DISTANCE)o.value : 0;
    d.seed = o.seed;
    d.target = target;
    long u = 0;
    for (int m : c.runs) {
      std::vector<ball> level;
      for (int k = 0; k < m; k++, u++) {
        d.refs.push_back(s.objects[(size_t)ids[(size_t)u]]);
        level.push_back(ball{u, c.dm[(size_t)u]});
      }
      d.levels.push_back(level);
    }
    return d;
  };

  // The model ranks the candidates; the library itself, on an index of the
  // sample, judges the best few (k-NN and joins behave unlike a range query
  // at the final radius). Of those within 15 % of the fewest distances the
  // fastest wins: distances, the precomputed distances the filter read and
  // the blocks visited.
  double fewest = HUGE_VAL;
  for (const candidate& c : pool) fewest = std::min(fewest, c.dists);
  // The finalists: the fewest expected distances, and the least expected
  // time (distances and rows), a few of each.
  std::vector<const candidate*> by_dists, by_time;
  for (const candidate& c : pool) {
    if (o.target == "mu" || c.dists <= 1.5 * fewest) by_time.push_back(&c);
    by_dists.push_back(&c);
  }
  std::stable_sort(by_dists.begin(), by_dists.end(),
                   [](const candidate* a, const candidate* b) {
                     return a->dists < b->dists;
                   });
  std::stable_sort(by_time.begin(), by_time.end(),
                   [&](const candidate* a, const candidate* b) {
                     return a->dists + row_weight * a->rows <
                            b->dists + row_weight * b->rows;
                   });
  std::vector<const candidate*> finalists;
  auto take = [&](const std::vector<const candidate*>& from, size_t count) {
    size_t taken = 0;
    for (const candidate* c : from) {
      if (taken == count) break;
      bool same = false;
      for (const candidate* f : finalists)
        same = same || (f->method == c->method && f->rho == c->rho &&
                        f->runs == c->runs && f->dm == c->dm);
      if (same) continue;
      finalists.push_back(c);
      taken++;
    }
  };
  // A join's cost follows the model least well: more of its designs are
  // judged by the library.
  take(by_dists, o.target == "mu" ? 8 : 4);
  take(by_time, o.target == "mu" ? 8 : 4);
  // A window join pairs objects only inside a bucket, which the range model
  // does not see: its designs are also sought among uniform ones (levels of
  // 2 to 10 partitions over the first 32 or 64 pivots, each rho, with the
  // balanced dm, as a person would try them), each judged by the library's
  // join on the sample.
  std::deque<candidate> uniform;
  if (o.target == "mu") {
    for (int mi = 0; mi < 2; mi++) {
      long have = (long)orderings[mi].size();
      for (T_DISTANCE rho : rhos_of[mi])
        for (int gap = 0; gap < 1; gap++)
          for (long P : {32L, 64L}) {
            if (P > have && P != 32) continue;
            long pivots = std::min(P, have);
            for (int m : {2, 4, 6, 10}) {
              uniform.push_back(uniform_candidate(mi, rho, gap, pivots, m));
              finalists.push_back(&uniform.back());
            }
          }
    }
  }
  std::string kind = o.target == "mu" ? "mu" : o.target == "k" ? "k" : "radius";
  double value = kind == "radius" ? 0 : target.value;
  std::vector<double> measured, reads, visits;
  double least = HUGE_VAL;
  // Joins pair the sample with itself: a part of it keeps their cost low
  // (the share of pairs computed does not depend on the objects' number).
  // The queries join too: on a small data set they are a third of it.
  reservoir::result judged = s;
  if (kind == "mu") {
    if (judged.objects.size() < s.queries.size() + s.objects.size() &&
        (long)judged.objects.size() < s.n)
      judged.objects.insert(judged.objects.end(), s.queries.begin(),
                            s.queries.end());
    if (judged.objects.size() > 2000) judged.objects.resize(2000);
  }
  long judged_count = 0;
  for (const candidate* c : finalists) {
    tell("judging the finalists", "designs", judged_count++,
         (long)finalists.size());
    double r = 0, v = 0;
    double m = measure(design_of(*c), judged, kind, value, radius, o.page_size,
                       &r, &v, o.metric);
    measured.push_back(m >= 0 ? m : c->dists);
    visits.push_back(v);
    reads.push_back(m >= 0 ? r : c->rows);
    least = std::min(least, measured.back());
  }
  tell("judging the finalists", "designs", judged_count,
       (long)finalists.size());
  size_t pick = 0;
  double fastest = HUGE_VAL;
  const double read_weight = kReadNanos / nanos;
  const double visit_weight = kVisitNanos / nanos;
  for (size_t i = 0; i < finalists.size(); i++) {
    double time =
        measured[i] + read_weight * reads[i] + visit_weight * visits[i];
    if (measured[i] <= 1.15 * least && time < fastest) {
      fastest = time;
      pick = i;
    }
  }
  const candidate& best = *finalists[pick];
  design d = design_of(best);
  if (report != nullptr) {
    // The figures come from the general evaluation, on the same sample and
    // queries, so that a chosen design and a hand design read alike; the
    // expected distances are the library's own on the sample.
    *report = evaluate(d, s, radius, o.metric);
    report->radius = median(radius);
    report->method = method_name(best.method);
    // Range queries: the library's own count on the sample. A k-NN search
    // on the sample runs at a wider radius than on the whole data (k of
    // fewer objects), so its count only ranks the designs; the report keeps
    // the model's range query at each query's k-th distance, which the
    // nearest-first search approaches.
    if (kind == "radius")
      report->expected_percent = 100.0 * measured[pick] / (double)s.n;
    report->design_seconds = seconds_since(t0);
  }
  return d;
}

// ---------------------------------------------------------------- evaluate

namespace {

const int kBins = 40;

histogram histogram_of(const std::vector<T_DISTANCE>& v) {
  histogram h;
  h.counts.assign(kBins, 0);
  if (v.empty()) return h;
  h.lo = *std::min_element(v.begin(), v.end());
  h.hi = *std::max_element(v.begin(), v.end());
  double w = ((double)h.hi - (double)h.lo) / kBins;
  for (T_DISTANCE x : v) {
    long b = w > 0 ? (long)(((double)x - (double)h.lo) / w) : 0;
    if (b >= kBins) b = kBins - 1;
    if (b < 0) b = 0;
    h.counts[(size_t)b]++;
  }
  return h;
}

}  // namespace

design_report evaluate(const design& d, const reservoir::result& s,
                       const std::vector<T_DISTANCE>& qr,
                       const hash_metric* metric) {
  const hash_metric& m = metric_or_hooks(metric);
  design_report rep;
  rep.objects = s.n;
  rep.sample = (long)s.objects.size();
  rep.queries = (long)s.queries.size();
  const long S = rep.sample, Q = rep.queries, R = (long)d.refs.size();
  if (S == 0 || (long)qr.size() < Q) return rep;
  std::vector<T_DISTANCE> od((size_t)(S * R)), qd((size_t)(Q * R));
  for (long o = 0; o < S; o++)
    for (long j = 0; j < R; j++)
      od[(size_t)(o * R + j)] =
          distance(m, s.objects[(size_t)o], d.refs[(size_t)j]);
  for (long q = 0; q < Q; q++)
    for (long j = 0; j < R; j++)
      qd[(size_t)(q * R + j)] =
          distance(m, s.queries[(size_t)q], d.refs[(size_t)j]);

  // Each object's path: the level that keeps it (L: the exclusion bucket),
  // its bucket there, and the levels that keep copies of it.
  const long L = (long)d.levels.size();
  std::vector<long> home((size_t)S, L);
  std::vector<unsigned> bucket((size_t)S, 0);
  // The pivots of levels 0..l, as a list per level.
  std::vector<std::vector<long>> known((size_t)(L + 1));
  for (long l = 0; l < L; l++) {
    if (l > 0) known[(size_t)l] = known[(size_t)(l - 1)];
    for (const ball& b : d.levels[(size_t)l])
      known[(size_t)l].push_back(b.refobj);
    std::sort(known[(size_t)l].begin(), known[(size_t)l].end());
    known[(size_t)l].erase(
        std::unique(known[(size_t)l].begin(), known[(size_t)l].end()),
        known[(size_t)l].end());
  }
  known[(size_t)L] = L > 0 ? known[(size_t)(L - 1)] : std::vector<long>();
  rep.levels.resize((size_t)L);
  std::vector<char> offered((size_t)S, 1), copy_offered((size_t)S, 0);
  for (long l = 0; l < L; l++) {
    const std::vector<ball>& lv = d.levels[(size_t)l];
    level_figures& f = rep.levels[(size_t)l];
    f.partitions = (long)lv.size();
    f.buckets = 1L << lv.size();
    std::vector<long> counts((size_t)f.buckets, 0);
    long kept = 0, passed = 0, copies = 0;
    std::vector<std::vector<T_DISTANCE>> hist(lv.size());
    for (long o = 0; o < S; o++) {
      bool primary = offered[(size_t)o] && home[(size_t)o] == L;
      if (!primary && !copy_offered[(size_t)o]) continue;
      unsigned c = 0;
      bool ex = false, over = false;
      for (size_t k = 0; k < lv.size(); k++) {
        T_DISTANCE x = od[(size_t)(o * R + lv[k].refobj)];
        if (primary) hist[k].push_back(x);
        int sd = side(x, lv[k].dm, d.rho);
        if (sd < 0) {
          ex = true;
        } else {
          c |= (unsigned)sd << k;
          if (d.eps > 0 && side(x, lv[k].dm, d.rho + d.eps) < 0) over = true;
        }
      }
      if (ex) {
        if (primary) passed++;
        continue;
      }
      if (primary) {
        home[(size_t)o] = l;
        bucket[(size_t)o] = c;
        kept++;
        counts[c]++;
      } else {
        copies++;
      }
      copy_offered[(size_t)o] = over;
    }
    for (long o = 0; o < S; o++)
      if (home[(size_t)o] != L) offered[(size_t)o] = 0;
    f.stored_share = (double)kept / (double)S;
    f.passed_share = (double)passed / (double)S;
    f.copies_share = (double)copies / (double)S;
    for (long c : counts) f.bucket_shares.push_back((double)c / (double)S);
    for (auto& h : hist) f.pivots.push_back(histogram_of(h));
  }
  long in_excl = 0;
  for (long o = 0; o < S; o++) in_excl += home[(size_t)o] == L;
  rep.exclusion_share = (double)in_excl / (double)S;

  // The queries.
  const dist_tolerance tol = tolerance_for(metric, s, d.refs);
  double total = 0, scale = (double)s.n / (double)S;
  for (long q = 0; q < Q; q++) {
    const T_DISTANCE* qrow = &qd[(size_t)(q * R)];
    T_DISTANCE rq = qr[(size_t)q];
    std::vector<level_plan> plans((size_t)L);
    long last = L;  // the last level visited; L: the exclusion bucket too
    for (long l = 0; l < L; l++) {
      const std::vector<ball>& lv = d.levels[(size_t)l];
      std::vector<T_DISTANCE> qv, dmv;
      for (const ball& b : lv) {
        qv.push_back(qrow[b.refobj]);
        dmv.push_back(b.dm);
      }
      plans[(size_t)l] =
          plan_level(qv.data(), dmv.data(), (int)lv.size(), d.rho, rq);
      if (plans[(size_t)l].stop) {
        last = l;
        break;
      }
    }
    long computed = 0;
    for (long o = 0; o < S; o++) {
      long l = home[(size_t)o];
      if (l > last) continue;
      if (l < L && !searched(plans[(size_t)l], bucket[(size_t)o])) continue;
      bool pass = true;
      for (long j : known[(size_t)l])
        if (tol.apart(qrow[j], od[(size_t)(o * R + j)], rq)) {
          pass = false;
          break;
        }
      computed += pass;
    }
    long pivots = (long)known[(size_t)std::min(last, L)].size();
    total += (double)pivots + scale * (double)computed;
  }
  rep.expected_percent = Q > 0 ? 100.0 * total / (double)Q / (double)s.n : 0;
  return rep;
}

design_report evaluate(const design& d, const reservoir::result& s,
                       T_DISTANCE radius, const hash_metric* metric) {
  return evaluate(
      d, s,
      std::vector<T_DISTANCE>(s.queries.size(), radius >= 0 ? radius : d.rho),
      metric);
}

std::string degenerate_warning(const design& d, const design_report& r) {
  if (r.expected_percent <= 50) return "";
  char text[256];
  snprintf(text, sizeof text,
           "warning: this design is expected to compute %.1f %% of a scan's "
           "distances per query",
           r.expected_percent);
  std::string w = text;
  if (d.target.kind != "hand") {
    // The design is already the best found: the data leave little to prune.
    return w +
           "; at this radius the data's distances leave little to rule "
           "out (a smaller radius or k prunes more)";
  }
  if (r.exclusion_share > 0.5) {
    snprintf(text, sizeof text,
             "; %.1f %% of the objects pass every level into the exclusion "
             "bucket: lower rho or add pivots and levels",
             100 * r.exclusion_share);
    w += text;
  } else {
    w += "; the queries reach most buckets: raise rho towards the query "
         "radius, or use fewer partitions per level and other pivots";
  }
  return w + ", or let the index design itself (build --auto)";
}

}  // namespace autodesign
