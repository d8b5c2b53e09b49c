/*
 * Carries out the session subcommands: listing sessions, attaching to one, preparing a tool and
 * answering two provider hooks. runSessionCommand() picks the handler from the first word, and
 * sessions are read from their record below the root directory. Attaching ends by replacing this
 * process with tmux. The hooks read a bounded payload from standard input, send an event, wait for
 * its reply and print an answer; a failure to send does not stop them, but wrong arguments or an
 * oversized payload do.
 */
#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstring>
#include <optional>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal-cli/commands.hpp"
#include "corvane/terminal-cli/requests.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/provider_hooks.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_discovery.hpp"
#include "corvane/terminal/tool_preparation.hpp"

// POSIX leaves the declaration of this array to the program. It ends with a null pointer, which is
// where ownEnvironment() stops.
extern char** environ;

namespace corvane::terminal_cli {

namespace {

using terminal::TerminalFailure;
using terminal::TerminalSession;

// "session.json" as these commands read it: the record without its long history.
constexpr std::size_t sessionRecordLimit = 16384;
// How long finding tmux through the login shell may take.
constexpr std::chrono::seconds tmuxLookupLimit{5};
// Bytes read from standard input at a time.

std::string_view stateWord(TerminalSession::State state) {
    // Without a default case, compilers that check enum switches can warn when a state is added. A
    // value outside the list gets the empty word after the switch.
    switch (state) {
        case TerminalSession::State::starting:
            return "starting";
        case TerminalSession::State::running:
            return "running";
        case TerminalSession::State::exited:
            return "exited";
        case TerminalSession::State::failed:
            return "failed";
    }
    return "";
}

// The ID becomes a directory name without a check here, so callers run TerminalSession::validID()
// first, as attach() and sessionLines() do.
TerminalSession readSession(const std::filesystem::path& root, std::string_view id) {
    return terminal::TerminalFiles::read<TerminalSession>(root / std::string(id) / "session.json",
                                                          sessionRecordLimit);
}

terminal::TerminalToolDiscovery::Environment ownEnvironment() {
    terminal::TerminalToolDiscovery::Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // An entry without "=" has no name to split off and is skipped. Only the first "="
        // divides, so "A=b=c" gives the name A and the value "b=c".
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

// tmux on the search path, or on the login shell's, or nullopt.
std::optional<std::string> findTmux() {
    // An account without a shell gives an empty string here, which is passed on below as nullopt
    // rather than as a program with an empty name.
    const std::string shell = files::userAccount().shell;
    asio::io_context io;
    auto found = asio::co_spawn(
        io,
        terminal::TerminalToolDiscovery::resolveExecutable(
            "tmux", ownEnvironment(),
            shell.empty() ? std::nullopt : std::optional<std::string>(shell), tmuxLookupLimit),
        asio::use_future);
    // This drives the coroutine on the current thread until no work is left, so the future is
    // ready for get(), which also rethrows an exception from the lookup. Calling get() first would
    // wait forever, as nothing else runs the context.
    io.run();
    return found.get();
}

// Leaves only by execv or by throwing. The words, the terminal, the record and tmux are checked in
// that order, so the first thing missing decides the message.
void attach(const Arguments& arguments, const std::filesystem::path& root) {
    if (arguments.size() != 2 || !TerminalSession::validID(arguments[1]))
        throw TerminalFailure::command(std::string(attachUsage));
    if (::isatty(0) == 0) throw TerminalFailure::command(std::string(runInTerminal));
    const TerminalSession session = readSession(root, arguments[1]);
    const std::optional<std::string> tmux = findTmux();
    if (!tmux) throw TerminalFailure::command(std::string(installTmuxFirst));
    const std::string socket = terminal::TerminalFiles::tmuxSocketPath(session.id, root);
    // The words below reach tmux without a shell in between, so each ";" stands bare as its own
    // argument and separates one tmux command from the next.
    const std::string name = session.tmuxName();
    // One client sets the controller, lets the window follow the latest client's size and attaches.
    const std::vector<std::string> words{*tmux,
                                         "-S",
                                         socket,
                                         "set-option",
                                         "-t",
                                         name,
                                         "@corvane-controller",
                                         "mac",
                                         ";",
                                         "set-window-option",
                                         "-t",
                                         name,
                                         "window-size",
                                         "latest",
                                         ";",
                                         "attach-session",
                                         "-t",
                                         name};
    // execv wants non-const pointers ended by a null one but does not change the strings. The
    // pointers refer into words, which must stay alive and unmodified until the call.
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // A successful execv discards the stdio buffers with the rest of the process, so text not yet
    // flushed would be lost.
    std::fflush(stdout);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed, since it does not return on success.
    throw TerminalFailure::command(std::string(attachFailed));
}

// Standard input, at most maximumHookPayloadBytes; more fails with TerminalFailure::invalid.
Bytes readHookPayload() {
    std::optional<Bytes> payload =
        files::readToEndBounded(0, maximumHookPayloadBytes, readingHookPayload);
    if (!payload) throw TerminalFailure::invalid();
    return std::move(*payload);
}

// Sends the payload's agent event, if it has one, and leaves its reply to be read; nullopt when
// there is none to send or it cannot be made.
std::optional<PendingRequest> sendNotification(const Bytes& payload, const std::string& sessionID,
                                               const std::filesystem::path& root) {
    // An exception from building or submitting the event also ends in nullopt, so the hook carries
    // on and still prints its answer.
    try {
        const auto notification =
            terminal::TerminalProviderHooks::notification(payload, sessionID, root);
        if (notification)
            return submitTerminalNotification(sessionID, notification->event,
                                              notification->eventID);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Waits for the event's reply, if one was sent; every failure is ignored.
void awaitNotification(std::optional<PendingRequest>& sent) {
    if (!sent) return;
    try {
        // Only the end of the wait matters here; what the reply holds is dropped.
        sent->reply();
    } catch (const std::exception&) {
    }
}

void notificationHook(const Arguments& arguments, const std::filesystem::path& root) {
    if (arguments.size() != 2) throw TerminalFailure::invalid();
    const Bytes payload = readHookPayload();
    std::optional<PendingRequest> sent = sendNotification(payload, arguments[1], root);
    awaitNotification(sent);
    // Doubled braces are fmt's escape, so this prints an empty JSON object, whether or not an
    // event was sent.
    fmt::print("{{}}\n");
}

// Prints the communication context made from the payload. Recording the identity and sending the
// event may fail without effect on that, but an exception while making the context itself leaves
// the function.
void sessionHook(const Arguments& arguments, const std::filesystem::path& root) {
    if (arguments.size() != 2) throw TerminalFailure::invalid();
    const std::string& sessionID = arguments[1];
    const Bytes payload = readHookPayload();
    try {
        terminal::TerminalProviderHooks::recordIdentity(payload, sessionID, root);
    } catch (const std::exception&) {
    }
    // The event and the communication rule are asked for together, and the service answers
    // them at once: the hook waits for one reply, not for one after the other.
    std::optional<PendingRequest> sent = sendNotification(payload, sessionID, root);
    // The rule is passed as a callable, so the service is asked for it only if
    // communicationContext() calls it.
    const Bytes context = terminal::TerminalProviderHooks::communicationContext(
        payload, [&] { return communicationRuleUrgentOnly(sessionID); });
    awaitNotification(sent);
    fmt::print("{}\n", utf8::repaired(asText(context)));
}

}  // namespace

// Gives one line per readable session: ID, provider, state and name. The order is that of the
// directory iterator, which is unspecified.
std::string sessionLines(const std::filesystem::path& root) {
    std::string lines;
    std::error_code error;
    // With an error code the iterator does not throw for file system errors: a root that cannot be
    // opened gives an empty text, and an error midway ends the list with the lines gathered so
    // far.
    for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string id = entry->path().filename().string();
        if (!TerminalSession::validID(id)) continue;
        // A record that cannot be read drops only its own line, not the whole list.
        try {
            const TerminalSession session = readSession(root, id);
            lines += fmt::format("{}  {}  {}  {}\n", session.id,
                                 terminal::providerTitle(session.provider),
                                 stateWord(session.state), session.name);
        } catch (const std::exception&) {
        }
    }
    return lines;
}

// Expects the subcommand at index 0; at() throws on an empty list. A word that matches no branch
// does nothing and reports nothing, so the caller decides which commands come here.
void runSessionCommand(const Arguments& arguments, const std::filesystem::path& root) {
    const std::string_view command = arguments.at(0);
    if (command == "list") {
        // The text goes in as an argument, not as the format, because a session name may contain
        // braces.
        fmt::print("{}", sessionLines(root));
    } else if (command == "attach") {
        attach(arguments, root);
    } else if (command == "prepare") {
        if (arguments.size() != 2) throw TerminalFailure::invalid();
        terminal::TerminalToolPreparation::prepare(arguments[1]);
    } else if (command == "hook") {
        sessionHook(arguments, root);
    } else if (command == "notification-hook") {
        notificationHook(arguments, root);
    }
}

}  // namespace corvane::terminal_cli
