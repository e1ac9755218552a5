// The in-memory store keeps the contract of the real one, and can be made to fail.

#include "services/credentials/memory_credential_store.hpp"

#include "services/credentials/store_contract.hpp"

namespace velnara::credentials {
namespace {

// Gives the shared contract suite a store to test and a way to plant raw bytes without going
// through set_secret. The service name is unused here.
struct MemoryBackend {
    static std::unique_ptr<CredentialStore> make(std::string) {
        return std::make_unique<MemoryCredentialStore>();
    }
    static void put_blob(CredentialStore& store, std::string, std::string key,
                         std::vector<std::uint8_t> blob) {
        // static_cast checks nothing at run time, so this holds only for a store that came from
        // make.
        static_cast<MemoryCredentialStore&>(store).put_blob(key, blob);
    }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, CredentialStoreContract, MemoryBackend);
}

namespace {

TEST(MemoryCredentialStore, UnavailableFailsEveryOperationWithAValidKey) {
    MemoryCredentialStore store;
    // Saved before the failure is switched on, so the last check can show that the refused set and
    // delete changed nothing.
    ASSERT_TRUE(store.set_secret(contract::key_a, "kept").has_value());
    store.set_unavailable(true);
    EXPECT_EQ(store.set_secret(contract::key_a, "new").error(), CredentialError::Unavailable);
    EXPECT_EQ(store.get_secret(contract::key_a).error(), CredentialError::Unavailable);
    EXPECT_EQ(store.delete_secret(contract::key_a).error(), CredentialError::Unavailable);
    EXPECT_EQ(store.has_secret(contract::key_a).error(), CredentialError::Unavailable);
    // The key is checked before availability, so a bad key is named as such even now.
    EXPECT_EQ(store.get_secret("bad key").error(), CredentialError::InvalidKey);
    store.set_unavailable(false);
    EXPECT_EQ(store.get_secret(contract::key_a).value()->view(), "kept");
}

}  // namespace
}  // namespace velnara::credentials
