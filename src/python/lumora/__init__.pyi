# Types of the lumora package for editors and type checkers. The classes are
# the compiled extension's; tests/python/test_typing.py keeps every method,
# parameter name and default here equal to the runtime's.
from types import TracebackType
from typing import Any, Literal, NotRequired, Optional, Self, Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

__all__ = ["Database", "InternalError", "Lumora"]

# A vector: a 1-D float32 or float64 array (any stride), or a list of numbers.
Vector = Union[npt.NDArray[np.float32], npt.NDArray[np.float64], list[float]]
# A matrix: a 2-D float32 or float64 array, one vector per row.
Matrix = Union[npt.NDArray[np.float32], npt.NDArray[np.float64]]
# Metadata values are JSON values: None, bool, int, float, str, lists and
# dicts of them. Tuples are stored as lists; anything else reads back None.
Metadata = dict[str, Any]
# A filter in the metadata filter language, e.g. {"year": {"$gte": 2020}}.
Filter = dict[str, Any]
# include entries: "id", "score", "metadata", "document", in any letter case.
IncludeField = str

class HybridOptions(TypedDict, total=False):
    """The `hybrid` argument of search and query."""

    text: str
    texts: list[str]  # query only: one text per query row
    weight: float  # share of the text ranking, 0..1 (default 0.5)
    rrf_k: float  # reciprocal-rank constant (default 60)
    oversample: int  # each leg fetches top_k * oversample (default 4)

class Record(TypedDict):
    """What get and get_many return for a stored ID."""

    id: str
    metadata: Metadata
    document: NotRequired[str]  # only when the vector has a document

class Hit(TypedDict, total=False):
    """One search or query result; only the fields of `include` are present."""

    id: str
    score: float  # higher is better; the Euclidean distance with metric "l2"
    metadata: Metadata
    document: str  # only when included and the vector has a document

class ExplainRow(TypedDict):
    """One explain result: the fused score with both legs' provenance."""

    id: str
    score: float
    fused_score: float
    dense_score: Optional[float]
    dense_rank: Optional[int]
    sparse_score: Optional[float]
    sparse_rank: Optional[int]
    metadata: Metadata
    document: Optional[str]

class Stats(TypedDict):
    """Counters and sizes returned by stats()."""

    vector_count: int
    segment_count: int
    buffered_vectors: int
    dimension: int
    bits: int
    metric: Literal["ip", "cosine", "l2"]
    total_disk_bytes: int
    has_index: bool
    index_nodes: int
    live_codes_bytes: int
    live_slot_count: int
    live_id_count: int
    live_vectors_count: int
    live_vectors_bytes_estimate: int
    metadata_entries: int
    metadata_bytes_estimate: int
    ann_slot_count: int
    graph_nodes: int
    delta_size: int
    ram_estimate_bytes: int
    bm25_documents: int
    bm25_terms: int
    bm25_total_length: int

class InternalError(BaseException):
    """An internal invariant broke; the handle's lock is poisoned."""

class Database:
    """Thread-safe handle to a Lumora database."""

    @staticmethod
    def open(
        path: str,
        dimension: Optional[int] = None,
        bits: int = 4,
        seed: int = 42,
        metric: str = "ip",
        rerank: bool = False,
        fast_mode: bool = True,
        rerank_precision: Optional[str] = None,
        collection: Optional[str] = None,
        wal_flush_threshold: Optional[int] = None,
        normalize: bool = False,
        quantizer_type: Optional[str] = None,
        text_language: Optional[str] = None,
        stopwords: Optional[Sequence[str]] = None,
        split_on_punctuation: Optional[bool] = None,
    ) -> Database: ...
    def insert(
        self, id: str, vector: Vector, metadata: Optional[Metadata] = None, document: Optional[str] = None
    ) -> None: ...
    def insert_batch(
        self,
        ids: Sequence[str],
        vectors: Matrix,
        metadatas: Optional[list[Optional[Metadata]]] = None,
        documents: Optional[list[Optional[str]]] = None,
        mode: str = "insert",
    ) -> None: ...
    def upsert(
        self, id: str, vector: Vector, metadata: Optional[Metadata] = None, document: Optional[str] = None
    ) -> None: ...
    def update(
        self, id: str, vector: Vector, metadata: Optional[Metadata] = None, document: Optional[str] = None
    ) -> None: ...
    def delete(self, id: str) -> bool: ...
    def delete_batch(self, ids: Sequence[str] = ..., where_filter: Optional[Filter] = None) -> int: ...
    def update_metadata(
        self, id: str, metadata: Optional[Metadata] = None, document: Optional[str] = None
    ) -> None: ...
    def count(self, filter: Optional[Filter] = None) -> int: ...
    def get(self, id: str) -> Optional[Record]: ...
    def get_many(self, ids: Sequence[str]) -> list[Optional[Record]]: ...
    def list_all(self) -> list[str]: ...
    def list_ids(
        self, where_filter: Optional[Filter] = None, limit: Optional[int] = None, offset: int = 0
    ) -> list[str]: ...
    def list_metadata_values(self, field: str) -> dict[str, int]: ...
    def search(
        self,
        query: Vector,
        top_k: int,
        filter: Optional[Filter] = None,
        _use_ann: Optional[bool] = None,
        ann_search_list_size: Optional[int] = None,
        include: Optional[Sequence[IncludeField]] = None,
        rerank_factor: Optional[int] = None,
        nprobe: Optional[int] = None,
        hybrid: Optional[HybridOptions] = None,
    ) -> list[Hit]: ...
    def query(
        self,
        query_embeddings: Matrix,
        n_results: int = 10,
        where_filter: Optional[Filter] = None,
        _use_ann: Optional[bool] = None,
        ann_search_list_size: Optional[int] = None,
        rerank_factor: Optional[int] = None,
        include: Optional[Sequence[IncludeField]] = None,
        hybrid: Optional[HybridOptions] = None,
    ) -> list[list[Hit]]: ...
    def explain(
        self,
        query: Vector,
        text: str,
        top_k: int = 10,
        weight: Optional[float] = None,
        rrf_k: Optional[float] = None,
        oversample: Optional[int] = None,
        filter: Optional[Filter] = None,
        _use_ann: Optional[bool] = None,
        ann_search_list_size: Optional[int] = None,
        rerank_factor: Optional[int] = None,
    ) -> list[ExplainRow]: ...
    def stats(self) -> Stats: ...
    def flush(self) -> None: ...
    def checkpoint(self) -> None: ...
    def create_index(
        self,
        max_degree: Optional[int] = None,
        ef_construction: Optional[int] = None,
        search_list_size: Optional[int] = None,
        alpha: Optional[float] = None,
        n_refinements: Optional[int] = None,
    ) -> None: ...
    def update_index(
        self,
        max_degree: Optional[int] = None,
        ef_construction: Optional[int] = None,
        search_list_size: Optional[int] = None,
        alpha: Optional[float] = None,
        n_refinements: Optional[int] = None,
    ) -> None: ...
    def create_coarse_index(self, n_clusters: int = 256) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]] = None,
        exc_value: Optional[BaseException] = None,
        traceback: Optional[TracebackType] = None,
    ) -> Literal[False]: ...
    def __len__(self) -> int: ...
    def __contains__(self, id: str) -> bool: ...
    def __repr__(self) -> str: ...

Lumora = Database
