/*
 * Parses profiles.ini and prefs.js from memory and stops at the first fault with a reason and a
 * byte offset. parse_profiles cuts the text into trimmed lines, gathers sections with their keys,
 * and only then builds profiles from them. parse_prefs drives a PrefReader cursor through a run of
 * user_pref calls, remembers two settings and judges them after the last call. Both keep positions
 * relative to the whole input, so an offset stays right after byte-order marks or trimming. The
 * UTF-8 stepper serves the trimming as well as the check of the final directory.
 */
#include "desktop/zotero/config_readers.hpp"

#include <unordered_map>

namespace desktop::zotero {

namespace {

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a lead byte such as 0xC3
// gives 0xC0.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Covers the Unicode White_Space characters. The -1 that stands for malformed input falls through
// to false, so such bytes are never trimmed.
bool is_unicode_space(int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at `at` of text known to be valid UTF-8.
Utf8Step decode(std::string_view text, std::size_t at) { return utf8_step(text, at); }

// The code point ending just before `end`, walking back over continuation bytes.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0, or the subtraction wraps around; trim keeps to this by calling only while end >
  // begin.
  std::size_t i = end - 1;
  while (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

// A half-open byte range within the whole text, not within a line, so begin can be reported as an
// offset directly.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Works by whole code points from both sides, so a multi-byte space such as U+3000 is removed in
// one piece. A blank range collapses to begin == end.
Span trim(std::string_view text, std::size_t begin, std::size_t end) {
  while (begin < end) {
    Utf8Step s = decode(text, begin);
    if (!is_unicode_space(s.code_point)) break;
    begin += s.length;
  }
  while (end > begin) {
    std::size_t p = previous_start(text, end);
    if (!is_unicode_space(decode(text, p).code_point)) break;
    end = p;
  }
  return {begin, end};
}

// The offset is where the trimmed value starts, for failures that concern the value itself.
struct Entry {
  std::string value;
  std::size_t offset;
};

// The offset is that of the header line, used when a needed key is absent and there is no value to
// point at.
struct Section {
  std::string name;
  std::size_t offset;
  std::unordered_map<std::string, Entry> keys;
};

// The reason is kept as a view, not copied, so pass a string literal.
std::unexpected<ReaderFailure> fail(std::string_view reason, std::size_t offset) {
  return std::unexpected(ReaderFailure{reason, offset});
}

bool is_hex(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// Call only after is_hex has accepted the byte; anything outside the first two ranges is taken for
// an uppercase digit.
unsigned hex_value(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return b - 'A' + 10;
}

// Spreads the code point over one to four bytes, six bits in each continuation byte. 0xE9 becomes
// 0xC3 0xA9: 0xC0 | 3, then 0x80 | 0x29. Surrogates are not filtered here, so string() must
// combine or refuse them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A forward-only cursor over the bytes of prefs.js.
class PrefReader {
 public:
  explicit PrefReader(std::string_view data, std::size_t pos) : data_(data), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  // Reads without a bounds check, so at_end() must be false.
  unsigned char peek() const { return static_cast<unsigned char>(data_[pos_]); }
  void advance(std::size_t n) { pos_ += n; }
  bool starts_with(std::string_view s) const { return data_.substr(pos_).starts_with(s); }

  // Alternates between blanks and comments until a round moves nothing, so any mix of them is
  // passed in one call. A line comment stops before its line break, which the next round takes as
  // a blank. A NUL also ends a line comment, and what follows it is read as code; in a block
  // comment or between tokens a NUL is a failure.
  std::expected<void, ReaderFailure> skip() {
    const std::size_t n = data_.size();
    for (;;) {
      const std::size_t before = pos_;
      while (pos_ < n) {
        const unsigned char b = peek();
        if (b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D && b != 0x20) break;
        ++pos_;
      }
      if (starts_with("//")) {
        pos_ += 2;
        while (pos_ < n && data_[pos_] != '\n' && data_[pos_] != '\r') {
          if (data_[pos_] == '\0') {
            ++pos_;
            break;
          }
          ++pos_;
        }
      } else if (starts_with("/*")) {
        const std::size_t start = pos_;
        std::size_t i = pos_ + 2;
        bool closed = false;
        while (i < n) {
          if (data_[i] == '\0') {
            pos_ = i;
            return fail("nul_in_prefs", i);
          }
          if (data_[i] == '*' && i + 1 < n && data_[i + 1] == '/') {
            pos_ = i + 2;
            closed = true;
            break;
          }
          ++i;
        }
        if (!closed) {
          pos_ = n;
          // Points at the opening of the comment, since the end of the input would not show which
          // comment was left open.
          return fail("unterminated_comment", start);
        }
      }
      if (pos_ == before) break;
    }
    if (pos_ < n && data_[pos_] == '\0') return fail("nul_in_prefs", pos_);
    return {};
  }

  // Reads exactly count digits and moves the cursor only on success; "2F" gives 2 * 16 + 15 = 47.
  // Failures point at the backslash that began the escape. With counts of 2 and 4 the value fits
  // in 16 bits.
  std::expected<uint16_t, ReaderFailure> hex_escape(std::size_t count, std::size_t escape_offset) {
    if (data_.size() - pos_ < count) return fail("incomplete_hex_escape", escape_offset);
    uint16_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto b = static_cast<unsigned char>(data_[pos_ + i]);
      if (!is_hex(b)) return fail("invalid_hex_escape", escape_offset);
      value = static_cast<uint16_t>(value * 16 + hex_value(b));
    }
    pos_ += count;
    return value;
  }

  // Accepts either quote character and ends only at the same one, so the other may appear
  // unescaped inside. Unescaped bytes, line breaks included, are copied as they are without a
  // UTF-8 check.
  std::expected<std::string, ReaderFailure> string() {
    if (auto s = skip(); !s) return std::unexpected(s.error());
    if (at_end() || (peek() != '"' && peek() != '\'')) return fail("expected_string", pos_);
    const char quote = data_[pos_];
    const std::size_t quote_offset = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated_string", quote_offset);
      const char b = data_[pos_];
      if (b == quote) {
        ++pos_;
        return out;
      }
      if (b == '\0') return fail("nul_in_prefs", pos_);
      if (b != '\\') {
        out += b;
        ++pos_;
        continue;
      }
      const std::size_t backslash = pos_;
      if (pos_ + 1 >= data_.size()) return fail("incomplete_escape", backslash);
      const char e = data_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': case '\'': case '/': case '\\': out += e; break;
        case '0': out += '\0'; break;
        case 'b': out += '\x08'; break;
        case 'f': out += '\x0C'; break;
        case 'n': out += '\x0A'; break;
        case 'r': out += '\x0D'; break;
        case 't': out += '\x09'; break;
        case 'v': out += '\x0B'; break;
        case 'x': {
          auto v = hex_escape(2, backslash);
          if (!v) return std::unexpected(v.error());
          // A \x escape adds one raw byte, not a code point, so \xE9 alone leaves the result
          // malformed as UTF-8. parse_prefs checks for this where it uses the text as a path.
          out += static_cast<char>(*v);
          break;
        }
        case 'u': {
          auto v = hex_escape(4, backslash);
          if (!v) return std::unexpected(v.error());
          uint32_t cp = *v;
          // A low surrogate may only come second. Faults in pairing point at the opening quote,
          // whereas bad hex digits point at their own escape.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid_string_unicode", quote_offset);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!starts_with("\\u")) return fail("invalid_string_unicode", quote_offset);
            const std::size_t second = pos_;
            pos_ += 2;
            auto low = hex_escape(4, second);
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("invalid_string_unicode", quote_offset);
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("unsupported_escape", backslash);
      }
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_;
};

bool is_word_byte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
}

// Enough to step over numbers and bare words in preferences that are not used. The run is not
// checked as a number, so 1.2.3 passes too.
bool is_scalar_byte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' ||
         b == '-' || b == '.';
}

}  // namespace

// Needs at < bytes.size(). The lead byte sets the number of continuation bytes and, for four
// leads, a narrower range for the second byte: E0 and F0 would otherwise allow overlong forms, ED
// surrogates, and F4 values above U+10FFFF.
Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  int32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF can't start a sequence, so each is stepped
    // over alone.
    return {-1, 1};
  }
  std::size_t i = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= bytes.size()) return {-1, i - at};
    const unsigned char b = byte(i);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is left out of the length, because it may start a sequence of its own: E2
    // 82 41 gives length 2, and decoding goes on at 41.
    if (b < l || b > h) return {-1, i - at};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i - at};
}

// Reports where the broken sequence starts, not the byte that broke it. Each step covers at least
// one byte, so the loop ends.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step s = utf8_step(bytes, i);
    if (s.code_point < 0) return i;
    i += s.length;
  }
  return std::nullopt;
}

// The whole file is read into sections before any profile is judged, so a malformed line near the
// end is reported ahead of a missing Path near the top. One bad profile refuses the entire file.
std::expected<std::vector<Profile>, ReaderFailure> parse_profiles(const std::filesystem::path& base,
                                                                  std::string_view text) {
  std::size_t pos = 0;
  while (text.substr(pos).starts_with("\xEF\xBB\xBF")) pos += 3;

  std::vector<Section> sections;
  while (pos < text.size()) {
    std::size_t newline = text.find('\n', pos);
    // The line keeps its newline, which trim removes together with a carriage return before it.
    const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
    const Span line = trim(text, pos, line_end);
    pos = line_end;
    const std::string_view body = text.substr(line.begin, line.end - line.begin);
    if (body.empty() || body.front() == '#' || body.front() == ';') continue;
    if (body.front() == '[') {
      // The minimum of three bytes refuses an empty name, as in "[]".
      if (body.size() < 3 || body.back() != ']') return fail("invalid_section_header", line.begin);
      std::string name(body.substr(1, body.size() - 2));
      for (const Section& s : sections)
        if (s.name == name) return fail("duplicate_section", line.begin);
      sections.push_back(Section{std::move(name), line.begin, {}});
      continue;
    }
    // Only the first '=' splits the line, so "Path=a=b" has the value "a=b".
    const std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) return fail("expected_key_value", line.begin);
    if (sections.empty()) return fail("key_outside_section", line.begin);
    const Span key = trim(text, line.begin, line.begin + eq);
    const Span value = trim(text, line.begin + eq + 1, line.end);
    std::string key_text(text.substr(key.begin, key.end - key.begin));
    // try_emplace leaves an existing entry alone and reports it, which is how a repeated key is
    // noticed.
    auto [it, inserted] = sections.back().keys.try_emplace(
        std::move(key_text), Entry{std::string(text.substr(value.begin, value.end - value.begin)), value.begin});
    if (!inserted) return fail("duplicate_key", line.begin);
  }

  std::vector<Profile> profiles;
  for (const Section& s : sections) {
    // A prefix test: Profile0 and Profile1 count, and sections with other names are ignored once
    // their lines have parsed.
    if (!s.name.starts_with("Profile")) continue;
    auto path = s.keys.find("Path");
    if (path == s.keys.end()) return fail("missing_profile_path", s.offset);
    if (path->second.value.empty()) return fail("empty_profile_path", path->second.offset);
    auto relative = s.keys.find("IsRelative");
    if (relative == s.keys.end()) return fail("missing_is_relative", s.offset);
    const std::string& rel = relative->second.value;
    if (rel != "1" && rel != "0") return fail("invalid_is_relative", relative->second.offset);
    bool is_default = false;
    if (auto d = s.keys.find("Default"); d != s.keys.end()) {
      if (d->second.value != "0" && d->second.value != "1") return fail("invalid_default", d->second.offset);
      is_default = d->second.value == "1";
    }
    const bool absolute = path->second.value.front() == '/';
    if (rel == "1") {
      // Joining with an absolute path would drop base altogether, so the flag and the path have to
      // agree before the join below.
      if (absolute) return fail("profile_path_not_relative", path->second.offset);
      profiles.push_back(Profile{base / path->second.value, is_default});
    } else {
      if (!absolute) return fail("profile_path_not_absolute", path->second.offset);
      profiles.push_back(Profile{std::filesystem::path(path->second.value), is_default});
    }
  }
  return profiles;
}

// Both settings are collected over the whole file and judged only after the loop, so their order
// doesn't matter and a later setting replaces an earlier one of the same name. The offset kept
// with each value lets those late checks still point at it.
std::expected<std::optional<std::filesystem::path>, ReaderFailure> parse_prefs(std::string_view bytes) {
  std::size_t start = 0;
  while (bytes.substr(start).starts_with("\xEF\xBB\xBF")) start += 3;
  PrefReader r(bytes, start);

  std::optional<std::pair<std::string, std::size_t>> data_dir;
  std::optional<std::pair<bool, std::size_t>> use_data_dir;

  // Passes blanks and comments, then consumes exactly one given character; otherwise the failure
  // points at what stands in its place.
  auto expect = [&r](char c, std::string_view reason) -> std::expected<void, ReaderFailure> {
    if (auto s = r.skip(); !s) return s;
    if (r.at_end() || r.peek() != static_cast<unsigned char>(c)) return fail(reason, r.pos());
    r.advance(1);
    return {};
  };

  if (auto s = r.skip(); !s) return std::unexpected(s.error());
  while (!r.at_end()) {
    const std::size_t word_start = r.pos();
    while (!r.at_end() && is_word_byte(r.peek())) r.advance(1);
    // A byte that can't be part of a word leaves an empty word and fails here, so the loop can't
    // go round without moving.
    if (bytes.substr(word_start, r.pos() - word_start) != "user_pref") return fail("expected_user_pref", word_start);
    if (auto e = expect('(', "expected_open_parenthesis"); !e) return std::unexpected(e.error());
    auto name = r.string();
    if (!name) return std::unexpected(name.error());
    if (auto e = expect(',', "expected_comma"); !e) return std::unexpected(e.error());
    if (auto s = r.skip(); !s) return std::unexpected(s.error());

    // Taken after the skip, so the offset names the value and not the blanks or comments before
    // it.
    const std::size_t value_offset = r.pos();
    if (*name == "extensions.zotero.dataDir") {
      auto value = r.string();
      if (!value) return std::unexpected(value.error());
      data_dir.emplace(std::move(*value), value_offset);
    } else if (*name == "extensions.zotero.useDataDir") {
      // Only the prefix is compared; in "trueish" the leftover letters fail at the closing
      // parenthesis.
      if (r.starts_with("true")) {
        use_data_dir.emplace(true, value_offset);
        r.advance(4);
      } else if (r.starts_with("false")) {
        use_data_dir.emplace(false, value_offset);
        r.advance(5);
      } else {
        return fail("expected_boolean", value_offset);
      }
    } else {
      if (r.at_end()) return fail("expected_preference_value", r.pos());
      if (r.peek() == '"' || r.peek() == '\'') {
        // The text is thrown away, but decoding it finds the closing quote and refuses bad escapes
        // in unused preferences too.
        if (auto v = r.string(); !v) return std::unexpected(v.error());
      } else {
        const std::size_t run = r.pos();
        while (!r.at_end() && is_scalar_byte(r.peek())) r.advance(1);
        if (r.pos() == run) return fail("expected_preference_value", run);
      }
    }
    if (auto e = expect(')', "expected_close_parenthesis"); !e) return std::unexpected(e.error());
    if (auto e = expect(';', "expected_semicolon"); !e) return std::unexpected(e.error());
    if (auto s = r.skip(); !s) return std::unexpected(s.error());
  }

  // Without a true flag the stored directory is ignored, even if it is empty or relative.
  if (!use_data_dir || !use_data_dir->first) return std::optional<std::filesystem::path>{};
  if (!data_dir) return fail("missing_data_directory", use_data_dir->second);
  const auto& [dir, offset] = *data_dir;
  if (dir.empty()) return fail("empty_data_directory", offset);
  // Escapes can put a NUL or malformed UTF-8 into a string that was read without error, hence
  // these checks on the decoded text.
  if (dir.find('\0') != std::string::npos) return fail("nul_in_data_directory", offset);
  if (first_invalid_utf8(dir)) return fail("invalid_string_utf8", offset);
  if (dir.front() != '/') return fail("data_directory_not_absolute", offset);
  return std::optional<std::filesystem::path>(std::filesystem::path(dir));
}

}  // namespace desktop::zotero
