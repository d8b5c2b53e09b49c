// Imports arbitrary bytes as a PDF into a new deck folder, as `presentation import` does before
// it registers the deck: refused with one of its sentences, or a deck.md that the deck parser
// reads as one picture slide per page image written.
#include <unistd.h>
#include <corvane/core/presentation_deck.hpp>
#include <corvane/terminal-cli/presentation_cli.hpp>
#include <corvane/terminal/model.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using corvane::terminal_cli::PresentationCLI;

namespace {

fs::path fuzzFolder() {
    static const fs::path folder = [] {
        const fs::path made =
            fs::temp_directory_path() / ("corvane-fuzz-import-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path pdf = fuzzFolder() / "input.pdf";
    const fs::path deck = fuzzFolder() / "deck";
    std::ofstream(pdf, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fs::remove_all(deck);
    try {
        PresentationCLI::writeImportedDeck(pdf.string(), deck.string(), std::nullopt);
    } catch (const corvane::terminal::TerminalFailure& failure) {
        const std::string sentence = failure.errorDescription();
        if (sentence != "That file is not a readable PDF." &&
            sentence != "No page of that PDF could be rendered.")
            std::abort();
        return 0;
    }
    std::ifstream in(deck / "deck.md");
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = corvane::core::PresentationDeck::parse(text.str());
    std::size_t images = 0;
    for (const auto& entry : fs::directory_iterator(deck / "assets"))
        images += entry.path().extension() == ".png";
    if (parsed.slides.empty() || parsed.slides.size() != images) std::abort();
    for (const auto& slide : parsed.slides)
        if (slide.layout != "image" || slide.assetReferences().size() != 1) std::abort();
    return 0;
}
