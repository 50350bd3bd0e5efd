/*
 * Exercises the per-kind secret store through its public functions against real files in a
 * temporary sandbox. A write protects the text with a key file kept in the secrets folder and
 * stores the result as hex, one file per kind; a read reverses that. Reads have two layers: the
 * outer result reports failure, while the inner optional is empty when nothing usable is stored.
 * Several tests change the files directly between a write and a read, to pin down which changes
 * are tolerated, which count as absent and which fail.
 */
#include "state/secrets.h"

#include "records/text.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pylo {
namespace {

using testing::read_file;
using testing::write_file;

// Gives each test its own sandbox and path set, so keys and secrets from one test are not on disk
// for the next.
class SecretsTest : public ::testing::Test {
  protected:
    SecretsTest() : paths(project_paths_under(box.path("roaming"), box.path("local"))) {}

    // Returns the raw file contents, bypassing read_secret, so tests can inspect or alter the
    // protected form.
    std::string stored_hex(SecretKind kind) { return read_file(secret_file(paths, kind)); }

    // Must stay declared before paths: members initialise in declaration order, and the
    // constructor calls box.path() to build paths.
    testing::Sandbox box;
    ProjectPaths paths;
};

// Compares paths only and touches no file. These names locate data already on disk, so renaming
// one would make an existing secret or key look absent.
TEST_F(SecretsTest, FileNames) {
    EXPECT_EQ(secret_file(paths, SecretKind::ApiToken), paths.secrets_dir / "api_token.dpapi");
    EXPECT_EQ(secret_file(paths, SecretKind::RefreshToken), paths.secrets_dir / "refresh_token.dpapi");
    EXPECT_EQ(secret_file(paths, SecretKind::WorkerToken), paths.secrets_dir / "worker_token.dpapi");
    EXPECT_EQ(secret_file(paths, SecretKind::DiscordWebhook), paths.secrets_dir / "discord_webhook.dpapi");
    EXPECT_EQ(protection_key_file(paths), paths.secrets_dir / "protection.key");
}

TEST_F(SecretsTest, KeyLivesBesideTheSecretsSoClearingTheDataFolderLosesNothing) {
    // The first write also creates the key file, which the stat below relies on.
    ASSERT_TRUE(write_secret(paths, SecretKind::DiscordWebhook, "https://discord.com/api/webhooks/1/t").ok());
    struct stat st {};
    ASSERT_EQ(::stat(protection_key_file(paths).c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove_all(paths.data_dir);
    auto back = read_secret(paths, SecretKind::DiscordWebhook);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, std::optional<std::string>("https://discord.com/api/webhooks/1/t"));
}

TEST_F(SecretsTest, AnEarlierKeyInTheDataFolderIsMovedOnce) {
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "kept").ok());
    std::filesystem::create_directories(paths.data_dir);
    // Recreates the earlier layout by moving the live key. The folder is created first because
    // rename does not make missing parents.
    std::filesystem::rename(protection_key_file(paths), earlier_protection_key_file(paths));
    adopt_earlier_protection_key(paths);
    EXPECT_FALSE(std::filesystem::exists(earlier_protection_key_file(paths)));
    struct stat st {};
    ASSERT_EQ(::stat(protection_key_file(paths).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Reading the old value proves the key's content survived the move; a freshly generated key
    // could not open it.
    EXPECT_EQ(*read_secret(paths, SecretKind::ApiToken), std::optional<std::string>("kept"));

    // A key already beside the secrets is never replaced by a stray earlier one.
    const std::string current = read_file(protection_key_file(paths));
    write_file(earlier_protection_key_file(paths), std::string(32, 'x'));
    adopt_earlier_protection_key(paths);
    EXPECT_EQ(read_file(protection_key_file(paths)), current);
}

TEST_F(SecretsTest, RoundTripKeepsSurroundingBlanksAndNeverStoresThePlaintext) {
    const std::string secret = "  tok\xC3\xA9n-with-blanks \t";
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, secret).ok());
    auto back = read_secret(paths, SecretKind::ApiToken);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, std::optional<std::string>(secret));

    std::string hex = stored_hex(SecretKind::ApiToken);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(hex.size() % 2, 0u);
    // The secret is 22 bytes, so its bare hex would be 44 digits. The stored text must be longer,
    // since it carries more than the secret's own bytes.
    EXPECT_GT(hex.size(), 2 * secret.size());
    // The file is hex, so a search for plain "tok" would prove nothing; its encoded bytes, 746f6b,
    // are what must be missing.
    EXPECT_EQ(hex.find(text::to_hex(std::string_view("tok"))), std::string::npos);
    // Covers the whole sandbox, so the key file and any leftover temporary file are searched for
    // the raw text too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_file(entry.path()).find("tok\xC3\xA9n"), std::string::npos) << entry.path();
    }

    struct stat st {};
    ASSERT_EQ(::stat(secret_file(paths, SecretKind::ApiToken).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Other kinds are separate files.
    auto other = read_secret(paths, SecretKind::RefreshToken);
    // A kind that was never written is a successful read with an empty optional, not an error.
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->has_value());

    // Writing again replaces the value; each write is protected afresh.
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, secret).ok());
    EXPECT_NE(stored_hex(SecretKind::ApiToken), hex);
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "second").ok());
    EXPECT_EQ(*read_secret(paths, SecretKind::ApiToken), std::optional<std::string>("second"));
}

TEST_F(SecretsTest, BlankTextDeletes) {
    ASSERT_TRUE(write_secret(paths, SecretKind::WorkerToken, "value").ok());
    ASSERT_TRUE(write_secret(paths, SecretKind::WorkerToken, "   ").ok());
    EXPECT_FALSE(std::filesystem::exists(secret_file(paths, SecretKind::WorkerToken)));
    auto back = read_secret(paths, SecretKind::WorkerToken);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->has_value());

    std::filesystem::remove_all(paths.secrets_dir);
    // A blank write with no folder present still succeeds and creates the folder, but leaves
    // neither a secret nor a key in it.
    ASSERT_TRUE(write_secret(paths, SecretKind::DiscordWebhook, "").ok());
    EXPECT_TRUE(std::filesystem::is_directory(paths.secrets_dir));
    EXPECT_TRUE(std::filesystem::is_empty(paths.secrets_dir));

    ASSERT_TRUE(write_secret(paths, SecretKind::DiscordWebhook, "x").ok());
    ASSERT_TRUE(delete_secret(paths, SecretKind::DiscordWebhook).ok());
    // Deleting twice is deliberate: a file that is already gone counts as success.
    ASSERT_TRUE(delete_secret(paths, SecretKind::DiscordWebhook).ok());
    EXPECT_FALSE(std::filesystem::exists(secret_file(paths, SecretKind::DiscordWebhook)));
}

TEST_F(SecretsTest, StoredTextVariants) {
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "abc").ok());
    const std::string hex = stored_hex(SecretKind::ApiToken);
    std::string upper = hex;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Hex digits are accepted in either case, and whitespace around them is ignored.
    for (const std::string& content : {hex + "\n", " \r\n" + upper + "\t", upper}) {
        write_file(secret_file(paths, SecretKind::ApiToken), content);
        auto back = read_secret(paths, SecretKind::ApiToken);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, std::optional<std::string>("abc"));
    }
    // Blank content reads as absent, including a Unicode space (U+2003) that an ASCII-only check
    // would miss.
    for (const std::string& content : {std::string(), std::string(" \n\t "), std::string("\xE2\x80\x83")}) {
        write_file(secret_file(paths, SecretKind::ApiToken), content);
        auto back = read_secret(paths, SecretKind::ApiToken);
        ASSERT_TRUE(back.ok());
        EXPECT_FALSE(back->has_value());
    }
}

TEST_F(SecretsTest, DamagedBlocksReadAsAbsentAndStayInPlace) {
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "real").ok());
    std::string hex = stored_hex(SecretKind::ApiToken);
    std::string tampered = hex;
    // Swaps one middle digit for a different one, so the text keeps its length and stays valid
    // hex; only opening the block can reveal the change.
    tampered[hex.size() / 2] = tampered[hex.size() / 2] == '0' ? '1' : '0';

    // Not hexadecimal (cut to an odd length, edited, not text), or hexadecimal that does not
    // open (a bad header, cut to an even length, tampered): each is absent, noted, never repaired.
    const std::string cases[] = {
        "abc", "zz00", "0g", "00 0", "00'a", "\xC3\xA9", std::string("00\x01" "0"), "\xFF\xFE",
        hex.substr(0, hex.size() - 1), "00", tampered, hex.substr(0, hex.size() - 2),
    };
    // Notices are fetched without a paths argument, so they are not tied to this fixture. Draining
    // them first keeps earlier ones out of the exact comparison below.
    for (const std::string& content : cases) {
        (void)take_undecryptable_secret_notices();
        write_file(secret_file(paths, SecretKind::ApiToken), content);
        auto back = read_secret(paths, SecretKind::ApiToken);
        ASSERT_TRUE(back.ok()) << content << ": " << back.error().display();
        EXPECT_FALSE(back->has_value()) << content;
        auto stored = secret_stored(paths, SecretKind::ApiToken);
        ASSERT_TRUE(stored.ok()) << content << ": " << stored.error().display();
        EXPECT_FALSE(*stored) << content;
        EXPECT_EQ(read_file(secret_file(paths, SecretKind::ApiToken)), content);
        // Both read_secret and secret_stored met the damaged block, yet the kind is listed once.
        // Taking the notices also clears them, as the next check shows.
        EXPECT_EQ(take_undecryptable_secret_notices(), std::vector<SecretKind>{SecretKind::ApiToken}) << content;
        EXPECT_TRUE(take_undecryptable_secret_notices().empty()) << "noticed once";
        // Damaged content does not block a new write, which replaces it without a prior delete.
        ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "new").ok());
        EXPECT_EQ(*read_secret(paths, SecretKind::ApiToken), std::optional<std::string>("new"));
    }
}

TEST_F(SecretsTest, AnotherUsersFileCannotBeRead) {
    ASSERT_TRUE(write_secret(paths, SecretKind::RefreshToken, "mine").ok());
    ProjectPaths other = project_paths_under(box.path("other/roaming"), box.path("other/local"));
    ASSERT_TRUE(write_secret(other, SecretKind::RefreshToken, "theirs").ok());
    // The copied block is intact, but it was protected under the other tree's key, so it reads as
    // absent here.
    write_file(secret_file(paths, SecretKind::RefreshToken),
               read_file(secret_file(other, SecretKind::RefreshToken)));
    auto back = read_secret(paths, SecretKind::RefreshToken);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->has_value());
    (void)take_undecryptable_secret_notices();
}

TEST_F(SecretsTest, UnwritableStoreFailsWithIo) {
    // A plain file sits where the secrets folder belongs, so the folder cannot be created. The
    // literal must match paths.secrets_dir, or the write would succeed.
    write_file(box.path("roaming/Pylo/Pylo Desktop Client/config/secrets"), "a file in the way");
    Status s = write_secret(paths, SecretKind::ApiToken, "value");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
    // The error text must not leak the secret being written.
    EXPECT_EQ(s.error().message().find("value"), std::string::npos);
}

} // namespace
} // namespace pylo
