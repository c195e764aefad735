/*
 * Gives each request and reply a plain struct and ties its members to JSON keys through
 * specialisations of Record, Enum and Codec. The transfer id links the messages: a begin reply
 * hands it out, the chunk, finish and release params carry it, and an upload names its files by it
 * instead of holding their bytes. Most structs need only a Record, which lists key, member and
 * presence rule; the upload and download params also have a Codec of their own, because their
 * reading goes through a shared form for `ref`. The codecs are declared here and compiled
 * elsewhere, so a new record needs a line in both lists.
 */
#pragma once
// Staged file transfers between the command line and the daemon, and the upload and download
// tools that the daemon rewrites before forwarding them to the extension.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/codec.hpp"
#include "common/json/forms.hpp"

namespace tolva::protocol::tools {

// Params of transfer.begin.
struct TransferBeginParams {
    std::string session_id;
    std::string name;
    // A required key, so an empty file is announced by writing 0, not by leaving the size out.
    std::uint64_t byte_size = 0;
    bool operator==(const TransferBeginParams&) const = default;
};

// Result of transfer.begin.
struct TransferBeginResult {
    std::string transfer_id;
    // 32 bits wide, while file sizes and offsets have 64: a piece is bounded by 4294967295 bytes,
    // the whole file is not.
    std::uint32_t chunk_size = 0;
    bool operator==(const TransferBeginResult&) const = default;
};

// Params of transfer.chunk and transfer.read (where `data_base64` is "").
struct TransferChunkParams {
    std::string transfer_id;
    std::uint64_t offset = 0;
    // A plain string under a required key, so a transfer.read request still has to carry the key
    // with its empty text.
    std::string data_base64;
    bool operator==(const TransferChunkParams&) const = default;
};

// Result of transfer.chunk and transfer.read.
struct TransferChunkResult {
    // Has the type of `offset` in TransferChunkParams, so it can be passed back as the next call's
    // offset without narrowing.
    std::uint64_t next_offset = 0;
    // Listed as `defaulted`, so false stands when a reply leaves the key out. The flag of the same
    // name in Chunk is `required` instead.
    bool eof = false;
    // Optional because one result type serves both calls. No value and an empty text are different
    // states, and operator== tells them apart.
    std::optional<std::string> data_base64;
    bool operator==(const TransferChunkResult&) const = default;
};

// Params of transfer.finish and transfer.release.
struct TransferIdParams {
    // Finish and release need nothing but the id, so the two requests look alike and only the
    // method name says which one is meant.
    std::string transfer_id;
    bool operator==(const TransferIdParams&) const = default;
};

// Result of transfer.finish.
struct TransferReadyResult {
    std::string transfer_id;
    // Same type as the size in TransferBeginParams, so the announced and the reported size compare
    // directly.
    std::uint64_t byte_size = 0;
    bool operator==(const TransferReadyResult&) const = default;
};

// Result of transfer.release.
struct TransferReleaseResult {
    bool released = false;
    bool operator==(const TransferReleaseResult&) const = default;
};

// One file of an upload. It refers to content by transfer id and has no member for the bytes, so
// the content has to be staged before tool.upload is called.
struct UploadFile {
    std::string transfer_id;
    std::string name;
    // Filled in by the daemon before forwarding; the command line never sends it.
    std::optional<std::string> staged_path;
    // Compares `staged_path` as well, so an entry before the daemon filled in the path and the
    // same entry afterwards are unequal.
    bool operator==(const UploadFile&) const = default;
};

// How the files are given to the page. A new mode also needs its word in the Enum specialisation
// below, since that table is what links enumerators to JSON text.
enum class UploadMode : std::uint8_t {
    Input,  // click the upload control and intercept its file chooser
    Drop,   // dispatch a file drop on the target
};

// Params of tool.upload. `mode` is written only when it is not the default.
struct UploadParams {
    std::string session_id;
    // `ref` and `selector` are both optional, and the struct neither asks for one of them nor
    // rules out both; such a rule has to be applied by whoever handles the request.
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    // Absent means that the caller named no tab, which is not the same as tab 0.
    std::optional<std::int64_t> tab_id;
    // The key is required, but an empty list satisfies the type: no minimum count is stated here.
    std::vector<UploadFile> files;
    // The default is spelled twice: here, and in the test of the codec's write below. Change them
    // together. If only this one became Drop, an Input request would be written without its mode
    // and read back as Drop.
    UploadMode mode = UploadMode::Input;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const UploadParams&) const = default;
};

// Result of tool.upload.
struct UploadResult {
    // Not optional, unlike the request's `tab_id`: the reply names the tab even when the caller
    // left it open.
    std::int64_t tab_id = 0;
    // Names only; neither transfer ids nor staged paths are sent back.
    std::vector<std::string> file_names;
    // Counterparts of the request's `ref` and `selector`, each optional on its own, so a reader
    // has to test for a value before using either.
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    bool operator==(const UploadResult&) const = default;
};

// Params of tool.download.
struct DownloadParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    std::optional<std::string> browser_relative_dir;
    // No value means that the request sets no limit of its own; a limit of 0 is a different
    // request.
    std::optional<std::uint64_t> max_byte_size;
    bool operator==(const DownloadParams&) const = default;
};

// Result of tool.download.
struct DownloadResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    // Required together with `tab_id` and `byte_size`; the other seven members may be missing from
    // a valid reply.
    std::string suggested_filename;
    std::uint64_t byte_size = 0;
    std::optional<std::string> mime;
    std::optional<std::string> danger;
    // The struct sets no rule on which of `browser_path`, `download_id` and `transfer_id` occur
    // together, so test each one before relying on it.
    std::optional<std::string> browser_path;
    std::optional<std::string> download_id;
    std::optional<std::string> transfer_id;
    bool operator==(const DownloadResult&) const = default;
};

// Result of tool.download_read: one piece of a file the extension keeps itself.
struct Chunk {
    std::string data_base64;
    // Required here, so a reply without the key is an error and is not taken to mean that more
    // data follows.
    bool eof = false;
    std::uint64_t next_offset = 0;
    bool operator==(const Chunk&) const = default;
};

// What tool.download_capabilities must answer for the extension to deliver background PDFs.
inline constexpr std::uint64_t BACKGROUND_PDF_MAX_BYTE_SIZE = 33554432;

// True only for an object whose "background_pdf" is true and whose "max_byte_size" is
// BACKGROUND_PDF_MAX_BYTE_SIZE; other keys are the extension's and are ignored.
bool allows_background_pdf(const nlohmann::json& capabilities);

}  // namespace tolva::protocol::tools

// Standing at global scope is necessary: a template of common::json can be specialised only in a
// namespace that encloses it, which tolva::protocol::tools does not. The specialisation also has
// to be seen before anything uses the record's codec.
template <>
struct common::json::Record<tolva::protocol::tools::TransferBeginParams> {
    using R = tolva::protocol::tools::TransferBeginParams;
    static constexpr std::string_view name = "TransferBeginParams";
    // `required` needs no qualification because names inside the specialisation are also looked up
    // in common::json. Each entry pairs the JSON key with a pointer to member, so renaming a C++
    // member leaves the key as it is.
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id), required("name", &R::name),
                                              required("byte_size", &R::byte_size)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TransferBeginResult> {
    using R = tolva::protocol::tools::TransferBeginResult;
    static constexpr std::string_view name = "TransferBeginResult";
    static constexpr auto fields =
        std::tuple{required("transfer_id", &R::transfer_id), required("chunk_size", &R::chunk_size)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TransferChunkParams> {
    using R = tolva::protocol::tools::TransferChunkParams;
    static constexpr std::string_view name = "TransferChunkParams";
    // Both calls that use this record share the presence rules, so making a key optional for one
    // of them would loosen the other as well.
    static constexpr auto fields = std::tuple{required("transfer_id", &R::transfer_id), required("offset", &R::offset),
                                              required("data_base64", &R::data_base64)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TransferChunkResult> {
    using R = tolva::protocol::tools::TransferChunkResult;
    static constexpr std::string_view name = "TransferChunkResult";
    // Three presence rules meet here: `next_offset` has to be there, `eof` falls back to its
    // initialiser, and `data_base64` stays without a value when missing.
    static constexpr auto fields = std::tuple{required("next_offset", &R::next_offset), defaulted("eof", &R::eof),
                                              optional("data_base64", &R::data_base64)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TransferIdParams> {
    using R = tolva::protocol::tools::TransferIdParams;
    static constexpr std::string_view name = "TransferIdParams";
    static constexpr auto fields = std::tuple{required("transfer_id", &R::transfer_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TransferReadyResult> {
    using R = tolva::protocol::tools::TransferReadyResult;
    static constexpr std::string_view name = "TransferReadyResult";
    static constexpr auto fields =
        std::tuple{required("transfer_id", &R::transfer_id), required("byte_size", &R::byte_size)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TransferReleaseResult> {
    using R = tolva::protocol::tools::TransferReleaseResult;
    static constexpr std::string_view name = "TransferReleaseResult";
    static constexpr auto fields = std::tuple{required("released", &R::released)};
};

template <>
struct common::json::Record<tolva::protocol::tools::UploadFile> {
    using R = tolva::protocol::tools::UploadFile;
    static constexpr std::string_view name = "UploadFile";
    static constexpr bool array_needs_all = true;
    // `staged_path` has to be optional: the same record describes the entry as the command line
    // sends it and as the daemon forwards it.
    static constexpr auto fields = std::tuple{required("transfer_id", &R::transfer_id), required("name", &R::name),
                                              optional("staged_path", &R::staged_path)};
};

template <>
struct common::json::Enum<tolva::protocol::tools::UploadMode> {
    using E = tolva::protocol::tools::UploadMode;
    static constexpr std::string_view name = "UploadMode";
    // Pairs each enumerator with its JSON word. The words are part of the protocol, so changing
    // one breaks peers that still use the former word.
    static constexpr std::array values{std::pair{E::Input, std::string_view{"input"}},
                                       std::pair{E::Drop, std::string_view{"drop"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::UploadParams> {
    using R = tolva::protocol::tools::UploadParams;
    static constexpr std::string_view name = "UploadParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              optional("ref", &R::ref),
                                              optional("selector", &R::selector),
                                              optional("tab_id", &R::tab_id),
                                              required("files", &R::files),
                                              defaulted("mode", &R::mode),
                                              optional("timeout_ms", &R::timeout_ms)};
};

// Takes over from the generic codec for this type in both directions: reading goes through the
// ref-alias form, and writing decides member by member what to put out.
template <>
struct common::json::Codec<tolva::protocol::tools::UploadParams> {
    using R = tolva::protocol::tools::UploadParams;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        // The helper's result is returned as it is, so its error reaches the caller unchanged.
        return common::json::forms::read_with_ref_alias(src, out);
    }
    template <class Sink>
    static void write(Sink& sink, const R& value) {
        // The braces are written here because the member writer is called inside an object that is
        // already open, as in write_step of the trace forms.
        sink.begin_object();
        // Asked with each member's key; true keeps the member. Any key other than "mode" passes on
        // the first comparison. For "mode", Input fails both comparisons and is dropped, while
        // Drop passes the second and is written.
        common::json::forms::write_members_if(sink, value, [&](std::string_view member) {
            return member != "mode" || value.mode != tolva::protocol::tools::UploadMode::Input;
        });
        sink.end_object();
    }
};

template <>
struct common::json::Record<tolva::protocol::tools::UploadResult> {
    using R = tolva::protocol::tools::UploadResult;
    static constexpr std::string_view name = "UploadResult";
    // The fields follow the order in which the struct declares them; keep the two in step when
    // adding a member.
    static constexpr auto fields = std::tuple{required("tab_id", &R::tab_id), required("file_names", &R::file_names),
                                              optional("used_ref", &R::used_ref),
                                              optional("used_selector", &R::used_selector)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DownloadParams> {
    using R = tolva::protocol::tools::DownloadParams;
    static constexpr std::string_view name = "DownloadParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              optional("ref", &R::ref),
                                              optional("selector", &R::selector),
                                              optional("tab_id", &R::tab_id),
                                              optional("timeout_ms", &R::timeout_ms),
                                              optional("browser_relative_dir", &R::browser_relative_dir),
                                              optional("max_byte_size", &R::max_byte_size)};
};

// Needed for the read side, which shares the ref-alias form with UploadParams. The write has no
// condition, so it hands all members to the plain member writer.
template <>
struct common::json::Codec<tolva::protocol::tools::DownloadParams> {
    using R = tolva::protocol::tools::DownloadParams;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        return common::json::forms::read_with_ref_alias(src, out);
    }
    template <class Sink>
    static void write(Sink& sink, const R& value) {
        sink.begin_object();
        write_members(sink, value);
        sink.end_object();
    }
};

template <>
struct common::json::Record<tolva::protocol::tools::DownloadResult> {
    using R = tolva::protocol::tools::DownloadResult;
    static constexpr std::string_view name = "DownloadResult";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("tab_id", &R::tab_id),
                                              optional("used_ref", &R::used_ref),
                                              optional("used_selector", &R::used_selector),
                                              required("suggested_filename", &R::suggested_filename),
                                              required("byte_size", &R::byte_size),
                                              optional("mime", &R::mime),
                                              optional("danger", &R::danger),
                                              optional("browser_path", &R::browser_path),
                                              optional("download_id", &R::download_id),
                                              optional("transfer_id", &R::transfer_id)};
};

// Similar to TransferChunkResult but not interchangeable with it: all three keys are required
// here, while there only `next_offset` is.
template <>
struct common::json::Record<tolva::protocol::tools::Chunk> {
    using R = tolva::protocol::tools::Chunk;
    static constexpr std::string_view name = "Chunk";
    static constexpr auto fields = std::tuple{required("data_base64", &R::data_base64), required("eof", &R::eof),
                                              required("next_offset", &R::next_offset)};
};

// The codecs of these records are compiled once, in transfer.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferBeginParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferBeginResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferChunkParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferChunkResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferIdParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferReadyResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TransferReleaseResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::UploadFile)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::UploadParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::UploadResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DownloadParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DownloadResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::Chunk)
