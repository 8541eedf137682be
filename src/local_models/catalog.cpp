/*
 * Turns the built-in rows and the optional configuration file into a catalogue, and relates its
 * rows to files in the models folder. Callers load the catalogue, pick a row with find_model,
 * obtain the folder from models_dir, and pass these on to listing, deletion or download. Nothing
 * is remembered between calls: installed and partial states are read from the disk each time, by
 * file name and type alone, without checking size or digest.
 */
#include "local_models/catalog.hpp"

#include <cerrno>

#include "json/json.hpp"
#include "platform/fs.hpp"
#include "platform/quote.hpp"

namespace sv::local_models {

namespace {

using platform::Env;
using platform::FileType;

constexpr std::string_view kPrefix = "local_models: ";

std::string message(std::string_view text) { return std::string(kPrefix) + std::string(text); }

// Upper-case digits are refused because download_model later compares the digest as plain text.
bool is_lower_hex64(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Folders, other special files and names that cannot be examined all count as absent.
std::optional<platform::FileStat> regular(Env& env, const std::string& path) {
  auto st = env.stat(platform::kCwd, path, true);
  if (!st || st->type != FileType::Regular) return std::nullopt;
  return *st;
}

std::string config_error(const std::string& path, std::string_view what) {
  return message("读取配置 " + platform::quote_for_message(path) + " 失败: " + std::string(what));
}

}  // namespace

std::string part_name(const LocalModelSpec& model_spec) { return model_spec.file_name + ".part"; }

CatalogConfig default_catalog() {
  CatalogConfig c;
  c.rows = {
      {"whisper-small", "Small", "ggml-small.bin", 487601967, AsrModelTier::Small, "", std::nullopt},
      {"whisper-large-v3-turbo", "Large v3 Turbo", "ggml-large-v3-turbo.bin", 1624555275, AsrModelTier::LargeV3Turbo,
       "", std::nullopt},
  };
  for (auto& r : c.rows) r.url = std::string(kDefaultEndpoint) + "/" + r.file_name;
  return c;
}

Result<CatalogConfig, std::string> load_catalog(Env& env, const std::string& app_data_dir) {
  CatalogConfig c = default_catalog();
  std::string path = platform::join_path(app_data_dir, kConfigFileName);
  auto text = platform::read_file(env, path, 1 << 20);
  if (!text) {
    // Only an absent file means the defaults. One that exists but cannot be read is an error, or a
    // configured address would silently give way to the built-in one.
    if (text.error().code == ENOENT) return c;
    return fail(config_error(path, text.error().message()));
  }
  auto doc = json::parse(*text);
  if (!doc) return fail(config_error(path, doc.error().text()));
  if (!doc->is_object()) return fail(config_error(path, "not an object"));
  // Handled before "models", so that a row's own "url" overrides the address built from the
  // endpoint.
  if (const json::Value* e = doc->find("endpoint")) {
    if (!e->is_string() || e->as_string().empty()) return fail(config_error(path, "endpoint"));
    std::string base = e->as_string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (auto& r : c.rows) r.url = base + "/" + r.file_name;
  }
  if (const json::Value* ca = doc->find("caFile")) {
    if (!ca->is_string()) return fail(config_error(path, "caFile"));
    c.ca_file = ca->as_string();
  }
  if (const json::Value* s = doc->find("stallSeconds")) {
    // Zero is refused since curl takes a low-speed time of 0 as no limit at all. The upper bound
    // also keeps the cast to long in range.
    if (s->type() != json::Type::UInt || s->as_uint() == 0 || s->as_uint() > 3600) {
      return fail(config_error(path, "stallSeconds"));
    }
    c.stall_seconds = static_cast<long>(s->as_uint());
  }
  if (const json::Value* models = doc->find("models")) {
    if (!models->is_object()) return fail(config_error(path, "models"));
    for (size_t i = 0; i < models->size(); ++i) {
      const std::string& id = models->keys()[i];
      const json::Value& row = models->items()[i];
      LocalModelSpec* model_spec = nullptr;
      for (auto& r : c.rows) {
        if (r.id == id) model_spec = &r;
      }
      // An id outside the built-in rows is an error, so a misspelt one is noticed; the
      // configuration can change rows but not add them.
      if (model_spec == nullptr || !row.is_object()) return fail(config_error(path, "models." + id));
      if (const json::Value* u = row.find("url")) {
        if (!u->is_string() || u->as_string().empty()) return fail(config_error(path, "models." + id + ".url"));
        model_spec->url = u->as_string();
      }
      if (const json::Value* h = row.find("sha256")) {
        if (!h->is_string() || !is_lower_hex64(h->as_string())) {
          return fail(config_error(path, "models." + id + ".sha256"));
        }
        model_spec->sha256 = h->as_string();
      }
      // download_model accepts a file of exactly this length only, so an address that leads to a
      // different file needs its size set as well.
      if (const json::Value* n = row.find("sizeBytes")) {
        if (n->type() != json::Type::UInt || n->as_uint() == 0) {
          return fail(config_error(path, "models." + id + ".sizeBytes"));
        }
        model_spec->size_bytes = n->as_uint();
      }
    }
  }
  return c;
}

// The pointer leads into catalog.rows and holds only while that catalogue lives and its rows are
// not added to or removed.
Result<const LocalModelSpec*, std::string> find_model(const CatalogConfig& catalog, std::string_view id) {
  for (const auto& r : catalog.rows) {
    if (r.id == id) return &r;
  }
  return fail(message("未知模型 id: " + std::string(id)));
}

// Takes the folder lookup as a Result, so that its failure gets the same message prefix as the
// others here.
Result<std::string, std::string> models_dir(Env& env, const Result<std::string, std::string>& app_data_dir) {
  if (!app_data_dir) return fail(message("解析 app_data_dir 失败: " + app_data_dir.error()));
  std::string dir = platform::join_path(*app_data_dir, "Models");
  auto made = platform::mkdirs(env, dir);
  if (!made) return fail(message("mkdir " + platform::quote_for_message(dir) + " 失败: " + made.error().message()));
  return dir;
}

std::vector<LocalModelEntry> list_models(Env& env, const CatalogConfig& catalog, const std::string& dir) {
  std::vector<LocalModelEntry> out;
  for (const auto& r : catalog.rows) {
    LocalModelEntry e;
    e.id = r.id;
    e.label = r.label;
    e.sizeBytes = r.size_bytes;
    e.recommended = r.tier == kRecommendedTier;
    // A partial file is looked for only when the model itself is absent. An empty one is not
    // reported, as it holds nothing to resume.
    if (auto model = regular(env, platform::join_path(dir, r.file_name))) {
      e.installed = true;
      e.installedBytes = model->size;
    } else if (auto part = regular(env, platform::join_path(dir, part_name(r))); part && part->size > 0) {
      e.partialBytes = part->size;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<void, std::string> delete_model(Env& env, const LocalModelSpec& model_spec, const std::string& dir) {
  std::string model = platform::join_path(dir, model_spec.file_name);
  // An absent model is no error, so deleting twice succeeds. A failed removal returns before the
  // partial file is touched.
  if (regular(env, model)) {
    auto removed = env.unlink(platform::kCwd, model);
    if (!removed) {
      return fail(message("删除 " + platform::quote_for_message(model) + " 失败: " + removed.error().message()));
    }
  }
  std::string part = platform::join_path(dir, part_name(model_spec));
  // The result is dropped on purpose: a leftover partial file does not fail the deletion.
  if (regular(env, part)) (void)env.unlink(platform::kCwd, part);
  return {};
}

}  // namespace sv::local_models
