/*
 * Seals text with protect_for_user and opens it with unprotect_for_user, against key files inside
 * a sandbox folder. The protect call comes first in each test because it is the one that makes the
 * key file; opening only reads it. Around that round trip the tests damage blocks, swap keys,
 * spoil the key file and race several threads for its creation. earlier_block builds a version 1
 * block directly with OpenSSL, so the old layout is checked independently of the code under test.
 * The list behind take_set_aside_key_files is not tied to a path, so it has to be emptied before
 * its entries are counted.
 */
#include "platform/protect.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <thread>

namespace pylo::platform {
namespace {

using pylo::testing::read_file;
using pylo::testing::write_file;

class ProtectTest : public ::testing::Test {
  protected:
    // Only computes a path. Neither "data" nor "nested" is created here, so the first protect call
    // has to make the folders as well as the key.
    std::filesystem::path key() const { return box.path("data/nested/protection.key"); }
    pylo::testing::Sandbox box;
};

TEST_F(ProtectTest, RoundTripUnderAKeyCreatedOnFirstUse) {
    ASSERT_FALSE(std::filesystem::exists(key()));
    auto blob = protect_for_user(key(), "secret text");
    ASSERT_TRUE(blob.ok()) << blob.error().display();
    EXPECT_EQ(blob->find("secret text"), std::string::npos);
    // The version byte is 2 here, while earlier_block writes 1.
    EXPECT_TRUE(blob->starts_with("PYLO\x02"));

    struct stat st {};
    ASSERT_EQ(::stat(key().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::string key_bytes = read_file(key());

    auto plain = unprotect_for_user(key(), *blob);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "secret text");

    // A fresh nonce every time; the key stays.
    auto second = protect_for_user(key(), "secret text");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*second, *blob);
    EXPECT_EQ(read_file(key()), key_bytes);
    for (const auto& entry : std::filesystem::directory_iterator(key().parent_path()))
        EXPECT_EQ(entry.path(), key()); // no temporary file left behind
}

TEST_F(ProtectTest, TamperedTruncatedOrForeignBlocksFail) {
    auto blob = protect_for_user(key(), "payload");
    ASSERT_TRUE(blob.ok());
    // Flips the lowest bit of one byte at a time, so the version byte 0x02 becomes 0x03, for
    // example. Header, body and end must all be covered by the check, and each failure must give
    // the same message, so the error does not tell which part was wrong.
    for (std::size_t i = 0; i < blob->size(); ++i) {
        std::string changed = *blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        auto r = unprotect_for_user(key(), changed);
        ASSERT_FALSE(r.ok()) << "byte " << i;
        EXPECT_EQ(r.error().display(), "configuration error: DPAPI CryptUnprotectData failed");
    }
    // Lengths run from 0, the empty block, to one byte short of the whole; the full length is left
    // out because it would open.
    for (std::size_t n = 0; n < blob->size(); ++n)
        EXPECT_FALSE(unprotect_for_user(key(), blob->substr(0, n)).ok()) << n;
    EXPECT_FALSE(unprotect_for_user(key(), *blob + "x").ok());

    // This block is intact and holds the same payload; only the key differs.
    auto foreign = protect_for_user(box.path("other.key"), "payload");
    ASSERT_TRUE(foreign.ok());
    EXPECT_FALSE(unprotect_for_user(key(), *foreign).ok());
}

// A block as earlier versions made it: "PYLO", version 1, nonce, ciphertext, tag; the first five
// bytes authenticated.
std::string earlier_block(const std::string& key, const std::string& plain) {
    // The explicit length 5 fixes the header size, and the nonce is twelve fixed bytes, so the
    // same key and text give the same block. For the 14 characters of "earlier secret" the result
    // is 5 + 12 + 14 + 16 = 47 bytes.
    std::string blob = std::string("PYLO\x01", 5) + std::string(12, '\x07');
    // OpenSSL takes the key as a bare pointer and reads 32 bytes for AES-256, so the key string
    // must be at least that long.
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 5);
    std::string cipher(plain.size(), '\0');
    unsigned char tag[16];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Twelve bytes is the default nonce length for GCM, so no call to set it is needed.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, nonce), 1);
    // A null output marks the input as authenticated but not encrypted. This has to come before
    // the plaintext is fed in.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(blob.data()), 5), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
              1);
    // GCM keeps the ciphertext as long as the plaintext and has nothing left to write here, hence
    // the null output. The call completes the tag, which can be fetched only afterwards.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(ctx);
    return blob + cipher + std::string(reinterpret_cast<const char*>(tag), 16);
}

TEST_F(ProtectTest, BlocksOfEarlierVersionsStillOpen) {
    // The block is thrown away; the call is made for the key file that earlier_block needs.
    ASSERT_TRUE(protect_for_user(key(), "make the key").ok());
    const std::string block = earlier_block(read_file(key()), "earlier secret");
    auto plain = unprotect_for_user(key(), block);
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    EXPECT_EQ(*plain, "earlier secret");
    std::string changed = block;
    changed[4] = '\x02'; // read as a block that names its key: the authenticated header differs
    EXPECT_FALSE(unprotect_for_user(key(), changed).ok());
    // Under the protection of a run without a Secret Service, too.
    UserProtection protection(key(), box.path("data"));
    if (!session_bus_named()) {
        auto opened = protection.unprotect(block);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        EXPECT_EQ(*opened, "earlier secret");
    }
}

TEST_F(ProtectTest, UnprotectNeverCreatesAKey) {
    // Sealed under another key file, so key() is still absent when the block is opened below.
    auto blob = protect_for_user(box.path("first.key"), "x");
    ASSERT_TRUE(blob.ok());
    auto r = unprotect_for_user(key(), *blob);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "DPAPI CryptUnprotectData failed");
    EXPECT_FALSE(std::filesystem::exists(key()));
}

TEST_F(ProtectTest, DamagedKeyFileIsSetAsideAndANewKeyMade) {
    auto before = protect_for_user(key(), "old");
    ASSERT_TRUE(before.ok());
    // Both kinds of damage are cut from this 32-byte key. The list is then drained, so that the
    // counts of 1 below cover only what this test causes.
    const std::string whole = read_file(key());
    (void)take_set_aside_key_files();
    std::filesystem::path aside = key();
    aside += ".damaged";
    // The second name gets a number because the first pass already occupies ".damaged" with its 31
    // bytes.
    std::filesystem::path second = key();
    second += ".damaged.1";

    // Cut, then longer than a key: each is moved aside under its own name, never used again.
    for (const auto& [damage, where] : {std::pair{whole.substr(0, 31), aside}, std::pair{whole + "x", second}}) {
        write_file(key(), damage);
        auto blob = protect_for_user(key(), "new");
        ASSERT_TRUE(blob.ok()) << blob.error().display();
        EXPECT_EQ(read_file(where), damage);
        auto set_aside = take_set_aside_key_files();
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_EQ(set_aside[0].from, key());
        EXPECT_EQ(set_aside[0].to, where);
        EXPECT_EQ(*unprotect_for_user(key(), *blob), "new");
        // In the second pass the damaged file still begins with the complete old key. Reading just
        // its first 32 bytes would open this block, so the check shows that an overlong file is
        // rejected whole.
        EXPECT_FALSE(unprotect_for_user(key(), *before).ok()) << "what the lost key sealed stays lost";
    }

    // A folder in the key's place is no key either.
    std::filesystem::remove(key());
    // The key file has to be removed first, since a folder cannot be made where a regular file
    // stands.
    std::filesystem::create_directories(key());
    auto blob = protect_for_user(key(), "x");
    ASSERT_TRUE(blob.ok()) << blob.error().display();
    EXPECT_EQ(take_set_aside_key_files().size(), 1u);
    EXPECT_EQ(*unprotect_for_user(key(), *blob), "x");
}

TEST_F(ProtectTest, RacingFirstUsersShareOneKey) {
    // Threads started one after another reach the key at staggered moments, some while the
    // first creator links it in; the window is small, so many rounds, each with a fresh key.
    constexpr int kRounds = 100;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        // Each round has its own folder, not yet made, so the threads race to create the folder as
        // well as the key.
        const auto key_file = box.path("race/" + std::to_string(round) + "/protection.key");
        // Every slot starts as an error, so one that was never filled fails the check below. The
        // vector is not resized afterwards and each thread writes only its own slot, so no lock is
        // needed.
        std::vector<Result<std::string>> blobs(kThreads, AppError::config("not run"));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { blobs[t] = protect_for_user(key_file, "value " + std::to_string(t)); });
        // Joining makes the threads' writes to the slots visible before they are read.
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(blobs[t].ok()) << "round " << round << ", thread " << t;
            // If two threads had sealed under different keys, only blocks made with the key left
            // in the file would open, and the others would fail here.
            auto plain = unprotect_for_user(key_file, *blobs[t]);
            ASSERT_TRUE(plain.ok()) << "round " << round << ", thread " << t;
            EXPECT_EQ(*plain, "value " + std::to_string(t));
        }
    }
}

} // namespace
} // namespace pylo::platform
