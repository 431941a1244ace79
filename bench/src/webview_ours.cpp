// The program as the window benchmarks measure it: the real desktop start
// (environment, portable root, cache folder, core session, dispatcher, window
// main, threads), with the benchmark probe added to window main. Run it on a
// portable root (QUIBOS_HOME) and runtime folder (XDG_RUNTIME_DIR) of its own.
// Usage: bench-webview_ours --startup | --bridge | --memory | --idle | --panel
#include "bench_probe.hpp"
#include "desktop.hpp"

int main(int argc, char** argv) {
  const quib::bench::Mode mode = quib::bench::mode_of(argc, argv);
  quibos::DesktopHooks hooks;
  hooks.on_main_window = [mode](quib::webview::Window& window) {
    quib::bench::attach_probe(window.web_view(), mode);
  };
  return quibos::run_desktop(hooks);
}
