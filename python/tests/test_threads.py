"""Threads and the mhindex module: the calls let the GIL go, so Python
threads query one Index at once; knn, range and join on threads= threads of
the library's own answer as on one; every answer checked against brute
force over NumPy."""

import threading

import numpy as np

import mhindex

SLACK = 1e-4


def grid(n, seed):
    # Whole components: squared distances are whole numbers, and radii
    # between them are far from every distance.
    rng = np.random.default_rng(seed)
    return rng.integers(0, 6, size=(n, 6)).astype(np.float32)


def l2(X, q):
    return np.sqrt(((X.astype(np.float64) - q) ** 2).sum(-1))


def brute_range(X, q, r):
    d = l2(X, q)
    return set(np.nonzero(d <= r)[0].tolist())


def brute_pairs(X, mu):
    out = set()
    for i in range(len(X)):
        d = l2(X[i + 1:], X[i])
        for j in np.nonzero(d <= mu)[0]:
            out.add((i, i + 1 + int(j)))
    return out


def same_lists(a, b):
    return len(a) == len(b) and all(
        np.array_equal(x, y) for x, y in zip(a, b))


def test_threads_batches_equal_one_thread_and_brute_force(tmp_path):
    X, Q = grid(500, 1), grid(40, 2)
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, "VECTOR_L2",
                             for_k=5, page_size=512)
    r, mu, k = np.sqrt(5.5), np.sqrt(2.5), 5
    ids1, d1 = ix.knn(Q, k, threads=1)
    rid1, rd1 = ix.range(Q, r, threads=1)
    p1, pd1 = ix.join(mu, "range", threads=1)
    for i, q in enumerate(Q):
        want = np.sort(l2(X, q))[:k]
        np.testing.assert_allclose(d1[i], want, atol=SLACK)
        assert set(rid1[i].tolist()) == brute_range(X, q, r)
    assert set(map(tuple, p1.tolist())) == brute_pairs(X, mu)
    for t in (0, 3, 8):
        ids, d = ix.knn(Q, k, threads=t)
        assert np.array_equal(ids, ids1) and np.array_equal(d, d1)
        rid, rd = ix.range(Q, r, threads=t)
        assert same_lists(rid, rid1) and same_lists(rd, rd1)
        p, pd = ix.join(mu, "range", threads=t)
        assert np.array_equal(p, p1) and np.array_equal(pd, pd1)
    # The default is every usable core, with the same answers.
    ids, d = ix.knn(Q, k)
    assert np.array_equal(ids, ids1)


def test_two_python_threads_on_one_index(tmp_path):
    X, Q = grid(500, 3), grid(30, 4)
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, "VECTOR_L2",
                             for_k=5, page_size=512)
    r = np.sqrt(5.5)
    want_knn = ix.knn(Q, 5, threads=1)
    want_range = ix.range(Q, r, threads=1)
    for i, q in enumerate(Q):
        assert set(want_range[0][i].tolist()) == brute_range(X, q, r)
    failures, wrong = [], []
    # Both threads begin together, so that their calls overlap.
    start = threading.Barrier(2)

    def reader(which):
        try:
            start.wait()
            for _ in range(15):
                if which == 0:
                    ids, d = ix.knn(Q, 5, threads=2)
                    if not (np.array_equal(ids, want_knn[0]) and
                            np.array_equal(d, want_knn[1])):
                        wrong.append("knn")
                else:
                    ids, d = ix.range(Q, r, threads=1)
                    if not same_lists(ids, want_range[0]):
                        wrong.append("range")
                if len(ix) != len(X):
                    wrong.append("len")
        except Exception as e:  # a failure of the call, not an answer
            failures.append(repr(e))

    ts = [threading.Thread(target=reader, args=(w,)) for w in (0, 1)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert failures == []
    assert wrong == []


def test_a_writer_and_a_reader_thread(tmp_path):
    X = grid(400, 5)
    ix = mhindex.Index.build(str(tmp_path / "ix"), X, "VECTOR_L2",
                             for_k=5, page_size=512)
    q = X[7]
    before = set(ix.range(q, 0.5)[0].tolist())
    assert before == brute_range(X, q, 0.5)
    done = threading.Event()
    seen, failures = [], []

    def reader():
        try:
            after = 0
            while after < 3:
                seen.append(frozenset(ix.range(q, 0.5)[0].tolist()))
                if done.is_set():
                    after += 1
        except Exception as e:
            failures.append(repr(e))

    t = threading.Thread(target=reader)
    t.start()
    new = ix.insert(np.stack([q, q]))
    done.set()
    t.join()
    after = before | set(new.tolist())
    assert failures == []
    assert set(seen) <= {frozenset(before), frozenset(after)}
    assert seen[-1] == frozenset(after)
