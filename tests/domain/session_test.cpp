/*
 * Pins down how sessions are read from JSON text and from a parsed value, and how sessions and
 * their summaries are written. Most fixed cases build a small session text, pass it through
 * read_both and compare the two outcomes as plain strings. The last test draws random sessions
 * from a seeded generator, writes them, reads them back both ways, and reads them once more with
 * their object members shuffled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "domain/session.hpp"
#include "json/parser.hpp"

namespace velnara::domain {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kProfile = "a8098c1a-f86e-11da-bd1a-00112444be1e";

std::string strip_position(const std::string& message) {
    // The last occurrence is used because a message can quote input that itself contains this
    // phrase, while the position stands at the end. A message without a position comes back
    // unchanged.
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

// The text reader's and the value reader's outcome for one input, each
// "ok: <written form>" or the message (the text reader's without position).
std::pair<std::string, std::string> read_both(const std::string& input) {
    auto from_text = parse_session_json(input);
    auto value = json::parse_canonical(input);
    // Input that is not valid JSON gives the value reader nothing to work on, so the pair becomes
    // "parse" and the parser's message, and the text reader's outcome is dropped.
    if (!value)
        return {"parse", value.error().message};
    // Arrays have their own entry point here. Other values, including scalars such as true, go to
    // visit_session_value, which is expected to name the type it refuses.
    auto from_value = value->is_array() ? visit_session_seq(*value) : visit_session_value(*value);
    // Writing the session out turns success into a string too, so one comparison covers both
    // acceptance and content.
    auto show = [](const json::Result<Session>& r) {
        return r ? "ok: " + serialize_session(*r) : strip_position(r.error().message);
    };
    return {show(from_text), show(from_value)};
}

// A minimal session object with the given extra members spliced in after "id".
std::string session_with(const std::string& extra, bool with_messages = true) {
    // The extra text lands after updatedAtMs, just before the closing brace, so it has to bring
    // its own leading comma. Leaving out messages lets a case test its absence or supply its own
    // messages member without creating a duplicate.
    return std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
           R"(")" + (with_messages ? R"(,"messages":[])" : "") +
           R"(,"isPrivate":false,"createdAtMs":1,"updatedAtMs":2)" + extra + "}";
}

// The written form contains all eleven members, with an empty list for variants and null for the
// optional ones, whether or not the input had them.
const std::string kMinimalWritten =
    std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
    R"(","messages":[],"variants":[],"selectedVariantId":null,)"
    R"("selectionContext":null,"sourceApplication":null,"isPrivate":false,)"
    R"("createdAtMs":1,"updatedAtMs":2})";

TEST(Session, DefaultsAndAbsentMembersAreWrittenInFull) {
    // Three spellings of the same session: optional members left out, the variant members given
    // explicitly, and the two context members given as null. All must read alike.
    for (const std::string& extra :
         {std::string(), std::string(R"(,"variants":[],"selectedVariantId":null)"),
          std::string(R"(,"selectionContext":null,"sourceApplication":null)")}) {
        const auto [text, value] = read_both(session_with(extra));
        EXPECT_EQ(text, "ok: " + kMinimalWritten) << extra;
        EXPECT_EQ(value, "ok: " + kMinimalWritten) << extra;
    }
    // An empty source application is a value with three absent members, not absent.
    auto s = parse_session_json(session_with(R"(,"sourceApplication":{})"));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_NE(
        serialize_session(*s).find(
            R"("sourceApplication":{"executable":null,"displayName":null,"windowTitle":null})"),
        std::string::npos);
}

TEST(Session, MembersInAnyOrderAndIdsInAnyFormReadTheSame) {
    const std::string shuffled =
        R"({"updatedAtMs":2,"createdAtMs":1,"isPrivate":false,"messages":[],)"
        R"("modelProfileId":"urn:uuid:A8098C1A-F86E-11DA-BD1A-00112444BE1E","title":"t",)"
        R"("id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})";
    // The added space, newline and tab also check that whitespace around the value is accepted.
    const auto [text, value] = read_both(" \n" + shuffled + "\t");
    EXPECT_EQ(text, "ok: " + kMinimalWritten);
    EXPECT_EQ(value, "ok: " + kMinimalWritten);
}

TEST(Session, Refusals) {
    struct Case {
        std::string input;
        std::string expected;  // both readers, message without position
    };
    // Only absence selects the default for variants: an explicit null is refused, unlike for
    // selectedVariantId. Scalars are not converted, so "true" and 1 are no booleans and 1.5 is no
    // i64. When several members are missing, as in the object with just title and isPrivate, the
    // error names id, the first in member order.
    const Case cases[] = {
        {session_with(R"(,"preview":"x")"),
         "unknown field `preview`, expected one of `id`, `title`, `modelProfileId`, `messages`, "
         "`variants`, "
         "`selectedVariantId`, `selectionContext`, `sourceApplication`, `isPrivate`, "
         "`createdAtMs`, `updatedAtMs`"},
        {session_with(R"(,"variants":null)"), "invalid type: null, expected a sequence"},
        {session_with("", false), "missing field `messages`"},
        {session_with(R"(,"messages":null)", false), "invalid type: null, expected a sequence"},
        {std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
             R"(","messages":[],"isPrivate":"true","createdAtMs":1,"updatedAtMs":2})",
         "invalid type: string \"true\", expected a boolean"},
        {std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
             R"(","messages":[],"isPrivate":1,"createdAtMs":1,"updatedAtMs":2})",
         "invalid type: integer `1`, expected a boolean"},
        {std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
             R"(","messages":[],"isPrivate":false,"createdAtMs":1.5,"updatedAtMs":2})",
         "invalid type: floating point `1.5`, expected i64"},
        {std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
             R"(","messages":[],"isPrivate":false,"createdAtMs":9223372036854775808,"updatedAtMs":2})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {std::string(R"({"id":")") + kId + R"(","title":"t","modelProfileId":")" + kProfile +
             R"(","messages":[],"isPrivate":false,"updatedAtMs":2})",
         "missing field `createdAtMs`"},
        {std::string(R"({"title":"t","isPrivate":false})"), "missing field `id`"},
        // A bad element anywhere inside fails the whole session.
        {session_with(
             std::string(R"(,"variants":[{"id":")") + kId + R"(","messageId":")" + kId +
             R"(","content":[{"type":"image_url","image_url":{"url":"x"}}],"createdAtMs":1}])"),
         "invalid type: map, expected a string"},
        {session_with(std::string(R"(,"messages":[{"id":")") + kId +
                          R"(","role":"user","content":[],"createdAtMs":1,"extra":0}])",
                      false),
         "unknown field `extra`, expected one of `id`, `role`, `content`, `displayContent`, "
         "`hidden`, "
         "`modelName`, `createdAtMs`"},
        {session_with(
             R"(,"selectionContext":{"id":"x","selection":"","context":"","capturedAtMs":0})"),
         "UUID parsing failed: "},
        {"true", "invalid type: boolean `true`, expected struct Session"},
    };
    for (const Case& c : cases) {
        const auto [text, value] = read_both(c.input);
        // Comparing the start allows a case to give only the stable part of a message, as with the
        // UUID error, whose remaining detail is left open.
        EXPECT_TRUE(text.starts_with(c.expected)) << c.input << "\n  text reader: " << text;
        EXPECT_TRUE(value.starts_with(c.expected)) << c.input << "\n  value reader: " << value;
    }
    // This calls the object reader directly with a string, without going through the text parser.
    auto not_a_session = visit_session_value(json::Value("x"));
    ASSERT_FALSE(not_a_session);
    EXPECT_EQ(not_a_session.error().message, "invalid type: string \"x\", expected struct Session");
}

TEST(Session, ArrayFormNeedsEveryElementButTheVariants) {
    // The elements follow the member order of the written form: id, title, profile, messages,
    // variants, three nullable members, isPrivate and the two times.
    const std::string elements[] = {std::string("\"") + kId + "\"",
                                    "\"t\"",
                                    std::string("\"") + kProfile + "\"",
                                    "[]",
                                    "[]",
                                    "null",
                                    "null",
                                    "null",
                                    "false",
                                    "1",
                                    "2"};
    // The index wraps at 11, so a request for twelve elements repeats the id as a surplus last
    // one.
    auto array_of = [&](std::size_t n) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i)
            out += (i ? "," : "") + elements[i % 11];
        return out + "]";
    };
    const auto [text11, value11] = read_both(array_of(11));
    EXPECT_EQ(text11, "ok: " + kMinimalWritten);
    EXPECT_EQ(value11, "ok: " + kMinimalWritten);

    // Four elements: the variants take their default, the selected variant has none.
    for (std::size_t n : {4, 10}) {
        const std::string expected = "invalid length " + std::to_string(n == 4 ? 5 : 10) +
                                     ", expected struct Session with 11 elements";
        const auto [text, value] = read_both(array_of(n));
        EXPECT_EQ(text, expected) << n;
        EXPECT_EQ(value, expected) << n;
    }
    // The text reader adds a position, here the closing bracket. Columns count from 1, so its
    // column equals the length of the text, 86 for these four elements.
    auto four = parse_session_json(array_of(4));
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().message,
              "invalid length 5, expected struct Session with 11 elements at line 1 column " +
                  std::to_string(array_of(4).size()));

    // The readers differ here. The text reader meets a further element where it expects the array
    // to end, while the value reader knows the whole size and reports 12.
    const auto [text12, value12] = read_both(array_of(12));
    EXPECT_TRUE(text12.starts_with("trailing characters")) << text12;
    EXPECT_EQ(value12, "invalid length 12, expected fewer elements in array");
}

TEST(Session, StoredPayloadIsOneValueOnly) {
    auto trailing = parse_session_json(session_with("") + " x");
    ASSERT_FALSE(trailing);
    EXPECT_TRUE(trailing.error().message.starts_with("trailing characters"))
        << trailing.error().message;
    // A repeated member is an error even when both values are equal; neither the first nor the
    // last one wins.
    auto twice = parse_session_json(session_with(R"(,"title":"t")"));
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().message.starts_with("duplicate field `title`"))
        << twice.error().message;
}

TEST(SessionSummary, ListIsWrittenInOrderWithNullForNoApplication) {
    const auto id = *json::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
    EXPECT_EQ(serialize_session_summaries({}), "[]");
    // Both rows carry the same id and must both appear, in the given order. The real line break in
    // the preview is written as a \n escape, while the Chinese text is written as it is.
    const std::vector<SessionSummary> rows{{id, "标题", "第一行\n", 7, "notes"},
                                           {id, "", "", -1, std::nullopt}};
    EXPECT_EQ(
        serialize_session_summaries(rows),
        std::string("[{\"id\":\"") + kId +
            "\",\"title\":\"标题\",\"preview\":\"第一行\\n\",\"updatedAtMs\":7,"
            "\"sourceApplication\":\"notes\"},"
            "{\"id\":\"" +
            kId +
            "\",\"title\":\"\",\"preview\":\"\",\"updatedAtMs\":-1,\"sourceApplication\":null}]");
    // A single summary has the same form as an element of the list.
    EXPECT_EQ(
        serialize_session_summary(rows[1]),
        std::string("{\"id\":\"") + kId +
            "\",\"title\":\"\",\"preview\":\"\",\"updatedAtMs\":-1,\"sourceApplication\":null}");
}

// ---- property: random sessions survive both readers unchanged ---------------

class SessionGenerator {
  public:
    // Equal seeds give equal sequences of sessions with the same standard library. The engine's
    // output is fixed by the C++ standard, but the way the distributions use it is not, so another
    // library may produce other sessions.
    explicit SessionGenerator(std::uint64_t seed) : rng_(seed) {}

    Session session() {
        Session s;
        s.id = uuid();
        s.title = text();
        s.model_profile_id = uuid();
        // Counting down draws the length once, in the initializer. A call in the loop condition
        // would draw a new limit on each pass. Zero is possible, so empty lists are covered too.
        for (int i = count(4); i > 0; --i)
            s.messages.push_back(message());
        for (int i = count(3); i > 0; --i)
            s.variants.push_back(variant());
        if (chance())
            s.selected_variant_id = uuid();
        if (chance())
            s.selection_context = selection_context();
        if (chance())
            s.source_application = source_application();
        s.is_private = chance();
        s.created_at_ms = time();
        s.updated_at_ms = time();
        return s;
    }

  private:
    bool chance() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
    // The upper bound is inclusive: count(4) yields 0 to 4, which is five outcomes.
    int count(int most) { return std::uniform_int_distribution<int>(0, most)(rng_); }

    json::Uuid uuid() {
        std::array<std::uint8_t, 16> bytes{};
        // Each byte keeps the low eight bits of its own draw. No version or variant bits are set,
        // so the readers must accept any 16 bytes as an id.
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng_());
        return json::Uuid(bytes);
    }

    std::int64_t time() {
        // The two int64 limits and -1 each come up in one of five draws. The other two outcomes
        // use all 64 random bits, and the cast turns values from 2^63 upward into negative times.
        switch (count(4)) {
            case 0:
                return std::numeric_limits<std::int64_t>::min();
            case 1:
                return std::numeric_limits<std::int64_t>::max();
            case 2:
                return -1;
            default:
                return static_cast<std::int64_t>(rng_());
        }
    }

    // Code points from every range that escaping and UTF-8 treat apart.
    std::uint32_t code_point() {
        static constexpr std::uint32_t specials[] = {
            0x00, 0x08, 0x09, 0x0A,   0x0C,   0x0D,   0x1F,   '"',    '\\',
            '/',  0x7F, 0x80, 0x2028, 0x2029, 0xFEFF, 0xFFFD, 0xFFFF, 0x10FFFF};
        // The seven cases are equally likely, so control characters and the listed specials appear
        // far more often than in a uniform draw over all code points.
        switch (count(6)) {
            case 0:
                return std::uniform_int_distribution<std::uint32_t>(0x00, 0x1F)(rng_);
            case 1:
                return specials[std::uniform_int_distribution<std::size_t>(
                    0, std::size(specials) - 1)(rng_)];
            case 2:
                return std::uniform_int_distribution<std::uint32_t>(0x80, 0x7FF)(rng_);
            case 3:
                return std::uniform_int_distribution<std::uint32_t>(0x4E00, 0x9FFF)(rng_);
            case 4: {
                std::uint32_t cp =
                    std::uniform_int_distribution<std::uint32_t>(0x800, 0xFFFF)(rng_);
                // Surrogates cannot be encoded in UTF-8. Adding 0x800 moves 0xD800 to 0xE000 and
                // 0xDFFF to 0xE7FF, which keeps the result valid and within three bytes without
                // drawing again.
                return cp >= 0xD800 && cp <= 0xDFFF ? cp + 0x800 : cp;  // no surrogates
            }
            case 5:
                return std::uniform_int_distribution<std::uint32_t>(0x10000, 0x10FFFF)(rng_);
            default:
                return std::uniform_int_distribution<std::uint32_t>(0x20, 0x7E)(rng_);
        }
    }

    std::string text() {
        std::string out;
        // The limit counts code points, not bytes: twelve of them can take up to 48 bytes. The
        // result may be empty.
        for (int i = count(12); i > 0; --i) {
            json::append_utf8(out, code_point());
        }
        return out;
    }

    std::optional<std::string> maybe_text() {
        // Because text() may itself be empty, this produces both an empty string and no string,
        // which the round trip must keep apart.
        return chance() ? std::optional(text()) : std::nullopt;
    }

    std::vector<ContentPart> parts() {
        std::vector<ContentPart> out;
        for (int i = count(3); i > 0; --i) {
            if (chance()) {
                out.emplace_back(TextPart{text()});
            } else {
                // The text after the data prefix is random and usually not base64, and the other
                // half has no prefix at all. The round trip therefore holds only while reading
                // does not check the URL's content.
                out.emplace_back(
                    ImagePart{chance() ? "data:image/png;base64," + text() : text(), maybe_text()});
            }
        }
        return out;
    }

    ChatMessage message() {
        // The values are given by position, so they must follow the member order of ChatMessage.
        // The cast needs 0, 1 and 2 to be valid roles; a role with a higher value would not be
        // generated until the bound is raised. Braces also fix the order of the draws from left to
        // right.
        return ChatMessage{uuid(),   static_cast<MessageRole>(count(2)),
                           parts(),  maybe_text(),
                           chance(), maybe_text(),
                           time()};
    }

    AssistantVariant variant() { return AssistantVariant{uuid(), uuid(), parts(), text(), time()}; }

    SourceApplication source_application() {
        return SourceApplication{maybe_text(), maybe_text(), maybe_text()};
    }

    SelectionContext selection_context() {
        return SelectionContext{uuid(), text(), text(),
                                chance() ? std::optional(source_application()) : std::nullopt,
                                time()};
    }

    // All draws share this engine, so adding, removing or reordering one changes everything
    // generated after it for the same seed.
    std::mt19937_64 rng_;
};

// Reorders the members of every object, so that tags and keys come in any order.
void shuffle_members(json::Value& v, std::mt19937_64& rng) {
    // The order of array elements carries meaning and is kept; the recursion only looks for
    // objects inside them. Scalars are left alone, which ends the recursion.
    if (v.is_array()) {
        for (json::Value& e : v.as_array())
            shuffle_members(e, rng);
    } else if (v.is_object()) {
        std::shuffle(v.as_object().begin(), v.as_object().end(), rng);
        for (json::Member& m : v.as_object())
            shuffle_members(m.value, rng);
    }
}

TEST(SessionProperty, RandomSessionsRoundTripThroughTextAndParsedValue) {
    constexpr std::uint64_t seed = 0x5e55'10f0'2024;
    SessionGenerator generate(seed);
    // A separate engine for shuffling keeps the generated sessions independent of how many draws
    // the shuffles take.
    std::mt19937_64 shuffle_rng(seed + 1);
    for (int i = 0; i < 400; ++i) {
        const Session original = generate.session();
        const std::string text = serialize_session(original);
        // On a failure this prints the case number, the seed and the full text, enough to repeat
        // the input by itself.
        SCOPED_TRACE("case " + std::to_string(i) + " of seed " + std::to_string(seed) + ": " +
                     text);

        auto from_text = parse_session_json(text);
        ASSERT_TRUE(from_text) << from_text.error().message;
        EXPECT_EQ(*from_text, original);
        // Comparing the text as well as the object shows that writing a session that has been read
        // gives back exactly the same bytes.
        EXPECT_EQ(serialize_session(*from_text), text);

        auto value = json::parse_canonical(text);
        ASSERT_TRUE(value) << value.error().message;
        auto from_value = visit_session_value(*value);
        ASSERT_TRUE(from_value) << from_value.error().message;
        EXPECT_EQ(*from_value, *from_text);

        // The same members in another order read as the same session.
        auto reordered = json::parse(text);
        ASSERT_TRUE(reordered);
        // The tree is changed in place and then written to text again, so the text reader meets
        // keys in a new order at every depth, including the type tags of content parts.
        shuffle_members(*reordered, shuffle_rng);
        auto from_reordered = parse_session_json(json::to_text(*reordered));
        ASSERT_TRUE(from_reordered) << from_reordered.error().message;
        EXPECT_EQ(*from_reordered, original);
    }
}

}  // namespace
}  // namespace velnara::domain
