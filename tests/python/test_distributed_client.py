"""The client-side pieces of lumora.distributed that need no cluster: the
routing of IDs to shards and the merge of per-shard hits."""
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lumora.distributed import merge, routing

# The shard of each ID is fixed for a collection's life: these values were
# produced when the rule was introduced, so any change to it shows here.
ROUTED_IDS = ["", "a", "doc-1", "é", "日本語", "x" * 300, "v0", "v1", "v2", "v3"]


@pytest.mark.parametrize("shard_count, expected", [
    (1, [0] * 10),
    (2, [0, 0, 0, 1, 0, 0, 0, 0, 1, 1]),
    (3, [0, 2, 1, 0, 0, 2, 1, 2, 0, 0]),
    (7, [5, 4, 4, 5, 0, 2, 0, 5, 1, 4]),
])
def test_routing_is_stable(shard_count, expected):
    assert [routing.shard_of(i, shard_count) for i in ROUTED_IDS] == expected
    assert routing.shards_of(ROUTED_IDS, shard_count).tolist() == expected
    groups = routing.group_positions(ROUTED_IDS, shard_count)
    assert groups == [[p for p, s in enumerate(expected) if s == shard] for shard in range(shard_count)]


def test_group_positions_of_nothing():
    assert routing.group_positions([], 3) == [[], [], []]


def reference_merge(per_shard, top_k, smaller_is_better):
    sign = 1 if smaller_is_better else -1
    hits = [h for hits in per_shard for h in hits]
    return sorted(hits, key=lambda h: (sign * h["score"], h["id"].encode("utf-8")))[:top_k]


# IDs as users write them (any valid UTF-8, so no lone surrogates) and
# scores drawn from a few values, so that ties across shards, and ties at the
# k-th place, are common.
ids = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=4)
shard_lists = st.lists(st.lists(st.sampled_from([0.5, 0.25, -1.0, 2.0, 0.0]), max_size=12), min_size=1, max_size=5)


@settings(max_examples=300, deadline=None)
@given(shard_lists, st.sets(ids, min_size=60, max_size=60), st.integers(1, 70), st.booleans(), st.randoms())
def test_merge_equals_a_full_sort(scores_per_shard, id_pool, top_k, smaller_is_better, rnd):
    pool = sorted(id_pool)
    rnd.shuffle(pool)
    per_shard = []
    for scores in scores_per_shard:
        hits = [{"id": pool.pop(), "score": s, "metadata": None} for s in scores]
        # A shard lists its hits best first; equal scores in any order.
        rnd.shuffle(hits)
        hits.sort(key=lambda h: h["score"], reverse=not smaller_is_better)
        per_shard.append(hits)
    assert merge.merge_hits(per_shard, top_k, smaller_is_better) == \
        reference_merge(per_shard, top_k, smaller_is_better)


@pytest.mark.parametrize("smaller_is_better", [False, True])
def test_merge_of_shards_out_of_score_order(smaller_is_better):
    # Nothing depends on a shard's own order being right.
    rng = random.Random(5)
    per_shard = [[{"id": f"s{s}-{i}", "score": rng.choice([1.0, 2.0, 3.0])} for i in range(20)] for s in range(3)]
    for k in (1, 7, 60, 100):
        assert merge.merge_hits(per_shard, k, smaller_is_better) == reference_merge(per_shard, k, smaller_is_better)
