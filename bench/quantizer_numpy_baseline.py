"""NumPy baselines for the quantizer benchmarks, and the report.

Reads the Google Benchmark JSON of quantizer_bench, measures the same work
done with NumPy in this process (a rotation by matrix product plus
np.searchsorted against the cell boundaries; a gather-and-sum over a lookup
table), times the creation of a d = 768 database through the Python module,
and prints the figures side by side with their ratios.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

BATCH = 5000
SCORE_CODES = 20000


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def unit_rows(rng, count, d):
    x = rng.standard_normal((count, d)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def boundaries(n, levels=16):
    # Any ascending levels cost the same to search; these mimic a codebook.
    c = np.linspace(-2.7, 2.7, levels, dtype=np.float32) / np.float32(np.sqrt(n))
    return ((c[:-1] + c[1:]) / 2).astype(np.float32)


def dense_rotation(rng, d):
    q, _ = np.linalg.qr(rng.standard_normal((d, d)))
    return q.astype(np.float32)


def srht_matrix(rng, d):
    n = 1 << (d - 1).bit_length()
    h = np.array([[1.0]], dtype=np.float32)
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    signs = np.where(rng.integers(0, 2, n) == 1, -1.0, 1.0).astype(np.float32)
    return (h[:, :d] * signs[:d]) / np.float32(np.sqrt(n)), n


def numpy_quantize(rng, d, srht, repeats):
    x = unit_rows(rng, BATCH, d)
    if srht:
        rot, n = srht_matrix(rng, d)
    else:
        rot, n = dense_rotation(rng, d), d
    bounds = boundaries(n)

    def run():
        y = x @ rot.T
        return np.searchsorted(bounds, y)

    run()
    return BATCH / best_time(run, repeats)


def numpy_score(rng, repeats):
    n, levels = 768, 16
    lut = rng.standard_normal(n * levels).astype(np.float32)
    codes = rng.integers(0, levels, (SCORE_CODES, n), dtype=np.uint8)
    # Flat table positions precomputed once, so only the gather and the sum
    # are timed: the most favourable form for NumPy.
    offsets = codes.astype(np.int32) + (np.arange(n, dtype=np.int32) * levels)

    def run():
        return np.take(lut, offsets).sum(axis=1)

    run()
    return best_time(run, repeats) / SCORE_CODES * 1e9


def create_database_seconds(module_dir, repeats):
    sys.path.insert(0, module_dir)
    import lumora  # noqa: E402  (the module from the benchmark build)

    times = []
    for _ in range(repeats):
        root = tempfile.mkdtemp(prefix="lumora-bench-")
        try:
            t0 = time.perf_counter()
            lumora.Database.open(os.path.join(root, "db"), dimension=768).close()
            times.append(time.perf_counter() - t0)
        finally:
            shutil.rmtree(root)
    return min(times), sorted(times)[len(times) // 2]


def lumora_rates(path):
    with open(path) as f:
        report = json.load(f)
    # Best repetition of each benchmark: highest rate, shortest time.
    rates = {}
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        rate, real = b.get("items_per_second"), b.get("real_time")
        if name in rates:
            old_rate, old_real = rates[name]
            rate = max(rate, old_rate) if rate is not None else None
            real = min(real, old_real)
        rates[name] = rate, real
    return rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lumora-json", required=True)
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--repeats", type=int, default=10)
    args = parser.parse_args()

    rates = lumora_rates(args.lumora_json)
    rng = np.random.default_rng(0)

    print("quantize_batch, 5000 unit vectors, 4 bits, fast mode (vectors/s)")
    print("  %-16s %14s %14s %8s" % ("case", "lumora", "numpy", "ratio"))
    for d, srht in ((384, False), (768, False), (1536, True)):
        name = "BM_QuantizeBatch/d:%d/srht:%d/fast:1/real_time" % (d, 1 if srht else 0)
        ours = rates[name][0]
        theirs = numpy_quantize(rng, d, srht, args.repeats)
        label = "d=%d %s" % (d, "srht" if srht else "dense")
        print("  %-16s %14.0f %14.0f %7.2fx" % (label, ours, theirs, ours / theirs))
    full = rates.get("BM_QuantizeBatch/d:768/srht:0/fast:0/real_time")
    if full:
        print("  (d=768 dense with the residual sketch, fast_mode=False: %.0f vectors/s)" % full[0])

    print()
    print("scoring one code, n=768, 4 bits, fast mode (ns/code)")
    ours = 1e9 / rates["BM_ScoreSlot/fast:1"][0]
    theirs = numpy_score(rng, args.repeats)
    print("  lumora score_slot %.1f ns   numpy gather-and-sum %.1f ns   ratio %.1fx"
          % (ours, theirs, theirs / ours))
    forms = ("portable", "avx2", "avx512")
    for name, label, unit in (("BM_LutSumPacked", "table sum, ns/code", 1e9),
                              ("BM_SketchDistance", "sketch distance, ns/code", 1e9),
                              ("BM_SignedSum", "sign term, ns/code", 1e9)):
        cells = ["%s %.1f" % (f, unit / rates[name + "/isa:%d" % i][0])
                 for i, f in enumerate(forms) if rates.get(name + "/isa:%d" % i, (None,))[0]]
        if cells:
            print("  (%s by kernel form: %s)" % (label, ", ".join(cells)))
    with_sketch = rates.get("BM_ScoreSlot/fast:0")
    if with_sketch:
        print("  (fast_mode=False, 3 bits + sign sketch: %.1f ns/code)" % (1e9 / with_sketch[0]))

    cells = ["%s %.1f" % (f, rates["BM_Matvec768/isa:%d" % i][1])
             for i, f in enumerate(forms) if rates.get("BM_Matvec768/isa:%d" % i, (0, None))[1]]
    if cells:
        print("dense rotation of one d=768 vector, us by kernel form: %s" % ", ".join(cells))

    print()
    best, median = create_database_seconds(args.module_dir, 3)
    build = rates.get("BM_BuildDense768/iterations:3/real_time")
    print("creating a d=768 database (dense rotation, codebook, quantizer.bin): "
          "%.3f s best, %.3f s median" % (best, median))
    if build:
        print("  (of which building the quantizer: %.3f s)" % (build[1] / 1000.0))


if __name__ == "__main__":
    main()
