/*
 * Keeps a whole Windows desktop in memory and answers system calls from it, so capture code can
 * run against scripted windows, elements, clipboard, keyboard and clock. Most calls go through
 * enter first, which counts them, runs due work and applies hooks and failure rules; the method
 * then takes mutex_ and works on the shared state. Methods ending in _locked expect mutex_ to be
 * held, while enter takes it itself and must be called without it. Automation objects hold the
 * desktop and an element id and look the element up again when used. Keys given to send_input
 * schedule application copies and pastes, which no background thread performs: they run when a
 * later call pumps the schedule.
 */
#include "capture/desktop/sim/sim_desktop.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>

#include "capture/desktop/sim/sim_accessible.hpp"
#include "platform/utf16.hpp"

namespace velnara::desktop::sim {
namespace {

// Handed out by get_desktop_window without an entry in windows_, so window lookups treat it as
// unknown unless a script adds a window with this very handle.
constexpr WindowHandle desktop_window = 0x10010;
// Virtual-key codes of letters equal their uppercase ASCII codes, which is also why vk_key_scan
// can compute its answer from the character.
constexpr std::uint16_t vk_c = 0x43;
constexpr std::uint16_t vk_v = 0x56;
// The left and right control keys have codes of their own besides the generic one; send_input
// takes any of the three as control being held.
constexpr std::uint16_t vk_lcontrol = 0xA2;
constexpr std::uint16_t vk_rcontrol = 0xA3;
// Returned by query_full_process_image_name when the path and its terminator do not fit the
// buffer.
constexpr Win32Error insufficient_buffer{122};
// Clipboard entries without global memory get this base plus their format as handle, so format 2
// becomes 0x7F000002. Such a handle has no entry in blocks_, so global_lock and global_size reject
// it; that holds as long as block handles stay below this range.
constexpr GlobalHandle non_memory_handle_base = 0x7F00'0000;

std::string decimal(std::uint64_t v) {
    return std::to_string(v);
}

// Lays text out as CF_UNICODETEXT expects: low byte first, then a two-byte terminator. "A" becomes
// 41 00 00 00, and empty text still yields the two zero bytes.
std::vector<std::byte> utf16_bytes_with_terminator(std::u16string_view text) {
    std::vector<std::byte> out;
    out.reserve(text.size() * 2 + 2);
    for (char16_t u : text) {
        out.push_back(static_cast<std::byte>(u & 0xFF));
        out.push_back(static_cast<std::byte>(u >> 8));
    }
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
    return out;
}

// Needs an even number of digits and no separators or prefix; an empty string gives an empty
// vector, not a failure.
std::optional<std::vector<std::byte>> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        // from_chars stops at the first bad character without an error if it has read a digit, so
        // "4g" would pass as 4. Comparing the end pointer rejects it.
        if (ec != std::errc{} || end != hex.data() + i + 2)
            return std::nullopt;
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// Folds a to z only. Other letters keep their case, so names that differ in the case of an
// accented letter stay different.
std::u16string fold_ascii(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

}  // namespace

// ---- the objects handed out by the simulated UI Automation ----

class SimDataObject final : public DataObject {
  public:
    // One format of a clipboard snapshot. The bytes are a copy, so they outlive the clipboard
    // block they came from; with global_memory false, ole_get_clipboard leaves them empty.
    struct Entry {
        ClipboardFormat format = 0;
        std::vector<std::byte> bytes;
        bool global_memory = true;
    };
    explicit SimDataObject(std::vector<Entry> entries) : entries(std::move(entries)) {}
    std::vector<Entry> entries;
};

// Stores an id instead of a pointer into elements_, so a removed element answers "not available"
// rather than leaving a dangling reference. If an element with the same id is added again, old
// handles work on the new one. The shared pointer keeps the desktop alive as long as a client
// holds the element.
class SimElement final : public UiaElement {
  public:
    SimElement(std::shared_ptr<SimDesktop> desktop, std::string id)
        : desktop_(std::move(desktop)), id_(std::move(id)) {}
    const std::string& id() const { return id_; }

    // The process may be inherited: element_process_locked falls back to the window of the element
    // or of its nearest ancestor that has one.
    ComResult<ProcessId> get_current_process_id() override {
        // enter comes before the lock because it takes mutex_ itself and may wait in a blocking
        // rule. Passing the id lets a rule aim at one element.
        if (auto code = desktop_->enter(Call::GetCurrentProcessId, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        if (!desktop_->find_element_locked(id_))
            return std::unexpected(hresult::uia_e_element_not_available);
        return desktop_->element_process_locked(id_);
    }
    ComResult<bool> get_current_is_password() override {
        if (auto code = desktop_->enter(Call::GetCurrentIsPassword, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        return e->password;
    }
    // Does not pass through enter, so this query is neither counted nor subject to failure rules,
    // and it does not run scheduled work. The read-only and caret queries below behave the same
    // way.
    ComResult<bool> get_current_is_terminal() override {
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        return e->terminal;
    }
    ComResult<bool> get_current_is_read_only() override {
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        return e->read_only;
    }
    ComResult<Rect> get_current_caret_rectangle() override {
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        // An element without a caret is a different case from a missing element, and gets the
        // general failure code instead of "not available".
        if (!e->caret)
            return std::unexpected(hresult::e_fail);
        return *e->caret;
    }
    ComResult<std::u16string> get_current_name() override {
        if (auto code = desktop_->enter(Call::GetCurrentName, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        return e->name;
    }
    ComResult<Rect> get_current_bounding_rectangle() override {
        if (auto code = desktop_->enter(Call::GetCurrentBoundingRectangle, id_)) {
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        return e->rect;
    }
    ComResult<UiaTextPatternPtr> get_current_text_pattern() override;
    ComResult<void> set_focus() override {
        if (auto code = desktop_->enter(Call::SetFocus, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        if (!desktop_->find_element_locked(id_))
            return std::unexpected(hresult::uia_e_element_not_available);
        // Only the focus moves; foreground_ stays. Since send_input picks the application by the
        // foreground window and copies read the focused element, both must belong to the same
        // process for a copy to find the selection.
        desktop_->focus_ = id_;
        return {};
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
};

// Stands for a position in the element's selection, not for fixed text. After set_selection, an
// existing range reads the new entry at its index, or reports "not available" if the selection has
// become shorter.
class SimTextRange final : public UiaTextRange {
  public:
    SimTextRange(std::shared_ptr<SimDesktop> desktop, std::string id, std::size_t index)
        : desktop_(std::move(desktop)), id_(std::move(id)), index_(index) {}

    ComResult<std::u16string> get_text(std::int32_t max_length) override {
        if (auto code = desktop_->enter(Call::GetText, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        const auto* range = find_locked();
        if (!range)
            return std::unexpected(hresult::uia_e_element_not_available);
        std::u16string text = range->text;
        // The limit counts UTF-16 units, and a negative one asks for the whole text. With 5,
        // "abcdefgh" is cut to "abcde"; a text of three units is returned as it is.
        if (max_length >= 0 && text.size() > static_cast<std::size_t>(max_length))
            text.resize(max_length);
        return text;
    }
    ComResult<BoundingRectangles> get_bounding_rectangles() override {
        if (auto code = desktop_->enter(Call::GetBoundingRectangles, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        const auto* range = find_locked();
        if (!range)
            return std::unexpected(hresult::uia_e_element_not_available);
        return range->rectangles;
    }
    ComResult<void> select() override {
        if (auto code = desktop_->enter(Call::Select, id_))
            return std::unexpected(HResult{*code});
        std::lock_guard lock(desktop_->mutex_);
        if (!find_locked())
            return std::unexpected(hresult::uia_e_element_not_available);
        // Selecting gives the element the focus and leaves its stored ranges unchanged.
        desktop_->focus_ = id_;
        return {};
    }

  private:
    // Call with desktop_->mutex_ held, and drop the pointer before releasing it: set_selection and
    // remove_element destroy the ranges.
    const SimDesktop::Range* find_locked() const {
        const auto* e = desktop_->find_element_locked(id_);
        if (!e || index_ >= e->selection.size())
            return nullptr;
        return &e->selection[index_];
    }
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
    std::size_t index_;
};

// The count is fixed when get_selection creates the array, so a client looping up to get_length
// sees a steady number even if the selection changes meanwhile. Whether a range still exists is
// found out by the range itself on use.
class SimTextRangeArray final : public UiaTextRangeArray {
  public:
    SimTextRangeArray(std::shared_ptr<SimDesktop> desktop, std::string id, std::size_t count)
        : desktop_(std::move(desktop)), id_(std::move(id)), count_(count) {}

    ComResult<std::int32_t> get_length() override {
        if (auto code = desktop_->enter(Call::GetLength, id_))
            return std::unexpected(HResult{*code});
        return static_cast<std::int32_t>(count_);
    }
    ComResult<UiaTextRangePtr> get_element(std::int32_t index) override {
        if (auto code = desktop_->enter(Call::GetElement, id_)) {
            // A rule may carry a success code. It then plays the case where a COM call reports
            // success but delivers a null pointer, which callers have to check separately from an
            // error.
            if (HResult{*code}.succeeded())
                return UiaTextRangePtr{};
            return std::unexpected(HResult{*code});
        }
        if (index < 0 || static_cast<std::size_t>(index) >= count_)
            return std::unexpected(hresult::e_invalid_arg);
        return std::make_shared<SimTextRange>(desktop_, id_, static_cast<std::size_t>(index));
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
    std::size_t count_;
};

class SimTextPattern final : public UiaTextPattern {
  public:
    SimTextPattern(std::shared_ptr<SimDesktop> desktop, std::string id)
        : desktop_(std::move(desktop)), id_(std::move(id)) {}

    // An element with nothing selected gives an array of length 0, not a null pointer; null comes
    // only from a rule with a success code.
    ComResult<UiaTextRangeArrayPtr> get_selection() override {
        if (auto code = desktop_->enter(Call::GetSelection, id_)) {
            if (HResult{*code}.succeeded())
                return UiaTextRangeArrayPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(id_);
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        return std::make_shared<SimTextRangeArray>(desktop_, id_, e->selection.size());
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
    std::string id_;
};

// Defined here because it creates a SimTextPattern, which must be a complete type by then. An
// element that lacks the pattern gives a successful null pointer, while a removed element gives an
// error, so callers can tell the two apart.
ComResult<UiaTextPatternPtr> SimElement::get_current_text_pattern() {
    if (auto code = desktop_->enter(Call::GetCurrentTextPattern, id_)) {
        if (HResult{*code}.succeeded())
            return UiaTextPatternPtr{};
        return std::unexpected(HResult{*code});
    }
    std::lock_guard lock(desktop_->mutex_);
    const auto* e = desktop_->find_element_locked(id_);
    if (!e)
        return std::unexpected(hresult::uia_e_element_not_available);
    if (!e->text_pattern)
        return UiaTextPatternPtr{};
    return std::make_shared<SimTextPattern>(desktop_, id_);
}

class SimTreeWalker final : public UiaTreeWalker {
  public:
    explicit SimTreeWalker(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}

    ComResult<UiaElementPtr> get_parent_element(const UiaElementPtr& element) override {
        // The cast fails for a null element as well as for one from another implementation. It has
        // to precede enter, which needs the id as target, so such a call is not counted.
        const auto* sim = dynamic_cast<const SimElement*>(element.get());
        if (!sim)
            return std::unexpected(hresult::e_invalid_arg);
        if (auto code = desktop_->enter(Call::GetParentElement, sim->id())) {
            if (HResult{*code}.succeeded())
                return UiaElementPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(desktop_->mutex_);
        const auto* e = desktop_->find_element_locked(sim->id());
        if (!e)
            return std::unexpected(hresult::uia_e_element_not_available);
        // A root ends the walk with a null pointer. So does an element whose parent has been
        // removed, because children keep the parent's name.
        if (e->parent.empty() || !desktop_->find_element_locked(e->parent))
            return UiaElementPtr{};
        return std::make_shared<SimElement>(desktop_, e->parent);
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
};

class SimAutomation final : public UiAutomation {
  public:
    explicit SimAutomation(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}

    ComResult<UiaElementPtr> get_focused_element() override {
        if (auto code = desktop_->enter(Call::GetFocusedElement)) {
            if (HResult{*code}.succeeded())
                return UiaElementPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(desktop_->mutex_);
        // focus_ is only a name: it may be unset, refer to a removed element or to one that was
        // never added. All of these count as "nothing focused" and not as an error.
        if (!desktop_->focus_ || !desktop_->find_element_locked(*desktop_->focus_))
            return UiaElementPtr{};
        return std::make_shared<SimElement>(desktop_, *desktop_->focus_);
    }
    ComResult<UiaElementPtr> element_from_point(Point point) override {
        if (auto code = desktop_->enter(Call::ElementFromPoint)) {
            if (HResult{*code}.succeeded())
                return UiaElementPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(desktop_->mutex_);
        auto id = desktop_->element_at_locked(point);
        if (!id)
            return UiaElementPtr{};
        return std::make_shared<SimElement>(desktop_, *id);
    }
    ComResult<UiaElementPtr> element_from_handle(WindowHandle window) override {
        if (auto code = desktop_->enter(Call::ElementFromHandle, decimal(window))) {
            if (HResult{*code}.succeeded())
                return UiaElementPtr{};
            return std::unexpected(HResult{*code});
        }
        std::lock_guard lock(desktop_->mutex_);
        // An unknown window is an error; a known window that no element names gives a null pointer
        // further down.
        if (!desktop_->windows_.contains(window))
            return std::unexpected(hresult::uia_e_element_not_available);
        // Takes the first element added with this handle as its own window. Elements that merely
        // inherit the window from a parent do not match, so the order of adding decides which one
        // represents the window.
        for (const std::string& id : desktop_->element_order_) {
            if (desktop_->elements_.at(id).window == window)
                return std::make_shared<SimElement>(desktop_, id);
        }
        return UiaElementPtr{};
    }
    ComResult<UiaTreeWalkerPtr> get_raw_view_walker() override {
        if (auto code = desktop_->enter(Call::GetRawViewWalker)) {
            if (HResult{*code}.succeeded())
                return UiaTreeWalkerPtr{};
            return std::unexpected(HResult{*code});
        }
        return std::make_shared<SimTreeWalker>(desktop_);
    }

  private:
    std::shared_ptr<SimDesktop> desktop_;
};

// ---- construction and setting up ----

SimDesktop::SimDesktop(ClockSpec clock)
    : real_start_(std::chrono::steady_clock::now()), clock_(clock) {
    // The accessibility side takes a plain reference to its owner. An owning pointer back would
    // form a cycle, and shared_from_this does not work yet inside a constructor.
    accessibility_ = std::make_shared<SimAccessibility>(*this);
}

SimAccessibility& SimDesktop::accessibility() {
    return *accessibility_;
}

SimDesktop::~SimDesktop() = default;

// The desktop must be owned by a shared_ptr, because desktop() and create_ui_automation call
// shared_from_this, which throws for an object created in any other way.
std::shared_ptr<SimDesktop> SimDesktop::create(ClockSpec clock) {
    return std::make_shared<SimDesktop>(clock);
}

// A script that fails to parse yields its error text and no desktop, so a caller never gets one
// that is partly filled in.
std::expected<std::shared_ptr<SimDesktop>, std::string> SimDesktop::from_script(
    std::string_view json_text) {
    auto script = parse_desktop_script(json_text);
    if (!script)
        return std::unexpected(std::move(script.error()));
    auto desktop = create(script->clock);
    desktop->apply(*script);
    return desktop;
}

std::expected<std::shared_ptr<SimDesktop>, std::string> SimDesktop::from_script_file(
    const std::filesystem::path& path) {
    auto script = read_desktop_script_file(path);
    if (!script)
        return std::unexpected(std::move(script.error()));
    auto desktop = create(script->clock);
    desktop->apply(*script);
    return desktop;
}

// Each pointer shares ownership of the whole desktop but points at one of its interfaces, so
// holding just the clipboard keeps everything alive. The accessibility pointer does the same for a
// member object, whose plain reference to the desktop thereby stays valid.
Desktop SimDesktop::desktop() {
    auto self = shared_from_this();
    Desktop p;
    p.windows = std::shared_ptr<Windows>(self, static_cast<Windows*>(this));
    p.com = std::shared_ptr<Com>(self, static_cast<Com*>(this));
    p.clipboard = std::shared_ptr<Clipboard>(self, static_cast<Clipboard*>(this));
    p.memory = std::shared_ptr<GlobalMemory>(self, static_cast<GlobalMemory*>(this));
    p.ole = std::shared_ptr<OleClipboard>(self, static_cast<OleClipboard*>(this));
    p.keyboard = std::shared_ptr<Keyboard>(self, static_cast<Keyboard*>(this));
    p.clock = std::shared_ptr<platform::Clock>(self, static_cast<platform::Clock*>(this));
    p.threads = std::shared_ptr<Threads>(self, static_cast<Threads*>(this));
    p.accessibility = std::shared_ptr<Accessibility>(self, accessibility_.get());
    return p;
}

void SimDesktop::apply(const DesktopScript& script) {
    {
        std::lock_guard lock(mutex_);
        apply_locked(script);
    }
    // Accessible objects sit behind their own mutex in SimAccessibility. Adding them after the
    // block above has released the desktop's mutex keeps the two locks from nesting.
    for (const AccessibleSpec& object : script.accessibles)
        accessibility_->add(object);
}

// Order matters: window classes, terminals and read-only marks look up windows and elements that
// must have been added before, and skip names they do not find. Optional parts absent from the
// script leave the current state alone, whereas the own process id and the double-click settings
// are overwritten each time.
void SimDesktop::apply_locked(const DesktopScript& script) {
    self_ = script.self;
    for (const auto& p : script.processes)
        add_process_locked(p);
    for (const auto& w : script.windows)
        add_window_locked(w);
    for (const auto& e : script.elements)
        add_element_locked(e);
    if (script.foreground)
        foreground_ = *script.foreground;
    if (script.focus)
        focus_ = *script.focus;
    if (script.cursor)
        cursor_ = *script.cursor;
    // An empty list leaves the clipboard as it is, instead of clearing it and changing its
    // sequence number.
    if (!script.clipboard.empty())
        set_clipboard_locked(script.clipboard);
    for (const auto& f : script.failures) {
        // The rule starts without a code. If it stays so, enter may hold the call for block_ms and
        // then lets it go on normally.
        FailureRule rule{f.call, f.target, std::nullopt, f.times,
                         std::chrono::milliseconds(f.block_ms)};
        if (f.code) {
            if (auto code = parse_failure_code(*f.code))
                rule.code = *code;
        }
        fail_locked(std::move(rule));
    }
    double_click_ = script.double_click;
    if (script.primary)
        primary_ = script.primary;
    for (const auto& spec : script.window_classes) {
        // Class names must be filled in after the windows, as add_window_locked starts a window
        // with an empty list. The names given here replace the earlier ones.
        if (auto it = windows_.find(spec.window); it != windows_.end()) {
            it->second.classes.clear();
            for (const std::string& name : spec.names)
                it->second.classes.push_back(platform::utf8_to_utf16(name));
        }
    }
    for (const std::string& id : script.terminals) {
        if (auto* e = find_element_locked(id))
            e->terminal = true;
    }
    for (const std::string& id : script.read_only) {
        if (auto* e = find_element_locked(id))
            e->read_only = true;
    }
}

void SimDesktop::set_primary(std::optional<PrimarySpec> primary) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(primary);
}

void SimDesktop::set_self_process_id(ProcessId id) {
    std::lock_guard lock(mutex_);
    self_ = id;
}

void SimDesktop::add_process(const ProcessSpec& process) {
    std::lock_guard lock(mutex_);
    add_process_locked(process);
}

// Adding an id again replaces the image and both behaviours. Process handles store the id, so
// those already open see the new image.
void SimDesktop::add_process_locked(const ProcessSpec& process) {
    processes_[process.id] =
        Process{platform::utf8_to_utf16(process.image), process.on_copy, process.on_paste};
}

// Takes raw UTF-16 units, so it can hold unpaired surrogates that UTF-8 script text cannot carry.
// Unlike the window and element setters, it creates the process if the id is unknown.
void SimDesktop::set_process_image_units(ProcessId id, std::u16string image) {
    std::lock_guard lock(mutex_);
    processes_[id].image = std::move(image);
}

void SimDesktop::add_window(const WindowSpec& window) {
    std::lock_guard lock(mutex_);
    add_window_locked(window);
}

// The first window added is the topmost. Adding a known handle again replaces its data but keeps
// its place in z_order_, and empties its class names. No parent is stored as 0, which marks a
// top-level window.
void SimDesktop::add_window_locked(const WindowSpec& spec) {
    if (!windows_.contains(spec.handle))
        z_order_.push_back(spec.handle);
    // The thread id is derived from the handle, so windows of one process report different
    // threads: handle 0x20 gets thread 0x1020.
    windows_[spec.handle] = Window{spec.process,
                                   static_cast<ThreadId>(0x1000 + spec.handle),
                                   spec.parent.value_or(0),
                                   platform::utf8_to_utf16(spec.title),
                                   spec.visible,
                                   spec.rect,
                                   {}};
}

void SimDesktop::set_window_title_units(WindowHandle window, std::u16string title) {
    std::lock_guard lock(mutex_);
    // An unknown handle is ignored here and in the two setters below, so no window can appear in
    // windows_ without a place in z_order_.
    if (auto it = windows_.find(window); it != windows_.end())
        it->second.title = std::move(title);
}

void SimDesktop::set_window_visible(WindowHandle window, bool visible) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(window); it != windows_.end())
        it->second.visible = visible;
}

void SimDesktop::set_window_rect(WindowHandle window, Rect rect) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(window); it != windows_.end())
        it->second.rect = rect;
}

void SimDesktop::add_element(const ElementSpec& element) {
    std::lock_guard lock(mutex_);
    add_element_locked(element);
}

// Replacing an element keeps its place in element_order_, which decides ties in element_at_locked
// and the pick in element_from_handle. The element is built anew, so terminal and read-only marks
// set by an earlier script fall back to their defaults.
void SimDesktop::add_element_locked(const ElementSpec& spec) {
    Element e;
    e.parent = spec.parent.value_or("");
    e.window = spec.window.value_or(0);
    e.process_id = spec.process_id;
    e.name = platform::utf8_to_utf16(spec.name);
    e.password = spec.password;
    e.rect = spec.rect;
    e.text_pattern = spec.text_pattern;
    e.caret = spec.caret;
    for (const RangeSpec& r : spec.selection)
        e.selection.push_back(Range{platform::utf8_to_utf16(r.text), r.rectangles});
    if (!elements_.contains(spec.id))
        element_order_.push_back(spec.id);
    elements_[spec.id] = std::move(e);
}

// Children and focus_ may still name the removed element afterwards. Lookups cope with that: the
// parent walk ends, and the focus query returns a null pointer.
void SimDesktop::remove_element(const std::string& id) {
    std::lock_guard lock(mutex_);
    elements_.erase(id);
    std::erase(element_order_, id);
}

void SimDesktop::set_selection(const std::string& element, const std::vector<RangeSpec>& ranges) {
    std::lock_guard lock(mutex_);
    if (auto* e = find_element_locked(element)) {
        e->selection.clear();
        for (const RangeSpec& r : ranges)
            e->selection.push_back(Range{platform::utf8_to_utf16(r.text), r.rectangles});
    }
}

// Sets the selection from raw UTF-16 units and gives the new ranges no rectangles, so a client
// finds text but no position on screen.
void SimDesktop::set_selection_units(const std::string& element,
                                     std::vector<std::u16string> texts) {
    std::lock_guard lock(mutex_);
    if (auto* e = find_element_locked(element)) {
        e->selection.clear();
        for (auto& t : texts)
            e->selection.push_back(Range{std::move(t), std::vector<double>{}});
    }
}

void SimDesktop::set_element_name_units(const std::string& element, std::u16string name) {
    std::lock_guard lock(mutex_);
    if (auto* e = find_element_locked(element))
        e->name = std::move(name);
}

void SimDesktop::set_foreground(WindowHandle window) {
    std::lock_guard lock(mutex_);
    foreground_ = window;
}

void SimDesktop::set_focus(std::optional<std::string> element) {
    std::lock_guard lock(mutex_);
    focus_ = std::move(element);
}

void SimDesktop::set_cursor(std::optional<Point> cursor) {
    std::lock_guard lock(mutex_);
    cursor_ = cursor;
}

void SimDesktop::set_double_click(const DoubleClickSpec& spec) {
    std::lock_guard lock(mutex_);
    double_click_ = spec;
}

// Affects only vk_key_scan, which then finds no key for the character; send_input still accepts
// the key code itself.
void SimDesktop::remove_layout_key(char16_t character) {
    std::lock_guard lock(mutex_);
    missing_layout_keys_.insert(character);
}

void SimDesktop::set_clipboard(const std::vector<ClipboardEntrySpec>& entries, WindowHandle owner,
                               std::optional<ServerTime> since) {
    std::lock_guard lock(mutex_);
    // Filling must come before the owner is set, because it clears the old contents and with them
    // the owner and its time.
    set_clipboard_locked(entries);
    clipboard_owner_window_ = owner;
    clipboard_owner_since_ = since ? *since : server_time_locked();
}

void SimDesktop::set_server_time_known(bool known) {
    std::lock_guard lock(mutex_);
    server_time_known_ = known;
}

// Milliseconds of the simulated clock, with 0 reserved for "unknown". A clock that lands exactly
// on 0 after the cast is therefore reported as 1. With virtual time and nothing elapsed the result
// is 3600000, as that clock starts at one hour.
ServerTime SimDesktop::server_time_locked() const {
    if (!server_time_known_)
        return 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_locked().time_since_epoch());
    const auto time = static_cast<ServerTime>(ms.count());
    return time == 0 ? 1 : time;
}

// Clearing, then one step of the sequence number, then one more for each entry put: two entries of
// different formats raise the number by 3. Observers should test for a change, not for a
// difference of 1.
void SimDesktop::set_clipboard_locked(const std::vector<ClipboardEntrySpec>& entries) {
    clear_clipboard_locked();
    ++clipboard_sequence_;
    for (const ClipboardEntrySpec& entry : entries) {
        ClipboardFormat format = entry.format.value_or(0);
        // An explicit format wins over a name; the name is registered only when no format is
        // given.
        if (!entry.format && entry.name)
            format = register_format_locked(platform::utf8_to_utf16(*entry.name));
        std::vector<std::byte> bytes;
        if (entry.text) {
            // Only Unicode text is converted to UTF-16. Other formats get the script's UTF-8 bytes
            // as they are, and the two plain text formats get a single zero byte at the end, as
            // their readers look for it.
            if (format == clipboard_format::unicode_text) {
                bytes = utf16_bytes_with_terminator(platform::utf8_to_utf16(*entry.text));
            } else {
                for (char c : *entry.text)
                    bytes.push_back(static_cast<std::byte>(c));
                if (format == clipboard_format::text || format == clipboard_format::oem_text)
                    bytes.push_back(std::byte{0});
            }
        } else if (entry.hex) {
            bytes = hex_bytes(*entry.hex).value_or(std::vector<std::byte>{});
        }
        // The size only pads with zero bytes and never cuts: 3 bytes with size 10 gain 7 zeros,
        // and with size 2 they stay 3. With neither text nor hex this makes a zeroed block of the
        // given size.
        if (entry.size && bytes.size() < *entry.size)
            bytes.resize(static_cast<std::size_t>(*entry.size));
        put_clipboard_locked(format, std::move(bytes), entry.global_memory);
    }
}

void SimDesktop::fail(FailureRule rule) {
    std::lock_guard lock(mutex_);
    fail_locked(std::move(rule));
}

void SimDesktop::fail_locked(FailureRule rule) {
    // Must be dropped here: enter counts down only values above 0, so a stored rule with 0 would
    // never run out.
    if (rule.times == 0)
        return;
    rules_.push_back(std::move(rule));
}

void SimDesktop::clear_failures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

void SimDesktop::release_blocked_calls() {
    {
        std::lock_guard lock(mutex_);
        // Waiting calls compare this number with the one they saw on entry. Raising it frees the
        // calls waiting now, and a call that blocks later waits in full again.
        ++release_generation_;
    }
    blocked_.notify_all();
}

void SimDesktop::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    // With real time the clock cannot be moved, so the call only runs what has fallen due.
    if (clock_.mode == ClockMode::VirtualTime)
        virtual_elapsed_ += duration;
    pump_locked();
}

// ---- the machinery ----

void SimDesktop::before_call(Call call, std::size_t skip, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // skip is the number of matching calls to let pass: with 2 the action runs on the third one. A
    // hook runs once and is then removed.
    hooks_.push_back(CallHook{call, skip, std::move(action)});
}

// The gate in front of the simulated calls. A returned code means the caller must report it in its
// own way; nullopt means it goes on. It may run a hook, wait for a long time and let other threads
// change the state, so callers must read state only afterwards.
std::optional<std::uint32_t> SimDesktop::enter(Call call, std::string_view target) {
    std::unique_lock lock(mutex_);
    ++call_counts_[call];
    // Due work runs before any rule is looked at, so a call that is about to fail still moves the
    // desktop forward.
    pump_locked();
    // Every hook on this call counts it; the first that falls due runs.
    auto due = hooks_.end();
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->call != call)
            continue;
        // If two hooks are ready at the same call, the earlier one runs and the other stays at 0,
        // to run on the next matching call.
        if (it->skip > 0) {
            --it->skip;
        } else if (due == hooks_.end()) {
            due = it;
        }
    }
    if (due != hooks_.end()) {
        // Move the action out and erase the hook before unlocking: the action may add hooks, which
        // can invalidate the iterator, and it may call public methods, which take the mutex.
        auto action = std::move(due->action);
        hooks_.erase(due);
        lock.unlock();
        action();
        lock.lock();
        // The action may have advanced the clock or scheduled work, and the call has to see the
        // result.
        pump_locked();
    }
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        // A rule without a target matches every target of its call. Rules are tried in the order
        // they were added.
        if (it->call != call || (it->target && *it->target != target))
            continue;
        // A copy is needed because the rule may be erased on the next lines, and because the wait
        // gives up the lock, during which another thread can change rules_.
        const FailureRule rule = *it;
        // The use is counted before the wait, so a rule meant for one call does not also catch a
        // second thread that arrives while the first is held.
        if (it->times > 0 && --it->times == 0)
            rules_.erase(it);
        if (rule.block.count() > 0) {
            const std::uint64_t generation = release_generation_;
            // The wait lasts real time even when the desktop runs on virtual time;
            // release_blocked_calls ends it early. The mutex is free meanwhile, so other threads
            // can go on using the desktop.
            blocked_.wait_for(lock, rule.block, [&] { return release_generation_ != generation; });
        }
        // The first match ends the search even if it has no code and only delayed the call; later
        // rules are not consulted.
        return rule.code;
    }
    return std::nullopt;
}

std::chrono::steady_clock::time_point SimDesktop::now_locked() const {
    if (clock_.mode == ClockMode::RealTime)
        return std::chrono::steady_clock::now();
    // Virtual time starts one hour after the clock's epoch, so a caller can subtract up to an hour
    // from an early time point without going below zero.
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + virtual_elapsed_;
}

// Runs everything due, earliest first, and in order of scheduling when times are equal. Actions
// run with mutex_ held, so they may use only _locked methods. The search starts over after each
// one, because an action can schedule more work that is due already.
void SimDesktop::pump_locked() {
    for (;;) {
        const auto now = now_locked();
        auto best = scheduled_.end();
        for (auto it = scheduled_.begin(); it != scheduled_.end(); ++it) {
            if (it->due > now)
                continue;
            if (best == scheduled_.end() ||
                std::tie(it->due, it->order) < std::tie(best->due, best->order))
                best = it;
        }
        if (best == scheduled_.end())
            return;
        // The action is taken out before it runs, because it may append to scheduled_ and
        // invalidate the iterator.
        auto action = std::move(best->action);
        scheduled_.erase(best);
        action();
    }
}

// The delay counts from the current time, not from the moment the running action was due. If
// advance(100 ms) runs an action that was due at 10 ms and it schedules a follow-up after 50 ms,
// that is due at 150 ms, not at 60.
void SimDesktop::schedule_locked(std::chrono::nanoseconds delay, std::function<void()> action) {
    scheduled_.push_back(Scheduled{now_locked() + delay, schedule_order_++, std::move(action)});
}

// Returns null for an unknown id. The pointer is good only while mutex_ stays held and the element
// is not removed.
const SimDesktop::Element* SimDesktop::find_element_locked(const std::string& id) const {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : &it->second;
}

SimDesktop::Element* SimDesktop::find_element_locked(const std::string& id) {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : &it->second;
}

// Follows parents up to the top-level window. An unknown handle or a parent that does not exist
// gives 0, and the limit of 1000 steps ends a loop of windows that are each other's parents.
WindowHandle SimDesktop::root_of_locked(WindowHandle window) const {
    for (int guard = 0; guard < 1000; ++guard) {
        auto it = windows_.find(window);
        if (it == windows_.end())
            return 0;
        if (it->second.parent == 0)
            return window;
        window = it->second.parent;
    }
    return 0;
}

// The element's own window wins; otherwise the nearest ancestor with one decides. A label without
// a window, inside a panel without one, inside a dialog with window 0x50, gives 0x50. Missing
// ancestors and roots without a window give 0.
WindowHandle SimDesktop::element_window_locked(const std::string& id) const {
    std::string current = id;
    for (int guard = 0; guard < 1000; ++guard) {
        const Element* e = find_element_locked(current);
        if (!e)
            return 0;
        if (e->window != 0 || e->parent.empty())
            return e->window;
        current = e->parent;
    }
    return 0;
}

ProcessId SimDesktop::element_process_locked(const std::string& id) const {
    const Element* e = find_element_locked(id);
    if (!e)
        return 0;
    // A process id set on the element overrides the window's, which lets one window host elements
    // of several processes.
    if (e->process_id)
        return *e->process_id;
    auto it = windows_.find(element_window_locked(id));
    return it == windows_.end() ? 0 : it->second.process;
}

// Counts the steps to the root: a root has 0 and its grandchild 2. The limit stops a loop of
// parents.
std::size_t SimDesktop::element_depth_locked(const std::string& id) const {
    std::size_t depth = 0;
    const Element* e = find_element_locked(id);
    while (e && !e->parent.empty() && depth < 1000) {
        ++depth;
        e = find_element_locked(e->parent);
    }
    return depth;
}

// First finds the topmost visible top-level window at the point, then the deepest element in that
// window's tree whose rectangle holds the point. Elements of windows further down are not
// considered, even if the hit window has none there.
std::optional<std::string> SimDesktop::element_at_locked(Point point) const {
    WindowHandle hit = 0;
    // The topmost visible window at the point, then its deepest child there.
    auto visible_at = [&](WindowHandle h, WindowHandle parent) {
        const Window& w = windows_.at(h);
        return w.parent == parent && w.visible && w.rect.contains(point);
    };
    for (WindowHandle h : z_order_) {
        if (visible_at(h, 0)) {
            hit = h;
            break;
        }
    }
    if (hit == 0)
        return std::nullopt;
    std::optional<std::string> best;
    std::size_t best_depth = 0;
    for (const std::string& id : element_order_) {
        const Element& e = elements_.at(id);
        // Comparing root windows includes elements that belong to child windows of the hit one.
        if (root_of_locked(element_window_locked(id)) != hit || !e.rect.contains(point))
            continue;
        const std::size_t depth = element_depth_locked(id);
        // On equal depth the later element wins, as if drawn over the earlier one: depths 1, 2, 2
        // in order of adding give the third.
        if (!best || depth >= best_depth) {
            best = id;
            best_depth = depth;
        }
    }
    return best;
}

// Handles are never reused, so a stale one is recognised as unknown. clipboard_owned records who
// frees the block: global_free refuses blocks of the clipboard, and leaked_global_blocks counts
// the others.
GlobalHandle SimDesktop::new_block_locked(std::vector<std::byte> bytes, bool clipboard_owned) {
    const GlobalHandle h = next_block_;
    next_block_ += 8;
    blocks_[h] = Block{std::move(bytes), 0, clipboard_owned};
    return h;
}

// Frees the blocks of memory entries and resets the ownership data. It leaves the sequence number
// to the callers, which must raise it and set a new owner only after this call.
void SimDesktop::clear_clipboard_locked() {
    for (const ClipEntry& entry : clipboard_) {
        if (entry.global_memory)
            blocks_.erase(entry.data);
    }
    clipboard_.clear();
    clipboard_ours_ = false;
    clipboard_owner_window_ = 0;
    clipboard_owner_since_ = 0;
}

// A format occurs at most once: the old entry goes with its block, and the new one is placed at
// the end. Enumeration therefore follows the order of the latest put. Without global memory the
// bytes are dropped and only a handle is kept.
void SimDesktop::put_clipboard_locked(ClipboardFormat format, std::vector<std::byte> bytes,
                                      bool global_memory) {
    std::erase_if(clipboard_, [&](const ClipEntry& e) {
        if (e.format != format)
            return false;
        if (e.global_memory)
            blocks_.erase(e.data);
        return true;
    });
    const GlobalHandle data =
        global_memory ? new_block_locked(std::move(bytes), true) : non_memory_handle_base + format;
    clipboard_.push_back(ClipEntry{format, data, global_memory});
    ++clipboard_sequence_;
}

// The clipboard counts as open by a thread, not by a window, so another thread that uses the same
// window is still refused.
bool SimDesktop::clipboard_open_by_me_locked() const {
    return clipboard_owner_thread_ && *clipboard_owner_thread_ == std::this_thread::get_id();
}

// Names are compared without regard to ASCII case, as Windows does: "HTML Format" and "html
// format" share a number. The first spelling is kept and is what get_clipboard_format_name
// returns.
ClipboardFormat SimDesktop::register_format_locked(std::u16string_view name) {
    const std::u16string folded = fold_ascii(name);
    for (const auto& [format, registered] : registered_formats_) {
        if (fold_ascii(registered) == folded)
            return format;
    }
    const ClipboardFormat format = next_registered_format_++;
    registered_formats_[format] = std::u16string(name);
    return format;
}

// Gives nothing if the focus lies in another process. Several ranges are joined by a newline, so
// "ab" and "cd" become "ab\ncd".
std::u16string SimDesktop::focused_selection_text_locked(ProcessId process) const {
    if (!focus_)
        return {};
    const Element* e = find_element_locked(*focus_);
    if (!e || element_process_locked(*focus_) != process)
        return {};
    std::u16string joined;
    for (std::size_t i = 0; i < e->selection.size(); ++i) {
        if (i > 0)
            joined += u'\n';
        joined += e->selection[i].text;
    }
    return joined;
}

// Performs one copy and schedules the next while some remain. Runs as a scheduled action with
// mutex_ held. key_time is handed on unchanged, so repeated copies all carry the time of the key
// press.
void SimDesktop::app_copy_locked(ProcessId process, std::uint32_t remaining, ServerTime key_time) {
    if (remaining == 0)
        return;
    // The lookup happens at run time rather than when the key was pressed, so behaviour changed in
    // between takes effect.
    auto it = processes_.find(process);
    if (it == processes_.end())
        return;
    const CopyBehaviour& behaviour = it->second.on_copy;
    // A retry passes remaining on unchanged, so waiting uses up no copy. Being due 5 ms ahead of
    // the current time, it also lets pump_locked finish instead of spinning while the clipboard is
    // held.
    if (clipboard_owner_thread_) {
        // Someone holds the clipboard; the application tries again shortly, as real ones do.
        schedule_locked(std::chrono::milliseconds(5), [this, process, remaining, key_time] {
            app_copy_locked(process, remaining, key_time);
        });
        return;
    }
    std::u16string text;
    if (behaviour.text) {
        // A fixed text is copied even if it is empty, whereas an empty selection leaves the
        // clipboard untouched and ends the repeats.
        text = platform::utf8_to_utf16(*behaviour.text);
    } else {
        text = focused_selection_text_locked(process);
        if (text.empty())
            return;  // nothing selected: nothing copied
    }
    // Clearing also ends our ownership, so later pastes are no longer counted as reads of our
    // data. Each copy raises the sequence number by 2: once here and once in put_clipboard_locked.
    clear_clipboard_locked();
    ++clipboard_sequence_;
    put_clipboard_locked(clipboard_format::unicode_text, utf16_bytes_with_terminator(text), true);
    // The application's topmost window owns what it copied, taken with the
    // time of the key it answers (as toolkits take it, however late).
    for (const WindowHandle window : z_order_) {
        if (windows_.at(window).process == process) {
            clipboard_owner_window_ = window;
            break;
        }
    }
    // Must follow the clearing, which sets the time to 0. If the process has no window, the owner
    // stays 0 and get_clipboard_owner reports time 0 as well.
    clipboard_owner_since_ = key_time;
    // With a repeat of 3 the method runs with remaining 3, 2 and 1, with interval_ms between the
    // runs.
    if (remaining > 1) {
        schedule_locked(std::chrono::milliseconds(behaviour.interval_ms),
                        [this, process, remaining, key_time] {
                            app_copy_locked(process, remaining - 1, key_time);
                        });
    }
}

// Reads the stored entries directly, without opening the clipboard, so a paste goes through even
// while a thread holds it open.
void SimDesktop::app_paste_locked(ProcessId process) {
    std::u16string text;
    for (const ClipEntry& entry : clipboard_) {
        if (entry.format != clipboard_format::unicode_text || !entry.global_memory)
            continue;
        const auto& bytes = blocks_.at(entry.data).bytes;
        // Joins two bytes, low one first, so 41 00 gives "A". It stops at the terminator and
        // ignores an odd byte at the end.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto u = static_cast<char16_t>(std::to_integer<unsigned>(bytes[i]) |
                                                 (std::to_integer<unsigned>(bytes[i + 1]) << 8));
            if (u == 0)
                break;
            text.push_back(u);
        }
    }
    // Recorded even when there was no Unicode text; an empty text then shows that the paste
    // happened but found nothing.
    pastes_.push_back(PasteRecord{process, text});
    // Only pastes of content we put there count as reads, which is what get_clipboard_reads
    // reports.
    if (clipboard_ours_)
        ++clipboard_reads_[process];
    if (focus_ && element_process_locked(*focus_) == process) {
        Element* e = find_element_locked(*focus_);
        // The pasted text takes the place of the first selected range; further ranges stay as they
        // were, and with no range the element does not change.
        if (e && !e->selection.empty())
            e->selection.front().text = text;
    }
}

SimDesktop::ThreadState& SimDesktop::thread_state_locked() {
    // The entry is created on a thread's first use. COM and OLE initialisation are counted per
    // thread, so one thread's setup does not serve another.
    return threads_[std::this_thread::get_id()];
}

// ---- observing ----

std::size_t SimDesktop::call_count(Call call) const {
    // Includes calls that a rule made fail, since enter counts before it looks at the rules.
    std::lock_guard lock(mutex_);
    auto it = call_counts_.find(call);
    return it == call_counts_.end() ? 0 : it->second;
}

std::vector<KeyInput> SimDesktop::sent_inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

std::set<std::uint16_t> SimDesktop::keys_down() const {
    std::lock_guard lock(mutex_);
    return keys_down_;
}

std::vector<ClipboardFormat> SimDesktop::clipboard_formats() const {
    std::lock_guard lock(mutex_);
    std::vector<ClipboardFormat> out;
    for (const ClipEntry& e : clipboard_)
        out.push_back(e.format);
    return out;
}

// nullopt means the format is absent; an empty vector can also mean it is present without global
// memory. The bytes are copied, so the result stays valid when the clipboard changes.
std::optional<std::vector<std::byte>> SimDesktop::clipboard_bytes(ClipboardFormat format) const {
    std::lock_guard lock(mutex_);
    for (const ClipEntry& e : clipboard_) {
        if (e.format == format) {
            if (!e.global_memory)
                return std::vector<std::byte>{};
            return blocks_.at(e.data).bytes;
        }
    }
    return std::nullopt;
}

std::optional<std::u16string> SimDesktop::clipboard_unicode_text() const {
    // clipboard_bytes takes the mutex and returns a copy, so this method must not lock as well and
    // can decode without holding it.
    auto bytes = clipboard_bytes(clipboard_format::unicode_text);
    if (!bytes)
        return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        const auto u = static_cast<char16_t>(std::to_integer<unsigned>((*bytes)[i]) |
                                             (std::to_integer<unsigned>((*bytes)[i + 1]) << 8));
        if (u == 0)
            break;
        text.push_back(u);
    }
    return text;
}

bool SimDesktop::clipboard_is_open() const {
    std::lock_guard lock(mutex_);
    return clipboard_owner_thread_.has_value();
}

// Counts blocks that were neither freed nor handed to the clipboard. Blocks still in use count
// too, so the number tells of leaks only once the code under test has finished.
std::size_t SimDesktop::leaked_global_blocks() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        blocks_.begin(), blocks_.end(), [](const auto& b) { return !b.second.clipboard_owned; }));
}

std::size_t SimDesktop::open_process_handles() const {
    std::lock_guard lock(mutex_);
    return process_handles_.size();
}

// The sum over all threads. Surplus calls to ole_uninitialize make it negative, although the count
// of each thread stops at 0.
std::int64_t SimDesktop::ole_initialize_balance() const {
    std::lock_guard lock(mutex_);
    return ole_balance_;
}

std::vector<PasteRecord> SimDesktop::pastes() const {
    std::lock_guard lock(mutex_);
    return pastes_;
}

// nullopt means there is no such element; an empty vector means it has no selection.
std::optional<std::vector<std::u16string>> SimDesktop::selection_texts(
    const std::string& element) const {
    std::lock_guard lock(mutex_);
    const Element* e = find_element_locked(element);
    if (!e)
        return std::nullopt;
    std::vector<std::u16string> out;
    for (const Range& r : e->selection)
        out.push_back(r.text);
    return out;
}

// ---- Windows ----

WindowHandle SimDesktop::get_foreground_window() {
    // This call has no error channel, so any code from a rule turns into 0, whatever its value.
    // Other calls that return a plain value likewise fall back to their empty result.
    if (enter(Call::GetForegroundWindow))
        return 0;
    std::lock_guard lock(mutex_);
    return foreground_;
}

WindowThreadProcess SimDesktop::get_window_thread_process_id(WindowHandle window) {
    if (enter(Call::GetWindowThreadProcessId, decimal(window)))
        return {};
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end())
        return {};
    return WindowThreadProcess{it->second.thread, it->second.process};
}

ProcessId SimDesktop::get_current_process_id() {
    std::lock_guard lock(mutex_);
    return self_;
}

Win32Result<Point> SimDesktop::get_cursor_pos() {
    if (auto code = enter(Call::GetCursorPos))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    // An unset cursor plays the case where Windows refuses to give the position.
    if (!cursor_)
        return std::unexpected(win32_error::access_denied);
    return *cursor_;
}

// Goes down level by level: the topmost visible top-level window at the point, then its topmost
// visible child there, and so on. With a dialog that holds a button window, the rounds find the
// dialog, the button and then nothing, so the button is returned. A child reaching beyond its
// parent is not hit outside it.
WindowHandle SimDesktop::window_from_point(Point point) {
    if (enter(Call::WindowFromPoint))
        return 0;
    std::lock_guard lock(mutex_);
    WindowHandle hit = 0;
    WindowHandle parent = 0;
    for (;;) {
        WindowHandle next = 0;
        for (WindowHandle h : z_order_) {
            const Window& w = windows_.at(h);
            if (w.parent == parent && w.visible && w.rect.contains(point)) {
                next = h;
                break;
            }
        }
        if (next == 0)
            return hit;
        hit = parent = next;
    }
}

WindowHandle SimDesktop::get_ancestor_root(WindowHandle window) {
    if (enter(Call::GetAncestorRoot, decimal(window)))
        return 0;
    std::lock_guard lock(mutex_);
    return root_of_locked(window);
}

std::int32_t SimDesktop::get_window_text_length(WindowHandle window) {
    if (enter(Call::GetWindowTextLength, decimal(window)))
        return 0;
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : static_cast<std::int32_t>(it->second.title.size());
}

// buffer_units includes the terminator, as in Win32: with 5, "Notepad" gives "Note". A buffer of 1
// or less has no room for text.
std::u16string SimDesktop::get_window_text(WindowHandle window, std::int32_t buffer_units) {
    if (enter(Call::GetWindowText, decimal(window)))
        return {};
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || buffer_units <= 1)
        return {};
    return it->second.title.substr(0, static_cast<std::size_t>(buffer_units - 1));
}

Win32Result<Rect> SimDesktop::get_window_rect(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end())
        return std::unexpected(win32_error::invalid_window_handle);
    return it->second.rect;
}

std::vector<std::u16string> SimDesktop::get_class_names(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? std::vector<std::u16string>{} : it->second.classes;
}

bool SimDesktop::is_window_visible(WindowHandle window) {
    if (enter(Call::IsWindowVisible, decimal(window)))
        return false;
    std::lock_guard lock(mutex_);
    // A window is visible only if all its ancestors are too, so a visible child of a hidden parent
    // gives false.
    for (int guard = 0; guard < 1000 && window != 0; ++guard) {
        auto it = windows_.find(window);
        if (it == windows_.end() || !it->second.visible)
            return false;
        window = it->second.parent;
    }
    return true;
}

Win32Result<void> SimDesktop::enum_windows(const std::function<bool(WindowHandle)>& callback) {
    if (auto code = enter(Call::EnumWindows))
        return std::unexpected(Win32Error{*code});
    // The handles are collected first and the callback runs without the mutex, so it can call back
    // into the desktop. Hidden windows are included, and windows that change during the loop do
    // not affect the list.
    std::vector<WindowHandle> top_level;
    {
        std::lock_guard lock(mutex_);
        for (WindowHandle h : z_order_) {
            if (windows_.at(h).parent == 0)
                top_level.push_back(h);
        }
    }
    for (WindowHandle h : top_level) {
        // Stopping early counts as a failure with the code "success", so a caller can tell its own
        // stop from a real error.
        if (!callback(h))
            return std::unexpected(win32_error::success);
    }
    return {};
}

bool SimDesktop::set_foreground_window(WindowHandle window) {
    if (enter(Call::SetForegroundWindow, decimal(window)))
        return false;
    std::lock_guard lock(mutex_);
    // A child handle brings its top-level window to the front, and an unknown handle is refused.
    // The focus does not move along.
    const WindowHandle root = root_of_locked(window);
    if (root == 0)
        return false;
    foreground_ = root;
    return true;
}

WindowHandle SimDesktop::get_active_window() {
    return 0;
}

WindowHandle SimDesktop::get_desktop_window() {
    return desktop_window;
}

// The requested access is not looked at. Each call gives a new handle, even for the same process,
// so each needs its own close_handle.
Win32Result<ProcessHandle> SimDesktop::open_process(ProcessId process_id, ProcessAccess) {
    if (auto code = enter(Call::OpenProcess, decimal(process_id)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    if (!processes_.contains(process_id))
        return std::unexpected(win32_error::invalid_parameter);
    const ProcessHandle h = next_process_handle_;
    next_process_handle_ += 4;
    process_handles_[h] = process_id;
    return h;
}

Win32Result<std::u16string> SimDesktop::query_full_process_image_name(ProcessHandle process,
                                                                      std::uint32_t buffer_units) {
    std::string target;
    {
        // Rules are aimed at process ids, not handles, so the handle is translated first; an
        // unknown handle leaves the target empty. The lock is released for enter, which is why the
        // handle is looked up again below.
        std::lock_guard lock(mutex_);
        if (auto it = process_handles_.find(process); it != process_handles_.end())
            target = decimal(it->second);
    }
    if (auto code = enter(Call::QueryFullProcessImageName, target))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    auto it = process_handles_.find(process);
    if (it == process_handles_.end())
        return std::unexpected(win32_error::invalid_handle);
    const std::u16string& image = processes_.at(it->second).image;
    // The size must leave room for the terminator: a path of 10 units needs a buffer of at least
    // 11. The path is never cut, unlike a window title.
    if (image.size() >= buffer_units)
        return std::unexpected(insufficient_buffer);
    return image;
}

Win32Result<void> SimDesktop::close_handle(ProcessHandle handle) {
    if (auto code = enter(Call::CloseHandle))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    // Closing the same handle twice fails, because the first close removed it and handles are not
    // given out again.
    if (process_handles_.erase(handle) == 0)
        return std::unexpected(win32_error::invalid_handle);
    return {};
}

std::uint32_t SimDesktop::get_double_click_time() {
    std::lock_guard lock(mutex_);
    return double_click_.time_ms;
}

std::int32_t SimDesktop::get_system_metrics(SystemMetric metric) {
    std::lock_guard lock(mutex_);
    // Any metric other than the width is answered with the height.
    return metric == SystemMetric::DoubleClickWidth ? double_click_.width : double_click_.height;
}

// ---- Com ----

HResult SimDesktop::co_initialize_ex(Apartment apartment) {
    if (auto code = enter(Call::CoInitializeEx))
        return HResult{*code};
    std::lock_guard lock(mutex_);
    ThreadState& t = thread_state_locked();
    // Initialising again in the same mode succeeds with s_false and must be balanced by another
    // co_uninitialize. A different mode is refused without counting, so no co_uninitialize is due
    // for it.
    if (t.com_count > 0) {
        if (t.apartment != apartment)
            return hresult::rpc_e_changed_mode;
        ++t.com_count;
        return hresult::s_false;
    }
    t.apartment = apartment;
    t.com_count = 1;
    return hresult::s_ok;
}

void SimDesktop::co_uninitialize() {
    std::lock_guard lock(mutex_);
    ThreadState& t = thread_state_locked();
    if (t.com_count > 0)
        --t.com_count;
}

ComResult<std::shared_ptr<UiAutomation>> SimDesktop::create_ui_automation() {
    if (auto code = enter(Call::CreateUiAutomation)) {
        if (HResult{*code}.succeeded())
            return std::shared_ptr<UiAutomation>{};
        return std::unexpected(HResult{*code});
    }
    {
        std::lock_guard lock(mutex_);
        // COM must be initialised on the calling thread. Only this creation checks it; the objects
        // obtained from it can then be used from other threads.
        if (thread_state_locked().com_count == 0)
            return std::unexpected(hresult::co_e_not_initialized);
    }
    return std::make_shared<SimAutomation>(shared_from_this());
}

// ---- Clipboard ----

Win32Result<void> SimDesktop::open_clipboard(WindowHandle owner) {
    if (auto code = enter(Call::OpenClipboard))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    // A second open by the same thread succeeds and replaces the remembered window; there is no
    // nesting, so one close is enough.
    if (clipboard_owner_thread_ && !clipboard_open_by_me_locked())
        return std::unexpected(win32_error::access_denied);
    clipboard_owner_thread_ = std::this_thread::get_id();
    // Kept because empty_clipboard makes this window the owner.
    clipboard_open_window_ = owner;
    return {};
}

Win32Result<void> SimDesktop::close_clipboard() {
    if (auto code = enter(Call::CloseClipboard))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    // Only the thread that opened the clipboard can close it. Contents and owner survive the
    // close.
    if (!clipboard_open_by_me_locked())
        return std::unexpected(win32_error::clipboard_not_open);
    clipboard_owner_thread_.reset();
    return {};
}

Win32Result<void> SimDesktop::empty_clipboard() {
    if (auto code = enter(Call::EmptyClipboard))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    if (!clipboard_open_by_me_locked())
        return std::unexpected(win32_error::clipboard_not_open);
    clear_clipboard_locked();
    // Has to come after the clearing, which resets the flag. The read counts start over, as they
    // refer to the content about to be set.
    clipboard_ours_ = true;
    clipboard_reads_.clear();
    // Emptying makes the window the clipboard was opened with its owner.
    clipboard_owner_window_ = clipboard_open_window_;
    clipboard_owner_since_ = server_time_locked();
    ++clipboard_sequence_;
    return {};
}

Win32Result<ClipboardFormat> SimDesktop::enum_clipboard_formats(ClipboardFormat previous) {
    if (auto code = enter(Call::EnumClipboardFormats)) {
        // A rule with code 0 plays the normal end of the enumeration, which Win32 reports as
        // format 0 without an error.
        if (*code == 0)
            return ClipboardFormat{0};
        return std::unexpected(Win32Error{*code});
    }
    std::lock_guard lock(mutex_);
    if (!clipboard_open_by_me_locked())
        return std::unexpected(win32_error::clipboard_not_open);
    // Start with 0 and pass each result back in until 0 is returned: with formats 13 and 1 the
    // calls give 13, then 1, then 0. A previous format that is no longer present ends the
    // enumeration.
    if (previous == 0)
        return clipboard_.empty() ? ClipboardFormat{0} : clipboard_.front().format;
    for (std::size_t i = 0; i < clipboard_.size(); ++i) {
        if (clipboard_[i].format == previous)
            return i + 1 < clipboard_.size() ? clipboard_[i + 1].format : 0;
    }
    return ClipboardFormat{0};
}

Win32Result<std::int32_t> SimDesktop::count_clipboard_formats() {
    if (auto code = enter(Call::CountClipboardFormats))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(clipboard_.size());
}

std::u16string SimDesktop::get_clipboard_format_name(ClipboardFormat format,
                                                     std::int32_t buffer_units) {
    if (enter(Call::GetClipboardFormatName, decimal(format)))
        return {};
    std::lock_guard lock(mutex_);
    // Only registered formats have a name; the predefined ones give an empty string. The buffer
    // length includes the terminator.
    auto it = registered_formats_.find(format);
    if (it == registered_formats_.end() || buffer_units <= 1)
        return {};
    return it->second.substr(0, static_cast<std::size_t>(buffer_units - 1));
}

Win32Result<bool> SimDesktop::is_clipboard_format_available(ClipboardFormat format) {
    if (auto code = enter(Call::IsClipboardFormatAvailable, decimal(format))) {
        return std::unexpected(Win32Error{*code});
    }
    std::lock_guard lock(mutex_);
    return std::any_of(clipboard_.begin(), clipboard_.end(),
                       [&](const ClipEntry& e) { return e.format == format; });
}

Win32Result<GlobalHandle> SimDesktop::get_clipboard_data(ClipboardFormat format) {
    if (auto code = enter(Call::GetClipboardData, decimal(format)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    if (!clipboard_open_by_me_locked())
        return std::unexpected(win32_error::clipboard_not_open);
    for (const ClipEntry& e : clipboard_) {
        // The block still belongs to the clipboard: the caller may lock and read it but not free
        // it, and it disappears as soon as the format is replaced or the clipboard is cleared.
        if (e.format == format)
            return e.data;
    }
    // A missing format fails with the code "success", which sets it apart from a call that really
    // went wrong.
    return std::unexpected(win32_error::success);
}

Win32Result<GlobalHandle> SimDesktop::set_clipboard_data(ClipboardFormat format,
                                                         GlobalHandle data) {
    if (auto code = enter(Call::SetClipboardData, decimal(format)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    if (!clipboard_open_by_me_locked())
        return std::unexpected(win32_error::clipboard_not_open);
    auto it = blocks_.find(data);
    // Takes only a block from global_alloc that the clipboard does not own yet. Whenever this
    // method fails, the block remains the caller's to free.
    if (it == blocks_.end() || it->second.clipboard_owned)
        return std::unexpected(win32_error::invalid_handle);
    // Replaces an entry of the same format together with its block. The new block cannot be the
    // one erased, because a block owned by the clipboard was refused above, so the iterator stays
    // valid.
    std::erase_if(clipboard_, [&](const ClipEntry& e) {
        if (e.format != format)
            return false;
        if (e.global_memory)
            blocks_.erase(e.data);
        return true;
    });
    // From here on the clipboard frees the block, and global_free refuses it.
    it->second.clipboard_owned = true;
    clipboard_.push_back(ClipEntry{format, data, true});
    ++clipboard_sequence_;
    return data;
}

std::uint32_t SimDesktop::get_clipboard_sequence_number() {
    // The number cannot fail; a rule on it only counts or holds the call.
    (void)enter(Call::GetClipboardSequenceNumber);
    std::lock_guard lock(mutex_);
    // Pumped once more because a rule may have held the call for a while, and copies that fell due
    // meanwhile must show in the number.
    pump_locked();
    return clipboard_sequence_;
}

ClipboardOwner SimDesktop::get_clipboard_owner() {
    std::lock_guard lock(mutex_);
    pump_locked();
    return {clipboard_owner_window_, clipboard_owner_window_ != 0 ? clipboard_owner_since_ : 0};
}

WindowHandle SimDesktop::get_primary_selection_owner() {
    std::lock_guard lock(mutex_);
    return primary_ ? primary_->owner : 0;
}

std::optional<std::u16string> SimDesktop::get_primary_selection_text() {
    std::lock_guard lock(mutex_);
    if (!primary_ || !primary_->text)
        return std::nullopt;
    return platform::utf8_to_utf16(*primary_->text);
}

// Counts pastes by this process since our content was set. Pumping first makes a paste that is
// already due count.
std::uint32_t SimDesktop::get_clipboard_reads(ProcessId reader) {
    std::lock_guard lock(mutex_);
    pump_locked();
    auto it = clipboard_reads_.find(reader);
    return it == clipboard_reads_.end() ? 0 : it->second;
}

// Windows renders every delayed format when its owner ends; nothing of ours is delayed.
void SimDesktop::hand_over_clipboard_at_exit() {}

Win32Result<ClipboardFormat> SimDesktop::register_clipboard_format(std::u16string_view name) {
    if (auto code = enter(Call::RegisterClipboardFormat))
        return std::unexpected(Win32Error{*code});
    // Checked after enter, so a call with an empty name is counted and can be made to fail like
    // any other.
    if (name.empty())
        return std::unexpected(win32_error::invalid_parameter);
    std::lock_guard lock(mutex_);
    return register_format_locked(name);
}

// ---- GlobalMemory ----

Win32Result<GlobalHandle> SimDesktop::global_alloc(std::uint32_t, std::size_t bytes) {
    if (auto code = enter(Call::GlobalAlloc))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    // The memory is zeroed whatever flags are passed, and the caller owns it until
    // set_clipboard_data takes it or global_free releases it.
    return new_block_locked(std::vector<std::byte>(bytes), false);
}

// The pointer leads straight into the stored bytes. They are never resized after creation, so it
// holds until the block is erased. A block of size 0 has nothing to point at and is refused.
Win32Result<std::byte*> SimDesktop::global_lock(GlobalHandle block) {
    if (auto code = enter(Call::GlobalLock, decimal(block)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end() || it->second.bytes.empty())
        return std::unexpected(win32_error::invalid_handle);
    ++it->second.locks;
    return it->second.bytes.data();
}

Win32Result<void> SimDesktop::global_unlock(GlobalHandle block) {
    if (auto code = enter(Call::GlobalUnlock, decimal(block)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end())
        return std::unexpected(win32_error::invalid_handle);
    if (it->second.locks > 0)
        --it->second.locks;
    return {};
}

// Gives exactly the size asked for, without the rounding up that real global memory may show.
Win32Result<std::size_t> SimDesktop::global_size(GlobalHandle block) {
    if (auto code = enter(Call::GlobalSize, decimal(block)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end())
        return std::unexpected(win32_error::invalid_handle);
    return it->second.bytes.size();
}

Win32Result<void> SimDesktop::global_free(GlobalHandle block) {
    if (auto code = enter(Call::GlobalFree, decimal(block)))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end() || it->second.clipboard_owned)
        return std::unexpected(win32_error::invalid_handle);
    blocks_.erase(it);
    return {};
}

// ---- OleClipboard ----

HResult SimDesktop::ole_initialize() {
    if (auto code = enter(Call::OleInitialize))
        return HResult{*code};
    std::lock_guard lock(mutex_);
    ThreadState& t = thread_state_locked();
    ++ole_balance_;
    // The first call on a thread gives s_ok and further ones s_false; both count and need their
    // own ole_uninitialize.
    return t.ole_count++ == 0 ? hresult::s_ok : hresult::s_false;
}

void SimDesktop::ole_uninitialize() {
    std::lock_guard lock(mutex_);
    ThreadState& t = thread_state_locked();
    if (t.ole_count > 0)
        --t.ole_count;
    // Lowered even when the thread's count is already 0, so that a surplus call shows up as a
    // negative balance.
    --ole_balance_;
}

ComResult<DataObjectPtr> SimDesktop::ole_get_clipboard() {
    if (auto code = enter(Call::OleGetClipboard)) {
        if (HResult{*code}.succeeded())
            return DataObjectPtr{};
        return std::unexpected(HResult{*code});
    }
    std::lock_guard lock(mutex_);
    if (thread_state_locked().ole_count == 0)
        return std::unexpected(hresult::co_e_not_initialized);
    // Refused while another thread has the clipboard open; if the calling thread opened it itself,
    // the call goes through.
    if (clipboard_owner_thread_ && !clipboard_open_by_me_locked())
        return std::unexpected(hresult::clipbrd_e_cant_open);
    // The formats are copied into the object, so it still holds the old content after the
    // clipboard changes and can be given back to ole_set_clipboard to restore it.
    std::vector<SimDataObject::Entry> entries;
    for (const ClipEntry& e : clipboard_) {
        entries.push_back({e.format,
                           e.global_memory ? blocks_.at(e.data).bytes : std::vector<std::byte>{},
                           e.global_memory});
    }
    return std::make_shared<SimDataObject>(std::move(entries));
}

HResult SimDesktop::ole_set_clipboard(const DataObjectPtr& object) {
    if (auto code = enter(Call::OleSetClipboard))
        return HResult{*code};
    std::lock_guard lock(mutex_);
    if (thread_state_locked().ole_count == 0)
        return hresult::co_e_not_initialized;
    if (clipboard_owner_thread_ && !clipboard_open_by_me_locked())
        return hresult::clipbrd_e_cant_open;
    clear_clipboard_locked();
    clipboard_ours_ = true;
    clipboard_reads_.clear();
    ++clipboard_sequence_;
    // A null object, or one of another kind, leaves the clipboard emptied. No owner window is set
    // here, unlike in empty_clipboard, so get_clipboard_owner gives 0.
    if (const auto* sim = dynamic_cast<const SimDataObject*>(object.get())) {
        for (const auto& e : sim->entries)
            put_clipboard_locked(e.format, e.bytes, e.global_memory);
    }
    return hresult::s_ok;
}

HResult SimDesktop::ole_flush_clipboard() {
    if (auto code = enter(Call::OleFlushClipboard))
        return HResult{*code};
    std::lock_guard lock(mutex_);
    if (thread_state_locked().ole_count == 0)
        return hresult::co_e_not_initialized;
    // ole_set_clipboard has already copied the data into the clipboard, so nothing is left to
    // render.
    return hresult::s_ok;
}

// ---- Keyboard ----

std::int16_t SimDesktop::vk_key_scan(char16_t character) {
    if (enter(Call::VkKeyScan))
        return -1;
    std::lock_guard lock(mutex_);
    if (missing_layout_keys_.contains(character))
        return -1;
    if (character >= u'a' && character <= u'z')
        return static_cast<std::int16_t>(character - u'a' + u'A');
    // The low byte is the key and the high byte the shift state, where 1 means Shift: "a" gives
    // 0x41 and "A" gives 0x141. Characters outside letters, digits and the space have no key and
    // give -1.
    if (character >= u'A' && character <= u'Z')
        return static_cast<std::int16_t>(0x100 | character);
    if ((character >= u'0' && character <= u'9') || character == u' ')
        return static_cast<std::int16_t>(character);
    return -1;
}

// Records the input, tracks which keys are down, and turns control with C or V into work for the
// foreground application. What that application does with the keys is set by its process entry.
Win32Result<void> SimDesktop::send_input(const KeyInput& input) {
    if (auto code = enter(Call::SendInput))
        return std::unexpected(Win32Error{*code});
    std::lock_guard lock(mutex_);
    inputs_.push_back(input);
    // Unicode input carries a character instead of a key, so it is recorded but neither changes
    // keys_down_ nor triggers a shortcut.
    if (input.unicode)
        return {};
    const std::uint16_t key = input.virtual_key;
    if (input.key_up) {
        keys_down_.erase(key);
        return {};
    }
    // Must be read before the insert below, or each press would look like a repeat. A held key
    // that sends further downs triggers only one copy or paste.
    const bool repeat = keys_down_.contains(key);
    keys_down_.insert(key);
    const bool control = keys_down_.contains(virtual_key::control) ||
                         keys_down_.contains(vk_lcontrol) || keys_down_.contains(vk_rcontrol);
    if (repeat || !control || (key != vk_c && key != vk_v))
        return {};
    // The keys go to the foreground window's application.
    auto window = windows_.find(root_of_locked(foreground_));
    if (window == windows_.end())
        return {};
    const ProcessId process = window->second.process;
    auto app = processes_.find(process);
    if (app == processes_.end())
        return {};
    if (key == vk_c && app->second.on_copy.action == CopyAction::Copy) {
        const std::uint32_t repeat_count = app->second.on_copy.repeat;
        // Taken now and not when the copy runs: an application that answers 200 ms late still owns
        // the clipboard as of the key press.
        const ServerTime key_time = server_time_locked();
        // With a delay of 30 ms, a repeat of 2 and an interval of 50 ms, the copies come 30 and 80
        // ms after the key, provided the desktop is pumped at those moments.
        schedule_locked(std::chrono::milliseconds(app->second.on_copy.delay_ms),
                        [this, process, repeat_count, key_time] {
                            app_copy_locked(process, repeat_count, key_time);
                        });
    } else if (key == vk_v && app->second.on_paste.action == PasteAction::Paste) {
        schedule_locked(std::chrono::milliseconds(app->second.on_paste.delay_ms),
                        [this, process] { app_paste_locked(process); });
    }
    // Lets an application with a delay of 0 act before send_input returns.
    pump_locked();
    return {};
}

ServerTime SimDesktop::server_time() {
    std::lock_guard lock(mutex_);
    pump_locked();
    return server_time_locked();
}

// ---- Clock ----

std::chrono::steady_clock::time_point SimDesktop::steady_now() {
    std::lock_guard lock(mutex_);
    // Reading the clock also runs due work, so a loop that only polls the time still sees copies
    // and pastes happen.
    pump_locked();
    return now_locked();
}

std::chrono::system_clock::time_point SimDesktop::system_now() {
    std::lock_guard lock(mutex_);
    pump_locked();
    if (clock_.mode == ClockMode::RealTime)
        return std::chrono::system_clock::now();
    // Wall time starts at start_ms and does not include the hour that the steady clock begins
    // with: start 1000 ms and 250 ms elapsed give 1250 ms after the epoch.
    return std::chrono::system_clock::time_point{} +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::milliseconds(clock_.start_ms) + virtual_elapsed_);
}

void SimDesktop::sleep_for(std::chrono::nanoseconds duration) {
    // The mode is set in the constructor and does not change, so it can be read without the lock.
    // The sleep itself must not hold the mutex, or other threads would be stuck for its length.
    if (clock_.mode == ClockMode::RealTime) {
        std::this_thread::sleep_for(duration);
        std::lock_guard lock(mutex_);
        pump_locked();
        return;
    }
    // With virtual time the call returns at once; it moves the clock forward and runs what falls
    // due.
    advance(duration);
}

// ---- Threads ----

std::expected<std::jthread, Win32Error> SimDesktop::start_thread(std::string name,
                                                                 ThreadBody body) {
    // The thread's name is the target, so a rule can make one particular thread fail to start.
    if (auto code = enter(Call::StartThread, name))
        return std::unexpected(Win32Error{*code});
    // Threads are real even when time is virtual, which is why the state needs its mutex in both
    // modes.
    return real_threads_.start_thread(std::move(name), std::move(body));
}

}  // namespace velnara::desktop::sim
