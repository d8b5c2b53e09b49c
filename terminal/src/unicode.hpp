// The terminal model takes its Unicode operations from the shared Unicode layer.
#pragma once

#include "corvane/platform/unicode.hpp"
