// Writing and reading an index's design files.
#include "design_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "HGlobal.h"
#include "data_types.h"
#include "index_store.h"
#include "store_files.h"

namespace hashindex {

// Turns an index's design and its report into text files beside the index, and parses the settings
// file back into the same shapes. Writing builds each text completely in memory, then swaps it in
// as a whole file. Reading loads the lines after the header into a map of keys and only then looks
// values up, so their order is free, but the key names and the layout of each value must agree
// between write_design and read_design. The reference objects are written to their own file and
// not read back here: only their number returns.
std::string design_ref_path(const std::string& index) { return index + ".ref"; }
std::string design_cfg_path(const std::string& index) { return index + ".cfg"; }
std::string design_settings_path(const std::string& index) {
  return index + ".design";
}

// The settings go first, so a removal cut short leaves no settings that speak of object files
// already gone.
void remove_design_files(const std::string& index, bool objects) {
  remove_own_file(design_settings_path(index));
  if (!objects) return;
  remove_own_file(design_ref_path(index));
  remove_own_file(design_cfg_path(index));
}

// Without a precision argument, to_chars gives the shortest round-trip form, which for a float is
// far below 64 characters, so the result needs no overflow check.
std::string float_text(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// Kept apart from float_text because a float widened to double needs more digits: the float 0.1 is
// "0.1" there and "0.10000000149011612" here.
std::string double_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Writes `text` as the whole of `path`: under a temporary name first, forced
// to disk, then renamed over whatever was there.
void replace_file(const std::string& path, const std::string& text) {
  // The temporary name is in the same directory, so the rename stays within one file system and
  // readers see either the old file or the new one.
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  write_new_file(tmp, text, 0666);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before the cleanup, since unlink may overwrite errno.
    int e = errno;
    unlink(tmp.c_str());
    throw failure(kExitData, "cannot write " + path + " (" + strerror(e) + ")");
  }
}

// One object in the text form its type reads, one per line.
std::string object_line(const std::string& obj, const data_type& type) {
  if (type.is_vector) {
    std::string line;
    size_t dims = obj.size() / sizeof(float);
    for (size_t i = 0; i < dims; i++) {
      float x;
      // Copied rather than cast, because the bytes of a string need not be aligned for a float.
      memcpy(&x, obj.data() + i * sizeof(float), sizeof x);
      if (i > 0) line += ' ';
      line += float_text(x);
    }
    return line + "\n";
  }
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) throw failure(kExitData, "out of memory");
  type.print((P_VOID)obj.data(), (long)obj.size(), f, ' ', "", 0, 0, "\n");
  // Closing the stream is what makes buf and len final; the buffer then belongs to this function,
  // which frees it after the copy.
  fclose(f);
  std::string line(buf, len);
  free(buf);
  return line;
}

std::string join_longs(const std::vector<long>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++)
    s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// Blanks separate the numbers because read_design takes them apart with stream extraction. An
// empty vector gives an empty text, which reads back as empty.
std::string join_doubles(const std::vector<double>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + double_text(v[i]);
  return s;
}

}  // namespace

void write_design(const std::string& index, const autodesign::design& d,
                  const autodesign::design_report& r, const data_type* type,
                  long dims, double radius, bool with_objects) {
  (void)dims;
  // An application's metric may have no text form: its pivots stay in the
  // index file alone.
  with_objects = with_objects && type != nullptr;
  std::vector<long> functions;
  // One count per level: levels of 3 and 2 balls become "levels=3,2".
  for (const auto& l : d.levels) functions.push_back((long)l.size());
  if (with_objects) {
    std::string refs, cfg;
    for (const std::string& o : d.refs) refs += object_line(o, *type);
    // The balls of all levels follow each other with no mark between levels; the cut is recorded
    // only in the levels= line of the settings.
    for (const auto& l : d.levels)
      for (const autodesign::ball& b : l)
        cfg +=
            "  <func>\n    type=VPS\n    refobj=" + std::to_string(b.refobj) +
            "\n    dm=" + float_text(b.dm) + "\n  </func>\n";
    replace_file(design_ref_path(index), refs);
    replace_file(design_cfg_path(index), cfg);
  }
  std::ostringstream s;
  s << "hashindex design\n";
  s << "levels=" << join_longs(functions) << "\n";
  s << "rho=" << float_text(d.rho) << "\n";
  s << "eps=" << float_text(d.eps) << "\n";
  s << "target=" << d.target.kind << "\n";
  s << "value=" << double_text(d.target.value) << "\n";
  s << "radius=" << double_text(radius) << "\n";
  s << "seed=" << d.seed << "\n";
  s << "refs=" << d.refs.size() << "\n";
  // Tells what was really written: a metric without a type gives 0 even when the caller asked for
  // objects.
  s << "objects_files=" << (with_objects ? 1 : 0) << "\n";
  s << "method=" << r.method << "\n";
  s << "objects=" << r.objects << "\n";
  s << "sample=" << r.sample << "\n";
  s << "queries=" << r.queries << "\n";
  s << "exclusion_share=" << double_text(r.exclusion_share) << "\n";
  s << "expected_percent=" << double_text(r.expected_percent) << "\n";
  s << "design_seconds=" << double_text(r.design_seconds) << "\n";
  for (size_t l = 0; l < r.levels.size(); l++) {
    const autodesign::level_figures& f = r.levels[l];
    // Levels and pivots count from 1 in the keys, from 0 in the vectors.
    std::string p = "level" + std::to_string(l + 1) + ".";
    s << p << "shares=" << double_text(f.stored_share) << " "
      << double_text(f.passed_share) << " " << double_text(f.copies_share)
      << "\n";
    s << p << "buckets=" << join_doubles(f.bucket_shares) << "\n";
    for (size_t j = 0; j < f.pivots.size(); j++) {
      const autodesign::histogram& h = f.pivots[j];
      std::vector<double> c(h.counts.begin(), h.counts.end());
      // The range comes first, then the counts: lo 0, hi 2.5 and counts 4 and 7 on the first pivot
      // give "level1.pivot1=0 2.5 4 7".
      s << p << "pivot" << j + 1 << "=" << float_text(h.lo) << " "
        << float_text(h.hi) << " " << join_doubles(c) << "\n";
    }
    // The report may hold more levels than the design; those get no dm line.
    if (l < d.levels.size()) {
      std::vector<double> dm;
      for (const auto& b : d.levels[l]) dm.push_back((double)b.dm);
      s << p << "dm=" << join_doubles(dm) << "\n";
    }
  }
  // Written last, so new settings appear only once the object files they describe are in place.
  replace_file(design_settings_path(index), s.str());
}

stored_design read_design(const std::string& index) {
  std::string path = design_settings_path(index);
  std::ifstream in(path);
  if (!in)
    throw failure(kExitData, path + ": cannot be read (" + strerror(errno) +
                                 "); was " + index +
                                 " designed by this program?");
  std::string line;
  long no = 0;
  std::map<std::string, std::string> kv;
  // Takes the line number by reference, so a message names the line being read when it fails.
  auto bad = [&](const std::string& why) {
    return failure(kExitData, path + ":" + std::to_string(no) + ": " + why);
  };
  if (!std::getline(in, line) || line != "hashindex design")
    throw failure(kExitData, path + ": not a design file of this program");
  no = 1;
  while (std::getline(in, line)) {
    no++;
    size_t eq = line.find('=');
    if (eq == std::string::npos) throw bad("expected key=value");
    // Splits at the first '=', so a value may contain more of them; of a repeated key the last
    // line wins.
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // For keys that must be present. The reference stays valid while later lookups add keys, as a
  // map does not move its entries.
  auto need = [&](const char* key) -> const std::string& {
    auto it = kv.find(key);
    if (it == kv.end())
      throw failure(kExitData, path + ": has no " + key + "= line");
    return it->second;
  };
  auto number = [&](const char* key) {
    const std::string& t = need(key);
    char* end = nullptr;
    double v = strtod(t.c_str(), &end);
    // The whole value must be one finite number: an empty text, "3x", "inf" and "nan" are all
    // refused.
    if (t.empty() || *end != '\0' || !std::isfinite(v))
      throw failure(kExitData, path + ": " + key + "=" + t + " is no number");
    return v;
  };
  // Stops at the first piece that is no number and keeps those before it.
  auto numbers = [&](const std::string& t) {
    std::vector<double> v;
    std::istringstream is(t);
    double x;
    while (is >> x) v.push_back(x);
    return v;
  };
  stored_design sd;
  {
    std::istringstream is(need("levels"));
    std::string part;
    while (std::getline(is, part, ',')) {
      long v = 0;
      if (!parse_whole(part, v) || v < 1)
        throw failure(kExitData, path + ": levels=" + need("levels") +
                                     " is not a list of positive numbers");
      sd.functions.push_back(v);
    }
  }
  sd.rho = number("rho");
  sd.eps = number("eps");
  sd.radius = number("radius");
  sd.has_objects = need("objects_files") == "1";
  sd.design.rho = (T_DISTANCE)sd.rho;
  sd.design.eps = (T_DISTANCE)sd.eps;
  sd.design.seed = (unsigned)number("seed");
  // Makes that many empty strings, so refs.size() is right while the contents are absent.
  sd.design.refs.resize((size_t)number("refs"));
  sd.design.target.kind = need("target");
  sd.design.target.value = number("value");
  autodesign::design_report& r = sd.report;
  r.method = need("method");
  r.objects = (long)number("objects");
  r.sample = (long)number("sample");
  r.queries = (long)number("queries");
  r.exclusion_share = number("exclusion_share");
  r.expected_percent = number("expected_percent");
  r.design_seconds = number("design_seconds");
  for (size_t l = 0; l < sd.functions.size(); l++) {
    std::string p = "level" + std::to_string(l + 1) + ".";
    autodesign::level_figures f;
    f.partitions = sd.functions[l];
    // Not stored but derived, each partition doubling the buckets: 3 partitions give 8.
    f.buckets = 1L << f.partitions;
    // Looked up with kv[] instead of need(), so a missing per-level line reads as an empty list
    // and the defaults stay.
    std::vector<double> sh = numbers(kv[p + "shares"]);
    if (sh.size() == 3) {
      f.stored_share = sh[0];
      f.passed_share = sh[1];
      f.copies_share = sh[2];
    }
    f.bucket_shares = numbers(kv[p + "buckets"]);
    std::vector<double> dm = numbers(kv[p + "dm"]);
    std::vector<autodesign::ball> level;
    for (long j = 0; j < f.partitions; j++) {
      std::vector<double> h = numbers(kv[p + "pivot" + std::to_string(j + 1)]);
      autodesign::histogram hist;
      if (h.size() >= 2) {
        hist.lo = (T_DISTANCE)h[0];
        hist.hi = (T_DISTANCE)h[1];
        for (size_t k = 2; k < h.size(); k++) hist.counts.push_back((long)h[k]);
      }
      // Added even when its line was missing or too short, so that pivot j always belongs to
      // partition j.
      f.pivots.push_back(hist);
      autodesign::ball b;
      b.dm = j < (long)dm.size() ? (T_DISTANCE)dm[(size_t)j] : 0;
      level.push_back(b);
    }
    sd.design.levels.push_back(level);
    r.levels.push_back(f);
  }
  return sd;
}

}  // namespace hashindex
