/*
 * Tries the sources of one icon in turn, a named pixmap and then files among the assets, and
 * returns the first that is not null, else a null icon.
 */
#include "dovavarod/images/window_icon.h"

#include "dovavarod/images/assets.h"
#include "dovavarod/images/pixmaps.h"

namespace dovavarod::images {

QIcon loadWindowIcon() {
  if (const QPixmap pixmap = namedPixmap(QString::fromLatin1(kIconName), 0); !pixmap.isNull()) {
    return QIcon(pixmap);
  }
  for (const char* name : {kIconName, "icon.icns"}) {
    if (const std::string path = firstExistingAssetPath(name); !path.empty()) {
      if (QIcon icon(QString::fromStdString(path)); !icon.isNull()) {
        return icon;
      }
    }
  }
  return {};
}

}  // namespace dovavarod::images
