/*
 * Collects the parts of an upload in memory per window and upload id until a call takes them as
 * one string. A request passes admit first, which judges only headers and yields a slot; put then
 * files the body under that slot, and take joins the parts. admit reserves nothing, so put repeats
 * the checks that another part may have changed in between. pending_ equals the sum of held over
 * the stored uploads, so code that removes an upload must subtract its held bytes.
 */
#include "app/uploads.hpp"

#include <charconv>

#include "platform/random.hpp"

namespace sv::app {

namespace {

constexpr const char* kOriginText = "app://main";
constexpr uint32_t kMaxParts = 4096;

// Accepts plain decimal digits only: a sign, a blank or trailing text gives nullopt. Nineteen
// digits reach at most 9999999999999999999, which still fits in 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 19) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

UploadRefusal refuse(int status, std::string message) { return UploadRefusal{status, std::move(message)}; }

}  // namespace

// A new ticket replaces the window's earlier one, so requests still carrying the old one are
// refused by admit.
std::string UploadStore::issue_ticket(const std::string& window) {
  std::string t = platform::random_hex(64);
  tickets_[window] = t;
  return t;
}

Result<UploadSlot, UploadRefusal> UploadStore::admit(const UploadRequest& r) const {
  // Who sent it: an app window's top-level page, through its bridge.
  auto ticket = tickets_.find(r.window);
  if (r.window.empty() || ticket == tickets_.end()) return fail(refuse(403, "not from an application window"));
  if (r.origin && *r.origin != kOriginText) return fail(refuse(403, "not from the application page"));
  if (!r.referer || r.referer->rfind(std::string(kOriginText) + "/", 0) != 0) {
    return fail(refuse(403, "not from the application page"));
  }
  if (!r.ticket || *r.ticket != ticket->second) return fail(refuse(403, "not from the application page"));
  if (r.method != "POST") return fail(refuse(405, "an upload is a POST"));
  // What it says it carries.
  if (!r.id || !platform::is_uuid_text(*r.id)) return fail(refuse(400, "malformed upload id"));
  if (!r.part || !r.total) return fail(refuse(400, "an upload part names its place and the total size"));
  auto slash = r.part->find('/');
  auto index = slash == std::string::npos ? std::nullopt : number(std::string_view(*r.part).substr(0, slash));
  auto count = slash == std::string::npos ? std::nullopt : number(std::string_view(*r.part).substr(slash + 1));
  auto total = number(*r.total);
  // The index counts from 0: "2/3" is the last of three parts, while "3/3" is refused.
  if (!index || !count || !total || *count == 0 || *count > kMaxParts || *index >= *count) {
    return fail(refuse(400, "malformed upload part"));
  }
  if (*total > limit_) return fail(refuse(413, "the upload is too large"));
  if (*total == 0) return fail(refuse(400, "an upload carries bytes"));
  // Content-Length may be absent, so put measures the real body again.
  if (r.length) {
    auto len = number(*r.length);
    if (!len) return fail(refuse(400, "malformed Content-Length"));
    if (*len > kUploadPartLimit || *len > *total) return fail(refuse(413, "the upload part is too large"));
  }
  auto it = uploads_.find({r.window, *r.id});
  if (it != uploads_.end()) {
    if (it->second.count != *count || it->second.total != *total) return fail(refuse(400, "the upload's parts disagree"));
    if (it->second.parts.count(static_cast<uint32_t>(*index))) return fail(refuse(400, "the upload part came twice"));
  }
  return UploadSlot{r.window, *r.id, static_cast<uint32_t>(*index), static_cast<uint32_t>(*count), *total};
}

Result<void, UploadRefusal> UploadStore::put(const UploadSlot& slot, std::string body) {
  if (body.size() > kUploadPartLimit) return fail(refuse(413, "the upload part is too large"));
  if (body.empty()) return fail(refuse(400, "an upload part carries bytes"));
  auto key = std::make_pair(slot.window, slot.id);
  auto it = uploads_.find(key);
  if (it == uploads_.end()) {
    it = uploads_.emplace(key, Upload{slot.count, slot.total, 0, {}}).first;
  } else if (it->second.count != slot.count || it->second.total != slot.total || it->second.parts.count(slot.index)) {
    return fail(refuse(400, "the upload's parts disagree"));
  }
  Upload& u = it->second;
  // A part that overruns the declared size drops the whole upload. With total 10 and held 8, a
  // body of 3 makes 11, so the 8 bytes leave pending_ and the entry goes.
  if (u.held + body.size() > u.total) {
    pending_ -= u.held;
    uploads_.erase(it);
    return fail(refuse(400, "the upload's parts exceed its size"));
  }
  if (pending_ + body.size() > limit_) {
    // An entry made just above for this part must not stay behind empty; an upload with earlier
    // parts keeps them.
    if (u.parts.empty()) uploads_.erase(it);
    return fail(refuse(413, "too many bytes are waiting for their calls"));
  }
  u.held += body.size();
  pending_ += body.size();
  u.parts.emplace(slot.index, std::move(body));
  return {};
}

Result<UploadTaken, std::string> UploadStore::take(const std::string& window, const std::string& id) {
  auto it = uploads_.find({window, id});
  if (it == uploads_.end()) return fail(std::string("no such upload"));
  Upload u = std::move(it->second);
  // The entry is removed before the completeness test, so an incomplete upload must be sent again
  // from its first part.
  uploads_.erase(it);
  pending_ -= u.held;
  if (u.parts.size() != u.count || u.held != u.total) return fail(std::string("the upload is incomplete"));
  UploadTaken out;
  out.parts = u.count;
  out.bytes.reserve(u.total);
  // The map runs in index order, so parts may arrive in any order. Each part's memory is released
  // once it is copied.
  for (auto& [i, part] : u.parts) {
    out.bytes += part;
    std::string().swap(part);
  }
  return out;
}

void UploadStore::forget_window(const std::string& window) {
  tickets_.erase(window);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->first.first == window) {
      pending_ -= it->second.held;
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sv::app
