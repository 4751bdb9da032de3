"""Lumora demo: dense, BM25 and hybrid search over Python's own documentation.

The corpus is every docstring of the standard library the running
interpreter can import (modules, classes, functions and methods), so nothing
is downloaded. Dense vectors come from latent semantic analysis: a TF-IDF
matrix of stemmed words reduced by a randomized truncated SVD in NumPy, so
texts that use related words land near each other even when they share none
with the question. The documents go into the database beside the vectors,
which gives the BM25 leg its text; hybrid search fuses both rankings.

    .venv/bin/python scripts/demo.py [DIR]      # DIR defaults to ./demo_db

Rerunning replaces DIR. The functions below are also what the test of the
demo (tests/python/test_demo.py) drives on a handful of modules.
"""
import functools
import importlib
import inspect
import os
import pkgutil
import re
import shutil
import sys
import sysconfig
import time
import warnings
from collections import Counter

import numpy as np
import snowballstemmer

import lumora

DIM = 384

# Each question with the modules whose answers a person asking it would accept.
QUESTIONS = [
    ("compress data with gzip", ("gzip", "zlib")),
    ("command-line option parser", ("argparse", "getopt", "optparse")),
    ("send an email message through an SMTP server", ("smtplib",)),
    ("read rows from a CSV file", ("csv",)),
    ("serialize an object to a JSON string", ("json",)),
    ("run a program in a subprocess and capture its output", ("subprocess", "os", "posix")),
    ("copy a directory tree", ("shutil",)),
    ("choose a random element from a sequence", ("random",)),
]


def expected_hit(ident, modules):
    """Whether the record `ident` belongs to one of `modules` (or their submodules)."""
    return any(ident == m or ident.startswith(m + ".") for m in modules)

# Modules whose import has side effects (a browser, a window, printed text)
# or that only exist to test the interpreter.
# distutils and lib2to3 are deprecated and repeat what other modules document.
SKIP = ("test", "idlelib", "tkinter", "turtle", "turtledemo", "antigravity", "this",
        "__main__", "__phello__", "lib2to3", "distutils", "ensurepip", "venv", "pydoc_data")


def stdlib_modules():
    """Names of the standard-library modules and their public submodules, sorted."""
    stdlib = sysconfig.get_paths()["stdlib"]
    names = set(sys.builtin_module_names)
    dirs = [stdlib, os.path.join(stdlib, "lib-dynload")]
    for info in pkgutil.walk_packages(dirs, onerror=lambda name: None):
        parts = info.name.split(".")
        if not any(p.startswith("_") for p in parts) and parts[0] not in SKIP and "test" not in parts:
            names.add(info.name)
    return sorted(n for n in names if not n.startswith("_") and n.split(".")[0] not in SKIP)


def _first_paragraphs(doc, limit=1200):
    """The docstring, whitespace collapsed, cut near `limit` characters at a sentence end."""
    text = " ".join(inspect.cleandoc(doc).split())
    if len(text) <= limit:
        return text
    cut = text.rfind(". ", 0, limit)
    return text[: cut + 1] if cut > limit // 2 else text[:limit]


def stdlib_corpus(modules=None):
    """Records {id, kind, module, text} from the docstrings of `modules`
    (default: the whole standard library). Only objects defined in the module
    itself count, so re-exports appear once, under their home."""
    warnings.simplefilter("ignore")
    out = []
    seen = set()

    def add(name, kind, module, doc):
        if not isinstance(doc, str) or len(doc) < 30 or name in seen:
            return
        seen.add(name)
        out.append({"id": name, "kind": kind, "module": module,
                    "text": f"{name}: {_first_paragraphs(doc)}"})

    for modname in modules if modules is not None else stdlib_modules():
        try:
            module = importlib.import_module(modname)
        except Exception:
            continue
        add(modname, "module", modname, module.__doc__)
        # Objects written in C often live in a private twin (csv.reader in _csv).
        home = (modname, "_" + modname)
        for name, obj in sorted(vars(module).items()):
            if name.startswith("_") or getattr(obj, "__module__", None) not in home:
                continue
            if inspect.isclass(obj):
                kind = "exception" if issubclass(obj, BaseException) else "class"
                add(f"{modname}.{name}", kind, modname, obj.__doc__)
                for mname, member in sorted(vars(obj).items()):
                    if mname.startswith("_") or not callable(member):
                        continue
                    add(f"{modname}.{name}.{mname}", "method", modname, getattr(member, "__doc__", None))
            elif callable(obj):
                add(f"{modname}.{name}", "function", modname, obj.__doc__)
    return out


# ---------------------------------------------------------------------------
# Latent semantic analysis in NumPy.

_WORD = re.compile(r"[a-z][a-z0-9]+")
_STEM = snowballstemmer.stemmer("english")
_STOP = frozenset("""a an and are as at be but by can for from has have if in into is it its
of on or that the this to was were will with not no return returns object default none true
false used use value values given""".split())


@functools.lru_cache(maxsize=None)
def _stem(word):
    # The stemmer is pure Python; a corpus repeats its words a great deal.
    return _STEM.stemWord(word)


def tokens(text):
    """Stemmed lower-case words of `text`, identifiers split at dots and underscores."""
    return [_stem(w) for w in _WORD.findall(text.lower().replace("_", " ")) if w not in _STOP]


class Lsa:
    """TF-IDF (sublinear term frequency, L2-normalised rows) projected onto
    the top `dim` right singular vectors. Documents and questions are
    embedded by the same projection, then scaled to unit length."""

    def __init__(self, texts, dim=DIM, seed=0):
        docs = [Counter(tokens(t)) for t in texts]
        df = Counter(w for d in docs for w in d)
        # Words of a single document cannot relate two texts; dropping them
        # shrinks the vocabulary by more than half.
        self.vocab = {w: i for i, w in enumerate(sorted(w for w, c in df.items() if c >= 2))}
        n = len(docs)
        self.idf = np.zeros(len(self.vocab))
        for w, i in self.vocab.items():
            self.idf[i] = np.log((1 + n) / (1 + df[w])) + 1.0
        matrix = self._tfidf(docs)
        self.components = _randomized_svd(matrix, min(dim, len(self.vocab) - 1, n - 1), seed)

    def _tfidf(self, counters):
        # Dense: the vocabulary of words seen twice stays in the thousands,
        # so the matrix fits in memory and BLAS does the products.
        matrix = np.zeros((len(counters), len(self.vocab)), dtype=np.float32)
        for row, counter in enumerate(counters):
            for word, count in counter.items():
                col = self.vocab.get(word)
                if col is not None:
                    matrix[row, col] = (1.0 + np.log(count)) * self.idf[col]
        norms = np.linalg.norm(matrix, axis=1, keepdims=True)
        return matrix / np.where(norms > 0, norms, 1.0)

    def embed(self, texts):
        """Unit float32 vectors, one row per text (a text with no known word gives zeros)."""
        vectors = self._tfidf([Counter(tokens(t)) for t in texts]) @ self.components
        norms = np.linalg.norm(vectors, axis=1, keepdims=True)
        return (vectors / np.where(norms > 0, norms, 1.0)).astype(np.float32)


def _orthonormal(block):
    """An orthonormal basis of the columns of `block` (tall and thin) through
    the eigenvectors of its small Gram matrix: two matrix products instead
    of a Householder QR, which is far slower at these shapes."""
    gram = (block.T @ block).astype(np.float64)
    values, vectors = np.linalg.eigh(gram)
    keep = values > values[-1] * 1e-10
    return (block @ (vectors[:, keep] / np.sqrt(values[keep])).astype(block.dtype))


def _randomized_svd(matrix, rank, seed, oversample=16, power_iterations=2):
    """The top `rank` right singular vectors of `matrix` as a vocabulary x rank
    array, by a randomized range finder with power iterations (Halko,
    Martinsson and Tropp): the SVD of a width x vocabulary matrix instead of
    the whole one."""
    rng = np.random.default_rng(seed)
    width = rank + oversample
    basis = _orthonormal(matrix @ rng.standard_normal((matrix.shape[1], width), dtype=np.float32))
    for _ in range(power_iterations):
        basis = _orthonormal(matrix @ _orthonormal(matrix.T @ basis))
    # basis spans the top left singular vectors, so the right ones are those
    # of the small width x vocabulary matrix: the eigenvectors of its Gram
    # matrix, mapped back through it.
    small = (basis.T @ matrix).astype(np.float64)
    values, vectors = np.linalg.eigh(small @ small.T)
    top = np.argsort(values)[::-1][:rank]
    right = (vectors[:, top].T @ small) / np.sqrt(np.maximum(values[top], 1e-30))[:, None]
    return np.ascontiguousarray(right.T, dtype=np.float32)


# ---------------------------------------------------------------------------
# The database side.

def build(path, corpus, lsa):
    """Creates a fresh database in `path` holding the corpus and a graph index."""
    if os.path.exists(path):
        shutil.rmtree(path)
    vectors = lsa.embed([r["text"] for r in corpus])
    with lumora.Database.open(path, dimension=vectors.shape[1], bits=4, metric="cosine",
                              rerank=True) as db:
        db.insert_batch([r["id"] for r in corpus], vectors,
                        metadatas=[{"module": r["module"], "kind": r["kind"]} for r in corpus],
                        documents=[r["text"] for r in corpus])
        db.create_index()


def answers(db, lsa, question, top_k=5, filter=None):
    """The IDs that dense search, BM25 and hybrid search put first.

    BM25 alone is hybrid search with all the weight on the text leg, and
    `explain` gives the fused order with each leg's rank beside it."""
    query = lsa.embed([question])[0]
    # Below 10 000 vectors a search scans unless told to walk the graph; the
    # demo asks for the graph so that the index it built is what answers.
    graph = {"filter": filter, "_use_ann": True}
    dense = db.search(query, top_k, include=["id"], **graph)
    bm25 = db.search(query, top_k, include=["id"], hybrid={"text": question, "weight": 1.0}, **graph)
    hybrid = db.explain(query, question, top_k=top_k, **graph)
    return {"dense": [h["id"] for h in dense], "bm25": [h["id"] for h in bm25],
            "hybrid": [h["id"] for h in hybrid], "explain": hybrid}


def _cell(ident, expected, width):
    mark = "*" if expected_hit(ident, expected) else " "
    text = ident if len(ident) < width - 1 else ident[: width - 4] + "..."
    return f"{mark}{text:<{width - 1}}"


def show(result, expected, top_k=3, width=38):
    print(f"  {'dense (LSA vectors)':<{width}}{'BM25 (document text)':<{width}}hybrid (fused)")
    for i in range(top_k):
        row = [result[leg][i] if i < len(result[leg]) else "" for leg in ("dense", "bm25", "hybrid")]
        print("  " + "".join(_cell(r, expected, width) for r in row).rstrip())


def main(path):
    t0 = time.perf_counter()
    corpus = stdlib_corpus()
    kinds = Counter({"class": "classes"}.get(r["kind"], r["kind"] + "s") for r in corpus)
    print(f"corpus: {len(corpus)} docstrings from {len({r['module'] for r in corpus})} standard-library "
          f"modules ({', '.join(f'{c} {k}' for k, c in kinds.most_common())})")
    lsa = Lsa([r["text"] for r in corpus])
    print(f"LSA: {len(lsa.vocab)} stemmed words -> {lsa.components.shape[1]} dimensions "
          f"({time.perf_counter() - t0:.1f} s so far)")
    t1 = time.perf_counter()
    build(path, corpus, lsa)
    print(f"stored in {path}/ with metadata and documents, graph index built "
          f"({time.perf_counter() - t1:.1f} s)")

    with lumora.Database.open(path) as db:   # creation parameters come from manifest.json
        stats = db.stats()
        print(f"{stats['vector_count']} vectors, {stats['bits']} bits a coordinate, "
              f"graph of {stats['graph_nodes']} nodes; * marks an expected answer\n")
        for question, expected in QUESTIONS:
            print(f"{question!r}")
            show(answers(db, lsa, question), expected)
        question = "compress data with gzip"
        print(f"\nwhy hybrid ranks as it does for {question!r} (rank per leg, '-' = not in its top 20):")
        for hit in answers(db, lsa, question)["explain"]:
            ranks = [str(hit[k]) if hit[k] is not None else "-" for k in ("dense_rank", "sparse_rank")]
            print(f"  {hit['id']:<40} fused {hit['fused_score']:.4f}  dense #{ranks[0]:<3} bm25 #{ranks[1]}")
        question = "recursively delete a directory tree"
        where = {"kind": "function", "module": {"$in": ["posix", "shutil"]}}
        print(f"\nhybrid for {question!r}, restricted by the filter {where}:")
        print("  " + ", ".join(answers(db, lsa, question, filter=where)["hybrid"]))
        print(f"\nrecords by kind: {db.list_metadata_values('kind')}; "
              f"functions of gzip or zlib: {db.count({'kind': 'function', 'module': {'$in': ['gzip', 'zlib']}})}")
    print(f"files in {path}/: {', '.join(sorted(os.listdir(path)))}")
    print(f"done in {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo_db")
