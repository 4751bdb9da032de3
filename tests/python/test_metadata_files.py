"""The metadata files as Database.open reads them: damaged snapshots fail the
open with a message naming the file, a damaged log ends its replay at the
last good record, an unusable index is rebuilt without a word, and the
older forms of the files are still read."""
import os
import struct

import numpy as np
import pytest

from lumora import Database

D = 8


def vec(seed):
    return np.random.default_rng(seed).standard_normal(D).astype(np.float32)


def record(id_, metadata, document=None):
    out = {"id": id_, "metadata": metadata}
    if document is not None:
        out["document"] = document
    return out


# Slots 0, 1, 2 in this order.
RECORDS = {"a": ({"k": 1}, "doc a"), "b": ({"k": 2}, None), "c": ({}, "doc c")}


@pytest.fixture
def closed_db(db_path):
    db = Database.open(db_path, dimension=D)
    for i, (id_, (meta, doc)) in enumerate(RECORDS.items()):
        db.insert(id_, vec(i), meta, doc)
    db.close()
    return db_path


def path_of(db_path, name):
    return os.path.join(db_path, name)


def read(db_path, name):
    with open(path_of(db_path, name), "rb") as f:
        return f.read()


def write(db_path, name, data):
    with open(path_of(db_path, name), "wb") as f:
        f.write(data)


def set_record(slot, properties, document=None):
    out = b"\x00" + struct.pack("<II", slot, len(properties)) + properties
    if document is None:
        return out + b"\x00"
    return out + b"\x01" + struct.pack("<I", len(document)) + document


def remove_record(slot):
    return b"\x01" + struct.pack("<I", slot)


def snapshot_records(db):
    return {i: db.get(i) for i in db.list_all()}


def expected_records(changes=None):
    out = {id_: record(id_, *parts) for id_, parts in RECORDS.items()}
    out.update(changes or {})
    return out


# ---------------------------------------------------------------------------
# Snapshots: every damage fails the open and names the file.

SNAPSHOT_DAMAGE = [
    ("metadata.bin", lambda b: b"XXXX" + b[4:],
     "invalid metadata magic in {path}: expected M2S1 or M2S2, found XXXX"),
    ("metadata.bin", lambda b: b"\x00\xffM2" + b[4:], None),
    ("metadata.bin", lambda b: b"M2S2\x01", None),
    ("metadata.bin", lambda b: b[:4] + struct.pack("<Q", 3) + b[12:], None),
    ("metadata.bin", lambda b: b[:-3], None),
    ("metadata.bin", lambda b: b[:-1] + b"!", None),
    ("metadata.bin", lambda b: b + b"\x00", None),
    ("metadata.docs.zst", lambda b: b"M2DZ", "corrupt docs container in {path}: too short"),
    ("metadata.docs.zst", lambda b: b[:4] + b"\x02" + b[5:], "unsupported docs codec 2 in {path}"),
    ("metadata.docs.zst", lambda b: b[:4] + b"\xff" + b[5:], "unsupported docs codec 255 in {path}"),
    ("metadata.docs.zst", lambda b: b[:5] + b"XXXX" + b[9:],
     "invalid docs magic in {path}: expected M2D1, found XXXX"),
    ("metadata.docs.zst", lambda b: b[:-1] + b"\xff", None),  # a document that is not UTF-8
    ("metadata.docs.zst", lambda b: b[:-2], None),
    ("metadata.docs.zst", lambda b: b[:4] + b"\x01" + b[5:], None),  # codec 1 but no zstd frame
    ("metadata.docs.zst", lambda b: b"not a zstd frame", None),  # the older form, damaged
]


@pytest.mark.parametrize("name, damage, message", SNAPSHOT_DAMAGE)
def test_damaged_snapshot_fails_open_naming_the_file(closed_db, name, damage, message):
    write(closed_db, name, damage(read(closed_db, name)))
    with pytest.raises(RuntimeError) as err:
        Database.open(closed_db)
    path = path_of(closed_db, name)
    if message is not None:
        assert str(err.value) == message.format(path=path)
    else:
        assert path in str(err.value)


# ---------------------------------------------------------------------------
# The log: replayed over the snapshots, in order, up to its last good record.

PROPS_9 = b'{"k":9}'

LOG_CASES = [
    ("no magic: ignored, and said", b"XXXX" + set_record(0, PROPS_9), {}, True),
    ("foreign magic alone: nothing lost", b"XXXX", {}, False),
    ("empty file", b"", {}, False),
    ("magic only", b"M2WA", {}, False),
    ("set and remove in order",
     b"M2WA" + set_record(0, PROPS_9, b"doc 9") + remove_record(1) + set_record(2, b'{"z":null}'),
     {"a": record("a", {"k": 9}, "doc 9"), "b": record("b", {}), "c": record("c", {"z": None})}, False),
    ("later records win",
     b"M2WA" + set_record(1, PROPS_9) + remove_record(1) + set_record(1, b'{"k":10}', b"d"),
     {"b": record("b", {"k": 10}, "d")}, False),
    ("remove of a slot without a record", b"M2WA" + remove_record(7), {}, False),
    ("unknown record type ends replay",
     b"M2WA" + set_record(0, PROPS_9) + b"\x07" + set_record(1, PROPS_9), {"a": record("a", {"k": 9})}, True),
    ("record cut short",
     b"M2WA" + set_record(0, PROPS_9) + set_record(1, PROPS_9)[:-3], {"a": record("a", {"k": 9})}, True),
    ("document cut short",
     b"M2WA" + set_record(0, PROPS_9) + set_record(1, PROPS_9, b"document")[:-2],
     {"a": record("a", {"k": 9})}, True),
    ("remove cut short", b"M2WA" + remove_record(0) + remove_record(1)[:3], {"a": record("a", {})}, True),
    ("properties that do not parse", b"M2WA" + set_record(0, PROPS_9) + set_record(1, b'{"k":'),
     {"a": record("a", {"k": 9})}, True),
]


@pytest.mark.parametrize("label, log, changes, warned", LOG_CASES, ids=[c[0] for c in LOG_CASES])
def test_metadata_log_is_replayed_up_to_its_last_good_record(closed_db, capfd, label, log, changes, warned):
    write(closed_db, "metadata.wal", log)
    capfd.readouterr()
    db = Database.open(closed_db)
    err = capfd.readouterr().err
    want = expected_records(changes)
    assert snapshot_records(db) == want
    if warned:
        lines = err.splitlines()
        assert len(lines) == 1 and path_of(closed_db, "metadata.wal") in lines[0]
    else:
        assert err == ""
    # Filters see the replayed records (the indexes are rebuilt from them).
    for id_, rec in want.items():
        k = rec["metadata"].get("k")
        if k is not None:
            assert id_ in db.list_ids(where_filter={"k": k})
    # A change made now is not hidden behind the damaged tail.
    db.update_metadata("c", {"after": 1})
    del db
    db = Database.open(closed_db)
    want["c"] = record("c", {"after": 1}, want["c"].get("document"))
    assert snapshot_records(db) == want
    db.close()
    db = Database.open(closed_db)
    assert snapshot_records(db) == want
    db.close()


# ---------------------------------------------------------------------------
# The index file: never an error, rebuilt when unusable.

INDEX_DAMAGE = [
    None,  # missing
    lambda b: b"",
    lambda b: b"garbage",
    lambda b: b"XXXX" + b[4:],
    lambda b: b[:-1],
    lambda b: b[:-4],
    lambda b: b + b"\x00",
    lambda b: b[:4] + struct.pack("<Q", 10 ** 12) + b[12:],
]


@pytest.mark.parametrize("damage", INDEX_DAMAGE)
def test_unusable_index_is_rebuilt_silently(closed_db, capfd, damage):
    if damage is None:
        os.remove(path_of(closed_db, "metadata.idx"))
    else:
        write(closed_db, "metadata.idx", damage(read(closed_db, "metadata.idx")))
    capfd.readouterr()
    db = Database.open(closed_db)
    assert capfd.readouterr().err == ""
    assert snapshot_records(db) == expected_records()
    assert db.list_ids(where_filter={"k": 1}) == ["a"]
    assert db.list_ids(where_filter={"k": {"$in": [1, 2]}}) == ["a", "b"]
    assert db.list_ids(where_filter={"k": {"$gte": 2}}) == ["b"]
    db.update_metadata("b", {"k": 1})
    db.close()
    assert read(closed_db, "metadata.idx")[:4] == b"M2IX"
    db = Database.open(closed_db)
    assert db.list_ids(where_filter={"k": 1}) == ["a", "b"]
    assert db.count({"k": {"$lt": 2}}) == 2
    db.close()


def test_missing_snapshots_leave_only_what_remains(closed_db):
    os.remove(path_of(closed_db, "metadata.docs.zst"))
    db = Database.open(closed_db)
    assert snapshot_records(db) == {"a": record("a", {"k": 1}), "b": record("b", {"k": 2}), "c": record("c", {})}
    db.close()
    os.remove(path_of(closed_db, "metadata.bin"))
    db = Database.open(closed_db)
    assert snapshot_records(db) == {"a": record("a", {}), "b": record("b", {}), "c": record("c", {})}
    assert db.count({"k": 1}) == 0 and db.stats()["metadata_entries"] == 0
    db.close()


# ---------------------------------------------------------------------------
# Older forms and the document container's codecs.


def test_older_whole_record_form_is_read_and_rewritten(closed_db):
    texts = [(0, b'{"properties":{"k":1,"o":{"b":1,"a":2}},"document":"doc a","extra":1}'),
             (1, b'[{"k":2},null]'),
             (2, b'{"properties":{},"document":"doc c"}')]
    data = b"M2S1" + struct.pack("<Q", len(texts))
    for slot, text in texts:
        data += struct.pack("<II", slot, len(text)) + text
    write(closed_db, "metadata.bin", data)
    os.remove(path_of(closed_db, "metadata.docs.zst"))
    os.remove(path_of(closed_db, "metadata.idx"))
    want = expected_records({"a": record("a", {"k": 1, "o": {"a": 2, "b": 1}}, "doc a")})
    db = Database.open(closed_db)
    assert snapshot_records(db) == want
    assert db.list_ids(where_filter={"k": 2}) == ["b"]
    db.update_metadata("b", None, "doc b")  # something to flush
    want["b"] = record("b", {"k": 2}, "doc b")
    db.close()
    assert read(closed_db, "metadata.bin")[:4] == b"M2S2"
    db = Database.open(closed_db)
    assert snapshot_records(db) == want
    db.close()


@pytest.mark.parametrize("inner_bytes, codec", [
    (8191, 0), (8192, 1), (262143, 1), (262144, 3), (2097151, 3), (2097152, 6),
])
def test_document_container_codec_follows_its_size(db_path, inner_bytes, codec):
    # The inner block: magic (4), count (8), then slot (4), length (4) and
    # text per document.
    text = ("lorem ipsum dolor " * (inner_bytes // 16 + 1))[: inner_bytes - 20]
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(0), None, text)
    db.close()
    data = read(db_path, "metadata.docs.zst")
    assert data[:4] == b"M2DZ" and data[4] == codec
    if codec:
        assert len(data) < inner_bytes  # compressed
    db = Database.open(db_path)
    assert db.get("a") == record("a", {}, text)
    db.close()
    if codec == 1:
        # The older headerless form: the zstd frame alone.
        write(db_path, "metadata.docs.zst", data[5:])
        db = Database.open(db_path)
        assert db.get("a") == record("a", {}, text)
        db.close()
