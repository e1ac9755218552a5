#pragma once
// The X11 tests' fixture application (fixture_app.c, its path in
// VELNARA_FIXTURE_APP), started as a child and spoken to over its standard
// input and output, one line a request and one a reply. The capture tests and
// the capture benchmark both drive it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velnara::testing {

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The fixture application, spoken to over its standard input and output.
class FixtureApp {
  public:
    enum class Web { Without, With };
    // `program` is this fixture (VELNARA_FIXTURE_APP) or its GTK 4 twin;
    // `extra_env` entries are added to its environment.
    explicit FixtureApp(bool accessible = true, Web web = Web::Without,
                        const char* program = VELNARA_FIXTURE_APP,
                        const std::vector<std::string>& extra_env = {}) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            env_text.emplace_back(*e);
        if (!accessible)
            env_text.emplace_back("NO_AT_BRIDGE=1");
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        char web_flag[] = "--web";
        char* argv[] = {const_cast<char*>(program), web == Web::With ? web_flag : nullptr, nullptr};
        if (posix_spawn(&pid_, program, &actions, nullptr, argv, env.data()) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        ready_ = line() == "ready";
    }
    ~FixtureApp() {
        kill(pid_, SIGCONT);
        fclose(to_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fclose(from_);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    std::string ask(const std::string& command) {
        std::fprintf(to_, "%s\n", command.c_str());
        std::fflush(to_);
        return line();
    }
    std::string line() {
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, from_))
            return {};
        std::string text(buffer);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    Box geometry(const std::string& name) { return geometry_of("geometry " + name); }
    // A box the fixture answers `command` with ("NAME x y width height").
    Box geometry_of(const std::string& command) {
        std::istringstream answer(ask(command));
        std::string ignored;
        Box box;
        answer >> ignored >> box.x >> box.y >> box.width >> box.height;
        return box;
    }
    std::vector<std::string> clipboard_dump() {
        std::vector<std::string> lines{ask("clipboard-dump")};
        while (lines.back() != "end" && !lines.back().empty())
            lines.push_back(line());
        return lines;
    }

  private:
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    bool ready_ = false;
};

}  // namespace velnara::testing
