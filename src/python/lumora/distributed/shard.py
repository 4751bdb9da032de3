# The Dask actor that holds one shard: an open Database on its worker.
#
# Every call returns (True, result) or (False, exception): an exception the
# database raised travels back as a value, so on the client anything raised
# by the actor future itself is a transport failure (a dead worker, a lost
# connection) and never a database error.
import time

import lumora


class ShardActor:
    def __init__(self, directory, options):
        self._db = lumora.Database.open(directory, **options)

    def call(self, method, args, kwargs):
        try:
            return True, getattr(self._db, method)(*args, **kwargs)
        except (Exception, lumora.InternalError) as e:
            return False, e

    def timed_call(self, method, args, kwargs):
        """call, plus the seconds the database took: what a client needs to
        tell the shard's own work from the cost of reaching it."""
        start = time.perf_counter()
        ok, value = self.call(method, args, kwargs)
        return ok, (value, time.perf_counter() - start)

    def drop(self):
        # Release the handle without the close sequence, as a crash would;
        # the next open recovers from the log.
        self._db = None
        return True
