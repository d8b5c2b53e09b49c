// Measuring and painting a markdown block of 100 elements (headings, items at two depths,
// quotes and paragraphs with inline styles) at a 1920-point width into an image surface. Beside
// it, the reference lays out and draws the same texts with Pango alone, one layout per text at
// the same fonts and width; the ratio counter is our time over that reference's, both measured
// in this run.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/presentations/slide_markdown.hpp"

namespace {

namespace presentations = corvane::presentations;

constexpr double benchWidth = 1920;

std::string hundredElements() {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        text += "## Section " + std::to_string(i) + "\n";
        text += "- a first point with **strong** words\n";
        text += "  - a nested point with `code` in it\n";
        text += "> a quoted line that says *something* to the audience\n";
        text +=
            "A paragraph of plain words that wraps over the width of the slide when it is "
            "long enough, with a [link](https://example.invalid) in it.\n\n";
    }
    return text;
}

// The plain texts of the block's elements and the size each is drawn at.
std::vector<std::pair<std::string, double>> plainTexts(const std::string& markdown) {
    const auto& fonts = presentations::SlideStyle::standard().theme.fonts;
    std::vector<std::pair<std::string, double>> texts;
    for (const auto& element : presentations::SlideMarkdown::elements(markdown)) {
        using M = presentations::SlideMarkdown;
        if (const auto* p = std::get_if<M::Paragraph>(&element)) {
            texts.emplace_back(presentations::inlineText(p->text).text, fonts.body.size);
        } else if (const auto* h = std::get_if<M::Heading>(&element)) {
            texts.emplace_back(presentations::inlineText(h->text).text, fonts.title.size * 0.6);
        } else if (const auto* item = std::get_if<M::Item>(&element)) {
            const double size = fonts.body.size * (item->depth == 0 ? 1 : 0.85);
            texts.emplace_back(item->marker, size);
            texts.emplace_back(presentations::inlineText(item->text).text, size);
        } else if (const auto* q = std::get_if<M::Quote>(&element)) {
            texts.emplace_back(presentations::inlineText(q->text).text, fonts.body.size);
        }
    }
    return texts;
}

cairo_surface_t* benchSurface() {
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(benchWidth), 8000);
}

// One pass of the reference: each text in a layout of its own, measured and drawn below the last.
void pangoPass(cairo_t* cr, const std::vector<std::pair<std::string, double>>& texts) {
    double y = 0;
    for (const auto& [words, size] : texts) {
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
        pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_width(layout, static_cast<int>(benchWidth * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_text(layout, words.data(), static_cast<int>(words.size()));
        int width = 0, height = 0;
        pango_layout_get_size(layout, &width, &height);
        cairo_move_to(cr, 0, y);
        pango_cairo_show_layout(cr, layout);
        y += height / double(PANGO_SCALE);
        g_object_unref(layout);
    }
}

double secondsPerPangoPass(const std::vector<std::pair<std::string, double>>& texts) {
    cairo_surface_t* surface = benchSurface();
    cairo_t* cr = cairo_create(surface);
    constexpr int rounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round)
        pangoPass(cr, texts);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return seconds;
}

void markdownBlock(benchmark::State& state) {
    const std::string markdown = hundredElements();
    const double reference = secondsPerPangoPass(plainTexts(markdown));
    cairo_surface_t* surface = benchSurface();
    cairo_t* cr = cairo_create(surface);
    const presentations::SlideMarkdown block{markdown, {}, false};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto node = block.node(presentations::SlideEnvironment{});
        presentations::layOut(*node, {benchWidth, std::nullopt});
        node->paint(cr);
    }
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_pango_alone"] = ours / reference;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(markdownBlock)->Unit(benchmark::kMillisecond);

void pangoAlone(benchmark::State& state) {
    const auto texts = plainTexts(hundredElements());
    cairo_surface_t* surface = benchSurface();
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state)
        pangoPass(cr, texts);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(pangoAlone)->Unit(benchmark::kMillisecond);

}  // namespace
