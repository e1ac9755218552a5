// The settings store over a real file: defaults for a missing file, migration,
// restored built-in actions, the document checks, the written text, the
// credential flags and failed saves.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <functional>

#include "services/settings/settings_fixture.hpp"

namespace velnara::settings {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

constexpr std::string_view profile_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The key under which a profile's secret is stored: "model:" and the profile id. It has to change
// together with profile_id, or the credential tests would store secrets that no profile refers to.
constexpr std::string_view profile_key = "model:67e55044-10b1-426f-9247-bb680e5fe0c8";

// Looks at names alone, so a directory with the prefix counts whatever it holds. The directory
// passed in must exist, because the iterator throws otherwise.
bool has_temporary_directory(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(temporary_directory_prefix))
            return true;
    return false;
}

// GoogleTest builds the fixture anew for each test, so files, modes and stored secrets do not
// carry over from one test to the next.
class SettingsFile : public test::SettingsFixture {};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndStaysAbsent) {
    auto read = settings_store->read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, domain::default_settings());
    // A read that finds nothing must not create the configuration directory either.
    EXPECT_FALSE(fs::exists(settings_path.parent_path()));

    // The first write creates the directory and the file.
    auto written = settings_store->write(*read);
    ASSERT_TRUE(written.has_value());
    // The file is compared with the document that write returned, not with the one passed in,
    // since write may recompute the credential fields.
    EXPECT_EQ(read_file(settings_path), domain::serialize_settings_file(*written));
    EXPECT_FALSE(has_temporary_directory(settings_path.parent_path()));
}

// Follows symbolic links and keeps just the mode bits, so the result can be compared with an octal
// literal.
unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

TEST_F(SettingsFile, TheFileAndTheDirectoriesMadeForItAreForTheUserAlone) {
    // Neither "made" nor "for" exists yet, so one save has to create two levels, and both must
    // come out closed to group and others.
    const fs::path nested = dir / "made" / "for" / "settings.json";
    ASSERT_TRUE(save_settings_file(nested, domain::default_settings()).has_value());
    EXPECT_EQ(mode_of(dir / "made"), 0700u);
    EXPECT_EQ(mode_of(dir / "made" / "for"), 0700u);
    EXPECT_EQ(mode_of(nested), 0600u);
    // The second save replaces an existing file, a different path from the first one, and must end
    // with the same mode.
    ASSERT_TRUE(save_settings_file(nested, domain::default_settings()).has_value());
    EXPECT_EQ(mode_of(nested), 0600u);

    // A mode the user gave the file that keeps it from others outlives the
    // next save; the parents of the program's own directory stay as they were.
    fs::permissions(nested, fs::perms(0400));
    // Opened up after the save created it. The next save must leave it at 0755, because it is
    // merely an ancestor of the directory that holds the file.
    fs::permissions(dir / "made", fs::perms(0755));
    ASSERT_TRUE(save_settings_file(nested, domain::default_settings()).has_value());
    EXPECT_EQ(mode_of(nested), 0400u);
    EXPECT_EQ(mode_of(dir / "made"), 0755u);
}

// Files left by an earlier version (directory 0755, settings.json 0644):
// others lose their access at the first read, and at a save.
TEST_F(SettingsFile, AnUpgradeTakesBackWhatOthersCouldRead) {
    const fs::path config = settings_path.parent_path();
    // Each row is run once with a read and once with a save, as either may be the first thing to
    // happen after an upgrade.
    for (const bool by_save : {false, true}) {
        SCOPED_TRACE(by_save ? "save" : "read");
        ASSERT_TRUE(save_settings_file(settings_path, domain::default_settings()).has_value());
        // The rows give the file and directory modes before, then after. 0640 and 0604 each let
        // one class of others read and both become 0600. 0620 lets the group write but not read,
        // in a directory that is already 0700, and is expected to stay 0620.
        for (const auto& [file_mode, directory_mode, file_after, directory_after] :
             std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>>{
                 {0644, 0755, 0600, 0700},
                 {0640, 0750, 0600, 0700},
                 {0604, 0711, 0600, 0700},
                 {0620, 0700, 0620, 0700},
             }) {
            // Both modes are set again for every row, since the row before has already tightened
            // them.
            fs::permissions(settings_path, fs::perms(file_mode));
            fs::permissions(config, fs::perms(directory_mode));
            if (by_save)
                ASSERT_TRUE(save_settings_file(settings_path, domain::default_settings()));
            else
                ASSERT_TRUE(settings_store->read().has_value());
            // std::oct makes a failure message print the starting mode in octal, as it is written
            // in the table.
            EXPECT_EQ(mode_of(settings_path), file_after) << std::oct << file_mode;
            EXPECT_EQ(mode_of(config), directory_after) << std::oct << directory_mode;
        }
    }
}

TEST_F(SettingsFile, AFileThatCannotBeExaminedIsAnErrorNotTheDefaults) {
    fs::create_directories(settings_path.parent_path());
    // A link to itself: the file is there but cannot be looked at.
    fs::create_symlink(settings_path.filename(), settings_path);
    EXPECT_EQ(load_settings(settings_path).error(), SettingsError::Io);
    // Were this taken for a missing file, the read would give defaults and the user would not
    // learn that the settings could not be reached.
    EXPECT_EQ(settings_store->read().error(), SettingsError::Io);
    // is_symlink examines the link itself and does not follow it, so this shows that the failed
    // read neither removed nor replaced it.
    EXPECT_TRUE(fs::is_symlink(settings_path));

    // A directory where the file should be.
    fs::remove(settings_path);
    // This time the path can be examined without trouble, but what is there has no text to read.
    fs::create_directory(settings_path);
    EXPECT_EQ(load_settings(settings_path).error(), SettingsError::Io);
}

TEST_F(SettingsFile, ReadFailuresByKind) {
    fs::create_directories(settings_path.parent_path());
    const std::string good = domain::serialize_settings_file(domain::default_settings());
    struct Case {
        std::string name;
        std::string text;
        std::optional<SettingsError> error;
    };
    // Each copy starts as a valid document and is changed in one place, so the expected error can
    // come from that change alone.
    std::string version0 = good, version3 = good, too_small = good;
    // The replacement is below the minimum of 1000 characters. If the defaults no longer contained
    // "18000", find would return npos and replace would throw, so the case cannot quietly turn
    // into a valid document.
    too_small.replace(too_small.find("18000"), 5, "5");
    // The 12 characters are the whole of "version": 2 with its quotes, colon and space.
    version0.replace(version0.find("\"version\": 2"), 12, "\"version\": 0");
    version3.replace(version3.find("\"version\": 2"), 12, "\"version\": 3");
    // The error tells how far a document got. Bytes that are not UTF-8 count as a failed read,
    // text that does not fit the format is a parse error, and a well-formed document with an
    // unsupported version or a refused value is invalid. White space is all that may follow the
    // document.
    const Case cases[] = {
        {"white space after the document", good + " \n\t\r\n", std::nullopt},
        {"text after the document", good + " x", SettingsError::Parse},
        {"a second document", good + "{}", SettingsError::Parse},
        {"not JSON", "settings", SettingsError::Parse},
        {"no version", "{}", SettingsError::Parse},
        {"unknown theme", R"({"version": 2, "theme": "blue"})", SettingsError::Parse},
        {"refused endpoint",
         R"({"version": 2, "models": [{"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "name": "n",
             "endpoint": "ftp://x", "model": "m", "temperature": null, "maxTokens": null,
             "hasCredential": false}]})",
         SettingsError::Parse},
        {"not UTF-8", "{\"version\": 2, \"theme\": \"\xff\"}", SettingsError::Io},
        {"version 0", version0, SettingsError::Invalid},
        {"version 3", version3, SettingsError::Invalid},
        {"fails validation", too_small, SettingsError::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(settings_path, c.text);
        auto loaded = load_settings(settings_path);
        if (c.error) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), *c.error);
            // The store must pass on the same error as load_settings, without turning it into
            // defaults.
            EXPECT_EQ(settings_store->read().error(), *c.error);
            // A refused document is never replaced on a read.
            EXPECT_EQ(read_file(settings_path), c.text);
        } else {
            EXPECT_TRUE(loaded.has_value());
        }
    }
}

TEST_F(SettingsFile, VersionOneIsMigratedAndRewritten) {
    fs::create_directories(settings_path.parent_path());
    domain::AppSettings old = domain::default_settings();
    // Only the version number makes this an old document; the other fields have today's layout.
    old.version = 1;
    old.capture.clipboard_fallback = false;
    // A shortcut set apart from the migrated field shows that the migration keeps the user's other
    // choices.
    old.capture.shortcut = "Ctrl+Shift+K";
    // Written compactly, as another writer might have.
    write_file(settings_path, domain::serialize_settings_reply(old));

    auto read = settings_store->read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, 2u);
    // Migration turns the fallback on even though the old file had it off.
    EXPECT_TRUE(read->capture.clipboard_fallback);
    EXPECT_EQ(read->capture.shortcut, "Ctrl+Shift+K");
    // The rewritten file has the indented layout and the new version, so the next read finds
    // nothing left to migrate.
    EXPECT_EQ(read_file(settings_path), domain::serialize_settings_file(*read));

    // A version-1 document that the checks refuse is neither migrated nor written.
    old.capture.max_selection_characters = 5;
    const std::string refused = domain::serialize_settings_reply(old);
    write_file(settings_path, refused);
    // Validation guards the migration too: a limit of 5 characters is refused, and the old text
    // must survive byte for byte for the user to repair.
    EXPECT_EQ(load_settings(settings_path).error(), SettingsError::Invalid);
    EXPECT_EQ(read_file(settings_path), refused);
}

TEST_F(SettingsFile, MissingBuiltInActionsComeBackAtTheEnd) {
    fs::create_directories(settings_path.parent_path());
    domain::AppSettings settings = domain::default_settings();
    auto chat = std::find_if(settings.actions.begin(), settings.actions.end(),
                             [](const auto& a) { return a.id == "aiChat"; });
    settings.actions.erase(chat);
    // Moves the first action to the end. The order now differs from the defaults, so a read that
    // simply rebuilt the default list would be noticed.
    std::rotate(settings.actions.begin(), settings.actions.begin() + 1, settings.actions.end());
    settings.actions[0].enabled = false;  // a disabled built-in stays as it is
    const std::string disabled_id = settings.actions[0].id;
    write_file(settings_path, domain::serialize_settings_file(settings));

    auto read = settings_store->read();
    ASSERT_TRUE(read.has_value());
    // Five actions were left after the erase, and the restored one makes six.
    ASSERT_EQ(read->actions.size(), 6u);
    EXPECT_EQ(read->actions.back(), domain::default_actions().back());
    // The rotated order is kept: the action that was first in the file is still first, and the
    // missing one went to the end.
    EXPECT_EQ(read->actions[0].id, disabled_id);
    EXPECT_FALSE(read->actions[0].enabled);
    const std::string rewritten = read_file(settings_path);
    EXPECT_EQ(rewritten, domain::serialize_settings_file(*read));

    // Nothing missing: a read leaves the file alone.
    write_file(settings_path, rewritten + "\n");
    ASSERT_TRUE(settings_store->read().has_value());
    EXPECT_EQ(read_file(settings_path), rewritten + "\n");
}

// Each case applies one change to fresh default settings, so a result can be put down to that
// change. The passing cases sit on or just inside a limit, and the failing ones just beyond it.
TEST(ValidateSettings, EveryRule) {
    using Change = std::function<void(domain::AppSettings&)>;
    auto with_profile = [](const std::function<void(domain::ModelProfile&)>& change) -> Change {
        // The change is captured by copy because the parameter refers to a temporary
        // std::function, which is gone by the time the returned function is called.
        return [change](domain::AppSettings& s) {
            s.models.push_back(test::make_profile(profile_id, "Model"));
            change(s.models.back());
        };
    };
    // Both ends of the ranges are allowed: 1000 and 100000 characters, temperatures 0 and 2.
    const std::pair<std::string, Change> passing[] = {
        {"defaults", [](auto&) {}},
        {"1000 characters", [](auto& s) { s.capture.max_selection_characters = 1000; }},
        {"100000 characters", [](auto& s) { s.capture.max_selection_characters = 100000; }},
        {"shortcut with spaces around",
         [](auto& s) { s.capture.shortcut = " \u3000Ctrl+Alt+Z\t"; }},
        {"Super shortcut", [](auto& s) { s.capture.shortcut = "Super+K"; }},
        {"Alt and Shift", [](auto& s) { s.capture.shortcut = "Alt+Shift+K"; }},
        {"one action enabled",
         [](auto& s) {
             // Disabling all actions first and then enabling one shows that a single enabled
             // action is enough; the matching failing case stops after the loop.
             for (auto& a : s.actions)
                 a.enabled = false;
             s.actions[3].enabled = true;
         }},
        {"temperature 2", with_profile([](auto& p) { p.temperature = 2.0; })},
        {"temperature 0", with_profile([](auto& p) { p.temperature = 0.0; })},
        {"header with a leading space",
         with_profile([](auto& p) { p.custom_headers[" Authorization"] = "x"; })},
        {"other headers", with_profile([](auto& p) { p.custom_headers["X-Org"] = "\r\n"; })},
        {"two profiles with one id",
         [](auto& s) {
             // Two profiles may share an id, unlike two actions, whose ids have to differ.
             s.models.push_back(test::make_profile(profile_id, "A"));
             s.models.push_back(test::make_profile(profile_id, "B"));
         }},
    };
    // 999 and 100001 are one step outside the character range. A shortcut needs a modifier other
    // than Shift alone. NaN is listed separately because it compares false with both temperature
    // limits, so a check for values out of range could let it through.
    const std::pair<std::string, Change> failing[] = {
        {"version 1", [](auto& s) { s.version = 1; }},
        {"999 characters", [](auto& s) { s.capture.max_selection_characters = 999; }},
        {"100001 characters", [](auto& s) { s.capture.max_selection_characters = 100001; }},
        {"Shift only", [](auto& s) { s.capture.shortcut = "Shift+Z"; }},
        {"no modifier", [](auto& s) { s.capture.shortcut = "Z"; }},
        {"unparsable shortcut", [](auto& s) { s.capture.shortcut = "Ctrl++Z"; }},
        {"all actions disabled",
         [](auto& s) {
             for (auto& a : s.actions)
                 a.enabled = false;
         }},
        {"no actions", [](auto& s) { s.actions.clear(); }},
        {"duplicate id, second disabled",
         [](auto& s) {
             // The copy is disabled, so the duplicate is refused for its id and not for being a
             // second active action.
             s.actions.push_back(s.actions[0]);
             s.actions.back().enabled = false;
         }},
        {"invalid action", [](auto& s) { s.actions[2].label = "  "; }},
        {"bad placeholder", [](auto& s) { s.actions[2].prompt_template = "{{nope}}"; }},
        {"blank name", with_profile([](auto& p) { p.name = " \u3000"; })},
        {"blank model", with_profile([](auto& p) { p.model = ""; })},
        {"temperature 2.5", with_profile([](auto& p) { p.temperature = 2.5; })},
        {"negative temperature", with_profile([](auto& p) { p.temperature = -0.1; })},
        {"temperature NaN", with_profile([](auto& p) { p.temperature = std::nan(""); })},
        {"extraBody []", with_profile([](auto& p) { p.extra_body = json::Value::array(); })},
        {"extraBody null", with_profile([](auto& p) { p.extra_body = json::Value(); })},
        {"Authorization header",
         with_profile([](auto& p) { p.custom_headers["Authorization"] = "x"; })},
        {"X-API-KEY header", with_profile([](auto& p) { p.custom_headers["X-API-KEY"] = "x"; })},
        {"api-key header", with_profile([](auto& p) { p.custom_headers["api-key"] = "x"; })},
        {"x-auth-token header",
         with_profile([](auto& p) { p.custom_headers["X-Auth-Token"] = "x"; })},
    };
    for (const auto& [name, change] : passing) {
        SCOPED_TRACE(name);
        // A new copy for every case; changes would otherwise pile up and hide which rule was
        // tested.
        auto s = domain::default_settings();
        change(s);
        EXPECT_TRUE(validate_settings(s));
    }
    for (const auto& [name, change] : failing) {
        SCOPED_TRACE(name);
        auto s = domain::default_settings();
        change(s);
        EXPECT_FALSE(validate_settings(s));
    }
}

// The file as written: the layout of the golden text, a profile included.
TEST_F(SettingsFile, WrittenFileEqualsTheGoldenText) {
    domain::AppSettings settings = domain::default_settings();
    settings.theme = domain::Theme::Dark;
    // Text outside ASCII in a list and quotes in the profile name put the writer's encoding and
    // escaping into the golden text.
    settings.capture.application_denylist = {"notepad.exe", "\u5fae\u4fe1"};
    auto profile = test::make_profile(profile_id, "Main \"model\"");
    profile.temperature = 0.7;
    profile.custom_headers = {{"X-Team", "a"}, {"Accept-Language", "zh"}};
    // Empty and nested values with keys out of alphabetical order, so the golden text fixes the
    // order and the layout of free-form JSON as well.
    profile.extra_body =
        json::parse(R"({"top_p": 1, "b": [], "a": {"z": {}, "y": [1, 2.5]}})").value();
    profile.has_credential = true;  // recomputed on write: the store holds a secret
    settings.models.push_back(profile);
    auto other = test::make_profile("00000000-0000-4000-8000-000000000001", "Local");
    other.auth_mode = domain::AuthMode::None;
    other.max_tokens = 4096;
    // This profile uses no authentication, so the leftover credential id must not hold up the
    // write. The golden text shows what becomes of it.
    other.credential_id = "stale";
    settings.models.push_back(other);
    // The secret must be stored before the write, because the write asks the store whether the
    // profile has a credential.
    ASSERT_TRUE(store->set_secret(profile_key, "sk-golden").has_value());

    auto written = settings_store->write(settings);
    ASSERT_TRUE(written.has_value());
    const std::string text = read_file(settings_path);
    EXPECT_EQ(text,
              read_file(fs::path(VELNARA_SETTINGS_TEST_DATA) / "settings_with_profiles.json"));
    // The file ends with the closing brace, without a final newline.
    EXPECT_EQ(text.back(), '}');
    // The secret was in the store during the write, yet just the flag and the key's name may reach
    // the file.
    EXPECT_EQ(text.find("sk-golden"), std::string::npos);

    // What was written reads back as the same document.
    auto read = settings_store->read();
    ASSERT_TRUE(read.has_value());
    // Serialising what was read gives the same text, so a read followed by a write does not alter
    // the file.
    EXPECT_EQ(domain::serialize_settings_file(*read), text);
}

TEST_F(SettingsFile, CredentialFlagsFollowTheStore) {
    domain::AppSettings settings = domain::default_settings();
    auto bearer = test::make_profile(profile_id, "Bearer");
    // A claim in the document has no weight. The flag is worked out from the store on each write,
    // so this one comes back false.
    bearer.has_credential = true;  // claimed, but nothing is stored
    auto none = test::make_profile("00000000-0000-4000-8000-000000000001", "None");
    none.auth_mode = domain::AuthMode::None;
    none.credential_id = "model:00000000-0000-4000-8000-000000000001";
    none.has_credential = true;
    // The order matters below: models[0] is the profile that needs a key, models[1] the one that
    // does not.
    settings.models = {bearer, none};

    auto written = settings_store->write(settings);
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->models[0].has_credential);
    // The credential id is filled in from the profile id even though no secret exists yet; it
    // names where one would be kept.
    EXPECT_EQ(written->models[0].credential_id, std::string(profile_key));
    EXPECT_FALSE(written->models[1].has_credential);
    // Without authentication the id is dropped as well as the flag, although the document supplied
    // both.
    EXPECT_EQ(written->models[1].credential_id, std::nullopt);
    // load_settings works from the path alone, so this compares what is in the file itself with
    // what the write returned.
    EXPECT_EQ(load_settings(settings_path).value(), *written);

    // A secret stored outside the system shows at the next read, even an empty one.
    const std::uint8_t empty_blob[1] = {};
    store->put_blob(profile_key, std::span(empty_blob, 0));
    // The file has not changed since the write and still says false; the true value comes from
    // asking the store during the read.
    EXPECT_TRUE(settings_store->read().value().models[0].has_credential);
    ASSERT_TRUE(store->set_secret(profile_key, "sk-1").has_value());
    EXPECT_TRUE(settings_store->read().value().models[0].has_credential);
    // Reads and writes never read a secret (which could ask the user to
    // unlock the keyring): whether one is stored is enough, even a corrupt one.
    const std::uint8_t odd[3] = {0x73, 0x00, 0x6b};
    store->put_blob(profile_key, odd);
    EXPECT_TRUE(settings_store->read().value().models[0].has_credential);
    // The document passed in still carries its original claims, so the flag in the result again
    // comes from the store.
    EXPECT_TRUE(settings_store->write(settings).value().models[0].has_credential);
    // The count covers all the reads and writes above, so a single fetched secret in any of them
    // would fail here.
    EXPECT_EQ(store->get_count(), 0u);

    // With no store to ask, no key can be used: reads and writes succeed and
    // say so. A store that answers with a failure fails them.
    store->fail_with(credentials::CredentialError::NoService);
    // A missing service gives the same answer as a missing secret, so settings stay usable on a
    // system without a keyring.
    EXPECT_FALSE(settings_store->read().value().models[0].has_credential);
    EXPECT_FALSE(settings_store->write(settings).value().models[0].has_credential);
    store->fail_with(credentials::CredentialError::Unavailable);
    EXPECT_EQ(settings_store->read().error(), SettingsError::CredentialUnavailable);
    // Taken before the failing write, to show that the store is asked before the file is replaced.
    const std::string file_before = read_file(settings_path);
    EXPECT_EQ(settings_store->write(settings).error(), SettingsError::CredentialUnavailable);
    EXPECT_EQ(read_file(settings_path), file_before);

    // Without bearer profiles the store is never asked.
    settings.models = {none};
    store->set_unavailable(false);
    ASSERT_TRUE(settings_store->write(settings).has_value());
    store->set_unavailable(true);
    // The store is unavailable at this point. A lookup would make the read fail, so success shows
    // that none took place.
    EXPECT_TRUE(settings_store->read().has_value());
}

TEST_F(SettingsFile, FailedSavesLeaveThePreviousFileWhole) {
    // An invalid document: refused before anything touches the disk.
    domain::AppSettings invalid = domain::default_settings();
    // Far below the minimum of 1000, so validation is what stops this save.
    invalid.capture.max_selection_characters = 1;
    EXPECT_EQ(save_settings_file(settings_path, invalid).error(), SettingsError::Invalid);
    EXPECT_EQ(settings_store->write(invalid).error(), SettingsError::Invalid);
    // Even the directory is still absent, so the check ran before any path was created.
    EXPECT_FALSE(fs::exists(settings_path.parent_path()));

    // The directory cannot be created: a file stands in its way.
    write_file(dir / "blocker", "x");
    EXPECT_EQ(
        save_settings_file(dir / "blocker" / "settings.json", domain::default_settings()).error(),
        SettingsError::Io);

    // The rename fails: a directory holds the target's name.
    fs::create_directories(dir / "taken" / "settings.json" / "inside");
    EXPECT_EQ(
        save_settings_file(dir / "taken" / "settings.json", domain::default_settings()).error(),
        SettingsError::Io);
    // A failed save clears its own temporary directory and does not leave it for the next one.
    EXPECT_FALSE(has_temporary_directory(dir / "taken"));

    // The write fails half-way (file size limit, in a child process): the old file stays whole.
    ASSERT_TRUE(save_settings_file(settings_path, domain::default_settings()).has_value());
    const std::string old_text = read_file(settings_path);
    domain::AppSettings big = domain::default_settings();
    // 2000 entries of 40 characters come to at least 80000 bytes, far over the 4096-byte limit set
    // below, so the write is sure to be cut short.
    big.capture.application_denylist.assign(2000, std::string(40, 'x'));
    // The size limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privileges. A child keeps it away from the remaining tests.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write return an error,
        // which is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = save_settings_file(settings_path, big);
        // The exit status carries the result to the parent: 0 for the expected Io error, 1 for
        // success or another error. _exit ends the child at once, without running the rest of the
        // test or its cleanup on files the parent still uses.
        _exit(!saved && saved.error() == SettingsError::Io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal must be
    // caught here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(settings_path), old_text);
    // The child removed its temporary directory despite the limit, since deleting files does not
    // make any of them grow.
    EXPECT_FALSE(has_temporary_directory(settings_path.parent_path()));
}

TEST_F(SettingsFile, AbandonedTemporaryDirectoriesAreRemovedByTheNextSave) {
    const fs::path config = settings_path.parent_path();
    fs::create_directories(config / (std::string(temporary_directory_prefix) + "aB3xY9"));
    // A piece of JSON cut off in the middle, as a save killed while writing would leave it. The
    // second directory stays empty, like one killed before its file was created.
    write_file(config / (std::string(temporary_directory_prefix) + "aB3xY9") / "tmpfile.tmp",
               "{\"ver");
    fs::create_directories(config / (std::string(temporary_directory_prefix) + "Q1w2E3"));
    // Not ours: a different name, or holding something else.
    fs::create_directories(config / ".velnara-settings-other");
    // The prefix matches here, but the directory holds another directory, so the name alone must
    // not be enough for removal.
    fs::create_directories(config / (std::string(temporary_directory_prefix) + "Zz0Zz0") / "keep");

    ASSERT_TRUE(save_settings_file(settings_path, domain::default_settings()).has_value());
    // The paths are checked one by one because has_temporary_directory would still find the
    // directory that is meant to stay.
    EXPECT_FALSE(fs::exists(config / (std::string(temporary_directory_prefix) + "aB3xY9")));
    EXPECT_FALSE(fs::exists(config / (std::string(temporary_directory_prefix) + "Q1w2E3")));
    EXPECT_TRUE(fs::exists(config / ".velnara-settings-other"));
    // Checking the inner directory shows that the contents were left alone, not just the outer
    // name.
    EXPECT_TRUE(fs::exists(config / (std::string(temporary_directory_prefix) + "Zz0Zz0") / "keep"));
}

}  // namespace
}  // namespace velnara::settings
