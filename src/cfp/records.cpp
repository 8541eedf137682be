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
  w.begin_object();
  w.key("kind");
  switch (l.kind) {
    case LocatorKind::WholeFile:
      w.string("whole_file");
      break;
    case LocatorKind::Text:
      w.string("text");
      write_range(w, "char_range", l.range);
      break;
    case LocatorKind::Pdf:
      w.string("pdf");
      write_range(w, "page_range", l.range);
      break;
    case LocatorKind::Audio:
      w.string("audio");
      write_range(w, "ms_range", l.range);
      break;
    case LocatorKind::Video:
      w.string("video");
      if (l.frame_range) write_range(w, "frame_range", *l.frame_range);
      if (l.ms_range) write_range(w, "ms_range", *l.ms_range);
      break;
    case LocatorKind::Image:
      w.string("image");
      w.key("bbox");
      w.begin_array();
      for (float f : l.bbox) w.f32(f);
      w.end_array();
      break;
  }
  w.end_object();
}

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
