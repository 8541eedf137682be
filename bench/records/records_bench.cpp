// JSON parse + typed read of a 1536-dimension float vector and of a 16 MiB byte
// array, beside nlohmann's DOM parse of the same text: throughput (MB/s) and the
// peak heap bytes each one needs, from a counting allocator. And the writing of
// a reply of 50 search hits (the records writer) beside nlohmann's dump of the
// same members, timed in turn in one run, with their ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/json.hpp"
#include "records/record.hpp"
#include "records/shared.hpp"

namespace {
// Bytes requested through operator new and not yet deleted, and the highest value that sum has
// reached since run() last reset it. Direct malloc calls and the 16-byte headers are not counted.
std::atomic<size_t> g_current{0};
std::atomic<size_t> g_peak{0};
}  // namespace

// Puts the requested size in a 16-byte header ahead of the block, so that delete can subtract the
// same amount: new(100) takes 116 bytes from malloc, counts 100 and returns the address 16 past
// the start. A header of 16 rather than sizeof(size_t) keeps a 16-byte aligned block aligned.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t cur = g_current.fetch_add(n) + n;
  size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread's value is stored or another
  // thread has stored one at least as high.
  while (cur > peak && !g_peak.compare_exchange_weak(peak, cur)) {
  }
  return static_cast<char*>(p) + 16;
}
// Accepts only pointers from the operator new above, since it steps back 16 bytes to find the size
// and the address malloc gave. Null has no header and returns first.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_current.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

std::string float_vector_text(size_t dims) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  std::string s = "[";
  for (size_t i = 0; i < dims; ++i) {
    if (i) s += ',';
    s += sv::json::format_f32(d(rng));
  }
  return s + "]";
}

std::string byte_array_text(size_t bytes) {
  std::mt19937 rng(9);
  std::string s;
  // An element takes at most three digits and a comma, so four bytes each avoids regrowing the
  // string.
  s.reserve(bytes * 4);
  s += '[';
  for (size_t i = 0; i < bytes; ++i) {
    if (i) s += ',';
    s += std::to_string(rng() & 255);
  }
  return s + "]";
}

// Built on first use and kept, so later calls reuse the same text.
const std::string& vec_text() {
  static const std::string t = float_vector_text(1536);
  return t;
}
const std::string& bytes_text() {
  static const std::string t = byte_array_text(16u << 20);
  return t;
}

// The text is built before the call, so its bytes are part of base and not of the reported peak.
// Resetting g_peak to base drops peaks left by earlier benchmarks.
template <class F>
void run(benchmark::State& state, const std::string& text, F&& f) {
  size_t base = g_current.load();
  g_peak.store(base);
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  // Throughput counts JSON text, not decoded data: 16 MiB of random bytes average about 3.6
  // characters each, some 57 MiB of text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(g_peak.load() - base) / (1 << 20);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void OursFloatVector(benchmark::State& st) {
  run(st, vec_text(), [](const std::string& t) {
    // v lives until the lambda returns, so the peak covers the parsed value and the typed vector
    // together.
    auto v = sv::json::parse(t);
    return sv::read_float_vector(*v).value().size();
  });
}
void NlohmannFloatVector(benchmark::State& st) {
  run(st, vec_text(), [](const std::string& t) { return nlohmann::json::parse(t).get<std::vector<float>>().size(); });
}
void OursByteArray(benchmark::State& st) {
  run(st, bytes_text(), [](const std::string& t) {
    auto v = sv::json::parse(t);
    return sv::records::read_value<std::vector<uint8_t>>(*v).value().size();
  });
}
void NlohmannByteArray(benchmark::State& st) {
  run(st, bytes_text(),
      [](const std::string& t) { return nlohmann::json::parse(t).get<std::vector<uint8_t>>().size(); });
}

// A search hit as search_query answers it.
struct Hit {
  std::string path, filename, snippet;
  float score = 0.0f;
  std::string tags;
};

}  // namespace

// A specialization has to stand in a namespace enclosing sv::records, hence the break in the
// unnamed one, and before to_json first needs it below.
template <>
struct sv::records::Record<Hit> {
  static constexpr std::string_view name = "Hit";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("path", &Hit::path), req("filename", &Hit::filename),
                                            req("snippet", &Hit::snippet), req("score", &Hit::score),
                                            req("tags", &Hit::tags)};
};

namespace {

// 50 hits: paths of a nested Vault, file names, tags and a score.
std::vector<Hit> search_hits() {
  std::vector<Hit> hits;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "meeting notes " + std::to_string(i) + ".md";
    hits.push_back({"/home/user/Vaults/Research notes/projects/2026/topic-" + std::to_string(i) + "/" + name, name, "",
                    0.0016625108f * static_cast<float>(i + 1), "#work #meeting"});
  }
  return hits;
}

// ref is built outside the loop, so only its dump is timed. Its score is widened to double, so the
// two texts need not match byte for byte.
void WriteSearchHits(benchmark::State& st) {
  const auto hits = search_hits();
  nlohmann::json ref = nlohmann::json::array();
  for (const auto& h : hits) {
    ref.push_back({{"path", h.path}, {"filename", h.filename}, {"snippet", h.snippet}, {"score", h.score}, {"tags", h.tags}});
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  size_t bytes = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    std::string a = sv::records::to_json(hits);
    // t1 ends our interval and starts nlohmann's. Both strings are freed after the last clock
    // read, so neither figure includes that, though the benchmark's own time does.
    const auto t1 = Clock::now();
    std::string b = ref.dump();
    theirs += Clock::now() - t1;
    ours += t1 - t0;
    bytes += a.size();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  st.counters["nlohmann_us"] = std::chrono::duration<double, std::micro>(theirs).count() / n;
  // Ratio of total times; below 1 means the records writer was faster.
  st.counters["ours/nlohmann"] = static_cast<double>(ours.count()) / static_cast<double>(theirs.count());
  st.counters["reply_bytes"] = static_cast<double>(bytes) / n;
}

BENCHMARK(OursFloatVector)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannFloatVector)->Unit(benchmark::kMicrosecond);
// A fixed count keeps the library from choosing its own number of passes over this large text.
BENCHMARK(OursByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NlohmannByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WriteSearchHits)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
