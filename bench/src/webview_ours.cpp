// The program's main window as the benchmarks measure it: the program's own
// framework configuration and window `main`, with a command handler that
// answers boot_status with a fixed record (as the end-to-end program does
// until the dispatcher is wired in), plus the benchmark probe.
// Usage: bench-webview_ours --startup | --bridge | --memory
#include <cstdio>

#include "bench_probe.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
  const quib::bench::Mode mode = quib::bench::mode_of(argc, argv);
  auto app = quib::webview::App::create(quibos::framework_config());
  if (!app) {
    std::fprintf(stderr, "failed to start the QuibOS window: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->on_command([](quib::webview::CommandCall& call) {
    if (call.name != "boot_status") return false;
    call.reply.ok(quib::bench::kBootStatus);
    return true;
  });
  (*app)->on_setup([mode](quib::webview::App& a) -> std::expected<void, std::string> {
    auto window = a.create_window(quibos::main_window_options(std::nullopt));
    if (!window) return std::unexpected(window.error());
    quib::bench::attach_probe((*window)->web_view(), mode);
    return {};
  });
  auto status = (*app)->run();
  return status ? *status : 1;
}
