#pragma once

#include <QIcon>

namespace dovavarod::images {

// The window, application and tray icon: the carried "norvex_icon.png" (else that file among the
// asset paths), else an icon of the first asset path of "norvex_icon.png" or "icon.icns"; a null
// icon when none can be had. The launcher's splash and the main window both call this.
// Interface thread only.
QIcon loadWindowIcon();

}  // namespace dovavarod::images
