// Arbitrary bytes as a stored record: a settings file and a stored session.
// Whatever reads must write a text that reads back equal, and writing that
// again gives the same text. For a session, the history list's row read
// without building the session must be the row of the whole session, and
// the text the list writes for it that of the whole session's row.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/session.hpp"
#include "domain/settings_document.hpp"
#include "fuzz_check.hpp"
#include "services/history/history_store.hpp"

namespace {

using velnara::fuzz::check;
namespace domain = velnara::domain;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto settings = domain::parse_settings_json(text)) {
        const std::string written = domain::serialize_settings_file(*settings);
        auto again = domain::parse_settings_json(written);
        check(again.has_value(), "written settings do not read back", text);
        check(*again == *settings, "written settings read back differently", text);
        check(domain::serialize_settings_file(*again) == written,
              "written settings are not a fixed point", text);
    }

    auto session = domain::parse_session_json(text);
    if (session) {
        const std::string written = domain::serialize_session(*session);
        auto again = domain::parse_session_json(written);
        check(again.has_value(), "written session does not read back", text);
        check(*again == *session, "written session reads back differently", text);
        check(domain::serialize_session(*again) == written, "written session is not a fixed point",
              text);
    }
    // The row is read from what stands in the file; when the whole session
    // reads, the quick row is either left to the whole reading or the same.
    if (auto row = velnara::history::summarize_stored_session(text); row && session) {
        check(*row == velnara::history::build_session_summary(*session), "the quick row differs",
              text);
    }
    // The list writes that row's text straight from the stored text: the
    // same bytes the writer gives for the whole session's row.
    if (std::string out; velnara::history::append_stored_summary_json(text, out) && session) {
        check(out == domain::serialize_session_summary(
                         velnara::history::build_session_summary(*session)),
              "the quick row's text differs", text);
    }
    return 0;
}
