"""The proximity-graph index through the Python API: build and update, the
files it leaves, when searches use it, and what they return."""
import os
import shutil
import struct
import threading

import numpy as np
import pytest

from lumora import Database
from conftest import read_manifest
from graph_files import read_graph, read_slot_list, read_text, slot_list_text

# Small, cheap builds: the tests look at structure and routing, not recall.
FAST = dict(ef_construction=24, n_refinements=2)


def unit_rows(n, d, seed=0):
    x = np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def fill(db, n, d, prefix="v", seed=0):
    ids = [f"{prefix}{i}" for i in range(n)]
    x = unit_rows(n, d, seed)
    db.insert_batch(ids, x)
    return ids, x


def graph_stats(db):
    s = db.stats()
    return {k: s[k] for k in ("has_index", "index_nodes", "graph_nodes", "delta_size", "ann_slot_count")}


# --- build: what graph.bin and the lists hold ------------------------------


@pytest.mark.parametrize(
    "options",
    [dict(metric="ip"), dict(metric="l2"), dict(metric="cosine", rerank=True, rerank_precision="int8"),
     dict(metric="ip", fast_mode=False)],
    ids=["ip-codes", "l2-reconstructions", "cosine-raw", "ip-qjl-signs"])
def test_built_graph_structure(db_path, options):
    d, n, max_degree = 16, 600, 10
    db = Database.open(db_path, dimension=d, **options)
    # IDs whose byte order differs from insertion order and from code-point
    # intuition: a prefix sorts first, and "é" (0xC3 0xA9) after "z".
    ids = [f"id{i}" for i in range(n - 4)] + ["é", "z", "a", "ab"]
    db.insert_batch(ids, unit_rows(n, d))
    db.create_index(max_degree=max_degree, **FAST)
    db.close()

    g = read_graph(db_path)
    assert g.node_count == n
    by_bytes = sorted(range(n), key=lambda slot: ids[slot].encode())
    assert read_slot_list(db_path, "graph_ids.json") == by_bytes
    assert read_slot_list(db_path, "delta_ids.json") == []
    levels = [g.level(u) for u in range(n)]
    assert g.max_level == max(levels) <= 5
    assert levels[g.entry_node] == g.max_level
    # Ties go to the later node: no node after the entry node reaches its level.
    assert all(l < g.max_level for l in levels[g.entry_node + 1:])
    for u, lists in enumerate(g.lists):
        for level, nbrs in enumerate(lists):
            bound = min(max_degree, 127) if level == 0 else max(max_degree // 2, 4)
            assert len(nbrs) <= bound
            assert nbrs == sorted(set(nbrs)), f"node {u} level {level} not strictly ascending"
            assert u not in nbrs
            assert all(levels[v] >= level for v in nbrs)
    # A refined graph links every node at level 0.
    assert all(len(lists[0]) > 0 for lists in g.lists)


@pytest.mark.parametrize("max_degree,bound0,bound_up", [(6, 6, 4), (300, 127, 150), (0, 0, 4)])
def test_degree_bounds(db_path, max_degree, bound0, bound_up):
    db = Database.open(db_path, dimension=8)
    fill(db, 400, 8)
    db.create_index(max_degree=max_degree, ef_construction=400, n_refinements=1)
    g = read_graph(db_path)
    # The diversity rule may keep fewer than the bound, never more.
    assert max(len(l[0]) for l in g.lists) <= bound0
    upper = [len(l[k]) for l in g.lists for k in range(1, len(l))]
    assert max(upper, default=0) <= bound_up
    db.close()


def test_reset_cut_short_by_a_kill_is_finished_at_open(db_path):
    # The lists of a reset reached the disk, manifest.json did not.
    db = Database.open(db_path, dimension=8)
    fill(db, 40, 8)
    db.create_index(**FAST)
    db.close()
    with open(os.path.join(db_path, "graph_ids.json"), "w") as f:
        f.write("[]")
    db = Database.open(db_path)
    assert graph_stats(db)["has_index"] is False
    assert graph_stats(db)["index_nodes"] == 0
    assert len(db.search(unit_rows(1, 8, seed=5)[0], 5)) == 5
    db.close()
    assert read_manifest(db_path)["index_state"] is None


def test_tiny_collections(db_path):
    db = Database.open(db_path, dimension=4)
    db.create_index()  # nothing to index: nothing written, nothing changed
    assert not os.path.exists(os.path.join(db_path, "graph.bin"))
    assert read_manifest(db_path)["index_state"] is None
    assert graph_stats(db)["has_index"] is False
    db.insert("only", [1.0, 0.0, 0.0, 0.0])
    db.create_index()
    g = read_graph(db_path)
    assert (g.node_count, g.entry_node, g.lists[0][0]) == (1, 0, [])
    assert db.search([1.0, 0.0, 0.0, 0.0], 3, _use_ann=True)[0]["id"] == "only"
    db.close()


def test_ef_construction_zero_leaves_lists_empty(db_path):
    db = Database.open(db_path, dimension=8)
    fill(db, 300, 8)
    db.create_index(ef_construction=0)
    assert read_graph(db_path).edges() == 0
    db.close()


# --- the files, byte for byte ----------------------------------------------


def test_state_files_byte_for_byte(db_path):
    db = Database.open(db_path, dimension=4)
    db.insert_batch(["b", "c", "a"], np.eye(4, dtype=np.float32)[:3])
    db.create_index(max_degree=7, ef_construction=9, search_list_size=11, alpha=2, n_refinements=1)
    assert read_text(db_path, "graph_ids.json") == "[\n  2,\n  0,\n  1\n]"
    assert read_text(db_path, "delta_ids.json") == "[]"
    state = read_manifest(db_path)["index_state"]
    assert list(state.items()) == [("max_degree", 7), ("ef_construction", 9), ("search_list_size", 11),
                                   ("alpha", 2.0), ("indexed_nodes", 3)]
    db.insert("d", [0.0, 0.0, 0.0, 1.0])
    db.insert("e", [0.0, 0.0, 1.0, 1.0])
    # Written by the insert itself, not only at close.
    assert read_text(db_path, "delta_ids.json") == slot_list_text([3, 4]) == "[\n  3,\n  4\n]"
    assert graph_stats(db) == dict(has_index=True, index_nodes=3, graph_nodes=3, delta_size=2, ann_slot_count=3)
    db.close()
    db = Database.open(db_path)
    assert graph_stats(db) == dict(has_index=True, index_nodes=3, graph_nodes=3, delta_size=2, ann_slot_count=3)
    db.close()


@pytest.mark.parametrize("d,expected", [(384, 400), (385, 300), (1024, 300), (1025, 200)])
def test_ef_construction_default_by_dimension(db_path, d, expected):
    db = Database.open(db_path, dimension=d)
    db.insert("x", np.ones(d, dtype=np.float32))
    db.create_index()
    state = read_manifest(db_path)["index_state"]
    assert (state["ef_construction"], state["max_degree"], state["search_list_size"], state["alpha"]) == \
        (expected, 32, 128, 1.2)
    db.close()


@pytest.mark.parametrize("method", ["create_index", "update_index"])
@pytest.mark.parametrize("kwargs,error", [
    (dict(max_degree="8"), TypeError),
    (dict(ef_construction=1.5), TypeError),
    (dict(alpha="1.2"), TypeError),
    (dict(n_refinements=-1), OverflowError),
    (dict(search_list_size=-5), OverflowError),
])
def test_argument_checks(db_path, method, kwargs, error):
    db = Database.open(db_path, dimension=4)
    db.insert("x", [1.0, 0.0, 0.0, 0.0])
    with pytest.raises(error):
        getattr(db, method)(**kwargs)
    assert not os.path.exists(os.path.join(db_path, "graph.bin"))
    db.close()


@pytest.mark.parametrize("method", ["create_index", "update_index"])
def test_closed_database_refused(db_path, method):
    db = Database.open(db_path, dimension=4)
    db.insert("x", [1.0, 0.0, 0.0, 0.0])
    db.close()
    with pytest.raises(RuntimeError):
        getattr(db, method)()


# --- which path answers a query --------------------------------------------

D_ROUTE = 8


def route_db(path, indexed, delta, ef_construction=0):
    """A database whose graph has no edges (ef_construction 0) unless asked:
    a walk then finds the entry node alone, so a graph answer is told apart
    from the scan's by its length. Delta vectors point away from QUERY, so
    the scan never ranks them first."""
    db = Database.open(path, dimension=D_ROUTE)
    x = unit_rows(indexed, D_ROUTE)
    db.insert_batch([f"g{i}" for i in range(indexed)], x)
    db.create_index(ef_construction=ef_construction, n_refinements=1)
    if delta:
        y = -np.abs(unit_rows(delta, D_ROUTE, seed=1))
        db.insert_batch([f"n{i}" for i in range(delta)], y)
    return db


QUERY = np.abs(unit_rows(1, D_ROUTE, seed=2)[0])


def answered_by_graph(db, use_ann=None):
    hits = db.search(QUERY, 10, _use_ann=use_ann)
    rows = db.query(np.stack([QUERY, QUERY]), n_results=10, _use_ann=use_ann)
    assert rows[0] == rows[1] == hits  # query rows take the same path
    indexed_hits = [h for h in hits if h["id"].startswith("g")]
    return len(indexed_hits) < 10


@pytest.mark.parametrize("indexed,delta,use_ann,graph", [
    (9999, 0, None, False),
    (10000, 0, None, True),
    (7999, 2001, None, False),
    (8000, 2000, None, True),
    (9999, 0, True, True),
    (10000, 0, False, False),
])
def test_use_decision(db_path, indexed, delta, use_ann, graph):
    db = route_db(db_path, indexed, delta)
    assert db.stats()["delta_size"] == delta
    assert answered_by_graph(db, use_ann) is graph
    db.close()


def test_unusable_graph_falls_back(db_path):
    db = route_db(db_path, 10000, 0)
    assert answered_by_graph(db, True)
    db.flush()  # nothing buffered: no reset
    assert answered_by_graph(db, True)
    db.insert("late", -QUERY)
    db.flush()  # buffered write flushed: graph retired
    assert graph_stats(db)["has_index"] is False
    assert not answered_by_graph(db, True)
    db.close()


def test_filter_routing_around_five_percent(db_path):
    n = 10000
    db = Database.open(db_path, dimension=D_ROUTE)
    x = unit_rows(n, D_ROUTE)
    db.insert_batch([f"g{i}" for i in range(n)], x, metadatas=[{"k": i} for i in range(n)])
    db.create_index(ef_construction=0)
    q = QUERY
    # 499 matches are below live / 20 = 500: scored exactly.
    exact = db.search(q, 10, filter={"k": {"$lt": 499}}, _use_ann=True)
    truth = db.search(q, 10, filter={"k": {"$lt": 499}}, _use_ann=False)
    assert exact == truth and len(exact) == 10
    # 500 matches: the (edgeless) graph walks, and finds at most its entry.
    walked = db.search(q, 10, filter={"k": {"$lt": 500}}, _use_ann=True)
    assert len(walked) <= 1
    assert all(h["metadata"]["k"] < 500 for h in walked)
    assert db.search(q, 10, filter={"k": {"$lt": 0}}, _use_ann=True) == []
    db.close()


def test_filtered_graph_search_returns_only_matches(db_path):
    n, d = 3000, 16
    db = Database.open(db_path, dimension=d)
    x = unit_rows(n, d)
    db.insert_batch([f"v{i}" for i in range(n)], x, metadatas=[{"even": i % 2 == 0} for i in range(n)])
    db.create_index(max_degree=16, ef_construction=64, n_refinements=3)
    found = 0
    for i in range(0, 200, 2):
        hits = db.search(x[i], 10, filter={"even": True}, _use_ann=True, ann_search_list_size=64)
        assert all(int(h["id"][1:]) % 2 == 0 for h in hits)
        found += hits[0]["id"] == f"v{i}"
    assert found >= 95
    db.close()


# --- results ---------------------------------------------------------------


@pytest.mark.parametrize("metric", ["ip", "l2", "cosine"])
def test_graph_recall_against_scan(db_path, metric):
    n, d = 4000, 16
    db = Database.open(db_path, dimension=d, metric=metric)
    ids, x = fill(db, n, d)
    db.create_index(max_degree=16, ef_construction=64, n_refinements=3)
    overlap = 0
    for q in unit_rows(50, d, seed=3):
        truth = {h["id"] for h in db.search(q, 10, _use_ann=False)}
        got = db.search(q, 10, _use_ann=True, ann_search_list_size=64)
        scores = [h["score"] for h in got]
        # l2 reports distances, smallest first.
        assert scores == sorted(scores, reverse=metric != "l2")
        overlap += len(truth & {h["id"] for h in got})
    assert overlap / 500 >= 0.9
    db.close()


@pytest.mark.parametrize("options", [dict(), dict(rerank=True, rerank_precision="f32")],
                         ids=["reconstructions", "raw-vectors"])
def test_l2_graph_reaches_vectors_of_every_norm(db_path, options):
    # Under l2 a node's nearest neighbours have smaller norms than its own,
    # so lists chosen one way only leave the longest vectors on nobody's
    # list: unreachable from the entry node, missing from every result.
    n, d = 3000, 32
    rng = np.random.default_rng(7)
    x = unit_rows(n, d, seed=7) * rng.uniform(0.2, 3.0, (n, 1)).astype(np.float32)
    db = Database.open(db_path, dimension=d, metric="l2", **options)
    db.insert_batch([f"v{i}" for i in range(n)], x)
    db.create_index(max_degree=16, ef_construction=64, n_refinements=3)
    assert len(read_graph(db_path).reachable()) == n
    queries = unit_rows(50, d, seed=8) * rng.uniform(0.2, 3.0, (50, 1)).astype(np.float32)
    overlap = 0
    for q in queries:
        truth = {h["id"] for h in db.search(q, 10, _use_ann=False)}
        got = db.search(q, 10, _use_ann=True, ann_search_list_size=200)
        overlap += len(truth & {h["id"] for h in got})
    assert overlap / 500 >= 0.95
    db.close()


def test_inserts_after_build_found_through_delta(db_path):
    d = 16
    db = Database.open(db_path, dimension=d)
    fill(db, 2000, d)
    db.create_index(**FAST)
    new = unit_rows(30, d, seed=9)
    db.insert_batch([f"new{i}" for i in range(30)], new)
    assert graph_stats(db)["delta_size"] == 30
    for i, v in enumerate(new):
        assert db.search(v, 1, _use_ann=True)[0]["id"] == f"new{i}"
    db.update_index(**FAST)
    assert graph_stats(db) == dict(has_index=True, index_nodes=2030, graph_nodes=2030, delta_size=0,
                                   ann_slot_count=2030)
    # The update appended the new slots after the stored nodes.
    ids = read_slot_list(db_path, "graph_ids.json")
    assert ids[2000:] == list(range(2000, 2030))
    for i, v in enumerate(new):
        assert db.search(v, 1, _use_ann=True)[0]["id"] == f"new{i}"
    db.close()


def test_update_without_delta_changes_nothing(db_path):
    db = Database.open(db_path, dimension=8)
    fill(db, 500, 8)
    db.update_index(**FAST)  # no graph yet: a full build
    assert graph_stats(db)["has_index"] is True
    before = os.stat(os.path.join(db_path, "graph.bin"))
    db.update_index(**FAST)
    after = os.stat(os.path.join(db_path, "graph.bin"))
    assert (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
    db.close()


@pytest.mark.parametrize("retire", ["flush", "delete"])
def test_update_after_reset_builds_whole_graph(db_path, retire):
    d = 16
    db = Database.open(db_path, dimension=d)
    ids, x = fill(db, 600, d)
    db.create_index(**FAST)
    if retire == "flush":
        db.insert("late", unit_rows(1, d, seed=5)[0])
        db.update_index(**FAST)  # incremental: "late" joins the graph
        db.insert("later", unit_rows(1, d, seed=6)[0])
        db.flush()
        live = 602
    else:
        db.delete("v3")
        db.delete("v4")
        live = 598
    s = graph_stats(db)
    # graph.bin stays mapped while graph_ids is emptied.
    assert s["has_index"] is False and s["index_nodes"] == 0 and s["graph_nodes"] > 0
    db.update_index(**FAST)
    assert graph_stats(db) == dict(has_index=True, index_nodes=live, graph_nodes=live, delta_size=0,
                                   ann_slot_count=live)
    assert read_manifest(db_path)["index_state"]["indexed_nodes"] == live
    for i in (0, 5, 77):
        assert db.search(x[i], 1, _use_ann=True)[0]["id"] == f"v{i}"
    db.close()


def test_deleted_vectors_never_returned(db_path):
    d = 16
    db = Database.open(db_path, dimension=d)
    ids, x = fill(db, 800, d)
    db.create_index(**FAST)
    gone = {f"v{i}" for i in range(0, 800, 3)}
    db.delete_batch(sorted(gone))
    for use_ann in (True, None):
        for i in range(0, 60):
            assert not gone & {h["id"] for h in db.search(x[i], 10, _use_ann=use_ann)}
    db.update_index(**FAST)
    db.insert_batch(["fresh"], x[:1])
    for i in range(0, 60):
        hits = db.search(x[i], 10, _use_ann=True)
        assert not gone & {h["id"] for h in hits}
        if f"v{i}" not in gone:
            assert hits[0]["id"] in (f"v{i}", "fresh")
    db.close()


def test_survives_reopen(db_path):
    d = 16
    db = Database.open(db_path, dimension=d)
    ids, x = fill(db, 700, d)
    db.create_index(**FAST)
    def answers():
        return [[h["id"] for h in db.search(v, 5, _use_ann=True)] for v in x[:20]]

    before = answers()
    db.close()
    db = Database.open(db_path)
    assert graph_stats(db)["has_index"] is True
    # IDs only: a reopened quantizer's rotation is read back at lower
    # precision, which moves scores in their last digits.
    assert answers() == before
    db.close()


def test_build_update_and_search_while_others_search(db_path):
    d = 16
    db = Database.open(db_path, dimension=d)
    ids, x = fill(db, 1500, d)
    stop = threading.Event()
    errors = []

    def searcher(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                i = int(rng.integers(0, 1500))
                use_ann = [None, True, False][i % 3]
                hits = db.search(x[i], 3, _use_ann=use_ann)
                if hits[0]["id"] != f"v{i}":
                    errors.append((i, use_ann, hits[0]))
                rows = db.query(x[i:i + 4], n_results=2, _use_ann=True)
                assert len(rows) == len(x[i:i + 4])
        except Exception as e:  # reported below; a thread's exception is lost otherwise
            errors.append(e)

    threads = [threading.Thread(target=searcher, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    try:
        db.create_index(**FAST)
        for k in range(3):
            db.insert_batch([f"w{k}_{j}" for j in range(50)], -unit_rows(50, d, seed=10 + k))
            db.update_index(**FAST)
        db.create_index(**FAST)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert graph_stats(db)["index_nodes"] == 1650
    db.close()


# --- damaged files at open -------------------------------------------------

N_DAMAGE, D_DAMAGE = 1500, 16


@pytest.fixture(scope="module")
def damage_source(tmp_path_factory):
    """A closed database with a built graph, copied per test."""
    path = str(tmp_path_factory.mktemp("graph") / "db")
    db = Database.open(path, dimension=D_DAMAGE, metric="cosine")
    fill(db, N_DAMAGE, D_DAMAGE)
    db.create_index(max_degree=12, ef_construction=48, n_refinements=2)
    db.close()
    return path


@pytest.fixture
def damaged_copy(damage_source, tmp_path):
    path = str(tmp_path / "db")
    shutil.copytree(damage_source, path)
    return path


def patch(data, offset, fmt, *values):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, *values)
    return bytes(data)


def record_start(data, node):
    (n,) = struct.unpack_from("<I", data, 4)
    (off,) = struct.unpack_from("<Q", data, 16 + 8 * node)
    return 16 + 8 * (n + 1) + off


def garbage_payload(data):
    start = record_start(data, 0)
    noise = np.random.default_rng(7).integers(0, 256, len(data) - start, dtype=np.uint8).tobytes()
    return data[:start] + noise


GRAPH_DAMAGE = {
    # The graph counts as having no nodes: unused, answers come from the scan.
    "bad magic": (lambda b: b"LMG2" + b[4:], False),
    "empty file": (lambda b: b"", False),
    "shorter than the header": (lambda b: b[:10], False),
    "offset table cut": (lambda b: b[:16 + 8 * 100], False),
    "node count past the file": (lambda b: patch(b, 4, "<I", 0xFFFFFFFF), False),
    "entry node out of range": (lambda b: patch(b, 8, "<I", N_DAMAGE), False),
    # Records fail to decode: their nodes are not expanded.
    "offsets out of order": (lambda b: patch(b, 16 + 8 * 6, "<Q", 0), True),
    "last offset past the end": (lambda b: patch(b, 16 + 8 * N_DAMAGE, "<Q", 1 << 40), True),
    "file cut inside the last record": (lambda b: b[:-3], True),
    "varint left open at a record's end": (lambda b: b[:-1] + bytes([b[-1] | 0x80]), True),
    "implausible count": (lambda b: patch(b, record_start(b, 0) + 4, "<I", 0xFFFFFFF0), True),
    "maximum level out of range": (lambda b: patch(b, 12, "<I", 0xFFFFFFFF), True),
    "garbage records": (garbage_payload, True),
}


@pytest.mark.parametrize("case", list(GRAPH_DAMAGE))
def test_damaged_graph_bin_still_answers(damaged_copy, case):
    damage, nodes_counted = GRAPH_DAMAGE[case]
    graph_path = os.path.join(damaged_copy, "graph.bin")
    with open(graph_path, "rb") as f:
        data = f.read()
    with open(graph_path, "wb") as f:
        f.write(damage(data))
    db = Database.open(damaged_copy)
    assert db.stats()["has_index"] is nodes_counted
    assert (db.stats()["graph_nodes"] == N_DAMAGE) is nodes_counted
    x = unit_rows(N_DAMAGE, D_DAMAGE)
    # Every estimate the scan gives, to check each graph hit against.
    exact = {h["id"]: h["score"] for h in db.search(x[0], N_DAMAGE, _use_ann=False)}
    found = 0
    for i in range(0, N_DAMAGE, 50):
        hits = db.search(x[i], 10, _use_ann=True)
        if not nodes_counted:
            assert hits == db.search(x[i], 10, _use_ann=False)
        ids = [h["id"] for h in hits]
        assert len(set(ids)) == len(ids) and set(ids) <= exact.keys()
        scores = [h["score"] for h in hits]
        assert scores == sorted(scores, reverse=True)
        found += bool(ids) and ids[0] == f"v{i}"
    for h in db.search(x[0], 10, _use_ann=True):
        assert h["score"] == pytest.approx(exact[h["id"]], rel=1e-9, abs=1e-12)
    if case != "garbage records":
        assert found >= 0.8 * len(range(0, N_DAMAGE, 50))
    db.close()


@pytest.mark.parametrize("name", ["graph_ids.json", "delta_ids.json"])
@pytest.mark.parametrize("text", ["[1, 2", '{"slots": [1]}', "[1, -2]", "[4294967296]", '["7"]', "[1.5]"])
def test_unreadable_slot_list_fails_open_naming_it(damaged_copy, name, text):
    with open(os.path.join(damaged_copy, name), "w") as f:
        f.write(text)
    with pytest.raises(RuntimeError, match=name.replace(".", r"\.")):
        Database.open(damaged_copy)


def test_graph_ids_naming_missing_slots(damaged_copy):
    # Valid JSON, same length, but two entries name slots no file holds:
    # the walk scores them lowest and the result stage drops them.
    ids = read_slot_list(damaged_copy, "graph_ids.json")
    ids[0], ids[-1] = 4000000000, N_DAMAGE + 3
    with open(os.path.join(damaged_copy, "graph_ids.json"), "w") as f:
        f.write(slot_list_text(ids))
    db = Database.open(damaged_copy)
    x = unit_rows(N_DAMAGE, D_DAMAGE)
    for i in range(0, N_DAMAGE, 100):
        hits = db.search(x[i], 5, _use_ann=True)
        assert len(hits) == 5 and hits[0]["id"] in {f"v{j}" for j in range(N_DAMAGE)}
    db.update_index()  # nothing new to add: the stored graph stays
    db.close()


def test_missing_lists_mean_empty(damaged_copy):
    os.remove(os.path.join(damaged_copy, "graph_ids.json"))
    os.remove(os.path.join(damaged_copy, "delta_ids.json"))
    db = Database.open(damaged_copy)
    s = graph_stats(db)
    assert (s["has_index"], s["index_nodes"], s["graph_nodes"], s["delta_size"]) == (False, 0, N_DAMAGE, 0)
    db.update_index(ef_construction=16, n_refinements=1)
    assert graph_stats(db)["has_index"] is True
    db.close()


def test_lost_id_pool_retires_the_graph(damaged_copy, capfd):
    # Writes after the build, in the log only, then live_ids.bin is lost:
    # the slots are handed out afresh from the log, so neither list names
    # anything any more.
    db = Database.open(damaged_copy)
    db.insert_batch([f"late{i}" for i in range(5)], unit_rows(5, D_DAMAGE, seed=12))
    assert graph_stats(db)["delta_size"] == 5
    del db  # dropped without close: the log holds the writes
    os.remove(os.path.join(damaged_copy, "live_ids.bin"))
    db = Database.open(damaged_copy)
    assert "live_ids.bin not found" in capfd.readouterr().err
    s = graph_stats(db)
    assert (s["has_index"], s["index_nodes"], s["delta_size"]) == (False, 0, 0)
    x = unit_rows(40, D_DAMAGE, seed=11)
    db.insert_batch([f"new{i}" for i in range(40)], x)
    assert graph_stats(db)["delta_size"] == 0
    for i in range(40):
        assert db.search(x[i], 1, _use_ann=True)[0]["id"] == f"new{i}"
    db.close()
