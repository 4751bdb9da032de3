import json
import os
import re
import warnings

import pytest

import lumora
from lumora import Database
from lumora._testing import fail_internally
from conftest import read_manifest, write_manifest

CLOSED = ("database is closed: every file handle and memory map has been released; "
          "re-open it with Database.open()")
POISONED = "database lock poisoned: a previous operation panicked; re-open the database"
INT4_WARNING = (
    "rerank_precision='int4' is deprecated and strictly dominated by rerank=False at every "
    "benchmarked (dim, bits) cell. Use rerank_precision='residual_int4' for compression-first "
    "rerank (~31% disk savings vs int8 at near-int8 recall on b=4 cells), or rerank=False for "
    "the smallest disk footprint.")


def test_module_shape():
    assert lumora.__doc__ in ("", None)
    assert lumora.Lumora is lumora.Database
    assert Database.__doc__ == (
        "Thread-safe handle to a Lumora database.\n\nAll operations are safe to call from "
        "multiple Python threads simultaneously.\nReads are concurrent; writes "
        "(insert/delete/index) are serialised by an internal\n`RwLock`.\n\nOpen or create a "
        "database with :meth:`Database.open`.")
    with pytest.raises(TypeError, match="^No constructor defined$"):
        Database()
    assert issubclass(lumora.InternalError, BaseException)
    assert not issubclass(lumora.InternalError, Exception)


@pytest.mark.parametrize("method,signature", [
    ("open", 'open(path, dimension=None, bits=4, seed=42, metric="ip", rerank=False, '
             'fast_mode=True, rerank_precision=None, collection=None, wal_flush_threshold=None, '
             'normalize=False, quantizer_type=None, text_language=None, stopwords=None, '
             'split_on_punctuation=None)'),
    ("close", "close($self)"),
    ("__enter__", "__enter__($self)"),
    ("__exit__", "__exit__($self, exc_type=None, exc_value=None, traceback=None)"),
])
def test_docstrings_start_with_the_signature_line(method, signature):
    assert getattr(Database, method).__doc__.splitlines()[0] == signature


def test_create_writes_manifest_with_keys_in_order(db_path):
    Database.open(db_path, dimension=8, bits=3, seed=7, metric="COSINE").close()
    with open(os.path.join(db_path, "manifest.json"), encoding="utf-8") as f:
        text = f.read()
    m = json.loads(text)
    assert list(m) == ["version", "d", "b", "seed", "vector_count", "storage_uri", "quantizer",
                       "metric", "index_state", "fast_mode", "rerank_enabled", "rerank_precision",
                       "normalize", "quantizer_type", "analyzer"]
    assert m["version"] == 2 and m["d"] == 8 and m["b"] == 3 and m["seed"] == 7
    assert m["vector_count"] == 0 and m["storage_uri"] == db_path and m["quantizer"] is None
    assert m["metric"] == "cosine" and m["index_state"] is None and m["fast_mode"] is True
    assert m["rerank_enabled"] is False and m["rerank_precision"] == "disabled"
    assert m["normalize"] is False and m["quantizer_type"] == "dense"
    assert m["analyzer"] == {"language": "english", "stopwords": None, "split_on_punctuation": True}
    assert '\n  "d": 8' in text  # two-space indentation


@pytest.mark.parametrize("d,kind", [(1023, "dense"), (1024, "srht")])
def test_quantizer_type_chosen_by_dimension(db_path, d, kind):
    Database.open(db_path, dimension=d, bits=1).close()
    assert read_manifest(db_path)["quantizer_type"] == kind


def test_new_database_without_dimension_is_refused_and_writes_nothing(db_path):
    with pytest.raises(ValueError, match="^dimension is required when opening a new database$"):
        Database.open(db_path)
    assert os.path.isdir(db_path) and os.listdir(db_path) == []


def test_reopen_takes_parameters_from_the_manifest(db_path):
    Database.open(db_path, dimension=8, bits=4, seed=3, metric="l2").close()
    # bits and metric passed without a dimension are replaced by the stored ones.
    Database.open(db_path, bits=8, metric="ip").close()
    m = read_manifest(db_path)
    assert (m["d"], m["b"], m["seed"], m["metric"]) == (8, 4, 3, "l2")
    # A different seed, fast mode or rerank flag is ignored on reopen.
    Database.open(db_path, dimension=8, bits=4, seed=99, metric="l2", fast_mode=False,
                  rerank=True).close()
    m = read_manifest(db_path)
    assert (m["seed"], m["fast_mode"], m["rerank_enabled"]) == (3, True, False)


@pytest.mark.parametrize("kwargs,message", [
    (dict(dimension=9), "dimension mismatch: manifest has d=8, requested d=9"),
    (dict(dimension=8, bits=8), "bits mismatch: manifest has b=4, requested b=8"),
    (dict(dimension=8, metric="L2"), "metric mismatch: manifest has Ip, requested L2"),
])
def test_reopen_checks_parameters(db_path, kwargs, message):
    Database.open(db_path, dimension=8).close()
    before = read_manifest(db_path)
    with pytest.raises(RuntimeError) as err:
        Database.open(db_path, **kwargs)
    assert str(err.value) == message
    assert read_manifest(db_path) == before


BAD_ARGUMENTS = [
    (dict(metric="dot"), "Invalid metric: dot"),
    (dict(metric="Dot"), "Invalid metric: Dot"),
    (dict(rerank_precision="Int3"),
     "Invalid rerank_precision: 'int3'. Use 'int8' (default), 'residual_int4' (compression-first), "
     "'int4' (deprecated), 'f16', 'f32', or None."),
    (dict(bits=0), "bits must be >= 1"),
    (dict(bits=1, fast_mode=False),
     "bits must be >= 2 when fast_mode=False (1 bit is reserved for QJL residual); got bits=1"),
    (dict(bits=9),
     "bits must be <= 8; got 9 (values above 8 cause exponential codebook-generation slowdown)"),
    (dict(quantizer_type="Hadamard"),
     "Invalid quantizer_type: 'Hadamard'. Valid values: 'dense', 'exact', 'srht'."),
    (dict(dimension=0), "dimension must be > 0"),
    (dict(wal_flush_threshold=0), "wal_flush_threshold must be >= 1"),
    (dict(text_language="English"),
     'unknown text language "English"; supported: english, french, german, spanish, portuguese, '
     'italian, dutch, swedish, norwegian, danish, russian, or "none" to disable stemming'),
    (dict(split_on_punctuation=False, text_language="klingon"),
     'unknown text language "klingon"; supported: english, french, german, spanish, portuguese, '
     'italian, dutch, swedish, norwegian, danish, russian, or "none" to disable stemming'),
]


@pytest.mark.parametrize("kwargs,message", BAD_ARGUMENTS)
def test_invalid_arguments_raise_value_error_and_write_nothing(db_path, kwargs, message):
    args = dict(dimension=8)
    args.update(kwargs)
    with pytest.raises(ValueError) as err:
        Database.open(db_path, **args)
    assert str(err.value) == message
    assert os.listdir(db_path) == []


@pytest.mark.parametrize("name,shown", [
    ("a/b", '"a/b"'), ("..", '".."'), (".", '"."'), ("x\\y", '"x\\\\y"'), ("/abs", '"/abs"'),
    ('q/"t', '"q/\\"t"'),
])
def test_collection_must_be_one_path_component(tmp_path, name, shown):
    with pytest.raises(ValueError) as err:
        Database.open(str(tmp_path / "db"), dimension=4, collection=name)
    assert str(err.value) == (f"invalid collection name {shown}: must be a single path component "
                              "with no separators")
    assert not (tmp_path / "db").exists()


def test_collections_are_subdirectories(tmp_path):
    Database.open(str(tmp_path / "db"), dimension=4, collection="").close()
    assert (tmp_path / "db" / "manifest.json").exists()
    Database.open(str(tmp_path / "db"), dimension=6, collection="c1").close()
    assert read_manifest(str(tmp_path / "db" / "c1"))["d"] == 6
    assert read_manifest(str(tmp_path / "db"))["d"] == 4


@pytest.mark.parametrize("kwargs,kind", [
    (dict(metric="IP"), dict(metric="ip")),
    (dict(metric="Cosine"), dict(metric="cosine")),
    (dict(rerank_precision="INT8"), dict(rerank_precision="int8", rerank_enabled=False)),
    (dict(rerank=True), dict(rerank_precision="int8", rerank_enabled=True)),
    (dict(rerank=True, rerank_precision="dequant"), dict(rerank_precision="disabled")),
    (dict(rerank_precision="ri4"), dict(rerank_precision="residualint4")),
    (dict(rerank_precision="Half"), dict(rerank_precision="f16")),
    (dict(rerank_precision="full"), dict(rerank_precision="f32")),
    (dict(quantizer_type="SRHT"), dict(quantizer_type="srht")),
    (dict(quantizer_type="Exact"), dict(quantizer_type="exact")),
    (dict(text_language="none"), dict(analyzer={"language": "none", "stopwords": None,
                                                "split_on_punctuation": True})),
    (dict(text_language=""), dict(analyzer={"language": "", "stopwords": None,
                                            "split_on_punctuation": True})),
    (dict(stopwords=("a", "b"), split_on_punctuation=False),
     dict(analyzer={"language": "english", "stopwords": ["a", "b"],
                    "split_on_punctuation": False})),
    (dict(normalize=True), dict(normalize=True)),
])
def test_accepted_spellings_reach_the_manifest(db_path, kwargs, kind):
    Database.open(db_path, dimension=8, **kwargs).close()
    m = read_manifest(db_path)
    for key, value in kind.items():
        assert m[key] == value, key


def test_explicit_precision_creates_raw_vector_file(db_path):
    Database.open(db_path, dimension=8, rerank_precision="f16").close()
    assert os.path.getsize(os.path.join(db_path, "live_vectors.bin")) == 0


def test_int4_precision_warns_once_per_open(db_path):
    with pytest.warns(DeprecationWarning) as record:
        Database.open(db_path, dimension=8, rerank_precision="i4").close()
    assert [str(w.message) for w in record] == [INT4_WARNING]
    assert read_manifest(db_path)["rerank_precision"] == "int4"


def test_int4_warning_as_error_fails_open(tmp_path):
    path = str(tmp_path / "db")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            Database.open(path, dimension=8, rerank_precision="int4")
    assert os.listdir(path) == []


@pytest.mark.parametrize("kwargs,exc,fragment", [
    (dict(path=5), TypeError, "argument 'path': "),
    (dict(dimension="8"), TypeError, "argument 'dimension': "),
    (dict(dimension=8.0), TypeError, "argument 'dimension': "),
    (dict(bits=None), TypeError, "argument 'bits': "),
    (dict(rerank=1), TypeError, "argument 'rerank': "),
    (dict(fast_mode=None), TypeError, "argument 'fast_mode': "),
    (dict(metric=None), TypeError, "argument 'metric': "),
    (dict(collection=3), TypeError, "argument 'collection': "),
    (dict(stopwords="the"), TypeError, "argument 'stopwords': "),
    (dict(stopwords=["a", 1]), TypeError, "argument 'stopwords': "),
    (dict(split_on_punctuation=0), TypeError, "argument 'split_on_punctuation': "),
    (dict(bits=-1), OverflowError, ""),
    (dict(seed=2 ** 64), OverflowError, ""),
    (dict(wal_flush_threshold=-5), OverflowError, ""),
])
def test_argument_types_are_checked_before_anything_else(tmp_path, kwargs, exc, fragment):
    args = dict(path=str(tmp_path / "db"), dimension=8)
    args.update(kwargs)
    with pytest.raises(exc) as err:
        Database.open(**args)
    assert str(err.value).startswith(fragment)
    assert not (tmp_path / "db").exists()


def test_signature_binding_errors_are_type_errors(db_path):
    with pytest.raises(TypeError):
        Database.open()
    with pytest.raises(TypeError):
        Database.open(db_path, dimension=8, colour="red")
    # Positional arguments follow the signature order.
    Database.open(db_path, 8, 2, 5, "l2").close()
    m = read_manifest(db_path)
    assert (m["d"], m["b"], m["seed"], m["metric"]) == (8, 2, 5, "l2")


def test_uncreatable_directory_raises_os_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError) as err:
        Database.open(str(blocker / "sub"), dimension=4)
    assert type(err.value) is OSError
    assert str(err.value) == "Not a directory (os error 20)"


def test_damaged_manifest_is_a_runtime_error(db_path):
    Database.open(db_path, dimension=8).close()
    m = read_manifest(db_path)
    del m["seed"]
    write_manifest(db_path, m)
    # The JSON reader's message, after the file it is about.
    with pytest.raises(RuntimeError) as err:
        Database.open(db_path)
    assert re.fullmatch(r"missing field `seed` at line \d+ column \d+",
                        str(err.value).removeprefix(os.path.join(db_path, "manifest.json") + ": "))
    m["seed"] = 1
    m["metric"] = "manhattan"
    write_manifest(db_path, m)
    for kwargs in ({}, {"dimension": 8}):
        with pytest.raises(RuntimeError, match="unknown variant `manhattan`"):
            Database.open(db_path, **kwargs)
    with open(os.path.join(db_path, "manifest.json"), "w") as f:
        f.write('{"version": 2, "d": 8,')
    with pytest.raises(RuntimeError, match="line 1"):
        Database.open(db_path)


def test_manifest_defaults_and_analyzer_write_back(db_path):
    Database.open(db_path, dimension=8).close()
    m = read_manifest(db_path)
    for key in ("metric", "fast_mode", "rerank_enabled", "rerank_precision", "normalize",
                "quantizer_type", "analyzer", "index_state", "quantizer"):
        del m[key]
    m["unknown_extra"] = [1, 2, 3]
    write_manifest(db_path, m)
    Database.open(db_path).close()
    m = read_manifest(db_path)
    assert m["metric"] == "ip" and m["fast_mode"] is False and m["rerank_enabled"] is True
    assert m["quantizer_type"] == "" and "unknown_extra" not in m
    assert m["analyzer"] == {"language": "english", "stopwords": None, "split_on_punctuation": True}
    # New text options replace the stored analyzer; leaving them out keeps it.
    Database.open(db_path, text_language="german").close()
    assert read_manifest(db_path)["analyzer"]["language"] == "german"
    Database.open(db_path).close()
    assert read_manifest(db_path)["analyzer"]["language"] == "german"


def test_normalize_on_reopen_does_not_change_the_manifest(db_path):
    Database.open(db_path, dimension=8).close()
    Database.open(db_path, normalize=True).close()
    assert read_manifest(db_path)["normalize"] is False


def test_storage_uris(tmp_path):
    target = tmp_path / "via uri"
    Database.open("file://" + str(target).replace(" ", "%20"), dimension=4).close()
    assert read_manifest(str(target))["storage_uri"].startswith("file://")
    Database.open("file://localhost" + str(target).replace(" ", "%20")).close()
    cases = [
        ("file://otherhost/db", "^Invalid file URI path$"),
        ("gs://bucket/db", r"^gs:// and az:// cloud storage are not yet supported\. Use s3:// "
                           r"\(requires the `cloud` feature\) or a local path\.$"),
        ("az://bucket/db", "^gs:// and az://"),
        ("s3://bucket/db", "`cloud` feature"),
    ]
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        for uri, pattern in cases:
            with pytest.raises(RuntimeError, match=pattern):
                Database.open(uri, dimension=4)
        # Nothing was created for the refused URIs.
        assert sorted(os.listdir(tmp_path)) == ["via uri"]
    finally:
        os.chdir(cwd)


def test_close_and_context_manager(db_path):
    db = Database.open(db_path, dimension=4)
    assert db.close() is None
    assert db.close() is None
    with pytest.raises(RuntimeError) as err:
        fail_internally(db)
    assert str(err.value) == CLOSED

    with Database.open(db_path) as db2:
        assert isinstance(db2, Database)
    with pytest.raises(RuntimeError, match="^database is closed"):
        fail_internally(db2)

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with Database.open(db_path) as db3:
            raise Boom()
    with pytest.raises(RuntimeError, match="^database is closed"):
        fail_internally(db3)
    assert db3.__exit__(None, None, None) is False


def test_internal_failure_under_write_lock_poisons_the_handle(db_path):
    db = Database.open(db_path, dimension=4)
    with pytest.raises(lumora.InternalError):
        fail_internally(db)
    for call in (db.close, lambda: fail_internally(db), lambda: db.__exit__(None, None, None)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == POISONED
    # Another handle on the same directory is unaffected.
    Database.open(db_path).close()


@pytest.mark.parametrize("dimension", [16385, 2**20, 2**32, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1])
def test_dimension_above_the_limit_is_refused_before_anything_is_built(db_path, dimension):
    with pytest.raises(ValueError) as err:
        Database.open(db_path, dimension=dimension)
    assert str(err.value) == f"dimension must be <= 16384; got {dimension}"
    assert os.listdir(db_path) == []


def test_dimension_limit_applies_to_a_manifest_too(db_path):
    Database.open(db_path, dimension=4).close()
    manifest = read_manifest(db_path)
    manifest["d"] = 2**63 + 1
    write_manifest(db_path, manifest)
    with pytest.raises(ValueError, match=r"^dimension must be <= 16384; got 9223372036854775809$"):
        Database.open(db_path)


def test_largest_dimension_opens(db_path):
    with Database.open(db_path, dimension=16384, bits=1) as db:
        db.insert("a", [1.0] * 16384)
        assert db.search([1.0] * 16384, 1)[0]["id"] == "a"


@pytest.mark.parametrize("kept", [
    ("quantizer.bin", "live_codes.bin", "live_ids.bin"),
    ("quantizer.bin",),
    ("live_codes.bin",),
    ("live_ids.bin",),
])
def test_a_database_is_not_created_over_the_files_of_one_that_lost_its_manifest(db_path, kept):
    with Database.open(db_path, dimension=4) as db:
        db.insert("a", [1.0, 2.0, 3.0, 4.0])
    os.remove(os.path.join(db_path, "manifest.json"))
    for name in {"quantizer.bin", "live_codes.bin", "live_ids.bin"} - set(kept):
        os.remove(os.path.join(db_path, name))
    before = {}
    for name in os.listdir(db_path):
        with open(os.path.join(db_path, name), "rb") as f:
            before[name] = f.read()

    with pytest.raises(ValueError, match="^dimension is required"):
        Database.open(db_path)
    with pytest.raises(RuntimeError) as err:
        Database.open(db_path, dimension=4)
    message = str(err.value)
    assert db_path in message and "manifest.json" in message
    for name in ("quantizer.bin", "live_codes.bin", "live_ids.bin"):
        assert (name in message) == (name in kept), message

    after = {}
    for name in os.listdir(db_path):
        with open(os.path.join(db_path, name), "rb") as f:
            after[name] = f.read()
    assert after == before


def test_repr_shows_what_the_handle_is_open_on_and_its_state(db_path):
    db = Database.open(db_path, dimension=4, bits=3, metric="L2")
    db.insert("a", [1.0, 0, 0, 0])
    db.insert("b", [0, 1.0, 0, 0])
    shown = f"<lumora.Database path={db_path!r} dimension=4 bits=3 metric='l2'"
    assert repr(db) == shown + " vectors=2 open>"
    db.delete("a")
    assert repr(db) == shown + " vectors=1 open>"
    db.close()
    assert repr(db) == shown + " closed>"
    again = Database.open(db_path)
    with pytest.raises(lumora.InternalError):
        fail_internally(again)
    assert repr(again) == shown + " poisoned>"


def test_graph_install_cut_before_its_manifest_rename_is_finished_by_open(db_path):
    """A kill after a graph install committed its switch and renamed the graph
    files, but before manifest.json was renamed: open finishes the switch,
    and must then go by the manifest the switch put in place, not the one it
    read before (which knows no graph, and which close would write back)."""
    import numpy as np
    rows = np.random.default_rng(4).standard_normal((300, 8)).astype(np.float32)
    db = Database.open(db_path, dimension=8)
    db.insert_batch([f"v{i}" for i in range(300)], rows)
    db.close()
    with open(os.path.join(db_path, "manifest.json"), "rb") as f:
        without_graph = f.read()
    db = Database.open(db_path)
    db.create_index(max_degree=8, ef_construction=32)
    db.close()
    with open(os.path.join(db_path, "manifest.json"), "rb") as f:
        with_graph = f.read()
    # The state the kill left: journal committed, the manifest's rename to go.
    with open(os.path.join(db_path, "manifest.json"), "wb") as f:
        f.write(without_graph)
    with open(os.path.join(db_path, "manifest.json.graph.tmp"), "wb") as f:
        f.write(with_graph)
    swaps = [[f"{name}.tmp", name] for name in ("graph.bin", "graph_ids.json", "delta_ids.json")]
    with open(os.path.join(db_path, "swap_journal.json"), "w") as f:
        json.dump({"swaps": swaps + [["manifest.json.graph.tmp", "manifest.json"]], "deletions": []}, f)

    db = Database.open(db_path)
    stats = db.stats()
    assert stats["has_index"] is True and stats["index_nodes"] == 300
    db.close()
    assert read_manifest(db_path)["index_state"]["indexed_nodes"] == 300
    assert not os.path.exists(os.path.join(db_path, "swap_journal.json"))
