#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <memory>

class QLabel;

namespace dovavarod::images {

// The program's pictures. A null pixmap means that no image could be had; nothing here reports an
// error or caches anything. A width of 0 or less means the natural size. Interface thread only.

// The names of the two carried images.
inline constexpr const char* kIconName = "norvex_icon.png";
inline constexpr const char* kLogoName = "norvex_logo.png";

// The carried image of that name (surrounding spaces ignored), decoded and scaled; null for any
// other name.
QPixmap embeddedNamedPixmap(const QString& name, int width);

// The carried image, else the first existing asset file of that name, scaled.
QPixmap namedPixmap(const QString& name, int width);

// namedPixmap at its natural size with near-white made transparent, then scaled.
QPixmap transparentizedNamedPixmap(const QString& name, int width);

// The image of a regular file (Qt detects the format), scaled; null for a blank path, a file
// that is not regular, or one that does not decode.
QPixmap pathPixmap(const QString& path, int width);

// Decoded PNG bytes, scaled; null for no bytes or bytes that do not decode.
QPixmap pixmapFromData(const QByteArray& data, int width);

// The image scaled to the width, aspect ratio kept, with Qt's fast transformation; a width of 0
// or less (or a failed scaling) leaves it as it is; null stays null.
QPixmap scalePixmap(const QPixmap& pixmap, int width);

// pathPixmap at its natural size with near-white made transparent, then scaled.
QPixmap transparentizedPixmap(const QString& path, int width);

// The image with near-white made transparent, then scaled.
QPixmap transparentizedPixmapObject(const QPixmap& pixmap, int width);

// Gives every near-white pixel alpha 0 (its colour stays), converting the image to RGBA8888 first
// so that one without alpha can hold it; true when any pixel changed.
bool applyNearWhiteTransparency(QImage& image);

// Red, green and blue each at least 248.
bool isNearWhiteColor(const QColor& color);

// A label showing the image of the file, or null when it cannot be loaded.
std::unique_ptr<QLabel> pixmapLabel(const QString& path, int width);

// A label, centred horizontally, showing the named image with near-white made transparent, or
// null when there is none.
std::unique_ptr<QLabel> aboutLogoLabel(const QString& name, int width);

}  // namespace dovavarod::images
