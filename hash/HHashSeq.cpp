// The sequential structure: appends objects page after page and answers
// every query and deletion by scanning all data pages in order.
#include "HHashSeq.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HFile.h"
#include "HGlobal.h"
#include "HObject.h"
#include "HQObject.h"
#include "HReport.h"

// Keeps objects in the data pages of one hash_file, where page 0 is the header and objects start
// on page 1. Insertion looks only at the last page, while deletion and search walk the pages from
// 1 upwards, pinning one at a time and unpinning it before the next. The search entry points all
// end in search_range, which gathers its figures locally and adds them at the end. Page I/O is
// measured as the difference between the file's counters before and after an operation. The
// reports combine these running totals with page and object counts taken afresh from the file.
hash_seq::hash_seq(const char* db_filename, unsigned long pg_size)
    : hash_seq(hash_file::open_or_create(db_filename, pg_size)) {}

hash_seq::hash_seq(hash_file* open_db) : db(open_db) {
  // Apart from searches, the counters have no initializer in the class, so these resets give them
  // their first values.
  reset_search_stats();
  reset_simjoin_stats();
  reset_insdel_stats();
}

// The structure owns db however it was constructed, so a caller that passed in an open file must
// not delete it as well.
hash_seq::~hash_seq() {
  db->close();
  delete db;
  simjoin_wnd_len.RemoveAll();
}

hash_file* hash_seq::get_db() { return db; }

// size() includes the header page, so a fresh file of size 1 has 0 data pages.
long hash_seq::data_pages() { return (long)db->size() - 1; }

rc_t hash_seq::insert_object(hash_object* obj) {
  hash_op o(own_, this, db, 1, false);
  const hash_counters& n = *o.ctx.file;
  unsigned long long read0 = n.pages_read, written0 = n.pages_written;
  shpid_t last = db->size() - 1;
  rc_t rc;
  // The test for page 0 comes first so that an object never lands on the header page. An exact fit
  // stays: with 36 bytes free, a 36-byte object is appended and a 44-byte one opens a new page.
  // Room freed on earlier pages is not looked for.
  if (last == 0 || db->get_free_space(last) < obj->get_data_len()) {
    acc_blocks_insdel++;
    long free_space;
    gist_file::page_descr* pg = db->allocPage(&free_space);
    if (pg == nullptr) {
      rc = heFILEERROR;
    } else {
      // Normally the page after the last one; should the file hand out a
      // recycled page instead, the object still goes where the page is.
      shpid_t page = pg->pageNo;
      db->setDirty(pg, true);
      // append_object takes a page number rather than the descriptor, so the pin from allocPage is
      // given back first.
      db->unpinPage(pg);
      rc = db->append_object(page, obj, &free_space);
    }
  } else {
    long free_space;
    rc = db->append_object(last, obj, &free_space);
  }
  read_blocks_insdel += (long long)(n.pages_read - read0);
  written_blocks_insdel += (long long)(n.pages_written - written0);
  return rc;
}

rc_t hash_seq::delete_object(hash_object* obj) {
  hash_op o(own_, this, db, 1, false);
  const hash_counters& n = *o.ctx.file;
  unsigned long long read0 = n.pages_read, written0 = n.pages_written;
  // This means no data pages, not no objects: once every object has been deleted the emptied pages
  // remain, and the result is heNOTFOUND instead.
  if (db->size() <= 1) return heBLOCKEMPTY;
  rc_t rc = heNOTFOUND;
  // An object with obj's bytes is the one meant; only when none is stored
  // does the first one at distance 0 go.
  shpid_t zero_page = 0;
  long zero_slot = -1;
  shpid_t page = 0;
  long at = -1;
  for (shpid_t p = 1; p < db->size() && at < 0; p++) {
    acc_blocks_insdel++;
    gist_file::page_descr* pg = db->pinPage(p);
    long count = pg == nullptr ? -1 : db->get_count_of_objects(pg);
    if (count < 0) {
      // An unreadable page could hold the object: no "not found" on a guess.
      if (pg != nullptr) db->unpinPage(pg);
      rc = heFILEERROR;
      break;
    }
    for (long slot = 0; slot < count; slot++) {
      P_VOID data;
      long len;
      // The break leaves only the slot loop, so the page is still unpinned below before the check
      // on rc ends the page loop.
      if (db->get_object(pg, (int)slot, data, len) != 0) {
        rc = heFILEERROR;
        break;
      }
      distance_computations_insdel++;
      T_DISTANCE d = o.ctx.uncounted(data, len, obj->get_data(),
                                     obj->get_data_len(), UNUSED_DISTANCE);
      if (d != 0) continue;
      // A byte-equal object ends the scan at once, while a mere distance of 0 lets it go on. If
      // page 1 holds a different object at distance 0 and page 3 an identical one, the one on page
      // 3 is deleted.
      if (len == obj->get_data_len() &&
          memcmp(data, obj->get_data(), (size_t)len) == 0) {
        page = p;
        at = slot;
        break;
      }
      if (zero_slot < 0) {
        zero_page = p;
        zero_slot = slot;
      }
    }
    db->unpinPage(pg);
    if (rc == heFILEERROR) break;
  }
  // After a read error nothing is deleted, even if a candidate at distance 0 was already noted,
  // because an identical object might be on the page that failed.
  if (rc != heFILEERROR) {
    if (at < 0) {
      page = zero_page;
      at = zero_slot;
    }
    // With neither kind of match, at is still -1 and rc keeps heNOTFOUND.
    if (at >= 0) {
      long free_space;
      rc = db->delete_object(page, (int)at, &free_space);
    }
  }
  read_blocks_insdel += (long long)(n.pages_read - read0);
  written_blocks_insdel += (long long)(n.pages_written - written0);
  return rc;
}

rc_t hash_seq::search(hash_range_query_object* qobj, int reset_stats) {
  return search_range(qobj, reset_stats, 0xFFFFFFFF, -1);
}

rc_t hash_seq::search_range_simple(hash_range_query_object* qobj,
                                   int reset_stats) {
  return search_range(qobj, reset_stats, 0xFFFFFFFF, -1);
}

rc_t hash_seq::search_range_sequential(hash_range_query_object* qobj,
                                       int reset_stats) {
  return search_range(qobj, reset_stats, 0xFFFFFFFF, -1);
}

// The k-NN query goes through the same scan as a range query; its changing radius, read again for
// each page, is what narrows the search.
rc_t hash_seq::search_nn(hash_nn_query_object* qobj, int reset_stats) {
  return search_range(qobj, reset_stats, 0xFFFFFFFF, -1);
}

rc_t hash_seq::search_range(hash_range_query_object* qobj, int reset_stats,
                            shpid_t, long) {
  hash_op o(own_, this, db, 1, false);
  const hash_counters& n = *o.ctx.file;
  unsigned long long read0 = n.pages_read;
  // The figures are the search's own until it ends, then added at once
  // (under the lock while the structure owns its state), so that searches
  // on several threads never write them meanwhile.
  long long pages = 0, dists = 0;
  auto add_figures = [&]() {
    std::unique_lock<std::mutex> hold(own_.mx, std::defer_lock);
    if (own_.on) hold.lock();
    // The reset precedes the additions, so the totals then hold just this search. Two scans of 19
    // objects without a reset give 38 distances; a third with one gives 19.
    if (reset_stats) reset_search_stats();
    searches++;
    acc_blocks_search += pages;
    distance_computations_search += dists;
    read_blocks_search += (long long)(n.pages_read - read0);
  };
  if (db->size() <= 1) {
    // A search over no data pages still counts as a search and still honours reset_stats.
    add_figures();
    return heBLOCKEMPTY;
  }
  rc_t rc = heOK;
  hash_object work(nullptr, 0, get_ref_objs_count());
  for (shpid_t p = 1; p < db->size() && rc == heOK; p++) {
    // The radius is fixed for the whole page. If it is 10 here and the first answer shrinks it to
    // 4, an object at distance 7 on this page is still passed to add_to_answer, which must cope
    // with it.
    T_DISTANCE r = qobj->get_radius();
    pages++;
    gist_file::page_descr* pg = o.ctx.pin(db, p);
    long count = pg == nullptr ? -1 : db->get_count_of_objects(pg);
    if (count < 0) {
      // A scan that skipped an unreadable page would report a partial answer
      // as complete.
      rc = heFILEERROR;
    }
    for (long slot = 0; slot < count; slot++) {
      if (db->get_object(pg, (int)slot, work) != 0) {
        rc = heFILEERROR;
        break;
      }
      T_DISTANCE dist = o.ctx.uncounted(work.get_data(), work.get_data_len(),
                                        qobj->get_data(), qobj->get_data_len(),
                                        UNUSED_DISTANCE);
      dists++;
      if (dist <= r) {
        // Only objects within the radius are copied, so rejected ones cost no copy.
        if (work.copy_data() != 0) {
          rc = heOUTOFSPACE;
          break;
        }
        qobj->add_to_answer(&work, dist);
      }
    }
    if (pg != nullptr) db->unpinPage(pg);
  }
  work.set_data(nullptr, 0);
  // Failed scans are counted too, and answers collected before the failure stay in qobj, so
  // callers must check the return code.
  add_figures();
  return rc;
}

long hash_seq::stored_objects() {
  long objects = 0;
  for (shpid_t p = 1; p < db->size(); p++) {
    gist_file::page_descr* pg = db->pinPage(p);
    // Unlike a search, the count passes over pages it cannot read, so the total covers only the
    // readable ones.
    if (pg == nullptr) continue;
    long count = db->get_count_of_objects(pg);
    if (count > 0) objects += count;
    db->unpinPage(pg);
  }
  return objects;
}

void hash_seq::print_details(FILE* f_out, const char* msg, int) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Sequential structure", msg);
  fprintf(f, "Rho: %f\n", 0.0);
  fprintf(f, "Eps: %f\n", 0.0);
  fprintf(f, "Size of block: %ld Bytes\n", (long)db->page_size());
  fprintf(f, "Levels (includes one for exclusion bucket): %ld\n", 0L);

  long blocks = data_pages();
  long objects = stored_objects();
  fprintf(f,
          "%2ld.level: %3u buckets,                        %5ld blocks, "
          "%10ld objects\n",
          0L, 0u, blocks, objects);
  fprintf(f,
          "   %2d.bucket:                                 %5ld blocks, "
          "%10ld objects\n",
          0, blocks, objects);
  float fullness_sum = 0;
  for (shpid_t p = 1; p < db->size(); p++) {
    gist_file::page_descr* pg = db->pinPage(p);
    long count = pg == nullptr ? 0 : db->get_count_of_objects(pg);
    if (pg != nullptr) db->unpinPage(pg);
    // On a 128-byte page with 36 bytes free this gives 1 - 52/128, or 59.38%; an empty page with
    // 96 free shows 12.50%.
    float fullness =
        1 - (float)(db->get_free_space(p) + 16) / (float)db->page_size();
    fullness_sum += fullness;
    fprintf(f, "      %2ld.block: %8ld objects, full at %5.2f%%\n", (long)p,
            count, 100 * fullness);
  }
  fprintf(f, "\nTotal number of objects in structure: %ld\n", objects);
  fprintf(f, "Total number of blocks in structure:  %ld\n", blocks);
  fprintf(f, "Total number of buckets in structure: %ld\n", 0L);
  fprintf(f, "Average fullness of blocks: %6.2f%%\n",
          hreport::average_fullness(fullness_sum, blocks));
  hreport::close(f);
}

void hash_seq::print_search_stats(FILE* f_out, const char* msg) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Search statistics", msg);
  // Blocks and objects are the structure's present totals, since a full scan visits them all,
  // whereas the lines further down add up over searches. Two scans of three pages show 3 blocks
  // but 6 accessed file pages.
  fprintf(f,
          "\nTotal accessed blocks:        %9lld (%6.2f%% from all blocks)\n",
          (long long)data_pages(), 100.0);
  fprintf(f, "Total accessed objects:      %10lld (%6.2f%% from all objects)\n",
          (long long)stored_objects(), 100.0);
  fprintf(f, "Total distance computations: %10lld (%10ld in split functions)\n",
          distance_computations_search, 0L);
  fprintf(f, "Total accessed file pages:    %9lld\n", acc_blocks_search);
  fprintf(f, "Total read pages from file:   %9lld\n", read_blocks_search);
  hreport::close(f);
}

void hash_seq::print_insdel_stats(FILE* f_out, const char* msg) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Insert/delete statistics", msg);
  fprintf(f,
          "Total distance computations: %10lld (%10lld in split functions)\n",
          distance_computations_insdel, distance_computations_split_insdel);
  fprintf(f, "Total accessed file pages:    %9lld\n", acc_blocks_insdel);
  fprintf(f, "Total read pages from file:   %9lld\n", read_blocks_insdel);
  fprintf(f, "Total written pages to file:  %9lld\n", written_blocks_insdel);
  hreport::close(f);
}

void hash_seq::print_simjoin_stats(FILE* f_out, const char* msg, int) {
  FILE* f = hreport::stream(f_out);
  hreport::open(f, "Similarity join statistics", msg);
  hreport::join_distances(f, simjoin_all_dists, simjoin_window_dists,
                          simjoin_pivot_dists, simjoin_anchor_dists);
  hreport::close(f);
}

hash_hash_abs::work_figures hash_seq::get_search_figures() {
  // Pairs with the lock in search_range, so the three figures come from the same set of finished
  // searches.
  std::lock_guard<std::mutex> hold(own_.mx);
  work_figures w;
  w.searches = searches;
  w.distances = distance_computations_search;
  w.pages_read = read_blocks_search;
  return w;
}

// Takes no lock because insert_object and delete_object update these totals without one; it must
// not run alongside them.
hash_hash_abs::work_figures hash_seq::get_insdel_figures() {
  work_figures w;
  w.distances = distance_computations_insdel;
  w.pages_read = read_blocks_insdel;
  w.pages_written = written_blocks_insdel;
  return w;
}

// Must not lock own_.mx itself: search_range calls it with that mutex held, and a std::mutex
// cannot be locked twice by one thread.
void hash_seq::reset_search_stats() {
  searches = 0;
  distance_computations_search = 0;
  distance_computations_split_search = 0;
  acc_blocks_search = 0;
  read_blocks_search = 0;
}

void hash_seq::reset_insdel_stats() {
  distance_computations_insdel = 0;
  distance_computations_split_insdel = 0;
  acc_blocks_insdel = 0;
  read_blocks_insdel = 0;
  written_blocks_insdel = 0;
}

void hash_seq::reset_simjoin_stats() {
  simjoin_all_dists = 0;
  simjoin_window_dists = 0;
  simjoin_pivot_dists = 0;
  simjoin_anchor_dists = 0;
  simjoin_read_blocks = 0;
  simjoin_wnd_len.RemoveAll();
}
