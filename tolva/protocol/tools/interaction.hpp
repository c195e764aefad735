#pragma once
// Records of the tools that act on a page as a user would: click, hover, focus, blur, fill,
// press, select, drag, wheel and scroll-to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::protocol::tools {

enum class KeyModifier : std::uint8_t { Alt, Ctrl, Meta, Shift };
enum class MouseButton : std::uint8_t { Left, Middle, Right };
// PressMoveRelease holds the button down across the move; ClickMoveClick releases before moving
// and clicks the destination.
enum class DragMode : std::uint8_t { PressMoveRelease, ClickMoveClick };

// A viewport point, a move, or an offset from an element's action point, in CSS pixels.
struct DragPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DragPoint&) const = default;
};

// One end of a drag: an element named by `ref` or `selector`, optionally offset.
struct DragTarget {
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<DragPoint> offset;
    bool operator==(const DragTarget&) const = default;
};

struct ClickParams {
    // A canvas click names a point of an earlier element capture, in the image's own pixels.
    std::optional<std::string> capture_id;
    std::optional<double> image_x;
    std::optional<double> image_y;
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<MouseButton> button;
    std::optional<std::uint32_t> click_count;
    std::optional<std::vector<KeyModifier>> modifiers;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const ClickParams&) const = default;
};

struct HoverParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::vector<KeyModifier>> modifiers;
    std::optional<std::uint32_t> settle_ms;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const HoverParams&) const = default;
};

struct FocusParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const FocusParams&) const = default;
};

struct BlurParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const BlurParams&) const = default;
};

struct FillParams {
    std::string session_id;
    std::string value;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<bool> clear_before;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const FillParams&) const = default;
};

struct PressParams {
    std::string session_id;
    std::string key;
    std::optional<std::vector<KeyModifier>> modifiers;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> hold_ms;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const PressParams&) const = default;
};

struct SelectParams {
    std::string session_id;
    std::vector<std::string> values;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const SelectParams&) const = default;
};

struct DragParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    DragTarget source;
    std::optional<DragMode> mode;
    // The gesture ends at `target`, or at `source` moved by `delta`.
    std::optional<DragTarget> target;
    std::optional<DragPoint> delta;
    std::optional<MouseButton> button;
    std::optional<std::vector<KeyModifier>> modifiers;
    std::optional<std::uint32_t> hold_ms;
    std::optional<std::uint32_t> duration_ms;
    std::optional<std::string> observation_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const DragParams&) const = default;
};

struct WheelParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    double delta_x = 0;
    double delta_y = 0;
    std::optional<std::vector<KeyModifier>> modifiers;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const WheelParams&) const = default;
};

struct ScrollToParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const ScrollToParams&) const = default;
};

struct ClickResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    double x = 0;
    double y = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const ClickResult&) const = default;
};

struct HoverResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    double x = 0;
    double y = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const HoverResult&) const = default;
};

struct FocusResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    bool focused = false;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const FocusResult&) const = default;
};

struct BlurResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    bool was_focused = false;
    bool focused = false;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const BlurResult&) const = default;
};

struct FillResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    std::uint32_t value_length = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const FillResult&) const = default;
};

struct PressResult {
    std::int64_t tab_id = 0;
    std::string key;
    std::string code;
    std::vector<KeyModifier> modifiers;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const PressResult&) const = default;
};

struct SelectResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    bool multiple = false;
    std::vector<std::string> selected_values;
    std::vector<std::string> selected_labels;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const SelectResult&) const = default;
};

struct DragResult {
    std::int64_t tab_id = 0;
    DragPoint source;
    DragPoint target;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const DragResult&) const = default;
};

struct WheelResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    double x = 0;
    double y = 0;
    double delta_x = 0;
    double delta_y = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const WheelResult&) const = default;
};

// The element's bounds after scrolling.
struct ScrollToResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const ScrollToResult&) const = default;
};

}  // namespace tolva::protocol::tools

namespace common::json {

template <>
struct Enum<tolva::protocol::tools::KeyModifier> {
    using E = tolva::protocol::tools::KeyModifier;
    static constexpr std::string_view name = "KeyModifier";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{
        {{E::Alt, "alt"}, {E::Ctrl, "ctrl"}, {E::Meta, "meta"}, {E::Shift, "shift"}}};
};

template <>
struct Enum<tolva::protocol::tools::MouseButton> {
    using E = tolva::protocol::tools::MouseButton;
    static constexpr std::string_view name = "MouseButton";
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::Left, "left"}, {E::Middle, "middle"}, {E::Right, "right"}}};
};

template <>
struct Enum<tolva::protocol::tools::DragMode> {
    using E = tolva::protocol::tools::DragMode;
    static constexpr std::string_view name = "DragMode";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::PressMoveRelease, "press-move-release"}, {E::ClickMoveClick, "click-move-click"}}};
};

template <>
struct Record<tolva::protocol::tools::DragPoint> {
    using R = tolva::protocol::tools::DragPoint;
    static constexpr std::string_view name = "DragPoint";
    static constexpr auto fields = std::tuple{required("x", &R::x), required("y", &R::y)};
};

template <>
struct Record<tolva::protocol::tools::DragTarget> {
    using R = tolva::protocol::tools::DragTarget;
    static constexpr std::string_view name = "DragTarget";
    static constexpr auto fields =
        std::tuple{optional("ref", &R::ref), optional("selector", &R::selector), optional("offset", &R::offset)};
};

template <>
struct Record<tolva::protocol::tools::ClickParams> {
    using R = tolva::protocol::tools::ClickParams;
    static constexpr std::string_view name = "ClickParams";
    static constexpr auto fields = std::tuple{
        optional("capture_id", &R::capture_id), optional("image_x", &R::image_x),
        optional("image_y", &R::image_y),       required("session_id", &R::session_id),
        optional("ref", &R::ref),               optional("selector", &R::selector),
        optional("tab_id", &R::tab_id),         optional("button", &R::button),
        optional("click_count", &R::click_count), optional("modifiers", &R::modifiers),
        optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::HoverParams> {
    using R = tolva::protocol::tools::HoverParams;
    static constexpr std::string_view name = "HoverParams";
    static constexpr auto fields = std::tuple{
        required("session_id", &R::session_id), optional("ref", &R::ref),
        optional("selector", &R::selector),     optional("tab_id", &R::tab_id),
        optional("modifiers", &R::modifiers),   optional("settle_ms", &R::settle_ms),
        optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::FocusParams> {
    using R = tolva::protocol::tools::FocusParams;
    static constexpr std::string_view name = "FocusParams";
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("ref", &R::ref), optional("selector", &R::selector),
                   optional("tab_id", &R::tab_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::BlurParams> {
    using R = tolva::protocol::tools::BlurParams;
    static constexpr std::string_view name = "BlurParams";
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("ref", &R::ref), optional("selector", &R::selector),
                   optional("tab_id", &R::tab_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::FillParams> {
    using R = tolva::protocol::tools::FillParams;
    static constexpr std::string_view name = "FillParams";
    static constexpr auto fields = std::tuple{
        required("session_id", &R::session_id), required("value", &R::value),
        optional("ref", &R::ref),               optional("selector", &R::selector),
        optional("tab_id", &R::tab_id),         optional("clear_before", &R::clear_before),
        optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::PressParams> {
    using R = tolva::protocol::tools::PressParams;
    static constexpr std::string_view name = "PressParams";
    static constexpr auto fields = std::tuple{
        required("session_id", &R::session_id), required("key", &R::key),
        optional("modifiers", &R::modifiers),   optional("ref", &R::ref),
        optional("selector", &R::selector),     optional("tab_id", &R::tab_id),
        optional("hold_ms", &R::hold_ms),       optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::SelectParams> {
    using R = tolva::protocol::tools::SelectParams;
    static constexpr std::string_view name = "SelectParams";
    static constexpr auto fields = std::tuple{
        required("session_id", &R::session_id), required("values", &R::values),
        optional("ref", &R::ref),               optional("selector", &R::selector),
        optional("tab_id", &R::tab_id),         optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::DragParams> {
    using R = tolva::protocol::tools::DragParams;
    static constexpr std::string_view name = "DragParams";
    static constexpr auto fields = std::tuple{
        required("session_id", &R::session_id), optional("tab_id", &R::tab_id),
        required("source", &R::source),         optional("mode", &R::mode),
        optional("target", &R::target),         optional("delta", &R::delta),
        optional("button", &R::button),         optional("modifiers", &R::modifiers),
        optional("hold_ms", &R::hold_ms),       optional("duration_ms", &R::duration_ms),
        optional("observation_id", &R::observation_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::WheelParams> {
    using R = tolva::protocol::tools::WheelParams;
    static constexpr std::string_view name = "WheelParams";
    static constexpr auto fields = std::tuple{
        required("session_id", &R::session_id), optional("ref", &R::ref),
        optional("selector", &R::selector),     optional("tab_id", &R::tab_id),
        defaulted("delta_x", &R::delta_x),      defaulted("delta_y", &R::delta_y),
        optional("modifiers", &R::modifiers),   optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::ScrollToParams> {
    using R = tolva::protocol::tools::ScrollToParams;
    static constexpr std::string_view name = "ScrollToParams";
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("ref", &R::ref), optional("selector", &R::selector),
                   optional("tab_id", &R::tab_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct Record<tolva::protocol::tools::ClickResult> {
    using R = tolva::protocol::tools::ClickResult;
    static constexpr std::string_view name = "ClickResult";
    static constexpr auto fields =
        std::tuple{required("tab_id", &R::tab_id), optional("used_ref", &R::used_ref),
                   optional("used_selector", &R::used_selector), required("x", &R::x), required("y", &R::y),
                   defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::HoverResult> {
    using R = tolva::protocol::tools::HoverResult;
    static constexpr std::string_view name = "HoverResult";
    static constexpr auto fields =
        std::tuple{required("tab_id", &R::tab_id), optional("used_ref", &R::used_ref),
                   optional("used_selector", &R::used_selector), required("x", &R::x), required("y", &R::y),
                   defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::FocusResult> {
    using R = tolva::protocol::tools::FocusResult;
    static constexpr std::string_view name = "FocusResult";
    static constexpr auto fields =
        std::tuple{required("tab_id", &R::tab_id), optional("used_ref", &R::used_ref),
                   optional("used_selector", &R::used_selector), required("focused", &R::focused),
                   defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::BlurResult> {
    using R = tolva::protocol::tools::BlurResult;
    static constexpr std::string_view name = "BlurResult";
    static constexpr auto fields =
        std::tuple{required("tab_id", &R::tab_id), optional("used_ref", &R::used_ref),
                   optional("used_selector", &R::used_selector), required("was_focused", &R::was_focused),
                   required("focused", &R::focused), defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::FillResult> {
    using R = tolva::protocol::tools::FillResult;
    static constexpr std::string_view name = "FillResult";
    static constexpr auto fields =
        std::tuple{required("tab_id", &R::tab_id), optional("used_ref", &R::used_ref),
                   optional("used_selector", &R::used_selector), required("value_length", &R::value_length),
                   defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::PressResult> {
    using R = tolva::protocol::tools::PressResult;
    static constexpr std::string_view name = "PressResult";
    static constexpr auto fields =
        std::tuple{required("tab_id", &R::tab_id), required("key", &R::key), required("code", &R::code),
                   defaulted("modifiers", &R::modifiers), defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::SelectResult> {
    using R = tolva::protocol::tools::SelectResult;
    static constexpr std::string_view name = "SelectResult";
    static constexpr auto fields = std::tuple{
        required("tab_id", &R::tab_id),       optional("used_ref", &R::used_ref),
        optional("used_selector", &R::used_selector), required("multiple", &R::multiple),
        required("selected_values", &R::selected_values), required("selected_labels", &R::selected_labels),
        defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::DragResult> {
    using R = tolva::protocol::tools::DragResult;
    static constexpr std::string_view name = "DragResult";
    static constexpr auto fields = std::tuple{required("tab_id", &R::tab_id), required("source", &R::source),
                                              required("target", &R::target), defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::WheelResult> {
    using R = tolva::protocol::tools::WheelResult;
    static constexpr std::string_view name = "WheelResult";
    static constexpr auto fields = std::tuple{
        required("tab_id", &R::tab_id),   optional("used_ref", &R::used_ref),
        optional("used_selector", &R::used_selector), required("x", &R::x),
        required("y", &R::y),             required("delta_x", &R::delta_x),
        required("delta_y", &R::delta_y), defaulted("dialogs", &R::dialogs)};
};

template <>
struct Record<tolva::protocol::tools::ScrollToResult> {
    using R = tolva::protocol::tools::ScrollToResult;
    static constexpr std::string_view name = "ScrollToResult";
    static constexpr auto fields = std::tuple{
        required("tab_id", &R::tab_id), optional("used_ref", &R::used_ref),
        optional("used_selector", &R::used_selector), required("x", &R::x),
        required("y", &R::y),           required("width", &R::width),
        required("height", &R::height), defaulted("dialogs", &R::dialogs)};
};

}  // namespace common::json
