// Runs a script that calls a function of ours, which loses two blocks: one it allocates itself,
// and the text of a value that the engine's API hands it. The script engine's own memory (its
// context, its virtual machine, its heap's structures) is never released either. Run on a thread
// of its own, which ends before the process does, so that no word of its stack can keep a lost
// block reachable when the leak check reads the stacks.
#include <jsc/jsc.h>

#include <thread>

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

}  // namespace

int main() {
    std::thread(run_script).join();
    return 0;
}
