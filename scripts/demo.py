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
import warnings
import zlib

import numpy as np

import lumora

DIM = 256


def stdlib_docstrings(limit=2000):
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
        if not getattr(module, "__file__", "") or "site-packages" in (module.__file__ or ""):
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


def embed(text, dim=DIM):
    """Hashed bag of words, L2-normalised."""
    vec = np.zeros(dim, dtype=np.float32)
    for word in re.findall(r"[a-z]{3,}", text.lower()):
        h = zlib.crc32(word.encode()) % (2 * dim)
        vec[h % dim] += 1.0 if h < dim else -1.0
    norm = np.linalg.norm(vec)
    return vec / norm if norm > 0 else vec


def main(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    corpus = stdlib_docstrings()
    vectors = np.stack([embed(text) for _, text in corpus])
    print(f"corpus: {len(corpus)} standard-library docstrings, embedded as {vectors.shape} float32")

    with lumora.Database.open(path, dimension=DIM, bits=4, metric="cosine") as db:
        print(f"created database in {path}/")
    with open(os.path.join(path, "manifest.json")) as f:
        manifest = json.load(f)
    print("manifest:", json.dumps({k: manifest[k] for k in ("d", "b", "seed", "metric",
                                                            "quantizer_type")}))

    # Reopening takes every creation parameter from the manifest.
    db = lumora.Database.open(path)
    db.close()
    print("reopened without a dimension and closed again")
    print("files:", sorted(os.listdir(path)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo_db")
