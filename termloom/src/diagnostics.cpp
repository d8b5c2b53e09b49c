/*
 * Sends the engine's diagnostics to one shared logger, built on first use: programming errors at
 * error level, input warnings at the milder notice level.
 */
#include "diagnostics.hpp"

#include "corvane/platform/log.hpp"

namespace corvane::termloom::diagnostics {

namespace {
const log::Logger& logger() {
    static const log::Logger instance("net.halberk.corvane", "terminal");
    return instance;
}
}  // namespace

void programmingError(std::string_view message) {
    logger().write(log::Level::error, message);
}
void warning(std::string_view message) {
    logger().write(log::Level::notice, message);
}

}  // namespace corvane::termloom::diagnostics
