"""Flush, segment files, checkpoint, slot and segment compaction, close, and
the recovery of interrupted compactions at open."""
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

from lumora import Database

D = 16
WAL_HEADER = b"LMWV" + struct.pack("<I", 5)


def vec(seed):
    return np.random.default_rng(seed).standard_normal(D).astype(np.float32)


def segment_names(path):
    return sorted(n for n in os.listdir(path) if n.startswith("seg-"))


def read_segment(file):
    """The (id, deleted flag) entries of a segment file, checking its layout
    and every record checksum on the way."""
    with open(file, "rb") as f:
        data = f.read()
    (count,) = struct.unpack_from("<Q", data, 0)
    assert data[8:12] == b"LMSG"
    pos, entries = 12, []
    for _ in range(count):
        (length,) = struct.unpack_from("<I", data, pos)
        payload = data[pos + 4:pos + 4 + length]
        (crc,) = struct.unpack_from("<I", data, pos + 4 + length)
        assert crc == zlib.crc32(data[pos:pos + 4 + length])
        (n,) = struct.unpack_from("<Q", payload, 0)
        assert len(payload) == 8 + n + 1 and payload[8 + n] in (0, 1)
        entries.append((payload[8:8 + n].decode(), payload[8 + n]))
        pos += 4 + length + 4
    assert pos == len(data), "bytes after the last entry"
    return entries


def encode_segment(entries):
    out = struct.pack("<Q", len(entries)) + b"LMSG"
    for id_, flag in entries:
        raw = id_.encode()
        record = struct.pack("<I", 8 + len(raw) + 1) + struct.pack("<Q", len(raw)) + raw + bytes([flag])
        out += record + struct.pack("<I", zlib.crc32(record))
    return out


def snapshot(path):
    """Every file's inode, modification time and bytes: a rewrite in place
    or through a rename both show."""
    state = {}
    for name in os.listdir(path):
        full = os.path.join(path, name)
        st = os.stat(full)
        with open(full, "rb") as f:
            state[name] = (st.st_ino, st.st_mtime_ns, f.read())
    return state


def file_bytes(path, name):
    with open(os.path.join(path, name), "rb") as f:
        return f.read()


def manifest(path):
    return json.loads(file_bytes(path, "manifest.json"))


def own_hit(db, id_, v):
    """The ID's score for its own vector; it must be the best hit."""
    hits = db.search(v, 3, include=["id", "score"])
    assert hits[0]["id"] == id_, hits
    return hits[0]["score"]


def reopened(path, **kwargs):
    """A new database, closed and opened again: every handle after the
    creating one scores with the stored rotation, so scores taken from such
    handles compare exactly."""
    Database.open(path, dimension=D, metric="l2", **kwargs).close()
    return Database.open(path, **kwargs)


# --- flush and segment files -------------------------------------------------

@pytest.mark.parametrize("before", ["fresh", "after_flush_and_update_metadata"])
def test_flush_with_nothing_pending_changes_no_file(db_path, before):
    db = Database.open(db_path, dimension=D)
    if before != "fresh":
        db.insert_batch(["a", "b"], np.stack([vec(1), vec(2)]), [{"k": 1}, {"k": 2}])
        db.flush()
        # Already durable through the metadata store's own log.
        db.update_metadata("a", {"k": 10})
    state = snapshot(db_path)
    assert db.flush() is None
    assert db.checkpoint() is None
    assert snapshot(db_path) == state
    if before != "fresh":
        assert db.get("a")["metadata"] == {"k": 10}
    db.close()


def test_threshold_flushes_write_numbered_segments_in_log_order(db_path):
    db = Database.open(db_path, dimension=D, wal_flush_threshold=100)
    for i in range(250):
        db.insert(f"v{i}", vec(i))
        if i == 99:
            assert db.stats()["segment_count"] == 1 and db.stats()["buffered_vectors"] == 0
    stats = db.stats()
    assert (stats["segment_count"], stats["buffered_vectors"]) == (2, 50)
    assert segment_names(db_path) == ["seg-00000000.bin", "seg-00000001.bin"]
    for k, name in enumerate(segment_names(db_path)):
        assert read_segment(os.path.join(db_path, name)) == [(f"v{i}", 0) for i in range(100 * k, 100 * k + 100)]
    assert os.path.getsize(os.path.join(db_path, "wal.log")) > len(WAL_HEADER)

    # The rest, with a deletion, goes to the next segment in log order.
    assert db.delete("v3") is True
    db.flush()
    stats = db.stats()
    assert (stats["segment_count"], stats["buffered_vectors"]) == (3, 0)
    assert read_segment(os.path.join(db_path, "seg-00000002.bin")) == (
        [(f"v{i}", 0) for i in range(200, 250)] + [("v3", 1)])
    assert file_bytes(db_path, "wal.log") == WAL_HEADER
    db.close()
    assert segment_names(db_path) == []
    db = Database.open(db_path)
    assert db.stats()["segment_count"] == 0 and len(db) == 249 and "v3" not in db
    db.close()


def test_periodic_flushes_log_the_id_pool_instead_of_rewriting_it(db_path):
    """A flush appends the ID pool's changes to live_ids.wal and rewrites
    live_ids.bin only once the log would name more slots than it holds (a
    rewrite at every flush made bulk loads cost the square of their size);
    a handle dropped without close then reopens from both."""
    db = Database.open(db_path, dimension=D, metric="l2", wal_flush_threshold=10)
    rewrites, last = 0, None
    for i in range(160):
        db.insert(f"v{i}", vec(i))
        if i % 10 == 9:  # the insert ran a flush
            # A rename always brings another inode than the file it replaces.
            ino = os.stat(os.path.join(db_path, "live_ids.bin")).st_ino
            rewrites += last is not None and ino != last
            last = ino
    # Sixteen flushes; the snapshot follows at 30, 70 and 150 slots.
    assert rewrites == 3
    assert os.path.getsize(os.path.join(db_path, "live_ids.wal")) > 32
    del db
    db = Database.open(db_path)
    assert len(db) == 160 and all(f"v{i}" in db for i in range(160))
    assert own_hit(db, "v159", vec(159)) is not None
    db.close()
    assert not os.path.exists(os.path.join(db_path, "live_ids.wal"))


SYNC_CHILD = """
import os, sys
import numpy as np
from lumora import Database
db = Database.open(sys.argv[1], dimension=8)
rng = np.random.default_rng(0)
db.insert_batch([f"a{i}" for i in range(40)], rng.standard_normal((40, 8)),
                metadatas=[{"i": i} for i in range(40)])
db.flush()
db.insert("late", rng.standard_normal(8), metadata={"late": True})
db.update_metadata("a1", metadata={"changed": 1})
fd = os.open(sys.argv[2], os.O_CREAT | os.O_WRONLY)
os.fsync(fd)  # marks in the trace where the second flush begins
db.flush()
os._exit(0)
"""


needs_strace = pytest.mark.skipif(shutil.which("strace") is None,
                                  reason="strace is not installed (scripts/setup.sh installs it)")


def second_flush_until_the_cut(db_path, tmp_path):
    """Runs SYNC_CHILD under strace and returns the traced calls of its
    second flush up to the cut of wal.log."""
    marker, trace = str(tmp_path / "marker"), str(tmp_path / "trace")
    result = subprocess.run(["strace", "-f", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,openat",
                             sys.executable, "-c", SYNC_CHILD, db_path, marker], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    with open(trace) as f:
        calls = f.read().splitlines()
    start = next(i for i, line in enumerate(calls) if f"<{marker}>" in line)
    flush = calls[start + 1:]
    # wal.log is cut by opening it with O_TRUNC.
    wal = f'"{os.path.join(db_path, "wal.log")}"'
    cut = next(i for i, line in enumerate(flush) if wal in line and "O_TRUNC" in line)
    return flush[:cut]


@needs_strace
def test_flush_that_leaves_the_metadata_to_its_log_syncs_it_before_cutting_wal_log(db_path, tmp_path):
    """The second flush leaves the metadata snapshot to metadata.wal (small
    beside the snapshot); from the cut of wal.log on, metadata.wal is the
    only copy of those changes, so it must reach stable storage first."""
    before_cut = second_flush_until_the_cut(db_path, tmp_path)
    synced = [line for line in before_cut if "sync(" in line and "metadata.wal>" in line]
    assert len(synced) == 1, "\n".join(before_cut)
    # The snapshot was left to the log, and reopening finds the changes.
    assert os.path.exists(os.path.join(db_path, "metadata.wal"))
    with Database.open(db_path) as db:
        assert db.get("a1")["metadata"] == {"changed": 1}
        assert db.get("late")["metadata"] == {"late": True}


@needs_strace
def test_flush_that_begins_the_id_pool_log_syncs_it_and_its_name_before_cutting_wal_log(db_path, tmp_path):
    """The second flush adds one slot to a 40-slot pool, so it begins
    live_ids.wal instead of rewriting live_ids.bin; the new file is durable
    only once both its data and the directory entry naming it are synced."""
    before_cut = second_flush_until_the_cut(db_path, tmp_path)
    created = next(i for i, line in enumerate(before_cut)
                   if "live_ids.wal" in line and "openat(" in line and "O_CREAT" in line)
    after = before_cut[created:]
    assert any("sync(" in line and "live_ids.wal>" in line for line in after), "\n".join(before_cut)
    directory = f"<{os.path.realpath(db_path)}>"
    assert any("fsync(" in line and line.split("(", 1)[1].split(")", 1)[0].endswith(directory)
               for line in after), "\n".join(before_cut)
    with Database.open(db_path) as db:
        assert "late" in db and len(db) == 41


def test_open_that_replays_the_log_flushes_it(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]))
    db.delete("b")
    del db  # dropped without close: only the log holds the writes
    assert segment_names(db_path) == []
    db = Database.open(db_path)
    assert file_bytes(db_path, "wal.log") == WAL_HEADER
    assert segment_names(db_path) == ["seg-00000000.bin"]
    assert read_segment(os.path.join(db_path, "seg-00000000.bin")) == [("a", 0), ("b", 0), ("c", 0), ("b", 1)]
    stats = db.stats()
    assert (stats["segment_count"], stats["buffered_vectors"]) == (1, 0)
    # The replayed deletion made slot compaction due; the flush ran it.
    assert stats["live_slot_count"] == 2 and db.list_all() == ["a", "c"]
    db.close()


IDS_IN_BYTE_ORDER = ["B", "a10", "a9", "b", "z", "é", "中"]


def test_checkpoint_compacts_segments_from_ten_on(db_path):
    db = Database.open(db_path, dimension=D)
    # Nine flushes whose segments repeat and delete IDs.
    ids = list(reversed(IDS_IN_BYTE_ORDER)) + ["gone"]
    for k in range(9):
        db.upsert(ids[k % len(ids)], vec(k))
        if k == 7:
            db.delete("gone")
        db.flush()
    assert db.stats()["segment_count"] == 9
    state = snapshot(db_path)
    db.checkpoint()  # nothing pending: no flush, and nine is too few
    assert snapshot(db_path) == state

    db.upsert("a9", vec(99))  # pending: checkpoint flushes the tenth, then compacts
    db.checkpoint()
    assert segment_names(db_path) == ["seg-00000010.bin"]
    assert read_segment(os.path.join(db_path, "seg-00000010.bin")) == [(i, 0) for i in IDS_IN_BYTE_ORDER]
    assert db.stats()["segment_count"] == 1
    assert not os.path.exists(os.path.join(db_path, "compaction_state.json"))
    # Numbering continues after the compacted segment.
    db.insert("next", vec(100))
    db.flush()
    assert segment_names(db_path) == ["seg-00000010.bin", "seg-00000011.bin"]
    db.close()


def test_sixty_fourth_flush_compacts_on_its_own(db_path):
    db = Database.open(db_path, dimension=D, wal_flush_threshold=1)
    ids = [f"id{i:02d}" for i in reversed(range(64))]
    for i, id_ in enumerate(ids[:63]):
        db.insert(id_, vec(i))
    assert db.stats()["segment_count"] == 63
    db.insert(ids[63], vec(0))
    assert segment_names(db_path) == ["seg-00000064.bin"]
    assert read_segment(os.path.join(db_path, "seg-00000064.bin")) == [(i, 0) for i in sorted(ids)]
    db.close()


# --- slot compaction ---------------------------------------------------------

@pytest.mark.parametrize("rerank", [False, True])
def test_flush_after_delete_renumbers_survivors(db_path, rerank):
    kwargs = {"rerank": True, "rerank_precision": "f32"} if rerank else {}
    db = reopened(db_path, **kwargs)
    vs = [vec(10 + i) for i in range(3)]
    db.insert_batch(["a", "b", "c"], np.stack(vs), [{"n": 0}, {"n": 1}, {"n": 2}], ["doc a", None, "doc c"])
    db.flush()
    stats = db.stats()
    code_stride = stats["live_codes_bytes"] // stats["live_slot_count"]
    raw_stride = stats["live_vectors_bytes_estimate"] // stats["live_slot_count"]
    files = ["live_codes.bin"] + (["live_vectors.bin"] if rerank else [])
    strides = {"live_codes.bin": code_stride, "live_vectors.bin": raw_stride}
    before = {f: file_bytes(db_path, f) for f in files}
    score_c = own_hit(db, "c", vs[2])

    assert db.delete("b") is True
    db.flush()
    assert db.stats()["live_slot_count"] == 2
    for f in files:
        s, after = strides[f], file_bytes(db_path, f)
        assert len(after) >= 2 * s
        # a stays in slot 0, c moves from slot 2 to slot 1, byte for byte.
        assert after[:s] == before[f][:s]
        assert after[s:2 * s] == before[f][2 * s:3 * s]

    def check(db):
        assert db.list_all() == ["a", "c"] and "b" not in db and db.get("b") is None
        assert db.get("c") == {"id": "c", "metadata": {"n": 2}, "document": "doc c"}
        assert db.get("a")["document"] == "doc a"
        assert own_hit(db, "c", vs[2]) == score_c

    check(db)
    db.close()
    db = Database.open(db_path, **kwargs)
    check(db)
    db.close()


def test_close_with_pending_deletions_compacts_first(db_path):
    db = reopened(db_path)
    ids = [f"k{i}" for i in range(6)]
    db.insert_batch(ids, np.stack([vec(i) for i in range(6)]), [{"i": i} for i in range(6)])
    db.flush()
    db.delete("k1")
    db.delete_batch(["k4"])
    stats = db.stats()
    stride = stats["live_codes_bytes"] // stats["live_slot_count"]
    assert stats["live_slot_count"] == 6  # nothing compacted before close
    db.close()
    assert os.path.getsize(os.path.join(db_path, "live_codes.bin")) == 4 * stride
    db = Database.open(db_path)
    assert db.stats()["live_slot_count"] == 4
    assert db.list_all() == ["k0", "k2", "k3", "k5"]
    assert db.get("k5")["metadata"] == {"i": 5}
    own_hit(db, "k5", vec(5))
    db.close()


# --- close -------------------------------------------------------------------

def test_close_after_ten_thousand_inserts_leaves_exact_files(db_path):
    db = Database.open(db_path, dimension=D)
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((10_000, D)).astype(np.float32)
    ids = [f"id{i}" for i in range(10_000)]
    # Chunks of 2000 rows: the third one reaches the default threshold of 5000.
    db.insert_batch(ids[:6000], vectors[:6000])
    db.insert_batch(ids[6000:], vectors[6000:])
    stats = db.stats()
    assert stats["buffered_vectors"] == 4000 and stats["segment_count"] == 1
    stride = stats["live_codes_bytes"] // stats["live_slot_count"]
    db.close()
    assert file_bytes(db_path, "wal.log") == WAL_HEADER
    assert os.path.getsize(os.path.join(db_path, "live_codes.bin")) == 10_000 * stride
    assert segment_names(db_path) == []
    db = Database.open(db_path)
    assert len(db) == 10_000 and db.list_all()[-1] == "id9999"
    db.close()


def test_close_twice_touches_nothing(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(0))
    assert db.close() is None
    state = snapshot(db_path)
    assert db.close() is None
    assert snapshot(db_path) == state


@pytest.mark.parametrize("compaction_pending", [False, True])
def test_close_whose_log_truncation_fails_keeps_the_handle_usable(db_path, compaction_pending):
    db = reopened(db_path)
    db.insert_batch([f"k{i}" for i in range(10)], np.stack([vec(i) for i in range(10)]))
    db.delete("k2")
    if not compaction_pending:
        db.flush()  # slot compaction done: close goes straight to the files
    db.insert("late", vec(50))
    wal = os.path.join(db_path, "wal.log")
    os.remove(wal)
    os.mkdir(wal)
    with pytest.raises(RuntimeError) as err:
        db.close()
    assert str(err.value) == ("close: flush_for_close failed: flush_for_close: wal.truncate failed: "
                              "Is a directory (os error 21)")
    # Reads and writes of every kind still work on the open handle.
    own_hit(db, "k7", vec(7))
    db.insert("new", vec(100))
    assert db.delete("k3") is True
    own_hit(db, "new", vec(100))
    assert len(db) == 10
    os.rmdir(wal)
    db.close()
    assert file_bytes(db_path, "wal.log") == WAL_HEADER
    db = Database.open(db_path)
    assert sorted(db.list_all()) == sorted(["new", "late"] + [f"k{i}" for i in range(10) if i not in (2, 3)])
    own_hit(db, "new", vec(100))
    db.close()


@pytest.mark.parametrize("blocked, message", [
    ("live_ids.bin.tmp", "flush_for_close: persist_id_pool failed: Is a directory (os error 21)"),
    ("metadata.tmp", "flush_for_close: metadata.flush failed: cannot write {dir}/metadata.tmp: "
                     "Is a directory (os error 21)"),
])
def test_failed_close_keeps_the_log_until_everything_is_written(db_path, blocked, message):
    db = reopened(db_path)
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]), [{"i": i} for i in range(3)])
    os.mkdir(os.path.join(db_path, blocked))
    with pytest.raises(RuntimeError) as err:
        db.close()
    assert str(err.value) == "close: flush_for_close failed: " + message.format(dir=db_path)
    assert file_bytes(db_path, "wal.log") != WAL_HEADER
    own_hit(db, "b", vec(1))
    os.rmdir(os.path.join(db_path, blocked))
    del db  # a crash now: the log still holds every write
    db = Database.open(db_path)
    assert db.list_all() == ["a", "b", "c"] and db.get("c")["metadata"] == {"i": 2}
    own_hit(db, "b", vec(1))
    db.close()


def test_manifest_vector_count_stays_current_and_quantizer_is_null(db_path):
    Database.open(db_path, dimension=D).close()
    m = manifest(db_path)
    # An older writer's embedded quantizer record is never written back.
    m["quantizer"] = {"legacy": True}
    with open(os.path.join(db_path, "manifest.json"), "w") as f:
        json.dump(m, f, indent=2)
    db = Database.open(db_path, wal_flush_threshold=10)
    for i in range(25):
        db.insert(f"v{i}", vec(i))
    m = manifest(db_path)
    assert m["vector_count"] == 20 and m["quantizer"] is None
    db.flush()
    assert manifest(db_path)["vector_count"] == 25
    db.delete_batch(["v0", "v1", "v2"])
    db.close()
    m = manifest(db_path)
    assert m["vector_count"] == 22 and m["quantizer"] is None


# --- missing ID pool ----------------------------------------------------------

def test_missing_id_pool_after_clean_close(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(0))
    db.close()
    os.remove(os.path.join(db_path, "live_ids.bin"))
    with pytest.raises(RuntimeError) as err:
        Database.open(db_path)
    assert str(err.value) == "live_ids.bin missing and WAL is empty; database state appears corrupt"

    # Without slots there is nothing the pool could have described.
    empty = db_path + "-empty"
    Database.open(empty, dimension=D).close()
    os.remove(os.path.join(empty, "live_ids.bin"))
    db = Database.open(empty)
    assert len(db) == 0
    db.close()


def test_missing_id_pool_with_a_log_rebuilds_from_the_log_alone(db_path):
    db = reopened(db_path)
    db.insert_batch(["x", "y", "z"], np.stack([vec(i) for i in range(3)]), [{"old": i} for i in range(3)])
    db.flush()  # x, y, z now live only in the flushed files
    db.insert("a", vec(10), {"n": "a"})
    db.insert("b", vec(11), {"n": "b"}, "doc b")
    db.delete("a")
    score_b = own_hit(db, "b", vec(11))
    del db
    os.remove(os.path.join(db_path, "live_ids.bin"))
    db = Database.open(db_path)
    assert db.list_all() == ["b"]
    assert db.get("b") == {"id": "b", "metadata": {"n": "b"}, "document": "doc b"}
    assert db.stats()["live_slot_count"] == 1
    assert own_hit(db, "b", vec(11)) == score_b
    db.close()


# --- recovery of an interrupted segment compaction -------------------------------

OLD = ["seg-00000000.bin", "seg-00000001.bin", "seg-00000002.bin"]
NEW = "seg-00000003.bin"


@pytest.fixture
def segmented(db_path):
    """A database dropped without close, holding three segments and an
    empty log."""
    db = Database.open(db_path, dimension=D, wal_flush_threshold=2)
    for i in range(6):
        db.insert(f"v{i}", vec(i))
    del db
    assert segment_names(db_path) == OLD
    return db_path


def journal(phase, old=OLD, new=NEW):
    return json.dumps({"phase": phase, "old_segment_names": old, "new_segment_name": new}, indent=2)


ALIVE = [(f"v{i}", 0) for i in range(6)]
GOOD_NEW = encode_segment(ALIVE)
BAD_CRC_NEW = GOOD_NEW[:-1] + bytes([GOOD_NEW[-1] ^ 0xFF])


@pytest.mark.parametrize("text, files, kept", [
    # A journal that cannot be read is deleted and no segment is touched.
    ("{\"phase\": \"prepa", {}, OLD),
    ("", {}, OLD),
    (json.dumps({"phase": "prepared"}), {}, OLD),
    (journal("done"), {}, OLD),
    # Names that are not segment files are never acted on.
    (journal("prepared", old=["manifest.json"] + OLD), {NEW: GOOD_NEW}, OLD + [NEW]),
    (journal("prepared", new="live_ids.bin"), {}, OLD),
    # The new segment never reached its name: its temporary goes.
    (journal("prepared"), {NEW + ".tmp": GOOD_NEW[:20]}, OLD),
    (journal("prepared"), {}, OLD),
    # Complete new segment: roll forward.
    (journal("prepared"), {NEW: GOOD_NEW}, [NEW]),
    (json.dumps(["prepared", OLD, NEW]), {NEW: GOOD_NEW}, [NEW]),
    (journal("prepared", old=OLD[1:] + ["seg-00000099.bin"]), {NEW: GOOD_NEW}, OLD[:1] + [NEW]),
    # A new segment that does not validate: roll back.
    (journal("prepared"), {NEW: BAD_CRC_NEW}, OLD),
    (journal("prepared"), {NEW: GOOD_NEW[:-6]}, OLD),
    (journal("prepared"), {NEW: GOOD_NEW[:5]}, OLD),
    # Finished before the crash: only the journal is left to delete.
    (journal("committed"), {NEW: GOOD_NEW, OLD[0]: None}, OLD[1:] + [NEW]),
])
def test_interrupted_segment_compaction_is_resolved_at_open(segmented, text, files, kept):
    path = segmented
    with open(os.path.join(path, "compaction_state.json"), "w") as f:
        f.write(text)
    for name, data in files.items():
        if data is None:
            os.remove(os.path.join(path, name))
        else:
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)
    before = {n: file_bytes(path, n) for n in kept if n in OLD}
    db = Database.open(path)
    assert not os.path.exists(os.path.join(path, "compaction_state.json"))
    assert segment_names(path) == sorted(kept)
    assert {n: file_bytes(path, n) for n in kept if n in OLD} == before
    assert os.path.exists(os.path.join(path, "manifest.json"))
    assert sorted(db.list_all()) == [i for i, _ in ALIVE]
    assert db.stats()["segment_count"] == len(kept)
    db.insert("after", vec(50))
    db.flush()
    # A new segment never reuses a name still on disk.
    assert len(segment_names(path)) == len(kept) + 1
    db.close()
    assert segment_names(path) == []


# --- recovery of an interrupted slot compaction ---------------------------------

# The files a slot compaction switches, as (temporary, final), in the order
# the engine journals them.
SWAPS = [("metadata.tmp", "metadata.bin"), ("metadata.docs.tmp", "metadata.docs.zst"),
         ("metadata.idx.tmp", "metadata.idx"), ("live_codes.bin.tmp", "live_codes.bin"),
         ("live_vectors.bin.tmp", "live_vectors.bin"), ("live_ids.bin.tmp", "live_ids.bin")]
RERANK = {"rerank": True, "rerank_precision": "f32"}
VS = [vec(20 + i) for i in range(3)]


@pytest.fixture
def three_flushed(db_path):
    """a, b and c with metadata and documents, flushed, handle dropped: the
    log is empty."""
    db = reopened(db_path, **RERANK)
    db.insert_batch(["a", "b", "c"], np.stack(VS), [{"n": 0}, {"n": 1}, {"n": 2}], ["doc a", "doc b", "doc c"])
    db.flush()
    scores = {i: own_hit(db, i, v) for i, v in zip("abc", VS)}
    del db
    assert file_bytes(db_path, "wal.log") == WAL_HEADER
    return db_path, scores


@pytest.mark.parametrize("renamed_before_crash", [0, 1, 4, len(SWAPS)])
def test_interrupted_slot_compaction_is_finished_at_open(tmp_path, three_flushed, renamed_before_crash):
    path, scores = three_flushed
    # The compacted files, as a finished compaction of the same state without b leaves them.
    done = str(tmp_path / "done")
    shutil.copytree(path, done)
    db = Database.open(done, **RERANK)
    db.delete("b")
    db.close()

    # The crashed compaction: every temporary written, the journal written,
    # some of the renames done. The log is empty, so only the journal can
    # take b away.
    swaps, deletions = [], []
    for tmp, final in SWAPS:
        if os.path.exists(os.path.join(done, final)):
            shutil.copyfile(os.path.join(done, final), os.path.join(path, tmp))
            swaps.append([tmp, final])
        else:
            deletions.append(final)
    deletions += ["metadata.wal", "wal.log"]
    with open(os.path.join(path, "swap_journal.json"), "w") as f:
        json.dump({"swaps": swaps, "deletions": deletions}, f, indent=2)
    for tmp, final in swaps[:renamed_before_crash]:
        os.rename(os.path.join(path, tmp), os.path.join(path, final))

    db = Database.open(path, **RERANK)
    leftovers = [n for n in os.listdir(path) if n.endswith(".tmp") or n == "swap_journal.json"]
    assert leftovers == []
    for name in ("live_codes.bin", "live_ids.bin", "live_vectors.bin"):
        assert file_bytes(path, name) == file_bytes(done, name)
    assert db.list_all() == ["a", "c"] and "b" not in db
    assert db.stats()["live_slot_count"] == 2
    assert db.get("c") == {"id": "c", "metadata": {"n": 2}, "document": "doc c"}
    assert own_hit(db, "c", VS[2]) == scores["c"]
    # The journal deleted the log this handle opened first: later writes
    # must reach the new one.
    db.insert("d", vec(30), {"n": 3})
    del db
    db = Database.open(path)
    assert db.list_all() == ["a", "c", "d"] and db.get("d")["metadata"] == {"n": 3}
    db.close()


@pytest.mark.parametrize("journal_text", [
    None,
    '{"swaps": [["live_codes.bin.tmp", "live_co',
    json.dumps({"swaps": [["live_codes.bin.tmp", "../live_codes.bin"]], "deletions": []}),
    json.dumps({"swaps": [["live_codes.bin.tmp", "live_codes.bin"]], "deletions": ["SENTINEL"]}),
])
def test_temporaries_without_a_usable_journal_are_deleted(tmp_path, three_flushed, journal_text):
    path, scores = three_flushed
    sentinel = tmp_path / "outside"
    sentinel.write_bytes(b"keep")
    before = snapshot(path)
    stray = [tmp for tmp, _ in SWAPS] + ["swap_journal.json.tmp"]
    for name in stray:
        with open(os.path.join(path, name), "wb") as f:
            f.write(b"\x00" * 40)
    if journal_text is not None:
        with open(os.path.join(path, "swap_journal.json"), "w") as f:
            f.write(journal_text.replace("SENTINEL", str(sentinel)))
    db = Database.open(path, **RERANK)
    assert sentinel.read_bytes() == b"keep"
    assert not [n for n in os.listdir(path) if n.endswith(".tmp") or n == "swap_journal.json"]
    for name in ("live_codes.bin", "live_ids.bin", "live_vectors.bin", "metadata.bin"):
        assert file_bytes(path, name) == before[name][2]
    assert db.list_all() == ["a", "b", "c"]
    assert db.get("b") == {"id": "b", "metadata": {"n": 1}, "document": "doc b"}
    for i, v in zip("abc", VS):
        assert own_hit(db, i, v) == scores[i]
    db.close()


# --- failing writes ------------------------------------------------------------

@pytest.mark.parametrize("pending_deletion", [False, True])
@pytest.mark.parametrize("then", ["crash", "retry"])
def test_failed_flush_loses_nothing(db_path, pending_deletion, then):
    db = reopened(db_path)
    db.insert_batch([f"k{i}" for i in range(10)], np.stack([vec(i) for i in range(10)]),
                    [{"i": i} for i in range(10)])
    db.flush()
    db.insert("a", vec(20), {"n": "a"})
    if pending_deletion:
        db.delete("k3")  # the flush compacts slots first, and that fails
    # A directory where the ID pool's changes go: the write fails with
    # EISDIR. A compaction writes a new live_ids.bin; otherwise the flush
    # appends to the pool's log.
    blocker = os.path.join(db_path, "live_ids.bin.tmp" if pending_deletion else "live_ids.wal")
    os.mkdir(blocker)
    with pytest.raises(RuntimeError) as err:
        db.flush()
    prefix = "" if pending_deletion else f"cannot append to {blocker}: "
    assert str(err.value) == prefix + "Is a directory (os error 21)"
    assert file_bytes(db_path, "wal.log") != WAL_HEADER
    own_hit(db, "a", vec(20))
    db.insert("b", vec(21), {"n": "b"})
    os.rmdir(blocker)
    if then == "retry":
        db.flush()
        assert file_bytes(db_path, "wal.log") == WAL_HEADER
    del db  # no close: what is on disk must be enough
    db = Database.open(db_path)
    expected = [f"k{i}" for i in range(10) if not (pending_deletion and i == 3)] + ["a", "b"]
    assert db.list_all() == expected
    assert db.get("a")["metadata"] == {"n": "a"} and db.get("k9")["metadata"] == {"i": 9}
    own_hit(db, "b", vec(21))
    db.close()


@pytest.mark.parametrize("blocked", ["metadata.idx", "live_ids.bin", "metadata.docs.zst"])
def test_directory_at_a_compacted_files_name_fails_the_flush_naming_it(db_path, blocked):
    db = reopened(db_path)
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]), [{"i": i} for i in range(3)],
                    ["doc a", "doc b", "doc c"])
    db.flush()
    db.delete("b")
    full = os.path.join(db_path, blocked)
    os.remove(full)
    os.mkdir(full)
    unsegmented = lambda: sorted(n for n in os.listdir(db_path) if not n.startswith("seg-"))
    before = unsegmented()
    with pytest.raises(RuntimeError) as err:
        db.flush()  # compacts the slots first, which would replace the file
    assert type(err.value) is RuntimeError and blocked in str(err.value)
    assert unsegmented() == before  # no temporary left behind
    assert db.list_all() == ["a", "c"]
    own_hit(db, "c", vec(2))
    os.rmdir(full)
    db.close()
    db = Database.open(db_path)
    assert db.list_all() == ["a", "c"]
    assert db.get("c") == {"id": "c", "metadata": {"i": 2}, "document": "doc c"}
    db.close()


GROW_PAST_LIMIT = r"""
import json, os, resource, signal, sys
import numpy as np
from lumora import Database

path, limit = sys.argv[1], int(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
db = Database.open(path)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
out = {}
for name, call in [
        ("insert", lambda: db.insert("over", np.full(16, 0.5, np.float32))),
        ("batch", lambda: db.insert_batch(["b0", "b1"], np.full((2, 16), 0.25, np.float32))),
        ("search", lambda: db.search(np.ones(16, np.float32), 1, include=["id"])[0]["id"]),
        ("delete", lambda: db.delete("k1"))]:
    try:
        out[name] = call()
    except BaseException as e:
        out[name] = f"{type(e).__name__}: {e}"
print(json.dumps(out), flush=True)
os._exit(0)  # no close: the next open recovers from what is on disk
"""


@pytest.fixture
def failed_grow(db_path):
    """A database whose live_codes.bin is full, and a process that may not
    write a file as large as the next growth needs: what its calls returned."""
    Database.open(db_path, dimension=D, metric="l2").close()
    db = Database.open(db_path)
    # 16384 slots fill the first growth step of the slot files exactly.
    n = 16384
    db.insert_batch([f"k{i}" for i in range(n)], np.random.default_rng(3).standard_normal((n, D)))
    db.flush()
    full = db.stats()["live_codes_bytes"]
    db.close()
    assert os.path.getsize(os.path.join(db_path, "live_codes.bin")) == full
    run = subprocess.run([sys.executable, "-c", GROW_PAST_LIMIT, db_path, str(2 * full - 1)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_write_that_cannot_grow_the_slot_file_fails_with_the_os_error(db_path, failed_grow):
    assert failed_grow["insert"] == "RuntimeError: File too large (os error 27)"
    assert failed_grow["batch"] == "RuntimeError: File too large (os error 27)"
    db = Database.open(db_path)
    # A write that reported failure must not come back from the log.
    assert not {"over", "b0", "b1"} & set(db.list_all())
    # The delete attempted after the failure may or may not have happened.
    assert all(f"k{i}" in db for i in range(16384) if i != 1)
    own_hit(db, "k5", np.random.default_rng(3).standard_normal((6, D))[5])
    db.close()


def test_handle_stays_usable_after_a_failed_growth(failed_grow):
    assert failed_grow["delete"] is True
    assert isinstance(failed_grow["search"], str) and failed_grow["search"].startswith("k")


def test_log_entry_nested_past_any_storable_record_fails_the_open_without_crashing(db_path):
    # A well-framed entry (valid CRC) whose metadata text nests 300 000
    # levels deep: replay used to build it whole and copy it recursively,
    # overflowing the stack. The open runs in a child so a crash shows.
    Database.open(db_path, dimension=8).close()

    def field(data):
        return struct.pack("<Q", len(data)) + data

    meta = b'{"properties":{"a":' + b"[" * 300000 + b"]" * 300000 + b'},"document":null}'
    payload = field(b"deep") + field(bytes(4)) + field(b"") + struct.pack("<ff", 0.0, 1.0) + field(meta) + b"\0"
    frame = field(payload)
    with open(os.path.join(db_path, "wal.log"), "wb") as f:
        f.write(WAL_HEADER + frame + struct.pack("<I", zlib.crc32(frame)))
    script = ("import sys, lumora\n"
              "try:\n    lumora.Database.open(sys.argv[1])\n"
              "except RuntimeError as e:\n    print(e)\n")
    child = subprocess.run([sys.executable, "-c", script, db_path], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    assert "JSON nesting exceeds 513 levels" in child.stdout
