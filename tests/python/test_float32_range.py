"""Vectors and queries are stored and scored in float32: inputs that are finite
but whose values or norm overflow float32 are refused at every entry point
with the non-finite message, and finite norms that a float32 sum of squares
would overflow are stored and scored correctly."""
import numpy as np
import pytest

from lumora import Database

D = 8


def padded(*head):
    return np.array(list(head) + [0.0] * (D - len(head)), dtype=np.float64)


# Finite as given; what float32 makes of them is not.
OVERFLOWING = {
    "norm-overflows": padded(3e38, 3e38),           # each value fits float32, the norm does not
    "many-large-values": np.full(D, 2e38),
    "value-overflows-on-cast": padded(1e300),       # finite in float64, Inf in float32
    "negative-value-overflows": padded(0.5, -1e39),
}
# Norms that fit float32 although the float32 sum of their squares overflows.
LARGE_BUT_STORABLE = {
    "one-huge-value": padded(3e38, 1e30),
    "two-values-squares-overflow": padded(2e19, 2e19),
}


@pytest.fixture
def db(db_path):
    handle = Database.open(db_path, dimension=D, bits=8, metric="cosine")
    handle.insert("keep", padded(0.0, 1.0))
    yield handle
    handle.close()


def refused(label):
    # Batches have their own whole-matrix wording.
    verb = "contain" if label == "vectors" else "contains"
    return pytest.raises(ValueError, match=r"^%s %s non-finite values \(NaN or Inf\)$" % (label, verb))


@pytest.mark.parametrize("vector", OVERFLOWING.values(), ids=OVERFLOWING.keys())
@pytest.mark.parametrize("call,label", [
    (lambda db, v: db.insert("new", v), "vector"),
    (lambda db, v: db.insert("new", [float(x) for x in v]), "vector"),
    (lambda db, v: db.upsert("new", v), "vector"),
    (lambda db, v: db.upsert("keep", v), "vector"),
    (lambda db, v: db.update("keep", v), "vector"),
    (lambda db, v: db.insert_batch(["a", "new"], np.stack([padded(1.0), v])), "vectors"),
    (lambda db, v: db.insert_batch(["keep"], v[None, :], mode="upsert"), "vectors"),
    (lambda db, v: db.insert_batch(["keep"], v[None, :], mode="update"), "vectors"),
    (lambda db, v: db.search(v, 1), "query vector"),
    (lambda db, v: db.query(np.stack([padded(1.0), padded(0.0, 1.0), v]), 1), "query_embeddings row 2"),
], ids=["insert", "insert-list", "upsert-new", "upsert-existing", "update", "insert_batch",
        "batch-upsert", "batch-update", "search", "query"])
def test_overflowing_inputs_are_refused_everywhere(db, call, label, vector):
    with refused(label):
        call(db, vector)
    # Nothing was stored or replaced.
    assert len(db) == 1 and "new" not in db and "a" not in db
    assert db.search(padded(0.0, 1.0), 1)[0]["score"] == pytest.approx(1.0, abs=0.05)


@pytest.mark.parametrize("vector", LARGE_BUT_STORABLE.values(), ids=LARGE_BUT_STORABLE.keys())
@pytest.mark.parametrize("metric,normalize", [("cosine", False), ("ip", False), ("ip", True), ("l2", False)])
@pytest.mark.parametrize("batch", [False, True], ids=["single", "batch"])
def test_large_finite_norms_are_stored_faithfully(db_path, vector, metric, normalize, batch):
    db = Database.open(db_path, dimension=D, bits=8, metric=metric, normalize=normalize)
    if batch:
        db.insert_batch(["big"], vector[None, :].astype(np.float32))
    else:
        db.insert("big", vector)
    norm = np.linalg.norm(vector)
    unit = vector / norm
    hit = db.search(unit, 1)[0]
    assert hit["id"] == "big"
    if metric == "cosine" or normalize:
        want = 1.0
    elif metric == "ip":
        want = norm
    else:
        want = norm - 1.0  # distance from the unit vector along the same direction
    assert np.isfinite(hit["score"])
    assert hit["score"] == pytest.approx(want, rel=0.05)
    db.close()


@pytest.mark.parametrize("metric", ["cosine", "ip", "l2"])
def test_large_finite_queries_score_finitely(db_path, metric):
    db = Database.open(db_path, dimension=D, metric=metric)
    db.insert("x", padded(1.0, 1.0))
    for query in LARGE_BUT_STORABLE.values():
        assert np.isfinite(db.search(query, 1)[0]["score"])
    db.close()
