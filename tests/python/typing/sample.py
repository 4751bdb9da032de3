# A program using every method of lumora.Database, checked by mypy in
# test_typing.py: the stubs must accept it as written.
import tempfile

import numpy as np

import lumora
from lumora import Database, Lumora


def main() -> None:
    with tempfile.TemporaryDirectory() as path:
        db: Database = Database.open(path, dimension=4, bits=4, seed=7, metric="cosine", rerank=True,
                                     fast_mode=True, rerank_precision="f32", collection=None,
                                     wal_flush_threshold=100, normalize=False, quantizer_type="dense",
                                     text_language="english", stopwords=["the"], split_on_punctuation=True)
        v = np.ones(4, dtype=np.float32)
        db.insert("a", v, metadata={"year": 2024, "tags": ["x"]}, document="red apples")
        db.insert("b", [1.0, 0.0, 0.0, 0.0])
        db.insert_batch(["c", "d"], np.eye(2, 4), metadatas=[{"k": 1}, None], documents=["x", None],
                        mode="upsert")
        db.upsert("a", v * 2.0, document="green apples")
        db.update("b", np.zeros(4))
        db.update_metadata("b", metadata={"year": 2020})
        existed: bool = db.delete("d")
        removed: int = db.delete_batch(["c"], where_filter={"year": {"$lt": 2000}})
        n: int = db.count(filter={"year": 2024}) + len(db)
        rec = db.get("a")
        if rec is not None:
            rid: str = rec["id"]
            meta: dict = rec["metadata"]
            doc = rec.get("document")
        many = db.get_many(["a", "zzz"])
        ids: list[str] = db.list_all() + db.list_ids(where_filter=None, limit=5, offset=0)
        values: dict[str, int] = db.list_metadata_values("year")
        hits = db.search(v, 2, filter={"year": 2024}, _use_ann=False, ann_search_list_size=64,
                         include=["id", "score"], rerank_factor=4, nprobe=None,
                         hybrid={"text": "apples", "weight": 0.5})
        best: float = hits[0]["score"] if hits and "score" in hits[0] else 0.0
        rows = db.query(np.stack([v, v]), n_results=3, where_filter=None, _use_ann=None,
                        ann_search_list_size=None, rerank_factor=None, include=None,
                        hybrid={"texts": ["apples", "red"]})
        first: list[str] = [h["id"] for h in rows[0] if "id" in h]
        for row in db.explain(v, "apples", top_k=2, weight=0.3, rrf_k=60.0, oversample=2, filter=None,
                              _use_ann=None, ann_search_list_size=None, rerank_factor=None):
            rank = row["sparse_rank"]
            fused: float = row["fused_score"]
        stats = db.stats()
        count: int = stats["vector_count"]
        metric: str = stats["metric"]
        db.flush()
        db.checkpoint()
        db.create_index(max_degree=16, ef_construction=100, search_list_size=64, alpha=1.2, n_refinements=2)
        db.update_index()
        db.create_coarse_index(n_clusters=2)
        present: bool = "a" in db
        shown: str = repr(db)
        db.close()
        with Lumora.open(path) as again:
            again.count()
        try:
            Database.open(path).close()
        except lumora.InternalError:
            pass


if __name__ == "__main__":
    main()
