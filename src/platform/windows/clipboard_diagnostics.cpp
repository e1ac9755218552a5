#include "platform/windows/clipboard_diagnostics.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/windows/clipboard_capture.hpp"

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

DiagnosticCheck unavailable(Kind kind, os::HResult hr) {
    return unavailable(kind, domain::format_native_code(hr.value));
}

// Why a check thread gave no rows.
struct ThreadTrouble {
    std::optional<std::string> native_code;  // the start failure's code, if it carried one
};

// Runs `check` on a thread of its own and waits for it; a thread that cannot
// start or stops abnormally gives no result.
template <class T>
std::expected<T, ThreadTrouble> run_check_thread(const os::Platform& platform, const char* name,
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

DiagnosticCheck check_foreground_uia(const os::Platform& platform) {
    const os::WindowHandle window = platform.windows->get_foreground_window();
    if (window == 0)
        return unavailable(Kind::foreground_uia, std::nullopt);
    if (const os::HResult hr = platform.com->co_initialize_ex(os::Apartment::multithreaded);
        hr.failed()) {
        return unavailable(Kind::foreground_uia, hr);
    }
    os::ComApartmentScope apartment(*platform.com);
    auto automation = platform.com->create_ui_automation();
    if (!automation)
        return unavailable(Kind::foreground_uia, automation.error());
    if (!*automation)
        return unavailable(Kind::foreground_uia, os::HResult{0});
    auto element = (*automation)->element_from_handle(window);
    if (!element)
        return unavailable(Kind::foreground_uia, element.error());
    if (!*element)
        return unavailable(Kind::foreground_uia, os::HResult{0});
    return available(Kind::foreground_uia);
}

std::array<DiagnosticCheck, 3> check_clipboard_access(const os::Platform& platform) {
    std::array<DiagnosticCheck, 3> rows;
    // Opened and closed at once, without reading or writing it. A failed open
    // is reported as such even when Windows gives no code for it.
    if (auto open =
            open_clipboard_in_phase(*platform.clipboard, domain::ClipboardPhase::snapshot)) {
        open->close();
        rows[0] = available(Kind::open_clipboard);
    } else {
        rows[0] = unavailable(Kind::open_clipboard, std::move(open.error().native_code));
    }

    auto ole = ole_initialize_in_phase(*platform.ole);
    if (!ole) {
        rows[1] = unavailable(Kind::ole_initialize, ole.error().native_code);
        rows[2] = unavailable(Kind::ole_get_clipboard, std::move(ole.error().native_code));
        return rows;
    }
    rows[1] = available(Kind::ole_initialize);
    // The data object is released and OLE uninitialised once when `ole` goes.
    auto object = platform.ole->ole_get_clipboard();
    if (!object) {
        rows[2] = unavailable(Kind::ole_get_clipboard, object.error());
    } else if (!*object) {
        rows[2] = unavailable(Kind::ole_get_clipboard, os::HResult{0});
    } else {
        ole->object = std::move(*object);
        rows[2] = available(Kind::ole_get_clipboard);
    }
    return rows;
}

domain::DiagnosticsReport clipboard_diagnostics(const os::Platform& platform) {
    domain::DiagnosticsReport report;
    auto uia = run_check_thread<DiagnosticCheck>(platform, uia_diagnostics_thread_name, [platform] {
        return check_foreground_uia(platform);
    });
    report.checks.push_back(uia ? *uia
                                : unavailable(Kind::foreground_uia, uia.error().native_code));

    // Only after the first thread has ended.
    auto clipboard = run_check_thread<std::array<DiagnosticCheck, 3>>(
        platform, clipboard_diagnostics_thread_name,
        [platform] { return check_clipboard_access(platform); });
    if (clipboard) {
        report.checks.insert(report.checks.end(), clipboard->begin(), clipboard->end());
    } else {
        for (Kind kind : {Kind::open_clipboard, Kind::ole_initialize, Kind::ole_get_clipboard}) {
            report.checks.push_back(unavailable(kind, clipboard.error().native_code));
        }
    }
    return report;
}

}  // namespace velnara::capture
