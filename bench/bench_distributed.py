"""Sharded collection on Dask beside one database.

Measures, on the same data (d = --dim, 4 bits, inner product):
  * ingest rate (vectors/s) of insert_batch in chunks of --chunk rows into
    one Database in this process, and into a ShardedDatabase of --shards
    shards on a LocalCluster of --workers worker processes (127.0.0.1, one
    thread each); a flush at the end is part of both;
  * query rate (queries/s) of search(top_k=10) one query at a time, for
    both, after the ingest;
  * the per-query overhead of fan-out and merge: the sharded search time
    minus the slowest shard's own search time for the same query, measured
    on the worker (median over the queries), and the time of the client-side
    merge alone.

Run with the venv interpreter:
    .venv/bin/python bench/bench_distributed.py [--n 200000] [--queries 300]
"""
import argparse
import logging
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import lumora
from distributed import Client, LocalCluster
from lumora.distributed import ShardedDatabase
from lumora.distributed import merge


def make_data(n, d, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((256, d)).astype(np.float32)
    x = centres[rng.integers(0, 256, size=n)] + rng.standard_normal((n, d), dtype=np.float32)
    return np.ascontiguousarray(x, dtype=np.float32)


def ingest(db, ids, x, chunk):
    start = time.perf_counter()
    for begin in range(0, len(ids), chunk):
        db.insert_batch(ids[begin:begin + chunk], x[begin:begin + chunk])
    db.flush()
    return len(ids) / (time.perf_counter() - start)


def query_times(db, queries, top_k):
    times = []
    for q in queries:
        start = time.perf_counter()
        db.search(q, top_k)
        times.append(time.perf_counter() - start)
    return times


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=200_000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--chunk", type=int, default=20_000)
    p.add_argument("--queries", type=int, default=300)
    p.add_argument("--top-k", type=int, default=10)
    p.add_argument("--shards", type=int, default=2)
    p.add_argument("--workers", type=int, default=2)
    args = p.parse_args()

    x = make_data(args.n, args.dim, 1)
    queries = make_data(args.queries, args.dim, 2)
    ids = [f"v{i}" for i in range(args.n)]
    root = tempfile.mkdtemp(prefix="lumora-bench-dist-")
    try:
        single = lumora.Database.open(os.path.join(root, "single"), dimension=args.dim)
        single_ingest = ingest(single, ids, x, args.chunk)
        single_q = query_times(single, queries, args.top_k)
        single.close()

        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=None, silence_logs=logging.ERROR)
        client = Client(cluster)
        try:
            db = ShardedDatabase.open(client, os.path.join(root, "sharded"), shards=args.shards,
                                      dimension=args.dim)
            sharded_ingest = ingest(db, ids, x, args.chunk)
            sharded_q = query_times(db, queries, args.top_k)

            # Overhead: the whole sharded search (fan-out, wait, merge) minus
            # the slowest shard's own search, timed inside its actor.
            overheads, merges = [], []
            for q in queries:
                start = time.perf_counter()
                pending = [(s, db._actors[s].timed_call("search", (q, args.top_k), {}))
                           for s in range(db.shard_count)]
                answers = db._results(pending)
                t0 = time.perf_counter()
                merge.merge_hits([hits for hits, _ in answers], args.top_k, False)
                t1 = time.perf_counter()
                merges.append(t1 - t0)
                overheads.append((t1 - start) - max(seconds for _, seconds in answers))
            # One round trip with no database work: the fixed cost of an actor call.
            trips = []
            for _ in range(args.queries):
                start = time.perf_counter()
                db._results([(s, db._submit(s, "count")) for s in range(db.shard_count)])
                trips.append(time.perf_counter() - start)
            db.close()
        finally:
            client.close()
            cluster.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    ms = lambda v: f"{v * 1e3:.3f} ms"
    print(f"n={args.n} d={args.dim} shards={args.shards} workers={args.workers} chunk={args.chunk}")
    print(f"ingest   one database {single_ingest:10.0f} vec/s   sharded {sharded_ingest:10.0f} vec/s   "
          f"ratio {sharded_ingest / single_ingest:.2f}")
    sq, dq = statistics.median(single_q), statistics.median(sharded_q)
    print(f"search   one database {1 / statistics.mean(single_q):10.1f} q/s (median {ms(sq)})   "
          f"sharded {1 / statistics.mean(sharded_q):10.1f} q/s (median {ms(dq)})")
    print(f"fan-out round trip with no work (count on every shard): median {ms(statistics.median(trips))}")
    print(f"fan-out and merge overhead per query (sharded search minus slowest shard's own): "
          f"median {ms(statistics.median(overheads))}")
    print(f"client-side merge of {args.shards} x top-{args.top_k}: median {ms(statistics.median(merges))}")


if __name__ == "__main__":
    main()
