"""The distances of the data types, computed as tools/common/user.cpp
computes them, so that the model's float is the program's float, bit for bit.

Why bit for bit and not "close": the index promises that an object is an
answer exactly when the distance function returns a value within the radius
(README, "Exact answers under float metrics"). A tolerance around r would
let through exactly the faults that matter here (an object at distance r
missed, a pair just beyond mu reported). IEEE arithmetic is deterministic:
the same operations on the same floats in the same order give the same
result, and the build forbids fused multiply-add (-ffp-contract=off). So
each function below repeats the C++ loop's operations, precisions and
order: float32 sums component by component for VECTOR_L2 and VECTOR_L1,
double sums with acos from the C library for VECTOR_ANGULAR, a float32
quotient for URL sets, integer dynamic programs for the texts. The Python
steps of the comparison check this claim on every answer (the module returns
the program's float32 distances, compared here bit for bit), and the CLI
steps on every printed distance (six decimals).

Objects are held in the model's own form: a float32 array for vectors,
bytes for texts, a sorted tuple of distinct bytes for URL sets.
"""

import ctypes
import math

import numpy as np

VECTOR_TYPES = ("VECTOR_L2", "VECTOR_L1", "VECTOR_ANGULAR")
TEXT_TYPES = ("TEXT", "TEXT_LENGTH", "DNA")
ALL_TYPES = VECTOR_TYPES + ("URL",) + TEXT_TYPES

_libc = ctypes.CDLL(None)
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def strtof(token):
    """A component as the reader (fscanf "%f", that is strtof) reads it."""
    return np.float32(_libc.strtof(token.encode(), None))


def float_text(x):
    """Text that every reader parses back to the float32 x exactly (the
    shortest such text; strtof and strtod then a cast both give x)."""
    return np.format_float_positional(np.float32(x), unique=True, trim="-")


# ------------------------------------------------------------------ vectors

def _l2(q, X):
    # acc += (b - a)^2 in float32, component order; sqrt in double, to float.
    acc = np.zeros(len(X), dtype=np.float32)
    for i in range(X.shape[1]):
        diff = X[:, i] - q[i]
        acc = acc + diff * diff
    return np.sqrt(acc.astype(np.float64)).astype(np.float32)


def _l1(q, X):
    acc = np.zeros(len(X), dtype=np.float32)
    for i in range(X.shape[1]):
        acc = acc + np.abs(X[:, i] - q[i])
    return acc


_HALF_PI = np.float32(float.fromhex("0x1.921fb54442d18p+0"))


def _angular(q, X):
    # dot, n1, n2 summed in double in component order (products of floats
    # are exact in double); c = dot / sqrt(n1 * n2) clamped to [-1, 1];
    # acos of the C library (math.acos calls it), then to float.
    Xd = X.astype(np.float64)
    qd = q.astype(np.float64)
    dot = np.zeros(len(X))
    n1 = np.zeros(len(X))
    n2 = 0.0
    for i in range(X.shape[1]):
        dot = dot + Xd[:, i] * qd[i]
        n1 = n1 + Xd[:, i] * Xd[:, i]
        n2 = n2 + qd[i] * qd[i]
    out = np.empty(len(X), dtype=np.float32)
    for j in range(len(X)):
        if not (n1[j] > 0) or not (n2 > 0):
            out[j] = _HALF_PI
            continue
        c = dot[j] / math.sqrt(n1[j] * n2)
        c = min(1.0, max(-1.0, c))
        out[j] = np.float32(math.acos(c))
    return out


# ------------------------------------------------------------------ URL sets

def _url(a, b):
    common = len(set(a) & set(b))
    uni = len(a) + len(b) - common
    if uni == 0:
        return np.float32(0)
    return np.float32(1) - np.float32(common) / np.float32(uni)


# ------------------------------------------------------------------ texts

def _levenshtein(s, t):
    n, m = len(s), len(t)
    if n == 0:
        return m
    if m == 0:
        return n
    if n * m > 4000:
        return _weighted_np(s, t, 1, None)
    row = list(range(m + 1))
    for i in range(1, n + 1):
        diag, row[0] = row[0], i
        si = s[i - 1]
        for j in range(1, m + 1):
            old = row[j]
            best = min(old + 1, row[j - 1] + 1, diag + (si != t[j - 1]))
            row[j] = best
            diag = old
    return row[m]


# Substitution costs of the letter sequences (changeMatrixDNA of user.cpp,
# rows and columns in the order of DNA_LETTERS); insertions and deletions
# cost DNA_INDEL.
DNA_LETTERS = b"ARNDCQEGHILKMFPSTWYVXZB"
DNA_INDEL = 3
_DNA_MATRIX = [
    [0, 5, 2, 3, 5, 3, 3, 2, 4, 3, 5, 4, 4, 6, 2, 1, 2, 9, 6, 3, 3, 2, 2],
    [5, 0, 3, 5, 8, 3, 5, 6, 3, 5, 6, 2, 5, 7, 5, 3, 5, 5, 7, 5, 3, 2, 2],
    [2, 3, 0, 1, 7, 2, 2, 3, 1, 4, 5, 2, 5, 6, 3, 1, 2, 7, 5, 4, 3, 2, 2],
    [3, 5, 1, 0, 8, 2, 1, 3, 3, 5, 7, 4, 6, 8, 4, 3, 3, 10, 7, 5, 3, 2, 2],
    [5, 8, 7, 8, 0, 8, 8, 7, 7, 6, 9, 9, 9, 8, 7, 4, 5, 10, 6, 6, 6, 2, 2],
    [3, 3, 2, 2, 8, 0, 2, 5, 2, 5, 5, 3, 4, 8, 4, 4, 4, 8, 7, 5, 3, 2, 2],
    [3, 5, 2, 1, 8, 2, 0, 4, 3, 5, 6, 4, 5, 8, 4, 3, 3, 10, 7, 5, 3, 2, 2],
    [2, 6, 3, 3, 7, 5, 4, 0, 5, 6, 7, 5, 6, 8, 4, 2, 3, 9, 8, 5, 3, 2, 2],
    [4, 3, 1, 3, 7, 2, 3, 5, 0, 5, 6, 4, 6, 6, 5, 4, 4, 7, 5, 6, 3, 2, 2],
    [3, 5, 4, 5, 6, 5, 5, 6, 5, 0, 3, 5, 3, 4, 5, 4, 3, 9, 6, 1, 3, 2, 2],
    [5, 6, 5, 7, 9, 5, 6, 7, 6, 3, 0, 6, 2, 4, 6, 5, 5, 7, 5, 3, 3, 2, 2],
    [4, 2, 2, 4, 9, 3, 4, 5, 4, 5, 6, 0, 4, 8, 5, 3, 3, 7, 7, 5, 3, 2, 2],
    [4, 5, 5, 6, 9, 4, 5, 6, 6, 3, 2, 4, 0, 5, 6, 5, 4, 8, 6, 2, 3, 2, 2],
    [6, 7, 6, 8, 8, 8, 8, 8, 6, 4, 4, 8, 5, 0, 8, 6, 6, 6, 2, 5, 6, 2, 2],
    [2, 5, 3, 4, 7, 4, 4, 4, 5, 5, 6, 5, 6, 8, 0, 2, 4, 9, 8, 4, 3, 2, 2],
    [1, 3, 1, 3, 4, 4, 3, 2, 4, 4, 5, 3, 5, 6, 2, 0, 1, 6, 6, 3, 3, 2, 2],
    [2, 5, 2, 3, 5, 4, 3, 3, 4, 3, 5, 3, 4, 6, 4, 1, 0, 8, 6, 4, 3, 2, 2],
    [9, 5, 7, 10, 10, 8, 10, 9, 7, 9, 7, 7, 8, 6, 9, 6, 8, 0, 6, 9, 6, 2, 2],
    [6, 7, 5, 7, 6, 7, 7, 8, 5, 6, 5, 7, 6, 2, 8, 6, 6, 6, 0, 5, 4, 2, 2],
    [3, 5, 4, 5, 6, 5, 5, 5, 6, 1, 3, 5, 2, 5, 4, 3, 4, 9, 5, 0, 3, 2, 2],
    [3, 3, 3, 3, 6, 3, 3, 3, 3, 3, 3, 3, 3, 6, 3, 3, 3, 6, 4, 3, 0, 2, 2],
    [2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 2],
    [2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0],
]
_DNA_COST = np.zeros((256, 256), dtype=np.int64)
for _i, _a in enumerate(DNA_LETTERS):
    for _j, _b in enumerate(DNA_LETTERS):
        _DNA_COST[_a, _b] = _DNA_MATRIX[_i][_j]


def _weighted_np(s, t, w, cost):
    """The edit distance with insertions and deletions of weight w and
    substitutions of cost[a, b] (1 for unequal bytes when cost is None),
    a row at a time: a row's insertion term is a running minimum,
    row[j] = min_k<=j (sub[k] + (j - k) w)."""
    ta = np.frombuffer(t, dtype=np.uint8)
    m = len(ta)
    steps = np.arange(m + 1, dtype=np.int64) * w
    row = steps.copy()
    for i in range(1, len(s) + 1):
        si = s[i - 1]
        sub = cost[si, ta] if cost is not None else (ta != si).astype(np.int64)
        cand = np.empty(m + 1, dtype=np.int64)
        cand[0] = i * w
        cand[1:] = np.minimum(row[1:] + w, row[:-1] + sub)
        row = np.minimum.accumulate(cand - steps) + steps
    return int(row[m])


def _dna(s, t):
    w = DNA_INDEL
    n, m = len(s), len(t)
    if n == 0:
        return m * w
    if m == 0:
        return n * w
    if n * m > 4000:
        return _weighted_np(s, t, w, _DNA_COST)
    row = [j * w for j in range(m + 1)]
    for i in range(1, n + 1):
        diag, row[0] = row[0], i * w
        si = s[i - 1]
        for j in range(1, m + 1):
            old = row[j]
            tj = t[j - 1]
            c = 0 if si == tj else _DNA_COST[si, tj]
            row[j] = min(old + w, row[j - 1] + w, diag + c)
            diag = old
    return int(row[m])


def dna_metric_letters():
    """Letters over which the weighted sequence distance is a metric: the
    substitution costs, capped at a deletion and an insertion (2 * DNA_INDEL,
    the dynamic program's other way to change a letter), obey the triangle
    inequality among them. Chosen greedily in the alphabet's order, so the
    set is fixed."""
    cap = 2 * DNA_INDEL

    def c(a, b):
        return min(cap, _DNA_MATRIX[a][b])

    chosen = []
    for x in range(len(DNA_LETTERS)):
        trial = chosen + [x]
        if all(c(a, b) <= c(a, y) + c(y, b)
               for a in trial for b in trial for y in trial):
            chosen = trial
    return bytes(DNA_LETTERS[i] for i in chosen)


# ------------------------------------------------------------------ the table

class Metric:
    """The distance of one data type, with a cache for the text types
    (whose dynamic programs are the model's costly part)."""

    def __init__(self, type_name):
        self.type = type_name
        self.vector = type_name in VECTOR_TYPES
        self._cache = {}

    def one(self, a, b):
        return self.many(a, [b])[0]

    def many(self, q, objs):
        """Distances from q to each of objs, as float32."""
        if not len(objs):
            return np.zeros(0, dtype=np.float32)
        t = self.type
        if self.vector:
            X = np.asarray(np.stack(objs), dtype=np.float32)
            q = np.asarray(q, dtype=np.float32)
            if t == "VECTOR_L2":
                return _l2(q, X)
            if t == "VECTOR_L1":
                return _l1(q, X)
            return _angular(q, X)
        out = np.empty(len(objs), dtype=np.float32)
        for i, o in enumerate(objs):
            out[i] = self._scalar(q, o)
        return out

    def _scalar(self, a, b):
        t = self.type
        if t == "URL":
            return _url(a, b)
        if t == "TEXT_LENGTH":
            return np.float32(abs(len(a) - len(b)))
        key = (a, b) if a <= b else (b, a)
        d = self._cache.get(key)
        if d is None:
            d = _levenshtein(a, b) if t == "TEXT" else _dna(a, b)
            d = np.float32(d)
            self._cache[key] = d
        return d
