// The index by call: build, open, change, query and join, with ids.
#include "index_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "HBlock.h"
#include "HBucket.h"
#include "HFile.h"
#include "HGlobal.h"
#include "HHash.h"
#include "HQObject.h"
#include "autodesign.h"
#include "data_types.h"
#include "design_files.h"
#include "design_report.h"
#include "index_search.h"
#include "journal.h"
#include "object_ids.h"
#include "object_source.h"
#include "parallel.h"
#include "quiet_stdout.h"
#include "user.h"

namespace hashindex {

namespace {

// Calls `each` with every stored record (id trailer included) of `ix`:
// the pages of the multilevel structure's blocks, or every page of the
// sequential one, without the objects deleted since (an id names one
// object, so every copy of a deleted one goes), then the objects inserted
// since. Copies kept for joins come once per copy.
void for_each_record(const std::string& index, open_index& ix,
                     const std::function<void(const void*, long)>& each) {
  const journal_overlay* ov = ix.journal.get();
  hash_file* db = ix.structure->get_db();
  page_pins pins(ix);
  for (shpid_t p : object_pages(ix)) {
    gist_file::page_descr* pg = pins.pin(p);
    long count = pg == nullptr ? -1 : db->get_count_of_objects(pg);
    for (long i = 0; i < count; i++) {
      P_VOID data;
      long len;
      if (db->get_object(pg, (int)i, data, len) != 0) break;
      if (ov != nullptr && !ov->tombstones().empty() &&
          ov->tombstones().count(std::string((const char*)data, (size_t)len)))
        continue;
      each(data, len);
    }
    if (pg != nullptr) db->unpinPage(pg);
    require_sound(index, ix, count < 0 ? heFILEERROR : 0,
                  "reading the objects");
  }
  if (ov != nullptr)
    for (const std::string& x : ov->inserted()) each(x.data(), (long)x.size());
}

// Objects held in memory, handed out as a reader of a file would.
class memory_source : public object_source {
 public:
  explicit memory_source(const std::vector<std::string>& objects)
      : objects_(objects) {}
  bool next() override {
    free(data_);
    data_ = nullptr;
    if ((size_t)count_ >= objects_.size()) return false;
    const std::string& o = objects_[(size_t)count_++];
    len_ = (long)o.size();
    data_ = malloc(o.empty() ? 1 : o.size());
    if (data_ == nullptr) throw std::bad_alloc();
    memcpy(data_, o.data(), o.size());
    return true;
  }

 private:
  const std::vector<std::string>& objects_;
};

long long nanoseconds(const struct timespec& t) {
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The failure of a call on an index whose settings file is gone.
index_removed removed(const std::string& index) {
  return index_removed(index + ": the index was removed (" + conf_path(index) +
                       " is missing)");
}

// The views (one_call) the calling thread holds, the innermost first.
thread_local index_api::one_call* thread_views = nullptr;

std::mutex quiet_mu;
int quiet_users = 0;
quiet_stdout* quiet_now = nullptr;

}  // namespace

quiet_calls::quiet_calls() {
  std::lock_guard<std::mutex> l(quiet_mu);
  if (quiet_users == 0) quiet_now = new quiet_stdout;
  quiet_users++;
}

quiet_calls::~quiet_calls() {
  std::lock_guard<std::mutex> l(quiet_mu);
  if (--quiet_users == 0) {
    delete quiet_now;
    quiet_now = nullptr;
  }
}

index_api::one_call::one_call(index_api& api)
    : api_(api),
      outer_(thread_views),
      views_(&thread_views),
      snap_(api.current()) {
  thread_views = this;
}

index_api::one_call::~one_call() {
  // Views end innermost first; one that does not is unlinked wherever it is
  // in the list of the thread that made it.
  for (one_call** c = views_; *c != nullptr; c = &(*c)->outer_)
    if (*c == this) {
      *c = outer_;
      break;
    }
}

index_api::one_call* index_api::thread_view() const {
  for (one_call* c = thread_views; c != nullptr; c = c->outer_)
    if (&c->api_ == this) return c;
  return nullptr;
}

std::shared_ptr<index_snapshot> index_api::held() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return snap_;
}

std::shared_ptr<index_snapshot> index_api::current() {
  if (one_call* v = thread_view()) return v->snap_;
  refresh();
  return held();
}

settings index_api::conf() const {
  const one_call* v = thread_view();
  return v != nullptr ? v->snap_->ix->conf : held()->ix->conf;
}

std::unique_ptr<index_api> index_api::open(
    const std::string& index, std::shared_ptr<const app_metric> app) {
  std::unique_ptr<index_api> api(new index_api(index, std::move(app)));
  {
    std::unique_lock<std::shared_mutex> l(api->mu_);
    api->reopen();
  }
  if (!api->snap_->ix->conf.ids)
    throw bad_input(index +
                    ": its objects carry no ids (it was built by an earlier "
                    "version); build it again to use it here");
  return api;
}

std::unique_ptr<index_api> index_api::build(
    const build_request& r, const std::vector<std::string>& objects) {
  build_options o;
  o.index = r.index;
  o.type = r.type;
  o.dims = r.dims;
  o.page_size = r.page_size;
  o.sequential = r.sequential;
  o.quiet = true;
  o.warn = r.warn;
  o.seed = r.seed;
  if (r.given) {
    o.rho = r.rho;
    o.eps = r.eps;
  } else if (!r.sequential) {
    o.automatic = true;
    o.auto_target = r.target.empty() ? "auto" : r.target;
    o.auto_value = r.value;
  }
  o.app = r.app;
  const data_type* type = nullptr;
  if (r.app == nullptr) {
    type = find_data_type(r.type.c_str());
    if (type == nullptr)
      throw bad_input("unknown data type \"" + r.type + "\"");
  } else if (!app_metric_name_fault(r.app->name).empty()) {
    throw bad_input("the name of a metric: " +
                    app_metric_name_fault(r.app->name));
  }
  if (r.page_size < 256 || r.page_size > (1ul << 24))
    throw bad_input("expected a page size of 256 to 16777216 bytes, found " +
                    std::to_string(r.page_size));
  // The objects are checked as an insertion checks them (the letters of a
  // sequence, zero bytes, vector components) before the design or the
  // structure computes a distance between them. An application's objects
  // are its own to check.
  if (type != nullptr) {
    for (size_t i = 0; i < objects.size(); i++)
      check_object_of(*type, r.dims, objects[i], "object " + std::to_string(i));
    if (r.given)
      for (size_t i = 0; i < r.design.refs.size(); i++)
        check_object_of(
            *type, r.dims, r.design.refs[i],
            "reference object " + std::to_string(i) + " of the design");
  }
  auto input = [&]() {
    data_input in;
    in.name = in.path = "the objects";
    in.pass = [&](const std::function<void(const void*, long)>& each) {
      for (const std::string& obj : objects) each(obj.data(), (long)obj.size());
    };
    return in;
  };
  {
    // The design and the build show their progress on standard output.
    quiet_calls quiet;
    build_from(o, input, r.given ? &r.design : nullptr);
  }
  return open(r.index, r.app);
}

index_api::~index_api() {
  snap_.reset();
  if (seen_.fd >= 0) close(seen_.fd);
}

void index_api::reopen() {
  // The settings file is opened before the index: a commit between the two
  // leaves a file older than the view, which the next refresh() takes for
  // a change (one reopening too many, never a change missed).
  settings_seen now_seen;
  now_seen.fd =
      ::open(conf_path(name_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (now_seen.fd < 0 && errno == ENOENT && snap_) throw removed(name_);
  struct stat st;
  if (now_seen.fd >= 0 && fstat(now_seen.fd, &st) == 0) {
    now_seen.dev = st.st_dev;
    now_seen.ino = st.st_ino;
    now_seen.size = st.st_size;
    now_seen.mtime_ns = nanoseconds(st.st_mtim);
    now_seen.ctime_ns = nanoseconds(st.st_ctim);
  }
  // The index as it is now is opened before the old view goes: when it
  // cannot be opened (its settings refused), the handle keeps the view it
  // had instead of none.
  auto now = std::make_shared<index_snapshot>();
  try {
    now->ix = open_existing(name_, app_);
  } catch (...) {
    if (now_seen.fd >= 0) close(now_seen.fd);
    throw;
  }
  // Calls still working on the snapshot before keep it until they end.
  snap_ = std::move(now);
  if (seen_.fd >= 0) close(seen_.fd);
  seen_ = now_seen;
}

bool index_api::unchanged() const {
  // The settings file is replaced by a rename at every commit, so a new
  // inode means a new index state; the one the handle saw stays open, so
  // its number is not reused. Size and times catch an edit in place.
  struct stat st;
  if (stat(conf_path(name_).c_str(), &st) != 0) {
    if (errno == ENOENT) throw removed(name_);
    throw unreadable(conf_path(name_));
  }
  return seen_.fd >= 0 && st.st_dev == seen_.dev && st.st_ino == seen_.ino &&
         st.st_size == seen_.size &&
         nanoseconds(st.st_mtim) == seen_.mtime_ns &&
         nanoseconds(st.st_ctim) == seen_.ctime_ns;
}

bool index_api::refresh() {
  if (thread_view() != nullptr) return false;
  {
    // The common case, no commit since: one stat, readers side by side.
    std::shared_lock<std::shared_mutex> l(mu_);
    if (unchanged()) return false;
  }
  // Another thread may have opened the index again between the two locks.
  std::unique_lock<std::shared_mutex> l(mu_);
  if (unchanged()) return false;
  reopen();
  return true;
}

void index_api::check_object(const std::string& obj,
                             const std::string& what) const {
  const one_call* v = thread_view();
  check_object_in(v != nullptr ? *v->snap_->ix : *held()->ix, obj, what);
}

void index_api::check_object_in(const open_index& ix, const std::string& obj,
                                const std::string& what) const {
  const data_type* t = ix.metric->type();
  if (t != nullptr) check_object_of(*t, ix.conf.dims, obj, what);
}

void index_api::check_object_of(const data_type& type, long dims,
                                const std::string& obj,
                                const std::string& what) {
  const data_type* t = &type;
  long len = (long)obj.size();
  if (t->is_vector) {
    if (len != 4 * dims)
      throw bad_input("expected " + std::to_string(dims) + " components as " +
                      what + ", found " + std::to_string(len / 4));
    std::string why = vector_fault_as(
        obj.data(), len, t->dist == dist_func_angular_float_vector, what);
    if (!why.empty()) throw bad_input(why);
  } else if (t->dist == dist_func_url_sets) {
    if (len < (long)sizeof(t_url_data))
      throw bad_input("expected a set of URLs as " + what);
  } else {
    if (len < 1 || obj.back() != '\0' ||
        memchr(obj.data(), '\0', (size_t)(len - 1)) != nullptr)
      throw bad_input("expected text without zero bytes as " + what);
    if (t->dist == dist_func_dna)
      for (long i = 0; i + 1 < len; i++)
        if (strchr(kDnaLetters, obj[(size_t)i]) == nullptr) {
          // A byte that is no printable ASCII is named by its code: the
          // message must stay valid text (Python decodes it as UTF-8).
          unsigned char c = (unsigned char)obj[(size_t)i];
          char shown[8];
          if (c >= 0x20 && c < 0x7f)
            snprintf(shown, sizeof shown, "%c", c);
          else
            snprintf(shown, sizeof shown, "\\x%02X", c);
          throw bad_input(std::string("expected the letters ") + kDnaLetters +
                          " in " + what + ", found '" + shown + "'");
        }
  }
}

namespace {

std::vector<int64_t> ids_of(const std::string& index, open_index& ix) {
  std::set<int64_t> all;
  for_each_record(index, ix,
                  [&](const void* d, long len) { all.insert(id_of(d, len)); });
  return std::vector<int64_t>(all.begin(), all.end());
}

}  // namespace

long index_api::size() {
  std::shared_ptr<index_snapshot> s = current();
  const open_index& ix = *s->ix;
  // The settings count the generation's objects; the journal's changes
  // since are in its overlay (a deletion leaves a tombstone only for an
  // object of the generation, each id once).
  const journal_overlay* ov = ix.journal.get();
  if (ix.conf.objects >= 0)
    return ix.conf.objects +
           (ov == nullptr
                ? 0
                : (long)ov->inserted().size() - (long)ov->tombstones().size());
  if (s->size < 0) s->size = (long)ids_of(name_, *s->ix).size();
  return s->size;
}

std::vector<int64_t> index_api::ids() {
  std::shared_ptr<index_snapshot> s = current();
  return ids_of(name_, *s->ix);
}

std::vector<std::string> index_api::objects(const std::vector<int64_t>& ids) {
  std::shared_ptr<index_snapshot> s = current();
  std::map<int64_t, std::string> found;
  std::set<int64_t> wanted(ids.begin(), ids.end());
  for_each_record(name_, *s->ix, [&](const void* d, long len) {
    int64_t id = id_of(d, len);
    if (wanted.count(id) != 0)
      found[id].assign((const char*)d, (size_t)(len - kIdBytes));
  });
  std::vector<std::string> out;
  for (int64_t id : ids) {
    auto it = found.find(id);
    if (it == found.end())
      throw bad_input(name_ + ": holds no object of id " + std::to_string(id));
    out.push_back(it->second);
  }
  return out;
}

change_outcome index_api::change(
    const std::vector<std::string>& objects, bool inserting, bool exact,
    const std::function<void(open_index&)>& locked) {
  // A removed index says so, and the objects are of the type of the index
  // as committed now (the change refuses them when a build replaced it
  // meanwhile).
  refresh();
  // Changes through the handle take turns, and no reader takes the
  // snapshot while one runs: a read that begins now answers the index as
  // this change leaves it.
  std::unique_lock<std::shared_mutex> l(mu_);
  change_request c;
  c.locked = locked;
  c.inserting = inserting;
  c.exact = exact;
  c.name = "the objects";
  c.type = snap_->ix->conf.type;
  c.dims = snap_->ix->conf.dims;
  c.app = app_;
  memory_source src(objects);
  change_outcome res;
  // The views of this thread see its change at once.
  auto follow = [&] {
    for (one_call* v = thread_views; v != nullptr; v = v->outer_)
      if (&v->api_ == this) v->snap_ = snap_;
  };
  try {
    res = change_objects(name_, src, c);
  } catch (...) {
    // What the change says is the failure, whether the index opens again
    // or not.
    try {
      reopen();
      follow();
    } catch (const failure&) {
    }
    throw;
  }
  reopen();
  follow();
  return res;
}

std::vector<int64_t> index_api::insert(
    const std::vector<std::string>& objects) {
  for (size_t i = 0; i < objects.size(); i++)
    check_object(objects[i], "object " + std::to_string(i));
  if (objects.empty()) return {};
  return change(objects, true, false).ids;
}

void index_api::remove_ids(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  // A deletion finds an object through its bytes, so those of every id
  // come first, from the index as committed under the writer lock: an id
  // another writer inserted is found, one it deleted is not, and nothing
  // else can change it before this change commits.
  std::set<int64_t> wanted(ids.begin(), ids.end());
  std::vector<std::string> stored;
  auto find = [&](open_index& now) {
    std::map<int64_t, std::string> found;
    for_each_record(name_, now, [&](const void* d, long len) {
      int64_t id = id_of(d, len);
      if (wanted.count(id) != 0) found[id].assign((const char*)d, (size_t)len);
    });
    for (int64_t id : wanted)
      if (found.count(id) == 0)
        throw bad_input(name_ + ": holds no object of id " +
                        std::to_string(id));
    for (auto& f : found) stored.push_back(f.second);
  };
  change(stored, false, true, find);
}

long index_api::remove_objects(const std::vector<std::string>& objects) {
  for (size_t i = 0; i < objects.size(); i++)
    check_object(objects[i], "object " + std::to_string(i));
  if (objects.empty()) return 0;
  return change(objects, false, false).missing;
}

std::vector<id_answer> index_api::answers(std::vector<answer>& found) {
  order_answers(found, true);
  std::vector<id_answer> out;
  out.reserve(found.size());
  for (const answer& a : found)
    out.push_back({id_of(a.bytes.data(), (long)a.bytes.size()), a.dist});
  return out;
}

std::vector<id_answer> index_api::range_in(open_index& ix,
                                           const std::string& query,
                                           T_DISTANCE radius) {
  check_object_in(ix, query, "the query");
  std::string q = with_id(query.data(), (long)query.size(), kNoId);
  std::vector<answer> found;
  rc_t rc = range_search(ix, q.data(), (long)q.size(), radius,
                         range_method::exact, found);
  require_sound(name_, ix, rc, "the query");
  return answers(found);
}

std::vector<id_answer> index_api::knn_in(open_index& ix,
                                         const std::string& query, long k) {
  check_object_in(ix, query, "the query");
  std::string q = with_id(query.data(), (long)query.size(), kNoId);
  std::vector<answer> found;
  rc_t rc = knn_search(ix, q.data(), (long)q.size(), k, found);
  require_sound(name_, ix, rc, "the query");
  return answers(found);
}

std::vector<id_answer> index_api::range(const std::string& query,
                                        T_DISTANCE radius) {
  if (!(radius >= 0))
    throw bad_input("expected a radius of 0 or more, found " + text_of(radius));
  std::shared_ptr<index_snapshot> s = current();
  return range_in(*s->ix, query, radius);
}

std::vector<id_answer> index_api::knn(const std::string& query, long k) {
  if (k < 1)
    throw bad_input("expected k of 1 or more, found " + std::to_string(k));
  std::shared_ptr<index_snapshot> s = current();
  return knn_in(*s->ix, query, k);
}

std::vector<std::vector<id_answer>> index_api::range(
    const std::vector<std::string>& queries, T_DISTANCE radius,
    unsigned threads) {
  if (!(radius >= 0))
    throw bad_input("expected a radius of 0 or more, found " + text_of(radius));
  std::shared_ptr<index_snapshot> s = current();
  for (const std::string& q : queries) check_object_in(*s->ix, q, "the query");
  std::vector<std::vector<id_answer>> out(queries.size());
  parallel_for(queries.size(), threads, [&](size_t i) {
    out[i] = range_in(*s->ix, queries[i], radius);
  });
  return out;
}

std::vector<std::vector<id_answer>> index_api::knn(
    const std::vector<std::string>& queries, long k, unsigned threads) {
  if (k < 1)
    throw bad_input("expected k of 1 or more, found " + std::to_string(k));
  std::shared_ptr<index_snapshot> s = current();
  for (const std::string& q : queries) check_object_in(*s->ix, q, "the query");
  std::vector<std::vector<id_answer>> out(queries.size());
  parallel_for(queries.size(), threads,
               [&](size_t i) { out[i] = knn_in(*s->ix, queries[i], k); });
  return out;
}

namespace {

// Collects the pairs a join hands over, with their distances.
struct pair_collector {
  const hash_metric& m;  // of the index, which measures every pair
  std::vector<id_pair> pairs;
  bool ordered;  // a self-join: the smaller id first
  void add(const void* d1, long l1, const void* d2, long l2) {
    int64_t a = id_of(d1, l1), b = id_of(d2, l2);
    if (ordered && b < a) std::swap(a, b);
    pairs.push_back({a, b, m(d1, l1, d2, l2)});
  }
  std::vector<id_pair> sorted() {
    std::sort(
        pairs.begin(), pairs.end(), [](const id_pair& x, const id_pair& y) {
          return x.first != y.first ? x.first < y.first : x.second < y.second;
        });
    return std::move(pairs);
  }
};

}  // namespace

std::vector<id_pair> index_api::join(T_DISTANCE mu, const std::string& method,
                                     unsigned threads) {
  std::shared_ptr<index_snapshot> s = current();
  open_index& ix = *s->ix;
  join_options o;
  o.index = name_;
  o.mu = mu;
  if (!(mu >= 0))
    throw bad_input("expected mu of 0 or more, found " + text_of(mu));
  o.method = method;
  if (method.empty())
    o.method = mu <= 2 * ix.conf.rho && ix.conf.eps >= mu ? "window" : "range";
  else if (method != "window" && method != "range")
    throw bad_input("expected the method window or range, found \"" + method +
                    "\"");
  check_join(o, ix, nullptr);
  if (o.method == "range" && threads_for(threads) > 1)
    return range_join(ix, mu, threads);
  pair_collector sink{ix.metric->stored(), {}, true};
  rc_t rc;
  {
    quiet_calls quiet;  // the join's progress
    rc = self_join(ix, mu, o.method == "window",
                   [&](const void* d1, long l1, const void* d2, long l2) {
                     sink.add(d1, l1, d2, l2);
                   });
  }
  require_sound(name_, ix, rc, "the join");
  return sink.sorted();
}

std::vector<id_pair> index_api::range_join(open_index& ix, T_DISTANCE mu,
                                           unsigned threads) {
  // The range join is one range query per object; here they are this
  // handle's own queries, on several threads: each object's query keeps
  // the objects of larger ids, so that every pair comes once, as the
  // structure's join gives it. Every current object once (a copy kept for
  // joins has the id of its object).
  std::map<int64_t, std::string> all;
  for_each_record(name_, ix, [&](const void* d, long len) {
    all.emplace(id_of(d, len), std::string((const char*)d, (size_t)len));
  });
  std::vector<const std::pair<const int64_t, std::string>*> objs;
  objs.reserve(all.size());
  for (const auto& x : all) objs.push_back(&x);
  const hash_metric& m = ix.metric->stored();
  std::vector<std::vector<id_pair>> each(objs.size());
  parallel_for(objs.size(), threads, [&](size_t i) {
    const std::string& x = objs[i]->second;
    int64_t id = objs[i]->first;
    std::vector<answer> found;
    rc_t rc = range_search(ix, x.data(), (long)x.size(), mu,
                           range_method::exact, found);
    require_sound(name_, ix, rc, "the join");
    for (const answer& a : found) {
      const void* d = a.bytes.data();
      long l = (long)a.bytes.size();
      int64_t other = id_of(d, l);
      if (other > id)
        each[i].push_back({id, other, m(x.data(), (long)x.size(), d, l)});
    }
  });
  std::vector<id_pair> pairs;
  for (std::vector<id_pair>& e : each) {
    std::sort(e.begin(), e.end(), [](const id_pair& a, const id_pair& b) {
      return a.second < b.second;
    });
    pairs.insert(pairs.end(), e.begin(), e.end());
  }
  return pairs;
}

std::vector<id_pair> index_api::join_with(index_api& other, T_DISTANCE mu) {
  if (!(mu >= 0))
    throw bad_input("expected mu of 0 or more, found " + text_of(mu));
  std::shared_ptr<index_snapshot> sa = current(), sb = other.current();
  open_index &a = *sa->ix, &b = *sb->ix;
  join_options o;
  o.index = name_;
  o.with = other.name_;
  o.mu = mu;
  o.method = "window";
  check_join(o, a, &b);
  pair_collector sink{a.metric->stored(), {}, false};
  rc_t rc;
  {
    quiet_calls quiet;
    rc = two_index_join(a, b, mu,
                        [&](const void* d1, long l1, const void* d2, long l2) {
                          sink.add(d1, l1, d2, l2);
                        });
  }
  require_sound(other.name_, b, 0, "the join");
  require_sound(name_, a, rc, "the join");
  return sink.sorted();
}

std::string index_api::design_report() {
  std::shared_ptr<index_snapshot> s = current();
  if (s->ix->conf.sequential ||
      access(design_settings_path(name_).c_str(), F_OK) != 0)
    return "";
  stored_design sd = read_design(name_);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) throw std::bad_alloc();
  autodesign::print_design_report(sd.design, sd.report, f);
  // The warning a build shows when the design looks poor.
  std::string w = autodesign::degenerate_warning(sd.design, sd.report);
  if (!w.empty()) fprintf(f, "%s\n", w.c_str());
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

index_api::work index_api::work_done() const {
  work w;
  std::shared_ptr<index_snapshot> now = held();
  const open_index& ix = *now->ix;
  hash_hash_abs* s = ix.structure.get();
  hash_hash_abs::work_figures a = s->get_search_figures(),
                              b = s->get_insdel_figures();
  w.distances = (unsigned long long)(a.distances + b.distances);
  w.pages_read = (unsigned long long)(a.pages_read + b.pages_read);
  if (ix.journal)
    w.distances += (unsigned long long)(long long)ix.journal->distances;
  return w;
}

}  // namespace hashindex
