/*
 * Finds out which application a window belongs to, tests an application against the deny list and
 * gathers the windows offered as running applications. The list starts from the window
 * enumeration: each window passes through the title and process lookups, and the rows that survive
 * are reduced to one per executable and then sorted. The deny-list test folds both the application
 * and the entry with the same helpers, so a change to one helper moves both sides together.
 * Nothing is kept between calls.
 */
#include "capture/applications.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "platform/utf16.hpp"
#include "text/text_rules.hpp"

namespace velnara::capture {
namespace {

constexpr std::uint32_t image_path_buffer_units = 32768;

// Owns an open process handle and closes it on every path; a failed close is ignored.
class ProcessHandleOwner {
  public:
    ProcessHandleOwner(desktop::Windows& windows, desktop::ProcessHandle handle)
        : windows_(windows), handle_(handle) {}
    ~ProcessHandleOwner() { (void)windows_.close_handle(handle_); }
    // A copy would close the same handle a second time.
    ProcessHandleOwner(const ProcessHandleOwner&) = delete;
    ProcessHandleOwner& operator=(const ProcessHandleOwner&) = delete;
    desktop::ProcessHandle get() const { return handle_; }

  private:
    desktop::Windows& windows_;
    desktop::ProcessHandle handle_;
};

}  // namespace

std::optional<std::string> process_image_path(desktop::Windows& windows,
                                              desktop::ProcessId process_id) {
    auto handle = windows.open_process(process_id, desktop::ProcessAccess::QueryLimitedInformation);
    // Leaves before an owner exists, so a failed or zero handle is never passed to close_handle.
    if (!handle || *handle == 0)
        return std::nullopt;
    ProcessHandleOwner owner(windows, *handle);
    auto path = windows.query_full_process_image_name(owner.get(), image_path_buffer_units);
    if (!path)
        return std::nullopt;
    const std::string decoded = platform::utf16_to_utf8(*path);
    // Windows paths separate with either slash.
    const std::size_t cut = decoded.find_last_of("\\/");
    // The letter case is kept: "C:\Apps\Foo.exe" gives "Foo.exe". A path that ends in a separator
    // leaves nothing and counts as no name.
    std::string file = cut == std::string::npos ? decoded : decoded.substr(cut + 1);
    if (file.empty())
        return std::nullopt;
    return file;
}

std::optional<std::string> window_title(desktop::Windows& windows, desktop::WindowHandle window) {
    if (window == 0)
        return std::nullopt;
    const std::int32_t length = windows.get_window_text_length(window);
    if (length <= 0)
        return std::nullopt;
    // One unit more than the length, for the terminating null: a title of 5 units asks for 6. At
    // the largest int32 the addition would overflow, so the length is used as it is.
    const std::int32_t buffer =
        length == std::numeric_limits<std::int32_t>::max() ? length : length + 1;
    const std::u16string units = windows.get_window_text(window, buffer);
    // The title can change between the two calls, so a positive length does not promise any text.
    if (units.empty())
        return std::nullopt;
    return platform::utf16_to_utf8(units);
}

std::string lower_case_full(std::string_view text) {
    if (text.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                             &ucasemap_close);
    // Without a case map only ASCII letters are folded; the caller gets a string either way and is
    // not told which.
    if (U_FAILURE(status))
        return text::ascii_lower(text);
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU does nothing when the status passed in already holds a failure, so the overflow of
        // the first attempt must be cleared before the second.
        status = U_ZERO_ERROR;
        const int32_t written =
            ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                 text.data(), static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, and the second attempt runs with
            // exactly that size. The missing terminator is then just a warning, which U_FAILURE
            // does not count.
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status))
            return text::ascii_lower(text);
        out.resize(static_cast<std::size_t>(written));
        return out;
    }
    return text::ascii_lower(text);
}

// Cuts the directory first, then folds case, then drops the suffix: "C:\Tools\Foo.EXE" becomes
// "Foo.EXE", "foo.exe" and at last "foo". Just one suffix goes, so "a.exe.exe" gives "a.exe".
std::optional<std::string> normalize_executable_name(std::string_view text) {
    std::string_view trimmed = text::trim_white_space(text);
    const std::size_t cut = trimmed.find_last_of("\\/");
    if (cut != std::string_view::npos)
        trimmed = trimmed.substr(cut + 1);
    trimmed = text::trim_white_space(trimmed);
    if (trimmed.empty())
        return std::nullopt;
    std::string lowered = lower_case_full(trimmed);
    if (lowered.size() >= 4 && lowered.ends_with(".exe"))
        lowered.resize(lowered.size() - 4);
    // Dropping the suffix can bare a trailing space, as in "foo .exe", or leave nothing, as in
    // ".exe", which gives no key.
    const std::string_view name = text::trim_white_space(lowered);
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

bool is_excluded_application(const std::optional<domain::SourceApplication>& application,
                             const std::vector<std::string>& denylist) {
    if (!application)
        return false;
    std::optional<std::string> executable;
    if (application->executable)
        executable = normalize_executable_name(*application->executable);
    std::optional<std::string> display_name;
    std::optional<std::string> title;
    if (application->display_name)
        display_name = lower_case_full(*application->display_name);
    if (application->window_title)
        title = lower_case_full(*application->window_title);
    for (const std::string& raw : denylist) {
        const std::string_view entry = text::trim_white_space(raw);
        // An empty needle is found in every string, so a blank entry would exclude each
        // application that has a title or display name.
        if (entry.empty())
            continue;
        // Two empty optionals compare equal, so without the first test an entry with no key, such
        // as ".exe", would match an application whose executable is unknown.
        if (executable && normalize_executable_name(entry) == executable)
            return true;
        // The needle is the whole entry, not its key: "Notepad.exe" is sought as "notepad.exe" and
        // does not match a title that holds just "Notepad".
        const std::string needle = lower_case_full(entry);
        if (display_name && display_name->find(needle) != std::string::npos)
            return true;
        if (title && title->find(needle) != std::string::npos)
            return true;
    }
    return false;
}

std::string executable_display_name(std::string_view executable) {
    const std::size_t dot = executable.rfind('.');
    // A name whose only dot leads it (".hidden") has no extension to drop.
    if (dot == std::string_view::npos || dot == 0)
        return std::string(executable);
    return std::string(executable.substr(0, dot));
}

void collect_application_window(desktop::Windows& windows, desktop::WindowHandle window,
                                std::vector<domain::RunningApplication>& rows) {
    if (!windows.is_window_visible(window))
        return;
    auto title = window_title(windows, window);
    if (!title || text::is_blank(*title))
        return;
    const desktop::ProcessId process_id = windows.get_window_thread_process_id(window).process_id;
    // Zero means that no process was found for the window; the other test keeps this program's own
    // windows off the list.
    if (process_id == 0 || process_id == windows.get_current_process_id())
        return;
    auto executable = process_image_path(windows, process_id);
    if (!executable)
        return;
    // Must be derived before the next statement moves the executable away.
    std::string display_name = executable_display_name(*executable);
    rows.push_back(domain::RunningApplication{std::move(*executable), std::move(display_name),
                                              std::move(title), process_id});
}

bool compare_running_applications(const domain::RunningApplication& a,
                                  const domain::RunningApplication& b) {
    const std::string left = text::ascii_lower(a.display_name);
    const std::string right = text::ascii_lower(b.display_name);
    // The executable decides between equal names: "foo.com" and "foo.exe" both show as "foo", and
    // "foo.com" comes first.
    if (left != right)
        return left < right;
    return a.executable < b.executable;
}

std::vector<domain::RunningApplication> list_running_applications(desktop::Windows& windows) {
    std::vector<domain::RunningApplication> rows;
    auto enumerated = windows.enum_windows([&](desktop::WindowHandle window) {
        collect_application_window(windows, window, rows);
        // True keeps the enumeration going, also after a window that gave no row.
        return true;
    });
    // An error with code 0 does not count as a failure and the rows gathered so far are used; with
    // another code they are dropped.
    if (!enumerated && enumerated.error().code != 0)
        return {};
    std::set<std::string> seen;
    std::vector<domain::RunningApplication> unique;
    for (auto& row : rows) {
        // insert reports true just for a key not seen before, so the first window enumerated
        // supplies the title and process id. This has to happen before sorting, which would change
        // which row is first.
        if (seen.insert(text::ascii_lower(row.executable)).second)
            unique.push_back(std::move(row));
    }
    std::stable_sort(unique.begin(), unique.end(), compare_running_applications);
    return unique;
}

}  // namespace velnara::capture
