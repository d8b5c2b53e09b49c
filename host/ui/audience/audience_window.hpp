// The audience window: a black canvas showing the slide the audience model gives, drawn through
// Cairo into a cached image of the widget's size times its device pixel ratio, or the model's
// note small in the bottom-right corner. It takes keyboard focus so that the presenter can drive
// a show held here; a key passes on unless the model used it. Showing starts the model's two
// loops; closing ends them and hands a held show back (minimising does neither).
#pragma once

#include <QImage>
#include <QWidget>
#include <optional>

#include "audience/audience_model.hpp"
#include "corvane/platform/task.hpp"

namespace corvane::host::ui {

class AudienceWindow : public QWidget {
  public:
    static constexpr int minimumWidth = 480;
    static constexpr int minimumHeight = 270;

    // `model` must outlive the window: its destructor hands a held show back.
    explicit AudienceWindow(AudienceModel& model, QWidget* parent = nullptr);
    ~AudienceWindow() override;

    // The frame's slide drawn by Cairo into an image of `size` points at `ratio` pixels a point,
    // on black.
    static QImage drawSlide(const AudienceModel::Frame& frame, QSize size, qreal ratio);

    // The slide as last drawn, at the widget's size times its device pixel ratio; null without a
    // frame.
    const QImage& slideImage() const noexcept { return slideImage_; }
    // Whether the two loops run.
    bool loopsRunning() const noexcept { return follow_.has_value(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void startLoops();
    void stopLoops();
    // Draws the slide again when the frame, the size or the pixel ratio changed.
    void updateSlideImage();

    AudienceModel& model_;
    Published<std::optional<AudienceModel::Frame>>::Subscription frameWatch_;
    Published<std::optional<std::string>>::Subscription noteWatch_;
    std::optional<Task<void>> follow_;
    std::optional<Task<void>> own_;
    QImage slideImage_;
    bool slideCurrent_ = false;
};

}  // namespace corvane::host::ui
