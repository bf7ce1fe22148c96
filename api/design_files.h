// design_files: an index's design beside it, in the design programs'
// formats: INDEX.ref (the reference objects), INDEX.cfg (the ball
// partitions) and INDEX.design (the cut into levels, rho, eps, the target,
// the seed and the design report's figures), so that a later build can take
// the same design and `info` can show it.
//
// Every number is written with the digits it needs to read back as the same
// float (shortest round trip), vectors included, so that a rebuild from the
// files makes the same index. Each file is written whole under a temporary
// name and renamed into place.
#ifndef HASHINDEX_DESIGN_FILES_H
#define HASHINDEX_DESIGN_FILES_H

#include <string>
#include <vector>

#include "design.h"

struct data_type;

namespace hashindex {

std::string design_ref_path(const std::string& index);
std::string design_cfg_path(const std::string& index);
std::string design_settings_path(const std::string& index);
// Removes the design report INDEX.design and, with `objects` (files the
// design wrote, not a hand design's input), INDEX.ref and INDEX.cfg; a file
// under those names that is not a regular one stays (remove_own_file).
void remove_design_files(const std::string& index, bool objects);

// The shortest text that reads back as the same float.
std::string float_text(float v);

// Writes INDEX.ref, INDEX.cfg and INDEX.design (`with_objects`), or only
// INDEX.design (a hand design, whose objects are the user's files).
// `radius` is the radius the report was judged at.
void write_design(const std::string& index, const autodesign::design& d,
                  const autodesign::design_report& r, const data_type* type,
                  long dims, double radius, bool with_objects);

struct stored_design {
  std::vector<long> functions;  // ball partitions per level
  double rho = 0;
  double eps = 0;
  double radius = 0;          // the radius its report was judged at
  bool has_objects = false;   // INDEX.ref and INDEX.cfg belong to it
  autodesign::design design;  // without refs; levels without dm
  autodesign::design_report report;
};

// Reads INDEX.design; a failure (kExitData) names the file and line when it
// is missing or not one.
stored_design read_design(const std::string& index);

}  // namespace hashindex

#endif  // HASHINDEX_DESIGN_FILES_H
