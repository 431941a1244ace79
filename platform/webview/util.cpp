/*
 * Stateless helpers turn untrusted text from pages, requests and drags into checked values, and
 * build the scripts sent the other way. On the bridge path, random_secret makes the secret that
 * bridge_script writes into the page script; a message coming back is split by
 * parse_bridge_message, which leans on json_string_decode, and secret_equal can then compare the
 * secret it carried. The address functions share uri_scheme, so scheme case is folded in one
 * place. Failures come back as an empty string, false or nullopt, except in
 * sandbox_unavailable_reason, where nullopt means success.
 */
#include "webview/util.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "glib/handles.hpp"
#include "posix/fd.hpp"
#include "webview/webview.hpp"

namespace quib::webview {

// The page scripts, embedded at build time from bridge.js and window_guard.js.
extern const std::string_view kBridgeScript;
extern const std::string_view kWindowGuardScript;

namespace {

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Compares whole segments, so "/a/../b" is caught while "/a/..b" passes.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in "/" still has its last, empty segment
  // examined; the loop ends because the final step moves start to size + 1.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Works byte by byte: bytes from 0x80 up are copied unchanged, apart from the two line separators
// below, so UTF-8 input stays UTF-8 and is not validated here.
std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end lines in older script parsers.
          out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already covered by the escape; the loop's own
          // increment steps over the lead byte.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool is_app_page(std::string_view uri) {
  return uri.starts_with(kAppPagePrefix);
}

std::string uri_scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    // Stops at the first character a scheme cannot hold, so a relative path such as "/a:b" has no
    // scheme although it contains a colon.
    if (!ok) return {};
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

bool navigation_allowed(std::string_view uri, std::span<const std::string> custom_schemes) {
  if (is_app_page(uri)) return true;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  const std::string scheme = uri_scheme(uri);
  if (scheme.empty() || scheme == kAppScheme) return false;
  return std::find(custom_schemes.begin(), custom_schemes.end(), scheme) != custom_schemes.end();
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  // Extensions are written in lower case because the lookup key is lower-cased first: "LOGO.PNG"
  // finds ".png". The array size has to change along with the list.
  static constexpr std::array<Entry, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot counts only after the last slash; otherwise "/v1.2/readme" would yield the extension
  // ".2/readme".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const Entry& entry : kTypes) {
      if (entry.extension == extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

// The result is the prefix followed by a path that begins with "/", so the prefix should carry no
// trailing slash. Only the root maps to the index page; "/docs/" stays as it is.
std::optional<std::string> asset_resource_path(std::string_view prefix, std::string_view request_path) {
  std::string encoded(request_path.empty() ? "/" : request_path);
  if (encoded.front() != '/') encoded.insert(encoded.begin(), '/');
  // Unescaping comes before the dot-segment check, so that "/%2e%2e/x" is seen as "/../x" and
  // refused. Checking the encoded text would let it through.
  glib::String decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
  if (!decoded) return std::nullopt;  // a bad escape or an escaped NUL
  std::string path(decoded.get());
  if (has_dot_segment(path)) return std::nullopt;
  if (path == "/") path = "/index.html";
  return std::string(prefix) + path;
}

std::optional<std::string> random_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + have, bytes.size() - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (have < bytes.size()) {
    const quib::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The fallback starts over and overwrites bytes getrandom may already have delivered.
    have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // A partly filled buffer is never turned into a secret; the caller gets nullopt instead.
    if (have < bytes.size()) return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

bool secret_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so timing can reveal the length but not the position of a
  // difference.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and no early exit, so the loop runs over the full length
  // whatever the contents.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::pair<std::string, std::size_t>> json_string_decode(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  // Reads four hex digits starting at `at`, in either case; nullopt if the text ends first or a
  // character is not a hex digit.
  auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  };
  // Appends one code point as one to four UTF-8 bytes. Surrogates must be resolved before the
  // call, as it does not check for them.
  auto put = [&](unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  };
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // The length includes both quotes: the literal "ab" gives the value ab and length 4, so the
    // caller can continue right behind it.
    if (c == '"') return std::pair(std::move(out), i + 1);
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto unit = hex4(i + 1);
        if (!unit) return std::nullopt;
        // Leaves i on the last hex digit, because the loop increment moves past it.
        i += 4;
        unsigned cp = *unit;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u') {
          auto low = hex4(i + 3);
          if (low && *low >= 0xdc00 && *low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
            i += 6;
          }
        }
        if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // a lone surrogate
        put(cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The text ended before a closing quote.
  return std::nullopt;
}

// Only splits the text: the kind is not checked, the secret not compared and the arguments not
// parsed, so the caller must do that before acting on the message. With a secret size of 4,
// cABCD"go"{} gives kind c, secret ABCD, name go and, from offset 1 + 4 + 4 = 9, arguments {}.
std::optional<BridgeMessage> parse_bridge_message(std::string_view text, std::size_t secret_size) {
  if (text.size() < 1 + secret_size) return std::nullopt;
  BridgeMessage message;
  message.kind = text[0];
  message.secret = text.substr(1, secret_size);
  auto name = json_string_decode(text.substr(1 + secret_size));
  if (!name) return std::nullopt;
  message.name = std::move(name->first);
  message.args = text.substr(1 + secret_size + name->second);
  return message;
}

bool is_page_global_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
}

// The secret and the global are inserted without escaping, so they must be plain text such as hex
// digits and a name accepted by is_page_global_name.
std::string bridge_script(std::string_view secret, std::string_view label, std::string_view global) {
  std::string script(kBridgeScript);
  replace_all(script, "$SECRET$", secret);
  replace_all(script, "$HANDLER$", kHandlerName);
  replace_all(script, "$GLOBAL$", global);
  // Last: the label is the one value that could hold a dollar sign.
  replace_all(script, "'$LABEL$'", json_string(label));
  return script;
}

std::string guard_script() {
  return std::string(kWindowGuardScript);
}

// The && guard makes the script do nothing in a page where the delivery function is not defined.
// Items are inserted raw and must already be valid script; for a global named app the result is
// window.app_deliver&&window.app_deliver([...]).
std::string deliver_script(std::string_view global, std::string_view items) {
  const std::string deliver = "window." + std::string(global) + "_deliver";
  std::string script = deliver + "&&" + deliver + "([";
  script += items;
  script += "])";
  return script;
}

// Blocks until the probe process ends. The proxy is only checked for being executable, while bwrap
// is really run, since its presence does not show that the system permits the namespaces.
std::optional<std::string> sandbox_unavailable_reason(std::string_view bwrap, std::string_view dbus_proxy) {
  for (std::string_view helper : {bwrap, dbus_proxy}) {
    if (::access(std::string(helper).c_str(), X_OK) != 0) return std::string(helper) + " is missing";
  }
  // The namespaces WebKit asks bubblewrap for.
  const std::string bwrap_path(bwrap);
  const char* argv[] = {bwrap_path.c_str(),
                        "--unshare-pid",
                        "--unshare-uts",
                        "--unshare-ipc",
                        "--unshare-net",
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "true",
                        nullptr};
  int status = 0;
  GError* error = nullptr;
  const gboolean spawned =
      g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                   nullptr, nullptr, nullptr, &status, &error);
  // Failing to start the helper is reported apart from the helper starting and then failing, which
  // the wait status below reveals.
  if (!spawned) {
    std::string reason = bwrap_path + " cannot run: " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return reason;
  }
  if (!g_spawn_check_wait_status(status, &error)) {
    std::string reason = bwrap_path + " cannot create its namespaces: " + (error ? error->message : "");
    g_clear_error(&error);
    return reason;
  }
  return std::nullopt;
}

std::vector<std::string> file_paths_of(std::span<const std::string> uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    if (uri_scheme(uri) != "file") continue;
    char* host = nullptr;
    glib::String path(g_filename_from_uri(uri.c_str(), &host, nullptr));
    // GLib allocates the host separately from the path, so it needs its own owner, also when the
    // entry is then skipped.
    glib::String host_owner(host);
    const bool local = !host || !*host || std::string_view(host) == "localhost";
    if (path && local) paths.emplace_back(path.get());
  }
  return paths;
}

}  // namespace quib::webview
