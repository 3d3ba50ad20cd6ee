/*
 * Shows the tray icon and menu through GTK and the indicator library, which are loaded at run
 * time. connect() starts a thread that initialises GTK, builds the indicator and runs the main
 * loop, and waits on a promise for the outcome. From then on the other methods reach the indicator
 * through on_gui, which queues work for that loop, while menu choices travel the other way as
 * messages in the EventQueue. disconnect() ends the loop and joins the thread.
 */
#include "brevane/tray/appindicator_shell.h"

#include "brevane/desktop/glib_api.h"
#include "brevane/desktop/session_bus.h"
#include "brevane/tray/menu.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <future>
#include <utility>
#include <iostream>

namespace brevane::tray {
namespace {

namespace desktop = brevane::desktop;

// The StatusNotifierItem protocol's registry of icons; desktops other than KDE use this name too.
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr int BUS_TIMEOUT_MS = 2000;

// GTK, GdkPixbuf and the indicator library, loaded when the shell connects.
struct IndicatorApi {
  // The libraries have to stay declared ahead of the functions: members are initialised in
  // declaration order, and each function is looked up in one of these.
  desktop::SharedLibrary pixbuf{"libgdk_pixbuf-2.0.so.0"};
  desktop::SharedLibrary gtk{"libgtk-3.so.0"};
  desktop::SharedLibrary indicator{"libayatana-appindicator3.so.1"};

  BREVANE_LIBRARY_FUNCTION(pixbuf, gdk_pixbuf_new_from_data);
  BREVANE_LIBRARY_FUNCTION(pixbuf, gdk_pixbuf_save);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_init_check);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_main);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_main_quit);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_menu_new);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_menu_item_new_with_label);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_separator_menu_item_new);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_menu_shell_append);
  BREVANE_LIBRARY_FUNCTION(gtk, gtk_widget_show_all);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_new);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_set_icon_theme_path);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_set_menu);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_set_secondary_activate_target);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_set_status);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_set_icon_full);
  BREVANE_LIBRARY_FUNCTION(indicator, app_indicator_set_title);
};

const IndicatorApi& indicator_api() { return brevane::runtime::loaded<IndicatorApi>(); }

// A variable that is set but empty counts as missing.
bool has_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void save_png(const StatusIcon& icon, const std::filesystem::path& path) {
  const IndicatorApi& ui = indicator_api();
  const desktop::GlibApi& g = desktop::glib_api();
  // The pixbuf wraps icon.rgba without copying it, and no destroy function is given, so it must be
  // released before the icon goes. A row is SIZE * 4 bytes: four channels of 8 bits per pixel.
  GdkPixbuf* pixbuf = ui.gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, StatusIcon::SIZE,
                                                  StatusIcon::SIZE, StatusIcon::SIZE * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = ui.gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g.g_object_unref(pixbuf);
  if (!saved) {
    // The message belongs to the GError, so it is copied before the error is freed.
    const std::string reason = error ? error->message : "unknown error";
    if (error) g.g_error_free(error);
    throw std::runtime_error("cannot write " + path.string() + ": " + reason);
  }
}

}  // namespace

bool notification_area_available() {
  if (!has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY")) return false;
  return desktop::session_bus_has_name(WATCHER, {.timeout_ms = BUS_TIMEOUT_MS});
}

// What the GTK thread works on. queue is set before that thread starts, and the thread fills in
// indicator and menu. Only the queue's address is kept, so the queue must outlive the connection.
struct AppIndicatorShell::Gui {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  EventQueue* queue = nullptr;
};

namespace {

// Data of one menu item's "activate" handler. Each item owns its copy, which GLib deletes through
// the destroy callback when the handler goes away.
struct MenuChoice {
  EventQueue* queue;
  int id;
};

// Runs on the GTK thread, so it just posts the id and leaves the action to the queue's reader.
void on_activate(GtkMenuItem*, gpointer data) {
  const auto* choice = static_cast<MenuChoice*>(data);
  choice->queue->post({Message::Kind::command, choice->id});
}

// The tray menu; `dashboard` receives its "Open dashboard" entry.
GtkWidget* build_menu(EventQueue& queue, GtkWidget*& dashboard) {
  const IndicatorApi& ui = indicator_api();
  GtkWidget* menu = ui.gtk_menu_new();
  for (const MenuEntry& entry : menu_entries()) {
    // An id of 0 marks a separator, which gets no handler.
    GtkWidget* item = entry.id == 0 ? ui.gtk_separator_menu_item_new() : ui.gtk_menu_item_new_with_label(entry.label);
    if (entry.id != 0) {
      desktop::glib_api().g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new MenuChoice{&queue, entry.id},
                            [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
                            GConnectFlags(0));
    }
    if (entry.id == MENU_DASHBOARD) dashboard = item;
    ui.gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), item);
  }
  // GTK 3 widgets start hidden, so the items need this to appear in the menu.
  ui.gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

AppIndicatorShell::AppIndicatorShell(const std::filesystem::path& root) : icon_dir_(root / ".tmp" / "tray" / "icons") {}

AppIndicatorShell::~AppIndicatorShell() { disconnect(); }

void AppIndicatorShell::connect(EventQueue& queue) {
  std::filesystem::create_directories(icon_dir_);
  gui_ = std::make_unique<Gui>();
  gui_->queue = &queue;
  const IndicatorApi* loaded = nullptr;
  try {
    // Loaded on the caller's thread, where a missing library can be reported as an exception; one
    // escaping the new thread would end the process.
    loaded = &indicator_api();
  } catch (const desktop::LibraryError& e) {
    throw std::runtime_error(std::string("notification area: ") + e.what());
  }
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // The thread borrows the local promise. connect() waits for its value before returning, and the
  // thread does not use the promise after setting it.
  thread_ = std::thread([this, &ready, &ui = *loaded] {
    if (!ui.gtk_init_check(nullptr, nullptr)) {
      ready.set_value("cannot open the display");
      return;
    }
    // A new indicator is passive, so nothing shows until show_icon makes it active.
    gui_->indicator = ui.app_indicator_new("brevane-tray", "brevane-warn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Lets the host resolve a bare icon name to the PNG of that name in icon_dir_.
    ui.app_indicator_set_icon_theme_path(gui_->indicator, icon_dir_.c_str());
    GtkWidget* dashboard = nullptr;
    gui_->menu = build_menu(*gui_->queue, dashboard);
    ui.app_indicator_set_menu(gui_->indicator, reinterpret_cast<GtkMenu*>(gui_->menu));
    // The host's secondary activation (a middle click) stands for the double click.
    ui.app_indicator_set_secondary_activate_target(gui_->indicator, dashboard);
    // Reported only now, so that jobs queued after connect() returns find the indicator in place.
    ready.set_value("");
    ui.gtk_main();
    ui.app_indicator_set_status(gui_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    desktop::glib_api().g_object_unref(gui_->indicator);
  });
  if (const std::string failure = started.get(); !failure.empty()) {
    // The thread is ending by itself here. Joining it leaves thread_ unjoinable, so disconnect()
    // has nothing to do and destroying the object does not terminate the program.
    thread_.join();
    throw std::runtime_error("notification area: " + failure);
  }
}

void AppIndicatorShell::disconnect() {
  // Covers a shell that did not connect and a second call, such as the destructor's after an
  // explicit disconnect().
  if (!thread_.joinable()) return;
  // gtk_main_quit has to run inside the loop it ends, so it is sent as a job too.
  on_gui([](Gui&) { indicator_api().gtk_main_quit(); });
  thread_.join();
}

void AppIndicatorShell::on_gui(std::function<void(Gui&)> work) {
  struct Job {
    std::function<void(Gui&)> work;
    Gui* gui;
  };
  // g_idle_add may be called from other threads; the callback then runs in the GTK loop. The job
  // carries a raw Gui pointer, so gui_ has to stay in place until the loop has ended.
  desktop::glib_api().g_idle_add(
      [](gpointer data) -> gboolean {
        // Takes ownership, so the job is freed when the callback returns.
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        job->work(*job->gui);
        // Removes the source after one run; a repeat would use the freed job.
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(work), gui_.get()});
}

void AppIndicatorShell::show_icon(const StatusIcon& icon, const std::string& status, const std::string& tip) {
  // A new name per picture, so the host never shows a cached one; the
  // previous file goes once the new icon is set.
  const std::string name = "brevane-" + status + "-" + std::to_string(++icon_serial_);
  // The picture is written on the calling thread before the job is queued, so the file exists when
  // the host looks for it. The first call with status "warn" writes brevane-warn-1.png, the second
  // brevane-warn-2.png.
  save_png(icon, icon_dir_ / (name + ".png"));
  // exchange records the new file and hands the old path to the job. shown_file_ and icon_serial_
  // have no lock, so calls must not overlap.
  on_gui([name, tip, previous = std::exchange(shown_file_, icon_dir_ / (name + ".png"))](Gui& gui) {
    const IndicatorApi& ui = indicator_api();
    ui.app_indicator_set_icon_full(gui.indicator, name.c_str(), tip.c_str());
    ui.app_indicator_set_title(gui.indicator, tip.c_str());
    ui.app_indicator_set_status(gui.indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::error_code ignored;
    // previous is empty on the first call. A failed removal merely leaves a stale picture behind.
    if (!previous.empty()) std::filesystem::remove(previous, ignored);
  });
}

void AppIndicatorShell::remove_icon() {
  if (!thread_.joinable()) return;
  // Passive hides the icon but keeps the indicator, so a later show_icon can bring it back.
  on_gui([](Gui& gui) { indicator_api().app_indicator_set_status(gui.indicator, APP_INDICATOR_STATUS_PASSIVE); });
}

void AppIndicatorShell::report_failure(const std::string& action, const std::string& message) {
  std::cerr << "brevane tray: " << action << ": " << message << std::endl;
}

}  // namespace brevane::tray
