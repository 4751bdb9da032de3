"""The BM25 text index inside the database: kept in step with the stored
documents by every write path, rebuilt when its file is lost, damaged,
outdated or built with other analyzer settings, and carried through flush,
slot compaction, close, reopen and SIGKILL.

The central check compares the index, by ID, with one built from scratch
from the documents the database returns: a stale posting, a lost document
or a wrong length shows as a difference. The BM25 ranking on its own (IDs
with their scores) and the index by ID are reached through the binding's
private test hooks (lumora._testing.search_text and text_index); the public way to the text index
is hybrid search (test_hybrid.py).
"""
import os
import random
import struct
import tempfile

import numpy as np
import pytest

from lumora import Database
from lumora._testing import search_text, text_index
from test_metadata import kill_after, run_random_child
import metadata_crash_child

D = 8
WORDS = ("apple banana cherry river stone running shoes red green blue walking quick brown fox lazy dog "
         "the and of").split()


def vec(i):
    return np.random.default_rng(i).standard_normal(D).astype(np.float32)


def text(rng, n=None):
    return " ".join(rng.choice(WORDS) for _ in range(n or rng.randint(1, 8)))


def stored_documents(db):
    return {r["id"]: r["document"] for r in db.get_many(db.list_all()) if r.get("document")}


def index_of(db):
    view = text_index(db)
    assert view["orphan_slots"] == [], "the index holds slots without an alive ID"
    return view


def reference_index(documents, **analyzer):
    """The index a fresh database builds from exactly these documents."""
    with tempfile.TemporaryDirectory() as scratch:
        ref = Database.open(os.path.join(scratch, "ref"), dimension=D, **analyzer)
        ids = sorted(documents)
        if ids:
            ref.insert_batch(ids, np.stack([vec(0)] * len(ids)), documents=[documents[i] for i in ids])
        view = text_index(ref)
        ref.close()
    return view


def assert_index_matches_documents(db, **analyzer):
    got = index_of(db)
    want = reference_index(stored_documents(db), **analyzer)
    assert got["lengths"] == want["lengths"]
    assert got["postings"] == want["postings"]
    assert got["total_length"] == want["total_length"]
    stats = db.stats()
    assert stats["bm25_documents"] == len(want["lengths"])
    assert stats["bm25_terms"] == len(want["postings"])
    assert stats["bm25_total_length"] == want["total_length"]


def ids_for(db, query, k=10, **kw):
    return [i for i, _ in search_text(db, query, k, **kw)]


@pytest.fixture
def db(db_path):
    d = Database.open(db_path, dimension=D)
    yield d
    d.close()


# ---------------------------------------------------------------------------
# Search through the engine


def test_search_text_ranks_alive_documents(db):
    db.insert_batch(["a", "b", "c", "d"], np.stack([vec(i) for i in range(4)]),
                    documents=["red apple", "red red apple", "green river", "The and of"])
    hits = search_text(db, "red apples", 10)
    assert [i for i, _ in hits] == ["b", "a"]
    assert hits[0][1] > hits[1][1] > 0
    # A query of stopwords only, or of unknown terms, finds nothing.
    assert search_text(db, "the of", 10) == []
    assert search_text(db, "zebra", 10) == []
    assert ids_for(db, "red", 1) == ["b"]
    # A repeated query word counts once.
    assert search_text(db, "red red red", 10) == search_text(db, "red", 10)
    db.delete("b")
    assert ids_for(db, "red") == ["a"]


def test_search_text_ties_go_to_the_older_slot(db):
    db.insert("late", vec(1), document="stone")
    db.insert("early", vec(2), document="stone")
    db.delete("late")
    db.insert("late", vec(1), document="stone")  # a new, larger slot
    assert ids_for(db, "stone") == ["early", "late"]


def test_search_text_with_filter_counts_only_matching_vectors(db):
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]),
                    metadatas=[{"k": 1}, {"k": 2}, None], documents=["red fox", "red dog", "red"])
    assert ids_for(db, "red", filter={"k": 2}) == ["b"]
    assert set(ids_for(db, "red", filter={"k": {"$in": [1, 2]}})) == {"a", "b"}
    assert ids_for(db, "red", filter={"k": 3}) == []


def test_single_document_idf(db):
    # One document holding the term: N = 1, df = 1, idf = ln(1 + 0.5 / 1.5);
    # the document's length equals the average, so the tf part is 1.
    db.insert("a", vec(0), document="stone")
    [(id_, score)] = search_text(db, "stone", 5)
    assert id_ == "a"
    assert score == pytest.approx(np.log(0.5 / 1.5 + 1), rel=1e-6)


# ---------------------------------------------------------------------------
# Every write path keeps the index equal to the stored documents


def upsert_new(db):
    db.upsert("x", vec(9), document="blue stone")


def upsert_without_document(db):
    db.upsert("x", vec(9), {"k": 1})


def update_new(db):
    db.update("x", vec(9), document="quick brown fox")


def update_metadata_document(db):
    db.update_metadata("x", document="lazy dog walking")


def update_metadata_properties_only(db):
    db.update_metadata("x", {"k": 2})


def update_metadata_empty_document(db):
    db.update_metadata("x", document="")


def delete(db):
    db.delete("x")


def delete_batch_by_filter(db):
    db.delete_batch([], where_filter={"tag": "x"})


def batch_upsert(db):
    db.insert_batch(["x", "y", "z"], np.stack([vec(i) for i in range(3)]),
                    documents=["green river", None, "red river"], mode="upsert")


WRITES = [
    (upsert_new, {"x": "blue stone"}),
    (upsert_without_document, {}),
    (update_new, {"x": "quick brown fox"}),
    (update_metadata_document, {"x": "lazy dog walking"}),
    (update_metadata_properties_only, {"x": "red apple running"}),
    (update_metadata_empty_document, {}),
    (delete, {}),
    (delete_batch_by_filter, {}),
    (batch_upsert, {"x": "green river", "z": "red river"}),
]


@pytest.mark.parametrize("write, x_doc", WRITES, ids=[w.__name__ for w, _ in WRITES])
@pytest.mark.parametrize("flush_between", [False, True])
def test_replaced_and_removed_documents_leave_no_stale_postings(db, write, x_doc, flush_between):
    db.insert("x", vec(0), {"tag": "x"}, "red apple running")
    db.insert("y", vec(1), None, "green apple")
    if flush_between:
        db.flush()
    write(db)
    expected = {"y": "green apple", **x_doc} if write is not batch_upsert else x_doc
    assert stored_documents(db) == expected
    assert_index_matches_documents(db)
    # "red" was only ever in x's first document (and the batch's z).
    assert set(ids_for(db, "red")) == {i for i, d in expected.items() if "red" in d}


def test_batch_writing_one_id_twice_keeps_its_last_document(db):
    db.insert_batch(["a", "b", "a"], np.stack([vec(i) for i in range(3)]),
                    documents=["red fox", "blue dog", None], mode="upsert")
    assert stored_documents(db) == {"b": "blue dog"}
    assert_index_matches_documents(db)
    assert ids_for(db, "fox") == []


# ---------------------------------------------------------------------------
# Flush, compaction, close, reopen


def end_phase(handle, db_path, how):
    """Ends a phase of writes; handle is a one-element list so that a drop
    leaves no reference behind."""
    if how == "flush":
        handle[0].flush()
    elif how == "checkpoint":
        handle[0].checkpoint()
    elif how in ("close", "drop"):
        if how == "close":
            handle[0].close()
        handle[0] = None  # dropped without close: the reopen replays the logs
        handle[0] = Database.open(db_path)


@pytest.mark.parametrize("how", ["none", "flush", "checkpoint", "close", "drop"])
def test_random_workload_keeps_the_index_equal_to_the_documents(db_path, how):
    rng = random.Random(7)
    db = Database.open(db_path, dimension=D, wal_flush_threshold=25)
    alive = []
    n = 0
    for phase in range(4):
        for _ in range(60):
            r = rng.random()
            if r < 0.3 or not alive:
                id_ = f"v{n}"
                n += 1
                db.insert(id_, vec(n), {"p": phase}, text(rng) if rng.random() < 0.8 else None)
                alive.append(id_)
            elif r < 0.4:
                ids = [f"v{n + i}" for i in range(rng.randint(1, 10))]
                n += len(ids)
                db.insert_batch(ids, np.stack([vec(n)] * len(ids)),
                                documents=[text(rng) if rng.random() < 0.7 else None for _ in ids])
                alive.extend(ids)
            elif r < 0.6:
                db.update_metadata(rng.choice(alive), None, text(rng))
            elif r < 0.7:
                db.upsert(rng.choice(alive), vec(n), None, rng.choice([None, "", text(rng)]))
            elif r < 0.85:
                db.delete(alive.pop(rng.randrange(len(alive))))
            else:
                picks = set(rng.sample(alive, min(len(alive), 3)))
                db.delete_batch(sorted(picks))
                alive = [a for a in alive if a not in picks]
        handle = [db]
        del db
        end_phase(handle, db_path, how)
        db = handle.pop()
        assert_index_matches_documents(db)
    db.close()
    # A clean reopen reads bm25.idx back as close wrote it.
    db = Database.open(db_path)
    assert_index_matches_documents(db)
    db.close()


def test_slot_compaction_renumbers_postings(db_path):
    db = Database.open(db_path, dimension=D)
    ids = [f"v{i}" for i in range(20)]
    db.insert_batch(ids, np.stack([vec(i) for i in range(20)]), documents=[f"stone{i % 3} river" for i in range(20)])
    db.delete_batch(ids[:15:2])
    db.flush()  # compacts: the survivors move to lower slots
    assert db.stats()["live_slot_count"] == len(ids) - 8
    assert_index_matches_documents(db)
    assert set(ids_for(db, "stone1", 20)) == {f"v{i}" for i in range(20) if i % 3 == 1 and not (i < 15 and i % 2 == 0)}
    db.close()
    db = Database.open(db_path)
    assert_index_matches_documents(db)
    db.close()


def test_stats_report_the_text_index(db):
    assert {k: db.stats()[k] for k in ("bm25_documents", "bm25_terms", "bm25_total_length")} == {
        "bm25_documents": 0, "bm25_terms": 0, "bm25_total_length": 0}
    db.insert("a", vec(0), document="The Running Shoes")  # "the" is a stopword: run, shoe
    db.insert("b", vec(1), document="the and of")  # stopwords only: not indexed
    db.insert("c", vec(2), document="shoes shoes")
    s = db.stats()
    assert (s["bm25_documents"], s["bm25_terms"], s["bm25_total_length"]) == (2, 2, 4)


# ---------------------------------------------------------------------------
# bm25.idx at open: lost, damaged, outdated, another analyzer


def encode_bm25(config, postings, lengths, total):
    """bm25.idx bytes, written from the file's documented layout."""
    def u64(n):
        return struct.pack("<Q", n)

    def s(t):
        b = t.encode()
        return u64(len(b)) + b

    if config is None:
        p = b"\x00"
    else:
        language, stopwords, split = config
        p = b"\x01" + s(language)
        p += b"\x00" if stopwords is None else b"\x01" + u64(len(stopwords)) + b"".join(s(w) for w in stopwords)
        p += bytes([split])
    p += u64(len(postings))
    for key, plist in postings.items():
        p += u64(key) + u64(len(plist)) + b"".join(struct.pack("<II", sl, tf) for sl, tf in plist)
    p += u64(len(lengths)) + b"".join(struct.pack("<II", sl, n) for sl, n in lengths.items())
    p += u64(total)
    return b"M2BX" + u64(len(p)) + p


def populated(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert_batch(["a", "b", "c"], np.stack([vec(i) for i in range(3)]),
                    documents=["red apple pie", "green apple", "quick brown fox"])
    db.close()
    return os.path.join(db_path, "bm25.idx")


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 5)


def short_file(path):
    with open(path, "wb") as f:
        f.write(b"M2BX\x00")


def wrong_magic(path):
    with open(path, "r+b") as f:
        f.write(b"XB2M")


def length_mismatch(path):
    with open(path, "r+b") as f:
        f.seek(4)
        f.write(struct.pack("<Q", os.path.getsize(path)))


def broken_invariant(path):
    # Decodes, but a posted slot's length is not the sum of its frequencies.
    with open(path, "wb") as f:
        f.write(encode_bm25(("english", None, True), {7: [(0, 2)]}, {0: 3}, 3))


def no_analyzer_recorded(path):
    # Written before the analyzer was recorded: taken as built without
    # stemming or stopwords, so it is outdated for english.
    with open(path, "wb") as f:
        f.write(encode_bm25(None, {7: [(0, 1)]}, {0: 1}, 1))


def orphan_slot(path):
    # Consistent in itself, but indexes a slot that holds no document: a
    # file from another state of the directory.
    with open(path, "wb") as f:
        f.write(encode_bm25(("english", None, True), {7: [(40, 1)]}, {40: 1}, 1))


def directory_in_place(path):
    os.remove(path)
    os.mkdir(path)


DAMAGE = [os.remove, truncate, short_file, wrong_magic, length_mismatch, broken_invariant,
          no_analyzer_recorded, orphan_slot]


@pytest.mark.parametrize("damage", DAMAGE, ids=[d.__name__ for d in DAMAGE])
def test_unusable_bm25_idx_is_rebuilt_from_the_documents(db_path, damage, capfd):
    path = populated(db_path)
    damage(path)
    db = Database.open(db_path)
    assert_index_matches_documents(db)
    assert ids_for(db, "apple") == ["b", "a"]
    db.close()
    err = capfd.readouterr().err
    if damage is not os.remove:
        assert "bm25.idx" in err and "rebuilt" in err, err
    # close wrote a good file again: the next open reads it without a word.
    db = Database.open(db_path)
    assert_index_matches_documents(db)
    db.close()
    assert capfd.readouterr().err == ""


def test_directory_at_bm25_idx_is_discarded_and_reported_at_flush(db_path):
    path = populated(db_path)
    directory_in_place(path)
    db = Database.open(db_path)
    assert ids_for(db, "fox") == ["c"]
    with pytest.raises(RuntimeError, match=r"^close: flush_for_close failed: flush_for_close: bm25\.flush failed: .*bm25\.idx"):
        db.close()
    os.rmdir(path)
    db.close()  # the retry writes it
    assert os.path.isfile(path)


def test_failed_bm25_write_fails_close_and_retry_succeeds(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(0), document="river stone")
    tmp = os.path.join(db_path, "bm25.idx.tmp")
    os.mkdir(tmp)  # the temporary cannot be created
    with pytest.raises(RuntimeError, match=r"^close: flush_for_close failed: flush_for_close: bm25\.flush failed: "):
        db.close()
    assert ids_for(db, "stones") == ["a"]  # still open and whole
    os.rmdir(tmp)
    db.close()
    db = Database.open(db_path)
    assert ids_for(db, "stone") == ["a"]
    db.close()


# ---------------------------------------------------------------------------
# Analyzer settings


@pytest.mark.parametrize("options, query, found", [
    ({"text_language": "none"}, "running", ["a"]),  # no stemming: "run" no longer meets "running"
    ({"text_language": "none"}, "run", []),
    ({"text_language": "english"}, "run", ["a"]),  # the settings in force: kept as they are
    ({"stopwords": []}, "the", ["a"]),  # nothing dropped
    ({"stopwords": ["Quick Fox"]}, "fox", []),  # override entries are split and lowercased
    ({"split_on_punctuation": False}, "error_code", ["b"]),
    ({"split_on_punctuation": False}, "error", []),
])
def test_changed_analyzer_rebuilds_the_index(db_path, options, query, found, capfd):
    db = Database.open(db_path, dimension=D)
    db.insert("a", vec(0), document="The quick fox was running")
    db.insert("b", vec(1), document="error_code seen")
    db.close()
    capfd.readouterr()
    db = Database.open(db_path, **options)
    changed = options != {"text_language": "english"}
    assert ("rebuilt" in capfd.readouterr().err) == changed
    assert ids_for(db, query) == found
    full = {"text_language": "english", "stopwords": None, "split_on_punctuation": True, **options}
    assert_index_matches_documents(db, **full)
    db.close()
    # Reopening without text options keeps the settings now stored.
    db = Database.open(db_path)
    assert ids_for(db, query) == found
    db.close()
    assert "rebuilt" not in capfd.readouterr().err


def test_documents_of_any_unicode(db):
    docs = {
        "comb": "cafe\u0301 Ünïcödé",
        "cjk": "東京 タワー",
        "emoji": "🍎 apple 🍎",
        "nul": "red\x00green",
        "seps": " \t\u3000--- ",
    }
    ids = sorted(docs)
    db.insert_batch(ids, np.stack([vec(i) for i in range(len(ids))]), documents=[docs[i] for i in ids])
    assert_index_matches_documents(db)
    assert ids_for(db, "APPLE") == ["emoji"]
    assert ids_for(db, "東京") == ["cjk"]
    assert ids_for(db, "green") == ["nul"]
    assert db.stats()["bm25_documents"] == 4  # separators only: no term


# ---------------------------------------------------------------------------
# SIGKILL during ingest


@pytest.mark.parametrize("scenario", sorted(metadata_crash_child.SCENARIOS))
def test_index_matches_documents_after_sigkill(db_path, scenario):
    kill_after([db_path, "scripted", scenario])
    for _ in range(2):  # the open that replays, then a clean one
        db = Database.open(db_path)
        assert_index_matches_documents(db)
        db.close()


@pytest.mark.parametrize("threshold", [None, 6])
def test_random_ingest_killed_leaves_an_index_matching_the_documents(db_path, threshold):
    db = Database.open(db_path, dimension=metadata_crash_child.D, metric="l2")
    db.insert("seed", vec(0), {"v": -1}, "seed doc")
    db.close()
    acknowledged = 0
    for cycle in range(4):
        lines = run_random_child(db_path, 5000 + 100 * (threshold or 0) + cycle, f"t{cycle}", threshold)
        acknowledged += lines.count("A\n")
        db = Database.open(db_path)
        assert_index_matches_documents(db)
        db.close()
    assert acknowledged > 0, "no call was acknowledged; the test proved nothing"
