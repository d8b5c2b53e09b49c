// Test support: the real diagram program, its driver and the D2 package in a product folder of
// their own, so that a test tells its drawing's processes apart from other tests' ones by their
// command lines.
#pragma once

#include <filesystem>
#include <string>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::diagram::testing {

// Lays the diagram program out in `prefix` as the build tree holds it.
inline void placeDiagramProgram(const std::filesystem::path& prefix) {
    namespace fs = std::filesystem;
    const fs::path built = programs::installPrefix() / "share/corvane/diagram";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/corvane/diagram");
    fs::copy_file(programs::programPath(programs::Program::diagram), prefix / "bin/diagram");
    fs::copy_file(built / "driver.mjs", prefix / "share/corvane/diagram/driver.mjs");
    fs::create_symlink(fs::read_symlink(built / "node-esm"),
                       prefix / "share/corvane/diagram/node-esm");
}

class DiagramProductFolder : public testing_support::TemporaryFolder {
  public:
    DiagramProductFolder() { placeDiagramProgram(path()); }
    std::filesystem::path program() const { return path() / "bin/diagram"; }
    // What the command line of the drawing's Node names.
    std::string driver() const { return (path() / "share/corvane/diagram/driver.mjs").string(); }
};

// D2 text of `shapes` shapes, each with one connection: `n{i} -> n{(i*7+3)%shapes}`.
inline std::string connectedShapes(int shapes) {
    std::string source;
    for (int i = 0; i < shapes; ++i)
        source += "n" + std::to_string(i) + " -> n" + std::to_string((i * 7 + 3) % shapes) + "\n";
    return source;
}

// A grey PNG of `width` × `height`, one bit a pixel: quick to write at any size, and decoded
// whole it takes what any picture of its size takes.
inline std::string greyPng(int width, int height) {
    const process::RunResult made = process::run(
        {"/usr/bin/python3", "-c",
         "import struct,sys,zlib\n"
         "w,h=" +
             std::to_string(width) + "," + std::to_string(height) +
             "\n"
             "def chunk(k,d):\n"
             "    return struct.pack('>I',len(d))+k+d+struct.pack('>I',zlib.crc32(k+d))\n"
             "row=b'\\0'+b'\\x55'*((w+7)//8)\n"
             "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>"
             "IIBBBBB',"
             "w,h,1,0,0,0,0))+chunk(b'IDAT',zlib.compress(row*h,1))+chunk(b'IEND',b''))\n"},
        {});
    return made.status.succeeded() ? made.output : std::string();
}

}  // namespace corvane::diagram::testing
