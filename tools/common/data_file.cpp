// Loading of text data sets into an object table, and sequential reading.
#include "data_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "HGlobal.h"
#include "data_types.h"
#include "utils.h"

data_file::data_file(const char* file_name, long _dimensions, long _items,
                     unsigned int _read_into_memory, const hash_metric* metric)
    : fr(nullptr),
      dimensions(0),
      items(0),
      mem_items(0),
      read_into_memory(_read_into_memory),
      read_items(0),
      data(nullptr),
      name(file_name),
      metric_(metric != nullptr ? *metric : live_hooks_metric()),
      has_metric_(metric != nullptr) {
  if (strcmp(file_name, "-") == 0)
    fr = stdin;
  else
    fr = fopen(file_name, "rt");
  if (fr == nullptr) error(ERR_OPEN_FILE);
  if (_dimensions == -1) error(ERR_DIMENSIONS);
  if (has_metric_ && vector_reader_param(metric_) != nullptr)
    HASSERT(vector_reader_param(metric_)->dims == _dimensions,
            "the vector metric reads the data file's component count");
  // The reader would refuse every vector, and the data set would look empty.
  if (reads_vectors() && _dimensions > kMaxVectorDims)
    error(ERR_TOO_MANY_DIMENSIONS,
          "vectors of " + std::to_string(_dimensions) +
              " components asked for; a vector has at most " +
              std::to_string(kMaxVectorDims));
  dimensions = _dimensions;
  mem_items = INIT_MEM_ITEMS;

  if (!read_into_memory) {
    read_items = 0;
    items = _items;
    return;
  }

  items = 0;
  alloc_data();
  static const char spinner[] = {'-', '\\', '|', '/'};
  int turn = 0;
  putchar(' ');
  P_VOID item;
  long item_len;
  while (!feof(fr) && (_items < 1 || items < _items) &&
         read_next(item, item_len) != 1) {
    data[items].d = item;
    data[items].d_len = item_len;
    items++;
    if (items == mem_items) {
      t_data* grown = (t_data*)realloc(
          data, sizeof(t_data) * (size_t)(mem_items + INC_MEM_ITEMS));
      if (grown == nullptr) error(ERR_REALLOC);
      data = grown;
      memset(data + mem_items, 0, sizeof(t_data) * INC_MEM_ITEMS);
      mem_items += INC_MEM_ITEMS;
    }
    if (items % 256 == 0) {
      putchar('\b');
      putchar(spinner[turn]);
      turn = (turn + 1) % 4;
      fflush(stdout);
    }
  }
  putchar('\b');
  // A read that failed (a directory, a device error) would otherwise pass
  // for the end of the data set and leave a silently shortened one.
  if (ferror(fr)) error(ERR_OPEN_FILE);
  if (fr != stdin) {
    fclose(fr);
    fr = nullptr;
  }
}

data_file::data_file(const std::vector<std::string>& objects, long _dimensions,
                     const hash_metric* metric)
    : fr(nullptr),
      dimensions(_dimensions),
      items(0),
      mem_items(objects.empty() ? 1 : (long)objects.size()),
      read_into_memory(1),
      read_items(0),
      data(nullptr),
      name("(objects in memory)"),
      metric_(metric != nullptr ? *metric : live_hooks_metric()),
      has_metric_(metric != nullptr) {
  // Thrown, not error(): the index's automatic design builds this inside a
  // caller (the Python module) whose process must go on. The destructor
  // does not run for a constructor that throws, so the blocks go here.
  data = (t_data*)calloc((size_t)mem_items, sizeof(t_data));
  if (data == nullptr) throw std::bad_alloc();
  for (const std::string& o : objects) {
    // A block even for an empty object: a null entry means "no object".
    void* p = malloc(o.empty() ? 1 : o.size());
    if (p == nullptr) {
      free_data();
      throw std::bad_alloc();
    }
    memcpy(p, o.data(), o.size());
    data[items].d = p;
    data[items].d_len = (long)o.size();
    items++;
  }
}

data_file::~data_file() {
  free_data();
  if (fr != nullptr && fr != stdin) fclose(fr);
}

int data_file::alloc_data() {
  if (!read_into_memory) return 0;
  data = (t_data*)calloc((size_t)mem_items, sizeof(t_data));
  if (data == nullptr) error(ERR_MEM_ALLOC);
  return 0;
}

int data_file::free_data() {
  if (!read_into_memory || data == nullptr) return 0;
  for (long i = 0; i < mem_items; i++) free(data[i].d);
  free(data);
  // The null pointer lets the destructor follow an explicit call without freeing twice.
  data = nullptr;
  return 0;
}

long data_file::get_items() {
  // A negative count means not counted yet. Counting reads from the current position to the end,
  // leaves the stream there and keeps the result for later calls.
  if (items < 0 && !read_into_memory) {
    items = 0;
    if (fr == nullptr) return items;
    P_VOID item;
    long item_len;
    while (read_next(item, item_len) == 0) {
      free(item);
      items++;
    }
  }
  return items;
}

// File mode ignores copy: each object is freshly read and the caller frees it.
int data_file::get_point(long i, P_VOID& item, long& item_len, int copy) {
  if (read_into_memory) return get_point_mem(i, item, item_len, copy);
  return get_point_file(i, item, item_len);
}

int data_file::get_point_mem(long i, P_VOID& item, long& item_len, int copy) {
  if (i < 0 || i >= items || data[i].d == nullptr) return 1;
  item_len = data[i].d_len;
  if (copy) {
    item = malloc((size_t)item_len);
    memcpy(item, data[i].d, (size_t)item_len);
  } else {
    item = data[i].d;
  }
  return 0;
}

int data_file::get_point_file(long i, P_VOID& item, long& item_len) {
  if (fr == nullptr || (items > 0 && read_items >= items)) return 1;
  if (i == 0) fseek(0);
  if (feof(fr) || read_next(item, item_len) == 1) return 1;
  read_items++;
  return 0;
}

T_DISTANCE data_file::get_max_dist() {
  if (!read_into_memory) return -1;
  T_DISTANCE max = -1;
  for (long i = 1; i < items; i++)
    for (long j = 0; j < i; j++) {
      T_DISTANCE d =
          distance(data[i].d, data[i].d_len, data[j].d, data[j].d_len);
      if (d > max) max = d;
    }
  return max;
}

// The leading :: selects the C library function; without it the method would call itself.
void data_file::fseek(long pos) {
  ::fseek(fr, pos, SEEK_SET);
  read_items = 0;
  position = read_position();
}

namespace {

// The next character that is not white space, left unread; EOF at the end.
int next_non_blank(FILE* f) {
  int c;
  while ((c = fgetc(f)) != EOF && isspace(c)) {
  }
  if (c != EOF) ungetc(c, f);
  return c;
}

}  // namespace

bool data_file::reads_vectors() const {
  if (has_metric_) return vector_reader_param(metric_) != nullptr;
  return read_obj_func == read_obj_func_float_vector ||
         read_obj_func == read_obj_func_angular_vector;
}

int data_file::read_next(P_VOID& item, long& item_len) {
  const bool vectors = reads_vectors();
  // The vector reader skips blanks itself, so a blank-only rest is the end;
  // anything else must be a whole vector.
  bool more = vectors && next_non_blank(fr) != EOF;
  std::string fault;
  int rc = has_metric_ ? read_storable(metric_, fr, item, item_len, name,
                                       position, fault)
                       : read_storable(read_obj_func, fr, dimensions, item,
                                       item_len, name, position, fault);
  if (rc == 0 && !fault.empty()) {
    free(item);
    error(ERR_BAD_DATA, fault);
  }
  if (rc == 0) return rc;
  // Only the end of the file ends the data set: text that is no object
  // must not pass for it and leave a data set silently shortened.
  int c = next_non_blank(fr);
  std::string what = vectors ? std::to_string(dimensions) + " numbers"
                             : std::string("an object");
  std::string object = " as object " + std::to_string(position.objects);
  if (c != EOF)
    error(ERR_BAD_DATA, name + ": expected " + what + object +
                            ", found text that is not one (\"" +
                            std::string(1, (char)c) + "...\")");
  if (more)
    error(ERR_BAD_DATA, name + ": expected " + what + object +
                            ", found fewer before the end of the file");
  return rc;
}
