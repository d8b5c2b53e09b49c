// A terminal view wired to a local program: the program's output is fed to the terminal, the
// user's keys go to the program, the pseudo-terminal's window follows the view's size, and the
// embedding application hears of the few events it cares about.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/termloom/headless_terminal.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

class LocalProcessTerminalView;

// The embedding application; held weakly.
class LocalProcessTerminalViewDelegate {
  public:
    virtual ~LocalProcessTerminalViewDelegate() = default;
    virtual void sizeChanged(LocalProcessTerminalView&, std::int64_t /*newCols*/,
                             std::int64_t /*newRows*/) {}
    virtual void setTerminalTitle(LocalProcessTerminalView&, std::string_view /*title*/) {}
    virtual void hostCurrentDirectoryUpdate(LocalProcessTerminalView&,
                                            std::optional<std::string> /*directory*/) {}
    // The program ended: its raw wait status, as the local process reported it.
    virtual void processTerminated(LocalProcessTerminalView&,
                                   std::optional<std::int32_t> /*waitStatus*/) {}
};

class LocalProcessTerminalView : public TerminalView {
  public:
    LocalProcessTerminalView(FontSet fontSet, std::shared_ptr<TerminalScheduler> scheduler,
                             const TerminalOptions& options = {}, QWidget* parent = nullptr,
                             const Clock& clock = systemClock());
    ~LocalProcessTerminalView() override;

    // Starts the program when none runs (the local process's rules for the arguments), by
    // default in the view's own environment (viewChildEnvironment).
    void startProcess(const std::string& executable, const std::vector<std::string>& args = {},
                      const std::optional<std::vector<std::string>>& environment = {},
                      const std::optional<std::string>& execName = {},
                      const std::optional<std::filesystem::path>& currentDirectory = {});
    void terminate();
    void setHostLogging(std::optional<std::filesystem::path> directory);
    LocalProcess& process() { return *process_; }
    void setProcessDelegate(std::weak_ptr<LocalProcessTerminalViewDelegate> delegate) {
        processDelegate_ = std::move(delegate);
    }
    // A program's request to read the clipboard (OSC 52 "?") is answered with its text only
    // while this is on, and with no data otherwise: any program, also one reached over ssh,
    // could read it otherwise.
    bool allowClipboardRead = false;
    // The terminal's size in cells and in device pixels, each held at 65,535.
    process::TerminalSize getWindowSize() const;

  private:
    class Bridge;
    std::shared_ptr<Bridge> bridge_;
    std::weak_ptr<LocalProcessTerminalViewDelegate> processDelegate_;
    std::unique_ptr<LocalProcess> process_;
};

}  // namespace corvane::termloom::view
