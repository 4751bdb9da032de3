"""Metadata and documents: round trips through every write and read path,
value conversions, update_metadata, durability across close, drop and
SIGKILL, slot compaction, list_metadata_values and stats."""
import json
import os
import random
import signal
import subprocess
import sys
from collections import Counter

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lumora import Database
from lumora._testing import metadata_texts, search_text
from crash_harness import kill_after_first_line

D = 8
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "metadata_crash_child.py")


def vec(seed):
    return np.random.default_rng(seed).standard_normal(D).astype(np.float32)


@pytest.fixture
def db(db_path):
    handle = Database.open(db_path, dimension=D, metric="l2")
    yield handle
    handle.close()


def same(a, b):
    """Equality that also tells bool, int and float apart, at every level
    (key order is checked where it is defined, in its own test)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return set(a) == set(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def record(id_, metadata, document=None):
    out = {"id": id_, "metadata": metadata}
    if document is not None:
        out["document"] = document
    return out


def assert_records(db, expected):
    """The database holds exactly the IDs of expected ({id: (metadata,
    document)}) with those records, and equality filters on every top-level
    scalar find exactly the records that hold it."""
    assert sorted(db.list_all()) == sorted(expected)
    for id_, (meta, doc) in expected.items():
        got = db.get(id_)
        assert got == record(id_, meta, doc), id_
        assert same(got["metadata"], meta), id_
    pairs = {(k, json.dumps(v)) for meta, _ in expected.values() for k, v in meta.items()
             if v is None or isinstance(v, (bool, int, float, str))}
    for key, text in pairs:
        value = json.loads(text)
        want = sorted(i for i, (m, _) in expected.items() if key in m and same(m[key], value))
        assert sorted(db.list_ids(where_filter={key: value})) == want, (key, value)
        assert db.count({key: value}) == len(want)


# ---------------------------------------------------------------------------
# Round trips


META = {"k": 1, "s": "text é ✓", "f": 2.5, "b": True, "z": None, "l": [1, "a", [2.0]],
        "o": {"y": {"q": 1}, "x": [None, False]}}


def write_one(db, how, id_, v, meta, doc):
    if how == "insert":
        db.insert(id_, v, meta, doc)
    elif how == "upsert":
        db.upsert(id_, v, meta, doc)
    elif how == "upsert_over":
        db.insert(id_, vec(99), {"old": 1}, "old doc")
        db.upsert(id_, v, meta, doc)
    elif how == "update":
        db.insert(id_, vec(99), {"old": 1}, "old doc")
        db.update(id_, v, meta, doc)
    elif how in ("insert_batch", "upsert_batch"):
        mode = "insert" if how == "insert_batch" else "upsert"
        db.insert_batch([id_, id_ + "-other"], np.stack([v, vec(98)]), [meta, None], [doc, None], mode=mode)
    else:
        raise AssertionError(how)


@pytest.mark.parametrize("how", ["insert", "upsert", "upsert_over", "update", "insert_batch", "upsert_batch"])
def test_round_trip_through_write_and_read_paths(db, how):
    v = vec(1)
    write_one(db, how, "a", v, META, "doc a")
    db.insert("bare", vec(2))
    expected = record("a", META, "doc a")
    assert db.get("a") == expected and same(db.get("a")["metadata"], META)
    assert db.get_many(["a", "missing", "bare", "a"]) == [expected, None, record("bare", {}), expected]
    hits = {h["id"]: h for h in db.search(v, 10)}
    assert hits["a"]["metadata"] == META and hits["a"]["document"] == "doc a"
    assert hits["bare"]["metadata"] == {} and "document" not in hits["bare"]
    rows = db.query(np.stack([v, v]), n_results=10)
    assert all({h["id"]: h for h in row}["a"]["metadata"] == META for row in rows)


def test_writing_without_metadata_replaces_both_parts(db):
    db.insert("a", vec(1), {"k": 1}, "doc")
    db.upsert("a", vec(1))
    assert db.get("a") == record("a", {})
    db.upsert("a", vec(1), None, "")  # the empty string is a document
    assert db.get("a") == record("a", {}, "")
    db.update("a", vec(1), {"k": 2})
    assert db.get("a") == record("a", {"k": 2})


@pytest.mark.parametrize("include, keys", [
    (None, ["id", "score", "metadata", "document"]),
    (["metadata"], ["metadata"]),
    (["document", "ID"], ["id", "document"]),
    (["Metadata", "document"], ["metadata", "document"]),
    ([], []),
])
def test_search_hits_carry_the_included_parts(db, include, keys):
    db.insert("a", vec(1), {"k": 1}, "doc a")
    db.insert("b", vec(2))
    for hits in (db.search(vec(1), 5, include=include), db.query(vec(1)[None, :], 5, include=include)[0]):
        # "a" is the query itself, so it comes first.
        assert len(hits) == 2 and list(hits[0]) == keys
        assert hits[0] == {k: v for k, v in {"id": "a", "metadata": {"k": 1}, "document": "doc a"}.items()
                           if k in keys} | ({"score": hits[0]["score"]} if "score" in keys else {})
        # "b" has no metadata and no document: {} and no "document" key.
        assert hits[1] == {k: v for k, v in {"id": "b", "metadata": {}}.items() if k in keys} | (
            {"score": hits[1]["score"]} if "score" in keys else {})


# ---------------------------------------------------------------------------
# Conversions


class FloatLike:
    def __float__(self):
        return 0.25


class IndexLike:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value, stored", [
    ((1, "a", (2.5,)), [1, "a", [2.5]]),
    (float("nan"), None),
    (float("inf"), None),
    (-float("inf"), None),
    ({1, 2}, None),
    (b"bytes", None),
    (object(), None),
    (2 ** 63 - 1, 2 ** 63 - 1),
    (-2 ** 63, -2 ** 63),
    (2 ** 63, float(2 ** 63)),
    (-2 ** 63 - 1, float(-2 ** 63 - 1)),
    (2 ** 64 + 5, float(2 ** 64)),
    (True, True),
    (False, False),
    (np.int64(-3), -3),
    (np.float32(0.5), 0.5),
    (IndexLike(), 7),
    (FloatLike(), 0.25),
    ("a\x00b", "a\x00b"),
    ([float("nan"), {3}], [None, None]),
    ({"z": 1, "a": {"y": (1,), "b": float("nan")}, "m": 2}, {"a": {"b": None, "y": [1]}, "m": 2, "z": 1}),
])
def test_metadata_values_are_converted(db, value, stored):
    db.insert("a", vec(1), {"v": value})
    db.insert_batch(["b"], vec(2)[None, :], [{"v": value}])
    for id_ in ("a", "b"):
        assert same(db.get(id_)["metadata"]["v"], stored), id_


# The write path writes each record's JSON text itself; the JSON library's
# serializer, which readers and older files agree with, is the reference.
SCALARS = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70),  # past int64 they become floats
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.1 + 0.2, -0.0, 5e-324, 1.7976931348623157e308, 1e15, 1e16, 1e-4, 1e-5,
                     123456789012345.6, 2.0 ** 63, 1 / 3]),
    st.text(), st.sampled_from(["\x00\x01\x08\x0c\x1f\x7f", '"\\/', "\u2028\u00e9\U0001f600", "\b\f\n\r\t"]))
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(), inner, max_size=4),
                      max_leaves=12)


@settings(max_examples=300, deadline=None, database=None)
@given(st.dictionaries(st.text(), VALUES, max_size=6), st.none() | st.text())
def test_metadata_text_is_byte_for_byte_the_serializers(properties, document):
    direct, library = metadata_texts(properties, document)
    assert direct == library
    assert json.loads(direct.decode())["document"] == document


def test_nested_keys_come_back_sorted_after_reopen(db_path):
    meta = {"b": 1, "a": {"z": 1, "y": 2, "é": 3, "B": {"d": 0, "c": 0}}}
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(1), meta)
    for handle_ends in ("open", "closed"):
        got = db.get("a")["metadata"]["a"]
        assert list(got) == ["B", "y", "z", "é"], handle_ends
        assert list(got["B"]) == ["c", "d"]
        db.close()
        db = Database.open(db_path)
    db.close()


def write_with_bad_key(db, how, bad):
    if how == "insert":
        db.insert("new", vec(3), bad, "doc")
    elif how == "upsert":
        db.upsert("a", vec(3), bad, "new doc")
    elif how == "update":
        db.update("a", vec(3), bad)
    elif how == "update_metadata":
        db.update_metadata("a", bad, "new doc")
    elif how == "insert_batch":
        db.insert_batch(["n1", "n2", "n3"], np.stack([vec(4), vec(5), vec(6)]), [{"ok": 1}, None, bad])
    else:
        raise AssertionError(how)


@pytest.mark.parametrize("how", ["insert", "upsert", "update", "update_metadata", "insert_batch"])
@pytest.mark.parametrize("bad", [
    {1: "x"},
    {"ok": {"nested": {2.5: 1}}},
    {"ok": [1, {"deep": {None: 1}}]},
    {"ok": ({(1, 2): 1},)},
])
def test_non_str_key_raises_type_error_and_stores_nothing(db, how, bad):
    db.insert("a", vec(1), {"k": 1}, "doc a")
    before = db.search(vec(1), 1, include=["score"])[0]["score"]
    with pytest.raises(TypeError, match="metadata keys must be str"):
        write_with_bad_key(db, how, bad)
    assert db.list_all() == ["a"]
    assert db.get("a") == record("a", {"k": 1}, "doc a")
    assert db.search(vec(1), 1, include=["score"])[0]["score"] == before
    assert db.stats()["metadata_entries"] == 1


@pytest.mark.parametrize("how", ["insert", "update_metadata"])
def test_self_referencing_metadata_is_refused(db, how):
    loop = []
    loop.append(loop)
    deep = {}
    for _ in range(100_000):
        deep = {"x": deep}
    db.insert("a", vec(1), {"k": 1})
    for bad in ({"loop": loop}, deep):
        with pytest.raises(RecursionError):
            if how == "insert":
                db.insert("b", vec(2), bad)
            else:
                db.update_metadata("a", bad)
    assert db.list_all() == ["a"] and db.get("a") == record("a", {"k": 1})


# ---------------------------------------------------------------------------
# update_metadata


@pytest.mark.parametrize("start, args, end", [
    (({"k": 1}, "doc"), (None, "new"), ({"k": 1}, "new")),
    (({"k": 1}, "doc"), ({"j": 2}, None), ({"j": 2}, "doc")),
    (({"k": 1}, "doc"), ({}, None), ({}, "doc")),
    (({"k": 1}, "doc"), ({"j": 2}, "new"), ({"j": 2}, "new")),
    (({"k": 1}, "doc"), (None, None), ({"k": 1}, "doc")),
    (({"k": 1}, "doc"), (None, ""), ({"k": 1}, "")),
    (({"k": 1}, None), ({}, None), ({}, None)),
    (({}, None), (None, "new"), ({}, "new")),
    (({}, None), ({"j": 2}, None), ({"j": 2}, None)),
    (({}, None), (None, None), ({}, None)),
])
def test_update_metadata_replaces_only_the_given_part(db, start, args, end):
    v = vec(1)
    db.insert("a", v, *start)
    db.insert("b", vec(2), {"k": 1}, "doc b")
    before = db.search(v, 2)
    db.update_metadata("a", *args)
    assert db.get("a") == record("a", *end)
    assert db.get("b") == record("b", {"k": 1}, "doc b")
    after = db.search(v, 2)
    assert [(h["id"], h["score"]) for h in after] == [(h["id"], h["score"]) for h in before]
    # Filters see the new metadata at once.
    want_k1 = ["a", "b"] if end[0].get("k") == 1 else ["b"]
    assert db.list_ids(where_filter={"k": 1}) == want_k1
    assert db.count({"j": 2}) == (1 if end[0].get("j") == 2 else 0)
    assert db.stats()["metadata_entries"] == (2 if end[0] or end[1] is not None else 1)


@pytest.mark.parametrize("args", [({"k": 1}, None), (None, "doc"), (None, None)])
def test_update_metadata_of_a_missing_id_raises(db, args):
    db.insert("gone", vec(1), {"k": 0})
    db.delete("gone")
    for id_ in ("never", "gone"):
        with pytest.raises(RuntimeError, match=f"^ID '{id_}' does not exist$"):
            db.update_metadata(id_, *args)
    assert db.list_all() == [] and db.count({"k": 1}) == 0


def test_update_metadata_type_errors(db):
    db.insert("a", vec(1))
    with pytest.raises(TypeError, match="^argument 'metadata': "):
        db.update_metadata("a", [("k", 1)])
    with pytest.raises(TypeError, match="^argument 'document': "):
        db.update_metadata("a", None, 5)
    with pytest.raises(TypeError, match="^argument 'id': "):
        db.update_metadata(1, {})
    assert db.get("a") == record("a", {})


# ---------------------------------------------------------------------------
# Durability: close, drop, flush, compaction


def populate(db):
    """Writes through several paths; returns the records expected."""
    db.insert("a", vec(1), {"k": 1, "s": "x", "nested": {"b": 2, "a": [1, {"z": None}]}}, "doc a")
    db.insert_batch(["b", "c", "d", "e"], np.stack([vec(2), vec(3), vec(4), vec(5)]),
                    [None, {"k": 2}, None, {"k": 1.0, "s": "y"}], ["doc only", None, None, ""])
    db.upsert("f", vec(6), {"k": 1, "big": "é" * 3000}, "ü" * 5000)
    db.update_metadata("c", None, "late doc")
    db.update_metadata("a", {"k": 3, "s": "x"})
    db.update_metadata("d", {"s": "x"})
    return {
        "a": ({"k": 3, "s": "x"}, "doc a"),
        "b": ({}, "doc only"),
        "c": ({"k": 2}, "late doc"),
        "d": ({"s": "x"}, None),
        "e": ({"k": 1.0, "s": "y"}, ""),
        "f": ({"k": 1, "big": "é" * 3000}, "ü" * 5000),
    }


def end_handle(db, how):
    """Closes the handle, or leaves it for the caller to drop."""
    if how == "close":
        db.close()
    elif how == "flush_then_drop":
        db.flush()
    elif how != "drop":
        raise AssertionError(how)


@pytest.mark.parametrize("how", ["close", "flush_then_drop", "drop"])
@pytest.mark.parametrize("flushed_before", [False, True])
def test_records_survive_the_end_of_a_handle(db_path, how, flushed_before):
    db = Database.open(db_path, dimension=D)
    if flushed_before:
        db.insert("base", vec(0), {"s": "x"}, "base doc")
        db.flush()
    expected = populate(db)
    if flushed_before:
        expected["base"] = ({"s": "x"}, "base doc")
    entries = db.stats()["metadata_entries"]
    assert entries == len(expected)
    end_handle(db, how)
    del db  # the last reference: a handle that was not closed is dropped here
    for generation in range(2):
        db = Database.open(db_path)
        assert_records(db, expected)
        assert db.stats()["metadata_entries"] == entries
        db.close()


def test_flush_with_nothing_pending_changes_no_file(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(1), {"k": 1})
    db.flush()
    db.update_metadata("a", {"k": 2})
    def files():
        out = {}
        for name in sorted(os.listdir(db_path)):
            with open(os.path.join(db_path, name), "rb") as f:
                out[name] = f.read()
        return out

    before = files()
    assert "metadata.wal" in before  # the update is durable there already
    db.flush()
    assert files() == before
    del db
    db = Database.open(db_path)
    assert db.get("a") == record("a", {"k": 2})
    db.close()


def flushed_base(db, n=200):
    """n records written and flushed; returns them as assert_records expects."""
    metas = [{"k": i % 7, "s": f"s{i % 3}"} for i in range(n)]
    db.insert_batch([f"base{i}" for i in range(n)], np.stack([vec(i) for i in range(n)]), metas,
                    [f"doc {i}" for i in range(n)])
    db.flush()
    return {f"base{i}": (m, f"doc {i}") for i, m in enumerate(metas)}


def file_bytes(db_path, name):
    path = os.path.join(db_path, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def test_small_flush_leaves_the_snapshot_to_metadata_wal_until_close(db_path):
    """A flush after a few changes keeps the snapshot files, the text index
    and metadata.wal (rewriting every record at each periodic flush made
    bulk loads quadratic); the log is then all that holds those changes once
    wal.log is cut, so a handle dropped afterwards must still show them,
    through the indexes too. Close folds the log into a full snapshot."""
    db = Database.open(db_path, dimension=D, metric="l2")
    expected = flushed_base(db)
    assert file_bytes(db_path, "metadata.wal") is None
    snapshot = {name: file_bytes(db_path, name)
                for name in ("metadata.bin", "metadata.docs.zst", "metadata.idx", "bm25.idx")}
    db.insert("x", vec(500), {"k": 100, "s": "new"}, "doc x zebra")
    db.update_metadata("base3", {"k": 100}, "doc 3 okapi")
    db.flush()
    assert {name: file_bytes(db_path, name) for name in snapshot} == snapshot
    assert file_bytes(db_path, "metadata.wal") is not None
    expected["x"] = ({"k": 100, "s": "new"}, "doc x zebra")
    expected["base3"] = ({"k": 100}, "doc 3 okapi")
    del db  # not closed: wal.log was cut, metadata.wal holds the changes
    db = Database.open(db_path)
    assert_records(db, expected)
    assert sorted(db.list_ids(where_filter={"k": 100})) == ["base3", "x"]
    assert db.count({"k": {"$gte": 100}}) == 2
    assert [i for i, _ in search_text(db, "zebra", 5)] == ["x"]
    assert [i for i, _ in search_text(db, "okapi", 5)] == ["base3"]
    db.close()
    assert file_bytes(db_path, "metadata.wal") is None
    assert file_bytes(db_path, "metadata.bin") != snapshot["metadata.bin"]
    db = Database.open(db_path)
    assert_records(db, expected)
    assert sorted(db.list_ids(where_filter={"k": 100})) == ["base3", "x"]
    db.close()


def test_metadata_replayed_from_wal_log_is_snapshotted_by_the_open(db_path):
    """When metadata.wal is lost, open takes the metadata of pending writes
    from wal.log; those changes are in memory only, so the flush that ends
    the open must write the snapshot however small they are, or a second
    crash would lose them with the cut wal.log."""
    db = Database.open(db_path, dimension=D, metric="l2")
    expected = flushed_base(db)
    db.insert("p", vec(500), {"k": 100}, "doc p")  # pending in wal.log
    del db
    os.remove(os.path.join(db_path, "metadata.wal"))
    db = Database.open(db_path)  # replays wal.log, then flushes
    del db  # a crash right after the open
    expected["p"] = ({"k": 100}, "doc p")
    db = Database.open(db_path)
    assert_records(db, expected)
    assert db.list_ids(where_filter={"k": 100}) == ["p"]
    db.close()


@pytest.mark.parametrize("compact_by", ["flush", "close"])
def test_slot_compaction_moves_records_with_their_vectors(db_path, compact_by):
    db = Database.open(db_path, dimension=D, metric="l2")
    n = 12
    db.insert_batch([f"v{i}" for i in range(n)], np.stack([vec(i) for i in range(n)]),
                    [{"i": i, "parity": i % 2, "tag": f"t{i % 3}"} for i in range(n)],
                    [f"doc {i}" if i % 2 == 0 else None for i in range(n)])
    db.insert("bare", vec(100))
    db.delete("v1")
    db.delete("v2")
    assert db.delete_batch(["v5"], where_filter={"i": {"$in": [8, 11]}}) == 3
    # Deleted vectors keep their records until compaction.
    assert db.stats()["metadata_entries"] == n
    survivors = [i for i in range(n) if i not in (1, 2, 5, 8, 11)]
    expected = {f"v{i}": ({"i": i, "parity": i % 2, "tag": f"t{i % 3}"}, f"doc {i}" if i % 2 == 0 else None)
                for i in survivors}
    expected["bare"] = ({}, None)

    if compact_by == "flush":
        db.flush()
        assert db.stats()["live_slot_count"] == len(survivors) + 1
    else:
        db.close()
        db = Database.open(db_path)
    for generation in range(2):
        assert db.stats()["metadata_entries"] == len(survivors)
        assert_records(db, expected)
        assert db.list_ids(where_filter={"tag": "t0"}) == [f"v{i}" for i in survivors if i % 3 == 0]
        assert db.list_metadata_values("tag") == dict(Counter(f"t{i % 3}" for i in survivors))
        # The record follows its own vector to the new slot.
        for i in survivors:
            hit = db.search(vec(i), 1)[0]
            assert hit["id"] == f"v{i}" and hit["metadata"]["i"] == i
            assert hit.get("document") == expected[f"v{i}"][1]
        db.update_metadata("v3", {"i": 30})
        expected["v3"] = ({"i": 30}, None)
        del db  # the update lives in metadata.wal, under the new slot
        db = Database.open(db_path)
        assert_records(db, expected)
        db.update_metadata("v3", {"i": 3, "parity": 1, "tag": "t0"})
        expected["v3"] = ({"i": 3, "parity": 1, "tag": "t0"}, None)
        db.close()
        db = Database.open(db_path)
    db.close()


def test_reinserted_id_does_not_inherit_its_old_record(db):
    db.insert("a", vec(1), {"k": 1}, "doc")
    db.delete("a")
    db.insert("a", vec(1))
    assert db.get("a") == record("a", {})
    assert db.count({"k": 1}) == 0 and db.list_metadata_values("k") == {}
    db.flush()
    assert db.get("a") == record("a", {}) and db.count({"k": 1}) == 0


# ---------------------------------------------------------------------------
# list_metadata_values and stats


def test_list_metadata_values_follows_dotted_paths(db):
    values = [{"b": 1}, {"b": "1"}, {"b": "x"}, 1, {"b": None}, {"b": True}, {"b": [1, 2]},
              {"b": {"d": 1, "c": "é"}}, {"b": 2.5}, {"c": 1}]
    for i, a in enumerate(values):
        db.insert(f"v{i}", vec(i), {"a": a})
    db.insert("dotted", vec(50), {"a.b": 7})
    db.insert("bare", vec(51))
    db.insert("doc_only", vec(52), None, "text")
    db.insert("dead", vec(53), {"a": {"b": 1}})
    db.delete("dead")
    assert db.list_metadata_values("a.b") == {
        "1": 2, "x": 1, "null": 1, "true": 1, "[1,2]": 1, '{"c":"é","d":1}': 1, "2.5": 1}
    assert db.list_metadata_values("a.b.c") == {"é": 1}
    assert db.list_metadata_values("a")["1"] == 1
    assert db.list_metadata_values("a")['{"b":1}'] == 1
    assert sum(db.list_metadata_values("a").values()) == len(values)
    assert db.list_metadata_values("a.b.") == {}
    assert db.list_metadata_values("missing") == {}
    with pytest.raises(TypeError):
        db.list_metadata_values(1)


def test_stats_count_metadata_entries(db_path):
    db = Database.open(db_path, dimension=D)
    s = db.stats()
    assert s["metadata_entries"] == 0 and s["metadata_bytes_estimate"] == 0
    db.insert("bare", vec(1))
    db.insert("doc_only", vec(2), None, "d")
    db.insert("meta", vec(3), {"k": 1})
    assert db.stats()["metadata_entries"] == 2
    small = db.stats()["metadata_bytes_estimate"]
    db.update_metadata("meta", {"k": "x" * 1000})
    assert db.stats()["metadata_bytes_estimate"] >= small + 1000
    assert db.stats()["ram_estimate_bytes"] >= db.stats()["metadata_bytes_estimate"]
    s = db.stats()
    db.close()
    db = Database.open(db_path)
    assert {k: db.stats()[k] for k in ("metadata_entries", "metadata_bytes_estimate")} == \
        {k: s[k] for k in ("metadata_entries", "metadata_bytes_estimate")}
    db.upsert("meta", vec(3))
    db.update_metadata("doc_only", {})  # the document stays
    assert db.stats()["metadata_entries"] == 1
    db.upsert("doc_only", vec(2))
    s = db.stats()
    assert s["metadata_entries"] == 0 and s["metadata_bytes_estimate"] == 0
    db.close()


# ---------------------------------------------------------------------------
# SIGKILL


def kill_after(args):
    """Runs the child until it prints "ready", then kills it with SIGKILL."""
    child = subprocess.Popen([sys.executable, CHILD, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    if line != "ready\n":
        child.kill()
        child.wait()
        raise AssertionError(f"child did not get ready: {line!r} {child.stderr.read()}")
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert child.returncode == -signal.SIGKILL


SCRIPTED = [
    ("pending_insert_then_update", {"base": ({"k": 0}, None), "a": ({"k": 2}, "doc a")}),
    ("fresh_insert_then_update", {"a": ({"k": 2}, "doc a")}),
    ("flushed_then_update", {"a": ({"k": 1}, "doc a2"), "b": ({"k": 3, "t": [1, 2]}, None)}),
    ("update_flush_update", {"a": ({"k": 2}, "doc a2"), "b": ({"k": 6}, "doc b2")}),
    ("write_after_update", {"base": ({}, None), "a": ({"k": 3}, None), "b": ({}, "doc b"),
                            "c": ({}, None)}),
    ("update_after_compaction", {"v0": ({"i": 0}, "doc 0"), "v2": ({"i": 2}, "doc 2"),
                                 "v4": ({"i": 4}, "doc 40"), "v5": ({"i": 50}, "doc 5"),
                                 "w": ({"i": 9}, None)}),
]


@pytest.mark.parametrize("scenario, expected", SCRIPTED)
def test_acknowledged_metadata_survives_sigkill(db_path, scenario, expected):
    kill_after([db_path, "scripted", scenario])
    for generation in range(2):  # the open that replays, then a clean one
        db = Database.open(db_path)
        assert_records(db, expected)
        db.close()


def replay_call(model, call):
    model = dict(model)
    op = call["op"]
    if op in ("insert", "upsert"):
        model[call["id"]] = (call["metadata"] or {}, call["document"])
    elif op == "insert_batch":
        for id_, meta, doc in zip(call["ids"], call["metadatas"], call["documents"]):
            model[id_] = (meta or {}, doc)
    elif op == "update_metadata":
        meta, doc = model[call["id"]]
        model[call["id"]] = (meta if call["metadata"] is None else call["metadata"],
                             doc if call["document"] is None else call["document"])
    elif op == "delete":
        del model[call["id"]]
    return model


def run_random_child(path, seed, prefix, threshold):
    args = [sys.executable, CHILD, path, "random", str(seed), prefix]
    if threshold is not None:
        args.append(str(threshold))
    lines = kill_after_first_line(args, random.Random(seed).uniform(0.1, 0.6))
    return [line for line in lines if line.endswith("\n")]


def stored_records(db):
    out = {}
    for r in db.get_many(db.list_all()):
        out[r["id"]] = (r["metadata"], r.get("document"))
    return out


@pytest.mark.parametrize("threshold", [None, 6])
def test_random_metadata_changes_survive_sigkill(db_path, threshold):
    db = Database.open(db_path, dimension=D, metric="l2")
    db.insert("seed", vec(0), {"v": -1}, "seed doc")
    db.close()
    model = {"seed": ({"v": -1}, "seed doc")}
    acknowledged_updates = 0
    for cycle in range(5):
        in_doubt = None
        for line in run_random_child(db_path, 1000 * (threshold or 0) + cycle, f"c{cycle}", threshold):
            if line.startswith("P "):
                in_doubt = json.loads(line[2:])
            else:
                model = replay_call(model, in_doubt)
                acknowledged_updates += in_doubt["op"] == "update_metadata"
                in_doubt = None
        db = Database.open(db_path)
        got = stored_records(db)
        candidates = [model] if in_doubt is None else [model, replay_call(model, in_doubt)]
        assert got in candidates, (cycle, in_doubt)
        model = got
        assert_records(db, model)
        db.close()
    assert acknowledged_updates > 0, "no update_metadata call was acknowledged; the test proved nothing"
