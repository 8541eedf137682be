// Recall benchmark: a generated Vault of 20,000 notes (2,000 of them crystals
// with links) and 100,000 vectors; prints cfp_recall p50/p95 with one and five
// profiles, cold (first recall after reopening the crystal and embedding stores)
// and warm, and warm within a project of a tenth of the notes (the path-scoped
// searches), beside the reference pipeline (stock FTS5 bm25 + faiss flat + the
// same fusion) when python3-faiss is installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cfp/recall.hpp"
#include "crystal_index/projection.hpp"
#include "embedding_local/store.hpp"
#include "json/json.hpp"
#include "platform/fs.hpp"
#include "search/engine.hpp"

using namespace sv;

namespace {

// Times recall over a generated Vault and prints percentiles, then runs a Python reference on the
// same data. Notes are written first, the search index and the two stores are built from them, and
// each vector goes both into the embedding store and into a flat dump for the reference. The
// recall loops share one set of state objects, whose crystal and embedding stores are closed and
// reopened before each cold sample. The temporary tree has to last until the reference has
// finished.
constexpr size_t kDim = 64;
const char* kWords[] = {"alpha", "needle", "river", "stone", "garden", "signal", "orbit", "lantern", "copper", "meadow"};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone, and needs at least one.
// Five samples read indexes 2 and 4; thirty read 15 and 28.
void report(const char* label, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("cfp_recall %-22s p50_ms=%.3f p95_ms=%.3f (n=%zu)\n", label, t[t.size() / 2],
              t[std::min(t.size() - 1, t.size() * 95 / 100)], t.size());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t notes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const size_t crystals = notes / 10;
  auto& env = platform::default_env();
  auto tmp = platform::make_temp_dir("sv-cfp-bench-");
  if (!tmp) return 1;
  const std::string vault = *tmp + "/vault";
  (void)platform::mkdirs(env, vault + "/notes");
  uint32_t seed = 1;
  // A fixed seed and 32-bit wraparound give the same notes and vectors on each run. Both draw from
  // this one sequence, so an added draw changes all that follows it.
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<std::string> paths;
  for (size_t i = 0; i < notes; ++i) {
    std::string p = vault + "/notes/n" + std::to_string(i) + ".md";
    std::string body;
    // The first tenth of the notes are crystals, linked in a ring: with 2,000 of them, n0 links to
    // n1 and n1999 links back to n0.
    if (i < crystals) {
      body = "---\ntype: crystal\ntitle: " + std::string(kWords[i % 10]) + " " + std::to_string(i) +
             "\ndomain: [" + kWords[(i + 3) % 10] + "]\nsarv:connections: [n" + std::to_string((i + 1) % crystals) +
             "]\ncreated_at: 2024-01-01\n---\n";
    }
    // Sixty words in five lines of twelve.
    for (int w = 0; w < 60; ++w) body += std::string(kWords[rnd() % 10]) + (w % 12 == 11 ? "\n" : " ");
    (void)platform::write_file_atomic(env, p, body, true);
    paths.push_back(p);
  }
  auto search = std::make_shared<SearchState>();
  auto built = search::build_search_index(env, vault, *tmp + "/search");
  if (!built) return std::fprintf(stderr, "search: %s\n", built.error().c_str()), 1;
  search->engine = std::move(built).value();
  auto crystal = std::make_shared<CrystalIndexState>();
  auto embedding = std::make_shared<EmbeddingState>();
  // Used for the first opening and for each cold round. The new stores are placed inside the
  // shared state objects, so the recall calls need no new handles.
  auto open_stores = [&] {
    auto c = crystal_index::open_crystal_index_db(env, vault, *tmp + "/crystal");
    if (!c) return false;
    crystal->store = std::move(c).value();
    auto e = embedding_local::open_embedding_store(env, vault, *tmp + "/embeddings");
    if (!e) return false;
    embedding->store = std::move(e).value();
    return true;
  };
  if (!open_stores()) return 1;
  (void)crystal_index::build_crystal_index(*crystal->store);
  std::string vec_dump;
  std::string path_dump;
  for (size_t i = 0; i < notes; ++i) {
    std::vector<ChunkVector> chunks(5);
    for (auto& c : chunks) {
      c.vector.resize(kDim);
      // Maps 0..1999 to -1.0..0.999 in steps of 0.001.
      for (auto& x : c.vector) x = static_cast<float>(rnd() % 2000) / 1000.0f - 1.0f;
      // The two dumps grow in step: line k of the paths file names the note that owns row k of the
      // vectors, each row being 64 floats or 256 bytes.
      vec_dump.append(reinterpret_cast<const char*>(c.vector.data()), kDim * 4);
      path_dump += paths[i] + "\n";
    }
    ChunkedUpsertBase base{paths[i], "h" + std::to_string(i), "m", "master", "2024", 1, "text", {}};
    (void)embedding_local::upsert_chunked(*embedding->store, base, chunks);
  }
  (void)platform::write_file_atomic(env, *tmp + "/vectors.f32", vec_dump, true);
  (void)platform::write_file_atomic(env, *tmp + "/vectors.f32.paths", path_dump, true);

  CfpSanctumState sanctum;
  sanctum.bind_for_tests(vault, {});
  runtime::Runtime rt;
  const cfp::RecallContext ctx{&env, &rt};
  const cfp::RecallStores stores{search, embedding, crystal};
  // 64 components of 1/8 give a query of length 1, since 64 * 1/64 = 1.
  std::vector<float> qv(kDim, 1.0f / 8.0f);
  auto request = [](std::vector<std::string> profiles) {
    RecallRequest r;
    r.protocol_version = "cfp/0.1";
    r.query = "needle river";
    r.profiles = std::move(profiles);
    return r;
  };
  const std::vector<std::string> one{"default_search"};
  const std::vector<std::string> five{"default_search", "search_images", "search_audio", "search_video",
                                      "search_documents"};
  for (const auto* set : {&one, &five}) {
    std::vector<double> cold, warm;
    for (int i = 0; i < 5; ++i) {
      // The old stores are released before the new ones open. The clock starts after the opening,
      // so a cold sample covers the first recall but not the reopening; the search engine stays
      // open throughout.
      crystal->store.reset();
      embedding->store.reset();
      if (!open_stores()) return 1;
      auto t = std::chrono::steady_clock::now();
      auto r = cfp::run_recall_with_timeout(ctx, vault, request(*set), qv, 60, stores, sanctum);
      cold.push_back(ms_since(t));
      if (!r) return std::fprintf(stderr, "recall: %s\n", r.error().message.c_str()), 1;
    }
    // Warm samples use the stores left open by the last cold round, which has already run the same
    // request once.
    for (int i = 0; i < 30; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto r = cfp::run_recall_with_timeout(ctx, vault, request(*set), qv, 60, stores, sanctum);
      warm.push_back(ms_since(t));
    }
    const std::string n = set->size() == 1 ? "1 profile" : "5 profiles";
    report((n + " cold").c_str(), cold);
    report((n + " warm").c_str(), warm);
  }
  {
    std::string members;
    for (size_t i = 0; i < notes / 10; ++i) {
      // Picks notes 1, 11, 21 and so on, a tenth of the Vault, as paths relative to its root. With
      // 20,000 notes, 200 of these 2,000 members are crystals.
      members += std::string(i ? "," : "") + "\"notes/n" + std::to_string(i * 10 + 1) + ".md\"";
    }
    auto scoped = request(one);
    scoped.query_context =
        json::parse("{\"scope_intent\":\"project\",\"project_boundary\":{\"member_paths\":[" + members + "]}}").value();
    std::vector<double> warm;
    for (int i = 0; i < 30; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto r = cfp::run_recall_with_timeout(ctx, vault, scoped, qv, 60, stores, sanctum);
      warm.push_back(ms_since(t));
      if (!r) return std::fprintf(stderr, "recall: %s\n", r.error().message.c_str()), 1;
    }
    report("1 profile scoped warm", warm);
  }
  // Flushed so that these figures come out ahead of what the child process prints.
  std::fflush(stdout);
  // The reference gets the same query words and the same 30 runs as the warm loops.
  const std::string cmd = "/usr/bin/python3 '" + std::string(SV_CFP_BENCH_DIR) + "/reference.py' '" + vault + "' '" +
                          *tmp + "/vectors.f32' " + std::to_string(kDim) + " 'needle river' 30";
  // A failed reference is reported but leaves the exit code at 0.
  if (std::system(cmd.c_str()) != 0) std::printf("reference: failed to run\n");
  std::printf("ratio: compare the 1-profile warm p50 with the reference p50 above\n");
  (void)platform::remove_tree(env, *tmp);
  return 0;
}
