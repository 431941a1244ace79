// Host file drag and drop onto a bridge window, with a real drag from another
// window driven by the X test extension.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webview_fixture.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

// A small window that offers `uris` as a file drag.
class DragSource {
 public:
  // The window is placed near the top left corner with a fixed size, so the test knows where to
  // press. An event box fills it because a drag source needs a widget that receives button events.
  explicit DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window_), 160, 160);
    gtk_window_move(GTK_WINDOW(window_), 20, 20);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    // GTK declares the name as a plain char pointer although it only reads it, hence the cast.
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // The handler gets a pointer to this object, so the object must stay where it is until the
    // destructor destroys the window.
    g_signal_connect(
        box, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
          auto* source = static_cast<DragSource*>(self);
          // GTK expects an array of strings ended by a null pointer. The entries borrow the text
          // in uris_, which outlives the call.
          std::vector<gchar*> list;
          for (auto& uri : source->uris_) list.push_back(uri.data());
          list.push_back(nullptr);
          gtk_selection_data_set_uris(data, list.data());
        }),
        this);
    gtk_widget_show_all(window_);
  }
  ~DragSource() { gtk_widget_destroy(window_); }

  // The window's centre on the screen.
  std::pair<int, int> centre() const {
    // Half of the 160 pixel default size is 80. The window must be realized, as its screen origin
    // comes from the GDK window.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &x, &y);
    return {x + 80, y + 80};
  }

 private:
  GtkWidget* window_ = nullptr;
  std::vector<std::string> uris_;
};

class WebviewDrop : public WebviewTest {};

TEST_F(WebviewDrop, AFileDropReachesThePageWithItsPathsAndPosition) {
  ASSERT_TRUE(find_program("xdotool")) << "xdotool (scripts/deps.sh) drives the pointer";
  app().on_command([](quib::webview::CommandCall&) { return false; });
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // The source covers about 20 to 180 in both directions, so a target at 400, 300 does not lie
  // under it.
  gtk_window_move(w->gtk_window(), 400, 300);
  // The marker belongs to this document and would be lost if the page were replaced. Calling
  // ready() matters because window events are held back until then.
  ASSERT_TRUE(eval(w, R"(
    window.marker = 1;
    window.drops = [];
    window.__quibos.listen('drag-drop', (e) => window.drops.push(e));
    window.__quibos.ready();
    return true;)"));
  TempDir files("quib-drop");
  write_file(files / "a note.txt", "a");
  write_file(files / "b.png", "b");
  // The space in the first name is written as %20 and must be decoded again. The web address names
  // no file and must not appear among the paths.
  DragSource source({"file://" + (files / "a%20note.txt").string(), "file://" + (files / "b.png").string(),
                     "https://example.com/not-a-file"});
  // Both windows must be on screen and in their final place before their origins are read below.
  pump_for(std::chrono::milliseconds(400));

  int tx = 0, ty = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &tx, &ty);
  const auto [sx, sy] = source.centre();
  // The pointer is driven by a separate process because this one has to keep its loop running for
  // both ends of the drag. The short move after the press passes GTK's drag threshold, and the
  // pauses give each side time to react.
  auto pointer = Child::start({"xdotool",
                               "mousemove",
                               std::to_string(sx),
                               std::to_string(sy),
                               "mousedown",
                               "1",
                               "sleep",
                               "0.2",
                               "mousemove",
                               std::to_string(sx + 20),
                               std::to_string(sy + 20),
                               "sleep",
                               "0.2",
                               "mousemove",
                               std::to_string(tx + 100),
                               std::to_string(ty + 80),
                               "sleep",
                               "0.3",
                               "mousemove",
                               std::to_string(tx + 120),
                               std::to_string(ty + 90),
                               "sleep",
                               "0.3",
                               "mouseup",
                               "1"});
  ASSERT_NE(pointer, nullptr);
  ASSERT_TRUE(run_until(
      [&] { return eval(w, "return window.drops.some((e) => e.type === 'drop')").value_or("") == "true"; },
      std::chrono::seconds(20)));
  pump_for(std::chrono::milliseconds(300));

  const json drops = json::parse(eval(w, "return window.drops").value_or("[]"));
  ASSERT_FALSE(drops.empty());
  // The first event must announce the drag and the last must be the drop, whatever number of
  // "over" events lies between.
  EXPECT_EQ(drops.front()["type"], "enter");
  const json& drop = drops.back();
  EXPECT_EQ(drop["type"], "drop");
  EXPECT_EQ(drop["paths"], json({(files / "a note.txt").string(), (files / "b.png").string()}));
  // The last pointer move goes to tx + 120, ty + 90, and tx, ty is the view's origin, so the page
  // must see 120, 90. Screen coordinates would not match.
  EXPECT_EQ(drop["position"], json({{"x", 120}, {"y", 90}}));
  for (const json& e : drops) {
    // Only the movement events are checked here: they repeat often and must carry no paths.
    if (e["type"] == "over") {
      EXPECT_TRUE(e["paths"].empty());
    }
  }
  // The engine did not open the dropped file in place of the page.
  EXPECT_EQ(eval(w, "return [location.href, window.marker]").value_or(""),
            R"(["app://localhost/index.html",1])");
}

}  // namespace
}  // namespace quib::test
