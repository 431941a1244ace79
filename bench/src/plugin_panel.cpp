// A plugin panel of 100 scripts and 100 images, loaded in a sandboxed frame
// from setting its src to its load event: from the real plugin file server of
// the desktop start (bench-webview_ours, the plugin installed and turned on in
// its portable root) against the same files from the bare reference window's
// `quibos` responder (bench-webview_reference). Each run loads the panel once
// to warm up and nine times measured and reports the median; the runs
// alternate A B A B, nine of each.
// Usage: bench-plugin_panel [build folder]; the last line is ratio=<ours/reference>.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_common.hpp"
#include "bench_runner.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kScripts = 100;
constexpr int kImages = 100;
constexpr int kRounds = 9;

// A 1 x 1 PNG in the accent colour.
constexpr unsigned char kPixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                                    0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                    0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
                                    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xe8, 0x8e, 0xf9, 0xf6,
                                    0x1f, 0x00, 0x06, 0x30, 0x02, 0xdd, 0x89, 0x41, 0x9c, 0x94, 0x00, 0x00,
                                    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string numbered(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", i);
  return text;
}

// The plugin's folder: its manifest, the panel page, the scripts (about 2 KB
// each, every one counting itself), the images and the script that posts
// the counts to the parent once the page has loaded.
void write_panel(const fs::path& folder) {
  quib::test::write_file(folder / "manifest.json",
                         json{{"manifestVersion", 1},
                              {"id", quib::bench::kPanelPluginId},
                              {"name", "Panel bench"},
                              {"version", "1.0.0"},
                              {"panels", {{{"id", "main"}, {"title", "Main"}, {"entry", "panel.html"}}}}}
                             .dump());
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Panel</title>\n";
  for (int i = 0; i < kScripts; ++i) page += "<script src=\"s/" + numbered(i) + ".js\"></script>\n";
  page += "</head><body>\n";
  for (int i = 0; i < kImages; ++i)
    page += "<img src=\"i/" + numbered(i) + ".png\" width=\"16\" height=\"16\" alt=\"\">\n";
  page += "<script src=\"report.js\"></script>\n</body></html>\n";
  quib::test::write_file(folder / "panel.html", page);
  const std::string padding = "// " + std::string(2000, 'x') + "\n";
  for (int i = 0; i < kScripts; ++i)
    quib::test::write_file(folder / "s" / (numbered(i) + ".js"),
                           padding +
                               "window.loadedScripts = (window.loadedScripts || 0) + 1;\n"
                               "window.part" +
                               numbered(i) + " = () => " + std::to_string(i) + ";\n");
  const std::string pixel(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
  for (int i = 0; i < kImages; ++i) quib::test::write_file(folder / "i" / (numbered(i) + ".png"), pixel);
  quib::test::write_file(
      folder / "report.js",
      "window.addEventListener('load', () => parent.postMessage({\n"
      "  scripts: window.loadedScripts || 0,\n"
      "  images: Array.from(document.images).filter((i) => i.complete && i.naturalWidth > 0)"
      ".length,\n"
      "}, '*'));\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto programs = quib::bench::programs(argc, argv);
  const std::string build = fs::path(programs.ours).parent_path().string();
  const quib::bench::Home home;
  const fs::path folder = home.root() / "plugins" / quib::bench::kPanelPluginId;
  write_panel(folder);
  quib::test::ProcessOptions options;
  options.env["QUIBOS_HOME"] = home.root().string();
  options.env["XDG_RUNTIME_DIR"] = home.runtime_dir().string();
  options.input =
      json{{"id", quib::bench::kPanelPluginId}, {"granted", json::array()}, {"enabled", true}}.dump();
  options.input = "plugin_set_permissions " + options.input + "\n";
  const auto enabled = quib::test::run_process({build + "/quib-cmd"}, options);
  if (enabled.status != 0 || enabled.out.find("\"ok\"") == std::string::npos) {
    std::fprintf(stderr, "the plugin could not be turned on: %s%s\n", enabled.out.c_str(),
                 enabled.err.c_str());
    return 1;
  }
  ::setenv("BENCH_PLUGIN_DIR", folder.c_str(), 1);

  const json whole = {{"scripts", kScripts}, {"images", kImages}};
  std::vector<double> ours, reference;
  for (int round = 0; round < kRounds; ++round) {
    for (bool is_ours : {true, false}) {
      auto run = quib::bench::launch(is_ours ? programs.ours : programs.reference, "--panel", home);
      const json result = json::parse(run.line.value_or(""), nullptr, false);
      const char* name = is_ours ? "ours" : "reference";
      if (result.is_discarded() || !result.contains("ms") || !result.contains("loaded")) {
        std::fprintf(stderr, "%s: no panel result (%s)\n", name, run.line.value_or("nothing").c_str());
        return 1;
      }
      for (const json& loaded : result["loaded"]) {
        if (loaded != whole) {
          std::fprintf(stderr, "%s: the panel loaded %s, not all of it\n", name, loaded.dump().c_str());
          return 1;
        }
      }
      (is_ours ? ours : reference).push_back(result["ms"].get<double>());
      std::printf("round %d %s: %.1f ms %s\n", round + 1, name, result["ms"].get<double>(),
                  result["times"].dump().c_str());
      std::fflush(stdout);
    }
  }
  const double a = quib::bench::median(ours), b = quib::bench::median(reference);
  std::printf(
      "panel of %d scripts and %d images, src to load, median of %d runs: ours %.1f ms, reference %.1f ms\n",
      kScripts, kImages, kRounds, a, b);
  std::printf("ratio=%.3f\n", a / b);
  return 0;
}
