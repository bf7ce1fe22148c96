// journal: the objects inserted into and deleted from an index since its
// last full generation, and the overlay through which every query sees them.
//
// A change of a few objects appends them to INDEX.<gen>.jnl beside the
// generation instead of copying the whole data file into a new one; the
// journal's committed length is named by INDEX.conf (journal=BYTES), whose
// rename stays the only commit point. Bytes past that length are what an
// interrupted change left: readers never read them and the next change cuts
// them off before it appends. Bytes before it are never written again, so a
// reader that read the committed prefix keeps its view whatever writers do.
//
// The file: a header of 32 bytes (the magic "hashindex jnl 1\n", the
// generation as a 64-bit number and the XXH3-64 of those 24 bytes), then
// records: a kind byte ('I' inserted, 'D' deleted), the object's length as a
// 32-bit number, its bytes exactly as the structure stores them, and the
// XXH3-64 of kind, length and bytes seeded with the previous record's hash
// (the header's for the first). The chain refuses a record that is damaged,
// cut short, dropped or moved. Numbers are in native byte order, as in the
// checksum file.
//
// The overlay: the structure of the generation stays as it was written; the
// objects inserted since are kept in memory and searched by brute force, and
// a deleted object of the structure becomes a tombstone. Objects with equal
// bytes give equal answers in every output, so tombstones are counted per
// value: each cancels one stored copy. A delete record names the bytes of
// the object it removed; replayed, it removes an inserted object with those
// bytes when there is one, else it is a tombstone. Every query applies the
// overlay exactly: its answer is the one an index built of the current
// objects would give (up to the choice among objects tied at the k-th
// distance, which any index may make).
#ifndef JOURNAL_H
#define JOURNAL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "HDefs.h"

namespace hashindex {

struct open_index;

std::string jnl_path(const std::string& index, long generation);

struct journal_record {
  bool inserted;  // else deleted
  std::string bytes;
};

// A count that threads searching one overlay at once add to: atomic, and
// copied as its value (an overlay is copied when it is read or folded).
class shared_count {
 public:
  shared_count() = default;
  shared_count(const shared_count& o) : n_(o.n_.load()) {}
  shared_count& operator=(const shared_count& o) {
    n_.store(o.n_.load());
    return *this;
  }
  shared_count& operator++() {
    n_.fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  long long operator++(int) {
    return n_.fetch_add(1, std::memory_order_relaxed);
  }
  operator long long() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long long> n_{0};
};

// The changes of a generation as replayed from its journal's records.
// Queries only read it (and add to `distances`), so any number of threads
// may search through one overlay at once; apply() and append_journal()
// are a change's, on an overlay of its own.
class journal_overlay {
 public:
  // Replays one record (see above).
  void apply(const journal_record& r);

  // Objects inserted since the generation and still there, in the order of
  // their records.
  const std::vector<std::string>& inserted() const { return inserted_; }
  // Copies of the generation's objects deleted, per value.
  const std::map<std::string, long>& tombstones() const { return tombs_; }
  long deleted() const { return deleted_; }
  long records() const { return records_; }
  // The insert records replayed (each gave an id, whatever became of its
  // object), and the largest id trailer among them (kNoId-like -1 when
  // none; meaningful for an index with ids).
  long insert_records() const { return insert_records_; }
  int64_t largest_id() const { return largest_id_; }
  // The committed length of the file and the hash the next record chains to.
  uint64_t length = 0;
  uint64_t last_hash = 0;
  // Distances computed by the brute-force part of queries on this overlay,
  // for --stats.
  shared_count distances;

 private:
  std::vector<std::string> inserted_;
  std::map<std::string, long> tombs_;
  long deleted_ = 0;
  long records_ = 0;
  long insert_records_ = 0;
  int64_t largest_id_ = -1;
};

// Reads the committed `length` bytes of the journal at `path` of
// `generation` and replays them; a file cut short or a record that does not
// match its hash is refused with kExitData.
journal_overlay read_journal(const std::string& path, long generation,
                             uint64_t length);
// The end of the journal's record chain: the bytes of its header and of
// the records after it that match their hashes, up to the first that does
// not or is cut short, and how many records those are; 0 when there is no
// such file or its header is not that of `generation`'s journal.
uint64_t journal_chain_end(const std::string& path, long generation,
                           long& records);
// Appends `records` after the `ov.length` committed bytes (creating the file
// when ov.length is 0), forces them to disk and returns the overlay with
// them applied and its new length; the caller commits that length.
void append_journal(const std::string& path, long generation,
                    journal_overlay& ov,
                    const std::vector<journal_record>& records);

// The most records a journal holds: a change that would make it longer
// folds it into a full generation. About 1 % of the objects, at least
// kJournalFloor and at most kJournalCap; HASHINDEX_JOURNAL_MAX sets it (0:
// every change writes a full generation).
const long kJournalFloor = 256;
const long kJournalCap = 4096;
long journal_limit(open_index& ix);

// The number of distances the overlay computed, for --stats ("" without a
// journal).
std::string journal_stats(const open_index& ix);

}  // namespace hashindex

#endif  // JOURNAL_H
