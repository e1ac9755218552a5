// One run of a desktop program for bench/run_desktop: starts it with
// VELNARA_STARTUP_PROBE=1, times it from just before the process is made
// until it writes "mounted" (both pages have mounted their surfaces; see
// host/gtk/startup_probe.hpp), lets it settle, reads its memory, then ends it
// with SIGTERM and waits until it and every process it started are gone.
//
//     host_startup <settle seconds> <program> [arguments...]
//
// Prints one line: start-up in ms, then in kB the private memory (USS: every
// Private_* line of /proc/PID/smaps_rollup) of the program's own process, the
// USS of it and every process below it (the web and network processes), the
// same two for the proportional set size (PSS), and the same two for
// Private_Dirty alone. A clean page of a library counts as private while no
// other process on the machine maps it, so USS moves with what else runs;
// the dirty part is the process's own doing.

#include <dirent.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto mount_timeout = std::chrono::seconds(60);

struct Memory {
    long uss_kb = 0;
    long pss_kb = 0;
    long dirty_kb = 0;  // Private_Dirty alone
};

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    std::getline(in, line);  // the address range of the rollup
    std::string key;
    long kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit) {
        if (key.starts_with("Private_"))
            m.uss_kb += kb;
        if (key == "Private_Dirty:")
            m.dirty_kb += kb;
        else if (key == "Pss:")
            m.pss_kb += kb;
    }
    return m;
}

// Parent of each live process.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return out;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name in parentheses may hold blanks: read after its end.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2)
            out[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
    }
    ::closedir(proc);
    return out;
}

std::vector<pid_t> descendants(pid_t root) {
    const auto parent_of = parents();
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [child, parent] : parent_of) {
            if (parent == p) {
                out.push_back(child);
                todo.push_back(child);
            }
        }
    }
    return out;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Ends the program and waits for it and what it started (its web processes
// end when it does); anything left after a grace time is killed.
void end_program(pid_t pid) {
    const std::vector<pid_t> below = descendants(pid);
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t p : below) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (alive(p) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (alive(p))
            ::kill(p, SIGKILL);
    }
}

bool wait_for_mounted(int fd, Clock::time_point deadline) {
    std::string seen;
    char buffer[4096];
    while (seen.find("mounted\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: host_startup <settle seconds> <program> [arguments...]\n");
        return 2;
    }
    const double settle = std::atof(argv[1]);
    std::vector<std::string> command(argv + 2, argv + argc);
    ::setenv("VELNARA_STARTUP_PROBE", "1", 1);

    const Clock::time_point start = Clock::now();
    velnara::bench::Child child = velnara::bench::spawn(command, {});
    if (!wait_for_mounted(child.out, start + mount_timeout)) {
        std::fprintf(stderr, "host_startup: %s did not report both pages mounted\n", argv[2]);
        end_program(child.pid);
        return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const Memory own = memory_of(child.pid);
    Memory tree = own;
    for (pid_t p : descendants(child.pid)) {
        const Memory m = memory_of(p);
        tree.uss_kb += m.uss_kb;
        tree.pss_kb += m.pss_kb;
        tree.dirty_kb += m.dirty_kb;
    }
    end_program(child.pid);
    ::close(child.in);
    ::close(child.out);
    std::printf("%.1f %ld %ld %ld %ld %ld %ld\n", ms, own.uss_kb, tree.uss_kb, own.pss_kb,
                tree.pss_kb, own.dirty_kb, tree.dirty_kb);
    return 0;
}
