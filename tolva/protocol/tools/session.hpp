/*
 * Describes the session messages twice: as plain structs for the program, and as Enum and Record
 * specialisations that map each member to its key and say whether the key is required, optional or
 * defaulted. The codecs work from those field lists, so a member missing from its list does not
 * travel. Start params are the exception in writing: they have a codec of their own that walks the
 * same list but drops a false flag. Two small rules sit with the data, one on paired sizes and one
 * on usable window ids.
 */
#pragma once
// The records of the three session tools the daemon itself calls on the extension, and the
// interaction policy the extension reports for a session.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/error.hpp"

namespace tolva::protocol::tools {

// The names here are internal; the text on the wire comes from the Enum specialisation below.
enum class BorrowConfirmation : std::uint8_t { Always, Never };
enum class RequestHelpPolicy : std::uint8_t { Enabled, Disabled };

// Settings of the extension; the daemon and the command line only pass them on and show them.
struct InteractionPolicy {
    // The initial value serves objects built in code, since the key is declared required for
    // reading.
    BorrowConfirmation borrow_confirmation = BorrowConfirmation::Always;
    RequestHelpPolicy request_help = RequestHelpPolicy::Enabled;
    bool operator==(const InteractionPolicy&) const = default;
};

// Params of tool.session_start.
struct SessionStartParams {
    std::string session_id;
    bool incognito = false;  // written only when true
    std::optional<std::string> browser_instance_id;
    // Goes with height: validate() refuses one without the other.
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    // Three states: absent leaves the key out, while an explicit false is still written.
    std::optional<bool> focused;

    // "width and height must be given together" when only one of them is.
    std::expected<void, std::string> validate() const;

    // Compares member by member, so an absent width differs from a width of 0.
    bool operator==(const SessionStartParams&) const = default;
};

// Params of tool.session_resume.
struct SessionResumeParams {
    std::string session_id;
    bool operator==(const SessionResumeParams&) const = default;
};

// Params of tool.session_stop.
struct SessionStopParams {
    std::string session_id;
    bool operator==(const SessionStopParams&) const = default;
};

// Result of tool.session_start and tool.session_resume.
struct SessionStartResult {
    // Independent of agent_window_id: a result may carry either, both or neither.
    std::optional<InteractionPolicy> interaction;
    // Signed, so a negative id can arrive; use resumable_window() to screen it out.
    std::optional<std::int64_t> agent_window_id;

    // The agent window a resume can take up: present and not negative.
    std::optional<std::int64_t> resumable_window() const {
        // The presence test must come first, as dereferencing an empty optional is undefined.
        // Window 0 is accepted; -1 gives nullopt.
        if (agent_window_id && *agent_window_id >= 0) return agent_window_id;
        return std::nullopt;
    }

    bool operator==(const SessionStartResult&) const = default;
};

// A borrowed tab that failed to go back to the user.
struct ReturnFailure {
    std::int64_t tab_id = 0;
    // A placeholder until a real code is set; the key is required when reading.
    ErrorCode code = ErrorCode::ProtocolError;
    std::string message;
    bool operator==(const ReturnFailure&) const = default;
};

// Result of tool.session_stop.
struct SessionStopResult {
    // Separate from return_failures, so one stop can report some tabs returned and others not.
    std::vector<std::int64_t> returned_tab_ids;
    std::vector<ReturnFailure> return_failures;
    bool operator==(const SessionStopResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::BorrowConfirmation> {
    using E = tolva::protocol::tools::BorrowConfirmation;
    static constexpr std::string_view name = "BorrowConfirmation";
    // The count is explicit and must grow with the enum. A third entry without it does not
    // compile, and a larger count without an entry leaves a pair of Always and empty text.
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{{{E::Always, "always"}, {E::Never, "never"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::RequestHelpPolicy> {
    using E = tolva::protocol::tools::RequestHelpPolicy;
    static constexpr std::string_view name = "RequestHelpPolicy";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::Enabled, "enabled"}, {E::Disabled, "disabled"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::InteractionPolicy> {
    using R = tolva::protocol::tools::InteractionPolicy;
    static constexpr std::string_view name = "InteractionPolicy";
    static constexpr auto fields = std::tuple{common::json::required("borrow_confirmation", &R::borrow_confirmation),
                                              common::json::required("request_help", &R::request_help)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionStartParams> {
    using R = tolva::protocol::tools::SessionStartParams;
    static constexpr std::string_view name = "SessionStartParams";
    // The order here is also the order in which the codec below writes the keys.
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id),
                                              common::json::defaulted("incognito", &R::incognito),
                                              common::json::optional("browser_instance_id", &R::browser_instance_id),
                                              common::json::optional("width", &R::width),
                                              common::json::optional("height", &R::height),
                                              common::json::optional("focused", &R::focused)};
    // Forwards to the member, so the rule on width and height has one definition, in session.cpp.
    static std::expected<void, std::string> validate(const R& v) { return v.validate(); }
};

// Reads by the declaration above; writes it too, except that a false `incognito` is left out so
// that an ordinary start never names a feature older extensions may not know.
template <>
struct common::json::Codec<tolva::protocol::tools::SessionStartParams> {
    using R = tolva::protocol::tools::SessionStartParams;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        // Specialising Codec replaces both directions, so reading has to be handed back to the
        // generic record reader here.
        return detail::read_record(src, out);
    }
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        sink.begin_object();
        // Unpacks the field tuple into a call of one() per field. With session_id "s1", incognito
        // false, focused false and the rest absent, the output holds just session_id and focused.
        std::apply([&](const auto&... f) {
            auto one = [&](const auto& field) {
                const auto& member = v.*(field.member);
                // Chosen at compile time from the member's type, as testing a string with ! would
                // not compile. An optional<bool> takes this branch, which tests presence and not
                // the value, so a false focused survives.
                if constexpr (detail::is_optional<std::remove_cvref_t<decltype(member)>>::value) {
                    if (!member) return;
                } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, bool>) {
                    // Matches by type, not by key: incognito is the one plain bool today, and
                    // another one added to the list would also vanish when false.
                    if (!member) return;
                }
                sink.key(field.name);
                // An optional that reaches this point holds a value, because empty ones returned
                // before their key was written.
                write_any(sink, member);
            };
            (one(f), ...);
        }, Record<R>::fields);
        sink.end_object();
    }
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionResumeParams> {
    using R = tolva::protocol::tools::SessionResumeParams;
    static constexpr std::string_view name = "SessionResumeParams";
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionStopParams> {
    using R = tolva::protocol::tools::SessionStopParams;
    static constexpr std::string_view name = "SessionStopParams";
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionStartResult> {
    using R = tolva::protocol::tools::SessionStartResult;
    static constexpr std::string_view name = "SessionStartResult";
    // Both keys may be missing, which leaves the members empty and resumable_window() without a
    // window.
    static constexpr auto fields = std::tuple{common::json::optional("interaction", &R::interaction),
                                              common::json::optional("agent_window_id", &R::agent_window_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ReturnFailure> {
    using R = tolva::protocol::tools::ReturnFailure;
    static constexpr std::string_view name = "ReturnFailure";
    static constexpr auto fields = std::tuple{common::json::required("tab_id", &R::tab_id),
                                              common::json::required("code", &R::code),
                                              common::json::required("message", &R::message)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionStopResult> {
    using R = tolva::protocol::tools::SessionStopResult;
    static constexpr std::string_view name = "SessionStopResult";
    // Defaulted rather than required: a reply that omits a list is read as one with an empty list.
    static constexpr auto fields = std::tuple{common::json::defaulted("returned_tab_ids", &R::returned_tab_ids),
                                              common::json::defaulted("return_failures", &R::return_failures)};
};

// The codecs of these records are compiled once, in session.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::InteractionPolicy)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionStartParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionResumeParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionStopParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionStartResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ReturnFailure)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionStopResult)
