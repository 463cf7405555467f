#pragma once

// The first-run aids: the profile prompt of a new profile and the getting-started guide. Both run
// modally on the interface thread and leave saving to the caller, whose store work runs off it.

#include <QString>
#include <array>
#include <cstdint>
#include <string>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/host.h"

class QWidget;

namespace dovavarod::dialogs {

struct InitialProfile {
  QString displayName;
  QString description;
  int64_t age = 0;
  bool saved = false;
};

// "Choose Your Name": the display name, the bio and the optional age, filled from initial. Save
// accepts only with a name that is not blank (else the name field takes the focus) and an age
// that parses (else the age field does). Quit, Escape or closing gives empty texts, 0 and false.
InitialProfile promptInitialProfile(const DialogHost& host, QWidget* parent,
                                    const InitialProfile& initial);

struct gettingStartedTip {
  std::string Title;
  std::string Body;
};
// The guide's four tips in the catalog's language.
std::array<gettingStartedTip, 4> gettingStartedTips(const catalog::Catalog& texts);

// The guide, stepping through the tips; returns the state of its "show on startup" check box as
// the user left it (started at showOnStartup), however the dialog ended.
bool showGettingStartedGuide(const DialogHost& host, bool showOnStartup);

}  // namespace dovavarod::dialogs
