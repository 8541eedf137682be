/*
 * Reads recall profiles from YAML, checks them, and loads them from or writes them to the Vault's
 * profile folder. parse_profile is the one gate: profile files, built-in texts and text about to
 * be written all pass through it, so a loaded table holds only profiles that met the same rules.
 * libfyaml supplies the node tree, while resolve decides which type a plain scalar has. Loading
 * falls back to the built-in texts when the folder cannot be used. Writing goes through a
 * temporary file and a rename, with the writers of this process taking turns on one mutex.
 */
#include "cfp/profile.hpp"

#include <libfyaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "json/json.hpp"

namespace sv::cfp {

std::string ProfileError::display() const {
  switch (kind) {
    case Kind::Io: return "ProfileError::Io: " + text;
    case Kind::Parse: return "ProfileError::Parse: " + text;
    case Kind::Validation: return "ProfileError::Validation: " + text;
  }
  return text;
}

namespace {

ProfileError io(std::string t) { return {ProfileError::Kind::Io, std::move(t)}; }
ProfileError parse_error(std::string t) { return {ProfileError::Kind::Parse, std::move(t)}; }
ProfileError invalid(std::string t) { return {ProfileError::Kind::Validation, std::move(t)}; }

// ---- YAML nodes ----------------------------------------------------------------

enum class Scalar { Null, Bool, Int, Float, String };

// Outcome of typing one scalar. f is filled for integers as well as floats, so code that accepts
// any number can read f alone. A default-made value is Null, which callers use for nodes that are
// no scalars.
struct Resolved {
  Scalar kind = Scalar::Null;
  std::string text;
  int64_t i = 0;
  double f = 0;
  bool negative_int = false;
};

// Empty text gives false, so a lone "+" or "-" does not pass as an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes an optional sign, digits with an optional point, and an optional exponent. "5.", ".5" and
// "1e3" pass; ".", "1e" and "1.2.3" do not. This test has to come before strtod, which would also
// accept words like "nan" and hexadecimal forms.
bool looks_float(std::string_view s) {
  size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  size_t digits = 0;
  while (p < s.size() && is_dec(s[p])) ++p, ++digits;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && is_dec(s[p])) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    size_t exp = 0;
    while (p < s.size() && is_dec(s[p])) ++p, ++exp;
    if (exp == 0) return false;
  }
  return p == s.size();
}

// YAML 1.2 core-schema resolution of a plain scalar; quoted and block scalars are strings.
Resolved resolve(struct fy_node* n) {
  Resolved r;
  // A missing node resolves like a written null, so the result of a lookup can be passed in
  // directly.
  if (n == nullptr) return r;
  size_t len = 0;
  const char* data = fy_node_get_scalar(n, &len);
  std::string_view s(data ? data : "", data ? len : 0);
  r.text = std::string(s);
  // Style is tested before content, so a weight written as "0.5" in quotes is a string and
  // read_document refuses it.
  if (fy_node_get_style(n) != FYNS_PLAIN) {
    r.kind = Scalar::String;
    return r;
  }
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return r;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.kind = Scalar::Bool;
    return r;
  }
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Fills the number fields only on success; after false, resolution goes on with the next form.
  // The digits are read as unsigned because the size of INT64_MIN, 9223372036854775808, does not
  // fit a positive int64_t.
  auto as_int = [&](std::string_view digits, int base, bool allow_sign) -> bool {
    if (!allow_sign && body.size() != s.size()) return false;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would be mistaken for an overflow.
    errno = 0;
    std::string t(digits);
    unsigned long long u = std::strtoull(t.c_str(), nullptr, base);
    if (errno == ERANGE) return false;
    if (neg) {
      if (u > static_cast<unsigned long long>(INT64_MAX) + 1ull) return false;
      // The lowest value has its own branch, since it cannot be reached by negating a positive
      // int64_t.
      r.i = u == static_cast<unsigned long long>(INT64_MAX) + 1ull ? INT64_MIN : -static_cast<int64_t>(u);
      r.negative_int = u != 0;
    } else {
      if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
      r.i = static_cast<int64_t>(u);
    }
    r.f = static_cast<double>(r.i);
    r.kind = Scalar::Int;
    return true;
  };
  // Integers are tried before floats because "30" would pass looks_float too. A decimal too large
  // for int64_t falls through and becomes a Float. Leading zeros do not mean octal: "010" is 10.
  if (all_of(body, is_dec) && as_int(body, 10, true)) return r;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct) && as_int(s.substr(2), 8, false))
    return r;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex) && as_int(s.substr(2), 16, false))
    return r;
  // The sign was split off into neg, so "-.inf" is a number. The NaN test below looks at the
  // unsplit text, so "-.nan" ends as a string.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.kind = Scalar::Float;
    r.f = neg ? -HUGE_VAL : HUGE_VAL;
    return r;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.kind = Scalar::Float;
    r.f = std::nan("");
    return r;
  }
  if (looks_float(s)) {
    r.kind = Scalar::Float;
    r.f = std::strtod(r.text.c_str(), nullptr);
    return r;
  }
  r.kind = Scalar::String;
  return r;
}

bool is_map(struct fy_node* n) { return n != nullptr && fy_node_get_type(n) == FYNT_MAPPING; }
bool is_seq(struct fy_node* n) { return n != nullptr && fy_node_get_type(n) == FYNT_SEQUENCE; }
bool is_scalar(struct fy_node* n) {
  // libfyaml presents an unresolved alias as a scalar with its own style. Leaving it out keeps the
  // anchor's name from being read as a value.
  return n != nullptr && fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) != FYNS_ALIAS;
}
bool is_null(struct fy_node* n) { return n == nullptr || (is_scalar(n) && resolve(n).kind == Scalar::Null); }

// Gives null for a missing key and also for a parent that is not a mapping, so nested lookups can
// be chained without a check at each level.
struct fy_node* member(struct fy_node* map, const char* key) {
  if (!is_map(map)) return nullptr;
  return fy_node_mapping_lookup_by_string(map, key, FY_NT);
}
// Tells a key with an empty value from an absent one: a bare `date_range:` counts as present. Keys
// are compared by raw text, so a quoted key matches too.
bool has_member(struct fy_node* map, const char* key) {
  if (!is_map(map)) return false;
  void* iter = nullptr;
  while (struct fy_node_pair* p = fy_node_mapping_iterate(map, &iter)) {
    struct fy_node* k = fy_node_pair_key(p);
    if (is_scalar(k)) {
      size_t len = 0;
      const char* d = fy_node_get_scalar(k, &len);
      if (d && std::string_view(d, len) == key) return true;
    }
  }
  return false;
}

// Only text that resolves as a string counts, so `profile_id: 123` is refused while the same
// digits in quotes are accepted.
std::optional<std::string> string_of(struct fy_node* n) {
  if (!is_scalar(n)) return std::nullopt;
  Resolved r = resolve(n);
  if (r.kind != Scalar::String) return std::nullopt;
  return std::move(r.text);
}

// A list of strings at `path`: absent/null is not given; otherwise a list of strings.
Result<std::optional<std::vector<std::string>>, ProfileError> string_list(struct fy_node* n, const char* path) {
  // A key with no value counts as not given, whereas `[]` gives a list that is present but empty.
  if (is_null(n)) return std::optional<std::vector<std::string>>{};
  if (!is_seq(n)) return fail(invalid("'" + std::string(path) + "' must be an array"));
  std::vector<std::string> out;
  void* iter = nullptr;
  while (struct fy_node* item = fy_node_sequence_iterate(n, &iter)) {
    auto s = string_of(item);
    if (!s) return fail(invalid("'" + std::string(path) + "' items must be strings"));
    out.push_back(std::move(*s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::string shortest_f32(float f) {
  // JSON has no form for these values, so they are spelled out here; a weight of .inf, for
  // example, brings "inf" into the sum message.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return json::format_f32(f);
}

// Lets unique_ptr release the libfyaml object on each return path of parse_profile.
struct ParserDeleter {
  void operator()(struct fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(struct fy_diag* d) const { fy_diag_destroy(d); }
};

// Callback for libfyaml; user is the string owned by parse_profile. The first message is kept and
// later ones are dropped. The text is copied by its length, and line ends are trimmed so that it
// fits into an error message.
void keep_first_diagnostic(struct fy_diag*, void* user, const char* buf, size_t len) {
  auto* out = static_cast<std::string*>(user);
  if (out->empty() && buf != nullptr && len > 0) {
    *out = std::string(buf, len);
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  }
}

// Reads the fields first and checks ranges afterwards, so a wrong type is reported before a wrong
// value. The first problem ends the reading. A null root fails at the first lookup, which finds no
// profile_id.
Result<RecallProfile, ProfileError> read_document(struct fy_node* root) {
  RecallProfile p;
  auto id = string_of(member(root, "profile_id"));
  if (!id) return fail(invalid("missing or invalid 'profile_id' (expected string)"));
  p.profile_id = std::move(*id);

  // Gives a missing table its own message. One that is present but not a mapping fails at the
  // first weight instead.
  if (!has_member(root, "layer_weights")) return fail(invalid("missing 'layer_weights' (required)"));
  struct fy_node* lw = member(root, "layer_weights");
  const std::pair<const char*, float*> weights[] = {{"bm25", &p.layer_weights.bm25},
                                                     {"crystal", &p.layer_weights.crystal},
                                                     {"vec", &p.layer_weights.vec}};
  for (const auto& [key, out] : weights) {
    struct fy_node* w = member(lw, key);
    // A missing or nested weight becomes a default Null, so the kind test below refuses it along
    // with strings. Whole numbers are fine: 0 and 1 resolve as Int and are read through f.
    Resolved r = is_scalar(w) ? resolve(w) : Resolved{};
    if (r.kind != Scalar::Int && r.kind != Scalar::Float)
      return fail(invalid("missing or invalid 'layer_weights." + std::string(key) + "' (expected number)"));
    *out = static_cast<float>(r.f);
  }

  // Filters are optional: if the node is missing or not a mapping, the lookups below find nothing
  // and leave each filter unset.
  struct fy_node* filters = member(root, "filters");
  auto vs = string_list(member(filters, "vault_scope"), "filters.vault_scope");
  if (!vs) return fail(std::move(vs).error());
  p.filters.vault_scope = std::move(*vs);
  auto fe = string_list(member(filters, "file_ext"), "filters.file_ext");
  if (!fe) return fail(std::move(fe).error());
  p.filters.file_ext = std::move(*fe);
  // The bare word null is a YAML null and leaves the scope unset, while "null" in quotes is a
  // string and is one of the two values allowed further down. A number or list also counts as not
  // given.
  p.filters.access_scope = string_of(member(filters, "access_scope"));
  // The key alone creates the range; an end that is missing or not a string stays open.
  if (has_member(filters, "date_range")) {
    struct fy_node* dr = member(filters, "date_range");
    p.filters.date_range = DateRange{string_of(member(dr, "from")), string_of(member(dr, "to"))};
  }

  struct fy_node* rf = member(root, "response_fields");
  auto inc = string_list(member(rf, "include"), "response_fields.include");
  if (!inc) return fail(std::move(inc).error());
  p.response_fields.include = std::move(*inc);
  auto exc = string_list(member(rf, "exclude"), "response_fields.exclude");
  if (!exc) return fail(std::move(exc).error());
  p.response_fields.exclude = std::move(*exc);

  struct fy_node* lp = member(root, "locator_preferences");
  // The list must be there but may be empty.
  if (!is_seq(lp)) return fail(invalid("missing or invalid 'locator_preferences' (expected array of strings)"));
  {
    void* iter = nullptr;
    while (struct fy_node* item = fy_node_sequence_iterate(lp, &iter)) {
      auto s = string_of(item);
      if (!s) return fail(invalid("'locator_preferences' items must be strings"));
      p.locator_preferences.push_back(std::move(*s));
    }
  }

  struct fy_node* mq = member(root, "modality_quota");
  // Quotas are taken from a mapping only; otherwise the field keeps its default. Media type names
  // are not compared with a known list.
  if (is_map(mq)) {
    std::vector<std::pair<std::string, uint64_t>> quotas;
    void* iter = nullptr;
    while (struct fy_node_pair* pair = fy_node_mapping_iterate(mq, &iter)) {
      auto key = string_of(fy_node_pair_key(pair));
      if (!key) return fail(invalid("'modality_quota' keys must be strings (media_type)"));
      struct fy_node* v = fy_node_pair_value(pair);
      Resolved r = is_scalar(v) ? resolve(v) : Resolved{};
      // 30.0 resolves as Float and is refused although it is whole. The check for negative values
      // must precede the cast to unsigned, which would turn -1 into a huge quota.
      if (r.kind != Scalar::Int) return fail(invalid("'modality_quota' values must be integers (top_k)"));
      if (r.i < 0) return fail(invalid("'modality_quota' top_k must be >= 0"));
      // A repeated key changes the value in place, which keeps one entry per media type in the
      // order of first appearance.
      bool replaced = false;
      for (auto& q : quotas) {
        if (q.first == *key) {
          q.second = static_cast<uint64_t>(r.i);
          replaced = true;
        }
      }
      if (!replaced) quotas.emplace_back(std::move(*key), static_cast<uint64_t>(r.i));
    }
    p.modality_quota = std::move(quotas);
  }

  const LayerWeights& w = p.layer_weights;
  // Decimal fractions such as 0.30 are inexact in single precision, hence the tolerance of 0.001.
  // A NaN sum gets past this test, because comparisons with NaN are false, and is caught by the
  // range check below.
  const float sum = (w.bm25 + w.crystal) + w.vec;
  if (std::fabs(sum - 1.0f) > 0.001f) return fail(invalid("layer_weights sum must be 1.0, got " + shortest_f32(sum)));
  for (float x : {w.bm25, w.crystal, w.vec}) {
    // The negated form makes NaN fail. The sum alone would not do: 1.5, -0.5 and 0 also add up to
    // 1.
    if (!(x >= 0.0f && x <= 1.0f)) return fail(invalid("each layer_weight must be in [0.0, 1.0]"));
  }
  if (p.filters.access_scope && *p.filters.access_scope != "null" && *p.filters.access_scope != "internal")
    return fail(invalid("access_scope must be 'null' or 'internal', got '" + *p.filters.access_scope + "'"));
  static const char* kKinds[] = {"whole_file", "text", "pdf", "audio", "video", "image"};
  for (const auto& k : p.locator_preferences) {
    bool known = false;
    for (const char* kind : kKinds) known = known || k == kind;
    if (!known) return fail(invalid("locator_preferences contains unknown kind: '" + k + "'"));
  }
  return p;
}

}  // namespace

// Loads the first YAML document of the text and hands it to read_document. The order of the locals
// matters: they are destroyed in reverse, so the parser goes before the diag object it uses, and
// the string that receives messages goes last.
Result<RecallProfile, ProfileError> parse_profile(std::string_view yaml_text) {
  std::string diagnostic;
  struct fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  // With no stream and a callback in its place, libfyaml's messages end up in the returned error
  // instead of on stderr.
  dcfg.fp = nullptr;
  dcfg.output_fn = keep_first_diagnostic;
  dcfg.user = &diagnostic;
  std::unique_ptr<struct fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  struct fy_parse_cfg cfg{};
  cfg.diag = diag.get();
  cfg.flags = static_cast<enum fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
  std::unique_ptr<struct fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return fail(parse_error("YAML parser unavailable"));
  // The parser works on this text in place, so yaml_text must stay valid until the document is
  // destroyed.
  if (fy_parser_set_string(parser.get(), yaml_text.data(), yaml_text.size()) != 0)
    return fail(parse_error("YAML parser refused the input"));
  struct fy_document* doc = fy_parse_load_document(parser.get());
  if (doc == nullptr) {
    // No document can mean a syntax error or merely input without content, such as comments alone;
    // the stream error flag tells the two apart.
    if (fy_parser_get_stream_error(parser.get()))
      return fail(parse_error(diagnostic.empty() ? std::string("invalid YAML") : diagnostic));
    return fail(parse_error("empty yaml document"));
  }
  // The profile holds its own copies of the texts, so the document can be destroyed before
  // returning. It belongs to the parser, so it must go while the parser still exists.
  auto r = read_document(fy_document_root(doc));
  fy_parse_document_destroy(parser.get(), doc);
  return r;
}

// Returns static text, or null for an unknown id. Each id in kBuiltinProfileIds needs an entry
// here, because load_recall_profiles turns the result into a string_view, which cannot be made
// from null. An edited text must still satisfy parse_profile, or that built-in is left out of the
// table.
const char* builtin_profile_yaml(std::string_view id) {
  if (id == "default_search")
    return "profile_id: default_search\n"
           "layer_weights: {bm25: 0.50, crystal: 0.30, vec: 0.20}\n"
           "filters: {access_scope: internal}\n"
           "response_fields: {include: [file_path, filename, snippet, trust_evidence]}\n"
           "locator_preferences: [text, pdf, whole_file]\n"
           "modality_quota: {text: 30, image: 15, pdf: 15, audio: 10, video: 10}\n";
  if (id == "search_images")
    return "profile_id: search_images\n"
           "layer_weights: {bm25: 0.20, crystal: 0.00, vec: 0.80}\n"
           "filters: {access_scope: internal, file_ext: [png, jpg, jpeg, webp, heic, heif]}\n"
           "response_fields: {include: [file_path, filename, snippet, trust_evidence]}\n"
           "locator_preferences: [whole_file]\n"
           "modality_quota: {image: 50}\n";
  if (id == "search_audio")
    return "profile_id: search_audio\n"
           "layer_weights: {bm25: 0.35, crystal: 0.00, vec: 0.65}\n"
           "filters: {access_scope: internal, file_ext: [mp3, m4a, wav, aac, flac, ogg]}\n"
           "response_fields: {include: [file_path, filename, snippet, trust_evidence]}\n"
           "locator_preferences: [whole_file]\n"
           "modality_quota: {audio: 50}\n";
  if (id == "search_video")
    return "profile_id: search_video\n"
           "layer_weights: {bm25: 0.25, crystal: 0.00, vec: 0.75}\n"
           "filters: {access_scope: internal, file_ext: [mp4, mov, webm, avi]}\n"
           "response_fields: {include: [file_path, filename, snippet, trust_evidence]}\n"
           "locator_preferences: [whole_file]\n"
           "modality_quota: {video: 50}\n";
  if (id == "search_documents")
    return "profile_id: search_documents\n"
           "layer_weights: {bm25: 0.45, crystal: 0.30, vec: 0.25}\n"
           "filters: {access_scope: internal, file_ext: [md, txt, pdf, docx, doc, rtf, csv, xlsx, pptx]}\n"
           "response_fields: {include: [file_path, filename, snippet, trust_evidence]}\n"
           "locator_preferences: [text, pdf, whole_file]\n"
           "modality_quota: {text: 35, pdf: 15}\n";
  return nullptr;
}

std::string profile_folder(std::string_view vault_path) {
  return platform::join_path(platform::join_path(vault_path, ".sarvoketra"), "cfp-profiles");
}

namespace {

// The match is exact, so "a.yml" and "a.YAML" are skipped, and a bare ".yaml" has no extension.
// The temporary files of validate_profile_write end in ".tmp" and are therefore not picked up.
bool has_yaml_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "yaml";
}

}  // namespace

// All or nothing: one unreadable or invalid profile file fails the whole table, including profiles
// already read. The result of mkdirs is dropped because a folder that is still missing shows up
// when it is opened.
Result<ProfileTable, ProfileError> build_profile_map(platform::Env& env, const std::string& folder) {
  (void)platform::mkdirs(env, folder);
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  auto dir = env.open(platform::kCwd, folder, dir_flags);
  if (!dir) return fail(io(dir.error().describe()));
  auto entries = env.list_dir(dir->get());
  if (!entries) return fail(io(entries.error().describe()));
  ProfileTable table;
  for (const auto& e : *entries) {
    if (!has_yaml_extension(e.name)) continue;
    const std::string path = platform::join_path(folder, e.name);
    auto bytes = platform::read_file(env, path, kMaxProfileFileBytes);
    if (!bytes) return fail(io(bytes.error().describe()));
    if (!platform::is_valid_utf8(*bytes)) return fail(io(path + ": stream did not contain valid UTF-8"));
    auto p = parse_profile(*bytes);
    if (!p) return fail(std::move(p).error());
    // The key comes from the content, not the file name, so of two files with the same id the
    // later one in listing order wins. It is copied out before the profile is moved into the
    // table.
    std::string id = p->profile_id;
    table.insert_or_assign(std::move(id), std::move(p).value());
  }
  return table;
}

// Has no error result: a failed folder read is logged, and the table then starts out empty.
ProfileTable load_recall_profiles(platform::Env& env, const std::string& vault_path) {
  const std::string folder = profile_folder(vault_path);
  auto built = build_profile_map(env, folder);
  ProfileTable table;
  if (built) {
    table = std::move(built).value();
  } else {
    platform::log_line("CFP-BUILD-15", "load_all_profiles(" + folder + ") failed: " + built.error().display() +
                                           " — 兜底空 profiles (recall 将返 profile_not_found)");
  }
  for (std::string_view id : kBuiltinProfileIds) {
    // Built-ins fill only ids that are still free, so a file in the folder with the same id takes
    // precedence.
    if (table.count(std::string(id))) continue;
    auto p = parse_profile(builtin_profile_yaml(id));
    if (p) table.emplace(std::string(id), std::move(p).value());
  }
  return table;
}

namespace {

// The static is created once, on first use, even when threads race for it. It is shared by writes
// to all Vaults in this process but does not hold back other processes.
std::mutex& profile_write_mutex() {
  static std::mutex mu;
  return mu;
}

// The id becomes part of a file name, so dots and slashes are out: "../x" fails at its first
// character. The ranges are plain ASCII and do not depend on the locale.
bool safe_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Opens (creating when missing) the folder `name` beneath `parent` without crossing a link.
platform::SysResult<platform::Fd> open_child_dir(platform::Env& env, int parent, const std::string& name) {
  auto made = env.mkdir(parent, name);
  // An existing entry is expected. mkdir reports EEXIST for a plain file or a link as well, so the
  // open that follows decides whether it is usable.
  if (!made && made.error().code != EEXIST) return fail(made.error());
  return platform::open_dir_beneath(env, parent, name);
}

}  // namespace

// Nothing on disk is touched until the text, the id, the reserved names and the authorization have
// all passed. On success the id is returned.
Result<std::string, ProfileError> validate_profile_write(platform::Env& env, const std::string& vault_root,
                                                        std::string_view yaml_text,
                                                        const std::function<bool(const std::string&)>& authorized) {
  auto parsed = parse_profile(yaml_text);
  if (!parsed) return fail(std::move(parsed).error());
  const std::string id = parsed->profile_id;
  if (!safe_profile_id(id))
    return fail(invalid("unsafe profile_id " + json::quote(id) +
                        ": allowed [a-zA-Z0-9_-], 1..=64 chars (CFP-INV-3: profile_id must equal filename stem)"));
  // A stored file with a built-in id would take that profile's place at the next load, so such ids
  // are refused here.
  for (std::string_view b : kBuiltinProfileIds) {
    if (id == b)
      return fail(invalid("profile_id " + json::quote(id) +
                          " is reserved (built-in SSOT); override it via the settings flow, not this write capability"));
  }
  // An empty callback counts as a refusal; calling it would throw.
  if (!authorized || !authorized(vault_root))
    return fail(io(vault_root + ": not inside an authorized Vault root"));
  // Writers of the same id share one temporary name, and without the lock one could truncate the
  // file another is still filling. It is taken after the checks, so the authorized callback does
  // not run while it is held.
  std::lock_guard<std::mutex> serial(profile_write_mutex());
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  auto root = env.open(platform::kCwd, vault_root, dir_flags);
  if (!root) return fail(io(root.error().describe()));
  auto hidden = open_child_dir(env, root->get(), ".sarvoketra");
  if (!hidden) return fail(io(hidden.error().describe()));
  // Each step starts from the descriptor just opened, and the file calls below use this one, so
  // they stay in the same folder even if its path is renamed meanwhile.
  auto folder = open_child_dir(env, hidden->get(), "cfp-profiles");
  if (!folder) return fail(io(folder.error().describe()));
  const std::string tmp = "." + id + ".yaml.tmp";
  const std::string target = id + ".yaml";
  platform::OpenFlags wf;
  wf.mode = platform::OpenMode::WriteOnly;
  wf.create = true;
  // Clears what an interrupted earlier write may have left under the temporary name.
  wf.truncate = true;
  // Opening a FIFO for writing would otherwise wait until a reader appears.
  wf.nonblock = true;
  auto fd = env.open(folder->get(), tmp, wf);
  if (!fd) return fail(io(fd.error().describe()));
  // The open descriptor is tested rather than the name, so the file that is checked is the very
  // one written to.
  auto st = env.fstat(fd->get());
  if (!st || st->type != platform::FileType::Regular) {
    fd->reset();
    return fail(io("the temporary profile file is not a regular file"));
  }
  auto wrote = env.write_all(fd->get(), yaml_text.data(), yaml_text.size());
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file. fsync runs only after a full write, so wrote holds the first error.
  if (wrote) wrote = env.fsync(fd->get());
  fd->reset();
  if (!wrote) {
    (void)env.unlink(folder->get(), tmp);
    return fail(io(wrote.error().describe()));
  }
  // Both names lie in the same folder, so the rename swaps the file in one step and a reader sees
  // either the old profile or the new one.
  auto moved = env.rename(folder->get(), tmp, folder->get(), target, platform::RenameMode::Replace);
  if (!moved) {
    (void)env.unlink(folder->get(), tmp);
    return fail(io(moved.error().describe()));
  }
  // The rename is a change to the folder and is sure to survive a crash only once the folder is
  // synced. If this fails, an error is returned although the new file is already in place.
  auto synced = platform::fsync_dir_fd(env, folder->get());
  if (!synced) return fail(io(synced.error().describe()));
  return id;
}

}  // namespace sv::cfp
