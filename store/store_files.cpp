// Writing and reading an index's own files safely.
#include "store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "HFile.h"
#include "index_store.h"
#include "store_io.h"

namespace hashindex {

namespace {

// Writes new files whole, copies a data file page by page, and builds and parses the checksum file
// that goes with such a copy. New files all come from create_new, their bytes go through
// write_all, and the small ones end in sync_and_close, while copy_new closes its copy without a
// sync. The page sums that copy_new gathers have the type that write_checksum_file stores and
// read_checksum_file returns. Errors are mostly thrown as failure with kExitData, but sync_folder
// returns a text and fingerprint returns false.
const char kSumMagic[] = "hashindex page checksums";

std::string errno_text(int e) { return strerror(e); }

failure damaged(const std::string& path, const std::string& what) {
  return failure(kExitData, path + ": damaged checksum file (" + what + ")");
}

}  // namespace

// The limit of 18 digits keeps the value within a 64-bit long, so std::stol cannot overflow.
// Leading zeros are accepted ("007" gives 7), and v is left untouched when the text is refused.
bool parse_whole(const std::string& text, long& v) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  v = std::stol(text);
  return true;
}

failure planted_file(const std::string& path) {
  return failure(kExitData, path +
                                ": expected to create this file new, found "
                                "one there that this index did not leave "
                                "(a symbolic link or another kind of file); "
                                "remove it");
}

// Splits at the last slash: "a/b/idx" gives "a/b" and "idx", "/idx" gives "/" and "idx", and a
// plain "idx" gives "." so that the folder can still be opened.
void split_name(const std::string& index, std::string& dir, std::string& base) {
  size_t slash = index.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = index;
  } else {
    dir = slash == 0 ? "/" : index.substr(0, slash);
    base = index.substr(slash + 1);
  }
}

int create_new(const std::string& path, mode_t mode) {
  // With O_CREAT, O_EXCL makes the check and the creation one step and also refuses a symbolic
  // link, even a dangling one, with EEXIST.
  int fd = store_io::open_file(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  int e = errno;
  if (e == EEXIST) throw planted_file(path);
  throw failure(kExitData,
                path + ": cannot be created (" + errno_text(e) + ")");
}

void write_all(int fd, const char* data, size_t len, const std::string& path) {
  // A write may take only part of the data, so the loop moves on by what was taken: 100 bytes of
  // which 60 go out leave 40 for the next round. A result of 0 is an error, as retrying it could
  // loop forever.
  while (len > 0) {
    ssize_t n = store_io::write_some(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw failure(kExitData, path + ": cannot be written (" +
                                   (n < 0 ? errno_text(errno)
                                          : std::string("nothing written")) +
                                   ")");
    data += n;
    len -= (size_t)n;
  }
}

// The descriptor is closed on every path, so the caller must not close it again, even after an
// exception.
void sync_and_close(int fd, const std::string& path) {
  if (store_io::sync_file(fd) != 0) {
    // Saved first because the close may change errno.
    int e = errno;
    store_io::close_file(fd);
    throw failure(kExitData,
                  path + ": cannot be forced to disk (" + errno_text(e) + ")");
  }
  if (store_io::close_file(fd) != 0)
    throw failure(kExitData,
                  path + ": cannot be written (" + errno_text(errno) + ")");
}

void write_new_file(const std::string& path, const std::string& text,
                    mode_t mode) {
  // Created outside the try block: if another file already has this name, the exception must not
  // lead to the unlink below, which would delete that file.
  int fd = create_new(path, mode);
  try {
    write_all(fd, text.data(), text.size(), path);
    sync_and_close(fd, path);
  } catch (...) {
    unlink(path.c_str());
    throw;
  }
}

std::string sync_folder(const std::string& index) {
  std::string dir, base;
  split_name(index, dir, base);
  int fd =
      store_io::open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0 || store_io::sync_file(fd) != 0) {
    int e = errno;
    if (fd >= 0) store_io::close_file(fd);
    // Some file systems cannot sync a folder (EINVAL); the rename stands.
    return e == EINVAL ? "" : errno_text(e);
  }
  store_io::close_file(fd);
  return "";
}

void copy_new(const std::string& from, const std::string& to,
              uint64_t page_size, std::vector<uint32_t>* page_sums) {
  int in = store_io::open_file(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) throw unreadable(from);
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    store_io::close_file(in);
    throw failure(kExitData, from + ": expected a regular file");
  }
  int out;
  try {
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    out = create_new(to, st.st_mode & 07777);
  } catch (...) {
    store_io::close_file(in);
    throw;
  }
  // Whole pages at a time, so that each is hashed as it passes.
  size_t unit = page_sums != nullptr ? (size_t)page_size : 1;
  // Rounds 1 MiB up to a multiple of the page size, so no page straddles two buffers: 3000-byte
  // pages give 350 pages, 1050000 bytes. With page_sums, page_size must not be 0, since it is the
  // divisor here.
  size_t size = ((1u << 20) + unit - 1) / unit * unit;
  std::vector<char> buf(size);
  if (page_sums != nullptr) page_sums->clear();
  for (bool end = false; !end;) {
    size_t filled = 0;
    // Reads may come back short, so the buffer is filled completely before hashing; otherwise a
    // page could be cut in the middle and get two checksums. Only the end of the file leaves it
    // partly filled.
    while (filled < size) {
      ssize_t n = store_io::read_some(in, buf.data() + filled, size - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        store_io::close_file(in);
        store_io::close_file(out);
        // The closes may have changed errno, so the read's own error is put back before unreadable
        // is called.
        errno = e;
        throw unreadable(from);
      }
      if (n == 0) {
        end = true;
        break;
      }
      filled += (size_t)n;
    }
    // With 8192-byte pages, 20000 bytes give three sums, over 8192, 8192 and 3616 bytes. A final
    // round that read nothing adds none.
    if (page_sums != nullptr)
      for (size_t at = 0; at < filled; at += unit)
        page_sums->push_back(gist_file::page_checksum(
            buf.data() + at, std::min<size_t>(unit, filled - at)));
    try {
      write_all(out, buf.data(), filled, to);
    } catch (...) {
      store_io::close_file(in);
      store_io::close_file(out);
      throw;
    }
  }
  store_io::close_file(in);
  // The copy is forced to disk with the rest of the generation, through
  // the data file's own descriptor (or the index file's new save).
  if (store_io::close_file(out) != 0)
    throw failure(kExitData,
                  to + ": cannot be written (" + errno_text(errno) + ")");
}

// The hash is streamed, so the sizes of the single reads do not affect it, and the size is the
// count of bytes actually read. `out` is set only on success.
bool fingerprint(const std::string& path, std::string& out) {
  int fd = store_io::open_file(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(1 << 20);
  XXH3_state_t* st = XXH3_createState();
  XXH3_64bits_reset(st);
  unsigned long long size = 0;
  for (;;) {
    ssize_t n = store_io::read_some(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      store_io::close_file(fd);
      XXH3_freeState(st);
      return false;
    }
    if (n == 0) break;
    XXH3_64bits_update(st, buf.data(), (size_t)n);
    size += (unsigned long long)n;
  }
  store_io::close_file(fd);
  unsigned long long h = (unsigned long long)XXH3_64bits_digest(st);
  XXH3_freeState(st);
  char text[64];
  // Padding to 16 hex digits gives equal hashes one spelling, so the results can be compared as
  // text.
  snprintf(text, sizeof text, "%llu %016llx", size, h);
  out = text;
  return true;
}

void write_checksum_file(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::vector<uint32_t>& sums) {
  std::string bytes = std::string(kSumMagic) + "\n";
  for (const auto& [key, value] : fields) bytes += key + "=" + value + "\n";
  // Written after the caller's fields; the second newline is the empty line at which the reader
  // stops. Keys must contain no '=' or newline and values no newline, or the header would be read
  // back differently.
  bytes += "pages=" + std::to_string(sums.size()) + "\n\n";
  bytes.append((const char*)sums.data(), sums.size() * sizeof(uint32_t));
  // The low 32 bits of the hash over header and sums together, taken before the hash itself is
  // appended.
  uint32_t whole = (uint32_t)XXH3_64bits(bytes.data(), bytes.size());
  bytes.append((const char*)&whole, sizeof whole);
  int fd = create_new(path, 0666);
  try {
    write_all(fd, bytes.data(), bytes.size(), path);
  } catch (...) {
    store_io::close_file(fd);
    throw;
  }
  // Kept out of the try block because it closes fd itself on failure; inside, the handler would
  // close it a second time.
  sync_and_close(fd, path);
}

checksum_file read_checksum_file(const std::string& path, size_t max_pages) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw unreadable(path);
  // The header is a few hundred bytes; the rest is one checksum a page.
  size_t limit = 4096 + (max_pages + 1) * sizeof(uint32_t);
  std::string bytes;
  // One byte more than allowed is asked for, so an overlong file shows itself without being read
  // whole: 10 pages give a limit of 4140 and a read of up to 4141 bytes. A shorter file only sets
  // the end and fail bits, not bad, and gcount gives its real length.
  bytes.resize(limit + 1);
  in.read(&bytes[0], (std::streamsize)bytes.size());
  if (in.bad()) throw unreadable(path);
  bytes.resize((size_t)in.gcount());
  if (bytes.size() > limit)
    throw damaged(path, "longer than the data file's pages need");
  if (bytes.size() < sizeof(uint32_t)) throw damaged(path, "cut short");
  uint32_t whole;
  memcpy(&whole, bytes.data() + bytes.size() - sizeof whole, sizeof whole);
  bytes.resize(bytes.size() - sizeof whole);
  // Checked before any parsing, so the header and the page count are only interpreted once the
  // bytes match their hash.
  if ((uint32_t)XXH3_64bits(bytes.data(), bytes.size()) != whole)
    throw damaged(path, "its own checksum does not match");
  checksum_file r;
  size_t at = 0;
  bool first = true;
  for (;;) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) throw damaged(path, "no end of header");
    std::string line = bytes.substr(at, nl - at);
    at = nl + 1;
    if (first) {
      if (line != kSumMagic) throw damaged(path, "not a checksum file");
      first = false;
      continue;
    }
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw damaged(path, "expected key=value, found \"" + line + "\"");
    // Splits at the first '=', so a value may contain more of them; a repeated key keeps its last
    // value.
    r.fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  long pages = 0;
  // A missing "pages" line yields an empty string, which parse_whole refuses. `at` now stands just
  // past the empty line, so pages=3 needs exactly 12 bytes from there on; at most 18 digits times
  // 4 cannot wrap a 64-bit size_t.
  if (!parse_whole(r.fields["pages"], pages) ||
      bytes.size() - at != (size_t)pages * sizeof(uint32_t))
    throw damaged(path, "the page count does not match its checksums");
  r.sums.resize((size_t)pages);
  memcpy(r.sums.data(), bytes.data() + at, (size_t)pages * sizeof(uint32_t));
  return r;
}

bool remove_own_file(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link to a regular file is left alone too.
  if (lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "hashindex: %s: left alone, not a regular file\n",
            path.c_str());
    return false;
  }
  // ENOENT means the file vanished after the lstat, which is the result wanted anyway.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    throw failure(kExitData, path + ": cannot be removed (" +
                                 std::string(strerror(errno)) + ")");
  return true;
}

}  // namespace hashindex
