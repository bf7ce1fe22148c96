"""What the benchmark scripts share: the machine header, the figures'
formatting, the generated clustered vectors and their text file, the
statistics of a --stats report, and how a script ends on a failure."""

import datetime
import os
import platform
import re
import shutil
import signal
import sys

import numpy as np

# The generated vectors: 20 components in 40 Gaussian clusters.
VEC_DIMS = 20
VEC_CLUSTERS = 40


def machine_header(name, build, tools):
    """Prints when and where a benchmark ran: the date, the processor, the
    memory, the build and the programs (`tools`: label -> path)."""
    model, phys = "unknown CPU", set()
    phys_id = None
    try:
        for line in open("/proc/cpuinfo"):
            k, _, v = line.partition(":")
            k, v = k.strip(), v.strip()
            if k == "model name":
                model = v
            elif k == "physical id":
                phys_id = v
            elif k == "core id":
                phys.add((phys_id, v))
    except OSError:
        pass
    mem = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal:"):
                mem = ", %.0f GiB memory" % (int(line.split()[1]) / 2**20)
    except OSError:
        pass
    build_type = "?"
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache):
            if line.startswith("CMAKE_BUILD_TYPE:"):
                build_type = line.split("=", 1)[1].strip() or "(none)"
    print("%s: %s" % (name, datetime.datetime.now().strftime(
        "%Y-%m-%d %H:%M")))
    print("machine: %s, %d logical cores (%s physical)%s, %s %s" % (
        model, os.cpu_count() or 0, len(phys) or "?", mem, platform.system(),
        platform.release()))
    print("build: %s (%s); python %s, numpy %s" % (
        build, build_type, platform.python_version(), np.__version__))
    for label, path in tools:
        print("%s: %s" % (label, path))


def fmt(x, digits=3):
    """A figure with `digits` significant digits, "-" for none."""
    if x is None:
        return "-"
    if x == 0:
        return "0"
    mag = int(np.floor(np.log10(abs(x))))
    return "%.*f" % (max(0, digits - 1 - mag), x)


def clustered_vectors(rng, n):
    """n clustered vectors from `rng`: each object's deviation drawn from
    2, 5, 10 around one of the cluster centres, rounded as the text format
    keeps them."""
    centres = rng.uniform(0, 100, (VEC_CLUSTERS, VEC_DIMS))
    which = rng.integers(0, VEC_CLUSTERS, n)
    width = rng.choice([2.0, 5.0, 10.0], n)
    X = centres[which] + rng.normal(0, 1, (n, VEC_DIMS)) * width[:, None]
    return np.round(X, 4)


def answer_radii(X, Q, counts):
    """The radii at which the queries Q have `counts` answers among the
    vectors X on average: the (count x queries)-th smallest of all
    query-object distances, by brute force in chunks of 100 000 objects."""
    keep = max(counts) * len(Q)
    best = np.full((len(Q), 0), np.inf)
    q2 = (Q * Q).sum(1)[:, None]
    for start in range(0, len(X), 100000):
        B = X[start:start + 100000]
        d2 = np.maximum(q2 + (B * B).sum(1)[None, :] - 2 * Q @ B.T, 0)
        both = np.concatenate([best, d2], axis=1)
        k = min(keep, both.shape[1])
        best = np.partition(both, k - 1, axis=1)[:, :k]
    pooled = np.sort(best, axis=None)
    return [float(np.sqrt(pooled[c * len(Q) - 1])) for c in counts]


def write_vectors(path, X):
    with open(path, "w") as f:
        for start in range(0, len(X), 100000):
            np.savetxt(f, X[start:start + 100000], fmt="%.4f")


def fresh(root, name):
    """An empty folder for one data set's files."""
    path = os.path.join(root, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Failure(Exception):
    """A command or a check that ends the benchmark (status 2)."""


def stats_of(path):
    """Distance computations and pages read from a --stats report."""
    text = open(path, errors="replace").read()
    d = re.findall(r"^Total distance computations:\s*(-?\d+)", text, re.M)
    p = re.findall(r"^Total read pages from file:\s*(-?\d+)", text, re.M)
    if not d or not p:
        raise Failure("no statistics report in " + path)
    return int(d[-1]), int(p[-1])


def run_main(name, main):
    """Runs main() as the script: its status, or 2 with the message of a
    Failure. Stopped from outside (SIGTERM), it still unwinds, so that the
    script's own finally removes its files."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except Failure as e:
        sys.stdout.flush()
        print("%s: %s" % (name, e), file=sys.stderr)
        sys.exit(2)
