// Request planning, replies, saving hand-offs, jumps and the load-all mode of the transcript
// controller.
#include <limits>

#include "corvane/terminal/model.hpp"
#include "transcript_controller_fixture.hpp"

namespace corvane::terminal::transcript_controller_tests {

using Purpose = Controller::Purpose;
using Jump = Controller::Jump;
// Both gates are open here. The changes test below closes only the first one and then expects no
// request at all.
const Controller::Gates visible{true, true};

// Items needing text (their texts are not loaded).
std::vector<Piece> unloaded(std::int64_t count, std::int64_t firstSequence = 1) {
    // Asks `numbered` for pieces with consecutive sequences from firstSequence, then drops each
    // text, so the controller knows the items but still has to fetch what they say.
    std::vector<Piece> pieces = numbered(count, Kind::answer, 1, firstSequence);
    for (Piece& piece : pieces)
        piece.text.reset();
    return pieces;
}

std::vector<std::string> itemsOf(const Controller::Request& request) {
    // A query without an item list compares as an empty one, so a test can check the names of any
    // request without first testing whether the list is there.
    return request.query.items.value_or(std::vector<std::string>{});
}

// Both ends are included: names(1, 16) gives sixteen names, item-1 to item-16. A last below first
// gives none.
std::vector<std::string> names(std::int64_t first, std::int64_t last) {
    std::vector<std::string> out;
    for (std::int64_t index = first; index <= last; ++index)
        out.push_back("item-" + std::to_string(index));
    return out;
}

// The source is fixed at the start of conversation 1, the same cursor the payload requests for
// that conversation carry, so these pages fit only such requests. An empty list still makes a
// stored page, which is how a test sends an answer that brings nothing.
TerminalHistoryReply pageReply(std::vector<TerminalStoredHistoryPiece> pieces) {
    TerminalHistoryReply reply;
    reply.stored.emplace();
    reply.stored->source = cursorAt(1, 0, 0);
    reply.stored->revision = 1;
    reply.stored->pieces = std::move(pieces);
    reply.stored->sourceAvailable = true;
    return reply;
}

// The source repeats the cursor of the query being answered wherever that query has one. Replies
// that list segments pass true for covers, while replies to prompt searches pass false, since a
// prompt found says nothing about the items around it. Leaving out older and newer means no
// further page on that side.
TerminalHistoryReply manifestReply(TerminalStoredHistoryCursor source,
                                   std::vector<TerminalSegmentDescriptor> items, bool covers,
                                   std::optional<TerminalStoredHistoryCursor> older = {},
                                   std::optional<TerminalStoredHistoryCursor> newer = {}) {
    TerminalHistoryReply reply;
    reply.manifest =
        TerminalSegmentManifest::make(std::move(source), 1, std::move(items), std::move(older),
                                      std::move(newer), false, true, covers);
    return reply;
}

// ---- Planning --------------------------------------------------------------------------------

TEST_F(TranscriptControllerTest, PayloadRequestsTheTextsOfTheRowsShown) {
    // Twenty items are more than one request names: each list checked here holds sixteen. The
    // window of three 24-row screens, 72 rows, is larger than the frame, so the choice starts at
    // item-1 and not further down.
    std::vector<Piece> items = unloaded(20);
    // Splitting item-1 into four parts lets a reply deliver it in pieces, which is what makes the
    // next request carry a starting part.
    items[0].parts = 4;
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, items, Edge::closed(), Edge::closed());

    const auto first = run(controller.nextRequest(visible));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->purpose, Purpose::payload);
    EXPECT_EQ(first->query.content, Content::payload);
    EXPECT_EQ(first->query.cursor, cursorAt(1, 0, 0));
    EXPECT_EQ(itemsOf(*first), names(1, 16));
    EXPECT_EQ(first->query.fromPart, std::nullopt);
    // Nothing else while it is outstanding.
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);
    EXPECT_EQ(run(controller.requests()), 1u);

    // Parts 0 and 1 of item-1's 4 arrive: the next request asks from part 2.
    const TerminalSegmentDescriptor d = descriptorOf(items[0]);
    // Each part holds two characters, so the offsets passed last run 0, 2, 4 and 6. The result is
    // false because item-1 is not whole yet and the frame stays as it was, but the request is
    // settled, so the next one can be planned.
    EXPECT_FALSE(run(controller.apply(
        pageReply({partOf(d, 0, 4, "ab", 0), partOf(d, 1, 4, "cd", 2)}), *first, first->query)));
    const auto second = run(controller.nextRequest(visible));
    ASSERT_TRUE(second);
    EXPECT_EQ(itemsOf(*second), names(1, 16));
    // The names are the same sixteen as before. Only the starting part tells this query from the
    // first, and it keeps parts 0 and 1 from being sent again.
    EXPECT_EQ(second->query.fromPart, 2);
    EXPECT_GT(second->ticket, first->ticket);

    // The rest arrives: a new frame, and the query is not blocked.
    EXPECT_TRUE(run(controller.apply(
        pageReply({partOf(d, 2, 4, "ef", 4), partOf(d, 3, 4, "gh", 6)}), *second, second->query)));
    const auto third = run(controller.nextRequest(visible));
    ASSERT_TRUE(third);
    // With item-1 complete the window of sixteen moves on by one, to item-2 through item-17, and
    // no starting part is left over to ask from.
    EXPECT_EQ(itemsOf(*third), names(2, 17));
    // An answer that changes nothing blocks its query.
    EXPECT_FALSE(run(controller.apply(pageReply({}), *third, third->query)));
    // The texts of item-2 to item-17 are still wanted, so without the block the same query would
    // be planned again at once and repeated for as long as the answer stayed empty.
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);
    EXPECT_NE(run(controller.diagnosticSummary()).find(" blocked=1 "), std::string::npos);
}

TEST_F(TranscriptControllerTest, PayloadRequestsStayWithinTheirSize) {
    struct Case {
        const char* name;
        std::int64_t count;
        std::size_t idBytes;
        std::size_t asked;
    };
    // 160, 120 and 78 bytes of cursor, then each identifier and 4.
    const Case cases[] = {{"four of six fit", 6, 500, 4}, {"one too large", 1, 3000, 0}};
    // By the sizes above, the fixed part is 160 + 120 + 78 = 358 bytes and an identifier of 501
    // bytes costs 505. Four items make 358 + 2020 = 2378 bytes and five make 2883, so the limit
    // has to lie between the two. The single long identifier alone brings its query to 3363.
    for (const Case& c : cases) {
        std::vector<Piece> items = unloaded(c.count);
        // The sequence number at the end keeps the identifiers distinct and adds one byte to each,
        // as the sequences have one digit.
        for (Piece& piece : items)
            piece.id = std::string(c.idBytes, 'x') + std::to_string(piece.sequence);
        Controller& controller = make();
        run(controller.setGeometry(80, 24));
        loadOne(controller, items, Edge::closed(), Edge::closed());
        const auto request = run(controller.nextRequest(visible));
        // An item that cannot fit even alone must lead to no request, not to an oversized or empty
        // one, so a missing request counts as zero items here.
        EXPECT_EQ(request ? itemsOf(*request).size() : 0u, c.asked) << c.name;
        if (request) {
            EXPECT_LE(request->query.estimatedBytes(), Controller::payloadBytes);
        }
    }
}

TEST_F(TranscriptControllerTest, VisibleRowsBoundThePayloadWindow) {
    // One visible row counts as three screens of one row: the last three rows of the frame.
    Controller& controller = make();
    // A height of zero is taken as one row, which makes the window three rows. The frame has
    // twelve, numbered 0 to 11, and the window covers rows 9, 10 and 11: the placeholders of
    // item-9 and item-10 and the closing row.
    run(controller.setGeometry(80, 0));
    loadOne(controller, unloaded(10), Edge::closed(), Edge::closed());
    const auto request = run(controller.nextRequest(visible));
    ASSERT_TRUE(request);
    // Rows: the start label, ten placeholders and the closing gap row of item-10.
    EXPECT_EQ(itemsOf(*request), names(9, 10));
}

TEST_F(TranscriptControllerTest, PagingStartsNearTheLoadedEdge) {
    struct Case {
        std::int64_t viewRows;
        std::int64_t top;
        bool older;
    };
    // The margin is two screens, at least 128 rows.
    const Case cases[] = {{10, 127, true}, {10, 128, false}, {100, 199, true}, {100, 200, false}};
    // For 10 visible rows two screens are only 20, so the minimum of 128 applies: top row 127 asks
    // for older items and 128 does not. For 100 rows the margin is 200, with 199 inside and 200
    // outside.
    for (const Case& c : cases) {
        Controller& controller = make();
        run(controller.setGeometry(80, 24));
        // All texts are loaded and the newer end is closed, which leaves paging at the old end as
        // the only thing to ask for. A missing request therefore means that the margin was not
        // reached.
        loadOne(controller, numbered(10, Kind::unclassified, 40), moreBefore(1, 1), Edge::closed());
        const Controller::Frame frame = frameOf(controller);
        // Ten items of 40 rows and the start label. The count is pinned because the reported rows
        // must lie inside the frame: the lowest view ends at row 200 + 99 = 299, so clamping plays
        // no part in the result.
        ASSERT_EQ(frame.rows.size(), 401u);
        run(controller.report(reportOn(controller, frame, 1, c.top, c.top + c.viewRows - 1,
                                       c.viewRows,
                                       TerminalTranscriptAnchor{idOf(1, "item-1"), 0, 0})));
        const auto request = run(controller.nextRequest(visible));
        EXPECT_EQ(request.has_value(), c.older) << c.viewRows << " " << c.top;
        if (request) {
            EXPECT_EQ(request->purpose, Purpose::older);
            // Sequence 1 with part 0 is the start of the first loaded item. Read towards older
            // items, the page ends just before it.
            EXPECT_EQ(request->query.cursor, cursorAt(1, 1, 0));
            EXPECT_FALSE(request->query.newer);
        }
    }
}

TEST_F(TranscriptControllerTest, DiscoverComesFirstAndChangesFollowTheMarker) {
    // No conversation: the plain discover query.
    Controller& empty = make();
    const auto discover = run(empty.nextRequest(visible));
    ASSERT_TRUE(discover);
    EXPECT_EQ(discover->purpose, Purpose::discover);
    // The cast limits the comparison to what a TerminalStoredHistoryQuery holds.
    EXPECT_EQ(static_cast<const TerminalStoredHistoryQuery&>(discover->query),
              TerminalStoredHistoryQuery(Content::segments));

    // Following the latest while the newest run is open at its end: discover before texts.
    Controller& open = make();
    run(open.setGeometry(80, 24));
    // Two needs compete here: the three items have no texts and the newest end is open. With no
    // anchor the controller follows the latest, and then finding the newest items wins over texts.
    loadOne(open, unloaded(3), Edge::closed(), moreAfter(1, 3));
    EXPECT_EQ(run(open.nextRequest(visible))->purpose, Purpose::discover);

    // A marker newer than the loaded end: the changes since the end's revision, when shown.
    for (bool shown : {true, false}) {
        Controller& controller = make();
        // The marker carries revision 9 while the run below is saved with 5, so the changes are
        // asked for since 5. Loaded texts and closed ends leave no other reason for a request, and
        // the round with the first gate closed must give none.
        run(controller.receive({conversationName(1), 1, generation, 9, false, true}));
        run(controller.setGeometry(80, 24));
        const std::vector<Piece> items = numbered(3, Kind::answer);
        load(controller, {savedRun(1, 1, 3, Edge::closed(), Edge::closed(), items, 5)},
             {{1, items}});
        const auto request = run(controller.nextRequest({shown, true}));
        ASSERT_EQ(request.has_value(), shown);
        // In the hidden round the missing request is the expected result, and there is nothing
        // further to look at.
        if (!request) continue;
        EXPECT_EQ(request->purpose, Purpose::changes);
        EXPECT_EQ(request->query.content, Content::changes);
        EXPECT_EQ(request->query.since, 5u);
        EXPECT_EQ(request->query.cursor, cursorAt(1, 0, 0));
    }
}

TEST_F(TranscriptControllerTest, OutcomesOfOtherTicketsChangeNothing) {
    Controller& controller = make();
    const auto request = run(controller.nextRequest(visible));
    ASSERT_TRUE(request);
    Controller::Request stale = *request;
    // Moving the ticket makes this an outcome the controller is not waiting for, while purpose and
    // query stay the same. The ticket alone has to decide.
    stale.ticket += 10;
    // The reply lists two items on purpose: if it were taken in spite of its ticket, the applied
    // result and the unsaved ranges checked below would show it.
    const TerminalHistoryReply reply = manifestReply(cursorAt(1, largestSequence, largestSequence),
                                                     descriptorsOf(unloaded(2)), true);
    EXPECT_FALSE(run(controller.apply(reply, stale, stale.query)));
    run(controller.served(stale));
    EXPECT_FALSE(run(controller.failed(stale, "late", true)));
    EXPECT_EQ(run(controller.pending()), request);
    EXPECT_EQ(run(controller.lastApplied()), TerminalTranscript::Applied{});
    EXPECT_EQ(run(controller.diagnosticFailure()), "none");
    EXPECT_TRUE(run(controller.takeUnsaved(100)).touched.empty());

    // The real outcome is taken; a reply that does not answer the query sent is refused.
    TerminalStoredHistoryQuery other = request->query;
    // The ticket is the right one this time, but the query given as the one sent runs in the other
    // direction, so the reply cannot be matched to it.
    other.newer = true;
    try {
        run(controller.apply(reply, *request, other));
        // Reached only if apply does not throw. The try block is used instead of EXPECT_THROW so
        // that the kind of the failure can be checked as well.
        ADD_FAILURE() << "a reply to another query was applied";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
    }
    EXPECT_EQ(run(controller.diagnosticFailure()), "discover: The terminal request is invalid.");
    // A refused reply still settles its request. If it stayed pending, no further request could be
    // planned. The failure text names the purpose first, and nothing of the reply is kept.
    EXPECT_EQ(run(controller.pending()), std::nullopt);
    EXPECT_EQ(run(controller.lastApplied()), TerminalTranscript::Applied{});
}

TEST_F(TranscriptControllerTest, AFailedQueryIsRetriedOnce) {
    Controller& controller = make();
    const auto first = run(controller.nextRequest(visible));
    ASSERT_TRUE(first);
    // True here goes with a retry still being available. The second failure of the same query,
    // reported with the same last argument, gives false, and retryFailed then has nothing to
    // release.
    EXPECT_TRUE(run(controller.failed(*first, "connection lost", true)));
    EXPECT_EQ(run(controller.diagnosticFailure()), "connection lost");
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);

    EXPECT_TRUE(run(controller.retryFailed()));
    const auto again = run(controller.nextRequest(visible));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->query, first->query);
    // A retry repeats the query under a new ticket, so a late outcome of the first attempt is told
    // apart from that of the second.
    EXPECT_GT(again->ticket, first->ticket);
    EXPECT_FALSE(run(controller.failed(*again, "connection lost again", true)));
    EXPECT_FALSE(run(controller.retryFailed()));
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);

    // Releasing all blocks works even after the one retry is used up, and the query can be planned
    // again.
    run(controller.unblock());
    EXPECT_TRUE(run(controller.nextRequest(visible)));
}

TEST_F(TranscriptControllerTest, PendingRequestsInTheDiagnosticLine) {
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, numbered(3, Kind::answer), moreBefore(1, 1), Edge::closed());
    // Marking a request as served clears it without applying anything and without blocking its
    // query, so the same older page is planned again in each round. Six rounds are settled and the
    // seventh request is left pending, which gives the count 7 and older#7.
    for (int served = 0; served < 6; ++served) {
        const auto request = run(controller.nextRequest(visible));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->purpose, Purpose::older);
        run(controller.served(*request));
    }
    ASSERT_TRUE(run(controller.nextRequest(visible)));
    EXPECT_NE(run(controller.diagnosticSummary()).find(" requests=7 pending=older#7 "),
              std::string::npos);
}

TEST_F(TranscriptControllerTest, HugeReportsStayWithinTheFrame) {
    // Rows beyond the frame and a view taller than any sum of screens: rows are clamped to the
    // frame and sums saturate, so every planned row lies inside it.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, unloaded(10), Edge::closed(), Edge::closed());
    const Controller::Frame frame = frameOf(controller);
    // The top is the lowest and the bottom and height are the highest value the type holds. Adding
    // screens to such numbers would overflow, which is undefined for signed integers. Clamped, the
    // view is the whole frame and all ten items are asked for.
    EXPECT_TRUE(run(controller.report(reportOn(controller, frame, 1, lowest, highest, highest))));
    const auto request = run(controller.nextRequest(visible));
    ASSERT_TRUE(request);
    EXPECT_EQ(itemsOf(*request), names(1, 10));
    run(controller.served(*request));
    // Top and bottom are now the wrong way round and far outside the frame. The report is still
    // accepted, and planning must still find a request. The request before it was marked as
    // served, as a pending one would hide the result.
    EXPECT_TRUE(run(controller.report(reportOn(controller, frame, 2, highest, lowest, highest))));
    EXPECT_TRUE(run(controller.nextRequest(visible)));
}

TEST_F(TranscriptControllerTest, ARewrittenConversationIsFetchedAnewAroundTheAnchor) {
    const std::string rewritten = "6B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4E";
    // The anchor at item-5 decides which part of the rewritten conversation is fetched first.
    Controller& controller =
        make(TerminalDetail::conversation, TerminalTranscriptAnchor{idOf(1, "item-5"), 0, 0});
    run(controller.receive({conversationName(1), 1, generation, 1, false, true}));
    run(controller.setGeometry(80, 24));
    loadOne(controller, numbered(8, Kind::answer), moreBefore(1, 1), Edge::closed());
    const Controller::Frame before = frameOf(controller);
    // An older page is outstanding when the generation changes: it is forgotten.
    const auto older = run(controller.nextRequest(visible));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->purpose, Purpose::older);
    EXPECT_EQ(run(controller.receive({conversationName(1), 1, rewritten, 2, false, true})),
              TerminalTranscript::MarkerChange::generation);
    EXPECT_EQ(run(controller.pending()), std::nullopt);
    EXPECT_NE(run(controller.diagnosticSummary()).find(" renewing=true "), std::string::npos);

    // The segments ending with the anchored item, in the new generation; the old frame stays
    // until they arrive.
    const auto renew = run(controller.nextRequest(visible));
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->purpose, Purpose::discover);
    // A cursor read backwards excludes its own position, so sequence 6 with part 0 gives the
    // segments up to and including item-5. It has to carry the new generation, as positions of the
    // old one no longer apply.
    TerminalStoredHistoryCursor at = cursorAt(1, 6, 0);
    at.generation = rewritten;
    EXPECT_EQ(renew->query.cursor, at);
    // An unchanged version shows that the old frame is kept during the fetch, so the view does not
    // go blank.
    EXPECT_EQ(frameOf(controller).version, before.version);
    std::vector<TerminalSegmentDescriptor> items = descriptorsOf(numbered(5, Kind::answer));
    // The largest part of sequence 5 stands just after the whole of item-5, which is where a newer
    // page would begin.
    TerminalStoredHistoryCursor newer = at;
    newer.sequence = 5;
    newer.part = largestSequence;
    EXPECT_TRUE(run(controller.apply(manifestReply(at, items, true, std::nullopt, newer), *renew,
                                     renew->query)));
    EXPECT_NE(run(controller.diagnosticSummary()).find(" renewing=false "), std::string::npos);
    // Five and not eight: the items of the old generation are gone once the new ones are applied,
    // and the two are not mixed.
    EXPECT_EQ(frameOf(controller).visibleItems, 5);
}

TEST_F(TranscriptControllerTest, ARewrittenConversationKeepsARequestOfAnother) {
    // The anchor lies in conversation 1 while the marker belongs to conversation 2. The pending
    // older page of 1 is not touched by a new generation of 2, so unlike in the test before it
    // must stay pending.
    Controller& controller =
        make(TerminalDetail::conversation, TerminalTranscriptAnchor{idOf(1, "item-2"), 0, 0});
    run(controller.receive({conversationName(2), 2, generation, 1, false, true}));
    run(controller.setGeometry(80, 24));
    const std::vector<Piece> older = numbered(3, Kind::answer);
    const std::vector<Piece> newer = numbered(2, Kind::answer);
    load(controller,
         {savedRun(1, 1, 3, moreBefore(1, 1), Edge::crossing(cursorAt(2, 0, 0)), older),
          savedRun(2, 1, 2, Edge::crossing(cursorAt(1, largestSequence, largestSequence)),
                   Edge::closed(), newer)},
         {{1, older}, {2, newer}});
    const auto request = run(controller.nextRequest(visible));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->query.cursor, cursorAt(1, 1, 0));
    EXPECT_EQ(run(controller.receive({conversationName(2), 2,
                                      "6B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4E", 2, false, true})),
              TerminalTranscript::MarkerChange::generation);
    EXPECT_EQ(run(controller.pending()), request);
}

// ---- Saving ----------------------------------------------------------------------------------

TEST_F(TranscriptControllerTest, UnsavedRangesAreHandedOutByBucket) {
    Controller& controller = make();
    const std::vector<Piece> items{{"a", 150, Kind::answer, "a"}, {"b", 250, Kind::answer, "b"}};
    const std::vector<Piece> high{{"z", largestSequence - 3, Kind::answer, "z"}};
    load(controller,
         {savedRun(3, 100, 299, Edge::closed(), Edge::closed(), items),
          savedRun(4, largestSequence - 10, largestSequence - 1, Edge::closed(), Edge::closed(),
                   high)},
         {});
    // A bucket size of zero cannot divide the sequences and is refused with an exception.
    EXPECT_THROW(run(controller.takeUnsaved(0)), TerminalFailure);

    const std::map<std::uint64_t, std::vector<TerminalTranscript::SequenceRange>> touched{
        {3, {{150, 260}, {240, 250}}}};
    // With buckets of 100, the index is the sequence divided by 100, so 150 to 260 touches buckets
    // 1 and 2. The range 240 to 250 lies in bucket 2 as well, yet that bucket is handed out once,
    // and the ranges come back as given, not merged.
    run(controller.keepUnsaved(touched));
    // Taking empties the record, and giving the ranges back restores it. The second round proves
    // that a save that did not succeed can be repeated in full.
    for (int round = 0; round < 2; ++round) {
        const Controller::Unsaved taken = run(controller.takeUnsaved(100));
        EXPECT_EQ(taken.touched, touched);
        ASSERT_EQ(taken.runs.size(), 2u);
        EXPECT_EQ(taken.runs[0].first, 1);
        EXPECT_EQ(taken.runs[1].first, 2);
        EXPECT_EQ(taken.runs[0].second.intervals.front().lower, 100);
        // The run reaches from 100 to 299, but each hand-off is cut to its bucket: this one ends
        // at 199, and item b at 250 goes to the next.
        EXPECT_EQ(taken.runs[0].second.intervals.front().upper, 199);
        EXPECT_EQ(taken.runs[1].second.descriptors.front().id, "b");
        EXPECT_TRUE(run(controller.takeUnsaved(100)).touched.empty());
        // Given back, the next hand-off covers the same buckets.
        run(controller.keepUnsaved(taken.touched));
    }
    // Clears what the last round gave back, so that only the ranges kept below count.
    run(controller.takeUnsaved(100));

    // Ranges over the whole sequence space visit only the buckets that hold runs.
    run(controller.keepUnsaved({{3, {{0, largestSequence}}}, {4, {{1, largestSequence}}}}));
    // Walking through every bucket of 7 in the whole sequence space would not finish in any useful
    // time, so this call also checks that the work depends on the runs. 100 / 7 gives bucket 14
    // and 299 / 7 gives 42, which makes 29 buckets for conversation 3.
    const Controller::Unsaved taken = run(controller.takeUnsaved(7));
    std::vector<std::pair<std::uint64_t, std::int64_t>> buckets;
    for (const auto& [index, stored] : taken.runs)
        buckets.emplace_back(stored.source.binding, index);
    ASSERT_EQ(buckets.size(), 31u);  // 100 ... 299 in buckets of 7: 14 ... 42, and two at the top
    EXPECT_EQ(buckets.front(), (std::pair<std::uint64_t, std::int64_t>{3, 14}));
    EXPECT_EQ(buckets[28], (std::pair<std::uint64_t, std::int64_t>{3, 42}));
    EXPECT_EQ(buckets[29].first, 4u);
    // The last bucket is cut to the end of its run, not to the end of the range asked for.
    EXPECT_EQ(taken.runs.back().second.intervals.back().upper, largestSequence - 1);
}

// ---- Jumps -----------------------------------------------------------------------------------

// Fifteen items with prompts at entries 2, 7 and 12.
std::vector<Piece> withPrompts() {
    std::vector<Piece> items = numbered(15, Kind::answer);
    // The indexes count from zero, so the prompts are item-3, item-8 and item-13, the names the
    // jump tests expect.
    for (std::size_t index : {2u, 7u, 12u})
        items[index].kind = Kind::prompt;
    return items;
}

TEST_F(TranscriptControllerTest, JumpsBetweenLoadedPrompts) {
    struct Case {
        const char* name;
        std::optional<TerminalTranscriptAnchor> anchor;
        bool forward;
        Jump jump;
        std::optional<std::string> target;
    };
    // A backward jump from the very start of item-8 goes to the prompt before it, item-3. From
    // anywhere further inside, by offset 3 or by the fraction 0.6, it first returns to the start
    // of item-8. No anchor means following the latest, so going back from there finds item-13, and
    // going forward past the last prompt returns to that state.
    const Case cases[] = {
        {"back", TerminalTranscriptAnchor{idOf(1, "item-8"), 0, 0}, false, Jump::moved, "item-3"},
        {"back into", TerminalTranscriptAnchor{idOf(1, "item-8"), 3, 0}, false, Jump::moved,
         "item-8"},
        {"back scrolled", TerminalTranscriptAnchor{idOf(1, "item-8"), 0, 0.6}, false, Jump::moved,
         "item-8"},
        {"forward", TerminalTranscriptAnchor{idOf(1, "item-8"), 0, 0}, true, Jump::moved,
         "item-13"},
        {"past the last", TerminalTranscriptAnchor{idOf(1, "item-13"), 0, 0}, true, Jump::latest,
         std::nullopt},
        {"back from the latest", std::nullopt, false, Jump::moved, "item-13"},
        {"forward from the latest", std::nullopt, true, Jump::latest, std::nullopt},
    };
    for (const Case& c : cases) {
        Controller& controller = make(TerminalDetail::conversation, c.anchor);
        run(controller.setGeometry(80, 24));
        loadOne(controller, withPrompts(), Edge::closed(), Edge::closed());
        EXPECT_EQ(run(controller.jump(c.forward)), c.jump) << c.name;
        const auto saved = run(controller.savedAnchor());
        EXPECT_EQ(saved ? std::optional(saved->id.item) : std::nullopt, c.target) << c.name;
        if (saved) {
            // A jump lands on the start of its prompt, whatever offset the reader had before.
            EXPECT_EQ(saved->offset, 0) << c.name;
        }
    }
}

TEST_F(TranscriptControllerTest, JumpsSearchTheStoredHistory) {
    // Past the last prompt with more history below: a search, with blocked queries released.
    Controller& controller =
        make(TerminalDetail::conversation, TerminalTranscriptAnchor{idOf(1, "item-13"), 0, 0});
    run(controller.setGeometry(80, 24));
    loadOne(controller, withPrompts(), Edge::closed(), moreAfter(1, 15));
    EXPECT_EQ(run(controller.jump(true)), Jump::loading);
    const auto search = run(controller.nextRequest(visible));
    ASSERT_TRUE(search);
    EXPECT_EQ(search->purpose, Purpose::prompt);
    EXPECT_EQ(search->query.content, Content::prompts);
    // The search starts after item-15, the loaded end, and not at the anchor in item-13, because
    // the loaded items after it are already known to hold no prompt.
    EXPECT_EQ(search->query.cursor, cursorAt(1, 15, largestSequence));
    EXPECT_TRUE(search->query.newer);

    // The prompt found lies outside the loaded runs: the segments ending with it come next.
    TerminalSegmentDescriptor found = descriptorOf({"later", 40, Kind::prompt, std::nullopt});
    // This reply only tells where the prompt is. The item at sequence 40 is not joined to the
    // loaded runs by it, so a second request has to bring the segments before the jump can finish.
    run(controller.apply(manifestReply(cursorAt(1, 15, largestSequence), {found}, false), *search,
                         search->query));
    const auto around = run(controller.nextRequest(visible));
    ASSERT_TRUE(around);
    EXPECT_EQ(around->purpose, Purpose::around);
    // Sequence 41 with part 0, read backwards, makes a page whose last item is the prompt at 40.
    EXPECT_EQ(around->query.cursor, cursorAt(1, 41, 0));
    EXPECT_FALSE(around->query.newer);
    EXPECT_TRUE(
        run(controller.apply(manifestReply(cursorAt(1, 41, 0), {found}, true, cursorAt(1, 40, 0),
                                           cursorAt(1, 40, largestSequence)),
                             *around, around->query)));
    // The anchor moves only now, when the segments have arrived, and the frame is told to bring
    // the same place into view.
    EXPECT_EQ(run(controller.savedAnchor()), (TerminalTranscriptAnchor{idOf(1, "later"), 0, 0}));
    EXPECT_EQ(frameOf(controller).target, Controller::Frame::Target::at({idOf(1, "later"), 0, 0}));
}

TEST_F(TranscriptControllerTest, ABackwardSearchThatRunsDry) {
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, numbered(3, Kind::answer), moreBefore(1, 1), Edge::closed());
    EXPECT_EQ(run(controller.jump(false)), Jump::loading);
    const auto search = run(controller.nextRequest(visible));
    ASSERT_TRUE(search);
    EXPECT_EQ(search->purpose, Purpose::prompt);
    EXPECT_EQ(search->query.cursor, cursorAt(1, 1, 0));
    EXPECT_FALSE(search->query.newer);
    EXPECT_FALSE(
        run(controller.apply(manifestReply(cursorAt(1, 1, 0), {}, false), *search, search->query)));
    // An empty answer ends the search, and the reader is told through the failure text. Nothing
    // new is shown, which is why apply returned false.
    EXPECT_EQ(run(controller.diagnosticFailure()), "no earlier prompt");
    EXPECT_TRUE(run(controller.latest()));

    // With nothing earlier anywhere, a backward jump changes nothing.
    Controller& closed = make();
    run(closed.setGeometry(80, 24));
    loadOne(closed, numbered(3, Kind::answer), Edge::closed(), Edge::closed());
    const std::uint64_t version = frameOf(closed).version;
    EXPECT_EQ(run(closed.jump(false)), Jump::none);
    // The version must not change: a jump that goes nowhere builds no new frame.
    EXPECT_EQ(frameOf(closed).version, version);
}

TEST_F(TranscriptControllerTest, ASearchWaitsOutIndexingAndEndsWithAFailedRequest) {
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, numbered(3, Kind::answer), moreBefore(1, 1), Edge::closed());
    ASSERT_EQ(run(controller.jump(false)), Jump::loading);
    const auto search = run(controller.nextRequest(visible));
    ASSERT_TRUE(search);
    ASSERT_EQ(search->purpose, Purpose::prompt);

    // While the Mac indexes, the search stays pending and its query blocked.
    TerminalHistoryReply indexing = manifestReply(cursorAt(1, 1, 0), {}, false);
    // Without this flag the same empty reply would end the search, as in the test before. With it
    // the answer is not final, and the prompt search is asked again with the same query once the
    // block is released.
    indexing.manifest->indexing = true;
    EXPECT_FALSE(run(controller.apply(indexing, *search, search->query)));
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);
    run(controller.unblock());
    const auto again = run(controller.nextRequest(visible));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->query, search->query);

    // A failed search request ends the jump: what comes next is paging.
    EXPECT_FALSE(run(controller.failed(*again, "timed out", false)));
    run(controller.unblock());
    const auto next = run(controller.nextRequest(visible));
    ASSERT_TRUE(next);
    // The older page would start from the same loaded edge as the search, so the purpose is what
    // shows that the jump was given up.
    EXPECT_EQ(next->purpose, Purpose::older);
}

TEST_F(TranscriptControllerTest, BlockedQueriesAreReleasedWhenTheReadingPositionMoves) {
    Controller& controller = make();
    run(controller.setGeometry(80, 24));
    loadOne(controller, unloaded(3), Edge::closed(), Edge::closed());
    const auto request = run(controller.nextRequest(visible));
    ASSERT_TRUE(request);
    run(controller.failed(*request, "lost", false));
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);
    const Controller::Frame frame = frameOf(controller);
    const TerminalTranscriptAnchor moved{idOf(1, "item-2"), 0, 0};
    // Reports while the user scrolls release nothing; one after it does.
    run(controller.report(reportOn(controller, frame, 1, 0, 3, 24, moved, false, true)));
    EXPECT_EQ(run(controller.nextRequest(visible)), std::nullopt);
    run(controller.report(reportOn(controller, frame, 2, 0, 3, 24,
                                   TerminalTranscriptAnchor{idOf(1, "item-1"), 0, 0})));
    const auto released = run(controller.nextRequest(visible));
    ASSERT_TRUE(released);
    // The window still covers the same three items, so the released query equals the one that
    // failed.
    EXPECT_EQ(released->query, request->query);
}

// ---- Load-all mode ---------------------------------------------------------------------------

TEST_F(TranscriptControllerTest, LoadAllFillsGapsThenTheOldEndThenTexts) {
    // Runs [1...10] and [20...30]: the gap first, from 10 with the largest part.
    Controller& gaps = make();
    const std::vector<Piece> low = numbered(10, Kind::answer);
    const std::vector<Piece> high = numbered(11, Kind::answer, 1, 20);
    load(gaps,
         {savedRun(1, 1, 10, Edge::closed(), moreAfter(1, 10), low),
          savedRun(1, 20, 30, moreBefore(1, 20), Edge::closed(), high)},
         {{1, low}, {1, high}});
    // Load-all planning takes no gates, and no geometry is set in this test: it goes by the runs
    // and texts held, not by the rows on screen.
    const auto gap = run(gaps.loadAllRequest());
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->purpose, Purpose::newer);
    EXPECT_EQ(gap->query.cursor, cursorAt(1, 10, largestSequence));
    EXPECT_TRUE(gap->query.newer);
    EXPECT_EQ(run(gaps.pending()), gap);
    // Load-all requests share the single pending place with the others, so a second one has to
    // wait for the outcome of the first.
    EXPECT_EQ(run(gaps.loadAllRequest()), std::nullopt);

    // No gap, an open old end at 5: older from 5, part 0.
    Controller& older = make();
    const std::vector<Piece> some = numbered(5, Kind::answer, 1, 5);
    load(older, {savedRun(1, 5, 9, moreBefore(1, 5), Edge::closed(), some)}, {{1, some}});
    const auto page = run(older.loadAllRequest());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->purpose, Purpose::older);
    EXPECT_EQ(page->query.cursor, cursorAt(1, 5, 0));

    // Everything in place but texts: the newest conversation's newest items first.
    Controller& texts = make();
    // All edges are closed or cross to the neighbouring conversation, so no paging is left to do.
    // Both runs use the same item names, and only the cursor shows that conversation 2 is meant.
    // Of its twenty items the newest sixteen, 5 to 20, are asked for.
    load(texts,
         {savedRun(1, 1, 3, Edge::closed(), Edge::crossing(cursorAt(2, 0, 0)), unloaded(3)),
          savedRun(2, 1, 20, Edge::crossing(cursorAt(1, largestSequence, largestSequence)),
                   Edge::closed(), unloaded(20))},
         {});
    const auto payload = run(texts.loadAllRequest());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->purpose, Purpose::payload);
    EXPECT_EQ(payload->query.cursor, cursorAt(2, 0, 0));
    EXPECT_EQ(itemsOf(*payload), names(5, 20));
}

TEST_F(TranscriptControllerTest, LoadProgress) {
    Controller& empty = make();
    EXPECT_EQ(run(empty.loadProgress()), (Controller::LoadProgress{0, 0.25}));

    std::vector<Piece> items = numbered(4, Kind::answer);
    items[3].text.reset();
    struct Case {
        Edge before;
        double fraction;
    };
    // The figures fit a sum of three shares: half for texts, a quarter for a closed old end and a
    // quarter that even an empty controller has. Three of four texts give 0.375, so a closed end
    // makes 0.375 + 0.25 + 0.25 = 0.875 and an open one 0.625.
    for (const Case& c : {Case{Edge::closed(), 0.875}, Case{moreBefore(1, 1), 0.625}}) {
        Controller& controller = make();
        loadOne(controller, items, c.before, Edge::closed());
        EXPECT_DOUBLE_EQ(run(controller.loadProgress()).fraction, c.fraction);
    }
    Controller& done = make();
    loadOne(done, numbered(4, Kind::answer), Edge::closed(), Edge::closed());
    EXPECT_EQ(run(done.loadProgress()), (Controller::LoadProgress{0, 1.0}));
}

}  // namespace corvane::terminal::transcript_controller_tests
