#!/usr/bin/python3
"""A seeded randomized comparison of the index against a brute-force model.

Each trial draws a data type, a data set of an awkward shape (duplicates,
all-equal objects, collinear points, three-decimal coordinates whose
distances tie exactly, empty, very short and very long strings), a design
(automatic for each target, or by hand with random levels, partitions, rho,
eps and page sizes, written as --ref/--cfg files in the design programs'
format) and a sequence of operations (inserts, deletes by object and by id,
every query and join method, joins of two indexes, folds forced by
HASHINDEX_JOURNAL_MAX, build --force), run through the program hashindex,
through the Python module mhindex, or both in turn on one index. After every
step the answers are compared with the model, which knows every live object
by id and computes every distance itself (metrics.py, bit for bit as the
program does); the ids the index holds are compared too, through the exact
search, the sequential scan and the module's ids(), so they stay stable
across deletes, folds and rebuilds.

A trial stops at its first discrepancy and prints a reproduction: the seed
and trial number that replay it, and a shell script with every file and
command that led there, the Python steps as Python.

    /usr/bin/python3 randomized/compare.py --trials 2000 --seed 7
    /usr/bin/python3 randomized/compare.py --seed 7 --trial 123   # replay one
    /usr/bin/python3 randomized/compare.py --type DNA --op join --trials 500

The programs come from HASHINDEX_BIN (and PIVOTPLAN_BIN) or build/release;
the module from PYTHONPATH or build/release/python.
"""

import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import metrics as M  # noqa: E402

ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "release")

# A radius that every object is within: the state checks list every live
# object with it.
BIG = np.float32(1e30)
FAMILIES = ("plain", "border", "zero", "copies")
OPS = ("insert", "delete", "delete_ids", "range", "knn", "join", "join_with",
       "force", "reopen")
DNA_METRIC = M.dna_metric_letters()
INT_TYPES = ("TEXT", "TEXT_LENGTH", "DNA")


class Discrepancy(Exception):
    """An answer or a state of the index that the model does not allow."""


# What each kind of discrepancy says, by the words of its message.
CATEGORIES = (
    ("with HASHINDEX_JOURNAL_MAX=", "delete: other ids removed with and "
     "without folding"),
    ("have a stored object at distance 0", "delete: wrong number of objects "
     "removed"),
    ("not each at distance 0", "delete: removed an object not equal to a "
     "given one"),
    ("not found", "delete: wrong count of objects not found"),
    ("returned", "delete: wrong count of objects not found"),
    ("scan of every object", "stored ids: exact search or scan disagrees "
     "with the model"),
    ("ids(): ", "stored ids: ids() disagrees with the model"),
    ("range over every object", "stored ids: the module's search disagrees"),
    ("get(", "stored ids: get() gives another object"),
    ("beyond mu", "join: a pair beyond mu"),
    ("missed", "search or join: an answer within the radius missed"),
    ("beyond radius", "search: an answer beyond the radius"),
    ("nearest distances", "knn: not the k nearest"),
    ("answers for k", "knn: wrong number of answers"),
    ("out of order", "order of the answers"),
    ("reported twice", "an answer reported twice"),
    ("paired with itself", "join: an object paired with itself"),
    ("the model computes", "distance differs from the model's"),
    ("the model's distance", "distance differs from the model's"),
    ("at distance", "distance differs from the model's"),
    ("printed as", "object printed differently"),
    ("exited with status", "a command failed or was not refused"),
    ("raised", "a module call failed"),
    ("should refuse", "a join that should be refused was run"),
    ("check:", "check does not say ok"),
    ("insert gave ids", "insert: wrong ids"),
)


def category(message):
    for words, name in CATEGORIES:
        if words in message:
            return name
    return "other"


class HarnessError(Exception):
    """A fault of this program itself (never reported as the index's)."""


def fnum(x):
    """A float32 as text that reads back exactly whether the reader parses
    it as float or as double and casts (the double's own shortest text)."""
    return repr(float(np.float32(x)))


def pf(x):
    """A distance as the program prints it (printf's %f of the float)."""
    return "%f" % float(x)


# ------------------------------------------------------------------ objects

class Kind:
    """How objects of one data type are written, printed and handed to the
    module; `key` identifies equal stored objects."""

    def __init__(self, type_name, dims):
        self.type = type_name
        self.dims = dims
        self.vector = type_name in M.VECTOR_TYPES
        self.metric = M.Metric(type_name)
        # Full checks need the triangle inequality; the letter sequences
        # over the whole alphabet lack it (README, the DNA distance), so
        # there only soundness is checked, except on scans.
        self.complete = True

    def key(self, o):
        return o.tobytes() if self.vector else o

    def line(self, o, tokens=None):
        if self.vector:
            return " ".join(tokens if tokens is not None else
                            [fnum(c) for c in o])
        if self.type == "URL":
            # The reader sorts and removes repeats: hand it another order
            # and a repeat.
            urls = list(reversed(o))
            if len(urls) >= 2:
                urls.append(urls[-1])
            return " ".join([str(len(urls))] + [u.decode() for u in urls])
        return o.decode("latin-1")

    def printed(self, o):
        if self.vector:
            return " ".join("%f" % float(c) for c in o).encode()
        if self.type == "URL":
            return b" ".join([str(len(o)).encode()] + list(o))
        return o

    def from_module(self, v):
        if self.vector:
            return np.asarray(v, dtype=np.float32)
        if self.type == "URL":
            return tuple(sorted(set(u.encode() if isinstance(u, str) else u
                                    for u in v)))
        return v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v

    def order_key(self, o):
        # The printed order at one distance: the stored bytes, unsigned, a
        # prefix first (URL sets are stored with offsets: not checked).
        return o.tobytes() if self.vector else o


def url_bytes(u):
    """The stored size of a URL set: its count, then per URL the offset of
    the next one and the URL with its zero byte."""
    return 8 + sum(8 + len(x) + 1 for x in u)


class Objects:
    """Draws objects of one trial's shape."""

    def __init__(self, rng, kind, page_size, family="plain"):
        self.rng = rng
        self.kind = kind
        t = kind.type
        # Objects of at most half a page, less room for the id and the
        # headers: one of 216 text bytes fits a 256-byte page alone, but a
        # block split that must part larger ones can fail ("Split of block
        # failed"; seen with URL sets of 123 bytes in 256-byte pages), and
        # the comparison is about answers, not about that refusal.
        self.cap = page_size // 2 - 48
        if kind.vector:
            self.shape = rng.choice(["gauss", "clusters", "dups", "equal",
                                     "collinear", "grid3", "mixed"])
            if family == "zero":
                self.shape = rng.choice(["collinear", "dups", "grid3"])
            d = kind.dims
            self.protos = [self._gauss(d) for _ in range(rng.integers(1, 4))]
            self.base = self._gauss(d)
            self.dir = self._gauss(d)
            if t == "VECTOR_ANGULAR" and (rng.random() < 0.7 or
                                          family == "zero"):
                self.base = np.zeros(d, dtype=np.float32)  # one direction
            self.step = rng.choice([1.0, 0.5, 0.125, 0.001])
        elif t == "URL":
            self.shape = rng.choice(["pool", "dups", "equal", "empty", "long",
                                     "mixed"])
            hosts = rng.integers(1, 5)
            self.pool = [("h%d.x/%d" % (h, p)).encode()
                         for h in range(hosts) for p in range(3)]
            self.protos = [self._urlset(3) for _ in range(rng.integers(1, 4))]
        else:
            self.shape = rng.choice(["short", "mixed", "dups", "equal",
                                     "empty", "same_length", "prefixes",
                                     "long"])
            if t == "DNA":
                self.alpha = (DNA_METRIC if rng.random() < 0.4
                              else M.DNA_LETTERS)
                if self.alpha == M.DNA_LETTERS:
                    kind.complete = False
                else:
                    self.alpha = bytes(int(x) for x in rng.choice(
                        list(self.alpha), size=rng.integers(2, 6)))
            else:
                self.alpha = rng.choice([b"ab", b"abc", b"a b", b"xyzw",
                                         b"abcdefghij"])
            self.length = int(rng.integers(0, 6))
            if family in ("copies", "zero"):
                self.shape = rng.choice(["dups", "same_length", "equal",
                                         "short"])
            if family == "border":
                self.shape = rng.choice(["short", "prefixes", "empty",
                                         "same_length", "mixed"])
                if t == "DNA":
                    self.shape = "short"
            self.protos = [self._text(int(rng.integers(0, 5)))
                           for _ in range(rng.integers(1, 4))]
        self.tokens = {}  # vector key -> the tokens written for it

    def _gauss(self, d):
        v = (self.rng.normal(size=d) * self.rng.choice([1, 10, 0.01]))
        v = v.astype(np.float32)
        if self.kind.type == "VECTOR_ANGULAR" and not np.any(v):
            v[0] = 1
        return v

    def _text(self, n):
        if not n:
            return b""
        return bytes(int(x) for x in self.rng.choice(list(self.alpha), size=n))

    def _urlset(self, most):
        k = int(self.rng.integers(0, most + 1))
        picked = self.rng.choice(len(self.pool), size=min(k, len(self.pool)),
                                 replace=False)
        return tuple(sorted(set(self.pool[i] for i in picked)))

    def _vector(self):
        rng, d, s = self.rng, self.kind.dims, self.shape
        if s == "mixed":
            s = rng.choice(["gauss", "dups", "collinear", "grid3"])
        if s == "gauss":
            return self._gauss(d), None
        if s == "clusters":
            p = self.protos[rng.integers(len(self.protos))]
            return (p + rng.normal(size=d).astype(np.float32) *
                    np.float32(0.05)).astype(np.float32), None
        if s in ("dups", "equal"):
            p = self.protos[0 if s == "equal" else
                            rng.integers(len(self.protos))]
            return p.copy(), None
        if s == "collinear":
            t = rng.choice([1, 2, 3, 4, 0.5, 0.25, -1, -2, 8, 1 / 3, 10])
            v = (self.base + np.float32(t) * self.dir).astype(np.float32)
            if not np.any(v):
                v = self.dir.copy()
            return v, None
        # Three decimals: few distinct values, so that distances tie.
        ks = rng.integers(-4, 5, size=d)
        toks = ["%.3f" % (k * self.step) for k in ks]
        if self.kind.type == "VECTOR_ANGULAR" and not any(ks):
            toks[0] = "%.3f" % self.step
        v = np.array([M.strtof(x) for x in toks], dtype=np.float32)
        return v, toks

    def one(self):
        t, rng = self.kind.type, self.rng
        if self.kind.vector:
            v, toks = self._vector()
            if toks is not None:
                self.tokens[v.tobytes()] = toks
            return v
        s = self.shape
        if t == "URL":
            if s == "mixed":
                s = rng.choice(["pool", "dups", "empty", "long"])
            if s == "pool":
                return self._urlset(4)
            if s in ("dups", "equal"):
                return self.protos[0 if s == "equal" else
                                   rng.integers(len(self.protos))]
            if s == "empty":
                return () if rng.random() < 0.6 else self._urlset(2)
            u = self._urlset(3)
            if rng.random() < 0.4:
                room = self.cap - url_bytes(u) - 8 - 1 - 17
                if room > 0:
                    u = tuple(sorted(set(u + (
                        b"http://l.example/" +
                        b"x" * int(rng.integers(room // 2, room + 1)),))))
            return u
        if s == "mixed":
            s = rng.choice(["short", "dups", "empty", "long", "prefixes"])
        if s == "short":
            return self._text(int(rng.choice([0, 1, 1, 1, 2, 2, 3])))
        if s in ("dups", "equal"):
            return self.protos[0 if s == "equal" else
                               rng.integers(len(self.protos))]
        if s == "empty":
            return b"" if rng.random() < 0.6 else self._text(1)
        if s == "same_length":
            n = self.length + (rng.random() < 0.2)
            return self._text(n)
        if s == "prefixes":
            return self.protos[0] + self._text(int(rng.integers(0, 4)))
        # Long: a few near the page's capacity among short ones.
        if rng.random() < 0.25:
            return self._text(int(rng.integers(self.cap // 2, self.cap)))
        return self._text(int(rng.integers(0, 6)))

    def many(self, n):
        return [self.one() for _ in range(n)]

    def near(self, o):
        """An object at distance 0 or a little more from o."""
        rng, t = self.rng, self.kind.type
        if self.kind.vector:
            r = rng.random()
            if t == "VECTOR_ANGULAR" and r < 0.5:
                return (o * np.float32(rng.choice([2, 0.5, 4, 3]))).astype(
                    np.float32)
            if r < 0.7:
                return o.copy()
            v = o.copy()
            v[rng.integers(len(v))] += np.float32(rng.choice([0.001, 1]))
            if t == "VECTOR_ANGULAR" and not np.any(v):
                v[0] = 1
            return v.astype(np.float32)
        if t == "URL":
            return o if rng.random() < 0.7 else self._urlset(3)
        if t == "TEXT_LENGTH" and rng.random() < 0.6:
            return self._text(len(o))  # another line of the same length
        if rng.random() < 0.6 or not o:
            return o
        i = int(rng.integers(len(o)))
        return o[:i] + self._text(1) + o[i + 1:]


# ------------------------------------------------------------------ the model

class Store:
    """The model of one index: its live objects by id, and the next id."""

    def __init__(self, objs):
        self.live = {i: o for i, o in enumerate(objs)}
        self.next_id = len(objs)

    def insert(self, objs):
        ids = list(range(self.next_id, self.next_id + len(objs)))
        for i, o in zip(ids, objs):
            self.live[i] = o
        self.next_id += len(objs)
        return ids

    def ids(self):
        return sorted(self.live)


def max_matching(edges, left):
    """The largest matching of left items to right ids along edges
    (left index -> ids), by augmenting paths."""
    match = {}

    def augment(u, seen):
        for v in edges[u]:
            if v in seen:
                continue
            seen.add(v)
            if v not in match or augment(match[v], seen):
                match[v] = u
                return True
        return False

    return sum(augment(u, set()) for u in range(left))


# ------------------------------------------------------------------ a trial

class Trial:
    def __init__(self, seed, number, type_filter, op_filter, bins, workdir):
        self.seed, self.number = seed, number
        self.rng = np.random.default_rng([seed, number])
        rng = self.rng
        self.bins = bins
        self.dir = workdir
        self.op_filter = op_filter
        t = type_filter or M.ALL_TYPES[number % len(M.ALL_TYPES)]
        dims = int(rng.choice([1, 2, 3, 5, 8])) if t in M.VECTOR_TYPES else 0
        self.kind = Kind(t, dims)
        # Families lean the draws towards one kind of hard case each: plain
        # mixes; designs and queries on the borders of the partitions;
        # rho, eps and mu of 0 over data of one direction or many copies;
        # stored copies for joins (eps > 0) under deletes and folds.
        self.family = FAMILIES[(number // len(M.ALL_TYPES)) % len(FAMILIES)]
        self.iface = rng.choice(["cli", "py", "mixed"], p=[0.45, 0.25, 0.3])
        self.page = int(rng.choice([256, 512, 1024, 8192],
                                   p=[0.4, 0.2, 0.1, 0.3]))
        if self.family == "copies" and rng.random() < 0.6:
            self.page = 256
        self.gen = Objects(rng, self.kind, self.page, self.family)
        self.script = []      # the reproduction: shell lines
        self.py_block = None  # the open Python block of the script
        self.files = set()
        self.ix = None        # the module's handle of index "a", if open
        self.other = None     # the second index (name "b") for joins
        self.stores = {}
        self.designs = {}
        self.counter = 0
        self.steps_done = []
        self.last_env = None
        self.soft = []  # discrepancies after which the trial went on
        self.file_script = []

    # ---- the record

    def note(self, text):
        if self.py_block is not None:
            self.py_block.append("# " + text)
        else:
            self.script.append("# " + text)

    def _close_py(self):
        if self.py_block is not None:
            self.script.append("/usr/bin/python3 - <<'PY'\nimport numpy as np"
                               "\nimport mhindex\n" +
                               "\n".join(self.py_block) + "\nPY")
            self.py_block = None

    def py_line(self, line):
        if self.py_block is None:
            self.py_block = []
        self.py_block.append(line)

    def write_file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))
        body = text
        # Every file is written first in the reproduction (names are never
        # reused), so that a Python block is not cut by one.
        self.file_script.append("cat > %s <<'EOF'\n%sEOF" % (name, body))
        if body and not body.endswith("\n"):
            raise HarnessError("a file must end with a line break")
        return name

    def write_objects(self, stem, objs):
        self.counter += 1
        name = "%s%d.txt" % (stem, self.counter)
        lines = []
        for o in objs:
            toks = (self.gen.tokens.get(o.tobytes()) if self.kind.vector
                    else None)
            lines.append(self.kind.line(o, toks) + "\n")
        return self.write_file(name, "".join(lines))

    # ---- the program

    def env_text(self, env):
        return "" if env is None else "HASHINDEX_JOURNAL_MAX=%s " % env

    def cli(self, args, env=None, expect=0):
        self._close_py()
        self.drop_handle()
        e = dict(os.environ)
        e.pop("HASHINDEX_JOURNAL_MAX", None)
        if env is not None:
            e["HASHINDEX_JOURNAL_MAX"] = env
        cmd = [self.bins["hashindex"]] + args
        self.script.append(self.env_text(env) + "hashindex " +
                           " ".join(shlex.quote(a) for a in args))
        p = subprocess.run(cmd, cwd=self.dir, env=e, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=120)
        if expect is not None and p.returncode != expect:
            raise Discrepancy(
                "hashindex %s exited with status %d (expected %d): %s" %
                (args[0], p.returncode, expect,
                 p.stderr.decode("latin-1").strip()[-600:]))
        return p

    def module(self):
        import mhindex
        return mhindex

    def with_env(self, env, fn):
        old = os.environ.pop("HASHINDEX_JOURNAL_MAX", None)
        if env is not None:
            os.environ["HASHINDEX_JOURNAL_MAX"] = env
        try:
            return fn()
        finally:
            os.environ.pop("HASHINDEX_JOURNAL_MAX", None)
            if old is not None:
                os.environ["HASHINDEX_JOURNAL_MAX"] = old

    def py_env(self, env):
        if env != self.last_env:
            if env is None:
                self.py_line("os.environ.pop('HASHINDEX_JOURNAL_MAX', None)")
            else:
                self.py_line("os.environ['HASHINDEX_JOURNAL_MAX'] = %r" % env)
            if not any(x.startswith("import os") for x in self.py_block):
                self.py_block.insert(0, "import os")
            self.last_env = env

    def handle(self):
        if self.ix is None:
            mh = self.module()
            self.ix = mh.Index.open(os.path.join(self.dir, "a"))
            self.last_env = None
            self.py_line("ix = mhindex.Index.open('a')")
        return self.ix

    def drop_handle(self):
        self.ix = None
        self.other = None

    def py_read(self, name):
        """The objects of a file as the module reads it (the values the
        program reads: the repro hands the same file to both)."""
        mh = self.module()
        return mh.read(os.path.join(self.dir, name), type=self.kind.type,
                       dims=self.kind.dims)

    def py_read_text(self, name):
        return ("mhindex.read(%r, type=%r, dims=%d)" %
                (name, self.kind.type, self.kind.dims))

    # ---- designs

    def draw_design(self, data, name):
        """A design for index `name` over data: ("auto", target, value,
        seed), ("hand", refs, levels, rho, eps, layout), ("seq",) or
        ("pivotplan", ...)."""
        rng, kind = self.rng, self.kind
        r = rng.random()
        if self.family != "plain" and r < 0.4:
            r = 0.5 + r  # by hand
        if r < 0.12:
            return {"how": "seq"}
        # The automatic design needs two objects, and on long texts it
        # takes minutes (a 39-line set with 150-letter lines: 112 s).
        can_auto = len(data) >= 2 and not (
            kind.type in INT_TYPES and max(len(o) for o in data) > 40)
        if r < 0.4 and can_auto:
            target = rng.choice(["none", "radius", "k", "mu"])
            value = None
            if target == "radius":
                value = self.some_distance(data, allow_zero=True)
            elif target == "k":
                value = int(rng.integers(1, 5))
            elif target == "mu":
                value = self.some_distance(data, allow_zero=False)
            return {"how": "auto", "target": target, "value": value,
                    "seed": int(rng.integers(1, 6))}
        if (r < 0.48 and kind.type in ("VECTOR_L2", "URL", "TEXT")
                and len(data) >= 4):
            return {"how": "pivotplan", "nrefs": int(rng.integers(1, 4)),
                    "rho": self.draw_rho(data), "eps": None,
                    "method": rng.choice(["RANDOM", "INCREMENTAL",
                                          "OUTLAYER"])}
        return self.hand_design(data)

    def some_distance(self, data, allow_zero):
        rng = self.rng
        a = data[rng.integers(len(data))]
        ds = self.kind.metric.many(a, data)
        ds = ds[ds > 0] if not allow_zero else ds
        if not len(ds):
            return np.float32(0.5) if not allow_zero else np.float32(0)
        return np.float32(ds[rng.integers(len(ds))])

    def draw_rho(self, data):
        rng, t = self.rng, self.kind.type
        r = rng.random()
        if self.family == "copies":
            r = 0.15 + 0.85 * r
        if self.family == "zero" and r < 0.7:
            return np.float32(0)
        if (self.family == "border" and t in INT_TYPES and
                r < (0.3 if t == "DNA" else 0.8)):
            return np.float32(rng.choice([0.05, 0.1, 0.3, 0.7]))
        if self.family == "border" and t == "DNA":
            # Wide zones and mu = 2 rho: the window join's bounds then
            # decide pairs of short sequences around the pivots.
            return np.float32(self.some_distance(data, allow_zero=False) *
                              np.float32(rng.choice([0.5, 1, 1.5])))
        if r < 0.15:
            return np.float32(0)
        if t in INT_TYPES and r < 0.6:
            # Fractions whose dm - rho rounds away from the integer below.
            return np.float32(rng.choice([0.05, 0.1, 0.3, 0.5, 0.7, 1, 1.5]))
        d = self.some_distance(data, allow_zero=False)
        return np.float32(d * np.float32(rng.choice([0.5, 1, 0.25, 2])))

    def hand_design(self, data):
        rng = self.rng
        nrefs = int(rng.integers(1, 4))
        refs = []
        for _ in range(nrefs):
            if rng.random() < 0.7:
                refs.append(data[rng.integers(len(data))])
            else:
                refs.append(self.gen.one())
        rho = self.draw_rho(data)
        levels = []
        for _ in range(int(rng.integers(1, 4))):
            level = []
            for _ in range(int(rng.integers(1 + (self.family == "copies"),
                                            4))):
                ref = int(rng.integers(nrefs))
                level.append((ref, self.draw_dm(refs[ref], data, rho)))
            levels.append(level)
        e = rng.random()
        if self.family == "zero":
            e = 0 if e < 0.7 else e
        if self.family == "copies":
            e = 0.45 if e < 0.5 else 0.65 if e < 0.8 else 0.9
        if self.family == "border":
            e = 0.7 if e < 0.5 else 0.45
        if e < 0.3:
            eps = np.float32(0)
        elif e < 0.6:
            eps = rho
        elif e < 0.8:
            eps = np.float32(rho * np.float32(2))
        else:
            eps = self.some_distance(data, allow_zero=True)
        return {"how": "hand", "refs": refs, "levels": levels, "rho": rho,
                "eps": eps, "layout": rng.choice(["files", "functions"])}

    def draw_dm(self, ref, data, rho):
        rng = self.rng
        ds = self.kind.metric.many(ref, data)
        d = np.float32(ds[rng.integers(len(ds))])
        r = rng.random()
        if self.family == "zero":
            r = 0.1 if r < 0.7 else r
        elif self.family == "border":
            r = rng.choice([0.4, 0.6, 0.1, 0.75]) if r < 0.8 else r
        if r < 0.35:
            dm = d
        elif r < 0.55:
            dm = d + rho
        elif r < 0.7:
            dm = d - rho
        elif r < 0.8 and self.kind.type in INT_TYPES:
            dm = np.float32(np.floor(d)) + rho
        else:
            dm = d * np.float32(rng.uniform(0.3, 1.5))
        dm = np.float32(dm)
        return dm if dm >= 0 else np.float32(0)

    # ---- building

    def build(self, name, data, design, force=False, via=None):
        """Builds index `name` from data with the design, by the program or
        the module; returns the design as built (its rho and eps)."""
        kind = self.kind
        via = via or ("py" if self.iface == "py" else
                      "cli" if self.iface == "cli" else
                      self.rng.choice(["cli", "py"]))
        if force or design["how"] == "pivotplan":
            via = "cli"
        data_file = self.write_objects("data", data)
        how = design["how"]
        self.note("build %s: %d objects, %s design" % (name, len(data), how))
        if via == "py" and (how in ("auto", "seq") or
                            (how == "hand" and "refs" in design)):
            return self.build_py(name, data_file, design)
        args = ["build", name, "--type", kind.type]
        if kind.vector:
            args += ["--dims", str(kind.dims)]
        args += ["--data", data_file]
        built = dict(design)
        if how == "seq":
            args += ["--sequential", "--page-size", str(self.page)]
            built.update(rho=np.float32(0), eps=np.float32(0))
        elif how == "auto":
            args += ["--auto", "--seed", str(design["seed"]),
                     "--page-size", str(self.page)]
            if design["target"] == "radius":
                args += ["--for-radius", fnum(design["value"])]
            elif design["target"] == "k":
                args += ["--for-k", str(design["value"])]
            elif design["target"] == "mu":
                args += ["--for-mu", fnum(design["value"])]
        elif how == "design_of":
            args += ["--design", design["of"]]
        elif how == "pivotplan":
            stem = "pp%d" % self.counter
            self.pivotplan(data_file, design, stem)
            nfuncs = design["nrefs"]
            cut = [nfuncs] if self.rng.random() < 0.5 else [1] * nfuncs
            files = ["--ref", stem + ".ref", "--cfg", stem + ".cfg",
                     "--functions", ",".join(map(str, cut)),
                     "--rho", fnum(design["rho"]),
                     "--page-size", str(self.page)]
            args += files
            built.update(how="hand", files=files, eps=np.float32(0))
        else:
            if "files" not in design:
                design["files"] = self.hand_files(design)
            args += design["files"]
            built = dict(design)
        if force:
            args.append("--force")
        self.cli(args, env=self.rng.choice([None, "0"]) if force else None)
        if how in ("auto", "design_of", "pivotplan"):
            conf = self.read_conf(name)
            built.update(conf)
        return built

    def pivotplan(self, data_file, design, stem):
        kind = self.kind
        args = [kind.type, data_file, str(kind.dims), fnum(design["rho"]),
                design["method"], str(design["nrefs"]), "-1", stem]
        self._close_py()
        self.script.append("pivotplan " + " ".join(shlex.quote(a)
                                                   for a in args))
        p = subprocess.run([self.bins["pivotplan"]] + args, cwd=self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=120)
        if p.returncode != 0:
            raise Discrepancy("pivotplan exited with status %d: %s" %
                              (p.returncode, p.stderr.decode()[-400:]))

    def hand_files(self, design):
        self.counter += 1
        stem = "d%d" % self.counter
        ref_file = self.write_objects(stem + "-ref", design["refs"])
        args = ["--ref", ref_file]

        def record(ref, dm):
            return ("  <func>\n    type=VPS\n    refobj=%d\n    dm=%s\n"
                    ";   written by the randomized comparison\n  </func>\n" %
                    (ref, fnum(dm)))

        if design["layout"] == "files":
            for i, level in enumerate(design["levels"]):
                name = self.write_file("%s-%d.cfg" % (stem, i),
                                       "".join(record(*b) for b in level))
                args += ["--cfg", name]
        else:
            recs = [b for level in design["levels"] for b in level]
            name = self.write_file(stem + ".cfg",
                                   "".join(record(*b) for b in recs))
            args += ["--cfg", name, "--functions",
                     ",".join(str(len(l)) for l in design["levels"])]
        args += ["--rho", fnum(design["rho"]), "--eps", fnum(design["eps"]),
                 "--page-size", str(self.page)]
        return args

    def build_py(self, name, data_file, design):
        mh, kind = self.module(), self.kind
        path = os.path.join(self.dir, name)
        kw = {"type": kind.type, "dims": kind.dims, "page_size": self.page}
        text_kw = ["type=%r" % kind.type, "dims=%d" % kind.dims,
                   "page_size=%d" % self.page]
        built = dict(design)
        if design["how"] == "seq":
            kw["sequential"] = True
            text_kw.append("sequential=True")
            built.update(rho=np.float32(0), eps=np.float32(0))
        elif design["how"] == "auto":
            kw["seed"] = design["seed"]
            text_kw.append("seed=%d" % design["seed"])
            tgt = design["target"]
            if tgt != "none":
                key = {"radius": "for_radius", "k": "for_k",
                       "mu": "for_mu"}[tgt]
                val = (int(design["value"]) if tgt == "k"
                       else float(design["value"]))
                kw[key] = val
                text_kw.append("%s=%r" % (key, val))
        else:
            self.counter += 1
            ref_file = self.write_objects("d%d-ref" % self.counter,
                                          design["refs"])
            levels = [[(int(r), float(dm)) for r, dm in l]
                      for l in design["levels"]]
            kw["design"] = {"refs": self.py_read(ref_file), "levels": levels,
                            "rho": float(design["rho"]),
                            "eps": float(design["eps"])}
            text_kw.append("design={'refs': %s, 'levels': %r, 'rho': %r, "
                           "'eps': %r}" % (self.py_read_text(ref_file), levels,
                                           float(design["rho"]),
                                           float(design["eps"])))
        self.py_line("ix_%s = mhindex.Index.build(%r, %s, %s)" %
                     (name, name, self.py_read_text(data_file),
                      ", ".join(text_kw)))
        try:
            ix = mh.Index.build(path, self.py_read(data_file), **kw)
        except Exception as e:
            raise Discrepancy("Index.build raised %s: %s" %
                              (type(e).__name__, e))
        if design["how"] == "auto":
            built.update(rho=np.float32(ix.rho), eps=np.float32(ix.eps))
        del ix
        self.ix = None
        return built

    def read_conf(self, name):
        conf = {}
        with open(os.path.join(self.dir, name + ".conf")) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    k, v = line.strip().split("=", 1)
                    conf[k] = v
        out = {"rho": np.float32(float(conf.get("rho", 0))),
               "eps": np.float32(float(conf.get("eps", 0)))}
        if conf.get("structure") == "sequential":
            out["how"] = "seq"
        return out

    # ---- checks

    def expect_objects(self, store, answers, where):
        """answers: (id, printed object or None, distance text or float32,
        query object). Each id must be live, its object and its distance
        the model's."""
        m = self.kind.metric
        for i, obj, dist, q in answers:
            if i not in store.live:
                raise Discrepancy("%s: reported id %d, which the index does "
                                  "not hold (live ids %s)" %
                                  (where, i, store.ids()))
            o = store.live[i]
            if obj is not None and obj != self.kind.printed(o):
                raise Discrepancy("%s: id %d printed as %r, but it is %r" %
                                  (where, i, obj, self.kind.printed(o)))
            want = m.one(q, o)
            if isinstance(dist, str):
                if dist != pf(want):
                    raise Discrepancy("%s: id %d at distance %s, the model's "
                                      "is %s" % (where, i, dist, pf(want)))
            elif np.float32(dist).tobytes() != want.tobytes():
                raise Discrepancy("%s: id %d at distance %r, the model "
                                  "computes %r (bit for bit)" %
                                  (where, i, float(dist), float(want)))

    def check_range(self, store, q, r, got, where, method="exact",
                    order=True):
        """got: list of (id, dist) in output order."""
        m = self.kind.metric
        ids = store.ids()
        ds = m.many(q, [store.live[i] for i in ids])
        want = {i for i, d in zip(ids, ds) if d <= r}
        got_ids = [i for i, _ in got]
        dup = len(got_ids) != len(set(got_ids))
        if dup and method == "exact":
            raise Discrepancy("%s: an id reported twice: %s" %
                              (where, got_ids))
        extra = set(got_ids) - want
        if extra:
            raise Discrepancy(
                "%s: reported ids %s beyond radius %s (model distances %s)" %
                (where, sorted(extra), fnum(r),
                 [fnum(m.one(q, store.live[i])) for i in sorted(extra)
                  if i in store.live]))
        if method == "simple":
            return
        missing = want - set(got_ids)
        if missing and (self.kind.complete or method == "sequential"):
            raise Discrepancy(
                "%s: missed ids %s within radius %s (model distances %s)" %
                (where, sorted(missing), fnum(r),
                 [fnum(m.one(q, store.live[i])) for i in sorted(missing)]))
        if order and method == "exact":
            self.check_order(store, q, got_ids, where)

    def check_order(self, store, q, got_ids, where):
        m = self.kind.metric
        keys = []
        for i in got_ids:
            o = store.live[i]
            k = (float(m.one(q, o)),)
            if self.kind.type != "URL":
                k += (self.kind.order_key(o), i)
            keys.append(k)
        if keys != sorted(keys):
            raise Discrepancy("%s: answers out of order (nearest first, then "
                              "by bytes, then by id): ids %s" %
                              (where, got_ids))

    def check_knn(self, store, q, k, got, where):
        m = self.kind.metric
        ids = store.ids()
        ds = np.sort(m.many(q, [store.live[i] for i in ids]))
        got_ids = [i for i, _ in got]
        if len(got_ids) != len(set(got_ids)):
            raise Discrepancy("%s: an id reported twice: %s" %
                              (where, got_ids))
        if len(got_ids) != min(k, len(ids)):
            raise Discrepancy("%s: %d answers for k %d over %d objects" %
                              (where, len(got_ids), k, len(ids)))
        gd = sorted(float(m.one(q, store.live[i])) for i in got_ids
                    if i in store.live)
        if self.kind.complete and gd != [float(x) for x in ds[:k]]:
            raise Discrepancy("%s: the k nearest distances are %s, the index "
                              "answered ids %s at %s" %
                              (where, [fnum(x) for x in ds[:k]], got_ids,
                               [fnum(x) for x in gd]))
        self.check_order(store, q, got_ids, where)

    def check_pair_rows(self, sa, sb, rows, where):
        """The printed objects and distance of each pair line are the
        model's (ids not held are left to check_pairs)."""
        for a, b, oa, ob, d in rows:
            if a not in sa.live or b not in sb.live:
                continue
            if (oa != self.kind.printed(sa.live[a]) or
                    ob != self.kind.printed(sb.live[b])):
                raise Discrepancy("%s: pair %s printed as %r %r, the model "
                                  "holds %r %r" %
                                  (where, (a, b), oa, ob,
                                   self.kind.printed(sa.live[a]),
                                   self.kind.printed(sb.live[b])))
            want = pf(self.kind.metric.one(sa.live[a], sb.live[b]))
            if d != want:
                raise Discrepancy("%s: pair %s at %s, the model's distance "
                                  "is %s" % (where, (a, b), d, want))

    def check_pairs(self, sa, sb, mu, got, where, complete):
        """got: list of (id1, id2); sb None for a self-join."""
        m = self.kind.metric
        seen = set()
        for a, b in got:
            key = (a, b) if sb is not None else (min(a, b), max(a, b))
            if sb is None and a == b:
                raise Discrepancy("%s: an object paired with itself: %d" %
                                  (where, a))
            if key in seen:
                raise Discrepancy("%s: pair %s reported twice" % (where, key))
            seen.add(key)
        other = sb or sa
        for a, b in seen:
            if a not in sa.live or b not in other.live:
                raise Discrepancy("%s: pair %s names an id not held" %
                                  (where, (a, b)))
            d = m.one(sa.live[a], other.live[b])
            if not d <= mu:
                raise Discrepancy("%s: pair %s at distance %s beyond mu %s "
                                  "(objects %r and %r)" %
                                  (where, (a, b), fnum(d), fnum(mu),
                                   self.kind.printed(sa.live[a]),
                                   self.kind.printed(other.live[b])))
        if not complete:
            return
        want = set()
        ida = sa.ids()
        idb = other.ids()
        for x in ida:
            ds = m.many(sa.live[x], [other.live[y] for y in idb])
            for y, d in zip(idb, ds):
                if d <= mu and (sb is not None or x < y):
                    want.add((x, y))
        missing = want - seen
        if missing:
            ex = sorted(missing)[:5]
            raise Discrepancy(
                "%s: missed %d of %d pairs within mu %s, e.g. %s" %
                (where, len(missing), len(want), fnum(mu),
                 ["%d-%d %r %r at %s" % (a, b, self.kind.printed(sa.live[a]),
                                         self.kind.printed(other.live[b]),
                                         fnum(m.one(sa.live[a],
                                                    other.live[b])))
                  for a, b in ex]))

    # ---- reading answers

    @staticmethod
    def parse_answers(out):
        rows = []
        for line in out.split(b"\n"):
            if not line:
                continue
            q, d, i, o = line.split(b"\t", 3)
            rows.append((int(q), d.decode(), int(i), o))
        return rows

    @staticmethod
    def parse_pairs(out):
        rows = []
        for line in out.split(b"\n"):
            if not line:
                continue
            f = line.split(b"\t")
            if len(f) != 5:
                raise HarnessError("cannot parse a pair line %r" % line)
            rows.append((int(f[0]), int(f[1]), f[2], f[3], f[4].decode()))
        return rows

    def cli_state(self, name, store, queries=None):
        """Every live id through the exact search and the sequential scan
        with a radius that holds everything; both must give the model's."""
        q = queries or [self.any_object(store)]
        qf = self.write_objects("all", q[:1])
        live = set(store.live)
        for method in ("exact", "sequential"):
            p = self.cli(["range", name, "--radius", fnum(BIG), "--method",
                          method, "--ids", qf])
            rows = self.parse_answers(p.stdout)
            got = [r[2] for r in rows]
            where = "%s %s scan of every object" % (name, method)
            self.expect_objects(store, [(r[2], r[3], r[1], q[0])
                                        for r in rows], where)
            if method == "exact" and len(got) != len(set(got)):
                raise Discrepancy("%s: ids reported twice: %s" % (where, got))
            if set(got) != live:
                raise Discrepancy(
                    "%s: the index holds ids %s, the model %s (missing %s, "
                    "extra %s)" % (where, sorted(set(got)), sorted(live),
                                   sorted(live - set(got)),
                                   sorted(set(got) - live)))

    def py_state(self, store):
        ix = self.handle()
        self.py_line("print(len(ix), list(ix.ids()))")
        got = [int(i) for i in ix.ids()]
        if got != store.ids():
            raise Discrepancy("ids(): the index holds %s, the model %s" %
                              (got, store.ids()))
        if len(ix) != len(store.live):
            raise Discrepancy("len(): %d, the model holds %d objects" %
                              (len(ix), len(store.live)))
        if got:
            objs = ix.get(np.array(got, dtype=np.int64))
            for i, o in zip(got, objs):
                mine = store.live[i]
                o = self.kind.from_module(o)
                if self.kind.key(o) != self.kind.key(mine):
                    raise Discrepancy("get(%d) gives %r, the model holds %r" %
                                      (i, self.kind.printed(o),
                                       self.kind.printed(mine)))
        q = self.any_object(store)
        qf = self.write_objects("all", [q])
        self.py_line("print(ix.range(%s, %r))" % (self.py_read_text(qf),
                                                   float(BIG)))
        ids, ds = ix.range(self.py_read(qf), float(BIG))
        ids, ds = ids[0], ds[0]
        self.expect_objects(store, [(int(i), None, d, q)
                                    for i, d in zip(ids, ds)],
                            "range over every object")
        if sorted(int(i) for i in ids) != store.ids():
            raise Discrepancy("range over every object: ids %s, the model %s"
                              % (sorted(int(i) for i in ids), store.ids()))

    def any_object(self, store):
        if store.live and self.rng.random() < 0.7:
            ids = store.ids()
            return store.live[ids[self.rng.integers(len(ids))]]
        return self.gen.one()

    def state(self, via):
        store = self.stores["a"]
        if via == "py":
            self.py_state(store)
        else:
            self.cli_state("a", store)

    # ---- the steps

    def pick_via(self):
        if self.iface == "mixed":
            return self.rng.choice(["cli", "py"])
        return str(self.iface)

    def journal_env(self):
        if self.family == "copies" and self.rng.random() < 0.6:
            return "0"
        return self.rng.choice([None, "0", "1", "3", None], p=[0.3, 0.35, 0.15,
                                                              0.1, 0.1])

    def queries(self, store, n):
        out = []
        refs = self.designs["a"].get("refs") or []
        for _ in range(n):
            r = self.rng.random()
            if refs and r < (0.5 if self.family == "border" else 0.25):
                out.append(refs[self.rng.integers(len(refs))])
            elif store.live and r < 0.5:
                out.append(self.any_object(store))
            elif store.live and r < 0.8:
                out.append(self.gen.near(self.any_object(store)))
            else:
                out.append(self.gen.one())
        return out

    def radius(self, store, q):
        rng = self.rng
        d = self.designs["a"]
        r = rng.random()
        funcs = [b for level in d.get("levels", []) for b in level]
        if funcs and d.get("refs") and rng.random() < (
                0.4 if self.family == "border" else 0.15):
            # A query ball that just reaches a partition's zone: the
            # search's shortcut (one bucket) meets insertion's rounding.
            ref, dm = funcs[rng.integers(len(funcs))]
            rho = np.float32(d.get("rho", 0))
            dq = self.kind.metric.one(q, d["refs"][ref])
            x = (np.float32(dm - rho) - dq if rng.random() < 0.6
                 else dq - np.float32(dm + rho))
            if self.kind.type in INT_TYPES:
                x = np.round(x)
            return np.float32(max(x, 0))
        if r < 0.1 or not store.live:
            return np.float32(0)
        if r < (0.9 if self.family == "border" else 0.65):
            ids = store.ids()
            x = self.kind.metric.one(q, store.live[ids[rng.integers(len(ids))]])
            if rng.random() < 0.2:
                x = np.nextafter(x, np.float32(np.inf) if rng.random() < 0.5
                                 else np.float32(0), dtype=np.float32)
            return np.float32(x)
        if r < 0.8:
            return np.float32(d.get("rho", 0))
        return np.float32(self.some_distance(list(store.live.values()),
                                             allow_zero=True) *
                          np.float32(rng.choice([0.5, 1.5, 2])))

    def step_insert(self, via):
        store = self.stores["a"]
        rng = self.rng
        n = int(rng.integers(1, 7))
        objs = []
        for _ in range(n):
            if store.live and rng.random() < 0.4:
                objs.append(self.gen.near(self.any_object(store)))
            else:
                objs.append(self.gen.one())
        f = self.write_objects("ins", objs)
        env = self.journal_env()
        want = store.insert(objs)
        if via == "cli":
            self.cli(["insert", "a", f], env=env)
        else:
            ix = self.handle()
            self.py_env(env)
            self.py_line("print(ix.insert(%s))" % self.py_read_text(f))
            got = self.with_env(env, lambda: ix.insert(self.py_read(f)))
            if [int(i) for i in got] != want:
                raise Discrepancy("insert gave ids %s, expected %s" %
                                  (list(got), want))

    def delete_objects(self, store, objs):
        """The deletions the model allows: the largest number of given
        objects that can each take a distinct live object at distance 0."""
        m = self.kind.metric
        ids = store.ids()
        edges = []
        for o in objs:
            ds = m.many(o, [store.live[i] for i in ids])
            edges.append([i for i, d in zip(ids, ds) if d == 0])
        # The program takes the given objects one at a time. When the sets
        # of stored objects at distance 0 are equal or apart for every two
        # given objects (distance 0 is then an equivalence, as it is for
        # every type but where rounding makes an angle 0 for one pair of
        # near-parallel vectors and not for another), any order removes the
        # largest number; otherwise the number depends on the order, and
        # only the removed ids are checked (None).
        sets = [frozenset(e) for e in edges]
        laminar = all(a == b or not (a & b) for a in sets for b in sets)
        best = max_matching(edges, len(objs))
        return edges, (best if laminar else None)

    def removed_ok(self, store, objs, edges, possible, removed, where):
        if possible is not None and len(removed) != possible:
            raise Discrepancy(
                "%s: removed %d objects (ids %s), but %d of the %d given "
                "have a stored object at distance 0" %
                (where, len(removed), sorted(removed), possible, len(objs)))
        # Each removed id must be at distance 0 from a given object, all
        # of them matched at once.
        redges = [[i for i in e if i in removed] for e in edges]
        if max_matching(redges, len(objs)) != len(removed):
            raise Discrepancy("%s: removed ids %s, not each at distance 0 "
                              "from its own given object" %
                              (where, sorted(removed)))

    def live_ids_cli(self, name, store):
        q = self.write_objects("all", [self.any_object(store)
                                       if store.live else self.gen.one()])
        p = self.cli(["range", name, "--radius", fnum(BIG), "--method",
                      "sequential", "--ids", q])
        return {r[2] for r in self.parse_answers(p.stdout)}

    def step_delete(self, via):
        store = self.stores["a"]
        rng = self.rng
        n = int(rng.integers(1, 6))
        objs = []
        for _ in range(n):
            if store.live and rng.random() < 0.8:
                objs.append(self.gen.near(self.any_object(store)))
            else:
                objs.append(self.gen.one())
        f = self.write_objects("del", objs)
        edges, possible = self.delete_objects(store, objs)
        twin = rng.random() < 0.5 and "twin" not in self.skip
        env = rng.choice([None, "0"]) if twin else self.journal_env()
        if twin:
            # The same delete on a copy, the other way (journal or fold):
            # both must remove the same ids.
            self.copy_index("a", "t")
            twin = "t/a"
        removed = self.do_delete(via, "a", f, env, store, possible, len(objs))
        self.removed_ok(store, objs, edges, possible, removed,
                        "delete of %s" % f)
        if twin:
            other_env = "0" if env is None else None
            removed_t = self.do_delete(via, twin, f, other_env, store,
                                       possible, len(objs))
            if removed_t != removed:
                # Kept, and the trial goes on with the main index: the
                # model follows it, and later steps may show other faults.
                self.soft.append(
                    "delete of %s removed ids %s with HASHINDEX_JOURNAL_MAX=%s"
                    " but ids %s with HASHINDEX_JOURNAL_MAX=%s" %
                    (f, sorted(removed), env or "(unset)", sorted(removed_t),
                     other_env or "(unset)"))
                self.note("here: " + self.soft[-1])
            self.remove_folder("t")
        for i in removed:
            del store.live[i]

    def do_delete(self, via, name, f, env, store, possible, n):
        before = set(store.live)
        if via == "cli":
            p = self.cli(["delete", name, f], env=env)
            msg = p.stderr.decode()
            after = self.live_ids_cli(name, store)
            done = possible if possible is not None else len(before - after)
            missing = n - done
            line = "%d objects deleted, %d not found in %s" % (done, missing,
                                                                name)
            if missing and line not in msg:
                raise Discrepancy("delete: expected \"%s\" on standard error, "
                                  "found %r" % (line, msg))
            if not missing and "not found" in msg:
                raise Discrepancy("delete: every object was found, but it "
                                  "says %r" % msg)
        else:
            mh = self.module()
            if name == "a":
                ix = self.handle()
                var = "ix"
            else:
                ix = mh.Index.open(os.path.join(self.dir, name))
                self.py_line("ix_twin = mhindex.Index.open(%r)" % name)
                var = "ix_twin"
            self.py_env(env)
            self.py_line("print(%s.delete_objects(%s), list(%s.ids()))" %
                         (var, self.py_read_text(f), var))
            missing = self.with_env(env,
                                    lambda: ix.delete_objects(self.py_read(f)))
            after = {int(i) for i in ix.ids()}
            done = possible if possible is not None else len(before - after)
            if missing != n - done:
                raise Discrepancy("delete_objects returned %d not found, the "
                                  "model expects %d" % (missing, n - done))
        if not after <= before:
            raise Discrepancy("delete of %s: ids %s appeared" %
                              (f, sorted(after - before)))
        return before - after

    def copy_index(self, src, folder):
        """A copy of index src under the same name in another folder (so
        that nothing in its files needs to know another name)."""
        self.drop_handle()
        os.makedirs(os.path.join(self.dir, folder), exist_ok=True)
        for fn in os.listdir(self.dir):
            if fn.startswith(src + "."):
                shutil.copy(os.path.join(self.dir, fn),
                            os.path.join(self.dir, folder, fn))
        self._close_py()
        self.script.append("mkdir -p %s && cp %s.* %s/" % (folder, src, folder))

    def remove_folder(self, folder):
        self.drop_handle()
        shutil.rmtree(os.path.join(self.dir, folder))
        self._close_py()
        self.script.append("rm -r %s" % folder)

    def step_delete_ids(self, via):
        store = self.stores["a"]
        rng = self.rng
        ids = store.ids()
        env = self.journal_env()
        ix = self.handle()
        self.py_env(env)
        if not ids or rng.random() < 0.15:
            bad = store.next_id + int(rng.integers(0, 3))
            pick = ([ids[0]] if ids else []) + [bad]
            self.py_line("ix.delete(%r)  # unknown id: raises" % pick)
            try:
                self.with_env(env, lambda: ix.delete(np.array(pick)))
            except ValueError:
                return
            raise Discrepancy("delete(%s) with the unknown id %d did not "
                              "raise" % (pick, bad))
        k = int(rng.integers(1, min(4, len(ids)) + 1))
        pick = [int(x) for x in rng.choice(ids, size=k, replace=False)]
        if rng.random() < 0.2:
            pick.append(pick[0])  # repeats count once
        self.py_line("ix.delete(%r)" % pick)
        try:
            self.with_env(env, lambda: ix.delete(np.array(pick)))
        except Exception as e:
            raise Discrepancy("delete(%s) raised %s: %s" %
                              (pick, type(e).__name__, e))
        for i in set(pick):
            del store.live[i]

    def step_range(self, via):
        store = self.stores["a"]
        qs = self.queries(store, int(self.rng.integers(1, 7)))
        radius = self.radius(store, qs[0])
        if via == "cli":
            method = self.rng.choice(["exact", "exact", "simple",
                                      "sequential"])
            f = self.write_objects("q", qs)
            p = self.cli(["range", "a", "--radius", fnum(radius),
                          "--method", method, "--ids", f])
            rows = self.parse_answers(p.stdout)
            for qi, q in enumerate(qs):
                mine = [r for r in rows if r[0] == qi]
                where = "range --radius %s --method %s, query %d (%r)" % (
                    fnum(radius), method, qi, self.kind.printed(q))
                self.expect_objects(store, [(r[2], r[3], r[1], q)
                                            for r in mine], where)
                self.check_range(store, q, radius,
                                 [(r[2], r[1]) for r in mine], where, method)
        else:
            ix = self.handle()
            f = self.write_objects("q", qs)
            self.py_line("print(ix.range(%s, %r))" % (self.py_read_text(f),
                                                       float(radius)))
            ids, ds = ix.range(self.py_read(f), float(radius))
            for qi, q in enumerate(qs):
                where = "range(radius=%s), query %d (%r)" % (
                    fnum(radius), qi, self.kind.printed(q))
                got = [(int(i), d) for i, d in zip(ids[qi], ds[qi])]
                self.expect_objects(store, [(i, None, d, q) for i, d in got],
                                    where)
                self.check_range(store, q, radius, got, where)

    def step_knn(self, via):
        store = self.stores["a"]
        qs = self.queries(store, int(self.rng.integers(1, 7)))
        k = int(self.rng.integers(1, len(store.live) + 3))
        f = self.write_objects("q", qs)
        if via == "cli":
            p = self.cli(["knn", "a", "-k", str(k), "--ids", f])
            rows = self.parse_answers(p.stdout)
            for qi, q in enumerate(qs):
                mine = [r for r in rows if r[0] == qi]
                where = "knn -k %d, query %d (%r)" % (k, qi,
                                                      self.kind.printed(q))
                self.expect_objects(store, [(r[2], r[3], r[1], q)
                                            for r in mine], where)
                self.check_knn(store, q, k, [(r[2], r[1]) for r in mine],
                               where)
        else:
            ix = self.handle()
            self.py_line("print(ix.knn(%s, %d))" % (self.py_read_text(f), k))
            ids, ds = ix.knn(self.py_read(f), k)
            for qi, q in enumerate(qs):
                where = "knn(k=%d), query %d (%r)" % (k, qi,
                                                      self.kind.printed(q))
                got = [(int(i), d) for i, d in zip(ids[qi], ds[qi]) if i >= 0]
                self.expect_objects(store, [(i, None, d, q) for i, d in got],
                                    where)
                self.check_knn(store, q, k, got, where)

    def draw_mu(self, store, design):
        rng = self.rng
        r = rng.random()
        rho = np.float32(design.get("rho", 0))
        eps = np.float32(design.get("eps", 0))
        if self.family == "zero" and r < 0.5:
            return np.float32(0)
        if self.family == "border" and r < 0.5:
            return min(eps, np.float32(rho * np.float32(2)))
        if r < 0.15:
            return np.float32(0)
        if r < 0.3:
            return eps
        if r < 0.4:
            return np.float32(rho * np.float32(2))
        if r < 0.5:
            return rho
        if not store.live:
            return np.float32(0)
        return self.some_distance(list(store.live.values()), allow_zero=True)

    def window_ok(self, design, mu):
        # The program's test: mu <= 2 * rho (in float) and eps >= mu.
        rho = np.float32(design.get("rho", 0))
        eps = np.float32(design.get("eps", 0))
        return bool(mu <= np.float32(2) * rho and eps >= mu)

    def step_join(self, via):
        store = self.stores["a"]
        design = self.designs["a"]
        mu = self.draw_mu(store, design)
        seq = design.get("how") == "seq"
        method = self.rng.choice(["window", "range"])
        allowed = not seq and (method == "range" or self.window_ok(design, mu))
        complete = self.kind.complete and not seq
        if via == "cli":
            p = self.cli(["join", "a", "--mu", fnum(mu), "--method", method,
                          "--ids", "--distances"],
                         expect=0 if allowed else 1)
            if not allowed:
                if p.stdout:
                    raise Discrepancy("a refused join printed pairs")
                return
            rows = self.parse_pairs(p.stdout)
            where = "join --mu %s --method %s" % (fnum(mu), method)
            self.check_pair_rows(store, store, rows, where)
            self.check_pairs(store, None, mu, [(r[0], r[1]) for r in rows],
                             where, complete)
        else:
            ix = self.handle()
            pm = self.rng.choice(["", method])
            self.py_line("print(ix.join(%r, %r))" % (float(mu), pm))
            if pm == "":
                allowed = not seq
            try:
                pairs, ds = ix.join(float(mu), pm)
            except ValueError as e:
                if allowed:
                    raise Discrepancy("join(%s, %r) raised: %s" %
                                      (fnum(mu), pm, e))
                return
            if not allowed:
                raise Discrepancy("join(%s, %r) should refuse (rho %s, eps "
                                  "%s), it gave %d pairs" %
                                  (fnum(mu), pm, fnum(design.get("rho", 0)),
                                   fnum(design.get("eps", 0)), len(pairs)))
            got = [(int(a), int(b)) for a, b in pairs]
            where = "join(%s, %r)" % (fnum(mu), pm)
            for (a, b), d in zip(got, ds):
                if a >= b:
                    raise Discrepancy("%s: pair %s, the smaller id not first"
                                      % (where, (a, b)))
                if a in store.live and b in store.live:
                    self.expect_objects(store, [(a, None, d, store.live[b])],
                                        where)
            self.check_pairs(store, None, mu, got, where, complete)

    def ensure_other(self):
        """Index "b" of a's design over other objects, for joins of two."""
        if "b" in self.stores:
            return True
        da = self.designs["a"]
        if da.get("how") == "seq":
            return False
        data = self.gen.many(int(self.rng.integers(1, 12)))
        if self.rng.random() < 0.5 and self.stores["a"].live:
            data += [self.gen.near(self.any_object(self.stores["a"]))
                     for _ in range(3)]
        if da["how"] == "hand":
            design = dict(da)
            if "refs" in da and self.rng.random() < 0.5:
                # The same design with another eps, in files of its own.
                design["eps"] = self.some_distance(data, allow_zero=True)
                design.pop("files", None)
        else:
            design = {"how": "design_of", "of": "a"}
        built = self.build("b", data, design,
                           via="cli" if design["how"] != "hand" else None)
        self.designs["b"] = built
        self.stores["b"] = Store(data)
        return True

    def step_join_with(self, via):
        if not self.ensure_other():
            return
        sa, sb = self.stores["a"], self.stores["b"]
        da, db = self.designs["a"], self.designs["b"]
        mu = self.draw_mu(sa, da)
        allowed = self.window_ok(da, mu) and self.window_ok(db, mu)
        if self.rng.random() < 0.4 and sb.live:
            # Change b first: a join of two indexes with journals.
            objs = [self.gen.near(self.any_object(sb)) for _ in range(2)]
            f = self.write_objects("insb", objs)
            self.cli(["insert", "b", f], env=self.journal_env())
            sb.insert(objs)
        if via == "cli":
            p = self.cli(["join", "a", "--with", "b", "--mu", fnum(mu),
                          "--ids", "--distances"],
                         expect=0 if allowed else 1)
            if not allowed:
                return
            rows = self.parse_pairs(p.stdout)
            where = "join --with b --mu %s" % fnum(mu)
            self.check_pair_rows(sa, sb, rows, where)
            self.check_pairs(sa, sb, mu, [(r[0], r[1]) for r in rows], where,
                             self.kind.complete)
        else:
            mh = self.module()
            ix = self.handle()
            other = mh.Index.open(os.path.join(self.dir, "b"))
            self.py_line("ix_b = mhindex.Index.open('b')")
            self.py_line("print(ix.join_with(ix_b, %r))" % float(mu))
            try:
                pairs, ds = ix.join_with(other, float(mu))
            except ValueError as e:
                if allowed:
                    raise Discrepancy("join_with(b, %s) raised: %s" %
                                      (fnum(mu), e))
                return
            if not allowed:
                raise Discrepancy("join_with(b, %s) should refuse" % fnum(mu))
            got = [(int(a), int(b)) for a, b in pairs]
            where = "join_with(b, %s)" % fnum(mu)
            for (a, b), d in zip(got, ds):
                if a in sa.live and b in sb.live:
                    want = self.kind.metric.one(sa.live[a], sb.live[b])
                    if np.float32(d).tobytes() != want.tobytes():
                        raise Discrepancy("%s: pair %s at %r, the model's %r"
                                          % (where, (a, b), float(d),
                                             float(want)))
            self.check_pairs(sa, sb, mu, got, where, self.kind.complete)

    def step_force(self, via):
        store = self.stores["a"]
        data = self.gen.many(int(self.rng.integers(1, 25)))
        if store.live and self.rng.random() < 0.5:
            data = [store.live[i] for i in store.ids()] + data
        design = self.draw_design(data, "a")
        self.designs["a"] = self.build("a", data, design, force=True)
        self.stores["a"] = Store(data)
        for name in ("b",):
            if name in self.stores:
                del self.stores[name]
                del self.designs[name]
                self.cli(["remove", name])

    def step_reopen(self, via):
        self.drop_handle()
        self.note("reopen")

    # ---- the trial

    def run(self, steps):
        rng = self.rng
        data = self.gen.many(int(rng.integers(1, 30)))
        design = self.draw_design(data, "a")
        self.note("trial %d of seed %d: %s, %s, page %d, shape %s, via %s" %
                  (self.number, self.seed, self.kind.type,
                   "dims %d" % self.kind.dims if self.kind.vector else
                   "letters %r" % getattr(self.gen, "alpha", b"").decode(),
                   self.page, self.gen.shape, self.iface))
        self.designs["a"] = self.build("a", data, design)
        self.stores["a"] = Store(data)
        self.state(self.pick_via())
        weights = {"insert": 3, "delete": 4, "delete_ids": 1.5, "range": 3,
                   "knn": 2, "join": 3, "join_with": 1.2, "force": 0.6,
                   "reopen": 0.4}
        if self.family == "copies":
            weights.update(delete=8, insert=4, join=2)
        elif self.family in ("zero", "border"):
            weights.update(range=5, join=5, knn=3)
        if self.op_filter:
            weights = {k: (v if k == self.op_filter else 0.2 if k in
                           ("insert", "delete") else 0)
                       for k, v in weights.items()}
        for _ in range(steps):
            via = self.pick_via()
            names = [k for k in OPS if weights[k] > 0]
            if via == "cli":
                names = [k for k in names if k != "delete_ids"]
            p = np.array([weights[k] for k in names], dtype=float)
            op = str(rng.choice(names, p=p / p.sum()))
            self.note("step: %s through %s" % (op, via))
            getattr(self, "step_" + op)(via)
            self.steps_done.append(op)
            if op in ("insert", "delete", "delete_ids", "force", "join_with"):
                self.state(self.pick_via())
        p = self.cli(["check", "a"], expect=None)
        if p.returncode != 0 or p.stdout.strip() != b"ok":
            raise Discrepancy("check: status %d, %r" %
                              (p.returncode, (p.stdout + p.stderr)[-400:]))

    def reproduction(self):
        self._close_py()
        return "\n".join(self.file_script + self.script)


# ------------------------------------------------------------------ running

def find_bins():
    h = os.environ.get("HASHINDEX_BIN") or os.path.join(
        BUILD, "tools", "hashindex", "hashindex")
    pp = os.environ.get("PIVOTPLAN_BIN") or os.path.join(
        os.path.dirname(os.path.dirname(h)), "pivotplan", "pivotplan")
    return {"hashindex": h, "pivotplan": pp}


def ensure_module_path():
    try:
        import mhindex  # noqa: F401
    except ImportError:
        sys.path.insert(0, os.path.join(BUILD, "python"))


def run_trial(seed, number, type_filter=None, op_filter=None, steps=None,
              keep=None, skip=(), record=False):
    """Runs one trial; returns None, or (summary, reproduction)."""
    ensure_module_path()
    bins = find_bins()
    base = keep or tempfile.mkdtemp(prefix="rcmp-")
    work = os.path.join(base, "trial-%d-%d" % (seed, number))
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    trial = Trial(seed, number, type_filter, op_filter, bins, work)
    trial.skip = set(skip)
    n_steps = steps if steps is not None else int(trial.rng.integers(3, 9))
    result = None
    try:
        trial.run(n_steps)
    except Discrepancy as e:
        result = ("DISCREPANCY", "; then ".join(trial.soft + [str(e)]))
    except HarnessError as e:
        result = ("HARNESS ERROR", str(e))
    except Exception:
        result = ("HARNESS ERROR", traceback.format_exc())
    finally:
        if keep is None:
            shutil.rmtree(base, ignore_errors=True)
    if result is None and trial.soft:
        result = ("DISCREPANCY", "; then ".join(trial.soft))
    if result is None:
        if not record:
            return None
        result = ("NO DISCREPANCY", "every answer was the model's")
    head = "%s in trial %d of seed %d (%s): %s" % (
        result[0], number, seed, trial.kind.type, result[1])
    replay = ("# replay: /usr/bin/python3 randomized/compare.py --seed %d "
              "--trial %d%s%s --keep DIR\n" %
              (seed, number,
               " --type %s" % type_filter if type_filter else "",
               " --op %s" % op_filter if op_filter else ""))
    script = ("# in an empty folder, with hashindex, pivotplan and the module"
              " mhindex on PATH and PYTHONPATH\n" + replay +
              trial.reproduction() + "\n# here: " + result[1] + "\n")
    return head, script


class quiet_fds:
    """Sends what the module writes to file descriptors 1 and 2 (the
    design's warnings, progress) to nowhere while a trial runs in this
    process: the trials' results travel by return value."""

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.saved = [os.dup(1), os.dup(2)]
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved[0], 1)
        os.dup2(self.saved[1], 2)
        for fd in self.saved:
            os.close(fd)


def _job(args):
    seed, number, type_filter, op_filter, skip = args
    start = time.time()
    with quiet_fds():
        res = run_trial(seed, number, type_filter, op_filter, skip=skip)
    return number, res, time.time() - start


def run_many(seed, trials, type_filter=None, op_filter=None, jobs=None,
             first=0, skip=(), stop_after=None):
    """Runs trials first .. first + trials - 1; returns the failures as a
    list of (number, head, script)."""
    jobs = jobs or min(os.cpu_count() or 1, 8)
    tasks = [(seed, n, type_filter, op_filter, tuple(skip))
             for n in range(first, first + trials)]
    failures = []
    if jobs == 1:
        results = map(_job, tasks)
    else:
        pool = concurrent.futures.ProcessPoolExecutor(jobs)
        results = pool.map(_job, tasks, chunksize=2)
    slow = []
    for number, res, took in results:
        slow.append((took, number))
        if res is not None:
            failures.append((number, res[0], res[1]))
            if stop_after and len(failures) >= stop_after:
                break
    if jobs != 1:
        pool.shutdown(cancel_futures=True)
    failures.sort()
    if os.environ.get("RCMP_SLOW"):
        print("slowest trials:", sorted(slow)[-8:])
    return failures


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trials", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0,
                    help="the number of the first trial")
    ap.add_argument("--trial", type=int, default=None,
                    help="run this one trial (a replay) and print its record")
    ap.add_argument("--type", choices=M.ALL_TYPES, default=None,
                    help="only this data type (else each in turn)")
    ap.add_argument("--op", choices=OPS, default=None,
                    help="weight the operations towards this one")
    ap.add_argument("--jobs", type=int, default=None)
    ap.add_argument("--keep", default=None,
                    help="keep each trial's files under this folder")
    ap.add_argument("--skip", action="append", default=[],
                    choices=["twin"],
                    help="leave out a check: twin (the same delete with and "
                         "without folding must remove the same ids)")
    ap.add_argument("--show", type=int, default=3,
                    help="reproductions to print in full")
    a = ap.parse_args(argv)
    start = time.time()
    if a.trial is not None:
        with quiet_fds():
            res = run_trial(a.seed, a.trial, a.type, a.op, keep=a.keep,
                            skip=a.skip, record=True)
        print(res[0])
        print(res[1])
        return 0 if res[0].startswith("NO DISCREPANCY") else 1
    failures = run_many(a.seed, a.trials, a.type, a.op, a.jobs, a.first,
                        a.skip)
    kinds = {}
    for i, (number, head, script) in enumerate(failures):
        print(head)
        if i < a.show:
            print(script)
        what = head.split(": ", 1)[1] if ": " in head else head
        t = head.split("(", 1)[1].split(")", 1)[0] if "(" in head else "?"
        keys = (["HARNESS ERROR"] if head.startswith("HARNESS") else
                sorted({category(part) for part in what.split("; then ")}))
        for key in keys:
            kinds.setdefault(key, {}).setdefault(t, []).append(number)
    for key in sorted(kinds):
        per = kinds[key]
        print("%5d  %s: %s" % (sum(len(v) for v in per.values()), key,
                               ", ".join("%s %d (first: trial %d)" %
                                         (t, len(v), v[0])
                                         for t, v in sorted(per.items()))))
    print("%d trials (seed %d%s%s), %d with a discrepancy, %.1f s" %
          (a.trials, a.seed, ", type %s" % a.type if a.type else "",
           ", op %s" % a.op if a.op else "", len(failures),
           time.time() - start))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
