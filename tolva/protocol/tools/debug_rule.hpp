/*
 * Models a debug call as one flat parameter record whose action selects the work, with nested
 * records for a rule and a replay. A rule combines a match with an effect, and the effect is a
 * variant told apart in JSON by its "type" member. The structs come first, followed by the
 * descriptions that map them to JSON keys and by extern declarations for their codecs. Absent
 * options stay nullopt instead of being given defaults, and records in which a misspelled key
 * could change the outcome refuse unknown keys.
 */
#pragma once
// What an agent asks of the network-debug tool: the parameters of one call with its action, the
// request rules it installs (match and block, modify or mock effect) and the replays it sends,
// and the JSON Schema those parameters are published as.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/forms.hpp"

namespace tolva::protocol::tools {

// Edits of the top-level members of a JSON request body inside a "modify" effect; any other key
// is refused.
struct DebugJsonEdit {
    // Values may be of any JSON type. A null here is an ordinary value to store, since removal has
    // its own list.
    std::optional<std::map<std::string, nlohmann::json>> set;
    std::optional<std::vector<std::string>> remove;
    std::optional<std::map<std::string, std::string>> rename;
    bool operator==(const DebugJsonEdit&) const = default;
};

// Which requests a rule acts on; any other key is refused.
struct DebugRuleMatch {
    // The only required part of a match. Method and resource type stay nullopt when not given,
    // which is distinct from an empty string.
    std::string url;
    std::optional<std::string> method;
    std::optional<std::string> resource_type;
    bool operator==(const DebugRuleMatch&) const = default;
};

namespace debug_effect {
// The matching request is not sent.
struct Block {
    // With no members, two Blocks are always equal, so comparing two block effects comes down to
    // both being blocks.
    bool operator==(const Block&) const = default;
};
// The request is changed before it is sent; a header mapped to nothing is removed.
struct Modify {
    std::optional<std::string> url;
    std::optional<std::string> method;
    // There are two levels of absence. Without the map no header edits were given; inside it,
    // {"X-A":null,"X-B":"1"} gives X-A an empty optional, meaning removal, and X-B the text "1".
    // Keys compare case-sensitively in a std::map, although HTTP header names do not.
    std::optional<std::map<std::string, std::optional<std::string>>> headers;
    std::optional<std::string> body;
    std::optional<DebugJsonEdit> json;
    bool operator==(const Modify&) const = default;
};
// The request is answered in the browser without reaching the endpoint.
struct Mock {
    // Zero is only the value of a Mock built in code and is no real HTTP status; set it before
    // sending. When reading, the key is required.
    std::uint16_t status = 0;
    std::string body;
    // The values are plain strings here, unlike in Modify: an answer made from nothing has no
    // existing header to remove.
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::uint32_t> delay_ms;
    bool operator==(const Mock&) const = default;
};
}  // namespace debug_effect

// Names the alternatives of DebugRuleEffect for the tagged reader and writer, which are given no
// other mapping. Keep these enumerators, the variant's alternatives and the Enum table in the same
// order, and extend all three together.
enum class DebugEffectType : std::uint8_t { Block, Modify, Mock };

// What happens to a matching request: one object whose "type" names the variant beside the
// variant's own members.
struct DebugRuleEffect {
    using Block = debug_effect::Block;
    using Modify = debug_effect::Modify;
    using Mock = debug_effect::Mock;
    // A default-constructed variant holds its first alternative, so an effect that nobody set is a
    // Block. Assign it explicitly when building a rule in code.
    std::variant<Block, Modify, Mock> value;
    bool operator==(const DebugRuleEffect&) const = default;
};

// One rule definition. An absent `times` stays absent: the one-match default is the extension's.
struct DebugRuleSpec {
    std::optional<std::string> name;
    // Match and effect are plain members, so a spec built in code always has both, at worst an
    // empty url with a Block; the reader insists on both keys.
    DebugRuleMatch match;
    DebugRuleEffect effect;
    std::optional<std::uint32_t> times;
    bool operator==(const DebugRuleSpec&) const = default;
};

// A replay definition. It refuses unknown members: a replay can change server data, so a
// misspelled replacement must not be dropped silently.
struct DebugReplaySpec {
    // Required, and the only member that is not a replacement: everything else left out stays
    // nullopt, so the record shows exactly what the caller wanted changed.
    std::string key;
    std::optional<std::string> url;
    std::optional<std::string> method;
    // Uses the same nullable values as Modify, so a header can be set to a text or mapped to
    // nothing.
    std::optional<std::map<std::string, std::optional<std::string>>> headers;
    std::optional<std::string> body;
    bool operator==(const DebugReplaySpec&) const = default;
};

// One replay attempt as the extension reports it.
struct DebugReplay {
    std::string id;
    std::string key;
    std::string source_request_id;
    // The source request is always named, but the replay's own request may be missing, so test
    // this before looking the request up.
    std::optional<std::string> request_id;
    std::string state;
    std::optional<std::string> error;
    bool operator==(const DebugReplay&) const = default;
};

// JSON carries the names from the Enum table below and not these numbers, so reordering does not
// change the format. Each new action needs an entry in that table.
enum class DebugAction : std::uint8_t {
    Performance,
    Aggregate,
    Duplicates,
    Capabilities,
    Activity,
    Wait,
    Pin,
    Unpin,
    Start,
    Stop,
    Status,
    Requests,
    Request,
    Operations,
    Operation,
    Console,
    Pages,
    Export,
    Rules,
    RuleAdd,
    RuleEnable,
    RuleDisable,
    RuleRemove,
    Replay,
};

// Parameters of tool.debug: one action and every option any action reads.
struct DebugParams {
    std::string session_id;
    // Applies only to parameters built in code, as the JSON must name an action. Status is not the
    // first enumerator, so a value-initialised `DebugAction{}` would be Performance instead.
    DebugAction action = DebugAction::Status;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> run_id;
    std::optional<std::string> id;
    std::optional<std::string> name;
    // Absent differs from 0, and the same holds for the limits and sizes below: no default is
    // filled in here, so whoever handles the call has to deal with nullopt.
    std::optional<std::uint64_t> since;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> part;
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> max_chars;
    std::optional<std::string> pointer;
    // Reading does not tie this to the action: {"session_id":"s","action":"rule_add"} is accepted
    // with `rule` empty. Code that handles an action must check for the options it needs; the same
    // goes for `replay`.
    std::optional<DebugRuleSpec> rule;
    std::optional<DebugReplaySpec> replay;
    std::optional<std::uint32_t> budget;
    std::optional<std::uint32_t> slow_ms;
    std::optional<std::uint32_t> window_ms;
    // An optional bool, so test its value and not just its presence: a sent false is still an
    // engaged optional.
    std::optional<bool> include_controlled;
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::optional<std::string> resource_type;
    std::optional<std::uint16_t> status;
    std::optional<std::string> state;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> fields;
    std::optional<std::uint32_t> wait_ms;
    std::optional<std::string> command_id;
    bool operator==(const DebugParams&) const = default;
};

// The JSON Schema (draft 7) of DebugParams with the records it refers to, built afresh.
nlohmann::json debug_parameter_schema();

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::DebugJsonEdit> {
    using R = tolva::protocol::tools::DebugJsonEdit;
    static constexpr std::string_view name = "DebugJsonEdit";
    // Refuses a misspelled edit. As all three members are optional, {"remov":["a"]} would
    // otherwise read as an edit that does nothing.
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{optional("set", &R::set), optional("remove", &R::remove), optional("rename", &R::rename)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugRuleMatch> {
    using R = tolva::protocol::tools::DebugRuleMatch;
    static constexpr std::string_view name = "DebugRuleMatch";
    // Protects the scope of a rule: {"url":"u","metod":"POST"} fails instead of becoming a match
    // that carries no method.
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("url", &R::url), optional("method", &R::method),
                                              optional("resource_type", &R::resource_type)};
};

// The variants' names make the array-form texts "struct variant DebugRuleEffect::Modify with ...".
template <>
struct common::json::Record<tolva::protocol::tools::debug_effect::Block> {
    static constexpr std::string_view name = "variant DebugRuleEffect::Block";
    // An empty list, since a block effect has only its tag. This record does not ask for unknown
    // keys to be refused, as the other two variants do.
    static constexpr auto fields = std::tuple{};
};

template <>
struct common::json::Record<tolva::protocol::tools::debug_effect::Modify> {
    using R = tolva::protocol::tools::debug_effect::Modify;
    static constexpr std::string_view name = "variant DebugRuleEffect::Modify";
    // "type" is not in the field list below, so the tagged reader has to keep the tag away from
    // this strict record, or every modify effect would be refused.
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{optional("url", &R::url), optional("method", &R::method), optional("headers", &R::headers),
                   optional("body", &R::body), optional("json", &R::json)};
};

template <>
struct common::json::Record<tolva::protocol::tools::debug_effect::Mock> {
    using R = tolva::protocol::tools::debug_effect::Mock;
    static constexpr std::string_view name = "variant DebugRuleEffect::Mock";
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    // Status and body are both mandatory, so a mock without content has to say so with "body":""
    // and cannot just leave the key out.
    static constexpr auto fields = std::tuple{required("status", &R::status), required("body", &R::body),
                                              optional("headers", &R::headers), optional("delay_ms", &R::delay_ms)};
};

template <>
struct common::json::Enum<tolva::protocol::tools::DebugEffectType> {
    using E = tolva::protocol::tools::DebugEffectType;
    static constexpr std::string_view name = "DebugEffectType";
    // The texts are the accepted values of "type" and are part of the JSON format; renaming an
    // enumerator is harmless, changing a text is not.
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::Block, "block"}, {E::Modify, "modify"}, {E::Mock, "mock"}}};
};

template <>
struct common::json::Codec<tolva::protocol::tools::DebugRuleEffect> {
    using R = tolva::protocol::tools::DebugRuleEffect;
    using Tag = tolva::protocol::tools::DebugEffectType;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        // Reads the tag, then the matching variant's members from the same object into
        // `out.value`. For example {"type":"mock","status":200,"body":""} yields a Mock with
        // status 200, an empty body, and neither headers nor delay. The third argument is the name
        // of the whole type.
        return forms::read_tagged<Tag>(src, "type", "DebugRuleEffect", out.value);
    }
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        // The key has to be the same "type" as in `read`, or a written effect could not be read
        // back.
        forms::write_tagged<Tag>(sink, "type", v.value);
    }
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugRuleSpec> {
    using R = tolva::protocol::tools::DebugRuleSpec;
    static constexpr std::string_view name = "DebugRuleSpec";
    static constexpr bool array_needs_all = true;
    // This list serves twice: it describes a rule definition on its own, and DebugRule's reader
    // uses its names to tell definition members from status members. A new key must therefore not
    // equal one of DebugRuleStatus.
    static constexpr auto fields = std::tuple{optional("name", &R::name), required("match", &R::match),
                                              required("effect", &R::effect), optional("times", &R::times)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugReplaySpec> {
    using R = tolva::protocol::tools::DebugReplaySpec;
    static constexpr std::string_view name = "DebugReplaySpec";
    // With this, {"key":"k","boddy":"x"} is an error; without it the replay could go out with its
    // original body.
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("key", &R::key), optional("url", &R::url), optional("method", &R::method),
                   optional("headers", &R::headers), optional("body", &R::body)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugReplay> {
    using R = tolva::protocol::tools::DebugReplay;
    static constexpr std::string_view name = "DebugReplay";
    static constexpr bool array_needs_all = true;
    // Describes what is reported back, so unlike DebugReplaySpec it does not ask for unknown keys
    // to be refused.
    static constexpr auto fields = std::tuple{required("id", &R::id),
                                              required("key", &R::key),
                                              required("source_request_id", &R::source_request_id),
                                              optional("request_id", &R::request_id),
                                              required("state", &R::state),
                                              optional("error", &R::error)};
};

template <>
struct common::json::Enum<tolva::protocol::tools::DebugAction> {
    using E = tolva::protocol::tools::DebugAction;
    static constexpr std::string_view name = "DebugAction";
    // The size is written out. One entry too many does not compile, but raising the number without
    // adding an entry leaves a value-initialised pair, Performance with an empty text, so change
    // both together.
    static constexpr std::array<std::pair<E, std::string_view>, 24> values{{
        {E::Performance, "performance"}, {E::Aggregate, "aggregate"},     {E::Duplicates, "duplicates"},
        {E::Capabilities, "capabilities"}, {E::Activity, "activity"},     {E::Wait, "wait"},
        {E::Pin, "pin"},                 {E::Unpin, "unpin"},             {E::Start, "start"},
        {E::Stop, "stop"},               {E::Status, "status"},           {E::Requests, "requests"},
        {E::Request, "request"},         {E::Operations, "operations"},   {E::Operation, "operation"},
        {E::Console, "console"},         {E::Pages, "pages"},             {E::Export, "export"},
        {E::Rules, "rules"},             {E::RuleAdd, "rule_add"},        {E::RuleEnable, "rule_enable"},
        {E::RuleDisable, "rule_disable"}, {E::RuleRemove, "rule_remove"}, {E::Replay, "replay"},
    }};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugParams> {
    using R = tolva::protocol::tools::DebugParams;
    static constexpr std::string_view name = "DebugParams";
    // No refusal of unknown keys is requested at this level, while the nested match, effect edits
    // and replay do request it. A misspelled top-level option is therefore not guarded the way a
    // misspelled replay member is.
    static constexpr bool array_needs_all = true;
    // Only the first two keys are required, whatever the action. Members of DebugParams are read
    // and written only if they are listed here, so a new option needs an entry in this tuple as
    // well as in the struct.
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              required("action", &R::action),
                                              optional("tab_id", &R::tab_id),
                                              optional("run_id", &R::run_id),
                                              optional("id", &R::id),
                                              optional("name", &R::name),
                                              optional("since", &R::since),
                                              optional("limit", &R::limit),
                                              optional("part", &R::part),
                                              optional("offset", &R::offset),
                                              optional("max_chars", &R::max_chars),
                                              optional("pointer", &R::pointer),
                                              optional("rule", &R::rule),
                                              optional("replay", &R::replay),
                                              optional("budget", &R::budget),
                                              optional("slow_ms", &R::slow_ms),
                                              optional("window_ms", &R::window_ms),
                                              optional("include_controlled", &R::include_controlled),
                                              optional("url", &R::url),
                                              optional("method", &R::method),
                                              optional("resource_type", &R::resource_type),
                                              optional("status", &R::status),
                                              optional("state", &R::state),
                                              optional("kind", &R::kind),
                                              optional("fields", &R::fields),
                                              optional("wait_ms", &R::wait_ms),
                                              optional("command_id", &R::command_id)};
};

// The codecs of these records are compiled once, in debug_rule.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugJsonEdit)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRuleMatch)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::debug_effect::Block)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::debug_effect::Modify)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::debug_effect::Mock)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRuleEffect)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRuleSpec)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugReplaySpec)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugReplay)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugParams)
