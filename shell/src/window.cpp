/*
 * Prepares the web-view framework's configuration and the main window's options, and opens that
 * window on an App the caller already holds. The configuration joins the embedded pages, their
 * security policy and the windows granted the bridge, and routes framework log lines into the
 * program's log through level_of.
 */
#include "window.hpp"

#include "base/logging.hpp"
#include "base/version.hpp"
#include "web_assets.hpp"

namespace quibos {

namespace {

constexpr std::string_view kLogTarget = "quibos_lib::webview";

quib::log::Level level_of(quib::webview::LogLevel level) {
  switch (level) {
    case quib::webview::LogLevel::Error:
      return quib::log::Level::Error;
    case quib::webview::LogLevel::Warn:
      return quib::log::Level::Warn;
    case quib::webview::LogLevel::Info:
      return quib::log::Level::Info;
    case quib::webview::LogLevel::Debug:
      return quib::log::Level::Debug;
  }
  // A level outside the four enumerators is logged as Info, so its message is not lost.
  return quib::log::Level::Info;
}

}  // namespace

quib::webview::AppConfig framework_config(bool automation) {
  quib::webview::AppConfig config;
  config.name = std::string(kProductName);
  config.version = quib::kVersion;
  config.assets = web_assets();
  // Goes with the assets above: the prefix is a path inside that resource bundle, so the two must
  // change together.
  config.asset_prefix = kWebResourcePrefix;
  config.content_security_policy = std::string(kContentSecurityPolicy);
  // The bridge is granted by window label, so a window opened under another label is not on this
  // list.
  config.bridge_windows = {std::string(kMainLabel), std::string(kControlLabel)};
  config.page_global = std::string(kPageGlobal);
  config.automation = automation;
  // Captures nothing, so the callback can outlive this function and its arguments.
  config.log = [](quib::webview::LogLevel level, std::string_view message) {
    quib::log::write(level_of(level), kLogTarget, message);
  };
  return config;
}

quib::webview::WindowOptions main_window_options(std::optional<std::filesystem::path> webview_data_dir) {
  quib::webview::WindowOptions options;
  options.label = std::string(kMainLabel);
  options.page = std::string(kMainPage);
  options.title = std::string(kMainTitle);
  options.width = kMainWidth;
  options.height = kMainHeight;
  options.min_size = std::pair{kMainMinWidth, kMainMinHeight};
  options.resizable = true;
  options.maximized = true;
  options.data_dir = std::move(webview_data_dir);
  // Closing the desktop ends the program, even while the overlay is open.
  options.exit_on_close = true;
  return options;
}

std::expected<void, std::string> open_main_window(quib::webview::App& app,
                                                  std::optional<std::filesystem::path> webview_data_dir) {
  auto window = app.create_window(main_window_options(std::move(webview_data_dir)));
  // Success carries no window handle; the caller learns just that the window opened, or the
  // framework's error text.
  if (!window) return std::unexpected(window.error());
  return {};
}

}  // namespace quibos
