// The ball partition: which side of the sphere (or the exclusion zone) an
// object lies on, and its 20-byte record in the index file.
#include "HBSplit.h"

#include "HContext.h"
#include "HGlobal.h"
#include "HHashAbs.h"
#include "HObject.h"
#include "HTolerance.h"

hash_binsplit_function::hash_binsplit_function()
    : class_id(BINSPLIT_BASE),
      dm(-1),
      point1_idx(-1),
      point1(nullptr),
      point1_len(0) {}

// The pivot is looked up in the index in use, as the interface of the hooks
// has it.
hash_binsplit_function::hash_binsplit_function(int _obj_index1, T_DISTANCE _dm,
                                               long _cls_id)
    : hash_binsplit_function(orvix, _obj_index1, _dm, _cls_id) {}

hash_binsplit_function::hash_binsplit_function(hash_hash_abs* ix,
                                               int _obj_index1, T_DISTANCE _dm,
                                               long _cls_id)
    : class_id(_cls_id),
      dm(_dm),
      point1_idx(_obj_index1),
      point1(nullptr),
      point1_len(0) {
  hash_object* ref = ix->get_ref_object(_obj_index1);
  HASSERT(ref != nullptr, "ref != __null");
  point1 = ref->get_data();
  point1_len = ref->get_data_len();
}

unsigned int hash_binsplit_function::calc(T_DISTANCE rho, T_DISTANCE eps,
                                          hash_object* obj, int& over,
                                          const hash_ctx& c) {
  if (class_id == BINSPLIT_VPS)
    return static_cast<hash_vpsbinsplit_function*>(this)->calc_vps(
        rho, eps, obj, over, c);
  return calc(rho, eps, obj, over);
}

unsigned int hash_binsplit_function::side_of(const split_width& w,
                                             hash_object* obj,
                                             const hash_ctx& c) {
  if (class_id == BINSPLIT_VPS)
    return static_cast<hash_vpsbinsplit_function*>(this)->side_of_vps(w, obj,
                                                                      c);
  return side_of(w, obj);
}

unsigned int hash_binsplit_function::calc(T_DISTANCE, T_DISTANCE, hash_object*,
                                          int& over) {
  over = 0;
  return RET_EXCL;
}

unsigned int hash_binsplit_function::side_of(const split_width&,
                                             hash_object*) {
  return RET_EXCL;
}

double hash_binsplit_function::zone_width(T_DISTANCE) { return 0; }

rc_t hash_binsplit_function::resolve_pivot() { return resolve_pivot(orvix); }

rc_t hash_binsplit_function::resolve_pivot(hash_hash_abs* ix) {
  // The index does not range-check get_ref_object, so check here: a record
  // read from a file may name any index.
  if (ix == nullptr || point1_idx < 0 || point1_idx >= ix->get_ref_objs_count())
    return heOUTOFBOUNDS;
  hash_object* ref = ix->get_ref_object((int)point1_idx);
  if (ref == nullptr) return heOUTOFBOUNDS;
  point1 = ref->get_data();
  point1_len = ref->get_data_len();
  return heOK;
}

rc_t hash_binsplit_function::reset_points(long idx) {
  return reset_points(idx, orvix);
}

rc_t hash_binsplit_function::reset_points(long idx, hash_hash_abs* ix) {
  long old = point1_idx;
  point1_idx = idx;
  rc_t rc = resolve_pivot(ix);
  if (rc != heOK) point1_idx = old;
  return rc;
}

rc_t hash_binsplit_function::reset_dm(T_DISTANCE _dm) {
  dm = _dm;
  return heOK;
}

hash_vpsbinsplit_function::hash_vpsbinsplit_function()
    : hash_binsplit_function() {
  class_id = BINSPLIT_VPS;
}

hash_vpsbinsplit_function::hash_vpsbinsplit_function(int _obj_index1,
                                                     T_DISTANCE _dm)
    : hash_binsplit_function(_obj_index1, _dm, BINSPLIT_VPS) {}

hash_vpsbinsplit_function::hash_vpsbinsplit_function(hash_hash_abs* ix,
                                                     int _obj_index1,
                                                     T_DISTANCE _dm)
    : hash_binsplit_function(ix, _obj_index1, _dm, BINSPLIT_VPS) {}

// For an object at distance d from the pivot (all in single precision):
//   d <= dm - rho - eps              inner, deep            0         over 0
//   dm - rho - eps < d <= dm - rho   inner, overlay area    0         over 1
//   dm - rho < d <= dm + rho         exclusion zone         RET_EXCL  over 0
//   dm + rho < d <= dm + rho + eps   outer, overlay area    1         over 1
//   d > dm + rho + eps               outer, deep            1         over 0
T_DISTANCE hash_vpsbinsplit_function::pivot_distance(hash_object* obj,
                                                     const hash_ctx& c) {
  T_DISTANCE dist = obj->precomp_dists[point1_idx];
  if (dist == UNUSED_DISTANCE) {
    dist = c.distance(point1, point1_len, obj->get_data(), obj->get_data_len(),
                      UNUSED_DISTANCE);
    obj->add_precomp_dist(point1_idx, dist);
    c.counters->compdists++;
    c.counters->compdists_split++;
  }
  return dist;
}

unsigned int hash_vpsbinsplit_function::calc(T_DISTANCE rho, T_DISTANCE eps,
                                             hash_object* obj, int& over) {
  hash_frame f;
  return calc_vps(rho, eps, obj, over, f.ctx);
}

unsigned int hash_vpsbinsplit_function::calc_vps(T_DISTANCE rho, T_DISTANCE eps,
                                                 hash_object* obj, int& over,
                                                 const hash_ctx& c) {
  T_DISTANCE dist = pivot_distance(obj, c);
  over = 0;
  T_DISTANCE inner, outer;
  zone_borders(dm, rho, inner, outer);
  // The overlay areas exist for the window join: an object that a later
  // level takes must also be stored there when it lies within the join's mu
  // (at most eps) of this one. Computed distances can put a pair's pivot
  // distances a rounding more than mu apart, so the areas reach that
  // rounding further (HTolerance.h); an exact metric gets exactly eps.
  // At eps = 0 too: a pair at distance 0 under a metric that is not exact
  // can have pivot distances a rounding apart, on either side of a border,
  // so those areas are the rounding alone (and empty for an exact metric).
  // The reach is worked out only for an object the plain eps leaves out
  // (it costs the metric's error bound); the comparisons are the ones
  // objects were always placed by.
  auto reach = [&]() {
    long len =
        obj->get_data_len() > point1_len ? obj->get_data_len() : point1_len;
    return dist_tolerance::for_length(len, *c.metric).slack(dist, outer, eps);
  };
  if (dist <= inner) {
    if (eps >= 0 && (dist > inner - eps || dist > inner - eps - reach()))
      over = 1;
    return 0;
  }
  if (dist > outer) {
    if (eps >= 0 && (dist <= outer + eps || dist <= outer + eps + reach()))
      over = 1;
    return 1;
  }
  return RET_EXCL;
}

unsigned int hash_vpsbinsplit_function::side_of(const split_width& w,
                                                hash_object* obj) {
  hash_frame f;
  return side_of_vps(w, obj, f.ctx);
}

unsigned int hash_vpsbinsplit_function::side_of_vps(const split_width& w,
                                                    hash_object* obj,
                                                    const hash_ctx& c) {
  return query_side(pivot_distance(obj, c), dm, w);
}

double hash_vpsbinsplit_function::zone_width(T_DISTANCE rho) {
  return ::zone_width(dm, rho);
}

rc_t hash_vpsbinsplit_function::save(FILE* f_idx) {
  if (fwrite(&class_id, sizeof class_id, 1, f_idx) != 1) return heFILEERROR;
  if (fwrite(&dm, sizeof dm, 1, f_idx) != 1) return heFILEERROR;
  if (fwrite(&point1_idx, sizeof point1_idx, 1, f_idx) != 1) return heFILEERROR;
  return heOK;
}

rc_t hash_vpsbinsplit_function::load(FILE* f_idx) { return load(f_idx, orvix); }

rc_t hash_vpsbinsplit_function::load(FILE* f_idx, hash_hash_abs* ix) {
  if (fread(&dm, sizeof dm, 1, f_idx) != 1) return heFILEERROR;
  if (fread(&point1_idx, sizeof point1_idx, 1, f_idx) != 1) return heFILEERROR;
  return resolve_pivot(ix);
}

void hash_vpsbinsplit_function::print_details(FILE* f_out) {
  fprintf(f_out != nullptr ? f_out : stdout,
          "Ref. object index: %3ld    Dm: %f\n", point1_idx, dm);
}
