#pragma once
// Room for the large texts of a remote call's result: the command's output as it is read, and
// the result message's text that is sent and kept until the service acknowledges it. Each can
// be 8 MiB and more, and on a virtual machine most of the cost of filling a fresh buffer of
// that size is the first touch of its pages. So finished buffers come back here and the next
// result fills pages that are already there, asking the kernel for huge pages the first time.
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace desktop::automation {

class TextPool {
public:
    // Texts below this are made and freed as usual.
    static constexpr std::size_t kLarge = 1u << 20;
    // Every pooled buffer has room for the largest output a command may give plus one read,
    // so any spare serves either use without growing.
    static constexpr std::size_t kRoom = (17u << 20);
    // Spares kept: the output and the message text of one result.
    static constexpr std::size_t kSpares = 2;

    // An empty string with room for at least `bytes`; pooled room when `bytes` is large.
    std::string take(std::size_t bytes);
    // Keeps the string's room for a later take when it is pooled room and a spare is missing.
    void give(std::string&& text);
    // Hands the spares back to the system.
    void clear();
    std::size_t spares();

private:
    struct State;
    State& state();
};

TextPool& text_pool();

// Hands back the pages of pooled room past the text's end. Room that held a larger text keeps
// those pages, so a text kept for long (a retained result) would hold far more memory than its
// size; this makes it hold about its size. Leaves other strings alone.
void trim_room(std::string& text);

// A text shared between the send and the resend store, its room trimmed; the room returns to
// the pool with its last owner.
std::shared_ptr<const std::string> share_pooled(std::string text);

// The same two for a result message's output: trimmed while the message is retained, and given
// back to the pool once the message is done with.
void trim_result(nlohmann::json& message);
void recycle_result(nlohmann::json& message);

}  // namespace desktop::automation
