// Runs a script that calls a function of ours, which loses two blocks: one it allocates itself,
// and the text of a value that the engine's API hands it. The script engine's own memory (its
// context, its virtual machine, its heap's structures) is never released either. Run on a thread
// of its own, which ends before the process does, so that no word of its stack can keep a lost
// block reachable when the leak check reads the stacks.
//
// The same thread then loses GLib's objects (a GVariant holding a text, a GObject), and copies
// of texts around a library loss told apart (common/sanitizers/library_loss.hpp): one the named
// function makes under it, one of ours made under it, and one the same function makes after it.
#include <jsc/jsc.h>

#include <string>
#include <thread>

#include "common/sanitizers/library_loss.hpp"

namespace {

int lose_blocks(JSCValue* value, gpointer) {
    char* block = new char[4321];
    block[0] = 1;
    char* text = jsc_value_to_string(value);
    return block[0] + (text ? 1 : 0);
}

void run_script() {
    JSCContext* context = jsc_context_new();
    JSCValue* function = jsc_value_new_function(context, "lose", G_CALLBACK(lose_blocks), nullptr, nullptr, G_TYPE_INT,
                                                1, JSC_TYPE_VALUE);
    jsc_context_set_value(context, "lose", function);
    [[maybe_unused]] JSCValue* result = jsc_context_evaluate(context, "lose('a value whose text is handed over')", -1);
}

void lose_glib_objects() {
    [[maybe_unused]] GVariant* variant = g_variant_ref_sink(g_variant_new_string(std::string(300, 'v').c_str()));
    [[maybe_unused]] GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
}

void lose_around_a_library_loss() {
    {
        common::sanitizers::LibraryLoses loss("g_strdup");
        [[maybe_unused]] char* theirs = g_strdup(std::string(600, 't').c_str());
        [[maybe_unused]] char* ours = new char[777];
        ours[0] = 0;
    }
    [[maybe_unused]] char* after = g_strdup(std::string(700, 'a').c_str());
}

}  // namespace

int main() {
    std::thread([] {
        run_script();
        lose_glib_objects();
        lose_around_a_library_loss();
    }).join();
    return 0;
}
