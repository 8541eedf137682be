// Embedding store search benchmark: cold and warm exhaustive search, per-quota
// search and pairwise_top over synthetic stores, next to numpy's matrix-vector
// product and faiss IndexFlatIP on the same vectors (when python3-numpy and
// python3-faiss are installed; skipped with a note otherwise). OpenBLAS core
// overrides are dropped for the reference run so numpy uses its fastest kernel.
//
//   bench_embedding_local                 # 10k, 50k, 200k rows x 768, 1536 dims
//   SV_BENCH_QUICK=1 bench_embedding_local   # 10k x 768 only
//   SV_BENCH_ROWS=50000 SV_BENCH_DIMS=1536 bench_embedding_local
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdio.h>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "embedding_local/parallel.hpp"
#include "embedding_local/store.hpp"
#include "platform/fs.hpp"

using namespace sv;
using namespace sv::embedding_local;

namespace {

// Times vector search on synthetic stores, one fresh store for each pair of dimension and row
// count. Rows are inserted through one connection, which is then dropped, and the store is
// reopened so that searches start without cached vectors. The order of the searches gives the
// figures their meaning: uncached first, then a single cold one that fills the cache, then the
// warm ones. The same vectors are then written to disk for a Python reference, whose numpy time is
// read back from its output and set against the warm figure.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Splits at commas, so "10000,50000" gives two sizes. An empty variable counts as unset. Each item
// must begin with a number, as std::stoul throws otherwise.
std::vector<size_t> env_list(const char* name, std::vector<size_t> dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  std::vector<size_t> out;
  std::stringstream s(v);
  for (std::string item; std::getline(s, item, ',');) out.push_back(std::stoul(item));
  return out;
}

// Needs at least one repetition. Fifteen samples read index 7; an even count would read the upper
// of the two middle values.
template <class F>
double median_ms(int reps, F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    double a = now_ms();
    fn();
    t.push_back(now_ms() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Raw floats in the machine's byte order with no header, which is why the row count and dimension
// go to the reference as arguments.
void write_raw(platform::Env& env, const std::string& path, const std::vector<float>& v) {
  std::string bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  (void)platform::write_file_atomic(env, path, bytes, true);
}

}  // namespace

int main() {
  platform::Env& env = platform::default_env();
  // Being set is enough: even an empty value or 0 selects the quick run.
  bool quick = std::getenv("SV_BENCH_QUICK") != nullptr;
  auto rows_list = env_list("SV_BENCH_ROWS", quick ? std::vector<size_t>{10000} : std::vector<size_t>{10000, 50000, 200000});
  auto dims_list = env_list("SV_BENCH_DIMS", quick ? std::vector<size_t>{768} : std::vector<size_t>{768, 1536});
  const int reps = quick ? 5 : 15;
  std::string script = std::string(SV_BENCH_SOURCE_DIR) + "/reference.py";
  std::printf("threads: %zu\n", parallel_width());
  const char* medias[] = {"text", "image", "audio"};

  for (size_t dim : dims_list) {
    for (size_t rows : rows_list) {
      auto tmp = platform::make_temp_dir("sv-bench-embedding-");
      if (!tmp) return 1;
      std::string vault = *tmp + "/Vault", dir = *tmp + "/embeddings";
      (void)platform::mkdirs(env, vault);
      std::mt19937 rng(42);
      std::normal_distribution<float> nd(0.0f, 1.0f);
      // The largest default case, 200,000 x 1536, takes about 1.2 GB here.
      std::vector<float> all(rows * dim);
      for (auto& x : all) x = nd(rng);
      {
        auto s = configure_embedding_db(env, vault, dir, true);
        if (!s) {
          std::fprintf(stderr, "%s\n", s.error().c_str());
          return 1;
        }
        Db& db = (*s)->connection().db;
        (void)db.exec("PRAGMA synchronous=OFF; BEGIN");
        // Rows go straight into the table inside one transaction, which avoids a commit for each
        // of up to 200,000 rows.
        auto st = db.prepare(
            "INSERT INTO vector_records (file_path, chunk_seq, content_hash, vector_blob, vector_dim, model_id, "
            "vault_namespace, embedded_at, media_type) VALUES (?1, 0, 'h', ?2, ?3, 'm', 'master', 't', ?4)");
        for (size_t r = 0; r < rows; ++r) {
          std::string path = vault + "/f" + std::to_string(r) + ".md";
          st->bind_text(1, path);
          // Row r starts at float r * dim: with 768 dimensions, row 2 starts at 1536.
          st->bind_blob(2, all.data() + r * dim, dim * sizeof(float));
          st->bind_int64(3, static_cast<int64_t>(dim));
          // Media types rotate, so each of the three quotas below has about a third of the rows to
          // search.
          st->bind_text(4, medias[r % 3]);
          st->step();
          // A stepped statement must be reset before its parameters can be bound again.
          st->reset();
        }
        // Lets go of the statement before the commit, and before the block's end drops the
        // connection it belongs to.
        st = Stmt();
        (void)db.exec("COMMIT");
      }
      // A new store on the same files, so nothing from the insert is held in its cache.
      auto opened = configure_embedding_db(env, vault, dir, true);
      if (!opened) return 1;
      EmbeddingStore& store = **opened;
      std::vector<float> q(dim);
      for (auto& x : q) x = nd(rng);

      std::optional<std::string> ns;
      // Has to come before the cold search: with the cache off, these runs leave it unfilled.
      store.set_use_cache(false);
      double streamed = median_ms(quick ? 1 : 3, [&] { (void)search_vectors(store, q, 10, ns, std::nullopt); });
      store.set_use_cache(true);
      // One repetition, because a second would already be warm.
      double cold = median_ms(1, [&] { (void)search_vectors(store, q, 10, ns, std::nullopt); });
      double warm = median_ms(reps, [&] { (void)search_vectors(store, q, 10, ns, std::nullopt); });
      std::vector<ModalityQuota> quotas{{"text", 10}, {"image", 10}, {"audio", 10}};
      double quota = median_ms(reps, [&] { (void)search_vectors(store, q, 10, ns, quotas); });
      std::vector<std::string> paths;
      for (size_t r = 0; r < std::min<size_t>(400, rows); ++r) paths.push_back(vault + "/f" + std::to_string(r) + ".md");
      double pairs = median_ms(quick ? 3 : 7, [&] { (void)pairwise_top(store, paths, 5, 0.0f); });
      std::printf("%zu rows x %zu dims: streamed (no cache) %.1f ms, cold %.1f ms, warm %.2f ms, 3 quotas %.2f ms, "
                  "pairwise_top(400) %.2f ms\n",
                  rows, dim, streamed, cold, warm, quota, pairs);
      std::fflush(stdout);

      std::string vpath = *tmp + "/vectors.f32", qpath = *tmp + "/query.f32";
      write_raw(env, vpath, all);
      write_raw(env, qpath, q);
      // Frees the vectors, now on disk, before the reference loads its own copy. clear() alone
      // would keep the allocation.
      all.clear();
      all.shrink_to_fit();
      // Overwriting the result with an error destroys the store it held. The reference named store
      // dangles from here on.
      opened = fail(std::string("closed"));
      // Debian's interpreter carries python3-numpy and python3-faiss; SV_BENCH_PYTHON overrides.
      const char* py_env = std::getenv("SV_BENCH_PYTHON");
      std::string py = py_env ? py_env : (env.stat(platform::kCwd, "/usr/bin/python3", true).ok() ? "/usr/bin/python3" : "python3");
      std::string cmd = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE '" + py + "' '" + script + "' '" + vpath + "' " + std::to_string(rows) + " " + std::to_string(dim) +
                        " '" + qpath + "' " + std::to_string(reps) + " 2>&1";
      // The references run in this same run; the warm search is printed beside numpy as a ratio.
      double numpy_ms = 0;
      // The command runs only if the interpreter is found; otherwise the pipe is empty and closes
      // with a non-zero status.
      if (FILE* p = ::popen(("command -v '" + py + "' >/dev/null 2>&1 && " + cmd).c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p) != nullptr) {
          std::printf("  %s", line);
          (void)std::sscanf(line, "numpy matvec: %lf ms", &numpy_ms);
        }
        // Once a numpy time has been read, a later failure in the script does not count as a
        // skipped reference.
        if (::pclose(p) != 0 && numpy_ms == 0) std::printf("  references: skipped (python3 missing)\n");
      }
      // Without a numpy time there is nothing to divide by. As an example, 3 ms warm beside 4 ms
      // prints 0.75x.
      if (numpy_ms > 0) {
        std::printf("  warm search %zu x %zu: %.2f ms beside numpy matvec %.2f ms = %.2fx (goal <= 1.0x)\n", rows, dim,
                    warm, numpy_ms, warm / numpy_ms);
      }
      std::fflush(stdout);
      (void)platform::remove_tree(env, *tmp);
    }
  }
  return 0;
}
