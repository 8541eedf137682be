#!/usr/bin/env python3
# The pruning reference of the full-text benchmark: Xapian (BM25, top-k matching
# that skips documents which cannot enter the top 50) over the same notes and
# queries as stock FTS5, its CJK text cut into n-grams. Prints lines in the
# benchmark's own form, one per class: the latencies of all of its queries pooled.
#   reference_xapian.py FILE_LIST DB_DIR QUERY...   (QUERY: "LABEL<tab>TEXT<tab>RUNS")
import os
import sys
import time

try:
    import xapian
except ImportError:
    print("  xapian skipped: python3-xapian is not installed")
    sys.exit(0)

files_list, db_dir = sys.argv[1], sys.argv[2]
queries = sys.argv[3:]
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
times_of = {}
hits_of = {}
count_of = {}
for line in queries:
    label, text, runs = line.split("\t", 2)
    query = qp.parse_query('"%s"' % text, qflags)
    times = times_of.setdefault(label, [])
    for i in range(int(runs)):
        t = time.perf_counter()
        enquire = xapian.Enquire(rdb)
        enquire.set_query(query)
        mset = enquire.get_mset(0, 50)
        hits = sum(1 for _ in mset)
        times.append((time.perf_counter() - t) * 1000)
        if i == 0:
            hits_of[label] = hits_of.get(label, 0) + hits
    count_of[label] = count_of.get(label, 0) + 1
# Three decimals: the cheapest classes answer in about 0.01 ms, where two would
# leave the benchmark's ratios a guess.
for label, times in times_of.items():
    times.sort()
    print("  %-6s %-17s p50 %8.3f ms  p99 %8.3f ms  (%d queries, %d hits)"
          % ("xapian", label, times[len(times) // 2], times[min(len(times) - 1, len(times) * 99 // 100)],
             count_of[label], hits_of[label]))
sys.stdout.flush()
