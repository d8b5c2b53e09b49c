// One frame of the audience window: a slide (a title, a paragraph and a list) drawn through Cairo
// into the window's cached image at 1920 × 1080, beside the reference, QPainter::drawImage of
// that same image into a 1920 × 1080 image (what a repaint without a new frame costs). The ratio
// counter is our time over that reference's, both measured in this run.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <chrono>

#include "audience/audience_window.hpp"

namespace {

namespace core = corvane::core;
using corvane::host::ui::AudienceModel;
using corvane::host::ui::AudienceWindow;

const QSize frameSize(1920, 1080);

AudienceModel::Frame benchFrame() {
    const core::PresentationDeck deck = core::PresentationDeck::parse(
        "---\ndeck: 1\ntitle: Bench\n---\n\n<!-- id: one -->\n# Quarterly review\n\n"
        "Revenue grew in every region, led by the north, while costs held flat.\n\n"
        "- Three new customers\n- Two releases shipped\n- One office opened\n");
    return {deck.slides.front(), core::PresentationTheme::technical(), deck.aspect(), 0, {}, {}};
}

void referenceDrawImage(const QImage& slide, QImage& target) {
    QPainter painter(&target);
    painter.drawImage(QPoint(0, 0), slide);
}

void audienceFrame(benchmark::State& state) {
    const AudienceModel::Frame frame = benchFrame();
    const QImage slide = AudienceWindow::drawSlide(frame, frameSize, 1.0);
    QImage target(frameSize, QImage::Format_ARGB32_Premultiplied);
    constexpr int referenceRounds = 200;
    const auto referenceStart = std::chrono::steady_clock::now();
    for (int round = 0; round < referenceRounds; ++round)
        referenceDrawImage(slide, target);
    const double referenceSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - referenceStart).count() /
        referenceRounds;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(AudienceWindow::drawSlide(frame, frameSize, 1.0));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["ratio_to_drawImage"] = seconds / referenceSeconds;
}
BENCHMARK(audienceFrame)->Unit(benchmark::kMillisecond);

void drawImageOfTheFrame(benchmark::State& state) {
    const QImage slide = AudienceWindow::drawSlide(benchFrame(), frameSize, 1.0);
    QImage target(frameSize, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        referenceDrawImage(slide, target);
}
BENCHMARK(drawImageOfTheFrame)->Unit(benchmark::kMillisecond);

}  // namespace
