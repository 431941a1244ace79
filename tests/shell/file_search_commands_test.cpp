// files_search and files_search_cancel through the dispatcher on a real core
// session, over a tree as large as the search's own limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "files/search.hpp"
#include "harness.hpp"
#include "session_harness.hpp"
#include "small_fs.hpp"
#include "temp_dir.hpp"

namespace quibos {
namespace {

namespace fs = std::filesystem;

std::string search_args(const fs::path& dir, std::string_view query) {
  return nlohmann::json{{"dir", dir.native()}, {"query", query}, {"showHidden", false}}.dump();
}

TEST(FileSearch, ABlankQueryAnswersAtOnceAndAMissingFolderItsSentence) {
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  quib::test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  quib::test::write_file(base / "tax 2024.pdf", "");

  struct Case {
    std::string args;
    Reply reply;
  };
  const Case cases[] = {
      {search_args(base, " \t "),
       Reply::value(R"({"entries":[],"truncated":false,"cancelled":false,"scanned":0})")},
      {search_args(base / "gone", ""), Reply::error("Couldn't open “gone”: it no longer exists.")},
      {R"({"dir":")" + base.native() + R"(","query":"tax"})",
       Reply::error(
           "invalid args `showHidden` for command `files_search`: command files_search missing required key "
           "showHidden")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(harness->call("files_search", c.args).reply, c.reply);
  }
  const auto found = harness->call("files_search", search_args(base, "2024 TAX"));
  ASSERT_TRUE(found.reply.ok) << found.reply.text;
  EXPECT_TRUE(found.reply.text.starts_with(R"({"entries":[{"name":"tax 2024.pdf","path":")" + base.native() +
                                           R"(/tax 2024.pdf","kind":"file",)"))
      << found.reply.text;
  EXPECT_TRUE(found.reply.text.ends_with(R"(],"truncated":false,"cancelled":false,"scanned":1})"))
      << found.reply.text;
  EXPECT_EQ(harness->call("files_search_cancel").reply, Reply::value("null"));
}

// 251 folders of 1,000 empty files: more entries than a search examines.
// Made on a small memory file system where one can be mounted (quick to
// fill and to drop), else in the temporary folder.
class LargeTree {
 public:
  LargeTree() {
    fs::create_directory(top_);
    memory_ = std::make_unique<quib::test::SmallFilesystem>(top_, 64 << 20);
    if (!memory_->problem().empty()) memory_.reset();
    for (int d = 0; d < 251; ++d) {
      const fs::path folder = top_ / ("folder-" + std::to_string(d));
      fs::create_directory(folder);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int i = 0; i < 1000; ++i) {
        const std::string name = "file-" + std::to_string(i);
        const int file = ::openat(fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (file >= 0) ::close(file);
      }
      ::close(fd);
    }
  }
  const fs::path& top() const { return top_; }

 private:
  quib::test::TempDir dir_;
  fs::path top_ = fs::canonical(dir_.path()) / "tree";
  std::unique_ptr<quib::test::SmallFilesystem> memory_;
};

TEST(FileSearch, StopsPastTheEntryLimitAndWhenCancelledWhileRunning) {
  quib::test::SessionRoot session;
  auto harness = quib::test::session_harness(session);
  ASSERT_TRUE(harness);
  const LargeTree tree;

  const auto limited = harness->call("files_search", search_args(tree.top(), "nothing like it"));
  EXPECT_EQ(limited.reply,
            Reply::value(R"({"entries":[],"truncated":true,"cancelled":false,"scanned":250001})"));

  // Cancels from the page until the search answers: the first one that
  // comes after the search began ends it at its next check.
  quib::test::PendingCall running =
      harness->start("files_search", Payload::json(search_args(tree.top(), "nothing like it")));
  while (!running.replied()) ASSERT_TRUE(harness->call("files_search_cancel").reply.ok);
  const auto cancelled = nlohmann::json::parse(running.wait().reply.text);
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["truncated"], false);
  EXPECT_EQ(cancelled["scanned"].get<std::uint64_t>() % quib::kSearchCheckInterval, 0u);
  EXPECT_LT(cancelled["scanned"].get<std::uint64_t>(), quib::kSearchEntryLimit);
}

}  // namespace
}  // namespace quibos
