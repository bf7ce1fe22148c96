// hashindex: builds a similarity-search index from the design programs'
// output, changes it, and answers range, k-NN and join queries on it.
#include "cli.h"

int main(int argc, char** argv) { return hashindex_main(argc, argv); }
