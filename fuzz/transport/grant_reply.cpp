// Reads arbitrary bytes as the host's reply on a grant stream. A reply that passes must name the
// upload asked for, a port from 1 to 65535, a 43-character token and the expected host.
#include <corvane/transport/file_uploads.hpp>
#include <corvane/transport/identity.hpp>

#include <cstdlib>
#include <string>

namespace transport = corvane::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string id = "0F8E3A52-1B2C-4D5E-8F90-A1B2C3D4E5F6";
    static const std::string hostPin = "ImUzmYmTZW-Lvy1rSEPyN3rVq-yjqdDr7zcKbtJQ4zU";
    try {
        transport::FileUploadGrant grant =
            transport::readFileUploadGrant(corvane::ByteView(data, size), id, hostPin);
        if (grant.id != id || grant.port < 1 || grant.port > 65535 || grant.token.size() != 43 ||
            transport::publicKeyPin(grant.certificate) != hostPin) {
            std::abort();
        }
    } catch (const transport::Error&) {
    } catch (const std::exception&) {
    }
    return 0;
}
