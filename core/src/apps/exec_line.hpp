// A desktop entry's Exec line as the words of a command: the quoting and
// escapes of the Desktop Entry specification, then its field codes filled
// from the application and the files (or links) it should open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quib {

// The words, the program first; Plain "unterminated quote in Exec line of
// {name}" or "empty Exec line for {name}" otherwise.
//
// A file or link is only ever a word of its own: a file field code inside a
// quoted part of a word (`sh -c "tool %f"`) gives nothing there, and the
// files, used by no field code, are then put after the last word. So a
// file's name never becomes a part of a shell script or another program's
// text.
Result<std::vector<std::string>> split_exec_line(std::string_view exec, std::string_view name,
                                                 const std::optional<std::string>& icon,
                                                 const std::filesystem::path& desktop_file,
                                                 const std::vector<std::string>& files);

}  // namespace quib
