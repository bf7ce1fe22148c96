// Fuzz target: opening a data file of any content, walking its free-page
// stack and reading every object of every page, as a damaged or foreign
// file would be met.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "HFile.h"
#include "HGlobal.h"

namespace {

std::string scratch_path() {
  char tmpl[] = "/tmp/fuzz_datafile.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

void remove_scratch();

const std::string& path() {
  static const std::string p = scratch_path();
  static const int registered = atexit(remove_scratch);
  (void)registered;
  return p;
}

void remove_scratch() { unlink(path().c_str()); }

volatile unsigned long long sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* out = fopen(path().c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);

  hash_file db;
  if (db.open(path().c_str()) != 0) return 0;
  // The free-page stack: each free page names the next at offset 15.
  std::set<shpid_t> seen;
  for (shpid_t p = db.freePg; p != 0 && seen.insert(p).second;) {
    gist_file::page_descr* pg = db.pinPage(p);
    if (pg == nullptr) break;
    shpid_t next;
    memcpy(&next, pg->page + 15, sizeof next);
    db.unpinPage(pg);
    p = next;
  }
  // Every page and every object on it.
  unsigned long long sum = 0;
  for (shpid_t p = 1; p < db.size() && p < 4096; p++) {
    gist_file::page_descr* pg = db.pinPage(p);
    if (pg == nullptr) continue;
    db.check_page(pg);
    long count = db.get_count_of_objects(pg);
    for (long i = 0; i < count; i++) {
      P_VOID obj;
      long len;
      if (db.get_object(pg, (int)i, obj, len) != 0) continue;
      for (long b = 0; b < len; b++) sum += ((unsigned char*)obj)[b];
      db.get_raw_size_of_object(pg, (int)i);
    }
    db.unpinPage(pg);
  }
  db.get_free_space(1);
  db.close();
  sink = sum;  // keeps the reads from being optimised away
  return 0;
}
