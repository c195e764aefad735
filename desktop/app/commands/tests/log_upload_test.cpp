// Log upload through the command harness: the service's API and the object storage are
// loopback HTTPS servers; the storage checks the request's signature and the gzip body
// against the desktop log.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/testing/net_fixture.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"

namespace {

using desktop::app::commands::testing::Answer;
using desktop::app::commands::testing::HarnessProcess;
using desktop::app::commands::testing::TempDir;
using nlohmann::json;

class LogUpload : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_ = std::make_unique<common::http::testing::NetFixture>(
            QUILLARY_NET_FIXTURE, work_.path(),
            std::vector<std::string>{"api.test", "oss-x.storage.test", "logs.oss-x.storage.test"});
        harness_ = std::make_unique<HarnessProcess>(
            home_.path(), std::vector<std::string>{"--tabs", "--desktop-log", ".storage.test", "--net-fixture",
                                                   fixture_->ca_file, fixture_->connect_to_text()});
        log_ = home_.path() / "quillary" / "logs" / "desktop-runtime.log";
    }
    json token(const std::string& expires = "2999-01-01T00:00:00Z", const std::string& key = "desktop/u1//run 1.log.gz") {
        return {{"success", true},
                {"data", {{"log_id", "L1"}, {"bucket", "logs"}, {"endpoint", "https://oss-x.storage.test/"},
                          {"object_key", key}, {"access_key_id", "AK"},
                          {"access_key_secret", "secret-key"}, {"security_token", "STS"}, {"expires_at", expires}}}};
    }
    void serve(const json& report) {
        fixture_->set({{"/api/auth/user/logs/upload-token", {{"body", token().dump()}}},
                       // The key travels percent-encoded; the signature covers it raw.
                       {"/desktop/u1//run%201.log.gz", {{"oss", {{"secret", "secret-key"}, {"expect_file", log_.string()}}}}},
                       {"/api/auth/user/logs/report", report}});
    }
    json context(const std::string& account = "acct-1") {
        return {{"apiBaseUrl", "https://api.test//"}, {"httpPrefix", "/api/"}, {"authorization", "Bearer user-token"},
                {"accountId", account}};
    }
    // Waits until the state's `member` is `value` (its stage by default).
    json wait_for(const std::string& value, const std::string& member = "stage") {
        json state;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            state = harness_->call("get_log_upload_state").value;
            if (state[member] == value) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < give_up);
        ADD_FAILURE() << member << " " << value << " not reached: " << state.dump();
        return state;
    }
    // The upload's task clears its busy mark only after its last change of state: a send that
    // comes before is answered "busy". Sends until it is answered otherwise; that answer.
    Answer send_when_idle(const json& context, bool retry) {
        Answer sent;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            sent = harness_->call("send_desktop_log", {{"context", context}, {"retryConfirmation", retry}});
            if (sent.value != "busy") return sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < give_up);
        ADD_FAILURE() << "the upload task stayed busy";
        return sent;
    }
    void write_log_lines() {
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(harness_->call("write_frontend_log", {{"level", "info"}, {"message", "line " + std::to_string(i)}}).ok);
        }
    }

    TempDir work_, home_;
    std::unique_ptr<common::http::testing::NetFixture> fixture_;
    std::unique_ptr<HarnessProcess> harness_;
    std::filesystem::path log_;
};

TEST_F(LogUpload, UploadsAndConfirms) {
    auto initial = harness_->call("get_log_upload_state");
    EXPECT_EQ(initial.raw, R"({"revision":0,"stage":"idle","logId":null,"error":null})");
    write_log_lines();
    serve({{"body", R"({"success":true})"}});
    auto sent = harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", false}});
    ASSERT_TRUE(sent.ok) << sent.raw;
    auto done = wait_for("success");
    // preparing, uploading, confirming, success.
    EXPECT_EQ(done, json::parse(R"({"revision":4,"stage":"success","logId":"L1","error":null})"));
    auto puts = fixture_->requests("/desktop/");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["headers"]["host"], "logs.oss-x.storage.test");
    EXPECT_EQ(puts[0]["headers"].value("x-client", ""), "");
    auto tokens = fixture_->requests("/api/auth/user/logs/upload-token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["headers"]["authorization"], "Bearer user-token");
    EXPECT_EQ(tokens[0]["headers"]["x-client"], "desktop");
    // The storage fake answered 200 only for a good signature and the log's own bytes.
    auto again = harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", true}});
    EXPECT_EQ(again.value, "confirmation_missing");
    auto other = harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", false}}, "ext5");
    EXPECT_EQ(other.value, "workspace_required");
    EXPECT_TRUE(harness_->call("dismiss_log_upload").ok);
    EXPECT_EQ(harness_->call("get_log_upload_state").value["stage"], "idle");
}

TEST_F(LogUpload, AnExpiredSessionAtConfirmationIsRetriedWithoutASecondUpload) {
    write_log_lines();
    serve({{"sequence", {{{"status", 401}}, {{"body", R"({"success":true,"data":{"ignored":1}})"}}}}});
    ASSERT_TRUE(harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", false}}).ok);
    auto failed = wait_for("confirmation_failed");
    EXPECT_EQ(failed["error"], "session_expired");
    EXPECT_EQ(failed["logId"], "L1");
    // A send without the retry changes nothing here: once the task has ended it is refused.
    EXPECT_EQ(send_when_idle(context(), false).value, "confirmation_pending");
    EXPECT_TRUE(harness_->call("dismiss_log_upload").ok);
    EXPECT_EQ(harness_->call("get_log_upload_state").value["stage"], "confirmation_failed");
    EXPECT_EQ(harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", false}}).value,
              "confirmation_pending");
    EXPECT_EQ(harness_->call("send_desktop_log", {{"context", context("acct-2")}, {"retryConfirmation", true}}).value,
              "wrong_account");
    auto moved = context();
    moved["httpPrefix"] = "/v2/";
    EXPECT_EQ(harness_->call("send_desktop_log", {{"context", moved}, {"retryConfirmation", true}}).value, "wrong_account");
    ASSERT_TRUE(harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", true}}).ok);
    auto done = wait_for("success");
    EXPECT_EQ(done["logId"], "L1");
    EXPECT_EQ(fixture_->requests("/desktop/").size(), 1u);
    EXPECT_EQ(fixture_->requests("/api/auth/user/logs/upload-token").size(), 1u);
}

TEST_F(LogUpload, FailuresEndInTheirStates) {
    // No log written yet: nothing is sent.
    serve({{"body", R"({"success":true})"}});
    ASSERT_TRUE(harness_->call("send_desktop_log", {{"context", context()}, {"retryConfirmation", false}}).ok);
    auto none = wait_for("error");
    EXPECT_EQ(none["error"], "no_log");
    EXPECT_TRUE(fixture_->requests("/api/").empty());

    auto signed_out = context();
    signed_out["authorization"] = "";
    EXPECT_EQ(harness_->call("send_desktop_log", {{"context", signed_out}, {"retryConfirmation", false}}).value,
              "signed_out");

    // A storage that refuses the signature (another secret) fails the upload as send_failed.
    write_log_lines();
    fixture_->set({{"/api/auth/user/logs/upload-token", {{"body", token().dump()}}},
                   {"/desktop/u1//run%201.log.gz", {{"oss", {{"secret", "other"}, {"expect_file", log_.string()}}}}},
                   {"/api/auth/user/logs/report", {{"body", R"({"success":true})"}}}});
    ASSERT_TRUE(send_when_idle(context(), false).ok);
    auto refused = wait_for("error");
    EXPECT_EQ(refused["error"], "send_failed");
    EXPECT_TRUE(fixture_->requests("/api/auth/user/logs/report").empty());

    // An API answering 401 to the token request: the session expired.
    fixture_->set({{"/api/auth/user/logs/upload-token", {{"status", 401}}}});
    ASSERT_TRUE(send_when_idle(context(), false).ok);
    wait_for("session_expired", "error");
    EXPECT_EQ(harness_->call("get_log_upload_state").value["error"], "session_expired");
}

// Whatever an object key holds, the PUT names that object: the storage stand-in answers only at
// the key's own path, and only when the signature, made over the raw key, matches the key it
// reads back from that path.
TEST_F(LogUpload, TheStorageRequestNamesTheObjectKeyItSigned) {
    write_log_lines();
    const std::pair<const char*, const char*> cases[] = {
        {"desktop/u1/a?b#c.gz", "/desktop/u1/a%3Fb%23c.gz"},
        {"desktop/u1/%2e%2e/%2E%2E/x.gz", "/desktop/u1/%252e%252e/%252E%252E/x.gz"},
        {"desktop/u1/back\\slash.gz", "/desktop/u1/back%5Cslash.gz"},
        {"desktop/u1/%41-100%.gz", "/desktop/u1/%2541-100%25.gz"},
    };
    for (auto [key, path] : cases) {
        fixture_->reset();
        fixture_->set({{"/api/auth/user/logs/upload-token", {{"body", token("2999-01-01T00:00:00Z", key).dump()}}},
                       {path, {{"oss", {{"secret", "secret-key"}, {"expect_file", log_.string()}}}}},
                       {"/api/auth/user/logs/report", {{"body", R"({"success":true})"}}}});
        // The previous upload's task may still be ending: wait until a new one is taken.
        Answer sent = send_when_idle(context(), false);
        ASSERT_TRUE(sent.ok) << key << ": " << sent.raw;
        auto done = wait_for("success");
        EXPECT_EQ(done["stage"], "success") << key;
        std::vector<std::string> puts;
        for (auto& r : fixture_->log()) {
            if (r["method"] == "PUT") puts.push_back(r["path"]);
        }
        EXPECT_EQ(puts, std::vector<std::string>{path}) << key;
        ASSERT_TRUE(harness_->call("dismiss_log_upload").ok);
    }
}

}  // namespace
