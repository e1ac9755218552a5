#pragma once
// A program started with its standard input and output on pipes, for the
// benchmarks that time a request line to its reply line from outside.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velnara::bench {

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

// With `env` empty the child inherits this program's environment.
inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& e : env)
        vars.push_back(const_cast<char*>(e.c_str()));
    vars.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(),
                    env.empty() ? environ : vars.data()) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    child.in = to_child[1];
    child.out = from_child[0];
    return child;
}

// Reads the child's output up to and including the line holding `marker`;
// `pending` keeps what was read (or, with `keep_tail`, only its last bytes,
// for outputs of many megabytes). The bytes read are added to `bytes`.
inline bool read_until(int fd, std::string& pending, std::string_view marker,
                       bool keep_tail = false, std::size_t* bytes = nullptr) {
    static thread_local char buffer[1 << 16];
    std::size_t searched = 0;
    for (;;) {
        const std::size_t from = searched > marker.size() ? searched - marker.size() : 0;
        // memmem rather than find: find stops at every byte equal to the
        // marker's first (a quote, in every line of JSON).
        const void* hit =
            ::memmem(pending.data() + from, pending.size() - from, marker.data(), marker.size());
        if (hit != nullptr &&
            pending.find('\n', static_cast<std::size_t>(static_cast<const char*>(hit) -
                                                        pending.data())) != std::string::npos)
            return true;
        if (keep_tail && pending.size() > 4096) {
            pending.erase(0, pending.size() - 1024);
            searched = 0;
        } else {
            searched = pending.size();
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(n));
        if (bytes)
            *bytes += static_cast<std::size_t>(n);
    }
}

// Closes its input, reads its output to the end and waits for it.
inline void finish(Child& child) {
    ::close(child.in);
    std::string rest;
    (void)read_until(child.out, rest, "\x01never", true);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

inline bool write_line(const Child& child, std::string_view line) {
    return ::write(child.in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace velnara::bench
