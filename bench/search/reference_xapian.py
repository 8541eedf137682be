#!/usr/bin/env python3
# The pruning reference of the full-text benchmark: Xapian (BM25, top-k matching
# that skips documents which cannot enter the top 50) over the same notes and
# queries as stock FTS5, its CJK text cut into n-grams. Prints lines in the
# benchmark's own form.
#   reference_xapian.py FILE_LIST DB_DIR RUNS QUERY...
import os
import sys
import time

try:
    import xapian
except ImportError:
    print("  xapian skipped: python3-xapian is not installed")
    sys.exit(0)

files_list, db_dir, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
queries = sys.argv[4:]
with open(files_list, encoding="utf-8") as f:
    files = [line.rstrip("\n") for line in f if line.strip()]

flags = xapian.TermGenerator.FLAG_CJK_NGRAM
start = time.perf_counter()
db = xapian.WritableDatabase(db_dir, xapian.DB_CREATE_OR_OVERWRITE)
tg = xapian.TermGenerator()
tg.set_flags(flags)
for path in files:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        continue
    doc = xapian.Document()
    tg.set_document(doc)
    tg.index_text(os.path.basename(path))
    tg.increase_termpos()
    tg.index_text(text)
    doc.set_data(path)
    db.add_document(doc)
db.commit()
build_ms = (time.perf_counter() - start) * 1000
print("  xapian fresh build       %8.0f ms  %8.0f docs/s" % (build_ms, len(files) * 1000.0 / build_ms))
db.close()

rdb = xapian.Database(db_dir)
qp = xapian.QueryParser()
qp.set_database(rdb)
qflags = xapian.QueryParser.FLAG_PHRASE | xapian.QueryParser.FLAG_CJK_NGRAM
for label_and_text in queries:
    label, text = label_and_text.split("\t", 1)
    query = qp.parse_query('"%s"' % text, qflags)
    times = []
    hits = 0
    for _ in range(runs):
        t = time.perf_counter()
        enquire = xapian.Enquire(rdb)
        enquire.set_query(query)
        mset = enquire.get_mset(0, 50)
        hits = sum(1 for _ in mset)
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    print("  %-6s %-17s p50 %8.2f ms  p99 %8.2f ms  (%d hits)"
          % ("xapian", label, times[len(times) // 2], times[min(len(times) - 1, len(times) * 99 // 100)], hits))
sys.stdout.flush()
