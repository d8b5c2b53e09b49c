// Ordinary output of shells and builds, for the tests and benchmarks that fill a terminal's
// scrollback as a day of work does: build progress, coloured listings, compiler warnings with
// their source line and caret, test results, and base64 text of 78 columns, each line ended by CR
// LF (a pane printing without output translation). The same bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::terminal::testing {

// A small deterministic generator, so that every run prints the same bytes.
class MixedOutputRandom {
  public:
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::uint32_t below(std::uint32_t bound) { return next() % bound; }

  private:
    std::uint32_t state_ = 2463534242u;
};

// At least `bytes` bytes of mixed output, ending at a line's end.
inline std::string mixedOutput(std::size_t bytes) {
    static const char* const words[] = {"session", "journal", "buffer", "render", "socket",
                                        "parser",  "follow",  "stream", "config", "module"};
    static const char base64Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    MixedOutputRandom random;
    std::string out;
    std::uint32_t line = 0;
    while (out.size() < bytes) {
        const std::string name = words[random.below(10)] + std::string("_") + std::to_string(line);
        switch (random.below(6)) {
            case 0:
                out += "[ " + std::to_string(line % 100) + "%] \x1b[32mBuilding CXX object " +
                       "src/CMakeFiles/corvane.dir/" + name + ".cpp.o\x1b[0m\r\n";
                break;
            case 1:
                out += "\x1b[01;34m" + name + "\x1b[0m  \x1b[01;32mrun_" + name +
                       ".sh\x1b[0m  notes.txt  \x1b[01;36mlatest\x1b[0m -> " + name + "\r\n";
                break;
            case 2:
                out += "\x1b[01m\x1b[Ksrc/" + name + ".cpp:" + std::to_string(line % 900) +
                       ":17:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused variable '"
                       "\x1b[01m\x1b[Kcount\x1b[m\x1b[K' [\x1b[01;35m\x1b[K-Wunused-variable"
                       "\x1b[m\x1b[K]\r\n    int count = 0;\r\n        \x1b[01;35m\x1b[K^~~~~"
                       "\x1b[m\x1b[K\r\n";
                break;
            case 3:
                out += std::string(random.below(2) ? "\x1b[0;32m[       OK ]"
                                                   : "\x1b[0;31m[  FAILED  ]") +
                       "\x1b[m " + name + "Test." + words[random.below(10)] + " (" +
                       std::to_string(random.below(900)) + " ms)\r\n";
                break;
            default: {
                std::string text(78, ' ');
                for (char& c : text)
                    c = base64Alphabet[random.below(64)];
                out += text + "\r\n";
            }
        }
        ++line;
    }
    return out;
}

}  // namespace corvane::terminal::testing
