// How the engine runs its dense matrix products.
#pragma once

namespace lumora {

// Makes every BLAS product run on the thread that calls it. Left to itself,
// OpenBLAS runs a product on its own threads, which keep spinning in
// sched_yield for a while after each call: between the many small products
// of an ingest they took about 40 % of the process's CPU without making it
// faster, and during a k-means pass they compete with the worker pool for
// the same cores. The engine's parallelism comes from the worker pool
// instead, which splits big products by rows (each task multiplies its own
// rows). The setting is process-wide and idempotent; the engine makes it
// when a database is opened, and the IVF
// build before its first product (it can run without an open database).
void use_single_threaded_blas();

}  // namespace lumora
