/*
 * Checks the exact wording of domain errors and that a URL refused by the endpoint parser is
 * turned into the matching domain error.
 */
#include <gtest/gtest.h>

#include "domain/domain_error.hpp"

namespace velnara::domain {
namespace {

TEST(DomainError, TextsCarryTheDetailUnchanged) {
    EXPECT_EQ(DomainError::invalid_endpoint("ftp://x").text(), "invalid endpoint: ftp://x");
    // Spaces and quotes in the detail are kept as given, with no trimming or escaping, so the
    // separator is followed by the detail's own leading space.
    EXPECT_EQ(DomainError::unknown_prompt_placeholder(" a\"b ").text(),
              "unknown prompt placeholder:  a\"b ");
    EXPECT_EQ(DomainError::unknown_prompt_placeholder("").text(), "unknown prompt placeholder: ");
    EXPECT_EQ(DomainError::unclosed_prompt_placeholder().text(), "unclosed prompt placeholder");
    EXPECT_EQ(DomainError::invalid_action_id("aiexplain").text(), "invalid action id: aiexplain");
    EXPECT_EQ(DomainError::invalid_action_template().text(), "invalid action template");
}

TEST(DomainError, RefusedEndpointBecomesInvalidEndpoint) {
    auto refused = endpoint::parse_chat_endpoint("ftp://example.com");
    ASSERT_FALSE(refused);
    const DomainError e = to_domain_error(refused.error());
    EXPECT_EQ(e.kind, DomainError::Kind::InvalidEndpoint);
    // The detail is the parser's reason, not the refused URL, unlike the directly built error in
    // the test above.
    EXPECT_EQ(e.text(), "invalid endpoint: expected an HTTP(S) URL");
}

}  // namespace
}  // namespace velnara::domain
