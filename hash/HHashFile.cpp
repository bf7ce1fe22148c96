// The index file of hash_hash: header, reference objects, levels with their
// split functions and buckets, and the exclusion bucket.
//
// Saving never rewrites the file in place: the new contents go to a
// temporary file in the same directory, are flushed to disk, and only then
// renamed over the old file, so that a failed save (full disk, I/O error,
// crash) leaves the previous index file as it was. Loading checks every count
// and length against what the file can still hold before it allocates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HObject.h"
#include "HSplit.h"
#include "HStream.h"
#include "index_io.h"

namespace {

const char kMagic[14] = "HashIndexFil2";
const char kOldMagic[14] = "HashIndexFile";

template <class T>
bool put(FILE* f, const T& v) {
  return fwrite(&v, sizeof v, 1, f) == 1;
}

template <class T>
bool get(FILE* f, T& v) {
  return fread(&v, sizeof v, 1, f) == 1;
}

// Smallest sizes of the records, for bounding counts read from a file.
const long kMinSlot = 8;           // the present flag
const long kMinLevel = 4 + 8 + 8;  // cnt and two flags
const long kMinBucket = 8 + 8;     // sort object and block count

// The permissions a newly created index file would get (0666 less the
// umask), or those of the file being replaced.
mode_t index_file_mode(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return st.st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes a rename durable: the directory entry is on disk too.
void sync_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    ::close(fd);
  }
}

// Where the index file's failures keep their reason: the data file's own
// last errno, and the process's unless the index owns its state.
index_io::sink sink_of(hash_file* db, bool owned) {
  index_io::sink s;
  s.own = db != nullptr ? db->errno_slot() : nullptr;
  s.process = !owned;
  return s;
}

}  // namespace

rc_t hash_hash::write_index(FILE* f, const hash_ctx& c) {
  bool ok = fwrite(kMagic, 1, sizeof kMagic, f) == sizeof kMagic;
  ok = ok && put(f, rho) && put(f, eps) && put(f, (int64_t)ref_objs_count) &&
       put(f, (int64_t)levels_count);
  if (!ok) return heFILEERROR;
  for (long i = 0; i < ref_objs_count; i++) {
    int64_t present = ref_objs[i] != nullptr ? 1 : 0;
    if (!put(f, present)) return heFILEERROR;
    if (present && ref_objs[i]->save(f, 1, c.pivots) != heOK)
      return heFILEERROR;
  }
  for (long i = 0; i < levels_count; i++) {
    t_hash_level& l = levels[i];
    if (!put(f, (uint32_t)l.cnt)) return heFILEERROR;
    int64_t has_func = l.func != nullptr ? 1 : 0;
    if (!put(f, has_func)) return heFILEERROR;
    if (has_func && l.func->save(f) != heOK) return heFILEERROR;
    int64_t has_buckets = l.buckets != nullptr ? 1 : 0;
    if (!put(f, has_buckets)) return heFILEERROR;
    for (unsigned int j = 0; has_buckets && j < l.cnt; j++)
      if (l.buckets[j].save(f, c) != heOK) return heFILEERROR;
  }
  if (excl_bucket.save(f, c) != heOK) return heFILEERROR;
  return heOK;
}

rc_t hash_hash::save() {
  if (index_filename == nullptr) return heFILENOTFOUND;
  op o(this);
  const index_io::sink io = sink_of(db, owns_state());
  std::string target = index_filename;
  std::string tmp = target + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return heFILENOTFOUND;
  fchmod(fd, index_file_mode(index_filename));
  FILE* f = index_io::open_for_writing(fd, io);
  if (f == nullptr) {
    ::close(fd);
    unlink(tmp.c_str());
    return heFILENOTFOUND;
  }
  rc_t rc = write_index(f, o.ctx);
  // Errors of buffered writes surface only when the buffer goes to the
  // file, and the file must be on disk before it replaces the old one.
  if (rc != heOK) {
    index_io::close_stream(f, io);
  } else if (index_io::sync_and_close(f, io) != 0) {
    rc = heFILEERROR;
  }
  if (rc == heOK && index_io::rename_file(tmp.c_str(), index_filename, io) != 0)
    rc = heFILEERROR;
  if (rc != heOK) {
    unlink(tmp.c_str());
    return rc;
  }
  sync_directory_of(target);
  flags &= ~HASH_FLAG_CHANGED;
  return heOK;
}

rc_t hash_hash::read_index(FILE* f, const hash_ctx& oc) {
  stream_extent extent(f);
  char magic[14];
  if (fread(magic, 1, sizeof magic, f) != sizeof magic) return heFILEERROR;
  bool current = memcmp(magic, kMagic, sizeof magic) == 0;
  if (!current && memcmp(magic, kOldMagic, sizeof magic) != 0)
    return heFILEERROR;

  release_levels();
  release_ref_objs();
  free(levels);
  levels = nullptr;
  free(ref_objs);
  ref_objs = nullptr;
  // From here on the structure no longer holds what an earlier load read.
  // Should this load fail, the destructor must not save the remains over an
  // index file that may be whole (a read can fail for passing reasons).
  flags &= ~HASH_FLAG_LOADED;

  T_DISTANCE new_rho, new_eps = 0;
  int64_t refs, lvls;
  if (!get(f, new_rho)) return heFILEERROR;
  if (current && !get(f, new_eps)) return heFILEERROR;
  if (!get(f, refs) || !get(f, lvls)) return heFILEERROR;
  // Counts from the file are believed only as far as the file can hold them.
  if (!stream_can_hold(f, refs, kMinSlot) ||
      !stream_can_hold(f, lvls, kMinLevel) || lvls > kMaxLevels)
    return heFILEERROR;
  rho = new_rho;
  eps = new_eps;

  ref_objs = (hash_object**)calloc((size_t)(refs > 0 ? refs : 1),
                                   sizeof(hash_object*));
  levels = (t_hash_level*)calloc((size_t)(lvls > 0 ? lvls : 1),
                                 sizeof(t_hash_level));
  if (ref_objs == nullptr || levels == nullptr) return heFILEERROR;
  ref_objs_count = (long)refs;
  levels_count = (long)lvls;
  // The tables have the count just read: the index's own, or (on the hooks'
  // interface) that of orvix, which is this index when it loads itself.
  hash_ctx c = oc;
  c.pivots = c.index == this || c.index == nullptr
                 ? ref_objs_count
                 : c.index->get_ref_objs_count();

  for (long i = 0; i < ref_objs_count; i++) {
    int64_t present;
    if (!get(f, present)) return heFILEERROR;
    if (present == 0) continue;
    ref_objs[i] = new hash_object(nullptr, 0, c.pivots > 0 ? c.pivots : 1);
    if (ref_objs[i]->load(f, true, c.pivots) != heOK) return heFILEERROR;
    // Reference objects are saved with their bytes; a record that claims a
    // length but carries none is damaged, and every distance to it would
    // read through a null pointer.
    if (ref_objs[i]->get_data() == nullptr && ref_objs[i]->get_data_len() != 0)
      return heFILEERROR;
  }
  for (long i = 0; i < levels_count; i++) {
    t_hash_level& l = levels[i];
    uint32_t cnt;
    int64_t has_func, has_buckets;
    if (!get(f, cnt) || !get(f, has_func)) return heFILEERROR;
    l.cnt = cnt;
    if (has_func != 0) {
      l.func = new hash_split_function();
      // On the hooks' interface the pivots are those of orvix, as ever.
      if (l.func->load(f, owns_state() ? this : orvix) != heOK)
        return heFILEERROR;
    }
    if (!get(f, has_buckets)) return heFILEERROR;
    if (has_buckets == 0) {
      // Every operation that visits a level's buckets relies on an array
      // whenever the count is above 0; no save writes such a level.
      if (cnt > 0) return heFILEERROR;
      continue;
    }
    if (!stream_can_hold(f, cnt, kMinBucket)) return heFILEERROR;
    // A function naming more buckets than the level has would send objects
    // and queries past the end of the array.
    if (l.func != nullptr && l.func->get_buckets_count() > cnt)
      return heFILEERROR;
    l.buckets = new hash_bucket[cnt];
    for (uint32_t j = 0; j < cnt; j++) {
      if (l.buckets[j].load(f, c) != heOK) return heFILEERROR;
      l.buckets[j].reset_access_values();
    }
  }
  excl_bucket.free_data();
  if (excl_bucket.load(f, c) != heOK) return heFILEERROR;
  excl_bucket.reset_access_values();

  // Every bucket sorts by a slot of the objects' tables (an empty one too:
  // its first insertion reads that slot), and no save writes an empty block
  // (buckets drop them at once).
  auto sort_ok = [&](hash_bucket& b) {
    long id = b.get_sort_obj_id();
    long slots = ref_objs_count > 0 ? ref_objs_count : 1;
    for (auto* n = b.first_block(); n != nullptr; n = n->m_next)
      if (n->m_entry.get_number_of_objects() <= 0) return false;
    return id >= 0 && id < slots;
  };
  for (long i = 0; i < levels_count; i++)
    for (unsigned int j = 0; levels[i].buckets != nullptr && j < levels[i].cnt;
         j++)
      if (!sort_ok(levels[i].buckets[j])) return heFILEERROR;
  if (!sort_ok(excl_bucket)) return heFILEERROR;
  return heOK;
}

rc_t hash_hash::load() {
  if (index_filename == nullptr) return heFILENOTFOUND;
  op o(this);
  const index_io::sink io = sink_of(db, owns_state());
  FILE* f = index_io::open_for_reading(index_filename, io);
  if (f == nullptr) return heFILENOTFOUND;
  // The file is read from end to end: in large transfers, not 4 KiB ones.
  // The buffer outlives the stream, which is closed below.
  std::vector<char> buffer(index_io::read_buffer_size());
  setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  rc_t rc = read_index(f, o.ctx);
  index_io::close_stream(f, io);
  if (rc == heOK) flags |= HASH_FLAG_LOADED;
  return rc;
}
