import collections
import functools
import os

import pytest

from crash_harness import soak, verify_codes


@pytest.mark.parametrize("threshold, cycles", [(None, 4), (7, 10)])
def test_sigkill_keeps_every_acknowledged_write(tmp_path, threshold, cycles):
    ops = collections.Counter()
    alive, dead = soak(str(tmp_path / "db"), cycles=cycles, max_delay=0.5, threshold=threshold,
                       verify=functools.partial(verify_codes, sample=5), ops=ops)
    assert alive, "the child acknowledged nothing; the test proved nothing"
    if threshold is not None:
        # The kills fell among flushes, deletions and reopens, not only writes.
        assert ops["D"] and ops["F"] + ops["K"] and ops["R"], ops


def test_sigkill_during_ingest_with_the_id_pool_logged(tmp_path):
    """Without deletions no flush compacts slots, so flushes append the ID
    pool's changes to live_ids.wal and rewrite live_ids.bin only now and
    then; kills land on both, and on reopens that replay the pool's log."""
    logged = []

    def pool_log_records(path):
        # Beyond its 32-byte header, the log holds records at this kill.
        log = os.path.join(path, "live_ids.wal")
        logged.append(os.path.exists(log) and os.path.getsize(log) > 32)

    ops = collections.Counter()
    alive, _ = soak(str(tmp_path / "db"), cycles=8, max_delay=0.5, threshold=7,
                    verify=functools.partial(verify_codes, sample=5), ops=ops, mix="ingest",
                    after_kill=pool_log_records)
    assert alive and ops["F"] and ops["R"], ops
    assert any(logged), "no kill found the ID pool's log holding records"
