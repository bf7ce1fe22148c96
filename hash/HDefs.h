// Basic types, distance sentinels, colour macros and the index library's
// return codes, shared by every module of the library and the tools.
#ifndef HDEFS_H
#define HDEFS_H

#include <cfloat>
#include <cstdint>
#include <cstdio>

typedef int32_t rc_t;
typedef uint32_t shpid_t;
typedef float T_DISTANCE;
typedef uint64_t T_COLORS;
typedef void* P_VOID;

// Hooks through which the library learns everything about the stored objects.
// A distance function given a threshold other than UNUSED_DISTANCE may return
// any value larger than the threshold once it has proved the distance exceeds
// it; callers passing a threshold must only compare the result with it.
typedef T_DISTANCE (*p_dist_func)(void* p1, long p1_len, void* p2, long p2_len,
                                  T_DISTANCE threshold);
typedef void (*p_print_obj_func)(void* data, long data_len, FILE* f_out,
                                 unsigned int delim, const char* txt_pre,
                                 long obj_id, int is_colored,
                                 const char* txt_post);
typedef int (*p_read_obj_func)(FILE* f_in, long dimensions, P_VOID& data,
                               long& data_len);
typedef T_DISTANCE (*p_get_max_distance_func)();
// How far a computed distance d may be from the metric's exact value D:
// |d - D| <= rel * d + abs, for any two objects whose shorter one has at
// most shorter_len bytes (HTolerance.h explains the use).
struct dist_error_bound {
  T_DISTANCE rel;
  T_DISTANCE abs;
};
typedef dist_error_bound (*p_dist_error_func)(long shorter_len);

// Contract checks that stay on in every build: a failed one ends the process
// with the usual assertion report, naming `text` as the failed expression.
#define HASSERT(cond, text) \
  ((cond) ? (void)0 : hash_assert_fail(text, __FILE__, __LINE__, __func__))
[[noreturn]] void hash_assert_fail(const char* text, const char* file,
                                   unsigned int line, const char* func);

#define UNUSED_DISTANCE ((T_DISTANCE)-1)
#define MAXIMUM_DISTANCE ((T_DISTANCE)FLT_MAX)

#define SET_COLOR(cols, level) ((T_COLORS)(cols) | ((T_COLORS)1 << (level)))
#define CLEAR_COLOR(cols, level) ((T_COLORS)(cols) & ~((T_COLORS)1 << (level)))
#define IS_COLOR(cols, level) (((T_COLORS)(cols) >> (level)) & (T_COLORS)1)

// Older object records have no colour field; this bit of the stored length
// marks a coloured object there.
#define COLORING_BIT 0x8000000L
#define CLEAR_COLORING_BIT(x) ((x) & ~COLORING_BIT)
#define IS_SET_COLORING_BIT(x) (((x)&COLORING_BIT) != 0)

// Return codes of the index library (multiples of 16). 0 is the only success.
const rc_t heOK = 0x0000;
const rc_t heNOTEXIST = 0x0010;
const rc_t heNOTOPEN = 0x0020;
const rc_t heFILEERROR = 0x0030;
const rc_t heOUTOFSPACE = 0x0040;
const rc_t heNOBUFFERS = 0x0050;
const rc_t heNOTFOUND = 0x0060;
const rc_t heBLOCKEMPTY = 0x0070;
const rc_t heONEINBLOCK = 0x0080;  // reserved
const rc_t heOUTOFBOUNDS = 0x0090;
const rc_t heFILENOTFOUND = 0x00A0;
const rc_t heBADCLASSID = 0x00B0;
const rc_t heNOTACCESSED = 0x00C0;
const rc_t heERROR = 0x00D0;
const rc_t heIGNORE = 0x00E0;  // reserved
const rc_t heCHECK = 0x00F0;

// Reserved: no operation returns these, but their numbers stay taken.
const rc_t heEOF = 0x10D0;
const rc_t heCFG_SECTION = 0x10E0;
const rc_t heCFG_PARAMETER = 0x10F0;
const rc_t heCFG_ENDSECT = 0x1100;
const rc_t heSECT_INIT = 0x1110;
const rc_t heSECT_LOAD = 0x1120;
const rc_t heSECT_PRINT = 0x1130;
const rc_t heSECT_RESET = 0x1140;
const rc_t heSECT_INSERT = 0x1150;
const rc_t heSECT_DELETE = 0x1160;
const rc_t heSECT_SEARCH = 0x1170;
const rc_t heSECT_LEVEL = 0x1180;
const rc_t heSECT_FUNC = 0x1190;
const rc_t heSECT_KILL = 0x11A0;
const rc_t heSECT_UNKNOWN = 0x11B0;
const rc_t heSECT_DUMP = 0x11C0;
const rc_t heSECT_BENCHMARK = 0x11D0;

#endif  // HDEFS_H
