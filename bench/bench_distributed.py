"""Sharded collection on Dask beside one database.

Measures, on the same data (d = --dim, 4 bits, inner product):
  * ingest rate (vectors/s) of insert_batch in chunks of --chunk rows into
    one Database in this process, and into a ShardedDatabase of --shards
    shards on a LocalCluster of --workers worker processes (127.0.0.1, one
    thread each); a flush at the end is part of both. Beside the wall-clock
    rate, the CPU seconds spent: this process's, and the workers' summed;
  * query rate (queries/s) of search(top_k=10) one query at a time, for
    both, after the ingest;
  * where a sharded query's time goes, as medians over the queries:
      - round trip: a fan-out of count() (almost no database work) to every
        shard, through the collection's own links and, for comparison,
        through Dask's actor proxies (one .result() per shard);
      - serialization: Dask's serializers run on the client over one
        shard's call arguments and one shard's answer (dump and load);
      - shard search: the slowest shard's own search time, measured in its
        actor;
      - merge: the client-side merge of the per-shard hits;
      - overhead: the whole sharded search minus the slowest shard's own
        time (round trip, serialization, waits and merge together).
The machine's load average is printed before and after: other processes
share the cores, and wall-clock figures move with it.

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
from bench_util import cpu_seconds
from distributed import Client, LocalCluster
from distributed.protocol.serialize import deserialize_bytes, serialize_bytes
from lumora.distributed import ShardedDatabase
from lumora.distributed import merge


def make_data(n, d, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((256, d)).astype(np.float32)
    x = centres[rng.integers(0, 256, size=n)] + rng.standard_normal((n, d), dtype=np.float32)
    return np.ascontiguousarray(x, dtype=np.float32)


def ingest(db, ids, x, chunk, worker_cpu=lambda: 0.0):
    """(vectors/s, CPU seconds of this process, CPU seconds of the workers)."""
    start, cpu, wcpu = time.perf_counter(), cpu_seconds(), worker_cpu()
    for begin in range(0, len(ids), chunk):
        db.insert_batch(ids[begin:begin + chunk], x[begin:begin + chunk])
    db.flush()
    return len(ids) / (time.perf_counter() - start), cpu_seconds() - cpu, worker_cpu() - wcpu


def query_times(db, queries, top_k):
    times = []
    for q in queries:
        start = time.perf_counter()
        db.search(q, top_k)
        times.append(time.perf_counter() - start)
    return times


def timed(fn, repeats):
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def breakdown(db, queries, top_k):
    """Medians, in seconds, of the parts of a sharded query."""
    shards = range(db.shard_count)
    out = {}
    out["round trip (links)"] = timed(lambda i: db._results([(s, db._submit(s, "count")) for s in shards]),
                                      len(queries))
    out["round trip (actor proxies)"] = timed(
        lambda i: [f.result() for f in [db._actors[s].call("count", (), {}) for s in shards]], len(queries))
    args = ("search", (queries[0], top_k), {})
    answer = (True, db.search(queries[0], top_k))
    out["serialization"] = timed(lambda i: (deserialize_bytes(serialize_bytes(args)),
                                            deserialize_bytes(serialize_bytes(answer))), len(queries))
    totals, slowest, merges = [], [], []
    for q in queries:
        start = time.perf_counter()
        pending = [(s, db._links[s].start("timed_call", "search", (q, top_k), {})) for s in shards]
        answers = db._results(pending)
        t0 = time.perf_counter()
        merge.project(merge.merge_hits([hits for hits, _ in answers], top_k, False), None)
        t1 = time.perf_counter()
        merges.append(t1 - t0)
        totals.append(t1 - start)
        slowest.append(max(seconds for _, seconds in answers))
    out["shard search (slowest)"] = statistics.median(slowest)
    out["merge"] = statistics.median(merges)
    out["overhead (total - slowest shard)"] = statistics.median([t - s for t, s in zip(totals, slowest)])
    return out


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

    load_before = os.getloadavg()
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
            worker_cpu = lambda: sum(client.run(cpu_seconds).values())
            sharded_ingest = ingest(db, ids, x, args.chunk, worker_cpu)
            sharded_q = query_times(db, queries, args.top_k)
            parts = breakdown(db, queries, args.top_k)
            db.close()
        finally:
            client.close()
            cluster.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    ms = lambda v: f"{v * 1e3:.3f} ms"
    print(f"n={args.n} d={args.dim} shards={args.shards} workers={args.workers} chunk={args.chunk} "
          f"load average before {load_before[0]:.2f} after {os.getloadavg()[0]:.2f}")
    (r1, c1, _), (r2, c2, w2) = single_ingest, sharded_ingest
    print(f"ingest   one database {r1:10.0f} vec/s ({c1:.2f} s CPU)   "
          f"sharded {r2:10.0f} vec/s ({c2:.2f} s CPU client + {w2:.2f} s workers)   ratio {r2 / r1:.2f}")
    sq, dq = statistics.median(single_q), statistics.median(sharded_q)
    print(f"search   one database {1 / statistics.mean(single_q):10.1f} q/s (median {ms(sq)})   "
          f"sharded {1 / statistics.mean(sharded_q):10.1f} q/s (median {ms(dq)})")
    for name, seconds in parts.items():
        print(f"  {name:34s} median {ms(seconds)}")


if __name__ == "__main__":
    main()
