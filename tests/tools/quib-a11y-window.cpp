// quib-a11y-window: a small GTK 3 form whose accessibility tree the tests
// read over AT-SPI.
//
//   quib-a11y-window [BUTTONS]
//
// The window "QuibOS test form" of the application "Form Tool" holds, in
// this order: a label "Name:", an entry with the focus, a checked check box
// "Remember me" that can't be changed, a button without a label, a blank
// label, a hidden panel with a button "Hidden", and BUTTONS buttons "B1" …
// in rows of 25 (none by default). It prints "ready" once it is shown and runs until
// it is killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const long buttons = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  g_set_application_name("Form Tool");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "QuibOS test form");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_window_move(GTK_WINDOW(window), buttons > 0 ? 0 : 100, buttons > 0 ? 0 : 80);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);

  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Name:"), FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  GtkWidget* check = gtk_check_button_new_with_label("Remember me");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), TRUE);
  gtk_widget_set_sensitive(check, FALSE);
  gtk_box_pack_start(GTK_BOX(box), check, FALSE, FALSE, 0);
  GtkWidget* nameless = gtk_button_new();
  gtk_widget_set_size_request(nameless, 40, 20);
  gtk_box_pack_start(GTK_BOX(box), nameless, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("   "), FALSE, FALSE, 0);
  GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(panel), gtk_button_new_with_label("Hidden"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), panel, FALSE, FALSE, 0);
  // All on the screen at once (a control out of sight isn't showing).
  GtkWidget* grid = gtk_grid_new();
  for (long i = 0; i < buttons; ++i) {
    GtkWidget* button = gtk_button_new_with_label(("B" + std::to_string(i + 1)).c_str());
    gtk_widget_set_size_request(button, 60, 24);
    gtk_grid_attach(GTK_GRID(grid), button, static_cast<int>(i % 25), static_cast<int>(i / 25), 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_hide(panel);
  gtk_widget_grab_focus(entry);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
