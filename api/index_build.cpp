// Building and changing an index: its design (automatic, from files or
// given), the build from any source of objects, the changes committed
// through the journal or a new generation, and the checks a join needs.
#include "index_build.h"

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
#include "progress_bar.h"
#include "quiet_stdout.h"
#include "store_files.h"
#include "user.h"

namespace hashindex {
namespace {

const long kMaxFunctionsPerLevel = kMaxBallPartitionsPerLevel;

}  // namespace

std::string query_bytes(const settings& conf, const void* data, long len) {
  if (conf.ids) return with_id(data, len, kNoId);
  return std::string((const char*)data, (size_t)len);
}

void require_ids(const open_index& ix, const std::string& index, bool wanted) {
  if (wanted && !ix.conf.ids)
    throw failure(kExitUsage, index +
                                  ": its objects carry no ids (it was built "
                                  "by an earlier version); build it again to "
                                  "use --ids");
}

namespace {

// The bar of a loop over the objects of `r`, on standard error when that is
// a terminal: the share of the file's bytes read (of nothing known on a
// pipe), and the objects.
class progress {
 public:
  // No bar for an empty `what`.
  progress(const std::string& what, object_source& r)
      : r_(r),
        bar_(what, "objects", r.size(), stderr,
             !what.empty() && progress_bar::is_terminal(stderr)) {}
  void tick() {
    // Where the reader stands costs a call: asked for now and then only.
    if (bar_.on() && (r_.count() & 63) == 1)
      bar_.update(r_.bytes_read(), r_.count());
  }
  void done() {
    if (!bar_.on()) return;
    bar_.update(r_.bytes_read(), r_.count());
    bar_.finish();
  }

 private:
  object_source& r_;
  progress_bar bar_;
};

}  // namespace

namespace {
// The objects a scan would read with the journal's changes applied.
scan_work with_journal(const open_index& ix, scan_work w) {
  if (ix.journal != nullptr)
    w.objects +=
        (long long)ix.journal->inserted().size() - ix.journal->deleted();
  return w;
}
}  // namespace

// The distances the journal's objects cost the queries so far.
long long journal_distances(const open_index& ix) {
  return ix.journal != nullptr ? (long long)ix.journal->distances : 0;
}

scan_work scan_of(open_index& ix) {
  scan_work w;
  hash_hash_abs* s = ix.structure.get();
  hash_file* db = s->get_db();
  w.pages = db != nullptr && db->size() > 0 ? (long long)db->size() - 1 : 0;
  w.objects = structure_objects(ix);
  return with_journal(ix, w);
}

double share(long long part, long long whole) {
  return whole > 0 ? 100.0 * (double)part / (double)whole : 0.0;
}

// The line every --stats report ends with: the work done against what a
// sequential scan would do for it, `scan_distances` distances and
// `scan_pages` page reads.
void print_scan_summary(long long distances, long long scan_distances,
                        long long pages, long long scan_pages) {
  fprintf(stderr,
          "Against a sequential scan: %.2f%% of its distances (%lld of %lld), "
          "%.2f%% of its page reads (%lld of %lld)\n",
          share(distances, scan_distances), distances, scan_distances,
          share(pages, scan_pages), pages, scan_pages);
}

// The summary of a build, insert or delete: a scan of the sequential
// structure inserts without distances, so the work is shown per object.
void print_change_summary(hash_hash_abs* s, long objects) {
  hash_hash_abs::work_figures w = s->get_insdel_figures();
  double n = objects > 0 ? (double)objects : 1.0;
  fprintf(stderr,
          "Per object (%ld): %.2f distance computations, %.2f pages read, "
          "%.2f pages written\n",
          objects, objects > 0 ? (double)w.distances / n : 0.0,
          objects > 0 ? (double)w.pages_read / n : 0.0,
          objects > 0 ? (double)w.pages_written / n : 0.0);
}

std::string text_of(T_DISTANCE d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", (double)d);
  return buf;
}

namespace {

// Why object `n` of `path` could not be stored; an object too long for
// one page is the user's to mend with the page size.
failure store_failure(const std::string& path, long n, long len, rc_t rc,
                      unsigned long page_size, hash_hash_abs* structure) {
  std::string what = path + ": object " + std::to_string(n) +
                     " cannot be stored (code " + std::to_string(rc) + ")";
  if (rc == heFILEERROR && structure->get_db() != nullptr &&
      structure->get_db()->torn())
    what += ": " + gist_file::describe(structure->get_db()->first_fault());
  else if (rc == heOUTOFSPACE)
    what += ": a page of " + std::to_string(page_size) +
            " bytes cannot hold an object of " + std::to_string(len) +
            " bytes; build with a larger --page-size";
  else if (rc == heFILEERROR && structure->get_db() != nullptr &&
           structure->get_db()->verify_free_stack() != 0)
    what +=
        ": the data file's list of free pages is damaged (a page linked "
        "twice or outside the file) or cannot be read, so no page can be "
        "taken from it; build the index again";
  else if (rc == heFILEERROR) {
    hash_file* db = structure->get_db();
    int e = db != nullptr && !db->process_wide() ? db->last_errno()
                                                 : hash_last_io_errno();
    what +=
        ": " + std::string(e != 0 ? strerror(e) : "a transfer was cut short");
  }
  return failure(kExitData, what);
}

// An empty page of the data file holds an object of page_size - 32 bytes
// (HFile.h), in every structure. A larger object is refused before the
// structure sees it, with the same message on every path (a build, an
// insertion into the journal or into a new generation) and both sizes as
// the caller gave them, without the id the index keeps with each object.
void require_fits_page(const std::string& name, long n, long stored_len,
                       bool with_id, unsigned long page_size) {
  long room = (long)page_size - 32;
  if (stored_len <= room) return;
  long id = with_id ? kIdBytes : 0;
  throw refused_value(
      name + ": object " + std::to_string(n) +
      " is too large for a page: " + std::to_string(stored_len - id) +
      " bytes, and a page of " + std::to_string(page_size) +
      " bytes holds at most " + std::to_string(room - id) +
      " (in the stored form: a text counts its closing zero byte); build "
      "with a larger --page-size");
}

void require_not_sequential(const open_index& ix, const char* what) {
  if (ix.conf.sequential)
    throw failure(kExitUsage, std::string("the sequential structure does not "
                                          "provide ") +
                                  what);
}

}  // namespace

// The library's callers carry on past a page they could not read (a search
// skips the block), so after its work a command asks the data file whether
// anything failed: then the answer is incomplete and the command fails,
// naming the page, whatever the operation returned.
void require_sound(const std::string& index, const open_index& ix, rc_t rc,
                   const std::string& what) {
  hash_file* db = ix.structure ? ix.structure->get_db() : nullptr;
  if (db != nullptr &&
      db->first_fault().kind != gist_file::fault_report::none) {
    const gist_file::fault_report& f = db->first_fault();
    std::string path = db_path(index, ix.generation);
    throw failure(kExitData, path + ": " + gist_file::describe(f) + "; " +
                                 what + " cannot be completed")
        .at(path, f.page != 0 ? (long long)f.page : -1,
            f.kind == gist_file::fault_report::io ? f.err : 0);
  }
  if (rc != 0)
    throw failure(kExitData, index + ": " + what + " failed (code " +
                                 std::to_string(rc) + ": " + io_reason(ix) +
                                 ")")
        .at(db_path(index, ix.generation), -1,
            db != nullptr && !db->process_wide() ? db->last_errno()
                                                 : hash_last_io_errno());
}

// ---------------------------------------------------------------- records

namespace {

// The partition sizes that precede the records of a .dump file:
// "p<number>=<count>" and "excl=<count>".
bool is_partition_line(const std::string& t) {
  size_t i = 0;
  if (t.compare(0, 5, "excl=") == 0) {
    i = 5;
  } else if (t.size() > 1 && t[0] == 'p' && isdigit((unsigned char)t[1])) {
    i = 1;
    while (i < t.size() && isdigit((unsigned char)t[i])) i++;
    if (i >= t.size() || t[i] != '=') return false;
    i++;
  } else {
    return false;
  }
  if (i >= t.size()) return false;
  for (; i < t.size(); i++)
    if (!isdigit((unsigned char)t[i])) return false;
  return true;
}

}  // namespace

std::vector<ball_record> read_ball_records(const std::string& path) {
  refuse_directory(path);
  std::ifstream in(path);
  if (!in) throw unreadable(path);
  std::vector<ball_record> out;
  std::string line;
  long line_no = 0;
  bool inside = false;
  bool have_ref = false, have_dm = false;
  ball_record rec{0, 0};
  auto bad = [&](const std::string& what) {
    return failure(kExitData, path + ":" + std::to_string(line_no) +
                                  ": expected " + what + ", found \"" + line +
                                  "\"");
  };
  while (std::getline(in, line)) {
    line_no++;
    std::string t = line;
    t.erase(0, t.find_first_not_of(" \t\r"));
    t.erase(t.find_last_not_of(" \t\r") + 1);
    if (t.empty() || t[0] == ';') continue;
    if (!inside) {
      if (t == "<func>") {
        inside = true;
        have_ref = have_dm = false;
      } else if (!is_partition_line(t)) {
        throw bad("<func>");
      }
      continue;
    }
    if (t == "</func>") {
      if (!have_ref || !have_dm) throw bad("refobj= and dm= in the record");
      out.push_back(rec);
      inside = false;
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) throw bad("key=value");
    std::string key = t.substr(0, eq), value = t.substr(eq + 1);
    char* end = nullptr;
    errno = 0;
    if (key == "type") {
      if (value != "VPS") throw bad("type=VPS");
    } else if (key == "refobj") {
      rec.refobj = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || rec.refobj < 0)
        throw bad("a reference-object number");
      have_ref = true;
    } else if (key == "dm") {
      double dm = strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !dm_acceptable(dm))
        throw bad("a distance of 0 or more");
      rec.dm = (T_DISTANCE)dm;
      have_dm = true;
    } else {
      throw bad("type=, refobj= or dm=");
    }
  }
  if (in.bad()) throw unreadable(path);
  if (inside)
    throw failure(kExitData, path + ": the last record has no </func>");
  if (out.empty()) throw failure(kExitData, path + ": holds no <func> record");
  return out;
}

// ---------------------------------------------------------------- build

namespace {

std::vector<std::vector<ball_record>> levels_of(const build_options& o) {
  std::vector<std::vector<ball_record>> levels;
  std::vector<ball_record> all;
  for (const std::string& path : o.cfg) {
    std::vector<ball_record> recs = read_ball_records(path);
    if (o.functions.empty())
      levels.push_back(recs);
    else
      all.insert(all.end(), recs.begin(), recs.end());
  }
  if (!o.functions.empty()) {
    size_t at = 0;
    for (long k : o.functions) {
      if (at + (size_t)k > all.size())
        throw failure(kExitUsage,
                      "--functions asks for more ball partitions than the "
                      "--cfg files hold (" +
                          std::to_string(all.size()) + ")");
      levels.emplace_back(all.begin() + (long)at, all.begin() + (long)(at + k));
      at += (size_t)k;
    }
  }
  for (size_t l = 0; l < levels.size(); l++)
    if ((long)levels[l].size() > kMaxFunctionsPerLevel)
      throw failure(kExitUsage, "level " + std::to_string(l + 1) + " has " +
                                    std::to_string(levels[l].size()) +
                                    " ball partitions; at most " +
                                    std::to_string(kMaxFunctionsPerLevel) +
                                    " fit a level");
  return levels;
}

// The options with the files of o.design's design as --ref, --cfg and
// --functions; `sd` gets its stored settings.
build_options with_design_files(const build_options& o, stored_design& sd) {
  sd = read_design(o.design);
  if (!sd.has_objects)
    throw failure(kExitData, o.design +
                                 ": its design was given by hand; build from "
                                 "its --ref and --cfg files");
  build_options from = o;
  from.ref = design_ref_path(o.design);
  from.cfg = {design_cfg_path(o.design)};
  from.functions = sd.functions;
  return from;
}

// The reference objects of from.ref and the levels of from.cfg.
design_parts parts_of_files(const build_options& from, const data_type& type,
                            long dims) {
  design_parts p;
  object_reader r(from.ref, type, dims);
  while (r.next()) p.refs.emplace_back((const char*)r.data(), (size_t)r.len());
  p.levels = levels_of(from);
  return p;
}

}  // namespace

given_design read_given_design(const build_options& o, const data_type& type) {
  given_design g;
  g.rho = o.rho;
  g.eps = o.eps;
  build_options from = o;
  if (!o.design.empty()) {
    stored_design sd;
    from = with_design_files(o, sd);
    g.rho = (T_DISTANCE)sd.rho;
    g.eps = (T_DISTANCE)sd.eps;
  }
  g.parts = parts_of_files(from, type, type.is_vector ? o.dims : 0);
  return g;
}

namespace {

// A hand design is judged on this many sampled objects and queries.
const long kHandSample = 4000;
const long kHandQueries = 32;

// A design and where it came from: made here, read from files, or given by
// hand.
struct design_source {
  autodesign::design d;
  autodesign::design_report report;
  double radius = 0;  // what the report was judged at
  std::string method;
};

// Standard input as it is read, copied to the spool file.
struct spool_tee {
  int fd;
  const std::string* path;
};

ssize_t tee_read(void* cookie, char* buf, size_t size) {
  spool_tee* t = (spool_tee*)cookie;
  size_t got = fread(buf, 1, size, stdin);
  if (got == 0 && ferror(stdin)) return -1;
  write_all(t->fd, buf, got, *t->path);
  return (ssize_t)got;
}

// Standard input copied to a file beside the index, since a design reads
// the data twice (the sample, then the queries' neighbours). Objects in
// text are read as they are copied, so that input which is no data set
// (an endless line, the zero device) is refused as it would be without
// the design, rather than filling the disk.
std::shared_ptr<temp_file> spool_stdin(const std::string& index,
                                       const std::string& format,
                                       const data_type& type, long dims) {
  auto t = std::make_shared<temp_file>(index + ".input.tmp");
  unlink(t->path.c_str());
  int fd = create_new(t->path, 0600);
  char buf[1 << 16];
  size_t got;
  try {
    if (format == "text") {
      spool_tee tee{fd, &t->path};
      cookie_io_functions_t io = {tee_read, nullptr, nullptr, nullptr};
      FILE* f = fopencookie(&tee, "r", io);
      if (f == nullptr) throw unreadable("-");
      try {
        object_reader r(f, "-", type, dims);
        while (r.next()) {
        }
      } catch (...) {
        fclose(f);
        throw;
      }
      fclose(f);
    }
    while ((got = fread(buf, 1, sizeof buf, stdin)) > 0)
      write_all(fd, buf, got, t->path);
    if (ferror(stdin)) throw unreadable("-");
    sync_and_close(fd, t->path);
  } catch (...) {
    close(fd);
    throw;
  }
  return t;
}

}  // namespace

data_input file_input(const build_options& o, const data_type& type, long dims,
                      bool several_passes) {
  data_input in;
  in.name = o.data;
  in.path = o.data;
  if (in.path == "-" && several_passes) {
    in.spool = spool_stdin(o.index, o.format, type, dims);
    in.path = in.spool->path;
  }
  std::string path = in.path, format = o.format;
  const data_type* t = &type;
  std::shared_ptr<std::string> label = in.label;
  in.pass = [path, format, t, dims,
             label](const std::function<void(const void*, long)>& each) {
    auto r = open_objects(path, format, *t, dims, object_role::objects);
    progress shown(*label, *r);
    while (r->next()) {
      each(r->data(), r->len());
      shown.tick();
    }
    shown.done();
  };
  return in;
}

namespace {

design_source make_design(const build_options& o, const data_input& in,
                          const hash_metric& metric) {
  design_source src;
  autodesign::options ao;
  ao.metric = &metric;
  ao.target = o.auto_target == "auto" ? "" : o.auto_target;
  ao.value = o.auto_value;
  ao.seed = o.seed;
  // The sample indexes use pages of at least 8 KiB whatever the build's,
  // so that one seed gives one design for every page size that fits.
  ao.page_size = std::max(8192ul, o.page_size);
  // The design's passes over the data (the first samples it, a second
  // finds the queries' neighbours) show the reader's bar, its own phases
  // another.
  int passes = 0;
  autodesign::object_pass pass =
      [&](const std::function<void(const void*, long)>& each) {
        *in.label = passes++ == 0 ? "design: sampling the data"
                                  : "design: the queries' neighbours";
        in.pass(each);
        in.label->clear();
      };
  progress_bar bar("design", "objects", 0);
  std::string phase;
  if (bar.on())
    ao.progress = [&](const char* what, const char* unit, long done,
                      long total) {
      if (phase != what) {
        phase = what;
        bar.restart(std::string("design: ") + what, total, unit);
      }
      bar.update(done);
    };
  try {
    src.d = autodesign::design_for(pass, ao, &src.report);
  } catch (const failure&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw failure(kExitData, in.path + ": " + e.what());
  }
  bar.finish();
  src.radius = src.report.radius;
  src.method = src.report.method;
  return src;
}

// Writes the design files, reports the design and warns about a poor one.
void finish_design(const build_options& o, const design_source& src,
                   const data_type* type, long dims, bool hand) {
  write_design(o.index, src.d, src.report, type, dims, src.radius, !hand);
  if (o.automatic && !o.quiet)
    autodesign::print_design_report(src.d, src.report, stderr);
  std::string w = o.warn ? autodesign::degenerate_warning(src.d, src.report)
                         : std::string();
  if (!w.empty()) fprintf(stderr, "hashindex: %s\n", w.c_str());
  if (!o.plot.empty()) {
    std::string error;
    if (!autodesign::write_design_svg(src.d, src.report, o.plot, &error))
      throw failure(kExitData, error);
  }
}

}  // namespace

const data_type* type_of(const build_options& o) {
  const data_type* type = find_data_type(o.type.c_str());
  if (type == nullptr)
    throw failure(kExitUsage, "unknown data type \"" + o.type + "\"");
  if (type->is_vector && o.dims < 1)
    throw failure(kExitUsage, std::string(type->name) +
                                  " needs --dims of at least 1, found " +
                                  std::to_string(o.dims));
  return type;
}

void build_from(const build_options& o,
                const std::function<data_input()>& open_input,
                const design_parts* parts) {
  // A built-in type, or the application's metric (o.app).
  const data_type* type = o.app ? nullptr : type_of(o);
  if (o.app) {
    std::string fault = app_metric_name_fault(o.app->name);
    if (!fault.empty())
      throw failure(kExitUsage, "the name of a metric: " + fault);
    if (!o.design.empty())
      throw failure(kExitUsage,
                    "an index of an application's metric takes its design "
                    "by parts, not from design files");
  }
  if (!std::isfinite(o.rho) || !std::isfinite(o.eps))
    throw failure(kExitUsage, "--rho and --eps must be finite, found " +
                                  text_of(o.rho) + " and " + text_of(o.eps));
  if (o.index.empty() || o.index.back() == '/')
    throw failure(kExitUsage, "expected a name for the index, found \"" +
                                  o.index + "\" (a directory)");
  settings s;
  s.sequential = o.sequential;
  s.type = type != nullptr ? type->name : o.app->name;
  s.dims = type != nullptr && type->is_vector ? o.dims : 0;
  s.page_size = o.page_size;
  s.rho = o.rho;
  s.eps = o.eps;
  s.generation = 1;
  s.ids = true;
  long most = max_dims_for_page(s.page_size, kIdBytes);
  if (type != nullptr && type->is_vector && s.dims > most)
    throw failure(kExitData,
                  "--dims " + std::to_string(o.dims) +
                      " is more than a page of " + std::to_string(s.page_size) +
                      " bytes holds (at most " + std::to_string(most) +
                      " components); build with a larger --page-size");
  // The design reads bare objects with the type's own metric; the index's
  // objects carry their ids (object_ids.h), which its metric skips.
  index_metric metric = type != nullptr ? index_metric(*type, s.dims, true)
                                        : index_metric(*o.app, true);
  data_input in;
  bool opened = false;
  auto input = [&]() -> data_input& {
    if (!opened) in = open_input();
    opened = true;
    return in;
  };

  // Everything that can be refused is checked before a file is written.
  std::vector<std::string> refs;
  std::vector<std::vector<ball_record>> levels;
  build_options from = o;  // the design's files, for --design
  design_source src;
  if (!o.sequential) {
    if (o.automatic) {
      if (index_exists(o.index) && !o.force)
        throw failure(kExitData, o.index +
                                     ": an index of that name exists "
                                     "already; remove it or choose another "
                                     "name");
      src = make_design(o, input(), metric.bare());
      s.rho = src.d.rho;
      s.eps = src.d.eps;
      refs = src.d.refs;
      for (const auto& level : src.d.levels) {
        std::vector<ball_record> recs;
        for (const autodesign::ball& b : level)
          recs.push_back(ball_record{b.refobj, b.dm});
        levels.push_back(recs);
      }
    } else {
      if (!o.design.empty()) {
        stored_design sd;
        from = with_design_files(o, sd);
        s.rho = (T_DISTANCE)sd.rho;
        s.eps = (T_DISTANCE)sd.eps;
        src.d.target = sd.design.target;
        src.d.seed = sd.design.seed;
        src.radius = sd.radius;
        src.method = sd.report.method;
      } else {
        src.d.target.kind = "hand";
        src.d.target.value = o.rho;
        src.radius = o.rho;
      }
      std::string ref_name = from.ref;
      if (parts != nullptr) {
        refs = parts->refs;
        levels = parts->levels;
        ref_name = "the design";
        if (levels.empty())
          throw failure(kExitUsage, "the design has no level");
        for (size_t l = 0; l < levels.size(); l++)
          if (levels[l].empty() ||
              (long)levels[l].size() > kMaxFunctionsPerLevel)
            throw failure(kExitUsage,
                          "level " + std::to_string(l + 1) + " has " +
                              std::to_string(levels[l].size()) +
                              " ball partitions; expected 1 to " +
                              std::to_string(kMaxFunctionsPerLevel));
        // The files' reader refuses such a dm; a design given by call must
        // be refused alike.
        for (size_t l = 0; l < levels.size(); l++)
          for (const ball_record& rec : levels[l])
            if (!dm_acceptable(rec.dm))
              throw failure(kExitUsage,
                            "level " + std::to_string(l + 1) +
                                ": expected a dm of 0 or more, found " +
                                text_of(rec.dm));
      } else {
        if (type == nullptr)
          throw failure(kExitUsage,
                        "the design of an application's metric "
                        "is given by parts");
        design_parts p = parts_of_files(from, *type, s.dims);
        refs = std::move(p.refs);
        levels = std::move(p.levels);
      }
      if (refs.empty())
        throw failure(kExitData, ref_name + ": holds no reference object");
      for (const auto& level : levels)
        for (const ball_record& rec : level)
          if (rec.refobj < 0 || rec.refobj >= (long)refs.size())
            throw failure(kExitData, "a record names reference object " +
                                         std::to_string(rec.refobj) + " but " +
                                         ref_name + " holds " +
                                         std::to_string(refs.size()));
      src.d.rho = s.rho;
      src.d.eps = s.eps;
      src.d.refs = refs;
      for (const auto& level : levels) {
        std::vector<autodesign::ball> bl;
        for (const ball_record& rec : level)
          bl.push_back(autodesign::ball{rec.refobj, rec.dm});
        src.d.levels.push_back(bl);
      }
    }
    s.levels = (long)levels.size();
    s.ref_objs = (long)refs.size();
    if (s.levels > hash_hash::kMaxLevels)
      throw failure(kExitUsage,
                    "the design has " + std::to_string(s.levels) +
                        " levels; an index takes at most " +
                        std::to_string(hash_hash::kMaxLevels) +
                        " (a copy of an object marks each level it is "
                        "overloaded at with one bit)");
  }

  // A binary file's header (its vector length, an HDF5 file's distance) is
  // checked before anything is written, even the lock file.
  if (type != nullptr && o.format != "text" && !o.data.empty() && o.data != "-")
    open_objects(o.data, o.format, *type, s.dims, object_role::objects);

  // One build at a time: the second of two builds of one name waits (or
  // fails), then finds the index that the first one made.
  std::unique_ptr<index_lock> lock = lock_for_build(o.index);
  // --force builds the new index as the generation after the old one,
  // beside it: the commit (finish_changed) replaces the settings in one
  // rename and only then removes the old generation, so a forced build that
  // fails leaves the old index whole.
  long old_generation = 0;
  bool trusted = true;  // the old settings say which generation is current
  if (index_exists(o.index)) {
    if (!o.force)
      throw failure(kExitData, o.index +
                                   ": an index of that name exists "
                                   "already; remove it or choose another "
                                   "name (or build with --force)");
    // Settings that are refused (edited, damaged) are replaced all the
    // same, but cannot say which files are current: the build goes after
    // every generation there, and the next change removes what it left.
    try {
      settings old = read_settings(o.index);
      trusted = old.sealed != settings::seal::broken;
      old_generation = old.generation;
    } catch (const failure&) {
      trusted = false;
    }
    if (!trusted) old_generation = newest_generation(o.index);
  }
  bool old_design_objects = false;  // the old design wrote .ref and .cfg
  if (old_generation > 0) try {
      old_design_objects = read_design(o.index).has_objects;
    } catch (const failure&) {
    }
  remove_leftovers(o.index, trusted ? old_generation : -1);
  long generation = old_generation + 1;
  auto ix = std::make_unique<open_index>();
  ix->conf = s;
  ix->metric = metric;
  ix->app = o.app;
  ix->conf.generation = old_generation > 0 ? old_generation : 1;
  ix->generation = generation;
  ix->lock = std::move(lock);
  std::string db = db_path(o.index, generation),
              idx = idx_path(o.index, generation);
  // A hand design is judged on a sample taken while the objects go in.
  autodesign::reservoir sample(kHandSample, kHandQueries, src.d.seed);
  bool judge = !o.sequential && !o.automatic;
  try {
    // Created here, where a failure can still be told: the structures'
    // own constructors end the process on one.
    hash_file* file = create_data_file(db, s.page_size);
    // The structure owns its metric before it computes a distance.
    if (o.sequential) {
      hash_seq* q = new hash_seq(file);
      ix->structure.reset(q);
      q->own_state(metric.stored());
    } else {
      hash_hash* h =
          new hash_hash(idx.c_str(), file, s.levels, s.ref_objs, s.rho, s.eps);
      ix->structure.reset(h);
      h->own_state(metric.stored());
      for (size_t i = 0; i < refs.size(); i++) {
        std::string ref = with_id(refs[i].data(), (long)refs[i].size(), kNoId);
        void* copy = malloc(ref.size());
        memcpy(copy, ref.data(), ref.size());
        h->init_ref_object((int)i,
                           new hash_object(copy, (long)ref.size(), s.ref_objs));
      }
      for (size_t l = 0; l < levels.size(); l++) {
        hash_split_function* f = new hash_split_function();
        for (const ball_record& rec : levels[l])
          f->add_function(
              new hash_vpsbinsplit_function(h, (int)rec.refobj, rec.dm));
        h->init_level((int)l, (unsigned)f->get_buckets_count(), f,
                      levels[l][0].refobj);
      }
      h->init_level((int)levels.size(), 0, nullptr,
                    levels.empty() ? 0 : levels[0][0].refobj);
    }
    start_checksums(*ix);
    if (o.stats) ix->structure->reset_insdel_stats();
    long dists = ix->structure->get_ref_objs_count();
    long n = 0;
    const data_input& objects = input();
    *objects.label = "inserting";
    objects.pass([&](const void* data, long len) {
      if (judge) sample.offer(data, objects.with_ids ? len - kIdBytes : len);
      std::string stored = objects.with_ids
                               ? std::string((const char*)data, (size_t)len)
                               : with_id(data, len, n);
      require_fits_page(objects.name, n, (long)stored.size(), true,
                        s.page_size);
      hash_object obj((void*)stored.data(), (long)stored.size(), dists);
      rc_t rc = ix->structure->insert_object(&obj);
      if (rc != 0)
        throw store_failure(objects.name, n, (long)stored.size(), rc,
                            s.page_size, ix->structure.get());
      n++;
    });
    ix->conf.next_id = objects.with_ids ? objects.next_id : n;
    require_sound(o.index, *ix, 0, "the build");
    if (o.stats) {
      ix->structure->print_insdel_stats(stderr, nullptr);
      print_change_summary(ix->structure.get(), n);
    }
  } catch (...) {
    abandon_changed(o.index, std::move(ix));
    throw;
  }
  // The design files are written under the writer lock, as is every file of
  // the index, so that the next writer removes what a killed build left.
  std::unique_ptr<index_lock> held = finish_changed(o.index, std::move(ix));
  // The old index's design report does not describe the new one. Its
  // reference and partition files are replaced by a design that writes
  // them and may be this build's input; a sequential structure has no
  // design, so those the old design wrote go.
  if (old_generation > 0)
    remove_design_files(o.index, o.sequential && old_design_objects);
  if (!o.sequential) {
    if (judge) {
      src.report = autodesign::evaluate(src.d, sample.take(),
                                        (T_DISTANCE)src.radius, &metric.bare());
      src.report.method = src.method;
    }
    finish_design(o, src, type, s.dims,
                  judge && o.design.empty() && parts == nullptr);
  }
}

build_options with_file_dims(const build_options& given) {
  build_options o = given;
  const data_type* type = find_data_type(o.type.c_str());
  if (type == nullptr || !type->is_vector || o.dims != 0 ||
      o.format == "text" || o.data.empty() || o.data == "-")
    return o;
  auto first = open_objects(o.data, o.format, *type, 0, object_role::objects);
  if (!first->next())
    throw failure(kExitData, o.data + ": holds no vector to take --dims from");
  o.dims = first->len() / (long)sizeof(float);
  return o;
}

int build(const build_options& given) {
  build_options o = with_file_dims(given);
  const data_type* type = type_of(o);
  long dims = type->is_vector ? o.dims : 0;
  build_from(
      o, [&]() { return file_input(o, *type, dims, o.automatic); }, nullptr);
  return kExitOk;
}

int design(const build_options& given) {
  build_options o = with_file_dims(given);
  const data_type* type = type_of(o);
  long dims = type->is_vector ? o.dims : 0;
  type_metric m(*type, dims);
  design_source src =
      make_design(o, file_input(o, *type, dims, true), m.metric());
  finish_design(o, src, type, dims, false);
  return kExitOk;
}

// ----------------------------------------------------------------
// insert/delete

namespace {

// Whether an object surely fits a page of the index: a larger one goes to
// the structure at once, which stores or refuses it as before, since the
// fold of a journal holding it could fail.
bool fits_journal(const open_index& ix, long len) {
  return len + 64 <= (long)ix.conf.page_size;
}

// The id of a stored object; kNoId in an index without ids.
int64_t id_of_stored(const settings& conf, const std::string& bytes) {
  return conf.ids ? id_of(bytes.data(), (long)bytes.size()) : kNoId;
}

// True when the index holds the object whose stored bytes (its id
// included) are `bytes`: among the objects inserted since the generation,
// or in the structure and not deleted since.
bool holds_exact(open_index& ix, const std::string& bytes, rc_t& rc) {
  const journal_overlay* ov = ix.journal.get();
  if (ov != nullptr)
    for (const std::string& x : ov->inserted())
      if (x == bytes) return true;
  long copies = stored_copies(ix, bytes, rc);
  long gone = 0;
  if (ov != nullptr) {
    auto t = ov->tombstones().find(bytes);
    if (t != ov->tombstones().end()) gone = t->second;
  }
  return copies > gone;
}

}  // namespace

// A change appends its objects to the journal while the journal stays
// within its limit; once it would not, the journal and the change so far
// are folded into a new full generation and the rest goes there directly.
change_outcome change_objects(const std::string& index, object_source& r,
                              const change_request& c) {
  // An insertion appends to the journal without the structure while the
  // journal has room: its cost follows the change, not the index. The
  // structure is opened only to fold the journal, or for --stats.
  std::unique_ptr<open_index> ix;
  if (c.inserting && !c.stats && !c.locked) ix = open_for_append(index, c.app);
  if (ix == nullptr) ix = open_for_journal(index, c.app);
  change_outcome res;
  bool journaling = journal_allowed(*ix);
  std::vector<journal_record> added;
  try {
    // The objects were read for the type of the settings before the lock:
    // a build --force meanwhile may have made another index of the name.
    if (ix->conf.type != c.type || ix->conf.dims != c.dims)
      throw failure(kExitData, index +
                                   ": was built again while this command "
                                   "waited for it; run the command again");
    if (c.exact && !ix->conf.ids)
      throw failure(kExitUsage, index + ": its objects carry no ids");
    if (c.locked) c.locked(*ix);
    long limit = 0;
    if (journaling) {
      limit = journal_limit(*ix);
      if (ix->journal == nullptr)
        ix->journal = std::make_shared<journal_overlay>();
    }
    auto fold = [&]() {
      ix = fold_for_change(index, std::move(ix));
      journaling = false;
      if (c.stats) ix->structure->reset_insdel_stats();
    };
    if (!journaling) fold();
    if (c.stats) ix->structure->reset_insdel_stats();
    progress shown(c.label, r);
    while (r.next()) {
      // An inserted object takes the next id; one to delete is given by
      // its bytes alone, and removes the stored object equal to it that
      // find_for_delete chooses, unless it is given as stored (c.exact),
      // its id included.
      std::string stored;
      if (c.exact)
        stored.assign((const char*)r.data(), (size_t)r.len());
      else if (ix->conf.ids)
        stored = with_id(r.data(), r.len(),
                         c.inserting ? ix->conf.next_id++ : kNoId);
      else
        stored.assign((const char*)r.data(), (size_t)r.len());
      if (c.inserting)
        require_fits_page(c.name, r.count() - 1, (long)stored.size(),
                          ix->conf.ids, ix->conf.page_size);
      if (journaling &&
          (ix->journal->records() + 1 > limit ||
           (c.inserting && !fits_journal(*ix, (long)stored.size()))))
        fold();
      if (journaling) {
        journal_record rec{c.inserting, std::string()};
        rc_t rc = heOK;
        bool found = true;
        if (c.inserting) {
          rec.bytes = stored;
        } else if (c.exact) {
          found = holds_exact(*ix, stored, rc);
          rec.bytes = stored;
        } else {
          found = find_for_delete(*ix, stored.data(), (long)stored.size(),
                                  rec.bytes, rc);
        }
        require_sound(index, *ix, rc, "the deletion");
        if (!found) {
          res.missing++;
        } else {
          ix->journal->apply(rec);
          if (c.inserting) res.ids.push_back(id_of_stored(ix->conf, rec.bytes));
          added.push_back(std::move(rec));
          res.done++;
        }
        shown.tick();
        continue;
      }
      hash_object obj((void*)stored.data(), (long)stored.size(),
                      ix->structure->get_ref_objs_count());
      rc_t rc;
      if (c.inserting) {
        rc = ix->structure->insert_object(&obj);
      } else if (c.exact) {
        index_metric::delete_by_id by_id(*ix->metric);
        rc = ix->structure->delete_object(&obj);
      } else {
        // The object meant is chosen as the journal chooses it; then that
        // one goes, with every copy it has and no copy of an equal one.
        std::string chosen;
        rc_t found_rc = heOK;
        bool found = find_for_delete(*ix, stored.data(), (long)stored.size(),
                                     chosen, found_rc);
        require_sound(index, *ix, found_rc, "the deletion");
        rc = heNOTFOUND;
        if (found) {
          hash_object one((void*)chosen.data(), (long)chosen.size(),
                          ix->structure->get_ref_objs_count());
          index_metric::delete_by_id by_id(*ix->metric);
          rc = ix->structure->delete_object(&one);
        }
      }
      if (!c.inserting && (rc == heNOTFOUND || rc == heBLOCKEMPTY)) {
        res.missing++;
      } else if (rc != 0 && c.inserting) {
        throw store_failure(c.name, r.count() - 1, (long)stored.size(), rc,
                            ix->conf.page_size, ix->structure.get());
      } else if (rc != 0) {
        throw failure(kExitData, c.name + ": object " +
                                     std::to_string(r.count() - 1) +
                                     " cannot be deleted (code " +
                                     std::to_string(rc) + ")");
      } else {
        if (c.inserting) res.ids.push_back(id_of_stored(ix->conf, stored));
        res.done++;
      }
      shown.tick();
    }
    shown.done();
    require_sound(index, *ix, 0,
                  c.inserting ? "the insertion" : "the deletion");
    if (c.stats) {
      ix->structure->print_insdel_stats(stderr, nullptr);
      print_change_summary(ix->structure.get(), r.count());
      fputs(journal_stats(*ix).c_str(), stderr);
    }
  } catch (...) {
    abandon_changed(index, std::move(ix));
    throw;
  }
  if (journaling)
    commit_journal(index, std::move(ix), added);
  else
    finish_changed(index, std::move(ix));
  return res;
}

// ---------------------------------------------------------------- remove

int remove_index(const std::string& index) {
  std::string conf = conf_path(index);
  auto refuse = [&] {
    return failure(kExitData, index + ": not an index (" + conf +
                                  " is missing or is not a settings file "
                                  "written by hashindex); nothing removed");
  };
  if (index.empty() || index.back() == '/' || !is_settings_file(conf))
    throw refuse();
  // The writer lock keeps every other change out, the generation lock held
  // exclusively lets readers that are opening the files finish first; a
  // command that comes after finds no settings, so no index.
  index_lock lock(index, true);
  lock.lock_writer();
  lock.own_generation();
  if (!is_settings_file(conf)) throw refuse();  // removed while we waited
  // The design files .ref and .cfg of a hand design are the user's input,
  // only named like the index's: they go only when the design wrote them.
  bool own_objects = true;
  try {
    own_objects = read_design(index).has_objects;
  } catch (const failure&) {
  }
  // The settings first: without them the rest is what an interrupted
  // command leaves, which the next build of the name removes.
  if (unlink(conf.c_str()) != 0)
    throw failure(kExitData, conf + ": cannot be removed (" +
                                 std::string(strerror(errno)) + ")");
  remove_leftovers(index, 0);
  remove_design_files(index, own_objects);
  // What a design or a build that was interrupted left under its names.
  for (const std::string& p : {design_settings_path(index),
                               design_ref_path(index), design_cfg_path(index)})
    remove_own_file(p + ".tmp");
  remove_own_file(index + ".input.tmp");
  std::string unsynced = sync_folder(index);
  if (!unsynced.empty())
    throw failure(kExitData, index +
                                 ": removed, but the folder cannot be forced "
                                 "to disk (" +
                                 unsynced + ")");
  // INDEX.lock stays: a command waiting on it holds its lock on that very
  // file, and one made anew under the name would let two commands in.
  return kExitOk;
}

// ---------------------------------------------------------------- queries

// ---------------------------------------------------------------- joins

namespace {

// True when both indexes hash every object alike: the same reference
// objects, levels and ball partitions.
bool same_design(hash_hash* a, hash_hash* b) {
  // rho decides which objects a level passes on, so it is part of the
  // levels: with another rho, corresponding buckets hold other objects.
  if (a->get_ref_objs_count() != b->get_ref_objs_count() ||
      a->get_levels_count() != b->get_levels_count() ||
      a->get_rho() != b->get_rho())
    return false;
  for (long i = 0; i < a->get_ref_objs_count(); i++) {
    hash_object* x = a->get_ref_object((int)i);
    hash_object* y = b->get_ref_object((int)i);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr &&
        (x->get_data_len() != y->get_data_len() ||
         memcmp(x->get_data(), y->get_data(), (size_t)x->get_data_len()) != 0))
      return false;
  }
  for (long l = 0; l < a->get_levels_count(); l++) {
    hash_split_function* f = a->get_split_function(l);
    hash_split_function* g = b->get_split_function(l);
    if ((f == nullptr) != (g == nullptr)) return false;
    if (f == nullptr) continue;
    if (f->get_functions_count() != g->get_functions_count()) return false;
    for (long k = 0; k < f->get_functions_count(); k++)
      if (f->get_function(k)->get_point1_idx() !=
              g->get_function(k)->get_point1_idx() ||
          f->get_function(k)->get_dm() != g->get_function(k)->get_dm())
        return false;
  }
  return true;
}

}  // namespace

void check_join(const join_options& o, open_index& ix, open_index* other) {
  if (!(o.mu >= 0))
    throw failure(kExitUsage, "--mu must be 0 or more, found " + text_of(o.mu));
  require_not_sequential(ix, "joins");
  require_ids(ix, o.index, o.ids);
  hash_hash* h = static_cast<hash_hash*>(ix.structure.get());
  if (o.method == "window" && (o.mu > 2 * ix.conf.rho || ix.conf.eps < o.mu))
    throw failure(kExitUsage,
                  "the window join cannot find every pair within mu " +
                      text_of(o.mu) + " in " + o.index + " (built with rho " +
                      text_of(ix.conf.rho) + ", eps " + text_of(ix.conf.eps) +
                      "; it needs mu <= 2*rho and eps >= mu); use --method "
                      "range");
  if (other == nullptr) return;
  if (o.method != "window")
    throw failure(kExitUsage,
                  "--with joins two indexes by the window "
                  "method only");
  require_not_sequential(*other, "joins");
  if (other->conf.type != ix.conf.type || other->conf.dims != ix.conf.dims)
    throw failure(kExitUsage, o.with + " holds " + other->conf.type +
                                  " objects, " + o.index + " holds " +
                                  ix.conf.type + " objects");
  // One set of hooks serves both indexes' objects, so they must carry
  // ids alike.
  if (other->conf.ids != ix.conf.ids)
    throw failure(kExitUsage,
                  (ix.conf.ids ? o.with : o.index) +
                      " was built by an earlier version, whose objects "
                      "carry no ids, and " +
                      (ix.conf.ids ? o.index : o.with) +
                      " by this one; build the older one again to join "
                      "them");
  if (!same_design(h, static_cast<hash_hash*>(other->structure.get())))
    throw failure(kExitUsage, o.with +
                                  " was not built with the same "
                                  "reference objects, levels and rho as " +
                                  o.index);
  if (o.mu > 2 * other->conf.rho || other->conf.eps < o.mu)
    throw failure(kExitUsage,
                  "the window join cannot find every pair "
                  "within mu " +
                      text_of(o.mu) + " in " + o.with +
                      "; it needs mu <= 2*rho and eps >= mu");
}

}  // namespace hashindex
