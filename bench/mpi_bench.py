#!/usr/bin/python3
"""hashindex-mpi at 1, 2, 4 and 8 ranks on one machine: the build, a batch
of range queries, a batch of 10-NN queries and the self-join, as speed-ups
over one rank in the same run, with every answer checked to be the same at
every rank count. Run by hand, never by the tests.

Usage: /usr/bin/python3 bench/mpi_bench.py [--build DIR] [--n N]
           [--ranks 1,2,4,8] [--keep DIR] [--seed S]

The data:
  vectors  N (1 000 000) 20-d vectors (VECTOR_L2): the clustered vectors of
           bench/perf_bench.py, of which a tenth are near copies of another
           (each component moved by N(0, 0.1)), so that the join has pairs
           to find; 2 000 queries, objects moved by N(0, 0.5); range radius
           6, join mu 1, the automatic design for mu 1 (--for-mu 1).
  words    the word list (/usr/share/dict/american-english, TEXT, edit
           distance); 1 000 queries, words with one letter changed; range
           radius 1, join mu 1, the automatic design for mu 1.

At P ranks the index has P shards (`build --shards P`). A command's time is
the program's own, from its start to its end as --stats reports it (the
shards' opening included); mpirun's start of the ranks (under half a
second here, whatever P) is reported apart. The build's time is mpirun's
whole run, with the automatic design, which runs on rank 0 alone, shown
apart.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

WORDS = "/usr/share/dict/american-english"


def mpirun(ranks, args, out=None):
    cmd = ["mpirun", "--oversubscribe", "--allow-run-as-root", "--mca",
           "btl", "self,vader", "--bind-to", "none", "-n", str(ranks)] + args
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=out or subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    wall = time.perf_counter() - t
    err = r.stderr.decode(errors="replace")
    if r.returncode != 0:
        raise bc.Failure("failed (%d): %s\n%s" % (r.returncode,
                                                 " ".join(cmd), err))
    return wall, err


def own_time(err):
    """The program's own seconds from its --stats line."""
    m = re.search(r"in ([0-9.]+) s after ([0-9.]+) s opening", err)
    if not m:
        raise bc.Failure("no --stats line in:\n" + err)
    return float(m.group(1)) + float(m.group(2))


def balance(err):
    m = re.search(r"the busiest ([0-9.]+) x the mean", err)
    return float(m.group(1)) if m else None


def canonical_pairs(path):
    """The set of unordered id pairs of an --ids join."""
    pairs = set()
    with open(path) as f:
        for line in f:
            a, b = line.split("\t", 2)[:2]
            a, b = int(a), int(b)
            pairs.add((min(a, b), max(a, b)))
    return pairs


def knn_distances(path):
    """(query, distance) of every k-NN line: what any exact answer shares
    (objects tied at the k-th distance may differ)."""
    with open(path) as f:
        return [tuple(line.split("\t", 2)[:2]) for line in f]


def write_words(path, rng, n_queries):
    words = [w.strip() for w in open(WORDS, encoding="utf-8",
                                     errors="replace") if w.strip()]
    with open(os.path.join(path, "data.txt"), "w") as f:
        f.write("\n".join(words) + "\n")
    letters = "abcdefghijklmnopqrstuvwxyz"
    queries = []
    for i in rng.choice(len(words), n_queries, replace=False):
        w = list(words[i])
        w[rng.integers(0, len(w))] = letters[rng.integers(0, 26)]
        queries.append("".join(w))
    with open(os.path.join(path, "queries.txt"), "w") as f:
        f.write("\n".join(queries) + "\n")
    return len(words)


def write_vectors(path, rng, n, n_queries):
    X = bc.clustered_vectors(rng, n)
    copies = rng.choice(n, n // 10, replace=False)
    X[copies] = X[rng.choice(n, n // 10)] + rng.normal(0, 0.1, (n // 10, 20))
    np.save(os.path.join(path, "data.npy"), X.astype(np.float32))
    Q = X[rng.choice(n, n_queries, replace=False)]
    Q = Q + rng.normal(0, 0.5, Q.shape)
    np.save(os.path.join(path, "queries.npy"), Q.astype(np.float32))


def bench(name, path, prog, ranks, build_args, fmt, radius, mu):
    rows = []
    first = {}
    for p in ranks:
        ix = os.path.join(path, "ix%d" % p)
        wall, err = mpirun(p, [prog, "--stats", "build", ix, "--shards",
                               str(p)] + build_args)
        m = re.search(r"the design ([0-9.]+) s", err)
        if not m:
            raise bc.Failure("no build report in:\n" + err)
        row = {"P": p, "build": wall, "design": float(m.group(1))}
        for what, args in [
                ("range", ["range", ix, "--radius", str(radius),
                           os.path.join(path, "queries" + fmt[0])]),
                ("knn", ["knn", ix, "-k", "10",
                         os.path.join(path, "queries" + fmt[0])]),
                ("join", ["join", ix, "--ids", "--mu", str(mu)])]:
            out_path = os.path.join(path, "%s%d.txt" % (what, p))
            if what != "join":
                args += ["--format", fmt[1]]
            with open(out_path, "w") as out:
                wall, err = mpirun(p, [prog, "--stats"] + args, out)
            row[what] = own_time(err)
            row[what + " wall"] = wall
            row[what + " busiest"] = balance(err)
            if what == "range":
                answer = open(out_path).read()
            elif what == "knn":
                answer = knn_distances(out_path)
            else:
                answer = canonical_pairs(out_path)
            if what not in first:
                first[what] = answer
                row[what + " answers"] = len(answer) if what != "range" \
                    else answer.count("\n")
            elif answer != first[what]:
                raise bc.Failure("%s: the %s answers at %d ranks differ from "
                                 "those at %d" % (name, what, p, ranks[0]))
            os.remove(out_path)
        rows.append(row)
        print("  %s, %d ranks: build %.2f s, range %.3f s, 10-NN %.3f s, "
              "join %.3f s" % (name, p, row["build"], row["range"],
                               row["knn"], row["join"]), flush=True)
        mpirun(p, [prog, "remove", ix])
    return rows, first


def print_table(name, rows, answers):
    base = rows[0]
    print()
    print("%s: %s range answers, %s 10-NN lines, %s join pairs, the same at "
          "every rank count" % (name, answers["range"].count("\n"),
                                len(answers["knn"]), len(answers["join"])))
    print("| ranks | build s (x) | of it, the design s | range s (x) "
          "| 10-NN s (x) | join s (x) | busiest rank, join |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        cells = []
        for what in ["build", "range", "knn", "join"]:
            cells.append("%s (%s)" % (bc.fmt(r[what]),
                                      bc.fmt(base[what] / r[what])))
        cells.insert(1, bc.fmt(r["design"]))
        print("| %d | %s | %s |" % (r["P"], " | ".join(cells),
                                    bc.fmt(r["join busiest"])))
    print("(x: speed-up over %d rank%s; linear is the rank count. Times "
          "are the program's own; mpirun's start of the ranks added "
          "%s-%s s to each command.)" % (
              base["P"], "" if base["P"] == 1 else "s",
              bc.fmt(min(r["knn wall"] - r["knn"] for r in rows), 2),
              bc.fmt(max(r["knn wall"] - r["knn"] for r in rows), 2)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--ranks", default="1,2,4,8")
    ap.add_argument("--keep", help="a folder for the files (kept)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--only", choices=["vectors", "words"])
    a = ap.parse_args()
    prog = os.path.abspath(os.path.join(a.build, "tools", "hashindex-mpi",
                                        "hashindex-mpi"))
    if not os.path.exists(prog):
        raise bc.Failure(prog + " is not built")
    ranks = [int(x) for x in a.ranks.split(",")]
    root = a.keep or tempfile.mkdtemp(prefix="mpi_bench.")
    bc.machine_header("mpi_bench", a.build, [("hashindex-mpi", prog)])
    rng = np.random.default_rng(a.seed)
    try:
        if a.only != "words":
            path = bc.fresh(root, "vectors")
            write_vectors(path, rng, a.n, 2000)
            rows, answers = bench(
                "vectors", path, prog, ranks,
                ["--type", "VECTOR_L2", "--data",
                 os.path.join(path, "data.npy"), "--format", "npy",
                 "--auto", "--for-mu", "1"], (".npy", "npy"), 6, 1)
            print_table("%d vectors" % a.n, rows, answers)
        if a.only != "vectors":
            path = bc.fresh(root, "words")
            n = write_words(path, rng, 1000)
            rows, answers = bench(
                "words", path, prog, ranks,
                ["--type", "TEXT", "--data", os.path.join(path, "data.txt"),
                 "--auto", "--for-mu", "1"], (".txt", "text"), 1, 1)
            print_table("%d words" % n, rows, answers)
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    bc.run_main("mpi_bench", main)
