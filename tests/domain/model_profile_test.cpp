/*
 * Checks the reading and writing of model profiles, including endpoint normalisation, and of the
 * requests and replies about model discovery and credentials. profile() builds the JSON for a
 * valid profile around a given endpoint and optional extra members, so a case can change one thing
 * at a time. The text reader and the parsed-value reader are run on the same input and must agree,
 * apart from the position that the text reader adds to its errors. Accepted profiles are written
 * again and read back, since stored text has to keep its meaning over repeated rounds.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/model_profile.hpp"
#include "json/parser.hpp"

namespace velnara::domain {
namespace {

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A profile object with the given endpoint JSON and extra members.
std::string profile(std::string_view endpoint_json, std::string_view extra = "") {
    // Holds just the five members without a default. The endpoint is inserted as raw JSON, so a
    // string must bring its own quotes, and a number can be passed to test the type check.
    std::string out = R"({"id":")" + std::string(kId) + R"(","name":"N","endpoint":)" +
                      std::string(endpoint_json) + R"(,"model":"m","hasCredential":false)";
    // The comma belongs to the extra members; without this check an empty extra would leave a
    // trailing comma and break the JSON.
    if (!extra.empty())
        out += "," + std::string(extra);
    return out + "}";
}

std::string write(const ModelProfile& p) {
    json::Writer w;
    serialize_model_profile(p, w);
    return w.take();
}

// The parse result is dereferenced unchecked, so the text must be well-formed JSON even when the
// profile in it is wrong. Malformed text belongs in text_error().
std::string value_error(std::string_view text) {
    auto r = visit_model_profile(*json::parse_canonical(text));
    return r ? "ok" : r.error().message;
}

// Messages from here may end in a line and column, so callers compare their beginning.
std::string text_error(std::string_view text) {
    auto r = parse_model_profile_json(text);
    return r ? "ok" : r.error().message;
}

TEST(ModelProfile, MinimalObjectTakesDefaultsAndWritesAllElevenMembers) {
    auto p = parse_model_profile_json(profile(R"("https://api.example.com/v1")"));
    ASSERT_TRUE(p) << p.error().message;
    const std::string expected =
        R"({"id":")" + std::string(kId) +
        R"(","name":"N","endpoint":"https://api.example.com/v1/chat/completions",)"
        R"("model":"m","temperature":null,"maxTokens":null,"customHeaders":{},)"
        R"("extraBody":{},"authMode":"bearerCredential","credentialId":null,)"
        R"("hasCredential":false})";
    // Absent members aren't left out when writing: nullable ones become null, the two free maps
    // become {} and the authentication mode gets its default name. The endpoint is written as the
    // completed URL, not as the shorter one that was given.
    EXPECT_EQ(write(*p), expected);
    auto v = visit_model_profile(*json::parse_canonical(expected));
    ASSERT_TRUE(v);
    // Reading the written form must give an equal profile although its endpoint text is longer
    // than the original, so the path suffix can't be added a second time.
    EXPECT_EQ(*v, *p);
    // The array form of all eleven reads like the object form.
    auto seq = visit_model_profile_seq(*json::parse_canonical(
        R"([")" + std::string(kId) +
        R"(","N","https://api.example.com/v1",  "m",null,null,{},{},"bearerCredential",null,false])"));
    ASSERT_TRUE(seq) << seq.error().message;
    EXPECT_EQ(*seq, *p);
}

TEST(ModelProfile, EndpointsAreNormalisedAndWrittenToReadBackTheSame) {
    struct Case {
        std::string given;
        std::string written;
        std::string path;
    };
    const Case cases[] = {
        {" \thttps://api.example.com/base/ \n", "https://api.example.com/base/chat/completions",
         "/base/chat/completions"},
        {"https://api.example.com", "https://api.example.com/chat/completions",
         "/chat/completions"},
        {"https://api.example.com/", "https://api.example.com/chat/completions",
         "/chat/completions"},
        {"https://api.example.com/base/chat/completions//",
         "https://api.example.com/base/chat/completions", "/base/chat/completions"},
        {"https://api.example.com/base#", "https://api.example.com/base#", "/base"},
        {"HTTPS://API.EXAMPLE.COM/v1", "https://api.example.com/v1/chat/completions",
         "/v1/chat/completions"},
        {"http://localhost:11434/v1?x=1#f", "http://localhost:11434/v1/chat/completions?x=1#f",
         "/v1/chat/completions"},
        // Texts whose own "#" would be mistaken for the marker on the next read.
        {"https://api.example.com/chat/completions##", "https://api.example.com/chat/completions##",
         "/chat/completions"},
        {"https://api.example.com/v1/chat/completions#\u0001",
         "https://api.example.com/v1/chat/completions##", "/v1/chat/completions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // Goes through the JSON writer for quoting, because some of these endpoints contain tabs,
        // line breaks or a control character that can't stand raw in a JSON string.
        auto p = parse_model_profile_json(profile(json::to_text(json::Value(c.given))));
        ASSERT_TRUE(p) << p.error().message;
        // The marker isn't part of the URL, so the path has to be checked separately from the
        // written text.
        EXPECT_EQ(p->endpoint.url().path, c.path);
        const std::string first = write(*p);
        // The member name, both quotes and the comma are part of the search, so a written endpoint
        // that is longer or shorter than expected isn't found.
        EXPECT_NE(first.find("\"endpoint\":" + json::to_text(json::Value(c.written)) + ","),
                  std::string::npos)
            << first;
        // Any number of rounds, through the text and through the parsed-value readers.
        std::string text = first;
        for (int round = 0; round < 3; ++round) {
            auto again = parse_model_profile_json(text);
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_EQ(*again, *p);
            auto by_value = visit_model_profile(*json::parse_canonical(text));
            ASSERT_TRUE(by_value);
            EXPECT_EQ(*by_value, *p);
            // Each round starts from the output of the one before, so a text that gained or lost a
            // "#" or a suffix would show up as a difference from the first.
            text = write(*again);
            EXPECT_EQ(text, first);
        }
    }
}

TEST(ModelProfile, RefusedEndpoints) {
    // Covers a lone marker with no URL in front of it, blank text, a host without a scheme, and
    // URLs that are well formed but use a scheme other than HTTP or HTTPS. They share one message,
    // so a caller can't tell these causes apart.
    for (std::string_view endpoint :
         {R"("#")", R"("")", R"("  ")", R"("api.example.com/v1")", R"("ftp://example.com")",
          R"("ws://example.com")", R"("file:///tmp/x")"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(value_error(profile(endpoint)), "invalid endpoint: expected an HTTP(S) URL");
        EXPECT_TRUE(text_error(profile(endpoint))
                        .starts_with("invalid endpoint: expected an HTTP(S) URL at line 1"));
    }
    // A value that isn't a string is a type error, reported before any endpoint rule is applied.
    EXPECT_EQ(value_error(profile("5")), "invalid type: integer `5`, expected a string");
    // The field reader can be called without a profile around it and gives the same message.
    auto field = parse_endpoint_field(json::Value("mailto:x@example.com"));
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().message, "invalid endpoint: expected an HTTP(S) URL");
    ASSERT_TRUE(parse_endpoint_field(json::Value("http://h")));
}

TEST(ModelProfile, NumbersHeadersAndExtraBody) {
    struct Case {
        std::string extra;
        std::string expect_in_output;  // a member as written, or the refusal (value reader)
    };
    // maxTokens takes the whole unsigned 32-bit range: 4294967295 is kept and 4294967296 refused.
    // An integer out of range is an invalid value, while a fraction or a string is an invalid
    // type. temperature is a floating-point number, so 1 is written as 1.0. Header names are
    // ordered by byte, which puts "B" before "a". extraBody takes any JSON, null included, and
    // null stays null instead of becoming the default {}; its objects are sorted at each depth,
    // its arrays keep their order.
    const Case cases[] = {
        {R"("maxTokens":0)", R"("maxTokens":0,)"},
        {R"("maxTokens":4294967295)", R"("maxTokens":4294967295,)"},
        {R"("maxTokens":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {R"("maxTokens":-1)", "invalid value: integer `-1`, expected u32"},
        {R"("maxTokens":1.5)", "invalid type: floating point `1.5`, expected u32"},
        {R"("maxTokens":"5")", "invalid type: string \"5\", expected u32"},
        {R"("temperature":1)", R"("temperature":1.0,)"},
        {R"("temperature":0.7)", R"("temperature":0.7,)"},
        {R"("temperature":-3)", R"("temperature":-3.0,)"},
        {R"("temperature":1e-7)", R"("temperature":1e-7,)"},
        {R"("temperature":null)", R"("temperature":null,)"},
        {R"("temperature":"1")", "invalid type: string \"1\", expected f64"},
        {R"("customHeaders":{"b":"2","a":"1","B":"3"})",
         R"("customHeaders":{"B":"3","a":"1","b":"2"},)"},
        {R"("customHeaders":{"x":1})", "invalid type: integer `1`, expected a string"},
        {R"("customHeaders":{"x":null})", "invalid type: null, expected a string"},
        {R"("customHeaders":null)", "invalid type: null, expected a map"},
        {R"("customHeaders":[])", "invalid type: sequence, expected a map"},
        {R"("extraBody":null)", R"("extraBody":null,)"},
        {R"("extraBody":[3,"x",{"b":1,"a":2}])", R"("extraBody":[3,"x",{"a":2,"b":1}],)"},
        {R"("extraBody":{"z":{"y":[{"d":1,"c":2.0}],"x":true},"a":-1})",
         R"("extraBody":{"a":-1,"z":{"x":true,"y":[{"c":2.0,"d":1}]}},)"},
        {R"("authMode":"none")", R"("authMode":"none",)"},
        {R"("authMode":{"none":null})", R"("authMode":"none",)"},
        {R"("authMode":"None")", "unknown variant `None`, expected `bearerCredential` or `none`"},
        {R"("credentialId":"model:x")", R"("credentialId":"model:x",)"},
        {R"("credentialId":null)", R"("credentialId":null,)"},
        {R"("apiKey":"x")",
         "unknown field `apiKey`, expected one of `id`, `name`, `endpoint`, `model`, "
         "`temperature`, `maxTokens`, "
         "`customHeaders`, `extraBody`, `authMode`, `credentialId`, `hasCredential`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const std::string text = profile(R"("http://h/v1")", c.extra);
        auto from_text = parse_model_profile_json(text);
        auto from_value = visit_model_profile(*json::parse_canonical(text));
        // Both readers must accept or both refuse. The branches below depend on this, as they look
        // into both results after testing just one of them.
        ASSERT_EQ(from_text.has_value(), from_value.has_value());
        // A leading quote marks an expected member, as written members start with one and the
        // refusals in the table start with a word. An expected refusal must therefore not begin
        // with a quote.
        if (c.expect_in_output.starts_with("\"")) {
            ASSERT_TRUE(from_value) << from_value.error().message;
            EXPECT_EQ(*from_text, *from_value);
            // Looks for the member anywhere in the output. The closing comma in the table guards
            // against a longer number passing, such as 42 for 4.
            EXPECT_NE(write(*from_value).find(c.expect_in_output), std::string::npos)
                << write(*from_value);
        } else {
            ASSERT_FALSE(from_value);
            EXPECT_EQ(from_value.error().message, c.expect_in_output);
            // The text reader gives the same message with a position after it. Each input is on
            // one line, so the line number is known, but the column is left open.
            EXPECT_TRUE(from_text.error().message.starts_with(c.expect_in_output + " at line 1"))
                << from_text.error().message;
        }
    }
    // A null enumeration: the invalid-type error from a parsed value, the JSON
    // reader's own "expected value" from text.
    EXPECT_EQ(value_error(profile(R"("http://h")", R"("authMode":null)")),
              "invalid type: null, expected string or map");
    EXPECT_TRUE(text_error(profile(R"("http://h")", R"("authMode":null)"))
                    .starts_with("expected value at line 1"));
}

TEST(ModelProfile, RepeatedNamesInsideFreeMapsKeepTheLaterValue) {
    auto p = parse_model_profile_json(
        profile(R"("http://h")",
                R"("customHeaders":{"a":"1","a":"2"},"extraBody":{"k":1,"k":{"n":2,"n":3}})"));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->custom_headers, (HeaderMap{{"a", "2"}}));
    // The second k replaces the first completely, and inside it the second n wins, so the rule
    // holds at each depth of the free JSON.
    EXPECT_NE(write(*p).find(R"("extraBody":{"k":{"n":3}})"), std::string::npos);
    // The profile's own members still may not repeat.
    EXPECT_TRUE(text_error(profile(R"("http://h")", R"("model":"m")"))
                    .starts_with("duplicate field `model`"));
}

TEST(ModelProfile, IdsAndMissingMembers) {
    std::string upper = profile(R"("http://h")");
    // The same UUID in upper case and of equal length, so nothing else in the text moves.
    upper.replace(upper.find(kId), kId.size(), "67E55044-10B1-426F-9247-BB680E5FE0C8");
    auto p = parse_model_profile_json(upper);
    ASSERT_TRUE(p);
    EXPECT_TRUE(write(*p).starts_with(R"({"id":")" + std::string(kId) + "\""));

    // Just the prefix is fixed; the rest of the message is the UUID parser's own explanation.
    EXPECT_TRUE(
        value_error(
            R"({"id":"nope","name":"N","endpoint":"http://h","model":"m","hasCredential":true})")
            .starts_with("UUID parsing failed: "));
    EXPECT_EQ(value_error("{}"), "missing field `id`");
    // model and hasCredential are missing here as well. The first missing member in declaration
    // order is named, which is name.
    EXPECT_EQ(value_error(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","endpoint":"http://h"})"),
              "missing field `name`");
    EXPECT_EQ(
        value_error(
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"N","endpoint":"http://h",)"
            R"("model":"m"})"),
        "missing field `hasCredential`");
    // The object reader also accepts an array and then applies the positional rules, so an empty
    // array is a length error and not a type error.
    EXPECT_EQ(value_error("[]"), "invalid length 0, expected struct ModelProfile with 11 elements");
    EXPECT_EQ(value_error("true"), "invalid type: boolean `true`, expected struct ModelProfile");
    EXPECT_TRUE(text_error("").starts_with("EOF while parsing a value"));
}

TEST(ModelProfile, ArrayFormLengthErrors) {
    // One valid element for each position, so that any prefix of the list can fail by its length
    // alone.
    const std::string elements[] = {"\"" + std::string(kId) + "\"",
                                    R"("N")",
                                    R"("http://h")",
                                    R"("m")",
                                    "null",
                                    "null",
                                    "{}",
                                    "{}",
                                    R"("none")",
                                    "null",
                                    "true"};
    for (std::size_t length = 0; length <= 11; ++length) {
        std::string text = "[";
        for (std::size_t i = 0; i < length; ++i)
            text += (i ? "," : "") + elements[i];
        text += "]";
        // Gives the index at which reading stops. Below six elements it is the first absent one,
        // since the members up to maxTokens must be present by position, null or not. With six to
        // nine, customHeaders, extraBody and authMode at indexes 6 to 8 can take defaults, but
        // credentialId at index 9 can't, so six elements report length 9. With ten, hasCredential
        // at index 10 is missing.
        const std::size_t expected_index = length < 6 ? length : length < 10 ? 9 : 10;
        const std::string expected = length == 11
                                         ? "ok"
                                         : "invalid length " + std::to_string(expected_index) +
                                               ", expected struct ModelProfile with 11 elements";
        EXPECT_EQ(value_error(text), expected) << text;
        // Also holds for the full array, where both sides are "ok".
        EXPECT_TRUE(text_error(text).starts_with(expected)) << text;
    }
    // Too many elements gives a message of its own with the real count of 12, not the index of an
    // element.
    EXPECT_EQ(value_error(R"([")" + std::string(kId) +
                          R"(","N","http://h","m",null,null,{},{},"none",null,true,1])"),
              "invalid length 12, expected fewer elements in array");
}

TEST(ModelProfile, ListsFailWholeAtTheFirstBadProfile) {
    const std::string good = profile(R"("http://h")");
    // The same profile twice: reading a list doesn't refuse repeated ids.
    const std::string list = "[" + good + "," + good + "]";
    auto models = visit_models_json(list);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->size(), 2u);
    // The list is the profiles' own texts joined by commas, with no spaces and no wrapper object.
    EXPECT_EQ(serialize_model_list(*models),
              "[" + write((*models)[0]) + "," + write((*models)[1]) + "]");
    EXPECT_EQ(serialize_model_list({}), "[]");

    // The first profile is good and the second has an unknown member. The result is an error
    // without a partial list, so a caller can't use the good entries by accident.
    const std::string bad = "[" + good + "," + profile(R"("http://h")", R"("x":1)") + "]";
    EXPECT_FALSE(visit_models_json(bad));
    auto from_value = visit_models_value(*json::parse_canonical(bad));
    ASSERT_FALSE(from_value);
    EXPECT_TRUE(from_value.error().message.starts_with("unknown field `x`"));
}

TEST(AuthMode, ReadersOfNamesAndText) {
    // Takes the bare name, already out of its JSON quotes, and matches it case-sensitively.
    EXPECT_EQ(visit_auth_mode("bearerCredential").value(), AuthMode::BearerCredential);
    EXPECT_EQ(visit_auth_mode("none").value(), AuthMode::None);
    EXPECT_EQ(visit_auth_mode("None").error().message,
              "unknown variant `None`, expected `bearerCredential` or `none`");
    // Takes JSON text instead, so surrounding spaces and the form with one null member are
    // accepted as well.
    EXPECT_EQ(parse_auth_mode_json(R"( {"none":null} )").value(), AuthMode::None);
    EXPECT_TRUE(parse_auth_mode_json("null").error().message.starts_with(
        "expected value at line 1 column 1"));
}

TEST(DiscoverModelsRequest, Reading) {
    // One member without braces, for use at the front of each object below.
    const std::string id = R"("modelProfileId":")" + std::string(kId) + "\"";
    auto full = visit_discover_models_request(*json::parse_canonical(
        "{" + id +
        R"(,"endpoint":"https://h/v1/","authMode":"none","customHeaders":{"b":"1"},"credential":""})"));
    ASSERT_TRUE(full) << full.error().message;
    // The endpoint follows the same rules as in a profile: the trailing slash is dropped and the
    // suffix added.
    EXPECT_EQ(full->endpoint.text(), "https://h/v1/chat/completions");
    EXPECT_EQ(full->auth_mode, AuthMode::None);
    EXPECT_EQ(full->custom_headers, (HeaderMap{{"b", "1"}}));
    // A credential that was given stays distinct from one that is absent, which the lean request
    // below reads as no value.
    EXPECT_EQ(full->credential, std::optional<std::string>(""));

    auto lean = visit_discover_models_request(*json::parse_canonical(
        "{" + id + R"(,"endpoint":"https://h","authMode":"bearerCredential"})"));
    ASSERT_TRUE(lean);
    EXPECT_TRUE(lean->custom_headers.empty());
    EXPECT_FALSE(lean->credential.has_value());

    auto seq = visit_discover_models_request_seq(*json::parse_canonical(
        R"([")" + std::string(kId) + R"(","https://h","bearerCredential",{},null])"));
    ASSERT_TRUE(seq);
    // In the array, {} and null stand for the two members left out of the lean object, and both
    // must give an equal request.
    EXPECT_EQ(*seq, *lean);

    struct Case {
        std::string text;
        std::string message;
    };
    // The two short arrays of three and four elements both report length 4: absent headers at
    // index 3 take their default, but the credential at index 4 must be there, even if null. With
    // two elements authMode is missing, so length 2 is reported. When modelProfileId and endpoint
    // are both absent, the first declared is named.
    const Case cases[] = {
        {"{" + id + R"(,"endpoint":"https://h"})", "missing field `authMode`"},
        {R"({"authMode":"none"})", "missing field `modelProfileId`"},
        {"{" + id + R"(,"authMode":"none"})", "missing field `endpoint`"},
        {"{" + id + R"(,"endpoint":"ftp://h","authMode":"none"})",
         "invalid endpoint: expected an HTTP(S) URL"},
        {"{" + id + R"(,"endpoint":"https://h","authMode":"none","customHeaders":null})",
         "invalid type: null, expected a map"},
        {"{" + id + R"(,"endpoint":"https://h","authMode":"none","secret":"s"})",
         "unknown field `secret`, expected one of `modelProfileId`, `endpoint`, `authMode`, "
         "`customHeaders`, "
         "`credential`"},
        {R"([")" + std::string(kId) + R"(","https://h","none",{}])",
         "invalid length 4, expected struct DiscoverModelsRequest with 5 elements"},
        {R"([")" + std::string(kId) + R"(","https://h","none"])",
         "invalid length 4, expected struct DiscoverModelsRequest with 5 elements"},
        {R"([")" + std::string(kId) + R"(","https://h"])",
         "invalid length 2, expected struct DiscoverModelsRequest with 5 elements"},
        {"7", "invalid type: integer `7`, expected struct DiscoverModelsRequest"},
    };
    for (const Case& c : cases) {
        // Array cases go through this same function, so it has to recognise the positional form
        // without the caller choosing a reader.
        auto r = visit_discover_models_request(*json::parse_canonical(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(SetCredentialRequest, Reading) {
    // secret comes before the id, which shows that member order doesn't matter in the object form.
    auto empty_secret = visit_set_credential_request(
        *json::parse_canonical(R"({"secret":"","modelProfileId":")" + std::string(kId) + R"("})"));
    ASSERT_TRUE(empty_secret);
    EXPECT_EQ(empty_secret->secret, "");
    EXPECT_EQ(empty_secret->model_profile_id.to_string(), kId);

    auto seq = visit_set_credential_request_seq(
        *json::parse_canonical(R"([")" + std::string(kId) + R"(","k"])"));
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->secret, "k");

    struct Case {
        std::string text;
        std::string message;
    };
    // Both members are required in either form. The last row passes null as the whole argument,
    // which is refused as the wrong type and not read as an object with missing members.
    const Case cases[] = {
        {R"({"modelProfileId":")" + std::string(kId) + R"(","secret":"s","extra":1})",
         "unknown field `extra`, expected `modelProfileId` or `secret`"},
        {R"({"modelProfileId":")" + std::string(kId) + R"("})", "missing field `secret`"},
        {R"([")" + std::string(kId) + R"("])",
         "invalid length 1, expected struct SetCredentialRequest with 2 elements"},
        {R"({"modelProfileId":7,"secret":"s"})",
         "invalid type: integer `7`, expected a formatted UUID string"},
        {"null", "invalid type: null, expected struct SetCredentialRequest"},
    };
    for (const Case& c : cases) {
        auto r = visit_set_credential_request(*json::parse_canonical(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(CredentialStatus, CompactReply) {
    // The id is parsed from upper case, while the reply must hold the lower-case form, so a caller
    // that compares ids as text should expect that spelling.
    const CredentialStatus deleted{*json::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                                   false};
    EXPECT_EQ(serialize_credential_status(deleted),
              R"({"modelProfileId":"67e55044-10b1-426f-9247-bb680e5fe0c8","configured":false})");
}

}  // namespace
}  // namespace velnara::domain
