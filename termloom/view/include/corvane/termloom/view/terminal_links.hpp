// Links, the Edit commands and the bell of a TerminalView. With Control held (the key that
// desktop terminals keep for links, as Super-click moves windows) the link under the pointer is
// highlighted and its address previewed in a label at the view's corner; a click opens it
// through the owner. The bell beeps through the owner, flashes the view, or both.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/termloom/unicode.hpp"
#include "corvane/termloom/view/rows.hpp"

namespace corvane::termloom::view {

class TerminalView;

enum class LinkReporting : std::uint8_t { none, explicitOnly, implicit };
enum class BellStyle : std::uint8_t { none, sound, visual, soundAndVisual };

class TerminalLinks {
  public:
    explicit TerminalLinks(TerminalView& view);
    ~TerminalLinks();

    // ---- links
    bool commandActive() const { return commandActive_; }
    // The link modifier went down (true) or up.
    void commandModifierChanged(bool held);
    // Shows the address of an OSC 8 payload in the preview label.
    void previewUrl(std::string_view payload);
    QLabel* urlPreview() const { return urlPreview_; }
    // Remembers the link at a buffer position as the one last reported.
    void reportLink(Position at);
    const std::optional<std::string>& lastReportedLink() const { return lastReportedLink_; }
    // Highlights the link under a buffer position while the mode asks for it; `commandOverride`
    // stands for the modifier state when given.
    void updateHoverLink(Position at, std::optional<bool> commandOverride);
    void turnOffUrlPreview();
    // The pointer left the view.
    void mouseExited();
    void setLinkHighlightMode(LinkHighlightMode mode);
    LinkReporting linkReporting = LinkReporting::implicit;

    // The address a link opens: an address with a scheme as it is; a path (a leading "~" is the
    // home folder, a ":line" or ":line:column" suffix is dropped) as a file:// address when the
    // file exists; else none.
    static std::optional<std::string> defaultLinkURL(std::string_view link,
                                                     const std::filesystem::path& home);
    static std::optional<std::string> defaultLinkURL(std::string_view link);
    // Opens defaultLinkURL's address with the desktop's handler, on a worker thread.
    static void openDefaultLink(std::string_view link);

    // ---- Edit commands
    // The selected text onto the clipboard; nothing without a selection.
    void copy();
    // The selected text as the primary selection, which a middle click pastes elsewhere;
    // nothing without a selection or where the platform has no primary selection.
    void offerSelectionAsPrimary();
    void selectAll();
    bool canCopy() const;

    // ---- bell
    BellStyle bellStyle = BellStyle::sound;
    void bell();
    // A layer of the text colour that shows for visualBellDuration, its opacity rising to
    // visualBellPeak and falling back.
    void flashVisualBell();
    static constexpr int visualBellDuration = 200;  // milliseconds
    static constexpr double visualBellPeak = 0.35;
    // The running flash's animation; null when none runs.
    QVariantAnimation* visualBellAnimation() const { return bellAnimation_; }
    QWidget* visualBellLayer() const { return bellLayer_; }

  private:
    void setHighlight(std::optional<std::vector<LinkMatch::RowRange>> range);

    TerminalView& view_;
    bool commandActive_ = false;
    QLabel* urlPreview_ = nullptr;  // a child of the view while a preview shows
    std::optional<std::string> lastReportedLink_;
    QPointer<QWidget> bellLayer_;
    QPointer<QVariantAnimation> bellAnimation_;
};

}  // namespace corvane::termloom::view
