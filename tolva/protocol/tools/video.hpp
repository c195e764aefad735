/*
 * Models the video tool as one request union and a set of reply structs, together with the JSON
 * tables that map them. A start request yields a grant, whose recording id, capability and browser
 * are what the status, stop, read, discard and exported requests have to carry. Reading proceeds
 * by offset: each reply is checked against its request, and its next_offset leads to the following
 * one. VideoAction, the alternatives of VideoParams and the table of action words share one order,
 * which has to be kept whenever an action is added.
 */
#pragma once
// Tab video recordings kept by the extension: the one tool.video method with its eight actions,
// the recording and its access grant, and the read-out chunk.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/codec.hpp"
#include "common/json/forms.hpp"

namespace tolva::protocol::tools {

// The quality asked for at the start and reported back in the recording. Its JSON key is required
// in both places, so the Standard initialisers only matter for structs built in code.
enum class VideoQuality : std::uint8_t {
    Standard,  // up to 1280 pixels, 15 frames per second
    Clear,     // up to 1920 pixels, 30 frames per second
};

// The stage a recording is in. A state added here has no JSON form until its word is added to the
// Enum specialisation below.
enum class RecordingState : std::uint8_t { Starting, Recording, Finalizing, Ready, Failed };

// VideoRecording holds this as an optional, so there are three cases to handle: complete, partial
// and not stated.
enum class Completeness : std::uint8_t { Complete, Partial };

// The words of VideoParams' "action" key, in the order of its alternatives.
enum class VideoAction : std::uint8_t { Start, Capabilities, List, Status, Stop, Read, Discard, Exported };

// The three members every call on an existing recording carries.
struct VideoRecordingCall {
    // The browser connection as named by CachedGrant or Listing. VideoGrant alone does not hold
    // it, so code that keeps single grants from a listing has to keep the listing's browser too.
    std::string browser;
    std::string recording_id;
    // The token issued with the grant. It is listed as required, so a call cannot be read without
    // one.
    std::string capability;
    bool operator==(const VideoRecordingCall&) const = default;
};

// The alternatives of VideoParams, one per action.
struct VideoStart {
    std::string session_id;
    // The only optional member of a start request; without it the session is named but no tab is.
    std::optional<std::int64_t> tab_id;
    // Milliseconds in 32 bits, which reaches to about 49.7 days. The 0 is just the initial value,
    // since the key is required.
    std::uint32_t max_duration_ms = 0;
    VideoQuality quality = VideoQuality::Standard;
    std::string request_id;  // unique per start attempt
    bool operator==(const VideoStart&) const = default;
};
// Both members are optional, so the action word alone already makes a complete request.
struct VideoCapabilities {
    std::optional<std::string> browser;
    std::optional<std::string> session_id;
    bool operator==(const VideoCapabilities&) const = default;
};
// Without a browser the request is still valid; the reply's Listing then tells which browser
// answered.
struct VideoList {
    std::optional<std::string> browser;
    bool operator==(const VideoList&) const = default;
};
// Adds no members, but is a type of its own so that the variant can tell the actions apart.
// Comparison uses the inherited operator==. This is the request; the reply to it is the separate
// struct Status further down.
struct VideoStatus : VideoRecordingCall {};
struct VideoStop : VideoRecordingCall {};
// The one recording call with an extra member. It declares its own operator== because the
// inherited one would compare only the three base members and treat reads at different offsets as
// equal.
struct VideoRead : VideoRecordingCall {
    std::uint64_t offset = 0;
    bool operator==(const VideoRead&) const = default;
};
// Shares its members with VideoStatus and VideoStop, so mixing them up is caught by the type and
// not by the content.
struct VideoDiscard : VideoRecordingCall {};
struct VideoExported : VideoRecordingCall {};

// Params of tool.video: one object holding "action" beside the members of its alternative.
struct VideoParams {
    using Start = VideoStart;
    using Capabilities = VideoCapabilities;
    using List = VideoList;
    using Status = VideoStatus;
    using Stop = VideoStop;
    using Read = VideoRead;
    using Discard = VideoDiscard;
    using Exported = VideoExported;

    // The order has to match VideoAction, since positions are turned into action words. A
    // default-built VideoParams holds the first alternative, a Start with empty texts.
    std::variant<Start, Capabilities, List, Status, Stop, Read, Discard, Exported> value;

    // Works by position: a held VideoRead is alternative 5, counting from 0, and VideoAction::Read
    // has the value 5. Inserting an action in only one of the two lists would shift all later
    // answers.
    VideoAction action() const { return static_cast<VideoAction>(value.index()); }
    bool operator==(const VideoParams&) const = default;
};

// The description of one recording, embedded unchanged in VideoGrant, CachedGrant and Status. A
// member added here therefore shows up in the replies to start, status, stop and list at once.
struct VideoRecording {
    std::string recording_id;
    std::string session_id;
    std::int64_t tab_id = 0;
    std::string title;
    RecordingState state = RecordingState::Starting;
    VideoQuality quality = VideoQuality::Standard;
    std::uint64_t created_at = 0;
    std::uint64_t expires_at = 0;
    // Optional, unlike `created_at`: a recording can be reported before it has a start time.
    std::optional<std::uint64_t> started_at;
    // Repeats the limit from the start request, in the same type.
    std::uint32_t max_duration_ms = 0;
    std::uint64_t duration_ms = 0;
    // The total that read replies state again in their own `byte_size`; check_video_chunk compares
    // that against the figure its caller passes in.
    std::uint64_t byte_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t frames = 0;
    std::uint64_t dropped_frames = 0;
    // `stop_reason`, `completeness` and `error` are independent optionals. The struct does not tie
    // them to a state, so test each for a value instead of inferring it from `state`.
    std::optional<std::string> stop_reason;
    std::optional<Completeness> completeness;
    std::optional<std::string> error;
    // Always present in the JSON form, so a reply has to say false explicitly.
    bool exported = false;
    bool operator==(const VideoRecording&) const = default;
};

// One recording with the token that later calls on it must present.
struct VideoGrant {
    // Lacks the browser, because a Listing names it once for all its grants; CachedGrant is the
    // form that stands alone.
    VideoRecording recording;
    std::string capability;
    bool operator==(const VideoGrant&) const = default;
};

// Result of "start": the grant beside the browser connection that holds the recording.
struct CachedGrant {
    // With `capability` and the recording's own id, this completes the three members that a later
    // VideoRecordingCall needs.
    std::string browser;
    VideoRecording recording;
    std::string capability;
    bool operator==(const CachedGrant&) const = default;
};

// Result of "status" and "stop".
struct Status {
    // Only the recording, without its capability: a caller has to hold on to the token from the
    // grant, because this reply does not repeat it.
    VideoRecording recording;
    bool operator==(const Status&) const = default;
};

// Result of "list".
struct Listing {
    std::string browser;
    // Each entry brings its own capability, so a listing is enough to address every recording in
    // it. An empty vector is a valid answer.
    std::vector<VideoGrant> recordings;
    bool operator==(const Listing&) const = default;
};

// Result of "read".
struct VideoReadResult {
    // Echoes the request's recording id, which lets check_video_chunk refuse a reply that belongs
    // to another recording.
    std::string recording_id;
    std::uint64_t offset = 0;
    std::uint64_t byte_size = 0;
    // Has to equal `offset` plus the number of decoded bytes. There is no end flag in this reply:
    // the recording has been read completely when this reaches `byte_size`.
    std::uint64_t next_offset = 0;
    std::string data_base64;
    bool operator==(const VideoReadResult&) const = default;
};

// Counts decoded bytes, 256 x 1024. It splits into 87381 groups of three and one byte left over,
// so base64 needs 87382 groups of four characters, 349528 in all. Change both constants together,
// along with the "256 KiB" in the error text.
inline constexpr std::size_t VIDEO_CHUNK_MAX_BYTES = 262144;
// The base64 length of VIDEO_CHUNK_MAX_BYTES; longer text is refused before decoding.
inline constexpr std::size_t VIDEO_CHUNK_MAX_BASE64 = 349528;

// The context of a chunk whose base64 text does not decode; the decoder's reason follows ": ".
inline constexpr std::string_view video_chunk_decode_context = "decode video chunk";

// Checks one "read" reply against the request (recording, offset) and the size the caller
// expects; gives the chunk's bytes, or "video chunk exceeds 256 KiB", "decode video chunk: ..."
// or "video transfer returned inconsistent chunk metadata".
std::expected<std::vector<std::uint8_t>, std::string> check_video_chunk(const VideoReadResult& chunk,
                                                                        std::string_view recording_id,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t expected_byte_size);

// The "capabilities" reply is usable only when it is an object whose "version" is the integer 1;
// otherwise "Video protocol version 1 is required; update the CLI daemon and extension".
std::expected<void, std::string> check_video_capabilities(const nlohmann::json& capabilities);

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::VideoQuality> {
    using E = tolva::protocol::tools::VideoQuality;
    static constexpr std::string_view name = "VideoQuality";
    static constexpr std::array values{std::pair{E::Standard, std::string_view{"standard"}},
                                       std::pair{E::Clear, std::string_view{"clear"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::RecordingState> {
    using E = tolva::protocol::tools::RecordingState;
    static constexpr std::string_view name = "RecordingState";
    // The words are what peers exchange, so an enumerator can be renamed freely while its word has
    // to stay.
    static constexpr std::array values{
        std::pair{E::Starting, std::string_view{"starting"}}, std::pair{E::Recording, std::string_view{"recording"}},
        std::pair{E::Finalizing, std::string_view{"finalizing"}}, std::pair{E::Ready, std::string_view{"ready"}},
        std::pair{E::Failed, std::string_view{"failed"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::Completeness> {
    using E = tolva::protocol::tools::Completeness;
    static constexpr std::string_view name = "Completeness";
    static constexpr std::array values{std::pair{E::Complete, std::string_view{"complete"}},
                                       std::pair{E::Partial, std::string_view{"partial"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::VideoAction> {
    using E = tolva::protocol::tools::VideoAction;
    static constexpr std::string_view name = "VideoAction";
    // Listed in the enumerators' order, which is also that of the variant's alternatives. Keep all
    // three aligned: the union is written from the variant alone, so the word has to be found from
    // the alternative it holds.
    static constexpr std::array values{
        std::pair{E::Start, std::string_view{"start"}},        std::pair{E::Capabilities, std::string_view{"capabilities"}},
        std::pair{E::List, std::string_view{"list"}},          std::pair{E::Status, std::string_view{"status"}},
        std::pair{E::Stop, std::string_view{"stop"}},          std::pair{E::Read, std::string_view{"read"}},
        std::pair{E::Discard, std::string_view{"discard"}},    std::pair{E::Exported, std::string_view{"exported"}}};
};

// VideoParams::Start is an alias of VideoStart, so this specialises Record for VideoStart itself.
// Defining another one under the struct's own name would be a redefinition.
template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Start> {
    using R = tolva::protocol::tools::VideoParams::Start;
    static constexpr std::string_view name = "variant VideoParams::Start";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id), optional("tab_id", &R::tab_id),
                                              required("max_duration_ms", &R::max_duration_ms),
                                              required("quality", &R::quality), required("request_id", &R::request_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Capabilities> {
    using R = tolva::protocol::tools::VideoParams::Capabilities;
    static constexpr std::string_view name = "variant VideoParams::Capabilities";
    static constexpr bool array_needs_all = true;
    // Neither key is required, so an object without both of them still gives a valid value.
    static constexpr auto fields = std::tuple{optional("browser", &R::browser), optional("session_id", &R::session_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::List> {
    using R = tolva::protocol::tools::VideoParams::List;
    static constexpr std::string_view name = "variant VideoParams::List";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{optional("browser", &R::browser)};
};

namespace tolva::protocol::tools::detail {
// The field list of every action that addresses an existing recording, written once so that the
// five records cannot drift apart. The pointers are to members of the base and can be applied to
// any struct derived from it. Outside common::json the helper has to be spelled with its
// namespace.
inline constexpr auto video_recording_call_fields =
    std::tuple{common::json::required("browser", &VideoRecordingCall::browser),
               common::json::required("recording_id", &VideoRecordingCall::recording_id),
               common::json::required("capability", &VideoRecordingCall::capability)};
}  // namespace tolva::protocol::tools::detail

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Status> {
    static constexpr std::string_view name = "variant VideoParams::Status";
    static constexpr bool array_needs_all = true;
    // Taken over as it is, since VideoStatus adds nothing to its base; that is also why no alias R
    // is needed here.
    static constexpr auto fields = tolva::protocol::tools::detail::video_recording_call_fields;
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Stop> {
    static constexpr std::string_view name = "variant VideoParams::Stop";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = tolva::protocol::tools::detail::video_recording_call_fields;
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Read> {
    using R = tolva::protocol::tools::VideoParams::Read;
    static constexpr std::string_view name = "variant VideoParams::Read";
    static constexpr bool array_needs_all = true;
    // Appends `offset` behind the three shared entries, giving four. Only the added pointer has to
    // name VideoRead, as the others refer to the base.
    static constexpr auto fields = std::tuple_cat(tolva::protocol::tools::detail::video_recording_call_fields,
                                                  std::tuple{required("offset", &R::offset)});
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Discard> {
    static constexpr std::string_view name = "variant VideoParams::Discard";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = tolva::protocol::tools::detail::video_recording_call_fields;
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoParams::Exported> {
    static constexpr std::string_view name = "variant VideoParams::Exported";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = tolva::protocol::tools::detail::video_recording_call_fields;
};

// The generic record codec does not fit a union, so this one goes through the tagged form, which
// keeps the action word and the alternative's members in the same object.
template <>
struct common::json::Codec<tolva::protocol::tools::VideoParams> {
    using R = tolva::protocol::tools::VideoParams;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        // Fills the variant directly; there is no separately stored action that could disagree
        // with it afterwards.
        return common::json::forms::read_tagged<tolva::protocol::tools::VideoAction>(src, "action",
                                                                                               "VideoParams", out.value);
    }
    template <class Sink>
    static void write(Sink& sink, const R& value) {
        // Only the variant is handed over, so the action word follows from the alternative it
        // holds: a VideoStop, index 4, belongs to "stop".
        common::json::forms::write_tagged<tolva::protocol::tools::VideoAction>(sink, "action", value.value);
    }
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoRecording> {
    using R = tolva::protocol::tools::VideoRecording;
    static constexpr std::string_view name = "VideoRecording";
    static constexpr bool array_needs_all = true;
    // Of the twenty keys, sixteen are required. The four optional ones are `started_at`,
    // `stop_reason`, `completeness` and `error`, matching the std::optional members of the struct.
    static constexpr auto fields = std::tuple{required("recording_id", &R::recording_id),
                                              required("session_id", &R::session_id),
                                              required("tab_id", &R::tab_id),
                                              required("title", &R::title),
                                              required("state", &R::state),
                                              required("quality", &R::quality),
                                              required("created_at", &R::created_at),
                                              required("expires_at", &R::expires_at),
                                              optional("started_at", &R::started_at),
                                              required("max_duration_ms", &R::max_duration_ms),
                                              required("duration_ms", &R::duration_ms),
                                              required("byte_size", &R::byte_size),
                                              required("width", &R::width),
                                              required("height", &R::height),
                                              required("frames", &R::frames),
                                              required("dropped_frames", &R::dropped_frames),
                                              optional("stop_reason", &R::stop_reason),
                                              optional("completeness", &R::completeness),
                                              optional("error", &R::error),
                                              required("exported", &R::exported)};
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoGrant> {
    using R = tolva::protocol::tools::VideoGrant;
    static constexpr std::string_view name = "VideoGrant";
    static constexpr bool array_needs_all = true;
    // `recording` is a nested object read through its own Record, so its keys do not mix with
    // `capability`.
    static constexpr auto fields =
        std::tuple{required("recording", &R::recording), required("capability", &R::capability)};
};

template <>
struct common::json::Record<tolva::protocol::tools::CachedGrant> {
    using R = tolva::protocol::tools::CachedGrant;
    static constexpr std::string_view name = "CachedGrant";
    // The grant's members sit beside `browser` at this level, a shape only an object carries.
    static constexpr bool objects_only = true;
    static constexpr auto fields = std::tuple{required("browser", &R::browser), required("recording", &R::recording),
                                              required("capability", &R::capability)};
};

template <>
struct common::json::Record<tolva::protocol::tools::Status> {
    using R = tolva::protocol::tools::Status;
    static constexpr std::string_view name = "Status";
    static constexpr bool array_needs_all = true;
    // The recording sits under its own key and is not spread into the reply, so a reader has to
    // look one level down.
    static constexpr auto fields = std::tuple{required("recording", &R::recording)};
};

template <>
struct common::json::Record<tolva::protocol::tools::Listing> {
    using R = tolva::protocol::tools::Listing;
    static constexpr std::string_view name = "Listing";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("browser", &R::browser), required("recordings", &R::recordings)};
};

template <>
struct common::json::Record<tolva::protocol::tools::VideoReadResult> {
    using R = tolva::protocol::tools::VideoReadResult;
    static constexpr std::string_view name = "VideoReadResult";
    static constexpr bool array_needs_all = true;
    // All five keys are required: check_video_chunk compares each of them, and a silently
    // defaulted 0 could pass for a real offset.
    static constexpr auto fields = std::tuple{required("recording_id", &R::recording_id), required("offset", &R::offset),
                                              required("byte_size", &R::byte_size),
                                              required("next_offset", &R::next_offset),
                                              required("data_base64", &R::data_base64)};
};

// The codecs of these records are compiled once, in video.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Start)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Capabilities)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::List)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Status)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Stop)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Read)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Discard)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams::Exported)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoRecording)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoGrant)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::CachedGrant)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::Status)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::Listing)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VideoReadResult)
