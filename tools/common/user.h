// The metric data types: readers, printers, distances and maximum distances
// of float vectors, URL sets, text lines and letter sequences, for the hooks.
#ifndef USER_H
#define USER_H

#include <cstdio>
#include <stdexcept>
#include <string>

#include "HDefs.h"
#include "HMetric.h"

// Number of leading vector components the vector metrics and the printer use;
// -1 means all.
extern long max_dimension;
void restrict_dimension(long _max_dim);

// --- float vectors: 32-bit floats in machine order, data_len = 4 * dims ---
// Most components a vector can have: the largest page of the data file
// (2^24 bytes, gist_file.h) less the 32 bytes an empty page keeps for its
// count, directory and the record's length (HFile.h) holds no larger one.
// Below it 4 * dims and every size computed from it are far from overflow.
const long kMaxVectorDims = ((1L << 24) - 32) / 4;
// The largest object a page can hold, in bytes: the largest page less the 32
// an empty page keeps (as above). The text readers refuse a line or a URL set
// that would grow beyond it as soon as it does, so that no input (an endless
// line, the zero device) makes them grow without bound.
const long kMaxObjectBytes = (1L << 24) - 32;
// Most URLs a set can have: each takes at least its 8-byte offset and its
// terminating zero byte, after the 8-byte count.
const long kMaxUrlCount = (kMaxObjectBytes - 8) / 9;
// Longest token the vector reader takes for a number.
const long kMaxNumberText = 1024;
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
// The angle between two vectors in radians, acos of their cosine clamped to
// [-1, 1]: a metric on directions, at most pi. The sums run in double, where
// every product of two floats is exact. A zero vector has no direction: the
// readers refuse it (vector_fault), and the distance calls it pi/2 rather
// than NaN.
T_DISTANCE get_max_distance_angular();
T_DISTANCE dist_func_angular_float_vector(void* p1, long p1_len, void* p2,
                                          long p2_len, T_DISTANCE threshold);
// Rounding error of the angle: 2^-23 of it plus sqrt(2h) (1 + h) + 2^-50,
// h = (2n + 4) 2^-53 for n terms (the proof is beside the definition).
dist_error_bound dist_error_angular(long shorter_len);
// Reads the next `dimensions` numbers, each a whole token (strtof's syntax,
// ended by white space or the end of the input). Returns 1 (and no buffer) at
// the end of input, on a token that is not a number, and for dimensions
// outside 1 .. kMaxVectorDims (without consuming input); a token that cannot
// start a number is left unread. Any float the text spells is delivered, NaN
// and infinities included: find_unfit_component tells whether it can be
// stored.
int read_obj_func_float_vector(FILE* f_in, long dimensions, P_VOID& data,
                               long& data_len);
// The text reader of the angular type: read_obj_func_float_vector under
// another name, so that read_storable knows to refuse zero vectors.
int read_obj_func_angular_vector(FILE* f_in, long dimensions, P_VOID& data,
                                 long& data_len);
// Largest magnitude of a component that keeps every L1 and L2 distance
// between two vectors of at most `dims` components finite as computed here
// (the proof is beside the definition); 0 for dims outside 1 ..
// kMaxVectorDims.
float max_vector_component(long dims);
// The first component of a vector (data_len / 4 of them) that is NaN,
// infinite or larger in magnitude than max_vector_component(data_len / 4);
// -1 when there is none.
long find_unfit_component(const void* data, long data_len);
// Why a vector (data_len / 4 components) cannot be stored, as a message that
// starts with `file` and names object `object`: an unfit component
// (find_unfit_component), or, when `directed` (the angular type), every
// component zero. Empty when it can be stored.
std::string vector_fault(const void* data, long data_len, bool directed,
                         const std::string& file, long object);
// The same reason with the vector named by `what` ("object 3", "the
// query"), for objects that come from no file.
std::string vector_fault_as(const void* data, long data_len, bool directed,
                            const std::string& what);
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
// Reads "<count> url url ..."; a space or a line break ends a URL, and every
// other byte value, 0xFF included, belongs to it: only the end of the input
// ends it early. The URLs are stored sorted (strcmp order) and without
// duplicates, so that the distance is the Jaccard distance of the sets
// whatever order the file gives. A URL holding a zero byte is kept whole, but
// its set stays in file order: strcmp would see the URL cut short there, so
// such a set cannot be stored (read_storable refuses it). Returns 1 at the
// end of input, for a count that is not a non-negative number, and when the
// input ends before the set; that, a count that is not a whole token, one
// beyond kMaxUrlCount, and a set larger than kMaxObjectBytes stop the
// reading there (read_url_set says why).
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
// Reads one line (ended by LF, CR LF, a lone CR or the end of the input);
// every other byte value, 0xFF included, is part of it. data_len counts every
// byte of the line and the terminating zero, so a zero byte inside the line
// shows as a length beyond the C string's (read_storable refuses such a line).
// A line longer than kMaxObjectBytes - 1 bytes stops the reading there
// (read_text_line says why).
int read_obj_func_text(FILE* f_in, long dimensions, P_VOID& data,
                       long& data_len);
// The text reader of the letter sequences: read_obj_func_text under another
// name, so that read_storable refuses a letter outside the alphabet as soon
// as it reads it.
int read_obj_func_dna(FILE* f_in, long dimensions, P_VOID& data,
                      long& data_len);
void print_obj_func_text(void* data, long data_len, FILE* f_out,
                         unsigned int delim, const char* txt_pre, long obj_id,
                         int is_colored, const char* txt_post);

// --- letter sequences (text form), weighted edit distance ---
// The cost of inserting or deleting one letter, unless a caller sets another.
const int kDnaInsDelWeight = 3;
void setWeightInsDelDNA(int w);
int getWeightInsDelDNA();
// The letters of the sequence distance's alphabet, in the order of its table.
extern const char kDnaLetters[];
// A letter outside the alphabet in a sequence given to the distance: the
// readers and the index's calls check the letters first, so it reaches a
// caller only through objects of its own that were never checked.
struct unknown_dna_letter : std::invalid_argument {
  explicit unknown_dna_letter(char c);
  char letter;
};
// Index of an upper-case letter in the substitution table; any other
// character throws unknown_dna_letter (and so does dist_func_dna given one).
int getCharMatrixIndexDNA(char chr);
T_DISTANCE dist_func_dna(void* p1, long p1_len, void* p2, long p2_len,
                         T_DISTANCE threshold);

// --- reading objects to store them ---
// The text and URL-set readers with what they consumed besides the object,
// for messages that name a line.
struct text_read_info {
  long line_breaks = 0;  // text: LF, CR LF and lone CR; URL sets: LF
  long zero_line = -1;   // line breaks read before the object's first zero
                         // byte; -1 when it holds none
  long zero_url = 0;     // URL sets: the URL holding it, from 1, file order
  long zero_byte = 0;    // its place in the line or the URL, from 1
  // Why the input holds no object that can be read here: a line or a URL set
  // larger than kMaxObjectBytes, a URL count beyond kMaxUrlCount, a token
  // that is not a whole number. The reading stopped at the fault, and the
  // reader returned 1 without an object. Texts and URL sets: the whole
  // message but its "file:line: ", fault_line the line breaks read before
  // the place; vectors: what was found ("found \"1e\", which is not a
  // number").
  std::string fault;
  long fault_line = 0;
  // Letter sequences: the first byte outside the alphabet, where the
  // reading stopped (the reader returned 1); -1 when there is none.
  int bad_letter = -1;
};
// With `stop_at_zero` the first zero byte ends the reading of the object,
// which is delivered up to it (a URL set with the URLs read so far), since
// it cannot be stored anyway: the zero device is refused at its first byte.
// With `letters`, the first other byte (but a zero byte) ends the reading
// too, with no object (info.bad_letter).
int read_text_line(FILE* f_in, P_VOID& data, long& data_len,
                   text_read_info& info, bool stop_at_zero = false,
                   const char* letters = nullptr);
int read_url_set(FILE* f_in, P_VOID& data, long& data_len,
                 text_read_info& info, bool stop_at_zero = false);
// read_obj_func_float_vector with the reason for a token that is not a
// number in info.fault.
int read_vector(FILE* f_in, long dimensions, P_VOID& data, long& data_len,
                text_read_info& info);

// Where a reading stands in its input.
struct read_position {
  long line = 1;     // the line the next object starts on (texts, URL sets)
  long objects = 0;  // objects read so far
};

// Reads the next object with `reader` and checks that it can be stored as it
// was read: the objects of the text and URL-set readers must hold no zero
// byte (the distances and the printer would see them cut short there),
// vectors no unfit component (find_unfit_component), and those of the angular
// type no zero vector (vector_fault). Returns the reader's
// result. When it is 0 the object is delivered, and `fault` is empty if it
// can be stored, or else a message that starts with `file` and says what was
// expected and what was found, e.g.
//   words.txt:5: expected text without zero bytes, found one at byte 3
// Input the reader cannot read as an object at all (text_read_info::fault)
// also gives 0 and a fault, with no object (data null). A zero byte ends the
// reading of a text or URL set.
int read_storable(p_read_obj_func reader, FILE* f_in, long dimensions,
                  P_VOID& data, long& data_len, const std::string& file,
                  read_position& pos, std::string& fault);

// --- the same types as metrics (HMetric.h) ---
// What the metric forms below read from their parameter, where the hook
// forms read max_dimension, the reader's `dimensions` argument and the
// sequence weight of the process. A metric of a built-in type (type_metric,
// data_types.h) points its param at one of these, so two of them with other
// values can be used side by side.
struct type_param {
  long dims = 0;      // components the vector readers read
  long leading = -1;  // leading components the vector distances, their error
                      // bounds, the angular zero check and the printer use;
                      // -1 all (max_dimension's role)
  int dna_indel = kDnaInsDelWeight;  // insert/delete cost of a letter
};

// Each hook above in the metric's form, reading a type_param: the same
// results bit for bit as the hook given the same values. The texts' and URL
// sets' functions have no parameter to read and take any.
T_DISTANCE metric_dist_L2_float_vector(const void* param, const void* a,
                                       long a_len, const void* b, long b_len,
                                       T_DISTANCE threshold);
T_DISTANCE metric_dist_L1_float_vector(const void* param, const void* a,
                                       long a_len, const void* b, long b_len,
                                       T_DISTANCE threshold);
T_DISTANCE metric_dist_angular_float_vector(const void* param, const void* a,
                                            long a_len, const void* b,
                                            long b_len, T_DISTANCE threshold);
T_DISTANCE metric_dist_url_sets(const void* param, const void* a, long a_len,
                                const void* b, long b_len,
                                T_DISTANCE threshold);
T_DISTANCE metric_dist_text(const void* param, const void* a, long a_len,
                            const void* b, long b_len, T_DISTANCE threshold);
T_DISTANCE metric_dist_text_length(const void* param, const void* a, long a_len,
                                   const void* b, long b_len,
                                   T_DISTANCE threshold);
T_DISTANCE metric_dist_dna(const void* param, const void* a, long a_len,
                           const void* b, long b_len, T_DISTANCE threshold);
dist_error_bound metric_error_float_vector(const void* param, long shorter_len);
dist_error_bound metric_error_angular(const void* param, long shorter_len);
dist_error_bound metric_error_url_sets(const void* param, long shorter_len);
dist_error_bound metric_error_exact(const void* param, long shorter_len);
int metric_read_float_vector(const void* param, FILE* f_in, P_VOID& data,
                             long& data_len);
int metric_read_angular_vector(const void* param, FILE* f_in, P_VOID& data,
                               long& data_len);
int metric_read_urls(const void* param, FILE* f_in, P_VOID& data,
                     long& data_len);
int metric_read_text(const void* param, FILE* f_in, P_VOID& data,
                     long& data_len);
int metric_read_dna(const void* param, FILE* f_in, P_VOID& data,
                    long& data_len);
void metric_print_float_vector(const void* param, const void* data,
                               long data_len, FILE* f_out, unsigned int delim,
                               const char* txt_pre, long obj_id, int is_colored,
                               const char* txt_post);
void metric_print_urls(const void* param, const void* data, long data_len,
                       FILE* f_out, unsigned int delim, const char* txt_pre,
                       long obj_id, int is_colored, const char* txt_post);
void metric_print_text(const void* param, const void* data, long data_len,
                       FILE* f_out, unsigned int delim, const char* txt_pre,
                       long obj_id, int is_colored, const char* txt_post);
T_DISTANCE metric_max_distance_float_vector(const void* param);
T_DISTANCE metric_max_distance_angular(const void* param);
T_DISTANCE metric_max_distance_urls(const void* param);
T_DISTANCE metric_max_distance_text(const void* param);

// The parameter of a metric whose reader is a built-in vector reader's
// metric form (so the metric's objects are vectors of param->dims
// components); null for any other metric.
const type_param* vector_reader_param(const hash_metric& m);

// read_storable through a metric: the checked readers of the built-in types
// when m.read is one of their metric forms (the component count and the
// leading components from its parameter), and m.read itself, unchecked,
// for any other reader. Never looks at the hooks or max_dimension.
int read_storable(const hash_metric& m, FILE* f_in, P_VOID& data,
                  long& data_len, const std::string& file, read_position& pos,
                  std::string& fault);

// m.print, or "?" between the prefix and the suffix for a metric that has
// no printer.
void print_object(const hash_metric& m, const void* data, long data_len,
                  FILE* f_out, unsigned int delim, const char* txt_pre,
                  long obj_id, int is_colored, const char* txt_post);

#endif  // USER_H
