"""The randomized comparison as CTest runs it: a fixed seed, every data type
in turn, and the model's own distances checked against the program's."""

import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402
import metrics as M  # noqa: E402

compare.ensure_module_path()
import mhindex  # noqa: E402

# The CI mix: per data type, this many trials of seed 1, each family of
# hard cases (compare.FAMILIES) in turn. RCMP_TRIALS and RCMP_SEED change
# them for a longer run from CTest.
TRIALS = int(os.environ.get("RCMP_TRIALS", "200"))
SEED = int(os.environ.get("RCMP_SEED", "1"))


@pytest.mark.parametrize("type_name", M.ALL_TYPES)
def test_every_answer_is_the_models(type_name):
    failures = compare.run_many(SEED, TRIALS, type_filter=type_name)
    report = []
    for number, head, script in failures[:1]:
        report.append(head + "\n" + script)
    assert not failures, (
        "%d of %d trials disagree with the model:\n%s\n\n%s" %
        (len(failures), TRIALS, "\n".join(h for _, h, _ in failures),
         "\n\n".join(report)))


def shapes(type_name, rng):
    """Objects whose distances are awkward to compute: near-parallel and
    scaled vectors, three-decimal ties, long and empty texts."""
    if type_name in M.VECTOR_TYPES:
        d = 5
        base = rng.normal(size=d).astype(np.float32)
        out = [base, base * np.float32(2), base * np.float32(3),
               -base, np.nextafter(base, np.float32(10)),
               (base + np.float32(1e-6)).astype(np.float32)]
        out += [rng.normal(size=d).astype(np.float32) *
                np.float32(s) for s in (1e-3, 1, 1e3) for _ in range(10)]
        out += [np.array([M.strtof("%.3f" % x) for x in
                          rng.integers(-3000, 3000, size=d) / 1000.0],
                         dtype=np.float32) for _ in range(10)]
        return [np.asarray(v, dtype=np.float32) for v in out]
    if type_name == "URL":
        pool = ["u%d.x/%d" % (i, j) for i in range(3) for j in range(3)]
        return [tuple(sorted({pool[k].encode() for k in
                              rng.choice(9, size=rng.integers(0, 6))}))
                for _ in range(40)]
    letters = M.DNA_LETTERS if type_name == "DNA" else b"abcxyz"
    out = [b"", b"a"[:0]]
    for n in list(rng.integers(0, 8, size=30)) + [300, 301, 150]:
        out.append(bytes(int(x) for x in rng.choice(list(letters), size=n)))
    return out


@pytest.mark.parametrize("type_name", M.ALL_TYPES)
def test_the_models_distances_are_the_programs_bit_for_bit(type_name,
                                                           tmp_path):
    rng = np.random.default_rng(5)
    objs = shapes(type_name, rng)
    kind = compare.Kind(type_name, 5 if type_name in M.VECTOR_TYPES else 0)
    data = tmp_path / "data.txt"
    data.write_text("".join(kind.line(o) + "\n" for o in objs),
                    encoding="latin-1")
    read = mhindex.read(str(data), type=type_name, dims=kind.dims)
    ix = mhindex.Index.build(str(tmp_path / "ix"), read, type=type_name,
                             dims=kind.dims, sequential=True)
    for qi, q in enumerate(objs):
        ids, ds = ix.range(read[qi:qi + 1], 1e30)
        want = kind.metric.many(q, [objs[i] for i in ids[0]])
        assert len(ids[0]) == len(objs)
        assert np.asarray(ds[0], dtype=np.float32).tobytes() == \
            want.tobytes(), (q, list(zip(ids[0], ds[0], want)))


def test_the_letters_chosen_as_a_metric_obey_the_triangle_inequality():
    rng = np.random.default_rng(3)
    metric = M.Metric("DNA")
    letters = list(M.dna_metric_letters())
    words = [b""] + [bytes([a]) for a in letters] + [
        bytes(int(x) for x in rng.choice(letters, size=rng.integers(1, 5)))
        for _ in range(60)]
    d = np.array([metric.many(w, words) for w in words], dtype=np.float64)
    # d(a, c) <= d(a, b) + d(b, c) for every a, b, c
    assert np.all(d[:, None, :] <= d[:, :, None] + d[None, :, :])
    # ... and the whole alphabet does not, as the README says.
    full = M.Metric("DNA")
    assert full.one(b"A", b"H") > full.one(b"A", b"N") + full.one(b"N", b"H")
