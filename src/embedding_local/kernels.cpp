/*
 * Scores a query against stored vectors by cosine similarity, either one pair at a time or in
 * interleaved blocks. In the block path a kernel from best_dot_blocks writes the dot products,
 * finish_cosines turns them into similarities in place using squared norms such as sum_squares
 * yields, and count_below finds the first score that reaches a bound. cosine_similarity does the
 * whole work for one pair and ends in the same finish_cosine, so both paths share their guards.
 * The kernels multiply and add in separate steps, because a fused operation rounds once instead of
 * twice and could change the last bit.
 */
#include "embedding_local/kernels.hpp"

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sv::embedding_local {

float finish_cosine(float dot, float qq, float vv) {
  // Written as a negated test so that a NaN norm, which compares false with everything, also ends
  // in 0.
  if (!(qq > 0.0f && vv > 0.0f)) return 0.0f;
  // Two roots instead of the root of the product: with both norms at 1e30 the product 1e60
  // overflows a float, while 1e15 times 1e15 does not.
  float denom = std::sqrt(vv) * std::sqrt(qq);
  float s = dot / denom;
  return std::isfinite(s) ? s : 0.0f;
}

void finish_cosines(float* dots, const float* vv, size_t n, float qq) {
  size_t i = 0;
#if defined(__x86_64__)
  // The same correctly rounded square roots, product and quotient as
  // finish_cosine, lane by lane; a lane that fails a guard is +0.
  if (qq > 0.0f) {
    const __m128 sq = _mm_set1_ps(std::sqrt(qq));
    const __m128 zero = _mm_setzero_ps();
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    // Clears the sign bit, so the single comparison with infinity below rejects both infinities
    // and, being false for NaN, NaN as well.
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (; i + 4 <= n; i += 4) {
      __m128 v = _mm_loadu_ps(vv + i);
      __m128 s = _mm_div_ps(_mm_loadu_ps(dots + i), _mm_mul_ps(_mm_sqrt_ps(v), sq));
      // Lanes with a zero norm may have divided by zero just above; this mask is what keeps their
      // result out.
      __m128 ok = _mm_and_ps(_mm_cmpgt_ps(v, zero), _mm_cmplt_ps(_mm_and_ps(s, abs_mask), inf));
      _mm_storeu_ps(dots + i, _mm_and_ps(s, ok));
    }
  }
#endif
  // Takes the last n % 4 entries, or all of them when qq is not positive, in which case each
  // becomes 0.
  for (; i < n; ++i) dots[i] = finish_cosine(dots[i], qq, vv[i]);
}

size_t count_below(const float* scores, size_t n, float bound) {
  size_t i = 0;
#if defined(__x86_64__)
  const __m128 b = _mm_set1_ps(bound);
  for (; i + 8 <= n; i += 8) {
    // Bit k is set when scores[i + k] reaches the bound. With i = 8 and bits 2 and 5 set, the
    // lowest set bit gives 8 + 2 = 10.
    int at_least = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(scores + i), b)) |
                   (_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(scores + i + 4), b)) << 4);
    if (at_least != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(at_least)));
  }
#endif
  for (; i < n; ++i) {
    if (scores[i] >= bound) return i;
  }
  return n;
}

float cosine_similarity(const float* q, size_t nq, const float* v, size_t nv) {
  if (nq != nv || nq == 0) return 0.0f;
  float dot = 0.0f, qq = 0.0f, vv = 0.0f;
  for (size_t i = 0; i < nq; ++i) {
    float a = q[i], b = v[i];
    // The products get variables of their own: within one expression such as dot + a * b a
    // compiler may fuse both operations and round differently.
    float ab = a * b;
    float aa = a * a;
    float bb = b * b;
    dot = dot + ab;
    qq = qq + aa;
    vv = vv + bb;
  }
  return finish_cosine(dot, qq, vv);
}

// Performs the same operations in the same order as the vv sum in cosine_similarity, so a norm
// computed ahead of time can stand in for it.
float sum_squares(const float* v, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float p = v[i] * v[i];
    s = s + p;
  }
  return s;
}

void dot_blocks_scalar(const float* q, size_t dim, const float* const* blocks, size_t nblocks, float* out) {
  for (size_t b = 0; b < nblocks; ++b) {
    float acc[kLanes] = {};
    const float* p = blocks[b];
    for (size_t d = 0; d < dim; ++d) {
      float qd = q[d];
      for (size_t l = 0; l < kLanes; ++l) {
        // Component d of lane l sits at d * 16 + l, so component 2 of lane 5 is p[37].
        float prod = qd * p[d * kLanes + l];
        acc[l] = acc[l] + prod;
      }
    }
    for (size_t l = 0; l < kLanes; ++l) out[b * kLanes + l] = acc[l];
  }
}

#if defined(__x86_64__)

// A block's 16 lanes fill two registers of eight, and two blocks are summed per pass. The target
// attribute allows AVX2 in this function alone, so it may only be reached through the CPU check in
// dot_blocks_avx2.
__attribute__((target("avx2"))) static void dot_avx2(const float* q, size_t dim, const float* const* blocks,
                                                      size_t nblocks, float* out) {
  size_t b = 0;
  for (; b + 2 <= nblocks; b += 2) {
    const float* p0 = blocks[b];
    const float* p1 = blocks[b + 1];
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      __m256 qd = _mm256_broadcast_ss(q + d);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(qd, _mm256_loadu_ps(p0 + d * kLanes)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(qd, _mm256_loadu_ps(p0 + d * kLanes + 8)));
      c0 = _mm256_add_ps(c0, _mm256_mul_ps(qd, _mm256_loadu_ps(p1 + d * kLanes)));
      c1 = _mm256_add_ps(c1, _mm256_mul_ps(qd, _mm256_loadu_ps(p1 + d * kLanes + 8)));
    }
    _mm256_storeu_ps(out + b * kLanes, a0);
    _mm256_storeu_ps(out + b * kLanes + 8, a1);
    _mm256_storeu_ps(out + (b + 1) * kLanes, c0);
    _mm256_storeu_ps(out + (b + 1) * kLanes + 8, c1);
  }
  // Handles the block left over when nblocks is odd: with 5 blocks the pairs cover 0 to 3 and this
  // loop block 4.
  for (; b < nblocks; ++b) {
    const float* p0 = blocks[b];
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      __m256 qd = _mm256_broadcast_ss(q + d);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(qd, _mm256_loadu_ps(p0 + d * kLanes)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(qd, _mm256_loadu_ps(p0 + d * kLanes + 8)));
    }
    _mm256_storeu_ps(out + b * kLanes, a0);
    _mm256_storeu_ps(out + b * kLanes + 8, a1);
  }
}

// Here one register holds a whole block, and four blocks share each pass over q; the remaining one
// to three follow singly. Needs the check in dot_blocks_avx512 first.
__attribute__((target("avx512f"))) static void dot_avx512(const float* q, size_t dim, const float* const* blocks,
                                                           size_t nblocks, float* out) {
  size_t b = 0;
  for (; b + 4 <= nblocks; b += 4) {
    const float* p0 = blocks[b];
    const float* p1 = blocks[b + 1];
    const float* p2 = blocks[b + 2];
    const float* p3 = blocks[b + 3];
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    __m512 a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      __m512 qd = _mm512_set1_ps(q[d]);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(qd, _mm512_loadu_ps(p0 + d * kLanes)));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(qd, _mm512_loadu_ps(p1 + d * kLanes)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(qd, _mm512_loadu_ps(p2 + d * kLanes)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(qd, _mm512_loadu_ps(p3 + d * kLanes)));
    }
    _mm512_storeu_ps(out + b * kLanes, a0);
    _mm512_storeu_ps(out + (b + 1) * kLanes, a1);
    _mm512_storeu_ps(out + (b + 2) * kLanes, a2);
    _mm512_storeu_ps(out + (b + 3) * kLanes, a3);
  }
  for (; b < nblocks; ++b) {
    const float* p0 = blocks[b];
    __m512 a0 = _mm512_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      __m512 qd = _mm512_set1_ps(q[d]);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(qd, _mm512_loadu_ps(p0 + d * kLanes)));
    }
    _mm512_storeu_ps(out + b * kLanes, a0);
  }
}

DotBlocksFn dot_blocks_avx2() { return __builtin_cpu_supports("avx2") ? &dot_avx2 : nullptr; }
DotBlocksFn dot_blocks_avx512() { return __builtin_cpu_supports("avx512f") ? &dot_avx512 : nullptr; }

#else

DotBlocksFn dot_blocks_avx2() { return nullptr; }
DotBlocksFn dot_blocks_avx512() { return nullptr; }

#endif

DotBlocksFn best_dot_blocks() {
  // Chosen once, on the first call; C++ makes the initialisation of a local static thread-safe.
  static const DotBlocksFn fn = [] {
    if (auto f = dot_blocks_avx512()) return f;
    if (auto f = dot_blocks_avx2()) return f;
    return &dot_blocks_scalar;
  }();
  return fn;
}

}  // namespace sv::embedding_local
