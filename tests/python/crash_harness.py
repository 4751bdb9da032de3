"""Kill a writing child with SIGKILL at random moments and check, after every
kill, that the database opens and holds exactly what was acknowledged."""
import os
import random
import signal
import subprocess
import sys
import threading
import time

from lumora import Database

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_child.py")


def run_cycle(path, prefix, seed, max_delay, threshold=None):
    """One child run, killed after a random delay. Returns (inserted, deleted)."""
    args = [sys.executable, CHILD, path, prefix, str(seed)]
    if threshold is not None:
        args.append(str(threshold))
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(child.stdout), daemon=True)
    reader.start()
    time.sleep(random.Random(seed).uniform(0.05, max_delay))
    child.send_signal(signal.SIGKILL)
    child.wait()
    reader.join()
    err = child.stderr.read()
    if child.returncode != -signal.SIGKILL:
        raise AssertionError(f"child exited on its own ({child.returncode}): {err}")
    inserted, deleted = set(), set()
    for line in lines:
        if not line.endswith("\n"):
            continue  # cut by the kill: not acknowledged as a whole line
        kind, *ids = line.split()
        if kind in ("I", "B"):
            inserted.update(ids)
            deleted.difference_update(ids)
        elif kind == "D":
            deleted.update(ids)
            inserted.difference_update(ids)
    return inserted, deleted


def check(path, expected_alive, expected_dead, verify=None):
    db = Database.open(path)
    try:
        missing = [i for i in expected_alive if i not in db]
        resurrected = [i for i in expected_dead if i in db]
        assert not missing, f"{len(missing)} acknowledged writes lost, e.g. {missing[:5]}"
        assert not resurrected, f"{len(resurrected)} acknowledged deletes undone, e.g. {resurrected[:5]}"
        if verify is not None:
            verify(db, expected_alive)
    finally:
        db.close()


def soak(path, cycles, max_delay=0.6, threshold=None, verify=None, log=None):
    alive, dead = set(), set()
    for cycle in range(cycles):
        inserted, deleted = run_cycle(path, f"c{cycle}", cycle, max_delay, threshold)
        alive = (alive - deleted) | inserted
        dead = (dead - inserted) | deleted
        check(path, alive, dead, verify)
        if log:
            log(f"cycle {cycle}: {len(alive)} alive, {len(dead)} deleted: ok")
    return alive, dead
