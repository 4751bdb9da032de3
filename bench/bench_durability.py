"""Cost of durability: ingest with the default flush threshold against the
same ingest with flushing effectively off, then close and reopen times.

    .venv/bin/python bench/bench_durability.py [--n 200000] [--dim 768]
"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np

from lumora import Database


def ingest(path, data, threshold):
    start = time.perf_counter()
    db = Database.open(path, dimension=data.shape[1], bits=4, wal_flush_threshold=threshold)
    ids = [f"v{i}" for i in range(len(data))]
    t0 = time.perf_counter()
    for s in range(0, len(data), 10000):
        db.insert_batch(ids[s:s + 10000], data[s:s + 10000])
    t_ingest = time.perf_counter() - t0
    segments = db.stats()["segment_count"]
    t1 = time.perf_counter()
    db.close()
    t_close = time.perf_counter() - t1
    t2 = time.perf_counter()
    db = Database.open(path)
    t_open = time.perf_counter() - t2
    assert len(db) == len(data)
    db.close()
    return t_ingest, segments, t_close, t_open, time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--dim", type=int, default=768)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    root = tempfile.mkdtemp(prefix="lumora-durability-")
    try:
        print(f"{args.n} vectors, d={args.dim}, 4 bits, batches of 10 000, {os.cpu_count()} cores")
        print(f"{'flush threshold':>22} {'ingest s':>9} {'vec/s':>9} {'segments':>9} {'close s':>8} {'reopen s':>9}")
        rows = {}
        for label, threshold in (("default (5000)", None), ("off (> n)", args.n * 10)):
            path = os.path.join(root, label.split()[0])
            t_ingest, segments, t_close, t_open, _ = ingest(path, data, threshold)
            rows[label] = t_ingest
            print(f"{label:>22} {t_ingest:9.2f} {args.n / t_ingest:9.0f} {segments:9d} {t_close:8.2f} {t_open:9.3f}")
        ratio = rows["default (5000)"] / rows["off (> n)"]
        print(f"durability cost: default-threshold ingest takes {ratio:.2f}x the time of ingest without flushes")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
