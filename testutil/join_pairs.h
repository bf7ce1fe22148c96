// The pairs of a join's answer as the tests compare them: both members'
// bytes, in answer order (newest first) or without regard to order.
#ifndef JOIN_PAIRS_H
#define JOIN_PAIRS_H

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "HQObject.h"

namespace mhtest {

typedef std::pair<std::string, std::string> pair_t;

inline std::vector<pair_t> pairs_of(hash_join_query_object& q) {
  std::vector<pair_t> out;
  void *d1, *d2;
  long l1, l2;
  for (rc_t rc = q.get_first_answer_object_data(&d1, &l1, &d2, &l2); rc == 0;
       rc = q.get_next_answer_object_data(&d1, &l1, &d2, &l2))
    out.emplace_back(std::string((const char*)d1, (size_t)l1),
                     std::string((const char*)d2, (size_t)l2));
  return out;
}

inline std::vector<pair_t> sorted(std::vector<pair_t> ps) {
  std::sort(ps.begin(), ps.end());
  return ps;
}

// Each pair with its smaller member first, the pairs sorted.
inline std::vector<pair_t> unordered(std::vector<pair_t> ps) {
  for (pair_t& p : ps)
    if (p.second < p.first) std::swap(p.first, p.second);
  return sorted(ps);
}

}  // namespace mhtest

#endif  // JOIN_PAIRS_H
