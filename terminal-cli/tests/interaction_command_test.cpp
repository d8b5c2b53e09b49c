/*
 * Runs the tool's interaction verbs and checks the exit code, both output streams and the exact
 * requests that reach the service. A scripted helper answers in the service's place and records
 * each request, so the tests can tell a command refused by the tool itself from one that was
 * passed on. Request files are written into the layout's folder first, and one request comes
 * through standard input. The recorded requests are compared in the order the commands ran.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;

// A file that is too long and a file that is JSON but no object both end with this one sentence.
constexpr std::string_view sizeSentence =
    "Use a JSON request of at most 128 KiB; its document may use at most 64 KiB.\n";

TEST(TerminalCliInteractionCommand, TheRequestFileIsMappedAsTheToolsAre) {
    ToolLayout layout;
    layout.startHelper(R"({"contentCommand:device:reply:":{"data":"{\"ok\":true}"}})");
    const fs::path largest = layout.root() / "largest.json";
    const std::string pending = R"({"cursor":"")";
    // The opening text is 12 bytes, so 131,059 spaces and the closing brace make exactly 131,072,
    // which is 128 KiB; the next file has one space more. Both are valid JSON, so only the length
    // tells them apart. Each temporary stream is closed at the end of its statement, before the
    // tool reads the file.
    std::ofstream(largest) << pending << std::string(131072 - pending.size() - 1, ' ') << "}";
    const fs::path tooLarge = layout.root() / "too-large.json";
    std::ofstream(tooLarge) << pending << std::string(131072 - pending.size(), ' ') << "}";
    const fs::path array = layout.root() / "array.json";
    std::ofstream(array) << "[]";
    // This names a device in the file while its case below also passes one as an option, to show
    // which of the two is used.
    const fs::path withDevice = layout.root() / "device.json";
    std::ofstream(withDevice) << R"({"device":"File"})";

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;
        std::string errorOutput;
    };
    const std::string usage =
        "Usage: corvane-terminal interaction "
        "ask|task|pending|present|update|responses|capabilities "
        "--json-file PATH|- [--device NAME_OR_ID]\n";
    const std::vector<Case> cases{
        {{"interaction", "pending", "--json-file", largest.string()}, 0, "{\"ok\":true}\n", ""},
        {{"interaction", "pending", "--json-file", tooLarge.string()},
         1,
         "",
         std::string(sizeSentence)},
        {{"interaction", "pending", "--json-file", array.string()},
         1,
         "",
         std::string(sizeSentence)},
        {{"interaction", "capabilities", "--json-file", withDevice.string(), "--device", "Option"},
         0,
         "{\"ok\":true}\n",
         ""},
        // The verb alone asks for the only paired phone's capabilities.
        {{"interaction", "capabilities"}, 0, "{\"ok\":true}\n", ""},
        {{"interaction", "ask", "--json-file", largest.string(), "--json-file", largest.string()},
         1,
         "",
         usage},
        {{"interaction", "ask", "--device"}, 1, "", usage},
        {{"interaction", "chat"}, 1, "", usage},
    };
    // The cases share one helper, so its list of requests grows across the loop and is checked
    // once at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[1] + " " + std::to_string(c.arguments.size()));
        const auto run = layout.run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errorOutput, c.errorOutput);
    }
    const auto requests = layout.requests();
    // Of the eight commands only the first, fourth and fifth succeed; the five refused ones must
    // leave no request behind.
    ASSERT_EQ(requests.size(), 3u);
    // The padding is gone and the verb has been added as the action. The empty second argument
    // means that no device was named.
    EXPECT_EQ(requests[0].arguments,
              (std::vector<std::string>{R"({"cursor":"","action":"interaction-pending"})", ""}));
    // The option wins over the device in the file, and the file's member is taken out of the
    // request.
    EXPECT_EQ(requests[1].arguments,
              (std::vector<std::string>{R"({"action":"interaction-capabilities"})", "Option"}));
    EXPECT_EQ(requests[2].arguments,
              (std::vector<std::string>{R"({"action":"interaction-capabilities"})", ""}));
}

TEST(TerminalCliInteractionCommand, AnInteractionErrorIsPrintedThenFails) {
    ToolLayout layout;
    layout.startHelper(
        R"({"contentCommand:device:reply:":{"data":"{\"interaction\":{\"error\":{\"code\":\"stale\"}}}"}})");
    // The path "-" makes the tool read the request from standard input, here an empty object.
    const auto run = layout.run({"interaction", "pending", "--json-file", "-"}, {}, "{}");
    EXPECT_EQ(run.exitCode, 1);
    // The helper's reply is a success as far as transport goes; the error lies inside its data. So
    // the data is still printed for a program to parse, and the exit code and the sentence on the
    // error stream tell of the failure.
    EXPECT_EQ(run.output, "{\"interaction\":{\"error\":{\"code\":\"stale\"}}}\n");
    EXPECT_EQ(run.errorOutput, "The interaction request failed; see the structured error above.\n");
}

}  // namespace
}  // namespace corvane::terminal_cli
