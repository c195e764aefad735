#pragma once
// Is Zotero usable here: installed, running (its connector answers on the loopback port), and
// with a database that discovery finds. The three checks run side by side; a process-wide cache
// shares one probe between concurrent requests, keeps a success for a minute and never makes a
// request wait longer than the wait limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/json/codec.hpp"

namespace desktop::zotero {

struct ZoteroAvailabilityOutput {
    bool isRunning = false;
    bool isInstalled = false;
    bool hasDatabase = false;
    bool isAvailable = false;
    std::optional<std::string> resolvedDbPath;
    std::optional<std::string> discoveryError;
    std::string lastCheckedAt;
    bool operator==(const ZoteroAvailabilityOutput&) const = default;
};

struct ConnectorOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 23119;
    std::chrono::milliseconds connect_timeout{300};
    std::chrono::milliseconds io_timeout{500};  // per read or write
    // The whole exchange: a server that keeps trickling bytes cannot hold the check longer.
    std::chrono::milliseconds deadline{1500};
    std::size_t max_reply = 64 * 1024;
};

bool detect_zotero_running(const ConnectorOptions& options);
std::expected<std::filesystem::path, std::string> detect_zotero_database();

struct ProbeChecks {
    std::function<bool()> running;
    std::function<bool()> installed;
    std::function<std::expected<std::filesystem::path, std::string>()> database;
    // Starts one check's thread; std::thread when empty. For tests.
    std::function<std::thread(std::function<void()>)> start_thread;
};
ProbeChecks default_checks();
// Fails only when a check thread cannot be started.
std::expected<ZoteroAvailabilityOutput, std::string> probe_zotero_availability(const ProbeChecks& checks);

// A probe that outlasts the wait stays in flight until it ends, and later requests share it.
struct ProbeTimes {
    std::chrono::milliseconds reuse{60'000};
    std::chrono::milliseconds wait{3'000};
};

class ProbeCache {
public:
    using Probe = std::function<std::expected<ZoteroAvailabilityOutput, std::string>()>;
    ProbeCache();
    ~ProbeCache();
    std::expected<ZoteroAvailabilityOutput, std::string> get_or_probe(const ProbeTimes& times, Probe probe);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The front-end command's body: the process-wide cache with the default times and checks.
std::expected<ZoteroAvailabilityOutput, std::string> probe();

namespace testing {
// Where the running check looks, for every later probe of the process.
void set_connector_options(ConnectorOptions options);
void reset_probe_cache();
}  // namespace testing

}  // namespace desktop::zotero

template <>
struct common::json::Record<desktop::zotero::ZoteroAvailabilityOutput> {
    using R = desktop::zotero::ZoteroAvailabilityOutput;
    static constexpr std::string_view name = "ZoteroAvailabilityOutput";
    static constexpr auto fields = std::tuple{
        required("isRunning", &R::isRunning),           required("isInstalled", &R::isInstalled),
        required("hasDatabase", &R::hasDatabase),       required("isAvailable", &R::isAvailable),
        defaulted("resolvedDbPath", &R::resolvedDbPath), defaulted("discoveryError", &R::discoveryError),
        required("lastCheckedAt", &R::lastCheckedAt)};
};
