// The commands of hashindex over the index library's public operations.
#include "hashindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HHashSeq.h"
#include "HObject.h"
#include "HQObject.h"
#include "HSplit.h"
#include "autodesign.h"
#include "data_types.h"
#include "design_files.h"
#include "design_report.h"
#include "design_rules.h"
#include "fixed_text.h"
#include "index_search.h"
#include "index_store.h"
#include "journal.h"
#include "object_ids.h"
#include "object_reader.h"
#include "object_source.h"
#include "parallel.h"
#include "progress_bar.h"
#include "quiet_stdout.h"
#include "store_files.h"
#include "user.h"

namespace hashindex {
namespace {

const long kMaxFunctionsPerLevel = kMaxBallPartitionsPerLevel;

// QUERY_NUMBER<TAB>DISTANCE<TAB>, the distance as "%f" writes it.
void print_answer_head(FILE* out, long query, T_DISTANCE dist) {
  // A 64-bit number with its sign and tab takes at most 21 bytes, so the 32 reserved for it also
  // leave room for the tab that follows the distance, as long as write_fixed6 keeps to
  // kFixedTextMax.
  char buf[32 + kFixedTextMax];
  int n = snprintf(buf, 32, "%ld\t", query);
  size_t len = (size_t)n + write_fixed6(dist, buf + n);
  buf[len++] = '\t';
  fwrite(buf, 1, len, out);
}

void print_object(FILE* out, const hash_metric& m, const void* data, long len) {
  ::print_object(m, data, len, out, ' ', nullptr, 0, 0, nullptr);
}

}  // namespace

void print_answers(FILE* out, const hash_metric& m, long query,
                   std::vector<answer>& answers, bool ids, bool show_ids) {
  order_answers(answers, ids);
  for (const answer& a : answers) {
    print_answer_head(out, query, a.dist);
    if (show_ids)
      fprintf(out, "%lld\t",
              (long long)id_of(a.bytes.data(), (long)a.bytes.size()));
    print_object(out, m, a.bytes.data(), (long)a.bytes.size());
    fputc('\n', out);
  }
}

void print_pair(FILE* out, const hash_metric& m, const void* d1, long l1,
                const void* d2, long l2, bool show_ids, bool distances) {
  if (show_ids)
    fprintf(out, "%lld\t%lld\t", (long long)id_of(d1, l1),
            (long long)id_of(d2, l2));
  print_object(out, m, d1, l1);
  fputc('\t', out);
  print_object(out, m, d2, l2);
  if (distances) {
    char buf[1 + kFixedTextMax];
    buf[0] = '\t';
    size_t n = 1 + write_fixed6(m(d1, l1, d2, l2), buf + 1);
    fwrite(buf, 1, n, out);
  }
  fputc('\n', out);
}

namespace {

int change(const std::string& index, const std::string& file, bool stats,
           const std::string& format, bool inserting) {
  // The type and dimensions of the objects come from the settings; the
  // change reads them again under the writer lock.
  settings conf = read_settings(index);
  const data_type& type = builtin_type(conf);
  auto objects =
      open_objects(file, format, type, conf.dims, object_role::objects);
  change_request c;
  c.type = conf.type;
  c.dims = conf.dims;
  c.inserting = inserting;
  c.stats = stats;
  c.name = file;
  c.label = inserting ? "inserting" : "deleting";
  change_outcome res = change_objects(index, *objects, c);
  if (!inserting && res.missing > 0)
    fprintf(stderr, "%ld objects deleted, %ld not found in %s\n", res.done,
            res.missing, index.c_str());
  return kExitOk;
}

}  // namespace

int insert(const std::string& index, const std::string& file, bool stats,
           const std::string& format) {
  return change(index, file, stats, format, true);
}

int remove_objects(const std::string& index, const std::string& file,
                   bool stats, const std::string& format) {
  return change(index, file, stats, format, false);
}

namespace {

// The search report, then its summary: a scan computes n distances and
// reads every data page for each query.
void print_search_summary(open_index& ix, long queries) {
  hash_hash_abs* s = ix.structure.get();
  s->print_search_stats(stderr, nullptr);
  fflush(stderr);
  fputs(journal_stats(ix).c_str(), stderr);
  scan_work scan = scan_of(ix);
  hash_hash_abs::work_figures w = s->get_search_figures();
  print_scan_summary(w.distances + journal_distances(ix),
                     scan.objects * queries, w.pages_read,
                     scan.pages * queries);
}

}  // namespace

namespace {

// The queries are read, searched and printed a chunk at a time: a chunk is
// searched on the threads, each query into its own answers, and printed in
// the input's order, so that the output is that of one thread whatever
// their number, and the memory held is a chunk's.
const size_t kQueryChunk = 4096;

// Runs `search` (query bytes, query number, answers) on every query of `q`
// and prints the answers. A query that fails fails the command after the
// answers of every query before it are printed, as on one thread (the
// queries after it in its chunk may have been searched, never printed); so
// does a query the reader refuses.
template <typename Search>
void search_all(open_index& ix, object_source& q, unsigned threads, bool ids,
                FILE* out, const Search& search) {
  const hash_metric& m = ix.metric->stored();
  std::vector<std::string> chunk;
  std::vector<std::vector<answer>> found;
  std::vector<std::exception_ptr> failed;
  long first = 0;  // the number of the chunk's first query
  for (;;) {
    chunk.clear();
    std::exception_ptr unread;
    try {
      while (chunk.size() < kQueryChunk && q.next())
        chunk.push_back(query_bytes(ix.conf, q.data(), q.len()));
    } catch (...) {
      unread = std::current_exception();
    }
    size_t n = chunk.size();
    found.assign(n, {});
    failed.assign(n, nullptr);
    parallel_for(n, threads, [&](size_t i) {
      try {
        search(chunk[i], first + (long)i, found[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    });
    for (size_t i = 0; i < n; i++) {
      if (failed[i]) std::rethrow_exception(failed[i]);
      print_answers(out, m, first + (long)i, found[i], ix.conf.ids, ids);
    }
    if (unread) std::rethrow_exception(unread);
    if (n < kQueryChunk) return;
    first += (long)n;
  }
}

}  // namespace

int range(const range_options& o, FILE* out) {
  if (!(o.radius >= 0))
    throw failure(kExitUsage,
                  "--radius must be 0 or more, found " + text_of(o.radius));
  std::unique_ptr<open_index> ix = open_existing(o.index);
  require_ids(*ix, o.index, o.ids);
  const data_type& type = builtin_type(ix->conf);
  hash_hash_abs* s = ix->structure.get();
  s->reset_search_stats();
  auto queries = open_objects(o.queries, o.format, type, ix->conf.dims,
                              object_role::queries);
  object_source& q = *queries;
  range_method m = o.method == "exact"    ? range_method::exact
                   : o.method == "simple" ? range_method::simple
                                          : range_method::sequential;
  search_all(
      *ix, q, o.threads, o.ids, out,
      [&](const std::string& query, long number, std::vector<answer>& found) {
        rc_t rc = range_search(*ix, query.data(), (long)query.size(), o.radius,
                               m, found);
        require_sound(o.index, *ix, rc, "query " + std::to_string(number));
      });
  if (o.stats) print_search_summary(*ix, q.count());
  return kExitOk;
}

int knn(const knn_options& o, FILE* out) {
  if (o.k < 1)
    throw failure(kExitUsage,
                  "-k must be 1 or more, found " + std::to_string(o.k));
  std::unique_ptr<open_index> ix = open_existing(o.index);
  require_ids(*ix, o.index, o.ids);
  const data_type& type = builtin_type(ix->conf);
  hash_hash_abs* s = ix->structure.get();
  s->reset_search_stats();
  auto queries = open_objects(o.queries, o.format, type, ix->conf.dims,
                              object_role::queries);
  object_source& q = *queries;
  // The multilevel structure searches nearest first: the same answer
  // distances for fewer distances computed.
  search_all(
      *ix, q, o.threads, o.ids, out,
      [&](const std::string& query, long number, std::vector<answer>& found) {
        rc_t rc = knn_search(*ix, query.data(), (long)query.size(), o.k, found);
        require_sound(o.index, *ix, rc, "query " + std::to_string(number));
      });
  if (o.stats) print_search_summary(*ix, q.count());
  return kExitOk;
}

namespace {

// The library's joins print a percentage of their own on standard output;
// while one runs, that goes nowhere, so that it never mixes with the pairs
// (the command shows its own bar on a terminal).
class progress_aside {
 public:
  // A stream on what standard output was before, for what must reach it
  // while the join runs: `out` itself unless that is standard output. The
  // caller closes a stream other than `out` (close_pairs).
  FILE* pairs_stream(FILE* out) {
    if (out != stdout) return out;
    int fd = quiet_.saved_fd() >= 0 ? dup(quiet_.saved_fd()) : -1;
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) close(fd);
      throw failure(kExitData, std::string("cannot write the output (") +
                                   strerror(errno) + ")");
    }
    return f;
  }
  static void close_pairs(FILE* f, FILE* out) {
    if (f == out) return;
    bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad)
      throw failure(kExitData, std::string("cannot write the output (") +
                                   strerror(errno) + ")");
  }

 private:
  quiet_stdout quiet_;
};

}  // namespace

int join(const join_options& o, FILE* out) {
  if (!(o.mu >= 0))
    throw failure(kExitUsage, "--mu must be 0 or more, found " + text_of(o.mu));
  std::unique_ptr<open_index> ix = open_existing(o.index);
  // Both indexes are checked before the join starts (it must refuse before
  // printing a pair).
  std::unique_ptr<open_index> other;
  if (!o.with.empty()) {
    check_join(o, *ix, nullptr);
    if (o.method != "window")
      throw failure(kExitUsage,
                    "--with joins two indexes by the window "
                    "method only");
    other = open_existing(o.with);
  }
  check_join(o, *ix, other.get());
  hash_hash* h = static_cast<hash_hash*>(ix->structure.get());
  // Pairs are printed as the join finds them, not collected first, so that
  // the join's memory does not grow with its answer; they come in the order
  // found.
  FILE* to = out;
  progress_bar bar(other ? "joining (objects of " + o.index + ")" : "joining",
                   "objects", 0);
  bool pairs_on_terminal = false;
  // Pairs for the same terminal go on a line of their own, the bar painted
  // again after them.
  auto show_pair = [&](const void* d1, long l1, const void* d2, long l2) {
    if (pairs_on_terminal) bar.clear();
    print_pair(to, ix->metric->stored(), d1, l1, d2, l2, o.ids, o.distances);
  };
  if (bar.on())
    h->join_progress = [&](long long done, long long total) {
      bar.set_total(total);
      bar.update(done);
    };
  rc_t rc;
  {
    progress_aside aside;
    to = aside.pairs_stream(out);
    pairs_on_terminal = bar.on() && progress_bar::is_terminal(to);
    bar.flush_before_paint(to);
    if (other)
      rc = two_index_join(*ix, *other, o.mu, show_pair);
    else
      rc = self_join(*ix, o.mu, o.method == "window", show_pair);
    h->join_progress = nullptr;
    bar.flush_before_paint(nullptr);
    bar.finish();
    progress_aside::close_pairs(to, out);
  }
  if (other) require_sound(o.with, *other, 0, "the join");
  require_sound(o.index, *ix, rc, "the join");
  if (o.stats) {
    if (o.method == "window")
      h->print_simjoin_stats(stderr, nullptr, 0);
    else
      h->print_simjoin_range_stats(stderr, nullptr);
    fflush(stderr);
    fputs(journal_stats(*ix).c_str(), stderr);
    if (other) fputs(journal_stats(*other).c_str(), stderr);
    // A scan compares every pair once: n(n-1)/2 in a self-join, n1*n2
    // between two indexes, reading each data file once.
    scan_work a = scan_of(*ix);
    long long pairs = a.objects * (a.objects - 1) / 2, pages = a.pages;
    if (other) {
      scan_work b = scan_of(*other);
      pairs = a.objects * b.objects;
      pages += b.pages;
    }
    long long all, window, pivot, anchor, read;
    long windows;
    h->get_simjoin_stats(all, window, pivot, anchor, read, windows);
    long long computed =
        (o.method == "window" ? anchor : h->get_search_figures().distances) +
        journal_distances(*ix) + (other ? journal_distances(*other) : 0);
    print_scan_summary(computed, pairs, read, pages);
  }
  return kExitOk;
}

// ---------------------------------------------------------------- info

namespace {

// The brief report: the shape of the index, its objects and the files it
// takes on disk.
void print_brief(const std::string& index, open_index& ix, FILE* out) {
  scan_work scan = scan_of(ix);
  if (ix.conf.sequential) {
    fprintf(out, "objects: %lld on %lld pages\n", scan.objects, scan.pages);
  } else {
    hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
    long buckets = 1;
    long long stored = 0;
    auto stored_in = [](hash_bucket* b) {
      return b != nullptr ? (long long)b->get_number_of_objects(-1) : 0LL;
    };
    for (long l = 0; l < h->get_levels_count(); l++)
      for (unsigned j = 0; j < h->get_buckets_count(l); j++) {
        buckets++;
        stored += stored_in(h->get_bucket(l, (long)j));
      }
    long long excluded = stored_in(h->get_excl_bucket());
    stored += excluded;
    fprintf(out, "levels: %ld and the exclusion bucket; buckets: %ld\n",
            h->get_levels_count(), buckets);
    fprintf(out, "objects: %lld on %lld pages\n", scan.objects, scan.pages);
    fprintf(out,
            "copies: %lld (objects stored more than once, for joins; %lld "
            "stored in all)\n",
            stored - scan.objects, stored);
    fprintf(out, "exclusion bucket: %lld stored (%.2f%% of the objects)\n",
            excluded, share(excluded, scan.objects));
  }
  std::vector<std::string> files = {conf_path(index),
                                    db_path(index, ix.generation)};
  if (!ix.conf.sequential) files.push_back(idx_path(index, ix.generation));
  files.push_back(sum_path(index, ix.generation));
  if (ix.journal != nullptr) files.push_back(jnl_path(index, ix.generation));
  if (!ix.conf.sequential) {
    files.push_back(design_ref_path(index));
    files.push_back(design_cfg_path(index));
    files.push_back(design_settings_path(index));
  }
  fprintf(out, "files:\n");
  long long total = 0;
  for (const std::string& f : files) {
    struct stat st;
    if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += (long long)st.st_size;
    fprintf(out, "  %12lld bytes  %s\n", (long long)st.st_size, f.c_str());
  }
  fprintf(out, "  %12lld bytes  in all\n", total);
}

}  // namespace

int info(const std::string& index, bool deep, FILE* out,
         const std::string& plot, bool blocks) {
  std::unique_ptr<open_index> ix = open_existing(index);
  fprintf(out, "%s: %s structure of %s objects", index.c_str(),
          ix->conf.sequential ? "sequential" : "multilevel",
          ix->conf.type.c_str());
  if (ix->conf.dims > 0) fprintf(out, " (%ld components)", ix->conf.dims);
  fprintf(out, ", generation %ld\n", ix->conf.generation);
  // The listing of every block (with --deep, also the split functions and
  // reference objects) on request; a line per block is too long to read
  // for any index of size.
  if (blocks || deep)
    ix->structure->print_details(out, nullptr, deep ? 1 : 0);
  else
    print_brief(index, *ix, out);
  if (ix->journal != nullptr) {
    const journal_overlay& j = *ix->journal;
    long inserted = (long)j.inserted().size();
    fprintf(out,
            "\nJournal %s: %ld records, %ld objects inserted and %ld deleted "
            "since the structure was written\n",
            jnl_path(index, ix->generation).c_str(), j.records(), inserted,
            j.deleted());
    fprintf(out, "Total number of objects with the journal: %ld\n",
            structure_objects(*ix) + inserted - j.deleted());
  }
  // The design report, when the index's design files are beside it (every
  // build of this program writes them).
  bool designed = !ix->conf.sequential &&
                  access(design_settings_path(index).c_str(), F_OK) == 0;
  if (designed) {
    stored_design sd = read_design(index);
    fprintf(out, "\n");
    autodesign::print_design_report(sd.design, sd.report, out);
    if (!plot.empty()) {
      std::string error;
      if (!autodesign::write_design_svg(sd.design, sd.report, plot, &error))
        throw failure(kExitData, error);
    }
  } else if (!plot.empty()) {
    throw failure(kExitData, index + ": has no design file (" +
                                 design_settings_path(index) + ") to draw");
  }
  return kExitOk;
}

}  // namespace hashindex

// ---------------------------------------------------------------- check

namespace hashindex {

int check(const std::string& index, FILE* out) {
  // Opening checks the settings against the files, the checksum file and the
  // index file; what it refuses ends the check with its message.
  std::unique_ptr<open_index> ix = open_existing(index);
  hash_file* db = ix->structure->get_db();
  std::string db_name = db_path(index, ix->generation);
  std::vector<std::string> problems;
  shpid_t pages = db->size();
  // Every page from disk: its checksum, then its records.
  for (shpid_t p = 1; p < pages; p++) {
    db->clear_faults();
    gist_file::page_descr* pg = db->pinPage(p);
    if (pg == nullptr) {
      problems.push_back(
          db_name + ": " +
          (db->first_fault().kind != gist_file::fault_report::none
               ? gist_file::describe(db->first_fault())
               : "page " + std::to_string(p) + " cannot be read (" +
                     io_reason(*ix) + ")"));
      continue;
    }
    if (db->check_page(pg) != 0)
      problems.push_back(db_name + ": page " + std::to_string(p) +
                         ": its records do not fit the page (damaged)");
    db->unpinPage(pg);
  }
  db->clear_faults();
  if (db->verify_free_stack() != 0)
    problems.push_back(db_name +
                       ": the list of free pages is damaged (a page linked "
                       "twice or outside the file) or cannot be read");
  if (!ix->conf.sequential) {
    // Every block of the index file names a page of its own inside the data
    // file, holding as many objects as the block's headers say.
    hash_hash* h = static_cast<hash_hash*>(ix->structure.get());
    std::string idx_name = idx_path(index, ix->generation);
    std::vector<bool> used(pages, false);
    auto check_bucket = [&](hash_bucket* b, const std::string& where) {
      long n = 0;
      for (auto* node = b->first_block(); node != nullptr;
           node = node->m_next, n++) {
        hash_block& blk = node->m_entry;
        shpid_t p = blk.get_fyzPageID();
        std::string at = idx_name + ": block " + std::to_string(n) + " of " +
                         where + " names page " + std::to_string(p);
        if (p == 0 || p >= pages) {
          problems.push_back(at + ", outside the data file's " +
                             std::to_string(pages) + " pages");
          continue;
        }
        if (used[p]) {
          problems.push_back(at + ", which another block names too");
          continue;
        }
        used[p] = true;
        long headers = blk.get_number_of_objects();
        gist_file::page_descr* pg = db->pinPage(p);
        if (pg == nullptr) continue;  // reported with the pages above
        long stored = db->get_count_of_objects(pg);
        db->unpinPage(pg);
        if (stored >= 0 && stored != headers)
          problems.push_back(at + ", which holds " + std::to_string(stored) +
                             " objects where the block records " +
                             std::to_string(headers));
      }
    };
    for (long l = 0; l < h->get_levels_count(); l++)
      for (unsigned j = 0; j < h->get_buckets_count(l); j++) {
        hash_bucket* b = h->get_bucket(l, (long)j);
        if (b != nullptr)
          check_bucket(b, "level " + std::to_string(l + 1) + " bucket " +
                              std::to_string(j));
      }
    check_bucket(h->get_excl_bucket(), "the exclusion bucket");
    // Every copy where the placement of its bytes puts it: a copy for joins
    // left without its primary, or a primary without its copies, makes the
    // searches and the sequential scan disagree.
    auto bucket_name = [&](long l, unsigned long j) {
      return l >= h->get_levels_count() ? std::string("the exclusion bucket")
                                        : "level " + std::to_string(l + 1) +
                                              " bucket " + std::to_string(j);
    };
    for (const hash_hash::placement_fault& f : h->verify_placement()) {
      std::string what =
          ix->conf.ids
              ? "object id " +
                    std::to_string(id_of(f.bytes.data(), (long)f.bytes.size()))
              : "object";
      std::string at = bucket_name(f.level, f.bucket);
      std::string n =
          f.count == 1 ? "a copy" : std::to_string(f.count) + " copies";
      switch (f.kind) {
        case hash_hash::placement_fault::orphan_copy:
          problems.push_back(idx_name + ": " + at + " holds " + n +
                             " for joins of " + what +
                             " whose primary copy is missing");
          break;
        case hash_hash::placement_fault::missing_copy:
          problems.push_back(idx_name + ": " + what + " lacks " + n +
                             " for joins that its levels put in " + at);
          break;
        case hash_hash::placement_fault::stray_copy:
          problems.push_back(idx_name + ": " + at + " holds " + n +
                             " for joins of " + what +
                             " where its levels put none");
          break;
        case hash_hash::placement_fault::misplaced_primary:
          problems.push_back(idx_name + ": " + at + " holds " + what +
                             " where its levels do not put it");
          break;
      }
    }
  }
  db->clear_faults();
  if (ix->conf.ids) {
    // Opening checked next_id against the journal and the generation's
    // count; only a reading of every object finds the largest id stored.
    rc_t rc = heOK;
    int64_t largest = largest_stored_id(*ix, rc);
    if (rc == heOK && largest >= ix->conf.next_id)
      problems.push_back(conf_path(index) + ": says next_id=" +
                         std::to_string(ix->conf.next_id) + ", but " + db_name +
                         " holds an object with id " + std::to_string(largest) +
                         ": ids would be given twice");
    db->clear_faults();
  }
  if (ix->journal != nullptr) {
    // Opening checked every record against its hash; what is left is that
    // each delete cancels an object the structure holds.
    std::string jnl = jnl_path(index, ix->generation);
    for (const auto& t : ix->journal->tombstones()) {
      rc_t rc = heOK;
      long held = stored_copies(*ix, t.first, rc);
      if (rc != heOK) continue;  // the page is reported above
      if (held < t.second)
        problems.push_back(jnl + ": deletes " + std::to_string(t.second) +
                           " copies of an object the structure holds " +
                           std::to_string(held) + " of");
    }
    db->clear_faults();
  }
  if (problems.empty()) {
    fprintf(out, "ok\n");
    return kExitOk;
  }
  for (const std::string& p : problems)
    fprintf(out, "damaged: %s\n", p.c_str());
  throw failure(kExitData,
                index + ": damaged (" + std::to_string(problems.size()) +
                    (problems.size() == 1 ? " problem" : " problems") +
                    " found)");
}

}  // namespace hashindex
