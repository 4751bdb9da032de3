# The shard manifest: the layout of a sharded collection, fixed at creation.
#
# File "shards.json" in the collection's base directory on the client,
# pretty-printed JSON with two-space indentation:
#
#   {
#     "format": "lumora-shards",
#     "version": 1,
#     "hash": "blake2b-8-le",        routing rule of routing.py
#     "shard_count": N,              N >= 1
#     "shards": [                    exactly N entries, in shard order
#       {"directory": "shard-0000", "host": "127.0.0.1"}, ...
#     ]
#   }
#
# Each shard is an ordinary Lumora database in <base>/<directory> on the
# local disk of a worker on <host>; its own manifest.json keeps the creation
# options, so only the layout lives here. Reading checks every field: a
# damaged manifest is an error naming the file, never a guessed layout.
import json
import os

from lumora.distributed.routing import HASH_NAME

FILE_NAME = "shards.json"
FORMAT = "lumora-shards"
VERSION = 1


def manifest_path(base):
    return os.path.join(base, FILE_NAME)


def shard_directory(index):
    return f"shard-{index:04d}"


def new_layout(hosts):
    return {
        "format": FORMAT,
        "version": VERSION,
        "hash": HASH_NAME,
        "shard_count": len(hosts),
        "shards": [{"directory": shard_directory(i), "host": host} for i, host in enumerate(hosts)],
    }


def write_layout(base, layout):
    # Written once, at creation, through a sibling file and a rename, so a
    # crash leaves either no manifest (nothing was created) or a whole one.
    os.makedirs(base, exist_ok=True)
    path = manifest_path(base)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(layout, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def read_layout(base):
    """The layout stored under base, or None when there is no manifest."""
    path = manifest_path(base)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as e:
        raise RuntimeError(f"{path}: cannot read the shard manifest: {e}") from None
    try:
        layout = json.loads(text)
    except ValueError as e:
        raise RuntimeError(f"{path}: damaged shard manifest: {e}") from None
    _check_layout(path, layout)
    return layout


def _check_layout(path, layout):
    def damaged(what):
        raise RuntimeError(f"{path}: damaged shard manifest: {what}")

    if not isinstance(layout, dict):
        damaged("not a JSON object")
    if layout.get("format") != FORMAT:
        damaged(f'"format" is not "{FORMAT}"')
    if layout.get("version") != VERSION:
        damaged(f'unsupported "version" {layout.get("version")!r}')
    if layout.get("hash") != HASH_NAME:
        damaged(f'unknown "hash" {layout.get("hash")!r}')
    count = layout.get("shard_count")
    if type(count) is not int or count < 1:
        damaged('"shard_count" must be a positive integer')
    shards = layout.get("shards")
    if not isinstance(shards, list) or len(shards) != count:
        damaged(f'"shards" must list exactly {count} shards')
    for i, shard in enumerate(shards):
        if not isinstance(shard, dict) or shard.get("directory") != shard_directory(i):
            damaged(f'shard {i} must have "directory" "{shard_directory(i)}"')
        if not isinstance(shard.get("host"), str):
            damaged(f'shard {i} has no "host"')
