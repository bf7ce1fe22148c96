// Exit codes and the fatal-error routine of the tools; re-exports the bit
// utilities, which live in the library because the range search needs them.
#ifndef UTILS_H
#define UTILS_H

#include <cstdio>
#include <ctime>
#include <string>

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
// An object of the data set cannot be stored as it was read.
const int ERR_BAD_DATA = -9;
// More vector components than a vector can have (kMaxVectorDims, user.h).
const int ERR_TOO_MANY_DIMENSIONS = -10;

// Prints "\nERROR: " and the code's message on standard error and ends the
// process with err_code as its exit status; ERR_BAD_DATA with status 2, the
// status every program gives for bad data.
[[noreturn]] int error(int err_code);
// The same with a line of detail after the code's message: which file, which
// object, what was expected and what was found.
[[noreturn]] int error(int err_code, const std::string& detail);

// Whole-argument conversions of command-line numbers: a number followed by
// anything else, or none at all, is refused rather than read as a prefix or
// as 0. parse_int also refuses values outside int; parse_distance values that
// are not finite as a T_DISTANCE.
bool parse_long(const char* s, long& v);
bool parse_int(const char* s, long& v);
bool parse_distance(const char* s, T_DISTANCE& v);

// Flushes `f` and tells whether everything written to it arrived; if not,
// prints "Cannot write the output file NAME: reason" (name null: the
// standard output) on standard error. Results lost to a full disk or a failed
// device must end a run with a failure, not a success.
bool output_written(FILE* f, const char* name);

// Seconds since `start` on the real-time clock, computed from the
// millisecond difference as the programs print it.
double elapsed_seconds(const timespec& start);

#endif  // UTILS_H
