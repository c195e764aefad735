#pragma once
// Frame reading and writing over any Asio byte stream (TCP sockets, pipe descriptors). Internal
// to the bridge: it pulls in Asio, so public headers do not include it.
#include <array>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "browser_host/frame.hpp"
#include "browser_host/raw.hpp"

namespace bridge {

IoError from_asio(const boost::system::error_code& ec);

// The payload of one frame, or none when the stream ended cleanly before a frame began.
template <class Stream>
boost::asio::awaitable<std::expected<std::optional<std::string>, IoError>> read_frame_bytes(Stream& stream) {
    namespace asio = boost::asio;
    std::array<unsigned char, 4> prefix{};
    boost::system::error_code ec;
    // The first byte alone decides between an orderly end and a frame cut short.
    std::size_t got = co_await asio::async_read(stream, asio::buffer(prefix.data(), 1),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && got == 0) co_return std::optional<std::string>{};
    if (ec) co_return std::unexpected(from_asio(ec));
    co_await asio::async_read(stream, asio::buffer(prefix.data() + 1, 3), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::unexpected(early_eof());
    if (ec) co_return std::unexpected(from_asio(ec));
    auto length = decode_length(prefix);
    if (!length) co_return std::unexpected(length.error());
    std::string payload(*length, '\0');
    co_await asio::async_read(stream, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::unexpected(early_eof());
    if (ec) co_return std::unexpected(from_asio(ec));
    co_return std::optional<std::string>(std::move(payload));
}

// One frame, or none when the stream ended cleanly before a frame began.
template <class Stream>
boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, IoError>> read_frame(Stream& stream) {
    auto payload = co_await read_frame_bytes(stream);
    if (!payload) co_return std::unexpected(payload.error());
    if (!*payload) co_return std::optional<nlohmann::json>{};
    auto value = parse_payload(**payload);
    if (!value) co_return std::unexpected(value.error());
    co_return std::optional<nlohmann::json>(std::move(*value));
}

// One frame in its canonical relaying form, or none when the stream ended cleanly first.
template <class Stream>
boost::asio::awaitable<std::expected<std::optional<RawValue>, IoError>> read_raw_frame(Stream& stream) {
    auto payload = co_await read_frame_bytes(stream);
    if (!payload) co_return std::unexpected(payload.error());
    if (!*payload) co_return std::optional<RawValue>{};
    auto value = parse_raw(**payload);
    if (!value) co_return std::unexpected(value.error());
    co_return std::optional<RawValue>(std::move(*value));
}

// Writes already framed bytes completely.
template <class Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_framed_bytes(Stream& stream, std::string bytes) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(from_asio(ec));
    if (n != bytes.size()) co_return std::unexpected(IoError{ErrorKind::write_zero, "failed to write whole buffer", 0});
    co_return std::expected<void, IoError>{};
}

// Writes one frame of the given text completely; nothing is written when it cannot be framed.
template <class Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_text_frame(Stream& stream, std::string text) {
    auto bytes = encode_text_frame(text);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return co_await write_framed_bytes(stream, std::move(*bytes));
}

// Writes one frame completely; nothing is written when the value cannot be framed.
template <class Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_frame(Stream& stream, nlohmann::json value) {
    auto bytes = encode_frame(value);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return co_await write_framed_bytes(stream, std::move(*bytes));
}

}  // namespace bridge
