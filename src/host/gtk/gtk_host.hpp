#pragma once
// The desktop host: the GTK main loop, the two windows of the application
// with a WebKit view each, the page bridge between those views and the
// commands, the pages served from memory on velnara://app/, links, downloads,
// exit and restart.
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
#include "host/gtk/host_types.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace velnara::host {

struct GtkHostOptions {
    // Website data (browser storage of the pages) goes to `data_dir`/webkit.
    std::filesystem::path data_dir;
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
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    // Runs the main loop until exit() or restart(); returns the exit code.
    int run();
    bool restart_requested() const;

    // ---- Host ----
    void post(std::function<void()> task) override;
    bool on_main_thread() const override;
    void exit(int code) override;
    void restart() override;
    bool window_exists(std::string_view label) override;
    HostResult<void> show_window(std::string_view label) override;
    HostResult<void> show_window_inactive(std::string_view label) override;
    HostResult<void> hide_window(std::string_view label) override;
    HostResult<void> focus_window(std::string_view label) override;
    HostResult<void> set_window_position(std::string_view label, Point position) override;
    HostResult<Point> window_position(std::string_view label) override;
    HostResult<Size> window_size(std::string_view label) override;
    HostResult<void> set_always_on_top(std::string_view label, bool on_top) override;
    HostResult<void> toggle_maximize(std::string_view label) override;
    HostResult<void> start_dragging(std::string_view label) override;
    HostResult<Point> cursor_position() override;
    HostResult<std::optional<Monitor>> monitor_at(Point point) override;
    HostResult<void> emit(std::string_view event, std::string payload_json) override;
    HostResult<void> create_tray(std::vector<TrayItem> items,
                                 std::function<void(std::string_view)> on_item,
                                 std::function<void()> on_icon_activate) override;
    HostResult<void> set_tray_item_label(std::string_view id, std::string label) override;
    HostResult<void> register_shortcut(std::string_view text, ShortcutHandler handler) override;
    HostResult<void> unregister_shortcut(std::string_view text) override;
    HostResult<void> open_link(std::string_view url) override;
    void set_command_handler(CommandHandler handler) override;

    // For tests and benchmarks, on the main thread: the view and the window
    // of a label (null for another label).
    WebKitWebView* web_view(std::string_view label) const;
    GtkWindow* gtk_window(std::string_view label) const;
    // Both pages have finished loading their documents.
    bool pages_loaded() const;

    struct Impl;

  private:
    // Runs `f` on the main loop and waits for it; fails at once once the
    // loop is stopping, so a thread never waits on a loop that has ended.
    template <class T>
    HostResult<T> on_loop(std::function<HostResult<T>()> f);
    // Runs queued tasks; true when some are left for the next turn.
    bool drain();
    void stop_loop();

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
