// Host file drag and drop over a bridge window's view, as window events with
// the dropped paths and the pointer position.
#include "webview/internal.hpp"
#include "webview/util.hpp"

namespace quib::webview {

// Turns GTK's drag signals on the view into one window event with the types enter, over, drop and
// leave. Progress is kept in the window's drag_ between signals. A drop is sent once both the drop
// signal and the dragged data have arrived, in either order, and a leave is held back until an
// idle callback shows that no drop or new motion followed it.
struct DragSignals {
  // Multiplies widget coordinates by the scale factor: at scale 2, the point 100, 50 becomes
  // {"x":200,"y":100}.
  static std::string position(WindowImpl& w, int x, int y) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.view_));
    return "{\"x\":" + std::to_string(x * scale) + ",\"y\":" + std::to_string(y * scale) + "}";
  }

  // The position goes into the JSON as it stands, so it must already be valid JSON, while type and
  // paths pass through json_string.
  static void send(WindowImpl& w, std::string_view type, const std::vector<std::string>& paths,
                   const std::string& position) {
    std::string json = "{\"type\":" + json_string(type) + ",\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) json += ',';
      json += json_string(paths[i]);
    }
    json += "],\"position\":" + position + "}";
    w.emit(std::string(kDragDropEvent), std::move(json));
  }

  static void cancel_leave(WindowImpl& w) {
    if (w.drag_.leave_source) {
      g_source_remove(w.drag_.leave_source);
      w.drag_.leave_source = 0;
    }
  }

  static void reset(WindowImpl& w) {
    // Must come before the overwrite, which would lose the source id and leave the idle callback
    // to fire into the next drag.
    cancel_leave(w);
    w.drag_ = WindowImpl::Drag{};
  }

  static void drop_done(WindowImpl& w) {
    send(w, "drop", w.drag_.paths, position(w, w.drag_.x, w.drag_.y));
    reset(w);
  }

  static gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
    auto& w = *static_cast<WindowImpl*>(self);
    cancel_leave(w);
    // Compared before reset clears the context. After a completed leave the context is null, so
    // the same drag coming back counts as an enter again.
    const bool entered = w.drag_.context != context;
    if (entered) {
      reset(w);
      w.drag_.context = context;
    }
    send(w, entered ? "enter" : "over", {}, position(w, x, y));
    return FALSE;  // the view goes on with its own handling
  }

  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto& w = *static_cast<WindowImpl*>(self);
    // A drop is announced by a leave first; only a leave that no drop
    // follows in this loop turn is one.
    cancel_leave(w);
    w.drag_.leave_source = g_idle_add(
        [](gpointer data) {
          auto& window = *static_cast<WindowImpl*>(data);
          // Cleared first because this source removes itself by its return value; otherwise reset
          // would try to remove it as well.
          window.drag_.leave_source = 0;
          if (!window.drag_.dropping) {
            reset(window);
            window.emit(std::string(kDragDropEvent), "{\"type\":\"leave\",\"paths\":[],\"position\":null}");
          }
          return G_SOURCE_REMOVE;
        },
        &w);
  }

  static gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
    auto& w = *static_cast<WindowImpl*>(self);
    cancel_leave(w);
    if (w.drag_.context != context) {
      reset(w);
      w.drag_.context = context;
    }
    w.drag_.dropping = true;
    // Kept because the data may arrive after this signal, and drop_done reports the point of the
    // drop.
    w.drag_.x = x;
    w.drag_.y = y;
    if (w.drag_.have_data) drop_done(w);
    return FALSE;
  }

  static void on_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                      gpointer self) {
    auto& w = *static_cast<WindowImpl*>(self);
    if (w.drag_.context != context) return;
    if (const glib::Strv uris{gtk_selection_data_get_uris(data)}) {
      std::vector<std::string> list;
      for (gchar** uri = uris.get(); *uri; ++uri) list.emplace_back(*uri);
      w.drag_.paths = file_paths_of(list);
    }
    // Set even when the data held no URIs, so a drop of something else still completes, with an
    // empty path list.
    w.drag_.have_data = true;
    if (w.drag_.dropping) drop_done(w);
  }
};

void WindowImpl::connect_drag_signals() {
  if (!bridge_) return;
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&DragSignals::on_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&DragSignals::on_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&DragSignals::on_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&DragSignals::on_data), this);
}

}  // namespace quib::webview
