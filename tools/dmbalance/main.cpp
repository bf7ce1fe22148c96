// dmbalance: finds the dm values that split a data set into 2^k partitions of
// nearly equal size around a fixed list of k reference objects.
#include "dmbalance.h"

int main(int argc, char** argv) { return dmbalance_main(argc, argv); }
