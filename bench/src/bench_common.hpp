// Shared by the window benchmarks: the page-side probes both programs load,
// the report line to the driver, process-tree memory and medians.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quib::bench {

// The fixed record the reference's bare handler answers boot_status with.
inline constexpr const char* kBootStatus =
    R"({"ok":false,"error":"the benchmark runs the window without a core session","report":null})";

// Document-start probe: posts "painted" to the `bench` handler once the page
// shows its start-up layer (the boot screen, or the failure screen when the
// answer to boot_status is a failure, as the reference's is; a still copy of
// the desktop has the desktop itself) and the next animation frame has run.
inline constexpr const char* kPaintedProbe = R"js((() => {
  const post = (m) => window.webkit.messageHandlers.bench.postMessage(m);
  const shown = () => document.querySelector('.boot-screen, .boot-failure, .desktop') !== null;
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => post('painted'), 0));
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
})();
)js";

// Run in the page once it painted: 2,000 sequential boot_status calls and
// 2,000 concurrent ones. Page clocks tick in whole milliseconds, so the
// sequential calls are timed in 40 groups of 50: the median round trip is the
// median of the groups' mean, in microseconds.
inline constexpr const char* kBridgeRun = R"js(
  const invoke = () => window.__quibos.invoke('boot_status', {});
  for (let i = 0; i < 200; i++) await invoke();
  const groups = [];
  for (let g = 0; g < 40; g++) {
    const start = performance.now();
    for (let i = 0; i < 50; i++) await invoke();
    groups.push((performance.now() - start) / 50);
  }
  groups.sort((a, b) => a - b);
  const start = performance.now();
  await Promise.all(Array.from({ length: 2000 }, invoke));
  const concurrent = performance.now() - start;
  return { sequentialMedianUs: (groups[19] + groups[20]) / 2 * 1000, concurrentMs: concurrent };
)js";

// The plugin whose panel the plugin panel benchmark loads (kPanelRun's
// address names it).
inline constexpr const char* kPanelPluginId = "bench-panel";

// Run in the page once it painted: waits for the start-up layer to give way
// (the ready desktop, or the reference's failure screen), lets it settle for
// a second, then loads the benchmark's panel in a frame made as the plugin
// host makes its frames, once to warm up and nine times measured, each from
// setting the frame's src to its load event. The panel posts what it
// loaded, so a run that loaded less than all of it is told apart.
inline constexpr const char* kPanelRun = R"js(
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  while (document.querySelector('.boot-screen') !== null ||
         document.querySelector('.desktop, .boot-failure') === null) {
    await sleep(50);
  }
  await sleep(1000);
  const url = 'quibos://localhost/plugin/bench-panel/panel.html';
  const once = async () => {
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('referrerpolicy', 'no-referrer');
    frame.setAttribute('allow', "camera 'none'; microphone 'none'; geolocation 'none'; " +
        "clipboard-read 'none'; clipboard-write 'none'; display-capture 'none'; fullscreen 'none'; " +
        "payment 'none'; usb 'none'; serial 'none'; hid 'none'; bluetooth 'none'");
    frame.style.cssText = 'position:fixed;left:0;top:0;width:720px;height:520px;border:0;z-index:2147483647';
    document.body.appendChild(frame);
    await sleep(0);
    const reported = new Promise((done) => {
      const listen = (e) => {
        if (e.source !== frame.contentWindow) return;
        window.removeEventListener('message', listen);
        done(e.data);
      };
      window.addEventListener('message', listen);
    });
    const load = new Promise((done) => frame.addEventListener('load', done, { once: true }));
    const start = performance.now();
    frame.src = url;
    await load;
    const ms = performance.now() - start;
    const loaded = await Promise.race([reported, sleep(5000).then(() => null)]);
    frame.remove();
    return { ms, loaded };
  };
  await once();
  const runs = [];
  for (let i = 0; i < 9; i++) runs.push(await once());
  const times = runs.map((r) => r.ms).sort((a, b) => a - b);
  return { ms: times[4], times, loaded: runs.map((r) => r.loaded) };
)js";

// Run in the program's page once it painted: waits for the ready desktop
// (the boot screen gone), lets it settle for two seconds, and returns the
// document as it stands without its scripts: its DOM, its style sheets and
// the theme's properties on the root, for the reference to show.
inline constexpr const char* kIdleSnapshot = R"js(
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  while (document.querySelector('.desktop') === null || document.querySelector('.boot-screen') !== null) {
    await sleep(50);
  }
  await sleep(2000);
  const copy = document.documentElement.cloneNode(true);
  for (const e of copy.querySelectorAll('script, link[rel="modulepreload"]')) e.remove();
  return '<!doctype html>' + copy.outerHTML;
)js";

// Writes one line to the driver (the descriptor in BENCH_FD).
inline void report(const std::string& line) {
  const char* fd_text = std::getenv("BENCH_FD");
  if (!fd_text) return;
  const int fd = std::atoi(fd_text);
  const std::string out = line + "\n";
  if (::write(fd, out.data(), out.size()) < 0) std::perror("report");
}

// `pid` and all its descendants.
inline std::vector<int> process_tree(int pid) {
  std::map<int, int> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const int id = std::atoi(entry->d_name);
      if (id <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
      parent[id] = ppid;
    }
    ::closedir(proc);
  }
  std::vector<int> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [id, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(id);
    }
  }
  return tree;
}

// Processor time (user and system) used so far by `pid` and all its living
// descendants, in seconds.
inline double tree_cpu_seconds(int pid) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int id : process_tree(pid)) {
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(line.substr(close + 2));
    std::string skipped;
    for (int number = 3; number < 14; ++number) fields >> skipped;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// Proportional set size, in KiB, of `pid` and all its descendants.
inline long tree_pss_kib(int pid) {
  long total = 0;
  for (int id : process_tree(pid)) {
    std::ifstream rollup("/proc/" + std::to_string(id) + "/smaps_rollup");
    for (std::string key; rollup >> key;) {
      if (key == "Pss:") {
        long kib = 0;
        rollup >> kib;
        total += kib;
        break;
      }
      std::string rest;
      std::getline(rollup, rest);
    }
  }
  return total;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace quib::bench
