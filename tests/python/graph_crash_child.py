"""Builds and extends the graph index of an existing database until killed.

Usage: graph_crash_child.py PATH PREFIX SEED

Prints "O" once the database is open, then per round "P <id> ..." before an
insert_batch (the IDs it may add), "B <id> ..." once it returned, and "G"
after each create_index or update_index. Vectors are functions of the ID
and so is metadata (crash_child.vector_for, metadata_for)."""
import sys

import numpy as np

from lumora import Database
from crash_child import metadata_for, vector_for

BUILD = dict(max_degree=12, ef_construction=96, n_refinements=3)


def main():
    path, prefix, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = np.random.default_rng(seed)
    db = Database.open(path)
    out = sys.stdout
    out.write("O\n")
    out.flush()
    n = 0
    while True:
        if rng.random() < 0.5:
            db.create_index(**BUILD)
        else:
            ids = [f"{prefix}-{n + i}" for i in range(int(rng.integers(1, 40)))]
            n += len(ids)
            out.write(" ".join(["P", *ids]) + "\n")
            out.flush()
            db.insert_batch(ids, np.stack([vector_for(i) for i in ids]), metadatas=[metadata_for(i) for i in ids])
            out.write(" ".join(["B", *ids]) + "\n")
            out.flush()
            db.update_index(**BUILD)
        out.write("G\n")
        out.flush()


if __name__ == "__main__":
    main()
