/*
 * Pins how settings are written to and read from JSON, using exact text as the expected result.
 * Settings go out as an indented file or as a compact reply, and come back as file text, as an
 * already parsed value, or as the `settings` member of a command's arguments. Fixed cases cover
 * defaults, refusals with their messages, and one full model profile. A seeded generator then
 * sends random profiles through the file form and on through the reply form, and compares both
 * bytes and values. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "domain/settings_document.hpp"
#include "json/parser.hpp"

namespace velnara::domain {
namespace {

// Binary mode keeps line endings as stored, which a byte-for-byte comparison needs. A file that
// can't be opened gives an empty string rather than an error, so callers have to check for that.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::filesystem::path kData = VELNARA_DOMAIN_TEST_DATA;

// False when a space or line break stands outside a JSON string.
bool compact_outside_strings(std::string_view text) {
    bool in_string = false;
    // A two-state scan: whitespace counts only while `in_string` is false. Text that ends inside
    // an open string still returns true, so this checks spacing and not whether the JSON is valid.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            return false;
        }
    }
    return true;
}

TEST(SettingsDocument, DefaultFileTextIsExactAndReadsBack) {
    const std::string golden = read_file(kData / "default_settings.json");
    // Stops here when the golden file is missing or empty, before the comparison can report a
    // misleading difference.
    ASSERT_FALSE(golden.empty());
    const std::string file = serialize_settings_file(default_settings());
    EXPECT_EQ(file, golden);
    // A golden file regenerated together with a changed writer would still pass the comparison
    // above. This literal opening and the ending below would not, because they are fixed in the
    // test itself.
    EXPECT_TRUE(
        file.starts_with("{\n"
                         "  \"version\": 2,\n"
                         "  \"theme\": \"system\",\n"
                         "  \"capture\": {\n"
                         "    \"shortcut\": \"Ctrl+Alt+Z\",\n"
                         "    \"automaticCapture\": false,\n"
                         "    \"clipboardFallback\": true,\n"
                         "    \"clipboardFallbackWithoutPreservation\": false,\n"
                         "    \"clipboardReplacement\": false,\n"
                         "    \"privateMode\": false,\n"
                         "    \"maxSelectionCharacters\": 18000,\n"
                         "    \"applicationDenylist\": []\n"
                         "  },\n"
                         "  \"models\": [],\n"
                         "  \"actions\": [\n"
                         "    {\n"
                         "      \"id\": \"aiExplain\",\n"));
    // The text ends at the closing brace, with no line feed after it. An editor that adds a final
    // newline to the golden file breaks the exact match.
    EXPECT_TRUE(file.ends_with("\n    }\n  ]\n}"));
    auto back = parse_settings_json(file);
    // ASSERT leaves the test at once, which matters because the next line dereferences `back`, and
    // that needs a value to be present.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, default_settings());
    EXPECT_EQ(file, json::write(default_settings(), json::Layout::Pretty));
}

TEST(SettingsDocument, ReplyIsCompact) {
    const std::string reply = serialize_settings_reply(default_settings());
    EXPECT_TRUE(reply.starts_with(
        R"({"version":2,"theme":"system","capture":{"shortcut":"Ctrl+Alt+Z","automaticCapture":false,)"
        R"("clipboardFallback":true,"clipboardFallbackWithoutPreservation":false,"clipboardReplacement":false,)"
        R"("privateMode":false,"maxSelectionCharacters":18000,"applicationDenylist":[]},"models":[],)"
        R"("actions":[{"id":"aiExplain","label":"解释","enabled":true,"icon":"book-open-text",)"));
    EXPECT_TRUE(reply.ends_with(R"("isChat":true,"pin":false}]})"));
    EXPECT_TRUE(compact_outside_strings(reply));
    // In this raw literal `\n` is a backslash and a letter, so the search is for the escaped form
    // inside the JSON string. The final quote also pins that the string ends right after
    // `{{context}}`.
    EXPECT_NE(reply.find(R"(\n\n待解释的文本：\n{{selection}}{{context}}")"), std::string::npos);
    auto back = visit_app_settings(*json::parse_canonical(reply));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, default_settings());
}

TEST(SettingsDocument, VersionAloneIsTheDefaultDocument) {
    // The same defaults are reached from an object, from an array whose positions stand for the
    // fields, and with or without an explicit theme. `[2]` supplies the version alone, and the
    // remaining fields fall back to their defaults. The blanks around it must be tolerated too.
    for (std::string_view text :
         {R"({"version":2})", " [2] ", R"({"version":2,"theme":"system"})"}) {
        auto from_text = parse_settings_json(text);
        ASSERT_TRUE(from_text) << text << ": " << from_text.error().message;
        EXPECT_EQ(*from_text, default_settings());
        // The text is spliced in unquoted as the value of `settings`, so the argument path sees
        // the same JSON value as the file path.
        auto argument = parse_settings_argument(
            *json::parse_canonical(std::string(R"({"settings":)") + std::string(text) + "}"));
        ASSERT_TRUE(argument) << argument.error();
        EXPECT_EQ(*argument, default_settings());
    }
    // A version other than 2 is kept and not refused or rewritten. The theme may also be a
    // one-member map with a null value, and an explicit empty `actions` list stays empty instead
    // of being filled with the defaults.
    auto seven =
        parse_settings_json(R"({"version":7,"theme":{"dark":null},"models":[],"actions":[]})");
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->version, 7u);
    EXPECT_EQ(seven->theme, Theme::Dark);
    EXPECT_TRUE(seven->actions.empty());
    // Writing settles on one spelling: the map form `{"dark":null}` comes out as the plain string
    // `"dark"`, and the omitted capture block is written in full with its default values.
    EXPECT_EQ(serialize_settings_file(*seven),
              "{\n  \"version\": 7,\n  \"theme\": \"dark\",\n  \"capture\": {\n    \"shortcut\": "
              "\"Ctrl+Alt+Z\",\n"
              "    \"automaticCapture\": false,\n    \"clipboardFallback\": true,\n"
              "    \"clipboardFallbackWithoutPreservation\": false,\n    \"clipboardReplacement\": "
              "false,\n"
              "    \"privateMode\": false,\n    \"maxSelectionCharacters\": 18000,\n"
              "    \"applicationDenylist\": []\n  },\n  \"models\": [],\n  \"actions\": []\n}");
}

TEST(SettingsDocument, Refusals) {
    struct Case {
        std::string text;
        // The message expected when reading a parsed value. The other two readers are checked
        // against it with a prefix or a position added, apart from two kinds of case handled in
        // the loop.
        std::string value_message;
    };
    // Wording is part of the contract, down to backquotes and field order. 4294967296 is one more
    // than a u32 can hold, so it is an invalid value, while `2.0` is an invalid type even though
    // it is whole. In the short capture array the reported length is 5 although three elements are
    // given, so that number is not simply the count supplied.
    const Case cases[] = {
        {"{}", "missing field `version`"},
        {R"({"version":2,"Theme":"dark"})",
         "unknown field `Theme`, expected one of `version`, `theme`, `capture`, `models`, "
         "`actions`"},
        {R"({"version":2,"capture":{}})", "missing field `shortcut`"},
        {R"({"version":2,"theme":null})", "invalid type: null, expected string or map"},
        {R"({"version":2,"models":null})", "invalid type: null, expected a sequence"},
        {R"({"version":2,"actions":null})", "invalid type: null, expected a sequence"},
        {R"({"version":2,"capture":null})",
         "invalid type: null, expected struct CapturePreferences"},
        {R"({"version":null})", "invalid type: null, expected u32"},
        {R"({"version":2,"theme":"Dark"})",
         "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"version":"2"})", "invalid type: string \"2\", expected u32"},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":2,"models":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n",)"
         R"("endpoint":"ftp://h","model":"m","hasCredential":false}]})",
         "invalid endpoint: expected an HTTP(S) URL"},
        {R"({"version":2,"actions":[{"id":"x"}]})", "missing field `label`"},
        {"[]", "invalid length 0, expected struct AppSettings with 5 elements"},
        {R"([2,"system",["k",false,true,false,false,false,1],[],[],1])",
         "invalid length 6, expected fewer elements in array"},
        {R"([2,"system",["k",false,true]])",
         "invalid length 5, expected struct CapturePreferences with 8 elements"},
        {"7", "invalid type: integer `7`, expected struct AppSettings"},
        {R"("x")", "invalid type: string \"x\", expected struct AppSettings"},
    };
    for (const Case& c : cases) {
        // Adds the input to each failure message, since the cases share the same assertions.
        SCOPED_TRACE(c.text);
        auto from_value = visit_app_settings(*json::parse_canonical(c.text));
        ASSERT_FALSE(from_value);
        EXPECT_EQ(from_value.error().message, c.value_message);
        auto argument =
            parse_settings_argument(*json::parse_canonical(R"({"settings":)" + c.text + "}"));
        ASSERT_FALSE(argument);
        EXPECT_EQ(argument.error(),
                  "invalid args `settings` for command `save_settings`: " + c.value_message);
        auto from_text = parse_settings_json(c.text);
        ASSERT_FALSE(from_text);
        // Reading text reports a null theme as a syntax problem, because the message differs from
        // the one for a parsed value. The prefix test picks out just that row.
        if (c.text.starts_with(R"({"version":2,"theme":null)")) {
            EXPECT_TRUE(from_text.error().message.starts_with("expected value at line 1"));
        } else if (c.value_message.ends_with("fewer elements in array")) {
            // In text, a surplus array element is reported as trailing characters at its position,
            // not as a wrong length.
            EXPECT_TRUE(from_text.error().message.starts_with("trailing characters at line 1"));
        } else {
            // Elsewhere the text reader gives the same message followed by a position. The column
            // is left open here; exact columns are pinned in the next test.
            EXPECT_TRUE(from_text.error().message.starts_with(c.value_message + " at line 1"))
                << from_text.error().message;
        }
    }
}

TEST(SettingsDocument, TextOnlyRefusals) {
    // Columns count from 1: the object fills columns 1 to 13, the blank is 14 and the stray `x` is
    // 15.
    EXPECT_EQ(parse_settings_json(R"({"version":2} x)").error().message,
              "trailing characters at line 1 column 15");
    // The second `version` key opens at column 14 and its closing quote is at column 22, so the
    // duplicate is reported once the key has been read, before its value.
    EXPECT_EQ(parse_settings_json(R"({"version":2,"version":2})").error().message,
              "duplicate field `version` at line 1 column 22");
    EXPECT_TRUE(parse_settings_json("").error().message.starts_with("EOF while parsing a value"));
    EXPECT_EQ(parse_settings_json("{\"version\":2,\"models\":[\n{\"id\":1}]}").error().message,
              "invalid type: integer `1`, expected a formatted UUID string at line 2 column 7");
}

TEST(SettingsDocument, ArgumentLookup) {
    EXPECT_EQ(parse_settings_argument(*json::parse_canonical(R"({"other":{"version":2}})")).error(),
              "invalid args `settings` for command `save_settings`: command save_settings missing "
              "required key "
              "settings");
    // A default-constructed value has no members to look in, and it must give the same missing-key
    // message as an object that lacks the key.
    EXPECT_EQ(parse_settings_argument(json::Value()).error(),
              "invalid args `settings` for command `save_settings`: command save_settings missing "
              "required key "
              "settings");
    // The positional form works through the argument path too: the second element is the theme,
    // and the fields after it may be left out.
    auto positional =
        parse_settings_argument(*json::parse_canonical(R"({"settings":[2,"light"]})"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->theme, Theme::Light);
}

TEST(SettingsDocument, ThemeNames) {
    EXPECT_EQ(visit_theme("system").value(), Theme::System);
    EXPECT_EQ(visit_theme("light").value(), Theme::Light);
    EXPECT_EQ(visit_theme("dark").value(), Theme::Dark);
    // Names match by exact case; a capital letter makes the name unknown.
    EXPECT_EQ(visit_theme("Light").error().message,
              "unknown variant `Light`, expected one of `system`, `light`, `dark`");
}

TEST(SettingsDocument, ModelProfileInTheFileForm) {
    AppSettings s = default_settings();
    // Without actions, the expected text can run from the models list to the final brace.
    s.actions.clear();
    // The input differs from the expected output on purpose: headers and `extraBody` members are
    // out of order, and the temperature is a bare integer.
    auto p = parse_model_profile_json(
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"本地","endpoint":"http://localhost:8080/v1#",)"
        R"("model":"m","temperature":1,"maxTokens":512,"customHeaders":{"x-b":"2","x-a":"1"},)"
        R"("extraBody":{"top_p":0.9,"empty":{},"list":[],"nested":{"b":[1,{"d":null,"c":"\n"}],"a":true}},)"
        R"("authMode":"none","credentialId":null,"hasCredential":false})");
    ASSERT_TRUE(p) << p.error().message;
    s.models.push_back(*p);
    const std::string file = serialize_settings_file(s);
    // Headers and nested members come out sorted by name, so `x-a` precedes `x-b` and `top_p`
    // moves from first to last. The temperature 1 becomes `1.0` because that field is floating
    // point, while the 1 inside `extraBody` stays an integer. Empty containers stay on one line,
    // and the trailing `#` of the endpoint is kept.
    EXPECT_NE(file.find("  \"models\": [\n"
                        "    {\n"
                        "      \"id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
                        "      \"name\": \"本地\",\n"
                        "      \"endpoint\": \"http://localhost:8080/v1#\",\n"
                        "      \"model\": \"m\",\n"
                        "      \"temperature\": 1.0,\n"
                        "      \"maxTokens\": 512,\n"
                        "      \"customHeaders\": {\n"
                        "        \"x-a\": \"1\",\n"
                        "        \"x-b\": \"2\"\n"
                        "      },\n"
                        "      \"extraBody\": {\n"
                        "        \"empty\": {},\n"
                        "        \"list\": [],\n"
                        "        \"nested\": {\n"
                        "          \"a\": true,\n"
                        "          \"b\": [\n"
                        "            1,\n"
                        "            {\n"
                        "              \"c\": \"\\n\",\n"
                        "              \"d\": null\n"
                        "            }\n"
                        "          ]\n"
                        "        },\n"
                        "        \"top_p\": 0.9\n"
                        "      },\n"
                        "      \"authMode\": \"none\",\n"
                        "      \"credentialId\": null,\n"
                        "      \"hasCredential\": false\n"
                        "    }\n"
                        "  ],\n"
                        "  \"actions\": []\n"
                        "}"),
              std::string::npos)
        << file;
}

// ---- property: random profiles survive the file form byte for byte ---------

class ProfileGenerator {
  public:
    // A fixed seed makes a failing round repeatable with the same standard library. The engine's
    // output is fixed by the C++ standard but the distributions' algorithms are not, so another
    // library may produce different profiles.
    explicit ProfileGenerator(std::uint32_t seed) : rng_(seed) {}

    ModelProfile profile() {
        ModelProfile p;
        std::array<std::uint8_t, 16> bytes{};
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(pick(256));
        p.id = json::Uuid(bytes);
        p.name = text(12);
        p.endpoint = endpoint();
        p.model = text(20);
        if (coin())
            p.temperature = number();
        if (coin()) {
            // Both ends of the u32 range and the value next to zero, which uniform 32-bit draws
            // would almost never hit.
            const std::uint32_t edges[] = {0u, 1u, 4294967295u};
            p.max_tokens = coin() ? edges[pick(3)] : static_cast<std::uint32_t>(rng_());
        }
        // Adds zero to three headers. A repeated name overwrites the earlier entry, so the map can
        // end up smaller than the number drawn.
        for (std::size_t i = pick(4); i > 0; --i)
            p.custom_headers[text(8)] = text(16);
        // One time in six the extra body may be any JSON value, including null or a plain number,
        // so the round trip isn't limited to objects.
        p.extra_body = pick(6) == 0 ? json_value(2) : object(2);
        p.auth_mode = coin() ? AuthMode::BearerCredential : AuthMode::None;
        if (coin())
            p.credential_id = "model:" + p.id.to_string();
        // Drawn independently of the authentication mode and the credential id, so combinations
        // such as an id without a stored credential occur as well.
        p.has_credential = coin();
        return p;
    }

  private:
    // Returns 0 to n - 1. `n` must be at least 1: with 0 the unsigned subtraction wraps around and
    // any index could come back.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    bool coin() { return pick(2) == 0; }

    // Text with the characters writers must escape or keep raw.
    std::string text(std::size_t max_length) {
        // The limit counts pieces, not bytes: one piece can be a control character, a doubled
        // brace, or a character of up to four bytes in UTF-8. With `text(12)` the result is
        // therefore at most 48 bytes, and it may be empty.
        static const std::string_view pieces[] = {
            "a",      "Z",          "0",    " ",    "\"", "\\", "/",      "\n",
            "\t",     "\x01",       "\x1f", "\x7f", "中", "文", "\u00e9", "\u2028",
            "\u3000", "\U0001F600", "{{",   "}}",   "#",  "%",  "\u200b",
        };
        std::string out;
        for (std::size_t i = pick(max_length + 1); i > 0; --i)
            out += pieces[pick(std::size(pieces))];
        return out;
    }

    double number() {
        // Results 3 and 4 both reach the default branch, so two draws in five are random bit
        // patterns.
        switch (pick(5)) {
            case 0:
                return std::uniform_real_distribution<double>(0.0, 2.0)(rng_);
            case 1:
                return static_cast<double>(pick(3));
            case 2: {
                // Includes negative zero, the smallest and largest positive finite doubles, and
                // 0.1, which has no exact binary form. A writer that drops the sign or rounds
                // digits fails on these.
                const double edges[] = {-0.0, 0.1, 1e-7, 1e21, 5e-324, 1.7976931348623157e308,
                                        -2.5};
                return edges[pick(std::size(edges))];
            }
            default: {
                // Any finite bit pattern.
                for (;;) {
                    // Joins two 32-bit draws. C++ doesn't fix which call runs first, so compilers
                    // may swap the halves; either way the result covers all 64-bit patterns.
                    const std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
                    double d;
                    // Copying the bytes reinterprets the bits without breaking the aliasing rules,
                    // as a pointer cast would.
                    std::memcpy(&d, &bits, sizeof d);
                    // Infinities and NaN are drawn again because JSON has no number for them.
                    // About one pattern in 2048 is rejected, so the loop ends quickly.
                    if (std::isfinite(d))
                        return d;
                }
            }
        }
    }

    ChatEndpoint endpoint() {
        static const std::string_view bases[] = {
            "https://api.example.com",
            "http://127.0.0.1:8080",
            "HTTPS://Example.COM:443",
            "http://[::1]",
            "https://B\u00fccher.example",
            "http://user:pw@h.example:80",
            "http://0x7f.1",
        };
        static const std::string_view paths[] = {
            "",        "/",      "/v1",  "/v1/",  "/chat/completions",
            "/a/../b", "/%2e/x", "/x y", "/中文", "/v1/chat/completions/",
            "//"};
        // Here and in the lists below, repeating the empty string makes the plain case more
        // likely: two of the five draws add no query.
        static const std::string_view queries[] = {"", "", "?a=1", "?", "?q=中"};
        static const std::string_view fragments[] = {"", "", "#", "#frag", "#\x01", "##", "#a#"};
        static const std::string_view markers[] = {"", "", "#", "##"};
        static const std::string_view spaces[] = {"", " ", "\u3000", "\n"};
        // Assembles a candidate from independent parts and draws again if the parser refuses it.
        // Each returned endpoint has therefore passed the same parser, and a fragment followed by
        // a marker can give runs such as `###`.
        for (;;) {
            const std::string given = std::string(spaces[pick(std::size(spaces))]) +
                                      std::string(bases[pick(std::size(bases))]) +
                                      std::string(paths[pick(std::size(paths))]) +
                                      std::string(queries[pick(std::size(queries))]) +
                                      std::string(fragments[pick(std::size(fragments))]) +
                                      std::string(markers[pick(std::size(markers))]) +
                                      std::string(spaces[pick(std::size(spaces))]);
            // The name before `::` is looked up among namespaces and types only, so this method
            // being called `endpoint` too doesn't hide the namespace.
            auto parsed = endpoint::parse_chat_endpoint(given);
            if (parsed)
                return *parsed;
        }
    }

    json::Value object(int depth) {
        json::Value o = json::Value::object();
        std::set<std::string> keys;
        for (std::size_t i = pick(4); i > 0; --i) {
            std::string key = text(6);
            // The set lets each key in once, so the object never holds two members with the same
            // name. A repeated key is dropped, which can leave fewer members than drawn.
            if (keys.insert(key).second)
                o.add(key, json_value(depth - 1));
        }
        return o;
    }

    json::Value json_value(int depth) {
        // Cases 6 and 7 are the containers, and they are reachable only while depth is above 0.
        // That ends the recursion: `object(2)` asks for values at depth 1, whose own children are
        // at depth 0 and so are scalars.
        switch (pick(depth > 0 ? 8 : 6)) {
            case 0:
                return json::Value();
            case 1:
                return json::Value(coin());
            case 2:
                // Shifts a 32-bit draw down by 2^31, giving -2147483648 to 2147483647.
                return json::Value::from_integer(static_cast<std::int64_t>(rng_()) - (1ll << 31));
            case 3:
                // Spans the full unsigned 64-bit range, so about half the values are too large for
                // a signed 64-bit integer.
                return json::Value::from_unsigned((static_cast<std::uint64_t>(rng_()) << 32) |
                                                  rng_());
            case 4:
                return json::Value::from_double(number());
            case 5:
                return json::Value(text(8));
            case 6: {
                json::Value a = json::Value::array();
                for (std::size_t i = pick(4); i > 0; --i)
                    a.as_array().push_back(json_value(depth - 1));
                return a;
            }
            default:
                return object(depth);
        }
    }

    // All draws advance this one engine, so adding, removing or reordering a draw changes
    // everything generated after it.
    std::mt19937 rng_;
};

TEST(SettingsDocumentProperty, RandomProfilesRoundTripByteForByte) {
    ProfileGenerator generate(0x5e771495u);
    for (int round = 0; round < 300; ++round) {
        AppSettings s = default_settings();
        // Action counts run from 0 to 6 and model counts from 0 to 3. As 7 and 4 share no factor,
        // each pairing turns up once in every 28 rounds.
        s.actions.resize(round % 7);
        for (int i = round % 4; i > 0; --i)
            s.models.push_back(generate.profile());
        SCOPED_TRACE("round " + std::to_string(round));

        const std::string file = serialize_settings_file(s);
        auto read = parse_settings_json(file);
        ASSERT_TRUE(read) << read.error().message << "\n" << file;
        // Writing what was read must reproduce the file exactly. The field comparison below is
        // still needed, since a value lost on the first write would be missing from both texts.
        ASSERT_EQ(serialize_settings_file(*read), file);
        ASSERT_EQ(read->models.size(), s.models.size());
        for (std::size_t i = 0; i < s.models.size(); ++i) {
            ModelProfile expected = s.models[i];
            expected.extra_body.canonicalize();  // read back with members sorted
            EXPECT_EQ(read->models[i], expected) << serialize_model_list({s.models[i]});
        }

        // The reply travels to the page and comes back as a parsed argument.
        const std::string reply = serialize_settings_reply(*read);
        ASSERT_TRUE(compact_outside_strings(reply));
        auto argument =
            parse_settings_argument(*json::parse_canonical(R"({"settings":)" + reply + "}"));
        ASSERT_TRUE(argument) << argument.error();
        // No sorting is needed here: `read` came from the file, so its extra bodies are already in
        // sorted order.
        EXPECT_EQ(*argument, *read);
        EXPECT_EQ(serialize_settings_reply(*argument), reply);
    }
}

}  // namespace
}  // namespace velnara::domain
