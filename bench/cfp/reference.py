# Reference pipeline for the recall benchmark: stock FTS5 bm25 over the same
# notes, a faiss flat inner-product search over the same vectors (normalised, so
# scores are cosine similarities), and the same single-precision fusion.
import sqlite3, sys, time, os
try:
    import numpy as np
    import faiss
except ImportError as e:
    print(f"reference: skipped ({e.name} not installed: Debian's python3-faiss)")
    sys.exit(0)

vault, vec_file, dim, query, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
paths = [l.rstrip("\n") for l in open(vec_file + ".paths")]
vecs = np.fromfile(vec_file, dtype=np.float32).reshape(-1, dim)
norms = np.linalg.norm(vecs, axis=1, keepdims=True); norms[norms == 0] = 1
index = faiss.IndexFlatIP(dim); index.add(vecs / norms)
db = sqlite3.connect(":memory:")
db.execute("CREATE VIRTUAL TABLE notes USING fts5(path UNINDEXED, content)")
for root, _, files in os.walk(vault):
    for f in files:
        if f.endswith(".md"):
            p = os.path.join(root, f)
            db.execute("INSERT INTO notes VALUES (?, ?)", (p, open(p, encoding="utf-8").read()))
q = np.ones((1, dim), dtype=np.float32) / np.float32(np.sqrt(dim))
w = (np.float32(0.5), np.float32(0.3), np.float32(0.2))
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    rows = db.execute("SELECT path, -bm25(notes) FROM notes WHERE notes MATCH ? ORDER BY bm25(notes) LIMIT 60", (query,)).fetchall()
    sims, ids = index.search(q, 90)
    b = {p: np.float32(s) for p, s in rows}
    if b:
        vals = np.array(list(b.values()), dtype=np.float32); lo, hi = vals.min(), vals.max(); sp = np.float32(hi - lo)
        b = {p: (np.float32(0.5) if abs(sp) < np.float32(1e-4) else np.float32((s - lo) / sp)) for p, s in b.items()}
    v = {paths[i]: np.float32(min(max(s, 0), 1)) for s, i in zip(sims[0], ids[0]) if i >= 0}
    fused = []
    for p in set(b) | set(v):
        n = (p in b) + (p in v)
        s = np.float32(np.float32(b.get(p, 0) * w[0]) + np.float32(v.get(p, 0) * w[2])) + np.float32(0.1 if n >= 2 else 0)
        fused.append((min(s, np.float32(1)), p))
    fused.sort(key=lambda x: (-x[0], x[1]))
    times.append((time.perf_counter() - t0) * 1000)
times.sort()
print(f"reference p50_ms={times[len(times)//2]:.3f} p95_ms={times[int(len(times)*0.95)]:.3f}")
