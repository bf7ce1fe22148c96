// Constants and return codes of the paged-file layer, and the W_DO macro that
// passes a failing return code on to the caller.
#ifndef GIST_DEFS_H
#define GIST_DEFS_H

#include <cstdint>

#include "HDefs.h"

#define SM_PAGESIZE 8192
#define GISTBUFS 7
#define ROOTPAGE 1
#define ALIGNON 8
#define ALIGNON1 (ALIGNON - 1)
// A function rather than a macro, so that it cannot clash with std::align.
inline uint32_t align(uint64_t sz) {
  return (uint32_t)((sz + ALIGNON1) & ~(uint64_t)ALIGNON1);
}

#define W_DO(x)                           \
  do {                                    \
    rc_t __w_do_rc = (x);                 \
    if (__w_do_rc != 0) return __w_do_rc; \
  } while (0)

const rc_t RCOK = 0;
const rc_t eOUTOFSPACE = 0x80005;     // reserved
const rc_t eEOF = 0x80014;            // reserved
const rc_t eBADSLOTNUMBER = 0x8001D;  // reserved
const rc_t eRECWONTFIT = 0x80023;     // reserved
const rc_t eNOTOPEN = 0x80024;        // reserved
const rc_t eFILEERROR = 0x80025;
const rc_t eNOBUFFERS = 0x80026;  // reserved
const rc_t eOUTOFBOUNDS = 0x80027;

// Page size of every paged file of the process; create and open set it.
extern uint64_t gist_pagesize;

#endif  // GIST_DEFS_H
