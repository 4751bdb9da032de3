# A database directory read file by file, never opened as a database: the
# command-line tool's info and verify work from this, so they change
# nothing (no log replay, no flush, no manifest rewrite) and work beside a
# handle that has the directory open.
#
# Every file is opened read-only and decoded by the engine's own decoders
# (lumora._files), so a file is judged exactly as open would judge it. What
# is wrong is collected as problems, each naming its file; what open would
# repair or legitimately ignore is collected as notes.
from __future__ import annotations

import json
import os
import struct
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from lumora._lumora import _files

MANIFEST = "manifest.json"
QUANTIZER = "quantizer.bin"
WAL = "wal.log"
LIVE_CODES = "live_codes.bin"
LIVE_VECTORS = "live_vectors.bin"
LIVE_IDS = "live_ids.bin"
LIVE_IDS_LOG = "live_ids.wal"
METADATA = "metadata.bin"
METADATA_DOCS = "metadata.docs.zst"
METADATA_WAL = "metadata.wal"
METADATA_IDX = "metadata.idx"
GRAPH = "graph.bin"
GRAPH_IDS = "graph_ids.json"
DELTA_IDS = "delta_ids.json"
IVF = "ivf.bin"
BM25 = "bm25.idx"
COMPACTION_STATE = "compaction_state.json"
SWAP_JOURNAL = "swap_journal.json"

# What each file holds, for listings; segments are matched by pattern.
DESCRIPTIONS = {
    MANIFEST: "manifest (JSON)",
    QUANTIZER: "quantizer state",
    WAL: "write-ahead log",
    LIVE_CODES: "code records",
    LIVE_VECTORS: "raw-vector records",
    LIVE_IDS: "ID pool",
    LIVE_IDS_LOG: "ID pool log",
    METADATA: "metadata properties",
    METADATA_DOCS: "documents",
    METADATA_WAL: "metadata log",
    METADATA_IDX: "metadata indexes",
    GRAPH: "graph index",
    GRAPH_IDS: "graph node slots (JSON)",
    DELTA_IDS: "slots since the graph build (JSON)",
    IVF: "IVF coarse index",
    BM25: "BM25 text index",
    COMPACTION_STATE: "segment compaction journal (JSON)",
    SWAP_JOURNAL: "file swap journal (JSON)",
}


def manifest(data: bytes) -> dict[str, Any]:
    """manifest.json decoded by the engine's reader, every field present."""
    value: dict[str, Any] = json.loads(_files.manifest(data))
    value.pop("quantizer", None)  # always null
    return value


def is_segment(name: str) -> bool:
    return name.startswith("seg-") and name.endswith(".bin")


class NotADatabase(Exception):
    """The directory cannot be read as a database at all."""


@dataclass
class Directory:
    path: str
    problems: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    sizes: dict[str, int] = field(default_factory=dict)
    formats: dict[str, str] = field(default_factory=dict)
    manifest: Optional[dict[str, Any]] = None
    quantizer: Any = None
    pool: Optional[dict[str, Any]] = None
    wal: Optional[dict[str, Any]] = None
    segments: dict[str, dict[str, Any]] = field(default_factory=dict)
    properties_slots: Optional[list[int]] = None
    documents: Optional[list[tuple[int, str]]] = None
    metadata_log: Optional[dict[str, Any]] = None
    graph: Optional[dict[str, Any]] = None
    graph_ids: Optional[list[int]] = None
    delta_ids: Optional[list[int]] = None
    ivf: Optional[dict[str, Any]] = None
    bm25: Optional[dict[str, Any]] = None

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    def problem(self, name: str, message: str) -> None:
        self.problems.append(f"{self.file(name)}: {message}")

    def note(self, name: str, message: str) -> None:
        self.notes.append(f"{self.file(name)}: {message}")

    def read(self, name: str) -> Optional[bytes]:
        """The file's bytes, None when it does not exist; read-only."""
        try:
            with open(self.file(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
        except OSError as e:
            self.problem(name, f"cannot be read: {e.strerror or e}")
            return None

    def decode(self, name: str, decoder: Callable[[bytes], Any], data: Optional[bytes] = None) -> Any:
        """decoder(bytes) for the file, None (and a problem) when it refuses."""
        if data is None:
            data = self.read(name)
        if data is None:
            return None
        try:
            return decoder(data)
        except ValueError as e:
            self.problem(name, str(e))
            return None

    # Pending writes: a log with entries means the other files do not yet
    # show the last writes, so the checks between them would misfire.
    @property
    def pending_writes(self) -> int:
        return len(self.wal["entries"]) if self.wal else 0

    @property
    def code_stride(self) -> Optional[int]:
        return self.quantizer.code_stride if self.quantizer is not None else None

    @property
    def raw_precision(self) -> str:
        """The precision of live_vectors.bin records; "disabled" without them."""
        m = self.manifest
        if m is None or not m["rerank_enabled"] or m["rerank_precision"] == "disabled":
            return "disabled"
        if not os.path.exists(self.file(LIVE_VECTORS)):
            return "disabled"
        return m["rerank_precision"]


def load(path: str) -> Directory:
    """Reads and decodes every file of the database directory at path."""
    if not os.path.isdir(path):
        raise NotADatabase(f"{path}: not a directory")
    if not os.path.exists(os.path.join(path, MANIFEST)):
        raise NotADatabase(f"{os.path.join(path, MANIFEST)}: missing; {path} is not a database directory")
    directory = Directory(path)
    names = sorted(os.listdir(path))
    for name in names:
        try:
            directory.sizes[name] = os.stat(directory.file(name)).st_size
        except OSError:
            pass

    directory.manifest = directory.decode(MANIFEST, manifest)
    if directory.manifest is None:
        return directory
    directory.formats[MANIFEST] = f"version {directory.manifest['version']}"
    analyzer = directory.manifest["analyzer"]
    if analyzer is not None:
        try:
            _files.check_language(analyzer["language"])
        except ValueError as e:
            directory.problem(MANIFEST, f"{e}; open fails")
    _load_quantizer(directory)
    _load_id_pool(directory)
    if directory.quantizer is not None:
        _load_wal(directory)
    _load_metadata(directory)
    _load_indexes(directory)
    for name in names:
        if is_segment(name):
            segment = directory.decode(name, _files.segment)
            if segment is not None:
                directory.segments[name] = segment
                form = "checksummed" if segment["checksummed"] else "older form, no checksums"
                directory.formats[name] = f"segment, {len(segment['entries'])} entries, {form}"
        elif name.endswith(".tmp"):
            directory.note(name, "temporary file of an interrupted rewrite; the next open deletes it")
    state = directory.decode(COMPACTION_STATE, _files.compaction_state)
    if state is not None:
        directory.note(COMPACTION_STATE, f"segment compaction {state['phase']}; the next open finishes it")
    if os.path.exists(directory.file(SWAP_JOURNAL)):
        directory.note(SWAP_JOURNAL, "file swaps pending; the next open finishes them")
    return directory


def _load_quantizer(directory: Directory) -> None:
    data = directory.read(QUANTIZER)
    if data is None:
        directory.problem(QUANTIZER, "missing; the database cannot be opened without it")
        return
    directory.quantizer = directory.decode(QUANTIZER, _files.Quantizer, data)
    q = directory.quantizer
    if q is None:
        return
    mode = "fast mode" if q.fast_mode else "with QJL residual"
    directory.formats[QUANTIZER] = f"d={q.d} n={q.n} b={q.b}, {mode}"
    m = directory.manifest
    assert m is not None
    for name, stride in ((LIVE_CODES, q.code_stride), (LIVE_VECTORS, _raw_stride(m))):
        if name in directory.sizes and stride:
            directory.formats[name] = f"{directory.sizes[name] // stride} slots of {stride} bytes"
    if (q.d, q.b) != (m["d"], m["b"]):
        directory.problem(QUANTIZER, f"holds d={q.d} b={q.b}; manifest.json says d={m['d']} b={m['b']}")


def _raw_stride(manifest: dict[str, Any]) -> int:
    """Bytes per live_vectors.bin record; 0 when the database keeps none."""
    if not manifest["rerank_enabled"] or manifest["rerank_precision"] == "disabled":
        return 0
    return _files.raw_stride(manifest["rerank_precision"], manifest["d"])


def read_id_pool(directory: Directory) -> Optional[dict[str, Any]]:
    """The ID pool as open builds it: live_ids.bin with live_ids.wal replayed
    onto it. None (and a problem) when live_ids.bin is missing or refused."""
    data = directory.read(LIVE_IDS)
    if data is None:
        return None
    # Open skips an empty log as it skips a missing one.
    log = directory.read(LIVE_IDS_LOG) or None
    pool: Optional[dict[str, Any]] = directory.decode(LIVE_IDS, lambda b: _files.id_pool(b, log), data)
    if pool is None:
        return None
    forms = {b"LMID2D1\0": "dense", b"LMID2S1\0": "sparse", b"LMID2Z1\0": "sparse, zstd"}
    form = forms.get(data[:8], "older form")
    directory.formats[LIVE_IDS] = f"{form}, {pool['file_alive_count']} alive of {pool['file_slot_count']} slots"
    if pool["log"] is not None:
        _judge_id_pool_log(directory, pool)
    return pool


def _judge_id_pool_log(directory: Directory, pool: dict[str, Any]) -> None:
    log = pool["log"]
    if log["stale"]:
        directory.formats[LIVE_IDS_LOG] = "extends an older live_ids.bin"
        directory.note(LIVE_IDS_LOG, "names another live_ids.bin than the one beside it (left by a crash after "
                       "the pool was rewritten whole); open ignores it")
        return
    directory.formats[LIVE_IDS_LOG] = (f"{log['records']} records naming {log['changes']} slots; with them "
                                       f"{pool['alive_count']} alive of {pool['slot_count']} slots")
    damage = log["damage"]
    if damage is None:
        return
    if log["good_bytes"] == 0:
        directory.problem(LIVE_IDS_LOG, f"{damage}; open begins the log afresh and the pool loses the changes "
                          "it held")
    elif damage.endswith("cut short"):
        # What a crash during a flush's append leaves: that flush had not cut
        # wal.log yet, whose replay redoes it.
        directory.note(LIVE_IDS_LOG, f"{damage}; open keeps the records before it and cuts it off")
    else:
        directory.problem(LIVE_IDS_LOG, f"{damage} (open keeps the records before it and drops the rest)")


def _load_id_pool(directory: Directory) -> None:
    directory.pool = read_id_pool(directory)


def _load_wal(directory: Directory) -> None:
    data = directory.read(WAL)
    if data is None:
        return
    directory.wal = directory.decode(WAL, lambda b: _files.wal(b, directory.quantizer), data)
    if directory.wal is None:
        return
    entries = directory.wal["entries"]
    directory.formats[WAL] = f"{len(entries)} entries" if data[:4] == b"LMWV" else "no header"
    for line in directory.wal["damage"]:
        directory.problem(WAL, f"{line} (open keeps the entries before it and drops the rest)")
    if entries:
        directory.note(WAL, f"{len(entries)} writes not yet flushed; the next open applies them")


def _load_metadata(directory: Directory) -> None:
    props = directory.file(METADATA)
    directory.properties_slots = directory.decode(METADATA, lambda b: _files.metadata_properties(b, props))
    if directory.properties_slots is not None:
        directory.formats[METADATA] = f"{len(directory.properties_slots)} records"
    docs = directory.file(METADATA_DOCS)
    directory.documents = directory.decode(METADATA_DOCS, lambda b: _files.metadata_documents(b, docs))
    if directory.documents is not None:
        directory.formats[METADATA_DOCS] = f"{len(directory.documents)} documents"
    has_props = os.path.exists(props)
    if has_props != os.path.exists(docs):
        missing, present = (METADATA_DOCS, METADATA) if has_props else (METADATA, METADATA_DOCS)
        directory.problem(missing, f"missing beside {present}; open starts it empty and its records are lost")
    log = directory.decode(METADATA_WAL, _files.metadata_log)
    directory.metadata_log = log
    if log is not None:
        directory.formats[METADATA_WAL] = f"{len(log['records'])} records"
        if log["damage"]:
            directory.problem(METADATA_WAL, f"{log['damage']} after byte {log['good_bytes']} "
                              "(open keeps the records before it and drops the rest)")
        elif not log["has_magic"] and directory.sizes.get(METADATA_WAL, 0) > 0:
            directory.problem(METADATA_WAL, "does not start with \"M2WA\"; open ignores its records")
    index = directory.read(METADATA_IDX)
    if index is not None:
        bin_data = directory.read(METADATA) or b""
        try:
            issue = _files.metadata_index_problem(index, bin_data, props) if bin_data else None
        except ValueError:
            issue = None  # metadata.bin itself is damaged, reported above
        if issue is not None:
            directory.problem(METADATA_IDX, f"{issue}; open rebuilds it")


def _load_slot_list(directory: Directory, name: str) -> Optional[list[int]]:
    data = directory.read(name)
    if data is None:
        return None
    try:
        value = json.loads(data)
    except (ValueError, UnicodeDecodeError) as e:
        directory.problem(name, f"not a JSON array of slots: {e}")
        return None
    if not isinstance(value, list) or not all(
            type(v) is int and 0 <= v <= 0xFFFFFFFF for v in value):
        directory.problem(name, "not a JSON array of slot numbers")
        return None
    directory.formats[name] = f"{len(value)} slots"
    return value


def _load_indexes(directory: Directory) -> None:
    data = directory.read(GRAPH)
    directory.graph = directory.decode(GRAPH, _files.graph, data)
    graph = directory.graph
    if graph is not None and data is not None:
        # The reader takes a header it cannot use for a graph without nodes;
        # a header that claims other nodes than were read is such a one.
        claimed = int.from_bytes(data[4:8], "little") if len(data) >= 8 else None
        if data[:4] != b"LMG3" or claimed != graph["node_count"]:
            directory.problem(GRAPH, "header unusable (magic, offset table or entry node); open treats it as "
                              "a graph without nodes")
        for issue in graph["problems"]:
            directory.problem(GRAPH, issue)
        directory.formats[GRAPH] = f"{graph['node_count']} nodes, max level {graph['max_level']}"
    directory.graph_ids = _load_slot_list(directory, GRAPH_IDS)
    directory.delta_ids = _load_slot_list(directory, DELTA_IDS)
    directory.ivf = directory.decode(IVF, _files.ivf)
    if directory.ivf is not None:
        ivf = directory.ivf
        directory.formats[IVF] = f"{ivf['n_clusters']} clusters over {ivf['table_size']} slots"
    directory.bm25 = directory.decode(BM25, _files.bm25)
    if directory.bm25 is not None:
        bm25 = directory.bm25
        directory.formats[BM25] = f"{len(bm25['slots'])} documents, {bm25['terms']} terms"


# How many slots one check names before it only counts the rest.
_SHOWN = 10


def _report_slots(directory: Directory, name: str, slots: list[int], what: str) -> None:
    if slots:
        shown = ", ".join(str(s) for s in slots[:_SHOWN])
        more = f" and {len(slots) - _SHOWN} more" if len(slots) > _SHOWN else ""
        directory.problem(name, f"{what}: slot {shown}{more}")


def check(directory: Directory) -> None:
    """Checks the decoded files against each other, adding problems."""
    m, q, pool = directory.manifest, directory.quantizer, directory.pool
    if m is None:
        return
    pending = directory.pending_writes
    if pool is None:
        if not os.path.exists(directory.file(LIVE_IDS)) and directory.sizes.get(LIVE_CODES, 0) > 0 and not pending:
            directory.problem(LIVE_IDS, "missing while live_codes.bin holds slots and wal.log is empty; "
                              "open fails")
        return
    slot_count = pool["slot_count"]
    alive = {slot for _, slot in pool["entries"]}
    if pending:
        directory.note(LIVE_IDS, "checks against the ID pool skipped: wal.log holds writes it does not show yet")
        return
    if m["vector_count"] != pool["alive_count"]:
        directory.note(MANIFEST, f"vector_count {m['vector_count']} differs from the {pool['alive_count']} "
                       "alive IDs of live_ids.bin; the next flush rewrites it")
    if q is not None:
        _check_slot_files(directory, slot_count, alive)
    _check_metadata(directory, slot_count, alive)
    _check_graph(directory, slot_count)
    _check_ivf(directory, slot_count)
    _check_text_index(directory, alive)


def _check_slot_files(directory: Directory, slot_count: int, alive: set[int]) -> None:
    stride = directory.code_stride
    assert stride is not None
    codes = directory.read(LIVE_CODES) or b""
    capacity = len(codes) // stride
    if capacity < slot_count:
        directory.problem(LIVE_CODES, f"holds {capacity} slots ({len(codes)} bytes) but live_ids.bin references "
                          f"{slot_count} slots ({slot_count * stride} bytes at {stride} bytes/slot)")
    else:
        # A record ends in the residual norm and the vector's norm (f32,
        # never negative) and the deletion mark (0 live, 1 deleted).
        bad_marks, wrong_marks, bad_norms = [], [], []
        for s in range(slot_count):
            end = (s + 1) * stride
            mark = codes[end - 1]
            if mark > 1:
                bad_marks.append(s)
            elif (mark == 1) == (s in alive):
                wrong_marks.append(s)
            if s in alive and min(struct.unpack_from("<2f", codes, end - 9)) < 0:
                bad_norms.append(s)
        _report_slots(directory, LIVE_CODES, bad_marks, "deletion mark neither 0 nor 1")
        _report_slots(directory, LIVE_CODES, wrong_marks, "deletion mark disagrees with live_ids.bin")
        _report_slots(directory, LIVE_CODES, bad_norms, "negative norm")
    m = directory.manifest
    assert m is not None
    raw = _raw_stride(m)
    if not raw:
        return
    vectors = directory.read(LIVE_VECTORS)
    if vectors is None:
        directory.problem(LIVE_VECTORS, f"missing although manifest.json keeps {m['rerank_precision']} raw vectors; "
                          "searches run without reranking")
        return
    if len(vectors) // raw < slot_count:
        directory.problem(LIVE_VECTORS, f"holds {len(vectors) // raw} slots ({len(vectors)} bytes) but "
                          f"live_ids.bin references {slot_count} slots ({slot_count * raw} bytes at {raw} "
                          "bytes/slot)")


def _check_metadata(directory: Directory, slot_count: int, alive: set[int]) -> None:
    source: dict[int, str] = {}
    for slot in directory.properties_slots or []:
        source[slot] = METADATA
    for slot, _ in directory.documents or []:
        source.setdefault(slot, METADATA_DOCS)
    for slot, is_set in (directory.metadata_log or {}).get("records", []):
        if is_set:
            source[slot] = METADATA_WAL
        else:
            source.pop(slot, None)
    for name in (METADATA, METADATA_DOCS, METADATA_WAL):
        orphans = sorted(s for s, where in source.items() if where == name and s not in alive)
        _report_slots(directory, name, orphans, "records for slots live_ids.bin does not hold alive")


def _check_graph(directory: Directory, slot_count: int) -> None:
    graph, ids, delta = directory.graph, directory.graph_ids, directory.delta_ids
    m = directory.manifest
    assert m is not None
    if ids:
        nodes = graph["node_count"] if graph is not None else 0
        if len(ids) != nodes:
            directory.problem(GRAPH_IDS, f"names {len(ids)} nodes; graph.bin has {nodes}")
        _report_slots(directory, GRAPH_IDS, [s for s in ids if s >= slot_count],
                      f"beyond the {slot_count} slots of live_ids.bin")
        if len(set(ids)) != len(ids):
            directory.problem(GRAPH_IDS, "names a slot for more than one node")
        state = m["index_state"]
        if state is None or state["indexed_nodes"] != len(ids):
            shown = "no index_state" if state is None else f"indexed_nodes {state['indexed_nodes']}"
            directory.problem(MANIFEST, f"{shown}, but graph_ids.json names {len(ids)} nodes; "
                              "searches ignore the graph")
    if delta:
        if any(a >= b for a, b in zip(delta, delta[1:])):
            directory.problem(DELTA_IDS, "not strictly ascending")
        _report_slots(directory, DELTA_IDS, [s for s in delta if s >= slot_count],
                      f"beyond the {slot_count} slots of live_ids.bin")
        _report_slots(directory, DELTA_IDS, sorted(set(delta) & set(ids or [])), "also a graph node")


def _check_ivf(directory: Directory, slot_count: int) -> None:
    ivf, q = directory.ivf, directory.quantizer
    if ivf is None:
        return
    if q is not None and ivf["dim"] != q.n:
        directory.problem(IVF, f"centroids of dimension {ivf['dim']}; the quantizer rotates to {q.n}; "
                          "open ignores the index")
    if ivf["table_size"] != 0 and ivf["table_size"] != slot_count:
        directory.note(IVF, f"covers {ivf['table_size']} slots but live_ids.bin has {slot_count}; "
                       "the next open drops it as stale")


def _check_text_index(directory: Directory, alive: set[int]) -> None:
    bm25 = directory.bm25
    if bm25 is None:
        return
    # bm25.idx is written with the metadata snapshot; the slots metadata.wal
    # changed since, open indexes afresh on top of it.
    unsettled = {slot for slot, _ in (directory.metadata_log or {}).get("records", [])}
    _report_slots(directory, BM25, [s for s in bm25["slots"] if s not in alive and s not in unsettled],
                  "indexes slots live_ids.bin does not hold alive")
    data, manifest = directory.read(BM25), directory.read(MANIFEST)
    if directory.documents is None or data is None or manifest is None:
        return
    try:
        issues = _files.bm25_problems(data, directory.documents, manifest, unsettled)
    except ValueError:
        return  # an analyzer open refuses, reported with manifest.json
    for issue in issues:
        directory.problem(BM25, f"{issue} (against metadata.docs.zst)")
