#include "capture/desktop/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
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
#include "platform/x11/x11_selection.hpp"

namespace velnara::desktop::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
namespace fmt = desktop::clipboard_format;

inline constexpr const char* clipboard_thread_name = "velnara-x11-clipboard";
// How long an owner has to answer one conversion.
inline constexpr std::chrono::milliseconds read_deadline{1000};
// Everything read during one opening of the clipboard (a whole snapshot),
// and every read made outside one, ends within this.
inline constexpr std::chrono::milliseconds opening_deadline{1500};
inline constexpr std::chrono::milliseconds commit_deadline{1000};
// The clipboard manager's save of what we hold when the program ends.
inline constexpr std::chrono::milliseconds hand_over_deadline{1500};
// A requestor that takes no part of an incremental transfer for this long
// has given it up.
inline constexpr std::chrono::seconds incr_idle{5};
// Data above this goes in increments, as the ICCCM asks of large transfers.
inline constexpr std::size_t incr_chunk = 256 * 1024;
// The bytes one opening may read, as many as a snapshot may hold.
inline constexpr std::size_t max_read_bytes = 134'217'728;
// A text is read up to this many bytes: even four-byte characters give more
// than any selection a capture accepts, so a text cut here is too long
// rather than wrong.
inline constexpr std::size_t text_read_bytes = 1 << 20;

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
    int format = 8;    // its item size in bits; the bytes are packed as on the wire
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

// Waits for a wanted event on `display` until `deadline`; false at the
// deadline. The deadline is checked before every event, so an owner that
// floods the connection cannot hold the wait open.
bool wait_for_event(Display* display, Clock::time_point deadline, XEvent& event,
                    const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        if (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (wanted(event))
                return true;
            continue;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

// The type, format and size of a window property, without its data.
struct PropertyHead {
    Atom type = None;
    int format = 8;
    std::size_t bytes = 0;
};

std::optional<PropertyHead> property_head(Display* d, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, property, 0, 0, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
        return std::nullopt;
    }
    if (data)
        XFree(data);
    if (type == None)
        return std::nullopt;
    return PropertyHead{type, format, after};
}

// At most `max` bytes of a property as the server holds them (16-bit and
// 32-bit items packed, as on the wire), then the property is deleted.
std::optional<Bytes> property_bytes(Display* d, Window window, Atom property, std::size_t max) {
    Bytes out;
    long offset = 0;  // in 32-bit units, as the protocol counts
    while (out.size() < max) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const long units = static_cast<long>(
            std::min<std::size_t>((max - out.size() + 3) / 4, std::size_t{1} << 18));
        if (XGetWindowProperty(d, window, property, offset, units, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success) {
            return std::nullopt;
        }
        if (type == None) {
            if (data)
                XFree(data);
            return std::nullopt;
        }
        std::size_t got = 0;
        if (format == 8) {
            out.insert(out.end(), data, data + count);
            got = count;
        } else if (format == 16) {
            const auto* items = reinterpret_cast<const unsigned short*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                const std::uint16_t v = items[i];
                out.insert(out.end(), reinterpret_cast<const unsigned char*>(&v),
                           reinterpret_cast<const unsigned char*>(&v) + 2);
            }
            got = count * 2;
        } else if (format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                const auto v = static_cast<std::uint32_t>(items[i]);
                out.insert(out.end(), reinterpret_cast<const unsigned char*>(&v),
                           reinterpret_cast<const unsigned char*>(&v) + 4);
            }
            got = count * 4;
        }
        if (data)
            XFree(data);
        offset += static_cast<long>(got / 4);
        if (after == 0 || got == 0)
            break;
    }
    if (out.size() > max)
        out.resize(max);
    XDeleteProperty(d, window, property);
    return out;
}

// Sets a property from bytes packed as on the wire.
void change_property(Display* d, Window window, Atom property, Atom type, int format,
                     const unsigned char* data, std::size_t bytes) {
    if (format == 32) {
        std::vector<long> items(bytes / 4);
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::uint32_t v = 0;
            std::memcpy(&v, data + i * 4, 4);
            items[i] = static_cast<long>(v);
        }
        XChangeProperty(d, window, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
    } else if (format == 16) {
        std::vector<short> items(bytes / 2);
        if (!items.empty())
            std::memcpy(items.data(), data, items.size() * 2);
        XChangeProperty(d, window, property, type, 16, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
    } else {
        XChangeProperty(d, window, property, type, 8, PropModeReplace, data,
                        static_cast<int>(bytes));
    }
}

// ---- reading the selection ----

// What one read may still spend: every transfer stops at the deadline and
// at the byte limit, so an owner that sends forever, or too much, costs a
// bounded time and memory.
struct Budget {
    Clock::time_point deadline;
    std::size_t bytes = max_read_bytes;
    static Budget from_now(std::chrono::milliseconds time) {
        return Budget{Clock::now() + time, max_read_bytes};
    }
};

struct Read {
    Served served;
    bool cut = false;  // the owner had more than the limit allowed
};
// Why a read gave nothing: the owner said it has no such data, or the
// transfer failed (no answer in time, too much, a broken property).
enum class ReadError : std::uint8_t { Refused, Failed };
using ReadResult = std::expected<Read, ReadError>;

class SelectionReader {
  public:
    bool open() {
        display_ = open_display();
        if (!display_)
            return false;
        Display* d = display_.get();
        new_window();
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
    // owner that has no UTF-8 form); a longer text is cut at the text limit,
    // which is far beyond any selection a capture accepts.
    std::optional<std::u16string> primary_text() {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        if (XGetSelectionOwner(d, XA_PRIMARY) == None)
            return std::nullopt;
        Budget budget = Budget::from_now(read_deadline);
        if (auto utf8 = convert(XA_PRIMARY, atom(d, "UTF8_STRING"), budget, text_read_bytes)) {
            const Bytes& data = utf8->served.data;
            return platform::utf8_to_utf16(std::string(data.begin(), data.end()));
        }
        if (auto latin1 = convert(XA_PRIMARY, XA_STRING, budget, text_read_bytes))
            return std::u16string(latin1->served.data.begin(), latin1->served.data.end());
        return std::nullopt;
    }

    Window owner() {
        std::lock_guard lock(mutex_);
        return XGetSelectionOwner(display_.get(), clipboard_);
    }

    // The owner's target names; empty when nobody owns the clipboard.
    std::optional<std::vector<std::string>> targets(Budget& budget) {
        std::lock_guard lock(mutex_);
        Display* d = display_.get();
        if (XGetSelectionOwner(d, clipboard_) == None)
            return std::vector<std::string>{};
        auto read = convert(clipboard_, atom(d, "TARGETS"), budget, budget.bytes);
        if (!read || read->cut || read->served.format != 32)
            return std::nullopt;
        std::vector<std::string> names;
        const Bytes& data = read->served.data;
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, data.data() + i, 4);
            std::string name = atom_name(d, value);
            if (!name.empty() && std::ranges::find(names, name) == names.end())
                names.push_back(std::move(name));
        }
        return names;
    }

    // The data of one target, at most `max` bytes of it.
    ReadResult read(const std::string& target, Budget& budget, std::size_t max) {
        std::lock_guard lock(mutex_);
        return convert(clipboard_, atom(display_.get(), target.c_str()), budget, max);
    }

  private:
    void new_window() {
        Display* d = display_.get();
        if (window_ != None)
            XDestroyWindow(d, window_);
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, window_, PropertyChangeMask);
        XFlush(d);
    }

    // A conversion given up half-way leaves an owner that may still answer
    // it, or wait for us to take the next part. The window it writes to goes
    // away: the owner's next write fails, which ends its transfer, and
    // nothing it sends can be taken for the answer to a later conversion.
    std::unexpected<ReadError> abandon() {
        new_window();
        return std::unexpected(ReadError::Failed);
    }

    ReadResult convert(Atom selection, Atom target, Budget& budget, std::size_t max) {
        Display* d = display_.get();
        max = std::min(max, budget.bytes);
        XDeleteProperty(d, window_, property_);
        XConvertSelection(d, selection, target, property_, window_, CurrentTime);
        XFlush(d);
        XEvent event;
        const bool answered = wait_for_event(
            d, std::min(budget.deadline, Clock::now() + read_deadline), event,
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                       e.xselection.selection == selection && e.xselection.target == target;
            });
        if (!answered)
            return abandon();
        if (event.xselection.property == None)
            return std::unexpected(ReadError::Refused);  // nothing is left open
        auto head = property_head(d, window_, property_);
        if (!head)
            return abandon();
        if (head->type != incr_) {
            auto bytes = property_bytes(d, window_, property_, max);
            XFlush(d);
            if (!bytes)
                return abandon();
            budget.bytes -= bytes->size();
            return Read{Served{atom_name(d, head->type), head->format, std::move(*bytes)},
                        head->bytes > max};
        }
        // In increments: each deletion asks for the next part; an empty part ends it.
        XDeleteProperty(d, window_, property_);
        XFlush(d);
        Read out;
        out.served.type.clear();
        for (;;) {
            const bool more = wait_for_event(d, budget.deadline, event, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
            });
            if (!more)
                return abandon();
            auto part_head = property_head(d, window_, property_);
            if (!part_head)
                return abandon();
            const std::size_t room = max - out.served.data.size();
            auto part = property_bytes(d, window_, property_, room);
            XFlush(d);
            if (!part)
                return abandon();
            if (part_head->bytes == 0)
                break;
            out.served.type = atom_name(d, part_head->type);
            out.served.format = part_head->format;
            out.served.data.insert(out.served.data.end(), part->begin(), part->end());
            budget.bytes -= part->size();
            if (part_head->bytes > room) {
                out.cut = true;
                abandon();
                return out;
            }
        }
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
        int res_event = 0, res_error = 0;
        has_res_ = XResQueryExtension(d, &res_event, &res_error) != 0;
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = atom(d, "CLIPBOARD");
        manager_ = atom(d, "CLIPBOARD_MANAGER");
        save_property_ = atom(d, "VELNARA_SAVE_TARGETS");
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

    // The owner the latest counted change gave the clipboard to, with the
    // time it took it with (none after an owner went away).
    desktop::ClipboardOwner last_change() {
        std::lock_guard lock(mutex_);
        return last_change_;
    }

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

    // Requests for what we last committed that have been served, by the
    // requesting process (0 when it could not be told).
    std::uint32_t reads(desktop::ProcessId reader) {
        std::lock_guard lock(mutex_);
        std::uint32_t count = 0;
        for (const auto& [process, n] : reads_) {
            if (process == reader || process == 0 || reader == 0)
                count += n;
        }
        return count;
    }

    // Asks the clipboard manager, when one runs and we own the clipboard, to
    // save what we serve; waits until it has, or the bound passes.
    void hand_over() {
        std::unique_lock lock(mutex_);
        if (!owning_)
            return;
        const std::uint64_t ticket = ++hand_over_requested_;
        lock.unlock();
        wake();
        lock.lock();
        (void)settled_.wait_for(lock, hand_over_deadline + std::chrono::milliseconds(200),
                                [&] { return hand_over_done_ >= ticket; });
    }

  private:
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        int format;
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
        Clock::time_point last_step;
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
            start_hand_over();
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            const int timeout = expire();
            // Requests, owner changes and the wake descriptor are all there
            // is to wait for; an idle owner sleeps without a time-out.
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!read(wake_fd_, &count, sizeof count);
            }
        }
        // Ending: whoever waits for a hand-over waits no more.
        finish_hand_over();
    }

    // Drops transfers whose requestor stopped taking parts and ends a
    // hand-over past its bound; the poll time-out until the next check.
    int expire() {
        const auto now = Clock::now();
        std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last_step > incr_idle; });
        int timeout = transfers_.empty() ? -1 : 1000;
        if (hand_over_deadline_) {
            if (now >= *hand_over_deadline_) {
                finish_hand_over();
            } else {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      *hand_over_deadline_ - now)
                                      .count() +
                                  1;
                timeout = timeout < 0 ? static_cast<int>(left)
                                      : std::min(timeout, static_cast<int>(left));
            }
        }
        return timeout;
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
            reads_.clear();
        }
        Display* d = display_.get();
        XSetSelectionOwner(d, clipboard_, owning_ ? window_ : None, CurrentTime);
        XFlush(d);
    }

    void start_hand_over() {
        std::vector<Atom> targets;
        {
            std::lock_guard lock(mutex_);
            if (hand_over_requested_ <= hand_over_started_)
                return;
            hand_over_started_ = hand_over_requested_;
            if (owning_) {
                for (const auto& [name, served] : served_) {
                    if (name != manager_hint_target)
                        targets.push_back(atom(display_.get(), name.c_str()));
                }
            }
        }
        Display* d = display_.get();
        if (targets.empty() || XGetSelectionOwner(d, manager_) == None) {
            finish_hand_over();
            return;
        }
        // The freedesktop convention: SAVE_TARGETS on CLIPBOARD_MANAGER with
        // the targets to keep; the manager asks us for each, then answers.
        XChangeProperty(d, window_, save_property_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(targets.data()),
                        static_cast<int>(targets.size()));
        XConvertSelection(d, manager_, atom(d, "SAVE_TARGETS"), save_property_, window_,
                          CurrentTime);
        XFlush(d);
        hand_over_deadline_ = Clock::now() + hand_over_deadline;
    }

    void finish_hand_over() {
        hand_over_deadline_.reset();
        {
            std::lock_guard lock(mutex_);
            hand_over_done_ = hand_over_started_;
        }
        settled_.notify_all();
    }

    void handle(const XEvent& event) {
        if (event.type == fixes_event_) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.selection != clipboard_)
                return;
            std::lock_guard lock(mutex_);
            last_change_ =
                notify.subtype == XFixesSetSelectionOwnerNotify
                    ? desktop::ClipboardOwner{notify.owner, static_cast<desktop::ServerTime>(
                                                                notify.selection_timestamp)}
                    : desktop::ClipboardOwner{};
            sequence_.fetch_add(1);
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
        if (event.type == SelectionNotify && event.xselection.requestor == window_ &&
            event.xselection.selection == manager_) {
            finish_hand_over();  // saved, or refused: either way it is over
            return;
        }
        if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
            return;
        }
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            continue_transfer(event.xproperty.window, event.xproperty.atom);
        }
    }

    // The process of the client that made `window`, 0 when it cannot be told.
    desktop::ProcessId process_of(Window window) {
        if (!has_res_ || window == None)
            return 0;
        return server_process_of(display_.get(), window);
    }

    void count_read(Window requestor) {
        const desktop::ProcessId process = process_of(requestor);
        std::lock_guard lock(mutex_);
        ++reads_[process];
    }

    // Puts one target's data on the requestor's property; false when we do
    // not serve it. Large data goes in increments, counted as read at its end.
    bool serve(Window requestor, Atom property, const std::string& target) {
        Display* d = display_.get();
        std::shared_ptr<const Bytes> data;
        std::string type;
        int format = 8;
        {
            std::lock_guard lock(mutex_);
            if (!owning_)
                return false;
            if (target == "TARGETS") {
                std::vector<Atom> atoms{atom(d, "TARGETS"), atom(d, "MULTIPLE")};
                for (const auto& [name, served] : served_)
                    atoms.push_back(atom(d, name.c_str()));
                XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(atoms.data()),
                                static_cast<int>(atoms.size()));
                return true;
            }
            auto it = served_.find(target);
            if (it == served_.end())
                return false;
            data = std::make_shared<const Bytes>(it->second.data);
            type = it->second.type;
            format = it->second.format;
        }
        const Atom type_atom = atom(d, type.c_str());
        if (data->size() > incr_chunk) {
            XSelectInput(d, requestor, PropertyChangeMask);
            const long size = static_cast<long>(data->size());
            XChangeProperty(d, requestor, property, atom(d, "INCR"), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers_.push_back(
                Transfer{requestor, property, type_atom, format, data, 0, Clock::now()});
            return true;
        }
        change_property(d, requestor, property, type_atom, format, data->data(), data->size());
        if (!is_in(target, meta_targets))
            count_read(requestor);
        return true;
    }

    void answer(const XSelectionRequestEvent& request) {
        Display* d = display_.get();
        // Obsolete clients name no property: the target's name is the property.
        const Atom property = request.property != None ? request.property : request.target;
        const std::string target = atom_name(d, request.target);
        bool served = false;
        if (request.selection == clipboard_) {
            if (target == "MULTIPLE") {
                served = request.property != None && answer_multiple(request.requestor, property);
            } else {
                served = serve(request.requestor, property, target);
            }
        }
        platform::x11::notify_selection(d, request, served ? property : None);
    }

    // MULTIPLE: the property lists (target, property) pairs; each is served
    // in turn, and a pair we cannot serve gets None for its property.
    bool answer_multiple(Window requestor, Atom property) {
        Display* d = display_.get();
        auto pairs = read_property(d, requestor, property, AnyPropertyType);
        if (!pairs || pairs->format != 32 || pairs->items.size() % 2 != 0)
            return false;
        std::vector<unsigned long> items = pairs->items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            const std::string name = atom_name(d, static_cast<Atom>(items[i]));
            if (name == "MULTIPLE" || items[i + 1] == None ||
                !serve(requestor, static_cast<Atom>(items[i + 1]), name)) {
                items[i + 1] = None;
            }
        }
        XChangeProperty(d, requestor, property, pairs->type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
        return true;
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
        change_property(d, requestor, property, it->type, it->format, it->data->data() + it->offset,
                        part);
        it->offset += part;
        it->last_step = Clock::now();
        // The empty part that ends the transfer has now been written.
        if (part == 0) {
            transfers_.erase(it);
            count_read(requestor);
        }
        XFlush(d);
    }

    DisplayPtr display_;
    Window window_ = None;
    Atom clipboard_ = None;
    Atom manager_ = None;
    Atom save_property_ = None;
    int fixes_event_ = 0;
    bool has_res_ = false;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> sequence_{1};
    std::thread thread_;
    // The owner thread's own:
    std::deque<Transfer> transfers_;
    std::optional<Clock::time_point> hand_over_deadline_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable settled_;
    std::optional<ServedMap> pending_;
    bool has_pending_ = false;
    std::uint64_t requested_ = 0;
    std::uint64_t awaited_ = 0;
    std::uint64_t completed_ = 0;
    ServedMap served_;
    bool owning_ = false;
    desktop::ClipboardOwner last_change_;
    std::map<desktop::ProcessId, std::uint32_t> reads_;
    std::uint64_t hand_over_requested_ = 0;
    std::uint64_t hand_over_started_ = 0;
    std::uint64_t hand_over_done_ = 0;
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

    // An opening has one budget for everything read in it: a snapshot of
    // many slow targets ends at its deadline like a single read.
    desktop::Win32Result<void> open_clipboard(desktop::WindowHandle) override {
        std::lock_guard lock(mutex_);
        if (opened_by_ && *opened_by_ != std::this_thread::get_id()) {
            return std::unexpected(desktop::win32_error::access_denied);
        }
        if (!opened_by_) {
            budget_ = Budget::from_now(opening_deadline);
            reads_.clear();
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
        Budget budget = Budget::from_now(opening_deadline);
        auto targets = owner_targets(&budget);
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
    desktop::ClipboardOwner get_clipboard_owner() override {
        const Window window = reader_->owner();
        // The time comes with the latest owner change seen; a change not
        // seen yet leaves it unknown.
        const desktop::ClipboardOwner changed = owner_->last_change();
        return {window, changed.window == window ? changed.since : 0};
    }

    desktop::WindowHandle get_primary_selection_owner() override {
        return reader_->primary_owner();
    }
    std::optional<std::u16string> get_primary_selection_text() override {
        return reader_->primary_text();
    }

    std::uint32_t get_clipboard_reads(desktop::ProcessId reader) override {
        return owner_->reads(reader);
    }
    void hand_over_clipboard_at_exit() override { owner_->hand_over(); }

    desktop::Win32Result<desktop::ClipboardFormat> register_clipboard_format(
        std::u16string_view name) override {
        if (name.empty())
            return std::unexpected(desktop::win32_error::invalid_parameter);
        std::lock_guard lock(mutex_);
        return format_id(platform::utf16_to_utf8(name));
    }

    // OLE: start-up has no meaning; the data object is a copy of every
    // target, read within one budget.
    [[nodiscard]] desktop::HResult ole_initialize() override { return desktop::hresult::s_ok; }
    void ole_uninitialize() override {}

    desktop::ComResult<desktop::DataObjectPtr> ole_get_clipboard() override {
        Budget budget = Budget::from_now(opening_deadline);
        auto targets = owner_targets(&budget);
        if (!targets)
            return std::unexpected(desktop::hresult::clipbrd_e_cant_open);
        ServedMap data;
        for (const std::string& target : *targets) {
            if (is_in(target, meta_targets))
                continue;
            auto read = read_target(target, true, &budget);
            if (!read)
                return std::unexpected(desktop::hresult::clipbrd_e_cant_open);
            data.emplace(target, std::move(read->served));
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
        reads_.clear();
    }

    desktop::ClipboardFormat format_id(const std::string& name) {
        if (auto it = ids_.find(name); it != ids_.end())
            return it->second;
        const desktop::ClipboardFormat id = next_format_++;
        ids_[name] = id;
        names_[id] = name;
        return id;
    }

    // The budget a read spends: the caller's, else the opening's when this
    // thread holds the clipboard, else one of its own. `spent` gives back
    // what is left.
    Budget budget_for(Budget* given, bool& in_opening) {
        in_opening = false;
        if (given)
            return *given;
        std::lock_guard lock(mutex_);
        if (held()) {
            in_opening = true;
            return budget_;
        }
        return Budget::from_now(opening_deadline);
    }
    void spent(Budget* given, bool in_opening, const Budget& left) {
        if (given) {
            *given = left;
            return;
        }
        std::lock_guard lock(mutex_);
        if (in_opening && held())
            budget_ = left;
    }

    std::optional<std::vector<std::string>> owner_targets(Budget* given = nullptr) {
        if (auto served = owner_->served()) {
            std::vector<std::string> names;
            for (const auto& [name, data] : *served)
                names.push_back(name);
            return names;
        }
        bool in_opening = false;
        Budget budget = budget_for(given, in_opening);
        auto targets = reader_->targets(budget);
        spent(given, in_opening, budget);
        return targets;
    }

    // One target's data; `whole` refuses data cut at the text limit. What an
    // opening has read is read once.
    ReadResult read_target(const std::string& target, bool whole, Budget* given = nullptr) {
        if (auto served = owner_->served()) {
            auto it = served->find(target);
            if (it == served->end())
                return std::unexpected(ReadError::Refused);
            return Read{it->second, false};
        }
        bool in_opening = false;
        Budget budget = budget_for(given, in_opening);
        if (in_opening) {
            std::lock_guard lock(mutex_);
            if (auto it = reads_.find(target); it != reads_.end() && (!whole || !it->second.cut))
                return it->second;
        }
        auto read = reader_->read(target, budget, whole ? budget.bytes : text_read_bytes);
        spent(given, in_opening, budget);
        // Text targets are asked for again (as the Unicode text and each
        // as itself); other data is read once and is not kept twice.
        if (read && in_opening && is_in(target, text_targets)) {
            std::lock_guard lock(mutex_);
            if (held())
                reads_[target] = *read;
        }
        if (read && whole && read->cut)
            return std::unexpected(ReadError::Failed);
        return read;
    }

    // Every target is a format of its own, the text targets too, so that
    // the clipboard comes back byte for byte; the text targets are also the
    // one Unicode-text format, first.
    std::vector<desktop::ClipboardFormat> formats_of(const std::vector<std::string>& targets) {
        std::vector<desktop::ClipboardFormat> formats;
        bool text = false;
        std::lock_guard lock(mutex_);
        for (const std::string& target : targets) {
            if (is_in(target, meta_targets) || target == manager_hint_target)
                continue;
            text = text || is_in(target, text_targets);
            const desktop::ClipboardFormat id = format_id(target);
            if (std::ranges::find(formats, id) == formats.end())
                formats.push_back(id);
        }
        if (text)
            formats.insert(formats.begin(), fmt::unicode_text);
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
        // A text form the owner lists but will not give (a text it cannot
        // write as Latin-1 or compound text) is no part of what it holds:
        // it is not saved, and not missed when the rest is put back.
        if (!owner_->served()) {
            std::erase_if(*targets, [&](const std::string& target) {
                if (!is_in(target, text_targets))
                    return false;
                auto read = read_target(target, false);
                return !read && read.error() == ReadError::Refused;
            });
        }
        std::vector<desktop::ClipboardFormat> formats = formats_of(*targets);
        std::lock_guard lock(mutex_);
        targets_ = *targets;
        formats_ = formats;
        return formats;
    }

    std::optional<std::vector<std::byte>> read_format(desktop::ClipboardFormat format) {
        if (format == fmt::unicode_text) {
            std::optional<std::vector<std::string>> targets;
            {
                std::lock_guard lock(mutex_);
                if (!targets_.empty())
                    targets = targets_;
            }
            if (!targets)
                targets = owner_targets();
            if (!targets)
                return std::nullopt;
            for (std::string_view name : text_targets) {
                if (std::ranges::find(*targets, name) == targets->end())
                    continue;
                auto read = read_target(std::string(name), false);
                if (!read)
                    continue;
                const Bytes& data = read->served.data;
                // STRING is Latin-1; the others are UTF-8 here.
                std::u16string text;
                if (name == "STRING") {
                    text.assign(data.begin(), data.end());  // Latin-1: bytes are code points
                } else {
                    text = platform::utf8_to_utf16(std::string(data.begin(), data.end()));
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
        auto read = read_target(name, true);
        if (!read)
            return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            kinds_[format] = Kind{read->served.type, read->served.format};
        }
        std::vector<std::byte> out(read->served.data.size());
        if (!out.empty())
            std::memcpy(out.data(), read->served.data.data(), out.size());
        return out;
    }

    // Our formats as targets. A format read from a target goes back under
    // it, with the type and item size it came with; the Unicode text goes
    // under each UTF-8 text target, unless the text targets themselves are
    // there to go back as they were.
    ServedMap served_form(
        const std::map<desktop::ClipboardFormat, std::vector<std::byte>>& formats) {
        const bool raw_text = std::ranges::any_of(formats, [&](const auto& entry) {
            auto it = names_.find(entry.first);
            return it != names_.end() && is_in(it->second, text_targets);
        });
        ServedMap out;
        for (const auto& [format, bytes] : formats) {
            if (format == fmt::unicode_text) {
                if (raw_text)
                    continue;
                const std::string utf8 = platform::utf16_to_utf8(text_of_block(bytes));
                for (std::string_view target : served_text_targets) {
                    out[std::string(target)] =
                        Served{"UTF8_STRING", 8, Bytes(utf8.begin(), utf8.end())};
                }
                continue;
            }
            auto it = names_.find(format);
            if (it == names_.end())
                continue;
            Kind kind{it->second, 8};
            if (auto k = kinds_.find(format); k != kinds_.end())
                kind = k->second;
            Bytes data(bytes.size());
            if (!data.empty())
                std::memcpy(data.data(), bytes.data(), data.size());
            out[it->second] = Served{kind.type, kind.format, std::move(data)};
        }
        return marked(std::move(out));
    }

    // Clipboard managers that honour the hint leave what we put back or
    // paste for a moment out of their history.
    static ServedMap marked(ServedMap data) {
        const std::string secret = "secret";
        data[std::string(manager_hint_target)] =
            Served{"UTF8_STRING", 8, Bytes(secret.begin(), secret.end())};
        return data;
    }

    // The property type and item size a target's data last came with.
    struct Kind {
        std::string type;
        int format = 8;
    };

    std::shared_ptr<BufferMemory> memory_;
    std::unique_ptr<SelectionOwner> owner_;
    std::unique_ptr<SelectionReader> reader_;

    std::mutex mutex_;  // guards the opening's state and the format tables below
    std::optional<std::thread::id> opened_by_;
    bool emptied_ = false;
    std::map<desktop::ClipboardFormat, std::vector<std::byte>> pending_;
    std::optional<std::vector<desktop::ClipboardFormat>> formats_;
    std::vector<std::string> targets_;   // the opening's targets
    Budget budget_;                      // what the opening may still read
    std::map<std::string, Read> reads_;  // what the opening has read, by target
    std::vector<desktop::GlobalHandle> session_blocks_;
    std::map<std::string, desktop::ClipboardFormat> ids_;
    std::map<desktop::ClipboardFormat, std::string> names_;
    std::map<desktop::ClipboardFormat, Kind> kinds_;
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
