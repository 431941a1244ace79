/*
 * Answers a request for a plugin file in two stages. The outer stage checks the sender and method,
 * decodes the address, splits it into plugin id and file name and fetches the session. The inner
 * one, serve, asks the permission gate, checks the name and the place of the file on disk, and
 * reads it through a descriptor that is checked again. Every failure inside serve comes back as an
 * error value, which is logged and turned into the same 404, so the page cannot tell one refusal
 * from another.
 */
#include "plugin_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_state.hpp"
#include "base/capped_read.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "mime/asset_type.hpp"
#include "plugins/context.hpp"
#include "plugins/manifest.hpp"
#include "plugins/permissions.hpp"
#include "posix/fd.hpp"
#include "session/runtime.hpp"

namespace quibos {

namespace {

namespace fs = std::filesystem;
using quib::CoreError;
using quib::Result;
using quib::webview::SchemeResponse;

constexpr std::string_view kPluginPrefix = "/plugin/";

// Gives 0 to 15, or -1 for any other character; the caller must test for -1 before it combines two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" followed by two hexadecimal digits stands for one byte; none for
// a "%" without them or a result that is not UTF-8.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign. In "a%4" it stands at index 1 of 3, and 1 + 2
    // >= 3 refuses it; "a%41" passes and gives "aA".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!quib::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The request's path without its query or fragment.
std::string_view address_path(const quib::webview::SchemeRequest& request) {
  // The returned view points into the request, which must outlive it. The cut comes before
  // decoding, so an escaped "%3F" stays part of the file name instead of starting a query.
  std::string_view path = request.path;
  if (const std::size_t end = path.find_first_of("?#"); end != std::string_view::npos)
    path = path.substr(0, end);
  return path;
}

// The headers are the same for every file. "nosniff" holds the browser to the given type, and
// "no-store" makes each later load pass the permission gate again.
SchemeResponse file_response(std::string_view content_type, std::string body) {
  SchemeResponse response;
  response.status = 200;
  response.headers = {
      {"Content-Type", std::string(content_type)}, {"Content-Security-Policy", std::string(kPluginCsp)},
      {"X-Content-Type-Options", "nosniff"},       {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},          {"Cross-Origin-Resource-Policy", "cross-origin"}};
  response.body = std::move(body);
  return response;
}

CoreError invalid_path() {
  return CoreError::plain(std::string(plugin_text::kInvalidPath));
}

// The canonical file lies inside the canonical folder, part by part.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  // Whole parts are compared, not text: "/p/abc/x" does not lie inside "/p/ab", though the strings
  // share that beginning.
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  // A path equal to the folder itself does not count as inside.
  return f != file.end();
}

Result<SchemeResponse> serve(quib::Runtime& runtime, const std::string& id, const std::string& file) {
  const quib::PluginsService& plugins = runtime.plugins();
  // These two names are taken before the plugin's folder is looked at, so a plugin's own top-level
  // file of either name is never served. The gate still applies, without the exception for icons.
  if (file == "quibos-sdk.js" || file == "quibos-ui.css") {
    TRY(quib::check_plugin_permission(plugins, runtime.db(), id, std::nullopt));
    const bool script = file == "quibos-sdk.js";
    return file_response(script ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8",
                         std::string(script ? kPluginSdkScript : kPluginStyleSheet));
  }

  // The gate reads the manifest first, so a plugin that passes it is read
  // once. One it refuses is read again for its icon, which every installed
  // plugin serves; a manifest that cannot be read fails either way first.
  auto gated = quib::check_plugin_permission(plugins, runtime.db(), id, std::nullopt);
  // The gate's refusal is what the caller gets, unless the file is exactly the icon named in the
  // manifest. An icon let through here still has to pass all the path and size checks below.
  if (!gated) {
    const auto manifest = TRY(plugins.manifests().installed(plugins.plugins_dir(), id));
    if (!manifest->icon || *manifest->icon != file) return quib::fail(std::move(gated.error()));
  }
  // Must come before the join below, since an absolute right-hand side would replace the folder
  // altogether.
  if (!quib::is_safe_plugin_path(file)) return quib::fail(invalid_path());

  const fs::path folder = TRY(quib::plugin_folder(plugins.plugins_dir(), id));
  const fs::path joined = folder / fs::path(file);
  const CoreError missing = CoreError::not_found(file);
  struct stat st {};
  // lstat does not follow a link in the last part, so a link there is no regular file and counts
  // as missing.
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPluginFileBytes)
    return quib::fail(missing);

  std::error_code ec;
  // Resolves links in the folders along the way, which lstat did follow. The plugin folder is
  // resolved as well, because it may itself be reached through a link and would then never match.
  const fs::path real_file = fs::canonical(joined, ec);
  if (ec) return quib::fail(CoreError::io_errno(ec.value()));
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return quib::fail(CoreError::io_errno(ec.value()));
  if (!lies_inside(real_file, real_folder)) return quib::fail(invalid_path());

  // Read from the opened file, never past the limit and without waiting,
  // whatever the path became since it was looked at.
  const quib::UniqueFd fd(::open(joined.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return quib::fail(CoreError::io_errno(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return quib::fail(CoreError::io_errno(errno));
  if (!S_ISREG(opened.st_mode)) return quib::fail(missing);
  // The one extra byte tells a full file from one that is too large: 20971520 bytes are served,
  // while reading 20971521 means the file has grown past the limit.
  auto bytes = quib::read_at_most(fd.get(), kMaxPluginFileBytes + 1);
  if (!bytes) return quib::fail(CoreError::io_errno(bytes.error()));
  if (bytes->size() > kMaxPluginFileBytes) return quib::fail(missing);
  // The type comes from the requested name, not from the content.
  return file_response(quib::asset_content_type(fs::path(file)), std::move(*bytes));
}

}  // namespace

SchemeResponse plain_error_response(int status, std::string_view message) {
  SchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = std::string(message);
  return response;
}

SchemeResponse plugin_file_response(const AppState* state, bool from_main,
                                    const quib::webview::SchemeRequest& request) {
  if (!from_main) return plain_error_response(403, plugin_text::kForbidden);
  if (request.method != "GET" && request.method != "HEAD") {
    auto response = plain_error_response(405, plugin_text::kMethodNotAllowed);
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  // Decoding comes before the split, so an escaped "%2F" separates parts just like a plain slash.
  const std::optional<std::string> path = percent_decoded(address_path(request));
  if (!path || !path->starts_with(kPluginPrefix)) return plain_error_response(404, plugin_text::kNotFound);
  const std::string_view rest = std::string_view(*path).substr(kPluginPrefix.size());
  // Only the first slash divides: "/plugin/clock/img/a.png" gives the id "clock" and the file
  // "img/a.png".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return plain_error_response(404, plugin_text::kNotFound);
  const std::string id(rest.substr(0, slash));
  const std::string file(rest.substr(slash + 1));

  // Holding the shared pointer keeps the session alive until the file has been served.
  const std::shared_ptr<quib::Runtime> runtime = state ? state->session() : nullptr;
  if (!runtime) return plain_error_response(503, plugin_text::kNotReady);
  Result<SchemeResponse> served = serve(*runtime, id, file);
  if (served) return std::move(*served);
  // The reason goes to the log only.
  quib::log::debug(kPluginProtocolLogTarget, "plugin asset {}/{}: {}", id, file, served.error().display());
  return plain_error_response(404, plugin_text::kNotFound);
}

void plugin_file_server(quib::webview::AppHandle app, bool from_main, quib::webview::SchemeRequest request,
                        quib::webview::SchemeResponder responder) {
  // May be null, which plugin_file_response accepts; otherwise it keeps the state alive while the
  // answer is built.
  const std::shared_ptr<AppState> state = app.state<AppState>();
  responder.respond(plugin_file_response(state.get(), from_main, request));
}

}  // namespace quibos
