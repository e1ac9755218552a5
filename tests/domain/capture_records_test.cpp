/*
 * Checks the exact JSON text written for selection captures, capture failures, replacement
 * results, running applications and diagnostics, and the reading of the optional capture trigger.
 * Most tests build a record by hand, pass it to its serializer and compare complete strings, so
 * member order and the choice between null and leaving a member out are part of what is fixed
 * here. The trigger test runs the other way, from parsed arguments to an optional enumeration
 * value or an error message.
 */
#include <gtest/gtest.h>

#include "domain/capture_records.hpp"

namespace velnara::domain {
namespace {

// Leaves context unset, so kContextText also fixes the default that is written for it.
SelectionContext sample_context() {
    SelectionContext c;
    c.id = *json::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    c.selection = "hello";
    c.source_application = SourceApplication{"notes.exe", "notes", std::nullopt};
    c.captured_at_ms = 1700000000000;
    return c;
}

// Must stay in step with sample_context(). An absent window title is written as null here, unlike
// an absent warning or native code, whose member is left out.
constexpr const char* kContextText =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","selection":"hello","context":"",)"
    R"("sourceApplication":{"executable":"notes.exe","displayName":"notes","windowTitle":null},)"
    R"("capturedAtMs":1700000000000})";

TEST(CaptureRecords, CapturedWithoutWarningHasOnlyContextAndAnchor) {
    SelectionCaptured captured{sample_context(), AnchorRect{-10, 20, 30, 40}, std::nullopt};
    EXPECT_EQ(serialize_selection_captured(captured),
              std::string(R"({"context":)") + kContextText +
                  R"(,"anchor":{"left":-10,"top":20,"right":30,"bottom":40}})");
}

TEST(CaptureRecords, WarningAlwaysCarriesItsDiagnostic) {
    // The diagnostic has a phase but no native code, so the expected text ends after "phase".
    // Checking the end of the text is enough, as the context and anchor before it are covered
    // above.
    SelectionCaptured captured{
        sample_context(), AnchorRect{0, 0, 1, 1},
        CaptureWarning{CaptureWarningCode::ClipboardNotPreserved, "not restored",
                       CaptureDiagnostic{ClipboardPhase::Restore, std::nullopt}}};
    const std::string text = serialize_selection_captured(captured);
    EXPECT_TRUE(text.ends_with(
        R"("warning":{"code":"clipboardNotPreserved","message":"not restored","diagnostic":{"phase":"restore"}}})"))
        << text;
}

TEST(CaptureRecords, FailureTextKeepsDeclarationOrderWhileTheValueIsSorted) {
    SelectionUnavailable bare{SelectionUnavailableReason::EmptySelection, "nothing selected",
                              std::nullopt};
    EXPECT_EQ(serialize_selection_unavailable(bare),
              R"({"reason":"emptySelection","message":"nothing selected"})");

    SelectionUnavailable failure{
        SelectionUnavailableReason::ClipboardUnavailable, "busy",
        CaptureDiagnostic{ClipboardPhase::ReadOpen, format_native_code(0x800401D0)}};
    EXPECT_EQ(serialize_selection_unavailable(failure),
              R"({"reason":"clipboardUnavailable","message":"busy",)"
              R"("diagnostic":{"phase":"readOpen","nativeCode":"0x800401D0"}})");
    // The value form orders keys by name at both levels: diagnostic, message, reason outside and
    // nativeCode, phase inside. The direct serializer above writes reason first and phase before
    // nativeCode, so the two texts can't be swapped for one another.
    EXPECT_EQ(json::to_text(selection_unavailable_to_value(failure)),
              R"({"diagnostic":{"nativeCode":"0x800401D0","phase":"readOpen"},"message":"busy",)"
              R"("reason":"clipboardUnavailable"})");
}

TEST(CaptureRecords, EveryEnumerationNameIsWritten) {
    // The position in this list is the enumerator's numeric value, so the list must follow the
    // declaration order of SelectionUnavailableReason.
    const char* reasons[] = {
        "noFocusedElement",      "noTextPattern",  "emptySelection",    "selectionTooLong",
        "protectedField",        "ownApplication", "deniedApplication", "missingBounds",
        "accessDenied",          "timedOut",       "staleTarget",       "clipboardUnavailable",
        "replacementUnavailable"};
    // The bound repeats the length of the list. A new reason needs both a new name and a higher
    // bound, or it goes unchecked.
    for (int i = 0; i < 13; ++i) {
        SelectionUnavailable f{static_cast<SelectionUnavailableReason>(i), "", std::nullopt};
        EXPECT_EQ(serialize_selection_unavailable(f),
                  std::string(R"({"reason":")") + reasons[i] + R"(","message":""})");
    }
    // The two ends of the 32-bit range show the padding to eight digits and the upper-case hex.
    EXPECT_EQ(format_native_code(0), "0x00000000");
    EXPECT_EQ(format_native_code(0xffffffff), "0xFFFFFFFF");
}

TEST(CaptureRecords, RepliesAndReports) {
    EXPECT_EQ(serialize_replace_result(ReplaceResult{ReplaceMethod::ClipboardPaste, true, "done"}),
              R"({"method":"clipboardPaste","replaced":true,"message":"done"})");
    EXPECT_EQ(
        serialize_running_applications({{"a.exe", "a", std::nullopt, 42}, {"b", "b", "Title", 7}}),
        R"([{"executable":"a.exe","displayName":"a","windowTitle":null,"processId":42},)"
        R"({"executable":"b","displayName":"b","windowTitle":"Title","processId":7}])");
    DiagnosticsReport report{{{DiagnosticCheckKind::ForegroundUia, true, std::nullopt},
                              {DiagnosticCheckKind::OpenClipboard, false, "0x00000005"}}};
    EXPECT_EQ(serialize_diagnostics_report(report),
              R"({"checks":[{"check":"foregroundUia","available":true},)"
              R"({"check":"openClipboard","available":false,"nativeCode":"0x00000005"}]})");
}

TEST(CaptureRecords, CaptureTriggerArgument) {
    struct Case {
        const char* arguments;
        const char* outcome;  // "none", a trigger name, or the start of the error
    };
    const Case cases[] = {
        {R"({})", "none"},
        {R"({"trigger":null})", "none"},
        {R"({"trigger":"manual"})", "manual"},
        {R"({"trigger":"automatic"})", "automatic"},
        {R"({"trigger":{"automatic":null}})", "automatic"},
        {R"({"trigger":"Automatic"})",
         "unknown variant `Automatic`, expected `manual` or `automatic`"},
        {R"({"trigger":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"trigger":{"manual":null,"automatic":null}})",
         "invalid value: map, expected map with a single key"},
    };
    // The arguments are dereferenced without a check, so each case must be well-formed JSON. What
    // is tested is the refusal of the trigger, not of the text.
    for (const Case& c : cases) {
        auto args = json::parse_canonical(c.arguments);
        auto t = deserialize_capture_trigger(*args);
        // Two layers are unwrapped in order: the result may hold an error, and a good result may
        // hold no trigger. Testing the error first matters, since the optional inside can't be
        // read from a failed result. A missing member and an explicit null both end as "none".
        std::string got = !t ? t.error().message : !*t ? "none" : std::string(json::enum_name(**t));
        EXPECT_EQ(got, c.outcome) << c.arguments;
    }
}

}  // namespace
}  // namespace velnara::domain
