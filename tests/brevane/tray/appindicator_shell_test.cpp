// The tray in a desktop session: a private session bus with a
// StatusNotifierWatcher of this test's own and an Xvfb display. The test
// reads the tray's StatusNotifierItem over D-Bus, as a panel would, and
// chooses "Exit" through the item's exported menu.
#include "brevane/orchestration/managed_service.h"
#include "brevane/process/process_manager.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace brevane::tray {
namespace {

namespace fs = std::filesystem;
namespace orch = brevane::orchestration;
namespace pm = brevane::process_manager;
using testing_support::on_path;
using Clock = std::chrono::steady_clock;

// Bounds each of the two polling loops, for the display and for the icon. They leave as soon as
// their condition holds, so a generous value costs time only on failure.
constexpr auto PATIENCE = std::chrono::seconds(60);

// GDBus checks incoming calls against this description and answers a wrong method name or argument
// type itself, so on_call sees only the two methods declared here.
constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// A session bus of its own with a watcher that records registered items.
class SessionBus {
 public:
  // The steps build on each other: the daemon gives the address, the address gives the connection,
  // and the watcher object is registered before its name is requested. A client that finds the
  // name therefore also finds the object.
  SessionBus() {
    pm::StartOptions options;
    options.stdout_stream = pm::Stream::pipe();
    // --print-address=1 makes the daemon write its address to standard output, which is the pipe
    // read below. Reading it also serves as the wait until the daemon has started.
    daemon_.emplace(pm::popen_hidden({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, options));
    std::string line;
    char c;
    while (::read(daemon_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
    GError* error = nullptr;
    // A connection made from a plain address has to be told to authenticate as a client and to
    // register with the bus; without the latter it would have no unique name and could not own
    // one.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) throw std::runtime_error(error->message);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {&SessionBus::on_call, &SessionBus::on_get, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned) g_variant_unref(owned);
    // The loop runs the default main context, where GDBus delivers the calls to the watcher. It
    // needs its own thread because the test thread blocks in synchronous calls and sleeps.
    loop_thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~SessionBus() {
    // The loop is stopped and its thread joined before the connection is released, so no handler
    // can still be using this object.
    g_main_loop_quit(loop_);
    loop_thread_.join();
    g_main_loop_unref(loop_);
    g_object_unref(bus_);
  }
  const std::string& address() const { return address_; }
  GDBusConnection* bus() const { return bus_; }
  // The first registered item as (bus name, object path).
  std::optional<std::pair<std::string, std::string>> item() {
    // item_ is written on the loop thread, so the test thread takes the lock and gets a copy.
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
      // "&s" borrows the text from parameters, which holds it only for this call; what is kept is
      // copied into std::string.
      const gchar* arg = nullptr;
      g_variant_get(parameters, "(&s)", &arg);
      auto* bus = static_cast<SessionBus*>(self);
      std::lock_guard lock(bus->mutex_);
      // A client may register with an object path or with a bus name. A path is used as it is, and
      // a name means the default path. In both cases the sender's unique name is the one to call
      // back.
      const std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
      // Later registrations are answered but do not replace the first.
      if (!bus->item_) bus->item_ = std::make_pair(std::string(sender), path);
    }
    // Both methods get an empty reply, since a caller that waits for one would otherwise block
    // until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    const std::string name = property;
    // Claims that a panel is present; the test plays that part itself by reading the item.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the list of registered items, given as an empty string array. With a length
    // of 0 the null pointer is not read.
    return g_variant_new_strv(nullptr, 0);
  }

  std::optional<pm::Child> daemon_;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
  // Created with the members, so it exists before the constructor starts the thread that runs it.
  GMainLoop* loop_ = g_main_loop_new(nullptr, FALSE);
  std::thread loop_thread_;
  // Guards item_, which the loop thread and the test thread share.
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
};

// Reads one property of the tray's item. A call that fails and a value of another type both give
// an empty text, so a polling caller can simply ask again.
std::string string_property(GDBusConnection* bus, const std::pair<std::string, std::string>& item, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Menu is an object path and the other properties read here are strings; g_variant_get_string
  // takes both. The text is copied because the pointer belongs to the variant released next.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The dbusmenu identifier of the top-level entry labelled `label`.
std::optional<int> menu_item(GDBusConnection* bus, const std::string& name, const std::string& menu_path, const std::string& label) {
  // Asks for the tree below the root entry 0, with -1 for unlimited depth and an empty list for
  // all properties. A failed call gives the same empty result as a label that is not there.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  std::optional<int> found;
  // The reply is a revision number and the layout, and the layout is an identifier, its properties
  // and its children. Hence index 1 here and index 2 below.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
    // The array of children is of type av, so each child has to be taken out of its variant before
    // its three fields can be read.
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const gchar* text = nullptr;
    // An entry without a label, such as a separator, fails the lookup and is passed over.
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  }
  g_variant_unref(reply);
  return found;
}

TEST(NotificationArea, ShowsTheDrawnIconAndTakesTheMenu) {
  // Checked before anything is started, so a machine without these programs skips the test and
  // leaves no process behind.
  for (const char* tool : {"Xvfb", "dbus-daemon"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (tools/install_deps.sh)";
  }
  testing_support::TempDir app;
  // The runtime in this application directory only sleeps, so whatever is started from it is a
  // live process that answers no request.
  app.write_script("brevane-runtime/brevane-runtime", "#!/bin/sh\nexec sleep 60\n");
  SessionBus session;
  // The process id picks a display between 2500 and 4499, which makes a clash between parallel
  // runs unlikely: process 4321 gets 2500 + 321, display :2821.
  const std::string display = ":" + std::to_string(2500 + ::getpid() % 2000);
  pm::Child xvfb = pm::popen_hidden({"Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  // The X server creates this socket when it starts to listen, so its appearance tells that
  // clients can connect. substr drops the colon, so :2821 gives X2821.
  const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
  for (const auto deadline = Clock::now() + PATIENCE; !fs::exists(socket) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  pm::StartOptions options;
  // The tray starts from the test's own environment, so that PATH and the like still hold, and the
  // entries below replace only what must be private.
  options.env = pm::current_environment();
  auto& env = *options.env;
  env["DISPLAY"] = display;
  env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  // Keeps GTK from looking for an accessibility bus, which this private session does not offer.
  env["NO_AT_BRIDGE"] = "1";
  // Application data and configuration both go to the temporary directory, which keeps the user's
  // own settings out of the test.
  env["ZURAZA_APP_DIR"] = app.path().string();
  env["XDG_CONFIG_HOME"] = app.path().string();
  // Nothing is expected to listen on this local port, so the probes of these services fail and the
  // icon turns to the down state.
  for (const char* name : {"ZURAZA_CONTEXT_URL", "ZURAZA_RUNNER_URL", "ZURAZA_EMBED_URL"}) env[name] = "http://127.0.0.1:9";
  options.stdin_stream = pm::Stream::null();
  pm::Child tray = pm::popen_hidden({BREVANE_RUNTIME_EXE, "brevane.__main__", "tray"}, options);

  std::optional<std::pair<std::string, std::string>> item;
  std::string icon_name;
  for (const auto deadline = Clock::now() + PATIENCE; Clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    // poll() has a value once the process has ended; checking it in each round reports a crash at
    // once instead of after the full wait.
    ASSERT_FALSE(tray.poll()) << "the tray ended early";
    // The item is kept once found, but its icon is read again in every round because the name
    // changes with the state.
    if (!item) item = session.item();
    if (item) icon_name = string_property(session.bus(), *item, "IconName");
    if (icon_name.rfind("brevane-down-", 0) == 0) break;  // the first probe: nothing answers
  }
  // The loop also ends at the deadline, so these two checks tell a tray that never registered from
  // one that never showed the down icon.
  ASSERT_TRUE(item);
  ASSERT_EQ(icon_name.rfind("brevane-down-", 0), 0u) << icon_name;
  EXPECT_EQ(string_property(session.bus(), *item, "Status"), "Active");
  // The title names only components that are not up: the four listed and the one that is up make
  // five.
  EXPECT_EQ(string_property(session.bus(), *item, "Title"),
            "BREVANE: 1/5 up | Tray supervisor: warn | Context service: down | Local runner: down | "
            "Retrieval (hybrid): warn");
  const fs::path theme = string_property(session.bus(), *item, "IconThemePath");
  EXPECT_EQ(theme, app.path() / ".tmp" / "tray" / "icons");

  // The item gives only a name and a directory; the panel, like this test, finds the picture as
  // name plus .png inside it.
  GdkPixbuf* picture = gdk_pixbuf_new_from_file((theme / (icon_name + ".png")).c_str(), nullptr);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 16);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  // A row takes stride bytes, which may include padding, and a pixel takes 4, so this is the pixel
  // in column 8 of row 8.
  const guchar* centre = pixels + 8 * stride + 8 * 4;
  // The centre is an opaque red and the top left corner a darker one, which shows that the icon
  // was really drawn and not left blank.
  EXPECT_EQ((std::array<int, 4>{centre[0], centre[1], centre[2], centre[3]}), (std::array<int, 4>{220, 38, 38, 255}));
  EXPECT_EQ((std::array<int, 3>{pixels[0], pixels[1], pixels[2]}), (std::array<int, 3>{130, 0, 0}));
  g_object_unref(picture);

  // The item publishes the path of its menu object, which lives under the same bus name.
  const std::string menu = string_property(session.bus(), *item, "Menu");
  const auto exit_id = menu_item(session.bus(), item->first, menu, "Exit");
  ASSERT_TRUE(exit_id) << menu;
  EXPECT_TRUE(menu_item(session.bus(), item->first, menu, "Open dashboard"));
  // Sends the event a panel sends on a click: entry, event type, unused data and a time of 0. The
  // tray may be gone before it replies, so the reply is only released if there is one, and the
  // exit status below decides.
  GVariant* clicked = g_dbus_connection_call_sync(session.bus(), item->first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                                  g_variant_new("(isvu)", *exit_id, "clicked", g_variant_new_int32(0), 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (clicked) g_variant_unref(clicked);
  // Choosing Exit has to end the process by itself with status 0 within the wait.
  EXPECT_EQ(tray.wait_for(std::chrono::seconds(60)), 0);
  // Exit must leave no "combined" service of this application directory running behind the tray.
  EXPECT_FALSE(orch::is_running(app.path(), "combined"));
}

}  // namespace
}  // namespace brevane::tray
