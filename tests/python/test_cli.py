"""python -m lumora: info, verify, export and import on a small database, on
one left behind by a killed process, and on copies damaged file by file.

verify must name the damaged file and fail; info and export must fail with
a message, never a traceback; verify and info must never change the
directory."""
import hashlib
import json
import os
import pty
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from lumora import Database

D = 8
N = 60
WORDS = "red green blue apple river stone quick brown fox lazy dog walking".split()


def vectors():
    return np.random.default_rng(7).standard_normal((N, D)).astype(np.float32)


def records():
    rng = np.random.default_rng(3)
    out = []
    for i, v in enumerate(vectors()):
        doc = " ".join(rng.choice(WORDS, 4)) if i % 3 else None
        out.append((f"v{i}", v, {"n": i, "group": ["even", "odd"][i % 2], "nested": {"k": [i, "x"]}}, doc))
    return out


def build(path, precision, stale=None):
    """A closed database with metadata, documents, a deletion, a changed
    document, a graph and an IVF index. With `stale`, copies of live_ids.bin
    and bm25.idx from before the deletion and the change go there."""
    db = Database.open(path, dimension=D, rerank=precision != "disabled", rerank_precision=precision)
    rows = records()
    db.insert_batch([r[0] for r in rows], np.stack([r[1] for r in rows]), metadatas=[r[2] for r in rows],
                    documents=[r[3] for r in rows])
    db.flush()
    if stale is not None:
        os.makedirs(stale)
        for name in ("live_ids.bin", "bm25.idx"):
            shutil.copy(os.path.join(path, name), stale)
    db.delete("v3")
    db.update_metadata("v4", document="completely different words here")
    db.create_coarse_index(n_clusters=4)
    db.create_index(max_degree=8)
    db.close()


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    root = tmp_path_factory.mktemp("clean")
    build(str(root / "db"), "f32", stale=str(root / "stale"))
    return root


CRASH = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    from lumora import Database
    db = Database.open(sys.argv[1], dimension=8)
    rng = np.random.default_rng(1)
    db.insert_batch([f"a{i}" for i in range(20)], rng.standard_normal((20, 8)),
                    metadatas=[{"i": i} for i in range(20)], documents=[f"doc {i}" for i in range(20)])
    db.flush()
    for i in range(5):
        db.insert(f"b{i}", rng.standard_normal(8), metadata={"late": i})
    db.delete("a1")
    os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.fixture(scope="module")
def crashed(tmp_path_factory):
    """A database whose writer was killed: writes in wal.log and
    metadata.wal not yet flushed, and a segment file."""
    root = tmp_path_factory.mktemp("crashed")
    result = subprocess.run([sys.executable, "-c", CRASH, str(root / "db")], capture_output=True, text=True)
    assert result.returncode == -9, result.stderr
    return root


FLUSHED = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    from lumora import Database
    db = Database.open(sys.argv[1], dimension=8, wal_flush_threshold=10)
    rng = np.random.default_rng(2)
    def add(i):
        db.insert(f"f{i}", rng.standard_normal(8), metadata={"i": i}, document=f"word{i % 5} text {i}")
    for i in range(30):
        add(i)
    db.delete("f3")
    db.flush()  # slot compaction: the pool and the metadata rewritten whole
    for i in range(30, 52):
        add(i)
    db.update_metadata("f5", document="entirely new words")
    db.flush()
    os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.fixture(scope="module")
def flushed(tmp_path_factory):
    """A database whose writer flushed several times and was killed without
    closing: the ID pool's later changes only in live_ids.wal, the later
    metadata only in metadata.wal, bm25.idx as of the metadata snapshot, and
    wal.log empty."""
    root = tmp_path_factory.mktemp("flushed")
    path = root / "db"
    result = subprocess.run([sys.executable, "-c", FLUSHED, str(path)], capture_output=True, text=True)
    assert result.returncode == -9, result.stderr
    for name in ("live_ids.wal", "metadata.wal", "bm25.idx"):
        assert (path / name).exists(), name
    return root


def run(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "lumora", *args], capture_output=True, text=True, input=stdin)


def snapshot(path):
    """Every file's name, size, modification time and content hash."""
    out = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        st = os.stat(full)
        with open(full, "rb") as f:
            out[name] = (st.st_size, st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    return out


def copy(fixture, tmp_path):
    target = str(tmp_path / "copy")
    shutil.copytree(str(fixture / "db"), target)
    return target


@pytest.mark.parametrize("fixture", ["clean", "crashed", "flushed"])
def test_verify_and_info_pass_a_sound_database_and_change_nothing(fixture, request, tmp_path):
    path = copy(request.getfixturevalue(fixture), tmp_path)
    before = snapshot(path)
    verify = run("verify", path)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert "sound" in verify.stdout
    info = run("info", path)
    assert info.returncode == 0, info.stderr
    assert snapshot(path) == before


def test_info_shows_manifest_counts_and_files(clean, tmp_path):
    path = copy(clean, tmp_path)
    out = run("info", path).stdout
    assert '"metric": "ip"' not in out and "metric: \"ip\"" in out
    assert "vector_count: 59" in out
    assert "live_slot_count: 59" in out
    for name in ("manifest.json", "quantizer.bin", "live_ids.bin", "live_codes.bin", "live_vectors.bin",
                 "metadata.bin", "metadata.docs.zst", "graph.bin", "ivf.bin", "bm25.idx"):
        assert f"  {name} " in out, name
    assert "4 clusters over 59 slots" in out


def test_info_counts_the_id_pool_with_its_log(flushed, tmp_path):
    out = run("info", copy(flushed, tmp_path)).stdout
    assert "vector_count: 51" in out and "live_slot_count: 51" in out
    assert "live_ids.wal" in out and "with them 51 alive of 51 slots" in out


def test_export_after_flushes_without_close_lists_every_id(flushed, tmp_path):
    lines = exported(copy(flushed, tmp_path))
    assert sorted(line["id"] for line in lines) == sorted(f"f{i}" for i in range(52) if i != 3)
    assert next(line for line in lines if line["id"] == "f5")["document"] == "entirely new words"


def test_verify_ignores_an_id_pool_log_of_another_snapshot(clean, flushed, tmp_path):
    # What a crash leaves between the rename of a new live_ids.bin and the
    # removal of the log it replaced.
    path = copy(clean, tmp_path)
    shutil.copy(str(flushed / "db" / "live_ids.wal"), path)
    verify = run("verify", path)
    assert verify.returncode == 0, verify.stdout
    assert "live_ids.wal: names another live_ids.bin" in verify.stdout


def test_verify_accepts_bm25_idx_behind_the_documents_on_slots_metadata_wal_names(flushed, tmp_path):
    """A crash between the metadata snapshot's rename and bm25.idx's write:
    the documents are newer than the text index on exactly the slots the
    still present metadata.wal names, which open indexes afresh."""
    path = copy(flushed, tmp_path)
    closed = str(tmp_path / "closed")
    shutil.copytree(path, closed)
    Database.open(closed).close()
    for name in ("metadata.bin", "metadata.docs.zst", "metadata.idx"):
        shutil.copy(os.path.join(closed, name), path)
    verify = run("verify", path)
    assert verify.returncode == 0, verify.stdout


def test_verify_reports_unflushed_writes_as_a_note(crashed, tmp_path):
    out = run("verify", copy(crashed, tmp_path)).stdout
    assert "wal.log: 6 writes not yet flushed" in out


def truncate(keep):
    def damage(path):
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.truncate(keep(size))
    return damage


def set_byte(offset, value=None):
    def damage(path):
        with open(path, "r+b") as f:
            where = offset(os.path.getsize(path))
            f.seek(where)
            old = f.read(1)[0]
            f.seek(where)
            f.write(bytes([old ^ 0x5A if value is None else value]))
    return damage


def replace(text):
    def damage(path):
        with open(path, "w") as f:
            f.write(text)
    return damage


def manifest_language(language):
    def damage(path):
        manifest = json.load(open(path))
        manifest["analyzer"]["language"] = language
        with open(path, "w") as f:
            json.dump(manifest, f)
    return damage


def code_stride(path):
    from lumora._lumora import _files
    with open(os.path.join(path, "quantizer.bin"), "rb") as f:
        return _files.Quantizer(f.read()).code_stride


def last_mark(value):
    """The deletion mark of the last slot of live_codes.bin (alive) set."""
    def damage(path):
        stride = code_stride(os.path.dirname(path))
        set_byte(lambda size: (size // stride) * stride - 1, value)(path)
    return damage


def negative_norm_of_slot_0(path):
    # The norm is the f32 before the deletion mark; its last byte holds the sign.
    stride = code_stride(os.path.dirname(path))
    set_byte(lambda size: stride - 2, 0xBF)(path)


def first_neighbour_of_node_0(value):
    """Node 0's first level-0 neighbour (a one-byte varint below 128 nodes)
    set to value."""
    def damage(path):
        with open(path, "rb") as f:
            n = int.from_bytes(f.read()[4:8], "little")
        set_byte(lambda size: 16 + 8 * (n + 1) + 8, value)(path)
    return damage


half = truncate(lambda size: size // 2)
last_byte = set_byte(lambda size: size - 1)

DAMAGE = [
    ("clean", "manifest.json", half, "manifest.json"),
    ("clean", "manifest.json", manifest_language("klingon"), "manifest.json: unknown text language"),
    ("clean", "quantizer.bin", half, "quantizer.bin"),
    ("clean", "live_ids.bin", half, "live_ids.bin"),
    ("clean", "live_codes.bin", half, "live_codes.bin: holds"),
    ("clean", "live_codes.bin", last_mark(1), "deletion mark disagrees"),
    ("clean", "live_codes.bin", last_mark(7), "deletion mark neither 0 nor 1"),
    ("clean", "live_codes.bin", negative_norm_of_slot_0, "negative norm: slot 0"),
    ("clean", "live_vectors.bin", truncate(lambda size: size - 1), "live_vectors.bin: holds"),
    ("clean", "metadata.bin", half, "metadata.bin"),
    ("clean", "metadata.docs.zst", half, "metadata.docs.zst"),
    ("clean", "metadata.idx", set_byte(lambda size: size // 2), "metadata.idx"),
    ("clean", "graph.bin", truncate(lambda size: size - 3), "graph.bin"),
    ("clean", "graph.bin", truncate(lambda size: 10), "graph.bin: header unusable"),
    ("clean", "graph.bin", set_byte(lambda size: 8, 0xFF), "graph.bin: header unusable"),
    ("clean", "graph.bin", first_neighbour_of_node_0(0x7F), "graph.bin: node 0 level 0: neighbour 127"),
    ("clean", "graph.bin", first_neighbour_of_node_0(0x00), "graph.bin: node 0 level 0: neighbour 0"),
    ("clean", "graph_ids.json", replace("[1, 2"), "graph_ids.json"),
    ("clean", "graph_ids.json", replace("[0, 1]"), "graph_ids.json: names 2 nodes"),
    ("clean", "delta_ids.json", replace("[58, 9999]"), "delta_ids.json: beyond the 59 slots"),
    ("clean", "ivf.bin", half, "ivf.bin"),
    ("clean", "bm25.idx", set_byte(lambda size: size - 20), "bm25.idx"),
    ("clean", "bm25.idx", half, "bm25.idx"),
    ("crashed", "wal.log", last_byte, "wal.log: WAL CRC32 mismatch"),
    ("crashed", "seg-00000000.bin", last_byte, "seg-00000000.bin: segment CRC32 mismatch"),
    ("crashed", "metadata.wal", truncate(lambda size: size - 2), "metadata.wal"),
    ("flushed", "live_ids.wal", truncate(lambda size: size - 2), "live_ids.wal: has a record at byte"),
    ("flushed", "live_ids.wal", set_byte(lambda size: size - 6), "whose checksum does not match"),
    ("flushed", "live_ids.wal", set_byte(lambda size: 0), "live_ids.wal: starts with"),
    ("flushed", "live_ids.wal", truncate(lambda size: 20), "live_ids.wal: has a header that is cut short"),
    ("flushed", "live_ids.wal", set_byte(lambda size: 16), "live_ids.wal: names another live_ids.bin"),
]


@pytest.mark.parametrize("fixture,name,damage,expected", DAMAGE,
                         ids=[f"{f}-{n}-{i}" for i, (f, n, _, _) in enumerate(DAMAGE)])
def test_damage_is_named_by_verify_and_never_a_traceback(fixture, name, damage, expected, request, tmp_path):
    path = copy(request.getfixturevalue(fixture), tmp_path)
    damage(os.path.join(path, name))
    before = snapshot(path)
    verify = run("verify", path)
    assert verify.returncode == 1, verify.stdout
    assert f"problem: {os.path.join(path, '')}" in verify.stdout
    assert expected in verify.stdout, verify.stdout
    info = run("info", path)
    assert "Traceback" not in info.stderr, info.stderr
    assert snapshot(path) == before, "verify or info changed the directory"
    export = run("export", path)
    assert "Traceback" not in export.stderr, export.stderr
    assert export.returncode in (0, 1)


@pytest.mark.parametrize("name,expected", [
    ("live_ids.bin", "live_codes.bin: holds 59 slots"),
    ("bm25.idx", "bm25.idx: slot"),
])
def test_verify_catches_a_stale_file_that_decodes_cleanly(clean, tmp_path, name, expected):
    path = copy(clean, tmp_path)
    shutil.copy(str(clean / "stale" / name), os.path.join(path, name))
    verify = run("verify", path)
    assert verify.returncode == 1
    assert expected in verify.stdout, verify.stdout


def test_verify_reads_beside_a_handle_that_holds_the_directory(clean, tmp_path):
    path = copy(clean, tmp_path)
    with Database.open(path) as db:
        db.insert("new", np.ones(D, dtype=np.float32))
        db.flush()
        verify = run("verify", path)
        assert verify.returncode == 0, verify.stdout
        assert "vector_count: 60" in run("info", path).stdout


@pytest.mark.parametrize("args,message", [
    (["info", "{dir}/nowhere"], "not a directory"),
    (["verify", "{dir}"], "manifest.json: missing"),
    (["export", "{dir}"], "manifest.json: missing"),
    (["export", "{clean}", "-o", "{dir}/no/such/dir/out.jsonl"], "out.jsonl: cannot be written"),
])
def test_bad_paths_are_refused_cleanly(clean, tmp_path, args, message):
    source = copy(clean, tmp_path) if "{clean}" in args else None
    result = run(*[a.format(dir=tmp_path, clean=source) for a in args])
    assert result.returncode == 1
    assert message in result.stderr and "Traceback" not in result.stderr


def exported(path):
    result = run("export", path)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


@pytest.mark.parametrize("precision,tolerance", [("f32", 0.0), ("int8", 0.02), ("disabled", 0.5)])
def test_export_then_import_round_trips(tmp_path, precision, tolerance):
    source = str(tmp_path / "source")
    build(source, precision)
    lines = exported(source)
    want = {r[0]: r for r in records() if r[0] != "v3"}
    assert [line["id"] for line in lines] == [r for r in want]
    for line in lines:
        _, vector, metadata, document = want[line["id"]]
        if line["id"] == "v4":
            document = "completely different words here"
        assert line["metadata"] == metadata
        assert line["document"] == document
        error = np.linalg.norm(np.array(line["vector"]) - vector) / np.linalg.norm(vector)
        assert error <= tolerance, (line["id"], error)

    dump = tmp_path / "dump.jsonl"
    dump.write_text("".join(json.dumps(line) + "\n" for line in lines))
    target = str(tmp_path / "target")
    result = run("import", target, str(dump))
    assert result.returncode == 0, result.stderr
    again = exported(target)
    assert [(l["id"], l["metadata"], l["document"]) for l in again] == \
        [(l["id"], l["metadata"], l["document"]) for l in lines]
    with Database.open(target) as db:
        assert db.stats()["dimension"] == D and len(db) == N - 1


@pytest.mark.parametrize("content,message", [
    ('{"id": "a", "vector": [1, 2]}\nnot json\n', "dump.jsonl:2: not JSON"),
    ('{"id": 5, "vector": [1, 2]}\n', "dump.jsonl:1: expected an object with a string \"id\""),
    ('{"id": "a", "vector": []}\n', "dump.jsonl:1: \"vector\" must be a non-empty list"),
    ('{"id": "a", "vector": [1, 2]}\n{"id": "b", "vector": [1, 2, 3]}\n', "dump.jsonl:2: vector of 3 values"),
    ('{"id": "a", "vector": [1, 2], "metadata": [1]}\n', "\"metadata\" must be an object"),
    ('{"id": "a", "vector": [1, 2]}\n{"id": "a", "vector": [1, 2]}\n', "ID 'a' already exists"),
    ('{"id": "a", "vector": [1, 2]}\n\xff\n', "dump.jsonl: not UTF-8 text"),
])
def test_import_refuses_bad_records_with_the_line(tmp_path, content, message):
    dump = tmp_path / "dump.jsonl"
    dump.write_bytes(content.encode("latin-1"))  # "\xff" stays one byte that is not UTF-8
    result = run("import", str(tmp_path / "db"), str(dump))
    assert result.returncode == 1
    assert message in result.stderr and "Traceback" not in result.stderr, result.stderr


def test_import_into_an_existing_database_upserts_on_request(tmp_path):
    path = str(tmp_path / "db")
    with Database.open(path, dimension=2) as db:
        db.insert("a", [1.0, 0.0], metadata={"old": True})
    dump = tmp_path / "dump.jsonl"
    dump.write_text('{"id": "a", "vector": [0, 1], "metadata": {"new": 1}, "document": "hello"}\n')
    assert run("import", path, str(dump)).returncode == 1
    assert run("import", path, str(dump), "--mode", "upsert").returncode == 0
    with Database.open(path) as db:
        assert db.get("a") == {"id": "a", "metadata": {"new": 1}, "document": "hello"}


def stderr_of(args, stderr_tty, stdout_tty):
    """What the command writes to its standard error, a terminal or a pipe;
    with stdout_tty its standard output goes to that same terminal."""
    if not stderr_tty:
        return subprocess.run(args, capture_output=True, text=True).stderr
    leader, follower = pty.openpty()
    child = subprocess.Popen(args, stdout=follower if stdout_tty else subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    child.wait()
    os.close(leader)
    return b"".join(chunks).decode()


@pytest.mark.parametrize("stderr_tty,stdout_tty,bar", [(True, False, True), (False, False, False),
                                                       (True, True, False)])
def test_progress_bar_only_on_a_terminal_of_its_own(clean, tmp_path, stderr_tty, stdout_tty, bar):
    path = copy(clean, tmp_path)
    err = stderr_of([sys.executable, "-m", "lumora", "export", path], stderr_tty, stdout_tty)
    assert ("export [" in err and "59/59" in err) == bar, err
