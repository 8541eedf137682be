#include "pdf_export/commands.hpp"

#include "pdf_export/export.hpp"

namespace sv::pdf_export {

using dispatch::Invocation;
using dispatch::Reply;

namespace {

// `paper_size` is accepted and not passed on: the page size comes from the
// document's own @page rule.
Reply export_native(Invocation& inv, const std::string& html, const std::string& /*paper_size*/,
                    const std::string& save_path) {
  ExportOptions options = process_export_options();
  dispatch::App* app = &inv.app();
  options.save_path_allowed = [app](const std::string& lexical, const std::string& canonical) {
    return app->is_save_choice(lexical) || app->is_save_choice(canonical) || app->scope_allows(canonical);
  };
  platform::Env* env = &inv.env();
  // The browser runs on a blocking worker; the answer comes from its continuation.
  auto resume = inv.resumer();
  inv.runtime().run_blocking_then([env, html, save_path, options] { return export_pdf(*env, html, save_path, options); },
                                  [resume](runtime::Joined<Result<void, std::string>> r) {
                                    resume.answer([&] {
                                      if (!r) return Reply::error_text("Spawn browser headless failed: " + r.error().description);
                                      if (!*r) return Reply::error_text(r->error());
                                      return Reply::null();
                                    });
                                  });
  return Reply::later();
}

}  // namespace

void register_pdf_export_commands(dispatch::Bodies& b) {
  b.add("export_pdf_native", export_native);
}

}  // namespace sv::pdf_export
