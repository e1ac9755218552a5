// Every command through the host, as the pages call them: names, argument
// reading, injected state, replies and failure values, compared as the JSON
// text the pages receive.

#include <gtest/gtest.h>

#include <set>

#include "capture/selection_runtime.hpp"
#include "command_host.hpp"
#include "domain/action_template.hpp"
#include "domain/actions/builtin_actions.hpp"
#include "domain/settings_document.hpp"
#include "support/loopback_ai_server.hpp"

namespace velnara::test {
namespace {

using namespace std::chrono_literals;

// One call and its answer. ok tells whether the call succeeds or is rejected, and expected is the
// whole text in either case. For the rows of DispatchRows, run() fills the placeholders in args
// and expected.
struct Row {
    std::string name;
    std::string args;
    bool ok;
    std::string expected;  // {placeholders} filled in from the variables
};

// One pass over `text`: each {name} whose name is a variable is replaced;
// inserted text is not scanned again, and "{{...}}" (prompt placeholders in
// action templates) is left alone.
std::string fill(std::string_view text, const std::map<std::string, std::string>& vars) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // The nearest closing brace ends the candidate name. In {"id":"{session}"} the first brace
        // gives the candidate "id":"{session, which is no variable, so only that brace is copied
        // and the scan goes on to {session}.
        const std::size_t close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
        // A brace right after another brace does not start a placeholder. For {{text}} the first
        // brace gives the name {text, which is not a variable, and the second is stopped here, so
        // both are copied.
        const bool doubled = i > 0 && text[i - 1] == '{';
        if (close != std::string_view::npos && !doubled) {
            auto it = vars.find(std::string(text.substr(i + 1, close - i - 1)));
            if (it != vars.end()) {
                // The inserted text is skipped by the scan, so a value must have its own
                // placeholders filled before it is put into vars.
                out += it->second;
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. from must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The parts of a capture that differ from run to run: its fresh id (kept as
// the variable "selection") and its time.
std::string normalise_capture(std::string text, std::map<std::string, std::string>& vars) {
    constexpr std::string_view id_mark = R"("context":{"id":")";
    // 36 is the length of a UUID written with its hyphens. A reply without the mark, such as a
    // failure, leaves an earlier id in place.
    if (auto at = text.find(id_mark); at != std::string::npos)
        vars["selection"] = text.substr(at + id_mark.size(), 36);
    constexpr std::string_view time_mark = R"("capturedAtMs":)";
    if (auto at = text.find(time_mark); at != std::string::npos) {
        const std::size_t begin = at + time_mark.size();
        // The number ends at the next comma or closing brace, so "capturedAtMs":17} becomes
        // "capturedAtMs":<time>} and matches the text in captured.
        text.replace(begin, text.find_first_of(",}", begin) - begin, "<time>");
    }
    return text;
}

// The host's own refusals are JSON strings, so the quotes are part of the text; failures of the
// commands themselves are objects with a code or a reason.
std::string not_found(std::string_view name) {
    return "\"Command " + std::string(name) + " not found\"";
}

std::string not_managed(std::string_view key, std::string_view name) {
    return "\"state not managed for field `" + std::string(key) + "` on command `" +
           std::string(name) + "`. You must call `.manage()` before using this command\"";
}

std::string missing(std::string_view key, std::string_view name) {
    return "\"invalid args `" + std::string(key) + "` for command `" + std::string(name) +
           "`: command " + std::string(name) + " missing required key " + std::string(key) + "\"";
}

constexpr std::string_view hello_message =
    R"({"id":"5b0c8a57-3c1e-4d7a-9d7e-8c1f2a3b4c5d","role":"user","content":[{"type":"text","text":"Hi"}],)"
    R"("displayContent":null,"hidden":false,"modelName":null,"createdAtMs":1})";

// The commands as the pages call them, section by section, each on a fresh
// program whose settings name a loopback model service.
class DispatchRows : public ::testing::Test {
  protected:
    DispatchRows() {
        // Two pieces, Hel and lo, so that the chat rows can expect Hello as the joined content and
        // two delta events.
        server.route("POST", "/v1/chat/completions",
                     sse_reply({sse_event(delta_chunk("content", "Hel")),
                                sse_event(delta_chunk("content", "lo"))}));
        server.route("GET", "/v1/models", json_reply(models_body({"m1", "m2"})));
        // The order of the assignments from here on matters. fill() looks names up at once, so
        // profile must be there before profile_json, and profile_json and actions before
        // settings_arg.
        vars = {
            {"profile", "0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b"},
            {"session", "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"},
            {"request", "c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f"},
            {"unknown", "11111111-2222-4333-8444-555555555555"},
            {"endpoint", server.url("/v1/chat/completions")},
            {"base", server.url("/v1")},
            {"message", std::string(hello_message)},
        };
        // Written in full and in the order of the reply, as load_session is expected to return
        // exactly this text.
        vars["session_json"] = fill(
            R"({"id":"{session}","title":"Plan: what? next","modelProfileId":"{profile}","messages":[{message}],)"
            R"("variants":[],"selectedVariantId":null,"selectionContext":null,"sourceApplication":null,)"
            R"("isPrivate":false,"createdAtMs":1,"updatedAtMs":2})",
            vars);
        // Uses the id that stands for unknown things elsewhere. After it has been sent to
        // upsert_session, looking up {unknown} must still find nothing, which shows that a private
        // session is not kept.
        vars["private_json"] = fill(
            R"({"id":"{unknown}","title":"Secret","modelProfileId":"{profile}","messages":[],"isPrivate":true,)"
            R"("createdAtMs":1,"updatedAtMs":3})",
            vars);

        // The document saved below: a loopback model and the first action disabled.
        domain::AppSettings saved = domain::default_settings();
        // Makes the full list and the enabled list differ, so list_actions can be seen to filter.
        saved.actions[0].enabled = false;
        vars["actions"] = domain::serialize_action_list(saved.actions);
        vars["enabled_actions"] =
            domain::serialize_action_list(domain::retain_enabled_actions(saved.actions));
        vars["default_settings"] = domain::serialize_settings_reply(domain::default_settings());
        vars["default_actions"] = domain::serialize_action_list(domain::default_actions());
        // Claims a stored credential that does not exist, so the reply to save_settings shows
        // whether the flag was taken from the page.
        vars["profile_json"] = fill(
            R"({"id":"{profile}","name":"Loopback","endpoint":"{endpoint}","model":"test-model","temperature":null,)"
            R"("maxTokens":null,"customHeaders":{},"extraBody":{},"authMode":"bearerCredential",)"
            R"("credentialId":null,"hasCredential":true})",
            vars);
        // settings_rows() makes its bad documents by replacing Ctrl+Alt+Z and 18000 in this text.
        // If either is changed here alone, the replacement finds nothing and those rows send a
        // valid document.
        vars["settings_arg"] = fill(
            R"({"version":2,"theme":"dark","capture":{"shortcut":"Ctrl+Alt+Z","automaticCapture":false,)"
            R"("clipboardFallback":true,"clipboardFallbackWithoutPreservation":false,"clipboardReplacement":false,)"
            R"("privateMode":false,"maxSelectionCharacters":18000,"applicationDenylist":[]},)"
            R"("models":[{profile_json}],"actions":{actions}})",
            vars);
        // As stored: the credential flags come from the store, not from the page.
        std::string stored_profile = fill(vars["profile_json"], vars);
        // credentialId becomes model: followed by the profile's id, and hasCredential becomes
        // false, since the store holds no key when the settings are saved.
        stored_profile.replace(
            stored_profile.find(R"("credentialId":null,"hasCredential":true)"),
            std::string_view(R"("credentialId":null,"hasCredential":true)").size(),
            fill(R"("credentialId":"model:{profile}","hasCredential":false)", vars));
        vars["stored_profile"] = stored_profile;
        vars["stored_settings"] = fill(vars["settings_arg"], vars);
        vars["stored_settings"].replace(vars["stored_settings"].find(vars["profile_json"]),
                                        vars["profile_json"].size(), stored_profile);
        vars["configured_profile"] =
            replace_all(stored_profile, R"("hasCredential":false)", R"("hasCredential":true)");
    }

    // Calls each row in order and compares its reply with the expected text.
    void run(const std::vector<Row>& rows) {
        // The rows share one program, so a row sees what earlier rows left behind, and the order
        // of a section is part of the test. EXPECT lets the rest run after a mismatch.
        for (const Row& row : rows) {
            // Filled before the call, so {selection} in the arguments is the id of an earlier
            // capture.
            const std::string args = fill(row.args, vars);
            host::CallResult r = app.call(row.name, args);
            const std::string text =
                row.name == "capture_selection" ? normalise_capture(r.text, vars) : r.text;
            EXPECT_EQ(r.ok, row.ok) << row.name << " " << args << "\n" << r.text;
            // Filled only after normalise_capture() has run: {selection} in the expected text is
            // then the id found in this very reply.
            EXPECT_EQ(text, fill(row.expected, vars)) << row.name << " " << args;
        }
    }

    // The sections of rows; together they call every command.
    std::vector<Row> command_name_rows() const {
        return {
            {"send_chat ", "{}", false, not_found("send_chat ")},
            {"Send_chat", "{}", false, not_found("Send_chat")},
            {"list-actions", "{}", false, not_found("list-actions")},
            {"", "{}", false, not_found("")},
        };
    }
    // The first reads show the defaults, the good save changes what the same commands return, and
    // the two saves after it must be refused. Their arguments are filled here already, because
    // replace_all() can only find the shortcut and the limit once {settings_arg} has been
    // expanded. exclude_application trims the name, drops the folder and ignores case:
    // C:\Apps\TOOL.EXE adds nothing beside Tool.exe, and the first spelling stays.
    std::vector<Row> settings_rows() const {
        return {
            {"get_settings", "{}", true, "{default_settings}"},
            {"list_actions", "{}", true, "{default_actions}"},
            {"list_models", "{}", true, "[]"},
            {"save_settings", "{}", false, missing("settings", "save_settings")},
            {"save_settings", R"({"settings":{"version":2,"theme":"blue"}})", false,
             "\"invalid args `settings` for command `save_settings`: unknown variant `blue`, "
             "expected "
             "one of `system`, "
             "`light`, `dark`\""},
            {"save_settings", fill(R"({"settings":{settings_arg}})", vars), true,
             "{stored_settings}"},
            {"get_settings", "{}", true, "{stored_settings}"},
            {"list_actions", "{}", true, "{enabled_actions}"},
            {"list_models", "{}", true, "[{stored_profile}]"},
            {"save_settings",
             replace_all(fill(R"({"settings":{settings_arg}})", vars), "Ctrl+Alt+Z", "Shift+A"),
             false, invalid_shortcut},
            {"save_settings",
             replace_all(fill(R"({"settings":{settings_arg}})", vars), "18000", "999"), false,
             settings_unavailable},
            {"reset_actions", "{}", true, "{default_actions}"},
            {"exclude_application", R"({"executable":"  Tool.exe  "})", true, R"(["Tool.exe"])"},
            {"exclude_application", R"({"executable":"C:\\Apps\\TOOL.EXE"})", true,
             R"(["Tool.exe"])"},
            {"exclude_application", R"({"executable":".exe"})", false,
             R"({"code":"invalidInput","message":"请选择有效的应用程序。"})"},
            {"exclude_application", R"({"executable":7})", false,
             "\"invalid args `executable` for command `exclude_application`: invalid type: integer "
             "`7`, expected a "
             "string\""},
            {"list_running_applications", "{}", true,
             R"([{"executable":"notes","displayName":"notes","windowTitle":"Draft - Notes","processId":200}])"},
            {"clipboard_diagnostics", "{}", true,
             R"({"checks":[{"check":"foregroundUia","available":true},{"check":"openClipboard","available":true},)"
             R"({"check":"oleInitialize","available":true},{"check":"oleGetClipboard","available":true}]})"},
        };
    }
    // Needs the profile from saved_profile_rows(). The blank secret is refused, then " sk-1 " is
    // stored, and only after that does list_models report the profile as configured.
    // discover_models is given the base address and gets its names from the loopback route for
    // /v1/models.
    std::vector<Row> model_rows() const {
        return {
            {"discover_models",
             fill(
                 R"({"request":{"modelProfileId":"{profile}","endpoint":"{base}","authMode":"none"}})",
                 vars),
             true, R"(["m1","m2"])"},
            {"discover_models", R"({"request":{"modelProfileId":"{profile}"}})", false,
             "\"invalid args `request` for command `discover_models`: missing field `endpoint`\""},
            {"set_model_credential", R"({"request":{"modelProfileId":"{profile}","secret":"  "}})",
             false, R"({"code":"invalidInput","message":"The credential cannot be empty."})"},
            {"set_model_credential",
             R"({"request":{"modelProfileId":"{profile}","secret":" sk-1 "}})", true,
             R"({"modelProfileId":"{profile}","configured":true})"},
            {"list_models", "{}", true, "[{configured_profile}]"},
            {"delete_model_credential", R"({"modelProfileId":"{unknown}"})", false, no_such_model},
        };
    }
    // Needs the saved profile and its key. By the time cancel_request names {request}, that chat
    // has been answered, so it gives false, and cancel_session finds 0 requests to cancel. An
    // empty array in place of the request is reported by its length, not as a wrong type.
    std::vector<Row> chat_rows() const {
        return {
            {"send_chat",
             R"({"request":{"requestId":"{request}","sessionId":"{session}","modelProfileId":"{profile}",)"
             R"("messages":[{message}],"stream":true}})",
             true,
             R"({"requestId":"{request}","sessionId":"{session}","content":"Hello","reasoning":""})"},
            {"send_chat",
             R"({"request":{"requestId":"{unknown}","sessionId":"{session}","modelProfileId":"{unknown}",)"
             R"("messages":[{message}],"stream":true}})",
             false, no_such_model},
            {"send_chat", R"({"request":[]})", false,
             "\"invalid args `request` for command `send_chat`: invalid length 0, expected struct "
             "SendChatRequest with 5 "
             "elements\""},
            {"cancel_request", R"({"requestId":"{request}"})", true, "false"},
            {"cancel_session", R"({"sessionId":"{session}"})", true, "0"},
            {"cancel_request", "{}", false, missing("requestId", "cancel_request")},
        };
    }
    // Both good upserts answer null, but the list then holds only the session that is not private.
    // Loading accepts the id in capitals and braces as well. The export keeps the title in the
    // heading and replaces : and ? with _ in the filename. The second delete of the same id gives
    // false, as the first has already removed it.
    std::vector<Row> history_rows() const {
        return {
            {"list_history", "{}", true, "[]"},
            {"upsert_session", R"({"session":{session_json}})", true, "null"},
            {"upsert_session", R"({"session":{private_json}})", true, "null"},
            {"upsert_session", R"({"session":"x"})", false,
             "\"invalid args `session` for command `upsert_session`: invalid type: string "
             "\\\"x\\\", "
             "expected struct "
             "Session\""},
            {"list_history", "{}", true,
             R"([{"id":"{session}","title":"Plan: what? next","preview":"Hi","updatedAtMs":2,"sourceApplication":null}])"},
            {"load_session", R"({"sessionId":"{session}"})", true, "{session_json}"},
            {"load_session", R"({"sessionId":"{9A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D}"})", true,
             "{session_json}"},
            {"load_session", R"({"sessionId":"{unknown}"})", true, "null"},
            {"load_session", R"({"sessionId":"not-a-uuid"})", false,
             "\"invalid args `sessionId` for command `load_session`: UUID parsing failed: invalid "
             "length: expected 32, "
             "36, 38 or 45 characters, found 10\""},
            {"export_session", R"({"sessionId":"{session}"})", true,
             R"({"filename":"Plan_ what_ next.md","markdown":"# Plan: what? next\n\n## You\n\nHi\n"})"},
            {"export_session", R"({"sessionId":"{unknown}"})", false,
             R"({"code":"invalidInput","message":"The selected conversation does not exist."})"},
            {"delete_session", R"({"sessionId":"{session}"})", true, "true"},
            {"delete_session", R"({"sessionId":"{session}"})", true, "false"},
            {"clear_history", "{}", true, "null"},
        };
    }
    // Run after a capture, which sets {selection}; without one the placeholder would be sent as it
    // stands. Replacement is off in the default settings, so bye goes to the clipboard and the
    // reply says replaced is false. For copy_text a single space counts as text, while the empty
    // string is refused.
    std::vector<Row> selection_rows() const {
        return {
            {"capture_selection", R"({"trigger":"Manual"})", false,
             "\"invalid args `trigger` for command `capture_selection`: unknown variant `Manual`, "
             "expected `manual` or "
             "`automatic`\""},
            {"replace_selection", "{}", false, missing("selectionId", "replace_selection")},
            {"replace_selection", R"({"selectionId":"{selection}","text":""})", false,
             R"({"message":"There is no generated text to replace the selection with.","reason":"replacementUnavailable"})"},
            {"replace_selection", R"({"selectionId":"{selection}","text":"bye"})", true,
             R"({"method":"clipboardCopy","replaced":false,)"
             R"("message":"Automatic replacement is disabled; the answer was copied instead."})"},
            {"copy_text", R"({"text":""})", false,
             R"({"message":"There is no text to copy.","reason":"clipboardUnavailable"})"},
            {"copy_text", R"({"text":" "})", true, "null"},
        };
    }
    // show_chat comes before hide_chat_to_tray, so the chat window ends up hidden.
    // exit_application does not end the headless host, as the row after it is still answered.
    std::vector<Row> window_rows() const {
        return {
            {"show_chat", "{}", true, "null"},           {"hide_chat_to_tray", "{}", true, "null"},
            {"hide_toolbar", "{}", true, "null"},        {"exit_application", "{}", true, "null"},
            {"restart_application", "{}", true, "null"},
        };
    }

    // The loopback model saved as the only profile.
    std::vector<Row> saved_profile_rows() const {
        // Each test starts with no models, so the sections that need one run this first.
        return {{"save_settings", fill(R"({"settings":{settings_arg}})", vars), true,
                 "{stored_settings}"}};
    }

    const std::string invalid_shortcut =
        R"({"code":"invalidInput","message":"快捷键格式无效，请同时按下 Ctrl、Alt 或 Super 键和另一个按键。"})";
    const std::string settings_unavailable =
        R"({"code":"settingsUnavailable","message":"Settings could not be loaded or saved."})";
    const std::string no_such_model =
        R"({"code":"invalidInput","message":"The selected model does not exist."})";

    // {selection} and <time> are the two parts that normalise_capture() deals with; the rest comes
    // from the simulated desktop and must match exactly.
    const std::string captured =
        R"({"context":{"id":"{selection}","selection":"hello","context":"",)"
        R"("sourceApplication":{"executable":"notes","displayName":"Body","windowTitle":"Draft - Notes"},)"
        R"("capturedAtMs":<time>},"anchor":{"left":100,"top":500,"right":300,"bottom":520}})";

    // Declared before app, so it is destroyed after it: the destructor of CommandHost waits for
    // command tasks, and those may still be talking to this server.
    LoopbackServer server;
    CommandHost app;
    std::map<std::string, std::string> vars;
};

// Names match exactly: no case folding, no trimming, no aliases.
TEST_F(DispatchRows, NamesMatchExactly) {
    run(command_name_rows());
}

// Settings and actions; start-up wrote its shortcut back, so the first read
// gives the defaults.
TEST_F(DispatchRows, SettingsAndActions) {
    run(settings_rows());
}

TEST_F(DispatchRows, ModelsAndCredentials) {
    run(saved_profile_rows());
    run(model_rows());
}

// The reply comes when the stream has ended, and a failure has the same form;
// the stream's events reach the pages before its reply.
TEST_F(DispatchRows, ChatRepliesAfterItsEvents) {
    run(saved_profile_rows());
    // The saved profile uses a bearer credential, so a key is stored before the first chat.
    run({{"set_model_credential", R"({"request":{"modelProfileId":"{profile}","secret":"sk-1"}})",
          true, R"({"modelProfileId":"{profile}","configured":true})"}});
    run(chat_rows());
    std::vector<std::string> chat_log;
    for (const auto& m : app.host.page_log()) {
        if (m.name.starts_with("chat://") || m.name == "send_chat")
            chat_log.push_back(m.name);
    }
    // The first chat gives two deltas, the completed event and its reply. The other two send_chat
    // rows are refused and add only a reply each.
    EXPECT_EQ(chat_log,
              (std::vector<std::string>{"chat://delta", "chat://delta", "chat://completed",
                                        "send_chat", "send_chat", "send_chat"}));
}

TEST_F(DispatchRows, History) {
    run(history_rows());
}

// Only the automatic capture is recorded as one; copied text reaches the
// clipboard.
TEST_F(DispatchRows, Selection) {
    auto runtime = app.host.state().get<capture::SelectionRuntime>();
    std::vector<bool> automatic_recorded;
    // The automatic capture comes last, so the two before it are checked while nothing has been
    // recorded yet. A null trigger and an absent one must both count as not automatic.
    const std::vector<Row> captures = {
        {"capture_selection", R"({"trigger":null})", true, captured},
        {"capture_selection", "{}", true, captured},
        {"capture_selection", R"({"trigger":"automatic"})", true, captured},
    };
    for (const Row& row : captures) {
        // One row per run(), so the runtime can be looked at after each call. Each capture also
        // overwrites {selection}, and the rows after the loop use the last one.
        run({row});
        automatic_recorded.push_back(runtime->last_automatic_capture_ms().has_value());
    }
    EXPECT_EQ(automatic_recorded, (std::vector<bool>{false, false, true}));
    run(selection_rows());
    // The last row that copied was the single space, which has replaced the bye from
    // replace_selection.
    EXPECT_EQ(app.desktop->clipboard_unicode_text(), u" ");
}

// The window commands and the application's requests reach the host.
TEST_F(DispatchRows, WindowsAndApplication) {
    run(window_rows());
    // The replies are null for all these commands, so what they did has to be read from the host.
    EXPECT_EQ(app.host.exit_code(), 0);
    EXPECT_EQ(app.host.restart_requests(), 1);
    auto chat = app.host.window("chat");
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->visible);
}

// A command added to commands::command_names without a row fails here. capture_selection is
// covered by its refused row in selection_rows(); its successful calls are in the Selection test.
TEST_F(DispatchRows, EveryCommandHasRows) {
    std::set<std::string> covered;
    for (const auto& section : {command_name_rows(), settings_rows(), model_rows(), chat_rows(),
                                history_rows(), selection_rows(), window_rows()}) {
        for (const Row& row : section)
            covered.insert(row.name);
    }
    for (std::string_view name : commands::command_names)
        EXPECT_TRUE(covered.contains(std::string(name))) << name;
}

TEST(Dispatch, WindowCommandsReportAMissingWindow) {
    CommandHost app;
    app.host.close_window("toolbar");
    app.host.close_window("chat");
    for (auto [name, message] : std::vector<std::pair<std::string, std::string>>{
             {"hide_toolbar", "The selection toolbar is unavailable."},
             {"show_chat", "The chat window is unavailable."},
             {"hide_chat_to_tray", "The chat window is unavailable."},
         }) {
        auto r = app.call(name);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, R"({"code":"invalidInput","message":")" + message + "\"}") << name;
    }
}

// A call made before start-up has registered the managed state.
struct EarlyCall {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    std::string row;  // what the row shows
    Row call;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EarlyCall. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const EarlyCall& c, std::ostream* out) {
    *out << c.call.name << " " << c.call.args;
}

class CallBeforeStartUp : public ::testing::TestWithParam<EarlyCall> {};

TEST_P(CallBeforeStartUp, IsRefusedWithTheHostText) {
    const Row& row = GetParam().call;
    // false leaves out the setup step: the command handler is installed, but the state that the
    // commands ask for is not registered.
    CommandHost app(false);
    host::CallResult r = app.call(row.name, row.args);
    EXPECT_EQ(r.ok, row.ok);
    // Compared as it stands, without fill(), so the rows below write their ids out in full.
    EXPECT_EQ(r.text, row.expected);
}

// The rows pin down the order of the checks: arguments are read first, then the state is looked
// up, and the command's own rules come last. The chat with an empty message list is therefore
// refused for the state and not for its messages. show_chat succeeds, as it needs only the host's
// window.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, CallBeforeStartUp,
    ::testing::Values(
        EarlyCall{"StateNotManaged",
                  {"list_actions", "{}", false, not_managed("state", "list_actions")}},
        EarlyCall{"SelectionNotManaged",
                  {"copy_text", R"({"text":"x"})", false, not_managed("selection", "copy_text")}},
        // Arguments are read in table order: a missing one is reported before the state.
        EarlyCall{"MissingArgumentBeforeState",
                  {"copy_text", "{}", false, missing("text", "copy_text")}},
        EarlyCall{"OptionalArgumentThenState",
                  {"capture_selection", "{}", false, not_managed("state", "capture_selection")}},
        EarlyCall{"UnreadableArgumentBeforeState",
                  {"send_chat", R"({"request":7})", false,
                   "\"invalid args `request` for command `send_chat`: invalid type: integer `7`, "
                   "expected struct SendChatRequest\""}},
        EarlyCall{
            "ReadableArgumentThenState",
            {"send_chat",
             R"({"request":{"requestId":"c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f","sessionId":"c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f",)"
             R"("modelProfileId":"c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f","messages":[],"stream":false}})",
             false, not_managed("state", "send_chat")}},
        EarlyCall{"WindowCommandNeedsNoState", {"show_chat", "{}", true, "null"}}),
    [](const auto& info) { return info.param.row; });

TEST(Dispatch, ABytesPayloadBeforeStartUpIsRefusedWithTheHostText) {
    CommandHost app(false);
    auto bytes = app.host.call_with_bytes("copy_text", "abc").get();
    EXPECT_EQ(bytes.text,
              "\"invalid args `text` for command `copy_text`: command copy_text expected a value "
              "for key text but "
              "the IPC call used a bytes payload\"");
}

TEST(Dispatch, TwoChatsStreamAtOnceAndEachAnswersWhenItsOwnStreamEnds) {
    LoopbackServer server;
    // The first answer stalls after its first piece until released; the second runs straight
    // through.
    server.route("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
        // The chats are told apart by the message text in the body, so it does not matter in which
        // order the requests arrive.
        if (request.body.find("first") != std::string::npos) {
            // The closing [DONE] is written by hand behind the stall, so this stream cannot
            // complete before release_stalls().
            Reply reply = sse_reply({sse_event(delta_chunk("content", "one"))}, false);
            reply.body.push_back(Action::stall());
            reply.body.push_back(Action::write(sse_event("[DONE]")));
            return reply;
        }
        return sse_reply({sse_event(delta_chunk("content", "two"))});
    });
    CommandHost app;
    domain::AppSettings settings = domain::default_settings();
    domain::ModelProfile profile;
    profile.id = *json::Uuid::parse("0f8e2b6a-8d3c-4f3e-9a52-1c2d3e4f5a6b");
    profile.name = "Loopback";
    profile.endpoint = *endpoint::parse_chat_endpoint(server.url("/v1"));
    profile.model = "test-model";
    profile.auth_mode = domain::AuthMode::None;
    settings.models.push_back(profile);
    // Written to the file after start-up, without a command: send_chat has to pick up the profile
    // when it is called.
    ASSERT_TRUE(settings::save_settings_file(app.settings_path(), settings));

    // Starts a call and returns at once, unlike app.call(), which waits. Both chats use the same
    // session, so the request id is what keeps them apart. text goes into the JSON unescaped and
    // must not contain quotes or backslashes.
    auto chat = [&](std::string_view request_id, std::string_view text) {
        std::string args =
            R"({"request":{"requestId":")" + std::string(request_id) +
            R"(","sessionId":"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d","modelProfileId":")" +
            profile.id.to_string() +
            R"(","messages":[{"id":"5b0c8a57-3c1e-4d7a-9d7e-8c1f2a3b4c5d","role":"user",)"
            R"("content":[{"type":"text","text":")" +
            std::string(text) + R"("}],"createdAtMs":1}],"stream":true}})";
        return app.host.start_call("send_chat", *json::parse(args));
    };
    const std::string first_id = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string second_id = "aaaaaaaa-0000-4000-8000-000000000002";
    host::PendingCall first = chat(first_id, "first");
    // Makes sure that the first chat has reached the server before the second starts, so the two
    // really overlap.
    ASSERT_TRUE(server.wait_for_requests(1));
    host::PendingCall second = chat(second_id, "second");

    // Returns while the first stream is stalled; if chats ran one after the other, this would not
    // return.
    const host::CallResult second_result = second.result.get();
    EXPECT_TRUE(second_result.ok) << second_result.text;
    EXPECT_EQ(second_result.text,
              R"({"requestId":")" + second_id +
                  R"(","sessionId":"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d","content":"two",)"
                  R"("reasoning":""})");
    // The first is still streaming, and the main loop still serves calls.
    EXPECT_EQ(first.result.wait_for(0s), std::future_status::timeout);
    // This id belongs to neither chat, so the answer is false and the first chat must go on, as
    // the next poll checks.
    EXPECT_EQ(
        app.call("cancel_request", R"({"requestId":"aaaaaaaa-0000-4000-8000-000000000003"})").text,
        "false");
    EXPECT_EQ(first.result.wait_for(0s), std::future_status::timeout);

    server.release_stalls();
    const host::CallResult first_result = first.result.get();
    EXPECT_EQ(first_result.text,
              R"({"requestId":")" + first_id +
                  R"(","sessionId":"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d","content":"one",)"
                  R"("reasoning":""})");

    // Each reply follows its own final event.
    std::vector<std::string> order;
    for (const auto& m : app.host.page_log()) {
        // Replies are matched by call id, events by the request id in their payload. Delta events
        // are passed over.
        if (m.kind == host::PageMessage::Kind::Reply && m.name == "send_chat") {
            order.push_back(m.call_id == first.id ? "reply 1" : "reply 2");
        } else if (m.name == "chat://completed") {
            order.push_back(m.payload.find(first_id) != std::string::npos ? "completed 1"
                                                                          : "completed 2");
        }
    }
    // The order is fixed because the first stream is released only after the second reply has been
    // received.
    EXPECT_EQ(order,
              (std::vector<std::string>{"completed 2", "reply 2", "completed 1", "reply 1"}));
}

}  // namespace
}  // namespace velnara::test
