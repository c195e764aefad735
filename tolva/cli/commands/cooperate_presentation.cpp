// Display-only folding of plain numbered fallback buttons in a synchronisation reply.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tolva/cli/commands/cooperate.hpp"

namespace tolva::cli::cooperate::presentation {

using nlohmann::json;

namespace {

// Counts spaces only. A leading tab would count as depth 0, which is why build_presentation
// declines to fold text with tab-led lines.
std::size_t indentation(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole content must be the button and its quoted number: button "item 12" qualifies, but the
// same text followed by a state word does not, as it no longer ends in a quote. The prefix ends in
// a space, so the closing quote is always an extra character and the length below cannot
// underflow.
bool is_numbered_button(std::string_view content) {
    constexpr std::string_view prefix = "button \"item ";
    if (!content.starts_with(prefix) || !content.ends_with('"')) return false;
    return all_digits(content.substr(prefix.size(), content.size() - prefix.size() - 1));
}

// Unicode white space in UTF-8: the ASCII set, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Reads past the end give 0, which matches no byte tested below, so a sequence cut off at the
    // end of the text is not taken for a space. The function returns the byte length of the space
    // at i, or 0 if there is none.
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// Compares the whole first word, so a line starting with form "Login" is a container while one
// starting with format is not.
bool is_container(std::string_view content) {
    std::size_t i = 0;
    while (i < content.size()) {
        auto n = space_at(content, i);
        if (n == 0) break;
        i += n;
    }
    std::size_t end = i;
    while (end < content.size() && space_at(content, end) == 0) ++end;
    auto word = content.substr(i, end - i);
    return word == "form" || word == "dialog" || word == "status" || word == "alert" || word == "alertdialog";
}

}  // namespace

std::string_view strip_line_ref(std::string_view line) {
    line.remove_prefix(indentation(line));
    if (line.starts_with("@e")) {
        std::size_t k = 2;
        while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
        // Needs at least one digit and a following space: "@e12 button" becomes "button", while
        // "@e button" and a bare "@e12" keep their text.
        if (k > 2 && k < line.size() && line[k] == ' ') line.remove_prefix(k + 1);
    }
    return line;
}

void build_presentation(json& reply, const std::vector<std::string>& match_text, std::uint32_t context) {
    if (!reply.is_object()) return;
    auto obs = reply.find("observation");
    if (obs == reply.end() || !obs->is_object()) return;
    auto text_it = obs->find("text");
    if (text_it == obs->end() || !text_it->is_string()) return;
    // A copy is needed because lines holds views into it, and the text member is overwritten near
    // the end.
    const std::string received = text_it->get<std::string>();
    std::vector<std::string_view> lines;
    // Keeps empty pieces, so "a\n" gives two lines and even an empty text gives one. That makes n
    // at least 1, which n - 1 below relies on, and lets the joined lines reproduce the input.
    for (std::size_t start = 0;;) {
        auto nl = received.find('\n', start);
        lines.push_back(std::string_view(received).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Remembered separately because the truncated member is later also set when lines were folded
    // here.
    auto truncated = obs->find("truncated");
    bool capture_truncated = truncated != obs->end() && truncated->is_boolean() && truncated->get<bool>();
    const std::size_t n = lines.size();
    std::vector<std::uint64_t> per_query;
    std::vector<bool> matched(n, false);
    for (const auto& q : match_text) {
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (lines[i].find(q) != std::string_view::npos) {
                // Counts matching lines, not occurrences. A line that matches two queries adds one
                // to each count but only one to matched_lines.
                ++count;
                matched[i] = true;
            }
        per_query.push_back(count);
    }
    auto matched_lines = static_cast<std::uint64_t>(std::count(matched.begin(), matched.end(), true));
    // Null means folding may go ahead. With any reason set, fold stays all false and the received
    // text is shown.
    json fallback = nullptr;
    if (!received.starts_with("@vom 1\n") ||
        std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with('\t'); }))
        fallback = "unknown_format";
    else if (std::find(per_query.begin(), per_query.end(), 0) != per_query.end())
        fallback = "no_match";
    std::vector<bool> fold(n, false);
    if (fallback.is_null()) {
        // Holds the depths of the containers around the current line. A line at the same or a
        // smaller depth closes them, so a numbered button at depth 4 under a form at depth 2 is
        // kept, and the next line at depth 2 is outside the form again.
        std::vector<std::size_t> containers;
        for (std::size_t i = 0; i < n; ++i) {
            auto d = indentation(lines[i]);
            while (!containers.empty() && containers.back() >= d) containers.pop_back();
            auto content = strip_line_ref(lines[i]);
            if (is_container(content)) containers.push_back(d);
            if (containers.empty()) fold[i] = is_numbered_button(content);
        }
        for (std::size_t i = 0; i < n; ++i)
            if (matched[i]) {
                // The comparison avoids unsigned wraparound: a match at index 5 with context 12
                // starts at 0.
                std::size_t lo = i >= context ? i - context : 0, hi = std::min(n - 1, i + context);
                for (std::size_t k = lo; k <= hi; ++k) fold[k] = false;
            }
        // Tracks the ancestors of each line. A line that stays visible also makes its ancestors
        // visible, so shown content never loses its parent: a numbered button at depth 2 with a
        // text line at depth 4 below it is kept.
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        for (std::size_t i = 0; i < n; ++i) {
            auto d = indentation(lines[i]);
            while (!stack.empty() && stack.back().second >= d) stack.pop_back();
            if (!fold[i])
                for (auto& [k, _] : stack) fold[k] = false;
            stack.emplace_back(i, d);
        }
    }
    std::string presented;
    std::uint64_t omitted = 0;
    for (std::size_t i = 0; i < n;) {
        if (i > 0) presented.push_back('\n');
        if (!fold[i]) {
            presented.append(lines[i]);
            ++i;
            continue;
        }
        // Adjacent folded lines share one summary line, so a run of three adds 3 to omitted but
        // one line to the output.
        std::size_t run = 0;
        while (i < n && fold[i]) ++run, ++i;
        omitted += run;
        presented += fmt::format("\xE2\x80\xA6 {} numbered controls omitted (partial presentation)", run);
    }
    // Summaries can be longer than what they replace: a lone 21-byte button line would become 54
    // bytes. The received text is then shown, and clearing omitted makes filtered false and
    // shown_lines equal to total_lines.
    if (omitted > 0 && presented.size() >= received.size()) {
        fallback = "no_size_benefit";
        omitted = 0;
    }
    bool filtered = omitted > 0;
    (*obs)["text"] = filtered ? presented : received;
    (*obs)["capture_truncated"] = capture_truncated;
    (*obs)["truncated"] = capture_truncated || filtered;
    // Line counts refer to the received text, not to the summaries: 40 lines with 25 folded report
    // 15 shown.
    reply["presentation"] = json{
        {"filtered", filtered},
        {"complete", !capture_truncated && !filtered},
        {"capture_truncated", capture_truncated},
        {"strategy", "conservative_numbered_controls"},
        {"match_text", match_text},
        {"matches_per_query", per_query},
        {"context_lines", context},
        {"matched_lines", matched_lines},
        {"total_lines", static_cast<std::uint64_t>(n)},
        {"shown_lines", static_cast<std::uint64_t>(n) - omitted},
        {"omitted_lines", omitted},
        {"fallback_reason", fallback},
        {"scope", "CLI display only; original refs, ref_count, context and full observation guard unchanged"},
        {"warning", "Named controls, business text, state hints and complete forms/dialogs are retained. Omitted numbered "
                    "controls remain unknown; use the full reply before final business decisions."}};
}

}  // namespace tolva::cli::cooperate::presentation
