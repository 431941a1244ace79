// The reference of the image viewer benchmark, run inside the bare reference
// window: its page holds one <img> of the size the Files viewer draws its
// pictures at, asks the bare reply handler for the next picture's data URL
// (the handler holds the same data URLs the viewer is sent, read once at the
// start), sets it and waits until it is decoded and painted. The times of
// STEPS such steps go to standard output as a JSON array of milliseconds,
// then the window closes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quib::bench {

inline constexpr const char* kImagesPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #11131a; display: grid; place-items: center; height: 100vh; }
#shown { object-fit: contain; }
</style></head><body><img id="shown" alt=""></body></html>)html";

// Steps through the pictures from `start`; resolves with the step times.
inline constexpr const char* kImagesRun = R"js(
const shown = document.getElementById('shown');
shown.style.width = `${width}px`;
shown.style.height = `${height}px`;
const times = [];
for (let i = 0; i < steps; i += 1) {
  const t0 = performance.now();
  const url = await window.__quibos.invoke('image', { index: (start + i + 1) % count });
  shown.src = url;
  await shown.decode();
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  times.push(performance.now() - t0);
}
return JSON.stringify(times);
)js";

struct Images {
  std::vector<std::string> answers;  // each a JSON text of one data URL
  int width = 0;
  int height = 0;
  int steps = 0;
  int start = 0;
  bool ran = false;
};

// Reads the pictures into JSON texts of data URLs, as the core would send them.
inline bool read_images(Images& images, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    gchar* bytes = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &bytes, &length, nullptr)) return false;
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes), length);
    images.answers.push_back(nlohmann::json(std::string("data:image/jpeg;base64,") + base64).dump());
    g_free(base64);
    g_free(bytes);
  }
  return !images.answers.empty();
}

inline gboolean answer_image(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* images = static_cast<Images*>(data);
  char* text = jsc_value_to_string(value);
  const auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  std::size_t index = 0;
  if (message.is_object() && message.contains("a") && message["a"].value("index", -1) >= 0)
    index = message["a"]["index"].get<std::size_t>() % images->answers.size();
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), images->answers[index].c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

inline void on_images_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* times = jsc_value_to_string(value);
    std::printf("%s\n", times ? times : "[]");
    g_free(times);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "the steps failed: %s\n", error ? error->message : "no result");
    g_clear_error(&error);
  }
  std::fflush(stdout);
  gtk_main_quit();
}

inline void on_images_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* images = static_cast<Images*>(data);
  if (event != WEBKIT_LOAD_FINISHED || images->ran) return;
  images->ran = true;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "width", "i", images->width);
  g_variant_dict_insert(&args, "height", "i", images->height);
  g_variant_dict_insert(&args, "steps", "i", images->steps);
  g_variant_dict_insert(&args, "start", "i", images->start);
  g_variant_dict_insert(&args, "count", "i", static_cast<int>(images->answers.size()));
  webkit_web_view_call_async_javascript_function(view, kImagesRun, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, on_images_done, images);
}

// Answers the page's picture requests and runs the steps once its page has
// loaded; the caller loads kImagesPage. Arguments: WIDTH HEIGHT STEPS START PICTURE…
inline bool attach_images(WebKitWebView* view, WebKitUserContentManager* content, int argc, char** argv) {
  if (argc < 7) return false;
  auto* images = new Images{};  // lives as long as the program
  images->width = std::atoi(argv[2]);
  images->height = std::atoi(argv[3]);
  images->steps = std::atoi(argv[4]);
  images->start = std::atoi(argv[5]);
  if (!read_images(*images, std::vector<std::string>(argv + 6, argv + argc))) return false;
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(answer_image), images);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_images_loaded), images);
  return true;
}

}  // namespace quib::bench
