#include "capture/desktop/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"
#include "platform/utf16.hpp"

namespace velnara::desktop::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
namespace fmt = desktop::clipboard_format;

inline constexpr const char* clipboard_thread_name = "velnara-x11-clipboard";
inline constexpr std::chrono::milliseconds read_deadline{1000};
inline constexpr std::chrono::milliseconds incr_deadline{5000};
inline constexpr std::chrono::milliseconds commit_deadline{1000};
// Data above this goes in increments, as the ICCCM asks of large transfers.
inline constexpr std::size_t incr_chunk = 256 * 1024;

// Targets that describe the selection rather than hold its data.
constexpr std::array<std::string_view, 8> meta_targets{
    "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "INCR"};
// Text targets, in the order they are asked for; all are the one text format.
constexpr std::array<std::string_view, 6> text_targets{
    "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain", "COMPOUND_TEXT"};
// Served for the text format: the UTF-8 forms only.
constexpr std::array<std::string_view, 3> served_text_targets{"UTF8_STRING",
                                                              "text/plain;charset=utf-8", "TEXT"};
// Clipboard managers that know it keep what carries it out of their history.
constexpr std::string_view manager_hint_target = "x-kde-passwordManagerHint";

bool is_in(std::string_view name, auto const& list) {
    return std::ranges::find(list, name) != list.end();
}

struct Served {
    std::string type;  // the property type the data is sent with
    Bytes data;
};
using ServedMap = std::map<std::string, Served>;  // by target name

// ---- the blocks behind clipboard handles ----

class BufferMemory final : public desktop::GlobalMemory {
  public:
    desktop::Win32Result<desktop::GlobalHandle> global_alloc(std::uint32_t,
                                                             std::size_t bytes) override {
        std::lock_guard lock(mutex_);
        const desktop::GlobalHandle handle = next_++;
        blocks_[handle] = std::vector<std::byte>(bytes);  // zeroed either way
        return handle;
    }
    desktop::Win32Result<std::byte*> global_lock(desktop::GlobalHandle block) override {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(block);
        if (it == blocks_.end())
            return std::unexpected(desktop::win32_error::invalid_handle);
        return it->second.data();
    }
    // Blocks never move, so there is nothing to undo.
    desktop::Win32Result<void> global_unlock(desktop::GlobalHandle) override { return {}; }
    desktop::Win32Result<std::size_t> global_size(desktop::GlobalHandle block) override {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(block);
        if (it == blocks_.end())
            return std::unexpected(desktop::win32_error::invalid_handle);
        return it->second.size();
    }
    desktop::Win32Result<void> global_free(desktop::GlobalHandle block) override {
        std::lock_guard lock(mutex_);
        if (blocks_.erase(block) == 0)
            return std::unexpected(desktop::win32_error::invalid_handle);
        return {};
    }

    desktop::GlobalHandle adopt(std::vector<std::byte> bytes) {
        std::lock_guard lock(mutex_);
        const desktop::GlobalHandle handle = next_++;
        blocks_[handle] = std::move(bytes);
        return handle;
    }
    std::optional<std::vector<std::byte>> take(desktop::GlobalHandle block) {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(block);
        if (it == blocks_.end())
            return std::nullopt;
        auto out = std::move(it->second);
        blocks_.erase(it);
        return out;
    }

  private:
    std::mutex mutex_;  // guards blocks_ and next_
    std::map<desktop::GlobalHandle, std::vector<std::byte>> blocks_;
    desktop::GlobalHandle next_ = 1;
};

// Waits for an event on `display` until `deadline`; false at the deadline.
bool wait_for_event(Display* display, Clock::time_point deadline, XEvent& event,
                    const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (wanted(event))
                return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

// ---- reading the selection ----

class SelectionReader {
  public:
    bool open() {
        display_ = open_display();
        if (!display_)
            return false;
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, window_, PropertyChangeMask);
        clipboard_ = atom(d, "CLIPBOARD");
        property_ = atom(d, "VELNARA_CLIPBOARD");
        incr_ = atom(d, "INCR");
        return true;
    }

    Window primary_owner() {
        std::lock_guard lock(mutex_);
        return XGetSelectionOwner(display_.get(), XA_PRIMARY);
    }

    // The primary selection's text, as UTF-8 (or Latin-1 STRING from an
    // owner that has no UTF-8 form).
    std::optional<std::u16string> primary_text() {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        if (XGetSelectionOwner(d, XA_PRIMARY) == None)
            return std::nullopt;
        if (auto utf8 = convert(atom(d, "UTF8_STRING"), XA_PRIMARY)) {
            return platform::utf8_to_utf16(std::string(utf8->second.begin(), utf8->second.end()));
        }
        if (auto latin1 = convert(XA_STRING, XA_PRIMARY))
            return std::u16string(latin1->second.begin(), latin1->second.end());
        return std::nullopt;
    }

    Window owner() {
        std::lock_guard lock(mutex_);
        return XGetSelectionOwner(display_.get(), clipboard_);
    }

    // The owner's target names; empty when nobody owns the clipboard.
    std::optional<std::vector<std::string>> targets() {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        if (XGetSelectionOwner(d, clipboard_) == None)
            return std::vector<std::string>{};
        auto read = convert(atom(d, "TARGETS"));
        if (!read)
            return std::nullopt;
        std::vector<std::string> names;
        const auto* atoms = reinterpret_cast<const Atom*>(read->second.data());
        for (std::size_t i = 0; i < read->second.size() / sizeof(Atom); ++i) {
            std::string name = atom_name(d, atoms[i]);
            if (!name.empty() && std::ranges::find(names, name) == names.end()) {
                names.push_back(std::move(name));
            }
        }
        return names;
    }

    // The data of one target with its type name.
    std::optional<Served> read(const std::string& target) {
        std::lock_guard lock(mutex_);
        auto got = convert(atom(display_.get(), target.c_str()));
        if (!got)
            return std::nullopt;
        return Served{atom_name(display_.get(), got->first), std::move(got->second)};
    }

  private:
    // Type and bytes (32-bit items as Atom-sized longs, as Xlib hands them).
    std::optional<std::pair<Atom, Bytes>> convert(Atom target, Atom selection = None) {
        Display* d = display_.get();
        if (selection == None)
            selection = clipboard_;
        XDeleteProperty(d, window_, property_);
        XConvertSelection(d, selection, target, property_, window_, CurrentTime);
        XFlush(d);
        XEvent event;
        const bool answered =
            wait_for_event(d, Clock::now() + read_deadline, event, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                       e.xselection.selection == selection;
            });
        if (!answered || event.xselection.property == None)
            return std::nullopt;
        auto first = read_property(d, window_, property_, AnyPropertyType, true);
        XFlush(d);
        if (!first)
            return std::nullopt;
        if (first->type != incr_)
            return std::pair{first->type, flatten(*first)};
        // In increments: each deletion asks for the next part; an empty part ends it.
        Bytes data;
        Atom type = None;
        const auto give_up = Clock::now() + incr_deadline;
        for (;;) {
            const bool more = wait_for_event(
                d, std::min(give_up, Clock::now() + read_deadline), event, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window_ &&
                           e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
                });
            if (!more)
                return std::nullopt;
            auto part = read_property(d, window_, property_, AnyPropertyType, true);
            XFlush(d);
            if (!part)
                return std::nullopt;
            Bytes bytes = flatten(*part);
            if (bytes.empty())
                break;
            type = part->type;
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        return std::pair{type, std::move(data)};
    }

    static Bytes flatten(const Property& property) {
        if (property.format != 32)
            return property.bytes;
        Bytes out(property.items.size() * sizeof(unsigned long));
        if (!out.empty())
            std::memcpy(out.data(), property.items.data(), out.size());
        return out;
    }

    std::mutex mutex_;  // guards the connection
    DisplayPtr display_;
    Window window_ = None;
    Atom clipboard_ = None;
    Atom property_ = None;
    Atom incr_ = None;
};

// ---- owning the selection ----

class SelectionOwner {
  public:
    ~SelectionOwner() {
        stop_.store(true);
        wake();
        if (thread_.joinable())
            thread_.join();
        if (wake_fd_ >= 0)
            close(wake_fd_);
    }

    bool start() {
        display_ = open_display();
        if (!display_)
            return false;
        Display* d = display_.get();
        int event_base = 0, error_base = 0;
        if (!XFixesQueryExtension(d, &event_base, &error_base))
            return false;
        fixes_event_ = event_base + XFixesSelectionNotify;
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = atom(d, "CLIPBOARD");
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(d, False);
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    std::uint32_t sequence() const { return sequence_.load(); }
    Window window() const { return window_; }

    // Serves `data` from now on (or gives the clipboard up when it is
    // empty), and waits until the change has been counted, so that a
    // sequence number read afterwards includes it.
    bool commit(std::optional<ServedMap> data) {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = ++requested_;
        pending_ = std::move(data);
        has_pending_ = true;
        lock.unlock();
        wake();
        lock.lock();
        return settled_.wait_for(lock, commit_deadline, [&] { return completed_ >= ticket; });
    }

    // What we serve now, when we own the selection.
    std::optional<ServedMap> served() {
        std::lock_guard lock(mutex_);
        if (!owning_)
            return std::nullopt;
        return served_;
    }

  private:
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
    };

    void wake() {
        if (wake_fd_ < 0)
            return;
        const std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }

    void run() {
        platform::ThreadNameScope name(clipboard_thread_name);
        Display* d = display_.get();
        while (!stop_.load()) {
            take_pending();
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            // Requests, owner changes and the wake descriptor are all there
            // is to wait for: no time-out, so an idle owner sleeps.
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!read(wake_fd_, &count, sizeof count);
            }
        }
    }

    void take_pending() {
        std::optional<ServedMap> data;
        {
            std::lock_guard lock(mutex_);
            if (!has_pending_)
                return;
            has_pending_ = false;
            data = std::move(pending_);
            served_ = data ? std::move(*data) : ServedMap{};
            owning_ = data.has_value();
            awaited_ = requested_;
        }
        Display* d = display_.get();
        XSetSelectionOwner(d, clipboard_, owning_ ? window_ : None, CurrentTime);
        XFlush(d);
    }

    void handle(const XEvent& event) {
        Display* d = display_.get();
        if (event.type == fixes_event_) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.selection != clipboard_)
                return;
            sequence_.fetch_add(1);
            std::lock_guard lock(mutex_);
            if (awaited_ > completed_) {
                completed_ = awaited_;
                settled_.notify_all();
            }
            return;
        }
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
            // Another client has the clipboard now: what we held is no longer served.
            std::lock_guard lock(mutex_);
            owning_ = false;
            served_.clear();
            return;
        }
        if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
            return;
        }
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            continue_transfer(event.xproperty.window, event.xproperty.atom);
        }
        (void)d;
    }

    void answer(const XSelectionRequestEvent& request) {
        Display* d = display_.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Obsolete clients name no property: the target's name is the property.
        const Atom property = request.property != None ? request.property : request.target;
        const std::string target = atom_name(d, request.target);
        std::shared_ptr<const Bytes> data;
        std::string type;
        {
            std::lock_guard lock(mutex_);
            if (owning_ && request.selection == clipboard_) {
                if (target == "TARGETS") {
                    std::vector<Atom> atoms{atom(d, "TARGETS"), atom(d, "TIMESTAMP")};
                    for (const auto& [name, served] : served_)
                        atoms.push_back(atom(d, name.c_str()));
                    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(atoms.data()),
                                    static_cast<int>(atoms.size()));
                    reply.property = property;
                } else if (auto it = served_.find(target); it != served_.end()) {
                    data = std::make_shared<const Bytes>(it->second.data);
                    type = it->second.type;
                }
            }
        }
        if (data) {
            const Atom type_atom = atom(d, type.c_str());
            if (data->size() > incr_chunk) {
                XSelectInput(d, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(data->size());
                XChangeProperty(d, request.requestor, property, atom(d, "INCR"), 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
                transfers_.push_back(Transfer{request.requestor, property, type_atom, data, 0});
            } else {
                XChangeProperty(d, request.requestor, property, type_atom, 8, PropModeReplace,
                                data->data(), static_cast<int>(data->size()));
            }
            reply.property = property;
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    void continue_transfer(Window requestor, Atom property) {
        Display* d = display_.get();
        auto it = std::ranges::find_if(transfers_, [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (it == transfers_.end())
            return;
        const std::size_t left = it->data->size() - it->offset;
        const std::size_t part = std::min(left, incr_chunk);
        XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                        it->data->data() + it->offset, static_cast<int>(part));
        it->offset += part;
        // The empty part that ends the transfer has now been written.
        if (part == 0)
            transfers_.erase(it);
        XFlush(d);
    }

    DisplayPtr display_;
    Window window_ = None;
    Atom clipboard_ = None;
    int fixes_event_ = 0;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> sequence_{1};
    std::thread thread_;
    std::deque<Transfer> transfers_;  // the owner thread's own

    std::mutex mutex_;  // guards everything below
    std::condition_variable settled_;
    std::optional<ServedMap> pending_;
    bool has_pending_ = false;
    std::uint64_t requested_ = 0;
    std::uint64_t awaited_ = 0;
    std::uint64_t completed_ = 0;
    ServedMap served_;
    bool owning_ = false;
};

// ---- the clipboard calls ----

class DataSnapshot final : public desktop::DataObject {
  public:
    explicit DataSnapshot(ServedMap data) : data(std::move(data)) {}
    ServedMap data;
};

std::vector<std::byte> utf16_block(std::u16string_view text) {
    std::vector<std::byte> out((text.size() + 1) * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[2 * i] = static_cast<std::byte>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<std::byte>(text[i] >> 8);
    }
    return out;
}

std::u16string text_of_block(const std::vector<std::byte>& block) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        const auto unit = static_cast<char16_t>(std::to_integer<unsigned>(block[i]) |
                                                std::to_integer<unsigned>(block[i + 1]) << 8);
        if (unit == 0)
            break;
        out.push_back(unit);
    }
    return out;
}

class X11Clipboard final : public desktop::Clipboard, public desktop::OleClipboard {
  public:
    X11Clipboard(std::shared_ptr<BufferMemory> memory, std::unique_ptr<SelectionOwner> owner,
                 std::unique_ptr<SelectionReader> reader)
        : memory_(std::move(memory)), owner_(std::move(owner)), reader_(std::move(reader)) {}

    desktop::Win32Result<void> open_clipboard(desktop::WindowHandle) override {
        std::lock_guard lock(mutex_);
        if (opened_by_ && *opened_by_ != std::this_thread::get_id()) {
            return std::unexpected(desktop::win32_error::access_denied);
        }
        opened_by_ = std::this_thread::get_id();
        return {};
    }

    desktop::Win32Result<void> close_clipboard() override {
        std::optional<ServedMap> commit;
        bool emptied = false;
        std::vector<desktop::GlobalHandle> blocks;
        {
            std::lock_guard lock(mutex_);
            if (!held())
                return std::unexpected(desktop::win32_error::clipboard_not_open);
            emptied = emptied_;
            if (emptied_ && !pending_.empty())
                commit = served_form(pending_);
            blocks = std::move(session_blocks_);
            reset_session();
        }
        for (desktop::GlobalHandle block : blocks)
            (void)memory_->global_free(block);
        if (emptied)
            (void)owner_->commit(std::move(commit));
        return {};
    }

    desktop::Win32Result<void> empty_clipboard() override {
        std::lock_guard lock(mutex_);
        if (!held())
            return std::unexpected(desktop::win32_error::clipboard_not_open);
        emptied_ = true;
        pending_.clear();
        formats_ = std::vector<desktop::ClipboardFormat>{};
        return {};
    }

    desktop::Win32Result<desktop::ClipboardFormat> enum_clipboard_formats(
        desktop::ClipboardFormat previous) override {
        auto formats = current_formats();
        if (!formats)
            return std::unexpected(formats.error());
        if (previous == 0)
            return formats->empty() ? 0 : formats->front();
        auto it = std::ranges::find(*formats, previous);
        if (it == formats->end() || std::next(it) == formats->end())
            return 0;
        return *std::next(it);
    }

    desktop::Win32Result<std::int32_t> count_clipboard_formats() override {
        // Counting needs no open clipboard.
        auto targets = owner_targets();
        if (!targets)
            return std::unexpected(desktop::win32_error::busy);
        return static_cast<std::int32_t>(formats_of(*targets).size());
    }

    std::u16string get_clipboard_format_name(desktop::ClipboardFormat format,
                                             std::int32_t buffer_units) override {
        std::lock_guard lock(mutex_);
        auto it = names_.find(format);
        if (it == names_.end() || buffer_units <= 0)
            return {};
        std::u16string name = platform::utf8_to_utf16(it->second);
        if (name.size() > static_cast<std::size_t>(buffer_units - 1))
            name.resize(buffer_units - 1);
        return name;
    }

    desktop::Win32Result<bool> is_clipboard_format_available(
        desktop::ClipboardFormat format) override {
        auto formats = current_formats();
        if (!formats)
            return std::unexpected(formats.error());
        return std::ranges::find(*formats, format) != formats->end();
    }

    desktop::Win32Result<desktop::GlobalHandle> get_clipboard_data(
        desktop::ClipboardFormat format) override {
        {
            std::lock_guard lock(mutex_);
            if (!held())
                return std::unexpected(desktop::win32_error::clipboard_not_open);
            if (emptied_) {
                auto it = pending_.find(format);
                if (it == pending_.end())
                    return std::unexpected(desktop::Win32Error{1168});
                const desktop::GlobalHandle block = memory_->adopt(it->second);
                session_blocks_.push_back(block);
                return block;
            }
        }
        std::optional<std::vector<std::byte>> bytes = read_format(format);
        if (!bytes)
            return std::unexpected(desktop::Win32Error{1168});  // ERROR_NOT_FOUND
        const desktop::GlobalHandle block = memory_->adopt(std::move(*bytes));
        std::lock_guard lock(mutex_);
        session_blocks_.push_back(block);
        return block;
    }

    desktop::Win32Result<desktop::GlobalHandle> set_clipboard_data(
        desktop::ClipboardFormat format, desktop::GlobalHandle data) override {
        std::lock_guard lock(mutex_);
        if (!held())
            return std::unexpected(desktop::win32_error::clipboard_not_open);
        if (!emptied_)
            return std::unexpected(desktop::win32_error::clipboard_not_open);
        if (format != fmt::unicode_text && !names_.contains(format)) {
            return std::unexpected(desktop::win32_error::invalid_parameter);
        }
        auto bytes = memory_->take(data);
        if (!bytes)
            return std::unexpected(desktop::win32_error::invalid_handle);
        pending_[format] = std::move(*bytes);
        return data;
    }

    std::uint32_t get_clipboard_sequence_number() override { return owner_->sequence(); }

    desktop::WindowHandle get_primary_selection_owner() override {
        return reader_->primary_owner();
    }
    std::optional<std::u16string> get_primary_selection_text() override {
        return reader_->primary_text();
    }

    desktop::Win32Result<desktop::ClipboardFormat> register_clipboard_format(
        std::u16string_view name) override {
        if (name.empty())
            return std::unexpected(desktop::win32_error::invalid_parameter);
        std::lock_guard lock(mutex_);
        return format_id(platform::utf16_to_utf8(name));
    }

    // OLE: start-up has no meaning; the data object is a copy of every target.
    [[nodiscard]] desktop::HResult ole_initialize() override { return desktop::hresult::s_ok; }
    void ole_uninitialize() override {}

    desktop::ComResult<desktop::DataObjectPtr> ole_get_clipboard() override {
        auto targets = owner_targets();
        if (!targets)
            return std::unexpected(desktop::hresult::clipbrd_e_cant_open);
        ServedMap data;
        for (const std::string& target : *targets) {
            if (is_in(target, meta_targets))
                continue;
            auto read = read_target(target);
            if (!read)
                return std::unexpected(desktop::hresult::clipbrd_e_cant_open);
            data.emplace(target, std::move(*read));
        }
        return std::make_shared<DataSnapshot>(std::move(data));
    }

    [[nodiscard]] desktop::HResult ole_set_clipboard(
        const desktop::DataObjectPtr& object) override {
        auto* snapshot = dynamic_cast<DataSnapshot*>(object.get());
        if (!snapshot)
            return desktop::hresult::e_invalid_arg;
        std::optional<ServedMap> data;
        if (!snapshot->data.empty())
            data = marked(snapshot->data);
        return owner_->commit(std::move(data)) ? desktop::hresult::s_ok
                                               : desktop::hresult::clipbrd_e_cant_open;
    }

    // What we set is served by our own thread already; there is nothing to flush.
    [[nodiscard]] desktop::HResult ole_flush_clipboard() override { return desktop::hresult::s_ok; }

  private:
    bool held() const { return opened_by_ && *opened_by_ == std::this_thread::get_id(); }

    void reset_session() {
        opened_by_.reset();
        emptied_ = false;
        pending_.clear();
        formats_.reset();
        targets_.clear();
    }

    desktop::ClipboardFormat format_id(const std::string& name) {
        if (auto it = ids_.find(name); it != ids_.end())
            return it->second;
        const desktop::ClipboardFormat id = next_format_++;
        ids_[name] = id;
        names_[id] = name;
        return id;
    }

    std::optional<std::vector<std::string>> owner_targets() {
        if (auto served = owner_->served()) {
            std::vector<std::string> names;
            for (const auto& [name, data] : *served)
                names.push_back(name);
            return names;
        }
        return reader_->targets();
    }

    std::optional<Served> read_target(const std::string& target) {
        if (auto served = owner_->served()) {
            auto it = served->find(target);
            if (it == served->end())
                return std::nullopt;
            return it->second;
        }
        return reader_->read(target);
    }

    std::vector<desktop::ClipboardFormat> formats_of(const std::vector<std::string>& targets) {
        std::vector<desktop::ClipboardFormat> formats;
        std::lock_guard lock(mutex_);
        for (const std::string& target : targets) {
            if (is_in(target, meta_targets) || target == manager_hint_target)
                continue;
            const desktop::ClipboardFormat id =
                is_in(target, text_targets) ? fmt::unicode_text : format_id(target);
            if (std::ranges::find(formats, id) == formats.end())
                formats.push_back(id);
        }
        return formats;
    }

    // The formats of this opening, asked of the owner once.
    desktop::Win32Result<std::vector<desktop::ClipboardFormat>> current_formats() {
        {
            std::lock_guard lock(mutex_);
            if (!held())
                return std::unexpected(desktop::win32_error::clipboard_not_open);
            if (emptied_) {
                std::vector<desktop::ClipboardFormat> out;
                for (const auto& [format, data] : pending_)
                    out.push_back(format);
                return out;
            }
            if (formats_)
                return *formats_;
        }
        auto targets = owner_targets();
        if (!targets)
            return std::unexpected(desktop::win32_error::busy);
        targets_ = *targets;
        std::vector<desktop::ClipboardFormat> formats = formats_of(*targets);
        std::lock_guard lock(mutex_);
        formats_ = formats;
        return formats;
    }

    std::optional<std::vector<std::byte>> read_format(desktop::ClipboardFormat format) {
        if (format == fmt::unicode_text) {
            auto targets = targets_.empty() ? owner_targets() : std::optional(targets_);
            if (!targets)
                return std::nullopt;
            for (std::string_view name : text_targets) {
                if (std::ranges::find(*targets, name) == targets->end())
                    continue;
                auto read = read_target(std::string(name));
                if (!read)
                    continue;
                const std::string bytes(read->data.begin(), read->data.end());
                // STRING is Latin-1; the others are UTF-8 here.
                std::u16string text;
                if (name == "STRING") {
                    for (unsigned char c : bytes)
                        text.push_back(c);  // Latin-1: bytes are code points
                } else {
                    text = platform::utf8_to_utf16(bytes);
                }
                return utf16_block(text);
            }
            return std::nullopt;
        }
        std::string name;
        {
            std::lock_guard lock(mutex_);
            auto it = names_.find(format);
            if (it == names_.end())
                return std::nullopt;
            name = it->second;
        }
        auto read = read_target(name);
        if (!read)
            return std::nullopt;
        std::vector<std::byte> out(read->data.size());
        if (!out.empty())
            std::memcpy(out.data(), read->data.data(), out.size());
        return out;
    }

    // Our formats as targets: the text under each UTF-8 text target.
    ServedMap served_form(
        const std::map<desktop::ClipboardFormat, std::vector<std::byte>>& formats) {
        ServedMap out;
        for (const auto& [format, bytes] : formats) {
            if (format == fmt::unicode_text) {
                const std::string utf8 = platform::utf16_to_utf8(text_of_block(bytes));
                for (std::string_view target : served_text_targets) {
                    out[std::string(target)] =
                        Served{"UTF8_STRING", Bytes(utf8.begin(), utf8.end())};
                }
                continue;
            }
            auto it = names_.find(format);
            if (it == names_.end())
                continue;
            Bytes data(bytes.size());
            if (!data.empty())
                std::memcpy(data.data(), bytes.data(), data.size());
            out[it->second] = Served{it->second, std::move(data)};
        }
        return marked(std::move(out));
    }

    // Clipboard managers that honour the hint leave what we put back or
    // paste for a moment out of their history.
    static ServedMap marked(ServedMap data) {
        const std::string secret = "secret";
        data[std::string(manager_hint_target)] =
            Served{"UTF8_STRING", Bytes(secret.begin(), secret.end())};
        return data;
    }

    std::shared_ptr<BufferMemory> memory_;
    std::unique_ptr<SelectionOwner> owner_;
    std::unique_ptr<SelectionReader> reader_;

    std::mutex mutex_;  // guards the opening's state and the format table below
    std::optional<std::thread::id> opened_by_;
    bool emptied_ = false;
    std::map<desktop::ClipboardFormat, std::vector<std::byte>> pending_;
    std::optional<std::vector<desktop::ClipboardFormat>> formats_;
    std::vector<std::string> targets_;  // the opening's targets; the opener's thread only
    std::vector<desktop::GlobalHandle> session_blocks_;
    std::map<std::string, desktop::ClipboardFormat> ids_;
    std::map<desktop::ClipboardFormat, std::string> names_;
    desktop::ClipboardFormat next_format_ = fmt::first_registered;
};

}  // namespace

std::optional<ClipboardParts> make_x11_clipboard() {
    auto owner = std::make_unique<SelectionOwner>();
    if (!owner->start())
        return std::nullopt;
    auto reader = std::make_unique<SelectionReader>();
    if (!reader->open())
        return std::nullopt;
    auto memory = std::make_shared<BufferMemory>();
    auto clipboard = std::make_shared<X11Clipboard>(memory, std::move(owner), std::move(reader));
    return ClipboardParts{clipboard, memory, clipboard};
}

}  // namespace velnara::desktop::x11
