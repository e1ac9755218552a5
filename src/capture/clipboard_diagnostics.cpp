#include "capture/clipboard_diagnostics.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capture/clipboard_guards.hpp"

namespace velnara::capture {
namespace {

using domain::DiagnosticCheck;
using Kind = domain::DiagnosticCheckKind;

DiagnosticCheck available(Kind kind) {
    return DiagnosticCheck{kind, true, std::nullopt};
}

DiagnosticCheck unavailable(Kind kind, std::optional<std::string> native_code) {
    return DiagnosticCheck{kind, false, std::move(native_code)};
}

DiagnosticCheck unavailable(Kind kind, desktop::HResult hr) {
    return unavailable(kind, domain::format_native_code(hr.value));
}

// Why a check thread gave no rows.
struct ThreadTrouble {
    std::optional<std::string> native_code;  // the start failure's code, if it carried one
};

// Runs `check` on a thread of its own and waits for it; a thread that cannot
// start or stops abnormally gives no result.
template <class T>
std::expected<T, ThreadTrouble> run_check_thread(const desktop::Desktop& platform, const char* name,
                                                 std::function<T()> check) {
    auto result = std::make_shared<std::optional<T>>();
    auto thread =
        platform.threads->start_thread(name, [check = std::move(check), result](std::stop_token) {
            try {
                *result = check();
            } catch (...) {
                // An abnormal end: the rows say the facility is not available.
            }
        });
    if (!thread) {
        ThreadTrouble trouble;
        if (thread.error().code != 0)
            trouble.native_code = domain::format_native_code(thread.error().code);
        return std::unexpected(std::move(trouble));
    }
    thread->join();
    if (!*result)
        return std::unexpected(ThreadTrouble{});
    return std::move(**result);
}

}  // namespace

DiagnosticCheck check_foreground_uia(const desktop::Desktop& platform) {
    const desktop::WindowHandle window = platform.windows->get_foreground_window();
    if (window == 0)
        return unavailable(Kind::ForegroundUia, std::nullopt);
    if (const desktop::HResult hr =
            platform.com->co_initialize_ex(desktop::Apartment::Multithreaded);
        hr.failed()) {
        return unavailable(Kind::ForegroundUia, hr);
    }
    desktop::ComApartmentScope apartment(*platform.com);
    auto automation = platform.com->create_ui_automation();
    if (!automation)
        return unavailable(Kind::ForegroundUia, automation.error());
    if (!*automation)
        return unavailable(Kind::ForegroundUia, desktop::HResult{0});
    auto element = (*automation)->element_from_handle(window);
    if (!element)
        return unavailable(Kind::ForegroundUia, element.error());
    if (!*element)
        return unavailable(Kind::ForegroundUia, desktop::HResult{0});
    return available(Kind::ForegroundUia);
}

std::array<DiagnosticCheck, 3> check_clipboard_access(const desktop::Desktop& platform) {
    std::array<DiagnosticCheck, 3> rows;
    // Opened and closed at once, without reading or writing it. A failed open
    // is reported as such even when Windows gives no code for it.
    if (auto open =
            open_clipboard_in_phase(*platform.clipboard, domain::ClipboardPhase::Snapshot)) {
        open->close();
        rows[0] = available(Kind::OpenClipboard);
    } else {
        rows[0] = unavailable(Kind::OpenClipboard, std::move(open.error().native_code));
    }

    auto ole = ole_initialize_in_phase(*platform.ole);
    if (!ole) {
        rows[1] = unavailable(Kind::OleInitialize, ole.error().native_code);
        rows[2] = unavailable(Kind::OleGetClipboard, std::move(ole.error().native_code));
        return rows;
    }
    rows[1] = available(Kind::OleInitialize);
    // The data object is released and OLE uninitialised once when `ole` goes.
    auto object = platform.ole->ole_get_clipboard();
    if (!object) {
        rows[2] = unavailable(Kind::OleGetClipboard, object.error());
    } else if (!*object) {
        rows[2] = unavailable(Kind::OleGetClipboard, desktop::HResult{0});
    } else {
        ole->object = std::move(*object);
        rows[2] = available(Kind::OleGetClipboard);
    }
    return rows;
}

domain::DiagnosticsReport clipboard_diagnostics(const desktop::Desktop& platform) {
    domain::DiagnosticsReport report;
    auto uia = run_check_thread<DiagnosticCheck>(platform, uia_diagnostics_thread_name, [platform] {
        return check_foreground_uia(platform);
    });
    report.checks.push_back(uia ? *uia : unavailable(Kind::ForegroundUia, uia.error().native_code));

    // Only after the first thread has ended.
    auto clipboard = run_check_thread<std::array<DiagnosticCheck, 3>>(
        platform, clipboard_diagnostics_thread_name,
        [platform] { return check_clipboard_access(platform); });
    if (clipboard) {
        report.checks.insert(report.checks.end(), clipboard->begin(), clipboard->end());
    } else {
        for (Kind kind : {Kind::OpenClipboard, Kind::OleInitialize, Kind::OleGetClipboard}) {
            report.checks.push_back(unavailable(kind, clipboard.error().native_code));
        }
    }
    return report;
}

}  // namespace velnara::capture
