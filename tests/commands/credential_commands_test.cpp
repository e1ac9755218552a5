/*
 * Tests setting and deleting a model's credential by calling the command functions directly on a
 * fixture's state. Two profiles are saved first, one that uses a stored key and one that does not,
 * and the tests compare a command's answer with what the in-memory store and the settings file
 * hold afterwards. The store can be told to fail, which shows the error a command gives and that a
 * refused set leaves both places unchanged.
 */
#include "commands/credential_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_fixture.hpp"
#include "services/credentials/credential_store.hpp"

namespace velnara::commands {
namespace {

using ai::testing::CommandFixture;
using domain::AuthMode;

class CredentialCommands : public ::testing::Test {
  protected:
    CommandFixture fx;
    domain::ModelProfile bearer =
        CommandFixture::profile("http://127.0.0.1:9/v1", AuthMode::BearerCredential);
    domain::ModelProfile open = CommandFixture::profile("http://127.0.0.1:9/v1", AuthMode::None);

    // The order matters: the tests reach bearer as models[0] and open as models[1].
    CredentialCommands() { fx.save_models({bearer, open}); }

    std::string stored(const domain::ModelProfile& p) {
        auto s = fx.store->get_secret(credentials::model_credential_key(p.id));
        return s && *s ? std::string((*s)->view()) : std::string("<none>");
    }
};

TEST_F(CredentialCommands, SetStoresTheTrimmedSecretAndTheFlags) {
    auto status = set_model_credential({bearer.id, " \n sk-first \t"}, fx.state);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, (domain::CredentialStatus{bearer.id, true}));
    EXPECT_EQ(stored(bearer), "sk-first");
    // The command also writes the file: the profile now names its key and is flagged, and the
    // other profile's flag stays unset.
    const auto settings = fx.load();
    EXPECT_EQ(settings.models[0].credential_id, credentials::model_credential_key(bearer.id));
    EXPECT_TRUE(settings.models[0].has_credential);
    EXPECT_FALSE(settings.models[1].has_credential);

    ASSERT_TRUE(set_model_credential({bearer.id, "sk-second"}, fx.state).has_value());
    EXPECT_EQ(stored(bearer), "sk-second");
}

TEST_F(CredentialCommands, SetRefusals) {
    const auto file_before = fx.load();
    // A blank secret is refused before anything else, even for an unknown profile.
    EXPECT_EQ(set_model_credential({json::Uuid::generate_v4(), " \r\n "}, fx.state).error(),
              CommandError::empty_credential());
    EXPECT_EQ(set_model_credential({json::Uuid::generate_v4(), "sk"}, fx.state).error(),
              CommandError::model_not_found());
    // A profile with AuthMode::None takes no key, so nothing may appear under its id either.
    EXPECT_EQ(set_model_credential({open.id, "sk"}, fx.state).error(),
              CommandError::credential_not_used());
    EXPECT_EQ(stored(open), "<none>");
    fx.store->set_unavailable(true);
    EXPECT_EQ(set_model_credential({bearer.id, "sk"}, fx.state).error(),
              CommandError::credential_unavailable());
    // Why the key was not kept goes with the failure, for the page's hint.
    fx.store->fail_with(credentials::CredentialError::NoService);
    EXPECT_EQ(set_model_credential({bearer.id, "sk"}, fx.state).error().reason,
              CredentialFailureReason::NoService);
    fx.store->fail_with(credentials::CredentialError::Locked);
    EXPECT_EQ(set_model_credential({bearer.id, "sk"}, fx.state).error().reason,
              CredentialFailureReason::Locked);
    fx.store->set_unavailable(false);
    EXPECT_EQ(stored(bearer), "<none>");
    EXPECT_EQ(fx.load(), file_before);
}

TEST_F(CredentialCommands, Delete) {
    // Nothing stored: still succeeds.
    auto status = delete_model_credential(bearer.id, fx.state);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (domain::CredentialStatus{bearer.id, false}));

    // A profile without credentials loses what is stored under its key.
    ASSERT_TRUE(fx.store->set_secret(credentials::model_credential_key(open.id), "sk-left-over"));
    ASSERT_TRUE(delete_model_credential(open.id, fx.state).has_value());
    EXPECT_EQ(stored(open), "<none>");
    auto read = fx.state.settings.read();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->models[1].credential_id.has_value());

    EXPECT_EQ(delete_model_credential(json::Uuid::generate_v4(), fx.state).error(),
              CommandError::model_not_found());

    // A profile already removed from the file still loses its key (the panel
    // saves the removal first), and the file is left as it was.
    domain::ModelProfile removed =
        CommandFixture::profile("http://127.0.0.1:9/v1", AuthMode::BearerCredential);
    ASSERT_TRUE(fx.store->set_secret(credentials::model_credential_key(removed.id), "sk-orphan"));
    const auto file_before = fx.load();
    // The error and the removal go together: the store key is derived from the id alone, so no
    // profile is needed to find it.
    EXPECT_EQ(delete_model_credential(removed.id, fx.state).error(),
              CommandError::model_not_found());
    EXPECT_EQ(stored(removed), "<none>");
    EXPECT_EQ(fx.load(), file_before);

    fx.store->set_unavailable(true);
    EXPECT_EQ(delete_model_credential(bearer.id, fx.state).error(),
              CommandError::credential_unavailable());
}

TEST_F(CredentialCommands, UnreadableSettings) {
    { std::ofstream(fx.state.settings.path()) << "[1,"; }
    // The temporary stream has truncated the saved file and closed at the end of its statement, so
    // the commands meet an unfinished array.
    EXPECT_EQ(set_model_credential({bearer.id, "sk"}, fx.state).error(),
              CommandError::settings_unavailable());
    EXPECT_EQ(delete_model_credential(bearer.id, fx.state).error(),
              CommandError::settings_unavailable());
    // The refused set must not have written to the store.
    EXPECT_EQ(stored(bearer), "<none>");
}

}  // namespace
}  // namespace velnara::commands
