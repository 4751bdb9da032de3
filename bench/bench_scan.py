"""Exhaustive-scan bandwidth: Lumora's scan beside the memory-read limit.

For each shape (--shapes, "n x d") on clustered unit vectors (the mixture of
bench_search.py) this measures:
  memory loop   a NumPy sum over a uint8 view of a buffer as large as the
                4-bit codes (one pass reads every byte once): the read
                bandwidth of one core, the limit a scan works against;
  Lumora        fast-mode ip at each of --bits: single-query QPS and
                query() with --batch rows, recall@k against the exact result;
  faiss         IndexScalarQuantizer 4-bit, IndexPQFastScan (m = d/2, the
                4-bit bytes per vector), IndexFlatIP (exact).
Effective bandwidth = code bytes read per second (bytes per vector x n x
QPS), given as a fraction of the memory loop. Lumora's single-query scan and
faiss both use every core (--threads). On a shared machine the wall-clock
rates depend on the other load, so each rate is also given per CPU-second
of this process (the work a query costs), with the load average beside.
    .venv/bin/python bench/bench_scan.py [--shapes 100000x384,100000x768] [--bits 1,2,4,8]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np
import faiss

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_search import FaissSystem, LumoraSystem, cores, make_data, recall_at  # noqa: E402


def memory_loop_gbs(nbytes, repeats):
    buf = np.random.default_rng(1).integers(0, 256, size=nbytes, dtype=np.uint8)
    view = buf.view(np.uint64)  # 8 bytes per add keeps the loop read-bound
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        view.sum(dtype=np.uint64)
        best = min(best, time.perf_counter() - t)
    return nbytes / best / 1e9


def timed(run, count, repeats):
    """(wall rate, CPU rate, last result): best of `repeats` runs of `count` items."""
    wall, cpu, out = float("inf"), float("inf"), None
    for _ in range(repeats):
        t, c = time.perf_counter(), time.process_time()
        out = run()
        wall = min(wall, time.perf_counter() - t)
        cpu = min(cpu, time.process_time() - c)
    return count / wall, count / max(cpu, 1e-9), out


def run_shape(n, d, args, root, rows_out):
    x, q = make_data(n, args.queries, d, args.centres, args.spread, args.seed + d)
    rows = [q[i] for i in range(len(q))]
    limit = memory_loop_gbs(n * (d // 2), args.repeats)
    print(f"\n-- {n} x {d}: memory loop {limit:.2f} GB/s over {n * d // 2 / 1e6:.1f} MB", flush=True)
    exact = FaissSystem("faiss IndexFlatIP", faiss.IndexFlatIP(d), x)
    truth = exact.index.search(q, args.k)[1]
    systems = [exact]
    for b in args.bits:
        systems.append(LumoraSystem(f"lumora {b}b", x, b, root))
    systems.append(FaissSystem("faiss SQ4", faiss.IndexScalarQuantizer(
        d, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT), x))
    systems.append(FaissSystem(f"faiss PQFastScan m={d // 2}", faiss.IndexPQFastScan(
        d, d // 2, 4, faiss.METRIC_INNER_PRODUCT), x))
    for s in systems:
        for r in rows[:5]:
            s.search_one(r, args.k)
        qps, qps_cpu, res = timed(lambda: [s.search_one(r, args.k) for r in rows], len(rows), args.repeats)
        batch_rows = np.ascontiguousarray(q[:args.batch])
        batch, batch_cpu, _ = timed(lambda: s.search_batch(batch_rows, args.k), len(batch_rows), args.repeats)
        rec = recall_at([s.ids_of(r) for r in res], truth, args.k)
        gbs = qps * n * s.bytes_per_vector / 1e9
        load = open("/proc/loadavg").read().split()[0]
        rows_out.append((f"{n}x{d}", s.name, s.bytes_per_vector, qps, qps_cpu, batch, batch_cpu, rec, gbs,
                         gbs / limit, load))
        print(f"   {s.name:<28} {qps:9.1f} q/s ({qps_cpu:.1f}/cpu-s)  batch {batch:9.1f} rows/s "
              f"({batch_cpu:.1f}/cpu-s)  recall {rec:.3f}  {gbs:6.2f} GB/s ({gbs / limit:.0%} of the loop)  "
              f"load {load}", flush=True)
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shapes", default="100000x384", help="comma-separated n x d (default 100000x384)")
    ap.add_argument("--bits", default="1,2,4,8")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--batch", type=int, default=100, help="rows per query() call (default 100)")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--centres", type=int, default=300)
    ap.add_argument("--spread", type=float, default=1.0)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=cores())
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    args.bits = [int(b) for b in args.bits.split(",")]
    args.batch = min(args.batch, args.queries)
    faiss.omp_set_num_threads(args.threads)
    print(f"cores {cores()}, load {' '.join(open('/proc/loadavg').read().split()[:3])}, faiss {faiss.__version__}")
    root = tempfile.mkdtemp(prefix="lumora-scan-")
    out = []
    try:
        for shape in args.shapes.split(","):
            n, d = (int(v) for v in shape.lower().split("x"))
            run_shape(n, d, args, root, out)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"\n{'shape':<12}{'system':<30}{'B/vec':>7}{'QPS':>9}{'cpu q/s':>9}{'batch r/s':>11}{'cpu r/s':>9}"
          f"{'recall':>8}{'GB/s':>7}{'of loop':>9}{'load':>7}")
    for shape, name, bpv, qps, qps_cpu, batch, batch_cpu, rec, gbs, frac, load in out:
        print(f"{shape:<12}{name:<30}{bpv:>7.0f}{qps:>9.1f}{qps_cpu:>9.1f}{batch:>11.1f}{batch_cpu:>9.1f}"
              f"{rec:>8.3f}{gbs:>7.2f}{frac:>8.0%}{load:>7}")


if __name__ == "__main__":
    main()
