// A design of the multilevel index and the figures that describe it: the
// reference objects, the ball partitions of every level, rho and eps, and
// what a design's evaluation on a sample of the data expects of it.
#ifndef AUTODESIGN_DESIGN_H
#define AUTODESIGN_DESIGN_H

#include <string>
#include <vector>

#include "HDefs.h"

namespace autodesign {

// One ball partition: reference object `refobj` (an index into design::refs)
// and its partitioning distance.
struct ball {
  long refobj = 0;
  T_DISTANCE dm = 0;
};

// What the design was made for. kind: "radius" (range queries of radius
// `value`), "k" (k-NN queries, value = k), "mu" (self-joins within value),
// "hand" (a design given by the user; value = rho).
struct design_target {
  std::string kind = "radius";
  double value = 0;
};

struct design {
  std::vector<std::string> refs;          // the reference objects' bytes
  std::vector<std::vector<ball>> levels;  // the ball partitions per level
  T_DISTANCE rho = 0;
  T_DISTANCE eps = 0;
  unsigned int seed = 0;
  design_target target;
};

// One pivot's distances over the sample: `counts[i]` objects lie in
// [lo + i * width, lo + (i + 1) * width), width = (hi - lo) / counts.size();
// the last bin includes hi.
struct histogram {
  T_DISTANCE lo = 0;
  T_DISTANCE hi = 0;
  std::vector<long> counts;
};

// A level as the evaluation on the sample saw it. Shares are of all objects.
struct level_figures {
  long partitions = 0;      // ball partitions of the level
  long buckets = 0;         // 2^partitions
  double stored_share = 0;  // objects the level keeps (not copies)
  double passed_share = 0;  // objects it passes on to the next level
  double copies_share = 0;  // copies it stores for joins (eps overloading)
  std::vector<double> bucket_shares;  // per bucket, objects kept / all objects
  std::vector<histogram> pivots;      // per ball partition, in level order
};

struct design_report {
  long objects = 0;  // objects the index holds (or will hold)
  long sample = 0;   // objects of the sample the figures come from
  long queries = 0;  // sample queries evaluated
  std::vector<level_figures> levels;
  double exclusion_share = 0;  // objects in the exclusion bucket
  // Expected distances per query (pivots and objects) as % of the objects;
  // a scan computes 100 %.
  double expected_percent = 0;
  double design_seconds = 0;  // 0 for a hand design
  // The query radius the figures were judged at (k-NN: the median query's
  // k-th distance).
  double radius = 0;
  std::string method;  // how the reference objects were chosen
};

}  // namespace autodesign

#endif  // AUTODESIGN_DESIGN_H
