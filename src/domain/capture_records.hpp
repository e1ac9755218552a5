/*
 * Plain value types with the tables that give them their JSON form. The structs nest: a
 * CaptureDiagnostic sits in a warning or a failure, and a captured selection may carry a warning.
 * Each enum and struct has a specialisation in the lower half, which must be declared before
 * anything makes the JSON templates use that type, hence its place in this header. A new member or
 * enumerator therefore needs an edit in both halves.
 */
#pragma once
// What the capture layer reports: captured selections, failures with their
// reasons and clipboard diagnostics, replace results, the running-application
// rows and the clipboard diagnostics report.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/selection_context.hpp"
#include "json/read.hpp"

namespace velnara::domain {

// The edges are signed, so a rectangle may start left of or above the origin. The struct itself
// does not enforce that left is below right or top below bottom.
struct AnchorRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const AnchorRect&, const AnchorRect&) = default;
};

// Listed in the same order as the names in its EnumSpec below: EmptySelection has the value 2 and
// names[2] is "emptySelection". A new reason goes at the same place in both.
enum class SelectionUnavailableReason {
    NoFocusedElement,
    NoTextPattern,
    EmptySelection,
    SelectionTooLong,
    ProtectedField,
    OwnApplication,
    DeniedApplication,
    MissingBounds,
    AccessDenied,
    TimedOut,
    StaleTarget,
    ClipboardUnavailable,
    ReplacementUnavailable,
};

// Runs parallel to its names as well: Restore is 8 and names[8] is "restore". OleInitialize here
// and in DiagnosticCheckKind are separate enumerators that share one JSON name.
enum class ClipboardPhase {
    HelperStartup,
    HelperPanic,
    OleInitialize,
    Snapshot,
    InputInjection,
    WaitForUpdate,
    ReadOpen,
    ReadText,
    Restore,
};

// A Windows error code as diagnostics carry it: "0x" and eight upper-case hex digits.
std::string format_native_code(std::uint32_t code);

// native_code is text, not a number, and stays empty when there is no code to report.
struct CaptureDiagnostic {
    ClipboardPhase phase = ClipboardPhase::HelperStartup;
    std::optional<std::string> native_code;
    friend bool operator==(const CaptureDiagnostic&, const CaptureDiagnostic&) = default;
};

enum class CaptureWarningCode { ClipboardNotPreserved };

// The diagnostic is not optional here, unlike in SelectionUnavailable: a warning names a phase
// even when it has no native code.
struct CaptureWarning {
    CaptureWarningCode code = CaptureWarningCode::ClipboardNotPreserved;
    std::string message;
    CaptureDiagnostic diagnostic;
    friend bool operator==(const CaptureWarning&, const CaptureWarning&) = default;
};

// A warning goes with a selection that was still captured; a failure is reported as
// SelectionUnavailable. The defaulted comparison needs each member type to have its own ==,
// SelectionContext included, or it is deleted.
struct SelectionCaptured {
    SelectionContext context;
    AnchorRect anchor;
    std::optional<CaptureWarning> warning;
    friend bool operator==(const SelectionCaptured&, const SelectionCaptured&) = default;
};

// A default-built failure says AccessDenied, so code that fills one in must set the reason itself.
struct SelectionUnavailable {
    SelectionUnavailableReason reason = SelectionUnavailableReason::AccessDenied;
    std::string message;
    std::optional<CaptureDiagnostic> diagnostic;
    friend bool operator==(const SelectionUnavailable&, const SelectionUnavailable&) = default;
};

enum class ReplaceMethod { ClipboardPaste, ClipboardCopy };

// method and replaced are set separately: a default result names ClipboardCopy and still says that
// nothing was replaced.
struct ReplaceResult {
    ReplaceMethod method = ReplaceMethod::ClipboardCopy;
    bool replaced = false;
    std::string message;
    friend bool operator==(const ReplaceResult&, const ReplaceResult&) = default;
};

// A missing title is the empty optional; a title that is an empty string is a different value, and
// the two compare unequal.
struct RunningApplication {
    std::string executable;
    std::string display_name;
    std::optional<std::string> window_title;
    std::uint32_t process_id = 0;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

enum class DiagnosticCheckKind { ForegroundUia, OpenClipboard, OleInitialize, OleGetClipboard };

struct DiagnosticCheck {
    DiagnosticCheckKind check = DiagnosticCheckKind::ForegroundUia;
    bool available = false;
    std::optional<std::string> native_code;
    friend bool operator==(const DiagnosticCheck&, const DiagnosticCheck&) = default;
};

// The struct around the list makes the JSON an object with a "checks" member, while the running
// applications are written as a bare list.
struct DiagnosticsReport {
    std::vector<DiagnosticCheck> checks;
    friend bool operator==(const DiagnosticsReport&, const DiagnosticsReport&) = default;
};

enum class CaptureTrigger { Manual, Automatic };

std::string serialize_selection_captured(const SelectionCaptured& captured);
std::string serialize_selection_unavailable(const SelectionUnavailable& failure);
// The failure as a JSON value: sent with its members in ascending key order.
json::Value selection_unavailable_to_value(const SelectionUnavailable& failure);
std::string serialize_replace_result(const ReplaceResult& result);
std::string serialize_running_applications(const std::vector<RunningApplication>& apps);
std::string serialize_diagnostics_report(const DiagnosticsReport& report);

// The optional `trigger` member of capture_selection's argument object:
// missing or null is no trigger (a manual capture).
[[nodiscard]] json::Result<std::optional<CaptureTrigger>> deserialize_capture_trigger(
    const json::Value& arguments);

}  // namespace velnara::domain

namespace velnara::json {

// The size is spelt out: a name too many does not compile, but one too few leaves an empty string
// at the end without an error. Keep the 13 in step with the enum.
template <>
struct EnumSpec<domain::SelectionUnavailableReason> {
    static constexpr std::array<std::string_view, 13> names{
        "noFocusedElement",       "noTextPattern",  "emptySelection",    "selectionTooLong",
        "protectedField",         "ownApplication", "deniedApplication", "missingBounds",
        "accessDenied",           "timedOut",       "staleTarget",       "clipboardUnavailable",
        "replacementUnavailable",
    };
};

template <>
struct EnumSpec<domain::ClipboardPhase> {
    static constexpr std::array<std::string_view, 9> names{
        "helperStartup", "helperPanic", "oleInitialize", "snapshot", "inputInjection",
        "waitForUpdate", "readOpen",    "readText",      "restore",
    };
};

template <>
struct EnumSpec<domain::CaptureWarningCode> {
    static constexpr std::array<std::string_view, 1> names{"clipboardNotPreserved"};
};

template <>
struct EnumSpec<domain::ReplaceMethod> {
    static constexpr std::array<std::string_view, 2> names{"clipboardPaste", "clipboardCopy"};
};

template <>
struct EnumSpec<domain::DiagnosticCheckKind> {
    static constexpr std::array<std::string_view, 4> names{"foregroundUia", "openClipboard",
                                                           "oleInitialize", "oleGetClipboard"};
};

template <>
struct EnumSpec<domain::CaptureTrigger> {
    static constexpr std::array<std::string_view, 2> names{"manual", "automatic"};
};

// Each key is a literal beside its member pointer, so renaming the C++ member leaves the JSON
// alone. The array's type is deduced, which needs the field calls to return one type whatever the
// type of the member.
template <>
struct RecordSpec<domain::AnchorRect> {
    using R = domain::AnchorRect;
    static constexpr std::string_view description = "struct AnchorRect";
    static constexpr std::array fields{
        field<&R::left>("left"),
        field<&R::top>("top"),
        field<&R::right>("right"),
        field<&R::bottom>("bottom"),
    };
};

// Without a code, "nativeCode" is left out of the output, not written as null.
template <>
struct RecordSpec<domain::CaptureDiagnostic> {
    using R = domain::CaptureDiagnostic;
    static constexpr std::string_view description = "struct CaptureDiagnostic";
    static constexpr std::array fields{
        field<&R::phase>("phase"),
        field<&R::native_code>("nativeCode", Presence::Nullable, Emit::OmitWhenAbsent),
    };
};

template <>
struct RecordSpec<domain::CaptureWarning> {
    using R = domain::CaptureWarning;
    static constexpr std::string_view description = "struct CaptureWarning";
    static constexpr std::array fields{
        field<&R::code>("code"),
        field<&R::message>("message"),
        field<&R::diagnostic>("diagnostic"),
    };
};

template <>
struct RecordSpec<domain::SelectionCaptured> {
    using R = domain::SelectionCaptured;
    static constexpr std::string_view description = "struct SelectionCaptured";
    static constexpr std::array fields{
        field<&R::context>("context"),
        field<&R::anchor>("anchor"),
        field<&R::warning>("warning", Presence::Nullable, Emit::OmitWhenAbsent),
    };
};

// reason comes first in this table, whereas selection_unavailable_to_value sends diagnostic,
// message, reason, the ascending order of the keys.
template <>
struct RecordSpec<domain::SelectionUnavailable> {
    using R = domain::SelectionUnavailable;
    static constexpr std::string_view description = "struct SelectionUnavailable";
    static constexpr std::array fields{
        field<&R::reason>("reason"),
        field<&R::message>("message"),
        field<&R::diagnostic>("diagnostic", Presence::Nullable, Emit::OmitWhenAbsent),
    };
};

template <>
struct RecordSpec<domain::ReplaceResult> {
    using R = domain::ReplaceResult;
    static constexpr std::string_view description = "struct ReplaceResult";
    static constexpr std::array fields{
        field<&R::method>("method"),
        field<&R::replaced>("replaced"),
        field<&R::message>("message"),
    };
};

// windowTitle lacks the OmitWhenAbsent that the other optional members in this header carry, so
// the key is not dropped from a row without a title.
template <>
struct RecordSpec<domain::RunningApplication> {
    using R = domain::RunningApplication;
    static constexpr std::string_view description = "struct RunningApplication";
    static constexpr std::array fields{
        field<&R::executable>("executable"),
        field<&R::display_name>("displayName"),
        field<&R::window_title>("windowTitle", Presence::Nullable),
        field<&R::process_id>("processId"),
    };
};

template <>
struct RecordSpec<domain::DiagnosticCheck> {
    using R = domain::DiagnosticCheck;
    static constexpr std::string_view description = "struct DiagnosticCheck";
    static constexpr std::array fields{
        field<&R::check>("check"),
        field<&R::available>("available"),
        field<&R::native_code>("nativeCode", Presence::Nullable, Emit::OmitWhenAbsent),
    };
};

template <>
struct RecordSpec<domain::DiagnosticsReport> {
    using R = domain::DiagnosticsReport;
    static constexpr std::string_view description = "struct DiagnosticsReport";
    static constexpr std::array fields{field<&R::checks>("checks")};
};

}  // namespace velnara::json
