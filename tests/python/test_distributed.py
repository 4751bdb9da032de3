"""lumora.distributed: a sharded collection on a local Dask cluster behaves
like one database holding the same vectors."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import lumora
from distributed_cluster import local_client
from lumora.distributed import ShardedDatabase
from lumora.distributed import routing, sharded_database

DIM = 32


@pytest.fixture(scope="module")
def client():
    with local_client() as c:
        yield c


def vectors(n, seed=7):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def fill(db, n, seed=7):
    ids = [f"doc-{i}" for i in range(n)]
    metas = [{"group": i % 3, "tag": f"t{i % 5}"} for i in range(n)]
    docs = [f"text number {i}" if i % 2 else None for i in range(n)]
    db.insert_batch(ids, vectors(n, seed), metas, docs)
    return ids


@pytest.fixture
def pair(client, tmp_path):
    """A 2-shard collection and one database, both opened with the same options."""
    opened = []

    def make(**options):
        sharded = ShardedDatabase.open(client, str(tmp_path / "sharded"), shards=2, dimension=DIM, **options)
        single = lumora.Database.open(str(tmp_path / "single"), dimension=DIM, **options)
        opened.extend([sharded, single])
        return sharded, single

    yield make
    for db in opened:
        db.close()


def test_import_lumora_needs_no_dask():
    code = ("import sys, lumora\n"
            "assert lumora.Lumora is lumora.Database and lumora.Database.__module__ == 'lumora'\n"
            "assert not any(m.split('.')[0] in ('dask', 'distributed') for m in sys.modules), 'dask imported'\n")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("options", [
    dict(metric="ip"),
    dict(metric="l2", rerank=True),
    dict(metric="cosine", bits=2, seed=9),
])
def test_search_equals_one_database(pair, options):
    sharded, single = pair(**options)
    fill(sharded, 700)
    fill(single, 700)
    queries = vectors(6, seed=99)
    for q in queries:
        for kwargs in ({}, {"filter": {"group": 1}}, {"filter": {"tag": {"$in": ["t1", "t4"]}}, "include": ["ID", "score"]}):
            assert sharded.search(q, 10, **kwargs) == single.search(q, 10, **kwargs)
    assert sharded.query(queries, n_results=7) == single.query(queries, n_results=7)
    assert sharded.query(queries, 3, {"group": 2}, include=["document"]) == \
        single.query(queries, 3, {"group": 2}, include=["document"])
    # top_k beyond the collection returns every vector, merged across shards
    assert sharded.search(queries[0], 1000) == single.search(queries[0], 1000)


def test_l2_ties_are_broken_by_id(pair):
    sharded, _ = pair(metric="l2")
    v = vectors(1)[0]
    ids = ["b", "a", "d", "c", "aa"]
    sharded.insert_batch(ids, np.tile(v, (len(ids), 1)))
    assert {sharded.shard_of(i) for i in ids} == {0, 1}
    hits = sharded.search(v, 5)
    assert [h["id"] for h in hits] == sorted(ids)
    assert len({h["score"] for h in hits}) == 1


def test_writes_and_reads_match_one_database(pair):
    sharded, single = pair()
    for db in (sharded, single):
        ids = fill(db, 300)
        db.insert("extra", vectors(1, 3)[0], {"group": 9}, "an extra document")
        db.upsert("doc-1", vectors(1, 4)[0], {"group": 7})
        db.update("doc-2", vectors(1, 5)[0])
        db.update_metadata("doc-3", document="replaced text")
        assert db.delete("doc-4") is True
        assert db.delete("doc-4") is False
        # doc-5 and doc-6 by ID; the filter then finds the other 99 of group 0
        assert db.delete_batch(["doc-5", "doc-6", "missing"], where_filter={"group": 0}) == 2 + 99
        db.insert_batch(["doc-7", "new-1"], vectors(2, 6), mode="UPSERT")
    probe = ["doc-1", "missing", "extra", "doc-1", "doc-3", "doc-4", "new-1"]
    assert sharded.get_many(probe) == single.get_many(probe)
    assert [sharded.get(i) for i in probe] == [single.get(i) for i in probe]
    assert ("doc-1" in sharded, "doc-4" in sharded) == (True, False)
    assert len(sharded) == sharded.count() == single.count() == sharded.stats()["vector_count"]
    assert sharded.count({"group": 1}) == single.count({"group": 1})
    assert sorted(sharded.list_all()) == sorted(single.list_all())
    assert sharded.list_metadata_values("group") == single.list_metadata_values("group")
    matching = sharded.list_ids({"group": 1})
    assert sorted(matching) == sorted(single.list_ids({"group": 1}))
    assert sharded.list_ids({"group": 1}, limit=5, offset=3) == matching[3:8]
    assert sharded.list_ids(limit=0) == [] and sharded.list_ids(offset=10_000) == []
    assert sharded.list_ids() == sharded.list_all()


def test_every_id_is_stored_in_the_shard_its_hash_names(client, tmp_path):
    base = str(tmp_path / "c")
    db = ShardedDatabase.open(client, base, shards=3, dimension=DIM)
    ids = fill(db, 200)
    stats = db.stats()
    db.close()
    with open(os.path.join(base, "shards.json"), encoding="utf-8") as f:
        layout = json.load(f)
    assert layout["shard_count"] == 3 and [s["directory"] for s in layout["shards"]] == \
        ["shard-0000", "shard-0001", "shard-0002"]
    groups = routing.group_positions(ids, 3)
    assert all(groups), "200 IDs should reach every one of 3 shards"
    for shard in range(3):
        with lumora.Database.open(os.path.join(base, f"shard-{shard:04d}")) as part:
            assert sorted(part.list_all()) == sorted(ids[p] for p in groups[shard])
            assert stats["shards"][shard]["vector_count"] == len(groups[shard])
    assert stats["vector_count"] == 200 and stats["dimension"] == DIM and stats["shard_count"] == 3
    assert stats["live_slot_count"] == sum(s["live_slot_count"] for s in stats["shards"])


def test_reopen_keeps_layout_and_data(client, tmp_path):
    base = str(tmp_path / "c")
    db = ShardedDatabase.open(client, base, shards=2, dimension=DIM, metric="l2", wal_flush_threshold=50)
    fill(db, 240)
    q = vectors(1, 42)[0]
    before = db.search(q, 15)
    db.flush()
    db.insert("late", q)  # only in the log when the collection is dropped
    before_late = db.search(q, 15)
    # Drop the shard handles without closing: reopening recovers from the logs.
    for actor in db._actors:
        actor.drop().result()
    db._closed, db._actors = True, [None, None]
    again = ShardedDatabase.open(client, base)
    try:
        assert again.shard_count == 2 and again.count() == 241
        # A reopened database scores a little differently from the one that
        # created its quantizer, so the IDs are compared, not the scores.
        ids_of = lambda hits: [h["id"] for h in hits]
        assert ids_of(again.search(q, 15)) == ids_of(before_late)
        assert again.get("late")["id"] == "late"
        again.delete("late")
        assert ids_of(again.search(q, 15)) == ids_of(before)
    finally:
        again.close()
    with pytest.raises(ValueError, match="does not match the 2 shards"):
        ShardedDatabase.open(client, base, shards=3)


def test_refused_opens(client, tmp_path):
    with pytest.raises(ValueError, match="^dimension is required when opening a new database$"):
        ShardedDatabase.open(client, str(tmp_path / "new"))
    with pytest.raises(ValueError, match="^bits must be >= 1$"):
        ShardedDatabase.open(client, str(tmp_path / "bad"), dimension=DIM, bits=0)
    assert not os.path.exists(tmp_path / "bad" / "shards.json")
    damaged = tmp_path / "damaged"
    damaged.mkdir()
    (damaged / "shards.json").write_text('{"format": "lumora-shards", "version": 1, "shard_count": 2}')
    with pytest.raises(RuntimeError, match=r"shards\.json: damaged shard manifest"):
        ShardedDatabase.open(client, str(damaged))
    (damaged / "shards.json").write_text('{"format": ')
    with pytest.raises(RuntimeError, match=r"shards\.json: damaged shard manifest"):
        ShardedDatabase.open(client, str(damaged))


GOOD = vectors(4, seed=1)
NAN_ROWS = GOOD.copy()
NAN_ROWS[3, 5] = np.nan
BATCH_IDS = ["x0", "x1", "x2", "x3"]


@pytest.mark.parametrize("method, args, kwargs", [
    ("insert", (5, GOOD[0]), {}),
    ("insert", ("doc-0", GOOD[0]), {}),
    ("insert", ("n", GOOD[0, :5]), {}),
    ("insert", ("n", (1.0, 2.0)), {}),
    ("insert", ("n", NAN_ROWS[3]), {}),
    ("update", ("missing", GOOD[0]), {}),
    ("update_metadata", ("missing",), {"document": "x"}),
    ("insert_batch", ("x0", GOOD), {}),
    ("insert_batch", (BATCH_IDS, GOOD), {"mode": "replace"}),
    ("insert_batch", (BATCH_IDS, GOOD), {"mode": 3}),
    ("insert_batch", (BATCH_IDS, GOOD.tolist()), {}),
    ("insert_batch", (BATCH_IDS[:3], GOOD), {}),
    ("insert_batch", (BATCH_IDS, GOOD[:, :7]), {}),
    ("insert_batch", (BATCH_IDS, NAN_ROWS), {}),
    ("insert_batch", (BATCH_IDS, GOOD), {"metadatas": [None] * 3}),
    ("insert_batch", (BATCH_IDS, GOOD), {"documents": ["a"]}),
    ("insert_batch", (BATCH_IDS, GOOD), {"metadatas": [None, None, None, {"a": {1: 2}}]}),
    ("insert_batch", (BATCH_IDS, GOOD), {"metadatas": [None, None, None, ["not a dict"]]}),
    ("insert_batch", (BATCH_IDS, GOOD), {"documents": [None, None, None, 7]}),
    ("delete_batch", (None,), {}),
    ("delete_batch", ("doc-0",), {}),
    ("delete_batch", ([],), {"where_filter": {"group": {"$bad": 1}}}),
    ("get_many", ("doc-0",), {}),
    ("count", ("group",), {}),
    ("list_ids", (), {"offset": -1, "limit": -1}),
    ("list_ids", (), {"limit": -2}),
    ("list_ids", (), {"offset": -1, "limit": "many"}),
    ("list_ids", ([],), {}),
    ("delete_batch", (["doc-1"], "group"), {}),
    ("search", (GOOD[0], 0), {}),
    ("search", (GOOD[0], 5), {"rerank_factor": 101}),
    ("search", (GOOD[0], 5), {"include": ["vector"]}),
    ("search", (GOOD[0], 5), {"include": "id"}),
    ("search", (NAN_ROWS[3], 5), {}),
    ("search", (GOOD[0, :3], 5), {}),
    ("query", (GOOD,), {"n_results": 0}),
    ("query", (GOOD[0],), {}),
    ("query", (NAN_ROWS,), {}),
])
def test_errors_match_one_database(pair, method, args, kwargs):
    """Each refused call raises what one database raises, and a refused
    write leaves every shard untouched."""
    sharded, single = pair()
    fill(sharded, 30)
    fill(single, 30)
    with pytest.raises(Exception) as expected:
        getattr(single, method)(*args, **kwargs)
    with pytest.raises(type(expected.value)) as got:
        getattr(sharded, method)(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert sorted(sharded.list_all()) == sorted(single.list_all())
    assert [s["vector_count"] for s in sharded.stats()["shards"]] == \
        [len(p) for p in routing.group_positions(sorted(single.list_all()), 2)]


def test_batch_row_failing_its_mode(pair):
    """A row whose ID already exists fails the batch with the database's own
    message; as with a batch's earlier chunks, rows already written on other
    shards stay written (and are reported by the error, not hidden)."""
    sharded, single = pair()
    ids = ["x0", "doc-0", "x2", "x3"]
    for db in (sharded, single):
        fill(db, 30)
        with pytest.raises(RuntimeError, match="^ID 'doc-0' already exists$"):
            db.insert_batch(ids, GOOD)
    stored = {i for i in ids if sharded.get(i) is not None}
    assert "doc-0" in stored and stored <= {i for i in ids if sharded.shard_of(i) != sharded.shard_of("doc-0")} | {"doc-0"}


@pytest.fixture
def small_parts(monkeypatch):
    """insert_batch sends windows of 100 rows (50 per shard of two), so a
    batch of a few hundred rows crosses many windows."""
    monkeypatch.setattr(sharded_database, "_PART_ROWS", 50)
    return 100


def test_batch_in_many_parts_keeps_each_shards_order(pair, small_parts):
    sharded, single = pair()
    n = 1000
    ids = [f"doc-{i}" for i in range(n)]
    metas = [{"i": i} for i in range(n)]
    for db in (sharded, single):
        db.insert_batch(ids, vectors(n), metas, [f"text {i}" for i in range(n)])
    # Each shard lists its IDs in slot order, which is the order they were given.
    assert sharded.list_all() == [i for s in range(2) for i in ids if sharded.shard_of(i) == s]
    assert sharded.get_many(ids[::97]) == single.get_many(ids[::97])
    q = vectors(1, seed=3)[0]
    assert sharded.search(q, 20) == single.search(q, 20)


def test_failed_part_stops_its_shard_and_later_windows(pair, small_parts):
    sharded, _ = pair()
    n, bad = 1000, 450  # the failing row is in window 4 of 10
    ids = [f"r{i}" for i in range(n)]
    sharded.insert(ids[bad], vectors(1)[0])
    with pytest.raises(RuntimeError, match=f"^ID '{ids[bad]}' already exists$"):
        sharded.insert_batch(ids, vectors(n))
    present = [sharded.get(i) is not None for i in ids]
    window = small_parts
    failing = sharded.shard_of(ids[bad])
    # Windows before the failing one are written on every shard ...
    assert all(present[:bad // window * window])
    # ... its shard writes nothing after the failing row ...
    assert not any(p for i, p in zip(ids[bad + 1:], present[bad + 1:]) if sharded.shard_of(i) == failing)
    # ... and no shard is sent the windows after the next one.
    assert not any(present[(bad // window + 2) * window:])


def test_closed_collection_refuses_calls(client, tmp_path):
    db = ShardedDatabase.open(client, str(tmp_path / "c"), dimension=DIM)
    with db:
        fill(db, 10)
    assert db.close() is None
    for call in (db.count, lambda: db.search(GOOD[0], 3), lambda: db.insert_batch(["z"], GOOD[:1])):
        with pytest.raises(RuntimeError, match="^database is closed"):
            call()


def probe_feature(tmp_path, call):
    """Whether the local module supports a feature: run it on a small
    database and treat "not supported yet" (or a missing method or argument)
    as absent."""
    with lumora.Database.open(str(tmp_path / "probe"), dimension=DIM) as db:
        fill(db, 40)
        try:
            call(db)
        except (AttributeError, TypeError):
            return False
        except RuntimeError as e:
            if "not supported" in str(e):
                return False
            raise
    return True


def test_coarse_index_on_every_shard(pair, tmp_path):
    if not probe_feature(tmp_path, lambda db: (db.create_coarse_index(4), db.search(GOOD[0], 3, nprobe=4))):
        pytest.skip("this build has no IVF index yet")
    sharded, single = pair()
    fill(sharded, 400)
    fill(single, 400)
    sharded.create_coarse_index(8)
    single.create_coarse_index(8)
    # Probing every cluster scans every vector: the answer is the exhaustive one.
    for q in vectors(3, seed=5):
        assert sharded.search(q, 10, nprobe=8) == single.search(q, 10)


def test_graph_index_on_every_shard(pair, tmp_path):
    if not probe_feature(tmp_path, lambda db: db.create_index()):
        pytest.skip("this build has no graph index yet")
    sharded, single = pair()
    fill(sharded, 400)
    sharded.create_index(max_degree=16)
    stats = sharded.stats()
    assert stats["has_index"] and all(s["has_index"] for s in stats["shards"])
    assert stats["index_nodes"] == 400
    fill_more = ["late-0", "late-1"]
    sharded.insert_batch(fill_more, vectors(2, seed=11))
    sharded.update_index()
    assert sharded.stats()["index_nodes"] == 402
    q = vectors(2, seed=11)[1]
    assert sharded.search(q, 1, _use_ann=True)[0]["id"] == "late-1"


def test_hybrid_and_explain_across_shards(pair, tmp_path):
    if not hasattr(lumora.Database, "explain") or not probe_feature(
            tmp_path, lambda db: db.search(GOOD[0], 3, hybrid={"text": "number"})):
        pytest.skip("this build has no hybrid search yet")
    sharded, _ = pair()
    fill(sharded, 300)
    q = vectors(1, seed=3)[0]
    hits = sharded.search(q, 8, hybrid={"text": "number 17", "weight": 0.5})
    explained = sharded.explain(q, "number 17", top_k=8, weight=0.5)
    assert [h["id"] for h in hits] == [e["id"] for e in explained]
    fused = [e["fused_score"] for e in explained]
    assert fused == sorted(fused, reverse=True)
    # With all weight on the text leg, the one document holding both terms
    # leads its shard; the other shard's best "number" document ties with it
    # (BM25 statistics are per shard), and the tie goes to the smaller ID.
    text_only = sharded.explain(q, "number 17", top_k=2, weight=1.0)
    assert "doc-17" in [e["id"] for e in text_only]
    assert text_only[0]["sparse_rank"] == text_only[1]["sparse_rank"] == 1
    rows = sharded.query(np.stack([q, q]), 8, hybrid={"texts": ["number 17", "number 17"]})
    assert rows[0] == rows[1] == hits
    with pytest.raises(ValueError, match="unknown key"):
        sharded.search(q, 8, hybrid={"text": "x", "foo": 1})
