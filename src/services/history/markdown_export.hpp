#pragma once
// Exporting one conversation: its Markdown text and a safe file-name stem made
// from its title. Pure functions; nothing touches the disk.

#include <string>
#include <string_view>

#include "domain/session.hpp"

namespace velnara::history {

// The label export_session gives user messages.
inline constexpr std::string_view export_user_label = "You";

// "# title", the source application lines, then a "## label" section per
// visible user or assistant message; lines joined with "\n". No text is
// escaped: Markdown in titles and messages is kept as written.
std::string export_session_markdown(const domain::Session& session, std::string_view user_label);

// The text a message shows: its display text, else its text parts joined by
// line feeds (images have no text).
std::string message_text(const domain::ChatMessage& message);

// The title with each of " * / : < > ? \ | replaced by "_"; all else kept.
std::string sanitize_file_name(std::string_view title);

// sanitize_file_name, trimmed of White_Space, "Velnara" when empty, then cut
// to its first 80 characters (nothing trimmed after the cut).
std::string export_file_stem(std::string_view title);

}  // namespace velnara::history
