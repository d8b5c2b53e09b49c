// lzfse-tool -encode | -decode: reads standard input whole and writes the LZFSE stream of it, or
// the bytes of the stream, to standard output. A bad stream exits 1 with one line on stderr.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/lzfse.hpp"

namespace {

// Input, and decoded output, larger than this is refused like a bad stream.
constexpr std::size_t sizeLimit = std::size_t(1) << 30;
// What the pipes on standard input and output hold while the tool runs (the system's largest
// for a process without privileges): the program at the other end and the tool hand each other
// a sixteenth as many pieces as through the usual 64 KiB.
constexpr int pipeBytes = 1 << 20;
// Bytes asked for by one read.
constexpr std::size_t readBytes = 1 << 20;

// Standard input, read whole, and at most one byte past the limit, into memory mapped for it. The
// bytes arrive straight where they stay: the mapping grows by doubling, moved by the system
// without a copy, and nothing is filled before a read fills it. Its pages are huge ones where the
// system allows them, so that a large input costs few page faults.
class Input {
  public:
    Input() {
        grow(firstRoom);
        for (;;) {
            if (size_ == room_) {
                if (room_ == largestRoom) break;
                grow(std::min(room_ * 2, largestRoom));
            }
            const ssize_t got =
                ::read(STDIN_FILENO, data_ + size_, std::min(room_ - size_, readBytes));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail("could not read standard input");
            if (got == 0) break;
            size_ += static_cast<std::size_t>(got);
        }
    }
    ~Input() {
        if (data_ != nullptr) ::munmap(data_, room_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool tooLarge() const { return size_ > sizeLimit; }
    corvane::ByteView bytes() const { return corvane::ByteView(data_, size_); }

  private:
    static constexpr std::size_t firstRoom = std::size_t(2) << 20;
    static constexpr std::size_t largestRoom = sizeLimit + 1;

    void grow(std::size_t room) {
        void* mapped = data_ == nullptr ? ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                        : ::mremap(data_, room_, room, MREMAP_MAYMOVE);
        if (mapped == MAP_FAILED) fail("no memory for standard input");
        data_ = static_cast<std::uint8_t*>(mapped);
        room_ = room;
        // Only a hint: without huge pages the input is read all the same.
        ::madvise(data_, room_, MADV_HUGEPAGE);
    }

    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }

    std::uint8_t* data_ = nullptr;
    std::size_t room_ = 0;
    std::size_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const bool encode = argc == 2 && std::strcmp(argv[1], "-encode") == 0;
    const bool decode = argc == 2 && std::strcmp(argv[1], "-decode") == 0;
    if (!encode && !decode) {
        std::fprintf(stderr, "usage: lzfse-tool -encode|-decode < input > output\n");
        return 2;
    }
    // Only where they are pipes; a file or a terminal refuses, and is read as it is.
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, pipeBytes);
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipeBytes);
    try {
        const Input input;
        if (input.tooLarge()) {
            std::fprintf(stderr, "lzfse-tool: the input is larger than 1 GiB\n");
            return 1;
        }
        const corvane::Bytes output = encode ? corvane::lzfse::encode(input.bytes())
                                             : corvane::lzfse::decode(input.bytes(), sizeLimit);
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
