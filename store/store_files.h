// store_files: the index's own files, written so that a crash or a planted
// file cannot hurt them (created new, written whole, forced to disk) and
// read back for the checks; every system call goes through store_io.
//
// The checksum file of a generation: a text header of key=value lines
// (after the magic line "hashindex page checksums", ended by an empty line),
// one 32-bit checksum per page of the data file in native byte order, and a
// 32-bit XXH3 hash of everything before it.
#ifndef STORE_FILES_H
#define STORE_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hashindex {

struct failure;

// A whole number in decimal digits, without sign, blanks or exponent.
bool parse_whole(const std::string& text, long& v);

// The refusal of a file that a command must create new but finds there.
failure planted_file(const std::string& path);

// The folder of an index and the prefix of its files' names in it.
void split_name(const std::string& index, std::string& dir, std::string& base);

// Creates `path` new: never through a symbolic link or over a file that is
// there (whatever it is, this command did not write it). A failure
// (kExitData) says which.
int create_new(const std::string& path, mode_t mode);
void write_all(int fd, const char* data, size_t len, const std::string& path);
// fsync, then close; a failure of either is a failure of the command.
void sync_and_close(int fd, const std::string& path);
// Creates `path` new (create_new), writes `text` whole and forces it to
// disk; on a failure after the creation the file is removed again.
void write_new_file(const std::string& path, const std::string& text,
                    mode_t mode);
// Forces the folder of `index` to disk, as a rename needs to be durable; the
// system's reason when that fails, else empty.
std::string sync_folder(const std::string& index);
// Removes `path` when it is a regular file (says so on standard error and
// returns false when something else is there); a missing file is fine.
bool remove_own_file(const std::string& path);
// Copies `from` to the new file `to` with `from`'s permissions; forcing it
// to disk is the caller's. With `page_sums`, also the checksum of every
// page of `page_size` bytes as it passes (gist_file::page_checksum; a last
// page cut short is hashed as it is), so that a copied data file need not
// be read again to be checked.
void copy_new(const std::string& from, const std::string& to,
              uint64_t page_size = 0,
              std::vector<uint32_t>* page_sums = nullptr);
// "SIZE HASH" (XXH3-64 in hex) of a whole file; false when it cannot be read.
bool fingerprint(const std::string& path, std::string& out);

struct checksum_file {
  std::map<std::string, std::string> fields;
  std::vector<uint32_t> sums;
};
// Writes the file new with the header lines `fields` (in order), `sums` and
// the trailing hash, forced to disk.
void write_checksum_file(
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::vector<uint32_t>& sums);
// Reads it back, refusing (kExitData) a file longer than `max_pages`
// checksums need, one whose hash or page count does not match, or not one.
checksum_file read_checksum_file(const std::string& path, size_t max_pages);

}  // namespace hashindex

#endif  // STORE_FILES_H
