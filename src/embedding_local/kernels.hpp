// Single-precision cosine similarity: the reference form (three sums in index
// order, each product rounded before it is added) and block kernels that score
// 16 rows at a time. A block holds 16 vectors of one dimension interleaved by
// component (block[d * 16 + lane]); every lane accumulates in index order, so a
// kernel's dot products equal the reference's bit for bit on every CPU. Pure
// functions; any thread.
#pragma once

#include <cstddef>

namespace sv::embedding_local {

inline constexpr size_t kLanes = 16;

// The similarity of query q and stored v: 0 when the lengths differ or either is
// 0, when a squared norm is not positive, or when the quotient is not finite.
float cosine_similarity(const float* q, size_t nq, const float* v, size_t nv);

// Σ v[i]·v[i] in index order.
float sum_squares(const float* v, size_t n);

// dot / (sqrt(vv) · sqrt(qq)) with the reference's guards.
float finish_cosine(float dot, float qq, float vv);

// dots[i] = finish_cosine(dots[i], qq, vv[i]) for every i < n, four at a time.
void finish_cosines(float* dots, const float* vv, size_t n, float qq);

// The number of leading scores below `bound` (a NaN counts as below).
size_t count_below(const float* scores, size_t n, float bound);

// Writes the 16 dot products of each of `nblocks` blocks with q to out[16·b ...].
using DotBlocksFn = void (*)(const float* q, size_t dim, const float* const* blocks, size_t nblocks, float* out);

void dot_blocks_scalar(const float* q, size_t dim, const float* const* blocks, size_t nblocks, float* out);
// Null when this CPU lacks the instructions.
DotBlocksFn dot_blocks_avx2();
DotBlocksFn dot_blocks_avx512();
// The widest kernel this CPU runs.
DotBlocksFn best_dot_blocks();

}  // namespace sv::embedding_local
