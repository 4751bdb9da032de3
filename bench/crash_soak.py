"""On-demand soak of the crash test: many SIGKILL cycles against one database.

    .venv/bin/python bench/crash_soak.py [--cycles 200] [--threshold 50] [--path DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from crash_harness import soak, verify_codes  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=200)
    ap.add_argument("--threshold", type=int, default=50)
    ap.add_argument("--max-delay", type=float, default=0.8)
    ap.add_argument("--path", default=None)
    args = ap.parse_args()
    root = args.path or tempfile.mkdtemp(prefix="lumora-soak-")
    path = os.path.join(root, "db")
    shutil.rmtree(path, ignore_errors=True)
    start = time.time()
    alive, dead = soak(path, args.cycles, args.max_delay, args.threshold, verify=verify_codes, log=print)
    print(f"soak passed: {args.cycles} kills, {len(alive)} alive, {len(dead)} deleted, "
          f"{time.time() - start:.0f}s")


if __name__ == "__main__":
    main()
