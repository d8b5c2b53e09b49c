// lzfse-tool -encode | -decode: reads standard input whole and writes the LZFSE stream of it, or
// the bytes of the stream, to standard output. A bad stream exits 1 with one line on stderr.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "corvane/platform/lzfse.hpp"

namespace {

// Decoded output larger than this is refused like a bad stream.
constexpr std::size_t decodeLimit = std::size_t(1) << 30;

bool writeAll(const corvane::Bytes& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        return false;
    return std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool encode = argc == 2 && std::strcmp(argv[1], "-encode") == 0;
    const bool decode = argc == 2 && std::strcmp(argv[1], "-decode") == 0;
    if (!encode && !decode) {
        std::fprintf(stderr, "usage: lzfse-tool -encode|-decode < input > output\n");
        return 2;
    }
    std::cin >> std::noskipws;
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    try {
        const corvane::Bytes output =
            encode ? corvane::lzfse::encode(corvane::asBytes(input))
                   : corvane::lzfse::decode(corvane::asBytes(input), decodeLimit);
        if (!writeAll(output)) {
            std::fprintf(stderr, "lzfse-tool: cannot write the output\n");
            return 1;
        }
    } catch (const corvane::lzfse::DecodeError& error) {
        std::fprintf(stderr, "lzfse-tool: %s\n", error.what());
        return 1;
    }
    return 0;
}
