/*
 * Renders a session as Markdown and turns its title into a file stem. export_session_markdown
 * gathers lines in a vector and joins them at the end, taking each body from message_text, which
 * also supplies the history list's preview text. export_file_stem chains sanitize_file_name, a
 * trim, a fallback and first_code_points.
 */
#include "services/history/markdown_export.hpp"

#include <unicode/utf8.h>

#include <vector>

#include "text/text_rules.hpp"

namespace velnara::history {
namespace {

// The first `limit` code points of the text (an ill-formed byte counts as one).
std::string_view first_code_points(std::string_view text, std::size_t limit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    for (std::size_t count = 0; count < limit && i < length; ++count) {
        UChar32 c;
        // Moves i past a whole sequence, so the cut never splits a character: "aéb" with limit 2
        // stops at byte 3.
        U8_NEXT(s, i, length, c);
    }
    return text.substr(0, static_cast<std::size_t>(i));
}

}  // namespace

std::string message_text(const domain::ChatMessage& message) {
    // A display text that is present but empty still wins over the parts.
    if (message.display_content)
        return *message.display_content;
    std::string text;
    // A flag, not text.empty(), so an empty first part keeps its separator: "" and "b" give "\nb".
    bool first = true;
    for (const auto& part : message.content) {
        if (const auto* t = std::get_if<domain::TextPart>(&part)) {
            if (!first)
                text.push_back('\n');
            text += t->text;
            first = false;
        }
    }
    return text;
}

std::string export_session_markdown(const domain::Session& session, std::string_view user_label) {
    std::vector<std::string> lines;
    lines.push_back("# " + session.title);
    lines.emplace_back();

    if (session.source_application) {
        const auto& app = *session.source_application;
        if (app.display_name)
            lines.push_back("- Source: " + *app.display_name);
        else if (app.executable)
            lines.push_back("- Source: " + *app.executable);
        if (app.window_title)
            lines.push_back("- Window: " + *app.window_title);
        // Added even when no name or window title was present.
        lines.emplace_back();
    }

    for (const auto& message : session.messages) {
        if (message.hidden || message.role == domain::MessageRole::System)
            continue;
        std::string label;
        if (message.role == domain::MessageRole::User)
            label = user_label;
        else
            label = message.model_name ? *message.model_name : std::string("AI");
        lines.push_back("## " + label);
        lines.emplace_back();
        lines.push_back(message_text(message));
        lines.emplace_back();
    }

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each message ends with an empty entry, so one "Hi" from "You" under title T gives "#
        // T\n\n## You\n\nHi\n".
        if (i != 0)
            text.push_back('\n');
        text += lines[i];
    }
    return text;
}

std::string sanitize_file_name(std::string_view title) {
    std::string out(title);
    // Bytewise is enough: the replaced characters are ASCII, which never occurs inside a
    // multi-byte UTF-8 sequence.
    for (char& c : out) {
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return out;
}

std::string export_file_stem(std::string_view title) {
    const std::string sanitized = sanitize_file_name(title);
    // A view into sanitized, which must stay alive until the return copies it.
    std::string_view trimmed = text::trim_white_space(sanitized);
    if (trimmed.empty())
        trimmed = "Velnara";
    return std::string(first_code_points(trimmed, 80));
}

}  // namespace velnara::history
