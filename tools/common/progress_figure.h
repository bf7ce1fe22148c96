// progress_figure: a "%5.1f%%" percentage repainted in place on a stream
// (standard output unless told otherwise), written only when its printed text
// changes.
#ifndef PROGRESS_FIGURE_H
#define PROGRESS_FIGURE_H

#include <cstdio>
#include <cstring>

// Follows a header that showed "  0.0%". The loops it reports run up to tens
// of thousands of steps, and a flushed write per step would cost more than
// the work it reports.
class progress_figure {
 public:
  // A null stream shows nothing: the module that reports has been silenced.
  explicit progress_figure(FILE* out = stdout) : out_(out), key_(0) {
    strcpy(shown_, "  0.0");
  }

  void show(float v) {
    if (out_ == nullptr) return;
    // All values strictly between two neighbouring multiples of 1/20 render
    // alike under "%5.1f"; a value exactly on a multiple may render unlike
    // both sides (ties round to even). The key names that piece: twice the
    // multiple below, plus one when strictly above it. t is exact in double,
    // so only a changed key costs a formatting.
    double t = (double)v * 20.0;
    long whole = (long)t;
    double key = 2.0 * (double)whole + (t != (double)whole ? 1.0 : 0.0);
    if (key == key_) return;
    key_ = key;
    char text[sizeof shown_];
    snprintf(text, sizeof text, "%5.1f", (double)v);
    if (strcmp(text, shown_) == 0) return;
    strcpy(shown_, text);
    fprintf(out_, "\b\b\b\b\b\b%s%%", shown_);
    fflush(out_);
  }

 private:
  FILE* out_;
  double key_;
  char shown_[48];
};

#endif  // PROGRESS_FIGURE_H
