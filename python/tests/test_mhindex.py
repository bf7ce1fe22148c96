"""Tests of the mhindex module: every search and join against brute force
over NumPy, ids through inserts, deletes and reopening, several indexes at
once, an index of the hashindex program, and the refusals of bad input."""

import os
import subprocess
import sys

import numpy as np
import pytest

import mhindex

# Distances within this of a radius, of mu or of the k-th distance are
# boundary cases where the index's float32 distance and NumPy's may round
# to either side; the comparisons leave them out.
SLACK = 1e-4


def clustered(n, d, seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, size=(8, d))
    return (centres[rng.integers(0, 8, n)] +
            rng.normal(size=(n, d))).astype(np.float32)


def metric(kind):
    if kind == "VECTOR_L2":
        return lambda X, q: np.sqrt(((X.astype(np.float64) - q) ** 2).sum(-1))
    return lambda X, q: np.abs(X.astype(np.float64) - q).sum(-1)


def check_range(ids, dists, brute, radius):
    """The answer holds every id within radius and none beyond, at its
    distance, nearest first."""
    got = set(ids.tolist())
    sure_in = set(np.nonzero(brute <= radius - SLACK)[0].tolist())
    sure_out = set(np.nonzero(brute > radius + SLACK)[0].tolist())
    assert sure_in <= got
    assert not (got & sure_out)
    assert np.all(np.diff(dists) >= 0)
    np.testing.assert_allclose(dists, brute[ids], rtol=1e-5, atol=1e-5)


def check_knn(ids, dists, brute, k):
    """The k nearest distances, and ids that lie at them: any of the objects
    tied at the k-th distance is a correct answer."""
    want = np.sort(brute)[:k]
    np.testing.assert_allclose(dists, want, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(brute[ids], dists, rtol=1e-5, atol=1e-5)
    assert len(set(ids.tolist())) == len(ids)
    inner = set(np.nonzero(brute < want[-1] - SLACK)[0].tolist())
    assert inner <= set(ids.tolist())


def brute_pairs(X, mu, dist):
    pairs = set()
    for i in range(len(X)):
        d = dist(X[i + 1:], X[i])
        for j in np.nonzero(d <= mu)[0]:
            pairs.add((i, i + 1 + int(j)))
    return pairs


def check_join(pairs, dists, X, ids_of_rows, mu, dist):
    rows = {int(i): r for r, i in enumerate(ids_of_rows)}
    got = {tuple(p) for p in pairs.tolist()}
    assert len(got) == len(pairs), "a pair reported twice"
    assert all(a < b for a, b in got)
    want = set()
    for a, b in brute_pairs(X, mu + SLACK, dist):
        d = dist(X[a:a + 1], X[b])[0]
        pair = tuple(sorted((int(ids_of_rows[a]), int(ids_of_rows[b]))))
        if d <= mu - SLACK:
            want.add(pair)
        elif d <= mu + SLACK:
            got.discard(pair)  # a boundary pair may go either way
    assert want <= got
    for (a, b), d in zip(pairs.tolist(), dists):
        exact = dist(X[rows[a]:rows[a] + 1], X[rows[b]])[0]
        assert exact <= mu + SLACK
        assert abs(d - exact) < 1e-4


# The builds of each kind of design: (name, build options, joins to try).
BUILDS = [
    ("auto-k", dict(for_k=5), []),
    ("auto-mu", dict(for_mu=2.0), [("", 2.0), ("range", 3.0)]),
    ("sequential", dict(sequential=True), []),
]


@pytest.mark.parametrize("kind", ["VECTOR_L2", "VECTOR_L1"])
@pytest.mark.parametrize("name,opts,joins", BUILDS, ids=[b[0] for b in BUILDS])
def test_searches_and_joins_match_brute_force(tmp_path, kind, name, opts,
                                              joins):
    X = clustered(400, 4, seed=7)
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, kind, page_size=512,
                             **opts)
    assert (len(ix), ix.type, ix.dims) == (400, kind, 4)
    dist = metric(kind)
    Q = np.concatenate([X[:5] + 0.05, clustered(5, 4, seed=8)])
    ids, dists = ix.range(Q, radius=2.5)
    assert len(ids) == len(Q)
    for q, i, d in zip(Q, ids, dists):
        check_range(i, d, dist(X, q), 2.5)
    ids, dists = ix.knn(Q, k=7)
    assert ids.shape == (len(Q), 7) and ids.dtype == np.int64
    assert dists.dtype == np.float32
    for q, i, d in zip(Q, ids, dists):
        check_knn(i, d, dist(X, q), 7)
    # One query gives one-dimensional answers.
    i, d = ix.knn(Q[0], k=3)
    assert i.shape == (3,)
    check_knn(i, d, dist(X, Q[0]), 3)
    i, d = ix.range(Q[0], radius=2.5)
    check_range(i, d, dist(X, Q[0]), 2.5)
    for method, mu in joins:
        pairs, pd = ix.join(mu=mu, method=method)
        assert pairs.shape[1] == 2
        check_join(pairs, pd, X, np.arange(len(X)), mu, dist)


def test_float64_data_and_a_given_design(tmp_path):
    X = clustered(300, 3, seed=3).astype(np.float64)
    X32 = X.astype(np.float32)
    dist = metric("VECTOR_L2")
    design = {"refs": X[:3], "rho": 1.0, "eps": 2.0,
              "levels": [[(0, float(np.median(dist(X32, X32[0])))),
                          (1, float(np.median(dist(X32, X32[1]))))],
                         [(2, float(np.median(dist(X32, X32[2]))))]]}
    ix = mhindex.Index.build(str(tmp_path / "g"), X, design=design,
                             page_size=256)
    assert (ix.rho, ix.eps) == (1.0, 2.0)
    for q in X32[::37]:
        i, d = ix.knn(q, k=4)
        check_knn(i, d, dist(X32, q), 4)
    pairs, pd = ix.join(mu=2.0)  # the window join: mu <= 2 rho, eps >= mu
    check_join(pairs, pd, X32, np.arange(len(X)), 2.0, dist)
    np.testing.assert_array_equal(ix.get([5, 0]), X32[[5, 0]])

    # A second index of the same design joins with the first.
    Y = clustered(200, 3, seed=4)
    other = mhindex.Index.build(str(tmp_path / "h"), Y, design=design,
                                page_size=256)
    pairs, pd = ix.join_with(other, mu=1.5)
    got = {tuple(p) for p in pairs.tolist()}
    for a in range(len(X32)):
        d = dist(Y, X32[a])
        for b in np.nonzero(d <= 1.5 - SLACK)[0]:
            assert (a, int(b)) in got
    for (a, b), d in zip(pairs.tolist(), pd):
        assert dist(Y[b:b + 1], X32[a])[0] <= 1.5 + SLACK
        assert abs(dist(Y[b:b + 1], X32[a])[0] - d) < 1e-4


@pytest.mark.parametrize("kind", ["TEXT", "TEXT_LENGTH"])
def test_objects_at_the_radius_behind_a_border_that_rounds(tmp_path, kind):
    # dm - rho = 1.05 - 0.05 rounds below 1 in single precision, so "a" is
    # stored in the exclusion zone; the search must still find it at r = 1.
    design = {"refs": [""], "rho": 0.05, "eps": 0.05, "levels": [[(0, 1.05)]]}
    ix = mhindex.Index.build(str(tmp_path / "ix"), ["", "a"], kind,
                             design=design)
    ids, dists = ix.range("", radius=1)
    assert sorted(ids.tolist()) == [0, 1]
    pairs, pd = ix.join(mu=1, method="range")
    assert [sorted(p) for p in pairs.tolist()] == [[0, 1]]
    assert pd.tolist() == [1.0]


@pytest.mark.parametrize("sequential", [False, True])
def test_ids_stay_through_inserts_deletes_and_reopening(tmp_path, sequential):
    X = clustered(200, 4, seed=11)
    path = str(tmp_path / "ix")
    opts = dict(sequential=True) if sequential else dict(for_mu=1.5)
    ix = mhindex.Index.build(path, X, page_size=256, **opts)
    np.testing.assert_array_equal(ix.ids(), np.arange(200))
    Y = clustered(30, 4, seed=12)
    new = ix.insert(Y)
    np.testing.assert_array_equal(new, np.arange(200, 230))
    gone = [0, 5, 17, 199, 200, 229]
    ix.delete(gone)
    ix.delete([])
    assert len(ix) == 224
    # Ids are never given again: the next insert continues after 229.
    np.testing.assert_array_equal(ix.insert(Y[:2]), [230, 231])
    again = mhindex.Index.open(path)
    rows = {i: r for i, r in enumerate(X)}
    rows.update({200 + i: r for i, r in enumerate(Y)})
    rows.update({230: Y[0], 231: Y[1]})
    for g in gone:
        del rows[g]
    keep = np.array(sorted(rows))
    np.testing.assert_array_equal(again.ids(), keep)
    assert len(again) == len(keep)
    data = np.array([rows[i] for i in keep])
    np.testing.assert_array_equal(again.get(keep), data)
    dist = metric("VECTOR_L2")
    for q in data[::29]:
        i, d = again.knn(q, k=5)
        check_knn(np.searchsorted(keep, i), d, dist(data, q), 5)
        i, d = again.range(q, radius=2.0)
        assert set(i.tolist()) <= set(keep.tolist())
        check_range(np.searchsorted(keep, i), d, dist(data, q), 2.0)
    if not sequential:
        pairs, pd = again.join(mu=1.5)
        check_join(pairs, pd, data, keep, 1.5, dist)
    # An unknown id deletes nothing.
    with pytest.raises(ValueError, match="no object of id 5"):
        again.delete([1, 5])
    assert 1 in again.ids()


def test_deleting_by_id_among_equal_objects(tmp_path):
    base = clustered(50, 4, seed=5)
    X = np.concatenate([base, base[:10], base[:10]])  # ids 50.. equal 0..
    for sequential in (False, True):
        path = str(tmp_path / ("s" if sequential else "m"))
        ix = mhindex.Index.build(path, X, page_size=256,
                                 sequential=sequential,
                                 **({} if sequential else {"for_mu": 1.0}))
        ix.delete([3, 63])  # the first and the third copy of row 3
        assert 53 in ix.ids() and 3 not in ix.ids() and 63 not in ix.ids()
        i, d = ix.range(base[3], radius=0)
        assert i.tolist() == [53] and d.tolist() == [0]
        # By value, the equal object with the largest id goes.
        assert ix.delete_objects(base[4:5]) == 0
        i, _ = ix.range(base[4], radius=0)
        assert sorted(i.tolist()) == [4, 54]
        assert ix.delete_objects(base[3:4]) == 0
        assert ix.delete_objects(base[3:4]) == 1
        assert len(ix) == len(X) - 4



def exact_distance(kind):
    """The index's distance in double, as it computes it: on these small
    whole components it is 0 exactly for the objects it finds equal."""
    if kind == "VECTOR_ANGULAR":
        def angle(X, q):
            X = X.astype(np.float64)
            q = q.astype(np.float64)
            c = (X @ q) / np.sqrt((X * X).sum(-1) * (q @ q))
            return np.arccos(np.clip(c, -1.0, 1.0))
        return angle
    return metric(kind)


def equal_rich(kind, rng, n):
    """Rows of which many are at distance 0 from each other: points of a
    small grid, or vectors along four directions at lengths 1, 2 and 4."""
    if kind == "VECTOR_ANGULAR":
        dirs = np.array([[1, 2], [2, 1], [1, 1], [3, 1]])
        scale = 2 ** rng.integers(0, 3, n)
        return (dirs[rng.integers(0, 4, n)] * scale[:, None]).astype(
            np.float32)
    return rng.integers(0, 3, size=(n, 2)).astype(np.float32)


@pytest.mark.parametrize("limit", ["0", "5", None])
@pytest.mark.parametrize("kind,rho,eps", [("VECTOR_L2", 0.3, 0.6),
                                          ("VECTOR_L1", 0.5, 1.0),
                                          ("VECTOR_ANGULAR", 0.05, 0.3)])
def test_deleting_by_value_takes_the_newest_equal_object(
        tmp_path, monkeypatch, kind, rho, eps, limit):
    """delete_objects removes, of the objects at distance 0 from each row,
    the one with the largest id, and every copy the design keeps of it for
    joins (eps > 0): the same ids remain whether each change writes a new generation (limit
    0), goes to the journal (the default) or folds midway (5), and both the
    scan behind ids() and the exact search show them."""
    if limit is None:
        monkeypatch.delenv("HASHINDEX_JOURNAL_MAX", raising=False)
    else:
        monkeypatch.setenv("HASHINDEX_JOURNAL_MAX", limit)
    rng = np.random.default_rng(9)
    X = equal_rich(kind, rng, 160)
    dist = exact_distance(kind)
    design = {"refs": X[:2], "rho": rho, "eps": eps,
              "levels": [[(0, float(np.median(dist(X, X[0]))))],
                         [(1, float(np.median(dist(X, X[1]))))]]}
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, kind, design=design,
                             page_size=256)
    model = {i: X[i] for i in range(len(X))}
    for _ in range(3):
        D = equal_rich(kind, rng, 40)
        missing = 0
        for q in D:
            equal = [i for i, r in model.items() if dist(r[None], q)[0] == 0]
            if equal:
                del model[max(equal)]
            else:
                missing += 1
        assert ix.delete_objects(D) == missing
        keep = sorted(model)
        assert ix.ids().tolist() == keep
        i, _ = ix.range(X[0], radius=100.0)
        assert sorted(i.tolist()) == keep
        assert len(ix) == len(keep)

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
    if not a and not b:
        return 0.0
    return 1.0 - len(a & b) / len(a | b)


def read_words():
    with open(os.path.join(os.environ["MH_DATA"], "words.txt"),
              encoding="utf-8") as f:
        return [w.rstrip("\n") for w in f][:300]


def read_urls():
    sets = []
    with open(os.path.join(os.environ["MH_DATA"], "urls.txt")) as f:
        for line in f:
            parts = line.split()
            sets.append(set(parts[1:1 + int(parts[0])]))
    return sets


def test_two_indexes_of_different_types_at_once(tmp_path):
    words = read_words()
    X = clustered(300, 5, seed=9)
    w = mhindex.Index.build(str(tmp_path / "w"), words, "TEXT", for_radius=2)
    v = mhindex.Index.build(str(tmp_path / "v"), X, for_k=3, page_size=1024)
    urls = read_urls()
    u = mhindex.Index.build(str(tmp_path / "u"), urls, "URL", page_size=16384)
    dist = metric("VECTOR_L2")
    for n in range(0, 300, 50):
        # Interleaved calls: each must switch the hooks to its own index.
        i, d = w.range(words[n], radius=2)
        brute = np.array([levenshtein(words[n], x) for x in words])
        check_range(i, d, brute, 2)
        i, d = v.knn(X[n], k=3)
        check_knn(i, d, dist(X, X[n]), 3)
        q = urls[n % len(urls)]
        i, d = u.knn(q, k=4)
        check_knn(i, d, np.array([jaccard(q, x) for x in urls]), 4)
    assert w.get([0, 7]) == [words[0], words[7]]
    assert u.get([2]) == [urls[2]]
    # Several text queries at once, as str or bytes.
    ids, _ = w.knn([words[1], words[2].encode()], k=2)
    assert ids.shape == (2, 2) and ids[0, 0] == 1 and ids[1, 0] == 2
    # A list of str is one URL set; a list of sets, several.
    i, d = u.range(sorted(urls[0]), radius=0)
    assert 0 in i.tolist()
    ids, _ = u.range([urls[0], urls[1]], radius=0)
    assert len(ids) == 2


def test_joins_report_no_pair_beyond_mu_under_the_sequence_distance(tmp_path):
    # The sequence distance is no metric: A-N 2 and N-H 1, but A-H 4, so
    # through pivot N a bound puts (A, H) within mu 3. The brute force is a
    # sequential index, which computes every distance.
    objs = ["A", "N", "H"]
    design = {"refs": ["N"], "rho": 2.0, "eps": 3.0, "levels": [[(0, 1.5)]]}
    ix = mhindex.Index.build(str(tmp_path / "ix"), objs, "DNA", design=design)
    scan = mhindex.Index.build(str(tmp_path / "s"), objs, "DNA",
                               sequential=True)
    want = {}
    for a, o in enumerate(objs):
        ids, dists = scan.range(o, radius=3)
        for b, d in zip(ids.tolist(), dists.tolist()):
            if a < b:
                want[(a, b)] = d
    assert want == {(0, 1): 2.0, (1, 2): 1.0}
    for method in ("window", "range"):
        pairs, dists = ix.join(mu=3, method=method)
        got = {tuple(p): d for p, d in zip(pairs.tolist(), dists.tolist())}
        assert got == want, method
    a = mhindex.Index.build(str(tmp_path / "a"), ["A"], "DNA", design=design)
    nh = mhindex.Index.build(str(tmp_path / "nh"), ["N", "H"], "DNA",
                             design=design)
    pairs, dists = a.join_with(nh, mu=3)
    assert pairs.tolist() == [[0, 0]] and dists.tolist() == [2.0]
    pairs, dists = nh.join_with(a, mu=3)
    assert pairs.tolist() == [[0, 0]] and dists.tolist() == [2.0]


def test_a_zero_angle_pair_across_a_border_is_joined(tmp_path):
    # w is twice v but for a unit in its last component: the angle between
    # them computes to 0, their angles to the pivot differ by one unit in
    # the last place, and dm is the smaller, at mu = rho = eps = 0.
    X = np.array([[0.123, 0.248, 0.961], [0.246, 0.496, 1.92200017]],
                 dtype=np.float32)
    p = np.array([[0.605, 0.756, 0.681]], dtype=np.float32)
    scan = mhindex.Index.build(str(tmp_path / "s"), X, "VECTOR_ANGULAR",
                               sequential=True)
    ids, to_p = scan.range(p[0], radius=4)
    to_p = to_p[np.argsort(ids)]
    assert to_p[1] == np.nextafter(to_p[0], np.float32(4))
    ids, dists = scan.range(X[0], radius=0)  # the brute force: a scan
    assert sorted(ids.tolist()) == [0, 1] and dists.tolist() == [0.0, 0.0]
    design = {"refs": p, "rho": 0.0, "eps": 0.0,
              "levels": [[(0, float(to_p[0]))]]}
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, "VECTOR_ANGULAR",
                             design=design)
    for method in ("window", "range"):
        pairs, dists = ix.join(mu=0, method=method)
        assert pairs.tolist() == [[0, 1]] and dists.tolist() == [0.0], method
    v = mhindex.Index.build(str(tmp_path / "v"), X[:1], "VECTOR_ANGULAR",
                            design=design)
    w = mhindex.Index.build(str(tmp_path / "w"), X[1:], "VECTOR_ANGULAR",
                            design=design)
    pairs, dists = v.join_with(w, mu=0)
    assert pairs.tolist() == [[0, 0]] and dists.tolist() == [0.0]


def test_an_index_of_the_program_opens_here(tmp_path):
    X = clustered(250, 6, seed=21)
    data = tmp_path / "data.txt"
    np.savetxt(data, X, fmt="%.9g")
    name = str(tmp_path / "cli")
    subprocess.run([os.environ["HASHINDEX_BIN"], "build", name, "--type",
                    "VECTOR_L2", "--dims", "6", "--data", str(data), "--auto",
                    "--for-k", "5"], check=True, capture_output=True)
    ix = mhindex.Index.open(name)
    assert (len(ix), ix.dims) == (250, 6)
    dist = metric("VECTOR_L2")
    for q in X[::25]:
        i, d = ix.knn(q, k=5)
        check_knn(i, d, dist(X, q), 5)
    # Inserted here, the program's --ids sees the same ids.
    new = ix.insert(X[:1] + 100)
    q = tmp_path / "q.txt"
    np.savetxt(q, X[:1] + 100, fmt="%.9g")
    out = subprocess.run([os.environ["HASHINDEX_BIN"], "knn", name, "-k", "1",
                          "--ids", str(q)], check=True, capture_output=True,
                         text=True).stdout
    assert out.split("\t")[2] == str(new[0])


def hashindex(*args):
    return subprocess.run([os.environ["HASHINDEX_BIN"], *map(str, args)],
                          capture_output=True, text=True)


def check_holds(ix, rows):
    """The index holds exactly `rows` (id: vector), by its ids, its count,
    its objects and a batch of queries against brute force."""
    keep = np.array(sorted(rows))
    data = np.array([rows[i] for i in keep])
    np.testing.assert_array_equal(ix.ids(), keep)
    assert len(ix) == len(keep)
    np.testing.assert_array_equal(ix.get(keep), data)
    dist = metric("VECTOR_L2")
    queries = data[::17]
    ids, dists = ix.knn(queries, k=4)
    for q, i, d in zip(queries, ids, dists):
        check_knn(np.searchsorted(keep, i), d, dist(data, q), 4)
    ids, dists = ix.range(queries, radius=2.0)
    for q, i, d in zip(queries, ids, dists):
        assert set(i.tolist()) <= set(keep.tolist())
        check_range(np.searchsorted(keep, i), d, dist(data, q), 2.0)


def program_insert(tmp_path, path, rows):
    Y = clustered(2, 4, seed=31) + 60
    np.savetxt(tmp_path / "y.txt", Y, fmt="%.9g")
    assert hashindex("insert", path, tmp_path / "y.txt").returncode == 0
    rows.update({100: Y[0], 101: Y[1]})
    return Y


def then_query_and_delete_its_ids(ix, rows, Y):
    ids, dists = ix.knn(Y, k=1)
    np.testing.assert_array_equal(ids[:, 0], [100, 101])
    ix.delete([100])
    del rows[100]


def program_delete(tmp_path, path, rows):
    np.savetxt(tmp_path / "z.txt", rows[7][None, :], fmt="%.9g")
    assert hashindex("delete", path, tmp_path / "z.txt").returncode == 0
    del rows[7]


def then_delete_that_id(ix, rows, _):
    with pytest.raises(ValueError, match="holds no object of id 7"):
        ix.delete([6, 7])
    assert 6 in ix.ids()  # nothing was deleted
    ix.delete([6])
    del rows[6]


def program_build_force(tmp_path, path, rows):
    Z = clustered(60, 4, seed=32) * 2
    np.savetxt(tmp_path / "z.txt", Z, fmt="%.9g")
    r = hashindex("build", path, "--force", "--type", "VECTOR_L2", "--dims", 4,
                  "--sequential", "--data", tmp_path / "z.txt")
    assert r.returncode == 0, r.stderr
    rows.clear()
    rows.update(enumerate(Z))


def then_nothing_more(ix, rows, _):
    assert ix.sequential


# Another writer (the program) changes the index an Index has open, then
# removes it: the next call answers the index as committed, through the
# journal and through full generations (HASHINDEX_JOURNAL_MAX=0), and after
# the removal every call says so.
@pytest.mark.parametrize("journal_max", [None, "0"])
@pytest.mark.parametrize("change, then", [
    (program_insert, then_query_and_delete_its_ids),
    (program_delete, then_delete_that_id),
    (program_build_force, then_nothing_more),
    (None, None),
], ids=["insert", "delete", "build-force", "remove"])
def test_an_open_index_sees_the_programs_commits(tmp_path, monkeypatch,
                                                 journal_max, change, then):
    if journal_max is not None:
        monkeypatch.setenv("HASHINDEX_JOURNAL_MAX", journal_max)
    X = clustered(100, 4, seed=30)
    path = str(tmp_path / "ix")
    ix = mhindex.Index.build(path, X, for_k=4, page_size=512)
    rows = dict(enumerate(X))
    check_holds(ix, rows)  # counted and queried before the change
    if change is not None:
        made = change(tmp_path, path, rows)
        then(ix, rows, made)
        check_holds(ix, rows)
    assert hashindex("check", path).stdout == "ok\n"
    # Removed by the program: every call says so, naming the index.
    assert hashindex("remove", path).returncode == 0
    for call in [lambda: ix.knn(X[0], k=1), lambda: ix.range(X[:2], 1.0),
                 lambda: len(ix), ix.ids, lambda: ix.get([0]),
                 lambda: ix.insert(X[:1]), lambda: ix.delete([0]),
                 lambda: ix.join(mu=1.0), lambda: ix.dims]:
        with pytest.raises(FileNotFoundError, match="ix: the index was removed"):
            call()
    assert not os.path.exists(path + ".conf")
    # Built again under that name, it is the index answered.
    ix2 = mhindex.Index.build(path, X[:50], for_k=4)
    check_holds(ix, dict(enumerate(X[:50])))
    check_holds(ix2, dict(enumerate(X[:50])))


def test_two_indexes_of_one_path_see_each_others_changes(tmp_path):
    X = clustered(80, 4, seed=33)
    path = str(tmp_path / "ix")
    a = mhindex.Index.build(path, X, for_k=4, page_size=512)
    b = mhindex.Index.open(path)
    rows = dict(enumerate(X))
    Y = clustered(10, 4, seed=34) + 80
    for i, y in enumerate(Y):
        writer, reader = (a, b) if i % 2 == 0 else (b, a)
        new = writer.insert(y[None, :])
        rows[int(new[0])] = y
        ids, _ = reader.knn(y, k=1)
        assert ids[0] == new[0]
        reader.delete([i])
        del rows[i]
        with pytest.raises(ValueError, match=f"holds no object of id {i}$"):
            writer.delete([i])
        assert len(writer) == len(rows)
    check_holds(a, rows)
    check_holds(b, rows)


def test_bad_input_raises(tmp_path):
    X = clustered(100, 4, seed=2)
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, for_k=2)
    w = mhindex.Index.build(str(tmp_path / "w"), ["AB", "CD", "ABC"], "DNA",
                            sequential=True)
    a = mhindex.Index.build(str(tmp_path / "a"), X, "VECTOR_ANGULAR",
                            sequential=True)
    nan = X[0].copy()
    nan[2] = np.nan
    cases = [
        (ValueError, "components", lambda: ix.knn(X[0, :3], k=1)),
        (ValueError, "components", lambda: ix.range(X[:2, :3], radius=1)),
        (ValueError, "component 2", lambda: ix.knn(nan, k=1)),
        (ValueError, "component 2", lambda: ix.insert(nan[None, :])),
        (ValueError, "component", lambda: ix.insert(np.full((1, 4), 1e30))),
        (ValueError, "dimensions", lambda: ix.knn(X[None, :2], k=1)),
        (ValueError, "k of 1 or more", lambda: ix.knn(X[0], k=0)),
        (ValueError, "radius", lambda: ix.range(X[0], radius=-1)),
        (ValueError, "window join", lambda: ix.join(mu=100, method="window")),
        (ValueError, "no object of id", lambda: ix.get([100])),
        (ValueError, "letters", lambda: w.insert(["ABJ"])),
        # The angle to a zero vector is undefined, as the program's readers
        # say too.
        (ValueError, "nonzero", lambda: a.insert(np.zeros((1, 4)))),
        (ValueError, "nonzero", lambda: a.knn(np.zeros(4), k=1)),
        (ValueError, "zero bytes", lambda: w.knn("A\0B", k=1)),
        (ValueError, "unknown data type",
         lambda: mhindex.Index.build(str(tmp_path / "t"), X, "COSINE")),
        (ValueError, "for_k", lambda: mhindex.Index.build(
            str(tmp_path / "t"), X, for_k=2, for_mu=1)),
        (ValueError, "dm of 0 or more", lambda: mhindex.Index.build(
            str(tmp_path / "t"), X, design={"refs": X[:1], "rho": 0.5,
                                            "levels": [[(0, -1.5)]]})),
        (OSError, "no index of that name",
         lambda: mhindex.Index.open(str(tmp_path / "missing"))),
        (OSError, "exists already",
         lambda: mhindex.Index.build(str(tmp_path / "ix"), X)),
    ]
    for error, message, call in cases:
        with pytest.raises(error, match=message):
            call()
    assert len(ix) == 100 and len(w) == 3 and len(a) == 100
    assert not os.path.exists(str(tmp_path / "t.conf"))


def test_a_bad_letter_in_a_build_is_bad_input(tmp_path):
    """A letter outside the DNA alphabet in the data or the design of a
    build is a ValueError naming it, by every structure and design, as it
    is for insert and knn; nothing is left behind, and the interpreter
    goes on (it used to end at once with status 255)."""
    script = ("import mhindex, sys\n"
              "try:\n"
              "    mhindex.Index.build(sys.argv[1], ['ACGT', 'ACG1'] * 20, "
              "type='DNA')\n"
              "except ValueError as e:\n"
              "    print('refused:', e)\n")
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "s")],
                         capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "refused:" in run.stdout and "'1'" in run.stdout
    good = ["ACGT", "ARND", "GHIL", "KMFP"] * 10
    cases = [
        ("object 20", good[:20] + ["ACGJ"] + good[20:], {}),
        ("object 0", ["aCGT"] + good, {"sequential": True}),
        ("object 5", good[:5] + ["AC GT"] + good[5:], {"for_k": 2}),
        ("object 2, found '\\\\xC3'", good[:2] + ["\u00c9"] + good[2:],
         {"for_mu": 2}),
        ("reference object 0 of the design", good,
         {"design": {"refs": ["AC1"], "rho": 1, "levels": [[(0, 4)]]}}),
    ]
    for where, data, opts in cases:
        with pytest.raises(ValueError, match="letters .* in " + where):
            mhindex.Index.build(str(tmp_path / "ix"), data, "DNA", **opts)
        assert not any(n.startswith("ix") for n in os.listdir(str(tmp_path)))
    ix = mhindex.Index.build(str(tmp_path / "ix"), good, "DNA",
                             sequential=True)
    assert len(ix) == 40
    with pytest.raises(ValueError, match="letters .* in object 0"):
        ix.insert(["ACG1"])
    with pytest.raises(ValueError, match="letters .* in the query"):
        ix.knn("ACG1", k=1)


def test_ids_designs_and_settings_of_the_wrong_kind_are_refused(
        tmp_path, monkeypatch):
    """A non-integer id is a TypeError (never cast: 1.5 is not the id 1); a
    design with a part missing or of the wrong form, and a journal limit
    that is not a whole number, are ValueErrors naming that part; none of
    them changes the index."""
    X = clustered(60, 4, seed=4)
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, for_k=2)
    id_cases = [np.array([1.5]), [1.5], np.array([1.0]), np.array([True]),
                ["1"], np.array([1 + 0j])]
    for ids in id_cases:
        for call in (ix.delete, ix.get):
            with pytest.raises(TypeError, match="integer ids"):
                call(ids)
    good = {"refs": X[:1], "rho": 0.5, "levels": [[(0, 1.5)]]}

    def without(key):
        return {k: v for k, v in good.items() if k != key}

    design_cases = [
        ("no 'levels'", without("levels")),
        ("no 'refs'", without("refs")),
        ("no 'rho'", without("rho")),
        ("as a dict", [good]),
        ("'levels' as a list", dict(good, levels=5)),
        ("level 0 of the design", dict(good, levels=[5])),
        ("ball 0 of level 0 as a pair", dict(good, levels=[[0, 1.5]])),
        ("ball 1 of level 0 as a pair",
         dict(good, levels=[[(0, 1.5), (0,)]])),
        ("ref of ball 0 of level 0", dict(good, levels=[[("0", 1.5)]])),
        ("dm of ball 0 of level 0", dict(good, levels=[[(0, "wide")]])),
        ("'rho' as a number", dict(good, rho="a")),
        ("'eps' as a number", dict(good, eps=None)),
        ("'refs': expected a 2-d array", dict(good, refs=X[0])),
    ]
    for message, design in design_cases:
        with pytest.raises(ValueError, match=message):
            mhindex.Index.build(str(tmp_path / "t"), X, design=design)
    assert not os.path.exists(str(tmp_path / "t.conf"))
    for junk in ["abc", "-1", "1e99", "+5"]:
        monkeypatch.setenv("HASHINDEX_JOURNAL_MAX", junk)
        with pytest.raises(ValueError, match="HASHINDEX_JOURNAL_MAX"):
            ix.insert(X[:2])
        with pytest.raises(ValueError, match="HASHINDEX_JOURNAL_MAX"):
            ix.delete([3])
    monkeypatch.delenv("HASHINDEX_JOURNAL_MAX")
    np.testing.assert_array_equal(ix.ids(), np.arange(60))
    ix.delete(np.array([1, 2], dtype=np.uint8))
    ix.delete(np.array([], dtype=np.float64))
    np.testing.assert_array_equal(ix.ids(), np.delete(np.arange(60), [1, 2]))
    np.testing.assert_array_equal(ix.get(np.array([5])), X[5:6])


@pytest.mark.parametrize("limit", [None, "0"])
@pytest.mark.parametrize("opts", [{"sequential": True}, {"for_k": 2},
                                  {"for_mu": 3}])
def test_an_object_larger_than_a_page_is_bad_input(tmp_path, monkeypatch,
                                                   capfd, limit, opts):
    """A page of 512 bytes holds a stored object of 480 bytes: a text of
    471 characters (its closing zero byte and the id make 480). One more
    is refused as bad input with the largest size, by the journal and by a
    new generation alike, with nothing on stderr and the index as it was;
    the largest one is stored and found."""
    if limit is None:
        monkeypatch.delenv("HASHINDEX_JOURNAL_MAX", raising=False)
    else:
        monkeypatch.setenv("HASHINDEX_JOURNAL_MAX", limit)
    words = ["w%d" % i for i in range(150)]
    ix = mhindex.Index.build(str(tmp_path / "ix"), words, "TEXT",
                             page_size=512, **opts)
    capfd.readouterr()
    for n in [472, 600]:
        with pytest.raises(ValueError, match=(
                "object 1 is too large for a page: %d bytes, and a page of "
                "512 bytes holds at most 472" % (n + 1))):
            ix.insert(["a", "x" * n])
        assert capfd.readouterr().err == ""
        assert len(ix) == 150
    np.testing.assert_array_equal(ix.ids(), np.arange(150))
    big = ["x" * 471, "y" * 471, "x" * 470 + "y"]
    np.testing.assert_array_equal(ix.insert(big), [150, 151, 152])
    assert capfd.readouterr().err == ""
    assert ix.get([150, 151, 152]) == big
    stored = words + big
    q = "x" * 471
    brute = np.array([levenshtein(w, q) for w in words] + [0, 471, 1],
                     dtype=np.float64)
    assert [levenshtein(b, q) for b in big] == [0, 471, 1]
    for radius in [1, 469]:
        ids, dists = ix.range(q, radius=radius)
        check_range(ids, dists, brute, radius)
    assert len(stored) == len(ix)
    with pytest.raises(ValueError, match="holds at most 472"):
        mhindex.Index.build(str(tmp_path / "b"), words + ["z" * 472], "TEXT",
                            page_size=512, **opts)
    assert capfd.readouterr().err == ""
    assert not os.path.exists(str(tmp_path / "b.conf"))


def test_hand_edited_settings_are_refused(tmp_path):
    """Settings edited by hand are refused, naming the setting, by an open
    and by a change through an index opened before; the change writes no
    file. Put back, the index holds every object, each id given once."""
    X = clustered(100, 4, seed=3)
    path = str(tmp_path / "ix")
    ix = mhindex.Index.build(path, X, sequential=True)
    np.testing.assert_array_equal(ix.insert(X[:3]), [100, 101, 102])
    with open(path + ".conf") as f:
        conf = f.read()
    assert "\njournal=" in conf and "\nnext_id=103\n" in conf

    def folder():
        return {n: open(os.path.join(str(tmp_path), n), "rb").read()
                for n in sorted(os.listdir(str(tmp_path)))}

    edits = [("Journal", conf.replace("\njournal=", "\nJournal=")),
             ("next_id=5", conf.replace("next_id=103", "next_id=5")),
             ("next_id=102", conf.replace("next_id=103", "next_id=102"))]
    for named, text in edits:
        with open(path + ".conf", "w") as f:
            f.write(text)
        before = folder()
        with pytest.raises(OSError, match=named):
            mhindex.Index.open(path)
        with pytest.raises(OSError, match=named):
            ix.insert(X[3:4])
        assert folder() == before
    with open(path + ".conf", "w") as f:
        f.write(conf)
    again = mhindex.Index.open(path)
    np.testing.assert_array_equal(again.ids(), np.arange(103))
    np.testing.assert_array_equal(again.get(np.arange(103)),
                                  np.concatenate([X, X[:3]]))
    np.testing.assert_array_equal(again.insert(X[3:4]), [103])


def write_vecs(path, X, dtype):
    """The fvecs/ivecs/bvecs layout: per row an int32 count, then the row."""
    with open(path, "wb") as f:
        for row in X:
            f.write(np.int32(len(row)).tobytes())
            f.write(row.astype(dtype).tobytes())


@pytest.mark.parametrize("fmt, dtype", [("fvecs", "<f4"), ("ivecs", "<i4"),
                                        ("bvecs", "u1"), ("npy", "<f8")])
def test_read_gives_the_files_vectors(tmp_path, fmt, dtype):
    X = np.random.default_rng(4).integers(0, 200, size=(300, 7)).astype(dtype)
    path = str(tmp_path / ("x." + fmt))
    if fmt == "npy":
        np.save(path, X)
    else:
        write_vecs(path, X, dtype)
    got = mhindex.read(path, format=fmt)  # the length from the file
    assert got.dtype == np.float32 and got.shape == X.shape
    assert np.array_equal(got, X.astype(np.float32))
    # What read() gives is what an index built from it holds.
    ix = mhindex.Index.build(str(tmp_path / "ix"), got, for_k=5)
    ids, dists = ix.knn(got[11], k=5)
    want = np.sort(metric("VECTOR_L2")(got, got[11]))[:5]
    assert np.allclose(dists, want, atol=1e-4)
    # A file cut short inside a vector is refused, whatever the format.
    with open(path, "rb") as f:
        whole = f.read()
    with open(path, "wb") as f:
        f.write(whole[:-3])
    with pytest.raises(OSError, match="x." + fmt):
        mhindex.read(path, format=fmt)


def test_read_texts_and_refusals(tmp_path):
    path = tmp_path / "words.txt"
    path.write_text("kitten\nsitting\n\u00e9t\u00e9\n")
    assert mhindex.read(str(path), format="text", type="TEXT") == [
        "kitten", "sitting", "\u00e9t\u00e9"]
    with pytest.raises(ValueError, match="dims"):
        mhindex.read(str(path))  # vectors in text need their length
    with pytest.raises(ValueError):
        mhindex.read(str(path), format="csv", type="TEXT")
    with pytest.raises(OSError):
        mhindex.read(str(tmp_path / "missing.fvecs"), format="fvecs")
