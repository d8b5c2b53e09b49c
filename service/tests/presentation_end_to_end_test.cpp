// A paired phone reaches the service's decks and show relay through the host's presentation
// channel: the host service on 127.0.0.1 with its folders in a temporary place, the phone signed
// in through the library's client exports, and the audience window's requests answered by the
// same dispatch the control socket uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "corvane/core/presentation_library_records.hpp"
#include "corvane/core/presentation_relay.hpp"
#include "corvane/core/presentation_wire.hpp"
#include "corvane/service/presentation_service.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "paired_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using core::PresentationWireCommand;
using core::PresentationWireReply;
using transport_bridge::TransportController;
using PhoneAction = PresentationWireCommand::Action;

// Puts one PresentationService into the paired host and reaches it from both ends: `send` and
// `sendText` go over the phone's session, while `window` calls the same object directly in this
// process. Both ends share its state, so a test can leave a phone's command waiting on another
// thread and answer it here as the audience window.
class ServicePresentations : public testing::PairedService {
  protected:
    // SetUp calls this after it has made folder_ and before it builds the HostService, so the
    // service is in place when the host starts.
    void prepareOptions(HostServiceOptions& options) override {
        presentations_ = std::make_shared<PresentationService>(folder_ / "Presentations");
        options.presentations = presentations_;
    }
    // Takes raw JSON so that a test can fix the command's exact length in bytes. A refusal by the
    // service comes back in the reply's `error`; a command the client will not send throws
    // instead.
    PresentationWireReply sendText(std::string text) {
        const json::RawValue reply =
            testing::onController(TransportController::shared().presentationCommand(
                json::RawValue{std::move(text)}, pin_));
        return json::decode<PresentationWireReply>(reply.text);
    }
    // Hides PairedService::send, which takes terminal commands; a test that needs that one has to
    // name the base class.
    PresentationWireReply send(const PresentationWireCommand& command) {
        return sendText(core::encodeWire(command));
    }
    std::string window(const std::string& request) {
        return presentations_->answerRequest(service_protocol::Protocol::serviceControl, request,
                                             {});
    }
    static std::string sentence(core::PresentationRelayError::Kind kind) {
        return core::PresentationRelayError::sentence(kind);
    }

    // TearDown resets host_ but not this pointer, so the service object lives on until the fixture
    // itself is destroyed.
    std::shared_ptr<PresentationService> presentations_;
};

TEST_F(ServicePresentations, APhoneCreatesListsReadsAndSavesADeck) {
    PresentationWireCommand create(PhoneAction::create, std::nullopt, (work() / "talk").string());
    create.title = "Quarterly";
    const PresentationWireReply created = send(create);
    ASSERT_TRUE(created.accepted) << created.error.value_or("");
    ASSERT_TRUE(created.decks && created.decks->size() == 1);
    const std::string id = created.decks->front().id;

    const PresentationWireReply listed = send(PresentationWireCommand(PhoneAction::decks));
    ASSERT_TRUE(listed.decks && listed.themes);
    EXPECT_EQ(listed.decks->front().id, id);
    EXPECT_FALSE(listed.themes->empty());

    const PresentationWireReply read = send(PresentationWireCommand(PhoneAction::manifest, id));
    ASSERT_TRUE(read.manifest);
    PresentationWireCommand save(PhoneAction::save, id);
    // The base is the hash of the text the edit started from. The first save matches it and moves
    // the deck to a new hash; the second save below keeps this same base, which is then behind the
    // stored text, and must be refused as a conflict instead of overwriting the first.
    save.base = read.manifest->textHash;
    save.text = read.manifest->text + "\n---\n\n# Second\n";
    save.requestID = Uuid::random().text();
    const PresentationWireReply saved = send(save);
    ASSERT_TRUE(saved.manifest) << saved.error.value_or("");
    EXPECT_NE(saved.manifest->textHash, read.manifest->textHash);
    // A new ID makes this a save of its own and not a repeat of the one before.
    save.requestID = Uuid::random().text();
    save.text = "---\ndeck: 1\n---\n\n# Other\n";
    EXPECT_EQ(send(save).error, core::PresentationLibraryError::conflict().what());

    // A text at the channel's limit as written reaches the library, which refuses it; one byte
    // more is never sent.
    const std::string prefix = R"({"action":"save","deck":")" + id + R"(","text":")";
    // The limit counts the text as written in JSON, quotes included: 786430 letters and 2 quotes
    // make 786432 bytes, which is 768 KiB. The command has neither base nor request ID, yet the
    // size is what the library answers about.
    EXPECT_EQ(sendText(prefix + std::string(786430, 'x') + "\"}").error,
              core::PresentationLibraryError::tooLarge().what());
    try {
        sendText(prefix + std::string(786431, 'x') + "\"}");
        ADD_FAILURE() << "an over-long text was sent";
    } catch (const std::exception& error) {
        // This refusal is thrown on the phone's side and calls the command invalid, unlike the
        // library's too-large sentence that comes back in a reply.
        EXPECT_STREQ(error.what(), "presentation command is invalid");
    }
}

// The steps build on each other: three decks are registered and drawn, their list is kept as the
// measure, the drawings are deleted, and a second service must give the same list without them.
// Only then is one picture changed, so that whatever appears in the emptied cache was drawn
// because of that change.
TEST_F(ServicePresentations, ListsAnswerFromKeptSummariesAcrossARestartAndRedrawOnlyWhatChanged) {
    const auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    // Takes the service as an argument because the restarted one below does not belong to the host
    // and cannot be reached through the phone.
    const auto agentOf = [](PresentationService& service, const std::string& request) {
        return json::decode<PresentationWireReply>(
            service.answerRequest(service_protocol::Protocol::agentControl, request, {}));
    };
    const auto agent = [&](const std::string& request) {
        return agentOf(*presentations_, request);
    };
    // The order matters, as the lists are checked by index: 0 is good, 1 is broken with its one
    // error, 2 is pictured.
    const std::vector<std::string> names = {"good", "broken", "pictured"};
    write(work() / "good" / "deck.md", "---\ndeck: 1\n---\n\n# Good\n\n```d2\na -> b\n```\n");
    // A block the real diagram program refuses: its failure is kept like a drawing.
    write(work() / "broken" / "deck.md",
          "---\ndeck: 1\n---\n\n# Broken\n\n```d2\na -> b\nc\nd: {\n```\n");
    // The text ends in the six characters of the closing svg tag. The later rewrite cuts those off
    // and adds a circle and the tag again, so the file changes but stays a complete picture.
    const std::string picture =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" )"
        R"(height="30" fill="#336699"/></svg>)";
    write(work() / "pictured" / "assets" / "p.svg", picture);
    write(work() / "pictured" / "deck.md",
          "---\ndeck: 1\n---\n\n# Pictured\n\n![p](assets/p.svg)\n");
    // A registration answers before the drawing; reading the manifest waits for it.
    const auto manifest = [&](PresentationService& service, const std::string& name) {
        // The agent names the deck by its folder, where the phone's commands use the id from a
        // list.
        const PresentationWireReply read =
            agentOf(service, R"({"action":"presentation-manifest","deck":")" +
                                 (work() / name).string() + R"("})");
        EXPECT_TRUE(read.manifest) << read.error.value_or("");
    };
    for (const std::string& name : names) {
        const PresentationWireReply registered = agent(
            R"({"action":"presentation-register","path":")" + (work() / name).string() + R"("})");
        ASSERT_TRUE(registered.decks) << registered.error.value_or("");
        // Waiting here for each deck lets the first list show finished results; without it the
        // broken deck's error might not be counted yet.
        manifest(*presentations_, name);
    }
    const PresentationWireReply first = send(PresentationWireCommand(PhoneAction::decks));
    ASSERT_TRUE(first.decks && first.decks->size() == 3) << first.error.value_or("");
    EXPECT_EQ((*first.decks)[0].errors, 0);
    EXPECT_EQ((*first.decks)[1].errors, 1);
    EXPECT_EQ((*first.decks)[2].errors, 0);

    // Another service over the same folders, its drawings' cache gone: the kept summaries answer
    // without drawing anything.
    const fs::path drawings = folder_ / "XDG_CACHE_HOME" / "Corvane" / "Diagrams";
    // Shows that the first service did draw into this folder. With a wrong path, the later check
    // that the folder is still missing would pass without proving anything.
    ASSERT_TRUE(fs::is_directory(drawings));
    fs::remove_all(drawings);
    // The host's own service keeps running. The new one is given nothing from it but the folder.
    auto restarted = std::make_shared<PresentationService>(folder_ / "Presentations");
    const auto listed = [&] { return agentOf(*restarted, R"({"action":"presentation-list"})"); };
    const PresentationWireReply again = listed();
    ASSERT_TRUE(again.decks) << again.error.value_or("");
    EXPECT_EQ(*again.decks, *first.decks);
    // A drawing would have made the folder again, so its absence shows that the list came from the
    // summaries alone.
    EXPECT_FALSE(fs::exists(drawings));

    // A changed picture: listed as it was until drawn, then with a new revision; only its
    // picture is drawn.
    write(work() / "pictured" / "assets" / "p.svg",
          picture.substr(0, picture.size() - 6) + R"(<circle r="5"/></svg>)");
    EXPECT_EQ(listed().decks, first.decks);
    manifest(*restarted, "pictured");
    const PresentationWireReply changed = listed();
    ASSERT_TRUE(changed.decks && changed.decks->size() == 3);
    EXPECT_EQ((*changed.decks)[0], (*first.decks)[0]);
    EXPECT_EQ((*changed.decks)[1], (*first.decks)[1]);
    EXPECT_NE((*changed.decks)[2].revision, (*first.decks)[2].revision);
    // The cache was deleted above, so these files come from the second service. A single PDF
    // stands for the changed picture; the diagrams of the other decks were not drawn again.
    std::vector<std::string> drawn;
    for (const auto& item : fs::directory_iterator(drawings)) {
        if (item.path().extension() == ".pdf") drawn.push_back(item.path().filename().string());
    }
    EXPECT_EQ(drawn.size(), 1u);
    // The host does not know this service, so the test stops it before TearDown removes the folder
    // it works in.
    restarted->stop();
}

TEST_F(ServicePresentations, AManifestTooLargeForTheChannelIsAnsweredAsSuch) {
    // Within the library's text limit, yet over the channel's once every byte is escaped.
    const fs::path file = work() / "escaped" / "deck.md";
    fs::create_directories(file.parent_path());
    const std::string head = "---\ndeck: 1\n---\n";
    // The file is exactly 524288 bytes, or 512 KiB, with its 16-byte head. JSON writes each
    // control byte as a six-character escape, so the other 524272 bytes become 3145632 in the
    // reply.
    std::ofstream(file, std::ios::binary) << head << std::string(524288 - head.size(), '\x01');
    PresentationWireCommand registering(PhoneAction::registerDeck, std::nullopt, file.string());
    const PresentationWireReply registered = send(registering);
    // Registering succeeds, so the file itself is acceptable and the refusal that follows is about
    // the size of the manifest's reply.
    ASSERT_TRUE(registered.decks) << registered.error.value_or("");
    const PresentationWireReply read =
        send(PresentationWireCommand(PhoneAction::manifest, registered.decks->front().id));
    EXPECT_EQ(read.error, core::PresentationLibraryError::tooLarge().what());
}

// One show goes through its whole round, each step starting from the state the last one left.
// Phone commands that wait for the window run through std::async, because this thread has to play
// the window; a plain `send` there would block before the window could answer.
TEST_F(ServicePresentations, TheShowIsHandedToTheWindowOnlyWhenItTakesIt) {
    PresentationWireCommand control(PhoneAction::control);
    // "c" is the command's ID, which the receipt must repeat, and "show" is the id the show is
    // started with below. The same control is sent twice: refused now, carried out once the window
    // has the show.
    control.control =
        core::PresentationControl{"c", "show", std::nullopt, core::PresentationCommand::next()};
    EXPECT_EQ(send(control).error, sentence(core::PresentationRelayError::Kind::noShow));
    EXPECT_EQ(send(PresentationWireCommand(PhoneAction::takeback)).error, takeBackFailedSentence);

    PresentationWireCommand handoff(PhoneAction::handoff, "deck");
    // The command is sent twice as well, so the test also shows that a lapsed offer does not stand
    // in the way of a new one.
    handoff.state = *core::PresentationShow::start("show", {"r", {{"A", 1, false}}}, std::nullopt);
    // Without a window the offer lapses.
    EXPECT_EQ(send(handoff).error, sentence(core::PresentationRelayError::Kind::hostUnavailable));

    // The window sees the offer and takes it.
    auto offered = std::async(std::launch::async, [&] { return send(handoff); });
    // The request may wait up to 20 seconds for work, so it does not matter if it starts before
    // the phone's offer has reached the host.
    const auto work = json::decode<json::RawValue>(
        window(R"({"action":"presentation-mac-events","waitMilliseconds":20000})"));
    const json::Document document = json::Document::parse(work.text);
    const std::optional<json::Value> offer = document.root().find("handoff");
    ASSERT_TRUE(offer);
    const auto taken = json::decodeValue<core::PresentationHandoff>(*offer);
    EXPECT_EQ(taken.state, *handoff.state);
    // The answer names the offer by the id it came with. It has to be given before
    // `offered.get()`, since the phone's command is waiting for it.
    window(R"({"action":"presentation-mac-answer","id":")" + taken.id + R"(","accepted":true})");
    const PresentationWireReply accepted = offered.get();
    EXPECT_TRUE(accepted.accepted) << accepted.error.value_or("");

    // The phone steers the show on the Mac: the window applies the control and reports it.
    auto steered = std::async(std::launch::async, [&] { return send(control); });
    const json::Document controls = json::Document::parse(
        window(R"({"action":"presentation-mac-events","waitMilliseconds":20000})"));
    ASSERT_EQ(controls.root().find("macControls")->size(), 1u);
    // The window's own copy of the show, begun from the state in the offer; the control is applied
    // to this copy and not to the phone's.
    core::PresentationShow shown = taken.state;
    // Values in braces are evaluated from left to right, so `apply` has run before `sequence()` is
    // read and the receipt carries the sequence after the step. The report is made later still and
    // agrees with it.
    const core::PresentationControlReceipt receipt{"c", shown.apply(*control.control, false),
                                                   shown.sequence()};
    const auto report =
        core::PresentationShowReport::of("deck", std::nullopt, shown, true, std::nullopt);
    // Receipt and report travel in one request: the receipt settles the waiting control, and the
    // report reaches the phone in the same reply as `hostShow`.
    window(R"({"action":"presentation-mac-report","report":)" + json::encode(report) +
           R"(,"receipts":[)" + json::encode(receipt) + "]}");
    const PresentationWireReply answered = steered.get();
    ASSERT_TRUE(answered.receipt) << answered.error.value_or("");
    EXPECT_EQ(*answered.receipt, receipt);
    EXPECT_EQ(answered.hostShow, report);

    // And takes it back as the Mac left it.
    auto back = std::async(std::launch::async,
                           [&] { return send(PresentationWireCommand(PhoneAction::takeback)); });
    const json::Document asked = json::Document::parse(
        window(R"({"action":"presentation-mac-events","waitMilliseconds":20000})"));
    EXPECT_TRUE(asked.root().find("takeback")->asBool());
    // The show itself travels back in `ended`. It is the copy already moved by the control, so the
    // phone must receive that later state and not the one it handed off.
    window(R"({"action":"presentation-mac-report","ended":)" + json::encode(shown) + "}");
    const PresentationWireReply returned = back.get();
    ASSERT_TRUE(returned.state) << returned.error.value_or("");
    EXPECT_EQ(*returned.state, shown);
}

// Here the show runs on the phone. The agent's request stays open in the service while the phone
// fetches the control with a watch, applies it and reports the outcome with another; that report
// is what lets the agent's request return.
TEST_F(ServicePresentations, AnAgentsControlReachesThePhoneAndComesBackWithItsReceipt) {
    const std::string agentRequest = R"({"action":"presentation-control","command":"next"})";
    EXPECT_THROW(
        presentations_->answerRequest(service_protocol::Protocol::agentControl, agentRequest, {}),
        ControlRefusal);
    core::PresentationShow show =
        *core::PresentationShow::start("show", {"r", {{"A", 2, false}}}, std::nullopt);
    PresentationWireCommand watch(PhoneAction::watch);
    watch.show = core::PresentationShowReport::of("deck", std::nullopt, show, true, std::nullopt);
    // This first watch has to be answered before the agent asks, because a control without a
    // reported show is refused, as checked above.
    const std::uint64_t generation = *send(watch).generation;

    auto agent = std::async(std::launch::async, [&] {
        return presentations_->answerRequest(service_protocol::Protocol::agentControl, agentRequest,
                                             {});
    });
    // Sending back the known generation asks for what came after it, so the control is received
    // whether it arrives before or after this watch.
    watch.generation = generation;
    const PresentationWireReply taken = send(watch);
    ASSERT_TRUE(taken.controls && taken.controls->size() == 1);
    const core::PresentationControl& control = taken.controls->front();
    // The control is tied to the show as last reported, at sequence 0. Applying it moves the show
    // to 1, the value the agent's answer must carry.
    EXPECT_EQ(control.expectedSequence, 0u);
    const core::PresentationControlReceipt receipt{control.commandID, show.apply(control, false),
                                                   show.sequence()};
    // The report is made again after `apply`; the earlier one still says sequence 0 and would
    // contradict the receipt sent with it.
    watch.show = core::PresentationShowReport::of("deck", std::nullopt, show, true, std::nullopt);
    watch.outcomes = std::vector{receipt};
    watch.generation.reset();
    send(watch);
    const json::Document answer = json::Document::parse(agent.get());
    EXPECT_EQ(json::decodeValue<core::PresentationControlReceipt>(*answer.root().find("receipt")),
              receipt);
    EXPECT_EQ(json::decodeValue<core::PresentationShowReport>(*answer.root().find("show")).sequence,
              1u);
    // The agent also learns which phone carried out its control, by that phone's client ID.
    EXPECT_EQ(answer.root().find("controller")->asString(), phone_.clientID);
}

TEST_F(ServicePresentations, AsksGoOnlyToAnAgentAndTerminalsOffRefusesAll) {
    // A real shell session is started so that the ask cannot be refused merely for naming a
    // session that does not exist.
    terminal::TerminalCommand shell(terminal::TerminalCommand::Action::create, id_);
    shell.provider = terminal::TerminalProvider::shell;
    shell.size = terminal::TerminalSize{80, 24};
    shell.directory = work().string();
    ASSERT_TRUE(PairedService::send(shell).session);
    PresentationWireCommand ask(PhoneAction::ask, "deck");
    ask.session = id_;
    ask.text = "Shorter title, please";
    const PresentationWireReply refused = send(ask);
    EXPECT_FALSE(refused.accepted);
    EXPECT_TRUE(refused.error);

    // The phone stays signed in while the setting changes, so the refusal must take effect on an
    // open session, and for decks as well as terminals.
    host_->setTerminalsEnabled(false);
    EXPECT_EQ(
        send(PresentationWireCommand(PhoneAction::decks)).error,
        "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.");
}

}  // namespace
}  // namespace corvane::service
