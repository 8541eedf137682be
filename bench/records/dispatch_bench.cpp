// Dispatch round trips through the headless host.
//  1. N test_ping lines, each answered before the next is sent (the whole pipe,
//     parse, dispatch, serial command thread and reply), and the same N
//     dispatched in one process without the pipe for comparison.
//  2. One call at a time through a running host, timed per call: test_ping
//     beside embedding_search with a 1536-float query over a small store, so
//     the figure is what the host adds for a large argument (goal: at most
//     0.2 ms more than the ping).
//  3. test_ping through the host beside the bare pipe under it (a child that
//     answers every line with the same reply line), with the same client, in
//     alternating blocks of calls, and their ratio: what the host adds to a
//     round trip over what any process behind a pipe costs.
//
// With SV_BENCH_BASELINE_INVOKE=PATH (the host of another build, e.g. the parent
// commit's), the host figures of both builds are printed side by side in the
// same run, each with its ratio to the baseline.
//
//   bench_dispatch [N]      SV_BENCH_INVOKE=PATH times another build's host instead of this one
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "host_process.hpp"
#include "lib/core.hpp"
#include "platform/fs.hpp"

namespace {

using sv_bench::Host;

using Clock = std::chrono::steady_clock;

std::string invoke_path() {
  const char* other = std::getenv("SV_BENCH_INVOKE");
  return other && *other ? other : SV_INVOKE_PATH;
}

std::string baseline_path() {
  const char* base = std::getenv("SV_BENCH_BASELINE_INVOKE");
  return base && *base ? base : "";
}

std::string vector_json(std::mt19937& rng, size_t dim) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < dim; ++i) {
    std::snprintf(buf, sizeof buf, "%s%.7g", i ? "," : "", static_cast<double>(u(rng)));
    out += buf;
  }
  return out + "]";
}

constexpr int kStored = 200;

struct Timing {
  double p50, p99, mean;
};

Timing timing_of(std::vector<double> ms) {
  double sum = 0;
  for (double m : ms) sum += m;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], sum / static_cast<double>(ms.size())};
}

Timing time_calls(Host& host, const std::string& line, int n, const std::string& expect_prefix, bool& ok) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    std::string reply = host.call(line);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (reply.rfind(expect_prefix, 0) != 0) {
      std::fprintf(stderr, "unexpected reply: %.200s\n", reply.c_str());
      ok = false;
      break;
    }
  }
  return timing_of(std::move(ms));
}

struct PerCall {
  Timing ping{}, search{};
  Timing host_ping{}, bare{};  // in alternating blocks
  bool ok = false;
};

// test_ping through `host` and the same line through a bare pipe child that
// answers with the host's reply, `n` calls each, taken in turn in blocks so
// that load on the machine falls on both alike.
bool ping_beside_pipe(Host& host, int n, Timing& through_host, Timing& bare) {
  const std::string ping = R"({"cmd":"test_ping"})";
  const std::string pong = host.call(ping);
  if (pong.rfind("{\"ok\"", 0) != 0) return false;
  sv_bench::PipeEcho echo(pong);
  if (!echo.ok()) return false;
  std::vector<double> h, b;
  constexpr int kBlock = 100;
  for (int i = 0; i < kBlock; ++i) (void)echo.call(ping);  // warm-up
  for (int done = 0; done < n; done += kBlock) {
    for (int i = 0; i < kBlock; ++i) {
      auto t = Clock::now();
      if (host.call(ping) != pong) return false;
      h.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    for (int i = 0; i < kBlock; ++i) {
      auto t = Clock::now();
      if (echo.call(ping) != pong) return false;
      b.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  through_host = timing_of(std::move(h));
  bare = timing_of(std::move(b));
  return true;
}

PerCall per_call_round_trips(const std::string& bin, int n) {
  PerCall out;
  auto tmp = sv::platform::make_temp_dir("sv-dispatch-bench-");
  if (!tmp) return out;
  const std::string vault = *tmp + "/vault", data = *tmp + "/data";
  auto& env = sv::platform::default_env();
  (void)sv::platform::mkdirs(env, vault);
  (void)sv::platform::mkdirs(env, data);
  {
    Host host(bin, vault, data);
    if (!host.ok()) return out;
    std::string opened = host.call(R"({"cmd":"embedding_open_vault","args":{"vaultPath":")" + vault + "\"}}");
    if (opened.rfind("{\"ok\"", 0) != 0) {
      std::fprintf(stderr, "embedding_open_vault: %s\n", opened.c_str());
      return out;
    }
    std::mt19937 rng(1536);
    for (int i = 0; i < kStored; ++i) {
      std::string rec = R"({"cmd":"embedding_upsert","args":{"record":{"file_path":")" + vault + "/n" +
                        std::to_string(i) + R"(.md","content_hash":"h","vector":)" + vector_json(rng, 1536) +
                        R"(,"model_id":"m","vault_namespace":"master","embedded_at":"t","token_count":1,"media_type":"text"}}})";
      if (host.call(rec).rfind("{\"ok\"", 0) != 0) return out;
    }
    const std::string search =
        R"({"cmd":"embedding_search","args":{"queryVector":)" + vector_json(rng, 1536) + R"(,"topK":10}})";
    bool ok = true;
    (void)time_calls(host, R"({"cmd":"test_ping"})", 200, "{\"ok\"", ok);  // warm-up
    (void)time_calls(host, search, 50, "{\"ok\"", ok);
    out.ping = time_calls(host, R"({"cmd":"test_ping"})", n, "{\"ok\"", ok);
    out.search = time_calls(host, search, n, "{\"ok\"", ok);
    out.ok = ok && ping_beside_pipe(host, std::max(n, 10000), out.host_ping, out.bare);
  }
  (void)sv::platform::remove_tree(env, *tmp);
  return out;
}

// Seconds for `n` test_ping lines streamed through `bin` (process start included), or < 0.
double stream_seconds(const std::string& bin, const std::string& input) {
  auto t0 = Clock::now();
  std::string cmd = bin + " < " + input + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string vs(double mine, double base) {
  if (base <= 0) return "";
  char buf[48];
  std::snprintf(buf, sizeof buf, "  (%.2fx the baseline's %.3f)", mine / base, base);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string base = baseline_path();
  std::string input = "/tmp/sv_dispatch_bench.jsonl";
  FILE* f = std::fopen(input.c_str(), "w");
  for (int i = 0; i < n; ++i) std::fputs("{\"cmd\":\"test_ping\"}\n", f);
  std::fclose(f);

  // The two builds' hosts in turn, so that load on the machine falls on both alike.
  double base_s = base.empty() ? 0 : stream_seconds(base, input);
  double host_s = stream_seconds(invoke_path(), input);
  if (host_s < 0 || base_s < 0) {
    std::fprintf(stderr, "sarvoketra-invoke failed\n");
    return 1;
  }

  sv::dispatch::App application;
  auto core = sv::lib::start_core(application, sv::platform::default_env()).value();
  auto t1 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::promise<void> done;
    sv::dispatch::Call c;
    c.name = "test_ping";
    c.payload.value = sv::json::Value::object();
    c.responder = sv::dispatch::Responder([&done](sv::dispatch::Reply) { done.set_value(); });
    core->dispatcher->handle(std::move(c));
    done.get_future().wait();
  }
  double inproc_s = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("test_ping round trips: %d\n", n);
  std::printf("  through sarvoketra-invoke (process start included): %.0f calls/s (%.3f s)%s\n", n / host_s, host_s,
              base.empty() ? "" : vs(host_s, base_s).c_str());
  std::printf("  in process (dispatch + serial command thread):       %.0f calls/s (%.3f s)\n", n / inproc_s,
              inproc_s);
  std::printf("  ratio in-process / host: %.2f\n", host_s / inproc_s);
  std::remove(input.c_str());

  const int calls = std::min(n, 2000);
  PerCall baseline;
  if (!base.empty()) baseline = per_call_round_trips(base, calls);
  PerCall mine = per_call_round_trips(invoke_path(), calls);
  if (!mine.ok || (!base.empty() && !baseline.ok)) return 1;
  auto line = [&](const char* what, const Timing& t, const Timing& b) {
    std::printf("  %-44s p50 %.3f ms  p99 %.3f ms  mean %.3f ms%s\n", what, t.p50, t.p99, t.mean,
                base.empty() ? "" : vs(t.p50, b.p50).c_str());
  };
  std::printf("host round trip, one call at a time (%d calls each)%s:\n", calls,
              base.empty() ? "" : "; ratios are p50 against the baseline host");
  line("test_ping", mine.ping, baseline.ping);
  line("embedding_search, 1536-float query (200 stored)", mine.search, baseline.search);
  std::printf("  embedding_search - test_ping (p50): %.3f ms (goal <= 0.2 ms)\n", mine.search.p50 - mine.ping.p50);
  std::printf("test_ping through the host beside the bare pipe (a child answering the same line), in alternating blocks:\n");
  line("test_ping through the host", mine.host_ping, baseline.host_ping);
  line("bare pipe, same client and line sizes", mine.bare, baseline.bare);
  std::printf("  ratio host / bare pipe: p50 %.2fx  p99 %.2fx  (the host's own share: %.3f ms at p50)\n",
              mine.host_ping.p50 / mine.bare.p50, mine.host_ping.p99 / mine.bare.p99,
              mine.host_ping.p50 - mine.bare.p50);
  if (!base.empty()) std::printf("  baseline host: %s\n", base.c_str());
  return 0;
}
