# Hooks for the test suite, kept off the Database class so that its public
# surface is the API. All but metadata_texts take a handle first:
#   fail_internally(db)                     raise the internal failure under
#                                           the write lock, poisoning it
#   search_text(db, query, k=10, filter=None)  the engine's BM25 ranking,
#                                           [(id, score)] best first
#   text_index(db)                          the text index by ID
#   metadata_texts(properties, document=None)  a record's metadata text from
#                                           the write path and from the JSON
#                                           library's serializer (bytes)
# Private: may change without notice.
from lumora._lumora import _testing as _hooks

fail_internally = _hooks.fail_internally
search_text = _hooks.search_text
text_index = _hooks.text_index
metadata_texts = _hooks.metadata_texts

__all__ = ["fail_internally", "metadata_texts", "search_text", "text_index"]
