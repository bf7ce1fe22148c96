// Writing, reading and checking the manifest of a sharded index.
#include "shard_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "index_store.h"
#include "store_files.h"

namespace hashindex_mpi {

using hashindex::failure;
using hashindex::kExitData;

namespace {

const char kMagic[] = "hashindex-mpi manifest 1";
// A manifest is a few lines per shard; anything far longer is not one.
const long kMaxManifestBytes = 1 << 24;

// Takes 1 to 16 lowercase digits, which at four bits each cannot overflow v. "1f" gives 1, then 1
// << 4 | 15 = 31. After a refusal v may hold a partial value, so callers must go by the result.
bool parse_hex(const std::string& t, uint64_t& v) {
  if (t.empty() || t.size() > 16) return false;
  v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | (uint64_t)d;
  }
  return true;
}

// A shard's name must stay in the manifest's folder and be an index name.
bool plain_name(const std::string& n) {
  // The name is later joined to the folder by shard_path(), where a slash or ".." would lead
  // elsewhere and a zero byte would cut the path short in system calls.
  return !n.empty() && n.find('/') == std::string::npos && n != "." &&
         n != ".." && n.find('\0') == std::string::npos;
}

}  // namespace

std::string hex16(uint64_t v) {
  // Sixteen digits and the closing zero byte. The padding gives every value the full width.
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
  return buf;
}

std::vector<shard_start> manifest::starts() const {
  std::vector<shard_start> s;
  for (const shard_entry& e : shards) s.push_back(e.start);
  return s;
}

std::string manifest_path(const std::string& index) {
  return index + ".manifest";
}

std::string shard_name(const std::string& index, long s) {
  std::string dir, base;
  hashindex::split_name(index, dir, base);
  return base + ".s" + std::to_string(s);
}

// Without a folder part the name is returned bare, because a leading "/" would turn it into an
// absolute path.
std::string shard_path(const std::string& index, const std::string& name) {
  std::string dir, base;
  hashindex::split_name(index, dir, base);
  return dir.empty() ? name : dir + "/" + name;
}

// parse_manifest() refuses keys it does not know and demands each one it does, so a key added here
// must be added to its table, its counts of 7 and its switch as well.
std::string manifest_text(const manifest& m) {
  std::ostringstream t;
  t << kMagic << "\n";
  t << "type=" << m.type << "\n";
  t << "dims=" << m.dims << "\n";
  t << "objects=" << m.objects << "\n";
  t << "shards=" << m.shards.size() << "\n";
  t << "key_bits=" << m.key_bits << "\n";
  t << "design=" << hex16(m.design) << "\n";
  t << "design_files=" << m.design_files << "\n";
  for (const shard_entry& e : m.shards)
    t << "shard " << e.name << " objects=" << e.objects
      << " start=" << hex16(e.start.key) << "/" << e.start.skip
      << " settings=" << hex16(e.settings_hash) << "\n";
  // The hash is taken over the finished body, including its last newline, which is exactly the
  // range the parser hashes again.
  std::string body = t.str();
  return body + "check " + hex16(XXH3_64bits(body.data(), body.size())) + "\n";
}

manifest parse_manifest(const std::string& text, const std::string& path) {
  auto bad = [&](const std::string& why) {
    return failure(kExitData, path +
                                  ": not a sharded index's manifest, or a "
                                  "damaged one (" +
                                  why + ")");
  };
  // The last occurrence is the one wanted, since a shard's name or another value may contain the
  // same word.
  size_t check_at = text.rfind("check ");
  // The newline is tested too, so a first line that merely begins with the magic, such as one
  // ending in "manifest 10", is refused. Passing this also means the text is not empty, which
  // text.back() below relies on.
  if (text.compare(0, sizeof kMagic - 1, kMagic) != 0 ||
      text.size() <= sizeof kMagic || text[sizeof kMagic - 1] != '\n')
    throw bad("its first line is not \"" + std::string(kMagic) + "\"");
  if (check_at == std::string::npos ||
      (check_at > 0 && text[check_at - 1] != '\n') || text.back() != '\n')
    throw bad("its last line is not its check line");
  uint64_t want = 0;
  // The 7 is the six characters of "check " and the final newline: a line of 23 bytes leaves 16
  // digits. Extra text after the hash, even another line, is not hex and fails here.
  if (!parse_hex(text.substr(check_at + 6, text.size() - check_at - 7), want))
    throw bad("its check line holds no hash");
  // The hash is compared before a single field is parsed, so damage is reported as damage and not
  // as some odd line.
  if (XXH3_64bits(text.data(), check_at) != want)
    throw bad("its bytes do not match its check line");

  manifest m;
  std::istringstream in(text.substr(0, check_at));
  std::string line;
  // Skips the first line, which was checked above.
  std::getline(in, line);
  // n adds up the objects of the shard lines, to be held against the objects= line at the end.
  long shards = -1, n = 0;
  bool seen[7] = {};
  const char* keys[7] = {"type",     "dims",   "objects",     "shards",
                         "key_bits", "design", "design_files"};
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "shard ") == 0) {
      std::istringstream f(line.substr(6));
      shard_entry e;
      std::string objs, start, sets;
      f >> e.name >> objs >> start >> sets;
      std::string rest;
      size_t slash = start.find('/');
      // The order of these tests matters: each prefix is checked before substr() skips it, as
      // substr() throws when the word is shorter. Missing words are empty and fail their prefix.
      // In "start=00000000000000ff/3" the slash is at 22, so 22 - 6 = 16 digits give key 255, and
      // the skip is 3. A fifth word lands in rest and refuses the line.
      if (!plain_name(e.name) || objs.compare(0, 8, "objects=") != 0 ||
          !hashindex::parse_whole(objs.substr(8), e.objects) ||
          start.compare(0, 6, "start=") != 0 || slash == std::string::npos ||
          !parse_hex(start.substr(6, slash - 6), e.start.key) ||
          !hashindex::parse_whole(start.substr(slash + 1), e.start.skip) ||
          sets.compare(0, 9, "settings=") != 0 ||
          !parse_hex(sets.substr(9), e.settings_hash) || (f >> rest))
        throw bad("line \"" + line + "\"");
      for (const shard_entry& o : m.shards)
        if (o.name == e.name) throw bad("shard " + e.name + " named twice");
      n += e.objects;
      m.shards.push_back(e);
      continue;
    }
    // Only the first "=" splits the line, so a value may contain more of them.
    size_t eq = line.find('=');
    std::string k = eq == std::string::npos ? line : line.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : line.substr(eq + 1);
    int which = -1;
    for (int i = 0; i < 7; i++)
      if (k == keys[i]) which = i;
    // Unknown keys, lines without "=" and repeated keys are all refused. The order of the keys is
    // free.
    if (which < 0 || eq == std::string::npos || seen[which])
      throw bad("line \"" + line + "\"");
    seen[which] = true;
    long w = 0;
    bool ok = true;
    switch (which) {
      case 0:
        m.type = v;
        ok = !v.empty();
        break;
      case 1:
        ok = hashindex::parse_whole(v, m.dims);
        break;
      case 2:
        ok = hashindex::parse_whole(v, m.objects);
        break;
      case 3:
        ok = hashindex::parse_whole(v, shards) && shards >= 1;
        break;
      case 4:
        // key_of() makes at most kMaxKeyBits bits, one per ball, so a larger number cannot
        // describe such keys.
        ok = hashindex::parse_whole(v, w) && w <= kMaxKeyBits;
        m.key_bits = (int)w;
        break;
      case 5:
        ok = parse_hex(v, m.design);
        break;
      case 6:
        m.design_files = v;
        // Empty is legal here: it says that the design was given to the build and not made by it.
        ok = v.empty() || plain_name(v);
        break;
    }
    if (!ok) throw bad("line \"" + line + "\"");
  }
  for (int i = 0; i < 7; i++)
    if (!seen[i]) throw bad(std::string("no ") + keys[i] + "= line");
  // As shards= must be at least 1, a manifest that passes has at least one shard.
  if ((long)m.shards.size() != shards)
    throw bad("shards=" + std::to_string(shards) + " but " +
              std::to_string(m.shards.size()) + " shard lines");
  if (n != m.objects)
    throw bad("objects=" + std::to_string(m.objects) + " but its shards hold " +
              std::to_string(n));
  return m;
}

manifest read_manifest(const std::string& index) {
  std::string path = manifest_path(index);
  // O_NOFOLLOW makes the open fail when the manifest's own name is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      throw failure(kExitData, index + ": no sharded index of that name (" +
                                   path + " is missing)");
    throw hashindex::unreadable(path);
  }
  struct stat st;
  // Looks at the open descriptor, not the path, so the file tested is the file read. The size
  // limit comes before the buffer is allocated.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxManifestBytes) {
    close(fd);
    throw failure(kExitData, path + ": not a sharded index's manifest");
  }
  std::string text((size_t)st.st_size, '\0');
  ssize_t got = read(fd, text.data(), text.size());
  // close() may overwrite errno, so it is saved first. A short read sets no errno, hence EIO for a
  // file that shrank after fstat().
  int err = errno;
  close(fd);
  if (got != (ssize_t)text.size()) {
    errno = got < 0 ? err : EIO;
    throw hashindex::unreadable(path);
  }
  return parse_manifest(text, path);
}

// The text is written under a temporary name and then linked to the final one, so no reader finds
// a half-written manifest under the real name.
void write_manifest(const std::string& index, const manifest& m) {
  std::string path = manifest_path(index), tmp = path + ".tmp";
  // Clears a temporary file that an interrupted run may have left; that there is none is no error.
  unlink(tmp.c_str());
  hashindex::write_new_file(tmp, manifest_text(m), 0644);
  // link() refuses a manifest that appeared meanwhile, where rename()
  // would replace it.
  if (link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    if (err == EEXIST)
      throw failure(kExitData, index +
                                   ": a sharded index of that name "
                                   "exists already");
    throw failure(kExitData, path + ": cannot be written (" +
                                 std::string(strerror(err)) + ")");
  }
  // Removes only the second name; the file lives on under the manifest's name.
  unlink(tmp.c_str());
  // The new name is an entry of the folder, so the folder has to be synced for the name to survive
  // a crash.
  std::string why = hashindex::sync_folder(index);
  if (!why.empty())
    throw failure(kExitData, path + ": cannot be forced to disk (" + why + ")");
}

// Reads the whole file into memory. An empty file is no failure: it gets the hash of zero bytes.
// When false is returned, hash is left untouched.
bool file_hash(const std::string& path, uint64_t& hash) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream all;
  all << f.rdbuf();
  if (f.bad()) return false;
  std::string s = all.str();
  hash = XXH3_64bits(s.data(), s.size());
  return true;
}

}  // namespace hashindex_mpi
