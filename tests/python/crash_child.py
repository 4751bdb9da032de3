"""Writes to a database until killed, printing one line per acknowledged call.

Usage: crash_child.py PATH PREFIX SEED [WAL_FLUSH_THRESHOLD]

Before each call: "P <id> <id> ..." naming the IDs the call may change (a call
in flight when the child is killed may or may not have taken effect). After
it: "I <id>" for an insert or upsert that returned, "B <id> <id> ..." for an
insert_batch, "D <id>" for a delete that returned True. Vectors are a
function of the ID (see vector_for), so the parent can check stored codes.
"""
import sys
import zlib

import numpy as np

from lumora import Database

D = 16


def vector_for(id_):
    rng = np.random.default_rng(zlib.crc32(id_.encode()))
    return rng.standard_normal(D).astype(np.float32)


def main():
    path, prefix, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threshold = int(sys.argv[4]) if len(sys.argv) > 4 else None
    rng = np.random.default_rng(seed)
    db = Database.open(path, dimension=D, metric="l2", wal_flush_threshold=threshold)
    out = sys.stdout
    alive = []
    n = 0
    while True:
        action = rng.random()
        if action < 0.45:
            id_ = f"{prefix}-{n}"
            n += 1
            out.write(f"P {id_}\n")
            out.flush()
            db.insert(id_, vector_for(id_), {"n": n})
            alive.append(id_)
            out.write(f"I {id_}\n")
        elif action < 0.7:
            size = int(rng.integers(1, 300))
            ids = [f"{prefix}-{n + i}" for i in range(size)]
            n += size
            out.write("P " + " ".join(ids) + "\n")
            out.flush()
            db.insert_batch(ids, np.stack([vector_for(i) for i in ids]))
            alive.extend(ids)
            out.write("B " + " ".join(ids) + "\n")
        elif action < 0.85 and alive:
            id_ = alive.pop(int(rng.integers(0, len(alive))))
            out.write(f"P {id_}\n")
            out.flush()
            if db.delete(id_):
                out.write(f"D {id_}\n")
        elif alive:
            id_ = alive[int(rng.integers(0, len(alive)))]
            out.write(f"P {id_}\n")
            out.flush()
            db.upsert(id_, vector_for(id_))
            out.write(f"I {id_}\n")
        out.flush()


if __name__ == "__main__":
    main()
