/*
 * Pins the exact JSON text an archive holds under a key and the property list that carries a whole
 * archive. Values go in through store, which encodes them to the bytes kept in values, and come
 * back through value, which decodes those bytes; the tests look at both ends and at the bytes
 * between. A key that is absent and bytes of the wrong shape raise different exception types, and
 * the tests keep the two apart. The fixture at the end trades archives with Python's plistlib in
 * both directions, so the format is held against a second implementation too.
 */
#include "corvane/termloom/checkpoint_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane/platform/plist.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/termloom/bidi.hpp"

namespace corvane::termloom {
namespace {

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Compares the reason as well as the type, because a malformed payload raises the same
// json::DecodeError. An exception of another type is not caught here and fails the calling test.
void expectCaseCountError(const std::function<void()>& decode) {
    try {
        decode();
        ADD_FAILURE() << "decoded";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.reason(), invalidCaseCountMessage);
    }
}

TEST(CheckpointArchiveTest, ValueShapes) {
    TerminalCheckpointArchive archive;
    archive.store("flag", true);
    // The greatest 64-bit unsigned value, 2^64 - 1. It fits neither a signed 64-bit integer nor a
    // double exactly, so a detour through either would change the digits expected below.
    archive.store("count", std::uint64_t{18446744073709551615u});
    archive.store("absent", std::optional<std::int64_t>());
    archive.store("charset", std::map<std::uint8_t, std::string>{{65, "A"}, {66, "B"}});
    archive.store("wide", std::map<std::uint32_t, std::string>{{0x400001, "e\xCC\x81"}});
    archive.store("modes", std::map<std::int64_t, bool>{{-3, true}, {2004, false}});
    archive.store("bytes", Bytes{1, 2, 3});
    archive.store("bidi", BidiPresentationState::defaultState());
    archive.store("mode", BufferLine::RenderLineMode::single);
    archive.store("flag", false);  // the second store wins

    EXPECT_EQ(text(archive.values["flag"]), "false");
    EXPECT_EQ(text(archive.values["count"]), "18446744073709551615");
    EXPECT_EQ(text(archive.values["absent"]), "null");
    // A map with byte keys becomes one flat array of alternating keys and values, while the map
    // with signed keys below becomes an object whose keys are the numbers as strings.
    EXPECT_EQ(text(archive.values["charset"]), R"([65,"A",66,"B"])");
    EXPECT_EQ(text(archive.values["modes"]), R"({"-3":true,"2004":false})");
    // Bytes are written as base64 in a JSON string: 1, 2, 3 is the bit pattern 000000 010000
    // 001000 000011, which gives A, Q, I, D.
    EXPECT_EQ(text(archive.values["bytes"]), R"("AQID")");
    EXPECT_EQ(text(archive.values["bidi"]),
              R"({"supportMode":{"implicit":{}},"autodetectDirection":true,)"
              R"("fallbackDirection":{"leftToRight":{}},"boxMirroring":false})");
    EXPECT_EQ(text(archive.values["mode"]), R"({"single":{}})");

    EXPECT_EQ(archive.value<bool>("flag"), false);
    EXPECT_EQ(archive.value<std::uint64_t>("count"), 18446744073709551615u);
    EXPECT_EQ(archive.value<std::optional<std::int64_t>>("absent"), std::nullopt);
    // The key exists but holds null, which only an optional accepts. The next line asks for a key
    // that was not stored and so gets the archive's own error instead.
    EXPECT_THROW(archive.value<std::int64_t>("absent"), json::DecodeError);  // not `invalid`
    EXPECT_THROW(archive.value<bool>("nothing"), TerminalCheckpointError);
    EXPECT_EQ((archive.value<std::map<std::uint8_t, std::string>>("charset")),
              (std::map<std::uint8_t, std::string>{{65, "A"}, {66, "B"}}));
    EXPECT_EQ((archive.value<std::map<std::uint32_t, std::string>>("wide")).at(0x400001),
              "e\xCC\x81");
    EXPECT_EQ((archive.value<std::map<std::int64_t, bool>>("modes")).at(-3), true);
    EXPECT_EQ(archive.value<BidiPresentationState>("bidi"), BidiPresentationState::defaultState());
    // Reads as the number 7, but a leading zero is not a form that a key is written in.
    EXPECT_THROW((json::decode<std::map<std::int64_t, bool>>(R"({"07":true})")), json::DecodeError);
    // An odd number of elements leaves the key 66 without its value. The array after it fails for
    // another reason: 256 is one more than a byte key can hold.
    EXPECT_THROW((json::decode<std::map<std::uint8_t, std::string>>(R"([65,"A",66])")),
                 json::DecodeError);
    EXPECT_THROW((json::decode<std::map<std::uint8_t, std::string>>(R"([256,"A"])")),
                 json::DecodeError);
}

TEST(CheckpointArchiveTest, EnumerationObjects) {
    using Mode = BufferLine::RenderLineMode;
    EXPECT_EQ(json::decode<Mode>(R"({"doubledTop":{}})"), Mode::doubledTop);
    // An unknown name beside a known one is passed over, and so is unexpected content inside the
    // payload. What counts is that exactly one known case is present.
    EXPECT_EQ(json::decode<Mode>(R"({"other":1,"doubledDown":{"inner":{}}})"), Mode::doubledDown);
    expectCaseCountError([] { json::decode<Mode>(R"({})"); });
    expectCaseCountError([] { json::decode<Mode>(R"({"single":{},"doubleWidth":{}})"); });
    // The unknown name does not count, so this object has no case at all and fails like the empty
    // one.
    expectCaseCountError([] { json::decode<Mode>(R"({"triple":{}})"); });
    EXPECT_THROW(json::decode<Mode>(R"({"single":true})"), json::DecodeError);
    EXPECT_THROW(json::decode<Mode>(R"("single")"), json::DecodeError);

    // Autodetection is on here, yet the presentation mode comes out as plain explicit
    // right-to-left.
    BidiPresentationState explicitState{BidiSupportMode::explicit_, true,
                                        BidiDirection::rightToLeft, false};
    EXPECT_EQ(explicitState.presentationMode(), BidiPresentationMode::explicitRightToLeft);
    EXPECT_EQ(BidiPresentationState::defaultState().presentationMode(),
              BidiPresentationMode::implicitAutoLeftToRight);
    // Box mirroring takes no part in the presentation mode but does take part in equality and in
    // the hash, so two states with the same mode can still be unequal.
    BidiPresentationState mirrored = BidiPresentationState::defaultState();
    mirrored.boxMirroring = true;
    EXPECT_EQ(mirrored.presentationMode(),
              BidiPresentationState::defaultState().presentationMode());
    EXPECT_NE(mirrored, BidiPresentationState::defaultState());
    EXPECT_NE(mirrored.hash(), BidiPresentationState::defaultState().hash());
    EXPECT_EQ(json::decode<BidiPresentationState>(json::encode(explicitState)), explicitState);
    // Lacks only boxMirroring: a missing field is refused, not filled with a default.
    EXPECT_THROW(
        json::decode<BidiPresentationState>(
            R"({"supportMode":{"implicit":{}},"autodetectDirection":true,"fallbackDirection":{"leftToRight":{}}})"),
        json::DecodeError);
}

TEST(CheckpointArchiveTest, NestedArchives) {
    TerminalCheckpointArchive inner;
    // Differs from the version 1 a new archive carries, so a nested version that was lost on the
    // way would show.
    inner.version = 7;
    inner.store("x", 5);
    TerminalCheckpointArchive outer;
    outer.store("state", inner);
    // The inner value is the JSON text 5, a single byte, and base64 turns that byte into NQ==.
    // Nested values are therefore encoded twice.
    EXPECT_EQ(text(outer.values["state"]), R"({"version":7,"values":{"x":"NQ=="}})");
    TerminalCheckpointArchive back = outer.value<TerminalCheckpointArchive>("state");
    EXPECT_EQ(back, inner);
    EXPECT_EQ(back.value<int>("x"), 5);
    EXPECT_THROW(outer.value<TerminalCheckpointArchive>("state").value<int>("y"),
                 TerminalCheckpointError);
    EXPECT_THROW(json::decode<TerminalCheckpointArchive>(R"({"version":1})"), json::DecodeError);
    EXPECT_THROW(
        json::decode<TerminalCheckpointArchive>(R"({"version":1,"values":{"x":"not base64!"}})"),
        json::DecodeError);
}

TEST(CheckpointArchiveTest, PropertyListForm) {
    TerminalCheckpointArchive empty;
    TerminalCheckpointArchive emptyBack =
        TerminalCheckpointArchive::fromPropertyList(empty.toPropertyList());
    EXPECT_EQ(emptyBack, empty);
    EXPECT_THROW(emptyBack.value<int>("cols"), TerminalCheckpointError);

    TerminalCheckpointArchive archive;
    archive.store("cols", 80);
    archive.store("title", std::string("caf\xC3\xA9"));
    EXPECT_EQ(TerminalCheckpointArchive::fromPropertyList(archive.toPropertyList()), archive);

    // Shapes that are property lists but no archive.
    auto refuse = [](plist::Value root) {
        EXPECT_THROW(TerminalCheckpointArchive::fromPropertyList(plist::encode(root)),
                     json::DecodeError);
    };
    // In turn: a root that is no dictionary, no values, no version, a version held as a string,
    // and a stored value that is a string where data is needed.
    refuse(plist::Value::array({}));
    refuse(plist::Value::dictionary({{"version", plist::Value::integer(1)}}));
    refuse(plist::Value::dictionary({{"values", plist::Value::dictionary({})}}));
    refuse(plist::Value::dictionary(
        {{"version", plist::Value::string("1")}, {"values", plist::Value::dictionary({})}}));
    refuse(plist::Value::dictionary(
        {{"version", plist::Value::integer(1)},
         {"values", plist::Value::dictionary({{"k", plist::Value::string("v")}})}}));
    Bytes bytes = archive.toPropertyList();
    // Without its last byte the input is no property list any more, so the error comes from the
    // property list reader and not from the archive's check of shapes.
    bytes.resize(bytes.size() - 1);
    EXPECT_THROW(TerminalCheckpointArchive::fromPropertyList(bytes), plist::DecodeError);
}

// Runs scripts in a temporary folder of its own, named after the process so that test processes
// running side by side do not share files.
class PythonArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!runPython({"-c", "import plistlib"}).status.succeeded())
            GTEST_SKIP() << "python3 with plistlib is not installed";
        dir_ =
            std::filesystem::temp_directory_path() / ("archive-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped, and then dir_ was not set yet.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string python(const std::string& script) {
        std::string path = (dir_ / "script.py").string();
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before Python opens it.
        std::ofstream(path) << script;
        process::RunResult result = runPython({path});
        EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
        return result.output;
    }
    static process::RunResult runPython(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "python3");
        process::RunOptions options;
        options.environment = process::currentEnvironment();
        options.searchPath = true;
        return process::run(arguments, options);
    }
    std::filesystem::path dir_;
};

TEST_F(PythonArchive, SameKeysAndBytesBothWays) {
    TerminalCheckpointArchive archive;
    archive.store("cols", 80);
    archive.store("title", std::string("\xF0\x9F\x98\x80 shell"));
    archive.store("attr", Attribute::empty());
    // Put in directly, past store: these bytes are not JSON and show that the property list
    // carries a value untouched, including zero and line ends.
    archive.values["raw"] = Bytes{0, 255, 10, 13};
    Bytes bytes = archive.toPropertyList();
    std::string ours = (dir_ / "ours.plist").string();
    std::ofstream(ours, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    std::string output = python(
        "import plistlib\n"
        "v = plistlib.load(open('" +
        ours +
        "', 'rb'))\n"
        "print(sorted(v.keys()), v['version'])\n"
        "for k in sorted(v['values']): print(k, v['values'][k].hex())\n");
    std::string expected = "['values', 'version'] 1\n";
    // Python prints the keys sorted, so the texts agree only if iterating values yields the same
    // order.
    for (const auto& [key, value] : archive.values)
        expected += key + " " + hexEncode(value) + "\n";
    EXPECT_EQ(output, expected);

    std::string theirs = (dir_ / "theirs.plist").string();
    python(
        "import plistlib\n"
        "v = {'version': 1, 'values': {'cols': b'132', 'absent': b'null', 'blob': "
        "bytes(range(256)),\n"
        "     'title': '\"caf\\u00e9\"'.encode()}}\n"
        "plistlib.dump(v, open('" +
        theirs + "', 'wb'), fmt=plistlib.FMT_BINARY)\n");
    std::ifstream in(theirs, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TerminalCheckpointArchive read = TerminalCheckpointArchive::fromPropertyList(written);
    EXPECT_EQ(read.version, 1);
    EXPECT_EQ(read.value<int>("cols"), 132);
    EXPECT_EQ(read.value<std::optional<int>>("absent"), std::nullopt);
    EXPECT_EQ(read.value<std::string>("title"), "caf\xC3\xA9");
    // Stops the test on a short value, so that the index below stays in range. Each byte of the
    // blob equals its position, hence 200 at index 200.
    ASSERT_EQ(read.values.at("blob").size(), 256u);
    EXPECT_EQ(read.values.at("blob")[200], 200);
}

}  // namespace
}  // namespace corvane::termloom
