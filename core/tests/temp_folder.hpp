// The tests' temporary folders, under the name these tests know them by.
#pragma once

#include "../../platform/tests/support/temporary_folder.hpp"

namespace corvane::core::testing {

using TempFolder = ::corvane::testing_support::TemporaryFolder;

}  // namespace corvane::core::testing
