import os
import threading

import numpy as np
import pytest

from lumora import Database

D = 16


def unit_rows(n, d=D, seed=0, clusters=None):
    rng = np.random.default_rng(seed)
    if clusters:
        centres = rng.standard_normal((clusters, d))
        x = centres[rng.integers(0, clusters, n)] + 0.3 * rng.standard_normal((n, d))
    else:
        x = rng.standard_normal((n, d))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def recall_at_k(db, data, queries, k, metric="ip"):
    hits = 0
    for q in queries:
        if metric == "l2":
            exact = np.argsort(np.linalg.norm(data - q, axis=1))[:k]
        else:
            exact = np.argsort(-(data @ q))[:k]
        got = {h["id"] for h in db.search(q, k, include=["id"])}
        hits += len(got & {f"v{i}" for i in exact})
    return hits / (k * len(queries))


@pytest.fixture
def filled(db_path):
    data = unit_rows(500, seed=1)
    db = Database.open(db_path, dimension=D, bits=8)
    db.insert_batch([f"v{i}" for i in range(len(data))], data,
                    metadatas=[{"i": i} for i in range(len(data))])
    yield db, data
    db.close()


@pytest.mark.parametrize("kwargs,message", [
    (dict(top_k=0), "top_k must be a positive integer, got 0"),
    (dict(top_k=-3), "top_k must be a positive integer, got -3"),
    (dict(top_k=5, rerank_factor=0), "rerank_factor must be between 1 and 100, got 0"),
    (dict(top_k=5, rerank_factor=101), "rerank_factor must be between 1 and 100, got 101"),
    (dict(top_k=2 ** 62, rerank_factor=8), "top_k * rerank_factor is too large"),
    (dict(top_k=5, include=["id", "vector"]),
     'invalid include field "vector"; valid values are: id, score, metadata, document'),
])
def test_search_argument_checks(filled, kwargs, message):
    db, data = filled
    with pytest.raises(ValueError) as err:
        db.search(data[0], **kwargs)
    assert str(err.value) == message


def test_search_query_checks(filled):
    db, data = filled
    bad = data[0].copy()
    bad[2] = np.inf
    with pytest.raises(ValueError, match=r"^query vector contains non-finite values \(NaN or Inf\)$"):
        db.search(bad, 3)
    with pytest.raises(RuntimeError, match=f"^query dimension mismatch: expected {D}, got {D - 1}$"):
        db.search(data[0][:-1], 3)
    with pytest.raises(TypeError):
        db.search(tuple(data[0]), 3)
    with pytest.raises(TypeError, match="^argument 'filter': "):
        db.search(data[0], 3, filter=[("i", 1)])


def test_include_shapes_and_order(filled):
    db, data = filled
    full = db.search(data[7], 3)
    assert full[0]["id"] == "v7" and list(full[0]) == ["id", "score", "metadata"]
    assert full[0]["metadata"] == {"i": 7}
    assert [list(h) for h in db.search(data[7], 2, include=["ID", "Score"])] == [["id", "score"]] * 2
    assert db.search(data[7], 2, include=[]) == [{}, {}]
    assert [list(h) for h in db.search(data[7], 2, include=("document", "id"))] == [["id"]] * 2
    scores = [h["score"] for h in db.search(data[7], 50, include=["score"])]
    assert scores == sorted(scores, reverse=True)


def test_empty_database_and_deleted_vectors(db_path):
    db = Database.open(db_path, dimension=D)
    assert db.search(unit_rows(1)[0], 5) == []
    data = unit_rows(40, seed=3)
    db.insert_batch([f"v{i}" for i in range(40)], data)
    db.delete_batch([f"v{i}" for i in range(0, 40, 2)])
    ids = {h["id"] for h in db.search(data[0], 40, include=["id"])}
    assert ids == {f"v{i}" for i in range(1, 40, 2)}
    db.close()


def test_recall_against_exact_results(filled):
    db, data = filled
    queries = unit_rows(30, seed=9)
    assert recall_at_k(db, data, queries, 10) >= 0.9


@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
def test_large_scans_run_in_parallel_chunks_and_keep_quality(tmp_path, metric):
    # 30 000 slots at d = 64 exceed the serial limit, so the scan is chunked
    # on the worker pool and the chunk results are merged.
    rows = unit_rows(30020, d=64, seed=4, clusters=50)
    data, queries = rows[:30000], rows[30000:]
    db = Database.open(str(tmp_path / "db"), dimension=64, bits=8, metric=metric)
    db.insert_batch([f"v{i}" for i in range(len(data))], data)
    assert recall_at_k(db, data, queries, 10, metric) >= 0.75
    db.close()


def test_sign_sketch_prefilter_keeps_quality(tmp_path):
    # d >= 512, fast mode, 8 bits and more than 5 000 slots: the prefilter
    # cuts the scan to a sixteenth before the table scoring. At 8 bits the
    # table estimate is close to exact, so lost neighbours would show.
    d = 512
    rows = unit_rows(6015, d=d, seed=6, clusters=40)
    data, queries = rows[:6000], rows[6000:]
    db = Database.open(str(tmp_path / "db"), dimension=d, bits=8)
    db.insert_batch([f"v{i}" for i in range(len(data))], data)
    assert recall_at_k(db, data, queries, 10) >= 0.8
    # A query equal to a stored vector finds it first.
    assert db.search(data[123], 1, include=["id"])[0]["id"] == "v123"
    db.close()


def test_metric_conventions(tmp_path):
    base = unit_rows(3, seed=8)
    scaled = np.stack([base[0] * 3.0, base[1], base[2] * 0.5])

    db = Database.open(str(tmp_path / "ip"), dimension=D, bits=8, rerank=True, rerank_precision="f32")
    db.insert_batch(["a", "b", "c"], scaled)
    hit = db.search(base[0], 1)[0]
    assert hit["id"] == "a" and hit["score"] == pytest.approx(3.0, rel=1e-5)  # Ip keeps the norm
    db.close()

    db = Database.open(str(tmp_path / "cos"), dimension=D, bits=8, metric="cosine")
    db.insert_batch(["a", "b", "c"], scaled)
    hit = db.search(base[0] * 7.0, 1)[0]
    assert hit["id"] == "a" and hit["score"] == pytest.approx(1.0, abs=0.02)  # norms ignored
    db.close()

    db = Database.open(str(tmp_path / "l2"), dimension=D, bits=8, metric="l2")
    db.insert_batch(["a", "b", "c"], scaled)
    hits = db.search(scaled[1], 3)
    assert hits[0]["id"] == "b" and hits[0]["score"] == pytest.approx(0.0, abs=0.05)
    assert [h["score"] for h in hits] == sorted(h["score"] for h in hits)  # distances grow
    assert all(h["score"] >= 0 for h in hits)
    db.close()

    db = Database.open(str(tmp_path / "norm"), dimension=D, bits=8, normalize=True)
    db.insert_batch(["a", "b", "c"], scaled)
    hit = db.search(base[0] * 5.0, 1)[0]
    assert hit["id"] == "a" and hit["score"] == pytest.approx(1.0, abs=0.02)  # Ip == cosine
    db.close()


@pytest.mark.parametrize("precision", ["int8", "int4", "residual_int4", "f16", "f32", "dequant"])
def test_rerank_finds_exact_neighbours(tmp_path, precision):
    data = unit_rows(800, seed=10)
    kwargs = dict(rerank=True, rerank_precision=precision)
    if precision == "int4":
        with pytest.warns(DeprecationWarning):
            db = Database.open(str(tmp_path / "db"), dimension=D, bits=2, **kwargs)
    else:
        db = Database.open(str(tmp_path / "db"), dimension=D, bits=2, **kwargs)
    db.insert_batch([f"v{i}" for i in range(len(data))], data)
    queries = unit_rows(20, seed=11)
    reranked = recall_at_k(db, data, queries, 5)
    db.close()
    plain = Database.open(str(tmp_path / "plain"), dimension=D, bits=2)
    plain.insert_batch([f"v{i}" for i in range(len(data))], data)
    assert reranked >= recall_at_k(plain, data, queries, 5) - 0.05
    plain.close()


def test_equal_scores_keep_slot_order(db_path):
    db = Database.open(db_path, dimension=D)
    v = unit_rows(1, seed=12)[0]
    db.insert_batch([f"same{i}" for i in range(10)], np.tile(v, (10, 1)))
    hits = db.search(v, 40, include=["id", "score"])
    assert [h["id"] for h in hits] == [f"same{i}" for i in range(10)]
    assert len({h["score"] for h in hits}) == 1
    # A batch large enough to share passes over the codes keeps the order too.
    assert db.query(np.tile(v, (9, 1)), n_results=40, include=["id", "score"]) == [hits] * 9
    db.close()


def test_query_batches(filled):
    db, data = filled
    with pytest.raises(ValueError, match="^n_results must be a positive integer, got 0$"):
        db.query("not even an array", n_results=0)
    for bad in (data[0], data[:3].astype(np.int64), data[:3].tolist()):
        with pytest.raises(ValueError, match=r"^query_embeddings must be a 2-D numpy array \(float32 or float64\)$"):
            db.query(bad)
    rows = data[:5].copy()
    rows[3, 1] = np.inf
    with pytest.raises(ValueError, match=r"^query_embeddings row 3 contains non-finite values \(NaN or Inf\)$"):
        db.query(rows)
    with pytest.raises(RuntimeError, match=f"^query dimension mismatch: expected {D}, got {D - 2} \\(row 0\\)$"):
        db.query(data[:2, :-2])
    assert db.query(np.zeros((0, D), dtype=np.float32)) == []
    db.query(data[:2], rerank_factor=500)  # not range-checked here
    for n in (3, 6, 9):  # one after another, then shared passes over the codes
        batch = db.query(data[:n], n_results=4)
        assert batch == [db.search(q, 4) for q in data[:n]]
    assert db.query(data[:9], where_filter={"i": -1}) == [[]] * 9
    flt = {"i": {"$lt": 250}}
    assert db.query(data[:12], n_results=5, where_filter=flt) == [db.search(q, 5, filter=flt) for q in data[:12]]


# Batches that share passes over the codes answer each row exactly as its
# own search does, rerank included, at code widths with and without a
# first stage and at a count that covers every vector.
@pytest.mark.parametrize("bits,rerank,k", [(4, True, 5), (8, False, 3), (3, True, 7), (2, False, 400)])
def test_shared_batches_equal_single_searches(db_path, bits, rerank, k):
    data = unit_rows(300, d=40, seed=bits, clusters=10)
    db = Database.open(db_path, dimension=40, bits=bits, rerank=rerank)
    db.insert_batch([f"v{i}" for i in range(len(data))], data)
    queries = unit_rows(10, d=40, seed=90 + bits, clusters=10)
    assert db.query(queries, n_results=k, include=["id", "score"]) == [
        db.search(q, k, include=["id", "score"]) for q in queries]
    db.close()


def test_reads_by_id(filled):
    db, data = filled
    db.delete("v3")
    assert db.get("v3") is None and db.get("never") is None
    assert db.get("v4") == {"id": "v4", "metadata": {"i": 4}}
    got = db.get_many(["v4", "missing", "v4"])
    assert got[0] == got[2] == db.get("v4") and got[1] is None
    all_ids = db.list_all()
    assert all_ids[:4] == ["v0", "v1", "v2", "v4"] and len(all_ids) == 499
    assert db.list_ids(limit=0) == []
    assert db.list_ids(offset=10, limit=3) == ["v11", "v12", "v13"]
    assert db.list_ids(offset=10_000) == []
    with pytest.raises(ValueError, match="^offset must be >= 0, got -1$"):
        db.list_ids(offset=-1, limit=-1)
    with pytest.raises(ValueError, match="^limit must be >= 0, got -2$"):
        db.list_ids(limit=-2)
    assert db.count() == len(db) == db.stats()["vector_count"] == db.count(filter={}) == 499


def test_stats_of_a_fresh_database(db_path):
    db = Database.open(db_path, dimension=D)
    s = db.stats()
    assert list(s) == ["vector_count", "segment_count", "buffered_vectors", "dimension", "bits", "metric",
                       "total_disk_bytes", "has_index", "index_nodes", "live_codes_bytes", "live_slot_count",
                       "live_id_count", "live_vectors_count", "live_vectors_bytes_estimate",
                       "metadata_entries", "metadata_bytes_estimate", "ann_slot_count", "graph_nodes",
                       "delta_size", "ram_estimate_bytes", "bm25_documents", "bm25_terms", "bm25_total_length"]
    assert (s["vector_count"], s["segment_count"], s["has_index"], s["live_vectors_bytes_estimate"]) == \
        (0, 0, False, 0)
    assert (s["dimension"], s["bits"], s["metric"]) == (D, 4, "ip")
    assert (s["bm25_documents"], s["bm25_terms"], s["bm25_total_length"]) == (0, 0, 0)
    assert s["total_disk_bytes"] > 0  # manifest and quantizer.bin exist
    db.insert("a", unit_rows(1)[0])
    s = db.stats()
    assert (s["buffered_vectors"], s["live_slot_count"], s["vector_count"]) == (1, 1, 1)
    assert s["live_codes_bytes"] == D * 4 // 8 + 9  # packed 4-bit codes, two floats, a mark
    db.close()


def test_truncated_code_file_is_reported_not_read(db_path):
    data = unit_rows(300, seed=13)
    db = Database.open(db_path, dimension=D)
    db.insert_batch([f"v{i}" for i in range(300)], data)
    db.close()
    path = os.path.join(db_path, "live_codes.bin")
    size = os.path.getsize(path)
    db = Database.open(db_path)
    os.truncate(path, size // 2)  # shrinks under the live mapping
    with pytest.raises(RuntimeError, match=r"^corrupt store at .*: live_codes.bin maps \d+ bytes but 300 slots "
                                           r"require \d+ bytes\. The file was truncated or lost"):
        db.search(data[0], 3)
    del db
    with pytest.raises(RuntimeError, match=r"^corrupt store at .*: live_codes.bin holds 150 slots"):
        Database.open(db_path)


def test_searches_run_alongside_writes(db_path):
    """Readers always see a state that existed: the IDs a search returns are
    exactly a prefix of the writer's sequence, and len() never shrinks."""
    db = Database.open(db_path, dimension=8)
    rows = unit_rows(3000, d=8, seed=14)
    done = threading.Event()
    errors = []

    def writer():
        try:
            for start in range(0, 3000, 50):
                db.insert_batch([f"w{i:05d}" for i in range(start, start + 50)], rows[start:start + 50])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            done.set()

    def reader(seed):
        q = unit_rows(1, d=8, seed=seed)[0]
        last = 0
        try:
            while not done.is_set():
                ids = sorted(h["id"] for h in db.search(q, 5000, include=["id"]))
                assert ids == [f"w{i:05d}" for i in range(len(ids))], "not a prefix of the writes"
                assert len(ids) % 50 == 0, "a batch chunk was seen half applied"
                n = len(db)
                assert n >= last
                last = n
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(db) == 3000
    db.close()


# The scan narrows 1-, 2- and 4-bit index codes with integer tables before
# scoring exactly: a single search and a batch must still agree with each
# other and with plain exact scoring of the codes' own ranking.
@pytest.mark.parametrize("bits,fast_mode", [(1, True), (2, True), (4, True), (2, False), (3, False), (5, False)])
@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_narrowed_scan_agrees_with_batches_and_exact_ranking(db_path, bits, fast_mode, metric):
    data = unit_rows(3000, d=48, seed=bits, clusters=20)
    scale = np.linspace(0.5, 2.0, len(data), dtype=np.float32)[:, None]
    db = Database.open(db_path, dimension=48, bits=bits, metric=metric, fast_mode=fast_mode)
    db.insert_batch([f"v{i}" for i in range(len(data))], data * scale)
    queries = unit_rows(9, d=48, seed=50 + bits, clusters=20)
    batch = db.query(queries, n_results=40, include=["id", "score"])
    for q, hits in zip(queries, batch):
        assert hits == db.search(q, 40, include=["id", "score"])
        scores = [h["score"] for h in hits]
        assert scores == sorted(scores, reverse=True)
    # From 2 index bits on, the codes' ranking holds most true neighbours
    # (1-bit codes at d = 48 are too coarse for that claim).
    if (bits if fast_mode else bits - 1) < 2:
        db.close()
        return
    exact = data @ queries[0] if metric == "cosine" else (data * scale) @ queries[0]
    truth = {f"v{i}" for i in np.argsort(-exact)[:10]}
    assert len(truth & {h["id"] for h in batch[0][:40]}) >= 5
    db.close()
