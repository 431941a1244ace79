// A command harness on a real core session, and the activity log it leaves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/layout.hpp"
#include "harness.hpp"
#include "session/portable.hpp"
#include "session_root.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"

namespace quib::test {

// Starts a session on the fixture's root and gives a harness over it; null
// (with the failure reported) when the session does not start.
inline std::unique_ptr<CommandHarness> session_harness(const SessionRoot& session) {
  auto runtime = session.start();
  EXPECT_TRUE(runtime) << runtime.error().display();
  if (!runtime) return nullptr;
  CommandHarness::Options options;
  options.state = quibos::AppState::with_runtime(std::shared_ptr<Runtime>(std::move(*runtime)));
  options.root = session.root;
  return std::make_unique<CommandHarness>(std::move(options));
}

// The actions in the activity log of the root's database, newest first.
inline std::vector<std::string> logged_actions(const std::filesystem::path& root) {
  auto db = open_db(Layout(root).database_file());
  EXPECT_TRUE(db.has_value());
  std::vector<std::string> out;
  if (!db) return out;
  auto entries = action_log(**db, 100);
  for (const auto& entry : entries.value()) out.push_back(entry.action);
  return out;
}

}  // namespace quib::test
