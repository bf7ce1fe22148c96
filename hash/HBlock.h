// hash_block: one page of the index's data file and the in-memory headers of
// the objects stored in it, both in sort-distance order.
//
// The headers are kept as rows of three arrays, not as objects: row i's
// precomputed distance to reference object j is tabs[j * cap + i] (one
// column per reference object), its data length lens[i] and its colours
// cols[i]. A search filters a run of rows one pivot at a time, so it reads
// each column it needs as contiguous memory and no column it does not;
// a header costs its distances, a length and a colour set, nothing more.
// For code that walks headers as list nodes (the joins), pointer_to_first
// builds a list of hash_object nodes with row-major copies of their tables;
// any change of the block destroys that view, so node pointers are valid
// only while the block does not change.
//
// Invariants:
// - Row i describes the object at position i of the page; rows and page
//   hold the same number of objects.
// - Rows are in non-decreasing order of their precomputed distance number
//   sort_obj_id (the bucket passes that number in; the block does not know
//   its sort object). Among equal distances a new object goes first.
// - stride is the reference-object count of the index in use (at least 1)
//   when the block took its first row; every object of one index has that
//   many entries. tabs holds stride columns of cap >= count() entries; the
//   entries past count() mean nothing.
// - freeSpace is the page's free space as the page layer reports it (the
//   largest object length that still fits), kept up to date by every page
//   change made through the block.
// - Whatever needs an object's bytes reads them from the page; lens[i] is
//   the object's length.
// - The block owns its headers, not its page: destroying a block leaves the
//   page allocated; only free_page gives it back.
//
// Every page is reached through the data file of the operation's context
// (HContext.h): the forms with a hash_ctx take the data file, the pivot
// count, the metric and the figures from it, and the forms without one make
// it on entry from the index in use, orvix->get_db(), and the hooks. The
// index_join_* operations name the index.
#ifndef HBLOCK_H
#define HBLOCK_H

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "HContext.h"
#include "HDefs.h"
#include "HFile.h"
#include "HList1.h"
#include "HObject.h"
#include "HTolerance.h"

class hash_hash_abs;
class hash_query_object;
class hash_join_query_object;

class hash_block {
 public:
  typedef gist_file::page_descr page_descr;

  hash_block();
  ~hash_block();
  hash_block(const hash_block&) = delete;
  hash_block& operator=(const hash_block&) = delete;

  // Takes a new empty page for the block; running out of pages is fatal.
  void alloc_page();
  // The same, but false when no page can be had (every buffer pinned, or a
  // buffer that cannot be written back on a full disk): insertions that need
  // a new block fail with a code instead of ending the process.
  bool try_alloc_page();
  bool try_alloc_page(const hash_ctx& c);
  // Gives the page back to the file's free list. 48 when the page cannot be
  // pinned; the free list's code when it cannot take the page (the page then
  // stays the block's).
  rc_t free_page();
  rc_t free_page(const hash_ctx& c);
  // Pins / unpins the block's page; null when it cannot be pinned.
  page_descr* load_page();
  void unload_page(page_descr* pg);
  page_descr* load_page(const hash_ctx& c) { return c.pin(c.db, fyzPageID); }
  void unload_page(const hash_ctx& c, page_descr* pg) { c.db->unpinPage(pg); }
  // 1 when the page is in the buffer pool (its age is then reset), else 0.
  int reserve_page_in_cache();
  // Points obj at its bytes inside the pinned page `pg`. obj_id is the
  // object's position, or -1 to find the header that is *obj itself. 80 for
  // a null page, 96 when obj is not one of the block's headers, else the
  // page layer's code.
  rc_t load_object_data(page_descr* pg, hash_object* obj, long obj_id);

  bool empty() const { return lens.empty(); }
  long get_freeSpace() { return freeSpace; }
  shpid_t get_fyzPageID() { return fyzPageID; }
  // Sort distance of the first / last header, with get_precomp_dist's code.
  // The block must not be empty.
  rc_t get_leftdist(long sort_obj_id, T_DISTANCE& dist) {
    HASSERT(!lens.empty(), "objs_list.m_front != __null");
    return counted(at(0, sort_obj_id), dist);
  }
  rc_t get_rightdist(long sort_obj_id, T_DISTANCE& dist) {
    HASSERT(!lens.empty(), "objs_list.m_rear != __null");
    return counted(at(count() - 1, sort_obj_id), dist);
  }

  // The rows, read directly (nothing is counted).
  long count() const { return (long)lens.size(); }
  // Reference object j's column: entry i is row i's distance to it.
  const T_DISTANCE* column(long j) const { return &tabs[(size_t)(j * cap)]; }
  T_DISTANCE at(long i, long j) const { return tabs[(size_t)(j * cap + i)]; }
  // Asks the processor for the sort column, which a search reads first.
  void prefetch(long sort_obj_id) const {
    if (cap == 0) return;
    const char* c = (const char*)column(sort_obj_id);
    for (long k = 0; k < count() * (long)sizeof(T_DISTANCE); k += 64)
      __builtin_prefetch(c + k);
  }
  // Row i's table, row-major, into out[0, stride).
  void copy_row(long i, T_DISTANCE* out) const;
  long table_size() const { return stride; }
  long len_at(long i) const { return lens[(size_t)i]; }
  T_COLORS colors_at(long i) const { return cols[(size_t)i]; }
  // The rows with colours (copies kept for the joins).
  long colored_count() const { return colored; }
  // Row i's sort distance, uncounted: for finding positions.
  T_DISTANCE key_at(long i, long sort_obj_id) const {
    return at(i, sort_obj_id);
  }

  // Stores new_obj's bytes at the position its sort distance gives and a
  // copy of its header in the list. The page's code: 64 when the object does
  // not fit (nothing changes).
  rc_t insert_object(hash_object* new_obj, long sort_obj_id);
  rc_t insert_object(hash_object* new_obj, long sort_obj_id, const hash_ctx& c);
  // Removes the stored object at distance 0 from obj among the headers with
  // obj's sort distance; with `same_bytes`, only one whose bytes are obj's
  // own. 96 when there is none, 48 when the page cannot be pinned, read or
  // changed.
  rc_t delete_object(hash_object* obj, long sort_obj_id,
                     bool same_bytes = false);
  rc_t delete_object(hash_object* obj, long sort_obj_id, bool same_bytes,
                     const hash_ctx& c);
  // Moves the upper part of the block, and new_obj where its place falls,
  // into a new block returned in *new_block (not linked anywhere), balancing
  // the free space of the two pages. The block must not be empty. 0; 64
  // when new_obj cannot fit into an empty page, or no balance leaves room for
  // it; 48 when the page cannot be pinned or is damaged. In all three cases
  // nothing has changed. A page operation failing halfway gives 48 as well,
  // but then the two pages are half rewritten: the data file refuses all
  // further work from then on (gist_file::refuse_after_torn_change, its fault
  // report says "torn"), and the structure is only fit to be destroyed.
  // A 64 says so on standard error unless
  // `report_no_room` is false (a caller with another way to place the
  // object says it itself, with report_no_room_message, when that fails).
  rc_t split_block(long sort_obj_id, T_DISTANCE new_dist, hash_object* new_obj,
                   hash_list1_node<hash_block>** new_block,
                   bool report_no_room = true);
  rc_t split_block(long sort_obj_id, T_DISTANCE new_dist, hash_object* new_obj,
                   hash_list1_node<hash_block>** new_block, bool report_no_room,
                   const hash_ctx& c);
  static void report_no_room_message();
  // Hands every uncoloured object within the query's radius to
  // qobj->add_to_answer. With curPage other than (shpid_t)-1, a block on a
  // lower page is skipped and on page curPage the positions up to curObj are.
  // 0 when a distance was computed, 192 when none was, 48 when the page
  // cannot be pinned or an object cannot be read from it (the search of the
  // block ends there). An object is skipped only when its distances to the
  // sort object and the pivots prove it beyond the radius with the rounding
  // margin of `tol` (HTolerance.h); the form without it works the margin out
  // from the query and the index in use.
  rc_t search(hash_query_object* qobj, long sort_obj_id, shpid_t curPage,
              long curObj);
  rc_t search(hash_query_object* qobj, long sort_obj_id, shpid_t curPage,
              long curObj, const dist_tolerance& tol);
  rc_t search(hash_query_object* qobj, long sort_obj_id, shpid_t curPage,
              long curObj, const dist_tolerance& tol, const hash_ctx& c);
  // The same search in another order, so that a k-NN query's radius
  // shrinks early: while the answer is not full, the rows in the order of
  // the bound their pivots give; then from the query's sort distance up,
  // and down from it. It finds the same answers of a range query; for a
  // k-NN query any of the objects tied at the k-th distance.
  rc_t search_outward(hash_query_object* qobj, long sort_obj_id,
                      const dist_tolerance& tol);
  rc_t search_outward(hash_query_object* qobj, long sort_obj_id,
                      const dist_tolerance& tol, const hash_ctx& c);
  // Prints every object with the print hook. 112 for an empty block, 48 when
  // the page or an object cannot be read, 208 when there is no print hook.
  rc_t dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                    const char* txt_post);
  rc_t dump_objects(FILE* f, unsigned int delim, const char* txt_pre,
                    const char* txt_post, const hash_ctx& c);

  // Raw page moves without touching the rows; the bucket pairs them with the
  // row moves below when it shifts objects between neighbouring blocks.
  // pos -1 appends.
  rc_t insert_object_data(int pos, void* data, long data_len);
  rc_t insert_object_data(int pos, void* data, long data_len,
                          const hash_ctx& c);
  // A malloc'ed copy of the bytes at pos (the caller frees it), then removes
  // them from the page. 64 when no copy can be made; the page's code when the
  // object cannot be read or removed (no copy is returned then).
  rc_t delete_object_data(int pos, P_VOID& data, long& data_len);
  rc_t delete_object_data(int pos, P_VOID& data, long& data_len,
                          const hash_ctx& c);
  // Moves row `pos` to the front (to_front) or the end of `to`'s rows /
  // removes it.
  void move_row(long pos, hash_block& to, bool to_front);
  void erase_row(long pos);

  // The node view (see above): null when the block is empty.
  // Built once (under a lock) however many joins ask at once.
  hash_list1_node<hash_object>* pointer_to_first() { return nodes().m_front; }
  // The row of a header of the view (or of its node), found from its
  // address; -1 for any other.
  long position_of_header(const hash_object* obj) const;
  long position_of_node(const hash_list1_node<hash_object>* node) const {
    return node != nullptr ? position_of_header(&node->m_entry) : -1;
  }
  hash_list1_node<hash_object>* pointer_to_last(int* pos) {
    return nodes().GetRear(pos);
  }

  long get_number_of_objects() { return count(); }
  long get_number_of_duplicates();

  // The block's record of the index file: page number, free space, header
  // count, the headers without bytes. load replaces the headers. 0 or 48.
  rc_t save(FILE* f);
  rc_t load(FILE* f);
  rc_t save(FILE* f, const hash_ctx& c);
  rc_t load(FILE* f, const hash_ctx& c);

  // Range join over the block's objects; defined with the joins.
  rc_t simjoin_range(hash_join_query_object* qobj);
  rc_t simjoin_range(hash_join_query_object* qobj, const hash_ctx& c);

  // The page operations above against the data file of `idx` rather than
  // orvix, for the join of two indexes.
  int index_join_reserve_page_in_cache(hash_hash_abs* idx);
  page_descr* index_join_load_page(hash_hash_abs* idx);
  void index_join_unload_page(hash_hash_abs* idx, page_descr* pg);
  rc_t load_object_data_from_index(page_descr* pg, hash_object* obj, long pos,
                                   hash_hash_abs* idx);

 private:
  // A known entry counts as a used precomputed distance, as
  // hash_object::get_precomp_dist counts it.
  static rc_t counted(T_DISTANCE d, T_DISTANCE& dist) {
    dist = d;
    if (d == UNUSED_DISTANCE) return heNOTFOUND;
    stats_precompdists++;
    return heOK;
  }
  // Puts obj's header in as row `pos` (the first `pivots` entries of its
  // table; the index's count).
  void insert_row(long pos, const hash_object& obj, long pivots);
  // Makes the columns hold at least n rows (growing geometrically), or
  // exactly n, keeping the rows there are.
  void make_room(long n);
  void set_capacity(long n);
  // Opens a gap at row pos of every column (the rows after it move up).
  void open_row(long pos);
  list_of_objects& nodes();
  void drop_view();

  shpid_t fyzPageID;
  long freeSpace;
  long stride = 1;
  long cap = 0;
  std::vector<T_DISTANCE> tabs;
  std::vector<long> lens;
  std::vector<T_COLORS> cols;
  long colored = 0;  // the entries of cols other than 0
  // The view's nodes, in one array so that a node's row is its index; the
  // list links them (and does not own them).
  std::vector<hash_list1_node<hash_object>> view_nodes;
  std::vector<T_DISTANCE> view_tabs;  // their tables, row after row
  std::unique_ptr<list_of_objects> view;
  // view, once complete: what readers test, so that a view is built once
  // while joins on several threads ask for it.
  std::atomic<list_of_objects*> view_ready{nullptr};
};

typedef hash_list1<hash_block> list_of_blocks;

#endif  // HBLOCK_H
