// Dispatch round trips per second through the headless host: N test_ping lines,
// each answered before the next is sent (the whole pipe, parse, dispatch,
// serial command thread and reply), and the same N dispatched in one process
// without the pipe for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "lib/core.hpp"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string input = "/tmp/sv_dispatch_bench.jsonl";
  FILE* f = std::fopen(input.c_str(), "w");
  for (int i = 0; i < n; ++i) std::fputs("{\"cmd\":\"test_ping\"}\n", f);
  std::fclose(f);

  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = std::string(SV_INVOKE_PATH) + " < " + input + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sarvoketra-invoke failed\n");
    return 1;
  }
  double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  sv::dispatch::App application;
  auto core = sv::lib::start_core(application, sv::platform::default_env()).value();
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::promise<void> done;
    sv::dispatch::Call c;
    c.name = "test_ping";
    c.payload.value = sv::json::Value::object();
    c.responder = sv::dispatch::Responder([&done](sv::dispatch::Reply) { done.set_value(); });
    core->dispatcher->handle(std::move(c));
    done.get_future().wait();
  }
  double inproc_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::printf("test_ping round trips: %d\n", n);
  std::printf("  through sarvoketra-invoke (process start included): %.0f calls/s (%.3f s)\n", n / host_s, host_s);
  std::printf("  in process (dispatch + serial command thread):       %.0f calls/s (%.3f s)\n", n / inproc_s,
              inproc_s);
  std::printf("  ratio in-process / host: %.2f\n", host_s / inproc_s);
  std::remove(input.c_str());
  return 0;
}
