// Handing web links to the host's browser opener.
#include "files/open.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

// An https link of exactly `bytes` bytes.
std::string link_of(std::size_t bytes) {
  std::string link = "https://";
  link.append(bytes - link.size(), 'a');
  return link;
}

TEST(Open, OnlyPlainWebLinksAreAccepted) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.com/search?q=quib&lang=en", true},
      {"http://example.com", true},
      {"https://example.com/caf\u00e9", true},
      {"https://x", true},
      {link_of(4096), true},
      {link_of(4097), false},
      {"ftp://example.com/file", false},
      {"HTTPS://example.com", false},
      {"Http://example.com", false},
      {"http://", false},
      {"https://", false},
      {"https://-n.example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/\n", false},
      {"https://example.com/\u00a0", false},
      {"https://example.com/\u2028", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/\u009f", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size() > 80 ? std::to_string(c.url.size()) + " bytes" : c.url);
    EXPECT_EQ(is_web_link(c.url), c.accepted);
  }
}

TEST(Open, TheOpenerGetsTheLinkAsItsOnlyArgumentAndIsWaitedFor) {
  test::TempDir dir("quib-open");
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path seen = dir.path() / "seen";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + seen.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  constexpr const char* kLink = "https://example.com/a?b=c&d='e'";
  {
    OpenerWaits waits;
    auto opened = open_external(kLink, waits);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // A refused link starts nothing.
    auto refused = open_external("http://", waits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Only web links (https:// or http://) can be opened.");
  }  // joins the wait: the opener has ended
  EXPECT_EQ(test::read_file(seen), fmt::format("1|{}|", kLink));

  // Without xdg-open on the host's PATH.
  test::ScopedEnv empty("PATH", (dir.path() / "none").string());
  OpenerWaits waits;
  auto missing = open_external(kLink, waits);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Not available on this system: no browser opener (xdg-open) found");
  EXPECT_EQ(waits.running(), 0u);
}

}  // namespace
}  // namespace quib
