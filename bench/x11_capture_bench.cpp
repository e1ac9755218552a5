// Captures on the real X11 desktop (run it under
// tests/capture/x11/with_x11_desktop.sh): a GTK entry's selection through
// accessibility, and the same application without accessibility through the
// clipboard fallback (copy, wait, restore). Each is repeated 20 times and
// reported with its median and 95th percentile.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/desktop/x11/x11_desktop.hpp"
#include "platform/windows/uia_worker.hpp"

extern char** environ;

namespace {

using namespace velnara;

// The tests' fixture application, started with its window in front and its
// entry's whole text selected.
class Fixture {
  public:
    explicit Fixture(bool accessible) {
        int in[2];
        if (pipe(in) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            env_text.emplace_back(*e);
        if (!accessible)
            env_text.emplace_back("NO_AT_BRIDGE=1");
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(VELNARA_FIXTURE_APP), nullptr};
        posix_spawn(&pid_, VELNARA_FIXTURE_APP, &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        to_ = fdopen(in[1], "w");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::fprintf(to_, "focus entry\n");
        std::fflush(to_);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (std::system("xdotool mousemove 120 60 key ctrl+a") != 0)
            std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Fixture() {
        fclose(to_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
};

os::Platform& platform() {
    static os::Platform p = [] {
        auto made = x11::make_x11_desktop();
        if (!made)
            std::abort();
        return std::move(*made);
    }();
    return p;
}

void run_captures(benchmark::State& state, bool accessible) {
    Fixture app(accessible);
    capture::UiaWorker worker(platform(), getpid());
    if (!worker.init())
        std::abort();
    capture::CaptureRequest request;
    request.max_selection_characters = 18000;
    request.clipboard_fallback = !accessible;
    for (auto _ : state) {
        auto reply = worker.capture(request);
        if (!reply || reply->selection != "alpha beta gamma") {
            state.SkipWithError("capture failed");
            break;
        }
    }
}

void BM_GtkThroughAccessibility(benchmark::State& state) {
    run_captures(state, true);
}
void BM_GtkThroughClipboardFallback(benchmark::State& state) {
    run_captures(state, false);
}

double percentile95(const std::vector<double>& v) {
    std::vector<double> sorted(v);
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
}

BENCHMARK(BM_GtkThroughAccessibility)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", percentile95)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GtkThroughClipboardFallback)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", percentile95)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
