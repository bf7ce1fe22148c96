// What an index takes of a design.
#include "design_rules.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

bool dm_acceptable(double dm) { return std::isfinite(dm) && dm >= 0; }

bool width_acceptable(double width) { return width >= 0; }

double fixed_text_value(double v) {
  // "%f" of the largest double has 309 digits before the point.
  char text[400];
  snprintf(text, sizeof text, "%f", v);
  return strtod(text, nullptr);
}
