/*
 * Delivers a command's answer once and words the argument errors. Copies of a Resolver share one
 * ResponderState, whose atomic answered flag is exchanged before anything is delivered, so among
 * racing threads one wins and the rest get false. When the last copy goes away unanswered, the
 * state's destructor sends the rejection itself. JSON text takes a separate path that repairs its
 * UTF-8 first. The text helpers at the end supply the reasons that the argument readers and arg()
 * put into their errors.
 */
#include "desktop/framework/core/invoke.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace fw {

// This goes through deliver even when deliver_text is set, so a state needs deliver for a dropped
// call to be reported. It must not throw, since an exception leaving a destructor ends the
// program.
detail::ResponderState::~ResponderState() {
  if (!answered.exchange(true) && deliver) deliver(false, nlohmann::json(Resolver::dropped_text(command)));
}

std::string Resolver::dropped_text(std::string_view command) {
  return fmt::format("command {} ended without an answer", command);
}

// A default-constructed resolver has no state and returns false. True means this call claimed the
// answer, even if no deliver function was set.
bool Resolver::finish(bool ok, std::variant<nlohmann::json, Bytes> value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(ok, std::move(value));
  return true;
}

bool Resolver::resolve(nlohmann::json value) const { return finish(true, std::move(value)); }
bool Resolver::resolve_bytes(Bytes bytes) const { return finish(true, std::move(bytes)); }
bool Resolver::reject(nlohmann::json value) const { return finish(false, std::move(value)); }

namespace detail {

// Length of the well-formed UTF-8 sequence at p, or 0.
static size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  // Only the second byte has a range that depends on the first. The narrower limits below refuse
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4): ED A0 80 fails
  // because A0 exceeds 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this check also keeps the reads
  // below in bounds.
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// The first pass only looks for a bad byte, so well-formed text is returned without building a
// second string.
std::string utf8_lossy(std::string text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* q = p;
  while (q < end) {
    // Answers are mostly ASCII (a listing's page is tens of kilobytes): eight bytes at a time
    // while none has its high bit set.
    while (end - q >= 8) {
      uint64_t word;
      // memcpy reads the word without needing q to be aligned.
      std::memcpy(&word, q, 8);
      if (word & 0x8080808080808080ULL) break;
      q += 8;
    }
    if (q == end) break;
    if (*q < 0x80) { ++q; continue; }
    size_t n = utf8_sequence(q, end);
    if (n == 0) break;
    q += n;
  }
  if (q == end) return text;
  // Keeps the valid prefix and repairs the rest byte by byte: E2 82 followed by "A" becomes two
  // replacement characters and then "A", so the result can be longer than the input.
  std::string out(text.data(), static_cast<size_t>(q - p));
  while (q < end) {
    size_t n = utf8_sequence(q, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++q;
    } else {
      out.append(reinterpret_cast<const char*>(q), n);
      q += n;
    }
  }
  return out;
}

}  // namespace detail

bool Resolver::resolve_json_text(std::string text) const { return finish_json_text(true, std::move(text)); }
bool Resolver::reject_json_text(std::string text) const { return finish_json_text(false, std::move(text)); }

bool Resolver::finish_json_text(bool ok, std::string text) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  // Bytes that are not UTF-8 can only stand inside strings (the structure is
  // ASCII), so replacing them keeps the text well-formed for the page.
  text = detail::utf8_lossy(std::move(text));
  // Text delivery is preferred because parsing into a generic value loses the member order. On the
  // fallback, text that does not parse is delivered as null instead of throwing.
  if (state_->deliver_text) {
    state_->deliver_text(ok, std::move(text));
  } else if (state_->deliver) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    state_->deliver(ok, value.is_discarded() ? nlohmann::json() : std::move(value));
  }
  return true;
}

// arg() nests the other texts in this one. A missing key "path" for command "open" gives "invalid
// args `path` for command `open`: command open missing required key path".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

namespace detail {

std::string unexpected_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // A whole double can print without a point, so 2 becomes "2.0" and is not mistaken for an
      // integer. Infinity and NaN are left as they are.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case nlohmann::json::value_t::string:
      // dump adds the quotes and escapes; the replace handler stops it from throwing on invalid
      // UTF-8.
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

// For a value of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8", while a string there goes to invalid_type.
std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected);
}

}  // namespace detail
}  // namespace fw
