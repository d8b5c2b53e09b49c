// The exports of a 40-slide deck (a title, a paragraph, a metric and a bar chart on each
// slide): its PDF, one slide's PNG at width 1920, and the overflow check of the whole deck.
// Beside each, the reference draws the same texts with Cairo and Pango alone, one layout per
// text, into the same kind of surface (PDF pages, one image, or layouts measured without
// drawing); the ratio counter is our time over that reference's, both measured in this run.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/presentations/slide_rendering.hpp"

namespace {

namespace core = corvane::core;
namespace presentations = corvane::presentations;

// Each benchmark builds the deck before any clock starts and gives `measured` two callables, one
// calling SlideRendering and one a Cairo and Pango reference. The reference is timed first, then
// the benchmark's loop, and the two means are divided. The references take their texts from the
// same deck through `slideTexts` and lay them out in `pangoSlide`, so a change to the deck's words
// reaches both sides, while a new kind of block needs a branch in `slideTexts` too.
constexpr int slideCount = 40;

core::PresentationDeck benchDeck() {
    core::PresentationDeck deck = core::PresentationDeck::parse("---\ndeck: 1\n---\n");
    for (int i = 0; i < slideCount; ++i) {
        core::PresentationSlide slide;
        slide.id = "slide-" + std::to_string(i);
        slide.title = "Quarter results, part " + std::to_string(i);
        core::PresentationBlock words;
        words.kind = core::PresentationBlock::Markdown{
            "Revenue grew in every region this quarter, led by the north, while costs stayed "
            "flat."};
        core::PresentationBlock metric;
        metric.kind = core::PresentationMetric{"42", "%", "Growth", "since last year"};
        core::PresentationChart chart;
        chart.title = "Revenue and cost";
        // The header is kept apart from the rows, and the first cell of each row is its label,
        // which `slideTexts` relies on.
        chart.inlineData = core::PresentationTableData{
            {"quarter", "revenue", "cost"},
            {{"Q1", "10", "4"}, {"Q2", "12", "6"}, {"Q3", "15", "5"}, {"Q4", "18", "7"}}};
        core::PresentationBlock charted;
        charted.kind = chart;
        slide.blocks = {words, metric, charted};
        deck.slides.push_back(slide);
    }
    return deck;
}

// The texts a slide shows and their sizes in base-slide points.
std::vector<std::pair<std::string, double>> slideTexts(const core::PresentationSlide& slide) {
    const auto& fonts = core::PresentationTheme::technical().fonts;
    // Needs a slide as `benchDeck` makes it, with the title, the metric's label and note, and the
    // chart's title and inline data all set, since they are dereferenced unchecked. Such a slide
    // gives 10 texts: title, paragraph, three for the metric, the chart's title and four row
    // labels.
    std::vector<std::pair<std::string, double>> texts{{*slide.title, fonts.title.size}};
    for (const auto& block : slide.blocks) {
        if (const auto* m = std::get_if<core::PresentationBlock::Markdown>(&block.kind)) {
            texts.emplace_back(m->text, fonts.body.size);
        } else if (const auto* metric = std::get_if<core::PresentationMetric>(&block.kind)) {
            texts.emplace_back(metric->value, fonts.metric.size);
            texts.emplace_back(*metric->label, fonts.body.size);
            texts.emplace_back(*metric->note, fonts.caption.size);
        } else if (const auto* chart = std::get_if<core::PresentationChart>(&block.kind)) {
            texts.emplace_back(*chart->title, fonts.caption.size);
            for (const auto& row : chart->inlineData->rows)
                texts.emplace_back(row[0], fonts.caption.size);
        }
    }
    return texts;
}

// Lays out each text at `scale` and the slide's width, drawing it when `draw`.
void pangoSlide(cairo_t* cr, const std::vector<std::pair<std::string, double>>& texts, double scale,
                bool draw) {
    double y = 0;
    for (const auto& [words, size] : texts) {
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
        // Pango counts in units of 1/PANGO_SCALE, and an absolute size is not scaled by the font
        // resolution. A size of 40 at scale 0.5 is thus 20 surface units high on either kind of
        // surface.
        pango_font_description_set_absolute_size(font, size * scale * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        // The layout has taken its own copy of the description, so this one can be freed at once.
        pango_font_description_free(font);
        // Wrapping needs a width: 1728 of the image's 1920 pixels at scale 1, or 864 of the PDF
        // page's 960 points at scale 0.5.
        pango_layout_set_width(layout, static_cast<int>(1728 * scale * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_text(layout, words.data(), static_cast<int>(words.size()));
        int width = 0, height = 0;
        // Asking for the size forces Pango to do the layout. When nothing is drawn, this call is
        // what makes the measuring reference do its work.
        pango_layout_get_size(layout, &width, &height);
        if (draw) {
            cairo_move_to(cr, 0, y);
            pango_cairo_show_layout(cr, layout);
        }
        // Each text starts where the one before ended; the height comes back in Pango units and
        // Cairo wants its own.
        y += height / double(PANGO_SCALE);
        g_object_unref(layout);
    }
}

// Takes Cairo's output and drops it, so encoding is timed but storing is not. It must report
// success, since an error status would stop the writing.
cairo_status_t discard(void*, const unsigned char*, unsigned int) {
    return CAIRO_STATUS_SUCCESS;
}

// Seconds for one run of `pass`, averaged over a few rounds.
template <typename Pass>
double secondsPer(Pass pass) {
    // The first round counts as well, so one-time work such as loading the font is spread over all
    // five.
    constexpr int rounds = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round)
        pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void referencePdf(const core::PresentationDeck& deck) {
    // Half of 1920 by 1080, which is why the texts are laid out at scale 0.5.
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(discard, nullptr, 960, 540);
    cairo_t* cr = cairo_create(surface);
    for (const auto& slide : deck.slides) {
        pangoSlide(cr, slideTexts(slide), 0.5, true);
        // Ends the slide's page; without it, all slides would be drawn over each other on one
        // page.
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing writes out the rest of the PDF through `discard`, so that work falls within the
    // timed pass.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

void referencePng(const core::PresentationSlide& slide) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
    cairo_t* cr = cairo_create(surface);
    pangoSlide(cr, slideTexts(slide), 1, true);
    cairo_destroy(cr);
    // The PNG compression belongs to the reference, as the export it is compared with also yields
    // a PNG.
    cairo_surface_write_to_png_stream(surface, discard, nullptr);
    cairo_surface_destroy(surface);
}

void referenceMeasure(const core::PresentationDeck& deck) {
    // Pango needs a Cairo context to make layouts, but nothing is drawn, so one pixel is enough.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    for (const auto& slide : deck.slides)
        pangoSlide(cr, slideTexts(slide), 1, false);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

template <typename Ours, typename Reference>
void measured(benchmark::State& state, Ours ours, Reference reference) {
    // Runs before the benchmark's loop, so its time stays out of the row's own figure.
    const double referenceSeconds = secondsPer(reference);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        ours();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    // Above 1 means slower than the reference: 12 ms against 4 ms gives 3.
    state.counters["ratio_to_cairo_pango_alone"] = seconds / referenceSeconds;
}

void deckPdf(benchmark::State& state) {
    const auto deck = benchDeck();
    const auto& theme = core::PresentationTheme::technical();
    // The empty braces pass no assets; the charts carry their data inline.
    measured(
        state,
        [&] { benchmark::DoNotOptimize(presentations::SlideRendering::pdf(deck, theme, {})); },
        [&] { referencePdf(deck); });
}
BENCHMARK(deckPdf)->Unit(benchmark::kMillisecond);

void slidePng(benchmark::State& state) {
    const auto deck = benchDeck();
    const auto& theme = core::PresentationTheme::technical();
    measured(
        state,
        [&] {
            // Only the first slide is drawn, at the same 1920 pixel width as the reference image.
            benchmark::DoNotOptimize(presentations::SlideRendering::png(
                deck.slides.front(), theme, core::PresentationAspect::wide,
                presentations::everyStep, {}, 1920));
        },
        [&] { referencePng(deck.slides.front()); });
}
BENCHMARK(slidePng)->Unit(benchmark::kMillisecond);

void deckOverflow(benchmark::State& state) {
    const auto deck = benchDeck();
    const auto& theme = core::PresentationTheme::technical();
    // Both sides cover all 40 slides; the reference lays out 400 texts in each pass.
    measured(
        state,
        [&] { benchmark::DoNotOptimize(presentations::SlideRendering::overflow(deck, theme, {})); },
        [&] { referenceMeasure(deck); });
}
BENCHMARK(deckOverflow)->Unit(benchmark::kMillisecond);

}  // namespace
