// Frames, reading position, viewport reports and the diagnostic line of the transcript
// controller, with real layouts of real items.
#include <cmath>
#include <limits>

#include "transcript_controller_fixture.hpp"

namespace corvane::terminal::transcript_controller_tests {

// Only neighbouring rows are merged, so an item that came back after another one would be listed
// twice. The conversation is not compared: equal item names in two adjoining conversations would
// fold into one entry.
std::vector<std::string> rowItems(const Controller::Frame& frame) {
    std::vector<std::string> items;
    for (const auto& row : frame.rows)
        if (items.empty() || items.back() != row.id.item) items.push_back(row.id.item);
    return items;
}

// One entry per row, gaps and labels included, so comparing with a full list pins the number and
// order of rows as well as their kinds.
std::vector<RowKind> rowKinds(const Controller::Frame& frame) {
    std::vector<RowKind> kinds;
    for (const auto& row : frame.rows)
        kinds.push_back(row.kind);
    return kinds;
}

// A width of zero counts as no width: `frame()` gives nothing then, while 80 columns give a frame
// even though no run is loaded. That frame is ready but empty.
TEST_F(TranscriptControllerTest, NoFrameBeforeAWidthAndNoneShownWithoutHistory) {
    Controller& controller = make();
    EXPECT_TRUE(run(controller.latest()));
    run(controller.setGeometry(0, 24));
    EXPECT_FALSE(run(controller.frame()));
    run(controller.setGeometry(80, 24));
    const Controller::Frame frame = frameOf(controller);
    EXPECT_TRUE(frame.rows.empty());
    EXPECT_EQ(frame.visibleItems, 0);
    EXPECT_EQ(frame.status, Controller::Frame::Status::ready);
    EXPECT_TRUE(frame.target.isLatest());
    // An empty frame claims neither the end nor the start of the history as reached.
    EXPECT_FALSE(frame.reachesEnd);
    EXPECT_FALSE(frame.reachesStart);
    EXPECT_EQ(frame.controller, controller.identity());
    EXPECT_EQ(frame.owner, owner);

    // Created at `all`, a controller shows `conversation`, and `all` is never taken later.
    Controller& all = make(TerminalDetail::all);
    EXPECT_EQ(run(all.detail()), TerminalDetail::conversation);
    run(all.setDetail(TerminalDetail::all));
    EXPECT_EQ(run(all.detail()), TerminalDetail::conversation);
}

// The window is made of whole items, so it can pass the budget of 100 rows: the two anchored cases
// hold 120 rows and the latest one 150.
TEST_F(TranscriptControllerTest, WindowsAroundTheReadingPosition) {
    // Unclassified items of 30 rows: no gap rows between them.
    const std::vector<Piece> items = numbered(10, Kind::unclassified, 30);
    // Without an `anchor` the controller follows the latest item; otherwise the window is built
    // around the named one.
    struct Case {
        const char* name;
        std::optional<TerminalTranscriptAnchor> anchor;
        std::vector<std::string> shown;
    };
    // Each item adds 30 rows. Latest: the last item is not counted, so items 9, 8, 7 and 6 bring
    // the rows above it to 120. At item-5, items 4 and 3 give 60 above, item-5 makes 90 and item-6
    // ends it at 120. At item-10, items 9 and 8 give 60, item-10 makes 90 and, with nothing below,
    // item-7 is taken above.
    const Case cases[] = {
        // Following the latest: four items above the last one, 120 rows above it.
        {"latest", std::nullopt, {"item-6", "item-7", "item-8", "item-9", "item-10"}},
        // Anchored: up to 50 rows above first, then below while under 100.
        {"anchored",
         TerminalTranscriptAnchor{idOf(1, "item-5"), 0, 0},
         {"item-3", "item-4", "item-5", "item-6"}},
        // Near the newest end the budget left below is taken above.
        {"anchored at the end",
         TerminalTranscriptAnchor{idOf(1, "item-10"), 0, 0},
         {"item-7", "item-8", "item-9", "item-10"}},
    };
    for (const Case& c : cases) {
        // The third argument says whether text far from the window may be dropped, the fourth is
        // the row budget of the window.
        Controller& controller = make(TerminalDetail::conversation, c.anchor, false, 100);
        run(controller.setGeometry(80, 24));
        // The run's upper edge says that more follows item-10, so `reachesEnd` stays false even
        // where item-10 is shown and the controller follows the latest.
        loadOne(controller, items, Edge::closed(), moreAfter(1, 10));
        const Controller::Frame frame = frameOf(controller);
        EXPECT_EQ(rowItems(frame), c.shown) << c.name;
        EXPECT_EQ(frame.rows.size(), c.shown.size() * 30) << c.name;
        // This counts the visible items of the loaded history, not those in the window: 10,
        // although only four or five are laid out.
        EXPECT_EQ(frame.visibleItems, 10) << c.name;
        EXPECT_FALSE(frame.reachesEnd) << c.name;
        EXPECT_EQ(frame.target.isLatest(), !c.anchor) << c.name;
    }
}

// The anchor is given before any history is loaded, so it can be judged only once the run arrives.
// Offset 4 and 7.5 pixels were measured in item-2 and mean nothing in item-3, hence both become
// zero.
TEST_F(TranscriptControllerTest, AVanishedAnchorMovesToTheNextItem) {
    // An activity item is not shown at `conversation`: an anchor on it moves on.
    std::vector<Piece> items = numbered(4, Kind::answer);
    // Item names count from 1, so index 1 is item-2, the anchored one.
    items[1].kind = Kind::activity;
    Controller& controller =
        make(TerminalDetail::conversation, TerminalTranscriptAnchor{idOf(1, "item-2"), 4, 7.5});
    run(controller.setGeometry(80, 24));
    // Taken from the empty frame that exists before the load, so that the step checked below comes
    // from the load alone.
    const std::uint64_t before = frameOf(controller).navigation;
    loadOne(controller, items, Edge::closed(), Edge::closed());

    const Controller::Frame frame = frameOf(controller);
    const TerminalTranscriptAnchor moved{idOf(1, "item-3"), 0, 0};
    EXPECT_EQ(run(controller.savedAnchor()), moved);
    EXPECT_EQ(frame.target, Controller::Frame::Target::at(moved));
    // Moving the anchor is one navigation. Viewport reports are tied to the navigation of their
    // frame, so a report on the earlier frame no longer counts.
    EXPECT_EQ(frame.navigation, before + 1);
    EXPECT_EQ(frame.visibleItems, 3);
}

// The conversations join because both edges name each other: the older run crosses to the
// beginning of conversation 2, the newer one back to the largest position of conversation 1.
// EdgesOfTheRegion has the same newer edge without its partner, and there the join fails.
TEST_F(TranscriptControllerTest, ConversationsJoinedByCrossingEdges) {
    const std::vector<Piece> older = numbered(2, Kind::answer);
    const std::vector<Piece> newer{{"ask", 1, Kind::prompt, "What next?"},
                                   {"reply", 2, Kind::answer, "This."}};
    Controller& controller = make();
    run(controller.setGeometry(40, 24));
    load(controller,
         {savedRun(1, 1, 2, Edge::closed(), Edge::crossing(cursorAt(2, 0, 0)), older),
          savedRun(2, 1, 2, Edge::crossing(cursorAt(1, largestSequence, largestSequence)),
                   Edge::closed(), newer)},
         {{1, older}, {2, newer}});

    const Controller::Frame frame = frameOf(controller);
    // The prompt has a gap row above and below it, even right after the separator, while the first
    // answer follows the start label directly. A gap also closes the transcript.
    EXPECT_EQ(rowKinds(frame),
              (std::vector<RowKind>{RowKind::label, RowKind::text, RowKind::padding, RowKind::text,
                                    RowKind::separator, RowKind::padding, RowKind::text,
                                    RowKind::padding, RowKind::text, RowKind::padding}));
    EXPECT_EQ(frame.rows[0].cells.text.substr(0, 27), "Beginning of the transcript");
    EXPECT_EQ(frame.rows[4].cells.text.substr(0, 16), "New conversation");
    // The separator takes the id of the first item below it, so the row belongs to the newer
    // conversation.
    EXPECT_EQ(frame.rows[4].id, idOf(2, "ask"));
    // Ranges are half-open: {6, 7} is row 6 alone, and the gap rows 5 and 7 around the prompt are
    // left out.
    EXPECT_EQ(frame.promptRanges, (std::vector<Controller::RowRange>{{6, 7}}));
    EXPECT_EQ(frame.promptRows(), (std::vector<std::int64_t>{6}));
    EXPECT_TRUE(frame.reachesEnd);
    EXPECT_TRUE(frame.reachesStart);
    EXPECT_EQ(frame.visibleItems, 4);

    // A rebuild that changes nothing makes no frame.
    const std::uint64_t produced = run(controller.framesProduced());
    // Restoring an empty list takes nothing away, so the same rows come out. The version shows
    // that the frame is still the old one, the count that no other was made on the way.
    run(controller.restore(std::vector<StoredRun>{}));
    EXPECT_EQ(frameOf(controller).version, frame.version);
    EXPECT_EQ(run(controller.framesProduced()), produced);
}

TEST_F(TranscriptControllerTest, EdgesOfTheRegion) {
    // An older conversation that continues past its last run does not join a newer one.
    const std::vector<Piece> older = numbered(2, Kind::answer);
    const std::vector<Piece> newer = numbered(2, Kind::answer, 1, 5);
    Controller& apart = make();
    run(apart.setGeometry(40, 24));
    load(apart,
         {savedRun(1, 1, 2, Edge::closed(), moreAfter(1, 2), older),
          savedRun(2, 5, 6, Edge::crossing(cursorAt(1, largestSequence, largestSequence)),
                   Edge::closed(), newer)},
         {{1, older}, {2, newer}});
    const Controller::Frame frame = frameOf(apart);
    // Four items are loaded but only the two of the newer conversation count, since the older one
    // is not joined to it.
    EXPECT_EQ(frame.visibleItems, 2);
    // The lower edge of conversation 2 points back to older history, so its first item is not the
    // start and the top row is plain text without a start label.
    EXPECT_FALSE(frame.reachesStart);
    EXPECT_EQ(frame.rows.front().kind, RowKind::text);

    // While the shown conversation is indexed, the top row says so.
    Controller& indexing = make();
    // The number after the generation is the marker's revision, and the two flags are indexing and
    // available, as the diagnostic line prints them.
    run(indexing.receive({conversationName(1), 1, generation, 1, true, true}));
    run(indexing.setGeometry(40, 24));
    loadOne(indexing, older, Edge::closed(), Edge::closed());
    const Controller::Frame indexed = frameOf(indexing);
    EXPECT_EQ(indexed.status, Controller::Frame::Status::indexing);
    // The indexing label stands where the start label would be, although the lower edge of the run
    // is closed.
    EXPECT_EQ(indexed.rows.front().kind, RowKind::label);
    // The 24 ASCII bytes and three bytes of the ellipsis make 27. `substr` counts bytes and cuts
    // off what pads the row to its width.
    EXPECT_EQ(indexed.rows.front().cells.text.substr(0, 27),
              "Indexing earlier history\xE2\x80\xA6");
}

// Runs of different generations are not merged. The older run is dropped with its items, so one
// run starting at 10 with three items is left, not two runs with six.
TEST_F(TranscriptControllerTest, RestoreTakesTheGenerationOfTheNewestRun) {
    Controller& controller = make();
    StoredRun old = savedRun(1, 1, 3, Edge::closed(), Edge::closed(), numbered(3, Kind::answer), 5);
    StoredRun newest =
        savedRun(1, 10, 12, Edge::closed(), Edge::closed(), numbered(3, Kind::answer, 1, 10), 7);
    newest.source.generation = "6B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4E";
    run(controller.restore(std::vector{old, newest}));
    const TerminalTranscript transcript = run(controller.transcript());
    // The reference points into the local `transcript`, which therefore has to outlive it.
    const auto& conversation = transcript.conversations.at(1);
    EXPECT_EQ(conversation.source.generation, newest.source.generation);
    // An assertion that stops the test, because the next line indexes the first run.
    ASSERT_EQ(conversation.runs.size(), 1u);
    EXPECT_EQ(conversation.runs[0].lower, 10);
    EXPECT_EQ(conversation.items.size(), 3u);
}

// 190 * 90,000 is 17,100,000 bytes against the 16,777,216 of 16 MiB. Above the limit the text is
// not merely trimmed until it fits: 186 items would fit, but only 66 keep theirs.
TEST_F(TranscriptControllerTest, TextFarFromTheWindowIsDroppedOnlyWhenAllowed) {
    // 190 items of 90,000 bytes: above 16 MiB.
    std::vector<Piece> items = numbered(190, Kind::unclassified);
    for (Piece& piece : items)
        piece.text = std::string(90'000, 'x');
    for (bool evicts : {true, false}) {
        Controller& controller = make(TerminalDetail::conversation, std::nullopt, evicts, 10);
        loadOne(controller, items, Edge::closed(), Edge::closed());
        run(controller.setGeometry(80, 24));
        // Following the latest, the window is the last two items (1,125 rows each, the row
        // budget 10): they and the 64 entries before them keep their text.
        const TerminalTranscript transcript = run(controller.transcript());
        const auto& held = transcript.conversations.at(1).items;
        std::int64_t withText = 0;
        for (const Piece& piece : items)
            withText += held.at(piece.id).text.has_value();
        // Items 1 to 124 lose their text, so item-124 and item-125 below stand on either side of
        // the cut. The items themselves stay in the map, or `at` would throw.
        EXPECT_EQ(withText, evicts ? 66 : 190) << evicts;
        EXPECT_EQ(held.at("item-124").text.has_value(), !evicts) << evicts;
        EXPECT_TRUE(held.at("item-125").text.has_value()) << evicts;
    }
}

// A report is refused when its sequence number repeats, when it names another controller, or when
// its frame belongs to an earlier navigation.
TEST_F(TranscriptControllerTest, ReportsAreTakenInOrderFromTheCurrentNavigation) {
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, numbered(3, Kind::answer), Edge::closed(), Edge::closed());
    const Controller::Frame frame = frameOf(controller);
    const Uuid other = Uuid::random();

    EXPECT_TRUE(run(controller.report(reportOn(controller, frame, 5, 0, 3, 24))));
    // The same number again from the same view is refused, so a report delivered twice has no
    // effect the second time.
    EXPECT_FALSE(run(controller.report(reportOn(controller, frame, 5, 0, 3, 24))));
    // Sequence numbers belong to a view: 1 is accepted from a second view although 5 was the last
    // one taken.
    Controller::Viewport fromOther = reportOn(controller, frame, 1, 0, 3, 24);
    fromOther.view = other;
    EXPECT_TRUE(run(controller.report(fromOther)));
    // Number 5 is accepted again, since the second view has reported in between. The order is thus
    // checked against the view that reported last, not against a memory of each view.
    EXPECT_TRUE(run(controller.report(reportOn(controller, frame, 5, 0, 3, 24))));

    // Sequence 9 would be new, so the refusal rests on the controller's identity alone.
    Controller::Viewport foreign = reportOn(controller, frame, 9, 0, 3, 24);
    foreign.controller = Uuid::random();
    EXPECT_FALSE(run(controller.report(foreign)));
    // `showLatest` starts a new navigation while `frame` still carries the old one, so even the
    // higher number 10 is refused.
    run(controller.showLatest());
    EXPECT_FALSE(run(controller.report(reportOn(controller, frame, 10, 0, 3, 24))));
}

// Being at the bottom of the rows means following the latest only if the history really ends
// there. With more history below, the reported anchor is kept as the reading position.
TEST_F(TranscriptControllerTest, ReportsAtTheBottomDecideTheReadingMode) {
    struct Case {
        const char* name;
        Edge after;
        bool latest;
    };
    const Case cases[] = {{"end reached", Edge::closed(), true},
                          {"more below", moreAfter(1, 3), false}};
    for (const Case& c : cases) {
        const TerminalTranscriptAnchor anchor{idOf(1, "item-2"), 0, 0};
        Controller& controller = make(TerminalDetail::conversation, anchor);
        run(controller.setGeometry(80, 24));
        loadOne(controller, numbered(3, Kind::answer), Edge::closed(), c.after);
        const Controller::Frame frame = frameOf(controller);
        // The last argument says that the view is at the bottom. The anchor is the same in both
        // cases, so only the upper edge of the run decides.
        EXPECT_TRUE(run(controller.report(reportOn(controller, frame, 1, 0, 4, 24, anchor, true))));
        EXPECT_EQ(run(controller.latest()), c.latest) << c.name;
        EXPECT_EQ(run(controller.savedAnchor()), c.latest ? std::nullopt : std::optional(anchor))
            << c.name;
    }
}

TEST_F(TranscriptControllerTest, ReportsNearTheWindowEdgeMoveIt) {
    // 4,000 one-row items, a window of 3,000 rows around item 2,000.
    const std::vector<Piece> items = numbered(4000, Kind::unclassified);
    struct Case {
        std::int64_t viewRows;
        std::int64_t top;
        bool moves;
    };
    // The margin is three screens, at least 1,000 rows: 1,000 at 30 rows, 1,200 at 400.
    const Case cases[] = {
        {30, 999, true}, {30, 1000, false}, {400, 1199, true}, {400, 1200, false}};
    // Half the budget, 1,500 rows, lies above item-2000, so row 0 is item-500 and the window ends
    // with item-3499.
    Controller& controller =
        make(TerminalDetail::conversation, TerminalTranscriptAnchor{idOf(1, "item-2000"), 0, 0},
             false, 3000);
    loadOne(controller, items, Edge::closed(), Edge::closed());
    run(controller.setGeometry(80, 24));
    // The number keeps rising across the cases, because they report from the same view and a
    // repeated number would be refused.
    std::uint64_t sequence = 0;
    for (const Case& c : cases) {
        // An earlier case may have moved the window, so each one starts again from the same 3,000
        // rows.
        run(controller.focus(TerminalTranscriptAnchor{idOf(1, "item-2000"), 0, 0}));
        const Controller::Frame frame = frameOf(controller);
        ASSERT_EQ(frame.rows.size(), 3000u);
        // Only the upper margin is tested. At top 1,000 with 30 rows the last row seen is 1,029,
        // leaving 1,970 below; at top 1,200 with 400 rows it is 1,599, leaving 1,400. Both are
        // more than the margin.
        const auto& atTop = frame.rows[static_cast<std::size_t>(c.top)];
        const TerminalTranscriptAnchor seen{atTop.id, 0, 0};
        EXPECT_TRUE(run(controller.report(reportOn(controller, frame, ++sequence, c.top,
                                                   c.top + c.viewRows - 1, c.viewRows, seen))));
        EXPECT_EQ(frameOf(controller).version != frame.version, c.moves)
            << c.viewRows << " " << c.top;
    }

    // While the user scrolls nothing is rebuilt.
    run(controller.focus(TerminalTranscriptAnchor{idOf(1, "item-2000"), 0, 0}));
    const Controller::Frame frame = frameOf(controller);
    // Row 0 lies well inside the margin, but the last flag says that the user is scrolling. The
    // report is still accepted, only the window stays.
    EXPECT_TRUE(run(controller.report(reportOn(controller, frame, ++sequence, 0, 29, 30,
                                               TerminalTranscriptAnchor{frame.rows[0].id, 0, 0},
                                               false, true))));
    EXPECT_EQ(frameOf(controller).version, frame.version);
}

TEST_F(TranscriptControllerTest, FrameAnchorsAndRows) {
    Controller& controller = make();
    run(controller.setGeometry(10, 24));
    // "abcd efghij" wraps to two rows, the second starting at offset 5.
    const std::vector<Piece> items{{"a", 1, Kind::prompt, "abcd efghij"},
                                   {"b", 2, Kind::answer, std::nullopt}};
    loadOne(controller, items, Edge::closed(), Edge::closed());
    const Controller::Frame frame = frameOf(controller);
    // Rows: start label, gap, a@0, a@5, gap, b placeholder, gap.
    ASSERT_EQ(rowKinds(frame),
              (std::vector<RowKind>{RowKind::label, RowKind::padding, RowKind::text, RowKind::text,
                                    RowKind::padding, RowKind::placeholder, RowKind::padding}));
    const TerminalSegmentID a = idOf(1, "a");
    const TerminalSegmentID b = idOf(1, "b");
    struct Case {
        std::int64_t row;
        double pixels;
        TerminalTranscriptAnchor expected;
    };
    const Case cases[] = {
        {3, 4, {a, 5, 4}},     // a text row itself
        {-7, 4, {a, 0, -16}},  // clamped to row 0, two rows above the first text row
        {4, 4, {b, 0, -6}},    // a gap row: the placeholder below
        {99, 4, {b, 0, 14}},   // clamped to the last row, one row below the placeholder
    };
    // With rows 10 pixels high, an anchor keeps the distance from its text row. Row 0 is two rows
    // above row 2, so -20 + 4 = -16; row 4 is one above row 5, so -10 + 4 = -6. Row 99 becomes row
    // 6, which has no text below it and falls back to row 5: 10 + 4 = 14.
    for (const Case& c : cases)
        EXPECT_EQ(frame.anchor(c.row, c.pixels, 10), c.expected) << c.row;
    // A frame without rows has nothing to anchor to.
    EXPECT_EQ(Controller::Frame{}.anchor(0, 0, 10), std::nullopt);

    // The reverse lookup takes the last row of the item that starts at or before the offset: 7 and
    // 5 fall in the row starting at 5, 4 in the one starting at 0.
    EXPECT_EQ(frame.row({a, 7, 0}), 3);
    EXPECT_EQ(frame.row({a, 5, 0}), 3);
    EXPECT_EQ(frame.row({a, 4, 0}), 2);
    EXPECT_EQ(frame.row({a, -1, 0}), 2);  // before every row: the first
    EXPECT_EQ(frame.row({b, 0, 0}), 5);
    // An item that is not in the frame gives no row, rather than the nearest one.
    EXPECT_EQ(frame.row({idOf(1, "c"), 0, 0}), std::nullopt);
    EXPECT_EQ(frame.cells().size(), frame.rows.size());
}

// ---- Diagnostics -------------------------------------------------------------------------------

TEST_F(TranscriptControllerTest, DiagnosticLineOfAFreshController) {
    // The whole line is compared, so the order of the fields is fixed too. Navigation starts at 1
    // while the frame version starts at 0, and the window is printed as a half-open range.
    Controller& controller = make();
    EXPECT_EQ(run(controller.diagnosticSummary()),
              "transcript detail=conversation marker=none coverage=none latest=true anchor=none "
              "frame=0 navigation=1 rows=0 visibleItems=0 window=0..<0 reachesEnd=false "
              "produced=0 requests=0 pending=none blocked=0 renewing=false interacting=false "
              "report=none diagnosticFailure=none");
}

// The item name is cut to 24 characters and the pixels are cut toward zero, so -12.7 prints as -12
// after the fixed plus sign. Not-a-number becomes 0, and values too large for 64 bits stop at the
// limits, since converting them directly is undefined in C++.
TEST_F(TranscriptControllerTest, DiagnosticAnchorTexts) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string item;
        std::int64_t offset;
        double pixels;
        std::string shown;
    };
    const Case cases[] = {
        {"item", 3, -12.7, "item@3+-12"},
        {std::string(40, 'x'), 0, 0.9, std::string(24, 'x') + "@0+0"},
        {"nan", 1, std::nan(""), "nan@1+0"},
        {"big", 1, 1e300, "big@1+9223372036854775807"},
        {"small", 1, -infinity, "small@1+-9223372036854775808"},
    };
    for (const Case& c : cases) {
        Controller& controller = make(
            TerminalDetail::replies, TerminalTranscriptAnchor{idOf(1, c.item), c.offset, c.pixels});
        const std::string line = run(controller.diagnosticSummary());
        // The leading space and the following ` frame=` enclose the whole field, so a longer name
        // or number would not match.
        EXPECT_NE(line.find(" anchor=" + c.shown + " frame="), std::string::npos) << line;
        EXPECT_EQ(line.rfind("transcript detail=replies ", 0), 0u) << line;
    }

    // After showLatest the old anchor is still shown beside latest=true.
    Controller& controller =
        make(TerminalDetail::activity, TerminalTranscriptAnchor{idOf(1, "kept"), 2, 0});
    run(controller.showLatest());
    const std::string line = run(controller.diagnosticSummary());
    EXPECT_NE(line.find("latest=true anchor=kept@2+0 "), std::string::npos) << line;
}

TEST_F(TranscriptControllerTest, DiagnosticStateOfALoadedController) {
    Controller& controller = make();
    // Revision 9 is ahead of the revision 1 that the loaded run covers, which is what makes the
    // controller ask for changes.
    run(controller.receive({conversationName(1), 1, generation, 9, false, true}));
    run(controller.setGeometry(80, 24));
    loadOne(controller, numbered(2, Kind::answer), moreBefore(1, 1), Edge::closed());
    const Controller::Frame frame = frameOf(controller);
    run(controller.report(reportOn(controller, frame, 4, 0, 3, 24, std::nullopt, true)));
    // The marker's revision is newer than the loaded end: changes are asked for.
    const auto request = run(controller.nextRequest({true, true}));
    // The request has to be taken before the line is read, since it is what fills `requests=1` and
    // `pending=changes#1`.
    ASSERT_TRUE(request);
    const std::string line = run(controller.diagnosticSummary());
    // Generation and view are shortened to their first eight characters, and `#4` is the sequence
    // number of the accepted report. Versions and counts are read from the frame and the
    // controller, so the text does not depend on how many frames were built.
    const std::string expected =
        "transcript detail=conversation marker=1/6B1C2D3E/r9 indexing=false available=true "
        "coverage=1/6B1C2D3E/r1 latest=true anchor=none frame=" +
        std::to_string(frame.version) + " navigation=" + std::to_string(frame.navigation) +
        " rows=" + std::to_string(frame.rows.size()) +
        " visibleItems=2 window=0..<2 reachesEnd=true produced=" +
        std::to_string(run(controller.framesProduced())) +
        " requests=1 pending=changes#1 blocked=0 renewing=false interacting=false report=" +
        view_.text().substr(0, 8) + "#4 diagnosticFailure=none";
    EXPECT_EQ(line, expected);
}

}  // namespace corvane::terminal::transcript_controller_tests
