// The journal file of a generation and the overlay every query applies.
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HQObject.h"
#include "index_search.h"
#include "index_store.h"
#include "object_ids.h"
#include "store_files.h"
#include "store_io.h"

namespace hashindex {

namespace {

const char kMagic[] = "hashindex jnl 1\n";  // 16 bytes without its zero
const size_t kHeaderSize = 32;
const size_t kRecordOverhead = 1 + 4 + 8;

std::string header_of(long generation, uint64_t& hash) {
  std::string h(kMagic, 16);
  uint64_t g = (uint64_t)generation;
  h.append((const char*)&g, 8);
  hash = XXH3_64bits(h.data(), h.size());
  h.append((const char*)&hash, 8);
  return h;
}

// Appends record `r` chained to `hash`, which becomes the record's own.
void encode(const journal_record& r, uint64_t& hash, std::string& out) {
  size_t at = out.size();
  out.push_back(r.inserted ? 'I' : 'D');
  uint32_t len = (uint32_t)r.bytes.size();
  out.append((const char*)&len, 4);
  out.append(r.bytes);
  hash = XXH3_64bits_withSeed(out.data() + at, out.size() - at, hash);
  out.append((const char*)&hash, 8);
}

failure damaged(const std::string& path, const std::string& what) {
  return failure(kExitData, path + ": damaged journal (" + what + ")");
}

// Whether `data` starts with the header of `generation`'s journal; `hash`
// becomes the header's, to which the first record chains.
bool header_matches(const std::string& data, long generation, uint64_t& hash) {
  std::string head = header_of(generation, hash);
  return data.size() >= kHeaderSize && data.compare(0, 24, head, 0, 24) == 0 &&
         memcmp(data.data() + 24, head.data() + 24, 8) == 0;
}

// What is wrong with the record at byte `at` of `data`, chained to `hash`
// (null when nothing: `hash` becomes its own and `len` its object's length).
const char* record_fault(const std::string& data, size_t at, uint64_t& hash,
                         uint32_t& len) {
  if (data.size() - at < kRecordOverhead) return " is cut short";
  char kind = data[at];
  memcpy(&len, data.data() + at + 1, 4);
  if (kind != 'I' && kind != 'D') return " is of no known kind";
  if ((uint64_t)len > data.size() - at - kRecordOverhead)
    return " is cut short";
  uint64_t want = XXH3_64bits_withSeed(data.data() + at, 5 + len, hash);
  uint64_t found = 0;
  memcpy(&found, data.data() + at + 5 + len, 8);
  if (found != want) return ": its checksum does not match";
  hash = want;
  return nullptr;
}
}  // namespace

std::string jnl_path(const std::string& index, long generation) {
  return index + "." + std::to_string(generation) + ".jnl";
}

void journal_overlay::apply(const journal_record& r) {
  records_++;
  if (r.inserted) {
    insert_records_++;
    if ((long)r.bytes.size() >= kIdBytes)
      largest_id_ =
          std::max(largest_id_, id_of(r.bytes.data(), (long)r.bytes.size()));
    inserted_.push_back(r.bytes);
    return;
  }
  auto it = std::find(inserted_.begin(), inserted_.end(), r.bytes);
  if (it != inserted_.end()) {
    inserted_.erase(it);
  } else {
    tombs_[r.bytes]++;
    deleted_++;
  }
}

namespace {

// Reads up to `limit` bytes of the open file `fd` (fewer at its end) and
// closes it; a failed read is a failure naming `path`.
std::string read_up_to(int fd, const std::string& path, uint64_t limit) {
  std::string data;
  char buf[1 << 16];
  while (data.size() < limit) {
    size_t want = (size_t)std::min<uint64_t>(sizeof buf, limit - data.size());
    ssize_t n = store_io::read_some(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      store_io::close_file(fd);
      throw failure(kExitData, path + ": cannot be read (" + strerror(e) + ")");
    }
    if (n == 0) break;
    data.append(buf, (size_t)n);
  }
  store_io::close_file(fd);
  return data;
}

}  // namespace

journal_overlay read_journal(const std::string& path, long generation,
                             uint64_t length) {
  int fd =
      store_io::open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    throw failure(kExitData, path + ": missing or cannot be read (" +
                                 strerror(e) +
                                 "; the settings name a journal of " +
                                 std::to_string(length) + " bytes)");
  }
  std::string data = read_up_to(fd, path, length);
  if (data.size() < length)
    throw damaged(path, "the settings name " + std::to_string(length) +
                            " bytes, the file holds " +
                            std::to_string(data.size()) + ": it was cut short");
  journal_overlay ov;
  uint64_t hash = 0;
  if (!header_matches(data, generation, hash))
    throw damaged(path, "its header is not that of generation " +
                            std::to_string(generation) + "'s journal");
  size_t at = kHeaderSize;
  long n = 0;
  while (at < data.size()) {
    uint32_t len = 0;
    if (const char* fault = record_fault(data, at, hash, len))
      throw damaged(path, "record " + std::to_string(n) + " at byte " +
                              std::to_string(at) + fault);
    ov.apply({data[at] == 'I', data.substr(at + 5, len)});
    at += kRecordOverhead + len;
    n++;
  }
  ov.length = length;
  ov.last_hash = hash;
  return ov;
}

uint64_t journal_chain_end(const std::string& path, long generation,
                           long& records) {
  records = 0;
  int fd =
      store_io::open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::string data = read_up_to(fd, path, UINT64_MAX);
  uint64_t hash = 0;
  if (!header_matches(data, generation, hash)) return 0;
  size_t at = kHeaderSize;
  uint32_t len = 0;
  while (at < data.size() && record_fault(data, at, hash, len) == nullptr) {
    at += kRecordOverhead + len;
    records++;
  }
  return at;
}

void append_journal(const std::string& path, long generation,
                    journal_overlay& ov,
                    const std::vector<journal_record>& records) {
  uint64_t hash = ov.last_hash;
  std::string buf;
  bool fresh = ov.length == 0;
  if (fresh) buf = header_of(generation, hash);
  for (const journal_record& r : records) encode(r, hash, buf);
  int fd = -1;
  if (fresh) {
    // A journal that no settings file names is what a change that failed
    // before its commit left: it is ours to replace.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      unlink(path.c_str());
    fd = create_new(path, 0666);
  } else {
    fd =
        store_io::open_file(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      int e = errno;
      throw failure(kExitData,
                    path + ": cannot be opened (" + strerror(e) + ")");
    }
  }
  try {
    // What lies past the committed length no settings file names.
    if (!fresh && (store_io::truncate_file(fd, (off_t)ov.length) != 0 ||
                   lseek(fd, (off_t)ov.length, SEEK_SET) < 0)) {
      int e = errno;
      throw failure(kExitData,
                    path + ": cannot be written (" + strerror(e) + ")");
    }
    write_all(fd, buf.data(), buf.size(), path);
    int saved = fd;
    fd = -1;
    sync_and_close(saved, path);
  } catch (...) {
    if (fd >= 0) close(fd);
    if (fresh) unlink(path.c_str());
    throw;
  }
  for (const journal_record& r : records) ov.apply(r);
  ov.length += buf.size();
  ov.last_hash = hash;
}

long journal_limit(open_index& ix) {
  // A value that is not a whole number is refused rather than taken for
  // the default: a limit meant and silently ignored changes which changes
  // write a full generation. Set and empty counts as not set.
  const char* set = getenv("HASHINDEX_JOURNAL_MAX");
  long v = 0;
  if (set != nullptr && *set != '\0') {
    if (!parse_whole(set, v))
      throw refused_value(
          std::string("HASHINDEX_JOURNAL_MAX: expected a whole number of "
                      "journal records (0 or more, in digits), found \"") +
          set + "\"");
    return v;
  }
  long n = ix.conf.objects >= 0 ? ix.conf.objects : structure_objects(ix);
  return std::min(kJournalCap, std::max(kJournalFloor, n / 100));
}

std::string journal_stats(const open_index& ix) {
  if (ix.journal == nullptr) return "";
  return "Journal distance computations: " +
         std::to_string((long long)ix.journal->distances) + " (" +
         std::to_string(ix.journal->inserted().size()) + " inserted, " +
         std::to_string(ix.journal->deleted()) + " deleted objects)\n";
}

}  // namespace hashindex