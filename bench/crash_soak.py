"""On-demand soak of the crash test: many SIGKILL cycles against one database.

    .venv/bin/python bench/crash_soak.py [--cycles 200] [--threshold 50] [--path DIR] [--mix ingest]

Each cycle starts a child that writes, deletes, flushes, checkpoints and
reopens at random, kills it, then opens the database and checks every
acknowledged write and deletion. With --mix ingest the children never
delete, so no flush compacts slots and the ID pool's changes go to
live_ids.wal: the kills then land on that log's appends and snapshots. The summary counts the calls the children
had acknowledged, by kind, and lists the files the database directory holds
at the end.
"""
import argparse
import collections
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from crash_harness import soak, verify_codes  # noqa: E402

KINDS = {"I": "inserts/upserts", "B": "batches", "D": "deletions", "U": "metadata updates",
         "F": "flushes", "K": "checkpoints", "R": "reopens", "O": "opens"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=200)
    ap.add_argument("--threshold", type=int, default=50)
    ap.add_argument("--max-delay", type=float, default=0.8)
    ap.add_argument("--path", default=None)
    ap.add_argument("--mix", choices=["all", "ingest"], default="all")
    args = ap.parse_args()
    root = args.path or tempfile.mkdtemp(prefix="lumora-soak-")
    path = os.path.join(root, "db")
    shutil.rmtree(path, ignore_errors=True)
    start = time.time()
    ops = collections.Counter()
    alive, dead = soak(path, args.cycles, args.max_delay, args.threshold, verify=verify_codes, log=print,
                       ops=ops, mix=args.mix)
    print(f"soak passed: {args.cycles} kills, {len(alive)} alive, {len(dead)} deleted, "
          f"{time.time() - start:.0f}s")
    print("acknowledged: " + ", ".join(f"{ops[k]} {name}" for k, name in KINDS.items()))
    print("files at the end: " + " ".join(sorted(os.listdir(path))))


if __name__ == "__main__":
    main()
