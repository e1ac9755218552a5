/*
 * Pins down which action templates are accepted and which error each bad one gives. The first
 * table exercises the placeholder check alone on raw prompts; the second runs whole templates
 * through validation, which also covers the id, label, lengths and system prompt. Both turn a
 * result into a string, so success and the exact error text are compared in the same way.
 * Whole-template cases start from one valid template and change it, so a failure points to the
 * changed member.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/actions/action_validation.hpp"

namespace velnara::domain {
namespace {

// Joins n copies of a unit that may be several bytes long, so n counts units and not bytes. This
// lets the length cases use multi-byte characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// "ok", or the error's text.
std::string outcome(const std::expected<void, DomainError>& r) {
    // The error text is read only on failure, as an expected that holds success has no error to
    // read.
    return r ? "ok" : r.error().text();
}

TEST(PromptPlaceholders, Table) {
    struct Case {
        std::string prompt;
        std::string expected;
    };
    // A name runs from the first "{{" to the next "}}" and must match exactly, with no trimming or
    // case folding: "{{{selection}}" gives the name "{selection". After the last placeholder, a
    // leftover "}}" counts as unclosed, so "{{selection}}}}" fails while "{{selection}}}" leaves a
    // single brace and passes. A stray "}}" is accepted when a later placeholder follows it, as in
    // "}}{{selection}}". An unknown name is reported before leftover braces behind it.
    const Case cases[] = {
        {"", "ok"},
        {"no placeholders at all", "ok"},
        {"{{selection}}{{context}}", "ok"},
        {"{{selection}} {{selection}}\n{{selection}}", "ok"},
        {"{{context}} then {{selection}}", "ok"},
        {"{{Selection}}", "unknown prompt placeholder: Selection"},
        {"{{ selection }}", "unknown prompt placeholder:  selection "},
        {"{{}}", "unknown prompt placeholder: "},
        {"{{sel\nection}}", "unknown prompt placeholder: sel\nection"},
        {"{{{selection}}", "unknown prompt placeholder: {selection"},
        {"{{a{{selection}}", "unknown prompt placeholder: a{{selection"},
        {"{{selection}}}", "ok"},
        {"{{selection}}}}", "unclosed prompt placeholder"},
        {"{{selection", "unclosed prompt placeholder"},
        {"{{selection}}{{context", "unclosed prompt placeholder"},
        {"a }} b", "unclosed prompt placeholder"},
        {"}}", "unclosed prompt placeholder"},
        {"}}{{selection}}", "ok"},
        {"x }} {{selection}}", "ok"},
        {"{{selection}} }} {{context}}", "ok"},
        {"{{selection}} }}", "unclosed prompt placeholder"},
        {"{{context}} and then }} at the end", "unclosed prompt placeholder"},
        {"{ selection }", "ok"},
        {"{{selection}}{", "ok"},
        {"{{selection}}{{bad}}}}", "unknown prompt placeholder: bad"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(check_prompt_placeholders(c.prompt)), c.expected) << c.prompt;
}

// The smallest template that passes: a built-in id, a short label and a known placeholder. Members
// not named here keep the record's own defaults.
ActionTemplate valid() {
    return ActionTemplate{
        .id = "aiExplain", .label = "L", .prompt_template = "{{selection}}", .system_prompt = ""};
}

TEST(ValidateAction, Table) {
    struct Case {
        std::string what;
        ActionTemplate action;
        std::string expected;
    };
    // Each call changes a fresh copy, so no case can affect another.
    auto with = [](auto change) {
        ActionTemplate a = valid();
        change(a);
        return a;
    };
    // One character but three bytes in UTF-8. The label of 32 copies is 96 bytes and still passes,
    // which shows that the limits count characters.
    const std::string cjk = "字";
    // Limits are inclusive: 32 characters for a label, 20000 for a prompt and 8000 for a system
    // prompt. Spaces count, so 31 letters with a space at each end make 33 and fail. A label or
    // prompt of whitespace alone is refused, ideographic spaces included, but a system prompt may
    // be blank. UUIDs pass in several spellings, though the urn prefix must be lower case and a
    // leading space is not trimmed.
    const Case cases[] = {
        {"built-in id", valid(), "ok"},
        {"id in other case", with([](ActionTemplate& a) { a.id = "aiexplain"; }),
         "invalid action id: aiexplain"},
        {"empty id", with([](ActionTemplate& a) { a.id = ""; }), "invalid action id: "},
        {"uuid", with([](ActionTemplate& a) { a.id = "67e55044-10b1-426f-9247-bb680e5fe0c8"; }),
         "ok"},
        {"uuid upper",
         with([](ActionTemplate& a) { a.id = "67E55044-10B1-426F-9247-BB680E5FE0C8"; }), "ok"},
        {"uuid simple", with([](ActionTemplate& a) { a.id = "67e5504410b1426f9247bb680e5fe0c8"; }),
         "ok"},
        {"uuid braces",
         with([](ActionTemplate& a) { a.id = "{67e55044-10b1-426f-9247-bb680e5fe0c8}"; }), "ok"},
        {"uuid urn",
         with([](ActionTemplate& a) { a.id = "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"; }),
         "ok"},
        {"nil uuid", with([](ActionTemplate& a) { a.id = "00000000-0000-0000-0000-000000000000"; }),
         "ok"},
        {"uuid with space",
         with([](ActionTemplate& a) { a.id = " 67e55044-10b1-426f-9247-bb680e5fe0c8"; }),
         "invalid action id:  67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"urn upper prefix",
         with([](ActionTemplate& a) { a.id = "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"; }),
         "invalid action id: URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"32 CJK label", with([&](ActionTemplate& a) { a.label = repeat(cjk, 32); }), "ok"},
        {"33 CJK label", with([&](ActionTemplate& a) { a.label = repeat(cjk, 33); }),
         "invalid action template"},
        {"31 letters and two spaces",
         with([](ActionTemplate& a) { a.label = " " + repeat("a", 31) + " "; }),
         "invalid action template"},
        {"label of ideographic spaces", with([](ActionTemplate& a) { a.label = "\u3000\u3000"; }),
         "invalid action template"},
        {"empty label", with([](ActionTemplate& a) { a.label = ""; }), "invalid action template"},
        {"emoji label counts once each",
         with([](ActionTemplate& a) { a.label = repeat("\U0001F600", 32); }), "ok"},
        {"prompt of 20000", with([](ActionTemplate& a) { a.prompt_template = repeat("p", 20000); }),
         "ok"},
        {"prompt of 20000 CJK",
         with([&](ActionTemplate& a) { a.prompt_template = repeat(cjk, 20000); }), "ok"},
        {"prompt of 20001", with([](ActionTemplate& a) { a.prompt_template = repeat("p", 20001); }),
         "invalid action template"},
        {"blank prompt", with([](ActionTemplate& a) { a.prompt_template = " \n\t"; }),
         "invalid action template"},
        {"system prompt of 8000",
         with([](ActionTemplate& a) { a.system_prompt = repeat("s", 8000); }), "ok"},
        {"system prompt of 8001",
         with([](ActionTemplate& a) { a.system_prompt = repeat("s", 8001); }),
         "invalid action template"},
        {"blank system prompt", with([](ActionTemplate& a) { a.system_prompt = "  "; }), "ok"},
        {"system prompt braces are not examined",
         with([](ActionTemplate& a) { a.system_prompt = "{{anything}} }}"; }), "ok"},
        {"bad placeholder", with([](ActionTemplate& a) { a.prompt_template = "{{Selection}}"; }),
         "unknown prompt placeholder: Selection"},
        // The first failing step wins.
        {"bad id before bad label", with([](ActionTemplate& a) {
             // The empty label would fail by itself, so the id error proves that the id is checked
             // first.
             a.id = "x";
             a.label = "";
         }),
         "invalid action id: x"},
        {"long prompt before its placeholders",
         with([](ActionTemplate& a) { a.prompt_template = "{{x}}" + repeat("p", 20000); }),
         "invalid action template"},
    };
    // The case's description is printed on failure, since many cases share the same error text.
    for (const Case& c : cases)
        EXPECT_EQ(outcome(validate_action(c.action)), c.expected) << c.what;
}

}  // namespace
}  // namespace velnara::domain
