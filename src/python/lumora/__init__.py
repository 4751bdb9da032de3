# Lumora: an embedded vector database.
#
# The engine is the compiled module lumora._lumora; this package re-exports
# it unchanged, so `lumora.Database` and its alias `lumora.Lumora` are the
# extension's own class. `lumora.distributed` (a sharded collection on Dask)
# is imported only on request, so `import lumora` never needs Dask.
from lumora._lumora import Database, InternalError, Lumora

__doc__ = ""  # the module has no docstring, as the extension itself has none

# The classes report the package as their home, as they did when the
# extension was the top-level module (pickled exceptions name it too).
for _cls in (Database, InternalError):
    _cls.__module__ = "lumora"
del _cls

__all__ = ["Database", "InternalError", "Lumora"]
