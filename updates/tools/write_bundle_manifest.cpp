// corvane-bundle-manifest FOLDER KEY.pem: writes the signed manifest of the Corvane folder FOLDER
// with the Ed25519 private key in KEY.pem. The install step runs it on the installed folder.
#include <cstdio>
#include <exception>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/updates/folder_verifier.hpp"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvane-bundle-manifest FOLDER KEY.pem\n");
        return 2;
    }
    try {
        constexpr std::size_t keyFileLimit = 64 * 1024;
        Bytes pem = files::readFileBounded(argv[2], keyFileLimit);
        const auto seed = ed25519SeedFromPem(asText(pem));
        secureZero(pem.data(), pem.size());
        if (!seed) {
            std::fprintf(stderr, "error: The signing key is not an Ed25519 private key.\n");
            return 1;
        }
        updates::writeSignedManifest(argv[1], seed->view());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
