// The URL parser against the case table, whose expected texts come from Node's
// URL (make_url_cases.mjs), plus what a JSON table cannot hold.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "endpoint/url.hpp"
#include "support/row_name.hpp"

namespace velnara::endpoint {
namespace {

struct UrlCase {
    std::string group;
    std::string input;
    std::optional<std::string> href;
    std::string name;  // its group and place in it
};

std::vector<UrlCase> load_cases() {
    std::ifstream file(VELNARA_ENDPOINT_TEST_DIR "/url_cases.json");
    const auto table = nlohmann::json::parse(file);
    std::vector<UrlCase> cases;
    std::map<std::string, int> in_group;
    for (const auto& c : table.at("cases")) {
        const std::string group = c.at("group");
        cases.push_back({group, c.at("input"),
                         c.at("href").is_null()
                             ? std::nullopt
                             : std::optional<std::string>(c.at("href").get<std::string>()),
                         test::row_name(group) + std::to_string(++in_group[group])});
    }
    return cases;
}

const std::vector<UrlCase>& url_cases() {
    static const std::vector<UrlCase> cases = load_cases();
    return cases;
}

void PrintTo(const UrlCase& c, std::ostream* out) {
    *out << nlohmann::json(c.input).dump();
}

TEST(UrlParse, TheCaseTableIsThere) {
    EXPECT_GT(url_cases().size(), 100u);
}

class UrlRow : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRow, MatchesTheCaseTable) {
    const UrlCase& c = GetParam();
    const auto url = parse_url(c.input);
    if (!c.href) {
        EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value()) << "refused with error " << static_cast<int>(url.error());
    EXPECT_EQ(url->href(), *c.href);
    // The text of a parsed URL parses back to the same URL.
    EXPECT_EQ(parse_url(url->href()), url);
}

INSTANTIATE_TEST_SUITE_P(UrlParse, UrlRow, ::testing::ValuesIn(url_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(UrlParse, FillsTheMembers) {
    const auto url = parse_url("HTTPS://u%41:p@[::1]:8443/a/b?q=1#f");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u%41");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "f");

    const auto bare = parse_url("http://x");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->port, std::nullopt);
    EXPECT_EQ(bare->path, "/");
    EXPECT_EQ(bare->query, std::nullopt);
    EXPECT_EQ(bare->fragment, std::nullopt);
}

TEST(UrlParse, NamesTheFault) {
    EXPECT_EQ(parse_url("x.com/v1").error(), UrlError::MissingScheme);
    EXPECT_EQ(parse_url("ftp://x/").error(), UrlError::UnsupportedScheme);
    EXPECT_EQ(parse_url("http://u@/").error(), UrlError::MissingHost);
    EXPECT_EQ(parse_url("http://a b/").error(), UrlError::InvalidHost);
    EXPECT_EQ(parse_url("http://1.2.3.256/").error(), UrlError::InvalidIpv4);
    EXPECT_EQ(parse_url("http://[1::2::3]/").error(), UrlError::InvalidIpv6);
    EXPECT_EQ(parse_url("http://x:65536/").error(), UrlError::InvalidPort);
}

// Bytes that are not UTF-8 are read as U+FFFD, as a browser reads them: encoded
// in a path, refused in a host.
TEST(UrlParse, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
    EXPECT_EQ(parse_url("http://x/a\xff"
                        "b\xe2\x82")
                  .value()
                  .href(),
              "http://x/a%EF%BF%BDb%EF%BF%BD");
    EXPECT_EQ(parse_url("http://x/?\xc0\xaf").value().href(), "http://x/?%EF%BF%BD%EF%BF%BD");
    EXPECT_FALSE(parse_url("http://x\xff.com/").has_value());
    EXPECT_FALSE(parse_url("http://x%ff.com/").has_value());
}

// Two IDNA rules that Node's URL does not apply (so the table cannot hold these):
// in a domain holding right-to-left text no label may start with a digit or mix
// directions (the Bidi rule), and a Punycode label must not decode to ASCII only.
TEST(UrlParse, AppliesIdnaRulesNodeSkips) {
    EXPECT_EQ(parse_url("http://\u0663.com/").error(), UrlError::InvalidHost);
    EXPECT_EQ(parse_url("http://a\u05d0.com/").error(), UrlError::InvalidHost);
    EXPECT_EQ(parse_url("http://1\u05d0.com/").error(), UrlError::InvalidHost);
    EXPECT_EQ(parse_url("http://\u05d0.com/").value().host, "xn--4db.com");
    EXPECT_EQ(parse_url("http://xn--xn--/").error(), UrlError::InvalidHost);
    EXPECT_EQ(parse_url("http://xn--abc-/").error(), UrlError::InvalidHost);
}

TEST(UrlParse, TakesLongInputs) {
    const std::string label(63, 'a');
    std::string host = label;
    for (int i = 0; i < 20; ++i) {
        host += "." + label;  // far beyond DNS's 253 bytes, which browsers do not enforce
    }
    EXPECT_EQ(parse_url("http://" + host + "/").value().host, host);
    const std::string digits(5000, '9');
    EXPECT_EQ(parse_url("http://x:" + digits + "/").error(), UrlError::InvalidPort);
    EXPECT_EQ(parse_url("http://0x" + digits + "/").error(), UrlError::InvalidIpv4);
    EXPECT_EQ(parse_url("http://x/" + digits).value().path, "/" + digits);
}

}  // namespace
}  // namespace velnara::endpoint
