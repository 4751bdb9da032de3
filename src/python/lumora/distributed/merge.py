# Merging per-shard results into the answer one database would give.
#
# Each shard returns its own best hits, best first; the global top k is
# among them, since every hit lives in exactly one shard. Hits are ordered by
# score (descending, or ascending where the reported score is a distance)
# and, on equal scores, by the UTF-8 bytes of the ID, so the merged order
# does not depend on which shard answered first.

HIT_FIELDS = ("id", "score", "metadata", "document")


def merge_hits(per_shard, top_k, smaller_is_better):
    hits = [hit for shard_hits in per_shard for hit in shard_hits]
    if smaller_is_better:
        hits.sort(key=lambda h: (h["score"], h["id"].encode("utf-8")))
    else:
        hits.sort(key=lambda h: (-h["score"], h["id"].encode("utf-8")))
    return hits[:top_k]


def project(hits, fields):
    """Keep only the requested fields of each hit, in the hit's own order.
    fields is None for all of them."""
    if fields is None:
        return hits
    return [{k: v for k, v in hit.items() if k in fields} for hit in hits]


# Keys of stats() that describe the database rather than count something:
# taken from the first shard. Booleans hold for the collection only when
# they hold for every shard; every other integer is a count and is summed.
_SHARED_STATS = ("dimension", "bits", "metric")


def merge_stats(per_shard):
    merged = {}
    for key, first in per_shard[0].items():
        values = [s[key] for s in per_shard]
        if key in _SHARED_STATS:
            merged[key] = first
        elif isinstance(first, bool):
            merged[key] = all(values)
        elif isinstance(first, int):
            merged[key] = sum(values)
        else:
            merged[key] = first
    merged["shard_count"] = len(per_shard)
    merged["shards"] = per_shard
    return merged


def merge_counts(per_shard):
    """Sum of dicts from value text to count (list_metadata_values)."""
    merged = {}
    for counts in per_shard:
        for key, n in counts.items():
            merged[key] = merged.get(key, 0) + n
    return merged
