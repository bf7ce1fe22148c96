#!/usr/bin/python3
"""How the index's automatic design (hashindex design) compares with a fixed
grid of hand designs (pivotplan), measured the way a user runs them. Run by
hand, never by the tests.

Usage: /usr/bin/python3 bench/design_bench.py [--build DIR] [--small]
           [--words FILE]... [--queries N] [--big] [--keep DIR] [--seed S]

The data sets: 100 000 clustered 20-d vectors (VECTOR_L2; 20 000 with
--small), generated as bench/perf_bench.py does; the word lists (TEXT)
data/words.txt and every --words FILE; the URL sets data/urls.txt (URL: one
set a line, "<count> url url ..."). From each, --queries objects (100) are
drawn at random as the queries and left out of the data.

The query kinds of each data set:
  range    at two radii. Vectors and URL sets: those at which the queries
           have about 10 and 100 answers on average, by brute force (numpy;
           for URL sets Python with the Jaccard distance 1 - |A n B| / |A u B|
           of the sets); words: r = 1 and 2;
  10-NN    the ten nearest objects;
  join     the window self-join within mu, on a random subset of at most
           20 000 of the data objects, at a mu that gives about 3 pairs per
           object (vectors and URL sets: mu by brute force from a sample of
           the subset to all of it; words: mu = 1).

The figures of a row (one per data set and query kind):
  answers    range: answers per query, the mean; 10-NN: 10; join: pairs of
             the join per object of the subset;
  auto       distance computations per query of the automatic design made
             for that kind (`hashindex design --for-radius R`, `--for-k 10`,
             `--for-mu MU`) and built with `hashindex build --design`, as
             the --stats report counts them (split functions included); for
             the join, the distances of the whole join (the report's "with
             window and pivot and anchor", the ones computed);
  design     the automatic design's levels (partitions per level; 2*15:
             fifteen levels of 2) and rho, from its .design file;
  best       the same figure for the grid's best design for that kind, and
             its name ("OUTLAYER 32p x4 rho 1.5": pivot method, pivots,
             partitions per level, rho);
  a/best     auto over best;
  auto s     the wall time of the design command;
  grid s     the wall time a person spends on the whole grid to find its
             best for that kind: the pivotplan runs, the builds of every
             grid design and that kind's queries on each of them;
  a/grid     auto s over grid s.

The grid: pivot methods INCREMENTAL and OUTLAYER x 16, 32 and 64 pivots x 2,
4, 6 and 10 partitions per level (the pivots cut into consecutive levels of
that many, the last level taking the remainder: 16 pivots at 6 = 6,6,4) x
four values of rho, 96 designs. pivotplan runs once per method and rho with
64 pivots, on a random sample of at most 20 000 data objects; the 16 and 32
pivot designs are the first 16 and 32 of its reference objects and records
(the methods are greedy, so these are what the smaller runs would give; the
script checks that those records name only reference objects below 16 or
32). So the grid's time counts one pivotplan run where a person would make
three: it is the smallest time the grid can take. pivotplan seeds its
choices from the clock, so the grid's best varies a little from run to run.
rho of the range and 10-NN rows: the 5, 10, 20 and 35 % quantiles of the
non-zero |d(o, p) - median of d(., p)| over 2000 sample objects o and 20
sample pivots p (with dm at the median, the shares of a level's objects its
exclusion zones would hold), to three digits, made increasing (integer
distances: in steps of at least 0.5). rho of the join rows: mu/2 x 1, 1.5, 2
and 3 with eps = mu, as the window join needs rho >= mu/2 and eps >= mu.

Every design's answers of a kind are compared with those of the others
(range: the answer sets; 10-NN: each query's distances, as ties may be
broken differently; join: the pairs); a difference prints MISMATCH lines and
makes the exit status 3.

With --big: the automatic design (--for-k 10) of 1 000 000 vectors, its
wall time against the build time of that index with `--design`.

At the end the goals, each "met" or "not met" with the worst value. A failing
command ends the run with status 2 and its stderr. Progress goes to stderr,
the tables to stdout.
"""

import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_common import (Failure, VEC_DIMS, answer_radii, clustered_vectors,
                          fmt, fresh, machine_header, run_main, write_vectors)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DEFAULT_SEED = 20261223
JOIN_MAX = 20000          # objects of a join subset
JOIN_PAIRS = 3.0          # pairs per object the join's mu aims at
PLAN_SAMPLE = 20000       # objects pivotplan sees
METHODS = ("INCREMENTAL", "OUTLAYER")
PIVOTS = (16, 32, 64)
PER_LEVEL = (2, 4, 6, 10)
RHO_QUANTILES = (5, 10, 20, 35)
JOIN_RHO_FACTORS = (1, 1.5, 2, 3)
RHO_OBJECTS, RHO_PIVOTS = 2000, 20
GOAL_DISTANCES, GOAL_TIME = 1.2, 0.1

mismatches = 0
started = time.perf_counter()


# ------------------------------------------------------------ plumbing


def progress(text):
    print("[%5.0f s] %s" % (time.perf_counter() - started, text),
          file=sys.stderr, flush=True)


def run(cmd, out=subprocess.DEVNULL, err=None):
    """Runs cmd with stdout into the file `out` and stderr into `err` (a
    file of its own when None); returns its wall time in seconds. A failure
    raises Failure with the command's stderr."""
    own_err = err is None
    if own_err:
        fd, err = tempfile.mkstemp(prefix="design_bench.", suffix=".err")
        os.close(fd)
    fo = open(out, "wb") if isinstance(out, str) else out
    try:
        with open(err, "wb") as fe:
            t0 = time.perf_counter()
            status = subprocess.run(cmd, stdout=fo, stderr=fe,
                                    stdin=subprocess.DEVNULL).returncode
            wall = time.perf_counter() - t0
        if status != 0:
            with open(err, "rb") as f:
                tail = f.read()[-4000:].decode(errors="replace")
            raise Failure("command failed with status %d: %s\n%s"
                          % (status, " ".join(cmd), tail))
    finally:
        if isinstance(out, str):
            fo.close()
        if own_err:
            os.remove(err)
    return wall


def stats_of(path, join=False):
    """Distance computations of a --stats report: a query report's total
    (split functions included), or the distances a join computed."""
    text = open(path, errors="replace").read()
    pattern = (r"^Total distance computations with window and pivot and "
               r"anchor:\s*(-?\d+)" if join else
               r"^Total distance computations:\s*(-?\d+)")
    d = re.findall(pattern, text, re.M)
    if not d:
        raise Failure("no statistics report in " + path)
    return int(d[-1])


def three(x):
    """x rounded to three significant digits, as the tables show it."""
    return float("%.3g" % x)


def table(rows, header, left=1):
    widths = [max(len(str(r[i])) for r in [header] + rows)
              for i in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(
            str(c).ljust(w) if i < left or i in (3, 5) else str(c).rjust(w)
            for i, (c, w) in enumerate(zip(r, widths))))


def three_up(x):
    """x rounded up to three significant digits."""
    v = three(x)
    if v < x:
        v = three(v + 10.0 ** (int(np.floor(np.log10(abs(v)))) - 2))
    return v


def remove_index(ix):
    for f in glob.glob(ix + ".*"):
        os.remove(f)


# ------------------------------------------------------------ machine


# ------------------------------------------------------------ distances


def levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1,
                           prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def jaccard(a, b):
    union = len(a | b)
    return 1.0 - len(a & b) / union if union else 0.0


def distances_from(ds, p, objects):
    """Distances of the object p to each of `objects` (both of ds's own
    kind: numpy rows, byte strings or URL sets), as a numpy array."""
    if ds["kind"] == "vectors":
        return np.sqrt(((objects - p) ** 2).sum(1))
    f = levenshtein if ds["kind"] == "words" else jaccard
    return np.array([f(p, o) for o in objects], dtype=float)


def smallest_two(pooled, count):
    """The count-th smallest of the distances `pooled` and the next larger
    distinct one (None if there is none)."""
    pooled = np.sort(pooled)
    value = pooled[min(max(count, 1), len(pooled)) - 1]
    larger = pooled[pooled > value]
    return float(value), (float(larger[0]) if len(larger) else None)


def between(value, larger):
    """A limit that takes every distance up to `value` and none above: for
    discrete distances (URL sets) halfway to the next one, which keeps the
    float rounding of the index's distance away from the limit."""
    if larger is None:
        return value
    return float("%.6g" % ((value + larger) / 2))


def vector_radii(X, Q, counts):
    """Radii at which the queries have `counts` answers on average
    (bench_common.answer_radii), to three digits."""
    return [three(r) for r in answer_radii(X, Q, counts)]


def url_radii(data, queries, counts):
    """The same radii for URL sets, by brute force in Python."""
    pooled = np.concatenate([distances_from({"kind": "urls"}, q, data)
                             for q in queries])
    return [between(*smallest_two(pooled, c * len(queries))) for c in counts]


def join_mu(ds, objects, rng):
    """A mu at which the self-join of `objects` has about JOIN_PAIRS pairs
    per object: the share 2 x JOIN_PAIRS / (m - 1) of the distances from a
    sample of them to all the others is within it."""
    m = len(objects)
    rows = np.sort(rng.choice(m, min(m, 2000 if ds["kind"] == "vectors"
                                     else 300), replace=False))
    share = 2 * JOIN_PAIRS / max(m - 1, 1)
    count = max(1, int(round(share * len(rows) * (m - 1))))
    if ds["kind"] == "vectors":
        X = objects
        d = np.sqrt(np.maximum(
            (X[rows] ** 2).sum(1)[:, None] + (X ** 2).sum(1)[None, :] -
            2 * X[rows] @ X.T, 0))
        d[np.arange(len(rows)), rows] = np.inf
        return three(np.partition(d, count - 1, axis=None)[count - 1])
    pooled = np.concatenate([
        np.delete(distances_from(ds, objects[r], objects), r) for r in rows])
    return between(*smallest_two(pooled, count))


def rho_grid(ds, objects, rng):
    """The grid's rho values of the range and k-NN rows (see the module's
    docstring)."""
    n = len(objects)
    pick = rng.choice(n, min(n, RHO_OBJECTS), replace=False)
    sample = objects[pick] if ds["kind"] == "vectors" else \
        [objects[i] for i in pick]
    pivots = rng.choice(n, min(n, RHO_PIVOTS), replace=False)
    dev = []
    for p in pivots:
        d = distances_from(ds, objects[p], sample)
        dev.append(np.abs(d - np.median(d)))
    dev = np.concatenate(dev)
    dev = dev[dev > 0]
    if not len(dev):
        raise Failure("%s: the sample's distances have no spread"
                      % ds["name"])
    integer = ds["kind"] == "words"
    out = []
    for q in RHO_QUANTILES:
        v = three(np.percentile(dev, q))
        if integer:
            v = max(v, 0.5, out[-1] + 0.5 if out else 0)
        elif out and v <= out[-1]:
            v = three(out[-1] * 1.25)
        out.append(v)
    return out


# ------------------------------------------------------------ data sets


def vectors(n, seed):
    """Clustered 20-d vectors, generated as perf_bench generates them."""
    return clustered_vectors(np.random.default_rng(seed), n)


def write_lines(path, lines):
    with open(path, "wb") as f:
        f.writelines(lines)


def read_lines(path):
    """The file's lines, each ending in a line break."""
    return [l if l.endswith(b"\n") else l + b"\n"
            for l in open(path, "rb").read().splitlines(keepends=True)]


def url_set(line, path):
    """The URL set of one line "<count> url url ...", as the URL type reads
    it (its URLs without duplicates)."""
    t = line.split()
    if not t or not t[0].isdigit() or int(t[0]) != len(t) - 1:
        raise Failure("%s: not one URL set a line: %r" % (path, line[:80]))
    return frozenset(t[1:])


def split(n, nq, rng):
    """Indices of the data and of the queries drawn from n objects."""
    if nq >= n:
        raise Failure("%d queries leave no data of %d objects" % (nq, n))
    q = rng.choice(n, nq, replace=False)
    keep = np.ones(n, bool)
    keep[q] = False
    return np.flatnonzero(keep), q


def subset(n, most, rng):
    """Sorted indices of a random subset of at most `most` of n."""
    return np.sort(rng.choice(n, min(n, most), replace=False))


def write_objects(ds, path, objects, idx):
    if ds["kind"] == "vectors":
        write_vectors(path, objects[idx])
    else:
        write_lines(path, [ds["lines"][i] for i in idx])


class Kind:
    """One query kind: its row name, the query command's arguments and the
    automatic design's target."""

    def __init__(self, name, op, arg):
        self.name, self.op, self.arg = name, op, arg

    def command(self, index, qfile):
        if self.op == "range":
            return ["range", index, "--radius", repr(self.arg), qfile]
        if self.op == "knn":
            return ["knn", index, "-k", str(self.arg), qfile]
        return ["join", index, "--mu", repr(self.arg)]

    def target(self):
        """The design command's option for this kind and its value."""
        if self.op == "knn":
            return ["--for-k", str(self.arg)]
        option = "--for-radius" if self.op == "range" else "--for-mu"
        return [option, repr(self.arg)]


def prepare(ds, objects, work, nq, seed):
    """Writes the data, queries, pivotplan sample and join subset files of
    a data set (objects: numpy rows, or the URL sets or words aligned with
    ds["lines"]) and fills in everything its rows need but the kinds."""
    rng = np.random.default_rng(seed)
    data_idx, q_idx = split(len(objects), nq, rng)
    ds["n"], ds["nq"] = len(data_idx), nq
    ds["data"] = os.path.join(work, "data.txt")
    ds["queries"] = os.path.join(work, "queries.txt")
    write_objects(ds, ds["data"], objects, data_idx)
    write_objects(ds, ds["queries"], objects, q_idx)
    ds["sample"] = os.path.join(work, "sample.txt")
    write_objects(ds, ds["sample"], objects,
                  data_idx[subset(len(data_idx), PLAN_SAMPLE, rng)])
    join_idx = data_idx[subset(len(data_idx), JOIN_MAX, rng)]
    ds["join_data"] = os.path.join(work, "join.txt")
    write_objects(ds, ds["join_data"], objects, join_idx)
    ds["m"] = len(join_idx)
    pick = lambda idx: objects[idx] if ds["kind"] == "vectors" else \
        [objects[i] for i in idx]
    ds["rhos"] = rho_grid(ds, pick(data_idx), rng)
    return pick(data_idx), pick(q_idx), pick(join_idx), rng


def vector_set(n, nq, work, seed):
    ds = {"kind": "vectors", "name": "vectors %d" % n,
          "type": ["--type", "VECTOR_L2", "--dims", str(VEC_DIMS)],
          "plan": ["VECTOR_L2", str(VEC_DIMS)]}
    progress("%s: generating" % ds["name"])
    X, Q, J, rng = prepare(ds, vectors(n + nq, seed), work, nq, seed + 1)
    r10, r100 = vector_radii(X, Q, [10, 100])
    mu = join_mu(ds, J, rng)
    ds["how"] = "radii of 10 and 100 answers per query on average"
    return finish(ds, [r10, r100], mu)


def word_set(path, nq, work, seed):
    lines = read_lines(path)
    ds = {"kind": "words", "name": "words %s" % os.path.basename(path),
          "type": ["--type", "TEXT"], "plan": ["TEXT", "0"], "lines": lines}
    progress("%s: preparing" % ds["name"])
    words = [l.rstrip(b"\r\n") for l in lines]
    prepare(ds, words, work, nq, seed)
    ds["how"] = "radii 1 and 2"
    return finish(ds, [1, 2], 1)


def url_set_data(path, nq, work, seed):
    lines = [l for l in read_lines(path) if l.strip()]
    ds = {"kind": "urls", "name": "URL sets %s" % os.path.basename(path),
          "type": ["--type", "URL"], "plan": ["URL", "0"], "lines": lines}
    progress("%s: preparing" % ds["name"])
    sets = [url_set(l, path) for l in lines]
    data, queries, join, rng = prepare(ds, sets, work, nq, seed)
    ds["how"] = "radii of about 10 and 100 answers per query on average"
    return finish(ds, url_radii(data, queries, [10, 100]),
                  join_mu(ds, join, rng))


def finish(ds, radii, mu):
    ds["search"] = [Kind("range r=%g" % r, "range", r) for r in radii] + [
        Kind("10-NN", "knn", 10)]
    ds["join"] = Kind("join mu=%g" % mu, "join", mu)
    # Rounded up: the window join needs rho >= mu/2.
    ds["join_rhos"] = [three_up(mu / 2 * f) for f in JOIN_RHO_FACTORS]
    return ds


# ------------------------------------------------------------ answers


def digest(path, op):
    """A fingerprint of a command's answers that every correct design
    shares: range answers as a set of lines, each k-NN query's distances
    (ties may be broken differently), join pairs without their order."""
    lines = open(path, "rb").read().splitlines()
    if op == "knn":
        per = {}
        for l in lines:
            q, d, _ = l.split(b"\t", 2)
            per.setdefault(q, []).append(d)
        lines = [q + b"\t" + b",".join(sorted(d)) for q, d in per.items()]
    elif op == "join":
        lines = [b"\t".join(sorted(l.split(b"\t"))) for l in lines]
    h = hashlib.sha1()
    for l in sorted(lines):
        h.update(l + b"\n")
    return h.hexdigest(), len(lines)


def query(hi, ix, kind, qfile, work):
    """Runs one kind on an index with --stats: its wall time, distance
    computations and answers (digest, line count)."""
    out, err = os.path.join(work, "answers.out"), os.path.join(work, "q.err")
    wall = run([hi, "--stats"] + kind.command(ix, qfile), out, err)
    return wall, stats_of(err, kind.op == "join"), digest(out, kind.op)


def check_answers(ds, kind, answers):
    """Reports the designs whose answers differ from the automatic one's."""
    global mismatches
    ref_name, (ref, _) = answers[0]
    bad = [(name, a) for name, a in answers[1:] if a[0] != ref]
    for name, a in bad[:5]:
        print("MISMATCH %s %s: %s gives %d answer lines, %s %d"
              % (ds["name"], kind.name, name, a[1], ref_name,
                 answers[0][1][1]), flush=True)
    if bad:
        print("MISMATCH %s %s: %d of %d designs differ from %s"
              % (ds["name"], kind.name, len(bad), len(answers) - 1,
                 ref_name), flush=True)
        mismatches += len(bad)


# ------------------------------------------------------------ designs


def auto_row(tools, ds, kind, data, work):
    """The automatic design for one kind: design time, distances, the
    design's levels and rho, and its answers."""
    hi = tools["hashindex"]
    name, ix = os.path.join(work, "auto"), os.path.join(work, "auto-ix")
    remove_index(ix)
    progress("%s %s: automatic design" % (ds["name"], kind.name))
    wall = run([hi, "design", name] + ds["type"] +
               ["--data", data] + kind.target() + ["--seed", str(ds["seed"])])
    facts = design_facts(name + ".design")
    run([hi, "build", ix] + ds["type"] + ["--data", data, "--design", name])
    _, dists, answers = query(hi, ix, kind, ds["queries"], work)
    return {"seconds": wall, "dists": dists, "answers": answers,
            "what": design_name(facts)}


def design_name(facts):
    """The levels and rho of a .design file's facts, a run of three or more
    equal levels written as "2*15" (fifteen levels of 2 partitions)."""
    out, runs = [], []
    for p in facts.get("levels", "?").split(","):
        if runs and runs[-1][0] == p:
            runs[-1][1] += 1
        else:
            runs.append([p, 1])
    for p, count in runs:
        out += ["%s*%d" % (p, count)] if count >= 3 else [p] * count
    try:
        rho = fmt(float(facts.get("rho")))
    except (TypeError, ValueError):
        rho = "?"
    return "%s rho %s" % (",".join(out), rho)


def design_facts(path):
    """The key=value lines of a .design file."""
    lines = open(path, errors="replace").read().splitlines()
    if not lines or lines[0].strip() != "hashindex design":
        raise Failure("%s is no design file" % path)
    return dict(l.split("=", 1) for l in lines[1:] if "=" in l)


def records(cfg):
    """The ball-partition records of a .cfg, each as its text."""
    text = open(cfg).read()
    return re.findall(r"^[ \t]*<func>.*?</func>[ \t]*\n", text, re.M | re.S)


def prefix_design(base, pivots, out):
    """The design of the first `pivots` reference objects and records of
    pivotplan's files `base`.ref/.cfg, written as `out`.ref/.cfg. The
    methods pick pivots greedily, one after another, so this is the design
    a run with that many pivots makes, provided its records name only
    those pivots: checked."""
    recs = records(base + ".cfg")[:pivots]
    for r in recs:
        m = re.search(r"refobj=(\d+)", r)
        if not m or int(m.group(1)) >= pivots:
            raise Failure("%s.cfg: a record among the first %d names "
                          "reference object %s" % (base, pivots,
                                                   m.group(1) if m else "?"))
    refs = open(base + ".ref", "rb").readlines()[:pivots]
    write_lines(out + ".ref", refs)
    with open(out + ".cfg", "w") as f:
        f.writelines(recs)


def levels(pivots, per):
    """Consecutive levels of `per` partitions, the last taking the rest."""
    q, r = divmod(pivots, per)
    return [per] * q + ([r] if r else [])


def grid(tools, ds, kinds, data, sample, rhos, eps, work):
    """Every grid design built over `data` and queried with each kind:
    {kind name: {"best": (distances, name), "seconds": grid time,
    "answers": [(name, answers)], "designs": count}}. Each kind's grid time
    is the pivotplan and build time, shared, and its own queries."""
    hi = tools["hashindex"]
    shared = 0.0
    res = {k.name: {"best": None, "seconds": 0.0, "answers": [],
                    "designs": 0} for k in kinds}
    ix, part = os.path.join(work, "grid-ix"), os.path.join(work, "part")
    steps = len(METHODS) * len(rhos)
    for step, (method, rho) in enumerate(
            [(m, r) for m in METHODS for r in rhos]):
        progress("%s %s: grid %d/%d, %s rho %g" % (
            ds["name"], "join" if eps else "searches", step + 1, steps,
            method, rho))
        base = os.path.join(work, "plan")
        shared += run([tools["pivotplan"], ds["plan"][0], sample,
                       ds["plan"][1], repr(rho), method, str(max(PIVOTS)),
                       "-1", base])
        made = len(records(base + ".cfg"))
        for pivots in PIVOTS:
            if pivots > made:
                continue  # too few objects for that many pivots
            prefix_design(base, pivots, part)
            for per in PER_LEVEL:
                name = "%s %dp x%d rho %g" % (method, pivots, per, rho)
                remove_index(ix)
                shared += run(
                    [hi, "build", ix] + ds["type"] +
                    ["--data", data, "--ref", part + ".ref", "--cfg",
                     part + ".cfg", "--functions",
                     ",".join(map(str, levels(pivots, per))), "--rho",
                     repr(rho), "--eps", repr(eps)])
                for k in kinds:
                    wall, dists, answers = query(hi, ix, k, ds["queries"],
                                                 work)
                    r = res[k.name]
                    r["seconds"] += wall
                    r["answers"].append((name, answers))
                    r["designs"] += 1
                    if r["best"] is None or dists < r["best"][0]:
                        r["best"] = (dists, name)
    for r in res.values():
        r["seconds"] += shared
    return res


def row_of(ds, kind, auto, g, per_query):
    """One table row and the figures the goals need."""
    div = ds["nq"] if per_query else 1
    a, b = auto["dists"] / div, g["best"][0] / div
    lines = auto["answers"][1]
    if kind.op == "range":
        answers = fmt(lines / ds["nq"])
    elif kind.op == "knn":
        answers = str(kind.arg)
    else:
        answers = fmt(lines / ds["m"])
    dist_ratio = auto["dists"] / g["best"][0] if g["best"][0] else None
    time_ratio = auto["seconds"] / g["seconds"]
    row = [kind.name, answers, fmt(a), auto["what"], fmt(b), g["best"][1],
           fmt(dist_ratio), fmt(auto["seconds"]),
           "%s (%d)" % (fmt(g["seconds"]), g["designs"]), fmt(time_ratio)]
    return row, {"set": ds["name"], "kind": kind.name,
                 "dist": dist_ratio, "time": time_ratio}


def run_set(tools, ds, work):
    """All rows of one data set; prints its table, returns the figures."""
    rows, figures = [], []
    search = ds["search"]
    autos = [auto_row(tools, ds, k, ds["data"], work) for k in search]
    g = grid(tools, ds, search, ds["data"], ds["sample"], ds["rhos"], 0,
             work)
    for k, a in zip(search, autos):
        check_answers(ds, k, [("auto", a["answers"])] + g[k.name]["answers"])
        row, fig = row_of(ds, k, a, g[k.name], True)
        rows.append(row)
        figures.append(fig)
    j = ds["join"]
    a = auto_row(tools, ds, j, ds["join_data"], work)
    g = grid(tools, ds, [j], ds["join_data"], ds["join_data"],
             ds["join_rhos"], j.arg, work)
    check_answers(ds, j, [("auto", a["answers"])] + g[j.name]["answers"])
    row, fig = row_of(ds, j, a, g[j.name], False)
    rows.append(row)
    figures.append(fig)

    print()
    print("=== %s: n = %d, %d queries (%s); join on %d objects"
          % (ds["name"], ds["n"], ds["nq"], ds["how"], ds["m"]))
    print("  grid rho: searches %s (quantiles %s %% of |d(o,p) - median|); "
          "join %s with eps %g (mu/2 x %s)" % (
              ", ".join("%g" % r for r in ds["rhos"]),
              ", ".join(map(str, RHO_QUANTILES)),
              ", ".join("%g" % r for r in ds["join_rhos"]), j.arg,
              ", ".join("%g" % f for f in JOIN_RHO_FACTORS)))
    table(rows, ["kind", "answers", "auto", "design", "best", "best design",
                 "a/best", "auto s", "grid s (designs)", "a/grid"])
    sys.stdout.flush()
    return figures


def run_big(tools, work, seed):
    """Design and build times of the automatic design at 1 M vectors."""
    n = 1000000
    progress("1 M vectors: generating")
    data = os.path.join(work, "data.txt")
    write_vectors(data, vectors(n, seed))
    hi = tools["hashindex"]
    t = ["--type", "VECTOR_L2", "--dims", str(VEC_DIMS)]
    name, ix = os.path.join(work, "auto"), os.path.join(work, "ix")
    progress("1 M vectors: automatic design")
    design = run([hi, "design", name] + t +
                 ["--data", data, "--for-k", "10", "--seed", str(seed)])
    progress("1 M vectors: build")
    build = run([hi, "build", ix] + t + ["--data", data, "--design", name])
    facts = design_facts(name + ".design")
    print()
    print("=== vectors %d: automatic design (--for-k 10) %s s (%s), build "
          "with --design %s s; design/build %s"
          % (n, fmt(design), design_name(facts), fmt(build),
             fmt(design / build)), flush=True)
    return design / build


# ------------------------------------------------------------ goals


def goals(figures, big):
    worst_d = max(figures, key=lambda f: f["dist"] or 0)
    worst_t = max(figures, key=lambda f: f["time"])
    lines = [
        ("auto within %g x the grid's best distances on every row"
         % GOAL_DISTANCES, (worst_d["dist"] or 0) <= GOAL_DISTANCES,
         "worst %s (%s %s)" % (fmt(worst_d["dist"]), worst_d["set"],
                               worst_d["kind"])),
        ("auto found in at most a tenth of the grid's time",
         worst_t["time"] <= GOAL_TIME,
         "worst %s (%s %s)" % (fmt(worst_t["time"]), worst_t["set"],
                               worst_t["kind"])),
        ("design time <= build time at 1 M vectors",
         None if big is None else big <= 1,
         "not run (--big)" if big is None else "design/build %s" % fmt(big)),
    ]
    print()
    print("=== goals")
    width = max(len(l[0]) for l in lines)
    for text, ok, value in lines:
        verdict = "n/a" if ok is None else ("met" if ok else "not met")
        print("  %-*s  %-7s  %s" % (width, text, verdict, value))


# ------------------------------------------------------------ main


def main():
    ap = argparse.ArgumentParser(
        description="The automatic design against a grid of hand designs.")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build directory (default build/release)")
    ap.add_argument("--small", action="store_true",
                    help="20 000 vectors instead of 100 000")
    ap.add_argument("--words", action="append", default=[],
                    help="another word list (e.g. "
                    "/usr/share/dict/american-english); data/words.txt is "
                    "always run")
    ap.add_argument("--queries", type=int, default=100,
                    help="queries per data set (100)")
    ap.add_argument("--big", action="store_true",
                    help="also the design and build times at 1 M vectors")
    ap.add_argument("--keep", help="write the files here and keep them")
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED,
                    help="seed of the data, queries and designs")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    tools = {
        "hashindex": os.path.join(args.build, "tools/hashindex/hashindex"),
        "pivotplan": os.path.join(args.build, "tools/pivotplan/pivotplan"),
    }
    for t in tools.values():
        if not os.access(t, os.X_OK):
            raise Failure("no program %s (build it first)" % t)
    if subprocess.run([tools["hashindex"], "design", "--help"],
                      stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise Failure("%s has no design command" % tools["hashindex"])
    machine_header("design_bench", args.build,
                   [("hashindex", tools["hashindex"]),
                    ("pivotplan", tools["pivotplan"])])

    if args.keep:
        root = os.path.abspath(args.keep)
        os.makedirs(root, exist_ok=True)
    else:
        root = tempfile.mkdtemp(prefix="design_bench.")
    print("files: %s%s" % (root, "" if args.keep else " (removed at the end)"),
          flush=True)
    try:
        seed = args.seed
        makers = [lambda w: vector_set(20000 if args.small else 100000,
                                       args.queries, w, seed)]
        for i, path in enumerate([os.path.join(ROOT, "data", "words.txt")] +
                                 args.words):
            makers.append(lambda w, p=path, i=i: word_set(
                p, args.queries, w, seed + 10 + i))
        makers.append(lambda w: url_set_data(
            os.path.join(ROOT, "data", "urls.txt"), args.queries, w,
            seed + 5))
        figures = []
        for i, make in enumerate(makers):
            work = fresh(root, "set-%d" % i)
            ds = make(work)
            ds["seed"] = seed
            figures += run_set(tools, ds, work)
        big = run_big(tools, fresh(root, "big"), seed) if args.big else None
        goals(figures, big)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print("\ntotal %.0f s, %d mismatching designs" %
          (time.perf_counter() - started, mismatches))
    return 3 if mismatches else 0


if __name__ == "__main__":
    run_main("design_bench", main)
