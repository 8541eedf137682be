/*
 * Writes a hit's locator as JSON, checks a JSON locator against the same table, and builds the
 * rejection text of a recall error. Writer and check both pick a row of kLocatorVariants and let
 * it decide which members belong beside `kind`, so a changed row changes both sides at once.
 */
#include "cfp/records.hpp"

namespace sv {

namespace {

void write_range(json::Writer& w, std::string_view key, const LocatorRange& r) {
  w.key(key);
  w.begin_array();
  w.i64(r[0]);
  w.i64(r[1]);
  w.end_array();
}

}  // namespace

void records::Emit<RecallHitLocator>::write(json::Writer& w, const RecallHitLocator& l) {
  // The enum value is the row index, so the table must keep the order of LocatorKind; Video is 4
  // and reads row 4.
  const LocatorVariant& v = kLocatorVariants[static_cast<size_t>(l.kind)];
  w.begin_object();
  w.key("kind");
  w.string(v.word);
  if (l.kind == LocatorKind::Video) {
    if (l.frame_range) write_range(w, v.ranges[0], *l.frame_range);
    if (l.ms_range) write_range(w, v.ranges[1], *l.ms_range);
  } else if (!v.ranges[0].empty()) {
    write_range(w, v.ranges[0], l.range);
  }
  if (v.bbox) {
    w.key("bbox");
    w.begin_array();
    for (float f : l.bbox) w.f32(f);
    w.end_array();
  }
  w.end_object();
}

// Returns the first fault found, or an empty text when `v` fits.
std::string dispatch::Shape<RecallHitLocator>::mismatch(const json::Value& v, const std::string& at) {
  const std::string here = at.empty() ? std::string("the reply") : "`" + at + "`";
  if (!v.is_object()) return dispatch::detail::shape_fault(at, "a RecallHitLocator object", v);
  const json::Value* kind = v.find("kind");
  const LocatorVariant* variant = nullptr;
  for (const LocatorVariant& c : kLocatorVariants) {
    if (kind && kind->is_string() && kind->as_string() == c.word) variant = &c;
  }
  if (!variant) return here + ": `kind` is not a locator variant";
  // Members of another variant count as unknown too: a text locator carrying `bbox` is refused.
  for (const std::string& key : v.keys()) {
    const bool known = key == "kind" || key == variant->ranges[0] || key == variant->ranges[1] ||
                       (variant->bbox && key == "bbox");
    if (!known) return here + ": `" + key + "` is not a member of the " + std::string(variant->word) + " locator";
  }
  auto numbers = [&](std::string_view key, size_t n, bool integers) -> std::string {
    const json::Value* m = v.find(key);
    const std::string place = at + "." + std::string(key);
    if (!m) return "`" + place + "` is missing";
    // The length must match exactly, two for a range and four for a box.
    if (!m->is_array() || m->size() != n) return dispatch::detail::shape_fault(place, "an array of " + std::to_string(n), *m);
    for (size_t i = 0; i < n; ++i) {
      std::string fault = integers ? dispatch::Shape<int32_t>::mismatch(m->items()[i], place)
                                   : dispatch::Shape<float>::mismatch(m->items()[i], place);
      if (!fault.empty()) return fault;
    }
    return {};
  };
  for (std::string_view r : variant->ranges) {
    // An absent range passes only for a variant with optional ranges; once present, it is checked
    // in full.
    if (r.empty() || (variant->ranges_optional && !v.find(r))) continue;
    if (std::string fault = numbers(r, 2, true); !fault.empty()) return fault;
  }
  if (variant->bbox) return numbers("bbox", 4, false);
  return {};
}

// Written by hand because Record<RecallError> lists error_code first, which would give another key
// order.
std::string recall_error_rejection_json(const RecallError& e) {
  json::Writer w;
  w.begin_object();
  w.key("details");
  if (e.details) w.value(*e.details);
  else w.null();
  w.key("error_code");
  w.string(e.error_code);
  w.key("message");
  w.string(e.message);
  w.end_object();
  return w.take();
}

}  // namespace sv
