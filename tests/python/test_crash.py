import functools

import pytest

from crash_harness import soak, verify_codes


@pytest.mark.parametrize("threshold", [None, 7])
def test_sigkill_mid_ingest_keeps_every_acknowledged_write(tmp_path, threshold):
    alive, dead = soak(str(tmp_path / "db"), cycles=6, max_delay=0.5, threshold=threshold,
                       verify=functools.partial(verify_codes, sample=5))
    assert alive, "the child acknowledged nothing; the test proved nothing"
