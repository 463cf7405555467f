#pragma once

#include <QString>

#include "dovavarod/dialogs/host.h"
#include "norvex/version/version.h"

class QDialog;

namespace dovavarod::dialogs {

// The about dialog, built but not shown, with the logo of that image name; no logo panel when the
// image does not load. The caller runs and deletes it.
QDialog* newAboutDialog(const DialogHost& host, const norvex::version::Info& build,
                        const QString& logoName);

}  // namespace dovavarod::dialogs
