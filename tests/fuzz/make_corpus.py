"""Creates the seed corpora of the fuzz targets from files the engine writes.

Run once with the built package (.venv/bin/python tests/fuzz/make_corpus.py);
the files it writes under tests/fuzz/corpus/ are committed beside the
regression cases (files named regression-*, which a rerun keeps). Each
database is made in a child process that ends with os._exit, so the
write-ahead logs and segment files it leaves are the ones a crash would
leave; the journals, which only an interrupted compaction leaves, are written
from their documented form."""

import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Options of the databases: one per quantizer form and the settings that
# change the files (fast mode, QJL bytes, rerank copies, analyzer).
DATABASES = {
    "dense": dict(dimension=8, bits=4, metric="cosine", fast_mode=True),
    "srht": dict(dimension=12, bits=2, metric="ip", fast_mode=False, quantizer_type="srht"),
    "exact": dict(dimension=6, bits=3, metric="l2", fast_mode=True, quantizer_type="exact",
                  rerank=True, rerank_precision="int8", text_language="english"),
}

CHILD = r"""
import os, sys
import numpy as np
import lumora

path, options, stage = sys.argv[1], eval(sys.argv[2]), sys.argv[3]
db = lumora.Database.open(path, wal_flush_threshold=100000, **options)
d = options["dimension"]
rng = np.random.default_rng(7)
if stage == "ivf":
    # Two clusters' worth of vectors, one rewritten after the build (marked
    # as in no cluster in the file written at close).
    x = rng.standard_normal((40, d)).astype(np.float32)
    db.insert_batch([f"v{i}" for i in range(40)], x)
    db.create_coarse_index(n_clusters=4)
    db.upsert("v3", -x[3])
    db.close()
    os._exit(0)
if stage == "many":
    # Enough long IDs for the compressed form of live_ids.bin.
    ids = [f"document-{i:05d}-of-the-corpus" for i in range(400)]
    db.insert_batch(ids, rng.standard_normal((len(ids), d)).astype(np.float32))
    db.delete_batch(ids[::7])
    db.close()
    os._exit(0)
if stage == "pool-log":
    # Two flushes that log the ID pool's changes after a first snapshot.
    db.insert_batch([f"p{i}" for i in range(8)], rng.standard_normal((8, d)).astype(np.float32))
    db.flush()
    db.insert_batch(["q0", "q1", "q2"], rng.standard_normal((3, d)).astype(np.float32))
    db.flush()
    db.insert("r0", rng.standard_normal(d).astype(np.float32))
    db.insert("r1", rng.standard_normal(d).astype(np.float32))
    db.flush()
    os._exit(0)
if stage == "text":
    # Every analyzer setting recorded: stopwords given, punctuation kept.
    docs = ["Der schnelle braune Fuchs", "die Häuser am Fluss", "error_code: straße", "東京 🍎", "der die"]
    db.insert_batch([f"t{i}" for i in range(len(docs))], rng.standard_normal((len(docs), d)).astype(np.float32),
                    documents=docs)
    db.upsert("t1", rng.standard_normal(d).astype(np.float32), None, "Häuser Häuser Bäume")
    db.delete("t3")
    db.flush()
    os._exit(0)
if stage == "graph":
    # A built graph, then an update that appends nodes with back-links.
    db.insert_batch([f"g{i}" for i in range(60)], rng.standard_normal((60, d)).astype(np.float32))
    db.create_index(max_degree=6, ef_construction=12, n_refinements=2)
    db.insert_batch([f"h{i}" for i in range(9)], rng.standard_normal((9, d)).astype(np.float32))
    db.update_index(max_degree=6, ef_construction=12, n_refinements=2)
    db.close()
    os._exit(0)
db.insert_batch([f"v{i}" for i in range(6)], rng.standard_normal((6, d)).astype(np.float32),
                metadatas=[{"group": i % 2, "year": 2000 + i, "tag": ["a", "b"][i % 2],
                            "score": i / 4, "nested": {"k": [1, None, True]}} for i in range(6)],
                documents=[f"text of document {i}" if i % 2 else None for i in range(6)])
db.flush()
db.insert("ü-ß", rng.standard_normal(d).astype(np.float32), {"year": -1.5, "flag": False}, "späte")
db.flush()
db.update_metadata("v1", {"group": 7, "empty": None})
db.delete("v2")
db.upsert("v3", rng.standard_normal(d).astype(np.float32), {"year": 1999}, "upserted")
os._exit(0)
"""


def run_child(path, options, stage):
    subprocess.run([sys.executable, "-c", CHILD, path, repr(options), stage], check=True)


def put(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def copy(target, name, path):
    if os.path.exists(path):
        with open(path, "rb") as f:
            put(target, name, f.read())


# The two bytes the wal target reads the code shape from (see
# wal_fuzzer.cpp): bits - 1 with bit 7 set when QJL bytes are stored, n - 1.
WAL_SHAPES = {"dense": bytes([3, 7]), "srht": bytes([0x81, 15]), "exact": bytes([2, 5])}


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def wal_without_crcs(data):
    """The same entries as a version-4 log, which has no CRC fields."""
    out, at = bytearray(b"LMWV" + struct.pack("<I", 4)), 8
    while at + 8 <= len(data):
        n = u64(data, at)
        out += data[at:at + 8 + n]
        at += 8 + n + 4
    return bytes(out)


def segment_without_crcs(data):
    """The older segment form: the count, then entries without "LMSG" or CRCs."""
    out, at = bytearray(data[:8]), 12
    while at + 4 <= len(data):
        n = struct.unpack_from("<I", data, at)[0]
        out += data[at:at + 4 + n]
        at += 4 + n + 4
    return bytes(out)


def id_pool_forms(sparse):
    """The dense bitmap form and the older form (record with hashes, no magic)."""
    record, at, parts = sparse[8:], 0, []
    for width in (1, 4, 2, 1):
        n = u64(record, at)
        parts.append((n, record[at + 8:at + 8 + n * width]))
        at += 8 + n * width
    (nb, ids), (no, offsets), (nl, lengths), (na, alive) = parts
    hashes = struct.pack("<Q", nl) + bytes(8 * nl)
    older = b"".join(struct.pack("<Q", n) + body for n, body in parts[:3]) + hashes + \
        struct.pack("<Q", na) + alive
    slots = 11
    bitmap = bytes([0b11110111, 0b101])
    dense = b"LMID2D1\0" + struct.pack("<IQ", slots, len(bitmap)) + bitmap
    return older, dense


def bm25_without_config(data):
    """The same index in the form written before the analyzer settings were
    recorded (configuration tag 0)."""
    payload, at = data[12:], 1
    if payload[0] == 1:
        at += 8 + u64(payload, at)  # language
        if payload[at] == 1:
            count, at = u64(payload, at + 1), at + 9
            for _ in range(count):
                at += 8 + u64(payload, at)
        else:
            at += 1
        at += 1  # split flag
    rest = b"\0" + payload[at:]
    return b"M2BX" + struct.pack("<Q", len(rest)) + rest


def main():
    # Seeds are remade; regression cases (inputs that once failed) stay.
    for root, _, files in os.walk(CORPUS):
        for name in files:
            if not name.startswith("regression-"):
                os.remove(os.path.join(root, name))
    with tempfile.TemporaryDirectory() as tmp:
        for kind, options in DATABASES.items():
            path = os.path.join(tmp, kind)
            run_child(path, options, "main")
            with open(os.path.join(path, "manifest.json"), "rb") as f:
                # The temporary directory would change the seed at every run.
                put("manifest", f"{kind}.json", f.read().replace(tmp.encode(), b"/db"))
            copy("quantizer_state", f"{kind}.bin", os.path.join(path, "quantizer.bin"))
            if kind != "srht":  # the same documents and settings as "dense"
                copy("bm25", f"{kind}.idx", os.path.join(path, "bm25.idx"))
            with open(os.path.join(path, "wal.log"), "rb") as f:
                wal = f.read()
            put("wal", f"{kind}.log", WAL_SHAPES[kind] + wal)
            put("wal", f"{kind}-v4.log", WAL_SHAPES[kind] + wal_without_crcs(wal))
            if kind != "dense":
                continue
            # The metadata, the ID pool and the segments do not depend on
            # the quantizer: one database gives them all.
            with open(os.path.join(path, "live_ids.bin"), "rb") as f:
                sparse = f.read()
            put("id_pool", "sparse.bin", sparse)
            older, dense = id_pool_forms(sparse)
            put("id_pool", "older.bin", older)
            put("id_pool", "dense.bin", dense)
            copy("metadata_properties", "metadata.bin", os.path.join(path, "metadata.bin"))
            copy("metadata_docs", "metadata.docs.zst", os.path.join(path, "metadata.docs.zst"))
            copy("metadata_log", "metadata.wal", os.path.join(path, "metadata.wal"))
            copy("metadata_index", "metadata.idx", os.path.join(path, "metadata.idx"))
            parts = []
            for name in ("metadata.bin", "metadata.docs.zst", "metadata.wal", "metadata.idx"):
                with open(os.path.join(path, name), "rb") as f:
                    parts.append(f.read())
            # The store target reads the four files at once (see
            # metadata_store_fuzzer.cpp); the last flush's files alone, and
            # with the log of later changes.
            put("metadata_store", "with-log", b"#LMFZ#".join(parts))
            put("metadata_store", "flushed", b"#LMFZ#".join(parts[:2] + [b""] + parts[3:]))
            for name in sorted(os.listdir(path)):
                if name.startswith("seg-"):
                    with open(os.path.join(path, name), "rb") as f:
                        segment = f.read()
                    put("segment", name, segment)
                    put("segment", "older-" + name, segment_without_crcs(segment))
        path = os.path.join(tmp, "text")
        run_child(path, dict(dimension=4, text_language="german", stopwords=["Der", "die"],
                             split_on_punctuation=False), "text")
        with open(os.path.join(path, "bm25.idx"), "rb") as f:
            bm25 = f.read()
        put("bm25", "german.idx", bm25)
        put("bm25", "without-config.idx", bm25_without_config(bm25))
        for kind, options in DATABASES.items():
            path = os.path.join(tmp, f"graph-{kind}")
            run_child(path, options, "graph")
            copy("graph_file", f"{kind}.bin", os.path.join(path, "graph.bin"))
        for kind in ("dense", "srht"):
            path = os.path.join(tmp, kind + "-ivf")
            run_child(path, DATABASES[kind], "ivf")
            copy("ivf", f"{kind}.bin", os.path.join(path, "ivf.bin"))
        path = os.path.join(tmp, "pool-log")
        run_child(path, DATABASES["dense"], "pool-log")
        parts = []
        for name in ("live_ids.bin", "live_ids.wal"):
            with open(os.path.join(path, name), "rb") as f:
                parts.append(f.read())
        # The log target reads the snapshot and its log at once (see
        # id_pool_log_fuzzer.cpp).
        put("id_pool_log", "two-records", b"#LMFZ#".join(parts))
        put("id_pool_log", "torn-tail", b"#LMFZ#".join([parts[0], parts[1][:-3]]))
        path = os.path.join(tmp, "many")
        run_child(path, DATABASES["dense"], "many")
        copy("id_pool", "zstd.bin", os.path.join(path, "live_ids.bin"))

    journal = {"phase": "prepared", "old_segment_names": ["seg-00000001.bin", "seg-00000002.bin"],
               "new_segment_name": "seg-00000003.bin"}
    put("compaction_journal", "prepared.json", json.dumps(journal, indent=2).encode())
    journal["phase"] = "committed"
    put("compaction_journal", "committed.json", json.dumps(list(journal.values())).encode())
    swaps = {"swaps": [["live_codes.bin.tmp", "live_codes.bin"], ["live_ids.bin.tmp", "live_ids.bin"]],
             "deletions": ["metadata.idx"]}
    put("swap_journal", "swaps.json", json.dumps(swaps, indent=2).encode())

    filters = {
        "eq": {"group": 1, "tag": {"$eq": "a"}},
        "in": {"year": {"$in": [2001, 2003.0, "x", None, True]}},
        "nin": {"group": {"$nin": [0]}},
        "or": {"$or": [{"group": 1}, {"group": {"$eq": 7}}]},
        "range": {"score": {"$gt": 0.25, "$lte": 1}},
        "nested": {"$and": [{"nested.k": {"$contains": 1}}, {"flag": {"$exists": False}},
                            {"tag": {"$ne": "b", "$lt": "z", "$gte": ""}}]},
    }
    for name, f in filters.items():
        put("filter", f"{name}.json", json.dumps(f).encode())
    records = [{"group": 1, "year": 2001, "score": 0.5, "tag": "a"}, {"group": 7, "nested": {"k": [1]}}, {}]
    put("filter", "with-records.json",
        json.dumps(filters["range"]).encode() + b"\0" + json.dumps(records).encode())


if __name__ == "__main__":
    main()
