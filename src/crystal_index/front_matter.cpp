/*
 * Turns the YAML front matter of a text into an FmValue tree and converts the part recall needs to
 * and from JSON. parse_crystal_front_matter_text checks the encoding, cuts the block out and
 * passes it to Builder, which consumes libfyaml's events one by one: open lists and mappings wait
 * on a stack, and a finished value is placed into the container then on top. Scalars are typed by
 * the YAML core schema. Limits on bytes, depth and number of values stop oversized input, and a
 * failed parse gives an error text instead of a partial tree.
 */
#include "crystal_index/front_matter.hpp"

#include <libfyaml.h>

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "json/json.hpp"
#include "platform/unicode.hpp"

namespace sv::crystal_index {

// Gives 0 for a value that is not a number, so check `kind` first where a real 0 matters.
double FmValue::number() const {
  if (kind == Kind::Float) return f;
  if (kind == Kind::Int) return is_unsigned ? static_cast<double>(u) : static_cast<double>(i);
  return 0;
}

// Linear search over `keys`, which runs parallel to `items`; the first match wins. Builder refuses
// duplicate keys, so in a parsed mapping it is the only one. The pointer lasts as long as the
// value is unchanged.
const FmValue* FmValue::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (size_t n = 0; n < keys.size(); ++n) {
    if (keys[n] == key) return &items[n];
  }
  return nullptr;
}

namespace {

// One line starting at `pos`: its content without the line break, and where the
// next line starts.
struct Line {
  std::string_view content;
  size_t next = 0;
};

// At the last line `next` equals the text size, which ends the caller's loop. A \r before the line
// break is cut off, so "---\r\n" yields "---".
Line line_at(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view c = text.substr(pos, end - pos);
  if (!c.empty() && c.back() == '\r') c.remove_suffix(1);
  return {c, next};
}

// Only blanks may follow the mark: "--- " is a delimiter, "---x" and "----" are not. A shorter
// line fails the first comparison.
bool is_delimiter(std::string_view line, std::string_view mark) {
  if (line.substr(0, 3) != mark) return false;
  for (char c : line.substr(3)) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

bool all_digits(std::string_view s, int base) {
  // An empty run is no number, so that a lone sign stays text.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Integer of the given base; values that do not fit 64 bits become floats.
FmValue make_integer(bool negative, std::string_view digits, int base) {
  FmValue v;
  // 128 bits leave room for one step past 64 bits: acc is at most 2^64 - 1 before it is multiplied
  // by at most 16. After the first excess it is no longer updated and `approx` carries the size
  // on.
  unsigned __int128 acc = 0;
  bool overflow = false;
  double approx = 0;
  for (char c : digits) {
    int d = digit_value(c);
    approx = approx * base + d;
    if (!overflow) {
      acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (acc > static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max())) overflow = true;
    }
  }
  // This is 2^63, the size of the smallest int64: "-9223372036854775808" still fits, one further
  // down becomes a float.
  const auto max_neg = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
  if (!overflow && negative && acc > max_neg) overflow = true;
  if (overflow) {
    v.kind = FmValue::Kind::Float;
    // Decimal digits are read again by strtod, which rounds once, whereas `approx` may round at
    // every step. Octal and hexadecimal keep `approx`.
    if (base == 10) {
      std::string s = (negative ? "-" : "") + std::string(digits);
      v.f = std::strtod(s.c_str(), nullptr);
    } else {
      v.f = negative ? -approx : approx;
    }
    return v;
  }
  v.kind = FmValue::Kind::Int;
  if (negative) {
    v.i = acc == max_neg ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  } else if (acc > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    // Only values from 2^63 to 2^64 - 1 are kept unsigned, so readers must look at `is_unsigned`
    // before `i`, as number() does.
    v.is_unsigned = true;
    v.u = static_cast<uint64_t>(acc);
  } else {
    v.i = static_cast<int64_t>(acc);
  }
  return v;
}

std::optional<FmValue> resolve_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return FmValue{};
  return std::nullopt;
}

// Only these six spellings count: yes, no, on and off stay text, as in YAML 1.2.
std::optional<FmValue> resolve_bool(std::string_view s) {
  FmValue v;
  v.kind = FmValue::Kind::Bool;
  if (s == "true" || s == "True" || s == "TRUE") { v.b = true; return v; }
  if (s == "false" || s == "False" || s == "FALSE") { v.b = false; return v; }
  return std::nullopt;
}

// 0o17 gives 15 and 0x1F gives 31. These prefixes take no sign, so -0x1F ends up as text, and a
// leading zero alone changes nothing: 017 is 17.
std::optional<FmValue> resolve_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_digits(s.substr(2), 8)) return make_integer(false, s.substr(2), 8);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_digits(s.substr(2), 16)) return make_integer(false, s.substr(2), 16);
  bool negative = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (all_digits(d, 10)) return make_integer(negative, d, 10);
  return std::nullopt;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, and the
// infinities and NaN of the core schema.
std::optional<FmValue> resolve_float(std::string_view s) {
  FmValue v;
  v.kind = FmValue::Kind::Float;
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    v.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return v;
  }
  // Compared with `s`, not `body`: a signed NaN is not a number here and falls through to text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v.f = std::numeric_limits<double>::quiet_NaN();
    return v;
  }
  size_t p = 0;
  size_t int_digits = 0;
  while (p < body.size() && body[p] >= '0' && body[p] <= '9') { ++p; ++int_digits; }
  size_t frac_digits = 0;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') { ++p; ++frac_digits; }
    // A dot alone is no number, but "5." and ".5" both are.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '-' || body[p] == '+')) ++p;
    size_t exp_digits = 0;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') { ++p; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  // Something left over, as in 2024-01-01 after 2024, means this is no float.
  if (p != body.size()) return std::nullopt;
  std::string text(s);
  v.f = std::strtod(text.c_str(), nullptr);
  return v;
}

FmValue text_value(std::string_view s) {
  FmValue v;
  v.kind = FmValue::Kind::Text;
  v.text = std::string(s);
  return v;
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Resolves a scalar by its tag (when explicit) or, for plain scalars, by the
// core schema: null, bool, int, float, else text. Quoted and block scalars are text.
Result<FmValue, std::string> resolve_scalar(std::string_view value, enum fy_scalar_style style,
                                            std::string_view tag) {
  if (!tag.empty() && tag != "?") {
    if (tag == "!") return text_value(value);
    if (tag.substr(0, kCoreTag.size()) == kCoreTag) {
      std::string_view t = tag.substr(kCoreTag.size());
      std::optional<FmValue> r;
      if (t == "str") return text_value(value);
      if (t == "null") r = resolve_null(value);
      else if (t == "bool") r = resolve_bool(value);
      else if (t == "int") r = resolve_int(value);
      else if (t == "float") {
        r = resolve_float(value);
        // resolve_float already accepts plain decimals like 3; this serves the prefixed forms, so
        // !!float 0x10 gives 16.0.
        if (!r) {
          if (auto i = resolve_int(value)) {
            FmValue f;
            f.kind = FmValue::Kind::Float;
            f.f = i->number();
            r = f;
          }
        }
      } else {
        return fail("unsupported tag !!" + std::string(t));
      }
      if (!r) return fail("invalid value for tag !!" + std::string(t));
      return *r;
    }
    // Application tags carry no meaning here: the value resolves as untagged.
  }
  if (style != FYSS_PLAIN) return text_value(value);
  if (auto r = resolve_null(value)) return *r;
  if (auto r = resolve_bool(value)) return *r;
  // Integer goes before float, because resolve_float would take 12 as well.
  if (auto r = resolve_int(value)) return *r;
  if (auto r = resolve_float(value)) return *r;
  return text_value(value);
}

// Counts the value itself and everything under it: [1, 2] gives 3.
size_t node_count(const FmValue& v) {
  size_t n = 1;
  for (const auto& item : v.items) n += node_count(item);
  return n;
}

// The view points to text held by the library, so copy it before the event is freed. A missing
// token or text gives an empty view.
std::string_view token_text(struct fy_token* t) {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* p = fy_token_get_text(t, &len);
  if (p == nullptr) return {};
  return {p, len};
}

// The value of a single-quoted scalar from the source text between its quotes:
// "''" is one quote, a line break folds to a space and each further empty line
// to a line feed, and blanks around line breaks are dropped. Decoded here
// because the library's own decoding loses text (and memory) on long runs of "''".
std::string decode_single_quoted(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else if (c == '\n' || c == '\r') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      size_t breaks = 0;
      // Takes in line breaks and the blanks between them in one go; \r\n counts as one break, on
      // its \n.
      while (i < raw.size() && (raw[i] == '\n' || raw[i] == '\r' || raw[i] == ' ' || raw[i] == '\t')) {
        if (raw[i] == '\n') ++breaks;
        else if (raw[i] == '\r' && (i + 1 >= raw.size() || raw[i + 1] != '\n')) ++breaks;
        ++i;
      }
      // One break gives a space; with n breaks, n - 1 line feeds remain, so "a\n\nb" becomes
      // "a\nb".
      if (breaks <= 1) out += ' ';
      else out.append(breaks - 1, '\n');
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

struct ParserDeleter {
  void operator()(struct fy_parser* p) const { fy_parser_destroy(p); }
};

struct DiagDeleter {
  void operator()(struct fy_diag* d) const { fy_diag_unref(d); }
};

// The parser's messages are dropped: callers get our own error texts.
void drop_diagnostic(struct fy_diag*, void*, const char*, size_t) {}

// A list or mapping under construction.
struct Frame {
  FmValue value;
  std::string anchor;
  bool have_key = false;  // mappings: a key is waiting for its value
  std::string key;
  std::unordered_set<std::string> seen;
};

// Single use: stack, anchors and count are not reset between runs. It keeps a reference to the
// limits and a view of the input, which must both stay alive during run().
class Builder {
 public:
  explicit Builder(const FrontMatterLimits& limits) : limits_(limits) {}

  Result<FmValue, std::string> run(std::string_view yaml) {
    yaml_ = yaml;
    struct fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = drop_diagnostic;
    // Declared before the parser, so it is released after the parser that uses it.
    std::unique_ptr<struct fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
    struct fy_parse_cfg cfg{};
    cfg.diag = diag.get();
    cfg.flags = static_cast<enum fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    std::unique_ptr<struct fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
    if (!parser) return fail(std::string("YAML parser unavailable"));
    if (fy_parser_set_string(parser.get(), yaml.data(), yaml.size()) != 0) {
      return fail(std::string("YAML parser refused the input"));
    }
    int documents = 0;
    for (;;) {
      struct fy_event* ev = fy_parser_parse(parser.get());
      // Null means end or failure; the stream error below tells which.
      if (ev == nullptr) break;
      auto err = handle(ev, documents);
      // Freed before the error is looked at, so that no path keeps the event; `err` is a string of
      // its own.
      fy_parser_event_free(parser.get(), ev);
      if (!err.empty()) {
        // The parser releases its buffers only when it reaches the end of the stream.
        drain(parser.get());
        return fail(std::move(err));
      }
      if (done_) break;
    }
    // Checked before the root, which may already be set when a later part of the input fails.
    if (fy_parser_get_stream_error(parser.get())) return fail(std::string("front matter is not valid YAML"));
    if (!root_ || root_->kind == FmValue::Kind::Null) {
      FmValue empty;
      empty.kind = FmValue::Kind::Map;
      return empty;
    }
    if (root_->kind != FmValue::Kind::Map) return fail(std::string("front matter is not a mapping"));
    return std::move(*root_);
  }

 private:
  static void drain(struct fy_parser* p) {
    while (struct fy_event* ev = fy_parser_parse(p)) {
      bool end = ev->type == FYET_STREAM_END;
      fy_parser_event_free(p, ev);
      if (end) break;
    }
  }

  std::string handle(struct fy_event* ev, int& documents) {
    switch (ev->type) {
      case FYET_DOCUMENT_START:
        if (++documents > 1) return "front matter holds more than one YAML document";
        return {};
      case FYET_STREAM_END:
        done_ = true;
        return {};
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        // The stack counts open containers: with a max_depth of 2, a third level is refused before
        // it is pushed.
        if (stack_.size() >= limits_.max_depth) return "front matter nests too deeply";
        if (auto e = check_key_position(); !e.empty()) return e;
        if (auto e = count(1); !e.empty()) return e;
        Frame f;
        bool map = ev->type == FYET_MAPPING_START;
        f.value.kind = map ? FmValue::Kind::Map : FmValue::Kind::List;
        f.anchor = std::string(token_text(map ? ev->mapping_start.anchor : ev->sequence_start.anchor));
        stack_.push_back(std::move(f));
        return {};
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        if (stack_.empty()) return "unbalanced YAML events";
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        // The anchor is stored at the end of its container, so an alias inside it cannot refer to
        // the container still being built and no cycle arises.
        if (!f.anchor.empty()) anchors_[f.anchor] = f.value;
        return place(std::move(f.value));
      }
      case FYET_SCALAR: {
        // Owns the text that `value` points to in the single-quoted case, so it must live as long
        // as `value`.
        std::string decoded;
        std::string_view value;
        if (fy_token_scalar_style(ev->scalar.value) == FYSS_SINGLE_QUOTED) {
          const struct fy_mark* a = fy_token_start_mark(ev->scalar.value);
          const struct fy_mark* b = fy_token_end_mark(ev->scalar.value);
          // The marks are used as offsets into yaml_, so they are checked before the cut.
          if (a == nullptr || b == nullptr || b->input_pos < a->input_pos || b->input_pos > yaml_.size()) {
            return "front matter is not valid YAML";
          }
          std::string_view raw = yaml_.substr(a->input_pos, b->input_pos - a->input_pos);
          // The marks may or may not include the quotes themselves.
          if (!(a->input_pos > 0 && yaml_[a->input_pos - 1] == '\'') && raw.size() >= 2 && raw.front() == '\'' &&
              raw.back() == '\'') {
            raw = raw.substr(1, raw.size() - 2);
          }
          decoded = decode_single_quoted(raw);
          value = decoded;
        } else {
          value = token_text(ev->scalar.value);
        }
        if (in_key_position()) {
          // Keys are the scalar's text, whatever it would resolve to.
          if (auto e = count(1); !e.empty()) return e;
          // An anchor on a key keeps the raw text: with `&k 12: x`, *k is the text "12", not the
          // number.
          if (ev->scalar.anchor) anchors_[std::string(token_text(ev->scalar.anchor))] = text_value(value);
          return take_key(std::string(value));
        }
        std::string_view tag = token_text(ev->scalar.tag);
        auto r = resolve_scalar(value, fy_token_scalar_style(ev->scalar.value), tag);
        if (!r) return std::move(r).error();
        if (auto e = count(1); !e.empty()) return e;
        if (ev->scalar.anchor) anchors_[std::string(token_text(ev->scalar.anchor))] = *r;
        return place(std::move(r).value());
      }
      case FYET_ALIAS: {
        std::string name(token_text(ev->alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return "unknown YAML alias *" + name;
        if (in_key_position()) {
          if (it->second.kind != FmValue::Kind::Text) return "complex mapping key";
          return take_key(it->second.text);
        }
        // The alias is charged its full expanded size before the copy is placed, so nested aliases
        // use up the budget instead of memory. In `{a: &x [1, 2], b: *x}` it adds 3, for a total
        // of 9.
        if (auto e = count(node_count(it->second)); !e.empty()) return e;
        return place(it->second);
      }
      default:
        return {};
    }
  }

  bool in_key_position() const {
    return !stack_.empty() && stack_.back().value.kind == FmValue::Kind::Map && !stack_.back().have_key;
  }

  // A list or mapping as a key is refused when it opens, since keys are held as text.
  std::string check_key_position() const {
    return in_key_position() ? "complex mapping key" : std::string();
  }

  std::string take_key(std::string key) {
    Frame& f = stack_.back();
    if (!f.seen.insert(key).second) return "duplicate front-matter key `" + key + "`";
    f.key = std::move(key);
    f.have_key = true;
    return {};
  }

  // With no open container the value is the root. In a mapping the waiting key is stored together
  // with its value, which keeps `keys` and `items` equally long.
  std::string place(FmValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    if (f.value.kind == FmValue::Kind::Map) {
      f.value.keys.push_back(std::move(f.key));
      f.key.clear();
      f.have_key = false;
    }
    f.value.items.push_back(std::move(v));
    return {};
  }

  std::string count(size_t n) {
    nodes_ += n;
    if (nodes_ > limits_.max_nodes) return "front matter expands beyond its value budget";
    return {};
  }

  const FrontMatterLimits& limits_;
  std::string_view yaml_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, FmValue> anchors_;
  std::optional<FmValue> root_;
  size_t nodes_ = 0;
  bool done_ = false;
};

}  // namespace

// The result is a view into `text` without the delimiter lines: "---\na: 1\n---\n" gives "a: 1\n".
// A block with nothing inside gives an empty view, one that is never closed gives none.
std::optional<std::string_view> split_front_matter(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Line first = line_at(text, 0);
  if (!is_delimiter(first.content, "---") || first.next == text.size()) return std::nullopt;
  size_t start = first.next;
  size_t pos = start;
  while (pos < text.size()) {
    Line l = line_at(text, pos);
    if (is_delimiter(l.content, "---") || is_delimiter(l.content, "...")) return text.substr(start, pos - start);
    pos = l.next;
  }
  return std::nullopt;
}

Result<FmValue, std::string> parse_front_matter_yaml(std::string_view yaml, const FrontMatterLimits& limits) {
  if (yaml.size() > limits.max_front_matter_bytes) return fail(std::string("front matter is too large"));
  Builder b(limits);
  return b.run(yaml);
}

// Having no front matter is not an error: it gives an empty mapping, as an empty block does.
Result<FmValue, std::string> parse_crystal_front_matter_text(std::string_view bytes, const FrontMatterLimits& limits) {
  if (!platform::is_valid_utf8(bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  auto fm = split_front_matter(bytes);
  if (!fm) {
    FmValue empty;
    empty.kind = FmValue::Kind::Map;
    return empty;
  }
  return parse_front_matter_yaml(*fm, limits);
}

namespace {

constexpr std::string_view kRecallTextKeys[] = {"sarv_id",    "type",       "status",          "title",
                                                "ai_summary", "created_at", "crystallized_at", "lineage_source"};
constexpr std::string_view kRecallListKeys[] = {"domain", "tags"};

}  // namespace

// Keeps only the listed keys, and only with the expected type: `title: 2024` is an integer and
// left out, `created_at: 2024-01-01` is text and kept.
std::string recall_front_matter_json(const FmValue& fm) {
  json::Value out = json::Value::object();
  for (std::string_view key : kRecallTextKeys) {
    if (const FmValue* v = fm.find(key); v && v->is_text()) out.add(std::string(key), json::Value::string(v->text));
  }
  if (const FmValue* c = fm.find("confidence"); c && (c->kind == FmValue::Kind::Float || c->kind == FmValue::Kind::Int)) {
    // As text with every digit, so the number comes back exactly.
    char buf[40];
    // 0.8 becomes "0.80000000000000004", which reads back as the same double.
    std::snprintf(buf, sizeof buf, "%.17g", c->number());
    out.add("confidence", json::Value::string(buf));
  }
  for (std::string_view key : kRecallListKeys) {
    const FmValue* v = fm.find(key);
    if (!v || !v->is_list()) continue;
    json::Value list = json::Value::array();
    for (const auto& item : v->items) {
      // Items that are not text are dropped one by one, so tags [a, 7] become ["a"].
      if (item.is_text()) list.push(json::Value::string(item.text));
    }
    out.add(std::string(key), std::move(list));
  }
  return json::to_string(out);
}

// Counterpart of recall_front_matter_json. Text that is not a JSON object gives an empty mapping,
// and members of an unexpected type are skipped.
FmValue recall_front_matter_from_json(std::string_view text) {
  FmValue out;
  out.kind = FmValue::Kind::Map;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return out;
  const auto& keys = parsed->keys();
  const auto& items = parsed->items();
  for (size_t i = 0; i < keys.size(); ++i) {
    const json::Value& v = items[i];
    FmValue f;
    if (keys[i] == "confidence") {
      if (!v.is_string()) continue;
      // An integer confidence comes back as a float, since the text does not say which it was;
      // number() gives the same value.
      f.kind = FmValue::Kind::Float;
      f.f = std::strtod(v.as_string().c_str(), nullptr);
    } else if (v.is_string()) {
      f.kind = FmValue::Kind::Text;
      f.text = v.as_string();
    } else if (v.is_array()) {
      f.kind = FmValue::Kind::List;
      for (const auto& item : v.items()) {
        if (!item.is_string()) continue;
        FmValue t;
        t.kind = FmValue::Kind::Text;
        t.text = item.as_string();
        f.items.push_back(std::move(t));
      }
    } else {
      continue;
    }
    out.keys.push_back(keys[i]);
    out.items.push_back(std::move(f));
  }
  return out;
}

}  // namespace sv::crystal_index
