// Terminal checkpoints from outside: a property-list archive whose values hold buffer
// checkpoints. A checkpoint that restores must leave a buffer that prints, resizes with reflow
// and saves again without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/platform/plist.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;

// Restores one decoded checkpoint into a fresh buffer, then prints, resizes and saves it. The
// entry point calls this once per archive value, each time with a new buffer, so no state passes
// from one value to the next. A refused restore returns at once and the buffer is dropped unused.
void exercise(const Buffer::Checkpoint& checkpoint) {
    Buffer buffer(80, 24, 8, 100);
    try {
        buffer.restoreCheckpoint(checkpoint);
    } catch (const TerminalCheckpointError&) {
        return;
    } catch (const json::DecodeError&) {
        return;
    }
    // The buffer leaves adding a row to this callback. At capacity a row is recycled and yBase
    // stays put; below capacity a row is pushed and yBase moves down by one with it.
    buffer.scroll = [&buffer](bool isWrapped) {
        auto& lines = buffer.lines();
        if (lines.count() == lines.maxLength()) {
            lines.recycle(plainAttributeId);
            lines[lines.count() - 1].setWrapped(isWrapped);
        } else {
            lines.push(buffer.getBlankLine(plainAttributeId, isWrapped));
            buffer.setYBase(buffer.yBase() + 1);
        }
    };
    buffer.wraparound = true;
    const std::string text(150, 'x');
    buffer.insertAsciiRun({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                          Attribute::plain(), nullptr);
    // The third pair is read before the loop starts, so the buffer goes narrow, then wide, then
    // back to the size it had after printing.
    for (auto [cols, rows] : {std::pair{37, 9}, {132, 50}, {buffer.cols(), buffer.rows()}})
        buffer.resize(cols, rows);
    (void)buffer.checkpointState(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TerminalCheckpointArchive archive;
    try {
        archive = TerminalCheckpointArchive::fromPropertyList({data, size});
    } catch (const plist::DecodeError&) {
        return 0;
    } catch (const json::DecodeError&) {
        return 0;
    }
    for (const auto& [key, value] : archive.values) {
        // Caught per value, so one that does not decode as a buffer checkpoint does not keep the
        // later ones from being tried.
        try {
            exercise(archive.value<Buffer::Checkpoint>(key));
        } catch (const json::DecodeError&) {
        } catch (const TerminalCheckpointError&) {
        }
    }
    return 0;
}
