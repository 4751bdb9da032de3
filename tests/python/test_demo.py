"""The demo's pipeline (docstrings -> LSA vectors -> database -> three kinds
of search) on a few standard-library modules: hybrid search has to put the
answers a person expects first."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import demo  # noqa: E402

import lumora  # noqa: E402

# The modules the questions are about, plus neighbours that share their words
# (other compressors, other parsers, other ways to start processes).
MODULES = ["argparse", "bz2", "cmd", "collections", "csv", "email.message", "getopt", "gzip",
           "http.client", "json", "lzma", "multiprocessing.process", "optparse", "os", "pathlib",
           "random", "shutil", "smtplib", "subprocess", "tarfile", "textwrap", "zipfile", "zlib"]


@pytest.fixture(scope="module")
def demo_db(tmp_path_factory):
    corpus = demo.stdlib_corpus(MODULES)
    lsa = demo.Lsa([r["text"] for r in corpus], dim=128)
    path = str(tmp_path_factory.mktemp("demo") / "db")
    demo.build(path, corpus, lsa)
    db = lumora.Database.open(path)
    yield db, lsa, corpus
    db.close()


def test_corpus_records_name_their_module_and_kind(demo_db):
    _, _, corpus = demo_db
    by_id = {r["id"]: r for r in corpus}
    # csv.reader is written in C and lives in _csv: it still counts as csv's.
    assert by_id["csv.reader"]["module"] == "csv"
    assert by_id["gzip.compress"]["kind"] == "function"
    assert by_id["gzip.GzipFile"]["kind"] == "class"
    assert by_id["gzip.GzipFile.rewind"]["kind"] == "method"
    assert by_id["gzip.BadGzipFile"]["kind"] == "exception"
    assert by_id["json"]["kind"] == "module"
    assert len(by_id) == len(corpus)
    assert all(r["text"].startswith(r["id"] + ": ") for r in corpus)


def test_lsa_puts_related_texts_near_and_unrelated_ones_far():
    texts = ["compress the data with zlib", "decompress gzip data", "zlib gzip compression of data",
             "send mail through smtp", "an smtp server delivers mail", "mail and smtp headers"] * 3
    lsa = demo.Lsa(texts, dim=2)
    vectors = lsa.embed(["compress a gzip stream", "smtp mail", "no known words here"])
    assert np.allclose(np.linalg.norm(vectors[:2], axis=1), 1.0, atol=1e-5)
    assert not vectors[2].any()
    docs = lsa.embed(texts[:6])
    assert (docs[:3] @ vectors[0]).min() > (docs[3:] @ vectors[0]).max()
    assert (docs[3:] @ vectors[1]).min() > (docs[:3] @ vectors[1]).max()


@pytest.mark.parametrize("question,expected", demo.QUESTIONS, ids=[q for q, _ in demo.QUESTIONS])
def test_hybrid_puts_an_expected_answer_first(demo_db, question, expected):
    db, lsa, _ = demo_db
    result = demo.answers(db, lsa, question)
    assert demo.expected_hit(result["hybrid"][0], expected), result
    # Each leg finds something relevant by itself: the vectors carry meaning
    # (hashed words would not), and the text leg sees the documents.
    for leg in ("dense", "bm25"):
        assert any(demo.expected_hit(i, expected) for i in result[leg][:3]), (leg, result)
    assert [h["id"] for h in result["explain"]] == result["hybrid"]


def test_filtered_question_stays_inside_the_filter(demo_db):
    db, lsa, _ = demo_db
    where = {"kind": "function", "module": "shutil"}
    result = demo.answers(db, lsa, "recursively delete a directory tree", filter=where)
    assert result["hybrid"][0] == "shutil.rmtree"
    assert all(i.startswith("shutil.") for leg in ("dense", "bm25", "hybrid") for i in result[leg])


def test_build_replaces_an_earlier_database(tmp_path):
    corpus = demo.stdlib_corpus(["gzip", "zlib"])
    lsa = demo.Lsa([r["text"] for r in corpus], dim=8)
    path = str(tmp_path / "db")
    demo.build(path, corpus, lsa)
    demo.build(path, corpus[:5], lsa)
    with lumora.Database.open(path) as db:
        assert sorted(db.list_all()) == sorted(r["id"] for r in corpus[:5])
        assert db.stats()["has_index"]
