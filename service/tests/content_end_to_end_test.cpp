// Agents' content commands reach the phone: the real corvane-service program runs from a
// temporary product folder with a phone paired over QUIC on 127.0.0.1 through the library's client
// exports, and the real corvane-terminal sends content and delivery commands over the control
// socket, naming the phone by its name, by its id or not at all; with two phones paired, a
// command that does not tell which one it means is refused before it reaches the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/support/unix_stream_peers.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service/phone_choice.hpp"
#include "corvane/transport/content_polls.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ContentEndToEnd : public testing::ProductServiceTest {
  protected:
    // A static site in the agent's folder.
    fs::path site() {
        fs::create_directories(home() / "work/site");
        std::ofstream(home() / "work/site/index.html") << "<h1>Report</h1>";
        return home() / "work/site";
    }
};

TEST_F(ContentEndToEnd, AgentsNameThePhoneByNameOrIdOrNotAtAll) {
    const std::string saved = transport::contentID();
    const std::string opened = succeeded({"content", "open", saved, "--device", "Anna"});
    EXPECT_NE(opened.find(R"("action":"open")"), std::string::npos) << opened;
    EXPECT_NE(opened.find(R"("status":"queued")"), std::string::npos) << opened;

    for (const std::string& device : {std::string("Anna"), phone_.clientID, std::string()}) {
        std::vector<std::string> arguments{"deliveries"};
        if (!device.empty()) arguments.insert(arguments.end(), {"--device", device});
        const std::string history = succeeded(arguments);
        EXPECT_NE(history.find(saved), std::string::npos) << device << ": " << history;
    }

    const process::RunResult nobody = terminal({"content", "open", saved, "--device", "nobody"});
    EXPECT_FALSE(nobody.status.succeeded());
    EXPECT_EQ(nobody.errorOutput, std::string(phoneUnknownSentence) + "\n");

    // The only paired phone's capabilities, without naming it.
    const std::string capabilities = succeeded({"interaction", "capabilities"});
    EXPECT_NE(capabilities.find(R"("maxWaitMilliseconds":25000)"), std::string::npos)
        << capabilities;

    // A site is packed from the agent's folder and waits for the phone with its archive.
    site();
    const process::RunResult shown = terminal({"content", "show", "./site"}, home() / "work");
    ASSERT_TRUE(shown.status.succeeded()) << shown.errorOutput;
    EXPECT_NE(shown.output.find(R"("action":"show")"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(R"("title":"site")"), std::string::npos) << shown.output;

    // A phone that does not poll for content cannot be listed.
    const process::RunResult listed = terminal({"content", "list"});
    EXPECT_FALSE(listed.status.succeeded());
    EXPECT_NE(listed.errorOutput.find("Open and unlock Corvane on the selected iPhone"),
              std::string::npos)
        << listed.errorOutput;
}

// The MCP server runs calls side by side, but never more than the service lets one process
// connect at once: a dozen calls that each wait at the service are all answered, none refused.
TEST_F(ContentEndToEnd, ToolCallsWaitingAtTheServiceSideBySideAreAllAnswered) {
    const fs::path request = home() / "ask.json";
    std::ofstream(request) << R"({"question":"Ready?"})";
    const std::string asked = succeeded({"interaction", "ask", "--json-file", request.string()});
    const json::Document askedRecord = json::Document::parse(asked);
    const std::optional<json::Value> delivery = askedRecord.root().find("delivery");
    ASSERT_TRUE(delivery) << asked;
    const std::optional<json::Value> id = delivery->find("id");
    ASSERT_TRUE(id && id->isString()) << asked;

    constexpr int calls = 12;
    std::string lines = R"({"jsonrpc":"2.0","id":"start","method":"initialize","params":{}})"
                        "\n";
    for (int index = 0; index < calls; ++index)
        lines +=
            R"({"jsonrpc":"2.0","id":)" + std::to_string(index) +
            R"(,"method":"tools/call","params":{"name":"corvane_responses","arguments":{"id":")" +
            std::string(id->asString()) + R"(","waitMilliseconds":1500}}})" + "\n";
    const process::RunResult served = terminal({"mcp"}, std::nullopt, lines);
    ASSERT_TRUE(served.status.succeeded()) << served.errorOutput;
    int answered = 0;
    std::istringstream replies(served.output);
    for (std::string line; std::getline(replies, line);) {
        const json::Document reply = json::Document::parse(line);
        if (reply.root().find("id")->isString()) continue;
        const json::Value result = *reply.root().find("result");
        const std::optional<json::Value> failed = result.find("isError");
        EXPECT_FALSE(failed && failed->asBool()) << line;
        ++answered;
    }
    EXPECT_EQ(answered, calls) << served.output;
}

TEST_F(ContentEndToEnd, APhoneInstallsAShownSiteOpensALinkAndAnswersAList) {
    site();
    ASSERT_TRUE(terminal({"content", "show", "./site"}, home() / "work").status.succeeded());
    const fs::path saved = root_ / "phone";
    fs::create_directories(saved);
    // One content poll of the phone, as the app makes it: an operation, then the receive.
    auto receive = [&] {
        const std::string operation = Uuid::random().text();
        transport_bridge::decodeOperation(
            CorvaneBeginClientOperation(pin_.c_str(), operation.c_str()));
        const auto received = transport_bridge::decodeOperation(
            CorvaneReceiveContent(operation.c_str(), saved.c_str(), pin_.c_str()));
        return received.contentDelivery ? std::optional(json::decode<transport::ContentDelivery>(
                                              json::encode(*received.contentDelivery)))
                                        : std::nullopt;
    };

    const std::optional<transport::ContentDelivery> shown = receive();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->action, "show");
    EXPECT_TRUE(fs::is_regular_file(saved / shown->id / "files/index.html"));
    transport_bridge::decodeOperation(CorvaneCompleteContent(pin_.c_str(), shown->requestID.c_str(),
                                                             R"({"openRequested":true})"));
    const std::string history = succeeded({"deliveries"});
    EXPECT_NE(history.find(R"("status":"opening_requested")"), std::string::npos) << history;

    ASSERT_TRUE(terminal({"open-url", "https://example.com"}).status.succeeded());
    const auto link = transport_bridge::decodeOperation(CorvaneTakeURLOpen(pin_.c_str()));
    ASSERT_TRUE(link.urlOpen);
    EXPECT_EQ(link.urlOpen->url, "https://example.com");

    // "list" while the phone polls: the phone answers with its saved sites. A poll that brings
    // the changed history first is followed by the next, as the app polls on.
    std::future<std::optional<transport::ContentDelivery>> polling =
        std::async(std::launch::async, [&] {
            std::optional<transport::ContentDelivery> delivery;
            for (int poll = 0; poll < 3 && !delivery; ++poll)
                delivery = receive();
            return delivery;
        });
    std::future<process::RunResult> listing = std::async(std::launch::async, [&] {
        return terminal({"content", "list"});
    });
    const std::optional<transport::ContentDelivery> list = polling.get();
    if (!list) {
        const process::RunResult refused = listing.get();
        FAIL() << "no list reached the phone: " << refused.output << refused.errorOutput;
    }
    ASSERT_EQ(list->action, "list");
    const auto local = transport_bridge::decodeOperation(
        CorvaneLocalContent(saved.c_str(), R"({"action":"list"})"));
    ASSERT_TRUE(local.contentResult);
    transport_bridge::decodeOperation(CorvaneCompleteContent(
        pin_.c_str(), list->requestID.c_str(), json::encode(*local.contentResult).c_str()));
    const process::RunResult listed = listing.get();
    ASSERT_TRUE(listed.status.succeeded()) << listed.errorOutput;
    EXPECT_NE(listed.output.find(shown->id), std::string::npos) << listed.output;
}

// Everything the child writes to its output, read until it ends it.
std::string outputOf(process::Child& child) {
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.output().get(), buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    return output;
}

// SIGTERM while one agent waits for an interaction's responses and another for a presentation's
// events, each for 25 s: both are answered at once, the interaction's as when its wait runs out
// (no responses yet, and the cursor after them), and the service ends well inside the host app's
// wait for it instead of after the agents' waits.
TEST_F(ContentEndToEnd, AStopAnswersTheAgentsWaitsAtOnceAndTheServiceEnds) {
    const fs::path question = home() / "ask.json";
    std::ofstream(question) << R"({"question":"Ready?"})";
    const json::Document asked =
        json::Document::parse(succeeded({"interaction", "ask", "--json-file", question.string()}));
    const std::optional<json::Value> delivery = asked.root().find("delivery");
    ASSERT_TRUE(delivery && delivery->find("id"));
    const fs::path read = home() / "responses.json";
    std::ofstream(read) << R"({"id":")" << delivery->find("id")->asString()
                        << R"(","waitMilliseconds":25000})";

    const std::vector<std::vector<std::string>> waits{
        {"interaction", "responses", "--json-file", read.string()},
        {"presentation", "events", "--after", "0", "--reports-after", "0", "--wait-ms", "25000"}};
    std::vector<process::Child> agents;
    for (const auto& arguments : waits) {
        std::vector<std::string> argv{(root_ / "bin/corvane-terminal").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process::SpawnOptions options;
        options.environment = environment_;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        agents.push_back(process::Child::spawn(argv, options));
    }
    // Each agent's connection reached the service; a request made after them is answered only
    // once the service accepted theirs, which it accepts first.
    for (process::Child& agent : agents) {
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (!testing_support::holdsConnectedUnixStream(agent.pid()) &&
               std::chrono::steady_clock::now() < giveUp && !agent.tryWait())
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(testing_support::holdsConnectedUnixStream(agent.pid())) << outputOf(agent);
    }
    succeeded({"interaction", "capabilities"});

    const auto stopped = std::chrono::steady_clock::now();
    host_->sendSignal(SIGTERM);
    const std::optional<process::ExitStatus> ended = host_->waitUntil(stopped + 60s);
    const auto took = std::chrono::steady_clock::now() - stopped;
    RecordProperty(
        "stopMilliseconds",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->succeeded());
    // The host app waits 10 s for a stopping service; the agents asked for 25 s.
    EXPECT_LT(took, 10s);

    std::vector<std::string> answers;
    for (process::Child& agent : agents) {
        answers.push_back(outputOf(agent));
        const std::optional<process::ExitStatus> agentEnded =
            agent.waitUntil(std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(agentEnded);
        EXPECT_TRUE(agentEnded->succeeded()) << answers.back();
    }
    const json::Document responses = json::Document::parse(answers[0]);
    const std::optional<json::Value> interaction = responses.root().find("interaction");
    ASSERT_TRUE(interaction) << answers[0];
    EXPECT_FALSE(interaction->find("error")) << answers[0];
    EXPECT_FALSE(interaction->find("responses")) << "none was given: " << answers[0];
    ASSERT_TRUE(interaction->find("nextCursor")) << answers[0];
    EXPECT_EQ(interaction->find("nextCursor")->asString(), "0");
    EXPECT_EQ(answers[1], R"({"generation":0,"reports":0})"
                          "\n");
}

// Every file and folder below `folder` with its bytes; empty when it does not exist.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    std::error_code missing;
    for (fs::recursive_directory_iterator entry(folder, missing), end; !missing && entry != end;
         ++entry) {
        std::string bytes = "(folder)";
        if (entry->is_regular_file()) {
            std::ifstream in(entry->path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        contents[entry->path().string()] = std::move(bytes);
    }
    return contents;
}

TEST_F(ContentEndToEnd, WithTwoPhonesACommandThatDoesNotTellWhichOneIsRefusedBeforeTheQueue) {
    // Both phones are named "Anna".
    const transport::test::TestPhone other;
    pairAnotherPhone(other);
    const fs::path queue = root_ / "data/Corvane/Deliveries";
    const std::string delivery = transport::contentID();
    const fs::path request = root_ / "interaction.json";
    const std::string siteFolder = site().string();

    struct Choice {
        std::string name;
        std::optional<std::string> device;
        std::string_view sentence;
    };
    const std::vector<Choice> choices{
        {"no device", std::nullopt, phoneNotChosenSentence},
        {"a shared name", "Anna", phoneNameSharedSentence},
        {"an unknown id", Uuid::random().text(), phoneUnknownSentence}};
    // The command line, with the request file "interaction" commands read.
    struct Command {
        std::vector<std::string> arguments;
        std::string request;
    };
    const std::string document =
        R"({"schemaVersion":1,"title":"Note","body":{"type":"text","id":"t","text":"x"}})";
    const std::vector<Command> commands{
        {{"notify", "Built", "--title", "CI"}, ""},
        {{"open-url", "https://example.com"}, ""},
        {{"content", "show", siteFolder}, ""},
        {{"content", "send", siteFolder}, ""},
        {{"content", "list"}, ""},
        {{"content", "open", delivery}, ""},
        {{"content", "delete", delivery}, ""},
        {{"deliveries"}, ""},
        {{"deliveries", "cancel", delivery}, ""},
        {{"interaction", "ask"}, R"({"question":"Ready?"})"},
        {{"interaction", "task"}, R"({"title":"Build","summary":"Building"})"},
        {{"interaction", "pending"}, "{}"},
        {{"interaction", "present"}, R"({"eventID":"e1","document":)" + document + "}"},
        {{"interaction", "update"},
         R"({"id":")" + delivery + R"(","operationID":"o1","ifRevision":1,"state":"closed"})"},
        {{"interaction", "responses"}, R"({"id":")" + delivery + R"("})"},
        {{"interaction", "capabilities"}, "{}"},
    };
    // The MCP tools with a device argument, with what else each needs.
    const std::vector<std::pair<std::string, std::string>> tools{
        {"corvane_ask", R"({"question":"Ready?")"},
        {"corvane_task", R"({"title":"Build","summary":"Building")"},
        {"corvane_pending", "{"},
        {"corvane_present", R"({"eventID":"e1","document":)" + document},
        {"corvane_update",
         R"({"id":")" + delivery + R"(","operationID":"o1","ifRevision":1,"state":"closed")"},
        {"corvane_responses", R"({"id":")" + delivery + R"(")"},
        {"corvane_capabilities", "{"},
        {"corvane_notify", R"({"title":"CI","body":"Built")"},
        {"corvane_send_link", R"({"url":"https://example.com","open":true)"},
        {"corvane_send_content", R"({"source":")" + siteFolder + R"(","open":false)"},
        {"corvane_delivery_status", "{"},
        {"corvane_cancel_delivery", R"({"id":")" + delivery + R"(")"},
        {"corvane_presentation_read", R"({"action":"show")"},
        {"corvane_presentation_control", R"({"command":"next")"},
    };

    for (const Choice& choice : choices) {
        SCOPED_TRACE(choice.name);
        for (const Command& command : commands) {
            std::vector<std::string> arguments = command.arguments;
            SCOPED_TRACE(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
            if (!command.request.empty()) {
                std::ofstream(request) << command.request;
                arguments.insert(arguments.end(), {"--json-file", request.string()});
            }
            if (choice.device) arguments.insert(arguments.end(), {"--device", *choice.device});
            const auto before = folderContents(queue);
            const process::RunResult run = terminal(arguments);
            EXPECT_EQ(run.status.exitCode, 1);
            // A present or an update names its phone by the tools' own rule.
            const bool deviceRequired = !choice.device && arguments[0] == "interaction" &&
                                        (arguments[1] == "present" || arguments[1] == "update");
            EXPECT_EQ(run.errorOutput, deviceRequired ? "Missing required argument: device.\n"
                                                      : std::string(choice.sentence) + "\n");
            EXPECT_EQ(folderContents(queue), before);
        }

        std::string lines = R"({"jsonrpc":"2.0","id":"start","method":"initialize","params":{}})"
                            "\n";
        for (std::size_t index = 0; index < tools.size(); ++index) {
            std::string arguments = tools[index].second;
            if (choice.device)
                arguments += std::string(arguments == "{" ? "" : ",") + R"("device":")" +
                             *choice.device + "\"";
            arguments += "}";
            lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(index) +
                     R"(,"method":"tools/call","params":{"name":")" + tools[index].first +
                     R"(","arguments":)" + arguments + "}}\n";
        }
        const auto before = folderContents(queue);
        const process::RunResult served = terminal({"mcp"}, std::nullopt, lines);
        ASSERT_TRUE(served.status.succeeded()) << served.errorOutput;
        std::map<std::string, std::string> codes;
        std::istringstream replies(served.output);
        for (std::string line; std::getline(replies, line);) {
            const json::Document reply = json::Document::parse(line);
            const json::Value id = *reply.root().find("id");
            if (id.isString()) continue;
            const json::Value result = *reply.root().find("result");
            const std::optional<json::Value> structured = result.find("structuredContent");
            const std::optional<json::Value> code =
                structured ? structured->find("error") : std::nullopt;
            codes[tools.at(id.asUInt64()).first] = code ? std::string(code->asString()) : line;
        }
        ASSERT_EQ(codes.size(), tools.size()) << served.output;
        for (const auto& [tool, code] : codes) {
            const bool deviceRequired =
                !choice.device && (tool == "corvane_present" || tool == "corvane_update");
            EXPECT_EQ(code, deviceRequired ? "invalid_arguments" : "ambiguous_or_unknown_target")
                << tool;
        }
        EXPECT_EQ(folderContents(queue), before);
    }
}

}  // namespace
}  // namespace corvane::service
