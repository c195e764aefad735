#include "tolva/cli/commands/install_skill.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "tolva/skill_install/bundle.hpp"
#include "tolva/skill_install/listing.hpp"
#include "tolva/skill_install/transaction.hpp"

namespace tolva::cli::install_skill {

namespace si = tolva::skill_install;

namespace {
LocalError local(const si::Error& e) { return ipc_client::local_error(e.message, e.causes); }
}  // namespace

InstallSkillArgs read_args(const args::Matches& m) {
    InstallSkillArgs a;
    a.harness = m.get_all<std::string>("harness");
    a.all = m.flag("all");
    a.list = m.flag("list");
    a.yes = m.flag("yes");
    a.source = m.get<std::string>("source");
    a.force = m.flag("force");
    return a;
}

std::expected<std::vector<si::HarnessId>, LocalError> resolve_targets(const InstallSkillArgs& args,
                                                                      const std::vector<si::HarnessReport>& reports) {
    std::vector<si::HarnessId> chosen;
    if (!args.harness.empty()) {
        for (const auto& h : args.harness) {
            auto id = si::harness::parse_harness_id(h);
            if (!id) return std::unexpected(local(id.error()));
            chosen.push_back(*id);
        }
    } else if (args.all || args.yes) {
        for (const auto& r : reports)
            if (r.detected) chosen.push_back(r.harness);
        if (chosen.empty())
            return std::unexpected(ipc_client::local_error(
                "no harnesses detected on this machine; pass --harness <id> to install into a specific harness, or use "
                "--list to inspect"));
    } else if (::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
        auto picked = si::run_interactive_prompt(reports);
        if (!picked) return std::unexpected(local(picked.error()));
        chosen = std::move(*picked);
    } else {
        return std::unexpected(ipc_client::local_error(
            "non-interactive mode requires --harness, --all, or --yes (with detected harnesses); use --list to inspect"));
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

std::expected<void, CliError> dispatch(const InstallSkillArgs& args, bool json) {
    auto reports = si::harness::all_harness_reports();
    if (!reports) return std::unexpected(CliError(local(reports.error())));
    if (args.list) {
        if (json) {
            auto text = si::harness_table_json(*reports);
            if (!text) return std::unexpected(CliError(local(text.error())));
            fmt::print("{}\n", *text);
        } else {
            si::print_harness_table(*reports, "Agent harnesses supported by `tolva install-skill`:");
        }
        return {};
    }
    auto targets = resolve_targets(args, *reports);
    if (!targets) return std::unexpected(CliError(std::move(targets.error())));
    std::expected<si::SkillBundle, si::Error> bundle =
        args.source ? si::SkillBundle::load(*args.source) : si::SkillBundle::bundled();
    if (!bundle) return std::unexpected(CliError(local(bundle.error())));
    si::InstallRequest request{std::nullopt, std::move(*targets), std::move(*bundle), args.source.has_value(), args.force};
    auto output = si::install_to_harnesses(request);
    std::string failure = fmt::format("failed to install skill for {} harness(es)", output.errors.size());
    if (json) {
        auto text = si::to_json_output(output);
        if (!text) return std::unexpected(CliError(local(text.error())));
        fmt::print("{}\n", *text);
        std::fflush(stdout);
        if (!output.errors.empty()) return std::unexpected(CliError(CliError::Rendered{ErrorCode::InvalidParams, failure}));
        return {};
    }
    for (const auto& r : output.results)
        fmt::print(stderr, "✓ {} → {} ({})\n", r.harness, r.path.string(), si::status_text(r.status));
    for (const auto& e : output.errors) fmt::print(stderr, "× {} — {}\n", e.harness, e.message);
    if (!output.errors.empty()) return std::unexpected(CliError(ipc_client::local_error(failure)));
    return {};
}

}  // namespace tolva::cli::install_skill
