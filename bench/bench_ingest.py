"""Write-path benchmark: Lumora insert_batch and single insert beside faiss.

Measures, in one process and on the same data:
  * database creation (Database.open on an empty directory), timed apart;
  * insert_batch of --n vectors (d = --dim, --bits, fast mode) in vectors/s,
    with the default write-ahead-log flush threshold, so the flush that the
    call triggers is part of it; close() is timed apart;
  * faiss IndexScalarQuantizer 4-bit (QT_4bit, inner product) train + add of
    the same matrix in vectors/s, faiss set to the core count;
  * single insert latency: median (and p90/p99) of --single calls of
    Database.insert, each timed on its own, beside faiss add() of one row.

Every phase runs --repeats times on a fresh temporary directory; the report
gives the best and the median of the repeats. Run with the venv interpreter:
    .venv-b/bin/python bench/bench_ingest.py [--n 100000] [--single 10000]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

try:
    import faiss
except ImportError:  # the peer is optional for a Lumora-only run
    faiss = None

import lumora


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def make_data(n, d, seed):
    # Clustered rows with varied norms: the engine stores the norm apart and
    # quantizes the unit direction, so unit-norm input would hide that work.
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((256, d)).astype(np.float32)
    labels = rng.integers(0, len(centres), size=n)
    x = centres[labels] + rng.standard_normal((n, d), dtype=np.float32)
    x *= rng.uniform(0.5, 2.0, size=(n, 1)).astype(np.float32)
    return np.ascontiguousarray(x, dtype=np.float32)


def settle():
    # Lets worker threads of the previous phase (TBB, OpenMP) go idle so
    # their spinning does not eat the two cores of the next phase.
    time.sleep(0.3)


def lumora_batch_run(x, ids, args, root):
    path = os.path.join(root, "db")
    t0 = time.perf_counter()
    db = lumora.Database.open(path, dimension=x.shape[1], bits=args.bits, metric="ip", fast_mode=True)
    t1 = time.perf_counter()
    db.insert_batch(ids, x)
    t2 = time.perf_counter()
    stored = len(db)
    db.close()
    t3 = time.perf_counter()
    if stored != len(ids):
        sys.exit(f"lumora stored {stored} vectors, expected {len(ids)}")
    return {"open": t1 - t0, "ingest": t2 - t1, "close": t3 - t2}


def lumora_single_run(x, args, root):
    path = os.path.join(root, "db")
    db = lumora.Database.open(path, dimension=x.shape[1], bits=args.bits, metric="ip", fast_mode=True)
    rows = [x[i] for i in range(args.single)]
    ids = [f"s{i}" for i in range(args.single)]
    lat = np.empty(args.single, dtype=np.float64)
    clock = time.perf_counter_ns
    for i in range(args.single):
        t0 = clock()
        db.insert(ids[i], rows[i])
        lat[i] = clock() - t0
    db.close()
    return lat / 1000.0  # microseconds


def faiss_batch_run(x):
    d = x.shape[1]
    index = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    t0 = time.perf_counter()
    index.train(x)
    t1 = time.perf_counter()
    index.add(x)
    t2 = time.perf_counter()
    if index.ntotal != len(x):
        sys.exit(f"faiss stored {index.ntotal} vectors, expected {len(x)}")
    return {"train": t1 - t0, "add": t2 - t1}


def faiss_single_run(x, train, count):
    d = x.shape[1]
    index = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    index.train(train)
    lat = np.empty(count, dtype=np.float64)
    clock = time.perf_counter_ns
    for i in range(count):
        row = x[i : i + 1]
        t0 = clock()
        index.add(row)
        lat[i] = clock() - t0
    return lat / 1000.0


def pct(values, p):
    return float(np.percentile(values, p))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000, help="vectors in the batch (default 100000)")
    ap.add_argument("--dim", type=int, default=768, help="dimension (default 768)")
    ap.add_argument("--bits", type=int, default=4, help="Lumora bits per coordinate (default 4)")
    ap.add_argument("--single", type=int, default=10_000, help="single insert calls to time (default 10000)")
    ap.add_argument("--repeats", type=int, default=3, help="repeats of each phase (default 3)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--tmp", default=None, help="parent directory for the temporary databases")
    args = ap.parse_args()

    n_cores = cores()
    print(f"cores: {n_cores}  load average: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    if faiss is not None:
        faiss.omp_set_num_threads(n_cores)
        print(f"faiss {faiss.__version__}: {faiss.omp_get_max_threads()} threads")
    else:
        print("faiss: not importable, peer rows skipped")
    print(f"Lumora: TBB default arena (all {n_cores} cores); numpy {np.__version__}")
    print(f"data: n={args.n} d={args.dim} float32, Lumora bits={args.bits} fast_mode=True metric=ip; "
          f"repeats={args.repeats} (best and median reported)")

    x = make_data(max(args.n, args.single), args.dim, args.seed)
    xb = x[: args.n]
    ids = [str(i) for i in range(args.n)]

    lum, fai = [], []
    for r in range(args.repeats):
        root = tempfile.mkdtemp(prefix="lumora-ingest-", dir=args.tmp)
        try:
            settle()
            lum.append(lumora_batch_run(xb, ids, args, root))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if faiss is not None:
            settle()
            fai.append(faiss_batch_run(xb))
        print(f"  repeat {r + 1}: lumora ingest {lum[-1]['ingest']:.3f}s"
              + (f", faiss train+add {fai[-1]['train'] + fai[-1]['add']:.3f}s" if fai else ""), flush=True)

    def best_med(values):
        return min(values), statistics.median(values)

    print()
    print(f"== batch ingest: {args.n} vectors, d={args.dim} ==")
    hdr = f"{'system':<50}{'best s':>9}{'median s':>10}{'best vec/s':>13}{'median vec/s':>14}"
    print(hdr)
    print("-" * len(hdr))

    def row(name, secs, per_vector=True):
        b, m = best_med(secs)
        rate_b = f"{args.n / b:>13,.0f}" if per_vector else f"{'':>13}"
        rate_m = f"{args.n / m:>14,.0f}" if per_vector else f"{'':>14}"
        print(f"{name:<50}{b:>9.3f}{m:>10.3f}{rate_b}{rate_m}")
        return b, m

    row("lumora Database.open (create, empty)", [r["open"] for r in lum], per_vector=False)
    lb, lm = row(f"lumora insert_batch ({args.bits} bits, fast, incl. flush)", [r["ingest"] for r in lum])
    row("lumora close()", [r["close"] for r in lum], per_vector=False)
    if fai:
        row("faiss SQ4 train", [r["train"] for r in fai], per_vector=False)
        row("faiss SQ4 add", [r["add"] for r in fai])
        fb, fm = row("faiss SQ4 train+add", [r["train"] + r["add"] for r in fai])
        print(f"ratio lumora insert_batch / faiss SQ4 train+add throughput: "
              f"best {fb / lb:.2f}x, median {fm / lm:.2f}x")
        print(f"ratio lumora insert_batch / faiss SQ4 add-only throughput: "
              f"best {min(r['add'] for r in fai) / lb:.2f}x")

    print()
    print(f"== single insert: {args.single} calls, d={args.dim} (microseconds per call) ==")
    hdr = f"{'system':<50}{'median':>10}{'p90':>10}{'p99':>10}{'mean':>10}"
    print(hdr)
    print("-" * len(hdr))
    lum_med, fai_med = [], []
    for r in range(args.repeats):
        root = tempfile.mkdtemp(prefix="lumora-single-", dir=args.tmp)
        try:
            settle()
            lat = lumora_single_run(x, args, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        lum_med.append(float(np.median(lat)))
        print(f"{'lumora insert, repeat ' + str(r + 1):<50}{np.median(lat):>10.1f}{pct(lat, 90):>10.1f}"
              f"{pct(lat, 99):>10.1f}{lat.mean():>10.1f}")
    if faiss is not None:
        for r in range(args.repeats):
            settle()
            lat = faiss_single_run(x, xb, args.single)
            fai_med.append(float(np.median(lat)))
            print(f"{'faiss SQ4 add(1 row), repeat ' + str(r + 1):<50}{np.median(lat):>10.1f}"
                  f"{pct(lat, 90):>10.1f}{pct(lat, 99):>10.1f}{lat.mean():>10.1f}")
    print(f"lumora single insert median: best of repeats {min(lum_med):.1f} us, "
          f"median of repeats {statistics.median(lum_med):.1f} us")
    if fai_med:
        print(f"faiss SQ4 add(1 row) median: best of repeats {min(fai_med):.1f} us "
              f"(ratio lumora/faiss latency {min(lum_med) / min(fai_med):.1f}x)")


if __name__ == "__main__":
    main()
