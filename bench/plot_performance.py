"""Plots for docs/performance.md: small runs of the benchmarks beside them.

  docs/perf_graph.png   recall@10 against queries per CPU-second: Lumora's
                        graph (4-bit codes, and with int8 rerank at a
                        factor of 3 and at the default) beside hnswlib,
                        over the search-list size / ef (bench_graph.py's
                        runs on a smaller mixture);
  docs/perf_ivf.png     the same for the IVF coarse index over nprobe,
                        beside faiss IndexIVFScalarQuantizer 4-bit
                        (bench_ivf.py's runs);
  docs/perf_ingest.png  insert_batch throughput (flush included) beside
                        faiss IndexScalarQuantizer train + add, and close
                        (bench_ingest.py's runs);
  docs/perf_text.png    BM25 index build rate and single-query latency
                        beside SQLite FTS5 and Xapian on WordNet glosses
                        (bench_text.py's systems on a subset).

The figures themselves go to docs/perf_figures.json with the machine, the
sizes and the load average, so the page can quote them. Needs
python3-matplotlib. A run takes a few minutes on two cores:

    .venv/bin/python bench/plot_performance.py [--n 20000] [--dim 384] [--out docs]
"""
import argparse
import json
import os
import platform
import random
import shutil
import sys
import tempfile
import time
import types

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_graph  # noqa: E402
import bench_ingest  # noqa: E402
import bench_ivf  # noqa: E402
import bench_text  # noqa: E402

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": model, "cores": bench_ingest.cores(), "python": platform.python_version(),
            "load_average_at_start": round(os.getloadavg()[0], 1)}


# bench_graph's own list starts at 32; the smaller lists show where the
# walk, rather than the codes, limits recall.
GRAPH_EFS = [8, 16, 32, 64, 128, 256]
# Candidates a result rescored in the second rerank series.
SMALL_RERANK_FACTOR = 3


def graph_figures(base, queries, truth, tmp):
    bench_graph.EFS = GRAPH_EFS
    default_factor = 20 if base.shape[1] <= 384 else 8 if base.shape[1] <= 1024 else 4
    h_build, h_rows = bench_graph.run_hnswlib(base, queries, truth, bench_ingest.cores())
    plain = bench_graph.run_lumora(base, queries, truth, False, [None], tmp)
    # The default factor rescores so many candidates that the rerank costs
    # more than the walk and the curve goes flat; a small factor shows the
    # list size trading speed for recall again, at less recall.
    factors = [SMALL_RERANK_FACTOR, default_factor]
    rerank = bench_graph.run_lumora(base, queries, truth, True, factors, tmp)
    series = {
        "hnswlib (M=16, ef_construction=200)": [(ef, *h_rows[ef]) for ef in bench_graph.EFS],
        "Lumora graph, 4-bit codes": [(ef, *plain[2][(ef, None)]) for ef in bench_graph.EFS],
    }
    for factor in factors:
        label = f"Lumora graph + int8 rerank (factor {factor}{', the default' if factor == default_factor else ''})"
        series[label] = [(ef, *rerank[2][(ef, factor)]) for ef in bench_graph.EFS]
    builds = {"hnswlib": h_build, "Lumora": plain[0], "Lumora + int8 rerank": rerank[0]}
    return series, builds


def ivf_figures(base, queries, truth, tmp, nlist, nprobes):
    import lumora
    db = lumora.Database.open(os.path.join(tmp, "ivf"), dimension=base.shape[1],
                              wal_flush_threshold=len(base) + 1)
    db.insert_batch([str(i) for i in range(len(base))], base)
    db.flush()
    l_build, l_rows = bench_ivf.lumora_rows(db, nlist, queries, truth, nprobes)
    db.close()
    f_build, f_rows = bench_ivf.faiss_rows("sq4", base, nlist, queries, truth, nprobes, bench_ingest.cores())
    series = {f"Lumora coarse index ({nlist} clusters)": l_rows,
              f"faiss IVF + SQ 4-bit ({nlist} lists)": f_rows}
    return series, {"Lumora": l_build, "faiss": f_build}


def ingest_figures(n, dim, repeats, tmp):
    x = bench_ingest.make_data(n, dim, seed=3)
    ids = [f"v{i}" for i in range(n)]
    args = types.SimpleNamespace(bits=4)
    lumora_runs, faiss_runs = [], []
    for r in range(repeats):
        root = os.path.join(tmp, f"ingest{r}")
        os.makedirs(root)
        bench_ingest.settle()
        lumora_runs.append(bench_ingest.lumora_batch_run(x, ids, args, root))
        shutil.rmtree(root)
        bench_ingest.settle()
        faiss_runs.append(bench_ingest.faiss_batch_run(x))
    # The best of the repeats: the run the neighbours disturbed least.
    best_l = min(lumora_runs, key=lambda t: t["ingest"])
    best_f = min(faiss_runs, key=lambda t: t["train"] + t["add"])
    return {"Lumora insert_batch (4 bits, flush included)": n / best_l["ingest"],
            "Lumora insert_batch + close": n / (best_l["ingest"] + best_l["close"]),
            "faiss SQ 4-bit train + add": n / (best_f["train"] + best_f["add"]),
            "faiss SQ 4-bit add only": n / best_f["add"]}


def text_figures(docs, queries_per_length, tmp):
    out = {}
    queries = {w: bench_text.make_queries(docs, w, queries_per_length) for w in (1, 3, 5)}
    for system in (bench_text.Fts5(), bench_text.Xapian(), bench_text.Lumora()):
        workdir = os.path.join(tmp, system.name)
        os.makedirs(workdir)
        start_cpu = time.process_time()
        system.build(docs, workdir)
        build_cpu = time.process_time() - start_cpu
        latency = {}
        for words, qs in queries.items():
            lat = []
            for q in qs:
                t = time.perf_counter()
                system.search(q, 10)
                lat.append((time.perf_counter() - t) * 1e6)
            latency[words] = float(np.median(lat))
        if isinstance(system, bench_text.Lumora):
            # A flush leaves bm25.idx at the metadata snapshot's pace, so
            # after the build it may hold part of the index; close writes
            # it whole, and its cost belongs to the build.
            start_cpu = time.process_time()
            system.db.close()
            build_cpu += time.process_time() - start_cpu
        out[system.name] = {"build_docs_per_cpu_s": len(docs) / build_cpu, "p50_us": latency,
                            "index_mb": system.size() / 1e6}
    return out


def plot_recall_qps(series, title, xlabel_param, path):
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, rows in series.items():
        params, qps, rec = zip(*rows)
        ax.plot(rec, qps, marker="o", label=label)
        for p, x, y in zip(params, rec, qps):
            ax.annotate(str(p), (x, y), textcoords="offset points", xytext=(4, 4), fontsize=7)
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per CPU-second (log)")
    ax.set_yscale("log")
    ax.set_title(f"{title}\n(labels: {xlabel_param})", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_bars(values, title, unit, path):
    fig, ax = plt.subplots(figsize=(7, 3.2))
    labels = list(values)
    ax.barh(labels, [values[k] for k in labels], color=["C0", "C0", "C1", "C1"][: len(labels)])
    for i, k in enumerate(labels):
        ax.annotate(f"{values[k]:,.0f}", (values[k], i), xytext=(4, -3), textcoords="offset points", fontsize=8)
    ax.set_xlabel(unit)
    ax.set_title(title, fontsize=10)
    ax.invert_yaxis()
    ax.set_xlim(0, max(values.values()) * 1.25)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_text(text, title, path):
    fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.5))
    names = list(text)
    left.bar(names, [text[s]["build_docs_per_cpu_s"] for s in names], color=["C2", "C3", "C0"])
    left.set_ylabel("documents indexed per CPU-second")
    left.set_title("build", fontsize=10)
    width = 0.25
    for i, s in enumerate(names):
        lengths = sorted(text[s]["p50_us"])
        right.bar(np.arange(len(lengths)) + (i - 1) * width, [text[s]["p50_us"][w] for w in lengths],
                  width, label=s, color=["C2", "C3", "C0"][i])
    right.set_xticks(range(len(lengths)), [f"{w} word{'s' if w > 1 else ''}" for w in lengths])
    right.set_ylabel("median query latency, µs")
    right.set_title("top-10 query", fontsize=10)
    right.legend(fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=20000, help="vectors for the graph and IVF runs")
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--ingest-n", type=int, default=50000)
    ap.add_argument("--repeats", type=int, default=3, help="ingest repeats (the best is kept)")
    ap.add_argument("--text-docs", type=int, default=40000, help="WordNet synsets for the text run")
    ap.add_argument("--text-queries", type=int, default=100, help="queries per query length")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
    args = ap.parse_args()

    figures = {"machine": machine(), "sizes": vars(args).copy()}
    figures["sizes"].pop("out")
    rng = np.random.default_rng(7)
    data = bench_graph.mixture(rng, args.n + args.queries, args.dim, 100, 1.0)
    base, queries = data[:-args.queries], data[-args.queries:]
    truth = bench_graph.truth_of(base, queries)
    with tempfile.TemporaryDirectory(prefix="lumora-plots-") as tmp:
        t0 = time.perf_counter()
        series, builds = graph_figures(base, queries, truth, tmp)
        figures["graph"] = {"series": series, "build_wall_cpu_s": builds}
        plot_recall_qps(series, f"Graph search, n={len(base):,} d={args.dim} (Gaussian mixture), top 10",
                        "search-list size / ef", os.path.join(args.out, "perf_graph.png"))
        print(f"graph done ({time.perf_counter() - t0:.0f} s)", flush=True)

        nlist = max(16, int(np.sqrt(len(base))))
        nprobes = [1, 2, 4, 8, 16, 32]
        series, builds = ivf_figures(base, queries, truth, tmp, nlist, nprobes)
        figures["ivf"] = {"series": series, "build_wall_cpu_s": builds}
        plot_recall_qps(series, f"IVF search, n={len(base):,} d={args.dim}, top 10", "nprobe",
                        os.path.join(args.out, "perf_ivf.png"))
        print(f"ivf done ({time.perf_counter() - t0:.0f} s)", flush=True)

        rates = ingest_figures(args.ingest_n, args.dim, args.repeats, tmp)
        figures["ingest_vectors_per_s"] = rates
        plot_bars(rates, f"Bulk ingest, n={args.ingest_n:,} d={args.dim} (best of {args.repeats})",
                  "vectors per second (wall)", os.path.join(args.out, "perf_ingest.png"))
        print(f"ingest done ({time.perf_counter() - t0:.0f} s)", flush=True)

        docs = bench_text.load_corpus()
        random.Random(5).shuffle(docs)
        docs = docs[: args.text_docs]
        text = text_figures(docs, args.text_queries, tmp)
        figures["text"] = text
        plot_text(text, f"BM25 over {len(docs):,} WordNet synsets", os.path.join(args.out, "perf_text.png"))
        print(f"text done ({time.perf_counter() - t0:.0f} s)", flush=True)
    figures["machine"]["load_average_at_end"] = round(os.getloadavg()[0], 1)
    with open(os.path.join(args.out, "perf_figures.json"), "w", encoding="utf-8") as f:
        json.dump(figures, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
