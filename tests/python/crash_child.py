"""Writes to a database until killed, printing one line per acknowledged call.

Usage: crash_child.py PATH PREFIX SEED [WAL_FLUSH_THRESHOLD [MIX]]

MIX "all" (the default) runs every kind of call below; "ingest" never
deletes, so no flush compacts slots and the flushes log the ID pool's
changes in live_ids.wal instead of rewriting live_ids.bin.

"O" once the database is open. Before each call: "P <id> <id> ..." naming
the IDs the call may change (a call in flight when the child is killed may
or may not have taken effect; flush, checkpoint and reopen name none). After
it: "I <id>" for an insert or upsert that returned, "B <id> <id> ..." for an
insert_batch, "D <id> ..." for a delete or delete_batch, "U <id>" for an
update_metadata (same value again), "F" for a flush,
"K" for a checkpoint and "R" for a reopen (after a close, or after dropping
the handle without one, so that the reopen replays the log). Vectors and
metadata are functions of the ID (see vector_for, metadata_for), so the
parent can check what is stored. Deletions make slot compaction run at the
next flush or close; a small threshold makes flushes, and with them segment
compaction, frequent.
"""
import sys
import zlib

import numpy as np

from lumora import Database

D = 16


def vector_for(id_):
    rng = np.random.default_rng(zlib.crc32(id_.encode()))
    return rng.standard_normal(D).astype(np.float32)


def metadata_for(id_):
    return {"id": id_}


def main():
    path, prefix, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threshold = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] != "-" else None
    deletes = len(sys.argv) <= 5 or sys.argv[5] == "all"

    def open_db():
        return Database.open(path, dimension=D, metric="l2", wal_flush_threshold=threshold)

    rng = np.random.default_rng(seed)
    db = open_db()
    out = sys.stdout
    out.write("O\n")  # open: the parent's delay starts now
    out.flush()

    def announce(ids=()):
        out.write(" ".join(["P", *ids]) + "\n")
        out.flush()

    alive = []
    dead = []  # deleted by this child and not written again
    n = 0
    while True:
        action = rng.random()
        if action < 0.30:
            id_ = f"{prefix}-{n}"
            n += 1
            announce([id_])
            db.insert(id_, vector_for(id_), metadata_for(id_))
            alive.append(id_)
            out.write(f"I {id_}\n")
        elif action < 0.48:
            size = int(rng.integers(1, 300))
            ids = [f"{prefix}-{n + i}" for i in range(size)]
            n += size
            announce(ids)
            db.insert_batch(ids, np.stack([vector_for(i) for i in ids]), [metadata_for(i) for i in ids])
            alive.extend(ids)
            out.write("B " + " ".join(ids) + "\n")
        elif action < 0.61 and alive and deletes:
            id_ = alive.pop(int(rng.integers(0, len(alive))))
            announce([id_])
            assert db.delete(id_) is True, f"{id_} was not alive"
            dead.append(id_)
            out.write(f"D {id_}\n")
        elif action < 0.66 and len(alive) > 1 and deletes:
            picks = rng.choice(len(alive), size=min(len(alive), int(rng.integers(2, 20))), replace=False)
            ids = [alive[i] for i in picks]
            alive = [a for a in alive if a not in set(ids)]
            announce(ids)
            assert db.delete_batch(ids) == len(ids), "not every listed ID was alive"
            dead.extend(ids)
            out.write("D " + " ".join(ids) + "\n")
        elif action < 0.71 and dead:
            # Written again after its deletion, so replay meets both.
            id_ = dead.pop(int(rng.integers(0, len(dead))))
            announce([id_])
            db.insert(id_, vector_for(id_), metadata_for(id_))
            alive.append(id_)
            out.write(f"I {id_}\n")
        elif action < 0.77 and alive:
            id_ = alive[int(rng.integers(0, len(alive)))]
            announce([id_])
            db.upsert(id_, vector_for(id_), metadata_for(id_))
            out.write(f"I {id_}\n")
        elif action < 0.80 and alive:
            # Logged only in the metadata store's own log, which slot
            # compaction must not replay onto renumbered slots. The value is
            # the same, so a record landing on another slot shows.
            id_ = alive[int(rng.integers(0, len(alive)))]
            announce([id_])
            db.update_metadata(id_, metadata_for(id_))
            out.write(f"U {id_}\n")
        elif action < 0.88:
            announce()
            db.flush()
            out.write("F\n")
        elif action < 0.95:
            announce()
            db.checkpoint()
            out.write("K\n")
        elif action < 0.98:
            announce()
            db.close()
            db = open_db()
            out.write("R\n")
        else:
            # Dropped without close: the reopen replays the log, flushes and
            # compacts, and may itself be killed.
            announce()
            db = None
            db = open_db()
            out.write("R\n")
        out.flush()


if __name__ == "__main__":
    main()
