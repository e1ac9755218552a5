#pragma once
// A simulated desktop behind the desktop interfaces: processes, windows,
// the foreground, the cursor, accessible element trees with selections, the
// clipboard with its global memory and OLE side, the keyboard, and
// applications that answer Ctrl+C and Ctrl+V. It models the operating system
// for tests and demos; the capture code runs on it exactly as it would on the
// real desktop and never knows the difference.
//
// Any call can be made to fail with a chosen code, or to hold the calling
// thread for a while in real time. On a virtual clock, time passes only when
// someone sleeps through the clock (or a test advances it), so paths that
// depend on timing run the same way on every machine; applications react to
// keys at their scheduled virtual time.
//
// All state sits behind one lock; no call holds it while it waits or while it
// calls back into the caller.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/desktop/desktop.hpp"
#include "capture/desktop/sim/script.hpp"

namespace velnara::desktop::sim {

class SimAccessibility;

struct FailureRule {
    Call call = Call::GetForegroundWindow;
    std::optional<std::string> target;
    std::optional<std::uint32_t> code;  // absent: the call only waits
    std::int32_t times = -1;            // -1: every matching call
    std::chrono::milliseconds block{0};
};

// A paste an application performed: the text it took from the clipboard.
struct PasteRecord {
    ProcessId process = 0;
    std::u16string text;
};

class SimDesktop final : public Windows,
                         public Com,
                         public Clipboard,
                         public GlobalMemory,
                         public OleClipboard,
                         public Keyboard,
                         public platform::Clock,
                         public Threads,
                         public std::enable_shared_from_this<SimDesktop> {
  public:
    static std::shared_ptr<SimDesktop> create(ClockSpec clock = {});
    [[nodiscard]] static std::expected<std::shared_ptr<SimDesktop>, std::string> from_script(
        std::string_view json_text);
    [[nodiscard]] static std::expected<std::shared_ptr<SimDesktop>, std::string> from_script_file(
        const std::filesystem::path& path);

    // The facilities of this desktop for the capture layer (no mouse hook).
    Desktop desktop();

    // ---- setting up (everything a script can say, and a few things it cannot) ----
    void apply(const DesktopScript& script);
    void set_self_process_id(ProcessId id);
    void add_process(const ProcessSpec& process);
    void set_process_image_units(ProcessId id, std::u16string image);
    void add_window(const WindowSpec& window);
    void set_window_title_units(WindowHandle window, std::u16string title);
    void set_window_visible(WindowHandle window, bool visible);
    // The window moved or resized (as by the window manager).
    void set_window_rect(WindowHandle window, Rect rect);
    void add_element(const ElementSpec& element);
    void remove_element(const std::string& id);
    void set_selection(const std::string& element, const std::vector<RangeSpec>& ranges);
    void set_selection_units(const std::string& element, std::vector<std::u16string> texts);
    void set_element_name_units(const std::string& element, std::u16string name);
    void set_foreground(WindowHandle window);
    void set_focus(std::optional<std::string> element);
    void set_cursor(std::optional<Point> cursor);
    void set_double_click(const DoubleClickSpec& spec);
    void remove_layout_key(char16_t character);
    // Replaces the clipboard as another program would (the sequence number
    // moves), with `owner` as the window that owns it, taken at server time
    // `since` (none: now; 0: a time the desktop cannot tell).
    void set_clipboard(const std::vector<ClipboardEntrySpec>& entries, WindowHandle owner = 0,
                       std::optional<ServerTime> since = std::nullopt);
    // Whether the desktop stamps its events with a server time (it does
    // unless told otherwise): without, server_time() is 0.
    void set_server_time_known(bool known);
    void set_primary(std::optional<PrimarySpec> primary);

    void fail(FailureRule rule);
    void clear_failures();
    // Lets every call that is held by a blocking failure go on at once.
    void release_blocked_calls();
    // Runs `action` (without the desktop's lock) just before the call of
    // `call` that comes after `skip` further calls of it, once.
    void before_call(Call call, std::size_t skip, std::function<void()> action);

    // The accessible objects of this desktop's windows.
    SimAccessibility& accessibility();

    // Moves the virtual clock on and runs what falls due.
    void advance(std::chrono::nanoseconds duration);

    // ---- observing ----
    std::size_t call_count(Call call) const;
    std::vector<KeyInput> sent_inputs() const;
    std::set<std::uint16_t> keys_down() const;
    std::vector<ClipboardFormat> clipboard_formats() const;
    std::optional<std::vector<std::byte>> clipboard_bytes(ClipboardFormat format) const;
    std::optional<std::u16string> clipboard_unicode_text() const;
    bool clipboard_is_open() const;
    // Blocks allocated through global_alloc that were neither freed nor handed to the clipboard.
    std::size_t leaked_global_blocks() const;
    std::size_t open_process_handles() const;
    // Successful ole_initialize calls minus ole_uninitialize calls, over all threads.
    std::int64_t ole_initialize_balance() const;
    std::vector<PasteRecord> pastes() const;
    std::optional<std::vector<std::u16string>> selection_texts(const std::string& element) const;

    // ---- Windows ----
    WindowHandle get_foreground_window() override;
    WindowThreadProcess get_window_thread_process_id(WindowHandle window) override;
    ProcessId get_current_process_id() override;
    Win32Result<Point> get_cursor_pos() override;
    WindowHandle window_from_point(Point point) override;
    WindowHandle get_ancestor_root(WindowHandle window) override;
    std::int32_t get_window_text_length(WindowHandle window) override;
    std::u16string get_window_text(WindowHandle window, std::int32_t buffer_units) override;
    bool is_window_visible(WindowHandle window) override;
    Win32Result<Rect> get_window_rect(WindowHandle window) override;
    std::vector<std::u16string> get_class_names(WindowHandle window) override;
    Win32Result<void> enum_windows(const std::function<bool(WindowHandle)>& callback) override;
    bool set_foreground_window(WindowHandle window) override;
    WindowHandle get_active_window() override;
    WindowHandle get_desktop_window() override;
    Win32Result<ProcessHandle> open_process(ProcessId process_id, ProcessAccess access) override;
    Win32Result<std::u16string> query_full_process_image_name(ProcessHandle process,
                                                              std::uint32_t buffer_units) override;
    Win32Result<void> close_handle(ProcessHandle handle) override;
    std::uint32_t get_double_click_time() override;
    std::int32_t get_system_metrics(SystemMetric metric) override;

    // ---- Com ----
    [[nodiscard]] HResult co_initialize_ex(Apartment apartment) override;
    void co_uninitialize() override;
    ComResult<std::shared_ptr<UiAutomation>> create_ui_automation() override;

    // ---- Clipboard ----
    Win32Result<void> open_clipboard(WindowHandle owner) override;
    Win32Result<void> close_clipboard() override;
    Win32Result<void> empty_clipboard() override;
    Win32Result<ClipboardFormat> enum_clipboard_formats(ClipboardFormat previous) override;
    Win32Result<std::int32_t> count_clipboard_formats() override;
    std::u16string get_clipboard_format_name(ClipboardFormat format,
                                             std::int32_t buffer_units) override;
    Win32Result<bool> is_clipboard_format_available(ClipboardFormat format) override;
    Win32Result<GlobalHandle> get_clipboard_data(ClipboardFormat format) override;
    Win32Result<GlobalHandle> set_clipboard_data(ClipboardFormat format,
                                                 GlobalHandle data) override;
    std::uint32_t get_clipboard_sequence_number() override;
    ClipboardOwner get_clipboard_owner() override;
    Win32Result<ClipboardFormat> register_clipboard_format(std::u16string_view name) override;
    WindowHandle get_primary_selection_owner() override;
    std::optional<std::u16string> get_primary_selection_text() override;
    std::uint32_t get_clipboard_reads(ProcessId reader) override;
    void hand_over_clipboard_at_exit() override;

    // ---- GlobalMemory ----
    Win32Result<GlobalHandle> global_alloc(std::uint32_t flags, std::size_t bytes) override;
    Win32Result<std::byte*> global_lock(GlobalHandle block) override;
    Win32Result<void> global_unlock(GlobalHandle block) override;
    Win32Result<std::size_t> global_size(GlobalHandle block) override;
    Win32Result<void> global_free(GlobalHandle block) override;

    // ---- OleClipboard ----
    [[nodiscard]] HResult ole_initialize() override;
    void ole_uninitialize() override;
    ComResult<DataObjectPtr> ole_get_clipboard() override;
    [[nodiscard]] HResult ole_set_clipboard(const DataObjectPtr& object) override;
    [[nodiscard]] HResult ole_flush_clipboard() override;

    // ---- Keyboard ----
    std::int16_t vk_key_scan(char16_t character) override;
    Win32Result<void> send_input(const KeyInput& input) override;

    ServerTime server_time() override;

    // ---- Clock ----
    std::chrono::steady_clock::time_point steady_now() override;
    std::chrono::system_clock::time_point system_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

    // ---- Threads ----
    [[nodiscard]] std::expected<std::jthread, Win32Error> start_thread(std::string name,
                                                                       ThreadBody body) override;

    explicit SimDesktop(ClockSpec clock);
    ~SimDesktop() override;

  private:
    friend class SimAutomation;
    friend class SimElement;
    friend class SimTextPattern;
    friend class SimTextRangeArray;
    friend class SimTextRange;
    friend class SimTreeWalker;
    friend class SimAccessibility;

    struct Process {
        std::u16string image;
        CopyBehaviour on_copy;
        PasteBehaviour on_paste;
    };
    struct Window {
        ProcessId process = 0;
        ThreadId thread = 0;
        WindowHandle parent = 0;
        std::u16string title;
        bool visible = true;
        Rect rect;
        std::vector<std::u16string> classes;
    };
    struct Range {
        std::u16string text;
        std::optional<std::vector<double>> rectangles;
    };
    struct Element {
        std::string parent;  // empty for a root
        WindowHandle window = 0;
        std::optional<ProcessId> process_id;
        std::u16string name;
        bool password = false;
        Rect rect;
        bool text_pattern = false;
        bool terminal = false;
        bool read_only = false;
        std::vector<Range> selection;
        std::optional<Rect> caret;
    };
    struct Block {
        std::vector<std::byte> bytes;
        std::int32_t locks = 0;
        bool clipboard_owned = false;
    };
    struct ClipEntry {
        ClipboardFormat format = 0;
        GlobalHandle data = 0;  // a memory block, or a handle that is none
        bool global_memory = true;
    };
    struct Scheduled {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order = 0;
        std::function<void()> action;  // runs with the lock held
    };
    struct ThreadState {
        std::int32_t com_count = 0;
        Apartment apartment = Apartment::Multithreaded;
        std::int32_t ole_count = 0;
    };

    // Counts the call, runs what fell due, applies a matching failure rule
    // (waiting first when it blocks) and returns its code.
    std::optional<std::uint32_t> enter(Call call, std::string_view target = {});

    std::chrono::steady_clock::time_point now_locked() const;
    void pump_locked();
    void schedule_locked(std::chrono::nanoseconds delay, std::function<void()> action);
    void apply_locked(const DesktopScript& script);
    void add_process_locked(const ProcessSpec& process);
    void add_window_locked(const WindowSpec& window);
    void add_element_locked(const ElementSpec& element);
    void set_clipboard_locked(const std::vector<ClipboardEntrySpec>& entries);
    void fail_locked(FailureRule rule);

    const Element* find_element_locked(const std::string& id) const;
    Element* find_element_locked(const std::string& id);
    WindowHandle root_of_locked(WindowHandle window) const;
    WindowHandle element_window_locked(const std::string& id) const;
    ProcessId element_process_locked(const std::string& id) const;
    std::size_t element_depth_locked(const std::string& id) const;
    std::optional<std::string> element_at_locked(Point point) const;

    GlobalHandle new_block_locked(std::vector<std::byte> bytes, bool clipboard_owned);
    void clear_clipboard_locked();
    void put_clipboard_locked(ClipboardFormat format, std::vector<std::byte> bytes,
                              bool global_memory);
    bool clipboard_open_by_me_locked() const;
    ClipboardFormat register_format_locked(std::u16string_view name);
    // The application copies as the copy key pressed at server time `key_time` asks.
    void app_copy_locked(ProcessId process, std::uint32_t remaining, ServerTime key_time);
    // The server time: the clock's milliseconds, wrapping at 2^32 (never 0).
    ServerTime server_time_locked() const;
    void app_paste_locked(ProcessId process);
    std::u16string focused_selection_text_locked(ProcessId process) const;
    ThreadState& thread_state_locked();

    const std::chrono::steady_clock::time_point real_start_;
    ClockSpec clock_;
    std::chrono::nanoseconds virtual_elapsed_{0};

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable blocked_;
    std::uint64_t release_generation_ = 0;

    ProcessId self_ = 1;
    std::map<ProcessId, Process> processes_;
    std::vector<WindowHandle> z_order_;  // top-level and child windows, topmost first
    std::map<WindowHandle, Window> windows_;
    std::vector<std::string> element_order_;
    std::map<std::string, Element> elements_;
    WindowHandle foreground_ = 0;
    std::optional<std::string> focus_;
    std::optional<Point> cursor_;
    DoubleClickSpec double_click_;
    std::set<char16_t> missing_layout_keys_;

    std::map<ProcessHandle, ProcessId> process_handles_;
    ProcessHandle next_process_handle_ = 0x400;

    std::map<GlobalHandle, Block> blocks_;
    GlobalHandle next_block_ = 0x10000;
    std::vector<ClipEntry> clipboard_;
    std::optional<std::thread::id> clipboard_owner_thread_;
    WindowHandle clipboard_open_window_ = 0;  // the window it was opened with
    WindowHandle clipboard_owner_window_ = 0;
    ServerTime clipboard_owner_since_ = 0;
    bool server_time_known_ = true;
    std::uint32_t clipboard_sequence_ = 1;
    // Whether we put what the clipboard holds there, and which processes'
    // pastes have read it since.
    bool clipboard_ours_ = false;
    std::map<ProcessId, std::uint32_t> clipboard_reads_;
    std::optional<PrimarySpec> primary_;
    std::map<ClipboardFormat, std::u16string> registered_formats_;
    ClipboardFormat next_registered_format_ = clipboard_format::first_registered;

    std::map<std::thread::id, ThreadState> threads_;
    std::int64_t ole_balance_ = 0;

    std::vector<KeyInput> inputs_;
    std::set<std::uint16_t> keys_down_;
    std::vector<PasteRecord> pastes_;

    std::vector<FailureRule> rules_;
    std::map<Call, std::size_t> call_counts_;
    std::vector<Scheduled> scheduled_;
    std::uint64_t schedule_order_ = 0;

    StandardThreads real_threads_;

    struct CallHook {
        Call call = Call::GetForegroundWindow;
        std::size_t skip = 0;
        std::function<void()> action;
    };
    std::vector<CallHook> hooks_;  // guarded by mutex_
    std::shared_ptr<SimAccessibility> accessibility_;
};

}  // namespace velnara::desktop::sim
