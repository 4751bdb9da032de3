"""Kill a writing child with SIGKILL at random moments and check, after every
kill, that the database opens and holds exactly what was acknowledged."""
import os
import random
import signal
import subprocess
import sys
import threading
import time

import tempfile

from lumora import Database
from crash_child import D, metadata_for, vector_for

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_child.py")


def kill_after_first_line(args, delay):
    """Runs a child that prints one line per call and kills it with SIGKILL
    `delay` seconds after its first line (its database is open by then, so
    the kill lands among its calls whatever the interpreter's start-up time).
    Returns every line it printed; a child that exits on its own fails."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    started = threading.Event()

    def read():
        for line in child.stdout:
            lines.append(line)
            started.set()
        started.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    started.wait(60)
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait()
    reader.join()
    if child.returncode != -signal.SIGKILL:
        raise AssertionError(f"child exited on its own ({child.returncode}): {child.stderr.read()}")
    return lines


def run_cycle(path, prefix, seed, max_delay, threshold=None, ops=None, script=CHILD, mix="all"):
    """One child run, killed after a random delay counted from its first
    line (its database is open by then, so the kill always lands among its
    calls, whatever the interpreter's start-up time).

    Returns (inserted, deleted, in_doubt): the IDs whose writes and deletes
    were acknowledged, and those of the call that was in flight at the kill,
    which may or may not have taken effect. ops, a Counter, receives one
    count per acknowledged line kind. script is the child to run (same
    arguments and output lines as crash_child.py); mix is its MIX argument."""
    args = [sys.executable, script, path, prefix, str(seed)]
    if threshold is not None or mix != "all":
        args.append("-" if threshold is None else str(threshold))
    if mix != "all":
        args.append(mix)
    lines = kill_after_first_line(args, random.Random(seed).uniform(0.0, max_delay))
    inserted, deleted = set(), set()
    in_doubt = set()
    for line in lines:
        if not line.endswith("\n"):
            continue  # cut by the kill: not acknowledged as a whole line
        kind, *ids = line.split()
        if kind == "P":
            in_doubt = set(ids)
            continue
        in_doubt = set()
        if ops is not None:
            ops[kind] += 1
        if kind in ("I", "B"):
            inserted.update(ids)
            deleted.difference_update(ids)
        elif kind == "D":
            deleted.update(ids)
            inserted.difference_update(ids)
    return inserted, deleted, in_doubt


def check(path, expected_alive, expected_dead, verify=None, in_doubt=()):
    """Opens the database and checks it; returns the IDs of in_doubt found alive."""
    db = Database.open(path)
    try:
        found = {i for i in in_doubt if i in db}
        missing = [i for i in expected_alive if i not in db]
        resurrected = [i for i in expected_dead if i in db]
        assert not missing, f"{len(missing)} acknowledged writes lost, e.g. {missing[:5]}"
        assert not resurrected, f"{len(resurrected)} acknowledged deletes undone, e.g. {resurrected[:5]}"
        listed = db.list_all()
        assert len(listed) == len(set(listed)) == len(db), "an ID is listed twice or the count disagrees"
        unknown = set(listed) - set(expected_alive) - set(in_doubt)
        assert not unknown, f"{len(unknown)} IDs nobody wrote are alive, e.g. {sorted(unknown)[:5]}"
        # Metadata records follow their slots through every renumbering.
        wrong = [r["id"] for r in db.get_many(listed) if r["metadata"] != metadata_for(r["id"])]
        assert not wrong, f"{len(wrong)} IDs carry another ID's metadata, e.g. {wrong[:5]}"
        if verify is not None:
            verify(db, expected_alive)
        return found
    finally:
        db.close()


def soak(path, cycles, max_delay=0.6, threshold=None, verify=None, log=None, ops=None, mix="all", after_kill=None):
    """Runs `cycles` killed children one after the other on one database and
    checks it after each. after_kill, if given, is called with the path
    after each kill, before the check opens the database."""
    alive, dead = set(), set()
    for cycle in range(cycles):
        inserted, deleted, in_doubt = run_cycle(path, f"c{cycle}", cycle, max_delay, threshold, ops, mix=mix)
        if after_kill is not None:
            after_kill(path)
        alive = (alive - deleted) | inserted
        dead = (dead - inserted) | deleted
        # The call in flight at the kill may have happened or not: either is
        # correct, and what the database shows becomes the expectation.
        found = check(path, alive - in_doubt, dead - in_doubt, verify, in_doubt)
        alive = (alive - in_doubt) | found
        dead = (dead - in_doubt) | (in_doubt - found)
        if log:
            log(f"cycle {cycle}: {len(alive)} alive, {len(dead)} deleted: ok")
    return alive, dead


def verify_codes(db, expected_alive, sample=25):
    """Each sampled ID's stored code and norm are what its vector encodes
    to: its L2 score for its own vector equals the score of that vector
    stored in a scratch database with the same quantizer. The creating handle
    encodes with the full-precision rotation and every reopened handle with
    the stored one, so either encoding is accepted; scoring always uses the
    stored one, as in the database under test."""
    ids = sorted(expected_alive)[:: max(1, len(expected_alive) // sample)][:sample]
    for id_ in ids:
        v = vector_for(id_)
        hits = {h["id"]: h["score"] for h in db.search(v, 10, include=["id", "score"])}
        assert id_ in hits, f"{id_} is not found by its own vector"
        wants = []
        for reopen_first in (False, True):
            with tempfile.TemporaryDirectory() as scratch:
                ref = Database.open(scratch, dimension=D, metric="l2")
                if reopen_first:
                    ref.close()
                    ref = Database.open(scratch)
                ref.upsert("x", v)
                ref.close()
                ref = Database.open(scratch)
                wants.append(ref.search(v, 1, include=["score"])[0]["score"])
                ref.close()
        assert any(abs(hits[id_] - w) <= 1e-5 * max(1.0, abs(w)) for w in wants), (id_, hits[id_], wants)
