#pragma once
// The desktop script: a JSON document that sets up a simulated desktop, for
// tests and for running the real program with a foreground application that
// has a selection.
//
// {
//   "clock":      {"mode": "virtual" | "real", "startMs": <wall clock at start, ms since the
//   epoch>}, "self":       <our own process id>, "processes":  [{"id": 200, "image":
//   "C:\\Windows\\notepad.exe",
//                   "onCopy":  {"action": "copy" | "ignore", "text": "...", "delayMs": 40,
//                               "repeat": 1, "intervalMs": 0},
//                   "onPaste": {"action": "paste" | "ignore", "delayMs": 0}}],
//   "windows":    [{"handle": 10, "process": 200, "parent": null, "title": "Notes",
//                   "visible": true, "rect": [0, 0, 800, 600]}],
//   "elements":   [{"id": "edit", "parent": null, "window": 10, "processId": null,
//                   "name": "Text editor", "password": false, "rect": [0, 40, 800, 600],
//                   "textPattern": true,
//                   "selection": [{"text": "hello", "rectangles": [10, 50, 42, 16]}],
//                   "caret": [52, 50, 53, 66]}],
//   "foreground": 10,
//   "focus":      "edit",
//   "cursor":     [120, 60] | null,
//   "accessibles": [{"id": "doc", "window": 10, "object": "client" | "window", "parent": null,
//                    "state": 0, "text": "hello world", "selections": [[0, 5]],
//                    "characterBox": [10, 50, 8, 16], "childIds": 0}],
//   "clipboard":  [{"format": 13, "text": "before"}, {"name": "PNG", "hex": "89504e47"},
//                  {"format": 2, "globalMemory": false}, {"name": "Big", "size": 1048576}],
//   "failures":   [{"call": "get_text", "target": "edit", "code": "0x80070005",
//                   "times": 1, "blockMs": 0}],
//   "doubleClick": {"timeMs": 500, "width": 4, "height": 4},
//   "primary":    {"owner": 10, "text": "selected"},
//   "windowClasses": [{"window": 10, "names": ["notepad", "Notepad"]}],
//   "terminals":  ["edit"],
//   "readOnly":   ["edit"]
// }
//
// Only a process's "id", a window's "handle" and "process", an element's
// "id", a range's "text" and a failure's "call" are required; every other
// member may be left out. Keys are strict: an unknown or repeated key is
// refused. Rectangles and points may also be given as objects ({"left": ...},
// {"x": ..., "y": ...}).
//
// Defaults: a virtual clock starting at 1700000000000 ms ("startMs" counts
// only on a virtual clock; a real one reads the machine's wall clock); our
// own process 1; applications that copy their focused selection 30 ms after
// Ctrl+C, once, and paste at once on Ctrl+V; visible windows; no foreground
// window, focus or cursor; an empty clipboard; a double-click time of 500 ms
// within 4 x 4 pixels; no primary selection.
//
// Windows come in z-order, topmost first; a window with a "parent" is a child
// window of it. An element with a "window" is that window's root element; the
// others hang below their "parent" and belong to the same window. An
// element's process is its own "processId" or its window's process.
// "selection" lists the selected text ranges in order; each range's
// "rectangles" are left, top, width, height quadruples, or null for an array
// that cannot be read as numbers.
//
// A clipboard entry is a standard format ("format") or a registered one
// ("name"), never both; its data is "text" (CF_UNICODETEXT as UTF-16 with a terminating
// zero, CF_TEXT / CF_OEMTEXT as the bytes with a terminating zero, anything
// else as the UTF-8 bytes) or "hex" bytes, padded with zero bytes up to
// "size" when that is given; "globalMemory": false stands for a handle that
// is no global memory block (bitmaps, metafiles).
//
// Accessible objects: one with a "window" is that window's client object
// ("object": "client", the default) or window object ("window"); the others
// hang below their "parent", in script order, after "childIds" simple
// children (child ids, not objects). An object with a "text" offers the
// IAccessible2 text interface: offsets count the text's UTF-16 units,
// "selections" are start and end offsets as the object reports them (they
// need not be valid), and character i lies at x + i * width of the
// "characterBox" (x, y, width, height; default 0, 0, 8, 16). "state" holds
// the object's state bits (0x20000000 is a protected field).
//
// A failure makes a call fail with "code" (an HRESULT or a last error, as that
// call reports; "0x" hex or a decimal number). "target" limits it to one
// element id (UI Automation calls, text ranges included), accessible object
// id (Active Accessibility and IAccessible2 calls), window handle, process
// id, clipboard format (decimal) or thread name. "times" counts the
// calls it applies to (-1: all). "blockMs" holds the call for that long in
// real time first; without a code the call then goes ahead.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/desktop/types.hpp"
#include "json/read.hpp"

namespace velnara::desktop::sim {

// Every desktop call that a failure can be put on.
enum class Call : std::uint8_t {
    GetForegroundWindow,
    GetWindowThreadProcessId,
    GetCursorPos,
    WindowFromPoint,
    GetAncestorRoot,
    GetWindowTextLength,
    GetWindowText,
    IsWindowVisible,
    EnumWindows,
    SetForegroundWindow,
    OpenProcess,
    QueryFullProcessImageName,
    CloseHandle,
    CoInitializeEx,
    CreateUiAutomation,
    GetFocusedElement,
    ElementFromPoint,
    ElementFromHandle,
    GetRawViewWalker,
    GetParentElement,
    GetCurrentProcessId,
    GetCurrentIsPassword,
    GetCurrentName,
    GetCurrentBoundingRectangle,
    GetCurrentTextPattern,
    SetFocus,
    GetSelection,
    GetLength,
    GetElement,
    GetText,
    GetBoundingRectangles,
    Select,
    OpenClipboard,
    CloseClipboard,
    EmptyClipboard,
    EnumClipboardFormats,
    CountClipboardFormats,
    GetClipboardFormatName,
    IsClipboardFormatAvailable,
    GetClipboardData,
    SetClipboardData,
    RegisterClipboardFormat,
    GlobalAlloc,
    GlobalLock,
    GlobalUnlock,
    GlobalSize,
    GlobalFree,
    OleInitialize,
    OleGetClipboard,
    OleSetClipboard,
    OleFlushClipboard,
    VkKeyScan,
    SendInput,
    StartThread,
    GetClipboardSequenceNumber,
    AccessibleObjectFromWindow,
    AccessibleChildren,
    QueryAccessible,
    QueryServiceProvider,
    QueryService,
    GetAccState,
    GetAccChildCount,
    Ia2GetNSelections,
    Ia2GetSelection,
    Ia2GetNCharacters,
    Ia2GetCharacterExtents,
    Ia2GetText,
};

enum class ClockMode : std::uint8_t { VirtualTime, RealTime };
enum class CopyAction : std::uint8_t { Copy, Ignore };
enum class PasteAction : std::uint8_t { Paste, Ignore };

struct ClockSpec {
    ClockMode mode = ClockMode::VirtualTime;
    std::int64_t start_ms = 1'700'000'000'000;
};

struct CopyBehaviour {
    CopyAction action = CopyAction::Copy;
    std::optional<std::string> text;  // absent: the focused element's selected text
    std::int64_t delay_ms = 30;
    std::uint32_t repeat = 1;
    std::int64_t interval_ms = 0;
};

struct PasteBehaviour {
    PasteAction action = PasteAction::Paste;
    std::int64_t delay_ms = 0;
};

struct ProcessSpec {
    ProcessId id = 0;
    std::string image;
    CopyBehaviour on_copy;
    PasteBehaviour on_paste;
};

struct WindowSpec {
    WindowHandle handle = 0;
    ProcessId process = 0;
    std::optional<WindowHandle> parent;
    std::string title;
    bool visible = true;
    Rect rect;
};

struct RangeSpec {
    std::string text;
    std::optional<std::vector<double>> rectangles = std::vector<double>{};
};

struct ElementSpec {
    std::string id;
    std::optional<std::string> parent;
    std::optional<WindowHandle> window;
    std::optional<ProcessId> process_id;
    std::string name;
    bool password = false;
    Rect rect;
    bool text_pattern = false;
    std::vector<RangeSpec> selection;
    std::optional<Rect> caret{};  // the text cursor's box; none for no caret
};

struct ClipboardEntrySpec {
    std::optional<ClipboardFormat> format;
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::string> hex;
    bool global_memory = true;
    std::optional<std::uint64_t> size;  // zero bytes appended up to this size
};

enum class AccessibleRoot : std::uint8_t { Client, Window };

struct Ia2SelectionSpec {
    std::int32_t start = 0;
    std::int32_t end = 0;
};

struct CharacterBoxSpec {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 8;
    std::int32_t height = 16;
};

struct AccessibleSpec {
    std::string id;
    std::optional<std::string> parent;
    std::optional<WindowHandle> window;
    AccessibleRoot object = AccessibleRoot::Client;
    std::uint32_t state = 0;
    std::optional<std::string> text;  // present: the object offers IAccessibleText
    std::vector<Ia2SelectionSpec> selections;
    CharacterBoxSpec character_box;
    std::int32_t child_ids = 0;
};

struct FailureSpec {
    Call call = Call::GetForegroundWindow;
    std::optional<std::string> target;
    std::optional<json::Value> code;  // "0x..." text or a number
    std::int32_t times = -1;
    std::int64_t block_ms = 0;
};

struct DoubleClickSpec {
    std::uint32_t time_ms = 500;
    std::int32_t width = 4;
    std::int32_t height = 4;
};

// The names of a window's class.
struct WindowClassSpec {
    WindowHandle window = 0;
    std::vector<std::string> names;
};

// The primary selection: the window that owns it and the text it answers with
// (none: it answers with no text).
struct PrimarySpec {
    WindowHandle owner = 0;
    std::optional<std::string> text;
};

struct DesktopScript {
    ClockSpec clock;
    ProcessId self = 1;
    std::vector<ProcessSpec> processes;
    std::vector<WindowSpec> windows;
    std::vector<ElementSpec> elements;
    std::optional<WindowHandle> foreground;
    std::optional<std::string> focus;
    std::optional<Point> cursor;
    std::vector<ClipboardEntrySpec> clipboard;
    std::vector<FailureSpec> failures;
    DoubleClickSpec double_click;
    std::vector<AccessibleSpec> accessibles;
    std::optional<PrimarySpec> primary;
    std::vector<WindowClassSpec> window_classes;
    std::vector<std::string> terminals;  // ids of elements that are terminals
    std::vector<std::string> read_only;  // ids of elements whose text cannot be edited
};

[[nodiscard]] std::expected<DesktopScript, std::string> parse_desktop_script(
    std::string_view json_text);
[[nodiscard]] std::expected<DesktopScript, std::string> read_desktop_script_file(
    const std::filesystem::path& path);

// "0x80070005", "5" or 5.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_failure_code(const json::Value& code);

}  // namespace velnara::desktop::sim

namespace velnara::json {

template <>
struct EnumSpec<desktop::sim::Call> {
    static constexpr std::array<std::string_view, 67> names{
        "get_foreground_window",
        "get_window_thread_process_id",
        "get_cursor_pos",
        "window_from_point",
        "get_ancestor_root",
        "get_window_text_length",
        "get_window_text",
        "is_window_visible",
        "enum_windows",
        "set_foreground_window",
        "open_process",
        "query_full_process_image_name",
        "close_handle",
        "co_initialize_ex",
        "create_ui_automation",
        "get_focused_element",
        "element_from_point",
        "element_from_handle",
        "get_raw_view_walker",
        "get_parent_element",
        "get_current_process_id",
        "get_current_is_password",
        "get_current_name",
        "get_current_bounding_rectangle",
        "get_current_text_pattern",
        "set_focus",
        "get_selection",
        "get_length",
        "get_element",
        "get_text",
        "get_bounding_rectangles",
        "select",
        "open_clipboard",
        "close_clipboard",
        "empty_clipboard",
        "enum_clipboard_formats",
        "count_clipboard_formats",
        "get_clipboard_format_name",
        "is_clipboard_format_available",
        "get_clipboard_data",
        "set_clipboard_data",
        "register_clipboard_format",
        "global_alloc",
        "global_lock",
        "global_unlock",
        "global_size",
        "global_free",
        "ole_initialize",
        "ole_get_clipboard",
        "ole_set_clipboard",
        "ole_flush_clipboard",
        "vk_key_scan",
        "send_input",
        "start_thread",
        "get_clipboard_sequence_number",
        "accessible_object_from_window",
        "accessible_children",
        "query_accessible",
        "query_service_provider",
        "query_service",
        "get_acc_state",
        "get_acc_child_count",
        "ia2_get_n_selections",
        "ia2_get_selection",
        "ia2_get_n_characters",
        "ia2_get_character_extents",
        "ia2_get_text",
    };
};

template <>
struct EnumSpec<desktop::sim::ClockMode> {
    static constexpr std::array<std::string_view, 2> names{"virtual", "real"};
};
template <>
struct EnumSpec<desktop::sim::CopyAction> {
    static constexpr std::array<std::string_view, 2> names{"copy", "ignore"};
};
template <>
struct EnumSpec<desktop::sim::PasteAction> {
    static constexpr std::array<std::string_view, 2> names{"paste", "ignore"};
};

template <>
struct RecordSpec<desktop::Point> {
    using R = desktop::Point;
    static constexpr std::string_view description = "struct Point";
    static constexpr std::array fields{field<&R::x>("x"), field<&R::y>("y")};
};

template <>
struct RecordSpec<desktop::Rect> {
    using R = desktop::Rect;
    static constexpr std::string_view description = "struct Rect";
    static constexpr std::array fields{
        field<&R::left>("left"),
        field<&R::top>("top"),
        field<&R::right>("right"),
        field<&R::bottom>("bottom"),
    };
};

template <>
struct RecordSpec<desktop::sim::ClockSpec> {
    using R = desktop::sim::ClockSpec;
    static constexpr std::string_view description = "struct Clock";
    static constexpr std::array fields{
        field<&R::mode>("mode", Presence::Defaulted),
        field<&R::start_ms>("startMs", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::CopyBehaviour> {
    using R = desktop::sim::CopyBehaviour;
    static constexpr std::string_view description = "struct CopyBehaviour";
    static constexpr std::array fields{
        field<&R::action>("action", Presence::Defaulted),
        field<&R::text>("text", Presence::Defaulted),
        field<&R::delay_ms>("delayMs", Presence::Defaulted),
        field<&R::repeat>("repeat", Presence::Defaulted),
        field<&R::interval_ms>("intervalMs", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::PasteBehaviour> {
    using R = desktop::sim::PasteBehaviour;
    static constexpr std::string_view description = "struct PasteBehaviour";
    static constexpr std::array fields{
        field<&R::action>("action", Presence::Defaulted),
        field<&R::delay_ms>("delayMs", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::ProcessSpec> {
    using R = desktop::sim::ProcessSpec;
    static constexpr std::string_view description = "struct Process";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::image>("image", Presence::Defaulted),
        field<&R::on_copy>("onCopy", Presence::Defaulted),
        field<&R::on_paste>("onPaste", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::WindowSpec> {
    using R = desktop::sim::WindowSpec;
    static constexpr std::string_view description = "struct Window";
    static constexpr std::array fields{
        field<&R::handle>("handle"),
        field<&R::process>("process"),
        field<&R::parent>("parent", Presence::Defaulted),
        field<&R::title>("title", Presence::Defaulted),
        field<&R::visible>("visible", Presence::Defaulted),
        field<&R::rect>("rect", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::WindowClassSpec> {
    using R = desktop::sim::WindowClassSpec;
    static constexpr std::string_view description = "struct WindowClass";
    static constexpr std::array fields{
        field<&R::window>("window"),
        field<&R::names>("names"),
    };
};

template <>
struct RecordSpec<desktop::sim::PrimarySpec> {
    using R = desktop::sim::PrimarySpec;
    static constexpr std::string_view description = "struct Primary";
    static constexpr std::array fields{
        field<&R::owner>("owner"),
        field<&R::text>("text", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::RangeSpec> {
    using R = desktop::sim::RangeSpec;
    static constexpr std::string_view description = "struct Range";
    static constexpr std::array fields{
        field<&R::text>("text"),
        field<&R::rectangles>("rectangles", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::ElementSpec> {
    using R = desktop::sim::ElementSpec;
    static constexpr std::string_view description = "struct Element";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::parent>("parent", Presence::Defaulted),
        field<&R::window>("window", Presence::Defaulted),
        field<&R::process_id>("processId", Presence::Defaulted),
        field<&R::name>("name", Presence::Defaulted),
        field<&R::password>("password", Presence::Defaulted),
        field<&R::rect>("rect", Presence::Defaulted),
        field<&R::text_pattern>("textPattern", Presence::Defaulted),
        field<&R::selection>("selection", Presence::Defaulted),
        field<&R::caret>("caret", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::ClipboardEntrySpec> {
    using R = desktop::sim::ClipboardEntrySpec;
    static constexpr std::string_view description = "struct ClipboardEntry";
    static constexpr std::array fields{
        field<&R::format>("format", Presence::Defaulted),
        field<&R::name>("name", Presence::Defaulted),
        field<&R::text>("text", Presence::Defaulted),
        field<&R::hex>("hex", Presence::Defaulted),
        field<&R::global_memory>("globalMemory", Presence::Defaulted),
        field<&R::size>("size", Presence::Defaulted),
    };
};

template <>
struct EnumSpec<desktop::sim::AccessibleRoot> {
    static constexpr std::array<std::string_view, 2> names{"client", "window"};
};

template <>
struct RecordSpec<desktop::sim::Ia2SelectionSpec> {
    using R = desktop::sim::Ia2SelectionSpec;
    static constexpr std::string_view description = "struct Ia2Selection";
    static constexpr std::array fields{field<&R::start>("start"), field<&R::end>("end")};
};

template <>
struct RecordSpec<desktop::sim::CharacterBoxSpec> {
    using R = desktop::sim::CharacterBoxSpec;
    static constexpr std::string_view description = "struct CharacterBox";
    static constexpr std::array fields{
        field<&R::x>("x"),
        field<&R::y>("y"),
        field<&R::width>("width"),
        field<&R::height>("height"),
    };
};

template <>
struct RecordSpec<desktop::sim::AccessibleSpec> {
    using R = desktop::sim::AccessibleSpec;
    static constexpr std::string_view description = "struct Accessible";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::parent>("parent", Presence::Defaulted),
        field<&R::window>("window", Presence::Defaulted),
        field<&R::object>("object", Presence::Defaulted),
        field<&R::state>("state", Presence::Defaulted),
        field<&R::text>("text", Presence::Defaulted),
        field<&R::selections>("selections", Presence::Defaulted),
        field<&R::character_box>("characterBox", Presence::Defaulted),
        field<&R::child_ids>("childIds", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::FailureSpec> {
    using R = desktop::sim::FailureSpec;
    static constexpr std::string_view description = "struct Failure";
    static constexpr std::array fields{
        field<&R::call>("call"),
        field<&R::target>("target", Presence::Defaulted),
        field<&R::code>("code", Presence::Defaulted),
        field<&R::times>("times", Presence::Defaulted),
        field<&R::block_ms>("blockMs", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::DoubleClickSpec> {
    using R = desktop::sim::DoubleClickSpec;
    static constexpr std::string_view description = "struct DoubleClick";
    static constexpr std::array fields{
        field<&R::time_ms>("timeMs", Presence::Defaulted),
        field<&R::width>("width", Presence::Defaulted),
        field<&R::height>("height", Presence::Defaulted),
    };
};

template <>
struct RecordSpec<desktop::sim::DesktopScript> {
    using R = desktop::sim::DesktopScript;
    static constexpr std::string_view description = "struct DesktopScript";
    static constexpr std::array fields{
        field<&R::clock>("clock", Presence::Defaulted),
        field<&R::self>("self", Presence::Defaulted),
        field<&R::processes>("processes", Presence::Defaulted),
        field<&R::windows>("windows", Presence::Defaulted),
        field<&R::elements>("elements", Presence::Defaulted),
        field<&R::foreground>("foreground", Presence::Defaulted),
        field<&R::focus>("focus", Presence::Defaulted),
        field<&R::cursor>("cursor", Presence::Defaulted),
        field<&R::clipboard>("clipboard", Presence::Defaulted),
        field<&R::failures>("failures", Presence::Defaulted),
        field<&R::double_click>("doubleClick", Presence::Defaulted),
        field<&R::accessibles>("accessibles", Presence::Defaulted),
        field<&R::primary>("primary", Presence::Defaulted),
        field<&R::window_classes>("windowClasses", Presence::Defaulted),
        field<&R::terminals>("terminals", Presence::Defaulted),
        field<&R::read_only>("readOnly", Presence::Defaulted),
    };
};

}  // namespace velnara::json
