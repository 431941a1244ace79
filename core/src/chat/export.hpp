// A conversation written as Markdown into the folder "Claude exports" of My
// files: its title, when and with which model it was exported, and every
// message's speaker, text and attachment names. Blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/store.hpp"
#include "store/db.hpp"

namespace quib {

inline constexpr std::string_view kExportFolder = "Claude exports";
// The most characters of the title that a file name keeps.
inline constexpr std::size_t kExportTitleMaxChars = 60;

// The title with every character that is not alphabetic, numeric, a blank
// or "-" turned into "_", trimmed, at most 60 characters.
std::string clean_export_title(std::string_view title);

// The whole Markdown text; `exported_at` is written as it is.
std::string export_markdown(const Conversation& conversation, const std::vector<ChatMessage>& messages,
                            std::string_view exported_at);

// Writes the conversation into my_files/"Claude exports" under the first
// free name of "{title} {date}.md", "{title} {date} (2).md", … and answers
// the file's path. Each name is created new, never through a link, so a
// planted link or another export's file moves on to the next number.
Result<std::string> conversation_export(Db& db, const std::filesystem::path& my_files, std::string_view id,
                                        const std::function<std::int64_t()>& now = unix_now);

}  // namespace quib
