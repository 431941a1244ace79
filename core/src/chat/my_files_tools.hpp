// The My-files tools that Claude calls in a chat: list_my_files,
// read_my_file, search_my_files and save_to_my_files. Each works strictly
// inside the My files folder and answers the content blocks of its
// tool_result, or the one error text that tells Claude what went wrong.
// Plain synchronous work for the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/my_files_paths.hpp"

namespace quib {

namespace my_files_limits {
inline constexpr std::uint64_t kImageBytes = 5'242'880;
inline constexpr std::uint64_t kPdfBytes = 20'971'520;
inline constexpr std::uint64_t kTextBytes = 262'144;
inline constexpr std::uint64_t kTextSampleBytes = 8'192;
inline constexpr std::uint64_t kSaveBytes = 2'097'152;
inline constexpr std::size_t kNameChars = 120;
inline constexpr std::size_t kListLines = 500;
inline constexpr std::uint64_t kSearchEntries = 50'000;
inline constexpr std::size_t kSearchMatches = 100;
}  // namespace my_files_limits

namespace my_files_text {
inline constexpr std::string_view kNoFolder = "there's no folder “{}” in My files";
inline constexpr std::string_view kNoFile = "there's no file “{}” in My files";
inline constexpr std::string_view kIsFolder = "that's a folder; use list_my_files";
inline constexpr std::string_view kImageTooLarge = "that image is {} (5 MB max)";
inline constexpr std::string_view kPdfTooLarge = "that PDF is {} (20 MB max)";
inline constexpr std::string_view kNotReadable = "“{}” isn't a text, image or PDF file, so it can't be read";
inline constexpr std::string_view kEmptyQuery = "give some text to look for";
inline constexpr std::string_view kNoMatches = "No files in My files have “{}” in their name.";
inline constexpr std::string_view kTooMuchText = "that's too much text for one file (2 MB max)";
inline constexpr std::string_view kBadFileName =
    "the file name can't be empty, start with a dot, or contain / \\ : * ? \" < > |";
inline constexpr std::string_view kSaved = "Saved to My files/{} ({}).";
inline constexpr std::string_view kUnknownTool = "unknown tool {}";
inline constexpr std::string_view kDefaultSaveFolder = "Claude";
}  // namespace my_files_text

// "{n} B" below 1024, else "{n/1024:.1} KB" below 1,048,576, else
// "{n/1048576:.1} MB".
std::string size_label(std::uint64_t bytes);

// Runs one of the four tools with the call's input (each argument a string
// member; absent or of another type counts as the empty text). The My files
// folder is made first, with its missing parents. Content blocks are
// free-form JSON values.
ToolOutcome<std::vector<nlohmann::json>> execute_my_files_tool(const std::filesystem::path& folder,
                                                               std::string_view name,
                                                               const nlohmann::json& input);

}  // namespace quib
