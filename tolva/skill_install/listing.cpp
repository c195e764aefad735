/*
 * Prints harness reports and install results as a text table or as JSON, and runs a terminal
 * checklist that turns key presses into a list of chosen harness ids. For the checklist, the
 * reports are cut down to the detected ones, RawMode switches the terminal to deliver single
 * bytes, KeyReader turns those bytes into keys, and draw repaints the rows from a cursor index and
 * a vector of check marks. The loop ends on a confirm with something checked, an interrupt, end of
 * input or a failed read, and the guard's destructor restores the terminal on each of these ways
 * out.
 */
#include "tolva/skill_install/listing.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolva::skill_install {

namespace {

// Display width in characters, for padding text that holds multi-byte characters.
std::size_t width(std::string_view s) {
    // Counts the bytes that start a UTF-8 character and skips continuation bytes, whose top two
    // bits are 10. "—" is E2 80 94: E2 counts, 80 and 94 do not, so the width is 1 where size()
    // gives 3.
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Text already `to` wide or wider comes back whole, not cut, so a long name pushes the rest of its
// row to the right. "—" padded to 9 gets eight spaces.
std::string pad(std::string_view s, std::size_t to) {
    std::string out(s);
    for (std::size_t w = width(s); w < to; ++w) out += ' ';
    return out;
}

constexpr std::string_view bold_yellow = "\x1b[1;33m", yellow = "\x1b[33m", dim = "\x1b[2m", green = "\x1b[32m",
                           cyan = "\x1b[36m", reset = "\x1b[0m";

}  // namespace

void print_harness_table(const std::vector<HarnessReport>& reports, std::string_view header, std::FILE* err) {
    fmt::print(err, "{}\n", header);
    int n = 0;
    for (const auto& r : reports) {
        // The id is what `--harness` takes; the number and the display name are not accepted there.
        fmt::print(err, "  {}. [{}] {} {} → {}{}\n", ++n, pad(r.detected ? "detected" : "—", 9),
                   pad(display_name(r.harness), 22), pad(as_str(r.harness), 19), r.skills_dir.string(),
                   r.installed ? ", skill installed" : "");
        if (r.detection) fmt::print(err, "       ({})\n", *r.detection);
    }
    fmt::print(err, "\nPass `--harness <id>` (repeatable) or run without flags for interactive install.\n");
}

std::expected<std::string, Error> harness_table_json(const std::vector<HarnessReport>& reports) {
    try {
        // ordered_json keeps keys in the order they are assigned, where plain nlohmann::json would
        // sort them by name. Starting from array() makes an empty report list print as [] and not
        // null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& r : reports) {
            nlohmann::ordered_json o;
            o["id"] = serialized_id(r.harness);
            o["skills_dir"] = r.skills_dir.string();
            o["detected"] = r.detected;
            // The key is written as null when there is no detection text, so each entry carries
            // the same five keys.
            o["detection"] = r.detection ? nlohmann::ordered_json(*r.detection) : nlohmann::ordered_json(nullptr);
            o["installed"] = r.installed;
            list.push_back(std::move(o));
        }
        nlohmann::ordered_json doc;
        doc["harnesses"] = std::move(list);
        // dump throws on a string that is not valid UTF-8, which a POSIX path may hold; the catch
        // below turns that into an Error value.
        return doc.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(error("encode json"));
    }
}

std::expected<std::string, Error> to_json_output(const InstallSkillOutput& output) {
    try {
        nlohmann::ordered_json doc;
        // Both fields depend on the errors alone: two results and one error give success false and
        // exit_code 1, with both results still listed.
        doc["success"] = output.errors.empty();
        doc["exit_code"] = output.errors.empty() ? 0 : 1;
        // Made an array before the loop, so no results print as [] and each push_back adds one
        // object.
        doc["results"] = nlohmann::ordered_json::array();
        for (const auto& r : output.results)
            doc["results"].push_back({{"harness", r.harness}, {"path", r.path.string()}, {"status", status_json(r.status)}});
        doc["errors"] = nlohmann::ordered_json::array();
        for (const auto& e : output.errors) doc["errors"].push_back({{"harness", e.harness}, {"message", e.message}});
        return doc.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(error("encode json"));
    }
}

// Keeps the order of the reports and tests `detected` alone, so a harness that already has the
// skill stays in the list and can be chosen again.
std::vector<HarnessReport> interactive_candidates(const std::vector<HarnessReport>& reports) {
    std::vector<HarnessReport> out;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(out), [](const auto& r) { return r.detected; });
    return out;
}

namespace {

// Puts the terminal into raw mode and restores it when the guard goes, whatever the exit path.
class RawMode {
public:
    // Leaves the terminal alone; the change is made in enter(), which can report failure as a
    // value.
    explicit RawMode(int fd) : fd_(fd) {}
    ~RawMode() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    // A copy would hold the same saved settings and put them back when it went, while the other
    // guard was still in use.
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    std::expected<void, Error> enter() {
        if (::tcgetattr(fd_, &saved_) != 0) return std::unexpected(os_error("", errno));
        termios raw = saved_;
        // Without ICANON bytes arrive before Enter is pressed, and without ECHO they are not
        // printed into the drawn rows. Without ISIG Ctrl-C arrives as byte 3 and not as SIGINT,
        // whose default action would end the process before the destructor could restore the
        // settings.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        // Without ICRNL Enter stays '\r'; without IXON Ctrl-S and Ctrl-Q are plain bytes and do
        // not stop and start output.
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        // read() blocks until one byte is there and has no timer of its own; the timed waits come
        // from poll in KeyReader::byte.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSANOW keeps keys typed ahead of the checklist.
        if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return std::unexpected(os_error("", errno));
        // Set last, so that after a failed call the destructor does not write back settings that
        // were not replaced, or a saved_ that was not filled.
        active_ = true;
        return {};
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

enum class Key { Up, Down, Toggle, Confirm, Interrupt, Other, Eof };

// Reads keys from the terminal; a byte read while looking for an escape sequence that turns out
// not to belong to it is kept for the next key.
class KeyReader {
public:
    explicit KeyReader(int fd) : fd_(fd) {}

    // Waits without limit for the first byte, then, after Esc, up to 50 ms for each of the next
    // two. The up arrow sends 1b 5b 41, which is Esc, '[' and 'A', and gives Up.
    std::expected<Key, Error> next() {
        auto c = byte(-1);
        if (!c) return std::unexpected(c.error());
        if (*c < 0) return Key::Eof;
        switch (*c) {
            case 3: return Key::Interrupt;
            case ' ': return Key::Toggle;
            case '\r':
            case '\n': return Key::Confirm;
            case 'k': return Key::Up;
            case 'j': return Key::Down;
            case 0x1b: {
                // A terminal sends the rest of a sequence at once; nothing within a moment is a lone Esc.
                auto b = byte(50);
                if (!b) return std::unexpected(b.error());
                if (*b != '[') {
                    // Esc with 'k' right behind it gives Other now and Up on the next call. A
                    // second Esc is kept the same way and can still start an arrow sequence.
                    if (*b >= 0) pending_ = *b;
                    return Key::Other;
                }
                auto d = byte(50);
                if (!d) return std::unexpected(d.error());
                if (*d == 'A') return Key::Up;
                if (*d == 'B') return Key::Down;
                return Key::Other;
            }
            default: return Key::Other;
        }
    }

private:
    // One byte; -1 at end of input or when `timeout_ms` (>= 0) passes without one.
    std::expected<int, Error> byte(int timeout_ms) {
        // The kept byte comes before poll, which sees just what is still unread on the descriptor.
        // The exchange empties the slot, so the byte is handed out once.
        if (pending_ >= 0) return std::exchange(pending_, -1);
        if (timeout_ms >= 0) {
            pollfd p{fd_, POLLIN, 0};
            // A failed or interrupted poll also counts as no byte; whatever arrives later stays
            // unread for the next call.
            if (::poll(&p, 1, timeout_ms) != 1) return -1;
        }
        unsigned char c;
        for (;;) {
            ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error("", errno));
            if (n == 0) return -1;
            // The byte is unsigned, so it is returned as 0 to 255 and cannot be mistaken for -1.
            return c;
        }
    }

    int fd_;
    int pending_ = -1;
};

// Leaves the cursor on the line below the last row. A redraw moves up by the number of items plus
// the heading, so 3 items need 4 lines; this holds only if nothing else was printed since the last
// draw and the item count is unchanged.
void draw(std::FILE* out, const std::vector<HarnessReport>& items, const std::vector<bool>& checked, std::size_t cursor,
          bool redraw) {
    if (redraw) fmt::print(out, "\x1b[{}A", items.size() + 1);
    fmt::print(out, "\r\x1b[2K{}▸{} select harnesses to install {}›{}\r\n", yellow, reset, dim, reset);
    for (std::size_t i = 0; i < items.size(); ++i) {
        fmt::print(out, "\r\x1b[2K{} {} {}{}{}\r\n", i == cursor ? fmt::format("{}❯{}", cyan, reset) : std::string(" "),
                   checked[i] ? fmt::format("{}●{}", green, reset) : fmt::format("{}○{}", dim, reset), bold_yellow,
                   display_name(items[i].harness), reset);
    }
    // The caller blocks on a key next, so rows left in a buffered stream would not be seen until
    // later.
    std::fflush(out);
}

}  // namespace

std::expected<std::vector<HarnessId>, Error> run_interactive_prompt_on(const std::vector<HarnessReport>& reports,
                                                                       int in_fd, std::FILE* out) {
    auto items = interactive_candidates(reports);
    // Past this check there is at least one item, which the modulo and the indexing in the key
    // loop rely on.
    if (items.empty())
        return std::unexpected(error("no Agent harness detected on this machine; use `tolva install-skill --list` to "
                                     "check paths, or use `--harness <id>` to install manually"));
    fmt::print(out, "\n{} ferrule · Install Agent Skill{}\n", bold_yellow, reset);
    fmt::print(out, "{} shows detected harnesses only · unchecked by default · space to toggle · enter to confirm{}\n", dim,
               reset);
    for (const auto& r : items)
        fmt::print(out, "{}{}{}  {}{}{}{}\n", bold_yellow, display_name(r.harness), reset, dim, r.skills_dir.string(), reset,
                   r.installed ? fmt::format("  {}installed{}", green, reset) : "");
    auto failed = [](Error e) { return std::unexpected(error("interactive prompt failed: " + e.chain())); };
    // Created after the introduction, whose lines end in a bare '\n' and are printed in the
    // terminal's normal mode. Each return from here on runs its destructor.
    RawMode raw(in_fd);
    if (auto r = raw.enter(); !r) return failed(r.error());
    KeyReader keys(in_fd);
    // Runs parallel to `items`: the same index is used for the row, its check mark and the cursor.
    std::vector<bool> checked(items.size(), false);
    std::size_t cursor = 0;
    bool drawn = false;
    for (;;) {
        draw(out, items, checked, cursor, drawn);
        drawn = true;
        auto key = keys.next();
        if (!key) return failed(key.error());
        switch (*key) {
            // Goes back without the "interactive prompt failed" prefix, which marks read failures,
            // end of input and a terminal that cannot be switched.
            case Key::Interrupt: return std::unexpected(error("cancelled"));
            case Key::Eof: return failed(error("end of input"));
            // The index is unsigned, so 0 is handled apart from the subtraction. With 3 items Up
            // goes from 0 to 2, and Down from 2 to (2 + 1) % 3 = 0.
            case Key::Up: cursor = cursor == 0 ? items.size() - 1 : cursor - 1; break;
            case Key::Down: cursor = (cursor + 1) % items.size(); break;
            case Key::Toggle: checked[cursor] = !checked[cursor]; break;
            case Key::Other: break;
            case Key::Confirm: {
                std::vector<HarnessId> chosen;
                std::string names;
                // The ids come out in list order, whatever order they were checked in.
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (checked[i]) {
                        chosen.push_back(items[i].harness);
                        names += (names.empty() ? "" : ", ") + std::string(display_name(items[i].harness));
                    }
                if (chosen.empty()) {
                    fmt::print(out, "{} ⚠  nothing selected — use Space to check a harness, then press Enter{}\r\n", yellow,
                               reset);
                    // The warning now stands below the list, so moving up would overwrite it and
                    // miss the heading by a line. The next pass draws a fresh list under it, with
                    // marks and cursor as they were.
                    drawn = false;
                    continue;
                }
                fmt::print(out, "{}✔{} select harnesses to install {}·{} {}\r\n", green, reset, dim, reset, names);
                return chosen;
            }
        }
    }
}

std::expected<std::vector<HarnessId>, Error> run_interactive_prompt(const std::vector<HarnessReport>& reports) {
    return run_interactive_prompt_on(reports, STDIN_FILENO, stderr);
}

}  // namespace tolva::skill_install
