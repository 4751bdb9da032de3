# A sharded collection on Dask: one Lumora database per shard, held open by
# an actor on a worker's local disk. Importing this module needs Dask's
# distributed package; importing lumora alone does not.
from lumora.distributed.sharded_database import ShardedDatabase, ShardUnavailableError

__all__ = ["ShardedDatabase", "ShardUnavailableError"]
