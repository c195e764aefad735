/*
 * Turns the text a page posted into an IpcMessage, or into nothing when it cannot be read or
 * answered. read walks the top-level object once and takes its members in whatever order they
 * come. The payload goes through read_payload, which must know the command to tell which members
 * are byte arrays, so read keeps the payload's text and goes over it again if the command turns
 * out different. What depends on several members, such as "bytes" standing in for the payload, is
 * settled after the walk. read_ipc_message drops the reader errors that read hands up.
 */
#include "desktop/framework/core/ipc_message.hpp"

#include <limits>

#include "common/json/reader.hpp"
#include "common/base64/base64.hpp"

namespace fw {
namespace {

namespace cj = common::json;
using Status = std::expected<void, cj::Error>;

// Carries the error of any expected over into a Status. The caller must have seen that r holds an
// error: error() on one that holds a value is undefined.
template <class T>
Status fail_with(std::expected<T, cj::Error>& r) {
  return std::unexpected(std::move(r.error()));
}

// An id the page can be answered under: a non-negative integer that fits 32 bits.
std::expected<std::optional<uint32_t>, cj::Error> read_id(cj::Reader& r) {
  nlohmann::json v;
  if (auto s = r.read_value(v); !s) return std::unexpected(std::move(s.error()));
  // Two kinds of failure stay apart: broken JSON is an error, a readable value that is no usable
  // id is an empty optional. So 4294967295 is taken, while -1, "7" and 4294967296 give none. The
  // type test comes first because get would throw on a string.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v.get<uint64_t>());
}

// The rest of a byte array once an element that is no plain byte was met: the first element
// that does not read as a u8 names the reason, as the generic sequence reader would.
Status finish_byte_array(cj::Reader& r, Bytes& bytes, std::optional<std::string>& reason) {
  // Starts with the reader on an element, so one is consumed before next_element is asked. With
  // [1, 300, 4], 300 sets the reason and 4 is only skipped; the walk still goes to the closing
  // bracket so that the members after the array can be read.
  for (bool more = true;;) {
    if (!reason) {
      nlohmann::json element;
      if (auto s = r.read_value(element); !s) return s;
      auto byte = ArgReader<uint8_t>::read(element);
      if (byte) bytes.push_back(*byte);
      else reason = std::move(byte.error());
    } else if (auto s = r.skip_value(); !s) {
      return s;
    }
    auto next = r.next_element();
    if (!next) return fail_with(next);
    more = *next;
    if (!more) return {};
  }
}

// The payload at the reader. For a command with byte-array arguments, those members of an
// object payload that are arrays are read straight into bytes; everything else becomes the
// generic value the command's other arguments are decoded from.
Status read_payload(cj::Reader& r, const std::set<std::string, std::less<>>* byte_keys, IpcMessage& out) {
  // The same out may be filled twice, by a repeated "payload" or by the second reading in read, so
  // the arguments of the earlier pass must go.
  out.byte_arguments.clear();
  nlohmann::json payload;
  auto kind = r.peek();
  if (!kind) return fail_with(kind);
  if (!byte_keys || *kind != cj::Kind::Object) {
    if (auto s = r.read_value(payload); !s) return s;
    out.payload = std::move(payload);
    return {};
  }
  if (auto s = r.begin_object(); !s) return s;
  payload = nlohmann::json::object();
  auto& members = payload.get_ref<nlohmann::json::object_t&>();
  std::string_view key_view;
  for (;;) {
    auto more = r.next_key(key_view);
    if (!more) return fail_with(more);
    if (!*more) break;
    std::string key(key_view);
    auto member = r.peek();
    if (!member) return fail_with(member);
    if (*member == cj::Kind::Array && byte_keys->contains(key)) {
      // A repeated key must end up in one place only, that of its last value: with "f": "x" and
      // then "f": [1, 2], the text leaves the payload here; in the opposite order the erase in the
      // other branch drops the bytes.
      members.erase(key);
      Bytes bytes;
      auto closed = r.read_byte_array(bytes);
      if (!closed) return fail_with(closed);
      std::optional<std::string> reason;
      if (!*closed) {
        if (auto s = finish_byte_array(r, bytes, reason); !s) return s;
      }
      // A bad element does not fail the message; the reason is stored under the argument's name in
      // place of its bytes.
      if (reason) out.byte_arguments.insert_or_assign(key, std::unexpected(std::move(*reason)));
      else out.byte_arguments.insert_or_assign(key, std::make_shared<const Bytes>(std::move(bytes)));
    } else {
      out.byte_arguments.erase(key);
      if (auto s = r.read_value(members[key]); !s) return s;
    }
  }
  out.payload = std::move(payload);
  return {};
}

// The result points into all and is compared by address in read: two commands without byte arrays
// both give null and count as alike.
const std::set<std::string, std::less<>>* byte_keys_of(const ByteArrayArguments& all,
                                                       const std::optional<std::string>& command) {
  if (!command) return nullptr;
  auto it = all.find(*command);
  return it == all.end() ? nullptr : &it->second;
}

std::expected<std::optional<IpcMessage>, cj::Error> read(std::string_view text, const ByteArrayArguments& byte_arrays) {
  cj::Reader r(text);
  if (auto s = r.begin_object(); !s) return std::unexpected(std::move(s.error()));
  IpcMessage out;
  std::optional<uint32_t> callback, error;
  bool has_bytes = false;
  std::optional<Bytes> bytes;
  bool has_payload = false;
  // The payload's text, and the command it was read for: a payload that comes before "cmd"
  // (or a "cmd" given twice) is read again once the command is known.
  std::string_view payload_text;
  std::optional<std::string> payload_read_for;
  nlohmann::json options;
  std::string_view key_view;
  std::string key;
  for (;;) {
    auto more = r.next_key(key_view);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    key.assign(key_view);
    if (key == "callback" || key == "error") {
      auto id = read_id(r);
      if (!id) return std::unexpected(std::move(id.error()));
      (key == "callback" ? callback : error) = *id;
    } else if (key == "cmd") {
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind == cj::Kind::String) {
        std::string name;
        if (auto s = r.read_string(name); !s) return std::unexpected(std::move(s.error()));
        out.command = std::move(name);
      } else {
        out.command.reset();
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
      }
    } else if (key == "payload") {
      if (auto k = r.peek(); !k) return std::unexpected(std::move(k.error()));
      size_t start = r.offset();
      if (auto s = read_payload(r, byte_keys_of(byte_arrays, out.command), out); !s) {
        return std::unexpected(std::move(s.error()));
      }
      payload_text = text.substr(start, r.offset() - start);
      payload_read_for = out.command;
      has_payload = true;
    } else if (key == "bytes") {
      has_bytes = true;
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      bytes.reset();
      if (*kind == cj::Kind::String) {
        auto b64 = r.read_string_view();
        if (!b64) return std::unexpected(std::move(b64.error()));
        if (auto decoded = common::base64::decode(*b64)) bytes = std::move(*decoded);
      } else if (auto s = r.skip_value(); !s) {
        return std::unexpected(std::move(s.error()));
      }
    } else if (key == "options") {
      if (auto s = r.read_value(options); !s) return std::unexpected(std::move(s.error()));
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  if (!callback) return std::optional<IpcMessage>();
  out.callback = *callback;
  out.error = error.value_or(*callback);

  if (has_bytes) {
    out.byte_arguments.clear();
    if (bytes) out.payload = std::move(*bytes);
    else out.bad_bytes = true;
  } else if (has_payload && byte_keys_of(byte_arrays, payload_read_for) != byte_keys_of(byte_arrays, out.command)) {
    // Reached when, for example, "payload" stood before a "cmd" that has byte arrays: it was read
    // with a null key set, which left them as generic values. This pass overwrites both the
    // payload and the byte arguments.
    cj::Reader again(payload_text);
    if (auto s = read_payload(again, byte_keys_of(byte_arrays, out.command), out); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (options.is_object()) {
    if (auto headers = options.find("headers"); headers != options.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) out.headers[name] = value.get<std::string>();
      }
    }
  }
  return std::optional<IpcMessage>(std::move(out));
}

}  // namespace

std::optional<IpcMessage> read_ipc_message(std::string_view text, const ByteArrayArguments& byte_arrays) {
  auto message = read(text, byte_arrays);
  if (!message) return std::nullopt;
  return std::move(*message);
}

}  // namespace fw
