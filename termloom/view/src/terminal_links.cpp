/*
 * Handles what the view does with links under the pointer, together with copying the selection and
 * the bell. Holding the command modifier turns on a URL preview and, depending on the highlight
 * mode, marks the link under the pointer; releasing it or leaving the view undoes this. Highlight
 * state lives in the view's RowSettings, which is read as a copy, changed and set back whole, so
 * two such updates must not overlap. Opening a link first resolves it to a URL or an existing
 * file, then hands it to a worker thread.
 */
#include "corvane/termloom/view/terminal_links.hpp"

#include <QClipboard>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QThreadPool>
#include <QUrl>
#include <regex>
#include <system_error>

#include "corvane/platform/workspace.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/images.hpp"
#include "corvane/termloom/view/pointer_input.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

TerminalLinks::TerminalLinks(TerminalView& view) : view_(view) {}

TerminalLinks::~TerminalLinks() = default;

void TerminalLinks::commandModifierChanged(bool held) {
    if (!held) return turnOffUrlPreview();
    // A held key can be announced repeatedly; only the first change does the work.
    if (commandActive_) return;
    commandActive_ = true;
    view_.pointer().updateTracking();
    // A modifier change brings no pointer position, so the cursor is asked for its own, which may
    // lie outside the view.
    const QPoint cursor = view_.mapFromGlobal(QCursor::pos());
    if (view_.rect().contains(cursor)) {
        const Position at = view_.pointer().calculateMouseHit(cursor).grid;
        if (auto payload = view_.payloadString(at)) previewUrl(*payload);
        reportLink(at);
        updateHoverLink(at, std::nullopt);
    }
    // Copied only now: updateHoverLink() may have stored a new highlight range, which a copy taken
    // earlier would overwrite.
    RowSettings settings = view_.rowSettings();
    settings.commandActive = true;
    view_.setRowSettings(std::move(settings));
}

void TerminalLinks::previewUrl(std::string_view payload) {
    const auto link = urlAndParamsFrom(std::string(payload));
    if (!link) return;
    // The label is made on first use and deleted by turnOffUrlPreview(), so its colours, the
    // view's own swapped round, are taken anew each time the modifier is pressed.
    if (urlPreview_ == nullptr) {
        urlPreview_ = new QLabel(&view_);
        // The address comes from the program: shown as it is, never as markup.
        urlPreview_->setTextFormat(Qt::PlainText);
        urlPreview_->setAutoFillBackground(true);
        urlPreview_->setAttribute(Qt::WA_TransparentForMouseEvents);
        QPalette colors = urlPreview_->palette();
        colors.setColor(QPalette::Window, view_.colors().nativeForeground);
        colors.setColor(QPalette::WindowText, view_.colors().nativeBackground);
        urlPreview_->setPalette(colors);
    }
    urlPreview_->setText(QString::fromStdString(link->first));
    // Sized before it is moved, since the position depends on the height for this text.
    urlPreview_->adjustSize();
    // The lower-left corner.
    urlPreview_->move(0, view_.height() - urlPreview_->height());
    urlPreview_->show();
}

// Keeps lastReportedLink_ in step with the link at this position. Explicit links come first;
// detected ones are tried only in implicit mode and only when no explicit link matches. No match,
// or reporting turned off, clears it.
void TerminalLinks::reportLink(Position at) {
    if (linkReporting == LinkReporting::none) {
        lastReportedLink_.reset();
        return;
    }
    Terminal& terminal = view_.getTerminal();
    const LinkLookupLocation location = LinkLookupLocation::buffer(at);
    std::optional<LinkMatch> match = terminal.linkMatch(location, LinkLookupMode::explicitOnly);
    if (!match && linkReporting == LinkReporting::implicit) {
        match = terminal.linkMatch(location, LinkLookupMode::explicitAndImplicit);
    }
    if (!match) {
        lastReportedLink_.reset();
    } else if (match->text != lastReportedLink_) {
        lastReportedLink_ = match->text;
    }
}

void TerminalLinks::setHighlight(std::optional<std::vector<LinkMatch::RowRange>> range) {
    RowSettings settings = view_.rowSettings();
    if (settings.linkHighlightRange == range) return;
    // Both ranges are needed for repainting: the old one to remove its mark, the new one to draw
    // it.
    const auto old = settings.linkHighlightRange;
    settings.linkHighlightRange = std::move(range);
    view_.invalidateLinkHighlight(old, settings.linkHighlightRange);
    view_.setRowSettings(std::move(settings));
}

void TerminalLinks::updateHoverLink(Position at, std::optional<bool> commandOverride) {
    // A caller that knows the modifier's state can pass it; otherwise the stored one counts, which
    // is why commandModifierChanged() sets it before calling here.
    const bool command = commandOverride.value_or(commandActive_);
    const LinkHighlightMode mode = view_.rowSettings().linkHighlightMode;
    if (mode == LinkHighlightMode::hover ||
        (mode == LinkHighlightMode::hoverWithModifier && command)) {
        const LinkLookupLocation location = LinkLookupLocation::buffer(at);
        std::optional<LinkMatch> match =
            view_.getTerminal().linkMatch(location, LinkLookupMode::explicitAndImplicit);
        setHighlight(match ? std::optional(match->rowRanges) : std::nullopt);
        return;
    }
    setHighlight(std::nullopt);
}

void TerminalLinks::turnOffUrlPreview() {
    if (!commandActive_) return;
    commandActive_ = false;
    view_.pointer().updateTracking();
    delete urlPreview_;
    urlPreview_ = nullptr;
    lastReportedLink_.reset();
    RowSettings settings = view_.rowSettings();
    settings.commandActive = false;
    // In plain hover mode the highlight does not depend on the modifier, so it stays. Here the
    // range is cleared in the same copy as commandActive, so one setRowSettings() carries both
    // changes.
    if (settings.linkHighlightMode == LinkHighlightMode::hoverWithModifier) {
        view_.invalidateLinkHighlight(settings.linkHighlightRange, std::nullopt);
        settings.linkHighlightRange.reset();
    }
    view_.setRowSettings(std::move(settings));
}

void TerminalLinks::mouseExited() {
    turnOffUrlPreview();
    // turnOffUrlPreview() does nothing when the modifier was not held and keeps a plain hover
    // highlight, so the range is cleared here as well.
    const LinkHighlightMode mode = view_.rowSettings().linkHighlightMode;
    if (mode == LinkHighlightMode::hover || mode == LinkHighlightMode::hoverWithModifier) {
        setHighlight(std::nullopt);
    }
}

void TerminalLinks::setLinkHighlightMode(LinkHighlightMode mode) {
    RowSettings settings = view_.rowSettings();
    settings.linkHighlightMode = mode;
    // The range was found under the former mode and may not apply in the new one; the next hover
    // sets it again.
    settings.linkHighlightRange.reset();
    view_.setRowSettings(std::move(settings));
    view_.pointer().updateTracking();
}

// Returns a link with a scheme unchanged, and otherwise a file URL if the path exists. Relative
// paths are resolved against the process's working directory. Nothing is returned when no file is
// found.
std::optional<std::string> TerminalLinks::defaultLinkURL(std::string_view link,
                                                         const std::filesystem::path& home) {
    const QUrl address(QString::fromUtf8(link.data(), static_cast<qsizetype>(link.size())),
                       QUrl::StrictMode);
    // A single letter before ":" is no scheme worth a handler, and a path has none.
    if (address.isValid() && address.scheme().size() > 1) return std::string(link);
    std::string path(link);
    // With home /home/u, ~/a.txt becomes /home/u/a.txt.
    if (path.starts_with("~")) path = home.string() + path.substr(1);
    const auto fileURL = [](const std::string& file) -> std::optional<std::string> {
        std::error_code error;
        if (!std::filesystem::exists(file, error)) return std::nullopt;
        const std::filesystem::path absolute = std::filesystem::absolute(file, error);
        if (error) return std::nullopt;
        // file:///…: never read as an option by the handler.
        return QUrl::fromLocalFile(QString::fromStdString(absolute.string()))
            .toString(QUrl::FullyEncoded)
            .toStdString();
    };
    // The full path is tried first, so a file whose name really ends in :12 is found before the
    // ending is taken for a line number.
    if (auto url = fileURL(path)) return url;
    static const std::regex lineSuffix(":[0-9]+(?::[0-9]+)?$");
    std::smatch suffix;
    if (std::regex_search(path, suffix, lineSuffix)) {
        return fileURL(path.substr(0, static_cast<std::size_t>(suffix.position(0))));
    }
    return std::nullopt;
}

std::optional<std::string> TerminalLinks::defaultLinkURL(std::string_view link) {
    const char* home = std::getenv("HOME");
    // getenv() gives null when HOME is unset, and a path must not be built from null.
    return defaultLinkURL(link, home != nullptr ? home : "");
}

void TerminalLinks::openDefaultLink(std::string_view link) {
    auto url = defaultLinkURL(link);
    if (!url) return;
    // The handler may take seconds to start: never on the GUI thread.
    QThreadPool::globalInstance()->start(
        [address = std::move(*url)] { Workspace().openURL(address); });
}

void TerminalLinks::copy() {
    // Without a selection the clipboard keeps what it had.
    if (!canCopy()) return;
    QGuiApplication::clipboard()->setText(
        QString::fromStdString(view_.selection().getSelectedText()));
}

void TerminalLinks::offerSelectionAsPrimary() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The primary selection exists only on some platforms, such as X11; elsewhere this does
    // nothing.
    if (!canCopy() || clipboard == nullptr || !clipboard->supportsSelection()) return;
    clipboard->setText(QString::fromStdString(view_.selection().getSelectedText()),
                       QClipboard::Selection);
}

void TerminalLinks::selectAll() {
    view_.selection().selectAll();
}

bool TerminalLinks::canCopy() const {
    return view_.selection().active();
}

void TerminalLinks::bell() {
    switch (bellStyle) {
        case BellStyle::none:
            return;
        case BellStyle::sound:
            view_.ringOwnerBell();
            return;
        case BellStyle::visual:
            flashVisualBell();
            return;
        case BellStyle::soundAndVisual:
            view_.ringOwnerBell();
            flashVisualBell();
            return;
    }
}

void TerminalLinks::flashVisualBell() {
    // Stopped while it still exists: the animation is a child of the layer deleted next. Bells in
    // quick succession thus restart the flash instead of stacking layers.
    if (bellAnimation_) bellAnimation_->stop();
    delete bellLayer_;
    auto* layer = new QWidget(&view_);
    layer->setAttribute(Qt::WA_TransparentForMouseEvents);
    layer->setAutoFillBackground(true);
    QPalette colors = layer->palette();
    colors.setColor(QPalette::Window, view_.colors().nativeForeground);
    layer->setPalette(colors);
    layer->setGeometry(view_.rect());
    auto* opacity = new QGraphicsOpacityEffect(layer);
    // Transparent before show(), so the layer never appears as a solid block before the first
    // animation step.
    opacity->setOpacity(0);
    layer->setGraphicsEffect(opacity);
    layer->show();
    layer->raise();
    auto* animation = new QVariantAnimation(layer);
    animation->setDuration(visualBellDuration);
    animation->setKeyValueAt(0, 0.0);
    // A quick rise and a slower fall: the peak comes at 30% of the duration, and half the peak is
    // passed at 15% and again at 65%.
    animation->setKeyValueAt(0.3, visualBellPeak);
    animation->setKeyValueAt(1, 0.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, opacity,
                     [opacity](const QVariant& value) { opacity->setOpacity(value.toDouble()); });
    // deleteLater() because the signal comes from the layer's own child, which must not be
    // destroyed while it is still emitting.
    QObject::connect(animation, &QVariantAnimation::finished, layer,
                     [layer] { layer->deleteLater(); });
    bellLayer_ = layer;
    bellAnimation_ = animation;
    animation->start();
}

}  // namespace corvane::termloom::view
