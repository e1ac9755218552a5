// The Markdown text of a session against golden files, and the file-name stem.

#include "services/history/markdown_export.hpp"

#include <gtest/gtest.h>

#include "services/history/session_builder.hpp"
#include "support/temp_dir.hpp"

namespace velnara::history {
namespace {

using domain::MessageRole;
using test::text_message;

// The file is read from the directory in VELNARA_HISTORY_TEST_DATA, and callers compare its text
// for equality, so a changed blank line or a final newline in a golden file is enough to fail a
// test.
std::string golden(const std::string& name) {
    return test::read_file(std::filesystem::path(VELNARA_HISTORY_TEST_DATA) / name);
}

// make_session puts a question and an answer into each session. Clearing them leaves the title and
// the fixed ids, so a test lists exactly the messages its expected text depends on.
domain::Session bare(std::string title) {
    domain::Session s = test::make_session(1, 1000, std::move(title));
    s.messages.clear();
    return s;
}

TEST(MarkdownExport, FullConversation) {
    domain::Session s = bare("Fix *this* <b>bug</b> # now");
    s.source_application =
        domain::SourceApplication{"code.exe", "Code Editor", "main.cpp - project"};
    s.messages.push_back(text_message(MessageRole::System, "You are helpful.", true));
    s.messages.push_back(text_message(MessageRole::User, "full prompt with the selection"));
    // The display text differs from the content on purpose: the golden file then shows which of
    // the two is exported.
    s.messages.back().display_content = "Explain:\n> selected `code`";
    s.messages.push_back(text_message(MessageRole::Assistant, "It **does** this."));
    s.messages.back().model_name = "gpt-test";
    s.messages.push_back(text_message(MessageRole::User, "hidden follow-up", true));
    s.messages.push_back(text_message(MessageRole::User, "line one"));
    // Text, image and text again in one message, so the golden file also pins the order of the
    // parts and what separates them.
    s.messages.back().content.push_back(
        domain::ImagePart{"https://example.com/a.png", std::nullopt});
    s.messages.back().content.push_back(domain::TextPart{"line two"});
    s.messages.push_back(text_message(MessageRole::Assistant, "No model named."));
    s.messages.push_back(text_message(MessageRole::Assistant, "Empty model name."));
    // An empty model name is a separate case from the absent one just above, because the optional
    // then holds a value.
    s.messages.back().model_name = "";
    s.messages.push_back(text_message(MessageRole::User, "unused"));
    // The assignment replaces the text part, which leaves a message made of an image alone.
    s.messages.back().content = {domain::ImagePart{"data:image/png;base64,AAAA", "low"}};
    // Variants are not exported.
    domain::AssistantVariant variant;
    variant.id = test::uuid_n(77);
    // Index 2 is the first assistant message, after the system and the user one. A message
    // inserted before it would attach the variant to something else.
    variant.message_id = s.messages[2].id;
    variant.content = {domain::TextPart{"an alternative answer"}};
    s.variants.push_back(variant);

    EXPECT_EQ(export_session_markdown(s, export_user_label), golden("full.md"));
}

TEST(MarkdownExport, SourceApplicationForms) {
    domain::Session s = bare("Only source");
    // The source application itself is present here and just its three fields are absent, which is
    // not the same as a session without one.
    s.source_application = domain::SourceApplication{std::nullopt, std::nullopt, std::nullopt};
    s.messages.push_back(text_message(MessageRole::User, "Hi"));
    EXPECT_EQ(export_session_markdown(s, "Me"), golden("source_all_absent.md"));

    s.messages.clear();
    s.source_application = domain::SourceApplication{"notepad.exe", std::nullopt, std::nullopt};
    EXPECT_EQ(export_session_markdown(s, "You"), "# Only source\n\n- Source: notepad.exe\n");
    s.source_application = domain::SourceApplication{"notepad.exe", "", "T"};
    // An empty second field still counts as present: it is printed in place of "notepad.exe" and
    // leaves "- Source: " with nothing after it. The first field stands in when the second is
    // absent, as in the case above.
    EXPECT_EQ(export_session_markdown(s, "You"), "# Only source\n\n- Source: \n- Window: T\n");
}

TEST(MarkdownExport, NothingToExportButTheTitle) {
    domain::Session s = bare("Empty");
    EXPECT_EQ(export_session_markdown(s, "You"), golden("title_only.md"));
    // Hidden and system messages count as none.
    s.messages.push_back(text_message(MessageRole::System, "system"));
    // The system message above has no hidden flag, so its role alone keeps it out; this one and
    // the next are left out by the flag alone.
    s.messages.push_back(text_message(MessageRole::User, "hidden", true));
    s.messages.push_back(text_message(MessageRole::Assistant, "hidden answer", true));
    EXPECT_EQ(export_session_markdown(s, "You"), golden("title_only.md"));
}

TEST(MarkdownExport, FileStem) {
    // Every tenth character takes three bytes in UTF-8. The first 80 characters therefore hold 72
    // of one byte and 8 of three, 96 bytes in all, which tells a limit in characters from one in
    // bytes.
    const std::string hundred = [] {
        std::string t;
        for (int i = 0; i < 100; ++i)
            t += (i % 10 == 9) ? "\u5b57" : "a";
        return t;
    }();
    // The space is the 80th character. It stays at the end of the expected stem, so the title is
    // trimmed before it is cut and not again afterwards.
    const std::string space_at_80 = std::string(79, 'b') + " tail";
    const std::pair<std::string, std::string> cases[] = {
        {"Meeting notes", "Meeting notes"},
        {"", "Velnara"},
        {" \t\u3000 ", "Velnara"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"\"*/:<>?\\|", "_________"},
        {"  : x :  ", "_ x _"},
        {"\u00a0?\u00a0", "_"},
        {"tab\tand\x01control", "tab\tand\x01control"},
        {"Q&A #1 (draft) [v2]", "Q&A #1 (draft) [v2]"},
        {hundred, hundred.substr(0, 72 + 8 * 3)},  // 72 ASCII + 8 three-byte characters
        {space_at_80, std::string(79, 'b') + " "},
        {std::string(80, 'c') + "   ", std::string(80, 'c')},
    };
    for (const auto& [title, stem] : cases) {
        SCOPED_TRACE(title);
        EXPECT_EQ(export_file_stem(title), stem);
    }
    // Replacing characters does not trim: the outer spaces survive here, whereas export_file_stem
    // removes them.
    EXPECT_EQ(sanitize_file_name(" a/b "), " a_b ");
}

}  // namespace
}  // namespace velnara::history
