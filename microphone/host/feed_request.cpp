/*
 * Turns a client's JSON payload into a FeedRequest, reporting malformed JSON as an empty result
 * instead of an exception. A payload that is no object, or has no string under "request", is
 * refused the same way. A name that matches none of the known ones still gives a request, with its
 * kind left as it was initialised.
 */
#include "corvane/microphone/feed_request.hpp"

#include <nlohmann/json.hpp>

namespace corvane::microphone {

std::optional<FeedRequest> parseFeedRequest(std::string_view payload) {
    const nlohmann::json request = nlohmann::json::parse(payload, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return std::nullopt;
    const auto name = request.find("request");
    if (name == request.end() || !name->is_string()) return std::nullopt;
    FeedRequest parsed;
    const std::string& text = name->get_ref<const std::string&>();
    if (text == "ring") parsed.kind = FeedRequest::Kind::ring;
    if (text == "startIO") parsed.kind = FeedRequest::Kind::startIO;
    if (text == "stopIO") parsed.kind = FeedRequest::Kind::stopIO;
    if (text == "diagnostics") parsed.kind = FeedRequest::Kind::diagnostics;
    if (text == "control") {
        parsed.kind = FeedRequest::Kind::control;
        // Only these two fields are carried over. One that is absent or of the wrong type is left
        // out, and the request stands.
        plist::Dictionary control;
        const auto command = request.find("command");
        if (command != request.end() && command->is_string())
            control.emplace_back("command", plist::Value::string(command->get<std::string>()));
        const auto token = request.find("token");
        // The unsigned test comes first because is_number_integer also holds for unsigned numbers:
        // 5 is kept as unsigned, -5 as signed.
        if (token != request.end() && token->is_number_unsigned())
            control.emplace_back("token",
                                 plist::Value::unsignedInteger(token->get<std::uint64_t>()));
        else if (token != request.end() && token->is_number_integer())
            control.emplace_back("token", plist::Value::integer(token->get<std::int64_t>()));
        parsed.control = plist::Value::dictionary(std::move(control));
    }
    return parsed;
}

}  // namespace corvane::microphone
