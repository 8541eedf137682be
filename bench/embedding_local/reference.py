# Reference timings for the embedding search benchmark: numpy's matrix-vector
# product and faiss IndexFlatIP over the same float32 vectors.
# usage: reference.py VECTORS.f32 ROWS DIM QUERY.f32 REPEATS
import sys, time, statistics
path, rows, dim, qpath, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
try:
    import numpy as np
except ImportError:
    print("numpy: skipped (python3-numpy is not installed)")
    sys.exit(0)
m = np.fromfile(path, dtype=np.float32).reshape(rows, dim)
q = np.fromfile(qpath, dtype=np.float32)
def median_ms(fn):
    fn()
    times = []
    for _ in range(reps):
        t = time.perf_counter(); fn(); times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)
print("numpy matvec: %.2f ms" % median_ms(lambda: m @ q))
try:
    import faiss
except ImportError:
    print("faiss: skipped (python3-faiss is not installed)")
    sys.exit(0)
index = faiss.IndexFlatIP(dim)
index.add(m)
qq = q.reshape(1, dim)
print("faiss IndexFlatIP top-10: %.2f ms" % median_ms(lambda: index.search(qq, 10)))
