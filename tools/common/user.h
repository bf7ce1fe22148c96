// The metric data types: readers, printers, distances and maximum distances
// of float vectors, URL sets, text lines and letter sequences, for the hooks.
#ifndef USER_H
#define USER_H

#include <cstdio>

#include "HDefs.h"

// Number of leading vector components the vector metrics and the printer use;
// -1 means all.
extern long max_dimension;
void restrict_dimension(long _max_dim);

// --- float vectors: 32-bit floats in machine order, data_len = 4 * dims ---
T_DISTANCE get_max_distance_float_vector();
T_DISTANCE dist_func_L1_float_vector(void* p1, long p1_len, void* p2,
                                     long p2_len, T_DISTANCE threshold);
T_DISTANCE dist_func_L2_float_vector(void* p1, long p1_len, void* p2,
                                     long p2_len, T_DISTANCE threshold);
// Rounding error of both vector distances: (n + 3) units in the last place
// of the distance for n terms (those of the shorter vector, within
// max_dimension), and the underflow of squares below single precision's
// smallest normal value.
dist_error_bound dist_error_float_vector(long shorter_len);
// Reads the next `dimensions` numbers. Returns 1 (and no buffer) at the end of
// input, on a token that is not a number, and for dimensions < 1.
int read_obj_func_float_vector(FILE* f_in, long dimensions, P_VOID& data,
                               long& data_len);
void print_obj_func_float_vector(void* data, long data_len, FILE* f_out,
                                 unsigned int delim, const char* txt_pre,
                                 long obj_id, int is_colored,
                                 const char* txt_post);

// --- URL sets ---
// Object layout: a t_url_data, then one t_url per URL; each entry's next_off
// is the byte offset of the next entry from the start of the object (for the
// last one, the object's length). Entries are not aligned: read them with
// memcpy.
struct t_url_data {
  long cnt;
};
struct t_url {
  long next_off;
  char url[1];  // zero-terminated, of any length
};

T_DISTANCE get_max_distance_urls();
// Jaccard distance 1 - |A n B| / |A u B|; two empty sets are at distance 0.
T_DISTANCE dist_func_url_sets(void* p1, long p1_len, void* p2, long p2_len,
                              T_DISTANCE threshold);
// Rounding error of the Jaccard distance: one unit in the last place of the
// quotient and one of the difference, whatever the sets' sizes.
dist_error_bound dist_error_url_sets(long shorter_len);
// Reads "<count> url url ...". The URLs are stored sorted (strcmp order) and
// without duplicates, so that the distance is the Jaccard distance of the sets
// whatever order the file gives. Returns 1 at the end of input, for a count
// that is not a non-negative number, and when the input ends before the set.
int read_obj_func_urls(FILE* f_in, long dimensions, P_VOID& data,
                       long& data_len);
void print_obj_func_urls(void* data, long data_len, FILE* f_out,
                         unsigned int delim, const char* txt_pre, long obj_id,
                         int is_colored, const char* txt_post);

// --- texts: one line's characters followed by a zero byte ---
T_DISTANCE get_max_distance_text();
// Levenshtein distance; with a threshold, returns the length difference once
// that alone exceeds the threshold.
T_DISTANCE dist_func_text(void* p1, long p1_len, void* p2, long p2_len,
                          T_DISTANCE threshold);
T_DISTANCE dist_func_text_length(void* p1, long p1_len, void* p2, long p2_len,
                                 T_DISTANCE threshold);
int read_obj_func_text(FILE* f_in, long dimensions, P_VOID& data,
                       long& data_len);
void print_obj_func_text(void* data, long data_len, FILE* f_out,
                         unsigned int delim, const char* txt_pre, long obj_id,
                         int is_colored, const char* txt_post);

// --- letter sequences (text form), weighted edit distance ---
void setWeightInsDelDNA(int w);
int getWeightInsDelDNA();
// Index of an upper-case letter in the substitution table; any other
// character ends the process with status 255.
int getCharMatrixIndexDNA(char chr);
T_DISTANCE dist_func_dna(void* p1, long p1_len, void* p2, long p2_len,
                         T_DISTANCE threshold);

#endif  // USER_H
