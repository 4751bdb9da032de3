# Which shard holds an ID.
#
# The shard of an ID is the first 8 bytes of the BLAKE2b digest (digest size
# 8) of the ID's UTF-8 bytes, read as a little-endian unsigned integer,
# modulo the shard count. The rule depends on nothing but the ID and the
# shard count, both fixed when the collection is created, so every client
# on every machine routes an ID to the same shard for the collection's life.
#
# A batch is routed in one pass: the digests are joined into one buffer and
# read as a NumPy array, so the reduction and the grouping cost no Python
# object per ID beyond the digest itself.
import functools
import hashlib

import numpy as np

HASH_NAME = "blake2b-8-le"

_digest = functools.partial(hashlib.blake2b, digest_size=8)


def shard_of(id_, shard_count):
    return int.from_bytes(_digest(id_.encode("utf-8")).digest(), "little") % shard_count


def shards_of(ids, shard_count):
    """The shard of each of ids (a sequence of str), as an int64 array."""
    digests = b"".join([_digest(b).digest() for b in map(str.encode, ids)])
    hashes = np.frombuffer(digests, dtype="<u8")
    return (hashes % np.uint64(shard_count)).astype(np.int64)


def group_positions(ids, shard_count):
    """Positions of ids per shard: a list with one list of indices per shard,
    each in the order the IDs were given."""
    return split_by_shard(shards_of(ids, shard_count), shard_count)


def split_by_shard(shards, shard_count):
    """Positions per shard from the shard of each position (shards_of)."""
    order = np.argsort(shards, kind="stable")  # stable: each group keeps the given order
    bounds = np.searchsorted(shards[order], np.arange(shard_count + 1))
    return [order[bounds[s]:bounds[s + 1]].tolist() for s in range(shard_count)]
