// Exit codes and the fatal-error routine of the tools; re-exports the bit
// utilities, which live in the library because the range search needs them.
#ifndef UTILS_H
#define UTILS_H

#include "HGlobal.h"

const int OK = 1;
const int ERROR = -1;
const int ERR_MEM_ALLOC = -2;
const int ERR_DIMENSIONS = -3;
const int ERR_REALLOC = -4;
const int ERR_OPEN_FILE = -5;
const int ERR_BAD_MODE = -6;
const int ERR_WRITE_BINARY_FILE = -7;
const int ERR_STAT_FILE = -8;

// Prints "\nERROR: " and the code's message on standard error and ends the
// process with err_code as its exit status.
[[noreturn]] int error(int err_code);

#endif  // UTILS_H
