# Merging per-shard results into the answer one database would give.
#
# Each shard returns its own best hits, best first; the global top k is
# among them, since every hit lives in exactly one shard. Hits are ordered by
# score (descending, or ascending where the reported score is a distance)
# and, on equal scores, by the UTF-8 bytes of the ID, so the merged order
# does not depend on which shard answered first.
#
# The merge walks the shards' lists in score order and stops after the k-th
# hit and the hits that tie with it: its cost grows with k and the log of
# the shard count, not with every hit of every shard. Only those hits are
# then ordered on their IDs.
import heapq
import itertools
import operator

HIT_FIELDS = ("id", "score", "metadata", "document")

_score = operator.itemgetter("score")


def merge_hits(per_shard, top_k, smaller_is_better):
    descending = not smaller_is_better
    # A shard's list is already in score order; sorting it again is one
    # linear check, and keeps the merge right should a shard order otherwise.
    runs = [sorted(hits, key=_score, reverse=descending) for hits in per_shard]
    walk = heapq.merge(*runs, key=_score, reverse=descending)
    best = list(itertools.islice(walk, top_k))
    if best and len(best) == top_k:
        # Hits that tie with the k-th compete for the last places on their ID.
        last = best[-1]["score"]
        best.extend(itertools.takewhile(lambda h: h["score"] == last, walk))
    # Python orders str by code point, which is the order of the UTF-8 bytes.
    if descending:
        best.sort(key=lambda h: (-h["score"], h["id"]))
    else:
        best.sort(key=lambda h: (h["score"], h["id"]))
    return best[:top_k]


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
