/*
 * Checks the options a user may set for a coding agent (deck file, model and effort) and how they
 * become command-line arguments. Validity is decided from the text of the options alone. Building
 * the arguments checks it again, and for Claude also resolves the deck folder on disk, because
 * that folder becomes an edit and write grant. Codex gets the presentation brief as its first
 * prompt, while Claude gets it as an addition to the system prompt. The tests with temporary
 * folders cover the grants; the others need no files.
 */
#include "corvane/terminal/agent_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

using ::testing::ElementsAre;

// The order is deck file, model, effort. Passing {} leaves a field absent, which is valid, while
// an empty string is a present value and is refused as a model.
TerminalAgentOptions options(std::optional<std::string> deckFile, std::optional<std::string> model,
                             std::optional<std::string> effort) {
    return {std::move(deckFile), std::move(model), std::move(effort)};
}

TEST(TerminalAgentOptionsTest, Validity) {
    struct Case {
        TerminalAgentOptions options;
        bool valid;
    };
    const Case cases[] = {
        {options({}, "gpt-5.1-codex", {}), true},
        {options({}, "opus[1m]", {}), true},
        {options({}, "claude-3.5:latest_x", {}), true},
        {options({}, std::string(64, 'a'), {}), true},
        {options({}, std::string(65, 'a'), {}), false},
        {options({}, "", {}), false},
        {options({}, "gpt 5", {}), false},
        {options({}, "gpt/5", {}), false},
        {options({}, "-gpt", {}), false},
        {options({}, "--dangerously-skip-permissions", {}), false},
        {options({}, {}, "xhigh"), true},
        {options({}, {}, "minimal"), false},
        {options("/Users/a/deck.md", {}, {}), true},
        {options("/Users/a//deck.md", {}, {}), true},
        {options("deck.md", {}, {}), false},
        {options("/Users/a/deck.txt", {}, {}), false},
        {options("/Users/a/../b/deck.md", {}, {}), false},
        {options("/" + std::string(1021, 'a') + ".md", {}, {}), false},  // 1,025 bytes
        {options("/" + std::string(1020, 'a') + ".md", {}, {}), true},   // 1,024 bytes
        {options("/Users/a)/deck.md", {}, {}), false},
        {options("/Users/a,b/deck.md", {}, {}), false},
        {options("/Users/*/deck.md", {}, {}), false},
        {options("/Users/a\nb/deck.md", {}, {}), false},
        {options("/Users/a\xC2\x85/deck.md", {}, {}), false},
        {options({}, {}, {}), true},
    };
    for (const auto& [agent, valid] : cases) {
        std::string label = json::encode(agent);
        EXPECT_EQ(agent.isValid(TerminalProvider::codex), valid) << label;
        EXPECT_EQ(agent.isValid(TerminalProvider::claude), valid) << label;
        // For a shell even options with no field set are not valid.
        EXPECT_FALSE(agent.isValid(TerminalProvider::shell)) << label;
    }
}

TEST(TerminalAgentOptionsTest, CodexArguments) {
    // Taken from the function itself, so this test checks where the brief goes; its wording is
    // checked further down.
    std::string brief = TerminalAgentOptions::presentationBrief("/Users/a/talk/deck.md");
    struct Case {
        TerminalAgentOptions options;
        bool resuming;
        AgentArguments expected;
    };
    // The quotes around high are part of the argument, since Codex reads the value after the
    // equals sign as TOML. The last two cases differ only in resuming: a resumed session already
    // has its brief, so no first prompt is sent.
    const Case cases[] = {
        {options({}, {}, {}), false, {}},
        {options({}, "gpt-5.1-codex", "high"),
         false,
         {{"--model", "gpt-5.1-codex", "--config", "model_reasoning_effort=\"high\""}, {}}},
        {options("/Users/a/talk/deck.md", {}, {}), false, {{}, brief}},
        {options("/Users/a/talk/deck.md", {}, {}), true, {{}, {}}},
    };
    for (const auto& [agent, resuming, expected] : cases) {
        EXPECT_EQ(agent.arguments(TerminalProvider::codex, "/Users/a", resuming, "/Users/a"),
                  expected)
            << json::encode(agent);
    }
}

TEST(TerminalAgentOptionsTest, ShellTakesNoArguments) {
    // A shell gets empty arguments without an error, although the same options are not valid for
    // it.
    EXPECT_EQ(options({}, "gpt-5", "low").arguments(TerminalProvider::shell, "/", false, "/root"),
              AgentArguments{});
}

TEST(TerminalAgentOptionsTest, InvalidOptionsNeverBecomeArguments) {
    // One bad value for each field: a model that looks like a flag, an unknown effort and a
    // relative deck path. Building must throw rather than leave the bad value out.
    for (const auto& agent : {options({}, "--dangerously-skip-permissions", {}),
                              options({}, {}, "--yolo"), options("../deck.md", {}, {})}) {
        for (auto provider : {TerminalProvider::codex, TerminalProvider::claude}) {
            EXPECT_THROW(agent.arguments(provider, "/tmp", false, "/root"), TerminalFailure)
                << json::encode(agent);
        }
    }
}

TEST(TerminalAgentOptionsTest, ClaudeArgumentsGrantTheDeckFolder) {
    testing::TempFolder temp;
    std::filesystem::path home = temp / "home";
    // The folder has to exist so that it can be resolved. The deck file is never created, and the
    // grant does not need it.
    std::filesystem::create_directories(home / "talk");
    std::string deck = (home / "talk" / "deck.md").string();
    TerminalAgentOptions agent = options(deck, "opus", "max");

    // The trailing slash on the working folder must not matter: it is still the deck folder, so
    // the rules start with "./".
    AgentArguments inFolder = agent.arguments(TerminalProvider::claude,
                                              (home / "talk").string() + "/", false, home.string());
    // The order counts for the checks below: model, effort and system prompt take two places each
    // and --allowedTools the seventh, so the three file rules are at index 7 to 9.
    EXPECT_THAT(inFolder.options,
                ElementsAre("--model", "opus", "--effort", "max", "--append-system-prompt",
                            TerminalAgentOptions::presentationBrief(deck), "--allowedTools",
                            "Edit(./**)", "Write(./**)", "MultiEdit(./**)",
                            "Bash(corvane-terminal presentation validate:*)",
                            "Bash(corvane-terminal presentation preview:*)",
                            "Bash(corvane-terminal presentation themes:*)",
                            "Bash(corvane-terminal presentation diagram:*)",
                            "mcp__corvane__corvane_presentation_read",
                            "mcp__corvane__corvane_diagram_render",
                            "mcp__corvane__corvane_diagram_validate"));
    // Claude already has the brief in its system prompt.
    EXPECT_EQ(inFolder.firstPrompt, std::nullopt);
    // Resuming makes no difference; the grant is relative to the working folder when it can be.
    std::vector<std::string> fromHome =
        agent.arguments(TerminalProvider::claude, home.string(), true, home.string()).options;
    ASSERT_EQ(fromHome.size(), inFolder.options.size());
    EXPECT_THAT(std::vector(fromHome.begin() + 7, fromHome.begin() + 10),
                ElementsAre("Edit(talk/**)", "Write(talk/**)", "MultiEdit(talk/**)"));
    std::vector<std::string> elsewhere =
        agent.arguments(TerminalProvider::claude, "/", false, home.string()).options;
    // From the root the relative path is the absolute one without its first slash.
    EXPECT_EQ(elsewhere[7], "Edit(" + (home / "talk").string().substr(1) + "/**)");
    std::filesystem::create_directories(temp / "work");
    elsewhere =
        agent.arguments(TerminalProvider::claude, (temp / "work").string(), false, home.string())
            .options;
    // The work folder lies beside home, so the deck folder is not below it. The rule then takes
    // the absolute path with one more slash in front, giving two.
    EXPECT_EQ(elsewhere[7], "Edit(/" + (home / "talk").string() + "/**)");
}

// The deck folder becomes an edit and write grant, so it must never reach the root, the home
// folder or above, whatever symbolic links the path goes through.
TEST(TerminalAgentOptionsTest, RefusesUnsafeDeckGrants) {
    testing::TempFolder temp;
    std::filesystem::path home = temp / "home";
    std::filesystem::create_directories(home / "talk");
    std::filesystem::create_directories(temp / "we*rd");
    // These links let a harmless-looking path lead to the root, to home itself, to the folder
    // above home, and to a name with a star. The last one leads to an acceptable folder and must
    // keep working.
    std::filesystem::create_directory_symlink("/", home / "root");
    std::filesystem::create_directory_symlink(home, home / "self");
    std::filesystem::create_directory_symlink(temp.path(), home / "up");
    std::filesystem::create_directory_symlink(temp / "we*rd", home / "weird");
    std::filesystem::create_directory_symlink(home / "talk", home / "talk-link");

    struct Case {
        std::string deckFile;
        bool granted;
    };
    // The refusals follow from the resolved folder: it is the root, home or above home, has a star
    // in its name, or is missing and cannot be resolved.
    const Case cases[] = {
        {(home / "talk" / "deck.md").string(), true},
        {(home / "talk-link" / "deck.md").string(), true},
        {"/deck.md", false},
        {(home / "deck.md").string(), false},
        {(temp / "deck.md").string(), false},
        {(home / "root" / "deck.md").string(), false},
        {(home / "self" / "deck.md").string(), false},
        {(home / "up" / "deck.md").string(), false},
        {(home / "weird" / "deck.md").string(), false},
        {(home / "missing" / "deck.md").string(), false},
    };
    for (const auto& [deckFile, granted] : cases) {
        TerminalAgentOptions agent = options(deckFile, {}, {});
        // Each path passes the check of its text, so a refusal below can only come from resolving
        // the folder.
        ASSERT_TRUE(agent.isValid(TerminalProvider::claude)) << deckFile;
        EXPECT_EQ(TerminalAgentOptions::grantableDeckFolder(deckFile, home.string()).has_value(),
                  granted)
            << deckFile;
        if (granted) {
            // The grant names the resolved folder, so the path through talk-link gives talk as
            // well.
            EXPECT_EQ(TerminalAgentOptions::grantableDeckFolder(deckFile, home.string()),
                      (home / "talk").string());
        } else {
            // Building the arguments fails as a whole; the session is not started with the grant
            // silently left out.
            EXPECT_THROW(
                agent.arguments(TerminalProvider::claude, home.string(), false, home.string()),
                TerminalFailure)
                << deckFile;
        }
    }
    // Without an absolute home folder nothing can be shown safe.
    EXPECT_EQ(TerminalAgentOptions::grantableDeckFolder((home / "talk" / "deck.md").string(), ""),
              std::nullopt);
    // Codex gets no grant, only the brief, so the folder is not resolved for it.
    EXPECT_TRUE(options("/deck.md", {}, {})
                    .arguments(TerminalProvider::codex, "/", false, home.string())
                    .firstPrompt);
}

TEST(TerminalAgentOptionsTest, PermissionPath) {
    struct Case {
        std::string folder, directory, expected;
    };
    // The folder itself becomes ".", one below the working directory becomes relative, and one
    // elsewhere becomes absolute with a second slash. The last case guards against comparing by
    // text: talker begins with talk but does not lie in it.
    for (const auto& [folder, directory, expected] :
         {Case{"/Users/a/talk", "/Users/a/talk/", "."}, Case{"/Users/a/talk", "/Users/a/talk", "."},
          Case{"/Users/a/talk", "/Users/a", "talk"},
          Case{"/Users/a/talk", "/tmp", "//Users/a/talk"},
          Case{"/Users/a/talker", "/Users/a/talk", "//Users/a/talker"}}) {
        EXPECT_EQ(TerminalAgentOptions::permissionPath(folder, directory), expected)
            << folder << " from " << directory;
    }
}

TEST(TerminalAgentOptionsTest, DeckFolderAndBrief) {
    EXPECT_EQ(options("/Users/a/talk/deck.md", {}, {}).deckFolder(), "/Users/a/talk");
    // This only cuts the path and does not judge it: the root is returned here, although it would
    // be refused as a grant.
    EXPECT_EQ(options("/deck.md", {}, {}).deckFolder(), "/");
    EXPECT_EQ(options({}, {}, {}).deckFolder(), std::nullopt);

    // The brief must name the deck, its folder, the marker that introduces requests and the full
    // validate command, so that the agent can act without further settings.
    std::string brief = TerminalAgentOptions::presentationBrief("/Users/a/talk/deck.md");
    EXPECT_THAT(brief, ::testing::HasSubstr("presentation agent for the Corvane deck at "
                                            "/Users/a/talk/deck.md"));
    EXPECT_THAT(brief, ::testing::HasSubstr("[Corvane presentation request]"));
    EXPECT_THAT(brief, ::testing::HasSubstr("deck folder /Users/a/talk:"));
    EXPECT_THAT(brief, ::testing::HasSubstr(
                           "`corvane-terminal presentation validate /Users/a/talk/deck.md`"));
}

TEST(TerminalAgentOptionsTest, JsonWritesOnlyPresentKeys) {
    // Absent fields are left out rather than written as null.
    EXPECT_EQ(json::encode(options({}, "opus", {})), R"({"model":"opus"})");
    // Reading is more lenient: a null counts as absent, but a value of the wrong type throws.
    EXPECT_EQ(json::decode<TerminalAgentOptions>(R"({"effort":"low","deckFile":null})"),
              options({}, {}, "low"));
    EXPECT_THROW(json::decode<TerminalAgentOptions>(R"({"model":5})"), json::DecodeError);
}

}  // namespace
}  // namespace corvane::terminal
