#pragma once

// The preference windows of the main window: the settings dialog (settings_dialog.cpp), the
// first-run profile prompt and the getting-started guide (first_run.cpp).
//
// Threads: interface thread only. The store is read and written only by tasks of the host; a
// task's answer reaches the window through its host, which does nothing once the window is gone,
// and a dialog's through pointers that are null once the dialog is.

#include <functional>
#include <memory>
#include <utility>

#include "dovavarod/preferences/preferences_host.h"

namespace dovavarod::preferences {

class preferenceDialogs {
 public:
  explicit preferenceDialogs(std::shared_ptr<PreferencesHost> host) : host_(std::move(host)) {}

  // The settings dialog, modal; returns when it closes.
  void showSettingsDialog();
  // Asks for the profile of a new identity before the window is shown, until it is saved (true,
  // also when none is asked for) or the user quits the prompt (false: the start ends).
  bool ensureInitialDisplayName();
  // The getting-started guide; startup marks the automatic showing, which paints the window
  // first.
  void showGettingStartedDialog(bool startup);
  bool shouldAutoShowGettingStarted();
  // Opens the guide once after the window is shown, when its setting is on and the identity is
  // new or the profile has no contacts, and stillWanted (when given) holds once the window is
  // painted.
  void maybeShowGettingStartedGuide(const std::function<bool()>& stillWanted = {});

 private:
  std::shared_ptr<PreferencesHost> host_;
  // The guide was shown in this run, automatically or from the menu.
  bool startupGuideShown_ = false;
};

}  // namespace dovavarod::preferences
