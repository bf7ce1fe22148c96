// datainfo: loads a data set of a given type and prints its size and the
// distance between its first two objects; a quick check of a data file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "HGlobal.h"
#include "data_file.h"
#include "data_types.h"
#include "user.h"

// The usage on `out`; `status` is what the program ends with (0 when it
// was asked for, 1 after bad arguments).
static int usage(const char* prog, FILE* out = stderr, int status = 1) {
  fprintf(out,
          "Usage: %s <data_type=VECTOR_L2|VECTOR_L1|VECTOR_ANGULAR|URL|TEXT|"
          "TEXT_LENGTH|DNA> <data_file> [dims]\n",
          prog);
  return status;
}

int main(int argc, char** argv) {
  if (argc == 2 &&
      (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    return usage(argv[0], stdout, 0);
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("datainfo %s\n", MH_VERSION);
    return 0;
  }
  if (argc < 3 || argc > 4) return usage(argv[0]);
  const data_type* type = find_data_type(argv[1]);
  if (type == nullptr) {
    fprintf(stderr, "Unknown data type '%s'.\n", argv[1]);
    return usage(argv[0]);
  }
  long dims = 0;
  if (type->is_vector) {
    char* end = nullptr;
    dims = argc == 4 ? strtol(argv[3], &end, 10) : 0;
    if (argc != 4 || *end != '\0' || dims < 1) {
      fprintf(stderr, "%s needs a positive component count, got '%s'.\n",
              type->name, argc == 4 ? argv[3] : "");
      return 1;
    }
    if (dims > kMaxVectorDims) {
      fprintf(stderr, "%s takes at most %ld components, got '%s'.\n",
              type->name, kMaxVectorDims, argv[3]);
      return 1;
    }
  }
  install_data_type(*type);

  data_file df(argv[2], dims, -1, 1);
  long n = df.get_items();
  printf("%s (%s): %ld objects\n", argv[2], type->name, n);
  P_VOID a, b;
  long a_len, b_len;
  if (n >= 2 && df.get_point(0, a, a_len, 0) == 0 &&
      df.get_point(1, b, b_len, 0) == 0) {
    printf("  object 0: ");
    print_obj_func(a, a_len, stdout, ' ', nullptr, 0, 0, "\n");
    printf("  object 1: ");
    print_obj_func(b, b_len, stdout, ' ', nullptr, 1, 0, "\n");
    // The loader does not check the letters of DNA sequences; the
    // distance refuses a letter outside the alphabet by throwing.
    T_DISTANCE d;
    try {
      d = dist_func(a, a_len, b, b_len, UNUSED_DISTANCE);
    } catch (const std::exception& e) {
      fflush(stdout);
      fprintf(stderr, "%s: %s\n", argv[2], e.what());
      return 2;
    }
    printf("  distance between objects 0 and 1: %f\n", d);
  }
  return 0;
}
