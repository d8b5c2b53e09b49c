// The one way the service tells a save that found the disk full: to the agent or the command line
// that asked, with the sentence that starts with service_protocol::diskFullLead and names what
// could not be saved, and to the log once, with the data folder.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::service {

// When `error` says the disk had no room: its sentence for `what`, logged the first time `what`
// meets a full disk in this run of the service (with the data folder and the error); else none.
// `what` is one of the names sentences.hpp gives what a request saves (todoListSaved, ...).
std::optional<std::string> diskFullRefusal(const std::exception& error, std::string_view what);

}  // namespace corvane::service
