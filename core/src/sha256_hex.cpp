/*
 * Gives SHA-256 digests as hex text for a ready digest, bytes, text or a file. A file is read in
 * pieces, so its size does not decide how much memory is used.
 */
#include "corvane/core/sha256_hex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace corvane::core {

std::string SHA256Hex::digest(const Sha256Digest& digest) {
    return hexEncode(digest);
}

std::string SHA256Hex::data(ByteView bytes) {
    return sha256Hex(bytes);
}

std::string SHA256Hex::text(std::string_view text) {
    return sha256Hex(asBytes(text));
}

std::string SHA256Hex::file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    // Declared before the buffer, so the descriptor is closed even if that allocation throws.
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }  // a failure to close changes no result
    } closeOnExit{fd};
    Sha256 hash;
    std::vector<std::uint8_t> piece(filePieceBytes);
    for (;;) {
        ssize_t count = ::read(fd, piece.data(), piece.size());
        if (count < 0) {
            // A signal interrupted the read before any data came; this is no error, so try again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (count == 0) break;
        // A read may return less than a full piece, so only the bytes received are hashed.
        hash.update(ByteView(piece.data(), static_cast<std::size_t>(count)));
    }
    return digest(hash.finish());
}

}  // namespace corvane::core
