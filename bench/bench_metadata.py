"""Metadata benchmark: filtered counts, filtered search and open times.

Data: --n vectors (d = --dim) with metadata {category: one of 100 strings,
year: int in 1990..2024, price: float in [1, 1000)} and a short document
each, written with insert_batch and closed.

Measures (each figure the best and the median of --repeats runs):
  * count(filter) for an equality, an $in (5 categories), a range (a decade
    of years; also a price band, over many distinct float keys) and a
    $contains filter. The first three have the shapes the metadata indexes
    answer; $contains is evaluated record by record. The
    equality is also timed wrapped in a one-element $and, which gives the
    same answer through evaluation of every record, for comparison.
  * search(top_k=10) of --queries queries, one per call: unfiltered, with the
    1 % equality filter, and with that filter wrapped in $and.
  * Database.open of the closed database; of a copy killed (SIGKILL) after
    update_metadata of every vector, so that open replays metadata.wal; and
    of a database killed after insert_batch of every vector with nothing
    flushed, so that open replays wal.log and metadata.wal and flushes.
Every count is checked against the answer computed from the data.

Run with the venv interpreter:
    .venv-t/bin/python bench/bench_metadata.py [--n 100000] [--dim 384]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import lumora

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import lumora
    path, mode, n, dim, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    if mode == "update":
        db = lumora.Database.open(path)
        ids = db.list_all()
        for i, id_ in enumerate(ids):
            db.update_metadata(id_, {"category": f"cat{i % 100:02d}", "year": 2000 + i % 25,
                                     "price": 1.5 * (i % 400), "touched": True})
    else:
        sys.path.insert(0, sys.argv[6])
        from bench_metadata import make_data
        x, ids, metas, docs = make_data(n, dim, seed)
        db = lumora.Database.open(path, dimension=dim, bits=4, metric="cosine", wal_flush_threshold=10 * n)
        db.insert_batch(ids, x, metas, docs)
    sys.stdout.write("ready\\n")
    sys.stdout.flush()
    sys.stdin.read()
""")

WORDS = ["red", "blue", "steel", "oak", "linen", "glass", "paper", "stone", "wool", "brass"]


def make_data(n, d, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, d), dtype=np.float32)
    cats = rng.integers(0, 100, size=n)
    years = rng.integers(1990, 2025, size=n)
    prices = np.round(rng.uniform(1.0, 1000.0, size=n), 2)
    words = rng.integers(0, len(WORDS), size=(n, 3))
    ids = [f"item-{i}" for i in range(n)]
    metas = [{"category": f"cat{int(c):02d}", "year": int(y), "price": float(p)}
             for c, y, p in zip(cats, years, prices)]
    docs = [f"{WORDS[a]} {WORDS[b]} {WORDS[c]} item {i}" for i, (a, b, c) in enumerate(words)]
    return x, ids, metas, docs


def timed(fn, repeats):
    times, result = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times), result


def kill_child(path, mode, args):
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, mode, str(args.n), str(args.dim), str(args.seed),
                              here], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    if line != "ready\n":
        child.kill()
        sys.exit(f"benchmark child failed in mode {mode}")
    child.send_signal(signal.SIGKILL)
    child.wait()


def open_times(path, repeats, root, label):
    """Opens a fresh copy of path each time (an open that replays a log
    changes the directory), closes without timing the close."""
    times = []
    for r in range(repeats):
        copy = os.path.join(root, f"{label}-{r}")
        shutil.copytree(path, copy)
        t0 = time.perf_counter()
        db = lumora.Database.open(copy)
        times.append(time.perf_counter() - t0)
        n = len(db)
        db.close()
        shutil.rmtree(copy)
    return min(times), statistics.median(times), n


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    x, ids, metas, docs = make_data(args.n, args.dim, args.seed)
    cats = np.array([int(m["category"][3:]) for m in metas])
    years = np.array([m["year"] for m in metas])
    prices = np.array([m["price"] for m in metas])
    rows = []

    with tempfile.TemporaryDirectory(prefix="bench_metadata_") as root:
        path = os.path.join(root, "db")
        t0 = time.perf_counter()
        db = lumora.Database.open(path, dimension=args.dim, bits=4, metric="cosine")
        db.insert_batch(ids, x, metas, docs)
        db.close()
        build = time.perf_counter() - t0

        db = lumora.Database.open(path)
        counts = [
            ("count equality (category = cat42)", {"category": "cat42"}, int((cats == 42).sum())),
            ("count $in (5 categories)", {"category": {"$in": [f"cat{c:02d}" for c in (3, 17, 42, 60, 99)]}},
             int(np.isin(cats, [3, 17, 42, 60, 99]).sum())),
            ("count range (2000 <= year < 2010)", {"year": {"$gte": 2000, "$lt": 2010}},
             int(((years >= 2000) & (years < 2010)).sum())),
            ("count range (100 <= price < 200, distinct floats)", {"price": {"$gte": 100, "$lt": 200}},
             int(((prices >= 100) & (prices < 200)).sum())),
            ("count $contains (category contains '7')", {"category": {"$contains": "7"}},
             int(sum("7" in f"{c:02d}" for c in cats))),
            ("count equality in $and (scans every record)", {"$and": [{"category": "cat42"}]},
             int((cats == 42).sum())),
        ]
        for label, flt, want in counts:
            db.count(flt)  # warm
            best, med, got = timed(lambda: db.count(flt), args.repeats)
            if got != want:
                sys.exit(f"{label}: count gave {got}, expected {want}")
            rows.append((label, best * 1e3, med * 1e3, f"{got} matches"))

        rng = np.random.default_rng(args.seed + 1)
        queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)
        searches = [
            ("search top 10, no filter", None),
            ("search top 10, category = cat42 (1 %)", {"category": "cat42"}),
            ("search top 10, same filter in $and", {"$and": [{"category": "cat42"}]}),
        ]
        for label, flt in searches:
            db.search(queries[0], 10, filter=flt)  # warm

            def run(flt=flt):
                for q in queries:
                    hits = db.search(q, 10, filter=flt, include=["id", "metadata"])
                    if flt is not None and any(h["metadata"]["category"] != "cat42" for h in hits):
                        sys.exit(f"{label}: a hit does not match the filter")
                return len(hits)

            best, med, _ = timed(run, args.repeats)
            rows.append((label, best * 1e3 / args.queries, med * 1e3 / args.queries, "per query"))
        db.close()

        best, med, n = open_times(path, args.repeats, root, "clean")
        rows.append(("open after clean close", best * 1e3, med * 1e3, f"{n} vectors"))

        updated = os.path.join(root, "updated")
        shutil.copytree(path, updated)
        kill_child(updated, "update", args)
        wal_bytes = os.path.getsize(os.path.join(updated, "metadata.wal"))
        best, med, n = open_times(updated, args.repeats, root, "updated")
        rows.append(("open after kill, update_metadata of all in metadata.wal", best * 1e3, med * 1e3,
                     f"metadata.wal {wal_bytes / 1e6:.1f} MB"))

        inserted = os.path.join(root, "inserted")
        kill_child(inserted, "insert", args)
        wal_bytes = os.path.getsize(os.path.join(inserted, "wal.log"))
        best, med, n = open_times(inserted, max(1, args.repeats // 2), root, "inserted")
        rows.append(("open after kill, all inserts unflushed (both logs)", best * 1e3, med * 1e3,
                     f"wal.log {wal_bytes / 1e6:.1f} MB, {n} vectors"))

    print(f"Lumora metadata benchmark: n = {args.n}, d = {args.dim}, 4 bits, cosine; "
          f"{len(os.sched_getaffinity(0))} cores; build (insert_batch + close) {build:.1f} s")
    width = max(len(r[0]) for r in rows)
    print(f"{'operation':<{width}}  {'best ms':>9}  {'median ms':>9}  note")
    for label, best, med, note in rows:
        print(f"{label:<{width}}  {best:9.2f}  {med:9.2f}  {note}")


if __name__ == "__main__":
    main()
