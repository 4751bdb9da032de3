"""Scale benchmark: ingest, flush, close, reopen and memory as the collection grows.

Scenario: --n vectors (d = 128, 4 bits, cosine), each with the properties
{category: one of 100 strings, year: int, price: float} and a short
document, written with insert_batch in batches of 50 000 under the default
wal_flush_threshold (so a flush runs every 5 000 writes), then closed and
reopened. Each phase runs in its own child process so that its resident
memory is its own:

  * ingest with metadata: vectors per second overall and per batch (first
    and last batch, to show whether the rate stays flat), total time spent
    in the automatic flushes is not separable from Python, so the rate is
    the figure; close time; peak resident memory of the process and the
    growth of resident memory over the baseline (interpreter, numpy,
    lumora imported) after close.
  * ingest without metadata (same vectors and IDs), for the ratio, and the
    resident memory of its reopen: codes (the resident part of the
    live_codes.bin mapping, from /proc/self/smaps) and ID pool (the rest).
  * resident memory per part: two more databases of the same data, one with
    the metadata but no documents, one with the documents but no metadata;
    what each reopen holds beyond the plain one is the metadata (store and
    index) and the documents (store and text index). Whatever the full
    reopen holds beyond the sum of the parts is shown as the remainder.
    --no-parts skips these runs.
  * reopen of the closed database: open time (best of --repeats), resident
    memory gained by the open, and a count with a category filter to show
    the data is there.
  * file sizes of the database directory.
  * the same data into SQLite (one table: id, vector blob, metadata as JSON,
    document; an index on the JSON category; WAL mode) from Python's
    sqlite3: ingest rate and open time (connect plus a count by category,
    which is the first query that has to read the index).

Vectors are generated batch by batch from the seed in every process, so no
process holds the whole data set in Python objects.

Run with the venv interpreter:
    .venv/bin/python bench/bench_scale.py --n 100000 300000
"""
import argparse
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_util import cpu_seconds

BATCH = 50_000
DIM = 128


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def batch_data(start, count, seed, with_metadata=True):
    rng = np.random.default_rng([seed, start])
    x = rng.standard_normal((count, DIM), dtype=np.float32)
    ids = [f"item-{i}" for i in range(start, start + count)]
    if not with_metadata:
        return ids, x, None, None
    cats = rng.integers(0, 100, size=count)
    years = rng.integers(1990, 2025, size=count)
    prices = np.round(rng.uniform(1.0, 1000.0, size=count), 2)
    metas = [{"category": f"cat{int(c):02d}", "year": int(y), "price": float(p)}
             for c, y, p in zip(cats.tolist(), years.tolist(), prices.tolist())]
    docs = [f"item {i} in category {m['category']} from {m['year']}" for i, m in zip(range(start, start + count), metas)]
    return ids, x, metas, docs


def mapped_rss(name):
    """Resident bytes of this process's mappings of files called name."""
    total, inside = 0, False
    with open("/proc/self/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                inside = line.rstrip().endswith("/" + name)
            elif inside and first == "Rss:":
                total += int(line.split()[1]) * 1024
    return total


def child_ingest(path, n, seed, parts):
    """parts: what the rows bring beside the vectors, "m" metadata and/or
    "d" documents (empty: neither)."""
    import lumora
    base = rss_bytes()
    db = lumora.Database.open(path, dimension=DIM, bits=4, metric="cosine")
    rates, elapsed, cpu = [], 0.0, 0.0
    for start in range(0, n, BATCH):
        count = min(BATCH, n - start)
        ids, x, metas, docs = batch_data(start, count, seed, bool(parts))
        c0 = cpu_seconds()
        t0 = time.perf_counter()
        db.insert_batch(ids, x, metas if "m" in parts else None, docs if "d" in parts else None)
        dt = time.perf_counter() - t0
        cpu += cpu_seconds() - c0
        elapsed += dt
        rates.append(count / dt)
    rss_before_close = rss_bytes() - base
    c0 = cpu_seconds()
    t0 = time.perf_counter()
    db.close()
    close_s = time.perf_counter() - t0
    close_cpu = cpu_seconds() - c0
    return {"rate": n / elapsed, "cpu_rate": n / cpu, "close_cpu": close_cpu, "first_batch_rate": rates[0], "last_batch_rate": rates[-1],
            "ingest_s": elapsed, "close_s": close_s, "rss_growth": rss_before_close,
            "peak_rss": peak_rss_bytes(), "base_rss": base}


def child_open(path, repeats):
    import lumora
    base = rss_bytes()
    times, cpus = [], []
    db = None
    for _ in range(repeats):
        if db is not None:
            db.close()
            del db
        c0 = cpu_seconds()
        t0 = time.perf_counter()
        db = lumora.Database.open(path)
        times.append(time.perf_counter() - t0)
        cpus.append(cpu_seconds() - c0)
    opened = rss_bytes() - base
    n = len(db)
    # The codes are mapped, not read, at open; one exhaustive search touches
    # every page of them.
    db.search(np.ones(DIM, dtype=np.float32), 10)
    codes = mapped_rss("live_codes.bin")
    t0 = time.perf_counter()
    cat = db.count({"category": "cat42"})
    count_s = time.perf_counter() - t0
    stats = db.stats()
    db.close()
    return {"open_s": min(times), "open_first_s": times[0], "open_cpu": min(cpus), "rss_after_open": opened,
            "codes_rss": codes, "len": n,
            "cat42": cat, "count_s": count_s, "peak_rss": peak_rss_bytes(), "base_rss": base,
            "stats": {k: v for k, v in stats.items() if isinstance(v, (int, float))}}


def child_sqlite(path, n, seed):
    t_all = 0.0
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE items (id TEXT PRIMARY KEY, vec BLOB, meta TEXT, doc TEXT)")
    con.execute("CREATE INDEX items_category ON items (json_extract(meta, '$.category'))")
    con.commit()
    for start in range(0, n, BATCH):
        count = min(BATCH, n - start)
        ids, x, metas, docs = batch_data(start, count, seed)
        t0 = time.perf_counter()
        rows = [(i, v.tobytes(), json.dumps(m, separators=(",", ":")), d)
                for i, v, m, d in zip(ids, x, metas, docs)]
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?)", rows)
        con.commit()
        t_all += time.perf_counter() - t0
    con.close()
    t0 = time.perf_counter()
    con = sqlite3.connect(path)
    cat = con.execute("SELECT count(*) FROM items WHERE json_extract(meta, '$.category') = 'cat42'").fetchone()[0]
    open_s = time.perf_counter() - t0
    con.close()
    size = sum(os.path.getsize(os.path.join(os.path.dirname(path), f)) for f in os.listdir(os.path.dirname(path)))
    return {"rate": n / t_all, "open_s": open_s, "cat42": cat, "bytes": size}


def run_child(*args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                         check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def dir_sizes(path):
    return {f: os.path.getsize(os.path.join(path, f)) for f in sorted(os.listdir(path))
            if os.path.isfile(os.path.join(path, f))}


def mb(b):
    return f"{b / 1e6:.1f} MB"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, nargs="+", default=[100_000, 300_000])
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no-sqlite", action="store_true")
    ap.add_argument("--no-plain", action="store_true", help="skip the ingest without metadata")
    ap.add_argument("--no-parts", action="store_true",
                    help="skip the runs with metadata only and documents only")
    ap.add_argument("--child", nargs="+")
    args = ap.parse_args()
    if args.child:
        kind, rest = args.child[0], args.child[1:]
        if kind == "ingest":
            # "=" keeps an empty or dash-free parts argument from reading as an option.
            res = child_ingest(rest[0], int(rest[1]), int(rest[2]), rest[3][1:])
        elif kind == "open":
            res = child_open(rest[0], int(rest[1]))
        else:
            res = child_sqlite(rest[0], int(rest[1]), int(rest[2]))
        print(json.dumps(res))
        return

    for n in args.n:
        with tempfile.TemporaryDirectory(prefix="bench_scale_", dir=os.environ.get("BENCH_DIR")) as root:
            path = os.path.join(root, "db")
            ing = run_child("ingest", path, n, args.seed, "=md")
            sizes = dir_sizes(path)
            disk = sum(sizes.values())
            op = run_child("open", path, args.repeats)
            if op["len"] != n:
                sys.exit(f"reopened database holds {op['len']} vectors, expected {n}")
            print(f"== n = {n:,} (d = {DIM}, 4 bits, batches of {BATCH:,}) ==")
            print(f"ingest with metadata : {ing['rate']:,.0f} vectors/s, {ing['cpu_rate']:,.0f}/s of CPU time (first batch {ing['first_batch_rate']:,.0f}/s,"
                  f" last {ing['last_batch_rate']:,.0f}/s), {ing['ingest_s']:.2f} s")
            if not args.no_plain:
                plain_path = os.path.join(root, "plain")
                pl = run_child("ingest", plain_path, n, args.seed, "=")
                plain_disk = sum(dir_sizes(plain_path).values())
                pl_op = run_child("open", plain_path, 1)
                shutil.rmtree(plain_path)
                print(f"ingest without       : {pl['rate']:,.0f} vectors/s, {pl['cpu_rate']:,.0f}/s of CPU time (first batch {pl['first_batch_rate']:,.0f}/s,"
                      f" last {pl['last_batch_rate']:,.0f}/s); with/without = {ing['rate'] / pl['rate']:.0%}"
                      f" ({ing['cpu_rate'] / pl['cpu_rate']:.0%} by CPU time); close {pl['close_s'] * 1e3:.0f} ms")
                # Open leaves the codes to be paged in on use: what they
                # hold once searched is on top of the resident after open.
                codes = pl_op["codes_rss"]
                pool = pl_op["rss_after_open"]
                print(f"resident, no metadata: {mb(pl_op['rss_after_open'])} after open ({mb(plain_disk)} on disk):"
                      f" ID pool and the rest {pool / n:.0f} B/vector; codes after a search {codes / n:.0f} B/vector")
                rest = op["rss_after_open"] - pl_op["rss_after_open"]
                if args.no_parts:
                    print(f"resident, the rest   : metadata, documents and text index {rest / n:.0f} B/vector")
                else:
                    extra = {}
                    for part, label in (("m", "metadata only "), ("d", "documents only")):
                        part_path = os.path.join(root, part)
                        res = run_child("ingest", part_path, n, args.seed, "=" + part)
                        part_disk = sum(dir_sizes(part_path).values()) - plain_disk
                        part_op = run_child("open", part_path, 1)
                        shutil.rmtree(part_path)
                        extra[part] = part_op["rss_after_open"] - pl_op["rss_after_open"]
                        print(f"ingest {label}: {res['rate']:,.0f} vectors/s ({res['cpu_rate']:,.0f}/s of CPU time),"
                              f" close {res['close_s'] * 1e3:.0f} ms; resident beyond the plain reopen"
                              f" {extra[part] / n:.0f} B/vector for {part_disk / n:.0f} B/vector more on disk")
                    print(f"resident per vector  : codes (once searched) {codes / n:.0f} B, ID pool {pool / n:.0f} B, metadata"
                          f" {extra['m'] / n:.0f} B, documents and text index {extra['d'] / n:.0f} B, remainder"
                          f" {(rest - extra['m'] - extra['d']) / n:.0f} B")
            print(f"close                : {ing['close_s'] * 1e3:.0f} ms ({ing['close_cpu'] * 1e3:.0f} ms CPU)")
            print(f"resident, ingest     : peak {mb(ing['peak_rss'])} (process), growth over baseline before close "
                  f"{mb(ing['rss_growth'])}")
            print(f"reopen               : {op['open_s'] * 1e3:.0f} ms best of {args.repeats}"
                  f" ({op['open_cpu'] * 1e3:.0f} ms CPU)"
                  f" (first {op['open_first_s'] * 1e3:.0f} ms); count(category = cat42) {op['cat42']} in "
                  f"{op['count_s'] * 1e3:.1f} ms")
            print(f"resident, after open : {mb(op['rss_after_open'])} over baseline ({op['rss_after_open'] / n:.0f} B/vector;"
                  f" {op['rss_after_open'] / disk:.2f}x the {mb(disk)} on disk); peak {mb(op['peak_rss'])}, baseline "
                  f"{mb(op['base_rss'])}")
            print("files                : " + ", ".join(f"{k} {mb(v)}" for k, v in sizes.items() if v > 0))
            if not args.no_sqlite:
                sq_dir = os.path.join(root, "sqlite")
                os.mkdir(sq_dir)
                sq = run_child("sqlite", os.path.join(sq_dir, "items.db"), n, args.seed)
                if sq["cat42"] != op["cat42"]:
                    sys.exit(f"sqlite counts {sq['cat42']} in cat42, lumora {op['cat42']}")
                print(f"sqlite (WAL, JSON)   : ingest {sq['rate']:,.0f} rows/s, open + first indexed count "
                      f"{sq['open_s'] * 1e3:.1f} ms, {mb(sq['bytes'])} on disk")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
