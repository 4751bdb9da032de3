# Calls from the client to the shard actors.
#
# Dask's actor proxy reaches a worker through the scheduler unless the client
# was made with direct_to_workers=True, and the caller waits for each proxy
# call through a separate hand-over to the client's event loop. A query sent
# to every shard would then pay two extra network hops per shard. A
# ShardLink sends each call from the client's event loop straight to the
# worker that holds the actor, over the client's own connection pool (what
# the proxy does with direct_to_workers), and hands back a
# concurrent.futures.Future at once, so the calls of one operation to every
# shard are in flight together. The client must be able to reach the
# workers' addresses, as it must to gather any Dask result directly.
#
# A future's exception is always a transport failure (the worker died, the
# connection broke, the actor is gone): the actor's own methods return their
# errors as values.
import asyncio

from distributed.protocol import to_serialize


class ShardLink:
    def __init__(self, client, address, key):
        self._client = client
        self._address = address
        self._key = key  # the actor's key on its worker

    def start(self, function, *args):
        """Start a call of the actor's method `function` with args; the
        returned future holds the method's return value."""
        return asyncio.run_coroutine_threadsafe(self._execute(function, args), self._client.loop.asyncio_loop)

    def start_after(self, previous, function, *args):
        """Like start, but the call leaves only once `previous` (a future
        from this link, or None) has finished with (True, ...): a failed or
        skipped predecessor makes this call skipped too. A skipped call's
        result is None. Writes to one shard stay in order this way without
        the client waiting between them."""
        return asyncio.run_coroutine_threadsafe(self._execute_after(previous, function, args),
                                                self._client.loop.asyncio_loop)

    async def _execute(self, function, args):
        reply = await self._client.rpc(self._address).actor_execute(
            function=function, actor=self._key, args=[to_serialize(a) for a in args], kwargs={})
        if reply["status"] != "OK":
            raise reply["exception"]
        return reply["result"]

    async def _execute_after(self, previous, function, args):
        if previous is not None:
            try:
                outcome = await asyncio.wrap_future(previous)
            except BaseException:  # its own future reports the failure
                return None
            if outcome is None or not outcome[0]:
                return None
        return await self._execute(function, args)
