#pragma once
// A stand-in for the desktop's tray: a StatusNotifierWatcher with a registered host on the session
// bus, as a desktop with a tray offers it, and the desktop's notification service. The program's
// indicator registers its item with it and so counts as shown. Lives on a thread of its own.

#include <memory>
#include <string>
#include <vector>

namespace pylo::testing {

class TrayHost {
  public:
    // Returns once the watcher's name is owned on the session bus; throws when it cannot be.
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The items that registered so far (their service names or object paths).
    std::vector<std::string> items() const;

    // The notifications shown so far, each as "{summary}: {body}".
    std::vector<std::string> notifications() const;

    // Clicks the item labelled `label` (mnemonic marks left out) in the menu of the item that
    // registered last, as the desktop's tray does when the user picks it. False when there is no
    // such item or the menu did not take the click.
    bool click_menu_item(const std::string& label) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace pylo::testing
