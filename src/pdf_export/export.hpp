// HTML to PDF through a headless Chromium-family browser found on PATH. The HTML
// and the browser's profile live in a private temporary folder (0700) that is
// removed afterwards; the browser prints into that folder, and only a non-empty
// file beginning "%PDF-" is published at `savePath` (a temporary sibling and a
// rename). The save path must be one the user chose in a save dialog of this
// run, or lie inside an authorized Vault root; anything else is refused before
// the browser starts. The browser runs in its own process group, which is
// killed after the time limit. The document is printed under its own policy
// (only its inline styles and scripts, which lay out its pages, and data: images
// and fonts; no frames, objects, embeds, requests or refreshes) by a browser whose every network request goes to a proxy
// that leads nowhere, so printing reads no other file and reaches no server.
// Failures are English sentences. Blocking; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace sv::pdf_export {

inline constexpr const char* kBrowserNames[] = {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome",
                                                "microsoft-edge"};
inline constexpr size_t kMaxCapturedStderr = 64 * 1024;

struct ExportOptions {
  std::string path_list;                          // the PATH to search, ":"-separated
  std::chrono::milliseconds time_limit{120000};
  bool as_root = false;                           // passes --no-sandbox
  // Whether the canonical target may be written: chosen in a save dialog or
  // inside an authorized Vault root.
  std::function<bool(const std::string& lexical, const std::string& canonical)> save_path_allowed;
  std::string temp_base;                          // empty: $TMPDIR or /tmp
};

// The policy the document is printed under.
inline constexpr const char* kPrintPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; frame-src 'none'; "
    "child-src 'none'; object-src 'none'; script-src 'unsafe-inline'; connect-src 'none'; media-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// The document as printed: the policy as the first element of its head (right
// after a leading doctype, so the page keeps its mode), and every http-equiv of its
// own meta elements disabled, so no refresh can take the printer elsewhere.
std::string document_for_print(const std::string& html);

// The first browser of kBrowserNames found as an executable file on `path_list`
// (each name in every PATH entry before the next name), or "".
std::string find_pdf_browser(platform::Env& env, const std::string& path_list);

Result<void, std::string> export_pdf(platform::Env& env, const std::string& html, const std::string& save_path,
                                     const ExportOptions& options);

// The options of this process: its PATH, the 120 s limit, root or not.
ExportOptions process_export_options();

}  // namespace sv::pdf_export
