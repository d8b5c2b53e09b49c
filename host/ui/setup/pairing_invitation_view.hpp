// The pairing invitation sheet: the invitation's QR code with its countdown and address while an
// invitation is open, a spinner, the expired or unavailable panels, and the confirmation once an
// iPhone has paired. It draws the sheet's spec and the image it is handed and keeps no state of
// its own; the owner's decisions come back through the callbacks.
#pragma once

#include <QDialog>
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "corvane/host/pairing_image.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "kit/default_action_router.hpp"
#include "setup/pairing_invitation_model.hpp"

class QLabel;
class QVBoxLayout;

namespace corvane::host::ui {

namespace kit {
class BusyIndicator;
class CountdownLabel;
class EmptyStateWidget;
class StyledButton;
class SymbolIcon;
}  // namespace kit

// The gray image as a QImage of the same pixels.
QImage pairingQImage(const PairingImage& image);

// The QR code drawn nearest-neighbour into its 236 × 236 square, so every module stays sharp.
class PairingCodeWidget : public QWidget {
  public:
    explicit PairingCodeWidget(QWidget* parent = nullptr);
    // Converts the image only when it differs from the one shown.
    void setImage(const std::optional<PairingImage>& image);
    // How many times an image was converted.
    int conversions() const noexcept { return conversions_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<PairingImage> shown_;
    QImage image_;
    int conversions_ = 0;
};

class PairingInvitationView : public QWidget {
  public:
    struct Callbacks {
        std::function<void()> onRenew;
        std::function<void()> onCancel;  // "Cancel Invitation" and "Done"
        std::function<void()> openSettings;
    };

    PairingInvitationView(qt::GuiContext& gui, Callbacks callbacks, QWidget* parent = nullptr);

    void apply(const PairingSheetSpec& spec, const std::optional<PairingImage>& image);
    const PairingSheetSpec& spec() const noexcept { return spec_; }

    // The parts the sheet and tests look at.
    QLabel* pairedHeading() const noexcept { return pairedHeading_; }
    kit::StyledButton* cancelButton() const noexcept { return cancel_; }
    kit::StyledButton* doneButton() const noexcept { return done_; }
    // "Renew" on the expired panel, or "Change Address…" under the network panel; null when the
    // code area shows neither.
    kit::StyledButton* codeButton() const;
    PairingCodeWidget* codeWidget() const noexcept { return code_; }
    kit::CountdownLabel* countdown() const noexcept { return countdown_; }
    QLabel* addressLabel() const noexcept { return address_; }
    QWidget* codeDetails() const noexcept { return codeDetails_; }
    // The buttons Return and Escape press on the face shown now.
    kit::StyledButton* defaultButton() const;
    kit::StyledButton* escapeButton() const;

  private:
    QWidget* buildInvitationFace(qt::GuiContext& gui);
    QWidget* buildConfirmationFace();
    void applyCodeArea(const PairingSheetSpec& spec, const std::optional<PairingImage>& image);

    Callbacks callbacks_;
    PairingSheetSpec spec_;
    bool applied_ = false;
    QWidget* invitationFace_ = nullptr;
    QWidget* confirmationFace_ = nullptr;
    QLabel* pairedHeading_ = nullptr;
    QLabel* pairedMessage_ = nullptr;
    kit::StyledButton* done_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* instructions_ = nullptr;
    // The code area: the code, or a panel of symbol, title, description and button, or a spinner.
    QWidget* codeArea_ = nullptr;
    PairingCodeWidget* code_ = nullptr;
    QWidget* panel_ = nullptr;
    kit::SymbolIcon* panelSymbol_ = nullptr;
    QLabel* panelTitle_ = nullptr;
    QLabel* panelDescription_ = nullptr;
    kit::StyledButton* renew_ = nullptr;
    kit::StyledButton* changeAddress_ = nullptr;
    kit::BusyIndicator* spinner_ = nullptr;
    QWidget* codeDetails_ = nullptr;
    QWidget* waitingRow_ = nullptr;
    QLabel* waiting_ = nullptr;
    QLabel* afterScanning_ = nullptr;
    QWidget* countdownRow_ = nullptr;
    QLabel* expiresLabel_ = nullptr;
    kit::CountdownLabel* countdown_ = nullptr;
    QWidget* addressRow_ = nullptr;
    QLabel* address_ = nullptr;
    kit::StyledButton* changeLink_ = nullptr;
    kit::StyledButton* cancel_ = nullptr;
};

// The sheet: a window-modal dialog over the setup window holding the view. It refuses to close
// while its spec is not dismissible; any other dismissal calls `onDismissed`.
class PairingSheet : public QDialog {
  public:
    PairingSheet(QWidget& window, qt::GuiContext& gui, PairingInvitationView::Callbacks callbacks,
                 std::function<void()> onDismissed);

    PairingInvitationView& view() noexcept { return *view_; }
    void apply(const PairingSheetSpec& spec, const std::optional<PairingImage>& image);

    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    PairingInvitationView* view_;
    kit::DefaultActionRouter router_;
    std::function<void()> onDismissed_;
};

}  // namespace corvane::host::ui
