#!/usr/bin/python3
"""Performance benchmark of the programs: searches, builds and (optionally)
joins, measured the way a user runs them, with hashindex on generated
vectors and on word lists, against the sequential structure and, for
vectors, scikit-learn's KDTree and BallTree. Run by hand, never by the tests.

Usage: /usr/bin/python3 bench/perf_bench.py [--build DIR] [--no-build]
           [--sizes N,N,...] [--small] [--words FILE] [--queries N]
           [--baseline BINDIR] [--join] [--keep DIR]
           [--design-sample N] [--word-pivots P] [--word-levels L]
           [--word-rho R]

What it measures, per data set and per query kind and structure (index,
sequential). The kinds: range queries at two radii for vectors, those at
which the queries have 10 and 100 answers on average (brute force with
numpy; see radii_for), r = 1, 2, 3 for words; 1-NN; 10-NN.
  ans/q    answers per query, the mean; med: the median;
  dist %n  distance computations per query (split functions included, as
           the --stats report counts them) as a percentage of the objects;
  pages/q  pages read from the data file per query (--stats);
  ms/q     (wall time of the command with Q queries - wall time of the same
           command with an empty query file) / Q, each the best of 3 runs;
           the empty run's time is the load time ("load ms");
  ovh      ms/q over (distances per query x the warm time of one distance,
           measured by dist_time on the same objects): how much a query
           costs beyond its distances (pages, bookkeeping, printing);
  /KD /Ball  the index's ms/q over the peer's (vectors);
  %seq     the index's ms/q as a percentage of the sequential structure's
           (words).
Below each table: the design and build times (objects per second), the
peers' own times, the peak memory of a 10-NN command beside the index file
and the buffer pool, and the k-NN queries' distances over those of range
queries at each query's final k-th distance. At the end, the goals, each
"met" or "not met".
Answers of the index are compared with those of the sequential structure
for every query (range: the answer sets; k-NN: the multisets of distances,
since ties may be broken differently); a difference prints MISMATCH lines
and makes the exit status 3. A failing command ends the run with status 2.
"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time

import numpy as np

from bench_common import (Failure, VEC_DIMS, answer_radii, clustered_vectors,
                          fmt, fresh, machine_header, run_main,
                          stats_of, write_vectors)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The vector design: 20 pivots, four levels of five ball partitions, rho 5.
VEC_PIVOTS = 20
VEC_FUNCTIONS = "5,5,5,5"
VEC_RHO = 5
VEC_SEED = 20261221
WORD_SEED = 20261222
# The page size hashindex builds with by default (tools/hashindex), and the
# seven page buffers of the data file's pool (hash/gist_file.h).
PAGE_SIZE = 8192
POOL_PAGES = 7
REPEATS = 3
KNN_CHECK_QUERIES = 50

mismatches = 0


# ------------------------------------------------------------ plumbing


def run(cmd, out=subprocess.DEVNULL, err=subprocess.DEVNULL):
    """Runs cmd; returns its wall time in seconds."""
    fo = open(out, "wb") if isinstance(out, str) else out
    fe = open(err, "wb") if isinstance(err, str) else err
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=fo, stderr=fe)
        _, status, _ = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        if isinstance(out, str):
            fo.close()
        if isinstance(err, str):
            fe.close()
    if p.returncode != 0:
        tail = ""
        if isinstance(err, str):
            with open(err, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
        raise Failure("command failed with status %d: %s\n%s"
                      % (p.returncode, " ".join(cmd), tail))
    return wall


def best_of(cmd, n=REPEATS):
    """Best wall time of n runs."""
    return min(run(cmd) for _ in range(n))


def peak_rss(cmd):
    """Peak private resident memory of cmd in bytes: its anonymous memory
    (RssAnon in /proc/PID/status), polled every 2 ms while it runs. The
    page cache does not count, and neither do the pages of a data file the
    command maps for reading: they are the file's, shared with the cache.
    (ru_maxrss would count both, and at exec Linux also puts the parent's
    peak into the child's ru_maxrss.)"""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    peak = 0
    status_path = "/proc/%d/status" % p.pid
    while p.poll() is None:
        try:
            with open(status_path) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
                        break
        except OSError:
            pass
        time.sleep(0.002)
    if p.returncode != 0:
        raise Failure("command failed: " + " ".join(cmd))
    return peak


def answers_of(path):
    """{query number: [(distance text, whole line)]} of a range/knn output."""
    out = {}
    with open(path, "rb") as f:
        for line in f:
            q, d, _ = line.split(b"\t", 2)
            out.setdefault(int(q), []).append((d, line))
    return out


def differing(index_out, scan_out, queries, knn):
    """The queries whose answers differ: range answers as sets of lines,
    k-NN answers as multisets of distances (ties may be broken
    differently). [(query, index answers, scan answers)]"""
    a, b = answers_of(index_out), answers_of(scan_out)
    key = 0 if knn else 1
    out = []
    for q in range(queries):
        x, y = a.get(q, []), b.get(q, [])
        if sorted(t[key] for t in x) != sorted(t[key] for t in y):
            out.append((q, len(x), len(y)))
    return out


def report_mismatches(what, bad, queries):
    global mismatches
    for q, x, y in bad[:5]:
        print("MISMATCH %s: query %d: index %d answers, scan %d"
              % (what, q, x, y), flush=True)
    if bad:
        print("MISMATCH %s: %d of %d queries differ" % (what, len(bad),
                                                        queries), flush=True)
        mismatches += len(bad)


def answer_counts(path, queries):
    """Mean and median answers per query."""
    a = answers_of(path)
    counts = [len(a.get(q, [])) for q in range(queries)]
    return float(np.mean(counts)), float(np.median(counts))


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows)
              for i in range(len(header))]
    line = lambda r: "  " + "  ".join(
        (str(c).ljust(w) if i < 2 else str(c).rjust(w))
        for i, (c, w) in enumerate(zip(r, widths)))
    print(line(header))
    for r in rows:
        print(line(r))


# ------------------------------------------------------------ machine


# ------------------------------------------------------------ peers


def load_sklearn():
    try:
        import sklearn
        from sklearn.neighbors import BallTree, KDTree
        return {"version": sklearn.__version__, "KDTree": KDTree,
                "BallTree": BallTree}
    except Exception as e:  # any failure to import means no peers
        print("peers skipped: import sklearn failed (%s: %s); install "
              "python3-sklearn for them" % (type(e).__name__, e))
        return None


def peer_times(cls, X, Q, kinds):
    """Seconds per query of one tree for each kind: the faster of one query
    per call and one batched call, each the best of REPEATS."""
    t0 = time.perf_counter()
    tree = cls(X)
    built = time.perf_counter() - t0
    out = {}
    for kind in kinds:
        arg = kind.arg
        if kind.op == "range":
            batch = lambda: tree.query_radius(Q, r=arg)
            single = lambda: [tree.query_radius(q[None, :], r=arg) for q in Q]
        else:
            batch = lambda: tree.query(Q, k=arg)
            single = lambda: [tree.query(q[None, :], k=arg) for q in Q]
        best = None
        for f in (single, batch):
            for _ in range(REPEATS):
                t0 = time.perf_counter()
                f()
                t = time.perf_counter() - t0
                best = t if best is None or t < best else best
        out[kind.name] = best / len(Q)
    return out, built


# ------------------------------------------------------------ one data set


class Kind:
    def __init__(self, name, op, arg):
        self.name, self.op, self.arg = name, op, arg

    def args(self, index):
        if self.op == "range":
            return ["range", index, "--radius", repr(self.arg)]
        return ["knn", index, "-k", str(self.arg)]


def measure(hi, index, kind, qfile, empty, nq, n, tag):
    """Statistics, answers, time per query and load time of one command."""
    cmd = [hi] + kind.args(index)
    out, err = tag + ".out", tag + ".err"
    run(cmd + [qfile, "--stats"], out, err)
    dists, pages = stats_of(err)
    full = best_of(cmd + [qfile])
    load = best_of(cmd + [empty])
    return {"dists": dists / nq, "pct": 100.0 * dists / nq / n,
            "pages": pages / nq, "tq": max(full - load, 0.0) / nq,
            "load": load, "out": out, "cmd": cmd + [qfile]}


def knn_against_range(hi, index, k, queries, work, tag):
    """Distances of k-NN queries over those of range queries at each query's
    final k-th distance, on the first KNN_CHECK_QUERIES queries."""
    sub = queries[:KNN_CHECK_QUERIES]
    qfile = os.path.join(work, tag + ".q")
    with open(qfile, "wb") as f:
        f.writelines(sub)
    out, err = os.path.join(work, tag + ".out"), os.path.join(work, tag + ".err")
    run([hi, "knn", index, "-k", str(k), qfile, "--stats"], out, err)
    knn_dists, _ = stats_of(err)
    ans = answers_of(out)
    range_dists = 0
    one = os.path.join(work, tag + ".one")
    for i, q in enumerate(sub):
        # The k-th distance as printed (six decimals), a little widened so
        # that rounding cannot leave the k-th object outside.
        r = float(ans[i][-1][0])
        r = r + 1e-5 * max(1.0, r)
        with open(one, "wb") as f:
            f.write(q)
        run([hi, "range", index, "--radius", repr(r), one, "--stats"],
            subprocess.DEVNULL, err)
        range_dists += stats_of(err)[0]
    return knn_dists / max(range_dists, 1), len(sub)


def build_index(hi, index, type_args, data, design, tag):
    """Builds the index; returns its wall time and insertion distances."""
    wall = run([hi, "build", index] + type_args +
               ["--data", data, "--ref", design["ref"], "--cfg", design["cfg"],
                "--functions", design["functions"], "--rho",
                repr(design["rho"]), "--page-size", str(PAGE_SIZE), "--stats"],
               subprocess.DEVNULL, tag + ".err")
    return wall, stats_of(tag + ".err")[0]


def measure_kinds(tools, ix, seq, kinds, qfile, nq, n, name, work):
    """Every kind on the index and the sequential structure (and the
    baseline's index): {(kind, "index"|"seq"): figures}."""
    hi, base = tools["hashindex"], tools.get("baseline")
    empty = os.path.join(work, "empty.q")
    open(empty, "wb").close()
    res = {}
    for kind in kinds:
        t = os.path.join(work, kind.name.replace(" ", "").replace("=", ""))
        ri = res[kind.name, "index"] = measure(hi, ix, kind, qfile, empty,
                                               nq, n, t + "-ix")
        rs = res[kind.name, "seq"] = measure(hi, seq, kind, qfile, empty, nq,
                                             n, t + "-seq")
        bad = differing(ri["out"], rs["out"], nq, kind.op == "knn")
        report_mismatches("%s %s" % (name, kind.name), bad, nq)
        ri["ans"], ri["med"] = answer_counts(ri["out"], nq)
        rs["ans"], rs["med"] = ri["ans"], ri["med"]
        if base:
            bo, be = t + "-base.out", t + "-base.err"
            run([base] + kind.args(ix + "-base") + [qfile, "--stats"], bo, be)
            d, p = stats_of(be)
            ri["base"] = (100.0 * d / nq / n, p / nq)
            if differing(bo, rs["out"], nq, kind.op == "knn"):
                print("note: the baseline's %s answers differ from the "
                      "scan's" % kind.name)
    return res


def set_table(res, kinds, peer, vs_seq, base):
    """The rows of one data set's table and its header."""
    header = ["kind", "struct", "ans/q", "med", "dist %n", "pages/q", "ms/q",
              "load ms", "ovh"]
    header += ["/KD", "/Ball"] if peer else []
    header += ["%seq"] if vs_seq else []
    header += ["base %n", "base pg/q"] if base else []
    rows = []
    for kind in kinds:
        seq_t = res[kind.name, "seq"]["tq"]
        for s in ("index", "seq"):
            r = res[kind.name, s]
            row = [kind.name, s, fmt(r["ans"]), fmt(r["med"]), fmt(r["pct"]),
                   fmt(r["pages"]), fmt(r["tq"] * 1e3), fmt(r["load"] * 1e3),
                   fmt(r["ovh"])]
            if peer:
                row += [fmt(r["tq"] / peer[c][kind.name])
                        for c in ("KDTree", "BallTree")]
            if vs_seq:
                row += [fmt(100 * r["tq"] / seq_t) if seq_t > 0 else "-"]
            if base:
                b = r.get("base")
                row += [fmt(b[0]), fmt(b[1])] if b else ["-", "-"]
            rows.append(row)
    return rows, header


def run_set(name, tools, data, qfile, queries, n, type_args, dist_args, kinds,
            design, work, peers=None, vs_seq=False):
    """Builds the index and the sequential structure over `data`, runs every
    kind on both (and the baseline), prints the table and the lines below
    it; returns the figures the goals need."""
    hi, base = tools["hashindex"], tools.get("baseline")
    nq = len(queries)
    ix, seq = os.path.join(work, "ix"), os.path.join(work, "seq")
    b_ix, b_dists = build_index(hi, ix, type_args, data, design,
                                os.path.join(work, "build"))
    b_seq = run([hi, "build", seq] + type_args +
                ["--data", data, "--sequential", "--page-size",
                 str(PAGE_SIZE)])
    if base:
        build_index(base, ix + "-base", type_args, data, design,
                    os.path.join(work, "build-base"))
    dt_out = os.path.join(work, "dist_time.out")
    run([tools["dist_time"], dist_args[0], design["sample"], qfile] +
        dist_args[1:], dt_out)
    ns = float(open(dt_out).read().split()[1])

    res = measure_kinds(tools, ix, seq, kinds, qfile, nq, n, name, work)
    for r in res.values():
        r["ovh"] = r["tq"] / (r["dists"] * ns * 1e-9) if r["dists"] else None
    peer, peer_build = {}, {}
    if peers is not None:
        X, Q = peers["data"]
        for cls in ("KDTree", "BallTree"):
            peer[cls], peer_build[cls] = peer_times(peers[cls], X, Q, kinds)

    print()
    print("=== %s: n = %d, %d queries, %s ns per distance (dist_time)"
          % (name, n, nq, fmt(ns)))
    print("  design %.1f s (pivotplan on %s); index build %.1f s (%s obj/s, "
          "%s distances/object), sequential build %.1f s (%s obj/s)"
          % (design["seconds"], design["what"], b_ix, fmt(n / b_ix),
             fmt(b_dists / n), b_seq, fmt(n / b_seq)))
    table(*set_table(res, kinds, peer, vs_seq, base))
    if peer:
        print("  peers (sklearn %s, default leaf size), ms/q: %s" % (
            peers["version"], "; ".join(
                "%s build %.1f s, %s" % (c, peer_build[c], ", ".join(
                    "%s %s" % (k.name, fmt(peer[c][k.name] * 1e3))
                    for k in kinds)) for c in ("KDTree", "BallTree"))))
    idx_bytes = os.path.getsize(ix + ".1.idx")
    pool = POOL_PAGES * PAGE_SIZE
    rss = peak_rss(res["10-NN", "index"]["cmd"])
    mem_ratio = rss / (idx_bytes + pool) if rss else None
    print("  memory of a 10-NN command: peak %s MB private resident; index file %s MB"
          " + pool %s MB; ratio %s" % (
              fmt(rss / 1e6) if rss else "(not measurable here)",
              fmt(idx_bytes / 1e6), fmt(pool / 1e6), fmt(mem_ratio)))
    knn_ratio = {}
    for kind in kinds:
        if kind.op == "knn":
            knn_ratio[kind.arg], m = knn_against_range(
                hi, ix, kind.arg, queries, work, "kr%d" % kind.arg)
    print("  k-NN distances / range distances at each query's k-th distance "
          "(%d queries): %s" % (m, ", ".join(
              "k=%d %s" % (k, fmt(v)) for k, v in knn_ratio.items())))
    return {"name": name, "n": n, "res": res, "peer": peer, "build": b_ix,
            "build_seq": b_seq, "mem": mem_ratio, "knn": knn_ratio,
            "kinds": kinds}


# ------------------------------------------------------------ data sets


def vectors(n, nq, seed):
    """Clustered 20-d vectors in 40 Gaussian clusters of mixed widths (each
    object's deviation drawn from 2, 5, 10), and queries that are data
    objects moved a little; both rounded as the text format keeps them."""
    rng = np.random.default_rng(seed)
    X = clustered_vectors(rng, n)
    pick = rng.choice(n, nq, replace=False)
    Q = np.round(X[pick] + rng.normal(0, 1, (nq, VEC_DIMS)), 4)
    return X, Q, rng


def radii_for(X, Q, counts):
    """Radii at which the queries have `counts` answers on average: the
    (count x queries)-th smallest of all query-object distances, found by
    brute force in chunks. Within a cluster the answers of a query grow as
    r^20 and the queries near a cluster's dense core have thousands of times
    more than the others, so a radius that gives the median query 10
    answers gives the dense ones tens of thousands, and the command's time
    becomes that of printing them; on average 10 keeps the search in view.
    The table shows the median (med) beside the mean."""
    return [float("%.3g" % r) for r in answer_radii(X, Q, counts)]


def design(tools, type_name, objects, dims, rho, pivots, sample,
           work, seed):
    """pivotplan INCREMENTAL on a random sample of at most `sample` objects
    (written as sample.txt, which dist_time also uses: a sorted word list's
    first lines would be no fair sample); returns the design's files, the
    seconds it took and a line that says what it is."""
    rng = np.random.default_rng(seed)
    sample_path = os.path.join(work, "sample.txt")
    n = len(objects)
    pick = np.sort(rng.choice(n, min(n, sample), replace=False))
    if isinstance(objects, np.ndarray):
        write_vectors(sample_path, objects[pick])
    else:
        with open(sample_path, "wb") as f:
            f.writelines(objects[i] for i in pick)
    base = os.path.join(work, "P")
    wall = run([tools["pivotplan"], type_name, sample_path, str(dims),
                repr(rho), "INCREMENTAL", str(pivots), "-1", base],
               os.path.join(work, "pivotplan.out"))
    return {"ref": base + ".ref", "cfg": base + ".cfg", "rho": rho,
            "seconds": wall, "sample": sample_path,
            "what": "%d objects, %d pivots" % (len(pick), pivots)}


def run_vectors(tools, n, nq, work, args, peers):
    X, Q, _ = vectors(n, nq, VEC_SEED + n)
    data, qfile = os.path.join(work, "data.txt"), os.path.join(work, "q.txt")
    write_vectors(data, X)
    write_vectors(qfile, Q)
    queries = open(qfile, "rb").readlines()
    r10, r100 = radii_for(X, Q, [10, 100])
    kinds = [Kind("range r=%g" % r10, "range", r10),
             Kind("range r=%g" % r100, "range", r100),
             Kind("1-NN", "knn", 1), Kind("10-NN", "knn", 10)]
    d = design(tools, "VECTOR_L2", X, VEC_DIMS, VEC_RHO, VEC_PIVOTS,
               args.design_sample, work, VEC_SEED)
    d["functions"] = VEC_FUNCTIONS
    p = None
    if peers is not None:
        p = dict(peers)
        p["data"] = (X, Q)
    return run_set("vectors %d" % n, tools, data, qfile, queries, n,
                   ["--type", "VECTOR_L2", "--dims", str(VEC_DIMS)],
                   ["VECTOR_L2", str(VEC_DIMS)], kinds, d, work, p)


def one_edit(word, rng):
    """The word changed by one substitution, insertion or deletion of a
    lower-case letter."""
    letters = b"abcdefghijklmnopqrstuvwxyz"
    c = letters[rng.integers(0, 26):][:1]
    op = rng.integers(0, 3) if len(word) > 1 else 1
    i = int(rng.integers(0, len(word) + (op == 1)))
    if op == 0:
        return word[:i] + c + word[i + 1:]
    if op == 1:
        return word[:i] + c + word[i:]
    return word[:i] + word[i + 1:]


def functions_for(records, levels):
    """Levels of as equal sizes as the records allow, larger ones first."""
    per, extra = divmod(records, levels)
    return ",".join(str(per + (1 if l < extra else 0)) for l in range(levels))


def run_words(tools, path, nq, work, args):
    lines = [l if l.endswith(b"\n") else l + b"\n"
             for l in open(path, "rb").read().splitlines(keepends=True)]
    n = len(lines)
    rng = np.random.default_rng(WORD_SEED)
    pick = rng.choice(n, min(nq, n), replace=False)
    queries = []
    for j, i in enumerate(pick):
        w = lines[i].rstrip(b"\n")
        queries.append((one_edit(w, rng) if j % 2 else w) + b"\n")
    qfile = os.path.join(work, "q.txt")
    with open(qfile, "wb") as f:
        f.writelines(queries)
    d = design(tools, "TEXT", lines, 0, args.word_rho, args.word_pivots,
               args.design_sample, work, WORD_SEED)
    records = sum(1 for l in open(d["cfg"]) if l.strip() == "<func>")
    d["functions"] = functions_for(records, args.word_levels)
    d["what"] += ", levels " + d["functions"]
    kinds = [Kind("range r=%d" % r, "range", r) for r in (1, 2, 3)] + [
        Kind("1-NN", "knn", 1), Kind("10-NN", "knn", 10)]
    return run_set("words %s" % os.path.basename(path), tools, path, qfile,
                   queries, n, ["--type", "TEXT"], ["TEXT"], kinds, d, work,
                   vs_seq=True)


# ------------------------------------------------------------ joins


def run_joins(tools, small, work):
    out = os.path.join(work, "join_bench.out")
    cmd = [tools["join_bench"], "--dir", work] + (["--small"] if small else [])
    p = subprocess.run(cmd, stdout=open(out, "wb"), stderr=subprocess.STDOUT)
    print()
    print("=== joins (%s)" % " ".join(cmd[:1] + cmd[3:]))
    row = re.compile(r"^\s+(\S+)\s+(naive|simjoin|simjoin_range)\s")
    group = {}
    for line in open(out, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("==="):
            print("  " + line.lstrip("= "))
        elif line.lstrip().startswith("mu ") or row.match(line) or \
                "MISMATCH" in line:
            print(line)
        m = row.match(line)
        if m:
            group[m.group(2)] = float(line.split()[-1])
            if m.group(2) == "simjoin_range":
                w, r, nv = group["simjoin"], group["simjoin_range"], \
                    group["naive"]
                print("  %-4s -> window/range seconds %s, window/nested loop"
                      " %s" % (m.group(1), fmt(w / r) if r else "-",
                              fmt(w / nv) if nv else "-"))
                group = {}
    if p.returncode == 3:
        global mismatches
        mismatches += 1
        print("MISMATCH joins: join_bench reports wrong pairs")
    elif p.returncode != 0:
        raise Failure("join_bench failed with status %d; see %s"
                      % (p.returncode, out))


# ------------------------------------------------------------ goals


def goals(vec, words, has_peers):
    lines = []

    def goal(text, ok, value):
        lines.append((text, "n/a" if ok is None else
                      ("met" if ok else "not met"), value))

    for v in vec:
        worst = max(v["res"][k.name, "index"]["ovh"] or 0 for k in v["kinds"])
        goal("%s: overhead <= 2.5 (range and k-NN)" % v["name"],
             worst <= 2.5, "worst %s" % fmt(worst))
    for w in words:
        for k, limit in (("range r=1", 4), ("range r=2", 15),
                         ("range r=3", 40), ("1-NN", 15), ("10-NN", 40)):
            r, s = w["res"][k, "index"]["tq"], w["res"][k, "seq"]["tq"]
            pct = 100 * r / s if s > 0 else None
            goal("%s: %s <= %d %% of the scan's time" % (w["name"], k, limit),
                 None if pct is None else pct <= limit, fmt(pct) + " %")
    if vec:
        big = max(vec, key=lambda v: v["n"])
        small = min(vec, key=lambda v: v["n"])
        for k in big["kinds"]:
            if k.name == "1-NN":
                continue
            if has_peers:
                ratio = big["res"][k.name, "index"]["tq"] / \
                    big["peer"]["KDTree"][k.name]
                goal("%s: %s faster than KDTree" % (big["name"], k.name),
                     ratio < 1, "index/KDTree %s" % fmt(ratio))
            else:
                goal("%s: %s faster than KDTree" % (big["name"], k.name),
                     None, "no sklearn")
        rate = big["build_seq"] / big["build"]
        goal("%s: index build >= 0.4 x the sequential rate" % big["name"],
             rate >= 0.4, "%s x" % fmt(rate))
        growth = (big["build"] / big["n"]) / (small["build"] / small["n"])
        goal("build cost per object at n=%d <= 1.5 x that at n=%d"
             % (big["n"], small["n"]), growth <= 1.5 if big is not small
             else None, "%s x" % fmt(growth))
    for s in vec + words:
        goal("%s: 10-NN memory <= 1.1 x (index file + pool)" % s["name"],
             None if s["mem"] is None else s["mem"] <= 1.1,
             "%s x" % fmt(s["mem"]))
        for k, v in s["knn"].items():
            goal("%s: %d-NN distances <= 1.3 x range at k-th distance"
                 % (s["name"], k), v <= 1.3, "%s x" % fmt(v))
    print()
    print("=== goals")
    width = max(len(l[0]) for l in lines)
    for text, verdict, value in lines:
        print("  %-*s  %-7s  %s" % (width, text, verdict, value))


# ------------------------------------------------------------ main


def find_baseline(path):
    for c in (os.path.join(path, "tools", "hashindex", "hashindex"),
              os.path.join(path, "hashindex"), path):
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    raise Failure("no hashindex program in " + path)


def main():
    ap = argparse.ArgumentParser(
        description="Searches, builds and joins of the programs, measured.")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build directory (default build/release)")
    ap.add_argument("--no-build", action="store_true",
                    help="use the programs in the build directory as they "
                    "are, without building them first")
    ap.add_argument("--sizes", default="100000,1000000",
                    help="vector set sizes (default 100000,1000000)")
    ap.add_argument("--small", action="store_true",
                    help="one set of 10000 vectors and 25 queries")
    ap.add_argument("--words", action="append", default=[],
                    help="another word list (e.g. "
                    "/usr/share/dict/american-english); data/words.txt is "
                    "always run")
    ap.add_argument("--queries", type=int, help="queries per set (100)")
    ap.add_argument("--baseline", help="another build (or its hashindex): "
                    "its index's distances and pages beside this build's")
    ap.add_argument("--join", action="store_true",
                    help="also run bench/join_bench")
    ap.add_argument("--keep", help="write the files here and keep them")
    ap.add_argument("--design-sample", type=int, default=20000,
                    help="most objects pivotplan sees (default 20000)")
    ap.add_argument("--word-pivots", type=int, default=64,
                    help="pivots of the word indexes (default 64)")
    ap.add_argument("--word-levels", type=int, default=7,
                    help="levels their ball partitions are cut into, as "
                    "equal as the records allow (default 7)")
    ap.add_argument("--word-rho", type=float, default=1.5,
                    help="rho of the word indexes (default 1.5)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    sizes = [10000] if args.small else [int(s) for s in args.sizes.split(",")]
    nq = args.queries or (25 if args.small else 100)

    targets = ["hashindex", "pivotplan", "dist_time"] + (
        ["join_bench"] if args.join else [])
    if not args.no_build and subprocess.run(
            ["cmake", "--build", args.build, "--target"] + targets,
            stdout=subprocess.DEVNULL).returncode != 0:
        raise Failure("cannot build %s in %s" % (" ".join(targets),
                                                  args.build))
    tools = {
        "hashindex": os.path.join(args.build, "tools/hashindex/hashindex"),
        "pivotplan": os.path.join(args.build, "tools/pivotplan/pivotplan"),
        "dist_time": os.path.join(args.build, "bench/dist_time"),
        "join_bench": os.path.join(args.build, "bench/join_bench"),
    }
    if args.baseline:
        tools["baseline"] = find_baseline(args.baseline)
    machine_header("perf_bench", args.build,
                   [("hashindex", tools["hashindex"])] +
                   ([("baseline hashindex", tools["baseline"])]
                    if tools.get("baseline") else []))
    peers = load_sklearn()
    if peers is not None:
        print("peers: scikit-learn %s KDTree and BallTree" % peers["version"])

    if args.keep:
        root = os.path.abspath(args.keep)
        os.makedirs(root, exist_ok=True)
    else:
        root = tempfile.mkdtemp(prefix="perf_bench.")
    print("files: %s%s" % (root, "" if args.keep else " (removed at the end)"),
          flush=True)
    started = time.perf_counter()
    try:
        vec, words = [], []
        for n in sizes:
            work = fresh(root, "vectors-%d" % n)
            vec.append(run_vectors(tools, n, nq, work, args, peers))
        for i, path in enumerate([os.path.join(ROOT, "data", "words.txt")] +
                                 args.words):
            work = fresh(root, "words-%d" % i)
            words.append(run_words(tools, path, nq, work, args))
        if args.join:
            run_joins(tools, args.small, fresh(root, "joins"))
        goals(vec, words, peers is not None)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print("\ntotal %.0f s, %d mismatching queries" %
          (time.perf_counter() - started, mismatches))
    return 3 if mismatches else 0


if __name__ == "__main__":
    run_main("perf_bench", main)
