/*
 * Checks Kitty images whose payload names a file, a temporary file or a shared memory object
 * instead of carrying pixels. The tests create real ones, send the base64 name to a terminal, and
 * compare the reply and what is left on disk. A refused name is answered with bad path or bad temp
 * path, and content that cannot be read or does not fit the image with bad payload.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kitty_fixture.hpp"

namespace corvane::termloom::testing {
namespace {

namespace fs = std::filesystem;

std::string encoded(const std::string& path) {
    return base64Encode(asBytes(path));
}

// The stream closes on return, so the bytes are written out before the terminal opens the file.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

struct TempDir {
    fs::path path;
    explicit TempDir(const fs::path& parent) {
        // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
        std::string pattern = (parent / "kitty-media-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    // Also clears away the files that the terminal refused and left in place.
    ~TempDir() { fs::remove_all(path); }
};

TEST(KittyMediaTest, FilesArePathCheckedAndReadWithoutBlocking) {
    TempDir dir("/tmp");
    const fs::path fifo = dir.path / "pipe";
    // Nothing opens the pipe for writing, so a blocking open for reading would hang the test
    // instead of giving a reply.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path image = dir.path / "image.rgba";
    writeFile(image, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    struct Case {
        std::string keys;
        std::string path;
        std::string expected;
    };
    // /etc/passwd gets past the path check and fails as a payload, unlike the device, /proc and
    // missing paths. The image file has 10 bytes and one RGBA pixel needs 4: O=2,S=4 fits, O=8
    // leaves just 2 bytes, and O=11 starts past the end.
    const std::vector<Case> cases = {
        {"t=f", "/etc/passwd", "Gi=2;EINVAL: bad payload"},
        {"t=f", "/dev/null", "Gi=2;EINVAL: bad path"},
        {"t=f", "/proc/self/maps", "Gi=2;EINVAL: bad path"},
        {"t=f", "/no/such/file", "Gi=2;EINVAL: bad path"},
        {"t=f", fifo.string(), "Gi=2;EINVAL: bad payload"},
        {"t=f", dir.path.string(), "Gi=2;EINVAL: bad payload"},
        {"t=f,f=32,s=1,v=1,O=2,S=4", image.string(), "Gi=2;OK"},
        {"t=f,f=32,s=1,v=1,O=8", image.string(), "Gi=2;EINVAL: bad payload"},
        {"t=f,f=32,s=1,v=1,O=11", image.string(), "Gi=2;EINVAL: bad payload"},
        {"t=f,f=32,s=1,v=1,O=-1", image.string(), "Gi=2;EINVAL: bad payload"},
    };
    for (const auto& c : cases) {
        KittyTerminal t;
        EXPECT_EQ(t.command("a=t,i=2," + c.keys + ";" + encoded(c.path)), reply(c.expected))
            << c.path << " " << c.keys;
    }
    KittyTerminal t;
    t.command("a=t,i=2,t=f,f=32,s=1,v=1,O=2,S=4;" + encoded(image.string()));
    const auto& rgba = std::get<KittyRgbaPayload>(t.state().imagesById.at(2).payload);
    EXPECT_EQ(rgba.bytes, (Bytes{3, 4, 5, 6}));
    // t=f leaves its file in place, whereas t=t removes it after use.
    EXPECT_TRUE(fs::exists(image));
    // A zero byte in the name.
    EXPECT_EQ(t.command("a=t,i=2,t=f;" + base64Encode(Bytes{'/', 't', 0, 'x'})),
              reply("Gi=2;EINVAL: bad path"));
}

TEST(KittyMediaTest, TemporaryFilesAreRemovedOnlyInsideTheTemporaryLocations) {
    // Outside: /var/tmp outlives reboots and is none of the locations a terminal may delete
    // from, wherever the build tree itself lies.
    const fs::path here = "/var/tmp";
    const char* temporary = std::getenv("TMPDIR");
    // With TMPDIR set to /var, for example, the file below would lie inside a permitted location
    // and would not be refused for its place.
    if (temporary != nullptr && here.string().starts_with(temporary))
        GTEST_SKIP() << "TMPDIR names " << temporary << ", which holds /var/tmp";
    TempDir outside(here);
    // The name has the required marker, so the location alone is wrong.
    const fs::path kept = outside.path / "tty-graphics-protocol-x";
    writeFile(kept, Bytes(4, 1));
    KittyTerminal t;
    EXPECT_EQ(t.command("a=t,i=3,t=t,f=32,s=1,v=1;" + encoded(kept.string())),
              reply("Gi=3;EINVAL: bad temp path"));
    EXPECT_TRUE(fs::exists(kept));

    TempDir inside("/tmp");
    // Now the location is right but the marker is missing, which is enough to refuse the file and
    // keep it.
    const fs::path unnamed = inside.path / "image";
    writeFile(unnamed, Bytes(4, 1));
    EXPECT_EQ(t.command("a=t,i=3,t=t,f=32,s=1,v=1;" + encoded(unnamed.string())),
              reply("Gi=3;EINVAL: bad temp path"));
    EXPECT_TRUE(fs::exists(unnamed));

    const fs::path good = inside.path / "tty-graphics-protocol-1";
    writeFile(good, Bytes(4, 9));
    EXPECT_EQ(t.command("a=t,i=3,t=t,f=32,s=1,v=1;" + encoded(good.string())), reply("Gi=3;OK"));
    EXPECT_FALSE(fs::exists(good));

    const fs::path garbage = inside.path / "tty-graphics-protocol-2";
    // Five bytes do not make one RGBA pixel, so the payload fails, yet the file is removed:
    // deletion depends on the path, not on a good image.
    writeFile(garbage, Bytes(5, 9));
    EXPECT_EQ(t.command("a=t,i=3,t=t,f=32,s=1,v=1;" + encoded(garbage.string())),
              reply("Gi=3;EINVAL: bad payload"));
    EXPECT_FALSE(fs::exists(garbage));
}

// Runs python3 and gives what it printed.
std::string python(const std::string& script) {
    // The shell gets the script inside single quotes, so the script must contain none; the caller
    // uses double quotes.
    std::string command = "python3 -c '" + script + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    ::pclose(pipe);
    // print ends its output with a newline, which would otherwise become part of the object name.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(KittyMediaTest, SharedMemoryIsReadUpToTheImageAndUnlinked) {
    // A 32-byte object of bytes 0, 1, 2 ...; left for the terminal to remove.
    const std::string name = python(
        "from multiprocessing import shared_memory, resource_tracker\n"
        "m = shared_memory.SharedMemory(create=True, size=32)\n"
        "m.buf[:32] = bytes(range(32))\n"
        "resource_tracker.unregister(m._name, \"shared_memory\")\n"
        "print(m.name)\n"
        "m.close()\n");
    // Unregistering kept Python's resource tracker from unlinking the object at exit, and close()
    // dropped just the script's own mapping, so the object is still there. An empty name means
    // that the script gave no output.
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(fs::exists("/dev/shm/" + name));
    KittyTerminal t;
    // 2 × 2 RGBA pixels need 16 bytes, so the second half of the object stays out of the payload.
    EXPECT_EQ(t.command("a=t,i=6,t=s,f=32,s=2,v=2;" + encoded(name)), reply("Gi=6;OK"));
    const auto& rgba = std::get<KittyRgbaPayload>(t.state().imagesById.at(6).payload);
    Bytes expected(16);
    for (int i = 0; i < 16; ++i)
        expected[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(rgba.bytes, expected);
    EXPECT_FALSE(fs::exists("/dev/shm/" + name));
    // Gone: a second read fails.
    EXPECT_EQ(t.command("a=t,i=6,t=s,f=32,s=2,v=2;" + encoded(name)),
              reply("Gi=6;EINVAL: bad payload"));
    // Without a size there is nothing to expect, and nothing is opened.
    EXPECT_EQ(t.command("a=t,i=6,t=s,f=32;" + encoded(name)), reply("Gi=6;EINVAL: bad payload"));
}

}  // namespace
}  // namespace corvane::termloom::testing
