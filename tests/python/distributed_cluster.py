"""A LocalCluster for the tests of lumora.distributed: worker processes bound
to 127.0.0.1 only, no dashboard, started and stopped by the test module."""
import contextlib
import logging
import os
import time

import dask
from distributed import Client, LocalCluster

# Bounds every wait on the cluster; a dead worker is detected well before.
CONNECT_TIMEOUT = "10s"


@contextlib.contextmanager
def local_client(n_workers=2):
    with dask.config.set({"distributed.comm.timeouts.connect": CONNECT_TIMEOUT,
                          "distributed.scheduler.allowed-failures": 0}):
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, protocol="tcp",
                               silence_logs=logging.CRITICAL)
        client = Client(cluster, timeout=60)
        try:
            client.wait_for_workers(n_workers, timeout=60)
            yield client
        finally:
            client.close(timeout=30)
            cluster.close(timeout=30)


def worker_pid(client, address):
    return client.run(os.getpid, workers=[address])[address]


def wait_for_replacement(client, gone, n_workers=2, timeout=60):
    """Wait until `gone` has left the cluster and n_workers are up again."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        workers = client.scheduler_info()["workers"]
        if gone not in workers and len(workers) >= n_workers:
            return
        time.sleep(0.1)
    raise AssertionError(f"worker {gone} was not replaced within {timeout} s")
