"""Graph index benchmark: Lumora's graph beside hnswlib on the same vectors.

Data: --n unit vectors of dimension --dim from a Gaussian mixture (--centres
centres, point = centre + --spread * noise, normalised) and --queries queries
drawn the same way; exact top-10 by inner product is the truth.

hnswlib (M = 16, ef_construction = 200, the same thread count) is built and
searched here; the Lumora graph (max_degree 32 = HNSW's level-0 degree 2M,
ef_construction 200, 5 refinements; 4-bit fast-mode SRHT codes) is built and
searched by the C++ benchmark build/bench/bench/graph_bench on the same
files, as library code (the engine wiring comes later). Both search one query
at a time on one thread; Lumora without rerank and with int8 rerank of
10 x factor candidates (factor 3, and 8, the default at d = 768); the table gives build time (wall and CPU: on a shared machine the wall clock
mostly measures the neighbours), QPS per CPU second and recall@10 per
beam width (hnswlib ef = Lumora ann_search_list_size), Lumora with and
without int8 rerank.

    meson setup build/bench -Dbenchmarks=true -Dtests=false && ninja -C build/bench bench/graph_bench
    .venv/bin/python bench/bench_graph.py [--n 100000] [--dim 768]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

EFS = [32, 64, 128, 256, 512]


def mixture(rng, n, dim, centres, spread):
    c = rng.standard_normal((centres, dim)).astype(np.float32) / np.sqrt(dim)
    x = c[rng.integers(0, centres, n)] + spread * rng.standard_normal((n, dim)).astype(np.float32) / np.sqrt(dim)
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def truth_of(base, queries, k=10):
    out = np.empty((len(queries), k), dtype=np.int64)
    for i in range(0, len(queries), 50):
        s = queries[i:i + 50] @ base.T
        out[i:i + 50] = np.argsort(-s, axis=1)[:, :k]
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run_hnswlib(base, queries, truth, threads):
    import hnswlib
    index = hnswlib.Index(space="ip", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=16, ef_construction=200)
    index.set_num_threads(threads)
    t, cpu = time.perf_counter(), cpu_seconds()
    index.add_items(base, np.arange(len(base)))
    build = (time.perf_counter() - t, cpu_seconds() - cpu)
    rows = []
    for ef in EFS:
        index.set_ef(ef)
        t = cpu_seconds()
        labels, _ = index.knn_query(queries, k=10, num_threads=1)
        dt = cpu_seconds() - t
        rows.append((ef, len(queries) / dt, recall(labels, truth)))
    return build, rows


def run_lumora(binary, base_path, query_path, dim, threads):
    out = subprocess.run(
        [binary, f"--vectors={base_path}", f"--queries={query_path}", f"--dim={dim}", f"--threads={threads}",
         "--benchmark_filter=n:20000/", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    build = next(r for r in runs if r["name"].startswith("BM_GraphBuild"))
    rows = {}
    for r in runs:
        if not r["name"].startswith("BM_GraphSearch"):
            continue
        parts = dict(p.split(":") for p in r["name"].split("/")[1:] if ":" in p)
        rows[(int(parts["ef"]), int(parts["rerank"]))] = (r["cpu_qps"], r["recall@10"])
    return (build["real_time"], build["cpu_s"]), build["bytes_per_edge"], rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=768)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--centres", type=int, default=100)
    ap.add_argument("--spread", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--binary", default="build/bench/bench/graph_bench")
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    data = mixture(rng, args.n + args.queries, args.dim, args.centres, args.spread)
    base, queries = data[:args.n], data[args.n:]
    truth = truth_of(base, queries)
    with tempfile.TemporaryDirectory() as tmp:
        bp, qp = os.path.join(tmp, "base.f32"), os.path.join(tmp, "queries.f32")
        base.tofile(bp)
        queries.tofile(qp)
        h_build, h_rows = run_hnswlib(base, queries, truth, args.threads)
        l_build, l_bpe, l_rows = run_lumora(args.binary, bp, qp, args.dim, args.threads)

    print(f"n={args.n} d={args.dim} queries={args.queries} threads={args.threads} "
          f"centres={args.centres} spread={args.spread}")
    print(f"build seconds, wall / cpu: hnswlib {h_build[0]:.1f} / {h_build[1]:.1f}  "
          f"lumora graph {l_build[0]:.1f} / {l_build[1]:.1f}  (graph.bin {l_bpe:.2f} bytes per edge)")
    print("qps = queries per cpu second of the searching thread")
    factors = sorted({f for _, f in l_rows})
    head = "".join(f" | {'lumora' if f == 0 else f'int8 x{f}':>10} {'recall':>6}" for f in factors)
    print(f"{'ef':>5} | {'hnswlib qps':>11} {'recall':>6}{head}")
    for ef, qps, rec in h_rows:
        cells = ""
        for f in factors:
            lq, lr = l_rows.get((ef, f), (float("nan"), float("nan")))
            cells += f" | {lq:>10.0f} {lr:>6.3f}"
        print(f"{ef:>5} | {qps:>11.0f} {rec:>6.3f}{cells}")


if __name__ == "__main__":
    sys.exit(main())
