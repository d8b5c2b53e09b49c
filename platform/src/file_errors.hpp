// The kinds of file error the common errno values stand for, shared by the file helpers.
#pragma once

#include <cerrno>

#include "corvane/platform/files.hpp"

namespace corvane::files::detail {

inline FileErrorKind fileErrorKindOf(int errorNumber) noexcept {
    switch (errorNumber) {
        case ENOENT:
            return FileErrorKind::notFound;
        case EEXIST:
        case ENOTEMPTY:
            return FileErrorKind::exists;
        case ELOOP:
            return FileErrorKind::symbolicLink;
        case ENOTDIR:
            return FileErrorKind::notFolder;
        case EISDIR:
            return FileErrorKind::notRegularFile;
        default:
            return FileErrorKind::io;
    }
}

}  // namespace corvane::files::detail
