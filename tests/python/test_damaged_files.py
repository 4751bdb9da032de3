"""Damaged or lost files as Database.open finds them. Damage in a file fails
the open with a RuntimeError naming the file and changes nothing on disk;
where a log or snapshot is lost and the open goes on without it, one line on
standard error names the file and what was lost."""
import os
import struct

import numpy as np
import pytest

from lumora import Database

D = 8
FLUSHED = [f"k{i}" for i in range(6)]


def vec(seed):
    return np.random.default_rng(seed).standard_normal(D).astype(np.float32)


@pytest.fixture
def dropped_db(db_path):
    """Six vectors with metadata and documents in the flushed files; after
    the flush a deletion, a metadata update and two writes that live only in
    the logs; dropped without close."""
    db = Database.open(db_path, dimension=D, rerank=True, rerank_precision="f32")
    db.insert_batch(FLUSHED, np.stack([vec(i) for i in range(6)]), [{"n": i} for i in range(6)],
                    [f"doc {i}" for i in range(6)])
    db.flush()
    db.delete("k3")
    db.update_metadata("k1", {"n": 100})
    db.insert("late", vec(10), {"n": 10}, "doc late")
    db.insert("later", vec(11), {"n": 11})
    del db
    return db_path


def listing(path):
    """Every name in the directory with its bytes (None for a directory)."""
    out = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            out[name] = None
        else:
            with open(full, "rb") as f:
                out[name] = f.read()
    return out


def read(path, name):
    with open(os.path.join(path, name), "rb") as f:
        return f.read()


def replace(path, name, data):
    full = os.path.join(path, name)
    os.remove(full)
    if data is None:
        os.mkdir(full)
    else:
        with open(full, "wb") as f:
            f.write(data)


# --- live_ids.bin in its sparse form, taken apart and put back together ------

def split_pool(data):
    assert data[:8] == b"LMID2S1\0"
    pos = 8
    (n,) = struct.unpack_from("<Q", data, pos)
    ids = data[pos + 8:pos + 8 + n]
    pos += 8 + n
    arrays = []
    for width, fmt in ((4, "I"), (2, "H"), (1, "B")):
        (count,) = struct.unpack_from("<Q", data, pos)
        arrays.append(list(struct.unpack_from(f"<{count}{fmt}", data, pos + 8)))
        pos += 8 + width * count
    assert pos == len(data)
    return ids, *arrays


def join_pool(ids, offsets, lens, alive):
    out = b"LMID2S1\0" + struct.pack("<Q", len(ids)) + ids
    for values, fmt in ((offsets, "I"), (lens, "H"), (alive, "B")):
        out += struct.pack(f"<Q{len(values)}{fmt}", len(values), *values)
    return out


def pool_with_duplicate(data):
    ids, offsets, lens, alive = split_pool(data)
    offsets[4], lens[4] = offsets[0], lens[0]  # k4 becomes a second k0
    return join_pool(ids, offsets, lens, alive)


def pool_with_alive_byte(data):
    ids, offsets, lens, alive = split_pool(data)
    alive[2] = 0x41
    return join_pool(ids, offsets, lens, alive)


def half(data):
    return data[:len(data) // 2]


def flip(offset):
    return lambda data: data[:offset] + bytes([data[offset] ^ 0xFF]) + data[offset + 1:]


DIRECTORY = None

DAMAGED = [
    ("manifest.json", half),
    ("manifest.json", lambda b: b.replace(b'"seed"', b'"s\xffed"')),  # non-UTF-8 in a key
    ("manifest.json", lambda b: b.replace(b'"english"', b'"engl\xe9sh"')),  # in a value
    ("manifest.json", DIRECTORY),
    ("quantizer.bin", half),
    ("quantizer.bin", DIRECTORY),
    ("wal.log", DIRECTORY),
    ("live_codes.bin", lambda b: b""),  # the pool references slots the file lacks
    ("live_codes.bin", DIRECTORY),
    ("live_vectors.bin", lambda b: b""),
    ("live_vectors.bin", DIRECTORY),
    ("live_ids.bin", half),
    ("live_ids.bin", flip(0)),
    ("live_ids.bin", flip(8)),
    ("live_ids.bin", pool_with_duplicate),
    ("live_ids.bin", pool_with_alive_byte),
    ("live_ids.bin", DIRECTORY),
    ("metadata.bin", half),
    ("metadata.bin", lambda b: b.replace(b'"n"', b'"\xff"', 1)),  # non-UTF-8 in the JSON text
    ("metadata.bin", DIRECTORY),
    ("metadata.docs.zst", half),
    ("metadata.docs.zst", DIRECTORY),
    ("metadata.wal", DIRECTORY),
    ("metadata.idx", DIRECTORY),
]


@pytest.mark.parametrize("name, damage", DAMAGED)
def test_damaged_file_fails_the_open_naming_it_and_changes_nothing(dropped_db, name, damage):
    path = dropped_db
    replace(path, name, None if damage is None else damage(read(path, name)))
    before = listing(path)
    with pytest.raises(RuntimeError) as err:
        Database.open(path)
    assert type(err.value) is RuntimeError
    assert name in str(err.value)
    assert listing(path) == before


# Several files damaged at once: the open reads some of them side by side,
# yet reports the damage a file-by-file open would meet first.
SEVERAL_DAMAGED = [
    (("metadata.bin", half), ("live_ids.bin", half)),
    (("metadata.docs.zst", half), ("live_ids.bin", pool_with_duplicate)),
    (("live_codes.bin", DIRECTORY), ("live_ids.bin", flip(8))),
    (("metadata.bin", DIRECTORY), ("live_codes.bin", DIRECTORY), ("live_ids.bin", DIRECTORY)),
]


@pytest.mark.parametrize("damaged", SEVERAL_DAMAGED, ids=lambda d: "+".join(name for name, _ in d))
def test_several_damaged_files_report_the_first_in_open_order(dropped_db, damaged):
    path = dropped_db
    for name, damage in damaged:
        replace(path, name, None if damage is None else damage(read(path, name)))
    with pytest.raises(RuntimeError) as err:
        Database.open(path)
    first, *others = [name for name, _ in damaged]
    assert first in str(err.value)
    for name in others:
        assert name not in str(err.value)


def test_damaged_pool_with_an_empty_log_is_not_reported_missing(dropped_db):
    # Flushed with nothing left in the log: the pool's damage is what the
    # message must say, not that it is missing.
    db = Database.open(dropped_db)
    db.close()
    replace(dropped_db, "live_ids.bin", half(read(dropped_db, "live_ids.bin")))
    with pytest.raises(RuntimeError) as err:
        Database.open(dropped_db)
    assert "live_ids.bin" in str(err.value) and "missing" not in str(err.value)


# --- losses the open survives, each reported on standard error -----------------

def remove(name):
    return lambda path: os.remove(os.path.join(path, name))


def damage_file(name, damage):
    return lambda path: replace(path, name, damage(read(path, name)))


ALL = set(FLUSHED) - {"k3"} | {"late", "later"}

LOSSES = [
    # (what happens, the file the warning names, IDs alive afterwards, a check)
    ("wal.log magic flipped", damage_file("wal.log", flip(0)), "wal.log", set(FLUSHED), None),
    ("metadata.wal magic flipped", damage_file("metadata.wal", flip(1)), "metadata.wal", ALL,
     lambda db: db.get("k1")["metadata"] == {"n": 1}),
    ("metadata.wal record type flipped", damage_file("metadata.wal", flip(4)), "metadata.wal", ALL,
     lambda db: db.get("k1")["metadata"] == {"n": 1}),
    ("metadata.wal removed", remove("metadata.wal"), "metadata.wal", ALL,
     lambda db: db.get("late")["document"] == "doc late"),
    ("metadata.docs.zst removed", remove("metadata.docs.zst"), "metadata.docs.zst", ALL,
     lambda db: "document" not in db.get("k0") and db.get("late")["document"] == "doc late"),
    ("metadata.bin removed", remove("metadata.bin"), "metadata.bin", ALL,
     lambda db: db.get("k0")["metadata"] == {} and db.get("k0")["document"] == "doc 0"),
    ("live_ids.bin removed", remove("live_ids.bin"), "live_ids.bin", {"late", "later"}, None),
]


@pytest.mark.parametrize("label, lose, name, alive, check", LOSSES, ids=[c[0] for c in LOSSES])
def test_loss_survived_at_open_is_reported_on_stderr(dropped_db, capfd, label, lose, name, alive, check):
    lose(dropped_db)
    capfd.readouterr()
    db = Database.open(dropped_db)
    lines = capfd.readouterr().err.splitlines()
    assert sorted(db.list_all()) == sorted(alive)
    if check is not None:
        assert check(db)
    db.close()
    # Documents lost with their file leave bm25.idx describing them: the
    # text index is rebuilt from what remains, and says so on a line of its
    # own.
    text_lines = [line for line in lines if "bm25.idx" in line]
    lines = [line for line in lines if "bm25.idx" not in line]
    assert len(text_lines) == (name == "metadata.docs.zst"), text_lines
    assert len(lines) == 1 and name in lines[0], lines


def test_intact_files_open_without_a_word(dropped_db, capfd):
    capfd.readouterr()
    db = Database.open(dropped_db)
    assert sorted(db.list_all()) == sorted(ALL)
    assert db.get("k1")["metadata"] == {"n": 100}
    db.close()
    db = Database.open(dropped_db)
    db.close()
    assert capfd.readouterr().err == ""
