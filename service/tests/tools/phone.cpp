// A phone of its own, for the tests that need many at once: the library's client exports allow one
// client session per Mac in a process, so each phone is a process.
//
//   service_test_phone PORT PIN
//
// It reads commands from standard input, one a line, and answers each with one line:
//   pair TOKEN      signs a new phone in with the invitation's token, again while the Mac
//                   answers that it is busy: "signed-in" or "refused"
//   send COMMAND    sends the terminal command (its JSON) through the transport bridge, which
//                   sends it again while the Mac is too busy to read it; as a phone does, it asks
//                   again with the same command (and so the same ids) while the computer
//                   answers that it is still working on it or did not answer in time, or, for a
//                   create or a list, when the reply broke off: "reply JSON" or "failed
//                   SENTENCE"
// and ends with its input. Each answer it hears before asking again goes to standard error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "../phone_sign_in.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/response.hpp"
#include "corvane/transport/client_channels.hpp"
#include "corvane/transport/host_channels.hpp"

namespace {

using namespace corvane;

// How long a phone goes on asking again, and its pause before each time.
constexpr auto askAgainLimit = std::chrono::minutes(4);
constexpr auto askAgainPause = std::chrono::milliseconds(500);

void answer(const std::string& line) {
    std::cout << line << std::endl;
}

// Whether asking again after `error` is safe for `command`: the computer did not act on it, or
// acting on it again changes nothing. A reply that broke off may follow a command the computer
// carried out; a create sent again with the same id is answered with the terminal the first one
// made, and a list only reads.
bool asksAgainAfter(const transport_bridge::TransportBridgeError& error,
                    const terminal::TerminalCommand& command) {
    using Action = terminal::TerminalCommand::Action;
    if (error.code() == transport::hostStillWorkingCode ||
        error.code() == transport::hostNoAnswerCode)
        return true;
    return error.code().empty() && error.message() == transport::errTerminalTransferInterrupted &&
           (command.action == Action::create || command.action == Action::list);
}

void told(const std::string& sentence) {
    std::cerr << "service_test_phone: told \"" << sentence << "\"; asking again" << std::endl;
}

std::string sendCommand(const std::string& text, const std::string& pin) {
    const auto giveUp = std::chrono::steady_clock::now() + askAgainLimit;
    try {
        const auto command = json::decode<terminal::TerminalCommand>(text);
        transport_bridge::TransportController& bridge =
            transport_bridge::TransportController::shared();
        while (true) {
            try {
                const terminal::TerminalReply reply =
                    runBlocking(bridge.executor(), bridge.terminalCommand(command, pin));
                return "reply " + json::encode(reply);
            } catch (const transport_bridge::TransportBridgeError& error) {
                if (!asksAgainAfter(error, command) || std::chrono::steady_clock::now() > giveUp)
                    throw;
                told(error.message());
            }
            std::this_thread::sleep_for(askAgainPause);
        }
    } catch (const std::exception& error) {
        return std::string("failed ") + error.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: service_test_phone PORT PIN\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const std::string pin = argv[2];
    const transport::test::TestPhone phone;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("pair ")) {
            try {
                answer(service::testing::phoneSignsIn(port, pin, line.substr(5), phone, told)
                           ? "signed-in"
                           : "refused");
            } catch (const std::exception& error) {
                answer(std::string("refused ") + error.what());
            }
        } else if (line.starts_with("send ")) {
            answer(sendCommand(line.substr(5), pin));
        } else {
            answer("unknown " + line);
        }
    }
    transport_bridge::decodeOperation(CorvaneStopClientSession(pin.c_str()));
    return 0;
}
