"""Hybrid search benchmark: latency and retrieval quality of dense search,
BM25 and their fusion, on WordNet (Debian's wordnet-base).

Corpus: the first --docs synsets (default 100 000) of WordNet's noun, verb,
adjective and adverb files, one document each: the synset's words, then its
gloss (as in bench_text.py).

Sentence vectors, made here without any trained model: a small "encoder"
that knows WordNet's taxonomy. Every synset S gets a concept vector
c(S) = normalise(g(S) + 0.6 * c(first hypernym of S)), g(S) a seeded
Gaussian, so concepts under a common ancestor point the same way. A word's
vector is the mean concept vector of every synset it is a lemma of (all its
senses, so ambiguity stays in), or a hashed Gaussian for a word WordNet does
not list. A text's vector is the normalised sum of its words' vectors, each
weighted by the word's inverse document frequency in the corpus. Documents
and queries go through the same function of their text only.

Queries with known answers: for a random target synset, 3 content words of
the first clause of its gloss, each replaced with probability p by a
synonym (another lemma of one of that word's synsets, if it has one), the
way a user paraphrases. The target is the one relevant document. BM25 sees
only the words that were not replaced; the dense leg sees the synonyms'
shared concepts. One query set per p in --replace (default 0.5 and 0.8).
Reported per method: hit rate (recall@10), MRR@10 and nDCG@10.

Methods: dense alone (search), BM25 alone (search with hybrid weight 1.0,
whose order is the BM25 order), and hybrid at weights 0.3, 0.5 and 0.7.
Latency: p50/p99 of single search calls for dense alone and for hybrid at
0.5, with the graph index when the build has one (--graph), else the
exhaustive scan.

    .venv/bin/python bench/bench_hybrid.py [--docs 100000] [--queries 500] [--dim 256] [--graph]
"""
import argparse
import math
import os
import re
import shutil
import statistics
import tempfile
import time
import zlib

import numpy as np

from lumora import Database

WORDNET = "/usr/share/wordnet"
STOP = set("a an the of or and to in for by on with as at from that which is be are its it this".split())
TOKEN = re.compile(r"[a-z]+")


def load_synsets(limit):
    """(offset key, lemma words, gloss, hypernym keys) per synset, in file order."""
    out = []
    for pos, name in (("n", "data.noun"), ("v", "data.verb"), ("a", "data.adj"), ("r", "data.adv")):
        with open(os.path.join(WORDNET, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(" ") or " | " not in line:
                    continue
                head, gloss = line.split(" | ", 1)
                fields = head.split()
                count = int(fields[3], 16)
                words = [fields[4 + 2 * i].lower() for i in range(count)]
                at = 4 + 2 * count
                n_ptr = int(fields[at])
                hypernyms = []
                for i in range(n_ptr):
                    symbol, target, target_pos = fields[at + 1 + 4 * i: at + 4 + 4 * i]
                    if symbol in ("@", "@i"):
                        hypernyms.append(target_pos.replace("s", "a") + target)
                out.append((pos + fields[0], words, gloss.strip(), hypernyms))
    # Interleave the parts so a prefix of the corpus holds every kind.
    out.sort(key=lambda s: zlib.crc32(s[0].encode()))
    return out[:limit]


def tokens(text):
    return [t for t in TOKEN.findall(text.lower()) if t not in STOP and len(t) > 1]


def gaussian(key, dim):
    return np.random.default_rng(zlib.crc32(key.encode())).standard_normal(dim).astype(np.float32)


class Encoder:
    def __init__(self, synsets, dim):
        self.dim = dim
        by_key = {s[0]: s for s in synsets}
        concept = {}

        def concept_of(key, depth=0):
            if key in concept:
                return concept[key]
            v = gaussian("c" + key, dim)
            s = by_key.get(key)
            if s and s[3] and depth < 30:
                v = v + 0.6 * concept_of(s[3][0], depth + 1)
            v /= np.linalg.norm(v)
            concept[key] = v
            return v

        senses = {}
        for key, words, _, _ in synsets:
            for w in words:
                for part in w.split("_"):
                    senses.setdefault(part, []).append(key)
        self.senses = senses
        self.word_vec = {w: np.mean([concept_of(k) for k in keys], axis=0) for w, keys in senses.items()}
        self.idf = {}

    def fit_idf(self, texts):
        df = {}
        for t in texts:
            for w in set(tokens(t)):
                df[w] = df.get(w, 0) + 1
        n = len(texts)
        self.idf = {w: math.log(1 + n / c) for w, c in df.items()}
        self.default_idf = math.log(1 + n)

    def vector(self, word):
        v = self.word_vec.get(word)
        if v is None:
            v = gaussian("w" + word, self.dim) / math.sqrt(self.dim)
            self.word_vec[word] = v
        return v

    def encode(self, text):
        acc = np.zeros(self.dim, dtype=np.float32)
        for w in tokens(text):
            acc += self.idf.get(w, self.default_idf) * self.vector(w)
        n = np.linalg.norm(acc)
        return acc / n if n > 0 else acc


def make_queries(synsets, encoder, count, seed, replace):
    rng = np.random.default_rng(seed)
    lemma_sets = {s[0]: [w for w in s[1] if "_" not in w] for s in synsets}
    queries = []
    while len(queries) < count:
        i = int(rng.integers(len(synsets)))
        key, words, gloss, _ = synsets[i]
        own = {p for w in words for p in w.split("_")}
        content = [w for w in dict.fromkeys(tokens(gloss.split(";")[0])) if w not in own]
        if len(content) < 4:
            continue
        picked = list(rng.choice(content, size=3, replace=False))
        out = []
        for w in picked:
            synonyms = sorted({o for k in encoder.senses.get(w, []) for o in lemma_sets.get(k, []) if o != w})
            if synonyms and rng.random() < replace:
                out.append(synonyms[int(rng.integers(len(synonyms)))])
            else:
                out.append(w)
        queries.append((" ".join(out), i))
    return queries


def quality(ranked_lists, targets, k=10):
    hits = mrr = ndcg = 0.0
    for ranked, target in zip(ranked_lists, targets):
        if target in ranked[:k]:
            r = ranked.index(target) + 1
            hits += 1
            mrr += 1 / r
            ndcg += 1 / math.log2(r + 1)
    n = len(targets)
    return hits / n, mrr / n, ndcg / n


def timed(fn, items):
    times, out = [], []
    for item in items:
        t = time.perf_counter()
        out.append(fn(item))
        times.append(time.perf_counter() - t)
    times.sort()
    return out, times[len(times) // 2] * 1e3, times[min(len(times) - 1, int(len(times) * 0.99))] * 1e3


def run_queries(db, ann, queries, qvecs, p, docs):
    targets = [str(i) for _, i in queries]
    items = list(zip(qvecs, [q for q, _ in queries]))
    for q, _ in items[:20]:  # warm the mappings and the pool
        db.search(q, 10, _use_ann=ann, hybrid={"text": "warm"})
    runs = {"dense alone": lambda it: db.search(it[0], 10, _use_ann=ann, include=["id"]),
            "bm25 alone": lambda it: db.search(it[0], 10, _use_ann=ann, include=["id"],
                                               hybrid={"text": it[1], "weight": 1.0})}
    for w in (0.3, 0.5, 0.7):
        runs[f"hybrid w={w}"] = (lambda w: lambda it: db.search(
            it[0], 10, _use_ann=ann, include=["id"], hybrid={"text": it[1], "weight": w}))(w)
    print(f"\nsynonym replacement p={p}; route: {'graph' if ann else 'exhaustive scan'}")
    for q, t in queries[:2]:
        print(f"  e.g. {q!r} -> {docs[t][:60]!r}")
    print(f"{'method':<14} {'recall@10':>9} {'MRR@10':>7} {'nDCG@10':>8} {'p50 ms':>7} {'p99 ms':>7}")
    for name, fn in runs.items():
        results, p50, p99 = timed(fn, items)
        ranked = [[h["id"] for h in r] for r in results]
        rec, mrr, ndcg = quality(ranked, targets)
        print(f"{name:<14} {rec:9.3f} {mrr:7.3f} {ndcg:8.3f} {p50:7.2f} {p99:7.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--dim", type=int, default=256)
    ap.add_argument("--replace", default="0.5,0.8", help="synonym replacement probabilities, one query set each")
    ap.add_argument("--graph", action="store_true", help="build the graph index and search through it")
    args = ap.parse_args()

    t0 = time.perf_counter()
    synsets = load_synsets(args.docs)
    docs = [", ".join(w.replace("_", " ") for w in s[1]) + ", " + s[2] for s in synsets]
    enc = Encoder(synsets, args.dim)
    enc.fit_idf(docs)
    vectors = np.stack([enc.encode(d) for d in docs])
    query_sets = {float(p): make_queries(synsets, enc, args.queries, seed=7, replace=float(p))
                  for p in args.replace.split(",")}
    print(f"corpus: {len(docs)} documents, {args.queries} queries per set, d={args.dim}; "
          f"encoded in {time.perf_counter() - t0:.1f} s")

    work = tempfile.mkdtemp(prefix="bench_hybrid_")
    try:
        db = Database.open(os.path.join(work, "db"), dimension=args.dim, metric="cosine", text_language="english")
        t = time.perf_counter()
        ids = [str(i) for i in range(len(docs))]
        step = 5000
        for s in range(0, len(docs), step):
            db.insert_batch(ids[s:s + step], vectors[s:s + step], documents=docs[s:s + step])
        db.flush()
        print(f"ingest: {time.perf_counter() - t:.1f} s")
        ann = None
        if args.graph:
            t = time.perf_counter()
            db.create_index()
            ann = True
            print(f"graph build: {time.perf_counter() - t:.1f} s")

        for p, queries in query_sets.items():
            run_queries(db, ann, queries, [enc.encode(q) for q, _ in queries], p, docs)
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
