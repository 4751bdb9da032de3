# ShardedDatabase: one collection split over several Lumora databases, each
# held open by a Dask actor on a worker's local disk.
#
# Invariants:
# - Every ID lives in exactly one shard, chosen by routing.shard_of from the
#   ID and the shard count fixed in the shard manifest.
# - A call either returns a result built from every shard it needs or raises;
#   a shard whose worker cannot be reached raises ShardUnavailableError
#   naming it, never a partial answer.
# - A shard's database raises its own errors; the first failing shard (by
#   index) is the one whose error the caller sees. Writes that span shards
#   are checked on the client first, so a bad argument never leaves some
#   shards written and others not.
import concurrent.futures
import operator
import os

import numpy as np

from lumora.distributed import checks, manifest, merge, routing
from lumora.distributed.shard import ShardActor
from lumora.distributed.transport import ShardLink

CLOSED_MESSAGE = (
    "database is closed: every file handle and memory map has been released; re-open it with Database.open()"
)
_EMPTY_ROWS = np.empty((0, 0), dtype=np.float32)
_VALID_FIELDS = frozenset(merge.HIT_FIELDS)
# Seconds between two checks that a busy shard's worker is still alive.
_LIVENESS_INTERVAL = 1.0
# insert_batch sends each shard its rows in parts of about this many rows, in
# order, so that the client routes the next rows while the shards write:
# large enough that a part's round trip is small beside its write, small
# enough that the first part leaves early.
_PART_ROWS = 4000
# Windows whose parts may be unfinished when the next one is routed: the
# shards write one while the client holds the next.
_WINDOWS_IN_FLIGHT = 2


class ShardUnavailableError(RuntimeError):
    """A shard's worker died or cannot be reached. The collection stays on
    disk; reopen it once the worker is back (its log recovers every
    acknowledged write)."""

    def __init__(self, shard, address, cause):
        self.shard = shard
        self.address = address
        super().__init__(f"shard {shard} (worker {address}) is unavailable: {type(cause).__name__}: {cause}")


class ShardedDatabase:
    """A collection split over Dask workers by a stable hash of each ID.

    Open with :meth:`ShardedDatabase.open`; the methods are those of
    ``lumora.Database`` with the same arguments, checks and messages."""

    def __init__(self, client, base, layout, actors, addresses, info):
        self._client = client
        self._base = base
        self._layout = layout
        self._actors = actors  # Dask actor proxies, one per shard: they keep the actors alive
        self._links = [ShardLink(client, address, actor.key) for address, actor in zip(addresses, actors)]
        self._addresses = addresses
        self._dimension = info["dimension"]
        self._metric = info["metric"]
        self._closed = False

    # ----------------------------------------------------------------- open

    @staticmethod
    def open(client, path, shards=None, dimension=None, bits=4, seed=42, metric="ip", rerank=False,
             fast_mode=True, rerank_precision=None, wal_flush_threshold=None, normalize=False,
             quantizer_type=None, text_language=None, stopwords=None, split_on_punctuation=None):
        """Open the sharded collection at `path`, creating it with `shards`
        shards (default: one per worker) when it does not exist yet. Each
        shard is the Lumora database path/shard-NNNN on the local disk of a
        worker; the other arguments are those of Database.open and apply to
        every shard. A reopen takes the layout from path/shards.json."""
        if not isinstance(path, str):
            raise TypeError(f"argument 'path': '{type(path).__name__}' object is not an instance of 'str'")
        base = os.path.abspath(path)
        layout = manifest.read_layout(base)
        workers = _workers_by_host(client)
        if layout is None:
            if dimension is None:
                raise ValueError("dimension is required when opening a new database")
            count = len(sum(workers.values(), [])) if shards is None else shards
            if type(count) is not int or count < 1:
                raise ValueError(f"shards must be a positive integer, got {count!r}")
            placement = _spread(workers, count)
            hosts = [host for host, _ in placement]
        else:
            if shards is not None and shards != layout["shard_count"]:
                raise ValueError(
                    f"shards={shards!r} does not match the {layout['shard_count']} shards of the collection at {base}"
                )
            hosts = [s["host"] for s in layout["shards"]]
            placement = _place_on_hosts(workers, hosts)
        options = dict(dimension=dimension, bits=bits, seed=seed, metric=metric, rerank=rerank,
                       fast_mode=fast_mode, rerank_precision=rerank_precision,
                       wal_flush_threshold=wal_flush_threshold, normalize=normalize,
                       quantizer_type=quantizer_type, text_language=text_language, stopwords=stopwords,
                       split_on_punctuation=split_on_punctuation)
        futures = [
            client.submit(ShardActor, os.path.join(base, manifest.shard_directory(i)), options, actor=True,
                          workers=[address], allow_other_workers=False, pure=False)
            for i, (_, address) in enumerate(placement)
        ]
        addresses = [address for _, address in placement]
        actors, first_error = [], None
        for i, future in enumerate(futures):
            try:
                actors.append(future.result())
            except Exception as e:  # the shard's open failed, or its worker did
                actors.append(None)
                if first_error is None:
                    first_error = e
        if first_error is not None:
            # Close the shards that did open, so a retry finds them unlocked.
            for actor in actors:
                if actor is not None:
                    try:
                        actor.call("close", (), {}).result()
                    except Exception:
                        pass  # the open's own error is the one to report
            _release(client, actors)
            raise first_error
        db = ShardedDatabase(client, base, layout, actors, addresses, {"dimension": None, "metric": None})
        info = db._call(0, "stats")
        db._dimension, db._metric = info["dimension"], info["metric"]
        if layout is None:
            # Written after every shard opened: a failed creation leaves no
            # manifest, and a later open starts over.
            db._layout = manifest.new_layout(hosts)
            manifest.write_layout(base, db._layout)
        return db

    # ------------------------------------------------------------ plumbing

    @property
    def shard_count(self):
        return len(self._actors)

    @property
    def shard_addresses(self):
        """Address of the worker that holds each shard, in shard order."""
        return list(self._addresses)

    def shard_of(self, id):
        return routing.shard_of(id, self.shard_count)

    def _check_open(self):
        if self._closed:
            raise RuntimeError(CLOSED_MESSAGE)

    def _submit(self, shard, method, *args, **kwargs):
        try:
            return self._links[shard].start("call", method, args, kwargs)
        except Exception as e:  # the client's event loop has stopped
            raise ShardUnavailableError(shard, self._addresses[shard], e) from e

    def _results(self, pending):
        """Wait for (shard, future) pairs; return the results in that order or
        raise the first failure. Every future is waited for, so no shard is
        still working on this call when it returns or raises. A call skipped
        after a failed one (ShardLink.start_after) gives None."""
        results, unavailable, first_error = [], None, None
        for shard, future in pending:
            try:
                outcome = self._wait(shard, future)
            except Exception as e:
                if unavailable is None:
                    unavailable = ShardUnavailableError(shard, self._addresses[shard], e)
                results.append(None)
                continue
            if outcome is None:
                results.append(None)
                continue
            ok, value = outcome
            if not ok and first_error is None:
                first_error = value
            results.append(value)
        if unavailable is not None:
            raise unavailable
        if first_error is not None:
            raise first_error
        return results

    def _wait(self, shard, future):
        # A call to a worker that died mid-call fails when its connection
        # breaks, but one sent after the death waits out Dask's connect
        # timeout, retrying a refused connection: while a call is
        # outstanding, check now and then that the worker is still part of
        # the cluster.
        while True:
            try:
                return future.result(timeout=_LIVENESS_INTERVAL)
            except concurrent.futures.CancelledError:
                # Only this method cancels, once the worker has left.
                raise ConnectionError("the worker has left the cluster") from None
            except concurrent.futures.TimeoutError:
                if future.done():
                    continue
                if self._addresses[shard] not in self._client.scheduler_info()["workers"]:
                    future.cancel()
                    raise ConnectionError("the worker has left the cluster") from None

    def _call(self, shard, method, *args, **kwargs):
        self._check_open()
        return self._results([(shard, self._submit(shard, method, *args, **kwargs))])[0]

    def _fan_out(self, method, *args, **kwargs):
        self._check_open()
        pending = [(s, self._submit(s, method, *args, **kwargs)) for s in range(self.shard_count)]
        return self._results(pending)

    def _shard_for(self, id, probe_method="get"):
        """The shard of a single ID; an ID that is not a str is handed to
        shard 0's read-only `get`, which raises the module's own TypeError."""
        if isinstance(id, str):
            return routing.shard_of(id, self.shard_count)
        self._call(0, probe_method, id)
        raise TypeError(f"argument 'id': '{type(id).__name__}' object is not an instance of 'str'")

    def _id_list(self, ids):
        """ids as a list of str, or the module's own TypeError, raised by
        shard 0's read-only get_many (it converts "ids" the same way)."""
        if checks.is_str_sequence(ids):
            return list(ids)
        self._call(0, "get_many", ids)
        return list(ids)  # a sequence type the module accepts beyond list and tuple

    @staticmethod
    def _given(**kwargs):
        # Optional arguments left at None are not sent: a shard whose module
        # predates an option still serves calls that do not use it.
        return {k: v for k, v in kwargs.items() if v is not None}

    # -------------------------------------------------------------- writes

    def insert(self, id, vector, metadata=None, document=None):
        self._call(self._shard_for(id), "insert", id, vector, metadata, document)

    def upsert(self, id, vector, metadata=None, document=None):
        self._call(self._shard_for(id), "upsert", id, vector, metadata, document)

    def update(self, id, vector, metadata=None, document=None):
        self._call(self._shard_for(id), "update", id, vector, metadata, document)

    def update_metadata(self, id, metadata=None, document=None):
        self._call(self._shard_for(id), "update_metadata", id, metadata, document)

    def delete(self, id):
        return self._call(self._shard_for(id), "delete", id)

    def insert_batch(self, ids, vectors, metadatas=None, documents=None, mode="insert"):
        """Rows are grouped by shard and each group is written by its shard in
        parallel. As with Database, a row that fails its mode (an ID that
        already exists in mode insert) fails the call; the other shards'
        rows stay written."""
        self._check_open()
        ids_ok = checks.is_str_sequence(ids)
        mode_ok = isinstance(mode, str) and mode.lower() in ("insert", "upsert", "update")
        if not (ids_ok and mode_ok):
            # An empty batch cannot write: shard 0 raises the exact ids or
            # mode error, or only the row-count mismatch of the probe.
            try:
                self._call(0, "insert_batch", ids, _EMPTY_ROWS, None, None, mode)
            except ValueError as e:
                if not str(e).startswith("ids length"):
                    raise
            ids = list(ids)
        if not checks.is_float_matrix(vectors):
            try:
                self._call(0, "insert_batch", [], vectors)
            except ValueError:
                pass  # convertible after all: only the empty ids list differed
            vectors = np.asarray(vectors)
        rows = vectors.shape[0]
        if len(ids) != rows:
            raise ValueError(f"ids length ({len(ids)}) does not match number of vectors ({rows})")
        if rows > 0 and vectors.shape[1] != self._dimension:
            raise ValueError(f"vector dimension mismatch: expected {self._dimension}, got {vectors.shape[1]}")
        if not np.isfinite(vectors).all():
            raise ValueError("vectors contain non-finite values (NaN or Inf)")
        checks.check_batch_lists(metadatas, documents, rows)
        if rows == 0:
            return None
        self._write_in_parts(ids, vectors, metadatas if isinstance(metadatas, list) else None,
                             documents if isinstance(documents, list) else None, mode)
        return None

    def _write_in_parts(self, ids, vectors, metadatas, documents, mode):
        # The rows are routed a window at a time; each shard's rows of a
        # window form one part. A shard writes its parts in the order of the
        # rows, each one starting when the one before it has succeeded, while
        # the client routes the next windows. Before window w is sent, every
        # part of window w - 2 has finished: that bounds the rows held on
        # the client, and a part that failed in window w - 2 is seen before
        # window w leaves, so no shard is sent anything beyond the window
        # after a failing one.
        count = self.shard_count
        window = _PART_ROWS * count
        sent = []  # per window sent: its (shard, future) parts
        tails = [None] * count  # each shard's latest part
        for begin in range(0, len(ids), window):
            if len(sent) >= _WINDOWS_IN_FLIGHT:
                for shard, future in sent[-_WINDOWS_IN_FLIGHT]:
                    self._settle(shard, future)
                if any(_failed(future) for parts in sent[-_WINDOWS_IN_FLIGHT:] for _, future in parts):
                    break
            end = min(begin + window, len(ids))
            window_ids = ids[begin:end]
            parts = []
            for shard, positions in enumerate(routing.group_positions(window_ids, count)):
                if not positions:
                    continue
                rows = [begin + p for p in positions]
                part = ([window_ids[p] for p in positions],
                        vectors[rows] if len(rows) < len(ids) else vectors,
                        None if metadatas is None else [metadatas[r] for r in rows],
                        None if documents is None else [documents[r] for r in rows],
                        mode)
                tails[shard] = self._links[shard].start_after(tails[shard], "call", "insert_batch", part, {})
                parts.append((shard, tails[shard]))
            sent.append(parts)
        self._results(sorted((part for parts in sent for part in parts), key=lambda p: p[0]))

    def _settle(self, shard, future):
        """Wait until future is finished, however it ends: _results reports it."""
        try:
            self._wait(shard, future)
        except Exception:
            pass

    def delete_batch(self, ids=None, where_filter=None):
        self._check_open()
        if ids is None:
            # None is refused exactly as the module refuses it.
            self._call(0, "delete_batch", None, where_filter)
        ids = [] if ids is None else self._id_list(ids)
        if where_filter is not None and not isinstance(where_filter, dict):
            self._call(0, "list_ids", where_filter)  # raises the module's TypeError
        groups = routing.group_positions(ids, self.shard_count)
        pending = []
        for shard, positions in enumerate(groups):
            # With a filter every shard runs its filter pass; without one only
            # the shards that hold listed IDs have work to do.
            if positions or where_filter:
                part = [ids[p] for p in positions]
                pending.append((shard, self._submit(shard, "delete_batch", part, where_filter)))
        return sum(self._results(pending))

    # --------------------------------------------------------------- reads

    def get(self, id):
        return self._call(self._shard_for(id), "get", id)

    def __contains__(self, id):
        if not isinstance(id, str):
            raise TypeError(f"argument 'id': '{type(id).__name__}' object is not an instance of 'str'")
        return self.get(id) is not None

    def get_many(self, ids):
        self._check_open()
        ids = self._id_list(ids)
        out = [None] * len(ids)
        groups = routing.group_positions(ids, self.shard_count)
        pending = [(s, self._submit(s, "get_many", [ids[p] for p in positions]))
                   for s, positions in enumerate(groups) if positions]
        for (shard, _), records in zip(pending, self._results(pending)):
            for position, record in zip(groups[shard], records):
                out[position] = record
        return out

    def count(self, filter=None):
        return sum(self._fan_out("count", filter))

    def __len__(self):
        return self.count()

    def list_all(self):
        """Live IDs, shard by shard, each shard's in ascending slot order."""
        return [id for ids in self._fan_out("list_all") for id in ids]

    def list_ids(self, where_filter=None, limit=None, offset=0):
        """Matching IDs in the order of list_all, after `offset`, at most `limit`."""
        self._check_open()
        if not (isinstance(where_filter, (dict, type(None))) and isinstance(limit, (int, type(None)))
                and isinstance(offset, int)):
            # Shard 0 converts the arguments first, as Database does, and
            # raises the module's own error for a wrong type.
            self._call(0, "list_ids", where_filter, limit, offset)
            limit = None if limit is None else operator.index(limit)
            offset = operator.index(offset)
        if offset < 0:
            raise ValueError(f"offset must be >= 0, got {offset}")
        if limit is not None and limit < 0:
            raise ValueError(f"limit must be >= 0, got {limit}")
        # Each shard returns its first offset + limit matches at most.
        per_shard_limit = None if limit is None else min(offset + limit, 2**63 - 1)
        ids = [id for part in self._fan_out("list_ids", where_filter, per_shard_limit, 0) for id in part]
        return ids[offset:] if limit is None else ids[offset:offset + limit]

    def list_metadata_values(self, field):
        return merge.merge_counts(self._fan_out("list_metadata_values", field))

    def stats(self):
        """The shards' stats summed (counts and sizes), the shared values
        (dimension, bits, metric) once, has_index true when every shard has
        one, and each shard's own dict under "shards"."""
        return merge.merge_stats(self._fan_out("stats"))

    def search(self, query, top_k, filter=None, _use_ann=None, ann_search_list_size=None, include=None,
               rerank_factor=None, nprobe=None, hybrid=None):
        """Every shard searches for top_k; the best top_k of their hits are
        returned. With `hybrid`, each shard fuses with its own BM25
        statistics and ranks, so fused scores can differ from one database's."""
        send, fields = _include_for_merge(include)
        per_shard = self._fan_out("search", query, top_k, filter, **self._given(
            _use_ann=_use_ann, ann_search_list_size=ann_search_list_size, include=send,
            rerank_factor=rerank_factor, nprobe=nprobe, hybrid=hybrid))
        return merge.project(merge.merge_hits(per_shard, top_k, self._smaller_is_better()), fields)

    def query(self, query_embeddings, n_results=10, where_filter=None, _use_ann=None, ann_search_list_size=None,
              rerank_factor=None, include=None, hybrid=None):
        send, fields = _include_for_merge(include)
        per_shard = self._fan_out("query", query_embeddings, n_results, where_filter, **self._given(
            _use_ann=_use_ann, ann_search_list_size=ann_search_list_size, rerank_factor=rerank_factor,
            include=send, hybrid=hybrid))
        smaller = self._smaller_is_better()
        return [merge.project(merge.merge_hits(rows, n_results, smaller), fields) for rows in zip(*per_shard)]

    def explain(self, query, text, top_k=10, weight=None, rrf_k=None, oversample=None, filter=None,
                _use_ann=None, ann_search_list_size=None, rerank_factor=None):
        """Hybrid provenance, merged by fused score. Ranks and BM25 scores are
        those of the shard that holds each document."""
        per_shard = self._fan_out("explain", query, text, top_k, **self._given(
            weight=weight, rrf_k=rrf_k, oversample=oversample, filter=filter, _use_ann=_use_ann,
            ann_search_list_size=ann_search_list_size, rerank_factor=rerank_factor))
        # explain reports fused scores unflipped on every metric: higher is better.
        return merge.merge_hits(per_shard, top_k, smaller_is_better=False)

    def _smaller_is_better(self):
        # On L2 search and query report distances (and negated fused scores).
        return self._metric == "l2"

    # --------------------------------------------------------- maintenance

    def flush(self):
        self._fan_out("flush")

    def checkpoint(self):
        self._fan_out("checkpoint")

    def create_index(self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None,
                     n_refinements=None):
        self._fan_out("create_index", **self._given(
            max_degree=max_degree, ef_construction=ef_construction, search_list_size=search_list_size,
            alpha=alpha, n_refinements=n_refinements))

    def update_index(self, max_degree=None, ef_construction=None, search_list_size=None, alpha=None,
                     n_refinements=None):
        self._fan_out("update_index", **self._given(
            max_degree=max_degree, ef_construction=ef_construction, search_list_size=search_list_size,
            alpha=alpha, n_refinements=n_refinements))

    def create_coarse_index(self, n_clusters=256):
        """Builds an IVF index of n_clusters clusters on every shard."""
        self._fan_out("create_coarse_index", n_clusters)

    def close(self):
        """Close every shard, then release the actors. A shard that cannot be
        reached is reported after the others have been closed."""
        if self._closed:
            return None
        pending = []
        unavailable = None
        for shard in range(self.shard_count):
            try:
                pending.append((shard, self._submit(shard, "close")))
            except ShardUnavailableError as e:
                unavailable = unavailable or e
        try:
            self._results(pending)
        finally:
            self._closed = True
            _release(self._client, self._actors)
            self._actors = [None] * len(self._actors)
        if unavailable is not None:
            raise unavailable
        return None

    def __enter__(self):
        return self

    def __exit__(self, exc_type=None, exc_value=None, traceback=None):
        self.close()
        return False


def _failed(future):
    """True when a call has finished without success (or was skipped)."""
    if not future.done():
        return False
    if future.cancelled() or future.exception() is not None:
        return True
    outcome = future.result()
    return outcome is None or not outcome[0]


def _include_for_merge(include):
    """(include to send to the shards, fields to keep in the merged hits).
    Merging needs every hit's id and score, so they are always asked for and
    dropped afterwards when the caller did not ask for them."""
    if include is None or not checks.is_str_sequence(include):
        return include, None  # all fields, or a value the shards will refuse
    fields = {f.lower() for f in include if f.isascii()}
    return list(include) + ["id", "score"], fields & _VALID_FIELDS


def _workers_by_host(client):
    """Worker addresses grouped by host, hosts and addresses sorted."""
    by_host = {}
    for address, info in client.scheduler_info()["workers"].items():
        by_host.setdefault(info["host"], []).append(address)
    if not by_host:
        raise RuntimeError("the Dask cluster has no workers")
    return {host: sorted(addrs) for host, addrs in sorted(by_host.items())}


def _spread(workers, count):
    """(host, address) for each of count new shards, round-robin over workers."""
    flat = [(host, address) for host, addrs in workers.items() for address in addrs]
    return [flat[i % len(flat)] for i in range(count)]


def _place_on_hosts(workers, hosts):
    """(host, address) for existing shards: each must go to a worker on the
    host whose disk holds its directory; round-robin among that host's workers."""
    used = {}
    placement = []
    for i, host in enumerate(hosts):
        addrs = workers.get(host)
        if not addrs:
            raise RuntimeError(f"shard {i}: no Dask worker runs on host {host}, whose disk holds the shard")
        n = used.get(host, 0)
        used[host] = n + 1
        placement.append((host, addrs[n % len(addrs)]))
    return placement


def _release(client, actors):
    # Dropping the last reference to an actor makes its worker delete it,
    # which drops (or, after close, has already released) the shard's handle.
    for i in range(len(actors)):
        actors[i] = None
