// The pairing invitation sheet: the invitation's QR code with its countdown and address while an
// invitation is open, a spinner, the expired or unavailable states, and the confirmation once an
// iPhone has paired. It keeps no state: `apply` shows the values it is handed, and the owner's
// decisions come back through the callbacks.
#pragma once

#include <QDialog>
#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "corvane/host/pairing_image.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "kit/default_action_router.hpp"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace corvane::host::ui {

class BusyIndicator;
class CountdownLabel;
class EmptyStateWidget;
class StyledButton;

struct PairingInvitationSpec {
    std::optional<PairingImage> image;
    std::optional<WallTime> expiresAt;
    bool isWorking = false;
    bool expired = false;
    std::optional<std::string> pairedName;
    std::optional<std::string> connectionAddress;
    bool canChangeAddress = false;
    std::optional<std::string> unavailableReason;
    bool operator==(const PairingInvitationSpec&) const = default;
};

// What the code area shows, tested in this order.
enum class PairingCodeState { code, waitingForNetwork, expired, working, unavailable };
PairingCodeState pairingCodeState(const PairingInvitationSpec& spec);

// The gray image as a QImage of the same pixels.
QImage pairingQImage(const PairingImage& image);

// The QR code drawn nearest-neighbour into its square, so every module stays sharp.
class PairingCodeWidget : public QWidget {
  public:
    explicit PairingCodeWidget(QWidget* parent = nullptr);
    // Converts the image only when it differs from the one shown.
    void setImage(const PairingImage& image);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<PairingImage> shown_;
    QImage image_;
};

class PairingInvitationView : public QWidget {
  public:
    struct Callbacks {
        std::function<void()> onRenew;
        std::function<void()> onCancel;
        std::function<void()> openSettings;
    };

    PairingInvitationView(qt::GuiContext& gui, Callbacks callbacks, QWidget* parent = nullptr);

    void apply(const PairingInvitationSpec& spec);
    const PairingInvitationSpec& spec() const noexcept { return spec_; }
    // Only the invitation face can be refused a dismissal, while a request is in flight.
    bool dismissible() const noexcept { return spec_.pairedName || !spec_.isWorking; }

    // The parts tests and the sheet look at.
    QLabel* pairedHeading() const noexcept { return pairedHeading_; }
    StyledButton* cancelButton() const noexcept { return cancel_; }
    StyledButton* doneButton() const noexcept { return done_; }
    StyledButton* renewButton() const noexcept { return renew_; }
    PairingCodeWidget* codeWidget() const noexcept { return code_; }
    CountdownLabel* countdown() const noexcept { return countdown_; }
    QLabel* addressLabel() const noexcept { return address_; }
    QWidget* currentCodeArea() const;
    // The buttons Return and Escape press on the face shown now.
    StyledButton* defaultButton() const;
    StyledButton* escapeButton() const;

  private:
    QWidget* buildInvitationFace(qt::GuiContext& gui);
    QWidget* buildConfirmationFace();
    void showCodePanel(QWidget* panel);

    Callbacks callbacks_;
    PairingInvitationSpec spec_;
    bool applied_ = false;
    QStackedWidget* faces_ = nullptr;
    QWidget* invitationFace_ = nullptr;
    QWidget* confirmationFace_ = nullptr;
    QLabel* pairedHeading_ = nullptr;
    StyledButton* done_ = nullptr;
    QWidget* codeArea_ = nullptr;
    QVBoxLayout* codeAreaLayout_ = nullptr;
    QWidget* shownPanel_ = nullptr;
    QWidget* codePanel_ = nullptr;
    PairingCodeWidget* code_ = nullptr;
    QWidget* networkPanel_ = nullptr;
    EmptyStateWidget* networkState_ = nullptr;
    StyledButton* changeAddress_ = nullptr;
    QWidget* expiredPanel_ = nullptr;
    StyledButton* renew_ = nullptr;
    QWidget* workingPanel_ = nullptr;
    QWidget* unavailablePanel_ = nullptr;
    QWidget* codeDetails_ = nullptr;
    QWidget* countdownRow_ = nullptr;
    CountdownLabel* countdown_ = nullptr;
    QWidget* addressRow_ = nullptr;
    QLabel* address_ = nullptr;
    StyledButton* changeLink_ = nullptr;
    StyledButton* cancel_ = nullptr;
};

// The sheet: a window-modal dialog 380 points wide over the setup window, holding the view. It
// refuses to close while its invitation face works; any other dismissal calls `onDismissed`.
class PairingSheet : public QDialog {
  public:
    PairingSheet(QWidget& window, qt::GuiContext& gui, PairingInvitationView::Callbacks callbacks,
                 std::function<void()> onDismissed);

    PairingInvitationView& view() noexcept { return *view_; }
    void apply(const PairingInvitationSpec& spec);

    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    PairingInvitationView* view_;
    DefaultActionRouter router_;
    std::function<void()> onDismissed_;
};

}  // namespace corvane::host::ui
