// The metric of the process-wide hooks and the default error bound.
#include "HMetric.h"

#include "HContext.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHashAbs.h"
#include "HTolerance.h"

// Builds the metric and the context an operation on an index runs with, either from the
// process-wide hooks or from state the index owns. For the hooks, hash_hooks::now copies the
// globals, metric() wraps that copy in adapter functions, and hash_frame or hash_op points its ctx
// at the result. With owned state, hash_op counts into its own set, and its destructor adds that
// set to the shared totals under a lock. The ctx holds addresses of members, so the frame or
// operation must outlive every use of it.
dist_error_bound hash_metric::error_bound(long shorter_len) const {
  return error != nullptr ? error(param, shorter_len)
                          : dist_error_default(shorter_len);
}

namespace {
const hash_hooks& hooks_of(const void* param) {
  return *static_cast<const hash_hooks*>(param);
}

T_DISTANCE hooks_distance(const void* param, const void* a, long a_len,
                          const void* b, long b_len, T_DISTANCE threshold) {
  // The legacy hook takes mutable pointers; it never writes through them.
  return hooks_of(param).dist(const_cast<void*>(a), a_len,
                              const_cast<void*>(b), b_len, threshold);
}

dist_error_bound hooks_error(const void* param, long shorter_len) {
  return hooks_of(param).error(shorter_len);
}

// The legacy reader wants a component count that read_fn has no argument for, so it travels in the
// copy of the hooks.
int hooks_read(const void* param, FILE* in, P_VOID& data, long& data_len) {
  const hash_hooks& h = hooks_of(param);
  return h.read(in, h.read_dimensions, data, data_len);
}

void hooks_print(const void* param, const void* data, long data_len, FILE* out,
                 unsigned int delim, const char* txt_pre, long obj_id,
                 int is_colored, const char* txt_post) {
  hooks_of(param).print(const_cast<void*>(data), data_len, out, delim, txt_pre,
                        obj_id, is_colored, txt_post);
}

T_DISTANCE hooks_max_distance(const void* param) {
  return hooks_of(param).max_distance();
}
}  // namespace

hash_hooks hash_hooks::now() {
  hash_hooks h;
  h.dist = dist_func;
  h.error = dist_error_func;
  h.read = read_obj_func;
  h.print = print_obj_func;
  h.max_distance = get_max_distance_func;
  h.triangle_inequality = dist_triangle_inequality;
  return h;
}

hash_metric hash_hooks::metric() const {
  hash_metric m;
  // A null hook stays null instead of getting an adapter, so tests for a missing function, such as
  // the one in error_bound, still work.
  m.distance = dist != nullptr ? hooks_distance : nullptr;
  m.error = error != nullptr ? hooks_error : nullptr;
  m.read = read != nullptr ? hooks_read : nullptr;
  m.print = print != nullptr ? hooks_print : nullptr;
  m.max_distance = max_distance != nullptr ? hooks_max_distance : nullptr;
  m.triangle_inequality = triangle_inequality;
  m.param = this;
  return m;
}

hash_frame::hash_frame(hash_hash_abs* ix) : hooks(hash_hooks::now()) {
  metric = hooks.metric();
  ctx.metric = &metric;
  ctx.index = ix;
  if (ix != nullptr) {
    ctx.db = ix->get_db();
    ctx.pivots = ix->get_ref_objs_count();
  }
  ctx.counters = &hash_process_counters;
  ctx.file = ctx.db != nullptr ? ctx.db->counters : &hash_process_counters;
}

hash_frame::hash_frame() : hash_frame(orvix) {}

hash_op::hash_op(hash_owned& own, hash_hash_abs* self, hash_file* db,
                 long pivots, bool via_orvix)
    : own_(own) {
  if (own.on) {
    ctx.metric = &own.metric;
    ctx.db = db;
    ctx.index = self;
    ctx.pivots = pivots;
    ctx.counters = &counts;
    ctx.exact = &counts;
    ctx.owned = true;
    ctx.file = db != nullptr ? db->counters : &own.totals;
    ctx.figures = &figures;
    if (db != nullptr && db->for_reading()) {
      // The pages and their figures are the operation's own until it ends.
      reader_.emplace(*db, counts);
      ctx.pages = &*reader_;
      ctx.file = &counts;
    }
    return;
  }
  hooks_ = hash_hooks::now();
  hooks_metric_ = hooks_.metric();
  ctx.metric = &hooks_metric_;
  ctx.counters = &hash_process_counters;
  // Without owned state the operation may run for orvix instead of self. The db and pivots
  // arguments describe self, so another index is asked for its own.
  hash_hash_abs* ix = via_orvix && orvix != nullptr ? orvix : self;
  ctx.index = ix;
  if (ix == self) {
    ctx.db = db;
    ctx.pivots = pivots;
  } else {
    ctx.db = ix->get_db();
    ctx.pivots = ix->get_ref_objs_count();
  }
  ctx.file = ctx.db != nullptr ? ctx.db->counters : &hash_process_counters;
}

hash_op::~hash_op() {
  // The pointer test leaves out an operation that began on the hooks before take_state set the
  // flag: its counts went to hash_process_counters.
  if (own_.on && ctx.counters == &counts) {
    std::lock_guard<std::mutex> hold(own_.mx);
    own_.totals += counts;
  }
}

const hash_metric& hash_state_owner::metric() const {
  if (own_.on) return own_.metric;
  // Each call refreshes the one stored view, so a reference returned earlier shows the new hooks
  // too.
  view_hooks_ = hash_hooks::now();
  view_metric_ = view_hooks_.metric();
  return view_metric_;
}

void hash_state_owner::take_state(const hash_metric& m, hash_file* db) {
  own_.on = true;
  own_.metric = m;
  if (db != nullptr) db->keep_to_itself(&own_.totals);
}
