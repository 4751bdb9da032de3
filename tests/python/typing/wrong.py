# Mistakes the stubs must catch; test_typing.py expects mypy to report each
# line marked "error:" and nothing else.
import numpy as np

from lumora import Database

db = Database.open("/nonexistent", dimension="4")  # error: dimension is an int
db.search(np.ones(4), top_k="3")  # error: top_k is an int
hits = db.search(np.ones(4), 3)
hits[0]["distance"]  # error: no such key in a hit
rec = db.get("a")
rec["id"]  # error: get may return None
db.stats()["vector_count"].upper()  # error: counts are ints
db.insert_batch(["a"], [[1.0, 2.0]])  # error: a batch is a 2-D array, not a list
db.explain(np.ones(4), "text", top_k=2)[0]["dense_rank"] + 1  # error: a leg's rank may be None
db.create_coarse_index(clusters=3)  # error: the argument is n_clusters
