// The level split function: combines the results of its ball partitions
// into a bucket number and an exclusion mask, and stores them as one record.
#include "HSplit.h"

#include <algorithm>
#include <cmath>

#include "HContext.h"
#include "HGlobal.h"
#include "HObject.h"
#include "gist_defs.h"

// Turns the answers of a list of ball partitions into bucket bits and saves or rebuilds that list.
// A partition's place in the vector is its bit number, so the order of adding, saving and loading
// has to stay the same, or stored objects would map to other buckets. The partitions are owned
// here and deleted with the object. Overloads without a context build a hash_frame and pass its
// ctx to the overload that does the work.
hash_split_function::~hash_split_function() { clear(); }

void hash_split_function::clear() {
  for (hash_binsplit_function* f : functions) delete f;
  functions.clear();
}

// On heOUTOFSPACE the vector is unchanged and the caller still owns f and has to delete it.
rc_t hash_split_function::add_function(hash_binsplit_function* f) {
  if ((long)functions.size() >= MAX_FUNCTIONS) return heOUTOFSPACE;
  functions.push_back(f);
  return heOK;
}

unsigned long hash_split_function::get_buckets_count() {
  size_t k = functions.size();
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case; 3 partitions give
  // 1 << 3 = 8.
  return k >= 64 ? ~0UL : 1UL << k;
}

unsigned long hash_split_function::calc_bucket(hash_object* obj,
                                               unsigned long* res_excl,
                                               int* overlay_area,
                                               T_DISTANCE rho, T_DISTANCE eps) {
  hash_frame f;
  return calc_bucket(obj, res_excl, overlay_area, rho, eps, f.ctx);
}

// With pivots at 0, 20 and 40, dm 10 and rho and eps 1, an object at 31 is outer for bit 0,
// excluded for bit 1 and inner for bit 2. The result is 0b001, the mask 0b010, and the overlay
// flag 1 because distance 9 lies within eps of the third zone.
unsigned long hash_split_function::calc_bucket(hash_object* obj,
                                               unsigned long* res_excl,
                                               int* overlay_area,
                                               T_DISTANCE rho, T_DISTANCE eps,
                                               const hash_ctx& c) {
  unsigned long res = 0, excl = 0;
  int overlay = 0;
  for (size_t i = 0; i < functions.size(); i++) {
    int over = 0;
    unsigned int side = functions[i]->calc(rho, eps, obj, over, c);
    if (side == RET_EXCL)
      excl |= 1UL << i;
    else if (side == 1)
      res |= 1UL << i;
    // One partition is enough to raise the flag, and later ones never lower it.
    if (over) overlay = 1;
  }
  *res_excl = excl;
  if (overlay_area != nullptr) *overlay_area = overlay;
  return res;
}

unsigned long hash_split_function::bucket_for_query(hash_object* obj,
                                                    unsigned long* res_excl,
                                                    const split_width& w) {
  hash_frame f;
  return bucket_for_query(obj, res_excl, w, f.ctx);
}

unsigned long hash_split_function::bucket_for_query(hash_object* obj,
                                                    unsigned long* res_excl,
                                                    const split_width& w,
                                                    const hash_ctx& c) {
  unsigned long res = 0, excl = 0;
  for (size_t i = 0; i < functions.size(); i++) {
    unsigned int side = functions[i]->side_of(w, obj, c);
    if (side == RET_EXCL)
      excl |= 1UL << i;
    else if (side == 1)
      res |= 1UL << i;
  }
  *res_excl = excl;
  return res;
}

double hash_split_function::narrowest_zone(T_DISTANCE rho) {
  double least = HUGE_VAL;
  for (hash_binsplit_function* fn : functions)
    least = std::min(least, fn->zone_width(rho));
  // Without partitions the minimum would still be HUGE_VAL, so 0 is returned instead.
  return functions.empty() ? 0 : least;
}

T_DISTANCE hash_split_function::reach(hash_object* obj) {
  hash_frame f;
  return reach(obj, f.ctx);
}

T_DISTANCE hash_split_function::reach(hash_object* obj, const hash_ctx& c) {
  T_DISTANCE most = 0;
  for (hash_binsplit_function* fn : functions) {
    // The side returned is ignored; the call is made for the distance it leaves in obj, which
    // get_precomp_dist then reads back. Distances 25, 5 and 15 with dm 10 give a reach of 25.
    fn->side_of({0, 0, false}, obj, c);  // makes sure the distance is known
    T_DISTANCE d;
    if (obj->get_precomp_dist(fn->get_point1_idx(), d, *c.counters) == heOK &&
        d > most)
      most = d;
    if (fn->get_dm() > most) most = fn->get_dm();
  }
  return most;
}

// With no partitions the answer is true, as there is nothing to measure.
bool hash_split_function::knows(hash_object* obj) {
  for (hash_binsplit_function* fn : functions) {
    T_DISTANCE d;
    if (obj->get_precomp_dist(fn->get_point1_idx(), d) != heOK) return false;
  }
  return true;
}

bool hash_split_function::knows(hash_object* obj, const hash_ctx& c) {
  for (hash_binsplit_function* fn : functions) {
    T_DISTANCE d;
    if (obj->get_precomp_dist(fn->get_point1_idx(), d, *c.counters) != heOK)
      return false;
  }
  return true;
}

rc_t hash_split_function::save(FILE* f) {
  long count = (long)functions.size();
  if (fwrite(&count, sizeof count, 1, f) != 1) return heFILEERROR;
  // Only the count is written here; each partition writes its own class identifier, which load
  // reads back first.
  for (hash_binsplit_function* fn : functions) W_DO(fn->save(f));
  return heOK;
}

rc_t hash_split_function::load(FILE* f) { return load(f, orvix); }

rc_t hash_split_function::load(FILE* f, hash_hash_abs* ix) {
  // The old partitions go before anything is read, so a failed load does not bring them back.
  clear();
  long count;
  if (fread(&count, sizeof count, 1, f) != 1) return heFILEERROR;
  // The count comes from a file: never trust it further than a level can go.
  if (count < 0 || count > MAX_FUNCTIONS) return heFILEERROR;
  for (long i = 0; i < count; i++) {
    long class_id;
    if (fread(&class_id, sizeof class_id, 1, f) != 1) return heFILEERROR;
    hash_vpsbinsplit_function* fn;
    switch (class_id) {
      case BINSPLIT_VPS:
        fn = new hash_vpsbinsplit_function();
        break;
      default:
        return heBADCLASSID;
    }
    // Stored before its load runs, so that a partition whose load fails is already owned and gets
    // deleted by clear.
    functions.push_back(fn);
    W_DO(fn->load(f, ix));
  }
  return heOK;
}

void hash_split_function::print_details(FILE* f_out) {
  if (f_out == nullptr) f_out = stdout;
  fprintf(f_out, "%ld ball partitions\n", (long)functions.size());
  for (size_t i = 0; i < functions.size(); i++) {
    // Numbering starts at 1, so the partition printed as 1 decides bit 0.
    fprintf(f_out, "      %2ld. ", (long)i + 1);
    functions[i]->print_details(f_out);
  }
}
