// Reads arbitrary bytes as an upload's "ticket.json". An accepted ticket must name the upload,
// hold a valid manifest, and read back the same once written again.
#include <corvane/platform/json.hpp>
#include <corvane/transport/upload_tickets.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace transport = corvane::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                              ("corvane-fuzz-ticket-" + std::to_string(getpid()));
    const std::string id = "0F8E3A52-1B2C-4D5E-8F90-A1B2C3D4E5F6";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        transport::UploadTicketRecord record = transport::readUploadTicket(file, id);
        if (record.manifest.id != id || !transport::validUploadManifest(record.manifest))
            std::abort();
        std::string once = corvane::json::encode(record);
        std::ofstream(file, std::ios::trunc) << once;
        if (corvane::json::encode(transport::readUploadTicket(file, id)) != once) std::abort();
    } catch (const transport::FileUploadError&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
    return 0;
}
