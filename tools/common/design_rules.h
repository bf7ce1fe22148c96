// design_rules: what an index takes of a design. The design programs ask
// these before they write a design, and `hashindex build` asks the same when
// it reads one, so that a program never writes what the index then refuses.
#ifndef DESIGN_RULES_H
#define DESIGN_RULES_H

// The ball partitions of one level, at most: more would mean more than a
// million buckets.
const long kMaxBallPartitionsPerLevel = 20;

// A ball partition's dm: a finite distance of 0 or more (-0 is 0).
bool dm_acceptable(double dm);

// The half-width rho of the exclusion zones, and the overlay width eps: 0 or
// more, which no NaN is. An infinite width passes here; the build refuses it
// on its own, and the design programs read only finite ones.
bool width_acceptable(double width);

// The value that the design programs' text of v, printf's "%f", reads back
// as: what the index sees of a dm they write.
double fixed_text_value(double v);

#endif  // DESIGN_RULES_H
