#pragma once
// The desktop host as the shell and the commands see it: one event loop,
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
#include "platform/geometry.hpp"

namespace velnara::host {

struct HostError {
    std::string message;
    friend bool operator==(const HostError&, const HostError&) = default;
};

template <class T>
using HostResult = std::expected<T, HostError>;

using platform::Point;
using platform::Rect;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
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

enum class ShortcutState { Pressed, Released };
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
        if (it == values_.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// How an event may travel to a page that has not yet taken the ones before
// it: as sent, or as a piece of a text (see TextPiece), joined with the
// pieces of the same text queued next to it (the page then gets one event
// with their texts in order).
enum class EventJoin { Never, TextPieces };

// A piece of a text sent as an event, such as a streamed answer's delta. Its
// payload is a JSON object whose last member is "text": `head` is the
// payload's JSON text up to that member's value (`{...,"text":`), the same
// for every piece of one text, and `text` is the piece itself. Handed over
// so, a piece joins its neighbours by appending, and nothing reads the JSON
// back.
struct TextPiece {
    std::string_view head;
    std::string_view text;
};

// The piece's payload: its head, its text as a JSON string (as the JSON
// writer escapes it, invalid UTF-8 included), then the closing brace.
std::string piece_payload(TextPiece piece);

// What reaches the pages, in delivery order: an event, or the reply to a call.
struct PageMessage {
    enum class Kind { Event, Reply } kind = Kind::Event;
    std::string name;     // event name, or the command name of a reply
    std::string payload;  // event payload, or the reply's JSON text
    bool ok = true;       // replies: resolved or rejected
    std::uint64_t call_id = 0;
    // Events: TextPieces for a piece of a text, its payload written out.
    EventJoin join = EventJoin::Never;
};

// The look of what the host draws for the pages itself, such as the open
// option list of a select field: the session's own, or light or dark as the
// pages' theme says.
enum class NativeTheme { Session, Light, Dark };

// The host interface. Public methods are non-virtual: those that carry a
// promise (an event reaches the pages ahead of every reply answered after it;
// a call is answered exactly once; a call no handler takes is refused) keep
// it here, and each host implements only the protected *_impl primitives.
class Host {
  public:
    virtual ~Host() = default;

    // ---- event loop ----
    // Runs `task` on the main loop after everything posted before it.
    void post(std::function<void()> task) { post_impl(std::move(task)); }
    bool on_main_thread() const { return on_main_thread_impl(); }
    // Ends the event loop; the process then exits with `code`.
    void exit(int code) { exit_impl(code); }
    // Ends the event loop and starts the program again.
    void restart() { restart_impl(); }

    // ---- windows, by label ----
    bool window_exists(std::string_view label) { return window_exists_impl(label); }
    [[nodiscard]] HostResult<void> show_window(std::string_view label) {
        return show_window_impl(label);
    }
    // Shows without taking the keyboard focus (the toolbar beside a selection).
    [[nodiscard]] HostResult<void> show_window_inactive(std::string_view label) {
        return show_window_inactive_impl(label);
    }
    [[nodiscard]] HostResult<void> hide_window(std::string_view label) {
        return hide_window_impl(label);
    }
    [[nodiscard]] HostResult<void> focus_window(std::string_view label) {
        return focus_window_impl(label);
    }
    [[nodiscard]] HostResult<void> set_window_position(std::string_view label, Point position) {
        return set_window_position_impl(label, position);
    }
    [[nodiscard]] HostResult<Point> window_position(std::string_view label) {
        return window_position_impl(label);
    }
    [[nodiscard]] HostResult<Size> window_size(std::string_view label) {
        return window_size_impl(label);
    }
    [[nodiscard]] HostResult<void> set_always_on_top(std::string_view label, bool on_top) {
        return set_always_on_top_impl(label, on_top);
    }
    [[nodiscard]] HostResult<void> toggle_maximize(std::string_view label) {
        return toggle_maximize_impl(label);
    }
    [[nodiscard]] HostResult<void> start_dragging(std::string_view label) {
        return start_dragging_impl(label);
    }
    [[nodiscard]] HostResult<Point> cursor_position() { return cursor_position_impl(); }
    // The monitor whose bounds contain `point`, or none.
    [[nodiscard]] HostResult<std::optional<Monitor>> monitor_at(Point point) {
        return monitor_at_impl(point);
    }

    // ---- events to every page ----
    // Refused at once when the host cannot reach the pages; otherwise the
    // event joins the main loop's queue, the one replies travel through, so
    // it reaches the pages ahead of any reply answered after this returns.
    [[nodiscard]] HostResult<void> emit(std::string_view event, std::string payload_json);
    // As emit, for a piece of a text: a page that has not taken the pieces
    // before it may get those of one text waiting next to each other as one
    // event. The piece is copied before this returns.
    [[nodiscard]] HostResult<void> emit_piece(std::string_view event, TextPiece piece);

    // ---- tray ----
    [[nodiscard]] HostResult<void> create_tray(std::vector<TrayItem> items,
                                               std::function<void(std::string_view id)> on_item,
                                               std::function<void()> on_icon_activate) {
        return create_tray_impl(std::move(items), std::move(on_item), std::move(on_icon_activate));
    }
    [[nodiscard]] HostResult<void> set_tray_item_label(std::string_view id, std::string label) {
        return set_tray_item_label_impl(id, std::move(label));
    }

    // ---- global shortcuts ----
    // The handler is called once when the keys go down (on the main loop) and
    // once when the shortcut's key is released (on a short-lived thread).
    [[nodiscard]] HostResult<void> register_shortcut(std::string_view text,
                                                     ShortcutHandler handler) {
        return register_shortcut_impl(text, std::move(handler));
    }
    [[nodiscard]] HostResult<void> unregister_shortcut(std::string_view text) {
        return unregister_shortcut_impl(text);
    }

    // ---- links ----
    [[nodiscard]] HostResult<void> open_link(std::string_view url) { return open_link_impl(url); }

    // ---- the pages' theme, for what the host draws itself; main loop only ----
    void set_native_theme(NativeTheme theme) { set_native_theme_impl(theme); }

    // ---- commands ----
    // Page calls go to `handler` from now on (see serve_call).
    void set_command_handler(CommandHandler handler);

    ManagedState& state() { return state_; }

  protected:
    // Serves one call from a page: on the main loop, hands it to the command
    // handler; a call no handler takes is refused with the not-found text. Its
    // answer (the first only) reaches the pages through deliver_impl on the
    // loop, behind every event emitted before it; `answered` then runs there.
    void serve_call(std::uint64_t call_id, std::string name,
                    std::variant<json::Value, BytesPayload> arguments, std::string window_label,
                    std::function<void(const PageMessage&)> answered);

    // ---- what each host implements ----
    // Queues `task` on the main loop (first in, first out).
    virtual void post_impl(std::function<void()> task) = 0;
    virtual bool on_main_thread_impl() const = 0;
    // Hands an event or a reply to the pages; runs on the main loop, in queue order.
    virtual void deliver_impl(const PageMessage& message) = 0;
    // Queues an accepted event for deliver_impl, in the same queue as post_impl's
    // tasks. By default a task of its own; a host that relays long streams of
    // events may keep them in a cheaper form, as long as the order holds.
    // `join` is TextPieces for a piece of a text written out.
    virtual void queue_event_impl(std::string_view event, std::string payload_json, EventJoin join);
    // Queues an accepted piece of a text, in the same queue. By default it is
    // written out and queued as an event; a host that joins pieces for a page
    // that is behind keeps it as it is.
    virtual void queue_piece_impl(std::string_view event, TextPiece piece);
    // Whether the pages can take an event now; a refusal is emit's answer.
    [[nodiscard]] virtual HostResult<void> emit_impl(std::string_view event) = 0;
    virtual void exit_impl(int code) = 0;
    virtual void restart_impl() = 0;
    virtual bool window_exists_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> show_window_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> show_window_inactive_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> hide_window_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> focus_window_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> set_window_position_impl(std::string_view label,
                                                                    Point position) = 0;
    [[nodiscard]] virtual HostResult<Point> window_position_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<Size> window_size_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> set_always_on_top_impl(std::string_view label,
                                                                  bool on_top) = 0;
    [[nodiscard]] virtual HostResult<void> toggle_maximize_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<void> start_dragging_impl(std::string_view label) = 0;
    [[nodiscard]] virtual HostResult<Point> cursor_position_impl() = 0;
    [[nodiscard]] virtual HostResult<std::optional<Monitor>> monitor_at_impl(Point point) = 0;
    [[nodiscard]] virtual HostResult<void> create_tray_impl(
        std::vector<TrayItem> items, std::function<void(std::string_view id)> on_item,
        std::function<void()> on_icon_activate) = 0;
    [[nodiscard]] virtual HostResult<void> set_tray_item_label_impl(std::string_view id,
                                                                    std::string label) = 0;
    [[nodiscard]] virtual HostResult<void> register_shortcut_impl(std::string_view text,
                                                                  ShortcutHandler handler) = 0;
    [[nodiscard]] virtual HostResult<void> unregister_shortcut_impl(std::string_view text) = 0;
    [[nodiscard]] virtual HostResult<void> open_link_impl(std::string_view url) = 0;
    virtual void set_native_theme_impl(NativeTheme theme) = 0;

  private:
    ManagedState state_;
    std::mutex handler_mutex_;  // guards handler_
    CommandHandler handler_;
};

// The host's own rejection texts.
std::string command_not_found_text(std::string_view name);
std::string not_managed_text(std::string_view key, std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// A text as a JSON string value (the host sends its texts so).
std::string json_string(std::string_view text);

}  // namespace velnara::host
