/*
 * Runs the updater against a local HTTPS host, from fetching the signed manifest to the checked
 * archive arriving in the download folder. The fixture points HOME, TMPDIR and the update settings
 * at a throwaway folder and a freshly made signing key, so each test starts from an installed
 * 0.1.6 and one trusted key. A typical test publishes an archive with its signature, takes or
 * edits the resulting offer, then calls the updater and checks the exact message and what is left
 * on disk. Settings, environment and transfer limits belong to the whole process, so they are put
 * back after each test. The last tests call the file reservation, the copy and the folder lookup
 * directly, without the network.
 */
#include "core/config.h"
#include "core/update/manifest.h"
#include "core/update/release_key.h"
#include "core/update/updater.h"
#include "support/temp_dir.h"
#include "support/update_host.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace tav::update {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

// The fixture's check address ends in this path, and several redirects lead to it, so a chain that
// is followed to its end finds the signed manifest.
constexpr const char* kManifestPath = "/tavelorin/updates/latest.json";

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. An unset variable is saved as nullopt, apart from one set to an empty string. The
    // name is kept as a bare pointer, so it must outlive this object, as string literals do.
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    // Values go back newest first. If one name was set twice, its first saved value, the one from
    // before the test, is written last and stays.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first, it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first);
            }
        }
    }

private:
    // One entry for each call to set, in call order; the destructor depends on that order.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A missing folder counts as empty, since the updater may have removed it or not made it. Asking
// is_empty about a missing path would throw and hide the real result of the test.
bool is_empty_folder(const fs::path& folder) {
    return !fs::exists(folder) || fs::is_empty(folder);
}

// Shared setup for the tests that need a host, a key and private folders. The helpers come in two
// kinds: publish functions put replies on the host and build the matching offer, while
// check_failure and expect_refused turn the updater's exceptions into checks.
class UpdaterTest : public ::testing::Test {
protected:
    // Every test gets real Downloads and tmp folders before the environment names them, so the
    // updater cannot reach the user's own. The key id is derived from the same public key that is
    // configured, which keeps the two settings in agreement.
    void SetUp() override {
        fs::create_directories(home() / "Downloads");
        fs::create_directories(tmp());
        env.set("HOME", home().string());
        env.set("XDG_CONFIG_HOME", (home() / ".config").string());
        env.set("TMPDIR", tmp().string());
        config::set("APP_VERSION", "0.1.6");
        config::set("UPDATE_CHECK_URL", host.url(kManifestPath));
        config::set("UPDATE_CA_FILE", host.ca_file().string());
        config::set("UPDATE_PUBLIC_KEY", key.public_key_b64());
        config::set("UPDATE_TEAM_ID", key_id(key.public_key_b64()));
        config::set("UPDATE_CHECK_ENABLED", true);
    }
    // Undoes the process-wide settings and transfer limits, which would otherwise leak into the
    // next test. The environment needs no step here: the env member restores it when the fixture
    // is destroyed, after TearDown.
    void TearDown() override {
        config::reset_to_defaults();
        set_transfer_limits({});
    }

    fs::path home() const { return dir / "home"; }
    fs::path tmp() const { return dir / "tmp"; }
    fs::path downloads() const { return home() / "Downloads"; }

    void publish_manifest(const Json& payload) {
        host.serve(kManifestPath, key.sign_manifest(payload));
    }

    // Limits short enough for a test: two seconds a request, one second of crawling.
    void short_limits() {
        // Starts from the default limits, so low_speed_bytes keeps its default here. At 1e12 bytes
        // a second an archive's size adds next to nothing to its two seconds.
        TransferLimits limits;
        limits.manifest_s = 2;
        limits.signature_s = 2;
        limits.archive_extra_s = 2;
        limits.archive_bytes_per_s = 1e12;
        limits.low_speed_time_s = 1;
        set_transfer_limits(limits);
    }
    // For replies that must end at a size cap: time limits no busy machine can reach first (the
    // request ends at the cap well before them).
    void long_limits() {
        // One byte over 120 seconds is the loosest low-speed rule that is still a rule, so a reply
        // that keeps sending cannot break it before it reaches its byte cap.
        TransferLimits limits;
        limits.manifest_s = 120;
        limits.signature_s = 120;
        limits.archive_extra_s = 120;
        limits.archive_bytes_per_s = 1e12;
        limits.low_speed_bytes = 1;
        limits.low_speed_time_s = 120;
        set_transfer_limits(limits);
    }

    // Serves `archive` and its signature under `name` and returns the offer for it.
    UpdateInfo publish(const fs::path& archive, const std::string& version,
                       const std::string& name = "Tavelorin-0.2.0.tar.gz",
                       const SigningKey* signer = nullptr) {
        // Opened as binary so that the served bytes are exactly those that are hashed and signed
        // below.
        std::ifstream in(archive, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        host.serve("/releases/" + name, bytes);
        // Without a signer the fixture's own key signs, the one the configuration trusts. Passing
        // another key gives a genuine signature by the wrong signer.
        host.serve("/releases/" + name + ".sig", (signer ? *signer : key).sign_archive(archive));
        UpdateInfo info;
        info.version = version;
        info.url = host.url("/releases/" + name);
        // Whole mebibytes rounded down, plus one, so the advertised size always covers the
        // archive: a few KiB give 0 + 1 = 1, and exactly 10 MiB give 11.
        info.size_mb = static_cast<long long>(bytes.size() / (1024 * 1024)) + 1;
        info.sha256 = to_hex(sha256_of_file(archive));
        return info;
    }

    // The offer always says 0.2.0, while inside_version is what the archive itself holds, so a
    // test can make the two disagree. The archive stays on disk as "made-" plus the name, where a
    // later step can sign it again with another key.
    UpdateInfo publish_release(const std::string& inside_version,
                               const std::string& name = "Tavelorin-0.2.0.tar.gz") {
        const fs::path archive = dir / ("made-" + name);
        test::write_release_archive(archive, inside_version);
        return publish(archive, "0.2.0", name);
    }

    // The download fails with a message containing `message`, leaving nothing behind.
    void expect_refused(const UpdateInfo& info, const std::string& message,
                        std::vector<std::string>* lines = nullptr) {
        // ADD_FAILURE records a failure without throwing under the usual settings, so an accepted
        // download is reported as such and does not land in the catch block. The message need only
        // be a part of the real text, which lets callers leave out the parts that vary.
        try {
            download_and_verify(info, [&](const std::string& line) {
                if (lines) {
                    lines->push_back(line);
                }
            });
            ADD_FAILURE() << "accepted; expected " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        // Both folders must be empty, not merely unchanged. A test that has already completed a
        // download has to delete it before calling this.
        EXPECT_TRUE(is_empty_folder(tmp())) << message;
        EXPECT_TRUE(is_empty_folder(downloads())) << message;
    }

    // Returns the error text for comparison. Without an address the configured one is used. When
    // nothing is thrown, the fixed text "no failure" makes the caller's comparison fail with a
    // readable reason.
    std::string check_failure(const std::optional<std::string>& url = std::nullopt) {
        try {
            fetch_update_info(url);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no failure";
    }

    // The order of these members matters: host and key are built from dir, so it must come first.
    // Destruction runs backwards, so the folder outlives everything that uses it.
    test::TempDir dir;
    ScopedEnv env;
    test::UpdateHost host{dir.path()};
    SigningKey key = SigningKey::generate(dir / "release.pem");
};

// Covers the parsing and ordering of version numbers alone, with no host or settings, hence no
// fixture.
TEST(VersionTest, ParsesAndCompares) {
    EXPECT_EQ(parse_version(Json(" 0.1.10 ")), (std::vector<long long>{0, 1, 10}));
    // Anything that is not a string of dotted digits becomes the single number 0, including a JSON
    // number and null. A bad version therefore ranks below any real one instead of raising an
    // error.
    for (const Json& bad : {Json("1.x"), Json(""), Json("1..2"), Json("-1"), Json(2), Json()}) {
        EXPECT_EQ(parse_version(bad), std::vector<long long>{0}) << bad.dump();
    }
    // Parts compare as numbers, so 0.1.10 is newer than 0.1.9 although it sorts earlier as text.
    // When one version is the start of the other, the longer wins: 1.0 is newer than 1, and
    // "garbage", read as 0, is older than 0.1.6.
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"0.1.6", "0.1.10", true},  {"0.1.9", "0.1.10", true}, {"0.1.6", "0.1.6", false},
        {"1", "1.0", true},         {"1.0", "1", false},       {"0.2.0", "0.1.99", false},
        {"0.1.6", "garbage", false}};
    for (const auto& [current, latest, newer] : cases) {
        EXPECT_EQ(is_newer(current, latest), newer) << current << " → " << latest;
    }
}

// Walks one manifest through three states: a newer version gives an offer, the installed version
// gives no offer, and a missing version is an error rather than a quiet "up to date".
TEST_F(UpdaterTest, OffersOnlyANewerSignedRelease) {
    Json payload = {{"version", "0.1.10"},
                    {"url", host.url("/releases/Tavelorin-0.1.10.tar.gz")},
                    {"sha256", "ab"},
                    {"release_notes", "Faster renders."},
                    {"required", true}};
    // The payload is signed again at each change, because the signature covers its contents and an
    // old one would no longer match.
    publish_manifest(payload);
    const auto offered = fetch_update_info();
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->version, "0.1.10");
    EXPECT_EQ(offered->release_notes, "Faster renders.");
    EXPECT_TRUE(offered->required);
    // The payload has no size_mb, and a missing size is read as 0.
    EXPECT_EQ(offered->size_mb, 0);
    EXPECT_EQ(host.last_user_agent(), "Tavelorin/0.1.6");

    payload["version"] = "0.1.6";
    publish_manifest(payload);
    EXPECT_FALSE(fetch_update_info().has_value());

    payload.erase("version");
    publish_manifest(payload);
    EXPECT_EQ(check_failure(), "Update server response missing version field");
}

// The manifest on the host would be a valid offer of 9.0, so an empty result can come only from
// the switch. The request count proves that the switch is read before any network use.
TEST_F(UpdaterTest, ChecksTurnedOffMakeNoRequest) {
    publish_manifest({{"version", "9.0"}});
    config::set("UPDATE_CHECK_ENABLED", false);
    EXPECT_FALSE(fetch_update_info().has_value());
    EXPECT_EQ(host.request_count(), 0);
}

// Each address along a redirect chain is checked, not just the first and the last. The failures
// below all lead towards a valid manifest or fail on the address itself, so the refusal comes from
// the rule and not from a bad reply.
TEST_F(UpdaterTest, EveryManifestAddressIsHttpsOnTheUpdateHost) {
    publish_manifest({{"version", "0.1.10"}});
    // Two hops on the same host are followed.
    host.redirect("/a", "/b");
    host.redirect("/b", kManifestPath);
    EXPECT_TRUE(fetch_update_info(host.url("/a")).has_value());

    const std::string prefix = "Could not reach update server: Download aborted — the update "
                               "manifest URL (after redirects) ";
    host.redirect("/elsewhere", host.url(kManifestPath, "127.0.0.1"));
    EXPECT_EQ(check_failure(host.url("/elsewhere")),
              prefix + "points at '127.0.0.1', but updates may only come from 'localhost'.");
    // Through plain HTTP on the same host, even when a later hop would come back to HTTPS.
    host.redirect("/plain", "http://localhost:1" + std::string(kManifestPath));
    // The complaint is about HTTPS and not about a failed connection to port 1, which shows that
    // the target is judged before it is contacted.
    EXPECT_EQ(check_failure(host.url("/plain")),
              prefix + "is not HTTPS. This could indicate a server misconfiguration or a "
                       "security issue.");
    // Six redirects lead from /loop0 to /loop6, and a seventh would reach the manifest. Five are
    // allowed, so the sixth is refused and the manifest is not reached.
    for (int i = 0; i < 6; ++i) {
        host.redirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
    }
    host.redirect("/loop6", kManifestPath);
    EXPECT_EQ(check_failure(host.url("/loop0")),
              "Could not reach update server: too many redirects (more than 5)");
    // The first address is held to the same rule.
    EXPECT_NE(check_failure("http://localhost/x").find("the update manifest URL is not HTTPS"),
              std::string::npos);
}

// An empty result from fetch_update_info means there is nothing newer. A host that cannot be
// reached must throw instead, or the user would be told that an old version is current. Searching
// from position 0 with rfind tests that the text starts with the prefix.
TEST_F(UpdaterTest, UnreachableOrUntrustedHostIsAFailureNotUpToDate) {
    config::set("UPDATE_CA_FILE", "");
    EXPECT_EQ(check_failure().rfind("Could not reach update server: ", 0), 0u);
    config::set("UPDATE_CHECK_URL", "https://localhost:1/tavelorin/updates/latest.json");
    EXPECT_EQ(check_failure().rfind("Could not reach update server: ", 0), 0u);
}

// The second host's own CA is configured and its manifest is signed with the trusted key, so the
// name in its certificate is the one thing left to refuse.
TEST_F(UpdaterTest, ACertificateForAnotherHostIsRefused) {
    test::TempDir other_dir;
    test::UpdateHost other(other_dir.path(), "DNS:updates.example.org");
    other.serve(kManifestPath, key.sign_manifest({{"version", "0.2.0"}}));
    config::set("UPDATE_CHECK_URL", other.url(kManifestPath));
    config::set("UPDATE_CA_FILE", other.ca_file().string());
    const std::string failure = check_failure();
    EXPECT_EQ(failure.rfind("Could not reach update server: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
}

// The whole successful path. The list of lines is compared exactly, so it also fixes the order of
// the steps: hash, then signature, then version. The archive is smaller than 1 MiB, hence "1MB"
// and no percentage lines.
TEST_F(UpdaterTest, VerifiedReleaseLandsInTheDownloadFolder) {
    const UpdateInfo info = publish_release("0.2.0");
    std::vector<std::string> lines;
    const fs::path path =
        download_and_verify(info, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(path, downloads() / "Tavelorin-0.2.0.tar.gz");
    EXPECT_EQ(to_hex(sha256_of_file(path)), info.sha256);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Downloading Tavelorin-0.2.0.tar.gz (1MB)...",
                         "Verifying download integrity...", "Verifying code signature...",
                         "Confirming the update is newer than this version...",
                         "Integrity and signature verified."}));
    EXPECT_TRUE(is_empty_folder(tmp()));
}

// Numbering starts at (2), so with the plain name, (2) and (3) taken the download becomes (4).
// Each older file holds its own name as its text, which would reveal an overwrite.
TEST_F(UpdaterTest, EarlierDownloadsAreNeverTouched) {
    for (const char* name :
         {"Tavelorin-0.2.0.tar.gz", "Tavelorin-0.2.0 (2).tar.gz", "Tavelorin-0.2.0 (3).tar.gz"}) {
        test::write_text(downloads() / name, name);
    }
    const fs::path path = download_and_verify(publish_release("0.2.0"));
    EXPECT_EQ(path, downloads() / "Tavelorin-0.2.0 (4).tar.gz");
    EXPECT_EQ(test::read_text(downloads() / "Tavelorin-0.2.0 (2).tar.gz"),
              "Tavelorin-0.2.0 (2).tar.gz");
    // A query string after the name, or an unusual name, saves under the version's name.
    UpdateInfo info = publish_release("0.2.0", "weird$name.tar.gz");
    EXPECT_EQ(download_and_verify(info), downloads() / "Tavelorin_0.2.0.tar.gz");
    info.url = host.url("/q.tar.gz?token=1");
    host.redirect("/q.tar.gz?token=1", "/releases/weird$name.tar.gz");
    // The ".sig" ending goes on the path, before the query string. Added at the very end of the
    // address, it would become part of the token and this redirect would not match.
    host.redirect("/q.tar.gz.sig?token=1", "/releases/weird$name.tar.gz.sig");
    // The version's name was used by the download just above, so this one is numbered (2).
    EXPECT_EQ(download_and_verify(info), downloads() / "Tavelorin_0.2.0 (2).tar.gz");
}

TEST_F(UpdaterTest, TenMebibytesReportTenProgressLines) {
    // Not an archive: the lines are what matters here, and the listing then refuses it.
    const fs::path blob = dir / "blob.tar.gz";
    test::write_text(blob, test::random_bytes(10 * 1024 * 1024));
    UpdateInfo info = publish(blob, "0.2.0");
    // publish would advertise 11 for exactly 10 MiB. Setting 10 makes each mebibyte one tenth,
    // which gives the round percentages checked below.
    info.size_mb = 10;
    std::vector<std::string> lines;
    expect_refused(info,
                   "(the release archive was not accepted: it is not a readable .tar.gz "
                   "archive",
                   &lines);
    std::vector<std::string> progress;
    for (const auto& line : lines) {
        // The percent sign picks out the progress lines; the opening line and the verification
        // lines have none.
        if (line.find('%') != std::string::npos) {
            progress.push_back(line);
        }
    }
    ASSERT_EQ(progress.size(), 10u);
    EXPECT_EQ(progress.front(), "Downloading... 10% (1.0/10.0 MB)");
    EXPECT_EQ(progress.back(), "Downloading... 100% (10.0/10.0 MB)");
}

// Takes the checks in turn: hash, signature, archive contents, version. Each case is correct in
// all the earlier respects, so the expected message proves which check refused it.
TEST_F(UpdaterTest, RefusedDownloadsLeaveNothingBehind) {
    const std::string rejected = "Download rejected — the update failed authenticity checks (";
    const std::string refused_key =
        rejected + "not validly signed by release key " + key_id(key.public_key_b64()) + ": ";
    const std::string not_accepted = rejected + "the release archive was not accepted: ";

    UpdateInfo info = publish_release("0.2.0");
    info.sha256 = std::string(64, '0');
    expect_refused(info, "Download integrity check failed — the file's SHA256 hash does not "
                         "match the expected value.");
    info.sha256.clear();
    expect_refused(info, "Download aborted — the update server did not provide a SHA256 hash");

    // A signature made for another file, by another key, or missing.
    info = publish_release("0.2.0");
    // A genuine signature by the trusted key, but over other bytes. Serving it on the same path
    // replaces the matching one that publish_release put there.
    const fs::path other = dir / "other.tar.gz";
    test::write_release_archive(other, "0.3.0");
    host.serve("/releases/Tavelorin-0.2.0.tar.gz.sig", key.sign_archive(other));
    expect_refused(info, refused_key + "the signature does not match this file).");
    const SigningKey stranger = SigningKey::generate(dir / "stranger.pem");
    // Here the signature does cover the right archive, but an unlisted key made it. The message
    // names that key, which tells this case apart from a damaged or swapped file.
    host.serve("/releases/Tavelorin-0.2.0.tar.gz.sig",
               stranger.sign_archive(dir / "made-Tavelorin-0.2.0.tar.gz"));
    expect_refused(info, refused_key + "it was signed with key " +
                             key_id(stranger.public_key_b64()) + ").");
    host.serve("/releases/Tavelorin-0.2.0.tar.gz.sig", "garbage");
    expect_refused(info, refused_key + "the signature file is malformed).");
    info = publish_release("0.2.0", "unsigned.tar.gz");
    // publish also served a valid signature for this name; the redirect takes its place and leads
    // to a path with no reply, hence the 404.
    host.redirect("/releases/unsigned.tar.gz.sig", "/missing");
    expect_refused(info, "Download failed: the server answered HTTP 404");

    // Genuinely signed archives whose contents are refused.
    const std::vector<std::pair<ArchiveEntry, std::string>> entries = {
        {{"../evil", ArchiveEntry::Type::File, "x"},
         "it holds a path that leaves its folder, '../evil'"},
        {{"tavelorin/../../evil", ArchiveEntry::Type::File, "x"},
         "it holds a path that leaves its folder, 'tavelorin/../../evil'"},
        {{"/etc/evil", ArchiveEntry::Type::File, "x"}, "it holds an absolute path, '/etc/evil'"},
        {{"tavelorin/link", ArchiveEntry::Type::Symlink, "/etc/passwd"},
         "it holds a symbolic link, 'tavelorin/link'"},
        {{"tavelorin/hard", ArchiveEntry::Type::Hardlink, "tavelorin/VERSION"},
         "it holds a hard link, 'tavelorin/hard'"},
        {{"tavelorin/fifo", ArchiveEntry::Type::Fifo, ""},
         "it holds a special file, 'tavelorin/fifo'"},
        {{"elsewhere/tool", ArchiveEntry::Type::File, "x"},
         "it holds a path outside tavelorin/, 'elsewhere/tool'"},
        {{"tavelorin/bin/su", ArchiveEntry::Type::File, "x", 04755},
         "it holds a setuid or setgid entry, 'tavelorin/bin/su'"},
        {{"tavelorin/share", ArchiveEntry::Type::Folder, "", 02755},
         "it holds a setuid or setgid entry, 'tavelorin/share/'"},
        {{"tavelorin/open", ArchiveEntry::Type::File, "x", 0666},
         "it holds a world-writable entry, 'tavelorin/open'"},
        // A few hundred KiB that expand to 64 MiB: more than eight times the archive.
        {{"tavelorin/bomb", ArchiveEntry::Type::File, std::string(64 << 20, '\0')},
         "it expands to more than 8 times its own size"},
    };
    // Every archive here has a correct hash and a trusted signature, so a valid signature alone
    // does not get contents accepted. The first two entries are acceptable, which leaves the third
    // as the sole reason for refusal.
    for (const auto& [entry, message] : entries) {
        const fs::path archive = dir / "bad.tar.gz";
        test::write_archive(archive, {{"tavelorin", ArchiveEntry::Type::Folder, ""},
                                      {"tavelorin/VERSION", ArchiveEntry::Type::File, "0.2.0"},
                                      entry});
        expect_refused(publish(archive, "0.2.0"), not_accepted + message);
    }

    // Genuine, acceptable, but not newer (a replayed old release), or with no version at all.
    const std::string not_newer =
        "Download rejected — the update is not newer than the version you already have (";
    // The offer claims 0.2.0, but the archive holds 0.1.6, the installed version. The version
    // inside the archive decides, and an equal one is not newer.
    expect_refused(publish_release("0.1.6"),
                   not_newer + "the update archive contains Tavelorin 0.1.6, which is not newer "
                               "than the installed 0.1.6 — a genuine but outdated release can "
                               "be replayed by a compromised update server, so it was refused). "
                               "The file has been deleted.");
    const fs::path versionless = dir / "versionless.tar.gz";
    // There is no tavelorin/VERSION entry. An unknown version is refused rather than taken on the
    // word of the offer.
    test::write_archive(versionless, {{"tavelorin/bin", ArchiveEntry::Type::Folder, ""}});
    expect_refused(publish(versionless, "0.2.0"),
                   not_newer + "the update archive holds no readable app version");
}

TEST_F(UpdaterTest, DownloadAddressesAndSizeAreHeldToTheRules) {
    UpdateInfo info = publish_release("0.2.0");
    const std::string good_url = info.url;
    info.url = "http://localhost/x.tar.gz";
    expect_refused(info, "Download aborted — the update URL is not HTTPS.");
    info.url = host.url("/x.tar.gz", "127.0.0.1");
    expect_refused(info, "Download aborted — the update URL points at '127.0.0.1', but updates "
                         "may only come from 'localhost'.");
    // The first address is acceptable and the redirect target is not, so the check has to be
    // repeated after redirects. The message says "final download URL" to tell the two apart.
    host.redirect("/moved.tar.gz", host.url("/releases/Tavelorin-0.2.0.tar.gz", "127.0.0.1"));
    info.url = host.url("/moved.tar.gz");
    expect_refused(info, "Download aborted — the final download URL (after redirects) points at "
                         "'127.0.0.1'");

    // Without a size the cap is 2 MiB.
    const fs::path big = dir / "big.tar.gz";
    // Random bytes hardly compress, so 3 MiB of them keep the archive above the 2 MiB cap.
    test::write_release_archive(big, "0.2.0", test::random_bytes(3 * 1024 * 1024));
    info = publish(big, "0.2.0");
    info.size_mb = 0;
    try {
        download_and_verify(info);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        // Compares the whole text, where expect_refused would also accept it as a part of a longer
        // message.
        EXPECT_STREQ(e.what(), "download exceeded the expected size (2MB cap)");
    }
    EXPECT_TRUE(is_empty_folder(tmp()));
    EXPECT_TRUE(is_empty_folder(downloads()));
}

// A host that stalls, trickles or never stops talking: every request still ends, by its time
// limit, its low-speed limit or its byte cap, and nothing is kept.
TEST_F(UpdaterTest, StalledOrEndlessHostsEndWithinTheirLimits) {
    using Stream = test::UpdateHost::Stream;
    using namespace std::chrono_literals;
    const std::string slow = "Could not reach update server: the update host was too slow (";
    const std::string kib(1024, 'x');
    // Each case runs under the limits it is about: a trickle under short time limits, an endless
    // reply under long ones, so that a loaded machine cannot turn one failure into the other.
    struct Case {
        const char* what;
        Stream reply;
        std::string message;
        // Chooses the limits for the case: long ones when a byte cap must end the reply, short
        // ones when time must.
        bool endless;
    };
    // The limits are process-wide and stay until the next call, so each loop calls this before its
    // request.
    const auto limits_for = [&](const Case& c) { c.endless ? long_limits() : short_limits(); };
    const std::vector<Case> manifest_cases = {
        {"a manifest at 2 bytes a second", {200, "", "{ ", 500ms}, slow, false},
        {"a redirect whose body trickles", {302, kManifestPath, "<", 500ms}, slow, false},
        {"a redirect with an endless body",
         {302, kManifestPath, kib, 0ms},
         "Could not reach update server: the server's HTTP 302 reply was larger than 65536 bytes",
         true},
        {"an endless error page",
         {500, "", kib, 0ms},
         "Could not reach update server: the server's HTTP 500 reply was larger than 65536 bytes",
         true},
        // An endless manifest is read up to its cap and then judged on what arrived.
        {"an endless manifest",
         {200, "", kib, 0ms},
         "The update manifest is not valid JSON.",
         true},
    };
    for (const auto& c : manifest_cases) {
        limits_for(c);
        host.stream("/stalled", c.reply);
        const std::string failure = check_failure(host.url("/stalled"));
        EXPECT_EQ(failure.rfind(c.message, 0), 0u) << c.what << ": " << failure;
    }
    // Fast enough for any low-speed limit, but it never ends: the request's deadline ends it.
    short_limits();
    // Keeps the two-second deadline but loosens the low-speed rule until it cannot act. The reply
    // below sends 1024 bytes every 50 ms, about 20 KiB a second, so the deadline is what stops it.
    TransferLimits limits = transfer_limits();
    limits.low_speed_bytes = 1;
    limits.low_speed_time_s = 120;
    set_transfer_limits(limits);
    host.stream("/steady", {200, "", std::string(1024, ' '), 50ms});
    EXPECT_EQ(check_failure(host.url("/steady")).rfind(slow + "Operation timed out after", 0), 0u);

    UpdateInfo info = publish_release("0.2.0");
    const std::string sig_path = "/releases/Tavelorin-0.2.0.tar.gz.sig";
    const std::vector<Case> download_cases = {
        {"a trickling signature",
         {200, "", "A", 500ms},
         "Download failed: the update host was too slow",
         false},
        {"an endless signature",
         {200, "", kib, 0ms},
         "Download failed: the reply is larger than 4096 bytes",
         true},
        {"a signature behind an endless redirect",
         {302, "/x", kib, 0ms},
         "Download failed: the server's HTTP 302 reply was larger than 4096 bytes",
         true},
    };
    // The archive on the host stays valid throughout; only the reply on the signature's path
    // changes, so each message comes from fetching the signature.
    for (const auto& c : download_cases) {
        limits_for(c);
        host.stream(sig_path, c.reply);
        expect_refused(info, c.message);
    }
    short_limits();
    host.stream("/releases/Tavelorin-0.2.0.tar.gz", {200, "", "\x1f", 500ms});
    expect_refused(info, "Download failed: the update host was too slow");
}

TEST_F(UpdaterTest, AHugeAdvertisedSizeIsRefusedBeforeAnyArithmetic) {
    UpdateInfo info = publish_release("0.2.0");
    // 2049 is the first value past the 2048 limit, and a negative size gets the same refusal. The
    // largest long long would overflow if it were turned into bytes first, so the range check has
    // to come before the multiplication.
    for (const long long size : {std::numeric_limits<long long>::max(), 2049LL, -1LL}) {
        info.size_mb = size;
        expect_refused(info, "Download aborted — the update server advertised a size that no "
                             "release can have (more than 2048MB).");
    }
    // A signed size past what a long long holds stays absurd rather than wrapping.
    publish_manifest({{"version", "0.2.0"}, {"size_mb", 18446744073709551615ULL}});
    // 18446744073709551615 is 2^64 - 1, which would wrap to -1 in a signed 64-bit number. It is
    // clamped to the largest long long instead, a value the loop above shows to be refused at
    // download.
    EXPECT_EQ(fetch_update_info()->size_mb, std::numeric_limits<long long>::max());
}

TEST_F(UpdaterTest, ExpiredManifestsAreRefusedAndUndatedOnesLogged) {
    // The expiry dates lie an hour to either side of now, so a slow machine cannot change the
    // outcome. Version 0.2.0 is newer than the installed one, so only the date can decide.
    const auto now = std::chrono::system_clock::now();
    publish_manifest({{"version", "0.2.0"}, {"expires", format_utc(now - std::chrono::hours(1))}});
    EXPECT_EQ(check_failure().rfind("The update information has expired (it was valid until ", 0),
              0u);
    EXPECT_TRUE(is_empty_folder(tmp()));
    publish_manifest({{"version", "0.2.0"}, {"expires", format_utc(now + std::chrono::hours(1))}});
    std::vector<std::string> log;
    EXPECT_TRUE(
        fetch_update_info(std::nullopt, 5, [&](const std::string& l) { log.push_back(l); }));
    EXPECT_TRUE(log.empty());
    publish_manifest({{"version", "0.2.0"}});
    EXPECT_TRUE(
        fetch_update_info(std::nullopt, 5, [&](const std::string& l) { log.push_back(l); }));
    // Exactly one line is logged for an undated manifest, and the dated one above logged none. The
    // offer is still returned in both cases.
    EXPECT_EQ(log, std::vector<std::string>{"The update manifest carries no expiry date (an older "
                                            "publisher); it was accepted."});
}

// While a new key takes over, a release signed by either listed key is accepted; a key that is not
// listed is refused at the manifest and at the archive.
TEST_F(UpdaterTest, EveryListedKeyIsTrustedAndNoOther) {
    const SigningKey second = SigningKey::generate(dir / "second.pem");
    const SigningKey stranger = SigningKey::generate(dir / "stranger.pem");
    // The fixture's key stays the main one; second is trusted solely through this list.
    config::set("UPDATE_PREVIOUS_PUBLIC_KEYS", Json::array({second.public_key_b64()}));
    const fs::path archive = dir / "second.tar.gz";
    test::write_release_archive(archive, "0.2.0");
    const UpdateInfo info = publish(archive, "0.2.0", "Tavelorin-0.2.0.tar.gz", &second);
    // Built from the offer itself, so the manifest leads to the same archive and the test covers
    // both signatures made by the second key.
    const Json payload = {{"version", info.version},
                          {"url", info.url},
                          {"size_mb", info.size_mb},
                          {"sha256", info.sha256}};
    host.serve(kManifestPath, second.sign_manifest(payload));
    const auto offered = fetch_update_info();
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(download_and_verify(*offered), downloads() / "Tavelorin-0.2.0.tar.gz");
    // expect_refused, used at the end, demands an empty download folder.
    fs::remove(downloads() / "Tavelorin-0.2.0.tar.gz");

    host.serve(kManifestPath, stranger.sign_manifest(payload));
    EXPECT_EQ(check_failure().rfind("The update manifest's signature doesn't match.", 0), 0u);
    // The returned offer is dropped because the file and name are unchanged, so info still has the
    // right address and hash. Only the signature on the host is replaced.
    publish(archive, "0.2.0", "Tavelorin-0.2.0.tar.gz", &stranger);
    expect_refused(info, "it was signed with key " + key_id(stranger.public_key_b64()) + ").");
}

// Across file systems the verified file is copied in beside its final name; a link planted where
// that copy goes is never written through, and nothing of ours is left.
TEST_F(UpdaterTest, CopyAcrossFileSystemsNeverFollowsAPlantedLink) {
    const fs::path verified = tmp() / "verified.tar.gz";
    test::write_text(verified, "release bytes");
    const fs::path target = dir / "victim";
    test::write_text(target, "precious");

    // Reserving puts a file under the final name, so that no other download takes it;
    // copy_into_reserved then needs that exact path.
    fs::path reserved = reserve_downloads_path("Tavelorin-0.2.0.tar.gz");
    fs::create_symlink(target, downloads() / ".Tavelorin-0.2.0.tar.gz.part");
    try {
        copy_into_reserved(verified, reserved);
        ADD_FAILURE() << "copied through a link";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not save the update in ~/Downloads: something else is already at "
                  ".Tavelorin-0.2.0.tar.gz.part. Nothing was kept.");
    }
    EXPECT_EQ(test::read_text(target), "precious");
    // symlink_status looks at the entry itself, so even a dangling link left under the reserved
    // name would be noticed. A failed copy has to give its reservation back.
    EXPECT_FALSE(fs::exists(fs::symlink_status(reserved)));
    // The planted link is not ours, so the updater leaves it and the test removes it. Whatever
    // then remained in the folder would be a leftover of the failed copy.
    fs::remove(downloads() / ".Tavelorin-0.2.0.tar.gz.part");
    EXPECT_TRUE(is_empty_folder(downloads()));

    // A link put in place of the reserved file is replaced, not written through.
    reserved = reserve_downloads_path("Tavelorin-0.2.0.tar.gz");
    fs::remove(reserved);
    fs::create_symlink(target, reserved);
    copy_into_reserved(verified, reserved);
    EXPECT_EQ(test::read_text(target), "precious");
    EXPECT_FALSE(fs::is_symlink(reserved));
    EXPECT_EQ(test::read_text(reserved), "release bytes");
    // The listing must hold the finished file and nothing else, which also proves that the hidden
    // .part copy is gone.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(downloads()), {}),
              std::vector<fs::path>{reserved});
}

TEST_F(UpdaterTest, ReservedNamesRunOutAfterAHundred) {
    test::write_text(downloads() / "a.tar.gz", "");
    // Together with the plain name these make 100 taken names, (2) to (100). The number goes
    // before the whole .tar.gz ending, so the file keeps its type.
    for (int n = 2; n <= 100; ++n) {
        test::write_text(downloads() / ("a (" + std::to_string(n) + ").tar.gz"), "");
    }
    try {
        reserve_downloads_path("a.tar.gz");
        ADD_FAILURE() << "reserved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not find a free filename in ~/Downloads.");
    }
    // A dangling symbolic link counts as taken.
    fs::create_symlink(dir / "nowhere", downloads() / "b.txt");
    // A test for existence that follows links would see the missing target and call the name free.
    EXPECT_EQ(reserve_downloads_path("b.txt"), downloads() / "b (2).txt");
    // A name with a folder part is refused outright, as it would reserve a file outside the
    // download folder.
    EXPECT_THROW(reserve_downloads_path("../x.txt"), std::runtime_error);
}

// The setting is looked up under XDG_CONFIG_HOME, which the fixture points into its own home.
// Comment lines are skipped, $HOME is expanded and an absolute path is taken as written.
TEST_F(UpdaterTest, DownloadFolderFollowsTheDesktopSetting) {
    test::write_text(home() / ".config" / "user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(downloads_dir(), home() / "Fetched");
    test::write_text(home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n");
    // The second answer differs because the setting is read again on each call, not remembered.
    EXPECT_EQ(downloads_dir(), fs::path("/srv/in"));
}

} // namespace
} // namespace tav::update
