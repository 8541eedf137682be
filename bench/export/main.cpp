// The native print of an exported document: export_pdf (temporary folder, the
// headless browser, the check of the printed file and its publication) on the
// HTML file given, RUNS times; prints the median in seconds and the PDF's size.
//   bench_pdf_export NOTE.html OUT.pdf [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdf_export/export.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NOTE.html OUT.pdf [RUNS]\n", argv[0]);
    return 2;
  }
  auto& env = sv::platform::default_env();
  auto html = sv::platform::read_file(env, argv[1], 256ull << 20);
  if (!html) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], html.error().message().c_str());
    return 1;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  sv::pdf_export::ExportOptions options = sv::pdf_export::process_export_options();
  options.save_path_allowed = [](const std::string&, const std::string&) { return true; };
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = sv::pdf_export::export_pdf(env, *html, argv[2], options);
    if (!r) {
      std::fprintf(stderr, "export failed: %s\n", r.error().c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  auto st = env.stat(sv::platform::kCwd, argv[2], true);
  std::printf("pdf_print_s=%.2f (median of %d, %.0f KiB)\n", seconds[seconds.size() / 2], runs,
              st ? static_cast<double>(st->size) / 1024 : 0.0);
  return 0;
}
