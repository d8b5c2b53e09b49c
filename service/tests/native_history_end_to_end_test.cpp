// A paired phone reads an agent conversation from the agent's own log: the host service on
// 127.0.0.1 runs a fake Codex program in a real tmux session; the fake writes its log under the
// temporary HOME's ".codex/sessions" and runs the session hook the service gave it, as the real
// program does at its start, which binds the session to the fake's conversation. The phone's
// follow then carries the conversation's source, its "history" queries page through the items
// the service read from the log, and a line appended to the log moves the followed revision.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/command.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/history_reply.hpp"
#include "corvane/terminal/stored_history.hpp"
#include "corvane/terminal/transcript_source.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/terminal_follow_channel.hpp"
#include "fake_codex.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::TerminalCommand;
using terminal::TerminalFollowRecord;
using terminal::TerminalSemanticItem;
using terminal::TerminalStoredHistoryQuery;
using terminal::TerminalTranscriptSource;
using FollowAction = TerminalCommand::Action;
using transport_bridge::TransportController;

const std::string conversation = "0199a1b2-0000-7000-8000-00000000c0de";

// The Codex log's lines: the session's first record, a prompt and its streamed then final answer.
const std::string metaLine =
    R"({"type":"session_meta","payload":{"id":")" + conversation + "\"}}\n";
const std::string promptLine =
    R"({"type":"event_msg","payload":{"type":"user_message","message":"Plan the trip"}})"
    "\n";
const std::string streamedLine =
    R"({"type":"event_msg","payload":{"type":"agent_message","message":"Pack light."}})"
    "\n";
const std::string finalLine =
    R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"Pack light."}]}})"
    "\n";
const std::string laterPromptLine =
    R"({"type":"event_msg","payload":{"type":"user_message","message":"And the way back?"}})"
    "\n";

// A fake Codex program: started for a session it writes its log, runs the "SessionStart" hook
// command it was configured with, the payload on its standard input, and waits.
void writeLoggingCodex(const fs::path& script, const fs::path& log) {
    std::ofstream(script.parent_path() / "first-log", std::ios::binary | std::ios::trunc)
        << metaLine << promptLine << streamedLine << finalLine;
    std::ostringstream body;
    body << "hook = None\n"
            "for argument in arguments:\n"
            "    if argument.startswith('hooks.SessionStart='):\n"
            "        found = re.search(r'command=(\"(?:[^\"\\\\]|\\\\.)*\")', argument)\n"
            "        hook = json.loads(found.group(1))\n"
            "log = "
         << std::quoted(log.string())
         << "\n"
            "os.makedirs(os.path.dirname(log), exist_ok=True)\n"
            "shutil.copyfile(os.path.join(os.path.dirname(os.path.realpath(sys.argv[0])), "
            "'first-log'), log)\n"
            "payload = json.dumps({'hook_event_name': 'SessionStart', 'session_id': "
         << std::quoted(conversation)
         << ", 'cwd': os.getcwd(), 'source': 'startup'})\n"
            "subprocess.run(hook, shell=True, input=payload.encode(), "
            "stdout=subprocess.DEVNULL)\n"
            "os.execvp('sleep', ['sleep', '1000'])\n";
    testing::writeFakeCodex(script, body.str());
}

class NativeHistoryEndToEnd : public testing::PairedCodexService {
  protected:
    void writeCodex(const fs::path& script) override { writeLoggingCodex(script, log()); }
    void TearDown() override {
        channel_.reset();
        PairedCodexService::TearDown();
    }

    fs::path log() const {
        return home_ / ".codex/sessions/2026/12/19" /
               ("rollout-2026-12-19T10-00-00-" + conversation + ".jsonl");
    }

    // Reads the follow's records until one carries a source that `wanted` takes; that source.
    TerminalTranscriptSource sourceWhere(
        const std::function<bool(const TerminalTranscriptSource&)>& wanted) {
        const auto giveUp = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < giveUp) {
            std::optional<TerminalFollowRecord> record = testing::onController(channel_->next());
            if (!record) throw std::runtime_error("the follow ended");
            if (record->error) throw std::runtime_error("the follow reported an error");
            if (record->source && wanted(*record->source)) return *record->source;
        }
        throw std::runtime_error("the follow carried no such source within 120 s");
    }

    terminal::TerminalHistoryReply history(const TerminalStoredHistoryQuery& query) {
        TerminalCommand command(FollowAction::history, id_);
        command.historyQuery = query.encoded();
        return terminal::TerminalHistoryReply::decode(send(command).history.value());
    }

    std::unique_ptr<transport_bridge::TerminalFollowChannel> channel_;
};

bool settled(const TerminalTranscriptSource& source) {
    return !source.indexing && source.sourceAvailable;
}

TEST_F(NativeHistoryEndToEnd, AFollowedCodexSessionServesItsLogAndMovesWithIt) {
    TerminalCommand create(FollowAction::create, id_);
    create.provider = terminal::TerminalProvider::codex;
    create.size = terminal::TerminalSize{80, 24};
    create.directory = work().string();
    send(create);

    TerminalCommand follow(FollowAction::follow, id_);
    follow.followVersion = 8;
    follow.noRepair = true;
    channel_ =
        testing::onController(TransportController::shared().openTerminalFollow(follow, pin_));

    // The source of the conversation the hook bound, once the log is read to its end.
    const TerminalTranscriptSource first = sourceWhere(settled);
    EXPECT_EQ(first.conversation, conversation);
    EXPECT_TRUE(Uuid::parse(first.generation)) << first.generation;
    EXPECT_GE(first.binding, 1u);

    // The segments: the prompt and the answer, each under the offset of the line it began at.
    const std::string promptID = "record-" + std::to_string(metaLine.size());
    const std::string answerID = "record-" + std::to_string(metaLine.size() + promptLine.size());
    const terminal::TerminalHistoryReply segments =
        history(TerminalStoredHistoryQuery(TerminalStoredHistoryQuery::Content::segments));
    ASSERT_TRUE(segments.manifest);
    const terminal::TerminalSegmentManifest& manifest = *segments.manifest;
    EXPECT_EQ(manifest.source.conversation, conversation);
    EXPECT_EQ(manifest.source.generation, first.generation);
    EXPECT_EQ(manifest.revision, first.revision);
    EXPECT_FALSE(manifest.indexing);
    EXPECT_TRUE(manifest.sourceAvailable);
    ASSERT_EQ(manifest.items.size(), 2u);
    EXPECT_EQ(manifest.items[0].id, promptID);
    EXPECT_EQ(manifest.items[0].kind, TerminalSemanticItem::Kind::prompt);
    EXPECT_EQ(manifest.items[1].id, answerID);
    EXPECT_EQ(manifest.items[1].kind, TerminalSemanticItem::Kind::answer);
    EXPECT_EQ(manifest.items[1].completed, true);

    // Their texts, through a payload query for both.
    TerminalStoredHistoryQuery payload(TerminalStoredHistoryQuery::Content::payload,
                                       first.cursor(id_));
    payload.items = std::vector<std::string>{promptID, answerID};
    const terminal::TerminalHistoryReply texts = history(payload);
    ASSERT_TRUE(texts.stored);
    ASSERT_EQ(texts.stored->pieces.size(), 2u);
    EXPECT_EQ(texts.stored->pieces[0].item.id, promptID);
    EXPECT_EQ(texts.stored->pieces[0].item.text, "Plan the trip");
    EXPECT_EQ(texts.stored->pieces[1].item.id, answerID);
    EXPECT_EQ(texts.stored->pieces[1].item.text, "Pack light.");
    EXPECT_FALSE(texts.stored->next);

    // A prompt appended to the log moves the followed revision, in the same generation.
    std::ofstream(log(), std::ios::binary | std::ios::app) << laterPromptLine;
    const TerminalTranscriptSource moved = sourceWhere([&](const TerminalTranscriptSource& source) {
        return settled(source) && source.revision > first.revision;
    });
    EXPECT_EQ(moved.generation, first.generation);
    EXPECT_EQ(moved.conversation, conversation);
    TerminalStoredHistoryQuery later(TerminalStoredHistoryQuery::Content::payload,
                                     moved.cursor(id_));
    later.items = std::vector<std::string>{"record-" +
                                           std::to_string(metaLine.size() + promptLine.size() +
                                                          streamedLine.size() + finalLine.size())};
    const terminal::TerminalHistoryReply added = history(later);
    ASSERT_TRUE(added.stored);
    ASSERT_EQ(added.stored->pieces.size(), 1u);
    EXPECT_EQ(added.stored->pieces[0].item.kind, TerminalSemanticItem::Kind::prompt);
    EXPECT_EQ(added.stored->pieces[0].item.text, "And the way back?");
}

}  // namespace
}  // namespace corvane::service
