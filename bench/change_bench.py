#!/usr/bin/python3
"""What a small change of a large index costs with the journal against a
full generation, and what a full journal costs the queries. Run by hand,
never by the tests.

Usage: /usr/bin/python3 bench/change_bench.py [--build DIR] [--n N]
           [--rounds R] [--keep DIR] [--seed S]

The data: N (500 000) clustered 20-d vectors (VECTOR_L2), generated as
bench/perf_bench.py does, in an index of the automatic design
(`hashindex build --auto`).

Side by side, in rounds that alternate the two ways (R rounds, 5):
  insert 5 / delete 5   `hashindex insert` and `delete` of 5 objects:
                        appended to the journal, and with
                        HASHINDEX_JOURNAL_MAX=0 written as a full
                        generation (the fold's path, every change's before
                        the journal);
  10-NN / range         200 queries (`knn -k 10`, `range` at the radius of
                        about 10 answers), whole command, on the index with
                        an empty journal and on a copy whose journal is full
                        (its limit: 2 048 objects inserted and 2 048
                        deleted, 4 096 records).
The figures are medians of the rounds, in seconds, and their ratios.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402


def run(cmd, env=None):
    e = dict(os.environ)
    e.pop("HASHINDEX_JOURNAL_MAX", None)
    if env:
        e.update(env)
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=e)
    elapsed = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd),
                                          r.stderr.decode(errors="replace")))
    return elapsed


def conf_value(index, key):
    for line in open(index + ".conf"):
        if line.startswith(key + "="):
            return line.strip().split("=", 1)[1]
    return ""


def copy_index(src, dst):
    folder, base = os.path.split(src)
    for name in os.listdir(folder):
        if name.startswith(base + ".") and not name.endswith(".lock"):
            shutil.copyfile(os.path.join(folder, name),
                            dst + name[len(base):])


def write(path, X):
    bc.write_vectors(path, X)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release",
                    help="build directory (default build/release)")
    ap.add_argument("--n", type=int, default=500000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", help="folder for the files (kept)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    hi = os.path.join(args.build, "tools/hashindex/hashindex")
    if not os.access(hi, os.X_OK):
        sys.exit("%s: not built" % hi)
    bc.machine_header("change_bench", args.build, [("hashindex", hi)])
    work = args.keep or tempfile.mkdtemp(prefix="change_bench.")
    os.makedirs(work, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    X = bc.clustered_vectors(rng, args.n + 200 + 10 + 2048)
    data = write(os.path.join(work, "data.txt"), X[:args.n])
    queries = write(os.path.join(work, "queries.txt"),
                    X[args.n:args.n + 200])
    five = write(os.path.join(work, "five.txt"),
                 X[args.n + 200:args.n + 205])
    more = write(os.path.join(work, "more.txt"), X[args.n + 210:])
    gone = write(os.path.join(work, "gone.txt"), X[:2048])
    # The radius of about 10 answers, by brute force on a sample.
    tenth = [np.partition(np.sqrt(((X[:args.n] - s) ** 2).sum(1)), 9)[9]
             for s in X[args.n:args.n + 20]]
    radius = float(np.median(tenth))

    ix = os.path.join(work, "ix")
    full = os.path.join(work, "jx")
    t = run([hi, "build", ix, "--type", "VECTOR_L2", "--dims", "20",
             "--data", data, "--auto"])
    print("objects: %d; build %s s; range radius %s" % (
        args.n, bc.fmt(t), bc.fmt(radius)))
    copy_index(ix, full)
    run([hi, "insert", full, more])
    run([hi, "delete", full, gone])
    assert conf_value(full, "generation") == "1", "the journal was folded"
    print("full journal: %s bytes" % conf_value(full, "journal"))

    times = {k: [] for k in ("ins_j", "del_j", "ins_f", "del_f", "knn_e",
                             "knn_f", "rng_e", "rng_f")}
    fold = {"HASHINDEX_JOURNAL_MAX": "0"}
    knn = ["knn", "-k", "10", queries]
    rng_q = ["range", "--radius", repr(radius), queries]
    for _ in range(args.rounds):
        times["ins_f"].append(run([hi, "insert", ix, five], fold))
        times["del_f"].append(run([hi, "delete", ix, five], fold))
        times["ins_j"].append(run([hi, "insert", ix, five]))
        times["del_j"].append(run([hi, "delete", ix, five]))
        # ix's journal now holds 10 records; fold it away for the queries.
        run([hi, "insert", ix, five], fold)
        run([hi, "delete", ix, five], fold)
        times["knn_e"].append(run([hi, knn[0], ix] + knn[1:]))
        times["knn_f"].append(run([hi, knn[0], full] + knn[1:]))
        times["rng_e"].append(run([hi, rng_q[0], ix] + rng_q[1:]))
        times["rng_f"].append(run([hi, rng_q[0], full] + rng_q[1:]))
    m = {k: statistics.median(v) for k, v in times.items()}
    print()
    print("%-26s %12s %12s %8s" % ("", "journal", "full gen.", "ratio"))
    for label, j, f in (("insert 5 objects", "ins_j", "ins_f"),
                        ("delete 5 objects", "del_j", "del_f")):
        print("%-26s %10s s %10s s %8s" % (label, bc.fmt(m[j]), bc.fmt(m[f]),
                                          bc.fmt(m[j] / m[f])))
    print()
    print("%-26s %12s %12s %8s" % ("200 queries", "empty jnl", "full jnl",
                                   "ratio"))
    for label, e, f in (("10-NN", "knn_e", "knn_f"),
                        ("range", "rng_e", "rng_f")):
        print("%-26s %10s s %10s s %8s" % (label, bc.fmt(m[e]), bc.fmt(m[f]),
                                          bc.fmt(m[f] / m[e])))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
