#include "brevane/tray/appindicator_shell.h"

#include "brevane/tray/menu.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <future>
#include <utility>
#include <iostream>

namespace brevane::tray {
namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";

bool has_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void save_png(const StatusIcon& icon, const std::filesystem::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, StatusIcon::SIZE,
                                               StatusIcon::SIZE, StatusIcon::SIZE * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot write " + path.string() + ": " + reason);
  }
}

}  // namespace

bool notification_area_available() {
  if (!has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY")) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", WATCHER),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned == TRUE;
}

struct AppIndicatorShell::Gui {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  EventQueue* queue = nullptr;
};

namespace {

struct MenuChoice {
  EventQueue* queue;
  int id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* choice = static_cast<MenuChoice*>(data);
  choice->queue->post({Message::Kind::command, choice->id});
}

// The tray menu; `dashboard` receives its "Open dashboard" entry.
GtkWidget* build_menu(EventQueue& queue, GtkWidget*& dashboard) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : menu_entries()) {
    GtkWidget* item = entry.id == 0 ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label);
    if (entry.id != 0) {
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new MenuChoice{&queue, entry.id},
                            [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
                            GConnectFlags(0));
    }
    if (entry.id == MENU_DASHBOARD) dashboard = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

AppIndicatorShell::AppIndicatorShell(const std::filesystem::path& root) : icon_dir_(root / ".tmp" / "tray" / "icons") {}

AppIndicatorShell::~AppIndicatorShell() { disconnect(); }

void AppIndicatorShell::connect(EventQueue& queue) {
  std::filesystem::create_directories(icon_dir_);
  gui_ = std::make_unique<Gui>();
  gui_->queue = &queue;
  std::promise<std::string> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    if (!gtk_init_check(nullptr, nullptr)) {
      ready.set_value("cannot open the display");
      return;
    }
    gui_->indicator = app_indicator_new("brevane-tray", "brevane-warn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(gui_->indicator, icon_dir_.c_str());
    GtkWidget* dashboard = nullptr;
    gui_->menu = build_menu(*gui_->queue, dashboard);
    app_indicator_set_menu(gui_->indicator, GTK_MENU(gui_->menu));
    // The host's secondary activation (a middle click) stands for the double click.
    app_indicator_set_secondary_activate_target(gui_->indicator, dashboard);
    ready.set_value("");
    gtk_main();
    app_indicator_set_status(gui_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(gui_->indicator);
  });
  if (const std::string failure = started.get(); !failure.empty()) {
    thread_.join();
    throw std::runtime_error("notification area: " + failure);
  }
}

void AppIndicatorShell::disconnect() {
  if (!thread_.joinable()) return;
  on_gui([](Gui&) { gtk_main_quit(); });
  thread_.join();
}

void AppIndicatorShell::on_gui(std::function<void(Gui&)> work) {
  struct Job {
    std::function<void(Gui&)> work;
    Gui* gui;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        job->work(*job->gui);
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(work), gui_.get()});
}

void AppIndicatorShell::show_icon(const StatusIcon& icon, const std::string& status, const std::string& tip) {
  // A new name per picture, so the host never shows a cached one; the
  // previous file goes once the new icon is set.
  const std::string name = "brevane-" + status + "-" + std::to_string(++icon_serial_);
  save_png(icon, icon_dir_ / (name + ".png"));
  on_gui([name, tip, previous = std::exchange(shown_file_, icon_dir_ / (name + ".png"))](Gui& gui) {
    app_indicator_set_icon_full(gui.indicator, name.c_str(), tip.c_str());
    app_indicator_set_title(gui.indicator, tip.c_str());
    app_indicator_set_status(gui.indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::error_code ignored;
    if (!previous.empty()) std::filesystem::remove(previous, ignored);
  });
}

void AppIndicatorShell::remove_icon() {
  if (!thread_.joinable()) return;
  on_gui([](Gui& gui) { app_indicator_set_status(gui.indicator, APP_INDICATOR_STATUS_PASSIVE); });
}

void AppIndicatorShell::report_failure(const std::string& action, const std::string& message) {
  std::cerr << "brevane tray: " << action << ": " << message << std::endl;
}

}  // namespace brevane::tray
