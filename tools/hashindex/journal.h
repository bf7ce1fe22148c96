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

// The changes of a generation as replayed from its journal's records.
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
  long long distances = 0;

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

// ---------------------------------------------------------------- queries
//
// Each takes an open index (its structure and, when it has one, its
// journal) and returns the structure's failure code when its part of the
// work failed (48: a page that could not be read); the command then refuses
// the answer. They use the data type and the distance installed for the
// index (install_type).

struct answer {
  T_DISTANCE dist;
  std::string bytes;
};

// Sorts answers into the order they are given out in: nearest first; at one
// distance in the order of the objects' bytes (as unsigned bytes, a prefix
// first), so that the order does not depend on how a search found them,
// and equal objects of an index with ids (`ids`) in the order of their ids.
void order_answers(std::vector<answer>& all, bool ids);

enum class range_method { exact, simple, sequential };

// The objects within `radius` of the query, in no particular order.
// `sequential` also reports the copies the structure keeps for joins, as
// many of each object as the structure holds of it (objects inserted since
// the generation have none yet).
rc_t range_search(open_index& ix, const void* query, long len,
                  T_DISTANCE radius, range_method method,
                  std::vector<answer>& out);
// The k nearest objects, nearest first; of objects tied at one distance
// the one found first (the structure's before the journal's). With a
// `bound`, the k nearest of those within it (a search of one part of the
// data that knows k answers that near in another part).
rc_t knn_search(open_index& ix, const void* query, long len, long k,
                std::vector<answer>& out, T_DISTANCE bound = MAXIMUM_DISTANCE);

typedef std::function<void(const void* data1, long len1, const void* data2,
                           long len2)>
    pair_sink;
// Every pair of objects within `mu`, each once, handed to `sink` as found:
// by the window method or one range query per object. The structure's own
// join must be able to run (a multilevel structure; the window method's
// conditions on mu are the caller's to check).
rc_t self_join(open_index& ix, T_DISTANCE mu, bool window, pair_sink sink);
// Every pair (an object of a, an object of b) within `mu`, a's first; the
// two structures share their design.
rc_t two_index_join(open_index& a, open_index& b, T_DISTANCE mu,
                    pair_sink sink);

// For a delete by value: the bytes of the object it removes, of those at
// distance 0 from the given one that the index holds now (the structure's
// not cancelled and the inserted ones): the one with the largest id, the
// most recently inserted; in an index without ids, the one whose bytes come
// last in the order of answers (order_answers). False when there is none.
// Every path of a change takes this one, so that what a delete removes
// does not depend on whether it is journaled or folded.
bool find_for_delete(open_index& ix, const void* obj, long len,
                     std::string& bytes, rc_t& rc);

// How many copies of `bytes` the structure holds (an exact search at
// distance 0).
long stored_copies(open_index& ix, const std::string& bytes, rc_t& rc);
// The objects the structure holds, each once (its duplicates for joins not
// counted).
long structure_objects(open_index& ix);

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
