"""The IVF coarse index as a database uses it: create_coarse_index, ivf.bin on
disk, nprobe routing, and the index's life across reopen, compaction,
damage and crashes."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from lumora import Database
from test_quantizer_state import parse_state

NO_CLUSTER = 0xFFFFFFFF
D = 32


def clustered(count, d=D, centres=12, noise=0.08, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, d))
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    x = c[rng.integers(0, centres, count)] + noise * rng.standard_normal((count, d))
    return x.astype(np.float32)


def ids(count, start=0):
    return [f"v{i}" for i in range(start, start + count)]


def read_ivf(path):
    """ivf.bin field by field: (slot table, dim, k, centroids as k x dim, lists)."""
    with open(os.path.join(path, "ivf.bin"), "rb") as f:
        data = f.read()
    assert data[:4] == b"LIVF"
    pos = 4

    def u64():
        nonlocal pos
        (v,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        return v

    def array(dtype):
        nonlocal pos
        count = u64()
        out = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
        pos += 4 * count
        return out

    table = array("<u4")
    dim, k = u64(), u64()
    centroids = array("<f4").reshape(k, dim)
    lists = [array("<u4").tolist() for _ in range(u64())]
    assert pos == len(data)
    return table.tolist(), dim, k, centroids, lists


def build_db(path, count=600, n_clusters=12, **kwargs):
    db = Database.open(path, dimension=D, **kwargs)
    x = clustered(count)
    db.insert_batch(ids(count), x, metadatas=[{"tag": i % 3} for i in range(count)])
    db.create_coarse_index(n_clusters=n_clusters)
    return db, x


def hit_ids(hits):
    return [h["id"] for h in hits]


def slot_of(hit_id):
    # Every test store is written once in ID order: the slot is the number.
    return int(hit_id[1:])


# --- the build, checked against a NumPy rendering of its description -------

def reconstructions(path):
    """Every slot's code reconstruction in the rotated space (per-coordinate
    codebook levels), and the packed index width."""
    with open(os.path.join(path, "quantizer.bin"), "rb") as f:
        rec, _ = parse_state(f.read())
    n, width = rec["mse_n"], rec["mse_b"]
    levels = np.array(rec["centroids"], dtype=np.float32)
    packed = (n * width + 7) // 8
    sketch = 0 if rec["fast_mode"] else (n + 7) // 8
    stride = packed + sketch + 9
    with open(os.path.join(path, "live_codes.bin"), "rb") as f:
        raw = np.frombuffer(f.read(), dtype=np.uint8)
    slots = len(raw) // stride
    bits = np.unpackbits(raw[:slots * stride].reshape(slots, stride)[:, :packed], axis=1, bitorder="little")
    weights = (1 << np.arange(width)).astype(np.int64)
    idx = bits[:, :n * width].reshape(slots, n, width).astype(np.int64) @ weights
    return levels[idx], width


def reference_build(x, n_clusters, width):
    """Reservoir seeding with the 64-bit LCG, then Lloyd with the first best
    centroid winning, float32 sums in slot order and empty clusters kept."""
    mask = (1 << 64) - 1
    live = len(x)
    k = min(n_clusters, live)
    reservoir = list(range(k))
    if live > n_clusters:
        state = (width * 1234567891) & mask
        for i in range(k, live):
            state = (state * 6364136223846793005 + 1442695040888963407) & mask
            j = state % (i + 1)
            if j < k:
                reservoir[j] = i
    centroids = x[reservoir].copy()
    assignment = np.zeros(live, dtype=np.int64)
    for _ in range(20):
        scores = x @ centroids.T
        new = np.argmax(scores, axis=1)
        if np.array_equal(new, assignment):
            break
        assignment = new
        for c in range(k):
            members = x[assignment == c]
            if len(members):
                total = np.cumsum(members, axis=0, dtype=np.float32)[-1]
                centroids[c] = total * (np.float32(1) / np.float32(len(members)))
    return assignment, centroids


@pytest.mark.parametrize("count, n_clusters, deleted, kwargs", [
    pytest.param(400, 10, [], {}, id="dense"),
    pytest.param(300, 16, [0, 7, 150, 299], {}, id="deleted-before-the-build"),
    pytest.param(250, 8, [], dict(quantizer_type="srht"), id="srht-padded"),
    pytest.param(250, 8, [], dict(fast_mode=False, bits=3), id="residual-sketch"),
    pytest.param(20, 256, [3], {}, id="more-clusters-than-vectors"),
])
def test_build_matches_the_reference(db_path, count, n_clusters, deleted, kwargs):
    d = 40 if kwargs.get("quantizer_type") == "srht" else D
    db = Database.open(db_path, dimension=d, **kwargs)
    db.insert_batch(ids(count), clustered(count, d=d))
    for slot in deleted:
        db.delete(f"v{slot}")
    db.create_coarse_index(n_clusters=n_clusters)
    table, dim, k, centroids, lists = read_ivf(db_path)
    # The build flushed first, compacting the deleted slots away: the
    # survivors hold slots 0 .. alive - 1 of the code file, in their order.
    alive = count - len(deleted)
    recon, width = reconstructions(db_path)
    assignment, expected = reference_build(recon[:alive], n_clusters, width)

    assert dim == recon.shape[1] and k == min(n_clusters, alive)
    assert table == assignment.tolist()
    assert lists == [[s for s in range(alive) if assignment[s] == c] for c in range(k)]
    np.testing.assert_allclose(centroids, expected, rtol=1e-5, atol=1e-6)
    if n_clusters >= alive:
        # Every vector seeds its own cluster and stays there.
        assert sorted(map(len, lists)) == [1] * alive
    db.close()


# --- routing -------------------------------------------------------------

@pytest.fixture
def routed(db_path):
    db, x = build_db(db_path)
    yield db, x
    db.close()


def test_probing_every_cluster_equals_the_exhaustive_search(routed):
    db, x = routed
    for q in x[:5]:
        full = db.search(q, 20)
        for nprobe in (12, 13, 1000):
            assert db.search(q, 20, nprobe=nprobe) == full


def test_one_probe_scans_exactly_one_cluster(routed, db_path):
    db, x = routed
    table = read_ivf(db_path)[0]
    for q in x[:5]:
        hits = db.search(q, len(x), nprobe=1)
        clusters = {table[slot_of(h["id"])] for h in hits}
        assert len(clusters) == 1
        # Nothing of the cluster is missed, nothing else comes in.
        assert len(hits) == table.count(clusters.pop())
        # nprobe=0 is taken as 1.
        assert db.search(q, len(x), nprobe=0) == hits


def test_more_probes_reach_more_clusters(routed, db_path):
    db, x = routed
    table = read_ivf(db_path)[0]
    for nprobe in (2, 5):
        hits = db.search(x[0], len(x), nprobe=nprobe)
        assert len({table[slot_of(h["id"])] for h in hits}) == nprobe


def test_filter_with_nprobe_keeps_the_routed_slots_that_match(routed):
    db, x = routed
    for q in x[:3]:
        routed_ids = hit_ids(db.search(q, len(x), nprobe=1))
        hits = db.search(q, len(x), nprobe=1, filter={"tag": 0})
        assert sorted(hit_ids(hits)) == sorted(i for i in routed_ids if slot_of(i) % 3 == 0)
        assert hits


def test_deleted_vectors_leave_routed_results(routed):
    db, x = routed
    first = db.search(x[0], 5, nprobe=1)
    db.delete(first[0]["id"])
    after = hit_ids(db.search(x[0], 5, nprobe=1))
    assert first[0]["id"] not in after
    assert after[:4] == hit_ids(first)[1:]


LATE = np.random.default_rng(9).standard_normal((3, D)).astype(np.float32)


def rewrite_after_build(db):
    """Clustered IDs rewritten in place, far from every cluster."""
    db.upsert("v5", LATE[0] * 0.5)
    db.update("v6", LATE[1] * 0.5)


def rewrites_found(db):
    return [db.search(LATE[i], 1, nprobe=1)[0]["id"] for i in (0, 1)] == ["v5", "v6"]


def test_vectors_written_after_the_build_are_found_by_routed_searches(routed):
    db, x = routed
    db.insert_batch(["late0", "late1", "late2"], LATE)
    for i, q in enumerate(LATE):
        assert db.search(q, 1, nprobe=1)[0]["id"] == f"late{i}"
    db.delete_batch(["late0", "late1"])
    rewrite_after_build(db)
    assert rewrites_found(db)


def drop(db):
    del db  # no close: the next open replays the log


@pytest.mark.parametrize("end", [
    pytest.param(lambda db: db.close(), id="close"),
    pytest.param(lambda db: (db.flush(), drop(db)), id="flush-then-drop"),
    pytest.param(drop, id="drop"),
])
def test_rewritten_slots_stay_out_of_their_clusters_across_reopen(db_path, end):
    db, _ = build_db(db_path)
    rewrite_after_build(db)
    end(db)
    del db
    db = Database.open(db_path)
    assert rewrites_found(db)
    table, _, _, _, lists = read_ivf(db_path)
    # On disk too: the rewritten slots are marked as in no cluster.
    assert table[5] == table[6] == NO_CLUSTER
    assert not any(5 in members or 6 in members for members in lists)
    assert table.count(NO_CLUSTER) == 2
    db.close()


def test_l2_ignores_nprobe(db_path):
    db, x = build_db(db_path, metric="l2")
    assert os.path.exists(os.path.join(db_path, "ivf.bin"))
    for q in x[:3]:
        assert db.search(q, len(x), nprobe=1) == db.search(q, len(x))
    db.close()


def test_without_an_index_nprobe_searches_everything(db_path):
    db = Database.open(db_path, dimension=D)
    x = clustered(100)
    db.insert_batch(ids(100), x)
    assert db.search(x[0], 100, nprobe=1) == db.search(x[0], 100)
    db.close()


def test_empty_routes(routed):
    db, x = routed
    with pytest.raises(ValueError, match="top_k must be a positive integer, got 0"):
        db.search(x[0], 0, nprobe=1)
    db.delete_batch(ids(len(x)))
    assert db.search(x[0], 5, nprobe=1) == []


# --- create_coarse_index's arguments and the index's lifecycle --------------

@pytest.mark.parametrize("arg, error, message", [
    (0, RuntimeError, "create_coarse_index requires n_clusters >= 1"),
    (-1, OverflowError, None),
    ("8", TypeError, None),
])
def test_bad_cluster_counts(db_path, arg, error, message):
    db = Database.open(db_path, dimension=D)
    db.insert_batch(ids(10), clustered(10))
    with pytest.raises(error) as err:
        db.create_coarse_index(n_clusters=arg)
    if message:
        assert str(err.value) == message
    assert not os.path.exists(os.path.join(db_path, "ivf.bin"))
    db.close()


def test_closed_and_empty_databases(db_path):
    db = Database.open(db_path, dimension=D)
    db.create_coarse_index()  # nothing live: nothing to build, nothing written
    assert not os.path.exists(os.path.join(db_path, "ivf.bin"))
    db.close()
    with pytest.raises(RuntimeError, match="database is closed"):
        db.create_coarse_index(n_clusters=4)


def test_default_takes_at_most_256_clusters(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert_batch(ids(300), clustered(300, centres=300, noise=0.0))
    db.create_coarse_index()
    assert read_ivf(db_path)[2] == 256
    db.close()


def test_a_new_build_replaces_the_old(routed, db_path):
    db, x = routed
    db.create_coarse_index(n_clusters=3)
    table, _, k, _, _ = read_ivf(db_path)
    assert k == 3
    hits = db.search(x[0], len(x), nprobe=1)
    assert len(hits) == table.count(table[slot_of(hits[0]["id"])])
    assert not os.path.exists(os.path.join(db_path, "ivf.bin.tmp"))


def test_the_index_survives_close_and_reopen(db_path, capfd):
    db, x = build_db(db_path)
    before = [db.search(q, len(x), nprobe=1) for q in x[:5]]
    with open(os.path.join(db_path, "ivf.bin"), "rb") as f:
        image = f.read()
    db.close()
    capfd.readouterr()
    db = Database.open(db_path)
    assert capfd.readouterr().err == ""
    # The same cluster is probed: the routed sets match (scores may move with
    # the rotation widened from its stored precision).
    for q, hits in zip(x[:5], before):
        assert sorted(hit_ids(db.search(q, len(x), nprobe=1))) == sorted(hit_ids(hits))
        assert len(hits) < len(x)
    with open(os.path.join(db_path, "ivf.bin"), "rb") as f:
        assert f.read() == image
    db.close()


def test_compaction_deletes_the_index(routed, db_path):
    db, x = routed
    db.delete("v1")
    db.flush()
    assert not os.path.exists(os.path.join(db_path, "ivf.bin"))
    # Slots were renumbered: routing is off until the next build.
    assert db.search(x[0], len(x), nprobe=1) == db.search(x[0], len(x))
    db.create_coarse_index(n_clusters=12)
    assert len(read_ivf(db_path)[0]) == len(x) - 1


def test_compaction_warns_when_the_file_cannot_be_deleted(routed, db_path, capfd):
    db, x = routed
    path = os.path.join(db_path, "ivf.bin")
    os.remove(path)
    os.makedirs(os.path.join(path, "inside"))
    capfd.readouterr()
    db.delete("v1")
    db.flush()  # the compaction goes on
    err = capfd.readouterr().err
    assert err.startswith("WARNING: failed to remove stale ivf.bin during compaction (")
    assert err.endswith("); reopen will detect the staleness and drop it.\n")
    assert db.search(x[0], len(x), nprobe=1) == db.search(x[0], len(x))
    assert len(db) == len(x) - 1


# --- staleness and damage at open ----------------------------------------

OPEN_AND_SEARCH = textwrap.dedent("""
    import sys
    import numpy as np
    from lumora import Database
    db = Database.open(sys.argv[1])
    q = np.ones(db.stats()["dimension"], dtype=np.float32)
    print(len(db.search(q, 100000, nprobe=1)))
""")


def open_in_child(path):
    """Opens the database in a fresh interpreter; returns its standard error
    and how many vectors a one-probe search reached."""
    done = subprocess.run([sys.executable, "-c", OPEN_AND_SEARCH, path], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stderr, int(done.stdout)


def insert_after_build(db, path):
    db.insert("late", clustered(1, seed=5)[0])
    return 600, 601


def compact_after_build(db, path):
    # A copy kept from before the compaction, put back after it: the table
    # then names slots that were renumbered.
    shutil.copy(os.path.join(path, "ivf.bin"), os.path.join(path, "saved"))
    db.delete_batch(ids(10))
    db.close()
    os.replace(os.path.join(path, "saved"), os.path.join(path, "ivf.bin"))
    return 600, 590


@pytest.mark.parametrize("change", [insert_after_build, compact_after_build])
def test_a_stale_index_is_dropped_at_open_with_a_warning(db_path, change):
    db, _ = build_db(db_path)
    table, slots = change(db, db_path)
    db.close()
    err, reached = open_in_child(db_path)
    assert err == (f"WARNING: ivf.bin references {table} slots but id_pool has {slots}; "
                   "dropping stale IVF index from a previous compaction.\n")
    assert not os.path.exists(os.path.join(db_path, "ivf.bin"))
    assert reached == slots  # nprobe fell back to the full scan
    # Dropped for good: the next open says nothing.
    assert open_in_child(db_path) == ("", slots)


def damaged(edit):
    def apply(path):
        with open(path, "rb") as f:
            data = bytearray(f.read())
        with open(path, "wb") as f:
            f.write(edit(data))
    return apply


def set_u64(offset, value):
    def edit(data):
        struct.pack_into("<Q", data, offset(data), value)
        return bytes(data)
    return edit


def table_end(data):
    return 12 + 4 * struct.unpack_from("<Q", data, 4)[0]


def make_directory(path):
    os.remove(path)
    os.makedirs(os.path.join(path, "x"))


@pytest.mark.parametrize("damage", [
    pytest.param(damaged(lambda d: b"LIVX" + d[4:]), id="magic"),
    pytest.param(damaged(lambda d: b""), id="empty"),
    pytest.param(damaged(lambda d: d[:len(d) // 2]), id="truncated"),
    pytest.param(damaged(lambda d: d + b"\0"), id="trailing-byte"),
    pytest.param(damaged(set_u64(lambda d: 4, 1 << 62)), id="table-length-past-end"),
    pytest.param(damaged(set_u64(table_end, D + 1)), id="k-times-dim-not-values"),
    pytest.param(damaged(set_u64(lambda d: table_end(d) + 16, (1 << 64) - 1)), id="value-count-huge"),
    pytest.param(damaged(lambda d: d[:-4] + struct.pack("<I", 10 ** 6)), id="list-slot-past-table"),
    pytest.param(damaged(lambda d: d[:-4] + struct.pack("<I", 0)), id="list-slot-out-of-order"),
    pytest.param(make_directory, id="directory"),
])
def test_a_damaged_index_is_dropped_silently(db_path, damage):
    db, _ = build_db(db_path)
    db.close()
    damage(os.path.join(db_path, "ivf.bin"))
    assert open_in_child(db_path) == ("", 600)
    db = Database.open(db_path)
    if os.path.isdir(os.path.join(db_path, "ivf.bin")):
        with pytest.raises(RuntimeError, match="ivf.bin"):
            db.create_coarse_index(n_clusters=12)
    else:
        db.create_coarse_index(n_clusters=12)  # a new build replaces the damaged file
        assert read_ivf(db_path)[2] == 12
    db.close()


# --- a build killed half way ----------------------------------------------

BUILD_FOREVER = textwrap.dedent("""
    import sys
    from lumora import Database
    db = Database.open(sys.argv[1])
    print("open", flush=True)
    while True:
        for k in (16, 40):
            db.create_coarse_index(n_clusters=k)
            print(k, flush=True)
""")


def test_a_build_killed_half_way_leaves_the_old_or_the_new_index(db_path):
    db = Database.open(db_path, dimension=D)
    db.insert_batch(ids(6000), clustered(6000, centres=50, noise=0.3))
    db.create_coarse_index(n_clusters=16)
    db.close()
    rng = random.Random(4)
    for _ in range(4):
        child = subprocess.Popen([sys.executable, "-c", BUILD_FOREVER, db_path], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "open\n"
        child.stdout.readline()  # one build done: the next is under way
        # Kill it somewhere inside the following builds.
        try:
            child.wait(timeout=rng.uniform(0.0, 0.3))
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert child.returncode == -signal.SIGKILL, child.stderr.read()
        table, dim, k, _, lists = read_ivf(db_path)
        assert k in (16, 40) and len(table) == 6000
        assert sum(map(len, lists)) == 6000
        # The leftover temporary is cleared at open, and the index loads.
        err, reached = open_in_child(db_path)
        assert err == "" and 0 < reached < 6000
        assert not os.path.exists(os.path.join(db_path, "ivf.bin.tmp"))
