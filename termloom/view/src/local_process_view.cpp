/*
 * Runs a program behind a terminal view. One bridge object serves as delegate to both sides: bytes
 * the view sends go to the process, and bytes the process delivers are fed to the view. Title,
 * directory, size and exit events go on to an outside owner, which is held weakly, so they are
 * dropped once it is gone. Links and the clipboard are handled here without asking that owner.
 */
#include "corvane/termloom/view/local_process_view.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <cmath>

#include "corvane/platform/process.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/view/terminal_links.hpp"

namespace corvane::termloom::view {

// The view's own owner and its process's delegate.
class LocalProcessTerminalView::Bridge final : public TerminalViewDelegate,
                                               public LocalProcessDelegate {
  public:
    explicit Bridge(LocalProcessTerminalView& view) : view_(view) {}

    // ---- TerminalViewDelegate
    void sizeChanged(TerminalView&, std::int64_t cols, std::int64_t rows) override {
        // Before the program starts nobody hears of it; it starts with the size then current.
        if (!view_.process_->running()) return;
        // No size is passed on here; cols and rows go only to the owner, which hears of the change
        // after the process.
        view_.process_->resize();
        if (auto owner = view_.processDelegate_.lock()) owner->sizeChanged(view_, cols, rows);
    }
    void setTerminalTitle(TerminalView&, std::string_view title) override {
        if (auto owner = view_.processDelegate_.lock()) owner->setTerminalTitle(view_, title);
    }
    void hostCurrentDirectoryUpdate(TerminalView&, std::optional<std::string> directory) override {
        if (auto owner = view_.processDelegate_.lock()) {
            owner->hostCurrentDirectoryUpdate(view_, std::move(directory));
        }
    }
    void send(TerminalView&, ByteView data) override { view_.process_->send(data); }
    void requestOpenLink(TerminalView&, std::string_view link,
                         const std::map<std::string, std::string>&) override {
        TerminalLinks::openDefaultLink(link);
    }
    void clipboardCopy(TerminalView&, ByteView content) override {
        const std::string_view text = asText(content);
        // One malformed sequence rejects the whole copy, and the clipboard keeps what it had.
        if (!utf8::isValid(text)) return;
        QGuiApplication::clipboard()->setText(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }
    std::optional<Bytes> clipboardRead(TerminalView&) override {
        // The flag is read on each request, so a change takes effect from the next one.
        if (!view_.allowClipboardRead) return std::nullopt;
        const QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr || clipboard->mimeData() == nullptr ||
            !clipboard->mimeData()->hasText()) {
            return std::nullopt;
        }
        // toStdString encodes the text as UTF-8, the encoding clipboardCopy also requires.
        return toBytes(clipboard->text().toStdString());
    }

    // ---- LocalProcessDelegate
    void processTerminated(LocalProcess&, std::optional<std::int32_t> waitStatus) override {
        if (auto owner = view_.processDelegate_.lock()) {
            owner->processTerminated(view_, waitStatus);
        }
    }
    // Unlike a clipboard copy, program output goes in without a UTF-8 check.
    void dataReceived(ByteView slice) override { view_.feed(asText(slice)); }
    process::TerminalSize getWindowSize() override { return view_.getWindowSize(); }

  private:
    // Keeps nothing alive: the bridge is shared, but must not be called once the view is gone.
    LocalProcessTerminalView& view_;
};

LocalProcessTerminalView::LocalProcessTerminalView(FontSet fontSet,
                                                   std::shared_ptr<TerminalScheduler> scheduler,
                                                   const TerminalOptions& options, QWidget* parent,
                                                   const Clock& clock)
    : TerminalView(std::move(fontSet), scheduler, options, parent, clock),
      bridge_(std::make_shared<Bridge>(*this)) {
    // The bridge's size and send handlers use process_ unchecked, so neither may be called before
    // the next statement has made it.
    setTerminalDelegate(bridge_);
    // The base was passed the scheduler without a move, so it is still valid for this last use.
    process_ = std::make_unique<LocalProcess>(bridge_, std::move(scheduler));
}

// In the destructor body the members and the base are still whole, so the bridge's reference holds
// while the process shuts down.
LocalProcessTerminalView::~LocalProcessTerminalView() {
    // The process goes first: nothing it reports reaches a view being taken apart.
    process_.reset();
}

// A call while a program runs is ignored without any report. An environment given here replaces
// the default rather than adding to it, and even an empty list counts as given.
void LocalProcessTerminalView::startProcess(
    const std::string& executable, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment,
    const std::optional<std::string>& execName,
    const std::optional<std::filesystem::path>& currentDirectory) {
    if (process_->running()) return;
    // By default the program gets the view's own environment, its terminal named.
    process_->startProcess(
        executable, args,
        environment ? *environment
                    : viewChildEnvironment(process::currentEnvironment(), "xterm-256color", true),
        execName, currentDirectory);
}

void LocalProcessTerminalView::terminate() {
    process_->terminate();
}

void LocalProcessTerminalView::setHostLogging(std::optional<std::filesystem::path> directory) {
    process_->setHostLogging(std::move(directory));
}

// Pixel sizes cover the whole grid in device pixels, and the fraction is cut only after
// multiplying: 80 columns of 7.53 at scale 1.5 make 903.6, held as 903.
process::TerminalSize LocalProcessTerminalView::getWindowSize() const {
    auto& self = const_cast<LocalProcessTerminalView&>(*this);
    const Terminal& terminal = self.getTerminal();
    const double scale = backingScaleFactor();
    const QSizeF cell = cellDimension();
    // The window-size record has 16-bit fields: larger sizes are held at the largest.
    auto held = [](double value) {
        // Clamping must come before the cast, since converting an out-of-range double to an
        // integer is undefined: 70000 gives 65535, and -1 gives 0.
        return static_cast<std::uint16_t>(std::clamp(std::trunc(value), 0.0, 65535.0));
    };
    return {held(static_cast<double>(terminal.rows())), held(static_cast<double>(terminal.cols())),
            held(scale * (cell.width() * static_cast<double>(terminal.cols()))),
            held(scale * (cell.height() * static_cast<double>(terminal.rows())))};
}

}  // namespace corvane::termloom::view
