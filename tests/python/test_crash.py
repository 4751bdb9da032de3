import collections
import functools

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
