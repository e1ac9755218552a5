// The command runner as a program: JSON lines in, replies and events out,
// against real settings and history files, a loopback AI server and (where
// the session bus tools exist) the real Secret Service.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "domain/chat_records.hpp"
#include "domain/settings_document.hpp"
#include "json/parser.hpp"
#include "json/writer.hpp"
#include "support/loopback_ai_server.hpp"
#include "support/temp_dir.hpp"

namespace velnara::test {
namespace {

constexpr std::string_view profile_id = "0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b";
constexpr std::string_view session_id = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
constexpr std::string_view request_id = "c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f";
constexpr std::string_view message =
    R"({"id":"5b0c8a57-3c1e-4d7a-9d7e-8c1f2a3b4c5d","role":"user","content":[{"type":"text","text":"Hi"}],)"
    R"("displayContent":null,"hidden":false,"modelName":null,"createdAtMs":1})";

struct RunnerRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string errors;
};

// One run of the program over `input` with the given environment; `wrapper`
// is put before the program (e.g. the keyring script). With `reader`, a shell
// command, the output goes to it through a pipe rather than to a file.
RunnerRun run_runner(const TempDir& dir, const std::string& input,
                     const std::map<std::string, std::string>& env, const std::string& wrapper = "",
                     const std::string& reader = "") {
    static int counter = 0;
    const std::string stem = (dir / ("run" + std::to_string(++counter))).string();
    write_file(stem + ".in", input);
    std::string command = "env";
    for (const auto& [name, value] : env)
        command += " " + name + "='" + value + "'";
    command +=
        " " + wrapper + " " + VELNARA_COMMANDS_PROGRAM + " <" + stem + ".in 2>" + stem + ".err";
    if (reader.empty())
        command += " >" + stem + ".out";
    else
        command =
            "{ " + command + "; echo $? >" + stem + ".status; } | " + reader + " >" + stem + ".out";
    const int raw = std::system(command.c_str());
    RunnerRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (!reader.empty())
        run.status = std::atoi(read_file(stem + ".status").c_str());
    std::istringstream out(read_file(stem + ".out"));
    for (std::string line; std::getline(out, line);)
        run.lines.push_back(line);
    run.errors = read_file(stem + ".err");
    return run;
}

std::map<std::string, std::string> directories(const TempDir& dir) {
    return {{"VELNARA_CONFIG_DIR", (dir / "config").string()},
            {"VELNARA_DATA_DIR", (dir / "data").string()},
            {"HOME", (dir / "home").string()}};
}

// The reply lines by their id, and every line in order, parsed.
struct Lines {
    std::map<std::string, std::pair<bool, std::string>> replies;  // id text -> (ok, value text)
    std::vector<std::string> order;                               // "reply <id>" or "event <name>"
};

Lines parse_lines(const std::vector<std::string>& lines) {
    Lines out;
    for (const std::string& line : lines) {
        auto v = json::parse(line);
        EXPECT_TRUE(v && v->is_object()) << line;
        if (!v || !v->is_object())
            continue;
        if (const json::Value* event = v->find("event")) {
            out.order.push_back("event " + event->as_string());
            continue;
        }
        const json::Value* id = v->find("id");
        const json::Value* ok = v->find("ok");
        const json::Value* err = v->find("err");
        EXPECT_TRUE(ok || err) << line;
        if (!(ok || err) || !id)
            continue;  // a call without an id is answered without one
        out.replies[json::to_text(*id)] = {ok != nullptr, json::to_text(ok ? *ok : *err)};
        out.order.push_back("reply " + json::to_text(*id));
    }
    return out;
}

std::string settings_with_loopback_profile(const std::string& base) {
    domain::AppSettings settings = domain::default_settings();
    domain::ModelProfile profile;
    profile.id = *json::Uuid::parse(profile_id);
    profile.name = "Loopback";
    profile.endpoint = *endpoint::parse_chat_endpoint(base);
    profile.model = "test-model";
    settings.models.push_back(profile);
    return domain::serialize_settings_reply(settings);
}

TEST(CommandRunner, DrivesAWholeSessionEndToEnd) {
    LoopbackServer server;
    server.route("POST", "/v1/chat/completions",
                 sse_reply({sse_event(delta_chunk("content", "Hel")),
                            sse_event(delta_chunk("reasoning_content", "a \"b\"\n")),
                            sse_event(delta_chunk("content", "lo"))}));
    TempDir dir;
    const std::string session =
        R"({"id":")" + std::string(session_id) + R"(","title":"Plan: next?","modelProfileId":")" +
        std::string(profile_id) + R"(","messages":[)" + std::string(message) +
        R"(],"isPrivate":false,"createdAtMs":1,"updatedAtMs":2})";
    const std::string input =
        R"({"cmd":"get_settings","id":1})"
        "\n"
        R"({"cmd":"save_settings","args":{"settings":)" +
        settings_with_loopback_profile(server.url("/v1")) +
        R"(},"id":2})"
        "\n"
        R"({"cmd":"set_model_credential","args":{"request":{"modelProfileId":")" +
        std::string(profile_id) +
        R"(","secret":"sk-test"}},"id":3})"
        "\n"
        R"({"cmd":"send_chat","args":{"request":{"requestId":")" +
        std::string(request_id) + R"(","sessionId":")" + std::string(session_id) +
        R"(","modelProfileId":")" + std::string(profile_id) + R"(","messages":[)" +
        std::string(message) +
        R"(],"stream":true}},"id":"chat"})"
        "\n"
        R"({"cmd":"upsert_session","args":{"session":)" +
        session +
        R"(},"id":5})"
        "\n"
        R"({"cmd":"list_history","id":6})"
        "\n"
        R"({"cmd":"export_session","args":{"sessionId":")" +
        std::string(session_id) +
        R"("},"id":7})"
        "\n"
        R"({"cmd":"load_session","args":{"sessionId":"not a uuid"}})"
        "\n";

    RunnerRun run = run_runner(dir, input, directories(dir));
    ASSERT_EQ(run.status, 0) << run.errors;
    Lines lines = parse_lines(run.lines);

    ASSERT_EQ(lines.replies.size(), 7u);
    EXPECT_EQ(lines.replies["1"],
              std::pair(true, domain::serialize_settings_reply(domain::default_settings())));
    EXPECT_TRUE(lines.replies["2"].first) << lines.replies["2"].second;
    EXPECT_NE(lines.replies["2"].second.find(R"("credentialId":"model:)" + std::string(profile_id) +
                                             R"(","hasCredential":false)"),
              std::string::npos);
    EXPECT_EQ(lines.replies["3"],
              std::pair(true, R"({"modelProfileId":")" + std::string(profile_id) +
                                  R"(","configured":true})"));
    EXPECT_EQ(lines.replies["\"chat\""],
              std::pair(true, R"({"requestId":")" + std::string(request_id) + R"(","sessionId":")" +
                                  std::string(session_id) +
                                  R"(","content":"Hello","reasoning":"a \"b\"\n"})"));
    EXPECT_EQ(lines.replies["5"], std::pair(true, std::string("null")));
    EXPECT_EQ(
        lines.replies["6"],
        std::pair(
            true,
            R"([{"id":")" + std::string(session_id) +
                R"(","title":"Plan: next?","preview":"Hi","updatedAtMs":2,"sourceApplication":null}])"));
    EXPECT_EQ(
        lines.replies["7"],
        std::pair(
            true,
            std::string(
                R"({"filename":"Plan_ next_.md","markdown":"# Plan: next?\n\n## You\n\nHi\n"})")));

    // The chat's events come before its reply, and the stored secret went out with the request.
    std::vector<std::string> chat;
    for (const std::string& o : lines.order) {
        if (o.starts_with("event chat://") || o == "reply \"chat\"")
            chat.push_back(o);
    }
    EXPECT_EQ(chat, (std::vector<std::string>{"event chat://delta", "event chat://delta",
                                              "event chat://delta", "event chat://completed",
                                              "reply \"chat\""}));
    // Each event's line holds its payload exactly as the host is given it.
    const json::Uuid request_uuid = *json::Uuid::parse(request_id);
    const json::Uuid session_uuid = *json::Uuid::parse(session_id);
    std::vector<std::string> event_lines;
    for (const std::string& line : run.lines) {
        if (line.starts_with(R"({"event":"chat://)"))
            event_lines.push_back(line);
    }
    auto line_of = [](const domain::ChatStreamEvent& event) {
        return R"({"event":")" + std::string(domain::chat_event_name(event)) + R"(","payload":)" +
               domain::serialize_chat_event(event) + "}";
    };
    EXPECT_EQ(event_lines,
              (std::vector<std::string>{
                  line_of(domain::ChatDeltaEvent{request_uuid, session_uuid,
                                                 domain::DeltaKind::Content, "Hel"}),
                  line_of(domain::ChatDeltaEvent{request_uuid, session_uuid,
                                                 domain::DeltaKind::Reasoning, "a \"b\"\n"}),
                  line_of(domain::ChatDeltaEvent{request_uuid, session_uuid,
                                                 domain::DeltaKind::Content, "lo"}),
                  line_of(domain::ChatCompletedEvent{request_uuid, session_uuid, "Hello",
                                                     "a \"b\"\n"})}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-test");

    // A call without an id is answered without one, its text as the host gives it.
    EXPECT_NE(
        std::find(
            run.lines.begin(), run.lines.end(),
            R"({"err":"invalid args `sessionId` for command `load_session`: UUID parsing failed: )"
            R"(invalid length: expected 32, 36, 38 or 45 characters, found 10"})"),
        run.lines.end());
    // Nothing of the secret reaches the output.
    for (const std::string& line : run.lines)
        EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
}

TEST(CommandRunner, DesktopScriptBadInputAndExit) {
    TempDir dir;
    write_file(dir / "desktop.json", R"({
      "self": 100,
      "processes": [{"id": 200, "image": "/usr/bin/notes"}],
      "windows": [{"handle": 10, "process": 200, "title": "Draft - Notes", "rect": [0, 0, 800, 600]}],
      "elements": [{"id": "body", "window": 10, "name": "Body", "rect": [0, 0, 800, 600], "textPattern": true,
                    "selection": [{"text": "hello", "rectangles": [100, 500, 200, 20]}]}],
      "foreground": 10, "focus": "body"
    })");
    auto env = directories(dir);
    env["VELNARA_DESKTOP_SCRIPT"] = (dir / "desktop.json").string();
    // One array deeper than the reader takes.
    const std::string too_deep = R"({"cmd":"get_settings","args":{"a":)" + std::string(126, '[') +
                                 std::string(126, ']') + "}}\n";
    // The same with an id of its own, before or after the deep part, or only
    // inside the arguments (which is not the call's).
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const std::string deep_with_ids =
        R"({"id":"early","cmd":"get_settings","args":)" + deep + "}\n" +
        R"({"cmd":"get_settings","args":{"a":)" + deep + R"(,"id":1},"id":{"n":[4,"}"]}})" + "\n" +
        R"({"cmd":"get_settings","args":{"id":5,"a":)" + deep + "}}\n";
    RunnerRun run = run_runner(dir,
                               "{\"cmd\":\"capture_selection\",\"id\":1}\n"
                               "not json\n" +
                                   too_deep + deep_with_ids +
                                   "{\"cmd\":\"exit_application\",\"id\":2}\n"
                                   "{\"cmd\":\"get_settings\",\"id\":3}\n",
                               env);
    EXPECT_EQ(run.status, 0) << run.errors;
    Lines lines = parse_lines(run.lines);
    EXPECT_TRUE(lines.replies["1"].first);
    EXPECT_NE(lines.replies["1"].second.find(R"("selection":"hello")"), std::string::npos)
        << lines.replies["1"].second;
    EXPECT_EQ(lines.replies["2"], std::pair(true, std::string("null")));
    // Nothing is served after the program was asked to end.
    EXPECT_FALSE(lines.replies.contains("3"));
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        R"({"err":"velnara-commands: each line must be a JSON object"})"),
              run.lines.end());
    const std::string deep_failure =
        R"x({"err":"velnara-commands: the line is nested too deeply (at most 127 arrays and objects)")x";
    for (const std::string& expected : {deep_failure + "}", deep_failure + R"(,"id":"early"})",
                                        deep_failure + R"(,"id":{"n":[4,"}"]}})"}) {
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), expected), run.lines.end())
            << expected;
    }
    // The line whose only "id" is inside its arguments is answered without one.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), deep_failure + "}"), 2);

    env["VELNARA_DESKTOP_SCRIPT"] = (dir / "missing.json").string();
    RunnerRun missing = run_runner(dir, "", env);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.errors.find("missing.json"), std::string::npos) << missing.errors;
}

// A reader that falls behind: the pipe fills while the calls are answered,
// some replies larger than the pipe holds, and the lines still come whole and
// in the order of their calls.
TEST(CommandRunner, SlowReaderGetsEveryLineWholeAndInOrder) {
    TempDir dir;
    const std::string long_text(100 << 10, 'x');
    std::string session = R"({"id":")" + std::string(session_id) +
                          R"(","title":"Long","modelProfileId":")" + std::string(profile_id) +
                          R"(","messages":[)" + std::string(message) +
                          R"(],"isPrivate":false,"createdAtMs":1,"updatedAtMs":2})";
    session.replace(session.find(R"("text":"Hi")"), 11, R"("text":")" + long_text + "\"");
    std::string input = R"({"cmd":"upsert_session","args":{"session":)" + session +
                        R"(},"id":0})"
                        "\n";
    constexpr int calls = 60;
    for (int id = 1; id <= calls; ++id) {
        input += id % 3 ? R"({"cmd":"get_settings","id":)" + std::to_string(id) + "}\n"
                        : R"({"cmd":"load_session","args":{"sessionId":")" +
                              std::string(session_id) + R"("},"id":)" + std::to_string(id) + "}\n";
    }
    RunnerRun run = run_runner(dir, input, directories(dir), "", "{ sleep 1; cat; }");
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), std::size_t{calls + 1});
    for (int id = 0; id <= calls; ++id) {
        const std::string& line = run.lines[id];
        auto v = json::parse(line);
        ASSERT_TRUE(v && v->is_object() && v->find("ok") && v->find("id")) << line.substr(0, 200);
        EXPECT_EQ(json::to_text(*v->find("id")), std::to_string(id));
        if (id % 3 == 0 && id > 0) {
            EXPECT_NE(line.find(long_text), std::string::npos) << "call " << id;
        }
    }
}

// Each history list shows the writes of the calls before it, and the replies
// come in the order of the calls, whether the lines arrive all at once (the
// list waits for the writes before it) or one at a time (each list comes
// after the last call was answered). The last line needs no line feed.
TEST(CommandRunner, HistoryListFollowsTheCallsBeforeIt) {
    auto session_uuid = [](int n) {
        return "9a1b2c3d-4e5f-4a6b-8c7d-0000000000" + std::string(n < 10 ? "0" : "") +
               std::to_string(n);
    };
    constexpr int sessions = 8;
    std::string input;
    std::vector<int> rows;  // by call: the rows its list shows, or -1 for another call
    for (int n = 1; n <= sessions; ++n) {
        input += R"({"cmd":"upsert_session","args":{"session":{"id":")" + session_uuid(n) +
                 R"(","title":"T","modelProfileId":")" + std::string(profile_id) +
                 R"(","messages":[)" + std::string(message) +
                 R"(],"isPrivate":false,"createdAtMs":1,"updatedAtMs":)" + std::to_string(n) +
                 R"(}},"id":)" + std::to_string(rows.size()) + "}\n";
        rows.push_back(-1);
        input += R"({"cmd":"list_history","args":{},"id":)" + std::to_string(rows.size()) + "}\n";
        rows.push_back(n);
    }
    input += R"({"cmd":"delete_session","args":{"sessionId":")" + session_uuid(sessions) +
             R"("},"id":)" + std::to_string(rows.size()) + "}\n";
    rows.push_back(-1);
    input += R"({"cmd":"list_history","id":)" + std::to_string(rows.size()) + "}";
    rows.push_back(sessions - 1);

    // sh's read loop hands the lines over one at a time, the last with a line feed.
    const std::string one_at_a_time =
        R"(sh -c 'while IFS= read -r l || [ -n "$l" ]; do printf "%s\n" "$l"; sleep 0.02; done | "$0"')";
    for (const std::string& wrapper : {std::string(), one_at_a_time}) {
        TempDir dir;
        RunnerRun run = run_runner(dir, input, directories(dir), wrapper);
        EXPECT_EQ(run.status, 0) << run.errors;
        ASSERT_EQ(run.lines.size(), rows.size()) << wrapper;
        for (std::size_t call = 0; call < rows.size(); ++call) {
            auto v = json::parse(run.lines[call]);
            ASSERT_TRUE(v && v->is_object() && v->find("ok") && v->find("id")) << run.lines[call];
            EXPECT_EQ(json::to_text(*v->find("id")), std::to_string(call)) << wrapper;
            if (rows[call] < 0)
                continue;
            const json::Value& list = *v->find("ok");
            ASSERT_TRUE(list.is_array()) << run.lines[call];
            ASSERT_EQ(list.as_array().size(), std::size_t(rows[call])) << run.lines[call];
            EXPECT_EQ(list.as_array()[0].find("id")->as_string(), session_uuid(rows[call]));
        }
    }
}

// The in-memory store forgets a credential with the process; the Secret
// Service keeps it for the next one.
TEST(CommandRunner, CredentialBackendFollowsTheEnvironment) {
    if (std::system("command -v dbus-run-session >/dev/null 2>&1 && command -v "
                    "gnome-keyring-daemon >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is missing";
    }
    LoopbackServer server;
    const std::string first =
        R"({"cmd":"save_settings","args":{"settings":)" +
        settings_with_loopback_profile(server.url("/v1")) +
        R"(},"id":1})"
        "\n"
        R"({"cmd":"set_model_credential","args":{"request":{"modelProfileId":")" +
        std::string(profile_id) +
        R"(","secret":"sk-test"}},"id":2})"
        "\n";
    const std::string second = R"({"cmd":"list_models","id":1})"
                               "\n";
    const std::string stored = R"("hasCredential":true)";

    for (const bool secret_service : {false, true}) {
#if defined(__SANITIZE_THREAD__)
        // libsecret's GLib threads are not instrumented, and ThreadSanitizer
        // reports their own synchronisation as races.
        if (secret_service)
            continue;
#endif
        TempDir dir;
        auto env = directories(dir);
        if (secret_service)
            env["VELNARA_CREDENTIALS"] = "secret-service";
        // Both runs share one session bus and keyring.
        write_file(dir / "first.in", first);
        write_file(dir / "second.in", second);
        const std::string program = VELNARA_COMMANDS_PROGRAM;
        const std::string both = "sh -c '" + program + " <" + (dir / "first.in").string() +
                                 " >/dev/null && " + program + " <" + (dir / "second.in").string() +
                                 "' ";
        std::string command = "env";
        for (const auto& [name, value] : env)
            command += " " + name + "=" + value;
        command +=
            " sh " + std::string(VELNARA_WITH_KEYRING) + " " + both + ">" + (dir / "out").string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string out = read_file(dir / "out");
        EXPECT_NE(out.find(R"("hasCredential":)"), std::string::npos) << out;
        EXPECT_EQ(out.find(stored) != std::string::npos, secret_service) << out;
    }
}

}  // namespace
}  // namespace velnara::test
