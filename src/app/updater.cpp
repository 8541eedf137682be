/*
 * Finds, verifies and installs a newer program file in two steps. check() fetches the feed, picks
 * this target's release, tests its signed claim and keeps the manifest in pending_.
 * download_and_install() needs that pending manifest: it repeats the claim test, downloads to a
 * temporary folder, verifies the signature over the whole file, checks the ELF header, and renames
 * a new copy over the program. The mutex guards pending_ alone and is not held during network or
 * install work.
 */
#include "app/updater.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "curl_util/curl.hpp"
#include "json/json.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

#ifndef SV_UPDATE_ENDPOINT
// The build may predefine the endpoint, key and version macros; the definitions here apply only
// when it has not.
#define SV_UPDATE_ENDPOINT ""
#endif
#ifndef SV_UPDATE_PUBKEY
#define SV_UPDATE_PUBKEY ""
#endif
#ifndef SV_APP_VERSION
#define SV_APP_VERSION "1.0.1"
#endif

namespace sv::app {

namespace {

constexpr uint64_t kMaxFeedBytes = 1u << 20;
constexpr uint64_t kMaxArtifactBytes = 2ull << 30;

// Four characters decode to at most three bytes, and the buffer has 3 spare: 56 characters give a
// 45-byte buffer, cut to the 42 bytes decoded. Whitespace is skipped. With the null end pointer,
// libsodium fails on trailing characters that are not Base64 instead of stopping quietly before
// them.
Result<std::string, std::string> base64_bytes(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(std::string("not Base64"));
  }
  out.resize(len);
  return out;
}

// The views point into text, which must outlive them. A final newline adds no extra line, but
// inner blank lines are kept: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = j + 1;
  }
  return out;
}


// Walks from the last byte to the first, so bytes 01 02 03 04 05 06 07 08 print as
// 0807060504030201.
std::string hex(const std::array<uint8_t, 8>& id) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {  // minisign shows the id little-endian
    out += d[id[i] >> 4];
    out += d[id[i] & 15];
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, since an empty one matches everywhere.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// One https GET; `sink` receives the body. Errors are worded for the interface's
// classification: "network error: ..." or "update server answered HTTP {code}".
Result<void, std::string> https_get(const std::string& url, const std::string& ca_file, uint64_t max_bytes,
                                    const std::function<bool(std::string_view)>& sink,
                                    const std::function<void(uint64_t)>& on_length = {}) {
  if (!url.starts_with("https://")) return fail("refusing a non-https update URL: " + url);
  curl_util::Easy easy;
  CURL* const c = easy.get();
  if (!c) return fail(std::string("network error: the HTTP client could not start"));
  struct Ctx {
    const std::function<bool(std::string_view)>* sink;
    const std::function<void(uint64_t)>* on_length;
    CURL* c;
    uint64_t received = 0, max = 0;
    bool started = false, too_big = false, refused = false;
  } ctx{&sink, &on_length, c, 0, max_bytes};
  // The plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning 0 for a non-empty chunk makes curl abort the transfer, and
  // the flags record why.
  auto write = +[](char* data, size_t size, size_t n, void* p) -> size_t {
    auto* x = static_cast<Ctx*>(p);
    if (!x->started) {
      // The length is reported once, with the first body chunk, because the headers have been read
      // by then. An unknown length is reported as 0.
      x->started = true;
      curl_off_t len = -1;
      curl_easy_getinfo(x->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      if (*x->on_length) (*x->on_length)(len > 0 ? static_cast<uint64_t>(len) : 0);
    }
    // Counted before the sink sees the chunk, so no byte past the limit is stored; a body of
    // exactly max bytes passes.
    x->received += size * n;
    if (x->received > x->max) {
      x->too_big = true;
      return 0;
    }
    if (!(*x->sink)(std::string_view(data, size * n))) {
      x->refused = true;
      return 0;
    }
    return size * n;
  };
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so the https rule has to be set for them too; the prefix test above
  // sees only the first URL.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  // Gives up when the speed stays below 1 byte per second for 60 seconds. There is no limit on
  // total time, so a slow but moving download can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "SARVOKETRA-updater/" SV_APP_VERSION);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The flags come before rc because an abort by the callback also surfaces as a curl error, which
  // would otherwise be reported as a network error.
  if (ctx.too_big) return fail("the update download exceeds " + std::to_string(max_bytes) + " bytes");
  if (ctx.refused) return fail(std::string("the update download could not be stored"));
  if (rc != CURLE_OK) return fail(std::string("network error: ") + curl_easy_strerror(rc));
  // The body of an error page has already gone to the sink by now, so callers must discard what
  // they received when this fails.
  if (status != 200) return fail("update server answered HTTP " + std::to_string(status));
  return {};
}

// The last segment of an URL's path (no query or fragment).
std::string url_file_name(std::string_view url) {
  // The query is cut first so that a slash inside it is not taken for a path separator:
  // "/a/app.bin?x=1/2" gives "app.bin". A path ending in a slash gives an empty name.
  url = url.substr(0, url.find_first_of("?#"));
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The signed trusted comment must vouch for what the unsigned feed says: the
// version offered, this machine's target and the file the feed points at. Checked
// before anything is downloaded and again before anything is installed.
Result<void, std::string> check_claim(const MinisignKey& key, const MinisignSignature& sig, const UpdateManifest& m,
                                      const UpdaterConfig& config) {
  // Tested before the signature so that a different key is reported by its id and not as a failed
  // verification.
  if (key.key_id != sig.key_id) {
    return fail("minisign: the signature's key id " + hex(sig.key_id) + " is not the update key " + hex(key.key_id));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this one signature. The file's own bytes are not examined here;
  // minisign_verify() does that after the download.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (sodium_init() < 0) return fail(std::string("minisign: the signature library could not start"));
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0) {
    return fail(std::string("minisign: the trusted comment's signature does not verify"));
  }
  auto parsed = parse_release_claim(sig.trusted_comment);
  if (!parsed) return fail(parsed.error());
  const ReleaseClaim& claim = *parsed;
  const std::string target = config.target + "-" + config.arch;
  // Compared as exact text, so "v1.2.0" and "1.2.0" are a mismatch here even though
  // compare_versions() ranks them equal.
  if (claim.version != m.version) {
    return fail("invalid update: the feed offers version " + m.version + " but the signed release is " + claim.version);
  }
  auto newer = compare_versions(claim.version, config.current_version);
  // A version that cannot be parsed gives no ordering and is refused along with equal and older
  // ones.
  if (!newer || *newer <= 0) {
    return fail("invalid update: version " + claim.version + " is not newer than " + config.current_version);
  }
  if (claim.target != target) {
    return fail("invalid update: the signed release is for " + claim.target + ", not " + target);
  }
  if (claim.file != url_file_name(m.url)) {
    return fail("invalid update: the signed release is the file " + claim.file + ", not " + url_file_name(m.url));
  }
  return {};
}

std::string running_executable() {
  char buf[4096];
  // readlink does not write a terminating null, so the string is built from the returned length.
  // Failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Accepts either the bare Base64 key line or the Base64 of a whole key file. A bare key also
// decodes, but the result lacks the comment text, so it falls through to the second decode. For a
// whole file, the last non-empty line that is not the comment is used.
Result<MinisignKey, std::string> parse_minisign_public_key(std::string_view configured) {
  std::string_view line = configured;
  std::string outer;
  if (auto decoded = base64_bytes(configured); decoded && decoded->find("untrusted comment:") != std::string::npos) {
    // line will view into outer, so outer has to live until the second decode is done.
    outer = std::move(decoded).value();
    line = {};
    for (auto l : lines_of(outer)) {
      if (!l.empty() && !l.starts_with("untrusted comment:")) line = l;
    }
  }
  auto raw = base64_bytes(line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 public key,
  // which gives the copy offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(std::string("minisign: the configured update public key is malformed"));
  }
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.public_key.data(), raw->data() + 10, 32);
  return k;
}

// Takes the four-line signature text or the Base64 of it. The views in lines refer to the caller's
// text or to decoded, and the result copies what it needs, so it does not depend on either
// afterwards.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  std::string decoded;
  if (!text.starts_with("untrusted comment:")) {
    auto d = base64_bytes(text);
    if (!d) return fail(std::string("minisign: the update signature is not Base64"));
    decoded = std::move(d).value();
    text = decoded;
  }
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return fail(std::string("minisign: the update signature is malformed"));
  }
  auto sig = base64_bytes(lines[1]);
  auto global = base64_bytes(lines[3]);
  // The signature line holds 2 algorithm bytes, 8 of key id and 64 of signature, 74 in all; the
  // global signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return fail(std::string("minisign: the update signature is malformed"));
  }
  MinisignSignature s;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return fail(std::string("minisign: unsupported signature algorithm"));
  }
  // 'D' means the signature was made over a hash of the file, 'd' over the file itself;
  // minisign_verify() chooses its input from this.
  s.prehashed = (*sig)[1] == 'D';
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// Both signatures must verify: the first over the file's bytes, the second over that signature
// plus the trusted comment.
Result<void, std::string> minisign_verify(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  if (sodium_init() < 0) return fail(std::string("minisign: the signature library could not start"));
  if (key.key_id != sig.key_id) {
    return fail("minisign: the signature's key id " + hex(sig.key_id) + " is not the update key " + hex(key.key_id));
  }
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long len = data.size();
  // The maximum size is 64 bytes, the BLAKE2b-512 digest that minisign signs in prehashed mode; a
  // shorter digest would make verification fail.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (sig.prehashed) {
    crypto_generichash(digest.data(), digest.size(), msg, len, nullptr, 0);
    msg = digest.data();
    len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.public_key.data()) != 0) {
    return fail(std::string("minisign: the update's signature does not verify"));
  }
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0) {
    return fail(std::string("minisign: the trusted comment's signature does not verify"));
  }
  return {};
}

// Reads words split by spaces or tabs, each cut at its first colon. From "version:1.2.0 target:t-a
// file:app.bin extra" it takes three fields and ignores "extra". Names it does not know are
// skipped, so a comment may carry more.
Result<ReleaseClaim, std::string> parse_release_claim(std::string_view comment) {
  ReleaseClaim c;
  size_t i = 0;
  while (i < comment.size()) {
    size_t j = comment.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = comment.size();
    std::string_view word = comment.substr(i, j - i);
    i = j + 1;
    size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view k = word.substr(0, colon), v = word.substr(colon + 1);
    std::string* field = k == "version" ? &c.version : k == "target" ? &c.target : k == "file" ? &c.file : nullptr;
    if (!field) continue;
    // A repeated name is refused, so the order of words cannot decide which value counts.
    if (!field->empty()) return fail("invalid update signature: the trusted comment names " + std::string(k) + " twice");
    *field = std::string(v);
  }
  if (c.version.empty() || c.target.empty() || c.file.empty()) {
    return fail(std::string("invalid update signature: the trusted comment does not name the release's version, "
                            "target and file"));
  }
  return c;
}

bool is_program_for(std::string_view b, std::string_view arch) {
  // e_ident: magic, ELFCLASS64, ELFDATA2LSB, EV_CURRENT; then e_type and e_machine.
  if (b.size() < 64 || b.substr(0, 4) != "\x7f" "ELF" || b[4] != 2 || b[5] != 1 || b[6] != 1) return false;
  // Little-endian, as required by the header test: bytes 3E 00 give 62 and B7 00 give 183. The
  // uint8_t casts stop a negative char from spreading its sign bits.
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | uint16_t(uint8_t(b[at + 1])) << 8); };
  uint16_t type = u16(16), machine = u16(18);
  if (type != 2 && type != 3) return false;  // ET_EXEC, ET_DYN
  if (arch == "x86_64") return machine == 62;
  if (arch == "aarch64") return machine == 183;
  return false;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  struct V {
    uint64_t n[3];
    std::string pre;
  };
  auto parse = [](std::string_view s) -> std::optional<V> {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    V v{};
    size_t i = 0;
    for (int part = 0; part < 3; ++part) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
      uint64_t x = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Tested before multiplying, so x stays at or below 10,000,000,009 and cannot wrap,
        // however many digits follow.
        if (x > 1'000'000'000) return std::nullopt;
        x = x * 10 + uint64_t(s[i++] - '0');
      }
      v.n[part] = x;
      if (part < 2) {
        if (i >= s.size() || s[i] != '.') return std::nullopt;
        ++i;
      }
    }
    if (i < s.size()) {
      if (s[i] == '+') return v;  // build metadata does not order
      if (s[i] != '-' || i + 1 == s.size()) return std::nullopt;
      std::string_view rest = s.substr(i + 1);
      // Stops at the build metadata: "1.2.0-rc.1+b7" keeps "rc.1".
      v.pre = std::string(rest.substr(0, rest.find('+')));
    }
    return v;
  };
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->n[i] != y->n[i]) return x->n[i] < y->n[i] ? -1 : 1;
  }
  if (x->pre == y->pre) return 0;
  if (x->pre.empty()) return 1;  // a release is newer than its pre-releases
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}

Result<UpdateManifest, std::string> parse_update_manifest(std::string_view json_text, std::string_view target) {
  auto parsed = json::parse(json_text);
  if (!parsed || !parsed->is_object()) return fail(std::string("invalid update feed: not a JSON object"));
  const json::Value& doc = *parsed;
  // A missing or non-string field becomes an empty string. The checks below then refuse an empty
  // version, signature or URL, while notes and pub_date may stay empty.
  auto text = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
  UpdateManifest m;
  m.version = text(doc.find("version"));
  m.notes = text(doc.find("notes"));
  m.pub_date = text(doc.find("pub_date"));
  // Only whether the version parses matters here; "0.0.0" itself compares equal and passes. The
  // newer-than-current test is left to the caller.
  if (!compare_versions(m.version, "0.0.0")) return fail("invalid update feed: bad version " + m.version);
  const json::Value* platforms = doc.find("platforms");
  const json::Value* p = platforms && platforms->is_object() ? platforms->find(target) : nullptr;
  if (!p || !p->is_object()) return fail("invalid update feed: no release for " + std::string(target));
  m.url = text(p->find("url"));
  m.signature = text(p->find("signature"));
  if (m.signature.empty()) return fail(std::string("invalid update feed: the release has no signature"));
  if (!m.url.starts_with("https://")) return fail("refusing a non-https update URL: " + m.url);
  return m;
}

// The fields not assigned here, such as target, arch and ca_file, keep what UpdaterConfig starts
// with.
UpdaterConfig updater_config(const std::string& work_dir) {
  UpdaterConfig c;
  c.endpoint = SV_UPDATE_ENDPOINT;
  c.pubkey = SV_UPDATE_PUBKEY;
  c.install_path = running_executable();
  c.work_dir = work_dir;
  c.current_version = SV_APP_VERSION;
  return c;
}

// An empty result means that there is nothing to offer; errors are returned separately. A network,
// feed or signature-format error returns before pending_ is touched, so an earlier offer stays in
// place.
Result<std::optional<UpdateManifest>, std::string> Updater::check() {
  if (config_.pubkey.empty() || config_.endpoint.empty()) {
    platform::log_line("Updater", "this build has no update key or feed; updates are off");
    return std::optional<UpdateManifest>();
  }
  // A malformed key fails here, before a request is sent.
  SV_TRY(parse_minisign_public_key(config_.pubkey));
  std::string url = replace_all(config_.endpoint, "{{target}}", config_.target);
  url = replace_all(url, "{{arch}}", config_.arch);
  url = replace_all(url, "{{current_version}}", config_.current_version);
  std::string body;
  SV_TRY(https_get(url, config_.ca_file, kMaxFeedBytes, [&](std::string_view d) {
    body.append(d);
    return true;
  }));
  auto m = parse_update_manifest(body, config_.target + "-" + config_.arch);
  if (!m) return fail(m.error());
  auto key = parse_minisign_public_key(config_.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_minisign_signature(m->signature);
  if (!sig) return fail(sig.error());
  auto newer = compare_versions(m->version, config_.current_version);
  // Taken only after the download and parsing, so a slow server does not block other users of
  // pending_.
  std::lock_guard<std::mutex> lk(mu_);
  if (!newer || *newer <= 0) {
    pending_.reset();
    return std::optional<UpdateManifest>();
  }
  if (auto claimed = check_claim(*key, *sig, *m, config_); !claimed) {
    pending_.reset();
    return fail(claimed.error());
  }
  pending_ = *m;
  return std::optional<UpdateManifest>(*m);
}

Result<void, std::string> Updater::download_and_install(const std::function<void(const DownloadProgress&)>& progress) {
  std::optional<UpdateManifest> m;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Works on a copy, so a check() running meanwhile cannot change which release is being
    // installed.
    m = pending_;
  }
  if (!m) return fail(std::string("Update session expired. Please check for updates again."));
  auto newer = compare_versions(m->version, config_.current_version);
  if (!newer || *newer <= 0) {
    return fail("invalid update: version " + m->version + " is not newer than " + config_.current_version);
  }
  auto key = parse_minisign_public_key(config_.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_minisign_signature(m->signature);
  if (!sig) return fail(sig.error());
  SV_TRY(check_claim(*key, *sig, *m, config_));

  // The download lands in a private folder of its own and is verified there.
  auto dir = platform::make_temp_dir("sarvoketra-update-", config_.work_dir);
  if (!dir) return fail("cannot create the update folder: " + dir.error().describe());
  // Removes the folder on success and failure alike. It is declared before fd, so on an early
  // return the file is closed first and the tree is removed after.
  struct Cleanup {
    platform::Env& env;
    std::string dir;
    ~Cleanup() { (void)platform::remove_tree(env, dir); }
  } cleanup{env_, *dir};
  const std::string artifact = platform::join_path(*dir, "artifact");
  auto fd = platform::create_exclusive(env_, artifact, 0600);
  if (!fd) return fail("cannot store the update: " + fd.error().describe());
  std::string write_error;
  SV_TRY(https_get(
      m->url, config_.ca_file, kMaxArtifactBytes,
      [&](std::string_view d) {
        if (auto w = env_.write_all(fd->get(), d.data(), d.size()); !w) {
          write_error = w.error().describe();
          return false;
        }
        // Reports the size of this chunk, not a running total; the receiver has to add them up.
        if (progress) progress({DownloadProgress::Progress, d.size()});
        return true;
      },
      [&](uint64_t len) {
        if (progress) progress({DownloadProgress::Started, len});
      }));
  if (auto s = env_.fsync(fd->get()); !s) return fail("cannot store the update: " + s.error().describe());
  fd->reset();
  // Finished marks the end of the download only; verification and installation can still fail
  // after it.
  if (progress) progress({DownloadProgress::Finished, 0});

  // The verified buffer is also what gets written to the install location, so a later change to
  // the artifact file cannot reach the installed program.
  auto bytes = platform::read_file(env_, artifact, kMaxArtifactBytes);
  if (!bytes) return fail("cannot read the downloaded update: " + bytes.error().describe());
  SV_TRY(minisign_verify(*key, *sig, *bytes));
  if (!is_program_for(*bytes, config_.arch)) {
    return fail("invalid update: the signed file is not a program for " + config_.target + "-" + config_.arch);
  }

  // Atomic replace: a synced executable sibling renamed over the program file.
  const std::string temp = platform::temp_sibling_path(config_.install_path);
  auto out = platform::create_exclusive(env_, temp, 0755);
  if (!out) return fail("cannot install the update: " + out.error().describe());
  auto fail_install = [&](const platform::SysError& e) -> Result<void, std::string> {
    (void)env_.unlink(platform::kCwd, temp);
    return fail("cannot install the update: " + e.describe());
  };
  if (auto w = env_.write_all(out->get(), bytes->data(), bytes->size()); !w) return fail_install(w.error());
  // The mode given at creation is reduced by the umask; fchmod sets 0755 exactly.
  if (auto c = env_.fchmod(out->get(), 0755); !c) return fail_install(c.error());
  // Closed before the rename because Linux refuses to execute a file that is still open for
  // writing.
  out->reset();
  if (auto r = platform::durable_rename(env_, temp, config_.install_path, true); !r) return fail_install(r.error());
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Cleared only after success, so a failed install can be retried without another check().
    pending_.reset();
  }
  platform::log_line("Updater", "installed version " + m->version + " at " + config_.install_path);
  return {};
}

}  // namespace sv::app
