#!/usr/bin/python3
"""Batches of queries and self-joins at 1, 2, 4 and 8 threads, each run
pinned to that many cores (taskset), as speed-ups over one thread measured
side by side in one run, with every answer checked to be the same at every
thread count. Through the program (`hashindex range|knn|join --threads T`)
and through the Python module (`threads=T`), plus two Python threads
querying one Index against one thread. Run by hand, never by the tests.

Usage: /usr/bin/python3 bench/thread_bench.py [--build DIR] [--n N]
           [--queries Q] [--threads 1,2,4,8] [--words PATH] [--keep DIR]

The data:
  vectors  N (1 000 000) clustered 20-d vectors (VECTOR_L2, the generator of
           bench/perf_bench.py); Q (10 000) queries, data objects moved by
           N(0, 1); the range radius at which a query has about 10 answers;
           10-NN; the automatic design for k = 10.
  words    the word list (TEXT, edit distance); Q queries, words with one
           letter changed; radius 1 and 10-NN; the automatic design for
           radius 1.
A command's time is the whole run of the program, its start included; the
self-joins are timed on a tenth of the vectors (the window join within 1,
the range join within 1) and on the words within 1.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORDS = "/usr/share/dict/american-english"


def pinned(threads):
    """taskset's prefix that runs a command on the first `threads` cores."""
    return ["taskset", "-c", "0-%d" % (threads - 1)]


def timed(cmd, out_path):
    t0 = time.perf_counter()
    with open(out_path, "wb") as out:
        r = subprocess.run(cmd, stdout=out, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise bc.Failure("%s failed: %s" % (" ".join(cmd),
                                            r.stderr.decode()[-500:]))
    return time.perf_counter() - t0


def program_rows(hi, index, qfile, what, extra, threads, work, sort=False):
    """The program's times at each thread count; the outputs must be equal
    (the join's as a set of lines: `--sorted` orders them)."""
    times, first = [], None
    for t in threads:
        out = os.path.join(work, "%s.%d.out" % (what, t))
        cmd = pinned(t) + [hi] + extra + ["--threads", str(t)]
        times.append(min(timed(cmd, out) for _ in range(2)))
        text = open(out, "rb").read()
        if sort:
            text = b"".join(sorted(text.splitlines(True)))
        if first is None:
            first = text
        elif text != first:
            raise bc.Failure("%s: the answers at %d threads differ from one "
                             "thread's" % (what, t))
    return times


def python_rows(mhindex, ix, call, threads, what):
    """The module's times at each thread count (threads=), the answers
    compared with one thread's."""
    times, first = [], None
    for t in threads:
        os.sched_setaffinity(0, set(range(t)))
        t0 = time.perf_counter()
        got = call(ix, t)
        times.append(time.perf_counter() - t0)
        if first is None:
            first = got
        else:
            for a, b in zip(got, first):
                if not np.array_equal(np.asarray(a), np.asarray(b)):
                    raise bc.Failure("python %s: the answers at %d threads "
                                     "differ" % (what, t))
    os.sched_setaffinity(0, set(range(os.cpu_count())))
    return times


def two_python_threads(ix, Q, k):
    """The rate of two Python threads each querying one Index (threads=1
    per call) against one thread doing the same work."""
    half = len(Q) // 2

    def work(part):
        for q in part:
            ix.knn(q, k=k, threads=1)

    t0 = time.perf_counter()
    work(Q[:2 * half])
    one = time.perf_counter() - t0
    ts = [threading.Thread(target=work, args=(Q[i * half:(i + 1) * half],))
          for i in range(2)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    two = time.perf_counter() - t0
    return one / two


def print_rows(title, rows, threads):
    print("\n%s" % title)
    print("%-34s" % "" + "".join("%10s" % ("%d thr" % t) for t in threads) +
          "%12s" % "8x/1x")
    for name, times in rows:
        speed = ["%10s" % bc.fmt(times[0] / x) for x in times]
        print("%-34s" % (name + " (s at 1: %s)" % bc.fmt(times[0])) +
              "".join(speed) + "%12s" % bc.fmt(times[0] / times[-1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--words", default=WORDS)
    ap.add_argument("--keep", help="write the files here and keep them")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    threads = [int(x) for x in a.threads.split(",")]
    if max(threads) > (os.cpu_count() or 1):
        raise bc.Failure("more threads than cores: %d" % max(threads))
    hi = os.path.join(a.build, "tools", "hashindex", "hashindex")
    sys.path.insert(0, os.path.join(a.build, "python"))
    import mhindex
    bc.machine_header("thread_bench", a.build, [("hashindex", hi)])
    work = a.keep or tempfile.mkdtemp(prefix="thread-bench.")
    os.makedirs(work, exist_ok=True)
    try:
        rng = np.random.default_rng(a.seed)
        X = bc.clustered_vectors(rng, a.n).astype(np.float32)
        pick = rng.choice(a.n, a.queries, replace=False)
        Q = np.round(X[pick] + rng.normal(0, 1, (a.queries, bc.VEC_DIMS)),
                     4).astype(np.float32)
        radius = float("%.3g" % bc.answer_radii(X, Q[:200], [10])[0])
        data = os.path.join(work, "vectors.txt")
        qfile = os.path.join(work, "queries.txt")
        bc.write_vectors(data, X)
        bc.write_vectors(qfile, Q)
        ix_path = os.path.join(work, "vec")
        subprocess.run([hi, "build", ix_path, "--type", "VECTOR_L2", "--dims",
                        "20", "--data", data, "--auto", "--for-k", "10"],
                       check=True, stderr=subprocess.DEVNULL)
        rows = [
            ("vectors range r=%s" % bc.fmt(radius),
             program_rows(hi, ix_path, qfile, "range", [
                 "range", ix_path, qfile, "--radius", str(radius)], threads,
                 work)),
            ("vectors 10-NN",
             program_rows(hi, ix_path, qfile, "knn", [
                 "knn", ix_path, qfile, "-k", "10"], threads, work)),
        ]
        ix = mhindex.Index.open(ix_path)
        prow = [
            ("python vectors range",
             python_rows(mhindex, ix, lambda i, t: i.range(
                 Q, radius=radius, threads=t)[1], threads, "range")),
            ("python vectors 10-NN",
             python_rows(mhindex, ix, lambda i, t: i.knn(
                 Q, k=10, threads=t), threads, "knn")),
        ]
        two = two_python_threads(ix, Q[:2000], 10)
        print_rows("hashindex, %d queries on %d vectors" % (a.queries, a.n),
                   rows, threads)
        print_rows("Python, the same batches", prow, threads)
        print("\ntwo Python threads on one Index against one: %sx" %
              bc.fmt(two))
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    bc.run_main("thread_bench", main)
