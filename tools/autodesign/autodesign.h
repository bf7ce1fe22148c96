// The automatic design of a multilevel index: a bounded sample of the data
// and of queries drawn from it, candidate reference objects from the pivot
// design module, and a search over rho, levels and partitions per level that
// minimises the distances a query is expected to compute.
//
// How a design is judged: a query at radius r computes its distances to the
// pivots of every level it visits, and the distance to every object kept in
// a bucket it searches that no known pivot rules out (|d(q,p) - d(o,p)| > r).
// Whether an object is computed does not depend on how many objects the index
// holds, so the share of a sample's objects that a sample query computes,
// times n, estimates the count on the whole data set. The buckets a query
// searches at each level follow the index's own range search: width rho + r
// first (a query ball inside one bucket with room to spare ends the search
// there), then rho - r or r - rho.
#ifndef AUTODESIGN_AUTODESIGN_H
#define AUTODESIGN_AUTODESIGN_H

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HMetric.h"
#include "design.h"

namespace autodesign {

// A bounded, seeded uniform sample of a stream of objects (Algorithm R), and
// a second, disjoint one for the queries while the stream is long enough.
class reservoir {
 public:
  reservoir(long objects, long queries, unsigned int seed);
  void offer(const void* data, long len);

  // The result: the design sample, the queries and each query's position in
  // the stream (so that a pass over the data can leave the query itself out).
  struct result {
    long n = 0;
    std::vector<std::string> objects;
    std::vector<std::string> queries;
    std::vector<long> query_positions;
  };
  result take();

 private:
  long cap_;
  long queries_;
  long seen_ = 0;
  std::mt19937_64 rng_;
  std::vector<std::string> kept_;
  std::vector<long> positions_;
};

// Calls `each(data, len)` for every object of the data set in order; may be
// called more than once.
using object_pass =
    std::function<void(const std::function<void(const void*, long)>& each)>;

struct options {
  // "" (the radius at which a query has about 10 answers), "radius", "k" or
  // "mu".
  std::string target;
  double value = 0;
  unsigned int seed = 1;
  long sample = 8000;              // design sample (objects)
  long queries = 64;               // sample queries
  unsigned long page_size = 8192;  // of the sample indexes it builds
  // Told how the design's own phases advance (its passes over the data are
  // the caller's to show): the phase, what it counts, done and total.
  std::function<void(const char* phase, const char* unit, long done,
                     long total)>
      progress;
  // The objects' metric, which every distance of the design (and the
  // error bound and triangle inequality it allows for) comes from; it must
  // outlive the call. Null: the hooks.
  const hash_metric* metric = nullptr;
};

// The default seed, printed in every design report.
const unsigned int kDefaultSeed = 1;

// Designs an index for the data that `pass` delivers, through o.metric (or
// the data type's hooks installed). Fills `report` with the chosen design's
// figures. Throws std::runtime_error for data that admit no design (fewer than
// 2 objects).
design design_for(const object_pass& pass, const options& o,
                  design_report* report);

// The figures of a given design (a hand design, judged at the radius rho
// unless `radius` >= 0) on a sample of the data it indexes, measured with
// `metric` (null: the hooks).
design_report evaluate(const design& d, const reservoir::result& sample,
                       T_DISTANCE radius, const hash_metric* metric = nullptr);
// The same with a radius per query (k-NN queries each have their own).
design_report evaluate(const design& d, const reservoir::result& sample,
                       const std::vector<T_DISTANCE>& radius,
                       const hash_metric* metric = nullptr);

// The distances the library itself computes for the sample's queries on an
// index of the sample built with design d, per query and scaled to the
// whole data set (split functions included): kind "radius" runs range
// queries at radius[q], "k" k-NN queries for k = value, "mu" the window
// self-join within value (then per object of the data). *reads gets the
// precomputed distances the searches read, scaled alike; *visits (when not
// null) the pages a query pinned on the sample index, as they are. Negative
// when the sample index cannot be built. The engine computes with `metric`
// (null: the hooks as they are), which for now reaches it through the hooks,
// installed for the call and put back after it.
double measure(const design& d, const reservoir::result& sample,
               const std::string& kind, double value,
               const std::vector<T_DISTANCE>& radius, unsigned long page_size,
               double* reads, double* visits = nullptr,
               const hash_metric* metric = nullptr);

// A warning for standard error when the report expects more than half of a
// scan's distances per query, naming what to change; empty otherwise.
std::string degenerate_warning(const design& d, const design_report& r);

}  // namespace autodesign

#endif  // AUTODESIGN_AUTODESIGN_H
