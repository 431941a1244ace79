/*
 * Checks split_exec_line alone, without starting a program: how an Exec line is cut into words,
 * where the files go and which lines are refused. The function gets the entry's name, icon and
 * path because %c, %i and %k stand for them, and the name also appears in its error texts.
 */
#include "apps/exec_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quib {
namespace {

using Words = std::vector<std::string>;

TEST(ExecLine, SplitsByTheQuotingRulesAndFillsTheFieldCodes) {
  const Words none;
  const Words one{"/home/ana/a b.txt"};
  const Words two{"/f1", "/f2"};
  struct Case {
    const char* exec;
    Words files;
    Words words;
  };
  // A code that yields nothing leaves no word, as with %d or an unused %U. In "%x%" the unknown
  // code and the lone percent sign are dropped but an empty word remains, while %% gives a real
  // percent sign. Quotes may start inside a word, so ab"c d"e is one word. The em space U+2003
  // separates words like a blank or tab.
  const Case cases[] = {
      {R"(sh -c "echo \"hi\" && sleep 1")", none, {"sh", "-c", R"(echo "hi" && sleep 1)"}},
      {"app %U", none, {"app"}},
      {"app %U", two, {"app", "/f1", "/f2"}},
      {"app", two, {"app", "/f1", "/f2"}},
      {"app --file=%f", one, {"app", "--file=/home/ana/a b.txt"}},
      {"app --file=%f", two, {"app", "--file=", "/f1", "/f2"}},
      {"app %f %d %D %n %N %v %m", one, {"app", "/home/ana/a b.txt"}},
      {"app %i", none, {"app", "--icon", "accessories-text-editor"}},
      {"app %c %k", none, {"app", "Editor", "/usr/share/applications/editor.desktop"}},
      {"app 100%% %x%", none, {"app", "100%", ""}},
      {R"(app ab"c d"e)", none, {"app", "abc de"}},
      {R"(app "a\qb")", none, {"app", R"(a\qb)"}},
      {R"(app "a\$b\`c\\")", none, {"app", R"(a$b`c\)"}},
      {R"(app "" x)", none, {"app", "", "x"}},
      {"app\u2003tab\tx", none, {"app", "tab", "x"}},
      {"flatpak run --file-forwarding the.app.Id @@u %U @@",
       one,
       {"flatpak", "run", "--file-forwarding", "the.app.Id", "@@u", "/home/ana/a b.txt", "@@"}},
      {"flatpak run --file-forwarding the.app.Id @@u %U @@",
       none,
       {"flatpak", "run", "--file-forwarding", "the.app.Id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    auto words = split_exec_line(c.exec, "Editor", std::string("accessories-text-editor"),
                                 "/usr/share/applications/editor.desktop", c.files);
    ASSERT_TRUE(words) << words.error().display();
    EXPECT_EQ(*words, c.words);
  }
  // Without an icon %i gives no words at all, so no "--icon" is left without its value.
  EXPECT_EQ(split_exec_line("app %i", "Editor", std::nullopt, "/e.desktop", none).value(), Words{"app"});
}

TEST(ExecLine, AFileIsNeverPartOfQuotedText) {
  // A file name made to be shell text stays a word of its own.
  const Words file{"/tmp/a;rm -rf ~"};
  struct Case {
    const char* exec;
    Words words;
  };
  // Inside quotes the code is removed and the file is appended after the last word: "tool %u"
  // followed by x gives "tool ", x and then the path. The shell thus gets the path as a separate
  // argument and does not parse it as part of its command.
  const Case cases[] = {
      {R"(sh -c "tool %f")", {"sh", "-c", "tool ", "/tmp/a;rm -rf ~"}},
      {R"(sh -c "tool %u" x)", {"sh", "-c", "tool ", "x", "/tmp/a;rm -rf ~"}},
      {R"(app "%f")", {"app", "/tmp/a;rm -rf ~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(split_exec_line(c.exec, "Tool", std::nullopt, "/t.desktop", file).value(), c.words);
  }
}

TEST(ExecLine, UnclosedQuotesAndEmptyLinesAreRefused) {
  struct Case {
    const char* exec;
    const char* error;
  };
  // In "a\" the backslash escapes the second quote, so the text is never closed. An empty quoted
  // first word names no program, so it is refused like a blank line even though "app" follows.
  const Case cases[] = {
      {R"(app "unclosed)", "unterminated quote in Exec line of Editor"},
      {R"(app "a\")", "unterminated quote in Exec line of Editor"},
      {"%U", "empty Exec line for Editor"},
      {R"("" app)", "empty Exec line for Editor"},
      {"   ", "empty Exec line for Editor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    const auto words = split_exec_line(c.exec, "Editor", std::nullopt, "/e.desktop", {});
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().display(), c.error);
  }
}

}  // namespace
}  // namespace quib
