/*
 * Turns a path's text into a Content-Type value: the part after the last dot is cut out,
 * lower-cased and compared with a constant table from top to bottom. Every result views a string
 * literal, so it stays valid after the path is gone.
 */
#include "mime/asset_type.hpp"

#include <string>

namespace quib {

namespace {

struct AssetType {
  std::string_view extension;
  std::string_view content_type;
};

constexpr AssetType kAssetTypes[] = {
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"wav", "audio/wav"},
};

constexpr std::string_view kOtherContent = "application/octet-stream";

}  // namespace

std::string_view asset_content_type(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The search covers the whole path, not just its last name: "img/A.PNG" gives "PNG" and then
  // "png", while "a.d/readme" gives "d/readme", which matches no row.
  const std::size_t dot = text.rfind('.');
  std::string extension = dot == std::string::npos ? text : text.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  for (const AssetType& row : kAssetTypes) {
    if (row.extension == extension) return row.content_type;
  }
  return kOtherContent;
}

}  // namespace quib
