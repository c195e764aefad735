/*
 * Keeps three process-wide values in write-once cells and merges them into a JSON params object.
 * Setters move their argument into a cell and readers copy it out, falling back to an empty value.
 * The merge goes through the readers, so a setter must run before the first merge that needs its
 * value. Dependencies are sent only along with a context, while observation and expectation do not
 * depend on one.
 */
#include "tolva/cli/action_context.hpp"

#include <mutex>

namespace tolva::cli::business_rpc {

namespace {

// Write-once cells: the first store wins; readers on any thread see the final value.
template <class T>
class OnceCell {
public:
    // Storing an empty value also uses up the cell: set(nullopt) followed by set("a") leaves
    // nullopt.
    void set(T value) {
        std::call_once(flag_, [&] {
            value_ = std::move(value);
            set_ = true;
        });
    }
    std::optional<T> get() const {
        std::lock_guard lock(read_mutex_);
        if (!set_) return std::nullopt;
        return value_;
    }

private:
    std::once_flag flag_;
    mutable std::mutex read_mutex_;
    T value_{};
    bool set_ = false;
};

OnceCell<std::optional<std::string>>& context_cell() {
    static OnceCell<std::optional<std::string>> c;
    return c;
}
OnceCell<std::vector<std::string>>& dependencies_cell() {
    static OnceCell<std::vector<std::string>> c;
    return c;
}
OnceCell<ActionEvidence>& evidence_cell() {
    static OnceCell<ActionEvidence> c;
    return c;
}

}  // namespace

void set_observation_context(std::optional<std::string> context) { context_cell().set(std::move(context)); }
void set_observation_dependencies(std::vector<std::string> dependencies) {
    dependencies_cell().set(std::move(dependencies));
}
void set_action_evidence(ActionEvidence evidence) { evidence_cell().set(std::move(evidence)); }

// The cell yields a nested optional; value_or flattens it, so "never set" and "set to nullopt"
// read the same.
std::optional<std::string> observation_context() { return context_cell().get().value_or(std::nullopt); }
std::vector<std::string> observation_dependencies() { return dependencies_cell().get().value_or(std::vector<std::string>{}); }
ActionEvidence action_evidence() { return evidence_cell().get().value_or(ActionEvidence{}); }

bool action_evidence_present() {
    auto e = action_evidence();
    return e.observation.has_value() || e.expect.has_value();
}

std::expected<nlohmann::json, std::string> apply_action_context(nlohmann::json params) {
    if (!params.is_object()) return params;
    if (auto context = observation_context()) {
        // Replaces any context_id the caller put in, without a conflict check.
        params["context_id"] = *context;
        auto deps = observation_dependencies();
        if (!deps.empty()) params["depends_on"] = deps;
    }
    auto evidence = action_evidence();
    if (evidence.observation) {
        // With "o1" stored, a missing id becomes "o1" and an equal one passes, while "o2" or the
        // number 7 fails. The type test comes first because get_ref throws on a non-string.
        auto it = params.find("observation_id");
        if (it == params.end()) {
            params["observation_id"] = *evidence.observation;
        } else if (!it->is_string() || it->get_ref<const std::string&>() != *evidence.observation) {
            return std::unexpected(std::string("--observation conflicts with the action's observation_id"));
        }
    }
    // Tests presence, not content, so an empty list is still sent, replacing any expect already in
    // params.
    if (evidence.expect) params["expect"] = *evidence.expect;
    return params;
}

}  // namespace tolva::cli::business_rpc
