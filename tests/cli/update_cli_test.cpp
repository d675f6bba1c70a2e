// The release tooling and the update commands together: a publisher's key, archive and manifest
// made with tavelorin-cli are accepted by tavelorin-cli's own check and download, and one changed
// byte anywhere is refused.
#include "core/media/process.h"
#include "core/update/manifest.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "support/update_host.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace tav::cli {
namespace {

namespace fs = std::filesystem;

const std::string kArchiveName = "Tavelorin-0.9.0.tar.gz";

// The folder for keys is left out of SetUp: one test needs keygen to fail while it is missing, so
// a test that wants a key creates that folder itself.
class UpdateCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "release");
        test::write_release_archive(archive(), "0.9.0");
    }

    // HOME and TMPDIR point into the test's own folder, so a finished download lands in
    // home/Downloads and anything left behind shows up in tmp, where the tests look for both.
    media::RunResult run(const std::vector<std::string>& args) {
        return test::run_cli(args,
                             {{"HOME", (dir / "home").string()},
                              {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
                              {"TMPDIR", (dir / "tmp").string()}},
                             120);
    }

    // `update ACTION` against the loopback host, trusting the test's key and certificate.
    media::RunResult update(const std::string& action) {
        // public_key stays empty until a test has cut it out of keygen's output, so this may be
        // called only after that step.
        return run({"update", action, "--url", host.url("/tavelorin/updates/latest.json"),
                    "--public-key", public_key, "--ca-file", host.ca_file().string()});
    }

    fs::path archive() const { return dir / "release" / kArchiveName; }
    fs::path key_file() const { return dir / "keys" / "release.pem"; }

    // A file that cannot be opened reads as an empty string, not as an error; publishing before
    // the signing commands have run would therefore serve empty text.
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Publishes the made files, with `change` applied to one of them first.
    void publish(const std::string& which = "", std::size_t offset = 0) {
        // The files are read from disk again on every call and changed in memory only, so a change
        // made for one case does not carry over into the next.
        std::map<std::string, std::string> files = {
            {"archive", read(archive())},
            {"archive signature", read(fs::path(archive()) += ".sig")},
            {"manifest", read(dir / "release" / "latest.json")}};
        if (!which.empty()) {
            // Both at() calls throw on a wrong name or an offset past the end, so a marker that
            // find() did not locate cannot pass as an unchanged file.
            char& c = files.at(which).at(offset);
            // A base64 character becomes another one, so base64 text stays base64.
            if (std::isalnum(static_cast<unsigned char>(c))) {
                // The wrap at z, Z and 9 keeps the result a letter or digit; elsewhere the next
                // character is taken, so the Q of "Quicker" becomes R.
                c = c == 'z' ? 'a' : c == 'Z' ? 'A' : c == '9' ? '0' : static_cast<char>(c + 1);
            } else if (c == '+' || c == '/') {
                c = c == '+' ? '/' : '+';
            } else {
                // Flipping the lowest bit gives a different byte whatever the value was, which
                // suits the archive's binary content.
                c = static_cast<char>(c ^ 1);
            }
        }
        // This path must equal the --url given to sign-manifest. That command is told the
        // archive's address alone, so the signature is served beside it with .sig added.
        host.serve("/releases/" + kArchiveName, files["archive"]);
        host.serve("/releases/" + kArchiveName + ".sig", files["archive signature"]);
        host.serve("/tavelorin/updates/latest.json", files["manifest"]);
    }

    // The folder is declared before the host because the host is constructed from its path;
    // members are destroyed in reverse, so the host goes first and its folder after it.
    test::TempDir dir;
    test::UpdateHost host{dir.path()};
    std::string public_key;
};

// The steps build on one another: keygen writes the key, sign-archive and sign-manifest use it,
// publish serves what they wrote, and the update commands then read it back over the loopback
// host.
TEST_F(UpdateCliTest, ReleaseToolingRoundTrip) {
    fs::create_directories(dir / "keys");
    const auto keygen = run({"release", "keygen", key_file().string()});
    ASSERT_EQ(keygen.exit_status, 0) << *keygen.stderr_data;
    const std::string marker = "Public key: ";
    const auto at = keygen.stdout_data->find(marker);
    ASSERT_NE(at, std::string::npos) << *keygen.stdout_data;
    // An Ed25519 public key is 32 bytes, and base64 turns those into 11 groups of 4 characters,
    // hence 44.
    public_key = keygen.stdout_data->substr(at + marker.size(), 44);
    // The private key must be readable and writable by its owner and by nobody else.
    EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A second keygen on the same path has to fail, or it would replace a key that releases are
    // already signed with.
    EXPECT_EQ(run({"release", "keygen", key_file().string()}).exit_status, 1);

    const auto signed_archive =
        run({"release", "sign-archive", archive().string(), "--key", key_file().string()});
    ASSERT_EQ(signed_archive.exit_status, 0) << *signed_archive.stderr_data;
    // The notes carry a newline, an escape sequence, a bell, the two-byte control character U+009B
    // and a backslash. The literal is split after \x9b because the following 2 would otherwise be
    // read as part of the hex escape.
    const auto manifest =
        run({"release", "sign-manifest", archive().string(), "--key", key_file().string(), "--url",
             host.url("/releases/" + kArchiveName), "--notes",
             "Quicker renders.\n\x1b]0;owned\x07\xc2\x9b"
             "2J \\o/",
             "--out", (dir / "release" / "latest.json").string()});
    ASSERT_EQ(manifest.exit_status, 0) << *manifest.stderr_data;

    publish();
    const auto check = update("check");
    EXPECT_EQ(check.exit_status, 0) << *check.stderr_data;
    // Text from the host reaches the terminal with its control characters shown, not obeyed.
    EXPECT_NE(check.stdout_data->find("Update available: v0.9.0\nNotes: Quicker "
                                      "renders.\\x0a\\x1b]0;owned\\x07\\u009b2J \\\\o/\n"),
              std::string::npos)
        << *check.stdout_data;
    // The manifest says until when it may be believed: thirty days unless told otherwise.
    const auto manifest_json = update::Json::parse(read(dir / "release" / "latest.json"));
    // The "signed" member is a string, not an object: a fixed domain prefix followed by JSON text.
    // The prefix has to be cut off before the second parse.
    const auto signed_payload = update::Json::parse(
        manifest_json["signed"].get<std::string>().substr(update::MANIFEST_DOMAIN.size()));
    const auto expires = update::parse_utc(signed_payload.value("expires", ""));
    ASSERT_TRUE(expires.has_value()) << signed_payload.dump();
    // The cast drops the unfinished hour: a few seconds after signing, thirty days count as 719
    // hours, and 719 / 24.0 is about 29.96, still above the lower bound. An integer division would
    // give 29 and fail.
    const auto days =
        std::chrono::duration_cast<std::chrono::hours>(*expires - std::chrono::system_clock::now())
            .count() /
        24.0;
    EXPECT_GT(days, 29.9);
    EXPECT_LT(days, 30.1);
    const auto download = update("download");
    ASSERT_EQ(download.exit_status, 0) << *download.stderr_data;
    const fs::path saved = dir / "home" / "Downloads" / kArchiveName;
    // Standard output holds the saved path and nothing else; the line about verification goes to
    // standard error.
    EXPECT_EQ(*download.stdout_data, saved.string() + "\n");
    EXPECT_EQ(read(saved), read(archive()));
    EXPECT_NE(download.stderr_data->find("Integrity and signature verified."), std::string::npos);
    // The accepted copy has to go, because the refused downloads below are judged by Downloads
    // being empty.
    fs::remove(saved);

    // One changed byte in each file, well inside what is signed or checked.
    const std::string manifest_text = read(dir / "release" / "latest.json");
    const std::string archive_sig = read(fs::path(archive()) += ".sig");
    // The offsets hit the archive's middle byte, the fifth character of the signature file's
    // second line, a letter of the signed notes, and the seventh character of the manifest's
    // signature value, as the searched text is 14 characters long.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"archive", fs::file_size(archive()) / 2,
         "ERROR: Download integrity check failed — the file's SHA256 hash does not match"},
        {"archive signature", archive_sig.find('\n') + 5,
         "ERROR: Download rejected — the update failed authenticity checks (not validly signed"},
        {"manifest", manifest_text.find("Quicker"),
         "ERROR: The update manifest's signature doesn't match."},
        {"manifest", manifest_text.find("\"signature\": \"") + 20,
         "ERROR: The update manifest's signature doesn't match."},
    };
    for (const auto& [which, offset, message] : cases) {
        publish(which, offset);
        const auto refused = update("download");
        EXPECT_EQ(refused.exit_status, 1) << which;
        EXPECT_NE(refused.stderr_data->find(message), std::string::npos)
            << which << ": " << *refused.stderr_data;
        // is_empty throws for a folder that does not exist; the accepted download above has
        // already created this one.
        EXPECT_TRUE(fs::is_empty(dir / "home" / "Downloads")) << which;
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << which;
    }
}

TEST_F(UpdateCliTest, ToolingRefusesWhatTheApplicationWouldRefuse) {
    const auto keygen = run({"release", "keygen", key_file().string()});
    ASSERT_NE(keygen.exit_status, 0); // the folder does not exist
    fs::create_directories(dir / "keys");
    ASSERT_EQ(run({"release", "keygen", key_file().string()}).exit_status, 0);

    // The link points out of the archive's own tree, so signing must stop at it and leave no .sig
    // file that could be published.
    const fs::path bad = dir / "release" / "bad.tar.gz";
    test::write_archive(bad, {{"tavelorin/VERSION", test::ArchiveEntry::Type::File, "1.0"},
                              {"tavelorin/link", test::ArchiveEntry::Type::Symlink, "/etc"}});
    const auto refused =
        run({"release", "sign-archive", bad.string(), "--key", key_file().string()});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.stderr_data->find("symbolic link, 'tavelorin/link'"), std::string::npos)
        << *refused.stderr_data;
    EXPECT_FALSE(fs::exists(fs::path(bad) += ".sig"));

    // The archive and key names in this table belong to no real files, so these messages also show
    // that arguments are judged before a file is opened.
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"update"}, "ERROR: 'update' needs check or download."},
        {{"release", "publish"}, "ERROR: 'release' needs keygen, sign-manifest or sign-archive."},
        {{"release", "sign-archive", "a.tar.gz"}, "ERROR: 'release sign-archive' needs --key"},
        {{"release", "sign-manifest", "a.tar.gz", "--key", "k"},
         "ERROR: 'release sign-manifest' needs --url URL"},
        {{"update", "check", "--key", "k"}, "ERROR: --key does not apply to 'update check'."},
        {{"update", "check", "--url"}, "ERROR: --url needs a value."},
        {{"release", "sign-manifest", "a.tar.gz", "--key", "k", "--url", "https://h/a.tar.gz",
          "--expires-in", "0"},
         "ERROR: --expires-in needs a whole number of days from 1 to 3650."},
        {{"update", "check", "--url", "https://h/l.json", "--public-key",
          "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
         "ERROR: --public-key needs the base64 text of a valid Ed25519 public key"},
    };
    for (const auto& [args, message] : usage) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_status, 1) << message;
        // rfind with position 0 looks at the very start and nowhere else, so the message must open
        // the error output; what follows it is free.
        EXPECT_EQ(r.stderr_data->rfind(message, 0), 0u) << *r.stderr_data;
    }
    // Without an address and key of its own, a build from source asks no host.
    const auto plain = run({"update", "check"});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(*plain.stdout_data, "This build does not check for updates. Give --url and "
                                  "--public-key to check a host you trust.\n");
    // The count runs over the whole test, so the refused command lines above did not reach this
    // host either.
    EXPECT_EQ(host.request_count(), 0);
}

} // namespace
} // namespace tav::cli
