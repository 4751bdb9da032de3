"""Graph index benchmark through the Python API, beside hnswlib on the same
vectors.

Data (--data):
  mixture  --n unit vectors of dimension --dim from a Gaussian mixture
           (--centres centres, point = centre + --spread * noise, normalised)
           and --queries queries drawn the same way.
  wordnet  real text: the glosses of every WordNet synset (Debian's
           wordnet-base), as TF-IDF vectors over hashed word unigrams and
           bigrams, projected to --dim dimensions by a seeded Gaussian
           matrix and normalised; --queries of them are held out as queries.
Exact top-10 by inner product is the truth.

hnswlib: M = 16, ef_construction = 200, --threads threads for the build.
Lumora: a database per configuration (4-bit codes, fast mode; without rerank,
and with int8 raw vectors, reranking top_k x factor candidates for factor 3
and the dimension's default), built by create_index(max_degree=32 (HNSW's
level-0 degree 2M), ef_construction=200, n_refinements=5) on the worker pool
(--threads caps it through TBB's thread count when TBB honours it), searched
with search(q, 10, _use_ann=True, ann_search_list_size=ef) one query at a
time. Build time is wall and process CPU seconds (on a shared machine the
wall clock mostly measures the neighbours); QPS is queries per CPU second of
the process (Lumora's figure includes the Python call and the result dicts).
Bytes per edge: graph.bin's size over its number of directed edges.

    .venv/bin/python bench/bench_graph.py [--data mixture] [--n 100000] [--dim 768]
"""
import argparse
import os
import re
import shutil
import struct
import sys
import tempfile
import time
import zlib

import numpy as np

from bench_util import cpu_seconds, recall

EFS = [32, 64, 128, 256, 512]


def mixture(rng, n, dim, centres, spread):
    c = rng.standard_normal((centres, dim)).astype(np.float32) / np.sqrt(dim)
    x = c[rng.integers(0, centres, n)] + spread * rng.standard_normal((n, dim)).astype(np.float32) / np.sqrt(dim)
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def wordnet_glosses(root="/usr/share/wordnet"):
    out = []
    for part in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(root, f"data.{part}"), encoding="latin-1") as f:
            for line in f:
                if line.startswith("  ") or "|" not in line:
                    continue  # licence header
                out.append(line.split("|", 1)[1].strip())
    return out


def text_vectors(texts, dim, seed=7, buckets=1 << 18):
    """TF-IDF over hashed unigrams and bigrams, times a Gaussian projection."""
    rows, cols, vals = [], [], []
    for i, t in enumerate(texts):
        words = re.findall(r"[a-z]+", t.lower())
        terms = words + [a + " " + b for a, b in zip(words, words[1:])]
        counts = {}
        for term in terms:
            h = zlib.crc32(term.encode()) % buckets
            counts[h] = counts.get(h, 0) + 1
        for h, c in counts.items():
            rows.append(i)
            cols.append(h)
            vals.append(1.0 + np.log(c))
    rows, cols, vals = np.array(rows), np.array(cols), np.array(vals, dtype=np.float32)
    df = np.bincount(cols, minlength=buckets)
    idf = np.log((1 + len(texts)) / (1 + df)).astype(np.float32) + 1
    vals *= idf[cols]
    proj = np.random.default_rng(seed).standard_normal((buckets, dim)).astype(np.float32)
    out = np.zeros((len(texts), dim), dtype=np.float32)
    for start in range(0, len(rows), 1 << 20):
        r, c, v = rows[start:start + (1 << 20)], cols[start:start + (1 << 20)], vals[start:start + (1 << 20)]
        np.add.at(out, r, v[:, None] * proj[c])
    out /= np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-12)
    return out


def truth_of(base, queries, k=10):
    out = np.empty((len(queries), k), dtype=np.int64)
    for i in range(0, len(queries), 50):
        s = queries[i:i + 50] @ base.T
        out[i:i + 50] = np.argsort(-s, axis=1)[:, :k]
    return out


def graph_bytes_per_edge(path):
    with open(os.path.join(path, "graph.bin"), "rb") as f:
        data = f.read()
    n = struct.unpack_from("<I", data, 4)[0]
    payload = 16 + 8 * (n + 1)
    offsets = struct.unpack_from(f"<{n + 1}Q", data, 16)
    edges = 0
    for u in range(n):
        at, end = payload + offsets[u], payload + offsets[u + 1]
        levels = struct.unpack_from("<I", data, at)[0]
        at += 4
        for _ in range(levels):
            c = struct.unpack_from("<I", data, at)[0]
            at += 4
            edges += c
            for _ in range(c):
                while data[at] & 0x80:
                    at += 1
                at += 1
        assert at == end
    return len(data) / max(edges, 1), (len(data) - payload) / max(edges, 1)


def run_hnswlib(base, queries, truth, threads):
    import hnswlib
    index = hnswlib.Index(space="ip", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=16, ef_construction=200)
    index.set_num_threads(threads)
    t, cpu = time.perf_counter(), cpu_seconds()
    index.add_items(base, np.arange(len(base)))
    build = (time.perf_counter() - t, cpu_seconds() - cpu)
    rows = {}
    for ef in EFS:
        index.set_ef(ef)
        t = cpu_seconds()
        labels, _ = index.knn_query(queries, k=10, num_threads=1)
        rows[ef] = (len(queries) / (cpu_seconds() - t), recall(labels, truth))
    return build, rows


def run_lumora(base, queries, truth, rerank, factors, tmp):
    from lumora import Database
    path = os.path.join(tmp, "rerank" if rerank else "plain")
    options = dict(rerank=True, rerank_precision="int8") if rerank else {}
    db = Database.open(path, dimension=base.shape[1], wal_flush_threshold=len(base) + 1, **options)
    ids = [str(i) for i in range(len(base))]
    for s in range(0, len(base), 20000):
        db.insert_batch(ids[s:s + 20000], base[s:s + 20000])
    db.flush()
    t, cpu = time.perf_counter(), cpu_seconds()
    db.create_index(max_degree=32, ef_construction=200, n_refinements=5)
    build = (time.perf_counter() - t, cpu_seconds() - cpu)
    assert db.stats()["has_index"]
    rows = {}
    for factor in factors:
        for ef in EFS:
            found = []
            t = cpu_seconds()
            for q in queries:
                hits = db.search(q, 10, _use_ann=True, ann_search_list_size=ef, rerank_factor=factor,
                                 include=["id"])
                found.append([int(h["id"]) for h in hits])
            rows[(ef, factor)] = (len(queries) / (cpu_seconds() - t), recall(found, truth))
    bpe = graph_bytes_per_edge(path)
    db.close()
    shutil.rmtree(path)
    return build, bpe, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", choices=["mixture", "wordnet"], default="mixture")
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=768)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--centres", type=int, default=100)
    ap.add_argument("--spread", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--no-rerank", action="store_true", help="skip the int8 rerank database")
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    if args.data == "mixture":
        data = mixture(rng, args.n + args.queries, args.dim, args.centres, args.spread)
        label = f"mixture centres={args.centres} spread={args.spread}"
    else:
        texts = wordnet_glosses()
        order = rng.permutation(len(texts))[:args.n + args.queries]
        data = text_vectors([texts[i] for i in order], args.dim)
        label = "wordnet glosses, tf-idf projected"
    base, queries = data[:-args.queries], data[-args.queries:]
    truth = truth_of(base, queries)
    default_factor = 20 if args.dim <= 384 else 8 if args.dim <= 1024 else 4

    h_build, h_rows = run_hnswlib(base, queries, truth, args.threads)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        configs = [("lumora", False, [None])]
        if not args.no_rerank:
            configs.append(("int8", True, [3, default_factor]))
        results = [(name, *run_lumora(base, queries, truth, rr, factors, tmp)) for name, rr, factors in configs]

    print(f"{label}: n={len(base)} d={args.dim} queries={len(queries)} threads={args.threads}")
    print(f"build seconds, wall / cpu: hnswlib {h_build[0]:.1f} / {h_build[1]:.1f}")
    for name, build, bpe, _ in results:
        print(f"  {name:>6} graph {build[0]:.1f} / {build[1]:.1f}  "
              f"(graph.bin {bpe[0]:.2f} bytes per edge, {bpe[1]:.2f} without the offset table)")
    print("qps = queries per cpu second of the process, one query at a time")
    columns = [(name, key) for name, _, _, rows in results for key in sorted({k[1] or 0 for k in rows})]
    head = "".join(f" | {name if not f else f'{name} x{f}':>12} {'recall':>6}" for name, f in columns)
    print(f"{'ef':>5} | {'hnswlib qps':>11} {'recall':>6}{head}")
    for ef in EFS:
        cells = ""
        for name, f in columns:
            rows = next(r for n_, _, _, r in results if n_ == name)
            q, r = rows[(ef, f or None)]
            cells += f" | {q:>12.0f} {r:>6.3f}"
        print(f"{ef:>5} | {h_rows[ef][0]:>11.0f} {h_rows[ef][1]:>6.3f}{cells}")


if __name__ == "__main__":
    sys.exit(main())
