"""SIGKILL during graph builds and updates: every reopen finds the graph it
had before the interrupted call or the one the call made, each with its own
node list, never a torn graph.bin or a graph paired with another graph's
numbering."""
import collections
import os

import numpy as np

from crash_child import D, metadata_for, vector_for
from crash_harness import check, run_cycle
from graph_files import read_graph, read_slot_list
from lumora import Database
from conftest import read_manifest

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "graph_crash_child.py")
TEMPORARIES = ("graph.bin.tmp", "graph_ids.json.tmp", "delta_ids.json.tmp", "manifest.json.graph.tmp",
               "swap_journal.json")


def verify_graph(path, db, alive):
    assert not [n for n in TEMPORARIES if os.path.exists(os.path.join(path, n))]
    state = read_manifest(path)["index_state"]
    stats = db.stats()
    if state is None:
        # Retired by the flush an update starts with: unused until rebuilt.
        assert stats["has_index"] is False
        return "retired"
    g = read_graph(path)
    ids = read_slot_list(path, "graph_ids.json")
    assert g.node_count == len(ids) == state["indexed_nodes"] == stats["index_nodes"]
    assert len(set(ids)) == len(ids)
    assert stats["has_index"] is True
    # The walk maps nodes to slots through graph_ids: with another graph's
    # numbering it would not find these vectors.
    sample = sorted(alive)[:: max(1, len(alive) // 20)]
    misses = [i for i in sample if db.search(vector_for(i), 1, _use_ann=True)[0]["id"] != i]
    assert len(misses) <= len(sample) // 10, misses
    return "usable"


def test_sigkill_during_builds_leaves_a_whole_graph(tmp_path):
    path = str(tmp_path / "db")
    seed_ids = [f"base-{i}" for i in range(3000)]
    db = Database.open(path, dimension=D, metric="cosine")
    db.insert_batch(seed_ids, np.stack([vector_for(i) for i in seed_ids]),
                    metadatas=[metadata_for(i) for i in seed_ids])
    db.close()
    alive = set(seed_ids)
    outcomes = collections.Counter()
    ops = collections.Counter()
    for cycle in range(8):
        inserted, _, in_doubt = run_cycle(path, f"c{cycle}", cycle, 2.0, ops=ops, script=CHILD)
        alive |= inserted
        found = check(path, alive - in_doubt, set(), in_doubt=in_doubt)
        alive = (alive - in_doubt) | found
        db = Database.open(path)
        try:
            outcomes[verify_graph(path, db, alive)] += 1
            # Whatever the kill left, the next update makes the graph usable.
            db.update_index(max_degree=12, ef_construction=48, n_refinements=2)
            assert db.stats()["has_index"] is True
            assert db.stats()["index_nodes"] == len(alive)
        finally:
            db.close()
    assert ops["G"] > 0, "no build completed before any kill; the test proved little"
