/*
 * Shows the tray icon with its menu and turns clicks into tasks posted to the main loop. create
 * picks the icon, builds the menu, puts a filter on the session bus and then exports the
 * indicator. Menu clicks come as GTK signals, the icon's secondary activation through the filter
 * on the bus's worker thread; both work through the shared Callbacks and leave Impl alone. close
 * undoes these steps, and through Impl's destructor it also cleans up when create fails halfway.
 */
#include "host/gtk/desktop/tray_indicator.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace velnara::host::gtk {
namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* secondary_activate = "SecondaryActivate";
constexpr const char* icon_file_name = "velnara.png";

std::unexpected<DesktopError> fail(std::string message) {
    return std::unexpected(DesktopError{std::move(message)});
}

// The library's object path for an indicator id: every byte that is not a
// letter or digit becomes "_".
std::string item_object_path(std::string_view id) {
    // The filter compares incoming calls with this path, so it must equal the one the library
    // exports: "my-app.1" becomes "/org/ayatana/NotificationItem/my_app_1".
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : id) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        path += plain ? c : '_';
    }
    return path;
}

// The built-in 16-pixel image of the mark as RGBA rows.
TrayIconPixels decode_default_icon() {
    TrayIconPixels pixels{};  // transparent should the image not decode
    GdkPixbuf* image = load_app_icon(tray_icon_size);
    if (!image)
        return pixels;
    // The row copy below relies on this exact layout, four bytes a pixel; an image in another
    // layout leaves the pixels transparent.
    if (gdk_pixbuf_get_width(image) == tray_icon_size &&
        gdk_pixbuf_get_height(image) == tray_icon_size && gdk_pixbuf_get_has_alpha(image) &&
        gdk_pixbuf_get_n_channels(image) == 4 && gdk_pixbuf_get_bits_per_sample(image) == 8) {
        const guchar* rows = gdk_pixbuf_read_pixels(image);
        // Rows in the pixbuf may be padded, while the target is packed. At 16 pixels a row is 64
        // bytes, so row 2 is read at 2 * stride and written at byte 128.
        const int stride = gdk_pixbuf_get_rowstride(image);
        for (int y = 0; y < tray_icon_size; ++y)
            std::copy_n(rows + y * stride, tray_icon_size * 4, &pixels[y * tray_icon_size * 4]);
    }
    g_object_unref(image);
    return pixels;
}

// What the signal handlers and the bus filter call; shared so that either
// may outlive the tray for a moment without dangling.
struct Callbacks {
    Post post;
    std::function<void(std::string_view)> on_item;
    std::function<void()> on_icon_activate;
};

// Belongs to one menu entry's signal connection, which frees it through free_item_slot when the
// connection goes, at the latest with the entry itself.
struct ItemSlot {
    std::string id;
    std::shared_ptr<Callbacks> callbacks;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* slot = static_cast<ItemSlot*>(data);
    // The shell's handler runs outside the menu's signal emission.
    slot->callbacks->post([callbacks = slot->callbacks, id = slot->id] { callbacks->on_item(id); });
}

void free_item_slot(gpointer data, GClosure*) {
    delete static_cast<ItemSlot*>(data);
}

// Shared between threads: close clears open on its caller's thread while the filter may be reading
// it on the bus's worker thread, hence the atomic.
struct FilterState {
    std::string object_path;
    std::shared_ptr<Callbacks> callbacks;
    std::atomic<bool> open{true};
};

// Runs on the bus's worker thread for every message. The icon's secondary
// activation is answered here and reported as the icon's activation; the
// library never sees it, so it cannot also activate a menu entry.
GDBusMessage* filter_secondary_activate(GDBusConnection* connection, GDBusMessage* message,
                                        gboolean incoming, gpointer data) {
    auto* state = static_cast<FilterState*>(data);
    // The filter sees outgoing messages and replies as well. Returning the message passes it on
    // unchanged.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    // All three must match: the interface, the member and this item's own path. A missing path
    // counts as "", which matches no item.
    if (g_strcmp0(g_dbus_message_get_interface(message), item_interface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), secondary_activate) != 0 ||
        state->object_path !=
            (g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : ""))
        return message;
    // Once the tray is closing, the callback must not be posted any more.
    if (!state->open.load())
        return message;
    // A caller that asked for no reply must not be sent one.
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
    }
    // Only the callbacks are captured, not the state, which the bus may free before the task runs.
    // Posting also moves the call off this worker thread.
    state->callbacks->post([callbacks = state->callbacks] { callbacks->on_icon_activate(); });
    // The filter owns the message it was given, and null tells the bus to drop it, so the
    // reference has to be released here.
    g_object_unref(message);
    return nullptr;
}

void free_filter_state(gpointer data) {
    delete static_cast<FilterState*>(data);
}

// A private directory for the icon: "velnara-<pid>" under the parent, or a
// fresh "velnara-XXXXXX" when that name is taken (a pid reused after a crash).
std::optional<std::string> make_private_directory(std::string parent) {
    // An absolute XDG_RUNTIME_DIR is preferred, then an absolute TMPDIR, then /tmp.
    if (parent.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && runtime[0] == '/') {
            parent = runtime;
        } else {
            const char* tmp = std::getenv("TMPDIR");
            parent = (tmp && tmp[0] == '/') ? tmp : "/tmp";
        }
    }
    // Process 4242 with the parent "/run/user/1000" gets "/run/user/1000/velnara-4242". mkdir
    // fails on an existing name, so a directory already there is not taken over.
    std::string path = parent + "/velnara-" + std::to_string(getpid());
    if (mkdir(path.c_str(), 0700) == 0) {
        // mkdir's mode is cut by the umask: 0177 would leave 0600, a directory that cannot be
        // entered. chmod sets the full 0700.
        if (chmod(path.c_str(), 0700) == 0)
            return path;
        rmdir(path.c_str());
        return std::nullopt;
    }
    std::string templ = parent + "/velnara-XXXXXX";
    // Fills in the X's in place, so templ then holds the real path.
    if (mkdtemp(templ.data()))
        return templ;  // mkdtemp makes it 0700
    return std::nullopt;
}

bool write_icon(const std::string& path, const TrayIconPixels& icon) {
    // Copies the pixels; the pixbuf then keeps its own reference to the copy, so the one held here
    // can go before the save.
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, tray_icon_size, tray_icon_size, tray_icon_size * 4);
    g_bytes_unref(bytes);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    if (error)
        g_error_free(error);
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace

const TrayIconPixels& default_tray_icon() {
    // Decoded on first use and kept for the life of the process, including a transparent result.
    static const TrayIconPixels icon = decode_default_icon();
    return icon;
}

struct TrayIndicator::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;  // owned (sunk reference)
    // The widget pointers are borrowed from the menu and valid as long as it is, so close clears
    // both together. Separators are listed too.
    std::vector<std::pair<std::string, GtkWidget*>> items;
    GDBusConnection* bus = nullptr;
    guint filter_id = 0;
    FilterState* filter = nullptr;  // freed by the bus when the filter is gone
    std::string directory;
    std::string icon;  // the written file, if any
    std::string icon_name;
    std::string object_path;

    ~Impl() { close(); }

    // Each step clears what it released, so repeated calls and a half-built Impl are both fine.
    // The order is the filter, the indicator, the menu it shows, then the icon file it names.
    void close() {
        if (bus) {
            // Closed before removal, because a filter call may still be under way on the worker
            // thread. After the removal the bus may free the state at any moment, so the pointer
            // is dropped as well.
            if (filter)
                filter->open = false;
            g_dbus_connection_remove_filter(bus, filter_id);
            g_object_unref(bus);
            bus = nullptr;
            filter = nullptr;
        }
        if (indicator) {
            // Disposing the indicator takes its item and menu off the bus.
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
            indicator = nullptr;
        }
        if (menu) {
            // Destroying the menu takes its entries and their slots with it; the unref then gives
            // up the reference taken in create.
            gtk_widget_destroy(menu);
            g_object_unref(menu);
            menu = nullptr;
            items.clear();
        }
        if (!icon.empty()) {
            unlink(icon.c_str());
            icon.clear();
        }
        if (!directory.empty()) {
            // rmdir removes an empty directory only, so the icon file has to go first.
            rmdir(directory.c_str());
            directory.clear();
        }
    }
};

std::expected<TrayIndicator, DesktopError> TrayIndicator::create(
    std::vector<TrayEntry> entries, std::function<void(std::string_view id)> on_item,
    std::function<void()> on_icon_activate, Post post, TrayOptions options) {
    auto impl = std::make_unique<Impl>();
    auto callbacks = std::make_shared<Callbacks>(
        Callbacks{std::move(post), std::move(on_item), std::move(on_icon_activate)});

    // A theme icon is passed by name, and no directory or file is made.
    if (!options.icon_name.empty() && theme_has_icon(options.icon_name.c_str())) {
        impl->icon_name = options.icon_name;
    } else if (auto directory = make_private_directory(options.runtime_parent)) {
        // Without a place for the icon file the item is shown without an image.
        impl->directory = *directory;
        const std::string icon = *directory + "/" + icon_file_name;
        // If writing fails, icon_name stays empty, but the directory is already recorded and close
        // removes it.
        if (write_icon(icon, options.icon)) {
            impl->icon = icon;
            impl->icon_name = icon;
        }
    }

    impl->menu = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes it ours, to be released in close.
    g_object_ref_sink(impl->menu);
    for (TrayEntry& entry : entries) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.label.c_str());
        // Returning early destroys impl, which releases the menu and any icon file made so far.
        if (!item)
            return fail("cannot make the tray menu entry " + entry.id);
        if (!entry.separator) {
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                  new ItemSlot{entry.id, callbacks}, free_item_slot,
                                  GConnectFlags{});
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
        // The id is moved last, after the slot has taken its copy.
        impl->items.emplace_back(std::move(entry.id), item);
    }

    impl->object_path = item_object_path(options.indicator_id);
    // The filter goes on before the item is exported, so no activation slips past it.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the tray is still built, just without reports of the icon's secondary
    // activation.
    if (impl->bus) {
        // The connection owns the state from here on and frees it through free_filter_state; Impl
        // keeps the pointer just to clear open.
        impl->filter = new FilterState{impl->object_path, callbacks};
        impl->filter_id = g_dbus_connection_add_filter(impl->bus, filter_secondary_activate,
                                                       impl->filter, free_filter_state);
    }

    impl->indicator = app_indicator_new(options.indicator_id.c_str(), impl->icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl->indicator)
        return fail("cannot make the tray icon");
    app_indicator_set_title(impl->indicator, options.title.c_str());
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Made active last, so the item appears with its title and menu in place.
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return TrayIndicator(std::move(impl));
}

TrayIndicator::TrayIndicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIndicator::TrayIndicator(TrayIndicator&&) noexcept = default;
TrayIndicator& TrayIndicator::operator=(TrayIndicator&&) noexcept = default;
TrayIndicator::~TrayIndicator() = default;

// Takes the first entry whose id matches, so with duplicate ids the later ones cannot be reached.
// After close the list is empty and any id fails.
std::expected<void, DesktopError> TrayIndicator::set_label(std::string_view id, std::string label) {
    for (const auto& [item_id, item] : impl_->items) {
        if (item_id != id)
            continue;
        // A separator has no text to change, and its own message tells this apart from an unknown
        // id.
        if (GTK_IS_SEPARATOR_MENU_ITEM(item))
            return fail("the tray entry " + std::string(id) + " is a separator");
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), label.c_str());
        return {};
    }
    return fail("no tray entry " + std::string(id));
}

void TrayIndicator::close() {
    if (impl_)
        impl_->close();
}

// Either the theme's name, the full path of the written file, or empty when there is no image.
// Unlike icon_path, it keeps its value after close.
std::string TrayIndicator::icon_name() const {
    return impl_->icon_name;
}

// Empty when the icon came from the theme or could not be written, and after close has deleted the
// file.
std::string TrayIndicator::icon_path() const {
    return impl_->icon;
}

std::string TrayIndicator::object_path() const {
    return impl_->object_path;
}

}  // namespace velnara::host::gtk
