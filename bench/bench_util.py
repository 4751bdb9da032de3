"""Helpers the Python benchmarks share."""
import resource

import numpy as np


def cpu_seconds():
    """User and system time of every thread of this process: on a shared
    machine wall time also counts the waits for a core."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def recall(found, truth):
    """Mean share of each truth row found in the matching result row."""
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))
