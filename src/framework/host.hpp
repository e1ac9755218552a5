#pragma once
// The desktop framework as the shell and the commands see it: one event loop,
// windows by label, events to every page, the tray, global shortcuts, the link
// opener, managed state and command calls. The real host draws windows with
// GTK and WebKit; the headless host keeps everything in memory for tests and
// the command runner. Nothing above this layer knows which one it runs on.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace velnara::framework {

struct HostError {
    std::string message;
    friend bool operator==(const HostError&, const HostError&) = default;
};

template <class T>
using HostResult = std::expected<T, HostError>;

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A screen rectangle in physical pixels; right and bottom are exclusive.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    Rect bounds;
    Rect work_area;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The answer to one command call. Copies share one call; the first answer
// wins and later ones are ignored, so a call is answered exactly once from
// whichever thread finishes it. Answers travel through the host's event loop
// in the same queue as events, so an event emitted before a reply reaches the
// pages before it.
class Reply {
public:
    using Deliver = std::function<void(bool ok, std::string json_text)>;

    Reply() = default;
    explicit Reply(Deliver deliver);

    // `json_text` is the JSON text of the reply or failure value.
    void resolve(std::string json_text) const;
    void reject(std::string json_text) const;
    bool answered() const;

private:
    struct Shared {
        std::once_flag once;
        Deliver deliver;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Shared> shared_;
};

// Raw bytes in place of an argument object (a page may send a binary payload).
struct BytesPayload {
    std::string bytes;
};

struct CommandCall {
    std::string name;
    // The argument object in canonical form (each key once, sorted), or bytes.
    std::variant<json::Value, BytesPayload> arguments;
    std::string window_label;
    Reply reply;
};

// Handles a call; returns false for a name it does not know (the host then
// answers the call with its not-found text).
using CommandHandler = std::function<bool(CommandCall call)>;

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(ShortcutState)>;

struct TrayItem {
    std::string id;
    std::string label;
    bool separator = false;
};

// Values registered once and reached by type for the life of the process.
class ManagedState {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class Host {
public:
    virtual ~Host() = default;

    // ---- event loop ----
    // Runs `task` on the main loop after everything posted before it.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;
    // Ends the event loop and starts the program again.
    virtual void restart() = 0;

    // ---- windows, by label ----
    virtual bool window_exists(std::string_view label) = 0;
    virtual HostResult<void> show_window(std::string_view label) = 0;
    // Shows without taking the keyboard focus (the toolbar beside a selection).
    virtual HostResult<void> show_window_inactive(std::string_view label) = 0;
    virtual HostResult<void> hide_window(std::string_view label) = 0;
    virtual HostResult<void> focus_window(std::string_view label) = 0;
    virtual HostResult<void> set_window_position(std::string_view label, Point position) = 0;
    virtual HostResult<Point> window_position(std::string_view label) = 0;
    virtual HostResult<Size> window_size(std::string_view label) = 0;
    virtual HostResult<void> set_always_on_top(std::string_view label, bool on_top) = 0;
    virtual HostResult<void> toggle_maximize(std::string_view label) = 0;
    virtual HostResult<void> start_dragging(std::string_view label) = 0;
    virtual HostResult<Point> cursor_position() = 0;
    // The monitor whose bounds contain `point`, or none.
    virtual HostResult<std::optional<Monitor>> monitor_at(Point point) = 0;

    // ---- events to every page ----
    virtual HostResult<void> emit(std::string_view event, std::string payload_json) = 0;

    // ---- tray ----
    virtual HostResult<void> create_tray(std::vector<TrayItem> items, std::function<void(std::string_view id)> on_item,
                                         std::function<void()> on_icon_activate) = 0;
    virtual HostResult<void> set_tray_item_label(std::string_view id, std::string label) = 0;

    // ---- global shortcuts ----
    // The handler is called once when the keys go down (on the main loop) and
    // once when the shortcut's key is released (on a short-lived thread).
    virtual HostResult<void> register_shortcut(std::string_view text, ShortcutHandler handler) = 0;
    virtual HostResult<void> unregister_shortcut(std::string_view text) = 0;

    // ---- links ----
    virtual HostResult<void> open_link(std::string_view url) = 0;

    // ---- commands ----
    virtual void set_command_handler(CommandHandler handler) = 0;

    ManagedState& state() { return state_; }

private:
    ManagedState state_;
};

// The framework's own rejection texts.
std::string command_not_found_text(std::string_view name);
std::string not_managed_text(std::string_view key, std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// A text as a JSON string value (the framework sends its texts so).
std::string json_string(std::string_view text);

}  // namespace velnara::framework
