// lzfse-tool -encode | -decode: reads standard input whole and writes the LZFSE stream of it, or
// the bytes of the stream, to standard output. A bad stream exits 1 with one line on stderr.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/lzfse.hpp"

namespace {

// Input, and decoded output, larger than this is refused like a bad stream.
constexpr std::size_t sizeLimit = std::size_t(1) << 30;

}  // namespace

int main(int argc, char** argv) {
    const bool encode = argc == 2 && std::strcmp(argv[1], "-encode") == 0;
    const bool decode = argc == 2 && std::strcmp(argv[1], "-decode") == 0;
    if (!encode && !decode) {
        std::fprintf(stderr, "usage: lzfse-tool -encode|-decode < input > output\n");
        return 2;
    }
    try {
        const std::optional<corvane::Bytes> input =
            corvane::files::readToEndBounded(STDIN_FILENO, sizeLimit, "read standard input");
        if (!input) {
            std::fprintf(stderr, "lzfse-tool: the input is larger than 1 GiB\n");
            return 1;
        }
        const corvane::Bytes output =
            encode ? corvane::lzfse::encode(*input) : corvane::lzfse::decode(*input, sizeLimit);
        corvane::files::writeAll(STDOUT_FILENO, output, "write the output", "standard output");
    } catch (const corvane::lzfse::DecodeError& error) {
        std::fprintf(stderr, "lzfse-tool: %s\n", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lzfse-tool: %s\n", error.what());
        return 1;
    }
    return 0;
}
