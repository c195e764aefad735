#pragma once
// The catalogue of browser tools the test panel and the agent preview offer: each tool's
// parameters with their kinds, the check of one call's parameters, and the tolva command line
// and time limit that a checked call becomes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/automation/error.hpp"

namespace desktop::automation::browser_tools {

enum class Kind {
    Text,
    NonEmptyText,
    OpaqueId,
    ElementRef,
    HttpUrl,
    ExistingFile,
    OutputFile,
    BundleDirectory,
    RecordingId,
    RequestId,
    ExtractFields,
    Expectations,
    Switch,
    Boolean,
    Integer,
    Number,
    Choice,
    StringList,
    FileList,
    Modifiers,
    Object,
};

struct FieldKind {
    Kind kind = Kind::Text;
    std::uint64_t max = 0;        // Text, NonEmptyText: bytes; Integer: maximum; StringList: entries
    std::uint64_t min = 0;        // Integer
    double fmin = 0, fmax = 0;    // Number
    std::uint64_t entry_max = 0;  // StringList: bytes of one entry
    std::vector<std::string_view> words;  // Choice
    std::string_view object;              // Object: "rule", "replay", "criteria"
};

struct FieldSpec {
    FieldKind kind;
    std::string_view option;  // empty: no option of its own
};

struct Tool {
    std::string_view name;
    std::string_view command;
    std::string_view category;
    std::string_view description;
    std::string spec;
    nlohmann::json example;
    std::uint64_t timeout_ms;
    bool mutates;
};

std::vector<Tool> tools();
FieldSpec field(std::string_view tool, std::string_view name);
std::string kind_text(const FieldKind& kind);
nlohmann::json catalog();

std::expected<void, SkillError> validate(const FieldKind& kind, const nlohmann::json& value);

struct Operation {
    std::vector<std::string> args;
    std::uint64_t timeout = 0;  // whole seconds
};
std::expected<Operation, SkillError> operation(std::string_view name, const nlohmann::json& params, std::string_view session);

}  // namespace desktop::automation::browser_tools
