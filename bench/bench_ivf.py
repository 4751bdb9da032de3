"""IVF benchmark: Lumora's coarse index beside faiss's IVF indexes, one run.

Data: --n unit vectors of dimension --dim from a Gaussian mixture (--centres
centres, point = centre + --spread * noise, normalised) and --queries queries
drawn the same way; the exact top-10 by inner product is the truth.

For every nlist in --clusters, each index is built over the same vectors:
  lumora   a database (4 bits, fast mode, ip, no rerank) with the vectors
           inserted, then create_coarse_index(nlist): k-means over every
           vector's 4-bit code (at most 20 Lloyd passes);
  sq4      faiss IndexIVFScalarQuantizer, QT_4bit (train + add);
  pqfs     faiss IndexIVFPQFastScan, M = dim / 2 sub-quantizers of 4 bits
           (train + add).
Build time is wall and CPU seconds (on a shared machine the wall clock also
measures the neighbours). Each nprobe in --nprobes is then searched one query
at a time: Lumora through Database.search(q, 10, nprobe=p), faiss with one
OpenMP thread; QPS is queries per CPU second of this process (Lumora's scan
may use the worker pool for large routed lists, so CPU time is the fair
measure), recall@10 against the truth.

    .venv/bin/python bench/bench_ivf.py --n 100000 --dim 768
    .venv/bin/python bench/bench_ivf.py --n 1000000 --dim 128 --queries 300
"""
import argparse
import json
import os
import tempfile
import time

# faiss's OpenMP threads otherwise spin between parallel regions, which on a
# shared machine both slows the run and charges the spinning to faiss's CPU
# time. Read when libgomp loads, so set before faiss is imported.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np

from bench_util import cpu_seconds, recall


def mixture(rng, n, dim, centres, spread):
    c = rng.standard_normal((centres, dim)).astype(np.float32) / np.sqrt(dim)
    out = np.empty((n, dim), dtype=np.float32)
    for i in range(0, n, 100000):
        m = min(n, i + 100000) - i
        x = c[rng.integers(0, centres, m)] + spread * rng.standard_normal((m, dim)).astype(np.float32) / np.sqrt(dim)
        out[i:i + m] = x / np.linalg.norm(x, axis=1, keepdims=True)
    return out


def truth_of(base, queries, k=10):
    out = np.empty((len(queries), k), dtype=np.int64)
    for i in range(0, len(queries), 50):
        s = queries[i:i + 50] @ base.T
        top = np.argpartition(-s, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(s, top, axis=1), axis=1)
        out[i:i + 50] = np.take_along_axis(top, order, axis=1)
    return out


class Clock:
    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), cpu_seconds()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, cpu_seconds() - self.cpu


def lumora_rows(db, nlist, queries, truth, nprobes):
    with Clock() as build:
        db.create_coarse_index(n_clusters=nlist)
    rows = []
    for p in nprobes:
        found = []
        with Clock() as c:
            for q in queries:
                found.append([int(h["id"]) for h in db.search(q, 10, nprobe=p, include=["id"])])
        rows.append((p, len(queries) / c.cpu, recall(found, truth)))
    return (build.wall, build.cpu), rows


def faiss_rows(kind, base, nlist, queries, truth, nprobes, threads):
    import faiss
    d = base.shape[1]
    coarse = faiss.IndexFlatIP(d)
    if kind == "sq4":
        index = faiss.IndexIVFScalarQuantizer(coarse, d, nlist, faiss.ScalarQuantizer.QT_4bit,
                                              faiss.METRIC_INNER_PRODUCT)
    else:
        index = faiss.IndexIVFPQFastScan(coarse, d, nlist, d // 2, 4, faiss.METRIC_INNER_PRODUCT)
    faiss.omp_set_num_threads(threads)
    with Clock() as build:
        index.train(base)
        index.add(base)
    faiss.omp_set_num_threads(1)
    rows = []
    for p in nprobes:
        index.nprobe = p
        with Clock() as c:
            _, labels = index.search(queries, 10)
        rows.append((p, len(queries) / c.cpu, recall(labels, truth)))
    return (build.wall, build.cpu), rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=768)
    ap.add_argument("--centres", type=int, default=1000)
    ap.add_argument("--spread", type=float, default=1.0)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--clusters", type=int, nargs="+", default=[256, 1024])
    ap.add_argument("--nprobes", type=int, nargs="+", default=[1, 4, 16, 64])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    from lumora import Database
    rng = np.random.default_rng(1)
    base = mixture(rng, args.n, args.dim, args.centres, args.spread)
    queries = mixture(rng, args.queries, args.dim, args.centres, args.spread)
    truth = truth_of(base, queries)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        db = Database.open(tmp + "/db", dimension=args.dim, bits=4, metric="ip", wal_flush_threshold=10 ** 9)
        with Clock() as ingest:
            for i in range(0, args.n, 50000):
                db.insert_batch([str(j) for j in range(i, min(args.n, i + 50000))], base[i:i + 50000])
            db.flush()
        print(f"lumora ingest of {args.n} x {args.dim}: {ingest.wall:.1f} s wall, {ingest.cpu:.1f} s CPU", flush=True)
        for nlist in args.clusters:
            results[("lumora", nlist)] = lumora_rows(db, nlist, queries, truth, args.nprobes)
            print("lumora", nlist, results[("lumora", nlist)], flush=True)
            for kind in ("sq4", "pqfs"):
                results[(kind, nlist)] = faiss_rows(kind, base, nlist, queries, truth, args.nprobes, args.threads)
                print(kind, nlist, results[(kind, nlist)], flush=True)
        db.close()

    print(f"\n{args.n} x {args.dim}, {args.queries} queries, recall@10, QPS per CPU second (one query at a time)")
    print(f"{'index':8} {'nlist':>5} {'build wall':>10} {'build CPU':>9} " +
          " ".join(f"{'np=' + str(p):>15}" for p in args.nprobes))
    for (kind, nlist), (build, rows) in results.items():
        cells = " ".join(f"{r:6.3f} @ {qps:6.0f}" for _, qps, r in rows)
        print(f"{kind:8} {nlist:5} {build[0]:9.1f}s {build[1]:8.1f}s {cells}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"index": k, "nlist": n, "build_wall": b[0], "build_cpu": b[1],
                        "rows": [{"nprobe": p, "qps": q, "recall": r} for p, q, r in rows]}
                       for (k, n), (b, rows) in results.items()], f, indent=2)


if __name__ == "__main__":
    main()
