// mhindex: the Python module over the library's API (mhindex.h), objects as
// NumPy arrays
// (vectors), str or bytes (texts) and sets of str (URL sets), answers as
// int64 ids and float32 distances.
//
// Threads: every call lets the GIL go while the library works (the Python
// objects are converted into the library's before, and its answers into
// arrays after, with the GIL held), so Python threads search one Index, or
// several, at once; the library serialises the changes of one index. knn,
// range and join also search on threads of the library's own (threads=).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_types.h"
#include <mhindex/mhindex.h>

#include "index_store.h"
#include "object_source.h"
#include "user.h"

namespace py = pybind11;

namespace {

using objects = std::vector<std::string>;

// Bad input of a call, found here before the library sees it: raised as
// the library's own refusals are (ValueError).
mhindex::error bad_input(const std::string& msg) {
  return mhindex::error(mhindex::errc::bad_argument, msg);
}

bool is_text(py::handle h) {
  return py::isinstance<py::str>(h) || py::isinstance<py::bytes>(h);
}

std::string bytes_of_text(py::handle h) {
  std::string s = py::isinstance<py::str>(h)
                      ? h.cast<py::str>().cast<std::string>()  // UTF-8
                      : std::string(h.cast<py::bytes>());
  if (s.find('\0') != std::string::npos)
    throw bad_input("expected text without zero bytes, found one at byte " +
                    std::to_string(s.find('\0') + 1));
  s.push_back('\0');
  return s;
}

// A URL set in its stored form, made by the type's own reader from the
// text form "<count> url url ...", so that it is sorted and without repeats
// exactly as a file's would be.
std::string url_set(py::handle set) {
  std::string text;
  std::vector<std::string> urls;
  for (py::handle u : set) {
    if (!is_text(u))
      throw bad_input("expected URLs as str or bytes, found " +
                      std::string(py::str(py::type::of(u))));
    std::string s = py::isinstance<py::str>(u)
                        ? u.cast<py::str>().cast<std::string>()
                        : std::string(u.cast<py::bytes>());
    if (s.find_first_of(std::string(" \r\n\0", 4)) != std::string::npos)
      throw bad_input(
          "expected URLs without blanks, line breaks or zero "
          "bytes, found \"" +
          s + "\"");
    urls.push_back(s);
  }
  text = std::to_string(urls.size());
  for (const std::string& u : urls) text += " " + u;
  text += "\n";
  FILE* f = fmemopen((void*)text.data(), text.size(), "r");
  if (f == nullptr) throw std::runtime_error("cannot read a URL set");
  P_VOID data = nullptr;
  long len = 0;
  text_read_info info;
  int rc = read_url_set(f, data, len, info);
  fclose(f);
  if (rc != 0)
    throw bad_input(info.fault.empty() ? "expected a set of URLs" : info.fault);
  std::string out((const char*)data, (size_t)len);
  free(data);
  return out;
}

py::object url_set_of(const std::string& obj) {
  // t_url_data, then entries of next_off and a zero-terminated URL.
  py::set out;
  long cnt;
  memcpy(&cnt, obj.data(), sizeof cnt);
  size_t at = sizeof(long);
  for (long k = 0; k < cnt && at + sizeof(long) <= obj.size(); k++) {
    long next;
    memcpy(&next, obj.data() + at, sizeof next);
    const char* url = obj.data() + at + sizeof(long);
    out.add(py::str(url, strlen(url)));
    at = (size_t)next;
  }
  return out;
}

// A stored object of a type other than the vectors, as Python sees it.
// `stored`: a text with its closing zero byte (as read from a file), else
// without (as the API gives it).
py::object python_object(const data_type* t, const std::string& o,
                         bool stored = true) {
  if (t->dist == dist_func_url_sets) return url_set_of(o);
  std::string text(o.data(), o.size() - (stored ? 1 : 0));
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(),
                                     "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The objects of a file in one of the program's formats (--format), read
// by the program's own readers: vectors as an (n, d) float32 array, other
// types as a list. An HDF5 file gives its "train" dataset, or its "test"
// one for queries; dims 0 takes a binary file's own vector length.
py::object read_file(const std::string& path, const std::string& format,
                     const std::string& type, long dims, bool queries) {
  const data_type* t = find_data_type(type.c_str());
  if (t == nullptr) throw bad_input("unknown data type \"" + type + "\"");
  if (t->is_vector && dims < 1 && format == "text")
    throw bad_input("vectors in text need dims, the number of components");
  if (dims < 0) throw bad_input("expected dims of 0 or more");
  install_data_type(*t);
  auto src = hashindex::open_objects(path, format, *t, t->is_vector ? dims : 0,
                                     queries ? hashindex::object_role::queries
                                             : hashindex::object_role::objects);
  std::vector<float> values;
  py::list out;
  long d = dims;
  while (src->next()) {
    if (t->is_vector) {
      d = src->len() / 4;
      const float* v = (const float*)src->data();
      values.insert(values.end(), v, v + d);
    } else {
      out.append(python_object(
          t, std::string((const char*)src->data(), (size_t)src->len())));
    }
  }
  if (!t->is_vector) return out;
  size_t n = d > 0 ? values.size() / (size_t)d : 0;
  py::array_t<float> a({n, (size_t)std::max(d, 0L)});
  if (!values.empty())
    memcpy(a.mutable_data(), values.data(), values.size() * sizeof(float));
  return a;
}

// Runs `work` (library calls only, no Python object) without the GIL.
template <typename F>
auto unlocked(F&& work) -> decltype(work()) {
  py::gil_scoped_release free_gil;
  return work();
}

// The threads= of a call: 0, the default, every core the process may use.
unsigned threads_of(long threads) {
  if (threads < 0)
    throw bad_input(
        "expected threads of 0 (every usable core) or more, found " +
        std::to_string(threads));
  return (unsigned)threads;
}

// How a call's objects look: one or several, in the stored form.
struct converted {
  objects objs;
  bool single = false;
};

class Index {
 public:
  explicit Index(mhindex::index ix) : ix_(std::move(ix)) {}

  static Index open(const std::string& path) {
    return Index(unlocked([&] { return mhindex::index::open(path); }));
  }

  static Index build(const std::string& path, py::object data,
                     const std::string& type, long dims, py::object for_radius,
                     py::object for_k, py::object for_mu, unsigned seed,
                     unsigned long page_size, bool sequential,
                     py::object design) {
    const data_type* t = find_data_type(type.c_str());
    if (t == nullptr) throw bad_input("unknown data type \"" + type + "\"");
    mhindex::build_options o;
    o.page_size = page_size;
    o.sequential = sequential;
    o.seed = seed;
    if (t->is_vector && dims == 0) {
      py::array_t<float, py::array::c_style | py::array::forcecast> a(data);
      if (a.ndim() == 2) dims = (long)a.shape(1);
    }
    converted c = convert(t, dims, data, true);
    int targets = !for_radius.is_none() + !for_k.is_none() + !for_mu.is_none();
    if (targets > 1)
      throw bad_input("give at most one of for_radius, for_k and for_mu");
    if (!for_radius.is_none()) {
      double v = for_radius.cast<double>();
      if (!(v >= 0) || !std::isfinite(v))
        throw bad_input("for_radius must be 0 or more");
      o.for_radius(v);
    } else if (!for_k.is_none()) {
      long k = for_k.cast<long>();
      if (k < 1) throw bad_input("for_k must be 1 or more");
      o.for_k(k);
    } else if (!for_mu.is_none()) {
      double v = for_mu.cast<double>();
      if (!(v > 0) || !std::isfinite(v))
        throw bad_input("for_mu must be more than 0");
      o.for_mu(v);
    }
    if (!design.is_none()) {
      if (targets > 0 || sequential)
        throw bad_input("give a design or its target, not both");
      mhindex::design d;
      given_design(t, dims, design, d);
      if (!(d.rho >= 0) || !(d.eps >= 0) || !std::isfinite(d.rho) ||
          !std::isfinite(d.eps))
        throw bad_input("expected rho and eps of 0 or more");
      o.given(std::move(d));
    }
    if (c.objs.empty()) throw bad_input("expected objects to build from");
    // The metric's checks (a vector type's length) come first, as bad input.
    mhindex::metric m = mhindex::metric::builtin(t->name, t->is_vector ? dims : 0);
    return Index(
        unlocked([&] { return mhindex::index::build(path, m, c.objs, o); }));
  }

  // The design of a dict {'refs': objects, 'levels': [[(ref, dm), ...],
  // ...], 'rho': r, 'eps': e (optional)}, every part checked here so that a
  // part missing or of the wrong form says which one it is (as bad input)
  // instead of escaping as a KeyError or a failed cast.
  static void given_design(const data_type* t, long dims, py::handle design,
                           mhindex::design& r) {
    const char* form =
        "{'refs': objects, 'levels': [[(ref, dm), ...], ...], 'rho': r, "
        "'eps': e}";
    if (!py::isinstance<py::dict>(design))
      throw bad_input(std::string("expected the design as a dict ") + form +
                      ", found " + std::string(py::str(py::type::of(design))));
    py::dict d = py::reinterpret_borrow<py::dict>(design);
    for (const char* key : {"refs", "levels", "rho"})
      if (!d.contains(key))
        throw bad_input(std::string("the design has no '") + key +
                        "'; expected " + form);
    auto sequence = [](py::handle h) {
      return py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h);
    };
    auto number = [](py::handle h, const std::string& what) {
      if (!py::isinstance<py::bool_>(h) && PyNumber_Check(h.ptr())) {
        double v = PyFloat_AsDouble(h.ptr());
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
      }
      throw bad_input("expected " + what + " as a number, found " +
                      std::string(py::repr(h)));
    };
    try {
      r.pivots = convert(t, dims, d["refs"], true).objs;
    } catch (const mhindex::error& e) {
      throw bad_input(std::string("the design's 'refs': ") + e.what());
    }
    py::object levels = d["levels"];
    if (!sequence(levels))
      throw bad_input(std::string("expected the design's 'levels' as a list "
                                  "of levels, each a list of (ref, dm) "
                                  "pairs, found ") +
                      std::string(py::str(py::type::of(levels))));
    size_t l = 0;
    for (py::handle level : levels) {
      std::string at = "level " + std::to_string(l);
      if (!sequence(level))
        throw bad_input("expected " + at +
                        " of the design as a list of (ref, dm) pairs, found " +
                        std::string(py::str(py::type::of(level))));
      std::vector<mhindex::design::ball> recs;
      size_t j = 0;
      for (py::handle b : level) {
        std::string ball = "ball " + std::to_string(j) + " of " + at;
        if (!sequence(b) || py::len(b) != 2)
          throw bad_input("expected " + ball + " as a pair (ref, dm), found " +
                          std::string(py::str(b)));
        py::sequence pair = py::reinterpret_borrow<py::sequence>(b);
        py::object ref = pair[0];
        if (py::isinstance<py::bool_>(ref) || !PyIndex_Check(ref.ptr()))
          throw bad_input("expected the ref of " + ball +
                          " as an integer, found " + std::string(py::str(ref)));
        recs.push_back({ref.cast<long>(),
                        (float)number(pair[1], "the dm of " + ball)});
        j++;
      }
      r.levels.push_back(recs);
      l++;
    }
    r.rho = (float)number(d["rho"], "the design's 'rho'");
    r.eps = d.contains("eps") ? (float)number(d["eps"], "the design's 'eps'")
                              : 0.0f;
  }

  py::tuple knn(py::object q, long k, long threads) {
    unsigned t = threads_of(threads);
    auto now = begin();
    converted c = convert(now->type(), now->settings().dims, q, false);
    std::vector<std::vector<mhindex::neighbor>> all =
        unlocked([&] { return ix_.knn(c.objs, k, t); });
    if (c.single) return arrays(all[0]);
    // Rows of k; a query with fewer answers (a smaller index) is padded
    // with id -1 at distance inf.
    size_t m = all.size();
    py::array_t<int64_t> ids({m, (size_t)k});
    py::array_t<float> dists({m, (size_t)k});
    auto I = ids.mutable_unchecked<2>();
    auto D = dists.mutable_unchecked<2>();
    for (size_t i = 0; i < m; i++)
      for (size_t j = 0; j < (size_t)k; j++) {
        bool have = j < all[i].size();
        I(i, j) = have ? all[i][j].id : -1;
        D(i, j) =
            have ? all[i][j].distance : std::numeric_limits<float>::infinity();
      }
    return py::make_tuple(ids, dists);
  }

  py::tuple range(py::object q, float radius, long threads) {
    unsigned t = threads_of(threads);
    auto now = begin();
    converted c = convert(now->type(), now->settings().dims, q, false);
    std::vector<std::vector<mhindex::neighbor>> all =
        unlocked([&] { return ix_.range(c.objs, radius, t); });
    if (c.single) return arrays(all[0]);
    py::list ids, dists;
    for (const auto& a : all) {
      py::tuple t = arrays(a);
      ids.append(t[0]);
      dists.append(t[1]);
    }
    return py::make_tuple(ids, dists);
  }

  py::tuple join(float mu, const std::string& method, long threads) {
    unsigned t = threads_of(threads);
    auto now = begin();
    return pairs(unlocked([&] { return ix_.join(mu, method, t); }));
  }

  py::tuple join_with(Index& other, float mu) {
    auto now = begin();
    return pairs(unlocked([&] { return ix_.join(other.ix_, mu); }));
  }

  py::array_t<int64_t> insert(py::object data) {
    auto now = begin();
    converted c = convert(now->type(), now->settings().dims, data, true);
    return to_array(unlocked([&] { return ix_.insert(c.objs); }));
  }

  void remove(py::object ids) {
    auto now = begin();
    std::vector<int64_t> v = id_list(ids);
    unlocked([&] { ix_.remove(v); });
  }

  long remove_objects(py::object data) {
    auto now = begin();
    converted c = convert(now->type(), now->settings().dims, data, true);
    return unlocked([&] { return ix_.remove_equal(c.objs); });
  }

  py::object get(py::object ids) {
    auto now = begin();
    std::vector<int64_t> wanted = id_list(ids);
    objects objs = unlocked([&] { return ix_.objects(wanted); });
    const data_type* t = now->type();
    if (t->is_vector) {
      long d = now->settings().dims;
      py::array_t<float> out({(size_t)objs.size(), (size_t)d});
      for (size_t i = 0; i < objs.size(); i++)
        memcpy(out.mutable_data(i, 0), objs[i].data(), objs[i].size());
      return out;
    }
    py::list out;
    // The API gives texts without their closing zero byte.
    for (const std::string& o : objs) out.append(python_object(t, o, false));
    return out;
  }

  py::array_t<int64_t> ids() {
    return to_array(unlocked([&] { return ix_.ids(); }));
  }
  long size() {
    return unlocked([&] { return ix_.size(); });
  }
  std::string type() { return begin()->settings().type; }
  long dims() { return begin()->settings().dims; }
  std::string path() const { return ix_.path(); }
  float rho() { return begin()->settings().rho; }
  float eps() { return begin()->settings().eps; }
  bool sequential() { return begin()->settings().sequential; }

 private:
  // Every call answers the index as committed when it begins: one check of
  // its settings file for the whole call (a batch of queries too), and the
  // objects given converted to the type of that index. The view is the
  // calling thread's (mhindex::index::view): it is made and ended on the
  // thread of the call, and other Python threads' calls are not held by it.
  class call {
   public:
    explicit call(Index& ix) : view_(ix.ix_), conf_(ix.ix_.info()) {
      type_ = find_data_type(conf_.type.c_str());
    }
    const mhindex::index::settings& settings() const { return conf_; }
    const data_type* type() const { return type_; }

   private:
    mhindex::index::view view_;
    mhindex::index::settings conf_;
    const data_type* type_;
  };

  // The call's view, taken without the GIL (it may wait for a change that
  // another thread makes through the index).
  std::unique_ptr<call> begin() {
    return unlocked([&] { return std::unique_ptr<call>(new call(*this)); });
  }

  // The objects of `x`: for vectors a 1-d array (one) or a 2-d array
  // (several); for texts a str or bytes (one) or a sequence of them; for
  // URL sets a set (or a list of str: one) or a sequence of sets. `many`
  // asks for several whatever the form (build and insert).
  static converted convert(const data_type* t, long dims, py::object x,
                           bool many) {
    converted c;
    if (t->is_vector) {
      py::array_t<float, py::array::c_style | py::array::forcecast> a(x);
      if (a.ndim() == 1 && !many) {
        c.single = true;
        if (dims > 0 && a.shape(0) != dims)
          throw bad_input("expected a vector of " + std::to_string(dims) +
                          " components, found " + std::to_string(a.shape(0)));
        c.objs.emplace_back((const char*)a.data(), (size_t)a.nbytes());
      } else if (a.ndim() == 2) {
        if (dims > 0 && a.shape(1) != dims)
          throw bad_input("expected vectors of " + std::to_string(dims) +
                          " components, found " + std::to_string(a.shape(1)));
        if (a.shape(1) < 1)
          throw bad_input("expected vectors of 1 or more components");
        for (py::ssize_t i = 0; i < a.shape(0); i++)
          c.objs.emplace_back((const char*)a.data(i, 0),
                              (size_t)(4 * a.shape(1)));
      } else {
        throw bad_input(std::string("expected ") +
                        (many ? "a 2-d array (n, dims)"
                              : "a 1-d array (dims) or a 2-d array (m, dims)") +
                        ", found " + std::to_string(a.ndim()) + " dimensions");
      }
      if (dims > 0)
        for (size_t i = 0; i < c.objs.size(); i++) {
          const std::string& o = c.objs[i];
          long bad = find_unfit_component(o.data(), (long)o.size());
          if (bad >= 0) {
            float v;
            memcpy(&v, o.data() + 4 * bad, 4);
            throw bad_input("expected finite components of magnitude at most " +
                            std::to_string(max_vector_component(dims)) +
                            ", found " + std::to_string(v) + " as component " +
                            std::to_string(bad) + " of object " +
                            std::to_string(i));
          }
        }
      return c;
    }
    bool urls = t->dist == dist_func_url_sets;
    auto one_url_set = [](py::handle h) {
      if (py::isinstance<py::set>(h) || py::isinstance<py::frozenset>(h))
        return true;
      if (py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h)) {
        py::sequence s = h.cast<py::sequence>();
        return s.size() == 0 || is_text(s[0]);
      }
      return false;
    };
    if (!many && (urls ? one_url_set(x) : is_text(x))) {
      c.single = true;
      c.objs.push_back(urls ? url_set(x) : bytes_of_text(x));
      return c;
    }
    if (is_text(x))
      throw bad_input(urls ? "expected URL sets (sets of str), found a str"
                           : "expected a sequence of str or bytes, found one");
    for (py::handle h : x) {
      if (urls) {
        if (is_text(h))
          throw bad_input("expected a sequence of URL sets, found a str in it");
        c.objs.push_back(url_set(h));
      } else {
        if (!is_text(h))
          throw bad_input("expected str or bytes objects, found " +
                          std::string(py::str(py::type::of(h))));
        c.objs.push_back(bytes_of_text(h));
      }
    }
    return c;
  }

  // The ids of `x`, a 1-d sequence of integers. A float or bool array is
  // refused rather than cast, which would make 1.5 the id 1; an empty
  // sequence is no ids whatever its dtype.
  static std::vector<int64_t> id_list(py::handle x) {
    py::array a = py::array::ensure(x);
    if (!a) throw py::error_already_set();
    if (a.ndim() > 1) throw bad_input("expected a 1-d sequence of ids");
    if (a.size() == 0) return {};
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u')
      throw py::type_error("expected integer ids, found an array of " +
                           std::string(py::str(a.dtype())));
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> v(a);
    return std::vector<int64_t>(v.data(), v.data() + v.size());
  }

  static py::array_t<int64_t> to_array(const std::vector<int64_t>& v) {
    py::array_t<int64_t> a(v.size());
    if (!v.empty())
      memcpy(a.mutable_data(), v.data(), v.size() * sizeof(int64_t));
    return a;
  }

  static py::tuple arrays(const std::vector<mhindex::neighbor>& ans) {
    py::array_t<int64_t> ids(ans.size());
    py::array_t<float> dists(ans.size());
    for (size_t i = 0; i < ans.size(); i++) {
      ids.mutable_at(i) = ans[i].id;
      dists.mutable_at(i) = ans[i].distance;
    }
    return py::make_tuple(ids, dists);
  }

  static py::tuple pairs(const std::vector<mhindex::pair>& ps) {
    py::array_t<int64_t> ids({ps.size(), (size_t)2});
    py::array_t<float> dists(ps.size());
    auto I = ids.mutable_unchecked<2>();
    for (size_t i = 0; i < ps.size(); i++) {
      I(i, 0) = ps[i].first;
      I(i, 1) = ps[i].second;
      dists.mutable_at(i) = ps[i].distance;
    }
    return py::make_tuple(ids, dists);
  }

  mhindex::index ix_;
};

}  // namespace

PYBIND11_MODULE(mhindex, m) {
  m.doc() =
      "Exact similarity search in metric spaces, on disk.\n\n"
      "Index.build() makes an index from objects (vectors as a float32 "
      "array, texts as str or bytes, URL sets as sets of str), Index.open() "
      "opens one (also one built by the hashindex program). Every object "
      "has a stable id: its row in the data as built, then, for inserted "
      "objects, the next numbers; ids are never reused.\n\n"
      "Each index owns its metric, files and counters, so several indexes "
      "(of different types too) may be used in one process. The calls let "
      "the GIL go while the library works: several Python threads may "
      "query one Index at once, and its changes are serialised; knn, range "
      "and join search on threads= threads of their own (0, the default: "
      "every usable core).";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const mhindex::error& e) {
      switch (e.code()) {
        case mhindex::errc::bad_argument:
          PyErr_SetString(PyExc_ValueError, e.what());
          break;
        case mhindex::errc::removed:
        case mhindex::errc::not_found:
          PyErr_SetString(PyExc_FileNotFoundError, e.what());
          break;
        default:
          PyErr_SetString(PyExc_OSError, e.what());
      }
    } catch (const hashindex::refused_value& f) {
      // The readers of read(), below the API, refuse with the store's
      // failures.
      PyErr_SetString(PyExc_ValueError, f.what());
    } catch (const hashindex::failure& f) {
      if (f.status == hashindex::kExitUsage)
        PyErr_SetString(PyExc_ValueError, f.what());
      else
        PyErr_SetString(PyExc_OSError, f.what());
    }
  });
  m.def("read", &read_file, py::arg("path"), py::kw_only(),
        py::arg("format") = "text", py::arg("type") = "VECTOR_L2",
        py::arg("dims") = 0, py::arg("queries") = false,
        "The objects of a file as hashindex --format reads them (text, fvecs, "
        "bvecs, ivecs, npy or hdf5): vectors as an (n, d) float32 array "
        "(dims 0 takes a binary file's own length), other types as a list. "
        "An HDF5 file gives its 'train' dataset, or 'test' with "
        "queries=True; PATH:NAME names another. Bad or truncated files "
        "raise OSError.");
  py::class_<Index>(m, "Index",
                    "An index on disk (files PATH.conf, PATH.lock, "
                    "PATH.<n>.db/.idx/.sum).")
      .def_static("open", &Index::open, py::arg("path"),
                  "Opens the index at PATH (it must have ids: built by this "
                  "version).")
      .def_static(
          "build", &Index::build, py::arg("path"), py::arg("data"),
          py::arg("type") = "VECTOR_L2", py::kw_only(), py::arg("dims") = 0,
          py::arg("for_radius") = py::none(), py::arg("for_k") = py::none(),
          py::arg("for_mu") = py::none(), py::arg("seed") = 1,
          py::arg("page_size") = 8192, py::arg("sequential") = false,
          py::arg("design") = py::none(),
          "Builds a new index at PATH from DATA and opens it. Vectors: an "
          "(n, d) array (float64 is converted to float32; dims is taken "
          "from it). The design is automatic (for range queries of "
          "for_radius, k-NN queries of for_k or self-joins within for_mu; "
          "by default for about 10 answers per query) unless design = "
          "{'refs': objects, 'levels': [[(ref, dm), ...], ...], 'rho': r, "
          "'eps': e} gives one; sequential=True builds the scanning "
          "structure.")
      .def("knn", &Index::knn, py::arg("q"), py::arg("k") = 1, py::kw_only(),
           py::arg("threads") = 0,
           "The k nearest stored objects: (ids, distances), nearest first "
           "(at one distance in the order of the objects' bytes, then of "
           "their ids). One query gives 1-d arrays, m queries (m, k) arrays "
           "padded with id -1 at distance inf. The queries are searched on "
           "threads threads (0: every usable core; the answers are the "
           "same at any number).")
      .def("range", &Index::range, py::arg("q"), py::arg("radius"),
           py::kw_only(), py::arg("threads") = 0,
           "The stored objects within radius: (ids, distances), nearest "
           "first; m queries give lists of m arrays. threads as for knn.")
      .def("join", &Index::join, py::arg("mu"), py::arg("method") = "",
           py::kw_only(), py::arg("threads") = 0,
           "Every pair within mu: (pairs (m, 2) int64, the smaller id "
           "first, distances); method 'window' or 'range', by default the "
           "window join when the design makes it complete. The range join "
           "runs its queries on threads threads (as for knn); the window "
           "join on one.")
      .def("join_with", &Index::join_with, py::arg("other"), py::arg("mu"),
           "The pairs (id here, id in other) within mu of two indexes of "
           "one design (window join).")
      .def("insert", &Index::insert, py::arg("data"),
           "Inserts the objects; returns their new ids.")
      .def("delete", &Index::remove, py::arg("ids"),
           "Deletes the objects of these ids (an unknown id raises "
           "ValueError and deletes nothing).")
      .def("delete_objects", &Index::remove_objects, py::arg("data"),
           "Deletes one stored object equal to each given one; returns how "
           "many were not found.")
      .def("get", &Index::get, py::arg("ids"),
           "The stored objects of these ids (vectors as an (n, d) array).")
      .def("ids", &Index::ids, "Every stored id, ascending.")
      .def("__len__", &Index::size)
      .def_property_readonly("type", &Index::type)
      .def_property_readonly("dims", &Index::dims)
      .def_property_readonly("path", &Index::path)
      .def_property_readonly("rho", &Index::rho)
      .def_property_readonly("eps", &Index::eps)
      .def_property_readonly("sequential", &Index::sequential);
}
