// JSON parse + typed read of a 1536-dimension float vector and of a 16 MiB byte
// array, beside nlohmann's DOM parse of the same text: throughput (MB/s) and the
// peak heap bytes each one needs, from a counting allocator.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/json.hpp"
#include "records/record.hpp"
#include "records/shared.hpp"

namespace {
std::atomic<size_t> g_current{0};
std::atomic<size_t> g_peak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t cur = g_current.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (cur > peak && !g_peak.compare_exchange_weak(peak, cur)) {
  }
  return static_cast<char*>(p) + 16;
}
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
  s.reserve(bytes * 4);
  s += '[';
  for (size_t i = 0; i < bytes; ++i) {
    if (i) s += ',';
    s += std::to_string(rng() & 255);
  }
  return s + "]";
}

const std::string& vec_text() {
  static const std::string t = float_vector_text(1536);
  return t;
}
const std::string& bytes_text() {
  static const std::string t = byte_array_text(16u << 20);
  return t;
}

template <class F>
void run(benchmark::State& state, const std::string& text, F&& f) {
  size_t base = g_current.load();
  g_peak.store(base);
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(g_peak.load() - base) / (1 << 20);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void OursFloatVector(benchmark::State& st) {
  run(st, vec_text(), [](const std::string& t) {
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

BENCHMARK(OursFloatVector)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannFloatVector)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NlohmannByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
