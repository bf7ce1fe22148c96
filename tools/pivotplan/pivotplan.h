// The pivot design program as a callable unit: command line, output files and
// the generation and recalculation modes, so that tests can run it in-process.
#ifndef PIVOTPLAN_PIVOTPLAN_H
#define PIVOTPLAN_PIVOTPLAN_H

// Runs the program on its command line and returns its exit status. `seed`
// seeds the pivot design module's generator (pivotplan::seed_random) once the
// arguments are accepted; the program passes the current time, a test a fixed
// value to replay a run.
int pivotplan_main(int argc, char** argv, unsigned int seed);

#endif  // PIVOTPLAN_PIVOTPLAN_H
