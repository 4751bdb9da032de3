"""Changes metadata in a database, then waits to be killed.

Usage:
  metadata_crash_child.py PATH scripted NAME
      Runs the scripted scenario NAME (see SCENARIOS), prints "ready" and
      blocks on standard input until the parent kills it.
  metadata_crash_child.py PATH random SEED PREFIX [WAL_FLUSH_THRESHOLD]
      Makes random metadata changes until killed. Before each call it prints
      "P <json>" describing the call, after it returns "A". The parent
      replays the acknowledged calls to know what the database must show.
"""
import json
import sys

import numpy as np

from lumora import Database

D = 8


def vec(i):
    return np.random.default_rng(i).standard_normal(D).astype(np.float32)


def pending_insert_then_update(db):
    # An earlier flush leaves live_ids.bin behind; "a" is only in wal.log.
    db.insert("base", vec(0), {"k": 0})
    db.flush()
    db.insert("a", vec(1), {"k": 1, "keep": "x"}, "doc a")
    db.update_metadata("a", {"k": 2})


def fresh_insert_then_update(db):
    # Nothing was ever flushed: wal.log is all there is besides metadata.wal.
    db.insert("a", vec(1), {"k": 1}, "doc a")
    db.update_metadata("a", {"k": 2})


def flushed_then_update(db):
    db.insert("a", vec(1), {"k": 1}, "doc a")
    db.insert("b", vec(2), {"k": 1})
    db.flush()
    db.update_metadata("a", None, "doc a2")
    db.update_metadata("b", {"k": 3, "t": [1, 2]})


def update_flush_update(db):
    db.insert("a", vec(1), {"k": 1}, "doc a")
    db.update_metadata("a", {"k": 2})
    db.flush()
    db.insert("b", vec(2), {"k": 5}, "doc b")  # pending in wal.log
    db.update_metadata("a", None, "doc a2")
    db.update_metadata("b", {"k": 6})
    db.flush()  # nothing pending: changes no file
    db.update_metadata("b", None, "doc b2")


def write_after_update(db):
    db.insert("base", vec(0))
    db.flush()
    db.insert("a", vec(1), {"k": 1}, "doc a")
    db.update_metadata("a", {"k": 2})
    db.upsert("a", vec(3), {"k": 3})  # replaces both parts
    db.insert("b", vec(2), {"k": 1}, "doc b")
    db.update_metadata("b", {})  # empty properties, the document stays
    db.upsert("c", vec(4), {"gone": True})
    db.upsert("c", vec(4))  # no metadata, no document: the record goes


def update_after_compaction(db):
    db.insert_batch([f"v{i}" for i in range(6)], np.stack([vec(i) for i in range(6)]),
                    metadatas=[{"i": i} for i in range(6)], documents=[f"doc {i}" for i in range(6)])
    db.delete("v1")
    db.delete("v3")
    db.flush()  # slot compaction renumbers v4 and v5
    db.update_metadata("v5", {"i": 50})
    db.update_metadata("v4", None, "doc 40")
    db.insert("w", vec(9), {"i": 9})  # pending in wal.log, on a new slot


SCENARIOS = {f.__name__: f for f in (
    pending_insert_then_update, fresh_insert_then_update, flushed_then_update, update_flush_update,
    write_after_update, update_after_compaction,
)}


def scripted(path, name):
    db = Database.open(path, dimension=D, metric="l2")
    SCENARIOS[name](db)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.read()  # killed while waiting here


def random_changes(path, seed, prefix, threshold):
    rng = np.random.default_rng(seed)
    db = Database.open(path, dimension=D, metric="l2", wal_flush_threshold=threshold)
    alive = list(db.list_all())
    n = 0

    def meta():
        if rng.random() < 0.25:
            return None
        return {"v": int(rng.integers(0, 1000)), "p": prefix}

    def doc():
        return None if rng.random() < 0.4 else f"doc {int(rng.integers(0, 1000))}"

    while True:
        r = rng.random()
        if r < 0.2 or not alive:
            id_ = f"{prefix}-{n}"
            n += 1
            call = {"op": "insert", "id": id_, "metadata": meta(), "document": doc()}
        elif r < 0.3:
            ids = [f"{prefix}-{n + i}" for i in range(int(rng.integers(1, 20)))]
            n += len(ids)
            call = {"op": "insert_batch", "ids": ids, "metadatas": [meta() for _ in ids],
                    "documents": [doc() for _ in ids]}
        elif r < 0.7:
            call = {"op": "update_metadata", "id": alive[int(rng.integers(0, len(alive)))],
                    "metadata": meta(), "document": doc()}
        elif r < 0.8:
            call = {"op": "upsert", "id": alive[int(rng.integers(0, len(alive)))], "metadata": meta(),
                    "document": doc()}
        elif r < 0.9:
            call = {"op": "delete", "id": alive[int(rng.integers(0, len(alive)))]}
        else:
            call = {"op": "flush"}
        sys.stdout.write("P " + json.dumps(call) + "\n")
        sys.stdout.flush()
        op = call["op"]
        if op == "insert":
            db.insert(call["id"], vec(n), call["metadata"], call["document"])
            alive.append(call["id"])
        elif op == "insert_batch":
            ids = call["ids"]
            db.insert_batch(ids, np.stack([vec(n + i) for i in range(len(ids))]), call["metadatas"],
                            call["documents"])
            alive.extend(ids)
        elif op == "update_metadata":
            db.update_metadata(call["id"], call["metadata"], call["document"])
        elif op == "upsert":
            db.upsert(call["id"], vec(n), call["metadata"], call["document"])
        elif op == "delete":
            db.delete(call["id"])
            alive.remove(call["id"])
        else:
            db.flush()
        sys.stdout.write("A\n")
        sys.stdout.flush()


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "scripted":
        scripted(path, sys.argv[3])
    else:
        threshold = int(sys.argv[5]) if len(sys.argv) > 5 else None
        random_changes(path, int(sys.argv[3]), sys.argv[4], threshold)


if __name__ == "__main__":
    main()
