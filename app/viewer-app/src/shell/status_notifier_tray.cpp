/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem object, plus a dbusmenu-style
 * menu object, both served by one Impl holding the tray's spec. install connects to the bus,
 * exports both objects and claims a unique bus name. It then watches the watcher's name: each
 * appearance triggers an asynchronous registration followed by a query for a host, and a
 * disappearance clears both flags. Panel property reads and method calls are answered from the
 * spec when they come in; clicks and menu activations are answered first and then handed to the
 * spec's callbacks. Destruction cancels pending calls before unexporting the objects and releasing
 * the name.
 */
#include "pv/viewer_app/shell/status_notifier_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace pv::viewer_app::shell {

namespace {

// The item and the menu live at these fixed object paths under the tray's own bus name. The item's
// Menu property points panels at kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Bounds the few synchronous calls made while installing, so a stuck bus cannot stop start-up.
constexpr int kBusCallTimeoutMs = 5000;

// The two interfaces must stay in this order: install exports interfaces[0] as the item and
// interfaces[1] as the menu.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Process-wide and atomic, so every tray installed in this process gets a different suffix in its
// bus name.
std::atomic<int> next_item_number{1};

// A property getter's answer: the value, or for a name the interface lacks, the D-Bus error the
// caller expects in place of an empty reply.
GVariant* known_property(GVariant* value, const char* prop, GError** err) {
  // A getter that returns nullptr with no error set would leave GDBus without an answer, so the
  // unknown-property error is filled in here.
  if (value == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return value;
}

// The reply of an asynchronous call, or nullptr when it failed; `cancelled` says the failure was
// the tray going away, after which the caller must not touch it.
GVariant* finish_call(GObject* source, GAsyncResult* result, bool& cancelled) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  cancelled = false;
  if (reply == nullptr) {
    // Only a cancellation counts as `cancelled`. Timeouts and errors from the watcher leave it
    // false, so callbacks go on to update the flags.
    cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
  }
  return reply;
}

}  // namespace

// Maps panel item calls onto the shell's icon events. Activate is a released left click,
// SecondaryActivate a released middle click, and ContextMenu a pressed right click. Scroll and any
// other name produce no event.
std::optional<TrayIconEvent> tray_event_for_call(std::string_view method) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::State;
  if (method == "Activate") return TrayIconEvent{Kind::click, Button::left, State::released};
  if (method == "SecondaryActivate") return TrayIconEvent{Kind::click, Button::middle, State::released};
  if (method == "ContextMenu") return TrayIconEvent{Kind::click, Button::right, State::pressed};
  return std::nullopt;
}

// Owns every bus resource of one tray. The D-Bus callbacks receive a raw pointer to it, so it must
// stay at one address for as long as anything is exported or pending; the tray keeps it behind a
// unique_ptr for that reason.
struct StatusNotifierTray::Impl {
  TraySpec spec;
  std::string name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  guint host_signal = 0;
  GCancellable* cancellable = nullptr;  // cancelled on destruction: pending replies find no Impl
  bool registered = false;              // the current watcher took the item
  bool host = false;                    // and says a panel shows items

  // Each release is guarded, so an Impl left half-built by a failed install cleans up only what it
  // got.
  ~Impl() {
    // Cancelling comes first so that async replies still in flight see a cancellation and do not
    // touch this Impl.
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (watch != 0) g_bus_unwatch_name(watch);
    if (bus != nullptr) {
      if (host_signal != 0) g_dbus_connection_signal_unsubscribe(bus, host_signal);
      if (item_object != 0) g_dbus_connection_unregister_object(bus, item_object);
      if (menu_object != 0) g_dbus_connection_unregister_object(bus, menu_object);
      // A name is stored only once install owns it. The flush pushes the ReleaseName call out
      // before the connection is dropped, since no reply is awaited.
      if (!name.empty()) {
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
  }

  // ---- The item ----

  GVariant* icon_pixmaps() const {
    // ARGB32 in network byte order, from the window icon's RGBA.
    GVariantBuilder pixmaps;
    // With no icon the array stays empty, which panels take to mean there is no pixmap.
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (spec.icon != nullptr) {
      std::string argb(spec.icon->size(), '\0');
      // Rotates each 4-byte RGBA pixel into ARGB order. For example, bytes (10, 20, 30, 255)
      // become (255, 10, 20, 30). Bytes after the last whole pixel stay zero.
      for (std::size_t i = 0; i + 3 < spec.icon->size(); i += 4) {
        argb[i] = static_cast<char>((*spec.icon)[i + 3]);
        argb[i + 1] = static_cast<char>((*spec.icon)[i]);
        argb[i + 2] = static_cast<char>((*spec.icon)[i + 1]);
        argb[i + 3] = static_cast<char>((*spec.icon)[i + 2]);
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      // The icon is always declared as 16 by 16, whatever length the spec's buffer has.
      g_variant_builder_add(&pixmaps, "(ii@ay)", 16, 16, bytes);
    }
    return g_variant_builder_end(&pixmaps);
  }

  // An empty a(iiay) used for the overlay and attention pixmaps and inside ToolTip.
  static GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  // Built fresh on every read, so spec changes would show in the next read. The tooltip text
  // serves both as Title and as the tooltip's title. Names not listed here return nullptr, which
  // known_property turns into an UnknownProperty error.
  GVariant* item_property(std::string_view prop) const {
    const char* title = spec.tooltip.c_str();
    if (prop == "Category") return g_variant_new_string("ApplicationStatus");
    if (prop == "Id") return g_variant_new_string(spec.id.c_str());
    if (prop == "Title") return g_variant_new_string(title);
    if (prop == "Status") return g_variant_new_string("Active");
    if (prop == "WindowId") return g_variant_new_int32(0);
    if (prop == "IconPixmap") return icon_pixmaps();
    if (prop == "OverlayIconPixmap" || prop == "AttentionIconPixmap") return no_pixmaps();
    if (prop == "IconName" || prop == "OverlayIconName" || prop == "AttentionIconName" ||
        prop == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // The tuple holds the icon name (empty), the pixmaps (none), the title (the tooltip text) and
    // the description (empty).
    if (prop == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title, "");
    // With ItemIsMenu true, a panel may open the menu on a left click instead of calling Activate.
    if (prop == "ItemIsMenu") return g_variant_new_boolean(spec.menu_on_left_click ? TRUE : FALSE);
    if (prop == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // Every item method, Scroll included, gets an empty success reply; the arguments are not read.
  // Only the three click methods go on to produce an event.
  void item_call(std::string_view method, GDBusMethodInvocation* invocation) {
    // Answer first: the handler may end the loop (Quit) or take a while.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (auto event = tray_event_for_call(method); event && spec.on_icon) spec.on_icon(*event);
  }

  // ---- The menu: the root (id 0) holds the items, ids 1..n in menu order ----

  [[nodiscard]] bool has_entry(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= spec.menu.size(); }

  // A null or empty list of names means every property is wanted, as with dbusmenu's GetLayout.
  static bool wanted(GVariant* names, const char* prop) {
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const char* n = nullptr;
      g_variant_get_child(names, i, "&s", &n);
      if (g_strcmp0(n, prop) == 0) return true;
    }
    return false;
  }

  // Callers must pass an id that has_entry accepts: id 0 is the root, and ids 1..n map to
  // spec.menu[id - 1].
  GVariant* entry_properties(gint32 id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const auto add = [&](const char* key, GVariant* value) {
      if (wanted(names, key)) {
        g_variant_builder_add(&props, "{sv}", key, value);
      } else {
        // The value was created floating. Sinking it and then dropping it frees it without
        // leaking.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else {
      const TrayMenuItem& item = spec.menu[static_cast<std::size_t>(id - 1)];
      add("type", g_variant_new_string("standard"));
      add("label", g_variant_new_string(item.text.c_str()));
      add("enabled", g_variant_new_boolean(item.enabled ? TRUE : FALSE));
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Only the root has children, so any item's layout has an empty child list. A depth of 0 stops
  // at the root; any other depth, including -1, lists every item. For example, GetLayout(0, -1,
  // []) gives the root plus n childless items, while GetLayout(0, 0, []) gives the root alone.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= spec.menu.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(id, names), g_variant_builder_end(&children));
  }

  // A "clicked" event on an item runs the menu handler with the item's id.
  void menu_event(gint32 id, const char* event_id) const {
    // Only "clicked" on a real item (id 1..n) reaches on_menu, with the item's own id from the
    // spec rather than its menu position. Other events, such as "hovered", and the root are
    // ignored.
    if (id <= 0 || !has_entry(id) || g_strcmp0(event_id, "clicked") != 0 || !spec.on_menu) return;
    spec.on_menu(spec.menu[static_cast<std::size_t>(id - 1)].id);
  }

  // Serves every dbusmenu method from the spec on each call. The layout revision is always 1, and
  // LayoutUpdated is never emitted here.
  void menu_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      // `names` came out of g_variant_get as a new reference, so it is released on this early
      // return as well.
      if (!has_entry(parent)) {
        g_variant_unref(names);
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchItem",
                                                   "no such menu item");
        return;
      }
      GVariant* tree = layout(parent, depth, names);
      g_variant_unref(names);
      // The `@` format takes ownership of the floating tree, so no separate unref is needed.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, tree));
    } else if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      const gsize n = g_variant_n_children(ids);
      // An empty id list means every entry, the root included (ids 0..n). Otherwise only the
      // listed ids are served, and unknown ones are silently skipped rather than reported.
      for (gsize i = 0; i < (n == 0 ? spec.menu.size() + 1 : n); ++i) {
        gint32 id = static_cast<gint32>(i);
        if (n != 0) g_variant_get_child(ids, i, "i", &id);
        if (has_entry(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const char* prop = nullptr;
      g_variant_get(params, "(i&s)", &id, &prop);
      GVariant* value = nullptr;
      if (has_entry(id)) {
        // Builds every property of the entry and picks one out of it. The lookup returns its own
        // reference, so the floating dictionary can be freed at once.
        GVariant* props = entry_properties(id, nullptr);
        value = g_variant_lookup_value(props, prop, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
      }
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchProperty",
                                                   "no such menu item or property");
        return;
      }
      // The reply holds its own reference to the value, so the lookup's reference is dropped here.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event_id = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!has_entry(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchItem",
                                                   "no such menu item");
        return;
      }
      // The event name points into the call's parameters, which belong to the invocation.
      // Returning a value frees the invocation, so the text is copied first.
      const std::string event(event_id);
      // Answer first: Quit ends the loop.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      menu_event(id, event.c_str());
    } else if (method == "EventGroup") {
      // Each id outside 0..n is reported back in idErrors. The rest are kept, with their names
      // copied, until after the reply.
      GVariant* events = g_variant_get_child_value(params, 0);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::pair<gint32, std::string>> accepted;
      for (gsize i = 0; i < g_variant_n_children(events); ++i) {
        gint32 id = 0;
        const char* event_id = nullptr;
        g_variant_get_child(events, i, "(i&svu)", &id, &event_id, nullptr, nullptr);
        if (has_entry(id)) {
          accepted.emplace_back(id, event_id);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Dispatched only after replying, for the same reason as in Event: a handler may end the
      // loop.
      for (const auto& [id, event] : accepted) menu_event(id, event.c_str());
    } else if (method == "AboutToShow") {
      // False tells the panel that the layout it holds is still current.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      // Two empty arrays: no item needs an update, and no id is in error.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // Any method not in the menu interface gets the standard unknown-method error.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  // Constant answers; Version 3 is the dbusmenu protocol version reported to panels.
  static GVariant* menu_property(std::string_view prop) {
    if (prop == "Version") return g_variant_new_uint32(3);
    if (prop == "TextDirection") return g_variant_new_string("ltr");
    if (prop == "Status") return g_variant_new_string("normal");
    if (prop == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // ---- Registration with the watcher ----

  void register_item() {
    // Asynchronous and cancellable, so a slow watcher cannot hold up the main loop. The callback
    // returns without touching Impl when cancelled, because by then the Impl is being destroyed.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          bool cancelled = false;
          GVariant* reply = finish_call(source, result, cancelled);
          if (reply == nullptr) {
            // A failed registration leaves the host flag as it was. shown() still reports false
            // because it needs both flags.
            if (!cancelled) static_cast<Impl*>(data)->registered = false;
            return;
          }
          g_variant_unref(reply);
          auto* impl = static_cast<Impl*>(data);
          // The host is asked only after the watcher has taken the item, and on every fresh
          // registration.
          impl->registered = true;
          impl->ask_host();
        },
        this);
  }

  // Reads the watcher's IsStatusNotifierHostRegistered property. `host` becomes true only when
  // that value is a boolean true; a failure or any other type sets it to false.
  void ask_host() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          bool cancelled = false;
          GVariant* reply = finish_call(source, result, cancelled);
          if (reply == nullptr) {
            if (!cancelled) static_cast<Impl*>(data)->host = false;
            return;
          }
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          auto* impl = static_cast<Impl*>(data);
          impl->host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        },
        this);
  }
};

// Takes over a fully installed Impl; only install() builds one.
StatusNotifierTray::StatusNotifierTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierTray::~StatusNotifierTray() = default;

// True only when the current watcher took the item and a host has been reported since. Both flags
// drop when the watcher's name vanishes.
bool StatusNotifierTray::shown() const { return impl_->registered && impl_->host; }
const std::string& StatusNotifierTray::bus_name() const { return impl_->name; }

// Runs in order: bus, cancellable, interface data, both exports, name claim, then the watcher
// hooks. Each early failure returns while `impl` still owns what was set up, and its destructor
// undoes that.
Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::install(TraySpec spec) {
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  GError* error = nullptr;
  // Builds the failure text from the pending GError, or "unknown error" when none was set, and
  // frees that error.
  const auto failure = [&error](const char* what) {
    std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return fail(std::move(text));
  };
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) return failure("connect to the session bus");
  impl->cancellable = g_cancellable_new();
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (impl->node == nullptr) return failure("read the tray's interfaces");

  // Static because GDBus keeps a pointer to the vtable. They are shared across trays, and each
  // export gets its own Impl as user data. The null set-property slot leaves every property
  // read-only.
  static const GDBusInterfaceVTable item_vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer data) { static_cast<Impl*>(data)->item_call(method, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError** err, gpointer data) {
        return known_property(static_cast<Impl*>(data)->item_property(prop), prop, err);
      },
      nullptr,
      {}};
  static const GDBusInterfaceVTable menu_vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
         GDBusMethodInvocation* invocation,
         gpointer data) { static_cast<Impl*>(data)->menu_call(method, params, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError** err, gpointer) {
        return known_property(Impl::menu_property(prop), prop, err);
      },
      nullptr,
      {}};
  // Exported before the name is claimed, so the objects already exist when the name becomes
  // visible on the bus.
  impl->item_object = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0], &item_vtable,
                                                        impl.get(), nullptr, &error);
  if (impl->item_object == 0) return failure("export the tray item");
  impl->menu_object = g_dbus_connection_register_object(impl->bus, kMenuPath, impl->node->interfaces[1], &menu_vtable,
                                                        impl.get(), nullptr, &error);
  if (impl->menu_object == 0) return failure("export the tray menu");

  // A name of our own, as panels expect: "org.kde.StatusNotifierItem-<pid>-<n>".
  const std::string name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_item_number.fetch_add(1));
  // Flag 4 makes the call fail at once instead of queueing for the name. The first tray in a
  // process with pid 4242 asks for "org.kde.StatusNotifierItem-4242-1".
  GVariant* reply =
      g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return failure("own the tray's bus name");
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Any answer other than 1 means another connection holds the name. The name is not stored in
  // that case, so the destructor sends no ReleaseName.
  if (answer != 1 /* PRIMARY_OWNER */) return fail("own the tray's bus name: " + name + " is taken");
  impl->name = name;

  // The panel may come later, go, or be replaced: register with each watcher that appears.
  impl->host_signal = g_dbus_connection_signal_subscribe(
      impl->bus, kWatcherName, kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
        // Sets `host` without checking the item's registration, and only for a host signal from
        // the watcher's name and path.
        static_cast<Impl*>(data)->host = true;
      },
      impl.get(), nullptr);
  // GDBus calls the appeared handler once the watcher's owner is known, including at start when
  // one already runs. Each new owner therefore gets a fresh registration.
  impl->watch = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) { static_cast<Impl*>(data)->register_item(); },
      [](GDBusConnection*, const char*, gpointer data) {
        // With the watcher gone, neither flag can be trusted, so shown() turns false until the
        // next registration succeeds.
        auto* gone = static_cast<Impl*>(data);
        gone->registered = false;
        gone->host = false;
      },
      impl.get(), nullptr);
  return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(impl)));
}

}  // namespace pv::viewer_app::shell
