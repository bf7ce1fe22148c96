// The partition balancing program as a callable unit: command line, loading,
// output file and timing, so that tests can run it in-process.
#ifndef DMBALANCE_DMBALANCE_H
#define DMBALANCE_DMBALANCE_H

// Runs the program on its command line and returns its exit status.
int dmbalance_main(int argc, char** argv);

#endif  // DMBALANCE_DMBALANCE_H
