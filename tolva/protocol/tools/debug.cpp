#include "tolva/protocol/tools/debug.hpp"

namespace tolva::protocol::tools {

namespace {

using nlohmann::json;

json ref(std::string_view name) { return json{{"$ref", "#/definitions/" + std::string(name)}}; }

// An optional member of a record type: the reference or null.
json nullable_ref(std::string_view name) { return json{{"anyOf", json::array({ref(name), json{{"type", "null"}}})}}; }

json type_of(std::string_view type) { return json{{"type", type}}; }
json nullable(std::string_view type) { return json{{"type", json::array({type, "null"})}}; }

json integer(bool optional, std::string_view format, std::optional<double> minimum,
             std::optional<double> maximum = std::nullopt) {
    json schema = optional ? nullable("integer") : type_of("integer");
    schema["format"] = format;
    if (minimum) schema["minimum"] = *minimum;
    if (maximum) schema["maximum"] = *maximum;
    return schema;
}

json object_schema(json properties, std::vector<std::string> required, bool closed) {
    json schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    if (closed) schema["additionalProperties"] = false;
    return schema;
}

json string_map(bool values_nullable) {
    json schema = nullable("object");
    schema["additionalProperties"] = values_nullable ? nullable("string") : type_of("string");
    return schema;
}

json variant(std::string_view tag, json properties, std::vector<std::string> required) {
    properties["type"] = json{{"type", "string"}, {"enum", json::array({tag})}};
    return object_schema(std::move(properties), std::move(required), true);
}

json definitions() {
    json actions = json::array();
    for (const auto& [value, word] : common::json::Enum<DebugAction>::values) actions.push_back(word);

    json strings = nullable("array");
    strings["items"] = type_of("string");

    json json_edit_set = nullable("object");
    json_edit_set["additionalProperties"] = true;

    return json{
        {"DebugAction", json{{"type", "string"}, {"enum", std::move(actions)}}},
        {"DebugJsonEdit",
         object_schema(json{{"set", std::move(json_edit_set)}, {"remove", strings}, {"rename", string_map(false)}},
                       {}, true)},
        {"DebugReplaySpec", object_schema(json{{"key", type_of("string")},
                                               {"url", nullable("string")},
                                               {"method", nullable("string")},
                                               {"headers", string_map(true)},
                                               {"body", nullable("string")}},
                                          {"key"}, true)},
        {"DebugRuleEffect",
         json{{"oneOf", json::array({variant("block", json::object(), {"type"}),
                                     variant("modify",
                                             json{{"url", nullable("string")},
                                                  {"method", nullable("string")},
                                                  {"headers", string_map(true)},
                                                  {"body", nullable("string")},
                                                  {"json", nullable_ref("DebugJsonEdit")}},
                                             {"type"}),
                                     variant("mock",
                                             json{{"status", integer(false, "uint16", 0.0)},
                                                  {"body", type_of("string")},
                                                  {"headers", string_map(false)},
                                                  {"delay_ms", integer(true, "uint32", 0.0)}},
                                             {"body", "status", "type"})})}}},
        {"DebugRuleMatch", object_schema(json{{"url", type_of("string")},
                                              {"method", nullable("string")},
                                              {"resource_type", nullable("string")}},
                                         {"url"}, true)},
        {"DebugRuleSpec", object_schema(json{{"name", nullable("string")},
                                             {"match", ref("DebugRuleMatch")},
                                             {"effect", ref("DebugRuleEffect")},
                                             {"times", integer(true, "uint32", 0.0)}},
                                        {"effect", "match"}, false)},
    };
}

}  // namespace

json debug_parameter_schema() {
    json properties{
        {"session_id", type_of("string")},
        {"action", ref("DebugAction")},
        {"tab_id", integer(true, "int64", std::nullopt)},
        {"since", integer(true, "uint64", 0.0)},
        {"limit", integer(true, "uint32", 1.0, 100.0)},
        {"offset", integer(true, "uint32", 0.0, 65536.0)},
        {"max_chars", integer(true, "uint32", 1.0, 16384.0)},
        {"rule", nullable_ref("DebugRuleSpec")},
        {"replay", nullable_ref("DebugReplaySpec")},
        {"budget", integer(true, "uint32", 4096.0, 262144.0)},
        {"slow_ms", integer(true, "uint32", 0.0, 60000.0)},
        {"window_ms", integer(true, "uint32", 100.0, 10000.0)},
        {"include_controlled", nullable("boolean")},
        {"status", integer(true, "uint16", 100.0, 599.0)},
        {"wait_ms", integer(true, "uint32", 0.0, 60000.0)},
    };
    json fields = nullable("array");
    fields["items"] = type_of("string");
    properties["fields"] = std::move(fields);
    for (const char* text : {"run_id", "id", "name", "part", "pointer", "url", "method", "resource_type", "state",
                             "kind", "command_id"})
        properties[text] = nullable("string");
    return json{{"$schema", "http://json-schema.org/draft-07/schema#"},
                {"title", "DebugParams"},
                {"type", "object"},
                {"required", json::array({"action", "session_id"})},
                {"properties", std::move(properties)},
                {"definitions", definitions()}};
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugBody)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugRequestIntegrity)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugIntervention)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugRequest)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugActivity)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugRun)
