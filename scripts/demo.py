"""Lumora demo: a database in a local folder.

Builds a small corpus from the docstrings of Python's standard library,
embeds each text with hashed bag-of-words vectors (an honest, local method:
no model download), and shows what the database does with them.
"""
import json
import os
import pkgutil
import importlib
import re
import shutil
import sys
import sysconfig
from collections import Counter
import warnings
import zlib

import numpy as np

import lumora

DIM = 512
STDLIB = sysconfig.get_paths()["stdlib"]


def stdlib_docstrings(limit=8000):
    """(id, text) pairs from the docstrings of standard-library modules."""
    out = []
    skip = ("test", "idlelib", "tkinter", "turtle", "antigravity", "this", "__main__")
    warnings.simplefilter("ignore")
    for info in sorted(pkgutil.iter_modules(), key=lambda m: m.name):
        if info.name.startswith("_") or info.name.startswith(skip):
            continue
        try:
            module = importlib.import_module(info.name)
        except Exception:
            continue
        if not (getattr(module, "__file__", None) or "").startswith(STDLIB) or "-packages" in module.__file__:
            continue
        for name, obj in sorted(vars(module).items()):
            doc = getattr(obj, "__doc__", None)
            if name.startswith("_") or not isinstance(doc, str) or len(doc) < 40:
                continue
            if getattr(obj, "__module__", None) != info.name:
                continue
            out.append((f"{info.name}.{name}", " ".join(doc.split())))
            if len(out) >= limit:
                return out
    return out


WORD = re.compile(r"[a-z]{3,}")


def words(text):
    return WORD.findall(text.lower())


def idf_table(texts):
    df = Counter(w for t in texts for w in set(words(t)))
    n = len(texts)
    return {w: np.log((1 + n) / (1 + c)) for w, c in df.items()}


def embed(text, idf, dim=DIM):
    """Hashed TF-IDF bag of words (signed feature hashing), L2-normalised."""
    vec = np.zeros(dim, dtype=np.float32)
    for word, tf in Counter(words(text)).items():
        h = zlib.crc32(word.encode())
        vec[h % dim] += (1.0 if (h >> 16) & 1 else -1.0) * (1 + np.log(tf)) * idf.get(word, 1.0)
    norm = np.linalg.norm(vec)
    return vec / norm if norm > 0 else vec


def main(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    corpus = stdlib_docstrings()
    ids = [name for name, _ in corpus]
    texts = [text for _, text in corpus]
    idf = idf_table(texts)
    vectors = np.stack([embed(text, idf) for text in texts])
    metadatas = [{"module": name.split(".")[0], "length": len(text)} for name, text in corpus]
    print(f"corpus: {len(corpus)} standard-library docstrings, embedded as {vectors.shape} float32")

    with lumora.Database.open(path, dimension=DIM, bits=4, metric="cosine") as db:
        db.insert_batch(ids, vectors, metadatas=metadatas, documents=texts)
        print(f"created {path}/ and stored {len(db)} vectors with metadata and documents")

    # Reopening takes every creation parameter from the manifest.
    with lumora.Database.open(path) as db:
        for question in ("parse command line arguments", "compress data with gzip",
                         "send an email message"):
            hits = db.search(embed(question, idf), 3, include=["id", "score"])
            shown = ", ".join(f"{h['id']} ({h['score']:.2f})" for h in hits)
            print(f"search {question!r}: {shown}")
        hits = db.search(embed("read and write files", idf), 3, filter={"module": {"$in": ["os", "shutil"]}},
                         include=["id", "score", "metadata"])
        print("filtered to os/shutil:", ", ".join(f"{h['id']} ({h['metadata']['module']})" for h in hits))
        print("long docstrings:", db.count({"length": {"$gte": 2000}}), "of", db.count())
        print("stats:", {k: db.stats()[k] for k in ("vector_count", "live_codes_bytes", "metadata_entries")})
    print("files:", sorted(os.listdir(path)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo_db")
