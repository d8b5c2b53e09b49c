// termloom-replay ROWS COLS FILE: feeds the file's bytes to a fresh headless terminal of that
// size (replies discarded) and prints the visible screen, ROWS lines, each right-trimmed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "corvane/termloom/terminal.hpp"

namespace {

struct DiscardingDelegate : corvane::termloom::TerminalDelegate {
    void send(corvane::termloom::Terminal&, corvane::ByteView) override {}
};

bool parseSize(const char* text, long limit, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 1 && out <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 0;
    long cols = 0;
    if (argc != 4 || !parseSize(argv[1], 1000, rows) || !parseSize(argv[2], 1000, cols)) {
        std::fprintf(stderr, "usage: termloom-replay ROWS COLS FILE (sizes 1-1000)\n");
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "termloom-replay: cannot read %s\n", argv[3]);
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    auto delegate = std::make_shared<DiscardingDelegate>();
    corvane::termloom::TerminalOptions options;
    options.rows = rows;
    options.cols = cols;
    corvane::termloom::Terminal terminal(delegate, options);
    terminal.feed(bytes);
    for (const std::string& line : terminal.screenText())
        std::printf("%s\n", line.c_str());
    return 0;
}
