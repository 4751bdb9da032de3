#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first: util, quantizer, storage, then metadata, text and
index beside each other (index may read metadata, to apply filters while it
produces candidates), then engine, then python. The static libraries already
refuse upward calls at link time; this also covers header-only code.
Usage: check_includes.py SRC_DIR
"""
import os
import re
import sys

ALLOWED = {
    "util": {"util"},
    "quantizer": {"quantizer", "util"},
    "storage": {"storage", "quantizer", "util"},
    "metadata": {"metadata", "storage", "util"},
    "text": {"text", "storage", "util"},
    "index": {"index", "metadata", "storage", "quantizer", "util"},
    "engine": {"engine", "index", "metadata", "text", "storage", "quantizer", "util"},
    "python": {"python", "engine", "index", "metadata", "text", "storage", "quantizer", "util"},
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([a-z_]+)/')


def main(src):
    bad = []
    for layer in sorted(os.listdir(src)):
        if layer not in ALLOWED:
            if os.path.isdir(os.path.join(src, layer)):
                bad.append(f"src/{layer}: a directory that is not a known layer")
            continue
        for root, _, files in os.walk(os.path.join(src, layer)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(root, name)
                with open(path, errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in ALLOWED and m.group(1) not in ALLOWED[layer]:
                            bad.append(f"{os.path.relpath(path, os.path.dirname(src))}:{n}: "
                                       f"{layer} includes {m.group(1)}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
