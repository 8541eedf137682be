/*
 * Connects the speech-model commands to the catalogue and the downloader. Listing, deletion and
 * download first go through resolve, which reads the configuration anew on each call, and answer
 * with its error text if it fails. Listing and deletion reply at once; the download moves its
 * resolved data to a blocking worker and replies from the continuation.
 */
#include "local_models/commands.hpp"

#include "local_models/catalog.hpp"
#include "local_models/download.hpp"
#include "local_models/transcribe.hpp"

namespace sv::local_models {

using dispatch::Invocation;
using dispatch::Reply;

namespace {

struct Resolved {
  CatalogConfig catalog;
  // Points into `catalog` beside it. Moving a Resolved keeps the vector's elements in place and
  // the pointer good; a copy would still point into its source. Null when no id was asked for.
  const LocalModelSpec* model_spec = nullptr;
  std::string dir;
};

// The catalogue, the row of `model_id` (looked up before the folder is made) and
// the models folder.
Result<Resolved, std::string> resolve(Invocation& inv, const std::string* model_id) {
  auto data = inv.app().app_data_dir();
  Resolved r;
  if (data) {
    auto loaded = load_catalog(inv.env(), *data);
    if (!loaded) return fail(std::move(loaded).error());
    r.catalog = std::move(loaded).value();
  } else {
    // Without a data folder the built-in rows still serve the id lookup, so an unknown id is
    // reported first; models_dir then fails with the folder's error.
    r.catalog = default_catalog();
  }
  if (model_id != nullptr) {
    auto model_spec = find_model(r.catalog, *model_id);
    if (!model_spec) return fail(std::move(model_spec).error());
    r.model_spec = *model_spec;
  }
  auto dir = models_dir(inv.env(), data);
  if (!dir) return fail(std::move(dir).error());
  r.dir = std::move(dir).value();
  return r;
}

Reply list(Invocation& inv) {
  auto r = resolve(inv, nullptr);
  if (!r) return Reply::error_text(r.error());
  return Reply::of(list_models(inv.env(), r->catalog, r->dir));
}

Reply remove(Invocation& inv, const std::string& model_id) {
  auto r = resolve(inv, &model_id);
  if (!r) return Reply::error_text(r.error());
  auto removed = delete_model(inv.env(), *r->model_spec, r->dir);
  if (!removed) return Reply::error_text(removed.error());
  return Reply::null();
}

Reply download(Invocation& inv, const std::string& model_id) {
  auto r = resolve(inv, &model_id);
  if (!r) return Reply::error_text(r.error());
  // The worker outlives this call, so it captures the application and the environment by pointer
  // instead of `inv`.
  dispatch::App* app = &inv.app();
  platform::Env* env = &inv.env();
  auto sink = [app](const ModelDownloadProgress& p) { app->emit("local-model:progress", records::to_json(p)); };
  // The download runs on a blocking worker; the answer comes from its continuation.
  auto resume = inv.resumer();
  // Shared ownership keeps the catalogue, the row and the folder name alive until the worker is
  // done.
  auto resolved = std::make_shared<Resolved>(std::move(r).value());
  inv.runtime().run_blocking_then(
      [env, resolved, sink] { return download_model(*env, resolved->catalog, *resolved->model_spec, resolved->dir, sink); },
      [resume](auto done) {
        resume.answer([&] {
          // Two layers of failure: the outer one means that the blocking work itself was lost, the
          // inner one carries download_model's own message.
          if (!done) return Reply::error_text("local_models: 请求失败: " + done.error().description);
          if (!*done) return Reply::error_text(done->error());
          return Reply::of(**done);
        });
      });
  return Reply::later();
}

}  // namespace

void register_local_models_commands(dispatch::Bodies& b) {
  b.add("local_models_list", list);
  b.add("local_models_recommended_tier", [](Invocation&) { return Reply::of(kRecommendedTier); });
  b.add("local_models_delete", remove);
  b.add("local_models_download", download);
  // The unused parameters stay in the signature because start-up checks each body against its
  // table row.
  b.add("asr_spike_transcribe", [](Invocation&, const std::string&, const std::string&, AsrModelTier) {
          return Reply::error_text(kTranscriptionNotice);
        });
}

}  // namespace sv::local_models
