// The frame and the number formats shared by the structures' printed
// reports: a line of 80 asterisks, the title and optional message, the body,
// another line of asterisks.
#ifndef HREPORT_H
#define HREPORT_H

#include <cstdio>

namespace hreport {

// The stream a report goes to: standard output when none is given.
inline FILE* stream(FILE* f) { return f != nullptr ? f : stdout; }

inline void open(FILE* f, const char* title, const char* msg) {
  fprintf(f,
          "\n*************************************************************"
          "*******************\n");
  fputs(title, f);
  if (msg == nullptr)
    fputs(":", f);
  else
    fprintf(f, " (%s):", msg);
  fputs("\n\n", f);
}

inline void close(FILE* f) {
  fprintf(f,
          "*************************************************************"
          "*******************\n");
}

// 100 * num / den with both counts in single precision and the division in
// double precision. A ratio of nothing to nothing shows 0 rather than "nan".
inline double percent(long long num, long long den) {
  if (num == 0 && den == 0) return 0.0;
  return (double)((float)num * 100.0f) / (double)(float)den;
}

// The same ratio with no special case: 0 / 0 prints as "nan".
inline double percent_raw(long long num, long long den) {
  return (double)((float)num * 100.0f) / (double)(float)den;
}

// Average block fullness in percent: the single-precision sum times 100
// divided by the block count; 0 when there are no blocks.
inline double average_fullness(float fullness_sum, long blocks) {
  if (blocks == 0) return 0.0;
  return (double)(fullness_sum * 100.0f) / (double)blocks;
}

// The four distance counts of a similarity join, labels padded so that the
// numbers start in one column.
inline void join_distances(FILE* f, long long all, long long window,
                           long long pivot, long long anchor) {
  fprintf(f,
          "Total distance computations without window:                   "
          "%10lld\n",
          all);
  fprintf(f,
          "Total distance computations with window:                      "
          "%10lld\n",
          window);
  fprintf(f,
          "Total distance computations with window and pivot:            "
          "%10lld\n",
          pivot);
  fprintf(f,
          "Total distance computations with window and pivot and anchor: "
          "%10lld\n",
          anchor);
}

}  // namespace hreport

#endif  // HREPORT_H
