#pragma once
// For start-up benchmarks only: with VELNARA_STARTUP_PROBE=1 in the
// environment, a program asks each of its two pages every 2 ms whether its
// surface is mounted (its #app holds content) and writes the line "mounted"
// to standard output once both are, then stops asking. Without the variable
// nothing is asked. Header-only, on GTK and WebKit alone, so that a yardstick
// program outside the project's libraries asks the same question the same way.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velnara::host::gtk {

class StartupProbe {
  public:
    static bool requested() {
        const char* value = std::getenv("VELNARA_STARTUP_PROBE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }

    // The views must outlive the probe's questions; an answer that comes
    // after the probe has ended is dropped.
    explicit StartupProbe(std::array<WebKitWebView*, 2> views) : state_(std::make_shared<State>()) {
        state_->views = views;
        state_->source = g_timeout_add(2, &StartupProbe::ask, state_.get());
    }
    ~StartupProbe() { state_->finish(); }
    StartupProbe(const StartupProbe&) = delete;
    StartupProbe& operator=(const StartupProbe&) = delete;

  private:
    static constexpr const char* question =
        "(document.querySelector('#app')?.childElementCount ?? 0) > 0";

    // Held by the probe and by each question in flight.
    struct State : std::enable_shared_from_this<State> {
        std::array<WebKitWebView*, 2> views{};
        std::array<bool, 2> mounted{};
        std::array<bool, 2> asking{};
        guint source = 0;
        bool done = false;

        void finish() {
            done = true;
            if (source != 0)
                g_source_remove(source);
            source = 0;
        }
    };

    struct Question {
        std::shared_ptr<State> state;
        std::size_t index;
    };

    static gboolean ask(gpointer data) {
        auto* state = static_cast<State*>(data);
        for (std::size_t i = 0; i < state->views.size(); ++i) {
            if (state->mounted[i] || state->asking[i])
                continue;
            state->asking[i] = true;
            webkit_web_view_evaluate_javascript(state->views[i], question, -1, nullptr, nullptr,
                                                nullptr, &StartupProbe::answered,
                                                new Question{state->shared_from_this(), i});
        }
        return G_SOURCE_CONTINUE;
    }

    static void answered(GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Question> asked(static_cast<Question*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        const bool mounted = value != nullptr && jsc_value_to_boolean(value);
        if (value != nullptr)
            g_object_unref(value);
        State& state = *asked->state;
        if (state.done)
            return;
        state.asking[asked->index] = false;
        state.mounted[asked->index] = mounted;
        if (state.mounted[0] && state.mounted[1]) {
            state.finish();
            static constexpr char line[] = "mounted\n";
            (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace velnara::host::gtk
