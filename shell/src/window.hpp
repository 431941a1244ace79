// The program's framework configuration and its main window.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "webview/webview.hpp"

namespace quibos {

// The content security policy of every embedded page: ten directives in
// this order. The web view loads the custom schemes directly, so the second
// form of the quibos and ipc sources is their own origin, not a plain-HTTP
// loopback one.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: quibos: quibos://localhost; "
    "font-src 'self' data:; "
    "connect-src ipc: ipc://localhost; "
    "frame-src quibos: quibos://localhost; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'";

inline constexpr std::string_view kProductName = "QuibOS";
inline constexpr std::string_view kIdentifier = "io.quibos.desktop";
inline constexpr std::string_view kDescription = "QuibOS — a portable, Claude-powered desktop environment";

// The windows whose pages reach the commands.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kControlLabel = "control";
// The bridge object on their pages' window (web/src/lib/host.ts reads it).
inline constexpr std::string_view kPageGlobal = "__quibos";

// The main window.
inline constexpr std::string_view kMainTitle = "QuibOS";
inline constexpr std::string_view kMainPage = "index.html";
inline constexpr int kMainWidth = 1440;
inline constexpr int kMainHeight = 900;
inline constexpr int kMainMinWidth = 1024;
inline constexpr int kMainMinHeight = 640;

// The framework's configuration: identity, embedded pages with the policy
// above, the windows granted the bridge and its page global, log lines into
// the program's log.
// `automation` lets WebDriver drive the window (test programs only).
quib::webview::AppConfig framework_config(bool automation = false);

// Window `main`: its page, title, size, minimum size, maximised on first
// show; the web-view data folder only when one is given.
quib::webview::WindowOptions main_window_options(std::optional<std::filesystem::path> webview_data_dir);

// Opens window `main`; the framework's error when it cannot.
std::expected<void, std::string> open_main_window(quib::webview::App& app,
                                                  std::optional<std::filesystem::path> webview_data_dir);

}  // namespace quibos
