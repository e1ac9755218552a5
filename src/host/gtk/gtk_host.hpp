#pragma once
// The desktop host: the GTK main loop, the two windows of the application
// with a WebKit view each, the page bridge between those views and the
// commands, the pages served from memory on velnara://app/, links, downloads,
// the tray item, global shortcuts on X11, exit and restart.
//
// Make it on the thread that runs GTK, after gtk_init; every window call made
// on another thread is carried to the main loop and waited for.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/gtk/assets.hpp"
#include "host/host.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace velnara::host {

struct GtkHostOptions {
    // Website data (browser storage of the pages) goes to `data_dir`/webkit.
    std::filesystem::path data_dir;
    // The web views' cache; empty for `data_dir`/webkit/cache.
    std::filesystem::path cache_dir;
    AssetTable assets;
    // Hands a link to the desktop's default handler; tests swap it to record.
    // Only http, https, mailto and tel links ever reach it.
    std::function<bool(std::string_view url)> link_opener;
    // Where downloads are saved; empty for the user's download directory.
    std::filesystem::path download_dir;
    // Lets WebKitWebDriver drive the views (tests only).
    bool automation = false;
    // The URL each window's view loads; the app's entry document by default.
    std::string entry_url;
};

// The link opener of the desktop: the default handler for the URL's scheme.
bool open_with_desktop(std::string_view url);

class GtkHost final : public Host {
  public:
    // Makes the two windows hidden and starts loading their pages.
    explicit GtkHost(GtkHostOptions options);
    // Closes the tray, then frees the shortcut grabs (waiting for their
    // release threads, whose window calls fail at once by then), then ends
    // the views and windows.
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // Runs the main loop until exit() or restart(); returns the exit code.
    // Opens the page bridge behind everything posted before the loop started
    // (the program's setup, which installs the command handler first).
    int run();
    bool restart_requested() const;

    // Page calls are held until the bridge opens, then served in order: a
    // page asking before the command handler exists gets the handler's
    // answer, never "not found". Idempotent; main thread only.
    void open_bridge();

    // For tests and benchmarks, on the main thread: the view and the window
    // of a label (null for another label).
    WebKitWebView* web_view(std::string_view label) const;
    GtkWindow* gtk_window(std::string_view label) const;
    // Both pages have finished loading their documents.
    bool pages_loaded() const;

    struct Impl;

  protected:
    void post_impl(std::function<void()> task) override;
    bool on_main_thread_impl() const override;
    void deliver_impl(const PageMessage& message) override;
    // Pieces of text travel as they are, joined on the loop for a page that is behind.
    void queue_piece_impl(std::string_view event, TextPiece piece) override;
    [[nodiscard]] HostResult<void> emit_impl(std::string_view event) override;
    void exit_impl(int code) override;
    void restart_impl() override;
    bool window_exists_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> show_window_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> show_window_inactive_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> hide_window_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> focus_window_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> set_window_position_impl(std::string_view label,
                                                            Point position) override;
    [[nodiscard]] HostResult<Point> window_position_impl(std::string_view label) override;
    [[nodiscard]] HostResult<Size> window_size_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> set_always_on_top_impl(std::string_view label,
                                                          bool on_top) override;
    [[nodiscard]] HostResult<void> toggle_maximize_impl(std::string_view label) override;
    [[nodiscard]] HostResult<void> start_dragging_impl(std::string_view label) override;
    [[nodiscard]] HostResult<Point> cursor_position_impl() override;
    [[nodiscard]] HostResult<std::optional<Monitor>> monitor_at_impl(Point point) override;
    [[nodiscard]] HostResult<void> create_tray_impl(
        std::vector<TrayItem> items, std::function<void(std::string_view id)> on_item,
        std::function<void()> on_icon_activate) override;
    [[nodiscard]] HostResult<void> set_tray_item_label_impl(std::string_view id,
                                                            std::string label) override;
    [[nodiscard]] HostResult<void> register_shortcut_impl(std::string_view text,
                                                          ShortcutHandler handler) override;
    [[nodiscard]] HostResult<void> unregister_shortcut_impl(std::string_view text) override;
    [[nodiscard]] HostResult<void> open_link_impl(std::string_view url) override;
    void set_native_theme_impl(NativeTheme theme) override;

  private:
    // Runs `f` on the main loop and waits for it; fails at once once the
    // loop is stopping, so a thread never waits on a loop that has ended.
    template <class T>
    HostResult<T> on_loop(std::function<HostResult<T>()> f);
    // Runs queued tasks; true when some are left for the next turn.
    bool drain();
    void stop_loop();
    bool stopping();

    std::unique_ptr<Impl> impl_;
    std::thread::id main_thread_;

    std::mutex queue_mutex_;  // guards queue_ and drain_scheduled_
    std::deque<std::function<void()>> queue_;
    bool drain_scheduled_ = false;

    std::mutex wait_mutex_;  // guards stopping_ and the results of calls waited for
    std::condition_variable wait_cv_;
    bool stopping_ = false;
};

}  // namespace velnara::host
