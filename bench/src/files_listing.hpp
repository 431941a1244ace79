// The reference of the Files window benchmark, run inside the bare reference
// window: once its page has loaded, `ls -la` of a folder is piped into the
// page, which splits the lines, sorts the names folders first with the same
// collator options as the Files window and paints a virtual list of 30 px
// rows. The time from starting `ls` to the first animation frame after the
// rows are in goes to standard output as "<ms> <items>", then the window
// closes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace quib::bench {

inline constexpr const char* kListingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; font: 13px sans-serif; }
#status { height: 24px; }
#list { position: relative; height: 860px; overflow: auto; }
#rows { position: relative; }
.row { position: absolute; left: 0; right: 0; height: 30px; display: grid;
       grid-template-columns: 1fr 90px 150px; align-items: center; padding: 0 10px; }
</style></head><body><div id="status"></div><div id="list"><div id="rows"></div></div></body></html>)html";

// Takes the text of `ls -la`; resolves with the item count once painted.
inline constexpr const char* kListingPaint = R"js(
const line = /^(\S+)\s+\d+\s+\S+\s+\S+\s+(\d+)\s+(\S+\s+\S+\s+\S+)\s(.*)$/;
const entries = [];
for (const text of listing.split('\n')) {
  const m = line.exec(text);
  if (!m || m[4] === '.' || m[4] === '..') continue;
  entries.push({ name: m[4], isDir: m[1][0] === 'd', size: Number(m[2]), when: m[3] });
}
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
entries.sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : collator.compare(a.name, b.name)));
const list = document.getElementById('list');
const rows = document.getElementById('rows');
rows.style.height = `${entries.length * 30}px`;
const last = Math.min(entries.length, Math.ceil(list.clientHeight / 30) + 6);
const frag = document.createDocumentFragment();
for (let i = 0; i < last; i += 1) {
  const row = document.createElement('div');
  row.className = 'row';
  row.style.top = `${i * 30}px`;
  for (const text of [entries[i].name, entries[i].isDir ? '—' : String(entries[i].size), entries[i].when]) {
    const cell = document.createElement('span');
    cell.textContent = text;
    row.append(cell);
  }
  frag.append(row);
}
rows.replaceChildren(frag);
document.getElementById('status').textContent = `${entries.length.toLocaleString()} items`;
await new Promise((resolve) => requestAnimationFrame(() => resolve()));
return entries.length;
)js";

struct Listing {
  std::string folder;
  gint64 started = 0;
  bool ran = false;
};

inline void on_listing_painted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* listing = static_cast<Listing*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const double ms = static_cast<double>(g_get_monotonic_time() - listing->started) / 1000.0;
  if (value) {
    std::printf("%.3f %d\n", ms, jsc_value_to_int32(value));
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "listing failed: %s\n", error ? error->message : "no result");
    g_clear_error(&error);
  }
  std::fflush(stdout);
  gtk_main_quit();
}

inline void on_listing_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* listing = static_cast<Listing*>(data);
  if (event != WEBKIT_LOAD_FINISHED || listing->ran) return;
  listing->ran = true;
  listing->started = g_get_monotonic_time();
  const gchar* argv[] = {"ls", "-la", "--", listing->folder.c_str(), nullptr};
  gchar* out = nullptr;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, nullptr, &error)) {
    std::fprintf(stderr, "ls failed: %s\n", error ? error->message : "");
    g_clear_error(&error);
    gtk_main_quit();
    return;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "listing", "s", out);
  g_free(out);
  webkit_web_view_call_async_javascript_function(view, kListingPaint, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, on_listing_painted, listing);
}

// Lists `folder` in the view once its page has loaded; the caller loads kListingPage.
inline void attach_listing(WebKitWebView* view, const std::string& folder) {
  auto* listing = new Listing{folder};  // lives as long as the program
  g_signal_connect(view, "load-changed", G_CALLBACK(on_listing_loaded), listing);
}

}  // namespace quib::bench
