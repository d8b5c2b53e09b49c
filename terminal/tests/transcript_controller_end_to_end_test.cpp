// The transcript controller driven the way the phone drives it, against a scripted fake of the
// Mac's stored-history service (the Mac's service needs the agent logs and a tmux server of its
// own, so a fake answers here): discovery, paging, texts and changes until nothing is left to
// ask, then the load-all mode, then a second controller restored from what the first handed out.
#include <map>

#include "corvane/platform/utf8.hpp"
#include "transcript_controller_fixture.hpp"

namespace corvane::terminal::transcript_controller_tests {

// The scripted Mac: one recorded conversation of binding 1, answered in the shapes of the Mac's
// terminal service, with small pages so that the controller has to page through it.
class ScriptedMac {
  public:
    // Thirty items therefore take four pages going backwards: 23 to 30, 15 to 22, 7 to 14 and 1 to
    // 6.
    static constexpr std::size_t segmentsPerPage = 8;
    // An answer of four parts leaves room for one more piece, so a request for several items can
    // break off in the middle of one.
    static constexpr std::size_t piecesPerPage = 5;

    struct Recorded {
        TerminalSegmentDescriptor descriptor;
        std::vector<std::string> parts;
        // Items present from the start keep 1, the same value revision_ starts with, so a changes
        // query since 1 leaves them out.
        std::uint64_t revision = 1;
    };

    // Items must come in ascending sequence, because paging cuts from the ends of the selected
    // list and reads its edges off the front and back.
    explicit ScriptedMac(std::vector<Recorded> items) : items_(std::move(items)) {}

    // Between calls revision_ is the one value here that moves, so the marker has to be taken
    // again after an append for the controller to learn of it.
    TerminalTranscriptSource source() const {
        return {conversationName(1), 1, generation, revision_, false, true};
    }

    // The agent writes another item.
    void append(Recorded item) {
        // The counter is raised first, so a new item lies above the revision already reported: the
        // first append stores 2, the second 3.
        item.revision = ++revision_;
        items_.push_back(std::move(item));
    }

    // Takes the query as the history command carries it and gives the reply's wire form.
    Bytes answer(const Bytes& sent) {
        // The test compares this count with the controller's own page count, so every query has to
        // pass through here exactly once.
        ++answered;
        const TerminalStoredHistoryQuery query = TerminalStoredHistoryQuery::decode(sent);
        TerminalHistoryReply reply;
        switch (query.content) {
            case Content::segments:
                reply.manifest = segments(query);
                break;
            case Content::changes:
                reply.manifest = changes(query);
                break;
            case Content::payload:
                reply.stored = payload(query);
                break;
            case Content::prompts:
                // ADD_FAILURE marks the test as failed but does not stop it, so a reply with
                // neither manifest nor stored text is still encoded.
                ADD_FAILURE() << "no prompt search was started";
                break;
        }
        return reply.encoded();
    }

    int answered = 0;

  private:
    TerminalSegmentManifest segments(const TerminalStoredHistoryQuery& query) const {
        // Without a cursor the position is largestSequence, so an older query begins at the newest
        // item, while a newer query would select nothing.
        const std::int64_t position = query.cursor ? query.cursor->sequence : largestSequence;
        const TerminalStoredHistoryCursor source =
            cursorAt(1, position, query.cursor ? query.cursor->part : largestSequence);
        std::vector<TerminalSegmentDescriptor> selected;
        for (const Recorded& item : items_) {
            const std::int64_t sequence = item.descriptor.sequence;
            // Both comparisons are strict, so the item at the cursor is not repeated: a cursor at
            // 23 going back continues with 22.
            if (query.newer ? sequence > position : sequence < position)
                selected.push_back(item.descriptor);
        }
        const bool more = selected.size() > segmentsPerPage;
        if (more) {
            // The items nearest the cursor are kept: a newer page drops its tail, an older page
            // drops its head.
            if (query.newer)
                selected.resize(segmentsPerPage);
            else
                selected.erase(selected.begin(), selected.end() - segmentsPerPage);
        }
        std::optional<TerminalStoredHistoryCursor> older;
        std::optional<TerminalStoredHistoryCursor> newer;
        if (!selected.empty()) {
            // An edge before an item uses part 0 and one after it uses largestSequence, the same
            // shapes as moreBefore and moreAfter in the fixture. Both are copied out here, before
            // selected is moved into the manifest.
            const auto olderEdge = cursorAt(1, selected.front().sequence, 0);
            const auto newerEdge = cursorAt(1, selected.back().sequence, largestSequence);
            // The far side gets an edge only when items were cut off; the side the query came from
            // gets one unless it started at the extreme. The first page (23 to 30) thus has just
            // an older edge at 23, the second (15 to 22) has edges at 15 and 22, and the last (1
            // to 6) has just a newer edge at 6.
            if (query.newer) {
                if (position != 0) older = olderEdge;
                if (more) newer = newerEdge;
            } else {
                if (more) older = olderEdge;
                if (position != largestSequence) newer = newerEdge;
            }
        }
        return TerminalSegmentManifest::make(source, revision_, std::move(selected), older, newer,
                                             false, true, true);
    }

    // Changes come in one manifest without edges, whatever their number. A missing since counts as
    // 0 and returns every item. After the two appends, since 1 gives items 31 and 32 with the
    // range 31 to 32; with nothing changed the range is 0 to 0.
    TerminalSegmentManifest changes(const TerminalStoredHistoryQuery& query) const {
        std::vector<TerminalSegmentDescriptor> changed;
        for (const Recorded& item : items_)
            if (item.revision > query.since.value_or(0)) changed.push_back(item.descriptor);
        return TerminalSegmentManifest::make(cursorAt(1, 0, 0), revision_, changed, std::nullopt,
                                             std::nullopt, false, true, false,
                                             changed.empty() ? 0 : changed.front().sequence,
                                             changed.empty() ? 0 : changed.back().sequence);
    }

    TerminalStoredHistoryPage payload(const TerminalStoredHistoryQuery& query) const {
        TerminalStoredHistoryPage page;
        page.source = cursorAt(1, 0, 0);
        page.revision = revision_;
        page.sourceAvailable = true;
        for (const std::string& id : query.items.value_or(std::vector<std::string>{})) {
            const Recorded& item = find(id);
            const std::int64_t count = static_cast<std::int64_t>(item.parts.size());
            std::int64_t offset = 0;
            for (std::int64_t part = 0; part < count; ++part) {
                const std::string& text = item.parts[static_cast<std::size_t>(part)];
                // fromPart applies to the first requested id alone; later ids start at part 0.
                // Dereferencing items is valid because this loop body runs only when it holds an
                // id.
                const bool wanted =
                    id != query.items->front() || part >= query.fromPart.value_or(0);
                // This check must precede the push, or the piece that fills the page would itself
                // be named as next. Asked for item-30 and then item-26, the page holds four parts
                // of item-30 and part 0 of item-26, and next points to part 1 of item-26.
                if (wanted && page.pieces.size() == piecesPerPage && !page.next)
                    page.next = cursorAt(1, item.descriptor.sequence, part);
                if (wanted && page.pieces.size() < piecesPerPage)
                    page.pieces.push_back(partOf(item.descriptor, part, count, text, offset));
                // Skipped parts are counted too, so a text resumed at a later part keeps its true
                // offsets. The parts of item-2 start at 0, 40, 59 and 107.
                offset += utf8::utf16Length(text);
            }
        }
        return page;
    }

    // An id that was not recorded throws instead of yielding an empty page. The reference points
    // into items_ and may dangle after an append.
    const Recorded& find(const std::string& id) const {
        for (const Recorded& item : items_)
            if (item.descriptor.id == id) return item;
        throw std::out_of_range(id);
    }

    std::vector<Recorded> items_;
    std::uint64_t revision_ = 1;
};

// A recorded conversation: prompts, tool activity, answers in markdown of several parts, and
// progress updates.
ScriptedMac::Recorded recorded(std::int64_t sequence) {
    ScriptedMac::Recorded item;
    const Kind kinds[] = {Kind::prompt, Kind::activity, Kind::answer, Kind::update};
    // The sequence must not be negative, as it picks the array index. Items 30, 31 and 32 are an
    // answer, an update and a prompt, so the last item is a shown one both before and after the
    // appends.
    const Kind kind = kinds[sequence % 4];
    item.descriptor =
        descriptorOf({"item-" + std::to_string(sequence), sequence, kind, std::nullopt});
    const std::string n = std::to_string(sequence);
    switch (kind) {
        case Kind::prompt:
            item.parts = {"Please look at step " + n + " of the build and fix what fails."};
            break;
        case Kind::activity:
            item.descriptor.summary = "Ran the tests of step " + n;
            item.parts = {"$ make test STEP=" + n};
            break;
        case Kind::answer:
            // The cut falls inside a code span, so the markdown reads correctly only once the
            // parts are joined.
            item.parts = {"## Step " + n + "\n\nThe **build** failed in `link",
                          "er.cpp`: a missing ",
                          "symbol.\n\n```\nld: undefined reference\n```\n\nFixed ",
                          "and *verified*. Caf\xC3\xA9 ready."};
            break;
        default:
            item.parts = {"Working on step " + n + "\xE2\x80\xA6"};
            break;
    }
    // descriptorOf left the count at Piece's default of 1; an answer needs 4 here to agree with
    // the pieces payload sends.
    item.descriptor.parts = static_cast<std::int64_t>(item.parts.size());
    return item;
}

TEST_F(TranscriptControllerTest, EndToEndWithAScriptedMac) {
    std::vector<ScriptedMac::Recorded> conversation;
    for (std::int64_t sequence = 1; sequence <= 30; ++sequence)
        conversation.push_back(recorded(sequence));
    ScriptedMac mac(std::move(conversation));
    const Controller::Gates visible{true, true};

    Controller& phone = make(TerminalDetail::conversation, std::nullopt, false, 1000);
    run(phone.setGeometry(60, 20));
    run(phone.receive(mac.source()));

    // Texts are gathered by bare item id as they complete, to serve later as the saved texts for
    // the second controller.
    std::map<std::string, std::vector<TerminalStoredHistoryPiece>> completed;
    auto send = [&](const Controller::Request& request) {
        // The query and the reply travel in their wire forms, as between the phone and the Mac.
        const TerminalHistoryReply reply =
            TerminalHistoryReply::decode(mac.answer(request.query.encoded()));
        run(phone.apply(reply, request, request.query));
        for (const TerminalStoredHistoryPiece& piece : run(phone.lastApplied()).completedParts)
            completed[piece.item.id].push_back(piece);
    };
    auto drive = [&] {
        // The limit turns a planner that keeps asking into a test failure instead of an endless
        // loop.
        for (int turn = 0; turn < 200; ++turn) {
            const std::optional<Controller::Request> request = run(phone.nextRequest(visible));
            if (!request) return;
            send(*request);
        }
        ADD_FAILURE() << "the planner did not settle";
    };
    drive();
    Controller::Frame frame = frameOf(phone);
    EXPECT_TRUE(frame.reachesEnd);
    EXPECT_EQ(frame.rows.back().id, idOf(1, "item-30"));

    // The agent writes on: the new revision is fetched as changes, then its texts.
    mac.append(recorded(31));
    mac.append(recorded(32));
    // Both appends happen before this one report, so the controller sees the revision go from 1 to
    // 3 in a single step.
    EXPECT_EQ(run(phone.receive(mac.source())), TerminalTranscript::MarkerChange::revision);
    drive();
    frame = frameOf(phone);
    EXPECT_EQ(frame.rows.back().id, idOf(1, "item-32"));
    EXPECT_EQ(run(phone.coverageRevision()), 3u);

    // loadAllRequest is a separate source of requests from nextRequest; that the start is reached
    // and no placeholder remains is checked only after it runs dry.
    for (int turn = 0; turn < 200; ++turn) {
        const std::optional<Controller::Request> request = run(phone.loadAllRequest());
        if (!request) break;
        send(*request);
    }
    const Controller::LoadProgress progress = run(phone.loadProgress());
    EXPECT_EQ(progress.fraction, 1.0);
    // This covers the requests of both drive calls as well as the load-all loop, since all of them
    // go through send.
    EXPECT_EQ(progress.pages, static_cast<std::uint64_t>(mac.answered));
    frame = frameOf(phone);
    EXPECT_TRUE(frame.reachesStart);
    // Activity items are not shown at this detail: 32 items, 24 shown.
    EXPECT_EQ(frame.visibleItems, 24);
    std::int64_t placeholders = 0;
    for (const auto& row : frame.rows)
        placeholders += row.kind == RowKind::placeholder;
    EXPECT_EQ(placeholders, 0);

    // A new controller given what the first handed out for saving shows the same rows.
    run(phone.focus({idOf(1, "item-13"), 0, 0}));
    const std::optional<TerminalTranscriptAnchor> anchor = run(phone.savedAnchor());
    ASSERT_TRUE(anchor);
    const Controller::Unsaved unsaved = run(phone.takeUnsaved(8));
    EXPECT_FALSE(unsaved.runs.empty());
    std::vector<StoredRun> runs;
    for (const auto& [bucket, stored] : unsaved.runs)
        runs.push_back(stored);

    // The fixture holds controllers by unique_ptr, so adding this one leaves the phone reference
    // valid. It receives no marker and sends no query: its content comes from the anchor, runs and
    // texts alone.
    Controller& restored = make(TerminalDetail::conversation, anchor, false, 1000);
    run(restored.restore(runs));
    // Runs go in before texts, as in the fixture's load. The map key is the bare item id, so idOf
    // adds the conversation name.
    for (const auto& [id, parts] : completed)
        EXPECT_TRUE(run(restored.restore(parts, idOf(1, id)))) << id;
    run(restored.setGeometry(60, 20));

    // The first controller's frame is taken again because focus has moved it since the last one.
    const Controller::Frame original = frameOf(phone);
    const Controller::Frame copy = frameOf(restored);
    EXPECT_EQ(copy.rows, original.rows);
    EXPECT_EQ(copy.target, original.target);
    EXPECT_EQ(copy.reachesEnd, original.reachesEnd);
    EXPECT_EQ(copy.reachesStart, original.reachesStart);
    EXPECT_EQ(copy.visibleItems, original.visibleItems);
    EXPECT_EQ(copy.status, original.status);
    EXPECT_EQ(copy.promptRanges, original.promptRanges);
}

}  // namespace corvane::terminal::transcript_controller_tests
