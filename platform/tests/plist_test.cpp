/*
 * Checks the binary property list encoder and decoder against each other, against Python's
 * plistlib in both directions, and against hand-built files. sample supplies a value of many kinds
 * for the round trip, the Python reader, the truncations and the streaming test. assemble puts raw
 * objects into a file, which allows cycles and false counts in the input. Further tests hold
 * decoding to its limits on depth, values and bytes, and compare streamed and object-by-object
 * output with the bytes of a whole encoding.
 */
#include "corvane/platform/plist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/process.hpp"
#include "support/shared_plist.hpp"

namespace corvane::plist {
namespace {

Value sample() {
    // The integers sit at the edges of storage widths: 255 and 65535 are the largest unsigned
    // values of one and two bytes, and 4294967296 is the first beyond four. two63 and u64max do
    // not fit a signed 64-bit integer, so they are made with unsignedInteger.
    Dictionary nested;
    nested.emplace_back("zero", Value::integer(0));
    nested.emplace_back("byte", Value::integer(255));
    nested.emplace_back("short", Value::integer(65535));
    nested.emplace_back("word", Value::integer(4294967296LL));
    nested.emplace_back("negative", Value::integer(-1));
    nested.emplace_back("min", Value::integer(std::numeric_limits<std::int64_t>::min()));
    nested.emplace_back("max", Value::integer(std::numeric_limits<std::int64_t>::max()));
    nested.emplace_back("two63", Value::unsignedInteger(1ull << 63));
    nested.emplace_back("u64max",
                        Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
    // Twenty elements are too many for the four count bits of the array's marker byte, so the
    // count has to follow as an integer of its own. The 300 data bytes below need the same.
    Array list;
    for (int i = 0; i < 20; ++i)
        list.push_back(Value::string("item " + std::to_string(i)));
    Dictionary root;
    root.emplace_back("integers", Value::dictionary(std::move(nested)));
    root.emplace_back("text", Value::string("plain"));
    // The last character, U+1F600, lies beyond 16 bits and takes a surrogate pair in the UTF-16
    // form of the file.
    root.emplace_back("unicode", Value::string("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"));
    root.emplace_back("data", Value::data(Bytes(300, 0xAB)));
    root.emplace_back("empty data", Value::data({}));
    root.emplace_back("yes", Value::boolean(true));
    root.emplace_back("no", Value::boolean(false));
    root.emplace_back("pi", Value::real(3.25));
    // The half second shows that dates keep their fraction.
    root.emplace_back("when", Value::date({700000000.5}));
    root.emplace_back("list", Value::array(std::move(list)));
    return Value::dictionary(std::move(root));
}

TEST(PlistTest, RoundTripsEveryKind) {
    Value value = sample();
    Bytes bytes = encode(value);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    Value back = decode(bytes);
    EXPECT_EQ(back, value);
    const Value* integers = back.find("integers");
    ASSERT_TRUE(integers);
    EXPECT_EQ(integers->find("u64max")->asUInt64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(integers->find("two63")->fitsInt64());
    // 2^63 is one past the signed maximum; asking for it as signed throws instead of wrapping to a
    // negative number. The -1 below is the same check in the other direction.
    EXPECT_THROW(integers->find("two63")->asInt64(), std::out_of_range);
    EXPECT_EQ(integers->find("min")->asInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(integers->find("negative")->asUInt64(), std::out_of_range);
    // The byte FF cannot occur in UTF-8, so the encoder refuses the text.
    EXPECT_THROW(encode(Value::string("\xFF")), EncodeError);
}

// Python's plistlib is an independent reader and writer of the same format.
class PythonPlist : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp before dir_ is set. GoogleTest still calls TearDown, which
        // therefore checks for an empty path.
        if (!runPython({"-c", "import plistlib"}).status.succeeded())
            GTEST_SKIP() << "python3 with plistlib is not installed";
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ =
            std::filesystem::temp_directory_path() / ("plist-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string run(const std::string& script) {
        std::string path = (dir_ / "script.py").string();
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before Python opens it. A second call in the same test overwrites the
        // script.
        std::ofstream(path) << script;
        process::RunResult result = runPython({path});
        EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
        return result.output;
    }
    static process::RunResult runPython(std::vector<std::string> arguments) {
        // The program name has no folder, so searchPath is set below to have it looked up. The
        // child gets the environment given in the options, here a copy of this process's own.
        arguments.insert(arguments.begin(), "python3");
        process::RunOptions options;
        options.environment = process::currentEnvironment();
        options.searchPath = true;
        return process::run(arguments, options);
    }
    // Stays empty when the test is skipped; otherwise the folder that TearDown removes with its
    // contents.
    std::filesystem::path dir_;
};

TEST_F(PythonPlist, ReadsWhatWeWrite) {
    Bytes bytes = encode(sample());
    // Binary mode keeps the bytes as they are, and the temporary stream is closed before the
    // script below reads the file.
    std::ofstream((dir_ / "ours.plist").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // plistlib returns the date without a time zone, so the script marks it as UTC before taking
    // its timestamp. Subtracting 978307200, the seconds from the start of 1970 to the start of
    // 2001, gives back the 700000000.5 of the sample.
    std::string output =
        run("import plistlib, datetime\n"
            "v = plistlib.load(open('" +
            (dir_ / "ours.plist").string() +
            "', 'rb'))\n"
            "i = v['integers']\n"
            "print(i['two63'], i['u64max'], i['min'], i['max'], i['negative'], i['word'])\n"
            "print(v['unicode'] == 'gr\\u00fc\\u00df \\U0001F600', v['data'] == b'\\xab' * 300, "
            "v['empty data'] == b'')\n"
            "print(v['yes'], v['no'], v['pi'], len(v['list']), v['list'][19])\n"
            "print(v['when'].replace(tzinfo=datetime.timezone.utc).timestamp() - 978307200)\n");
    // two63 and u64max must print as positive numbers; read as signed eight-byte integers they
    // would come out negative.
    EXPECT_EQ(output,
              "9223372036854775808 18446744073709551615 -9223372036854775808 9223372036854775807 "
              "-1 4294967296\n"
              "True True True\n"
              "True False 3.25 20 item 19\n"
              "700000000.5\n");
}

TEST_F(PythonPlist, ReadsWhatPythonWrites) {
    std::string path = (dir_ / "theirs.plist").string();
    run("import plistlib, datetime\n"
        "v = {'big': 2**64 - 1, 'two63': 2**63, 'neg': -2**63, 'small': 7, 'text': 'caf\\u00e9 "
        "\\U0001F600',\n"
        "     'blob': bytes(range(256)) * 3, 'list': [True, False, 1.5, {'inner': 'x'}],\n"
        "     'keys': {str(i): i for i in range(300)},\n"
        "     'when': datetime.datetime(2030, 1, 2, 3, 4, 5)}\n"
        "plistlib.dump(v, open('" +
        path + "', 'wb'), fmt=plistlib.FMT_BINARY)\n");
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Value v = decode(bytes);
    EXPECT_EQ(v.find("big")->asUInt64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(v.find("two63")->asUInt64(), 1ull << 63);
    EXPECT_EQ(v.find("neg")->asInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v.find("small")->asInt64(), 7);
    EXPECT_EQ(v.find("text")->asString(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // Three runs of 256 bytes make 768. The size is asserted first because the next line indexes
    // the data.
    ASSERT_EQ(v.find("blob")->asData().size(), 768u);
    EXPECT_EQ(v.find("blob")->asData()[255], 255);
    const Array& list = v.find("list")->asArray();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].asBoolean());
    EXPECT_EQ(list[2].asReal(), 1.5);
    EXPECT_EQ(list[3].find("inner")->asString(), "x");
    EXPECT_EQ(v.find("keys")->asDictionary().size(), 300u);
    EXPECT_EQ(v.find("keys")->find("299")->asInt64(), 299);
    // 1893553445 is 2030-01-02 03:04:05 UTC in seconds since 1970; less the offset to 2001 it is
    // 915246245.
    EXPECT_DOUBLE_EQ(v.find("when")->asDate().secondsSinceReferenceDate,
                     1893553445.0 - 978307200.0);
}

// A hand-built file: header, objects, offset table and trailer, with the given pieces.
Bytes assemble(const std::vector<Bytes>& objects, std::uint8_t refSize = 1, std::uint64_t top = 0,
               std::uint64_t objectCount = 0) {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint8_t> offsets;
    for (const Bytes& object : objects) {
        // Offsets are written as single bytes, so the header and objects must stay short enough
        // for each object to start below 256.
        offsets.push_back(static_cast<std::uint8_t>(out.size()));
        out.insert(out.end(), object.begin(), object.end());
    }
    std::uint64_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    // In the trailer, byte 6 is the width of an offset and byte 7 that of a reference. Three
    // eight-byte numbers follow: the object count at 8, the root's index at 16 and the offset
    // table's position at 24.
    Bytes trailer(32, 0);
    trailer[6] = 1;
    trailer[7] = refSize;
    // Zero stands for the real number of objects, so a caller can claim a false count but not a
    // count of zero.
    std::uint64_t count = objectCount ? objectCount : objects.size();
    // The numbers are big-endian: the first step stores the top byte and the last one the lowest.
    // For objects of two bytes and one byte the table starts at 8 + 3 = 11, which lands in
    // trailer[31].
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
        trailer[16 + i] = static_cast<std::uint8_t>(top >> (56 - 8 * i));
        trailer[24 + i] = static_cast<std::uint8_t>(table >> (56 - 8 * i));
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

TEST(PlistTest, RefusesMalformedInput) {
    // A valid file comes first: an array whose one reference names object 1, the boolean true. It
    // shows that assemble's layout decodes, so the refusals below come from the altered pieces.
    EXPECT_EQ(decode(assemble({{0xA1, 0x01}, {0x09}})), Value::array({Value::boolean(true)}));

    // A marker's high four bits give the kind and its low four a count, where F means that an
    // integer with the count follows. So 4F 13 announces data whose length is in the next eight
    // bytes, here the signed maximum, and the FF bytes after 5F 13 are a length of -1. The 16-byte
    // integer has 1 in its upper half, which makes it 2^64. The dictionary's key reference names
    // the integer 5.
    const std::pair<const char*, Bytes> bad[] = {
        {"empty", {}},
        {"other format", toBytes("bplist01" + std::string(40, '\0'))},
        {"array that contains itself", assemble({{0xA1, 0x00}})},
        {"indirect cycle", assemble({{0xA1, 0x01}, {0xA1, 0x00}})},
        {"reference past the objects", assemble({{0xA1, 0x05}, {0x09}})},
        {"root past the objects", assemble({{0x09}}, 1, 3)},
        {"more objects than offsets", assemble({{0x09}}, 1, 0, 1000)},
        {"data longer than the file",
         assemble({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"negative length",
         assemble({{0x5F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"16-byte integer beyond 64 bits",
         assemble({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"truncated integer", assemble({{0x13, 0x01}})},
        {"unpaired surrogate", assemble({{0x61, 0xD8, 0x00}})},
        {"non-ASCII byte in an ASCII string", assemble({{0x51, 0xE9}})},
        {"dictionary key that is no string", assemble({{0xD1, 0x01, 0x01}, {0x10, 0x05}})},
        {"unsupported object", assemble({{0x80, 0x01}})},
        {"bad reference size", assemble({{0x09}}, 3)},
    };
    for (const auto& [what, bytes] : bad)
        EXPECT_THROW(decode(bytes), DecodeError) << what;

    // Every truncation of a valid file is refused without a crash.
    Bytes good = encode(sample());
    // The trailer is the last 32 bytes of a file, so a shortened file presents other bytes in its
    // place. The loop stops below the full size, which would decode.
    for (std::size_t length = 0; length < good.size(); length += 7)
        EXPECT_THROW(decode(ByteView(good.data(), length)), DecodeError) << length;
}

TEST(PlistTest, LimitsDepthAndSharedExpansion) {
    // Seventy arrays around one boolean exceed the default depth. The same bytes decode once
    // maxDepth is 100, so depth alone is the cause.
    Value deep = Value::boolean(true);
    for (int i = 0; i < 70; ++i)
        deep = Value::array({deep});
    EXPECT_THROW(decode(encode(deep)), DecodeError);
    Limits roomy;
    roomy.maxDepth = 100;
    EXPECT_NO_THROW(decode(encode(deep), roomy));

    // Each array refers twice to the one below it: 2^40 values if expanded.
    std::vector<Bytes> objects;
    for (int i = 0; i < 40; ++i)
        objects.push_back(
            {0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    // Object 40, the target of the last array's two references. The whole file is only 202 bytes:
    // 8 of header, 121 of objects, 41 offsets and the trailer.
    objects.push_back({0x09});
    Limits tight;
    tight.maxDecodedValues = 10000;
    EXPECT_THROW(decode(assemble(objects), tight), DecodeError);
}

TEST(PlistTest, ASharedObjectCountsAtEveryReference) {
    using testing_support::propertyListSharing;
    using testing_support::sharedObjectMark;
    // Builds an array of marks. In the file from propertyListSharing they stand for references to
    // one stored object, as the comparison with Array(3, object) shows.
    auto referredTo = [](std::size_t times) {
        return Value::array(Array(times, Value::string(std::string(sharedObjectMark))));
    };
    // The text takes 40000 bytes in the file and 60000 once decoded, so its decoded size is half
    // as large again as what was read.
    std::string euros;
    for (int i = 0; i < 20000; ++i)
        euros += "\xE2\x82\xAC";  // U+20AC: 2 bytes in UTF-16, 3 in UTF-8
    const Bytes blob(64 << 10, 0x5A);
    const std::vector<std::pair<const char*, Value>> shared = {
        {"data", Value::data(blob)},
        {"ASCII text", Value::string(std::string(64 << 10, 'x'))},
        {"UTF-16 text", Value::string(euros)},
        {"dictionary", Value::dictionary({{"blob", Value::data(blob)}})},
    };
    // Three references to 64 KiB make 192 KiB, within maxBytes; 900 make about 56 MiB. Even the
    // dictionary case stays under 4000 values at 900 references, so it is the repeated bytes that
    // have to trigger the refusal.
    Limits limits;
    limits.maxBytes = 256 << 10;
    limits.maxDecodedValues = 4000;
    for (const auto& [what, object] : shared) {
        Bytes few = propertyListSharing(referredTo(3), object);
        ASSERT_LT(few.size(), 80u << 10) << what;  // the object is stored once
        EXPECT_EQ(decode(few, limits), Value::array(Array(3, object))) << what;
        // Far fewer values than the limit, but about 900 times the object's size.
        EXPECT_THROW(decode(propertyListSharing(referredTo(900), object), limits), DecodeError)
            << what;
    }

    // Input that shares nothing decodes whole up to the input limit, UTF-16 texts included.
    Value unshared = Value::array({Value::string(euros + euros), Value::data(blob)});
    Bytes bytes = encode(unshared);
    Limits exact;
    exact.maxBytes = bytes.size();
    // The array, the text and the data are exactly three values, so this limit is inclusive too.
    exact.maxDecodedValues = 3;
    EXPECT_EQ(decode(bytes, exact), unshared);
}

// Streamed, a list comes in pieces of bounded size that join into the bytes of its whole
// encoding: offsets stay right across pieces, large texts and data, and many objects.
TEST(PlistTest, StreamedPiecesJoinIntoTheWholeEncoding) {
    // With the array itself there are 70001 objects, more than two-byte references can number. The
    // factor 37 makes the integers distinct and gives them different widths.
    Array many;
    for (int i = 0; i < 70000; ++i)
        many.push_back(Value::integer(i * 37));
    // The short text at the end has an offset of more than 3 MiB, which is right only if the large
    // objects before it were counted in full.
    Array large;
    large.push_back(Value::data(Bytes(3 << 20, 0x5A)));
    large.push_back(Value::string(std::string(200 << 10, 'q')));
    large.push_back(Value::data(Bytes(64 << 10, 0x01)));
    large.push_back(Value::string("after"));
    const std::vector<std::pair<const char*, Value>> cases = {
        {"every kind", sample()},
        {"an empty array", Value::array({})},
        {"70,000 objects", Value::array(std::move(many))},
        {"large objects", Value::array(std::move(large))},
    };
    for (const auto& [what, root] : cases) {
        Bytes joined;
        std::size_t largestPiece = 0;
        encode(root, [&](ByteView piece) {
            largestPiece = std::max(largestPiece, piece.size());
            joined.insert(joined.end(), piece.begin(), piece.end());
        });
        const Bytes whole = encode(root);
        EXPECT_TRUE(joined == whole) << what;
        // Gathered pieces, or one of the list's own large objects handed on as it is.
        EXPECT_LE(largestPiece, std::size_t{3} << 20) << what;
    }
}

// A list written object by object: its size known without writing it, large data handed over in
// pieces, and a plan the objects do not keep refused instead of written wrong.
TEST(PlistTest, ObjectWriterWritesAPlannedListAndRefusesOneOutsideThePlan) {
    // 102400 bytes, handed to the sink below as 102 pieces of 1000 and one of 400.
    const Bytes text(100 << 10, 'j');
    // Objects are numbered in the order they are written. The dictionary is 0 and names its keys
    // and values before they exist, so the calls after it must follow as 1 and 2 for the keys, 3
    // for the integer and 4 for the data. Another order would attach values to the wrong keys.
    const auto writeList = [&](ObjectWriter& writer) {
        const std::uint64_t keys[] = {1, 2};
        const std::uint64_t values[] = {3, 4};
        writer.dictionary(keys, values);
        writer.string("count");
        writer.string("text");
        writer.integer(7);
        writer.data(text.size(), [&](const Sink& sink) {
            for (std::size_t at = 0; at < text.size(); at += 1000)
                sink(ByteView(text).subspan(at, std::min<std::size_t>(1000, text.size() - at)));
        });
        return writer.finish();
    };
    Dictionary root;
    root.emplace_back("count", Value::integer(7));
    root.emplace_back("text", Value::data(text));
    const Bytes expected = encode(Value::dictionary(std::move(root)));

    Bytes appended;
    ObjectWriter appending(5, appended);
    EXPECT_EQ(writeList(appending), expected.size());
    EXPECT_TRUE(appended == expected);
    // Without an output buffer the writer only counts, yet finish must return the same size as
    // when the bytes are stored.
    ObjectWriter counting(5);
    EXPECT_EQ(writeList(counting), expected.size());

    // The exception may come from a write or only from finish: a plan with too few objects shows
    // itself at the end, so both calls belong to the misuse.
    const auto refused = [](std::uint64_t objects,
                            const std::function<void(ObjectWriter&)>& write) {
        Bytes out;
        ObjectWriter writer(objects, out);
        write(writer);
        writer.finish();
    };
    // A plan of two objects has the numbers 0 and 1, so 2 is the first invalid reference.
    const std::uint64_t pastTheEnd[] = {2};
    // The misuses are wrapped in functions so that they run inside EXPECT_THROW in the loop below
    // and not while this list is built.
    const std::vector<std::pair<const char*, std::function<void()>>> misuses = {
        {"more objects",
         [&] { refused(1, [](ObjectWriter& w) { w.boolean(true), w.boolean(false); }); }},
        {"fewer objects", [&] { refused(2, [](ObjectWriter& w) { w.boolean(true); }); }},
        {"a reference past them",
         [&] { refused(2, [&](ObjectWriter& w) { w.array(pastTheEnd), w.boolean(true); }); }},
        {"shorter data",
         [&] {
             refused(1, [](ObjectWriter& w) { w.data(10, [](const Sink& s) { s(Bytes(9)); }); });
         }},
        {"longer data",
         [&] {
             refused(1, [](ObjectWriter& w) { w.data(10, [](const Sink& s) { s(Bytes(11)); }); });
         }},
    };
    for (const auto& [what, misuse] : misuses)
        EXPECT_THROW(misuse(), std::logic_error) << what;
}

}  // namespace
}  // namespace corvane::plist
