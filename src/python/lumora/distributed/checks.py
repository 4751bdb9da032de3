# Client-side argument checks for writes that are split between shards.
#
# A write that goes to several shards must be refused as a whole before any
# shard sees it, or a bad row could leave the other shards' rows written.
# These checks raise what Database raises, in the same order; where the
# exact wording of a type error lives in the module, the caller asks one
# shard to raise it with a call that cannot write (see ShardedDatabase).
import itertools

import numpy as np


def is_str_sequence(obj):
    """True when obj is a list or tuple of str: what every shard accepts as
    a sequence of IDs. Anything else is handed to a shard to judge."""
    # map keeps the per-ID test in C: it runs over every row of a batch.
    return isinstance(obj, (list, tuple)) and all(map(isinstance, obj, itertools.repeat(str)))


def is_float_matrix(obj):
    return isinstance(obj, np.ndarray) and obj.ndim == 2 and obj.dtype in (np.float32, np.float64)


def check_batch_lists(metadatas, documents, rows):
    """The metadatas and documents checks of insert_batch, for the whole
    batch: list lengths, entry types and metadata keys."""
    if isinstance(metadatas, list):
        if len(metadatas) != rows:
            raise ValueError(f"metadatas length {len(metadatas)} does not match ids/vectors length {rows}")
    if isinstance(documents, list):
        if len(documents) != rows:
            raise ValueError(f"documents length {len(documents)} does not match ids/vectors length {rows}")
    if isinstance(metadatas, list):
        for m in metadatas:
            if m is None:
                continue
            if not isinstance(m, dict):
                raise TypeError(f"argument 'metadatas': '{type(m).__name__}' object is not an instance of 'dict'")
            _check_keys(m, "metadatas")
    if isinstance(documents, list):
        for doc in documents:
            if doc is not None and not isinstance(doc, str):
                raise TypeError(f"argument 'documents': '{type(doc).__name__}' object is not an instance of 'str'")


def _check_keys(value, arg):
    # Metadata conversion refuses a non-str key at any depth; other values
    # always convert (unsupported ones become null).
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            for k, item in v.items():
                if not isinstance(k, str):
                    raise TypeError(f"argument '{arg}': metadata keys must be str, not '{type(k).__name__}'")
                stack.append(item)
        elif isinstance(v, (list, tuple)):
            stack.extend(v)
