// The encoded length of a paged reply as items are added one at a time, computed from each item's
// own encoding: the reply without items, the items and the commas between them, and
// `,"next":"<id>"` when a cursor is set. It gives the same byte count as encoding the whole reply
// with canonicalJson, for any reply whose one item list is written before a last "next" member.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <optional>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/todos/record.hpp"
#include "corvane/todos/sync_wire.hpp"

namespace corvane::todos {

class PageLength {
  public:
    // `emptyLength`: the encoded length of the reply with no items and no "next".
    explicit PageLength(std::size_t emptyLength) : base_(emptyLength) {}

    // The whole reply's length with one more item of `itemLength` bytes and the cursor `next`.
    std::size_t withItem(std::size_t itemLength, const std::string* next) const {
        std::size_t length = base_ + items_ + itemLength + count_;
        if (next) length += nextMemberOverhead + json::encode(*next, canonicalJson).size();
        return length;
    }
    void add(std::size_t itemLength) {
        items_ += itemLength;
        ++count_;
    }
    std::size_t count() const noexcept { return count_; }

  private:
    static constexpr std::size_t nextMemberOverhead = std::string_view(R"(,"next":)").size();
    std::size_t base_;
    std::size_t items_ = 0;
    std::size_t count_ = 0;
};

// The number of ids from `from` on that a "records" command for `generation` and `listID` can
// carry within `limit`: ids are added one at a time and the first that does not fit ends it.
std::size_t recordsBatchSize(const std::vector<std::string>& ids, std::size_t from,
                             const std::string& generation,
                             const std::optional<std::string>& listID, std::size_t limit);

// The records of one merge, added one at a time while both the merge command and the largest
// reply the host can give to it (the two messages of TodoWire::checkMerge) fit within `limit`.
class MergeBatchLength {
  public:
    explicit MergeBatchLength(std::size_t limit);
    // Whether the batch with `record` added still fits; counts it when it does. A record without
    // a JSON form does not fit.
    bool tryAdd(const TodoRecord& record);
    std::size_t count() const noexcept { return command_.count(); }

  private:
    std::size_t limit_;
    PageLength command_;
    PageLength reply_;
};

}  // namespace corvane::todos
