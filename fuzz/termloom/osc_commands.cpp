// Operating-system command payloads: no crash, no leak, whatever the payload, with a delegate
// that answers clipboard queries; a validated path is always absolute and clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/termloom/terminal.hpp"

namespace {

// Answers each clipboard query with "hi", so the reply path of the terminal runs too. The entry
// point picks a command code with the first byte, wraps the remaining bytes as that command's
// payload and feeds it to a small terminal. The same payload then goes straight to the path,
// progress and image-dimension parsers.
struct AnsweringDelegate : corvane::termloom::TerminalDelegate {
    void send(corvane::termloom::Terminal&, corvane::ByteView) override {}
    std::optional<corvane::Bytes> clipboardRead(corvane::termloom::Terminal&) override {
        return corvane::Bytes{'h', 'i'};
    }
};

constexpr int codes[] = {4, 6, 7, 9, 10, 11, 12, 52, 104, 777, 1337};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    // Byte 19 gives 19 % 11 = 8, which selects code 104.
    const int code = codes[data[0] % std::size(codes)];
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);

    auto delegate = std::make_shared<AnsweringDelegate>();
    corvane::termloom::TerminalOptions options;
    options.cols = 20;
    options.rows = 4;
    corvane::termloom::Terminal terminal(delegate, options);
    // The payload is not escaped, so a terminator inside it ends the command early and what
    // follows reaches the terminal as further output.
    terminal.feed("\x1b]" + std::to_string(code) + ";" + payload + "\x1b\\");

    if (auto path = corvane::termloom::validatedHostPath(payload, "host")) {
        if (path->empty() || (*path)[0] != '/' || path->find("/../") != std::string::npos ||
            path->find('\0') != std::string::npos)
            std::abort();
    }
    corvane::termloom::parseProgressReport(corvane::asBytes(payload));
    corvane::termloom::parseImageDimension(payload);
    return 0;
}
