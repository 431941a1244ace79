// A real core session with installed plugins written into the plugins
// folder and their rows put in place by hand, the host API's services over
// it, and a Claude client that reaches the loopback stand-in.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/layout.hpp"
#include "base/waiting.hpp"
#include "claude/client.hpp"
#include "claude_stub.hpp"
#include "db_fixture.hpp"
#include "host/system_info.hpp"
#include "plugins/host_api.hpp"
#include "session/runtime.hpp"
#include "session_root.hpp"

namespace quib::test {

// Every permission a host method needs.
inline constexpr const char* kHostPermissions =
    R"(["storage", "notifications", "files.read", "files.folder", "claude", "system"])";

class PluginHostSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = session.start();
    ASSERT_TRUE(started) << started.error().display();
    runtime = std::move(*started);
    client = std::make_unique<claude::ClaudeClient>(claude::ClaudeClientOptions{
        .base_url = stub.base_url(),
        .conversations_dir = Layout(session.root).conversations(),
        .clock = nullptr,
        .ca_bundle = std::nullopt,
        .models_time_limit = claude::kModelsTimeLimit,
    });
    services.emplace(PluginHostServices{
        .plugins = runtime->plugins(),
        .files = runtime->files(),
        .db = runtime->db(),
        .keys = runtime->keys(),
        .claude = *client,
        .system_info = [] { return collect_system_info(); },
        .live_stats = [this] { return runtime->live_stats(); },
        .root = session.root,
    });
  }

  std::filesystem::path plugins_dir() const { return Layout(session.root).plugins(); }
  std::filesystem::path my_files() const { return Layout(session.root).files(); }
  Db& db() { return runtime->db(); }

  // An installed plugin with the permissions declared and the granted ones
  // stored in its row (turned on unless told otherwise).
  void install(const std::string& id, const std::string& name, const std::string& declared,
               const std::string& granted, bool enabled = true) {
    write_file(plugins_dir() / id / "manifest.json",
               nlohmann::json{{"manifestVersion", 1},
                              {"id", id},
                              {"name", name},
                              {"version", "1.0.0"},
                              {"permissions", nlohmann::json::parse(declared)}}
                   .dump());
    exec_sql(db(), "INSERT OR REPLACE INTO plugins VALUES ('" + id + "', '1.0.0', " + (enabled ? "1" : "0") +
                       ", '" + granted + "', '" + declared + "', 10, 20)");
  }

  Result<nlohmann::ordered_json> call(const std::string& id, const std::string& method,
                                      const nlohmann::json& params = nlohmann::json::object()) {
    Result<std::string> text = plugin_host_call(*services, id, method, params, abandon);
    if (!text) return fail(std::move(text).error());
    return nlohmann::ordered_json::parse(*text);
  }
  // The reply's JSON text, or its error sentence.
  std::string answer(const std::string& id, const std::string& method,
                     const nlohmann::json& params = nlohmann::json::object()) {
    auto result = plugin_host_call(*services, id, method, params, abandon);
    return result ? *result : result.error().display();
  }

  ClaudeStub stub;
  SessionRoot session;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<claude::ClaudeClient> client;
  std::optional<PluginHostServices> services;
  std::pair<claude::CancelSender, claude::CancelReceiver> watch = claude::cancel_watch();
  claude::CancelReceiver& abandon = watch.second;
};

}  // namespace quib::test
