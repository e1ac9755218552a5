#pragma once
// What every credential store must do, run against each backend. A backend
// type provides:
//   static std::unique_ptr<CredentialStore> make(std::string service_name);
//   static void put_blob(CredentialStore&, std::string service_name,
//                        std::string key, std::vector<std::uint8_t> blob);
// put_blob stores raw bytes the way another program could, bypassing our encoding.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/credentials/credential_store.hpp"

namespace velnara::credentials::contract {

template <class Backend>
class CredentialStoreContract : public ::testing::Test {
  protected:
    void SetUp() override {
        // A service name of its own per test: no test sees another's entries.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        service_ = std::string("VelnaraTest-") + info->name();
        store_ = Backend::make(service_);
    }
    CredentialStore& store() { return *store_; }

    std::optional<std::string> read(std::string_view key) {
        auto secret = store_->get_secret(key);
        EXPECT_TRUE(secret.has_value());
        if (!secret || !*secret)
            return std::nullopt;
        return std::string((*secret)->view());
    }

    std::string service_;
    std::unique_ptr<CredentialStore> store_;
};

TYPED_TEST_SUITE_P(CredentialStoreContract);

constexpr std::string_view key_a = "model:67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view key_b = "model:00000000-0000-4000-8000-000000000001";

TYPED_TEST_P(CredentialStoreContract, SetGetReplaceDelete) {
    auto& store = this->store();
    EXPECT_EQ(this->read(key_a), std::nullopt);
    EXPECT_EQ(store.has_secret(key_a), false);
    ASSERT_TRUE(store.set_secret(key_a, "sk-first").has_value());
    EXPECT_EQ(store.has_secret(key_a), true);
    ASSERT_TRUE(store.set_secret(key_b, "\u5bc6\u94a5 \U0001F511").has_value());
    EXPECT_EQ(this->read(key_a), "sk-first");
    EXPECT_EQ(this->read(key_b), "\u5bc6\u94a5 \U0001F511");

    ASSERT_TRUE(store.set_secret(key_a, "sk-second").has_value());
    EXPECT_EQ(this->read(key_a), "sk-second");

    ASSERT_TRUE(store.delete_secret(key_a).has_value());
    EXPECT_EQ(this->read(key_a), std::nullopt);
    EXPECT_EQ(store.has_secret(key_a), false);
    EXPECT_EQ(this->read(key_b), "\u5bc6\u94a5 \U0001F511");
    // Deleting what is not there succeeds.
    EXPECT_TRUE(store.delete_secret(key_a).has_value());
}

TYPED_TEST_P(CredentialStoreContract, SizeLimitIs1280Units) {
    auto& store = this->store();
    const std::string longest(1280, 'k');
    ASSERT_TRUE(store.set_secret(key_a, longest).has_value());
    EXPECT_EQ(this->read(key_a), longest);

    // Too long: refused, and the stored secret is left as it was.
    auto refused = store.set_secret(key_a, std::string(1281, 'x'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CredentialError::Unavailable);
    EXPECT_EQ(this->read(key_a), longest);

    auto refused_new = store.set_secret(key_b, std::string(1281, 'x'));
    ASSERT_FALSE(refused_new.has_value());
    EXPECT_EQ(this->read(key_b), std::nullopt);
}

TYPED_TEST_P(CredentialStoreContract, RefusesEmptySecretsAndBadKeys) {
    auto& store = this->store();
    auto empty = store.set_secret(key_a, "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), CredentialError::Unavailable);
    EXPECT_EQ(this->read(key_a), std::nullopt);

    for (std::string_view bad :
         {std::string_view(), std::string_view("model x"), std::string_view("a/b")}) {
        EXPECT_EQ(store.set_secret(bad, "s").error(), CredentialError::InvalidKey);
        EXPECT_EQ(store.get_secret(bad).error(), CredentialError::InvalidKey);
        EXPECT_EQ(store.delete_secret(bad).error(), CredentialError::InvalidKey);
        EXPECT_EQ(store.has_secret(bad).error(), CredentialError::InvalidKey);
    }
}

TYPED_TEST_P(CredentialStoreContract, StoredBlobsAreReadByTheRules) {
    auto& store = this->store();
    // Written by another program: an empty blob is a secret that is present.
    TypeParam::put_blob(store, this->service_, std::string(key_a), {});
    auto present = store.get_secret(key_a);
    ASSERT_TRUE(present.has_value());
    ASSERT_TRUE(present->has_value());
    EXPECT_TRUE((*present)->empty());

    const std::vector<std::uint8_t> corrupt[] = {
        {0x73, 0x00, 0x6b},  // odd byte count
        {0x3d, 0xd8},        // an unpaired lead surrogate
    };
    for (const auto& blob : corrupt) {
        TypeParam::put_blob(store, this->service_, std::string(key_b), blob);
        auto read = store.get_secret(key_b);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), CredentialError::Unavailable);
        // Present all the same: telling so reads no secret.
        EXPECT_EQ(store.has_secret(key_b), true);
    }
    // A corrupt entry can still be deleted.
    EXPECT_TRUE(store.delete_secret(key_b).has_value());
    EXPECT_EQ(this->read(key_b), std::nullopt);
}

TYPED_TEST_P(CredentialStoreContract, ServiceNamesKeepEntriesApart) {
    auto other = TypeParam::make(this->service_ + "-other");
    ASSERT_TRUE(this->store().set_secret(key_a, "mine").has_value());
    auto theirs = other->get_secret(key_a);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_FALSE(theirs->has_value());
    EXPECT_EQ(other->has_secret(key_a), false);
    EXPECT_TRUE(other->delete_secret(key_a).has_value());
    EXPECT_EQ(this->read(key_a), "mine");
}

REGISTER_TYPED_TEST_SUITE_P(CredentialStoreContract, SetGetReplaceDelete, SizeLimitIs1280Units,
                            RefusesEmptySecretsAndBadKeys, StoredBlobsAreReadByTheRules,
                            ServiceNamesKeepEntriesApart);

}  // namespace velnara::credentials::contract
