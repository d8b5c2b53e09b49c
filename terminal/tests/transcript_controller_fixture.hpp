// What the transcript controller tests share: a controller on a test executor whose operations
// the test runs to completion one at a time, and small builders of saved runs, descriptors and
// text parts that fill its transcript through its own restore operations.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/test_executor.hpp"
#include "corvane/terminal/transcript_controller.hpp"

namespace corvane::terminal::transcript_controller_tests {

using Controller = TerminalTranscriptController;
using Kind = TerminalSemanticItem::Kind;
using Edge = TerminalTranscript::Edge;
using RowKind = TerminalTranscriptLayout::Kind;
using Content = TerminalStoredHistoryQuery::Content;
using StoredRun = TerminalTranscript::StoredRun;
using StoredInterval = TerminalTranscript::StoredInterval;

inline constexpr std::int64_t largestSequence = TerminalTranscript::largestSequence;
inline constexpr const char* session = "0D9C8B7A-6F5E-4D3C-8B2A-19F8E7D6C5B4";
inline constexpr const char* generation = "6B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
inline const TerminalDocumentIdentity owner{"H", session};

inline std::string conversationName(std::uint64_t binding) {
    return "conv-" + std::to_string(binding);
}

inline TerminalStoredHistoryCursor cursorAt(std::uint64_t binding, std::int64_t sequence,
                                            std::int64_t part) {
    return {session, binding, conversationName(binding), generation, sequence, part};
}

inline TerminalSegmentID idOf(std::uint64_t binding, const std::string& item) {
    return {conversationName(binding), item};
}

// One item to put in a saved run, with its text when it is to be loaded.
struct Piece {
    std::string id;
    std::int64_t sequence = 0;
    Kind kind = Kind::answer;
    std::optional<std::string> text;  // loaded as one part; none leaves it to be fetched
    std::int64_t parts = 1;           // 0: an item without stored text
};

inline TerminalSegmentDescriptor descriptorOf(const Piece& piece) {
    TerminalSegmentDescriptor d;
    d.id = piece.id;
    d.sequence = piece.sequence;
    d.parts = piece.parts;
    d.kind = piece.kind;
    d.version = Bytes(32, static_cast<std::uint8_t>(piece.sequence % 251 + 1));
    return d;
}

inline std::vector<TerminalSegmentDescriptor> descriptorsOf(const std::vector<Piece>& pieces) {
    std::vector<TerminalSegmentDescriptor> descriptors;
    for (const Piece& piece : pieces)
        descriptors.push_back(descriptorOf(piece));
    return descriptors;
}

inline TerminalStoredHistoryPiece partOf(const TerminalSegmentDescriptor& d, std::int64_t part,
                                         std::int64_t parts, std::string text,
                                         std::int64_t offset) {
    return TerminalStoredHistoryPiece::transcriptPart(d.sequence, part, parts,
                                                      TerminalSemanticItem(d.id, d.kind, text),
                                                      d.previousVersion, d.version, offset, {});
}

// A saved run of one binding's conversation: one interval with its edges and the items in it.
inline StoredRun savedRun(std::uint64_t binding, std::int64_t lower, std::int64_t upper,
                          Edge before, Edge after, const std::vector<Piece>& pieces,
                          std::uint64_t revision = 1) {
    StoredRun run;
    run.source = cursorAt(binding, 0, 0);
    run.intervals.push_back({lower, upper, std::move(before), std::move(after)});
    for (const Piece& piece : pieces)
        run.descriptors.push_back(descriptorOf(piece));
    run.revision = revision;
    return run;
}

inline Edge moreBefore(std::uint64_t binding, std::int64_t lower) {
    return Edge::more(cursorAt(binding, lower, 0));
}
inline Edge moreAfter(std::uint64_t binding, std::int64_t upper) {
    return Edge::more(cursorAt(binding, upper, largestSequence));
}

// Items numbered 1 ... count, with texts of `lines` lines each.
inline std::vector<Piece> numbered(std::int64_t count, Kind kind, int lines = 1,
                                   std::int64_t firstSequence = 1) {
    std::vector<Piece> pieces;
    for (std::int64_t index = 0; index < count; ++index) {
        std::string text;
        for (int line = 0; line < lines; ++line)
            text += (line ? "\n" : "") + std::string("line ") + std::to_string(line);
        pieces.push_back(
            {"item-" + std::to_string(firstSequence + index), firstSequence + index, kind, text});
    }
    return pieces;
}

// A controller on a test executor.
class TranscriptControllerTest : public ::testing::Test {
  protected:
    // Runs one operation of the controller to its end.
    template <typename T>
    T run(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(executor_.executor(), std::move(operation), asio::use_future);
        executor_.runReady();
        return result.get();
    }

    Controller& make(TerminalDetail detail = TerminalDetail::conversation,
                     std::optional<TerminalTranscriptAnchor> anchor = std::nullopt,
                     bool evicts = false, std::int64_t maximumRows = 1000) {
        controllers_.push_back(std::make_unique<Controller>(
            executor_.executor(), owner, detail, std::move(anchor), evicts, maximumRows));
        return *controllers_.back();
    }

    // Restores the runs and then the texts of their pieces that have one.
    void load(Controller& controller, const std::vector<StoredRun>& runs,
              const std::vector<std::pair<std::uint64_t, std::vector<Piece>>>& texts) {
        run(controller.restore(runs));
        for (const auto& [binding, pieces] : texts)
            for (const Piece& piece : pieces)
                if (piece.text && piece.parts == 1)
                    run(controller.restore(
                        std::vector{partOf(descriptorOf(piece), 0, 1, *piece.text, 0)},
                        idOf(binding, piece.id)));
    }

    // One conversation of binding 1 holding the pieces in one run.
    void loadOne(Controller& controller, const std::vector<Piece>& pieces, Edge before,
                 Edge after) {
        load(controller,
             {savedRun(1, pieces.front().sequence, pieces.back().sequence, std::move(before),
                       std::move(after), pieces)},
             {{1, pieces}});
    }

    Controller::Frame frameOf(Controller& controller) {
        std::optional<Controller::Frame> frame = run(controller.frame());
        EXPECT_TRUE(frame);
        return frame.value_or(Controller::Frame{});
    }

    // A report of view `view` on the controller's current frame.
    Controller::Viewport reportOn(Controller& controller, const Controller::Frame& frame,
                                  std::uint64_t sequence, std::int64_t top, std::int64_t bottom,
                                  std::int64_t viewRows,
                                  std::optional<TerminalTranscriptAnchor> anchor = {},
                                  bool atLatest = false, bool interacting = false) {
        return Controller::Viewport{controller.identity(),
                                    frame.version,
                                    frame.navigation,
                                    view_,
                                    sequence,
                                    std::move(anchor),
                                    atLatest,
                                    interacting,
                                    top,
                                    bottom,
                                    viewRows};
    }

    TestExecutor executor_;
    Uuid view_ = Uuid::random();
    std::vector<std::unique_ptr<Controller>> controllers_;
};

}  // namespace corvane::terminal::transcript_controller_tests
