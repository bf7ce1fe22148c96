// data_file: indexed access to a text data set through the read_obj_func hook
// or a metric it is given, either loaded whole into memory or read
// sequentially from the open file, or to objects that a program already
// holds in memory.
#ifndef DATA_FILE_H
#define DATA_FILE_H

#include <cstdio>
#include <string>
#include <vector>

#include "HDefs.h"
#include "HMetric.h"
#include "user.h"

#define INIT_MEM_ITEMS 10000
#define INC_MEM_ITEMS 1000

class data_file {
 public:
  struct t_data {
    void* d;  // owned by the table; null for an empty entry
    long d_len;
  };

  // "-" reads standard input. _items < 1 means no limit. Ends the process
  // through error() when the file cannot be opened, the dimension count is -1
  // or, for vectors, above kMaxVectorDims (ERR_TOO_MANY_DIMENSIONS), or the
  // table cannot be allocated. Every object is read through read_storable:
  // one that cannot be stored as it was read (a zero byte in a text or a URL,
  // a vector component beyond max_vector_component) ends the process with
  // ERR_BAD_DATA (status 2) and a line that names the file and the line or object,
  // whenever it is read, here or in file mode.
  //
  // With a metric, the objects are read and checked (read_storable's
  // metric form), measured and described through it alone, and the hooks
  // are never looked at; it must outlive the data file. A vector metric
  // reads the component count of its parameter, which must be
  // _dimensions. Without one, the hooks as they are at each call.
  data_file(const char* file_name, long _dimensions, long _items,
            unsigned int _read_into_memory,
            const hash_metric* metric = nullptr);
  ~data_file();

  // An in-memory data file of the given objects, each given as the bytes the
  // loader stores for it (a text with its terminating zero byte, a vector as
  // its float components) and copied into a block of its own, so that the
  // caller's strings may go away. Serves them as a file loaded into memory
  // does; prints nothing. Throws std::bad_alloc when memory runs out. The
  // metric, if any, as above.
  data_file(const std::vector<std::string>& objects, long _dimensions,
            const hash_metric* metric = nullptr);

  data_file(const data_file&) = delete;
  data_file& operator=(const data_file&) = delete;

  long get_items();
  long get_dimensions() { return dimensions; }
  // The metric of the objects: the one given, or else live_hooks_metric()
  // (data_types.h). The design modules measure and print through it.
  const hash_metric& metric() const { return metric_; }
  // Whether a metric was given.
  bool owns_metric() const { return has_metric_; }
  T_DISTANCE distance(const void* a, long a_len, const void* b,
                      long b_len) const {
    return metric_.distance(metric_.param, a, a_len, b, b_len, UNUSED_DISTANCE);
  }
  // Object i; 0 on success, 1 when there is no such object. With copy 0 the
  // bytes stay owned by the table; with copy non-zero the caller frees them.
  // In file mode every call delivers the next object, and i == 0 rewinds.
  int get_point(long i, P_VOID& item, long& item_len, int copy);
  // Largest distance between two loaded objects (-1 for fewer than two, and
  // in file mode). Not counted in the statistics.
  T_DISTANCE get_max_dist();
  // Moves in the file (file mode); the line numbers of the messages count
  // from there.
  void fseek(long pos);
  int alloc_data();
  int free_data();
  int get_point_mem(long i, P_VOID& item, long& item_len, int copy);
  int get_point_file(long i, P_VOID& item, long& item_len);

 private:
  FILE* fr;
  long dimensions;
  long items;
  long mem_items;
  unsigned int read_into_memory;
  long read_items;
  t_data* data;
  std::string name;  // for the messages
  read_position position;
  hash_metric metric_;
  bool has_metric_;

  // The objects are vectors (for the checks of their component count).
  bool reads_vectors() const;

  // The next object through read_storable; ends the process on one that
  // cannot be stored, and on text that is no object where the data set
  // does not end (a count or a number that is not one, a vector cut short).
  int read_next(P_VOID& item, long& item_len);
};

#endif  // DATA_FILE_H
