"""Full-text benchmark: Lumora's BM25 index beside SQLite FTS5 and Xapian.

Corpus: the 117 659 WordNet synsets of Debian's wordnet-base, one short
document each (the synset's words, then its gloss), the same corpus as the
C++ micro-benchmark bench/text_bench.cpp.

Systems, each indexing the whole corpus and answering single queries:
  fts5    Python's sqlite3, an FTS5 table with the porter tokenizer, ranked
          by bm25() (k1 1.2, b 0.75), OR of the terms; --fts5-detail full
          (the default, with positions) or none (smaller and faster to
          build, but its OR queries ran far slower here)
  xapian  python3-xapian, BM25Weight(k1=1.2, k2=0, k3=1, b=0.75), English
          stemming, OR of the query terms, without positions (BM25 does not
          use them and bm25.idx does not hold them)
  lumora  Database.open(text_language="english"), documents stored by
          insert_batch beside 8-dimensional placeholder vectors, queried
          through the engine's text search (the private hook
          lumora._testing.search_text; hybrid search will reach the same engine call), so the
          build includes the whole write path: log, slot files, metadata
          and document store, text index, and the closing flush.

Figures: build rate (documents/s, including the final commit or flush),
index size on disk (FTS5: the database file; Xapian: its directory; Lumora:
bm25.idx), single-query latency p50/p99 for 1- to 5-word queries, and the
mean top-10 overlap of FTS5's and Lumora's results with Xapian's. With
--updates N, each system then replaces the documents of N random IDs by the
documents of N others and commits or flushes; the time is reported.
    .venv/bin/python bench/bench_text.py [--queries 300] [--systems fts5,xapian,lumora]
"""
import argparse
import os
import random
import re
import shutil
import sqlite3
import statistics
import tempfile
import time

import numpy as np

WORDNET = "/usr/share/wordnet"


def load_corpus():
    docs = []
    for name in ("data.noun", "data.verb", "data.adj", "data.adv"):
        with open(os.path.join(WORDNET, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(" ") or " | " not in line:
                    continue
                head, gloss = line.split(" | ", 1)
                fields = head.split(" ")
                count = int(fields[3], 16)
                words = [fields[4 + 2 * i].replace("_", " ") for i in range(count)]
                docs.append(", ".join(words) + ", " + gloss.rstrip())
    return docs


def make_queries(docs, words, count):
    rng = random.Random(words)
    out = []
    while len(out) < count:
        q = []
        while len(q) < words:
            tokens = [t for t in re.findall(r"[A-Za-z]+", docs[rng.randrange(len(docs))]) if len(t) > 2]
            if tokens:
                q.append(rng.choice(tokens))
        out.append(q)
    return out


def dir_size(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


class Fts5:
    name = "fts5"
    detail = "full"

    def build(self, docs, workdir):
        self.path = os.path.join(workdir, "fts5.db")
        self.db = sqlite3.connect(self.path)
        self.db.execute("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61', "
                        f"detail={self.detail})")
        with self.db:
            self.db.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", enumerate(docs))

    def size(self):
        return os.path.getsize(self.path)

    def update(self, pairs):
        with self.db:
            self.db.executemany("UPDATE t SET body = ? WHERE rowid = ?", [(text, i) for i, text in pairs])

    def search(self, words, k):
        match = " OR ".join('"%s"' % w.replace('"', '""') for w in words)
        rows = self.db.execute("SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT ?", (match, k))
        return [r[0] for r in rows]


class Xapian:
    name = "xapian"

    def build(self, docs, workdir):
        import xapian
        self.xapian = xapian
        self.path = os.path.join(workdir, "xapian")
        db = xapian.WritableDatabase(self.path, xapian.DB_CREATE_OR_OVERWRITE)
        gen = xapian.TermGenerator()
        gen.set_stemmer(xapian.Stem("english"))
        for i, text in enumerate(docs):
            doc = xapian.Document()
            gen.set_document(doc)
            gen.index_text_without_positions(text)
            db.add_document(doc)  # document IDs 1, 2, ... in order
        db.commit()
        db.close()
        self.db = xapian.Database(self.path)
        self.parser = xapian.QueryParser()
        self.parser.set_stemmer(xapian.Stem("english"))
        self.parser.set_stemming_strategy(xapian.QueryParser.STEM_SOME)
        self.parser.set_default_op(xapian.Query.OP_OR)

    def size(self):
        return dir_size(self.path)

    def update(self, pairs):
        self.db.close()
        db = self.xapian.WritableDatabase(self.path, self.xapian.DB_OPEN)
        gen = self.xapian.TermGenerator()
        gen.set_stemmer(self.xapian.Stem("english"))
        for i, text in pairs:
            doc = self.xapian.Document()
            gen.set_document(doc)
            gen.index_text_without_positions(text)
            db.replace_document(i + 1, doc)
        db.commit()
        db.close()
        self.db = self.xapian.Database(self.path)

    def search(self, words, k):
        enquire = self.xapian.Enquire(self.db)
        enquire.set_weighting_scheme(self.xapian.BM25Weight(1.2, 0, 1, 0.75, 0.5))
        enquire.set_query(self.parser.parse_query(" ".join(words)))
        return [m.docid - 1 for m in enquire.get_mset(0, k)]


class Lumora:
    name = "lumora"
    dim = 8

    def build(self, docs, workdir):
        import lumora
        from lumora._testing import search_text
        self.search_text = search_text
        self.path = os.path.join(workdir, "lumora")
        self.db = lumora.Database.open(self.path, dimension=self.dim, text_language="english")
        rng = np.random.default_rng(0)
        vectors = rng.standard_normal((len(docs), self.dim)).astype(np.float32)
        chunk = 10000
        for start in range(0, len(docs), chunk):
            end = min(len(docs), start + chunk)
            self.db.insert_batch([str(i) for i in range(start, end)], vectors[start:end],
                                 documents=docs[start:end])
        self.db.flush()
        self.query_vector = np.ones(self.dim, dtype=np.float32)

    def size(self):
        return os.path.getsize(os.path.join(self.path, "bm25.idx"))

    def update(self, pairs):
        for i, text in pairs:
            self.db.update_metadata(str(i), document=text)
        self.db.flush()

    def search(self, words, k):
        return [int(i) for i, _ in self.search_text(self.db, " ".join(words), k)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--queries", type=int, default=300, help="queries per query length")
    ap.add_argument("--systems", default="fts5,xapian,lumora")
    ap.add_argument("--fts5-detail", choices=["full", "none"], default="full")
    ap.add_argument("--updates", type=int, default=10000, help="documents replaced after the queries (0: none)")
    args = ap.parse_args()
    Fts5.detail = args.fts5_detail
    docs = load_corpus()
    print(f"corpus: {len(docs)} WordNet synsets; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    chosen = {"fts5": Fts5, "xapian": Xapian, "lumora": Lumora}
    systems = [chosen[s]() for s in args.systems.split(",")]
    queries = {w: make_queries(docs, w, args.queries) for w in range(1, 6)}
    workdir = tempfile.mkdtemp(prefix="lumora-bench-text-")
    results = {}
    try:
        for s in systems:
            t0 = time.perf_counter()
            c0 = time.process_time()
            try:
                s.build(docs, workdir)
                s.search(["test"], 10)
            except Exception as e:  # the engine may not offer text search yet
                print(f"{s.name:7s} unavailable: {type(e).__name__}: {e}")
                continue
            build = time.perf_counter() - t0
            cpu = time.process_time() - c0
            # Per CPU-second too: on a shared machine the wall clock mostly
            # measures the other processes.
            print(f"{s.name:7s} build {len(docs) / build:10.0f} docs/s ({len(docs) / cpu:.0f} per CPU-second)   "
                  f"index {s.size() / 1e6:7.1f} MB")
            results[s.name] = {}
            for w, qs in queries.items():
                lat, tops = [], []
                for q in qs:
                    t = time.perf_counter()
                    top = s.search(q, 10)
                    lat.append((time.perf_counter() - t) * 1e6)
                    tops.append(top)
                results[s.name][w] = tops
                lat.sort()
                print(f"{s.name:7s} {w} word(s): p50 {lat[len(lat) // 2]:9.1f} us   p99 {lat[len(lat) * 99 // 100]:9.1f} us")
        if args.updates:
            rng = random.Random(1)
            pairs = [(rng.randrange(len(docs)), docs[rng.randrange(len(docs))]) for _ in range(args.updates)]
            for s in systems:
                if s.name not in results:
                    continue
                t, c = time.perf_counter(), time.process_time()
                s.update(pairs)
                print(f"{s.name:7s} {args.updates} document updates: {time.perf_counter() - t:7.2f} s "
                      f"({time.process_time() - c:.2f} CPU-s)")
        if "xapian" in results:
            for name in results:
                if name == "xapian":
                    continue
                overlaps = []
                for w in queries:
                    for a, b in zip(results[name][w], results["xapian"][w]):
                        if b:
                            overlaps.append(len(set(a) & set(b)) / len(b))
                print(f"{name:7s} top-10 overlap with xapian: {statistics.mean(overlaps):.3f}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
