"""A worker killed mid-ingest: the collection reports the shard, never a
partial answer, and after reopening every acknowledged write is there."""
import os
import signal
import threading

import numpy as np
import pytest

from distributed_cluster import local_client, wait_for_replacement, worker_pid
from lumora.distributed import ShardedDatabase, ShardUnavailableError

DIM = 16
BATCH = 40


@pytest.fixture(scope="module")
def client():
    with local_client() as c:
        yield c


def test_worker_killed_mid_ingest_loses_no_acknowledged_write(client, tmp_path):
    base = str(tmp_path / "c")
    db = ShardedDatabase.open(client, base, shards=2, dimension=DIM, wal_flush_threshold=100)
    victim = 1
    victim_address = db.shard_addresses[victim]
    rng = np.random.default_rng(3)
    acknowledged = []
    failure = []
    enough = threading.Event()

    def ingest():
        batch = 0
        try:
            while True:
                ids = [f"b{batch}-r{r}" for r in range(BATCH)]
                db.insert_batch(ids, rng.standard_normal((BATCH, DIM)).astype(np.float32),
                                [{"batch": batch}] * BATCH)
                acknowledged.extend(ids)
                batch += 1
                if batch == 25:
                    enough.set()
        except Exception as e:
            failure.append(e)
            enough.set()

    writer = threading.Thread(target=ingest)
    writer.start()
    assert enough.wait(timeout=120)
    os.kill(worker_pid(client, victim_address), signal.SIGKILL)
    writer.join(timeout=120)
    assert not writer.is_alive()

    assert len(failure) == 1 and isinstance(failure[0], ShardUnavailableError), failure
    assert failure[0].shard == victim and f"shard {victim} " in str(failure[0])
    assert len(acknowledged) >= 25 * BATCH
    # Reads are refused too rather than answered from the surviving shard.
    with pytest.raises(ShardUnavailableError, match=f"^shard {victim} "):
        db.count()
    with pytest.raises(ShardUnavailableError, match=f"^shard {victim} "):
        db.search(np.ones(DIM, np.float32), 5)
    # Closing closes the surviving shard, then reports the lost one.
    with pytest.raises(ShardUnavailableError):
        db.close()

    wait_for_replacement(client, victim_address)
    again = ShardedDatabase.open(client, base)
    try:
        records = again.get_many(acknowledged)
        missing = [i for i, r in zip(acknowledged, records) if r is None]
        assert missing == []
        assert records[-1]["metadata"] == {"batch": len(acknowledged) // BATCH - 1}
        assert again.count() >= len(acknowledged)
    finally:
        again.close()
