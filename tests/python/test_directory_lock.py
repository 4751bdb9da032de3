"""One handle per database directory, slot writes that stay inside the
files, and a close that lets go of every descriptor and mapping."""
import gc
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumora
from lumora import Database
from lumora._testing import fail_internally

D = 8


def vec(seed):
    return np.random.default_rng(seed).standard_normal(D).astype(np.float32)


def run_child(code, *args):
    """Runs a Python snippet in a fresh interpreter; returns (returncode, stdout, stderr)."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                           capture_output=True, text=True)
    return child.returncode, child.stdout, child.stderr


def held_paths(prefix):
    """Descriptors and mappings of this process that refer to files under prefix."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor listdir itself used
        if target == prefix or target.startswith(prefix + "/"):
            held.append(("fd", target))
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip().startswith(prefix + "/"):
                held.append(("map", fields[5].strip()))
    return held


def ways_to_name(tmp_path, db_path):
    link = tmp_path / "link"
    if not link.exists():
        link.symlink_to(db_path)
    return [
        dict(path=db_path),
        dict(path=db_path + "/"),
        dict(path="file://" + db_path),
        dict(path=str(tmp_path), collection="db"),
        dict(path=str(link)),
    ]


def test_second_handle_in_the_same_process_is_refused(tmp_path, db_path):
    db = Database.open(db_path, dimension=D, rerank=True)
    db.insert("a", vec(1))
    before = {n: os.path.getsize(os.path.join(db_path, n)) for n in os.listdir(db_path)}
    for kwargs in ways_to_name(tmp_path, db_path):
        for extra in ({}, dict(dimension=D)):
            with pytest.raises(RuntimeError) as err:
                Database.open(**kwargs, **extra)
            assert db_path in str(err.value) or str(tmp_path / "link") in str(err.value)
            assert "already open" in str(err.value)
    # The refused opens changed nothing and the first handle works on.
    assert {n: os.path.getsize(os.path.join(db_path, n)) for n in os.listdir(db_path)} == before
    db.insert("b", vec(2))
    assert [h["id"] for h in db.search(vec(2), 1)] == ["b"]
    db.close()
    with Database.open(db_path) as again:
        assert len(again) == 2


def test_dropping_a_handle_releases_the_directory(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(1))
    del db
    gc.collect()
    with Database.open(db_path) as again:
        assert "a" in again


def test_another_process_is_refused_until_the_holder_dies(db_path):
    Database.open(db_path, dimension=D).close()
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys
            from lumora import Database
            db = Database.open(sys.argv[1])
            db.insert("child", [1.0] * 8)
            print("open", flush=True)
            sys.stdin.read()
        """), db_path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(RuntimeError, match="already open") as err:
            Database.open(db_path)
        assert db_path in str(err.value)
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    # The kernel drops the lock with the process; the log brings the write back.
    with Database.open(db_path) as db:
        assert "child" in db


def test_a_child_process_is_refused_while_this_one_holds_the_directory(db_path):
    db = Database.open(db_path, dimension=D)
    code, out, err = run_child("""
        import sys
        from lumora import Database
        try:
            Database.open(sys.argv[1])
        except RuntimeError as e:
            print(e)
    """, db_path)
    assert code == 0, err
    assert "already open" in out and db_path in out
    db.close()
    code, out, err = run_child("""
        import sys
        from lumora import Database
        Database.open(sys.argv[1]).close()
        print("reopened")
    """, db_path)
    assert (code, out) == (0, "reopened\n"), err


def test_a_poisoned_handle_lets_go_of_the_directory(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(1))
    with pytest.raises(lumora.InternalError):
        fail_internally(db)
    with Database.open(db_path) as again:
        assert "a" in again
    with pytest.raises(RuntimeError, match="poisoned"):
        db.count()


# A second handle that closes trims live_codes.bin to its exact size under
# the first handle's mapping; a write of the first into the cut-off pages used
# to kill the process with SIGBUS. Run in a child so that a regression fails
# this test instead of killing the test run.
TWO_HANDLES = """
    import sys
    from lumora import Database
    path = sys.argv[1]
    first = Database.open(path, dimension=8)
    first.insert("a", [1.0] * 8)
    try:
        second = Database.open(path)
    except RuntimeError:
        print("second refused")
    else:
        second.close()
    first.insert("b", [2.0] * 8)
    first.upsert("a", [3.0] * 8)
    first.delete("b")
    first.close()
    print(sorted(Database.open(path).list_ids()))
"""


def test_a_second_handle_can_no_longer_cut_the_files_under_the_first(db_path):
    code, out, err = run_child(TWO_HANDLES, db_path)
    assert code == 0, f"child died with {code}: {err}"
    assert out == "second refused\n['a']\n"


# The same damage done by another program: every slot write checks first that
# the file still backs the slots it may touch.
CUT_FILE = """
    import os, sys
    import numpy as np
    from lumora import Database
    path, name, keep_slots = sys.argv[1], sys.argv[2], int(sys.argv[3])
    db = Database.open(path, dimension=8, rerank=True)
    db.insert_batch(["a", "b"], np.array([[1.0] * 8, [2.0] * 8]))
    file = os.path.join(path, name)
    keep = keep_slots * (os.path.getsize(file) // 16384)  # grown to 16384 slots
    print(keep)
    os.truncate(file, keep)
    for call in (lambda: db.insert("c", [3.0] * 8),
                 lambda: db.insert_batch(["d"], np.array([[4.0] * 8])),
                 lambda: db.upsert("a", [5.0] * 8),
                 lambda: db.delete("a"),
                 lambda: db.delete_batch(["b"])):
        try:
            call()
            print("written")
        except RuntimeError as e:
            print(e)
    print(sorted(db.list_ids()))
"""


@pytest.mark.parametrize("name,keep_slots,outcomes,left", [
    # Nothing left: no slot may be written.
    ("live_codes.bin", 0, "EEEEE", "['a', 'b']"),
    ("live_vectors.bin", 0, "EEEEE", "['a', 'b']"),
    # Trimmed to the slots in use, as a closing handle does: the existing
    # slots can still be rewritten and deleted, a new one cannot be added.
    ("live_codes.bin", 2, "EEWWW", "[]"),
    ("live_vectors.bin", 2, "EEWWW", "[]"),
])
def test_a_slot_write_into_a_file_cut_short_is_an_error(db_path, name, keep_slots, outcomes, left):
    code, out, err = run_child(CUT_FILE, db_path, name, str(keep_slots))
    assert code == 0, f"child died with {code}: {err}"
    keep, *results, ids = out.splitlines()
    assert ids == left
    for outcome, line in zip(outcomes, results, strict=True):
        if outcome == "W":
            assert line == "written"
        else:
            assert line.startswith(f"corrupt store at {db_path}: {name} maps {keep} bytes but "), line


def test_close_releases_every_descriptor_and_mapping(db_path):
    db = Database.open(db_path, dimension=D, rerank=True)
    db.insert_batch([f"v{i}" for i in range(10)], np.stack([vec(i) for i in range(10)]),
                    metadatas=[{"i": i} for i in range(10)], documents=["text"] * 10)
    db.update_metadata("v1", {"i": -1})
    held = held_paths(db_path)
    assert ("fd", db_path + "/wal.log") in held
    assert any(kind == "map" for kind, _ in held)
    db.close()
    assert held_paths(db_path) == []
    with pytest.raises(RuntimeError, match="^database is closed"):
        db.count()
    assert db.close() is None  # the object itself stays alive and usable for close()
