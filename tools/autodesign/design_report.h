// The design report: the few lines that say what a design is and what its
// evaluation on a sample expects of it, printed on standard error and by
// `hashindex info`, and the same figures drawn as an SVG picture.
#ifndef AUTODESIGN_DESIGN_REPORT_H
#define AUTODESIGN_DESIGN_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "design.h"

namespace autodesign {

// A distance, radius or count with the digits it needs: "0.5", "10",
// "0.125", "1e-06". A value that is exactly a float prints with the float's
// shortest digits, so a T_DISTANCE of 0.1 reads "0.1".
std::string number_text(double v);
// A percentage with two decimals ("3.20", "96.80", "0.12"); a value below
// 0.01 other than 0 keeps two significant digits ("0.003"), because a share
// that is not empty must not read as 0.00.
std::string percent_text(double percent);
// Three significant digits without an exponent: "31.2", "1230", "0.952".
std::string ratio_text(double v);

// The report's sentences, formatted once: the printed report and the picture
// take their figures from here, so they cannot disagree.
struct report_text {
  std::string design;               // "design: 2 levels, 5 reference ..."
  std::string target;               // "made for: ..."
  std::string sample;               // "figures from a sample of ..."
  std::vector<std::string> levels;  // "kept K %, passed on P %, copies C %"
  std::string exclusion;            // "exclusion bucket: E % of the objects"
  std::string expected;             // "expected distances per query: ..."
  std::string time;                 // "design time: T s"; empty without one
};
report_text format_report(const design& d, const design_report& r);

// The report as text, for standard error and `hashindex info`.
void print_design_report(const design& d, const design_report& r, FILE* out);

// The picture of the design as an SVG file at `path`: per level the pivots'
// distance histograms with dm and the exclusion zone, and the level's bucket
// sizes. The file is written whole under a temporary name in the same
// directory and renamed, so `path` never holds a partial picture. Returns
// false with *error naming the path and the reason when it cannot be written.
bool write_design_svg(const design& d, const design_report& r,
                      const std::string& path, std::string* error);

}  // namespace autodesign

#endif  // AUTODESIGN_DESIGN_REPORT_H
