/*
 * Answers presentation requests from phones and from the control socket, running both kinds on one
 * io_context with a single thread of its own. A phone's command is decoded, carried out by serve
 * and answered with an encoded reply even when it fails; a socket request goes by its protocol to
 * agent or window, and its failures leave as exceptions. Both paths share one library of decks,
 * one diagram renderer and one relay that holds the running shows, and after changing the library
 * they tell the relay. Stopping closes the library, the renderer and the relay in that order, and
 * the context's thread must still be running then, because the relay is closed on it.
 */
#include "corvane/service/presentation_service.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <thread>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_library.hpp"
#include "corvane/core/presentation_relay.hpp"
#include "corvane/core/presentation_wire.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/presentations/slide_drawing.hpp"
#include "corvane/service-protocol/diagram.hpp"
#include "corvane/service/diagram_renderer.hpp"
#include "corvane/service/phone_choice.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/terminal/sessions.hpp"

namespace corvane::service {

namespace {

const log::Logger presentationLogger("net.halberk.corvane", "presentations");

using core::PresentationCommand;
using core::PresentationLibraryError;
using core::PresentationRelay;
using core::PresentationRelayError;
using core::PresentationWireCommand;
using core::PresentationWireReply;
using Protocol = service_protocol::Protocol;
using RelayKind = PresentationRelayError::Kind;

// What the diagram requests answer.
struct DiagramAnswer {
    service_protocol::Diagram diagram;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("diagram", &DiagramAnswer::diagram)};
    }
};

// What the socket's relay requests answer; every member is left out when absent.
struct RelayAnswer {
    // The controller id of the phone whose show the answer is about, including when the host
    // window runs that show.
    std::optional<std::string> controller;
    std::optional<core::PresentationShowReport> show;
    std::optional<std::uint64_t> generation;
    std::optional<std::uint64_t> reports;
    std::optional<core::PresentationControlReceipt> receipt;
    std::optional<core::PresentationSnapshot> snapshot;
    std::optional<core::PresentationHandoff> handoff;
    std::optional<std::vector<core::PresentationControl>> hostControls;
    std::optional<bool> takeback;
    static constexpr auto jsonFields() {
        using S = RelayAnswer;
        // These strings are what the socket's clients read, and hostControls goes out as
        // "macControls", so renaming a member here need not change the JSON. A new member stays
        // invisible to clients until it is listed.
        return std::tuple{
            json::field("controller", &S::controller), json::field("show", &S::show),
            json::field("generation", &S::generation), json::field("reports", &S::reports),
            json::field("receipt", &S::receipt),       json::field("snapshot", &S::snapshot),
            json::field("handoff", &S::handoff),       json::field("macControls", &S::hostControls),
            json::field("takeback", &S::takeback)};
    }
};

// The members of a socket request, read one by one: a member of the wrong type refuses the
// whole request.
class RequestMembers {
  public:
    // The try covers the initialiser as well as the body, so text that does not parse is refused
    // with the same sentence as text whose root is no object.
    explicit RequestMembers(std::string_view text) try : document_(json::Document::parse(text)) {
        if (!document_.root().isObject()) throw ControlRefusal(presentationRequestInvalidSentence);
    } catch (const json::DecodeError&) {
        throw ControlRefusal(presentationRequestInvalidSentence);
    }

    // A missing member and a JSON null both come back as nullopt, so {"on": null} takes the
    // caller's default just as {} does.
    template <class T>
    std::optional<T> get(std::string_view key) const {
        const std::optional<json::Value> member = document_.root().find(key);
        if (!member || member->isNull()) return std::nullopt;
        try {
            return json::decodeValue<T>(*member);
        } catch (const json::DecodeError&) {
            throw ControlRefusal(presentationRequestInvalidSentence);
        }
    }
    // A text member; an empty one counts as absent, as the command-line tool drops them.
    std::optional<std::string> text(std::string_view key) const {
        // Callers' value_or defaults therefore apply to "" too. Where an empty text has to stay
        // distinct from a missing one, use get<std::string> instead.
        std::optional<std::string> value = get<std::string>(key);
        if (value && value->empty()) return std::nullopt;
        return value;
    }

  private:
    json::Document document_;
};

// Relay answers use the wire encoding, while diagram answers go through json::encode with its
// default one.
std::string encodeAnswer(const RelayAnswer& answer) {
    return json::encode(answer, core::presentationWireEncoding);
}

std::vector<std::string> themeNames(const core::PresentationLibrary& library) {
    std::vector<std::string> names;
    for (const core::PresentationTheme& theme : library.themes())
        names.push_back(theme.name);
    return names;
}

// How long an agent's manifest waits for its drawings: what the request asks, at most
// agentDrawingWait.
std::chrono::milliseconds drawingWait(std::optional<std::int64_t> milliseconds) {
    // No number means the full agentDrawingWait, and a negative one means no wait. The bare count
    // is read as milliseconds, so the constant has to be in that unit.
    return std::chrono::milliseconds(std::clamp<std::int64_t>(
        milliseconds.value_or(agentDrawingWait.count()), 0, agentDrawingWait.count()));
}

// A span the caller asked for, in milliseconds, held to 0 ... 25 s.
std::chrono::milliseconds clampedWait(std::optional<std::int64_t> milliseconds) {
    // Unlike drawingWait, a missing number means no wait at all. For example 40000 becomes 25000
    // and -1 becomes 0.
    return std::chrono::milliseconds(
        std::clamp<std::int64_t>(milliseconds.value_or(0), 0, longestPresentationWait.count()));
}

// These names are sent to the phone as the reply's delivery, so they are part of the protocol;
// hostControls is spelled "macControls" there.
std::string_view promptOutcomeName(terminal::TerminalSessions::PromptOutcome outcome) {
    using Outcome = terminal::TerminalSessions::PromptOutcome;
    switch (outcome) {
        case Outcome::delivered:
            return "delivered";
        case Outcome::needsUser:
            return "needsUser";
        case Outcome::hostControls:
            return "macControls";
        case Outcome::unavailable:
            return "unavailable";
        case Outcome::unconfirmed:
            // Leaves the switch for the return below, which also serves a value outside the named
            // cases. With no default label, the compiler can warn when a new outcome is not
            // handled.
            break;
    }
    return "unconfirmed";
}

}  // namespace

// Everything the service runs on, held by shared_ptr so that a phone answer in progress can keep
// it alive. Members are built in the order declared and destroyed in reverse, and that order
// matters: the pool precedes the renderer and the library that are given it, and the thread comes
// last.
struct PresentationService::Running : std::enable_shared_from_this<Running> {
    Running(std::filesystem::path folder, const Clock& clock)
        : diagrams(std::make_shared<DiagramRenderer>(
              files::cacheFolder() / "Diagrams", pool,
              programs::programPath(programs::Program::diagram), clock)),
          library(context.get_executor(), std::move(folder), diagrams, pool) {
        // Before the first request: nothing on the context waits yet.
        setExecutorClock(context, clock);
    }

    // The 1 tells asio that a single thread runs this context. Coroutines on it therefore do not
    // run at the same moment, but they do interleave at each co_await, so state read before an
    // await may have changed after it.
    asio::io_context context{1};
    // Keeps run() from returning while no request is pending; the destructor resets it so that the
    // thread can end.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    ElasticThreadPool pool;
    // Shared with the library, so deck drawings and the diagrams agents ask for directly go
    // through the same renderer.
    std::shared_ptr<DiagramRenderer> diagrams;
    core::PresentationLibrary library;
    std::shared_ptr<PresentationRelay> relay = PresentationRelay::create(context.get_executor());
    // Set by the first stop, so that closing happens once.
    std::atomic<bool> closed = false;
    // Has to stay the last member: it starts running the context as soon as it is built, and what
    // it uses must exist by then. It must also be joined before this object goes, since destroying
    // a joinable std::thread ends the process.
    std::thread thread{[this] { context.run(); }};

    asio::any_io_executor executor() { return context.get_executor(); }

    // ---- The phone ----------------------------------------------------------------------

    asio::awaitable<json::RawValue> phone(json::RawValue text, std::string controllerID,
                                          std::shared_ptr<terminal::TerminalSessions> sessions) {
        // Stays a plain reply until serve has finished, so a command that throws halfway sends
        // none of the members it had already filled.
        PresentationWireReply reply;
        try {
            // Decoding happens inside the try, so a malformed command gets a failure reply too.
            const PresentationWireCommand command =
                json::decode<PresentationWireCommand>(text.text);
            // serve takes these by reference; they live in this coroutine's frame, which lasts
            // until serve is done.
            reply = co_await serve(command, controllerID, sessions);
        } catch (const PresentationLibraryError& error) {
            // Library and relay errors carry sentences meant for the user and are passed on as
            // they are. Any other exception gets a fixed sentence, and its detail goes to the log
            // only.
            reply = PresentationWireReply::failure(error.what());
        } catch (const PresentationRelayError& error) {
            reply = PresentationWireReply::failure(error.what());
        } catch (const json::DecodeError&) {
            reply = PresentationWireReply::failure(std::string(presentationRequestInvalidSentence));
        } catch (const std::exception& error) {
            // Answered all the same: a request left unanswered keeps the phone waiting 25 s.
            presentationLogger.error("a phone's presentation command failed: {}", error.what());
            reply = PresentationWireReply::failure(std::string(requestNotFinishedSentence));
        }
        // The limit is checked on the encoded text, since that is what travels. By now the command
        // has been carried out: an answer that is too large is replaced, but a save or a removal
        // stands.
        std::string encoded = core::encodeWire(reply);
        // A reply the channel cannot carry would leave the phone waiting out its request.
        if (encoded.size() > maximumPresentationReplyBytes)
            encoded = core::encodeWire(
                PresentationWireReply::failure(PresentationLibraryError::tooLarge().what()));
        co_return json::RawValue{std::move(encoded)};
    }

    // Carries out one decoded command and fills just the reply members that belong to its action.
    // A failure is either returned here as a failure reply or thrown as a library or relay error,
    // which phone turns into one.
    asio::awaitable<PresentationWireReply> serve(
        const PresentationWireCommand& command, const std::string& controllerID,
        const std::shared_ptr<terminal::TerminalSessions>& sessions) {
        using Action = PresentationWireCommand::Action;
        PresentationWireReply reply;
        switch (command.action) {
            case Action::decks:
                reply.decks = co_await library.list();
                reply.themes = themeNames(library);
                break;
            case Action::manifest:
                // A phone's deck is handed to the library as it came, with a missing one as an
                // empty id. Socket requests go through deckID first, which also takes paths.
                reply.manifest = co_await library.manifest(command.deck.value_or(""));
                break;
            case Action::registerDeck: {
                // Looked up before the deck is registered, because the library is given the
                // provider together with the session.
                const std::optional<std::string> provider =
                    co_await providerOf(sessions, command.session);
                reply.decks.emplace().push_back(co_await library.registerDeck(
                    command.path.value_or(""), command.session, provider));
                // Comes after the library call here and in the other commands that change decks,
                // so a call that throws announces nothing.
                co_await relay->changed();
                break;
            }
            case Action::create: {
                const std::optional<std::string> provider =
                    co_await providerOf(sessions, command.session);
                // The nullopt is the theme: a phone's create names none, whereas an agent's may.
                reply.decks.emplace().push_back(
                    co_await library.create(command.path.value_or(""), command.title.value_or(""),
                                            std::nullopt, command.session, provider));
                co_await relay->changed();
                break;
            }
            case Action::watch: {
                // One call carries both directions: the phone hands in its show and the receipts
                // for earlier controls, and gets back the generation and the controls meant for
                // it. A missing list of outcomes counts as an empty one.
                const PresentationRelay::Watched watched = co_await relay->watch(
                    controllerID, command.generation, command.show,
                    command.outcomes.value_or(std::vector<core::PresentationControlReceipt>{}),
                    presentationWatchHold);
                reply.generation = watched.generation;
                reply.controls = watched.controls;
                // Read once the watch has returned, so it describes the host's show at the end of
                // the hold and not at its start.
                reply.hostShow = co_await relay->hostShow();
                break;
            }
            case Action::ask: {
                if (!sessions || !command.session)
                    co_return PresentationWireReply::failure(std::string(agentUnavailableSentence));
                // A request id that parses as a UUID is kept, so a repeated ask carries the same
                // id; a missing or unparsable one, such as "abc", is replaced by a random one.
                const std::optional<Uuid> given =
                    command.requestID ? Uuid::parse(*command.requestID) : std::nullopt;
                const auto outcome = co_await sessions->typePrompt(
                    *command.session, controllerID, presenterQuestion(command),
                    (given ? *given : Uuid::random()).text());
                // Only unavailable counts as a failure. The other outcomes, unconfirmed included,
                // are ordinary replies, and the phone learns from delivery what became of its
                // question.
                if (outcome == terminal::TerminalSessions::PromptOutcome::unavailable)
                    co_return PresentationWireReply::failure(std::string(agentUnavailableSentence));
                reply.delivery = std::string(promptOutcomeName(outcome));
                break;
            }
            case Action::save:
                if (!command.text)
                    co_return PresentationWireReply::failure(std::string(emptySaveSentence));
                reply.manifest =
                    co_await library.save(command.deck.value_or(""), command.base.value_or(""),
                                          *command.text, command.requestID);
                co_await relay->changed();
                break;
            case Action::handoff: {
                if (!command.state)
                    co_return PresentationWireReply::failure(
                        std::string(presentationRequestInvalidSentence));
                // Each offer gets a new id. The host window accepts or declines by sending an id
                // back in presentation-mac-answer.
                core::PresentationHandoff handoff{Uuid::random().text(), command.deck.value_or(""),
                                                  *command.state};
                if (!co_await relay->offerHandoff(std::move(handoff), controllerID,
                                                  presentationAnswerWait))
                    throw PresentationRelayError(RelayKind::hostUnavailable);
                reply.hostShow = co_await relay->hostShow();
                break;
            }
            case Action::control: {
                // Only the phone whose show the Mac runs steers it there.
                const std::optional<std::string> owner = co_await relay->hostOwner();
                // Ids are compared by canonical equivalence, so "é" as one code point equals "e"
                // followed by a combining accent. A command without a control gets the same
                // refusal as one from a phone that does not own the show.
                if (!command.control || !owner || !unicode::canonicallyEqual(*owner, controllerID))
                    throw PresentationRelayError(RelayKind::noShow);
                reply.receipt =
                    co_await relay->hostControl(*command.control, presentationAnswerWait);
                reply.hostShow = co_await relay->hostShow();
                break;
            }
            case Action::takeback: {
                const std::optional<std::string> owner = co_await relay->hostOwner();
                std::optional<core::PresentationShow> show;
                // takeBack is called for the owner alone, so another phone's request leaves the
                // host's show untouched. That case and a take back that yields no show end in the
                // same sentence.
                if (owner && unicode::canonicallyEqual(*owner, controllerID))
                    show = co_await relay->takeBack(presentationAnswerWait);
                if (!show)
                    co_return PresentationWireReply::failure(std::string(takeBackFailedSentence));
                reply.state = std::move(show);
                break;
            }
            case Action::remove:
                reply.trashed = co_await library.remove(command.deck.value_or(""),
                                                        command.trash.value_or(false));
                co_await relay->changed();
                break;
            case Action::interrupt:
                // The order matters: the first two tests guard the dereferences in the third,
                // which does the interrupting. On success the reply carries no further members.
                if (!sessions || !command.session ||
                    !co_await sessions->interruptAgent(*command.session, controllerID))
                    co_return PresentationWireReply::failure(std::string(interruptFailedSentence));
                break;
        }
        co_return reply;
    }

    // The provider of the agent session a deck is bound to, as the deck's summary names it.
    static asio::awaitable<std::optional<std::string>> providerOf(
        const std::shared_ptr<terminal::TerminalSessions>& sessions,
        const std::optional<std::string>& session) {
        // Missing sessions, a missing id and an unknown session all give no provider instead of an
        // error, so a deck can be registered or created without a known agent session.
        if (!sessions || !session) co_return std::nullopt;
        const std::optional<terminal::TerminalSession> found =
            co_await sessions->notificationSession(*session);
        if (!found) co_return std::nullopt;
        co_return std::string(json::rawText(found->provider));
    }

    // ---- The control socket -------------------------------------------------------------

    asio::awaitable<std::string> request(Protocol protocol, std::string text,
                                         std::vector<PresentationPhone> phones) {
        // Built outside the try, as what it throws for bad text is already a ControlRefusal. A
        // missing action becomes "", which matches no branch further on and is refused there.
        const RequestMembers members(text);
        const std::string action = members.text("action").value_or("");
        try {
            // The protocol decides which words are understood: agentControl goes to agent and any
            // other to window. Of the words, only presentation-events exists in both.
            if (protocol == Protocol::agentControl)
                co_return co_await agent(action, members, phones);
            co_return co_await window(action, members);
        } catch (const PresentationLibraryError& error) {
            // Library and relay errors become refusals with their own sentence, which
            // answerRequest passes to its caller without logging.
            throw ControlRefusal(error.what());
        } catch (const PresentationRelayError& error) {
            throw ControlRefusal(error.what());
        }
    }

    // A deck named by its id or by an absolute path of its folder or file.
    asio::awaitable<std::string> deckID(const RequestMembers& members) {
        // A missing deck is looked up as "", and whatever the library cannot resolve ends as
        // notFound, so callers may use the returned id without testing it.
        const std::string deck = members.text("deck").value_or("");
        if (const std::optional<std::string> id = co_await library.id(deck)) co_return *id;
        throw PresentationLibraryError::notFound();
    }

    // The controller of the phone a request's "device" names, as every agent request names one
    // (phone_choice.hpp); none while no phone is paired.
    static std::optional<std::string> controllerNamed(
        const RequestMembers& members, const std::vector<PresentationPhone>& phones) {
        std::string controller = chosenPhone(phones, members.text("device").value_or(""));
        if (controller.empty()) return std::nullopt;
        return controller;
    }

    asio::awaitable<RelayAnswer> events(const RequestMembers& members) {
        // A missing "after" counts as generation 0, while "reportsAfter" stays optional so that
        // the relay can tell a missing one from 0.
        const PresentationRelay::Events seen =
            co_await relay->events(members.get<std::uint64_t>("after").value_or(0),
                                   members.get<std::uint64_t>("reportsAfter"),
                                   clampedWait(members.get<std::int64_t>("waitMilliseconds")));
        RelayAnswer answer;
        answer.generation = seen.generation;
        answer.reports = seen.reports;
        // Asked after the wait and for no particular controller; the member is left out when no
        // show is found.
        if (auto running = co_await relay->show(std::nullopt)) answer.show = running->report;
        co_return answer;
    }

    // Branches that fill reply fall through to the shared encoding at the end. Show, events,
    // control and the diagram words return early, because their answers have a different shape.
    asio::awaitable<std::string> agent(const std::string& action, const RequestMembers& members,
                                       const std::vector<PresentationPhone>& phones) {
        PresentationWireReply reply;
        if (action == "presentation-list") {
            reply.decks = co_await library.list();
        } else if (action == "presentation-themes") {
            reply.themes = themeNames(library);
        } else if (action == "presentation-create") {
            // The session is recorded without a provider, since there is no terminal session list
            // here to look one up in.
            reply.decks.emplace().push_back(co_await library.create(
                members.text("path").value_or(""), members.text("title").value_or(""),
                members.text("theme"), members.text("sessionID"), std::nullopt));
            co_await relay->changed();
        } else if (action == "presentation-register") {
            reply.decks.emplace().push_back(co_await library.registerDeck(
                members.text("path").value_or(""), members.text("sessionID"), std::nullopt));
            co_await relay->changed();
        } else if (action == "presentation-remove") {
            // The inner await finishes first, so an unknown deck throws before anything is
            // removed. Without "trash" the library is told false.
            reply.trashed = co_await library.remove(co_await deckID(members),
                                                    members.get<bool>("trash").value_or(false));
            co_await relay->changed();
        } else if (action == "presentation-save") {
            const std::optional<std::string> text = members.text("text");
            // An empty text is refused like a missing one, because text() drops it.
            if (!text) throw ControlRefusal(emptySaveSentence);
            reply.manifest = co_await library.save(
                co_await deckID(members), members.text("base").value_or(""), *text,
                members.text("requestID"),
                drawingWait(members.get<std::int64_t>("answerWithinMilliseconds")));
            co_await relay->changed();
        } else if (action == "presentation-manifest") {
            reply.manifest = co_await library.manifest(
                co_await deckID(members),
                drawingWait(members.get<std::int64_t>("answerWithinMilliseconds")));
        } else if (action == "presentation-show") {
            RelayAnswer answer;
            const std::optional<std::string> controller = controllerNamed(members, phones);
            // The host's show answers when it belongs to the named phone or when no phone was
            // determined. With owner A and a request for phone B, the relay is asked for B's own
            // show instead.
            if (const auto owner = co_await relay->hostOwner();
                owner && (!controller || unicode::canonicallyEqual(*owner, *controller))) {
                answer.controller = owner;
                answer.show = co_await relay->hostShow();
            } else if (auto running = co_await relay->show(controller)) {
                answer.controller = running->controller;
                answer.show = running->report;
            }
            // Reached without a show in two ways: neither place had one, or the host has an owner
            // but no report.
            if (!answer.show) throw PresentationRelayError(RelayKind::noShow);
            co_return encodeAnswer(answer);
        } else if (action == "presentation-events") {
            co_return encodeAnswer(co_await events(members));
        } else if (action == "presentation-control") {
            co_return encodeAnswer(co_await control(members, phones));
        } else if (action == "diagram-render" || action == "diagram-validate") {
            DiagramAnswer answer;
            answer.diagram = co_await diagram(members, action == "diagram-validate");
            co_return json::encode(answer);
        } else {
            throw ControlRefusal(presentationRequestInvalidSentence);
        }
        co_return core::encodeWire(reply);
    }

    // A diagram drawn, or only checked, for an agent: in the colours of the named theme, else of
    // the deck's, else of `technical`; sized for a slide's content area of the deck's aspect (wide
    // without a deck), with the deck folder serving its imports and icons.
    asio::awaitable<service_protocol::Diagram> diagram(const RequestMembers& members,
                                                       bool validateOnly) {
        core::PresentationTheme theme = core::PresentationTheme::technical();
        core::PresentationAspect aspect = core::PresentationAspect::wide;
        std::filesystem::path folder;
        if (members.text("deck")) {
            // Only its theme, aspect and folder: the deck's own drawings are not waited for, and
            // go on behind this one.
            const core::PresentationManifest manifest =
                co_await library.manifest(co_await deckID(members), std::chrono::milliseconds(0));
            // The deck's own theme applies unless the request names one below.
            theme = manifest.theme;
            aspect = core::PresentationDeck::parse(manifest.text).aspect();
            folder = std::filesystem::path(manifest.deckFile).parent_path();
        }
        // A named theme replaces the deck's even when the name is unknown: the reset to technical
        // comes first, so a name that matches nothing gives technical and not the deck's theme.
        if (const std::optional<std::string> named = members.text("theme")) {
            theme = core::PresentationTheme::technical();
            for (core::PresentationTheme& offered : library.themes()) {
                if (offered.name == *named) theme = std::move(offered);
            }
        }
        // Used twice: the drawing is laid out for this area, and the label size below is worked
        // out for the same one.
        const core::PresentationArea target = theme.contentArea(aspect);
        const DiagramDrawing drawn =
            co_await diagrams->diagram(members.text("source").value_or(""), folder,
                                       theme.diagramColors(), target, validateOnly);
        service_protocol::Diagram answer;
        // Theme, background, problems and smallest text are filled before the early return, so a
        // check and a failed render report them too.
        answer.theme = theme.name;
        answer.background = theme.colors.background;
        for (const core::PresentationRenderResult::Problem& problem : drawn.result.problems)
            answer.problems.push_back({problem.line, problem.column, problem.message});
        answer.smallestText = drawn.result.smallestText;
        // A render that drew nothing always says why.
        if (!validateOnly && !drawn.result.pdf && answer.problems.empty())
            answer.problems.push_back({0, 0, std::string(diagramNotDrawnSentence)});
        if (validateOnly || !drawn.result.pdf) co_return answer;
        answer.pdf = drawn.result.pdf->string();
        if (drawn.svg) answer.svg = drawn.svg->string();
        answer.layout = drawn.engine + " " + drawn.direction;
        // Without a width the division below has no meaning, and labelsOnSlide is then left out.
        if (drawn.result.smallestText && drawn.width > 0) {
            // The size its smallest label has where a slide places it: as the slide's diagram
            // fit scales it into that area, at most twice its own size.
            const presentations::Size placed = presentations::DrawingFit::size(
                {drawn.width, drawn.height}, 1, 2, std::nullopt, {target.width, target.height});
            // Scales the label by the same factor as the drawing. A drawing 400 wide placed at 600
            // with a smallest text of 11 gives 11 * 600 / 400 = 16.5, which llround turns into 17.
            answer.labelsOnSlide =
                std::llround(double(*drawn.result.smallestText) * placed.width / drawn.width);
        }
        co_return answer;
    }

    // The show command an agent's control word names.
    asio::awaitable<PresentationCommand> controlCommand(
        const RequestMembers& members, const std::optional<std::string>& showDeck) {
        const std::string word = members.text("command").value_or("");
        // Blank and freeze switch on unless told otherwise. It is read before the word is looked
        // at, so an "on" of the wrong type refuses any command, even next.
        const bool on = members.get<bool>("on").value_or(true);
        if (word == "next") co_return PresentationCommand::next();
        if (word == "back") co_return PresentationCommand::back();
        if (word == "jump") co_return PresentationCommand::jump(members.text("slide").value_or(""));
        if (word == "return") co_return PresentationCommand::returnFromBranch();
        // The value stays optional, so a set without one, or with an empty one, reaches the
        // command as having no value.
        if (word == "set")
            co_return PresentationCommand::set(members.text("key").value_or(""),
                                               members.text("value"));
        if (word == "blank") co_return PresentationCommand::blank(on);
        if (word == "freeze") co_return PresentationCommand::freeze(on);
        if (word == "resume") co_return PresentationCommand::resumeOutput();
        if (word == "end") co_return PresentationCommand::end();
        if (word == "publish") {
            // The deck named in the request comes first, then the deck of the running show. With
            // neither, the id stays empty and goes to the library like that.
            std::string id;
            if (members.text("deck")) {
                id = co_await deckID(members);
            } else if (showDeck) {
                id = *showDeck;
            }
            const core::PresentationManifest manifest = co_await library.manifest(id);
            // The route is parsed from the same manifest whose revision it carries, so text and
            // revision belong together.
            co_return PresentationCommand::publish(
                core::PresentationDeck::parse(manifest.text).route(manifest.revision),
                members.text("slide"));
        }
        throw ControlRefusal(showCommandUnknownSentence);
    }

    asio::awaitable<RelayAnswer> control(const RequestMembers& members,
                                         const std::vector<PresentationPhone>& phones) {
        // Finds out who runs the show and sends the command there: to the host's queue or, further
        // down, through the relay to the phone's show.
        const std::optional<std::string> controller = controllerNamed(members, phones);
        const std::optional<std::string> owner = co_await relay->hostOwner();
        RelayAnswer answer;
        if (owner && (!controller || unicode::canonicallyEqual(*owner, *controller))) {
            // The Mac runs the show: the control goes to its queue.
            const std::optional<core::PresentationShowReport> shown = co_await relay->hostShow();
            if (!shown) throw PresentationRelayError(RelayKind::noShow);
            core::PresentationControl made;
            // The show's deck is what a publish without a deck of its own falls back to.
            made.command = co_await controlCommand(members, shown->deck);
            // A caller's own id is kept, so a repeated request can be recognised by it.
            made.commandID = members.text("commandID").value_or(Uuid::random().text());
            made.showID = members.text("show").value_or(shown->showID);
            made.expectedSequence = members.get<std::uint64_t>("expectSequence");
            // Next and back depend on where the show stands, so without a number from the caller
            // they carry the sequence just read: if the report says 7, the control expects 7.
            // Other commands go without an expected sequence.
            if (!made.expectedSequence &&
                (std::holds_alternative<PresentationCommand::Next>(made.command.payload) ||
                 std::holds_alternative<PresentationCommand::Back>(made.command.payload)))
                made.expectedSequence = shown->sequence;
            answer.receipt = co_await relay->hostControl(std::move(made), presentationAnswerWait);
            // Read again after the receipt, so the answer holds the show as it is after the
            // command and not the report fetched above.
            answer.show = co_await relay->hostShow();
            answer.controller = owner;
            co_return answer;
        }
        // Looked up before the command is built: without a show the request ends here, and a
        // publish needs this report's deck.
        const auto running = co_await relay->show(controller);
        if (!running) throw PresentationRelayError(RelayKind::noShow);
        // The relay gets the controller as the request gave it, possibly none, and the show,
        // sequence and command id stay optional. The answer names the controller whose show was
        // found.
        const PresentationRelay::Answered answered = co_await relay->control(
            co_await controlCommand(members, running->report.deck), controller,
            members.text("show"), members.get<std::uint64_t>("expectSequence"),
            members.text("commandID"), presentationAnswerWait);
        answer.receipt = answered.receipt;
        answer.show = answered.report;
        answer.controller = running->controller;
        co_return answer;
    }

    // The host window's side of the relay: it collects offers, controls and take backs with
    // presentation-mac-events, then sends back its decision and its reports. The last two words
    // are answered without any members.
    asio::awaitable<std::string> window(const std::string& action, const RequestMembers& members) {
        RelayAnswer answer;
        if (action == "presentation-events") {
            answer = co_await events(members);
        } else if (action == "presentation-snapshot") {
            // Not awaited: the snapshot is fetched directly on the context's thread.
            answer.snapshot = library.snapshot(members.text("revision").value_or(""));
        } else if (action == "presentation-mac-events") {
            PresentationRelay::HostWork work = co_await relay->hostEvents(
                clampedWait(members.get<std::int64_t>("waitMilliseconds")));
            answer.handoff = std::move(work.offer);
            answer.hostControls = std::move(work.controls);
            answer.takeback = work.takeback;
        } else if (action == "presentation-mac-answer") {
            const std::optional<bool> accepted = members.get<bool>("accepted");
            // Read with get rather than text, so an empty id is passed on to the relay; only a
            // missing or null one is refused.
            const std::optional<std::string> id = members.get<std::string>("id");
            if (!accepted || !id) throw ControlRefusal(presentationRequestInvalidSentence);
            co_await relay->answerHandoff(*id, *accepted,
                                          members.get<core::PresentationShowReport>("report"));
        } else if (action == "presentation-mac-report") {
            // Each part may be missing, so one request can bring a report, receipts, an ended show
            // or several of them together.
            co_await relay->hostReport(
                members.get<core::PresentationShowReport>("report"),
                members.get<std::vector<core::PresentationControlReceipt>>("receipts")
                    .value_or(std::vector<core::PresentationControlReceipt>{}),
                members.get<core::PresentationShow>("ended"));
        } else {
            throw ControlRefusal(presentationRequestInvalidSentence);
        }
        co_return encodeAnswer(answer);
    }
};

PresentationService::PresentationService(std::filesystem::path libraryFolder, const Clock& clock)
    : running_(std::make_shared<Running>(std::move(libraryFolder), clock)) {}

// The order is needed: stop blocks on work done by the context's thread, so that thread must still
// run. Then dropping the guard lets run() return once its work is finished, and the join waits for
// that. The pool is shut down last, so coroutines still finishing on the context can use it until
// then.
PresentationService::~PresentationService() {
    stop();
    running_->work.reset();
    running_->thread.join();
    running_->pool.shutdown();
}

// May be called more than once; later calls, such as the destructor's after an explicit stop, do
// nothing. The first blocks until the relay is closed and must not come from the context's own
// thread, which would wait for itself.
void PresentationService::stop() {
    if (running_->closed.exchange(true)) return;
    // Drawings under way end now and nothing more is drawn or kept, so no child holds up the stop.
    running_->library.close();
    running_->diagrams->stop();
    runBlocking(running_->executor(), running_->relay->close());
}

asio::awaitable<json::RawValue> PresentationService::answerPhone(
    json::RawValue command, std::string controllerID,
    std::shared_ptr<terminal::TerminalSessions> sessions) {
    // A copy held in this coroutine's frame, so the state outlives a service that goes away while
    // the answer is being made.
    const std::shared_ptr<Running> running = running_;
    // Moves the work onto the presentation context whatever executor the caller runs on;
    // use_awaitable brings the caller back to its own afterwards.
    co_return co_await asio::co_spawn(
        running->executor(), running->phone(std::move(command), std::move(controllerID), sessions),
        asio::use_awaitable);
}

// Blocks the calling thread until the answer is ready, so it must not be called on the context's
// thread. The request text and the phones are copied into the coroutine, which then does not
// depend on the caller's storage.
std::string PresentationService::answerRequest(Protocol protocol, std::string_view request,
                                               const std::vector<PresentationPhone>& phones) {
    try {
        return runBlocking(running_->executor(),
                           running_->request(protocol, std::string(request), phones));
    } catch (const ControlRefusal&) {
        // A refusal is an ordinary answer and is passed on without a log entry; anything else is
        // logged before it is thrown on.
        throw;
    } catch (const std::exception& error) {
        presentationLogger.error("a presentation request failed: {}", error.what());
        throw;
    }
}

}  // namespace corvane::service
