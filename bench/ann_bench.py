#!/usr/bin/python3
"""The index on a nearest-neighbour benchmark file in HDF5: the layout of the
public approximate-search benchmarks, "train" (the objects), "test" (the
queries), "neighbors" (each query's true neighbours, nearest first, as rows
of "train"), "distances" and a root attribute "distance". Run by hand, never
by the tests.

Usage: /usr/bin/python3 bench/ann_bench.py FILE.hdf5 [--build DIR] [-k K]
           [--queries N] [--keep DIR]
       /usr/bin/python3 bench/ann_bench.py --synthetic FILE.hdf5 [--n N]
           [--m M] [--dims D] [--distance euclidean|angular] [--seed S]

It builds an index of "train" with the automatic design for K-NN queries
(--auto --for-k K, --format hdf5) and the sequential structure, runs the
K-NN queries of "test" (the first N of them with --queries) on both, and
prints the build times, the milliseconds (wall time of the command less that
of the same command without queries, each the best of 3 runs), distances and
pages per query, and the index's time as a share of the scan's. Then it checks the answers
against the file's ground truth: for every query, each of the first K
listed neighbours has its distance (computed here in float64 from the
file's vectors, with the index's metric) among the index's answer
distances, within what float32 rounding and the printed six decimals
allow. Ties may let the index answer other objects at the same distance,
which is why distances are compared, not rows. It prints the fraction of
neighbours checked and found, every mismatch (exit status 3), and how the
file's own "distances" column compares with the recomputed ones. A failing
command ends the run with status 2.

--synthetic writes a small file of that layout: clustered vectors, the
queries drawn like them, and the true 100 neighbours by brute force.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

from bench_common import Failure, fmt, machine_header, run_main, stats_of

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REPEATS = 3

TYPES = {"euclidean": "VECTOR_L2", "l2": "VECTOR_L2",
         "angular": "VECTOR_ANGULAR", "l1": "VECTOR_L1",
         "manhattan": "VECTOR_L1", "cityblock": "VECTOR_L1"}


def run(cmd, out, err):
    """Runs cmd with its output into files; returns its wall time."""
    with open(out, "wb") as fo, open(err, "wb") as fe:
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdout=fo, stderr=fe, stdin=subprocess.DEVNULL)
        wall = time.perf_counter() - t0
    if p.returncode != 0:
        tail = open(err, errors="replace").read()[-2000:]
        raise Failure("command failed with status %d: %s\n%s"
                      % (p.returncode, " ".join(cmd), tail))
    return wall


def answer_distances(path, nq):
    """Per query, the answer distances as printed."""
    out = [[] for _ in range(nq)]
    with open(path, "rb") as f:
        for line in f:
            q, d, _ = line.split(b"\t", 2)
            out[int(q)].append(float(d))
    return out


def metric(kind, Q, X):
    """Distances of each row of Q to each row of X in float64, as the type
    of `kind` defines them."""
    Q = Q.astype(np.float64)
    X = X.astype(np.float64)
    if kind == "VECTOR_L2":
        return np.sqrt(np.maximum(
            (Q * Q).sum(1)[:, None] + (X * X).sum(1)[None, :] - 2 * Q @ X.T,
            0))
    if kind == "VECTOR_L1":
        return np.abs(Q[:, None, :] - X[None, :, :]).sum(2)
    c = (Q @ X.T) / np.linalg.norm(Q, axis=1)[:, None] \
        / np.linalg.norm(X, axis=1)[None, :]
    return np.arccos(np.clip(c, -1, 1))


def pair_distances(kind, a, b):
    """The distance of each row of a to the same row of b, in float64."""
    a = a.astype(np.float64)
    b = b.astype(np.float64)
    if kind == "VECTOR_L2":
        return np.sqrt(((a - b) ** 2).sum(-1))
    if kind == "VECTOR_L1":
        return np.abs(a - b).sum(-1)
    c = (a * b).sum(-1) / np.linalg.norm(a, axis=-1) / np.linalg.norm(b,
                                                                      axis=-1)
    return np.arccos(np.clip(c, -1, 1))


def synthetic(args):
    import h5py
    rng = np.random.default_rng(args.seed)
    centres = rng.uniform(-50, 50, (40, args.dims))
    def draw(n):
        which = rng.integers(0, len(centres), n)
        width = rng.choice([2.0, 5.0, 10.0], n)
        return (centres[which] + rng.normal(0, 1, (n, args.dims))
                * width[:, None]).astype(np.float32)
    X, Q = draw(args.n), draw(args.m)
    kind = TYPES[args.distance]
    k = min(100, args.n)
    nb = np.zeros((args.m, k), dtype=np.int32)
    ds = np.zeros((args.m, k), dtype=np.float32)
    for s in range(0, args.m, 100):
        D = metric(kind, Q[s:s + 100], X)
        idx = np.argsort(D, axis=1, kind="stable")[:, :k]
        nb[s:s + 100] = idx
        ds[s:s + 100] = np.take_along_axis(D, idx, 1)
    with h5py.File(args.synthetic, "w") as f:
        f.create_dataset("train", data=X)
        f.create_dataset("test", data=Q)
        f.create_dataset("neighbors", data=nb)
        f.create_dataset("distances", data=ds)
        f.attrs["distance"] = args.distance
    print("wrote %s: %d train, %d test vectors of %d components, %s, %d "
          "neighbours each" % (args.synthetic, args.n, args.m, args.dims,
                                args.distance, k))


def bench(args):
    import h5py
    hi = os.path.join(args.build, "tools", "hashindex", "hashindex")
    if not os.path.exists(hi):
        raise Failure("no hashindex in %s (build it first)" % args.build)
    with h5py.File(args.file, "r") as f:
        distance = f.attrs.get("distance", "euclidean")
        if isinstance(distance, bytes):
            distance = distance.decode()
        kind = TYPES.get(str(distance).lower())
        if kind is None:
            raise Failure("%s: distance %r has no type here" % (args.file,
                                                                distance))
        n, dims = f["train"].shape
        nq = f["test"].shape[0] if args.queries is None else \
            min(args.queries, f["test"].shape[0])
        test = f["test"][:nq]
        listed = f["neighbors"][:nq, :args.k]
        listed_d = f["distances"][:nq, :args.k]
    machine_header("ann_bench", args.build, [("hashindex", hi)])
    print("file: %s: %d x %d train, %d queries, %s (%s), k %d"
          % (args.file, n, dims, nq, distance, kind, args.k))

    work = args.keep or tempfile.mkdtemp(prefix="ann_bench.")
    os.makedirs(work, exist_ok=True)
    try:
        queries = args.file
        if nq < 1 or args.queries is not None:
            queries = os.path.join(work, "queries.hdf5")
            with h5py.File(queries, "w") as f:
                f.create_dataset("test", data=test)
                f.attrs["distance"] = distance
        common = ["--type", kind, "--dims", str(dims), "--format", "hdf5",
                  "--data", args.file]
        ix, seq = os.path.join(work, "ix"), os.path.join(work, "seq")
        for p in (ix, seq):
            for name in os.listdir(work):
                if name.startswith(os.path.basename(p) + "."):
                    os.remove(os.path.join(work, name))
        log = os.path.join(work, "log")
        t_ix = run([hi, "build", ix] + common +
                   ["--auto", "--for-k", str(args.k)], os.devnull, log)
        t_seq = run([hi, "build", seq] + common + ["--sequential"],
                    os.devnull, log)
        print("build: index %.2f s (design included, %s objects/s), "
              "sequential %.2f s" % (t_ix, fmt(n / t_ix), t_seq))
        # The time of a command without queries is its load time: it is
        # taken off, each the best of REPEATS runs.
        empty = os.path.join(work, "empty.hdf5")
        with h5py.File(empty, "w") as f:
            f.create_dataset("test", data=np.zeros((0, dims), np.float32))
            f.attrs["distance"] = distance
        res = {}
        for name, path in (("index", ix), ("sequential", seq)):
            out = os.path.join(work, name + ".out")
            err = os.path.join(work, name + ".err")
            knn = [hi, "--stats", "knn", path, "-k", str(args.k), "--format",
                   "hdf5"]
            walls = [run(knn + [queries], out, err) for _ in range(REPEATS)]
            load = min(run(knn + [empty], os.devnull, os.devnull)
                       for _ in range(REPEATS))
            d, p = stats_of(err)
            res[name] = (max(0.0, min(walls) - load), d, p,
                         answer_distances(out, nq))
        print("%-11s %9s %10s %9s" % ("", "ms/q", "dist/q", "pages/q"))
        for name in ("index", "sequential"):
            wall, d, p, _ = res[name]
            print("%-11s %9s %10s %9s" % (name, fmt(1000 * wall / nq),
                                           fmt(d / nq), fmt(p / nq)))
        print("index time / scan time: %s (distances: %s)"
              % (fmt(res["index"][0] / res["sequential"][0]),
                 fmt(res["index"][1] / max(1, res["sequential"][1]))))

        # The ground truth, as distances recomputed from the vectors.
        with h5py.File(args.file, "r") as f:
            train = f["train"]
            rows = np.unique(listed.ravel())
            vecs = dict(zip(rows.tolist(), train[np.sort(rows)]))
        truth = np.array([[0.0] * listed.shape[1]] * nq)
        for q in range(nq):
            nbrs = np.array([vecs[int(r)] for r in listed[q]])
            truth[q] = pair_distances(kind, np.broadcast_to(test[q],
                                                            nbrs.shape), nbrs)
        answers = res["index"][3]
        scan = res["sequential"][3]
        checked = found = 0
        bad = []
        for q in range(nq):
            got = np.array(answers[q])
            if len(answers[q]) != len(scan[q]) or not np.allclose(
                    sorted(answers[q]), sorted(scan[q]), rtol=0, atol=1e-6):
                bad.append("query %d: index and scan answer different "
                           "distances" % q)
            for j, want in enumerate(truth[q]):
                checked += 1
                # float32 sums of `dims` terms, printed with six decimals.
                tol = 1e-6 + (dims + 3) * 2.0 ** -23 * want
                if len(got) and np.min(np.abs(got - want)) <= tol:
                    found += 1
                else:
                    bad.append("query %d neighbour %d (row %d): distance %.7g "
                               "not among the answers %s" % (
                                   q, j, listed[q][j], want,
                                   " ".join("%.6f" % x for x in got)))
        print("ground truth: %d of %d listed neighbours checked, %d found "
              "(%.4f)" % (checked, checked, found,
                          found / checked if checked else 0))
        diff = np.abs(listed_d - truth)
        print("the file's distances against the recomputed ones: max abs "
              "difference %.3g" % diff.max())
        if kind == "VECTOR_ANGULAR":
            print("  taken as 1 - cos of the angle: max abs difference %.3g"
                  % np.abs(listed_d - (1 - np.cos(truth))).max())
        for line in bad[:50]:
            print("MISMATCH " + line)
        return 3 if bad else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file", nargs="?", help="the HDF5 benchmark file")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="the build directory (build/release)")
    ap.add_argument("-k", type=int, default=10, help="neighbours (10)")
    ap.add_argument("--queries", type=int, help="the first N queries only")
    ap.add_argument("--keep", help="keep the indexes and outputs in DIR")
    ap.add_argument("--synthetic", help="write a synthetic file here instead")
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--m", type=int, default=200)
    ap.add_argument("--dims", type=int, default=20)
    ap.add_argument("--distance", default="euclidean",
                    choices=["euclidean", "angular"])
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if args.synthetic:
        synthetic(args)
        return 0
    if not args.file:
        ap.error("give an HDF5 file or --synthetic FILE")
    return bench(args)


if __name__ == "__main__":
    run_main("ann_bench", main)
