"""Exhaustive-search benchmark: Lumora beside faiss on clustered unit vectors.

Data: --n unit-norm vectors drawn from a Gaussian mixture (--centres centres,
each point = centre + --spread * noise, both of unit expected norm, then
normalised) and --queries queries drawn the same way. Exact top-k by inner
product comes from faiss IndexFlatIP, which is also timed.

Systems, all searched one query per call (single-query QPS) and scored by
recall@k against the exact result:
  d = --dim (768):  Lumora 4 bits fast mode (the sign-sketch prefilter path),
                    Lumora 2 bits fast mode, faiss IndexScalarQuantizer 4-bit,
                    faiss IndexPQFastScan m = d/2 nbits = 4, IndexFlatIP
  d = --small-dim (384): Lumora 4 bits fast mode (below the prefilter's
                    dimension), faiss IndexScalarQuantizer 4-bit, IndexFlatIP
Lumora rows are compared with the faiss index of (about) the same bytes per
vector at the same dimension: 4 bits with SQ4, 2 bits with PQFastScan.
Batch search: Lumora query() against faiss search() on --batch-rows rows at
once (default: 100 and all queries).

Timed passes run round-robin over the systems (--repeats passes) so that load
from other work on the machine hits all of them alike; the table gives the
best and the median pass. faiss runs on all cores, as does Lumora (TBB).
    .venv-b/bin/python bench/bench_search.py [--n 100000] [--queries 200]
"""
import argparse
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
import faiss

import lumora


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def mixture(rng, centres, count, spread):
    d = centres.shape[1]
    labels = rng.integers(0, len(centres), size=count)
    x = rng.standard_normal((count, d), dtype=np.float32)
    x *= np.float32(spread / np.sqrt(d))
    x += centres[labels]
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return np.ascontiguousarray(x, dtype=np.float32)


def make_data(n, nq, d, n_centres, spread, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((n_centres, d), dtype=np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    return mixture(rng, centres, n, spread), mixture(rng, centres, nq, spread)


def settle():
    # Lets the worker threads of the previous phase (TBB, OpenMP) go idle.
    time.sleep(0.2)


def recall_at(found, truth, k):
    hits = 0
    for f, t in zip(found, truth):
        hits += len(set(int(v) for v in f[:k]) & set(int(v) for v in t[:k]))
    return hits / (k * len(truth))


class LumoraSystem:
    kind = "lumora"

    def __init__(self, name, x, bits, root):
        self.name = name
        self.d = x.shape[1]
        self.path = os.path.join(root, f"lumora-d{self.d}-b{bits}")
        t0 = time.perf_counter()
        self.db = lumora.Database.open(self.path, dimension=self.d, bits=bits, metric="ip", fast_mode=True)
        self.db.insert_batch([str(i) for i in range(len(x))], x)
        self.build = time.perf_counter() - t0
        st = self.db.stats()
        self.bytes_per_vector = st["live_codes_bytes"] / max(st["live_slot_count"], 1)

    def search_one(self, q, k):
        return self.db.search(q, k, include=["id"])

    @staticmethod
    def ids_of(result):
        return [int(h["id"]) for h in result]

    def search_batch(self, qs, k):
        return self.db.query(qs, n_results=k, include=["id"])

    def close(self):
        self.db.close()


class FaissSystem:
    kind = "faiss"

    def __init__(self, name, index, x):
        self.name = name
        self.index = index
        self.d = x.shape[1]
        t0 = time.perf_counter()
        if not index.is_trained:
            index.train(x)
        index.add(x)
        self.build = time.perf_counter() - t0
        pq = getattr(index, "pq", None)
        self.bytes_per_vector = pq.code_size if pq is not None else index.code_size

    def search_one(self, q, k):
        return self.index.search(q.reshape(1, -1), k)[1][0]

    @staticmethod
    def ids_of(result):
        return [int(v) for v in result]

    def search_batch(self, qs, k):
        return self.index.search(qs, k)

    def close(self):
        self.index = None


def single_pass(system, queries, k):
    results = [None] * len(queries)
    lat = np.empty(len(queries))
    clock = time.perf_counter
    t0 = clock()
    for i in range(len(queries)):
        t = clock()
        results[i] = system.search_one(queries[i], k)
        lat[i] = clock() - t
    return clock() - t0, lat, results


def batch_pass(system, queries, k):
    t0 = time.perf_counter()
    system.search_batch(queries, k)
    return time.perf_counter() - t0


def run_dimension(d, configs, args, root, report):
    print(f"\n-- d = {d}: generating {args.n} base vectors and {args.queries} queries", flush=True)
    x, q = make_data(args.n, args.queries, d, args.centres, args.spread, args.seed + d)
    rows = [q[i] for i in range(len(q))]  # one contiguous 1-D row per call, made once

    systems = [FaissSystem("faiss IndexFlatIP (exact)", faiss.IndexFlatIP(d), x)]
    truth = systems[0].index.search(q, args.k)[1]
    for name, make in configs:
        settle()
        s = make(name, x)
        print(f"   built {name}: {s.build:.2f}s, {s.bytes_per_vector:.0f} B/vector", flush=True)
        systems.append(s)
    del x
    gc.collect()

    # Warm-up: page in codes and tables, start the worker threads.
    for s in systems:
        for i in range(min(10, len(rows))):
            s.search_one(rows[i], args.k)

    passes = {s.name: [] for s in systems}
    latencies = {s.name: [] for s in systems}
    recall = {}
    for r in range(args.repeats):
        for s in systems:
            settle()
            secs, lat, results = single_pass(s, rows, args.k)
            passes[s.name].append(secs)
            latencies[s.name].append(lat)
            if r == 0:
                recall[s.name] = recall_at([s.ids_of(res) for res in results], truth, args.k)
        print(f"   single-query pass {r + 1}/{args.repeats} done", flush=True)

    batch = {}
    for nrows in args.batch_rows:
        qs = np.ascontiguousarray(q[:nrows])
        for s in systems:
            times = []
            for _ in range(args.repeats):
                settle()
                times.append(batch_pass(s, qs, args.k))
            batch[(s.name, nrows)] = times

    for s in systems:
        report.append({
            "name": s.name, "kind": s.kind, "d": d, "bytes": s.bytes_per_vector, "build": s.build,
            "qps_best": len(rows) / min(passes[s.name]), "qps_median": len(rows) / statistics.median(passes[s.name]),
            "recall": recall[s.name],
            "p50_ms": 1000 * float(np.median(np.concatenate(latencies[s.name]))),
            "batch": {nr: nr / min(t) for (name, nr), t in batch.items() if name == s.name},
        })
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000, help="base vectors (default 100000)")
    ap.add_argument("--queries", type=int, default=200, help="queries (default 200)")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--dim", type=int, default=768, help="main dimension (default 768)")
    ap.add_argument("--small-dim", type=int, default=384, help="dimension below the prefilter (default 384)")
    ap.add_argument("--centres", type=int, default=300, help="mixture centres (default 300)")
    ap.add_argument("--spread", type=float, default=1.0,
                    help="noise norm relative to the centre norm (default 1.0)")
    ap.add_argument("--repeats", type=int, default=3, help="timed passes per system (default 3)")
    ap.add_argument("--batch-rows", default="100,all",
                    help="comma-separated row counts for the batch calls; 'all' = every query")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--tmp", default=None, help="parent directory for the temporary databases")
    args = ap.parse_args()
    args.batch_rows = sorted({args.queries if v.strip() == "all" else min(int(v), args.queries)
                              for v in args.batch_rows.split(",")})

    n_cores = cores()
    faiss.omp_set_num_threads(n_cores)
    print(f"cores: {n_cores}  load average: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"faiss {faiss.__version__}: {faiss.omp_get_max_threads()} threads; "
          f"Lumora: TBB default arena (all {n_cores} cores)")
    print(f"data: n={args.n}, queries={args.queries}, k={args.k}, {args.centres} centres, spread={args.spread}, "
          f"unit norm, metric ip; {args.repeats} timed passes per system, round-robin")

    root = tempfile.mkdtemp(prefix="lumora-search-", dir=args.tmp)
    report = []
    try:
        big = args.dim
        run_dimension(big, [
            ("lumora 4b fast (prefilter)", lambda name, x: LumoraSystem(name, x, 4, root)),
            ("lumora 2b fast (prefilter)", lambda name, x: LumoraSystem(name, x, 2, root)),
            ("faiss SQ4", lambda name, x: FaissSystem(name, faiss.IndexScalarQuantizer(
                big, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT), x)),
            (f"faiss PQFastScan m={big // 2}", lambda name, x: FaissSystem(name, faiss.IndexPQFastScan(
                big, big // 2, 4, faiss.METRIC_INNER_PRODUCT), x)),
        ], args, root, report)
        small = args.small_dim
        if small:
            run_dimension(small, [
                ("lumora 4b fast (no prefilter)", lambda name, x: LumoraSystem(name, x, 4, root)),
                ("faiss SQ4", lambda name, x: FaissSystem(name, faiss.IndexScalarQuantizer(
                    small, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT), x)),
            ], args, root, report)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    # Peer at about the same bytes per vector and the same dimension.
    def peer_of(row):
        if row["kind"] != "lumora":
            return None
        want = "faiss SQ4" if "4b" in row["name"] else "faiss PQFastScan"
        for other in report:
            if other["d"] == row["d"] and other["name"].startswith(want):
                return other
        return None

    print()
    print(f"== single-query search, k={args.k}: one call per query; QPS of the best / median of {args.repeats} "
          f"passes; p50 = median latency over all calls ==")
    hdr = (f"{'system':<32}{'d':>5}{'B/vec':>7}{'build s':>9}{'QPS best':>10}{'QPS med':>10}{'p50 ms':>9}"
           f"{'recall@10':>11}  {'peer':<26}{'QPS ratio':>10}{'recall diff':>12}")
    print(hdr)
    print("-" * len(hdr))
    for row in report:
        peer = peer_of(row)
        tail = ""
        if peer is not None:
            tail = (f"  {peer['name'] + ' d=' + str(peer['d']):<26}{row['qps_best'] / peer['qps_best']:>9.2f}x"
                    f"{row['recall'] - peer['recall']:>+12.3f}")
        print(f"{row['name']:<32}{row['d']:>5}{row['bytes']:>7.0f}{row['build']:>9.2f}{row['qps_best']:>10.1f}"
              f"{row['qps_median']:>10.1f}{row['p50_ms']:>9.2f}{row['recall']:>11.3f}{tail}")

    print()
    print(f"== batch search (Lumora query() / faiss search() on N rows at once): rows/s, best of {args.repeats} ==")
    hdr = f"{'system':<32}{'d':>5}" + "".join(f"{'N=' + str(nr):>12}{'ratio':>8}" for nr in args.batch_rows)
    print(hdr)
    print("-" * len(hdr))
    for row in report:
        peer = peer_of(row)
        cells = ""
        for nr in args.batch_rows:
            v = row["batch"][nr]
            ratio = f"{v / peer['batch'][nr]:>7.2f}x" if peer is not None else f"{'':>8}"
            cells += f"{v:>12.1f}{ratio}"
        print(f"{row['name']:<32}{row['d']:>5}{cells}")
    print("\nratio = Lumora / faiss peer at the same dimension and about the same bytes per vector "
          "(4 bits vs SQ4, 2 bits vs PQFastScan m=d/2); recall diff = Lumora minus peer.")


if __name__ == "__main__":
    main()
