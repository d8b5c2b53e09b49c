/*
 * Tests that a folder is accepted as it was signed and that changes to it are refused with the
 * right problem. A helper builds and signs a small folder with a fixed seed; the table test makes
 * one change to a fresh copy per case and compares the kind and path that the verifier reports.
 * The other tests cover a wrong key, a linked folder, signing itself, the manifest parser on its
 * own, and the signing program together with the key compiled into the default verifier.
 */
#include "corvane/updates/folder_verifier.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

// Thirty-two bytes is the length of an Ed25519 seed. Being fixed, it gives the same key pair
// wherever it is used, so the tests can derive the matching public key again at will.
const Bytes signingSeed(32, 7);

// Replaces the file if it exists. The permissions are set after the write because a new file gets
// its mode from the umask and a rewritten one keeps its old mode; this way the mode is exact in
// both cases.
void writeFolderFile(const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// A small Corvane folder: programs, a resource, a library with its version link, and an empty
// folder, signed by signingSeed.
void makeSignedFolder(const fs::path& folder) {
    writeFolderFile(folder / "bin/corvane", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFolderFile(folder / "share/corvane/info.json", R"({"CFBundleVersion":"7"})",
                    fs::perms(0644));
    writeFolderFile(folder / "lib/libx.so.1", "library", fs::perms(0644));
    // Both links are relative and are resolved from the folder they lie in. The one in bin climbs
    // one level with ".." and comes down again in lib, so it stays inside; the verifier has to
    // accept such a link, not refuse each ".." it meets.
    fs::create_symlink("libx.so.1", folder / "lib/libx.so");
    fs::create_symlink("../lib/libx.so.1", folder / "bin/libx");
    fs::create_directories(folder / "empty");
    // Signing comes last, since the manifest has to list the files, links and folders made above.
    writeSignedManifest(folder, signingSeed);
}

// Adds `entry` (JSON) to the folder's manifest and signs the result with signingSeed.
void signWithEntry(const fs::path& folder, const std::string& entry) {
    std::ifstream in(folder / std::string(manifestPath));
    // The whole manifest is read into memory first, because writeFolderFile below truncates the
    // same file.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Puts the entry right behind the first opening bracket, so [A] becomes [X,A]. The comma makes
    // valid JSON only if the list already holds an entry, which makeSignedFolder sees to.
    text.replace(text.find("[") + 1, 0, entry + ",");
    writeFolderFile(folder / std::string(manifestPath), text, fs::perms(0644));
    // The signature covers the exact bytes of the edited text. With a valid signature the verifier
    // gets as far as judging the entry itself, and does not stop at signatureInvalid.
    const Bytes signature = ed25519Sign(signingSeed, asBytes(text));
    std::ofstream(folder / std::string(manifestSignaturePath), std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()),
               static_cast<std::streamsize>(signature.size()));
}

// One change to a signed folder and the problem expected from it. A null path stands for an empty
// one in the problem, used where the fault lies with the manifest or its signature and not with an
// entry.
struct TamperCase {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    FolderProblemKind kind;
    const char* path;
};

TEST(FolderVerifierTest, AcceptsTheSignedFolderAndNamesEachChange) {
    const Bytes publicKey = ed25519PublicKey(signingSeed);
    // The first case changes nothing; its kind is never compared, since the loop picks the case
    // out by name and expects no problem. Among the links, "bin/../.." goes down one level, back
    // up to the folder and then out of it, so a check that looks only at how a target begins would
    // miss it.
    const TamperCase cases[] = {
        {"untouched", [](const fs::path&) {}, FolderProblemKind::manifestMissing, nullptr},
        {"flipped byte",
         [](const fs::path& f) {
             // The new text is as long as the old one and the mode is the same, so only the
             // content can give the change away.
             writeFolderFile(f / "bin/corvane", "#!/bin/sh\nexit 1\n", fs::perms(0755));
         },
         FolderProblemKind::entryChanged, "bin/corvane"},
        {"mode changed",
         [](const fs::path& f) { fs::permissions(f / "bin/corvane", fs::perms(0700)); },
         FolderProblemKind::entryChanged, "bin/corvane"},
        {"unlisted file",
         [](const fs::path& f) { writeFolderFile(f / "bin/extra", "x", fs::perms(0644)); },
         FolderProblemKind::entryUnlisted, "bin/extra"},
        {"missing file", [](const fs::path& f) { fs::remove(f / "lib/libx.so.1"); },
         FolderProblemKind::entryMissing, "lib/libx.so.1"},
        {"missing folder", [](const fs::path& f) { fs::remove(f / "empty"); },
         FolderProblemKind::entryMissing, "empty"},
        {"file became folder",
         [](const fs::path& f) {
             // The name is still there but with another type, which counts as a changed entry, not
             // as a missing one.
             fs::remove(f / "lib/libx.so.1");
             fs::create_directory(f / "lib/libx.so.1");
         },
         FolderProblemKind::entryChanged, "lib/libx.so.1"},
        {"link retargeted",
         [](const fs::path& f) {
             // The new target lies inside the folder, so this link is refused only because it
             // differs from the manifest. The links further down are refused for where they lead.
             fs::remove(f / "lib/libx.so");
             fs::create_symlink("../bin/corvane", f / "lib/libx.so");
         },
         FolderProblemKind::entryChanged, "lib/libx.so"},
        {"set-user-ID", [](const fs::path& f) { ::chmod((f / "bin/corvane").c_str(), 04755); },
         FolderProblemKind::entryRefused, "bin/corvane"},
        {"set-group-ID", [](const fs::path& f) { ::chmod((f / "bin/corvane").c_str(), 02755); },
         FolderProblemKind::entryRefused, "bin/corvane"},
        {"FIFO",
         [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "empty/pipe").c_str(), 0600), 0); },
         FolderProblemKind::entryRefused, "empty/pipe"},
        {"absolute link",
         [](const fs::path& f) { fs::create_symlink("/etc/passwd", f / "empty/l"); },
         FolderProblemKind::entryRefused, "empty/l"},
        {"link climbing out",
         [](const fs::path& f) { fs::create_symlink("../../x", f / "empty/l"); },
         FolderProblemKind::entryRefused, "empty/l"},
        {"link climbing after descending",
         [](const fs::path& f) { fs::create_symlink("bin/../..", f / "l"); },
         FolderProblemKind::entryRefused, "l"},
        {"manifest edited",
         [](const fs::path& f) {
             // A blank after the JSON changes nothing in its meaning, but the signature is over
             // bytes and no longer fits.
             std::ofstream(f / std::string(manifestPath), std::ios::app) << " ";
         },
         FolderProblemKind::signatureInvalid, nullptr},
        // Signed, but naming what no folder of its own holds.
        {"signed path outside",
         [](const fs::path& f) {
             // JSON has no octal numbers: 493 is 0755, that is 7*64 + 5*8 + 5. The mode is an
             // ordinary one, which leaves the path as the reason for the refusal.
             signWithEntry(f, R"({"path":"../x","type":"folder","mode":493})");
         },
         FolderProblemKind::pathOutside, "../x"},
        {"signed absolute path",
         [](const fs::path& f) {
             signWithEntry(f, R"({"path":"/etc/x","type":"folder","mode":493})");
         },
         FolderProblemKind::pathOutside, "/etc/x"},
        {"signed link outside",
         [](const fs::path& f) {
             // Seen from empty, the first ".." reaches the folder and the second leaves it. No
             // such link is made on disk, so linkOutside, and not entryMissing, shows that the
             // manifest's own entries are judged before the folder is compared with them.
             signWithEntry(f, R"({"path":"empty/l","type":"link","mode":0,"target":"../../x"})");
         },
         FolderProblemKind::linkOutside, "empty/l"},
        {"no signature",
         [](const fs::path& f) { fs::remove(f / std::string(manifestSignaturePath)); },
         FolderProblemKind::manifestMissing, nullptr},
        {"no manifest", [](const fs::path& f) { fs::remove(f / std::string(manifestPath)); },
         FolderProblemKind::manifestMissing, nullptr},
    };
    // Each case starts from a newly signed folder, so no change carries over into the next one.
    for (const TamperCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder temp;
        const fs::path folder = temp / "Corvane";
        makeSignedFolder(folder);
        c.tamper(folder);
        const auto problem = FolderVerifier(publicKey).verify(folder);
        if (std::string(c.name) == "untouched") {
            EXPECT_FALSE(problem) << problem->sentence();
            continue;
        }
        // Stops the test when no problem was found, as the lines below dereference it.
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, c.kind) << problem->sentence();
        EXPECT_EQ(problem->path, c.path ? c.path : "");
    }
}

TEST(FolderVerifierTest, RefusesAnotherKeyALinkedFolderAndRefusedKindsWhenSigning) {
    testing::TempFolder temp;
    const fs::path folder = temp / "Corvane";
    makeSignedFolder(folder);
    Bytes otherSeed = signingSeed;
    // One flipped bit in the seed gives another key pair, under which the folder's intact
    // signature must fail.
    otherSeed[0] ^= 1;
    const auto otherKey = FolderVerifier(ed25519PublicKey(otherSeed)).verify(folder);
    ASSERT_TRUE(otherKey);
    EXPECT_EQ(otherKey->kind, FolderProblemKind::signatureInvalid);
    EXPECT_EQ(otherKey->sentence(), "The folder's manifest is not signed by Corvane.");

    // The folder reached through a link is not checked through it.
    fs::create_symlink(folder, temp / "Link");
    // The key is the right one and the link leads to a correctly signed folder, so the refusal
    // comes from the link alone.
    const auto linked = FolderVerifier(ed25519PublicKey(signingSeed)).verify(temp / "Link");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->kind, FolderProblemKind::entryRefused);

    // Nothing refused is ever signed.
    ::chmod((folder / "bin/corvane").c_str(), 04755);
    try {
        // The same set-user-ID rule as in the table above, met from the signing side: here the
        // problem arrives inside an exception, not as a return value.
        writeSignedManifest(folder, signingSeed);
        FAIL() << "signed a set-user-ID program";
    } catch (const FolderManifestError& error) {
        EXPECT_EQ(error.problem().kind, FolderProblemKind::entryRefused);
        EXPECT_EQ(error.problem().path, "bin/corvane");
        EXPECT_EQ(error.problem().sentence(),
                  "\"bin/corvane\" is of a kind a Corvane folder may not hold.");
    }
}

TEST(FolderManifestTest, ParsesOnlyCleanManifests) {
    // Sixty-four letters form a well-placed SHA-256 digest in hex, and parsing needs no file that
    // matches it. The parentheses matter: with braces the string would hold just two characters.
    const std::string digest(64, 'a');
    const std::string valid = R"({"entries":[{"path":"bin","type":"folder","mode":493},)"
                              R"({"path":"bin/a","type":"file","mode":420,"size":1,"sha256":")" +
                              digest +
                              R"("},{"path":"bin/l","type":"link","mode":0,"target":"a"}]})";
    const FolderManifest manifest = parseFolderManifest(valid);
    ASSERT_EQ(manifest.entries.size(), 3u);
    EXPECT_EQ(manifest.entries[1].sha256, digest);
    EXPECT_EQ(manifest.entries[2].target, "a");

    using enum FolderProblemKind;
    const std::string outside = "The folder's manifest names a path outside its folder.";
    const std::string linkOut = "The folder's manifest names a link outside its folder.";
    const std::string invalid = "The folder's manifest is not signed by Corvane.";
    const struct {
        // Three outcomes are told apart: a path that leaves the folder, a link target that leaves
        // it, and other malformed text, which is reported like a bad signature. "a/../b" counts as
        // outside although it would resolve to b, whereas "a//b" merely has an empty part and is
        // malformed. The mode 65535 is 0177777 in octal, more than the permission bits 07777 can
        // hold.
        std::string text;
        FolderProblemKind kind;
        std::string sentence;
    } refused[] = {
        {"[]", signatureInvalid, invalid},
        {R"({"entries":[{"path":"/bin","type":"folder","mode":493}]})", pathOutside, outside},
        {R"({"entries":[{"path":"a/../b","type":"folder","mode":493}]})", pathOutside, outside},
        {R"({"entries":[{"path":"..","type":"folder","mode":493}]})", pathOutside, outside},
        {R"({"entries":[{"path":"a//b","type":"folder","mode":493}]})", signatureInvalid, invalid},
        {R"({"entries":[{"path":"a","type":"folder","mode":493},{"path":"a","type":"folder","mode":493}]})",
         signatureInvalid, invalid},
        {R"({"entries":[{"path":"a","type":"folder","mode":65535}]})", signatureInvalid, invalid},
        {R"({"entries":[{"path":"a","type":"file","mode":420}]})", signatureInvalid, invalid},
        {R"({"entries":[{"path":"a","type":"file","mode":420,"size":1,"sha256":"AB"}]})",
         signatureInvalid, invalid},
        {R"({"entries":[{"path":"a","type":"link","mode":0,"target":"/etc"}]})", linkOutside,
         linkOut},
        {R"({"entries":[{"path":"a","type":"link","mode":0,"target":".."}]})", linkOutside,
         linkOut},
        {R"({"entries":[{"path":"a","type":"device","mode":0}]})", signatureInvalid, invalid},
        {R"({"entries":[],"entries":[]})", signatureInvalid, invalid},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        try {
            parseFolderManifest(c.text);
            // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "parsed";
        } catch (const FolderManifestError& error) {
            EXPECT_EQ(error.problem().kind, c.kind);
            EXPECT_EQ(error.problem().sentence(), c.sentence);
        }
    }
}

TEST(FolderVerifierTest, TheInstallStepsSignatureVerifiesUnderTheCompiledInKey) {
    testing::TempFolder temp;
    const fs::path folder = temp / "Corvane";
    writeFolderFile(folder / "bin/corvane", "program", fs::perms(0755));
    fs::create_directories(folder / "share/corvane");
    // The signing program and the build tree's private key lie beside this test program.
    const fs::path key = process::besideThisProgram("signing-key.pem");
    // 0600 lets the owner read and write the private key and gives nobody else access.
    EXPECT_EQ(fs::status(key).permissions(), fs::perms(0600));
    // The signing program takes the folder first and the key file second. Its error output is
    // attached to the assertion, so a failed run tells why.
    const process::RunResult signing =
        process::run({process::besideThisProgram("corvane-bundle-manifest").string(),
                      folder.string(), key.string()},
                     {});
    ASSERT_TRUE(signing.status.succeeded()) << signing.errorOutput;
    // Without an argument the verifier uses the compiled-in key, so this passes only if that key
    // and the private key file form a pair.
    const auto problem = FolderVerifier().verify(folder);
    EXPECT_FALSE(problem) << problem->sentence();
    // The same folder must fail under the test seed's key, which shows that the result above
    // depends on the key.
    EXPECT_TRUE(FolderVerifier(ed25519PublicKey(signingSeed)).verify(folder));

    // A text file is passed where the key belongs. The program has to report this with exit code 1
    // and exactly the line below.
    const process::RunResult wrongKey =
        process::run({process::besideThisProgram("corvane-bundle-manifest").string(),
                      folder.string(), (folder / "bin/corvane").string()},
                     {});
    EXPECT_EQ(wrongKey.status.exitCode, 1);
    EXPECT_EQ(wrongKey.errorOutput, "error: The signing key is not an Ed25519 private key.\n");
}

}  // namespace
}  // namespace corvane::updates
