#pragma once

// Centroid-linkage agglomerative clustering of vectors behind a flat C interface: pointers,
// counts and a status code cross it, never objects or exceptions. Memory stays linear in the
// number of rows (no distance matrix), so hour-long recordings with tens of thousands of
// embeddings cluster in a few megabytes beyond the input itself.
//
//   std::vector<double> z(4 * (n - 1));
//   if (fastcluster_compute_centroid_linkage(rows, n, dim, z.data(), z.size()) != 0) { ... }
//
// The output is a linkage matrix in the common four-column layout: one row per merge, in merge
// order (not sorted by distance: centroid linkage can merge at a smaller distance later), with
// the smaller and the larger merged cluster id, the Euclidean distance between their centroids
// and the number of original rows in the new cluster. Ids below n are the input rows; merge k
// creates id n + k.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 success (also for n = 0 and n = 1, which write nothing); 1 null pointer or dim = 0;
// 2 n above 2^30 (merge ids, 32-bit, reach 2n - 2) or dim of 2^31 or more; 3 output capacity
// below 4 * (n - 1) values; 4 out of memory; 5 a distance came out NaN (a NaN in the input) or
// another standard failure; 255 anything else.
typedef uint32_t fastcluster_wrapper_status;

// `data` holds n rows of dim doubles, row-major, read in place. `output` receives 4 * (n - 1)
// doubles; `output_capacity` is its size in values. Nothing is written unless the status is 0.
// Reentrant: every call owns its working state.
fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, size_t n,
                                                                size_t dim, double* output,
                                                                size_t output_capacity);

#ifdef __cplusplus
}
#endif
