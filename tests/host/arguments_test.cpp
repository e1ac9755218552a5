/*
 * Pins the exact texts given back when a command's argument can't be read, and what an optional
 * argument yields when absent. Calls are built from JSON text or a bytes payload, read by key, and
 * the error's JSON text is compared whole, its outer quotes included.
 */
#include <gtest/gtest.h>

#include "host/arguments.hpp"
#include "host/headless/headless_host.hpp"

namespace velnara::host {
namespace {

// `args` must parse: the result is dereferenced unchecked. The fixed command name reappears in the
// rejections.
CommandCall call_with(std::string_view args) {
    return CommandCall{"load_session", *json::parse_canonical(args), "chat", Reply{}};
}

TEST(Arguments, RejectionTexts) {
    struct Case {
        std::string args;
        std::string rejection;  // empty: read
    };
    const Case cases[] = {
        {R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", ""},
        {R"({"sessionId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","extra":1})", ""},
        {R"({})",
         R"("invalid args `sessionId` for command `load_session`: command load_session missing required key sessionId")"},
        {R"({"sessionId":7})",
         R"("invalid args `sessionId` for command `load_session`: invalid type: integer `7`, expected a formatted UUID string")"},
    };
    // A successful read maps to "", so one comparison covers both outcomes; the braced, upper-case
    // UUID with an extra key passes this way.
    for (const Case& c : cases) {
        auto r = read_argument<json::Uuid>(call_with(c.args), "sessionId");
        EXPECT_EQ(r ? std::string() : r.error().json_text, c.rejection) << c.args;
    }
    // Built by hand, since `call_with` only makes JSON payloads.
    CommandCall bytes{"copy_text", BytesPayload{"abc"}, "chat", Reply{}};
    EXPECT_EQ(
        read_argument<std::string>(bytes, "text").error().json_text,
        R"("invalid args `text` for command `copy_text`: command copy_text expected a value for key text but the IPC call used a bytes payload")");
}

TEST(Arguments, OptionalArgumentsAndTheNotManagedText) {
    // A missing key and an explicit null both succeed with nullopt, so `.value()` unwraps the
    // outer result first.
    EXPECT_EQ(read_optional_argument<std::string>(call_with("{}"), "trigger").value(),
              std::nullopt);
    EXPECT_EQ(
        read_optional_argument<std::string>(call_with(R"({"trigger":null})"), "trigger").value(),
        std::nullopt);
    EXPECT_EQ(
        read_optional_argument<std::string>(call_with(R"({"trigger":"a"})"), "trigger").value(),
        "a");

    EXPECT_EQ(
        json_string(not_managed_text("state", "list_actions")),
        R"("state not managed for field `state` on command `list_actions`. You must call `.manage()` before using this command")");
}

}  // namespace
}  // namespace velnara::host
