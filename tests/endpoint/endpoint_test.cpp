// Endpoint normalisation, models URLs, and the written form that settings and
// command replies carry.

#include "endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velnara::endpoint {
namespace {

struct NormaliseCase {
    std::string input;
    std::optional<std::string> normalised;  // nullopt: refused
    std::string name;                       // its group and place in it
};

const std::vector<NormaliseCase>& normalise_cases() {
    using Row = std::pair<std::string, std::optional<std::string>>;
    static const std::vector<std::pair<std::string, std::vector<Row>>> groups = {
        {"BaseOrFullAddress",
         {
             // Base addresses and full addresses.
             {"https://api.example.com/api", "https://api.example.com/api/chat/completions"},
             {"https://api.example.com/api/", "https://api.example.com/api/chat/completions"},
             {"https://api.example.com", "https://api.example.com/chat/completions"},
             {"https://api.example.com/", "https://api.example.com/chat/completions"},
             {"https://api.example.com//", "https://api.example.com/chat/completions"},
             {"https://api.example.com/api/chat/completions/",
              "https://api.example.com/api/chat/completions"},
             {"https://api.example.com/base/chat/completions//",
              "https://api.example.com/base/chat/completions"},
             {"https://api.example.com/chat/completions",
              "https://api.example.com/chat/completions"},
             {"https://api.example.com/api?key=1",
              "https://api.example.com/api/chat/completions?key=1"},
         }},
        {"Verbatim",
         {
             // The marker: taken as written, trimmed and without the one "#".
             {"https://api.example.com/gateway/custom-chat#",
              "https://api.example.com/gateway/custom-chat"},
             {"https://api.example.com/api#", "https://api.example.com/api"},
             {"https://api.example.com/v1/chat/completions#",
              "https://api.example.com/v1/chat/completions"},
             {"HTTPS://API.example.com:443/v1/#", "HTTPS://API.example.com:443/v1/"},
             {"https://api.example.com/v1#frag#", "https://api.example.com/v1#frag"},
         }},
        {"WhiteSpace",
         {
             // White space, Unicode's included, around the text and before the marker.
             {"  \n https://api.example.com/base/ \t",
              "https://api.example.com/base/chat/completions"},
             {" https://api.example.com/api# \r\n", "https://api.example.com/api"},
             {"\u3000\u00a0https://api.example.com/v1\u2028\u0085",
              "https://api.example.com/v1/chat/completions"},
             {"\u200bhttps://api.example.com/v1",
              std::nullopt},  // zero width space is not white space
         }},
        {"KeptUpToTheMarker",
         {
             // The text is kept as given up to the marker; URL parsing drops the space.
             {"https://api.example.com/v1 #", "https://api.example.com/v1 "},
         }},
        {"SchemeAndHost",
         {
             // Scheme and host as URL parsing writes them.
             {"HTTPS://API.Example.COM/v1", "https://api.example.com/v1/chat/completions"},
             {"http://127.1:80/v1", "http://127.0.0.1/v1/chat/completions"},
             {"https://B\u00fccher.example/v1",
              "https://xn--bcher-kva.example/v1/chat/completions"},
             {"http://[::1]:8080", "http://[::1]:8080/chat/completions"},
             {"http://user:pw@localhost:11434/v1",
              "http://user:pw@localhost:11434/v1/chat/completions"},
             {"https://api.example.com/a/../chat/completions",
              "https://api.example.com/chat/completions"},
         }},
        {"LookalikePath",
         {
             // Paths that only look like the operation get it appended.
             {"https://api.example.com/v1/chat/completionsX",
              "https://api.example.com/v1/chat/completionsX/chat/completions"},
             {"https://api.example.com/v1/Chat/Completions",
              "https://api.example.com/v1/Chat/Completions/chat/completions"},
             {"https://api.example.com/v1%2F", "https://api.example.com/v1%2F/chat/completions"},
         }},
        {"QueryAndFragment",
         {
             // Query and fragment stay behind the new path.
             {"https://api.example.com/v1#frag",
              "https://api.example.com/v1/chat/completions#frag"},
             {"https://api.example.com/v1/?q=1#frag",
              "https://api.example.com/v1/chat/completions?q=1#frag"},
         }},
        {"Refused",
         {
             // Refused.
             {"", std::nullopt},
             {"  \t ", std::nullopt},
             {"#", std::nullopt},
             {" # ", std::nullopt},
             {"##", std::nullopt},
             {"ftp://api.example.com/", std::nullopt},
             {"ws://api.example.com/", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"api.example.com/v1", std::nullopt},
             {"//api.example.com/v1", std::nullopt},
             {"localhost:8080/v1", std::nullopt},
             {"https://", std::nullopt},
             {"https://#", std::nullopt},
             {"https://api.example.com:99999/v1", std::nullopt},
             {"https://api example.com/v1", std::nullopt},
         }},
    };
    static const std::vector<NormaliseCase> cases = [] {
        std::vector<NormaliseCase> flat;
        for (const auto& [group, rows] : groups) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                flat.push_back({rows[i].first, rows[i].second, group + std::to_string(i + 1)});
        }
        return flat;
    }();
    return cases;
}

std::string show(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void PrintTo(const NormaliseCase& c, std::ostream* out) {
    *out << show(c.input);
}

class NormaliseRow : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseRow, FollowsTheTable) {
    const NormaliseCase& c = GetParam();
    const auto result = normalize_chat_endpoint(c.input);
    if (!c.normalised) {
        ASSERT_FALSE(result.has_value()) << "normalised to " << *result;
        EXPECT_EQ(result.error().message(), "expected an HTTP(S) URL");
        EXPECT_FALSE(parse_chat_endpoint(c.input).has_value());
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, *c.normalised);
}

INSTANTIATE_TEST_SUITE_P(NormalizeChatEndpoint, NormaliseRow,
                         ::testing::ValuesIn(normalise_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_P(NormaliseRow, IsStableOnItsOwnOutput) {
    const NormaliseCase& c = GetParam();
    const auto endpoint = parse_chat_endpoint(c.input);
    if (!endpoint || endpoint->verbatim())
        return;  // a verbatim text is normalised further when read without its marker
    const std::string once = normalize_chat_endpoint(c.input).value();
    EXPECT_EQ(normalize_chat_endpoint(once), once);
    EXPECT_EQ(endpoint->text(), once);
}

TEST(ParseChatEndpoint, HoldsTheParsedNormalisedUrl) {
    const auto plain = parse_chat_endpoint(" HTTPS://API.example.com:443/v1/?q=1 ").value();
    EXPECT_FALSE(plain.verbatim());
    EXPECT_EQ(plain.text(), "https://api.example.com/v1/chat/completions?q=1");
    EXPECT_EQ(plain.written_form(), plain.text());
    EXPECT_EQ(plain.url().host, "api.example.com");
    EXPECT_EQ(plain.url().port, std::nullopt);
    EXPECT_EQ(plain.url().path, "/v1/chat/completions");

    // The verbatim text is parsed too, so the held URL is in its written form.
    const auto verbatim = parse_chat_endpoint("HTTPS://API.example.com:443/gw/#").value();
    EXPECT_TRUE(verbatim.verbatim());
    EXPECT_EQ(verbatim.text(), "https://api.example.com/gw/");
    EXPECT_EQ(verbatim.written_form(), "https://api.example.com/gw/#");

    EXPECT_EQ(parse_chat_endpoint("ftp://x/").error().message(), "expected an HTTP(S) URL");
}

TEST(ParseChatEndpoint, EqualWhenTheyWouldBeWrittenAlike) {
    const auto parse = [](std::string_view text) { return parse_chat_endpoint(text).value(); };
    EXPECT_EQ(parse("https://x.com/v1"), parse("https://X.com:443/v1/chat/completions/"));
    EXPECT_NE(parse("https://x.com/v1"), parse("https://x.com/v1#"));
    // Same URL, but one was given verbatim and is written with its marker.
    EXPECT_NE(parse("https://x.com/v1/chat/completions"),
              parse("https://x.com/v1/chat/completions#"));
    EXPECT_NE(parse("https://x.com/v1?a"), parse("https://x.com/v1?b"));
}

TEST(ModelsUrl, ReplacesTheOperationWithModels) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://x.com/api", "https://x.com/api/models"},
        {"https://x.com/api/", "https://x.com/api/models"},
        {"https://x.com", "https://x.com/models"},
        {"https://x.com/api/chat/completions/", "https://x.com/api/models"},
        {"https://x.com/gateway/custom-chat#", "https://x.com/gateway/models"},
        {"https://x.com/api#", "https://x.com/models"},
        {"https://x.com/#", "https://x.com/models"},
        {"https://x.com/gw/chat/#", "https://x.com/gw/models"},
        {"https://x.com/api?key=1#top", "https://x.com/api/models"},
        {"https://x.com/v1/chat/completions?key=1#", "https://x.com/v1/models"},
        {"http://u:p@127.0.0.1:8080/v1", "http://u:p@127.0.0.1:8080/v1/models"},
    };
    for (const auto& [endpoint, models] : cases) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(models_url(parse_chat_endpoint(endpoint).value()).href(), models);
    }
}

// Reads an endpoint from its written form and checks that the written form
// stays byte for byte the same and the endpoint equal, round after round.
void expect_stable_written_form(std::string_view input) {
    SCOPED_TRACE(show(input));
    const auto first = parse_chat_endpoint(input);
    if (!first) {
        return;
    }
    const std::string written = first->written_form();
    auto endpoint = *first;
    for (int round = 0; round < 3; ++round) {
        const auto again = parse_chat_endpoint(endpoint.written_form());
        ASSERT_TRUE(again.has_value()) << "written as " << show(endpoint.written_form());
        EXPECT_EQ(*again, *first);
        EXPECT_EQ(again->written_form(), written);
        endpoint = *again;
    }
}

TEST_P(NormaliseRow, WrittenFormReadsBackAsTheSameEndpoint) {
    expect_stable_written_form(GetParam().input);
}

TEST(WrittenForm, ReadsBackAsTheSameEndpoint) {
    for (const char* text : {"https://x.com/v1#", "https://x.com/v1/chat/completions#",
                             "https://x.com/v1#a#", "https://x.com/v1?#", "https://x.com/#"}) {
        expect_stable_written_form(text);
    }
}

// A URL whose text ends in "#" must be written with the marker after it: written
// bare, reading it takes that "#" for the marker and the fragment is lost.
TEST(WrittenForm, KeepsATextEndingInHash) {
    // Given with the marker after an empty fragment.
    const auto doubled = parse_chat_endpoint("https://x.com/v1/chat/completions##").value();
    EXPECT_EQ(doubled.text(), "https://x.com/v1/chat/completions#");
    EXPECT_EQ(doubled.written_form(), "https://x.com/v1/chat/completions##");
    expect_stable_written_form("https://x.com/v1/chat/completions##");

    // Without the marker: the URL parser drops the U+0001, leaving an empty
    // fragment behind the appended operation.
    EXPECT_EQ(normalize_chat_endpoint("https://x.com/v1#\u0001"),
              "https://x.com/v1/chat/completions#");
    const auto control = parse_chat_endpoint("https://x.com/v1#\u0001").value();
    EXPECT_EQ(control.text(), "https://x.com/v1/chat/completions#");
    EXPECT_TRUE(control.verbatim());
    EXPECT_EQ(control.written_form(), "https://x.com/v1/chat/completions##");
    expect_stable_written_form("https://x.com/v1#\u0001");
    expect_stable_written_form("https://x.com/v1#a#\u0001");
    expect_stable_written_form("https://x.com/v1##\u0001\n\u0002");
}

TEST(WrittenForm, IsStableForAssortedTexts) {
    // Pieces that touch every step: schemes, hosts, ports, slashes, dot
    // segments, the operation's name, queries, fragments, markers, characters
    // the URL parser drops or encodes, and white space of both kinds.
    const std::vector<std::string> pieces = {
        "http://",     "HTTPS://",
        "https:",      "ftp://",
        "x.com",       "127.1",
        "[::1]",       "B\u00fccher.de",
        "u:p@",        ":8080",
        ":443",        "/",
        "//",          "\\",
        "v1",          "chat",
        "completions", "/chat/completions",
        "Chat",        ".",
        "..",          "%2e",
        "%2F",         "?",
        "q=1",         "#",
        "##",          "f",
        " ",           "\t",
        "\n",          "\u0001",
        "\u001f",      "\u00a0",
        "\u3000",      "\u00e9",
        "'",           "\"",
        "`",           "{",
        "@",           ":",
        "%",
    };
    std::mt19937 random(20240517);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(1, 9);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        // Most texts start like an address so that many of them parse.
        std::string text = i % 4 == 0 ? "" : (i % 2 == 0 ? "http://x.com" : "https://y.org/v1");
        for (int n = count(random); n > 0; --n) {
            text += pieces[pick(random)];
        }
        parsed += parse_chat_endpoint(text).has_value();
        expect_stable_written_form(text);
        if (HasFailure()) {
            return;  // one broken text tells enough
        }
    }
    EXPECT_GT(parsed, 5000);
}

}  // namespace
}  // namespace velnara::endpoint
