"""Hybrid search: the dense and the BM25 ranking fused by weighted reciprocal
rank fusion, through search(..., hybrid=...), query(..., hybrid=...) and
explain.

The central check rebuilds the fusion in Python from the two legs as the
public calls return them (search for top_k * oversample, and the engine's
text search) and compares it with explain and search: scores in float32,
order by fused score then by slot, the cut to top_k.
"""
import math
import threading

import numpy as np
import pytest

from lumora import Database
from lumora._testing import search_text

D = 8
WORDS = ("apple banana cherry river stone running shoes red green blue walking quick brown fox lazy dog "
         "bright night cold water").split()


def vec(i):
    return np.random.default_rng(i).standard_normal(D).astype(np.float32)


def corpus(n, seed=0):
    rng = np.random.default_rng(seed)
    ids = [f"doc{i:03d}" for i in range(n)]
    docs = [" ".join(rng.choice(WORDS, size=int(rng.integers(2, 9)))) for _ in range(n)]
    metas = [{"part": i % 3} for i in range(n)]
    return ids, rng.standard_normal((n, D)).astype(np.float32), docs, metas


@pytest.fixture(params=["ip", "l2"])
def filled(request, db_path):
    db = Database.open(db_path, dimension=D, metric=request.param)
    ids, vectors, docs, metas = corpus(120)
    # Some vectors carry no document: the text leg never returns them.
    docs = [None if i % 10 == 7 else d for i, d in enumerate(docs)]
    db.insert_batch(ids, vectors, metadatas=metas, documents=docs)
    db.delete("doc005")
    db.delete("doc011")
    yield db
    db.close()


def reference(db, q, text, top_k, weight=0.5, rrf_k=60.0, oversample=4, filter=None, use_ann=None):
    """The fusion recomputed from the public legs, as explain dicts."""
    fan_out = top_k * oversample
    flip = db.stats()["metric"] == "l2"
    dense = [(h["id"], -h["score"] if flip else h["score"])
             for h in db.search(q, fan_out, filter=filter, include=["id", "score"], _use_ann=use_ann)]
    sparse = search_text(db, text, fan_out, filter=filter)
    w = np.float32(weight)
    k = np.float32(rrf_k)
    legs = ((np.float32(1) - w, dense, "dense"), (w, sparse, "sparse"))
    fused, prov = {}, {}
    for leg_weight, hits, name in legs:
        for rank, (id_, score) in enumerate(hits, 1):
            prov.setdefault(id_, {})[name] = (score, rank)
            if leg_weight != 0:
                fused[id_] = np.float32(fused.get(id_, np.float32(0)) + leg_weight / (k + np.float32(rank)))
    slot = {id_: i for i, id_ in enumerate(db.list_all())}
    order = sorted(fused, key=lambda i: (-fused[i], slot[i]))[:top_k]
    out = []
    for id_ in order:
        p = prov[id_]
        out.append({"id": id_, "fused_score": float(fused[id_]),
                    "dense_score": p.get("dense", (None, None))[0], "dense_rank": p.get("dense", (None, None))[1],
                    "sparse_score": p.get("sparse", (None, None))[0],
                    "sparse_rank": p.get("sparse", (None, None))[1]})
    return out


def provenance(explained):
    keys = ("id", "fused_score", "dense_score", "dense_rank", "sparse_score", "sparse_rank")
    return [{k: e[k] for k in keys} for e in explained]


# ---------------------------------------------------------------------------
# The fusion


@pytest.mark.parametrize("weight,rrf_k,oversample", [
    (0.5, 60.0, 4), (0.3, 60.0, 4), (0.7, 1.0, 1), (0.0, 60.0, 2), (1.0, 60.0, 2), (0.5, 10.0, 30)])
@pytest.mark.parametrize("filter", [None, {"part": {"$in": [0, 2]}}])
def test_explain_equals_fusion_of_the_two_legs(filled, weight, rrf_k, oversample, filter):
    for seed in range(4):
        q = vec(1000 + seed)
        text = " ".join(np.random.default_rng(seed).choice(WORDS, size=3))
        for top_k in (1, 10, 200):
            want = reference(filled, q, text, top_k, weight, rrf_k, oversample, filter)
            got = filled.explain(q, text, top_k=top_k, weight=weight, rrf_k=rrf_k, oversample=oversample,
                                 filter=filter)
            assert provenance(got) == want
            hits = filled.search(q, top_k, filter=filter,
                                 hybrid={"text": text, "weight": weight, "rrf_k": rrf_k, "oversample": oversample})
            sign = -1.0 if filled.stats()["metric"] == "l2" else 1.0
            assert [(h["id"], h["score"]) for h in hits] == [(e["id"], sign * e["score"]) for e in got]


def test_dense_leg_takes_the_graph_when_asked(filled):
    filled.create_index()
    assert filled.stats()["has_index"]
    for seed in range(4):
        q = vec(2000 + seed)
        want = reference(filled, q, "red apple stone", 10, filter={"part": 1}, use_ann=True)
        got = filled.explain(q, "red apple stone", top_k=10, filter={"part": 1}, _use_ann=True)
        assert provenance(got) == want
        hits = filled.search(q, 10, filter={"part": 1}, _use_ann=True, hybrid={"text": "red apple stone"})
        assert [h["id"] for h in hits] == [e["id"] for e in got]


def test_result_dicts(filled):
    q = vec(7)
    [e] = filled.explain(q, "red apple", top_k=1, weight=1.0)
    assert list(e) == ["id", "score", "fused_score", "dense_score", "dense_rank", "sparse_score", "sparse_rank",
                       "metadata", "document"]
    assert e["score"] == e["fused_score"] == pytest.approx(1.0 / 61.0)
    assert e["sparse_rank"] == 1
    assert e["metadata"] == filled.get(e["id"])["metadata"]
    assert e["document"] == filled.get(e["id"])["document"]
    # Vectors without a document report None for it, and for the text
    # leg's provenance.
    everything = filled.explain(q, "zebra", top_k=200)
    assert len(everything) == len(filled)
    assert [e["document"] for e in everything] == [filled.get(e["id"]).get("document") for e in everything]
    assert any(e["document"] is None for e in everything)
    assert all(e["sparse_rank"] is None and e["sparse_score"] is None for e in everything)

    hits = filled.search(q, 3, include=["id"], hybrid={"text": "red apple"})
    assert all(list(h) == ["id"] for h in hits)
    hits = filled.search(q, 3, include=["document", "score"], hybrid={"text": "red apple"})
    assert all(list(h) == ["score", "document"] for h in hits)


def test_worked_example(db_path):
    """Dense rank 1 and text rank 3 at weight 0.5, rrf_k 60: 0.5/61 + 0.5/63."""
    db = Database.open(db_path, dimension=4)
    e = np.eye(4, dtype=np.float32)
    db.insert_batch(["target", "b", "c"], np.stack([e[0], e[1], e[2]]),
                    documents=["stone river bridge", "stone stone stone", "stone stone"])
    [top] = [x for x in db.explain(e[0], "stone", top_k=3) if x["id"] == "target"]
    assert (top["dense_rank"], top["sparse_rank"]) == (1, 3)
    assert top["fused_score"] == float(np.float32(0.5) / np.float32(61) + np.float32(0.5) / np.float32(63))
    assert top["fused_score"] == pytest.approx(0.016133, abs=1e-6)
    db.close()


def test_weight_zero_and_one_follow_one_leg(filled):
    q, text = vec(3), "green river stone"
    dense = [h["id"] for h in filled.search(q, 10)]
    text_ranks = {i: r for r, (i, _) in enumerate(search_text(filled, text, 40), 1)}
    dense_only = filled.explain(q, text, top_k=10, weight=0.0)
    assert [e["id"] for e in dense_only] == dense
    # The text leg still reports where it ranked the documents it shares.
    assert [e["sparse_rank"] for e in dense_only] == [text_ranks.get(e["id"]) for e in dense_only]
    assert any(e["sparse_rank"] for e in dense_only)
    text_only = filled.explain(q, text, top_k=10, weight=1.0)
    assert [e["id"] for e in text_only] == list(text_ranks)[:10]
    assert all(e["sparse_rank"] is not None for e in text_only)


def test_a_document_both_legs_return_outranks_single_leg_ones(db_path):
    db = Database.open(db_path, dimension=4)
    e = np.eye(4, dtype=np.float32)
    # Each leg fetches two: "both" is second in each, "dense" and "text" are
    # first in one leg only.
    db.insert_batch(["dense", "both", "text"], np.stack([e[0], 0.9 * e[0] + 0.1 * e[1], e[2]]),
                    documents=["cold", "night night cold", "night night night"])
    got = db.explain(e[0], "night", top_k=2, oversample=1)
    assert [(x["id"], x["dense_rank"], x["sparse_rank"]) for x in got] == [("both", 2, 2), ("dense", 1, None)]
    db.close()


@pytest.mark.parametrize("first", ["dense_doc", "text_doc"])
def test_equal_fused_scores_go_to_the_smaller_slot(db_path, first):
    db = Database.open(db_path, dimension=4)
    e = np.eye(4, dtype=np.float32)
    rows = {"dense_doc": (e[0], "cold water"), "text_doc": (-e[0], "stone")}
    order = [first, "dense_doc" if first == "text_doc" else "text_doc"]
    for id_ in order:
        db.insert(id_, rows[id_][0], document=rows[id_][1])
    # Second in the dense leg, which fetches two, so text_doc stays out of it.
    db.insert("filler", 0.5 * e[0])
    # Rank 1 in the dense leg only against rank 1 in the text leg only.
    got = db.explain(e[0], "stone", top_k=2, oversample=1)
    assert [x["id"] for x in got] == order
    assert got[0]["fused_score"] == got[1]["fused_score"]
    assert [h["id"] for h in db.search(e[0], 2, hybrid={"text": "stone", "oversample": 1})] == order
    db.close()


def test_explain_top_k_matches_search_order(filled):
    for seed in range(5):
        q = vec(seed)
        hybrid = {"text": "quick brown fox", "weight": 0.4}
        searched = [h["id"] for h in filled.search(q, 3, hybrid=hybrid)]
        explained = filled.explain(q, "quick brown fox", top_k=3, weight=0.4)
        assert len(explained) == 3
        assert [e["id"] for e in explained] == searched


def test_text_without_indexed_terms_gives_the_dense_order(filled):
    q = vec(9)
    dense = [h["id"] for h in filled.search(q, 10)]
    for text in ("", "zebra", "the of and"):
        got = filled.explain(q, text, top_k=10)
        assert [e["id"] for e in got] == dense
        assert all(e["sparse_rank"] is None for e in got)


def test_query_rows_equal_single_searches(filled):
    rows = np.stack([vec(20 + i) for i in range(5)])
    texts = ["red apple", "cold water", "zebra", "lazy dog", "stone"]
    hybrid = {"texts": texts, "weight": 0.6, "oversample": 3}
    got = filled.query(rows, 7, hybrid=hybrid, where_filter={"part": {"$ne": 1}})
    want = [filled.search(r, 7, filter={"part": {"$ne": 1}},
                          hybrid={"text": t, "weight": 0.6, "oversample": 3}) for r, t in zip(rows, texts)]
    assert got == want
    broadcast = filled.query(rows, 4, hybrid={"text": "blue night"}, include=["id", "score"])
    assert broadcast == [filled.search(r, 4, include=["id", "score"], hybrid={"text": "blue night"}) for r in rows]
    assert filled.query(rows[:0], 4, hybrid={"texts": []}) == []


def test_filter_applies_to_both_legs(db_path):
    db = Database.open(db_path, dimension=4)
    e = np.eye(4, dtype=np.float32)
    db.insert_batch(["near", "wordy", "kept1", "kept2"], np.stack([e[0], e[1], 0.5 * e[0] + e[2], e[3]]),
                    metadatas=[{"ok": False}, {"ok": False}, {"ok": True}, {"ok": True}],
                    documents=["nothing", "stone stone", "stone cold", "cold"])
    unfiltered = {x["id"] for x in db.explain(e[0], "stone", top_k=4)}
    assert {"near", "wordy"} <= unfiltered
    got = db.explain(e[0], "stone", top_k=4, filter={"ok": True})
    assert [x["id"] for x in got] == ["kept1", "kept2"]
    # kept1 is first in both legs once the others are filtered away.
    assert (got[0]["dense_rank"], got[0]["sparse_rank"]) == (1, 1)
    assert db.search(e[0], 4, filter={"ok": True}, hybrid={"text": "stone"})[0]["id"] == "kept1"
    db.close()


def test_deleted_and_rewritten_documents(db_path):
    db = Database.open(db_path, dimension=4)
    e = np.eye(4, dtype=np.float32)
    db.insert_batch(["a", "b", "c"], np.stack([e[0], e[1], e[2]]), documents=["stone", "stone river", "river"])
    db.delete("a")
    db.update_metadata("c", document="stone")
    got = db.explain(e[0], "stone", top_k=5)
    assert {x["id"] for x in got} == {"b", "c"}
    assert all(x["sparse_rank"] is not None for x in got)
    assert db.explain(e[0], "stone", top_k=0) == []
    db.close()


def test_fan_out_saturates(filled):
    q = vec(4)
    want = [x["id"] for x in filled.explain(q, "red", top_k=5, oversample=1000)]
    assert [x["id"] for x in filled.explain(q, "red", top_k=5, oversample=2**64 - 1)] == want
    assert [h["id"] for h in filled.search(q, 2**62, hybrid={"text": "red", "oversample": 8})][:5] == want


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("hybrid,exc,message", [
    ({"text": "x", "foo": 1}, ValueError, 'hybrid: unknown key "foo"; valid keys: text, weight, rrf_k, oversample'),
    ({"texts": ["x"]}, ValueError, 'hybrid: unknown key "texts"; valid keys: text, weight, rrf_k, oversample'),
    ({"weight": 2.0, "bad\n": 1}, ValueError, r'hybrid: unknown key "bad\n"; valid keys:'),
    ({1: "x"}, ValueError, "hybrid: unknown key 1; valid keys:"),
    ({}, ValueError, "hybrid: missing required key 'text'"),
    ({"weight": 0.5}, ValueError, "hybrid: missing required key 'text'"),
    ({"text": 3}, TypeError, "hybrid.text"),
    ({"text": "x", "weight": 1.5}, ValueError, r"hybrid.weight must be in [0.0, 1.0], got 1.5"),
    ({"text": "x", "weight": -0.25}, ValueError, r"hybrid.weight must be in [0.0, 1.0], got -0.25"),
    ({"text": "x", "weight": math.nan}, ValueError, r"hybrid.weight must be in [0.0, 1.0], got nan"),
    ({"text": "x", "weight": "0.5"}, TypeError, "hybrid.weight"),
    ({"text": "x", "weight": None}, TypeError, "hybrid.weight"),
    ({"text": "x", "rrf_k": 0.5}, ValueError, "hybrid.rrf_k must be >= 1.0, got 0.5"),
    ({"text": "x", "rrf_k": math.nan}, ValueError, "hybrid.rrf_k must be >= 1.0, got nan"),
    ({"text": "x", "rrf_k": -math.inf}, ValueError, "hybrid.rrf_k must be >= 1.0, got -inf"),
    ({"text": "x", "oversample": 0}, ValueError, "hybrid.oversample must be >= 1"),
    ({"text": "x", "oversample": -1}, OverflowError, ""),
    ({"text": "x", "oversample": 2.0}, TypeError, "hybrid.oversample"),
    # The checks run in order: weight before rrf_k before oversample.
    ({"oversample": 0, "rrf_k": 0.0, "weight": 9.0, "text": "x"}, ValueError, "hybrid.weight"),
    ({"oversample": 0, "rrf_k": 0.0, "text": "x"}, ValueError, "hybrid.rrf_k"),
    ({"oversample": 0, "rrf_k": 0.0, "zzz": 0}, ValueError, "hybrid: unknown key"),
    ([("text", "x")], TypeError, "hybrid"),
])
def test_search_hybrid_messages(filled, hybrid, exc, message):
    with pytest.raises(exc) as err:
        filled.search(vec(0), 3, hybrid=hybrid)
    assert str(err.value).startswith(message) or (exc is TypeError and message in str(err.value))


@pytest.mark.parametrize("hybrid,message", [
    ({"text": "x", "foo": 1}, 'hybrid: unknown key "foo"; valid keys: text, texts, weight, rrf_k, oversample'),
    ({"text": "x", "texts": ["a", "b"]}, "hybrid: pass either 'texts' (per-query) or 'text' (broadcast), not both"),
    ({}, "hybrid: missing 'text' (single) or 'texts' (per-query)"),
    ({"weight": 0.2}, "hybrid: missing 'text' (single) or 'texts' (per-query)"),
    ({"texts": ["a"]}, "hybrid.texts has 1 entries but query_embeddings has 2 rows"),
    ({"texts": ["a", "b", "c"], "weight": 7.0}, "hybrid.texts has 3 entries but query_embeddings has 2 rows"),
    ({"texts": ["a", "b"], "weight": 7.0}, "hybrid.weight must be in [0.0, 1.0], got 7"),
    ({"text": "a", "rrf_k": 0.0}, "hybrid.rrf_k must be >= 1.0, got 0"),
    ({"text": "a", "oversample": 0}, "hybrid.oversample must be >= 1"),
])
def test_query_hybrid_messages(filled, hybrid, message):
    with pytest.raises(ValueError) as err:
        filled.query(np.stack([vec(0), vec(1)]), 3, hybrid=hybrid)
    assert str(err.value) == message


def test_query_hybrid_types(filled):
    rows = np.stack([vec(0), vec(1)])
    with pytest.raises(TypeError, match="hybrid.texts"):
        filled.query(rows, 3, hybrid={"texts": "ab"})
    with pytest.raises(TypeError, match="hybrid.texts"):
        filled.query(rows, 3, hybrid={"texts": ["a", 2]})
    with pytest.raises(TypeError, match="hybrid"):
        filled.query(rows, 3, hybrid="text")


def test_infinite_rrf_k_is_accepted_by_search_only(filled):
    q = vec(2)
    hits = filled.search(q, 5, hybrid={"text": "red", "rrf_k": math.inf})
    # Every term is 0: the fused order is the slot order of the fused set.
    assert all(h["score"] == 0.0 for h in hits)
    slot = {id_: i for i, id_ in enumerate(filled.list_all())}
    assert [slot[h["id"]] for h in hits] == sorted(slot[h["id"]] for h in hits)
    with pytest.raises(ValueError, match=r"^rrf_k must be >= 1.0, got inf$"):
        filled.explain(q, "red", rrf_k=math.inf)


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"weight": 1.01}, ValueError, "weight must be between 0.0 and 1.0, got 1.01"),
    ({"weight": math.nan}, ValueError, "weight must be between 0.0 and 1.0, got nan"),
    ({"weight": math.inf}, ValueError, "weight must be between 0.0 and 1.0, got inf"),
    ({"rrf_k": 0.5}, ValueError, "rrf_k must be >= 1.0, got 0.5"),
    ({"rrf_k": math.nan}, ValueError, "rrf_k must be >= 1.0, got nan"),
    ({"oversample": 0}, ValueError, "oversample must be >= 1"),
    # Checked in order: weight, rrf_k, oversample, then the query.
    ({"weight": -1.0, "rrf_k": 0.0, "oversample": 0}, ValueError, "weight must be"),
    ({"rrf_k": 0.0, "oversample": 0, "query": [math.nan] * D}, ValueError, "rrf_k must be"),
    ({"oversample": 0, "query": [1.0] * (D + 1)}, ValueError, "oversample must be >= 1"),
    ({"query": [1.0] * (D + 1)}, RuntimeError, f"query dimension mismatch: expected {D}, got {D + 1}"),
    ({"query": [1.0] * (D + 1), "top_k": 0}, RuntimeError, "query dimension mismatch"),
    ({"query": [math.inf] * D}, ValueError, "query vector contains non-finite values (NaN or Inf)"),
    ({"query": (1.0,) * D}, TypeError, "vector must be a numpy ndarray"),
    ({"text": None}, TypeError, "text"),
    ({"weight": "0.5"}, TypeError, "weight"),
    ({"top_k": -1}, OverflowError, ""),
    ({"filter": {"part": {"$bad": 1}}}, ValueError, ""),
    ({"filter": [1]}, TypeError, "filter"),
])
def test_explain_messages(filled, kwargs, exc, message):
    args = {"query": vec(0), "text": "red"} | kwargs
    with pytest.raises(exc) as err:
        filled.explain(**args)
    assert str(err.value).startswith(message) or (exc is TypeError and message in str(err.value))


def test_search_hybrid_rrf_k_below_one_uses_the_hybrid_message(filled):
    with pytest.raises(ValueError, match=r"^hybrid.rrf_k must be >= 1.0, got 0.5$"):
        filled.search(vec(0), 3, hybrid={"text": "x", "rrf_k": 0.5})
    with pytest.raises(ValueError, match=r"^rrf_k must be >= 1.0, got 0.5$"):
        filled.explain(vec(0), "x", rrf_k=0.5)


class Growing:
    """A number whose conversion adds a key to the dict being read."""

    def __init__(self, target, value):
        self.target, self.value = target, value

    def __float__(self):
        self.target["grown"] = 1
        return self.value


class Renaming:
    """A count whose conversion swaps one key for another: same size, other keys."""

    def __init__(self, target):
        self.target = target

    def __index__(self):
        del self.target["weight"]
        self.target["rrf_k"] = 60.0
        return 2


def test_dict_changed_during_iteration(filled):
    grows = {"text": "x"}
    grows["weight"] = Growing(grows, 0.5)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        filled.search(vec(0), 3, hybrid=grows)
    renames = {"text": "x", "weight": 0.5, "oversample": None}
    renames["oversample"] = Renaming(renames)
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        filled.search(vec(0), 3, hybrid=renames)
    grows_query = {"texts": ["a", "b"]}
    grows_query["rrf_k"] = Growing(grows_query, 60.0)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        filled.query(np.stack([vec(0), vec(1)]), 3, hybrid=grows_query)


def test_closed_database(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(0), document="red")
    db.close()
    closed = "^database is closed"
    with pytest.raises(RuntimeError, match=closed):
        db.search(vec(0), 3, hybrid={"text": "red"})
    with pytest.raises(RuntimeError, match=closed):
        db.query(np.stack([vec(0)]), 3, hybrid={"text": "red"})
    with pytest.raises(RuntimeError, match=closed):
        db.explain(vec(0), "red")
    # The argument checks come first, as for every other method.
    with pytest.raises(ValueError, match="^oversample must be >= 1$"):
        db.explain(vec(0), "red", oversample=0)


def test_both_legs_see_the_same_state_while_writes_run(db_path):
    """Both legs run under one read lock: every document either leg returns
    is one the other leg saw too, and the set is a prefix of the writes."""
    db = Database.open(db_path, dimension=D)
    n, step = 1500, 50
    vectors = np.stack([vec(i) for i in range(n)])
    done = threading.Event()
    errors = []

    def writer():
        try:
            for s in range(0, n, step):
                db.insert_batch([f"w{i:05d}" for i in range(s, s + step)], vectors[s:s + step],
                                documents=[f"common word{i}" for i in range(s, s + step)])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            done.set()

    def reader(seed):
        try:
            while not done.is_set():
                got = db.explain(vec(seed), "common", top_k=n, oversample=1)
                ids = sorted(e["id"] for e in got)
                assert ids == [f"w{i:05d}" for i in range(len(ids))], "not a prefix of the writes"
                assert all(e["dense_rank"] and e["sparse_rank"] for e in got), "the legs saw different states"
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(s,)) for s in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(db.explain(vec(0), "common", top_k=n)) == n
    db.close()
