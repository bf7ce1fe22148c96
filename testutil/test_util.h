// Helpers shared by the unit tests: a private temporary directory per test,
// whole-file reads and writes, the slot of a virtual operation, sweep figures.
#ifndef TEST_UTIL_H
#define TEST_UTIL_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mhtest {

// Slot number of a virtual operation, read from its member pointer: in this
// ABI such a pointer holds 1 + the byte offset of its slot.
template <class M>
long slot_of(M member) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof(member) == sizeof(raw), "unexpected member pointer");
  memcpy(&raw, &member, sizeof(raw));
  return (long)((raw.ptr - 1) / sizeof(void*));
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "mhtest.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A read-only stream over `bytes`, for the readers.
inline FILE* string_stream(const std::string& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// What `fn` writes to standard output (the joins' progress, say), read back
// whole; the output does not reach the terminal.
inline std::string stdout_of(const std::function<void()>& fn) {
  FILE* f = tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  fflush(stdout);
  int saved = dup(1);
  dup2(fileno(f), 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  long n = lseek(fileno(f), 0, SEEK_END);
  std::string s(n > 0 ? (size_t)n : 0, '\0');
  ssize_t got = pread(fileno(f), s.data(), s.size(), 0);
  fclose(f);
  s.resize(got > 0 ? (size_t)got : 0);
  return s;
}

// What `print` writes to a stream, read back whole.
inline std::string printed(const std::function<void(FILE*)>& print) {
  FILE* f = tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  print(f);
  long n = ftell(f);
  rewind(f);
  std::string s(n > 0 ? (size_t)n : 0, '\0');
  size_t got = fread(s.data(), 1, s.size(), f);
  fclose(f);
  s.resize(got);
  return s;
}

// One line of figures from a sweep (fault points tried, offsets cut, ...),
// printed beside gtest's own lines so that a run shows how much was covered.
inline void report_figures(const std::string& what) {
  std::printf("[  figures ] %s\n", what.c_str());
  std::fflush(stdout);
}

}  // namespace mhtest

#endif  // TEST_UTIL_H
