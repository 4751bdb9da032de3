# Which shard holds an ID.
#
# The shard of an ID is the first 8 bytes of the BLAKE2b digest (digest size
# 8) of the ID's UTF-8 bytes, read as a little-endian unsigned integer,
# modulo the shard count. The rule depends on nothing but the ID and the
# shard count, both fixed when the collection is created, so every client
# on every machine routes an ID to the same shard for the collection's life.
import hashlib

HASH_NAME = "blake2b-8-le"


def shard_of(id_, shard_count):
    digest = hashlib.blake2b(id_.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shard_count


def group_positions(ids, shard_count):
    """Positions of ids per shard: a list with one list of indices per shard,
    each in the order the IDs were given."""
    groups = [[] for _ in range(shard_count)]
    blake2b = hashlib.blake2b
    from_bytes = int.from_bytes
    for position, id_ in enumerate(ids):
        digest = blake2b(id_.encode("utf-8"), digest_size=8).digest()
        groups[from_bytes(digest, "little") % shard_count].append(position)
    return groups
