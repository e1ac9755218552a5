// Arbitrary bytes into the JSON reader: the document parser in both forms and
// the record reader in both modes, on a small record family that uses every
// kind of member. Whatever reads must write back to text that reads again to
// the same thing; the checking reader must agree with the building one, and
// walking the text must find every value where the document has it; anything
// else, or a crash, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/raw_text.hpp"
#include "json/read.hpp"

namespace velnara::json {

// EnumSpec lists the names in enumerator order, so a new role needs its name at the same position.
enum class Role { User, Assistant, System };
template <>
struct EnumSpec<Role> {
    static constexpr std::array<std::string_view, 3> names{"user", "assistant", "system"};
};

struct TextPart {
    std::string text;
};
template <>
struct RecordSpec<TextPart> {
    static constexpr std::string_view description = "struct variant Part::Text";
    static constexpr std::array fields{field<&TextPart::text>("text")};
};

struct ImagePart {
    std::string url;
    std::optional<std::string> detail;
};
template <>
struct RecordSpec<ImagePart> {
    static constexpr std::string_view description = "struct variant Part::ImageUrl";
    // "image_url" is used twice: as the JSON key of `url`, and in UnionSpec<Part> as the name of
    // this alternative. The names there stand in the order of the variant's alternatives.
    static constexpr std::array fields{
        field<&ImagePart::url>("image_url"),
        field<&ImagePart::detail>("detail", Presence::Defaulted, Emit::OmitWhenAbsent),
    };
};

using Part = std::variant<TextPart, ImagePart>;
template <>
struct UnionSpec<Part> {
    static constexpr std::string_view description = "internally tagged enum Part";
    static constexpr std::array<std::string_view, 2> names{"text", "image_url"};
};

// Brings in the enum, a list of unions, a signed 64-bit integer, a nullable number, a double and a
// bool. The last two are declared Defaulted, unlike `role`, whose initializer alone does not mark
// it so.
struct Message {
    Uuid id;
    Role role = Role::User;
    std::vector<Part> content;
    std::int64_t created_at_ms = 0;
    std::optional<std::uint32_t> tokens;
    double weight = 1.0;
    bool hidden = false;
};
template <>
struct RecordSpec<Message> {
    static constexpr std::string_view description = "struct Message";
    static constexpr std::array fields{
        field<&Message::id>("id"),
        field<&Message::role>("role"),
        field<&Message::content>("content"),
        field<&Message::created_at_ms>("createdAtMs"),
        field<&Message::tokens>("tokens", Presence::Nullable),
        field<&Message::weight>("weight", Presence::Defaulted),
        field<&Message::hidden>("hidden", Presence::Defaulted),
    };
};

// Nests Message, and through it Part and Role, so one Thread text can reach every record type
// here. It adds an optional Uuid, unsigned 64-bit and signed 32-bit integers, and a list of plain
// strings.
struct Thread {
    Uuid id;
    std::string title;
    std::vector<Message> messages;
    std::optional<Uuid> profile_id;
    std::uint64_t revision = 0;
    std::int32_t offset = 0;
    std::vector<std::string> tags;
};
template <>
struct RecordSpec<Thread> {
    static constexpr std::string_view description = "struct Thread";
    // `profileId` pairs Nullable with OmitWhenAbsent, while `tokens` in Message is Nullable with
    // no emit option, so both combinations are exercised.
    static constexpr std::array fields{
        field<&Thread::id>("id"),
        field<&Thread::title>("title"),
        field<&Thread::messages>("messages"),
        field<&Thread::profile_id>("profileId", Presence::Nullable, Emit::OmitWhenAbsent),
        field<&Thread::revision>("revision", Presence::Defaulted),
        field<&Thread::offset>("offset", Presence::Defaulted),
        field<&Thread::tags>("tags", Presence::Defaulted),
    };
};

}  // namespace velnara::json

namespace {

namespace json = velnara::json;

void check(bool ok, const char* what, std::string_view detail = {}) {
    if (ok) {
        return;
    }
    // The precision bounds the print because a string_view need not end in a NUL. Printing also
    // stops at a NUL byte inside the detail, so input shown here may be cut short.
    std::fprintf(stderr, "json_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Every string and key is valid UTF-8, and every value lies within the text.
void check_tree(const json::Value& v, std::size_t text_size) {
    // Offsets count from the start of the whole text, at every depth, and the end is exclusive, so
    // it may equal `text_size`.
    check(v.begin_offset() <= v.end_offset() && v.end_offset() <= text_size,
          "value offsets outside the text");
    if (v.is_string()) {
        check(json::valid_utf8(v.as_string()), "string is not UTF-8", v.as_string());
    } else if (v.is_array()) {
        for (const json::Value& e : v.as_array()) {
            check_tree(e, text_size);
        }
    } else if (v.is_object()) {
        for (const json::Member& m : v.as_object()) {
            check(json::valid_utf8(m.key), "key is not UTF-8", m.key);
            check(m.key_end <= m.value.begin_offset(), "key ends after its value begins");
            check_tree(m.value, text_size);
        }
    }
}

// Written in both layouts, `v` reads back as itself.
void check_round_trip(const json::Value& v) {
    // The input may hold whitespace that the written text lacks, so offsets can differ between the
    // two values; the comparison has to be one of content.
    const std::string compact = json::to_text(v);
    auto again = json::parse(compact);
    // Has to come before the comparison: it aborts on a failed parse, so `*again` is reached only
    // with a value in it.
    check(again.has_value(), "compact text does not read back", compact);
    check(*again == v, "compact text reads back as another value", compact);

    json::Writer pretty(json::Layout::Pretty);
    pretty.value(v);
    auto from_pretty = json::parse(pretty.text());
    check(from_pretty.has_value(), "pretty text does not read back", pretty.text());
    check(*from_pretty == v, "pretty text reads back as another value", pretty.text());
}

// Walking the text without a document finds the same values where the
// document says they stand.
void check_walk(std::string_view text, const json::Value& v) {
    // Runs on to the end of the text, not of the value, so the walk must find the end itself. In
    // `[1, 22]` the second element has offsets 4 and 6; `here` is `22]` and the size must come out
    // as 2.
    const std::string_view here = text.substr(v.begin_offset());
    check(json::raw::value_size(here) == v.end_offset() - v.begin_offset(),
          "the walk sizes a value differently", text);
    if (v.is_object()) {
        std::size_t i = 0;
        json::raw::for_each_member(here, [&](std::string_view key, std::string_view value) {
            // Members are matched by position, so `v` must keep them in text order. This check
            // also stops an extra member from indexing past the end.
            check(i < v.as_object().size(), "the walk finds more members", text);
            const json::Member& m = v.as_object()[i++];
            check(json::raw::string_value(key) == m.key && json::raw::key_is(key, m.key),
                  "the walk reads a key differently", text);
            // The pointer difference is an absolute offset only because `value` is a view into the
            // same buffer as `text`; a copied value would break it.
            check(static_cast<std::size_t>(value.data() - text.data()) == m.value.begin_offset(),
                  "the walk finds a member elsewhere", text);
            check_walk(text, m.value);
            return true;
        });
        // Catches a walk that ends early, which the checks inside the callback cannot see.
        check(i == v.as_object().size(), "the walk finds fewer members", text);
    } else if (v.is_array()) {
        std::size_t i = 0;
        json::raw::for_each_element(here, [&](std::string_view element) {
            check(i < v.as_array().size(), "the walk finds more elements", text);
            const json::Value& e = v.as_array()[i++];
            check(static_cast<std::size_t>(element.data() - text.data()) == e.begin_offset(),
                  "the walk finds an element elsewhere", text);
            check_walk(text, e);
            return true;
        });
        check(i == v.as_array().size(), "the walk finds fewer elements", text);
    } else if (v.is_string()) {
        const std::string_view quoted = here.substr(0, v.end_offset() - v.begin_offset());
        check(json::raw::string_value(quoted) == v.as_string(),
              "the walk reads a string differently", text);
        // The start of a string is the start of its text, cut where the text is.
        for (std::size_t min_bytes : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
            bool whole = false;
            const auto start = json::string_prefix(quoted, min_bytes, whole);
            // A whole result may be shorter than `min_bytes`: "ab" with 40 gives "ab". A partial
            // one must reach the minimum without splitting a character: for "aaéb" with 3, byte 3
            // falls inside the two-byte é, so at least 4 bytes are needed.
            check(start && v.as_string().starts_with(*start) &&
                      (whole ? *start == v.as_string() : start->size() >= min_bytes) &&
                      json::valid_utf8(*start),
                  "the start of a string is read wrongly", text);
        }
    }
}

template <class T>
void check_record(std::string_view text) {
    // Both modes start from the same bytes, but value mode goes through the canonical document.
    // When that does not parse, only the text mode checks below run.
    auto from_text = json::read_text<T>(text);
    auto canonical = json::parse_canonical(text);
    if (canonical) {
        // Value mode must not crash, whatever it decides.
        auto from_value = json::read_value<T>(*canonical);
        // The detail argument is evaluated even when the check passes, so the conditional keeps
        // `error()` from being called on a successful read.
        check(from_value || json::valid_utf8(from_value.error().message),
              "error message is not UTF-8 text",
              from_value ? std::string_view() : std::string_view(from_value.error().message));
        if (from_text) {
            // Text mode is the stricter one: what it accepts, value mode accepts alike.
            check(from_value.has_value(), "value mode refuses what text mode read", text);
            // Compared as written text, since the record types define no equality of their own.
            check(json::write(*from_value) == json::write(*from_text),
                  "the two modes read differently", text);
        }
    }
    if (!from_text) {
        // Messages reach pages and logs as JSON strings: they must be text.
        const std::string& message = from_text.error().message;
        check(!message.empty() && json::valid_utf8(message), "error message is not UTF-8 text",
              message);
        return;
    }
    // The input itself is no yardstick, as its spacing or key order may differ. The first written
    // form is, and both the reread and the pretty copy must write to exactly that text.
    const std::string written = json::write(*from_text);
    auto reread = json::read_text<T>(written);
    check(reread.has_value(), "written record does not read back", written);
    check(json::write(*reread) == written, "written record reads back differently", written);
    auto pretty = json::read_text<T>(json::write(*from_text, json::Layout::Pretty));
    check(pretty.has_value() && json::write(*pretty) == written,
          "pretty record reads back differently", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto doc = json::parse(text);
    auto checked = json::check(text);
    check(checked.has_value() == doc.has_value(), "check and parse disagree", text);
    if (doc) {
        // Goes first: check_walk cuts the text at these offsets and subtracts them, so a begin
        // past the end would throw or wrap around.
        check_tree(*doc, size);
        check_round_trip(*doc);
        check_walk(text, *doc);
    } else {
        check(checked.error().message == doc.error().message &&
                  checked.error().offset == doc.error().offset,
              "check and parse fail differently", text);
        check(!doc.error().message.empty(), "parse error without a message");
        // An offset equal to `size` is accepted, which leaves room for an error at the end of
        // unfinished input such as `[1`.
        check(doc.error().offset && *doc.error().offset <= size,
              "parse error offset outside the text");
    }

    auto canonical = json::parse_canonical(text);
    check(canonical.has_value() == doc.has_value(), "parse and parse_canonical disagree", text);
    if (canonical) {
        // No check_walk here: the keys are sorted, so for `{"b":1,"a":2}` the document lists `a`
        // first while the text has `b` first.
        check_round_trip(*canonical);
        // Canonical text (keys sorted, each once) is a fixed point.
        auto again = json::parse_canonical(json::to_text(*canonical));
        check(again && *again == *canonical, "canonical form is not stable", text);
    }

    // Each type is also tried as the top-level value, so a bare string can reach the Role and Uuid
    // readers without a valid record around it.
    check_record<json::Thread>(text);
    check_record<json::Message>(text);
    check_record<json::Part>(text);
    check_record<json::Role>(text);
    check_record<json::Uuid>(text);
    return 0;
}
