// Reads a show from the first line of the input, then applies controls read from each further
// line (and, for lines that are no control, controls made from their bytes). Nothing may throw,
// the sequence never falls, a show written and read back is equal, and a repeated control is
// never applied twice.
#include <corvane/core/presentation_show.hpp>
#include <corvane/platform/utf8.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace core = corvane::core;
namespace json = corvane::json;

namespace {

// The first byte picks both the command, by its remainder mod 11, and the slide, by its remainder
// mod the slide count; the bytes after it become the text argument. Byte 48 ('0') gives 48 % 11 =
// 4, a set command.
core::PresentationCommand commandFromBytes(std::string_view line,
                                           const core::PresentationShow& show) {
    // An empty line, as two newlines in a row leave, counts as byte 0 and so becomes next(). The
    // unsigned cast keeps bytes from 0x80 up positive for the remainders below.
    const unsigned char pick = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    // Texts reach a show only from JSON, so they are valid UTF-8.
    const std::string rest = corvane::utf8::repaired(line.empty() ? line : line.substr(1));
    const auto& slides = show.route().slides;
    const std::string slide = slides.empty() ? rest : slides[pick % slides.size()].id;
    switch (pick % 11) {
        case 0:
            return core::PresentationCommand::next();
        case 1:
            return core::PresentationCommand::back();
        case 2:
            return core::PresentationCommand::jump(slide);
        case 3:
            return core::PresentationCommand::returnFromBranch();
        case 4:
            return core::PresentationCommand::set(rest, rest);
        case 5:
            // Both values can occur: byte 5 gives blank(false), byte 16 also leaves 5 but has bit
            // 0x10 set and gives blank(true).
            return core::PresentationCommand::blank(pick & 0x10);
        case 6:
            return core::PresentationCommand::freeze(pick & 0x10);
        case 7:
            return core::PresentationCommand::resumeOutput();
        case 8: {
            // A copy, so the show's own route changes only if the publish is applied. The slide
            // was picked before the last one is dropped, so with three slides byte 41 publishes a
            // route while naming the slide just removed.
            core::PresentationRoute route = show.route();
            if (!route.slides.empty()) route.slides.pop_back();
            return core::PresentationCommand::publish(
                route, pick & 0x20 ? std::optional(slide) : std::nullopt);
        }
        case 9:
            return core::PresentationCommand::end();
        default:
            // Here the jump target is raw text from the input, which need not be the id of a
            // slide.
            return core::PresentationCommand::jump(rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Without a newline find gives npos; the clamp makes start pass the end, where npos + 1 would
    // wrap to 0 and read the first line again as a control.
    const std::size_t firstEnd = std::min(input.find('\n'), input.size());
    std::optional<core::PresentationShow> show;
    try {
        show = json::decode<core::PresentationShow>(input.substr(0, firstEnd));
    } catch (const json::DecodeError&) {
        return 0;
    }
    // Outside the try, so a written show that fails to decode ends the run too.
    if (!(json::decode<core::PresentationShow>(json::encode(*show)) == *show)) std::abort();
    std::size_t start = firstEnd + 1;
    int count = 0;
    while (start < input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        core::PresentationControl control;
        if (auto read = json::tryDecode<core::PresentationControl>(line)) {
            control = std::move(*read);
        } else {
            // The count rises on every line, so no two controls made here share this text.
            control = {"c" + std::to_string(count), show->showID(), std::nullopt,
                       commandFromBytes(line, *show)};
        }
        ++count;
        // Asked before apply, on the state the control will meet; the second argument is false on
        // every third line.
        const bool held = show->holds(control.command, count % 3 != 0);
        const std::uint64_t before = show->sequence();
        const core::PresentationControlOutcome outcome = show->apply(control, held);
        if (show->sequence() < before) std::abort();
        // Whatever the first outcome was, the same control given again must be answered as a
        // duplicate.
        if (show->apply(control, held) != core::PresentationControlOutcome::duplicate())
            std::abort();
        (void)outcome;
        (void)show->audienceSurface();
        (void)show->nextPosition();
    }
    // Checked again because the controls may have led to states the first line did not hold.
    if (!(json::decode<core::PresentationShow>(json::encode(*show)) == *show)) std::abort();
    return 0;
}
