/*
 * Reads update archives through libarchive and refuses, by throwing UpdateArchiveError, entries
 * that break the rules for what may be unpacked. A reader is opened on a file or on memory, then
 * next() steps through the entries and checks each header, and readData() delivers the contents of
 * the entry next() last returned. The running totals live in Reader, so the limits apply to the
 * archive as a whole.
 */
#include "corvane/updates/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string_view>

#include "corvane/updates/folder_verifier.hpp"
#include "corvane/updates/sentences.hpp"

namespace corvane::updates {
namespace {

// Bytes libarchive reads from a file at a time.
constexpr std::size_t archiveReadBlockBytes = 64 * 1024;

[[noreturn]] void refuseArchive(std::string_view sentence) {
    throw UpdateArchiveError(std::string(sentence));
}

}  // namespace

// Owns the libarchive handle and frees it, also when opening fails and an exception unwinds the
// reader.
struct UpdateArchiveReader::Reader {
    archive* handle = archive_read_new();
    std::size_t entries = 0;
    std::uint64_t unpacked = 0;
    ~Reader() {
        if (handle) archive_read_free(handle);
    }
};

UpdateArchiveReader::UpdateArchiveReader(std::unique_ptr<Reader> reader)
    : reader_(std::move(reader)) {}
// Defaulted here because unique_ptr needs the complete Reader type to delete it.
UpdateArchiveReader::~UpdateArchiveReader() = default;
UpdateArchiveReader::UpdateArchiveReader(UpdateArchiveReader&&) noexcept = default;
UpdateArchiveReader& UpdateArchiveReader::operator=(UpdateArchiveReader&&) noexcept = default;

namespace {

std::unique_ptr<UpdateArchiveReader::Reader> newArchiveReader() {
    auto reader = std::make_unique<UpdateArchiveReader::Reader>();
    if (!reader->handle) refuseArchive(archiveNotUnpackedSentence);
    archive_read_support_format_tar(reader->handle);
    archive_read_support_filter_gzip(reader->handle);
    archive_read_support_filter_xz(reader->handle);
    return reader;
}

}  // namespace

UpdateArchiveReader UpdateArchiveReader::openFile(const std::filesystem::path& path) {
    auto reader = newArchiveReader();
    if (archive_read_open_filename(reader->handle, path.c_str(), archiveReadBlockBytes) !=
        ARCHIVE_OK)
        refuseArchive(archiveInvalidSentence);
    return UpdateArchiveReader(std::move(reader));
}

// libarchive reads from the given bytes as it goes, without copying them first, so data must
// outlive the reader.
UpdateArchiveReader UpdateArchiveReader::openMemory(ByteView data) {
    auto reader = newArchiveReader();
    if (archive_read_open_memory(reader->handle, data.data(), data.size()) != ARCHIVE_OK)
        refuseArchive(archiveInvalidSentence);
    return UpdateArchiveReader(std::move(reader));
}

// The header in the returned entry belongs to libarchive and is reused, so it must be read before
// next() is called again.
std::optional<UpdateArchiveReader::Entry> UpdateArchiveReader::next() {
    archive_entry* header = nullptr;
    const int read = archive_read_next_header(reader_->handle, &header);
    if (read == ARCHIVE_EOF) return std::nullopt;
    if (read != ARCHIVE_OK) refuseArchive(archiveInvalidSentence);
    // Counts before comparing, so exactly maximumArchiveEntries entries pass and the one after is
    // refused.
    if (++reader_->entries > maximumArchiveEntries) refuseArchive(archiveTooManyEntriesSentence);
    Entry entry{archiveEntryPath(archive_entry_pathname(header)), header};
    const mode_t type = archive_entry_filetype(header);
    // A hard link is recognised by its link target, since its file type alone does not tell it
    // from a regular file.
    if (archive_entry_hardlink(header) != nullptr) refuseArchive(archiveHardLinkSentence);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        refuseArchive(archiveRefusedKindSentence);
    if (type != AE_IFDIR && (archive_entry_perm(header) & (S_ISUID | S_ISGID)))
        refuseArchive(archiveSetIDProgramSentence);
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(header);
        if (!entry.path || !linkStaysInside(*entry.path, target ? target : ""))
            refuseArchive(archiveLinkOutsideSentence);
    }
    if (!entry.path) return entry;  // the folder itself
    // Must come before the cast below, which would turn a size of -1 into a huge unsigned number.
    if (archive_entry_size(header) < 0) refuseArchive(archiveInvalidSentence);
    reader_->unpacked += static_cast<std::uint64_t>(archive_entry_size(header));
    if (reader_->unpacked > maximumUnpackedBytes) refuseArchive(archiveTooLargeSentence);
    return entry;
}

// Blocks of a sparse file can leave gaps, so write must place each one at its offset instead of
// appending. If write returns false, the archive is refused just as on a read error.
void UpdateArchiveReader::readData(
    const std::function<bool(ByteView block, std::int64_t offset)>& write) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (int read; (read = archive_read_data_block(reader_->handle, &block, &size, &offset)) !=
                   ARCHIVE_EOF;) {
        if (read != ARCHIVE_OK ||
            !write(ByteView(static_cast<const std::uint8_t*>(block), size), offset))
            refuseArchive(archiveNotUnpackedSentence);
    }
}

// Normalises a stored name: "./app/bin/" becomes "app/bin", while "./" and "." name the top folder
// and give nullopt.
std::optional<std::string> archiveEntryPath(const char* stored) {
    if (stored == nullptr) refuseArchive(archiveInvalidSentence);
    std::string_view path = stored;
    while (path.starts_with("./"))
        path.remove_prefix(2);
    while (path.ends_with("/"))
        path.remove_suffix(1);
    if (path.empty() || path == ".") return std::nullopt;
    if (path.front() == '/') refuseArchive(archiveAbsolutePathSentence);
    // In "a//b" the second component starts at 2 and the slash is found at 2, so it is empty and
    // refused; "a/../b" is refused for its "..".
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..")
            refuseArchive(archivePathOutsideSentence);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(path);
}

}  // namespace corvane::updates
