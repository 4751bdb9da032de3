import os

import numpy as np
import pytest

from lumora import Database

D = 8
CLOSED = ("database is closed: every file handle and memory map has been released; "
          "re-open it with Database.open()")


@pytest.fixture
def db(db_path):
    handle = Database.open(db_path, dimension=D)
    yield handle
    handle.close()


def vec(seed, d=D):
    return np.random.default_rng(seed).standard_normal(d).astype(np.float32)


def test_insert_upsert_update_modes(db):
    db.insert("a", vec(1), {"k": 1}, "doc")
    assert len(db) == 1 and "a" in db and "b" not in db
    with pytest.raises(RuntimeError, match="^ID 'a' already exists$"):
        db.insert("a", vec(2))
    db.upsert("a", vec(3))
    db.upsert("b", vec(4))
    db.update("b", vec(5))
    assert len(db) == 2
    with pytest.raises(RuntimeError, match="^ID 'c' does not exist$"):
        db.update("c", vec(6))
    assert db.delete("b") is True
    assert db.delete("b") is False
    with pytest.raises(RuntimeError, match="^ID 'b' does not exist$"):
        db.update("b", vec(7))
    # A deleted ID can be inserted again.
    db.insert("b", vec(8))
    assert len(db) == 2 and "b" in db


@pytest.mark.parametrize("method", ["insert", "upsert", "update"])
def test_single_write_checks(db, method):
    db.insert("x", vec(0))
    with pytest.raises(ValueError, match=f"^vector dimension mismatch: expected {D}, got {D + 1}$"):
        getattr(db, method)("x", vec(1, D + 1))
    with pytest.raises(TypeError, match="^argument 'metadata': "):
        getattr(db, method)("x", vec(3), metadata=[("a", 1)])
    with pytest.raises(TypeError, match="^argument 'document': "):
        getattr(db, method)("x", vec(3), document=5)
    with pytest.raises(TypeError, match="^argument 'id': "):
        getattr(db, method)(7, vec(3))
    assert len(db) == 1


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("rerank", [False, True])
@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
def test_only_insert_tests_finiteness(db_path, metric, rerank, value):
    # insert refuses NaN and Inf; upsert and update store what they are given
    # (values too large for float32 are another matter: test_float32_range).
    db = Database.open(db_path, dimension=D, metric=metric, rerank=rerank)
    db.insert("x", vec(0))
    bad = vec(2)
    bad[3] = value
    for form in (bad, list(map(float, bad))):
        with pytest.raises(ValueError, match=r"^vector contains non-finite values \(NaN or Inf\)$"):
            db.insert("y", form)
    assert "y" not in db
    db.upsert("y", bad)
    db.update("x", list(map(float, bad)))
    db.upsert("z", vec(3))
    assert len(db) == 3
    # Whatever such vectors score, searching, flushing and reopening work.
    assert len(db.search(vec(3), 3)) == 3
    db.close()
    db = Database.open(db_path)
    assert sorted(db.list_ids()) == ["x", "y", "z"]
    assert len(db.query(np.stack([vec(3), vec(4)]), 3)[0]) == 3
    db.close()


@pytest.mark.parametrize("value", [
    (1.0,) * D,
    np.arange(D, dtype=np.int64),
    np.zeros((1, D), dtype=np.float32),
    np.float32(1.0),
    None,
])
def test_unsupported_vector_objects(db, value):
    with pytest.raises(TypeError) as err:
        db.insert("x", value)
    assert str(err.value) == ("vector must be a numpy ndarray (float32 or float64) or a Python "
                              "list of numbers")


def test_list_with_a_string_is_refused(db):
    with pytest.raises(TypeError, match="^vector list elements must be numeric \\(int or float\\)$"):
        db.insert("x", [1.0] * (D - 1) + ["a"])


def test_accepted_vector_forms(db):
    base = np.arange(2 * D, dtype=np.float64)
    db.insert("f64", base[:D].copy())
    db.insert("f32", base[:D].astype(np.float32))
    db.insert("strided", base[::2])
    db.insert("ints", list(range(D)))
    db.insert("mixed", [True, 1, 2.5, np.float64(3)] + [0] * (D - 4))
    assert len(db) == 5


def test_bad_metadata_key_stores_nothing(db):
    with pytest.raises(TypeError):
        db.insert("x", vec(0), {"ok": {"nested": {1: "bad key"}}})
    assert len(db) == 0 and "x" not in db


def test_normalize_refuses_zero_vector_only_for_single_writes(db_path):
    db = Database.open(db_path, dimension=D, normalize=True)
    with pytest.raises(RuntimeError, match="^Cannot normalize a zero vector: L2 norm is zero$"):
        db.insert("z", np.zeros(D))
    assert len(db) == 0
    db.insert_batch(["z"], np.zeros((1, D)))
    assert "z" in db
    db.close()


def test_id_length_limit(db):
    with pytest.raises(RuntimeError, match=r"^id is too long \(65536 bytes, max 65535\)$"):
        db.insert("x" * 65536, vec(0))
    db.insert("y" * 65535, vec(0))
    assert len(db) == 1


def test_insert_batch_checks(db):
    rows = np.stack([vec(i) for i in range(3)])
    with pytest.raises(ValueError, match="^Invalid mode$"):
        db.insert_batch(["a", "b", "c"], rows, mode="replace")
    with pytest.raises(TypeError, match="^argument 'vectors': "):
        db.insert_batch(["a", "b", "c"], rows.tolist())
    with pytest.raises(TypeError, match="^argument 'vectors': "):
        db.insert_batch(["a", "b", "c"], rows.astype(np.int32))
    with pytest.raises(TypeError, match="^argument 'ids': "):
        db.insert_batch("abc", rows)
    with pytest.raises(ValueError, match=r"^ids length \(2\) does not match number of vectors \(3\)$"):
        db.insert_batch(["a", "b"], rows)
    with pytest.raises(ValueError, match="^vector dimension mismatch: expected 8, got 0$"):
        db.insert_batch(["a", "b", "c"], np.zeros((3, 0)))
    bad = rows.copy()
    bad[2, 5] = np.inf
    with pytest.raises(ValueError, match=r"^vectors contain non-finite values \(NaN or Inf\)$"):
        db.insert_batch(["a", "b", "c"], bad)
    with pytest.raises(ValueError, match="^metadatas length 2 does not match ids/vectors length 3$"):
        db.insert_batch(["a", "b", "c"], rows, metadatas=[{}, {}])
    with pytest.raises(ValueError, match="^documents length 4 does not match ids/vectors length 3$"):
        db.insert_batch(["a", "b", "c"], rows, documents=["x"] * 4)
    with pytest.raises(TypeError):
        db.insert_batch(["a", "b", "c"], rows, documents=["x", 1, None])
    assert len(db) == 0
    # Non-list metadatas/documents are ignored; an empty batch does nothing.
    assert db.insert_batch(["a", "b", "c"], rows, metadatas=({}, {}, {}), documents="abc") is None
    assert db.insert_batch([], np.zeros((0, D), dtype=np.float32)) is None
    assert len(db) == 3


def unaligned_f32(rows):
    """The same float32 rows in memory one byte off their alignment."""
    raw = np.zeros(rows.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(rows.shape, dtype=np.float32, buffer=raw.data, offset=1)
    out[...] = rows
    return out


LAYOUTS = {
    "contiguous": lambda r: r.astype(np.float32),
    "unaligned": lambda r: unaligned_f32(r.astype(np.float32)),
    "strided": lambda r: np.repeat(r.astype(np.float32), 2, axis=1)[:, ::2],
    "float64": lambda r: r,
}


@pytest.mark.parametrize("layout, bad", [(name, bad) for name in LAYOUTS for bad in (np.nan, -np.inf)]
                         + [("float64", 1e39)])  # finite only as a float64
def test_insert_batch_refuses_a_non_finite_value_in_every_layout(db, layout, bad):
    rows = np.stack([vec(i) for i in range(5)]).astype(np.float64)
    bad_rows = rows.copy()
    bad_rows[4, D - 1] = bad  # the last value of the last row
    ids = [f"r{i}" for i in range(5)]
    with pytest.raises(ValueError, match=r"^vectors contain non-finite values \(NaN or Inf\)$"):
        db.insert_batch(ids, LAYOUTS[layout](bad_rows))
    assert len(db) == 0
    db.insert_batch(ids, LAYOUTS[layout](rows))
    assert len(db) == 5


def test_insert_batch_modes_and_layouts(db):
    rows = np.asfortranarray(np.stack([vec(i) for i in range(4)]).astype(np.float64))
    db.insert_batch(("a", "b", "c", "d"), rows)
    db.insert_batch(["a", "e"], rows[:2], mode="UPSERT")
    assert len(db) == 5
    db.insert_batch(["a", "b"], rows[::2], mode="Update")
    with pytest.raises(RuntimeError, match="^ID 'zz' does not exist$"):
        db.insert_batch(["a", "zz"], rows[:2], mode="update")
    assert len(db) == 5


def test_failing_chunk_changes_nothing(db):
    """Chunks before the failing one stay; the failing chunk leaves no trace."""
    db.insert("existing", vec(0))
    n = 4500
    ids = [f"v{i}" for i in range(n)]
    ids[2500] = "existing"
    rows = np.random.default_rng(1).standard_normal((n, D)).astype(np.float32)
    with pytest.raises(RuntimeError, match="^ID 'existing' already exists$"):
        db.insert_batch(ids, rows)
    assert len(db) == 2001
    assert "v1999" in db and "v2000" not in db and "v2499" not in db and "v4000" not in db

    # The same new ID twice in one insert chunk fails on the second occurrence.
    with pytest.raises(RuntimeError, match="^ID 'dup' already exists$"):
        db.insert_batch(["new1", "dup", "dup"], rows[:3])
    assert "new1" not in db and "dup" not in db
    # In upsert mode the second occurrence overwrites the first.
    db.insert_batch(["dup", "dup"], rows[:2], mode="upsert")
    assert len(db) == 2002


@pytest.mark.parametrize("precision", ["f32", "residualint4"])
def test_large_upsert_batch_keeps_the_last_row_of_each_id(db_path, precision):
    """A batch big enough to be prepared on the worker pool, mixing IDs alive
    before it, new IDs and new IDs repeated within it: each ID ends with its
    last row's vector, metadata and document, in one slot, before and after
    a reopen."""
    db = Database.open(db_path, dimension=D, metric="l2", rerank=True, rerank_precision=precision)
    rows = np.random.default_rng(3).standard_normal((900, D)).astype(np.float32)
    db.insert_batch([f"k{i}" for i in range(50)], rows[:50] + 5.0)
    ids = [f"k{i % 400}" for i in range(900)]
    metas = [{"row": i} for i in range(900)]
    docs = [f"row{i} text" if i % 3 else None for i in range(900)]
    db.insert_batch(ids, rows, metadatas=metas, documents=docs, mode="upsert")
    last = {id_: i for i, id_ in enumerate(ids)}

    def check(handle):
        assert len(handle) == 400
        for id_, i in last.items():
            got = handle.get(id_)
            assert got["metadata"] == {"row": i}
            assert got.get("document") == docs[i]
            hit = handle.search(rows[i], top_k=1)[0]
            # Another row's vector lies about 4 away; int4 keeps it within 0.05.
            assert hit["id"] == id_ and hit["score"] < 0.05
        text_hits = handle.search(rows[0], top_k=5, hybrid={"text": "row899"})
        assert text_hits[0]["id"] == ids[899]

    check(db)
    db.close()
    db = Database.open(db_path)
    check(db)
    db.close()


def test_delete_batch(db):
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]))
    assert db.delete_batch(["a", "missing", "a"]) == 1
    assert db.delete_batch() == 0
    assert db.delete_batch(ids=[]) == 0
    with pytest.raises(TypeError):
        db.delete_batch(None)
    with pytest.raises(TypeError):
        db.delete_batch("bc")
    assert db.delete_batch(("b", "c")) == 2
    assert len(db) == 0


def test_contains_requires_str(db):
    with pytest.raises(TypeError, match="^argument 'id': "):
        5 in db


def test_writes_survive_close_and_drop(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert_batch([f"k{i}" for i in range(100)], np.random.default_rng(0).standard_normal((100, D)))
    db.delete("k5")
    db.upsert("k6", vec(1))
    db.close()
    db = Database.open(db_path)
    assert len(db) == 99 and "k5" not in db and "k6" in db
    db.insert("late", vec(2))
    del db  # dropped without close: the log carries the writes
    db = Database.open(db_path)
    assert len(db) == 100 and "late" in db
    db.close()


def test_closed_handle_refuses_writes(db_path):
    db = Database.open(db_path, dimension=D)
    db.close()
    for call in (lambda: db.insert("a", vec(0)), lambda: len(db), lambda: "a" in db,
                 lambda: db.delete("a"), lambda: db.insert_batch(["a"], vec(0)[None, :])):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == CLOSED


def test_rebuilds_from_log_when_id_pool_is_missing(db_path):
    db = Database.open(db_path, dimension=D, rerank=True)
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]))
    db.delete("b")
    del db
    pool = os.path.join(db_path, "live_ids.bin")
    if os.path.exists(pool):
        os.remove(pool)
    db = Database.open(db_path)
    assert len(db) == 2 and "a" in db and "b" not in db and "c" in db
    db.close()
