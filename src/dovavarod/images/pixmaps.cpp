/*
 * Loads pictures from the carried resources, from bytes in memory or from disk, and brings them to
 * the wanted width. The loaders assert the interface thread, fetch the picture at its natural size
 * through the private helpers, apply the near-white step where asked, and end in scalePixmap.
 * Failure travels along this path as a null pixmap, which each step passes on, so a caller needs
 * just one check at the end.
 */
#include "dovavarod/images/pixmaps.h"

#include <QFile>
#include <QImageReader>
#include <QLabel>

#include "dovavarod/images/assets.h"
#include "dovavarod/images/regular_file.h"
#include "dovavarod/kit/interface_thread.h"

namespace dovavarod::images {
namespace {

QByteArray carriedBytes(const QString& name) {
  const QString trimmed = name.trimmed();
  // Only the two known names are ever joined to the resource prefix; other text ends here with no
  // bytes.
  if (trimmed != QLatin1String(kIconName) && trimmed != QLatin1String(kLogoName)) {
    return {};
  }
  QFile file(QStringLiteral(":/dovavarod/") + trimmed);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  return file.readAll();
}

QPixmap decode(const QByteArray& data) {
  QPixmap pixmap;
  if (data.isEmpty() || !pixmap.loadFromData(data, "PNG")) {
    return {};
  }
  return pixmap;
}

// The image of a regular file at its natural size.
QPixmap fileImage(const QString& path) {
  if (path.trimmed().isEmpty()) {
    return {};
  }
  auto file = openRegularFile(path);
  if (file == nullptr) {
    return {};
  }
  // The reader works on the open file without owning it, so the file must stay alive until read()
  // has returned.
  QImageReader reader(file.get());
  const QImage image = reader.read();
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

// The carried image, else the asset file, at its natural size.
QPixmap naturalNamedPixmap(const QString& name) {
  // The carried copy wins, so a file on disk counts only when the name is not one of the two or
  // its bytes do not decode.
  if (QPixmap carried = decode(carriedBytes(name)); !carried.isNull()) {
    return carried;
  }
  const std::string path = firstExistingAssetPath(name.toStdString());
  return path.empty() ? QPixmap() : fileImage(QString::fromStdString(path));
}

}  // namespace

QPixmap embeddedNamedPixmap(const QString& name, int width) {
  kit::assertInterfaceThread();
  return scalePixmap(decode(carriedBytes(name)), width);
}

QPixmap namedPixmap(const QString& name, int width) {
  kit::assertInterfaceThread();
  return scalePixmap(naturalNamedPixmap(name), width);
}

QPixmap transparentizedNamedPixmap(const QString& name, int width) {
  kit::assertInterfaceThread();
  // The picture is fetched unscaled so that the near-white test sees the source pixels; the width
  // is applied last.
  return transparentizedPixmapObject(naturalNamedPixmap(name), width);
}

QPixmap pathPixmap(const QString& path, int width) {
  kit::assertInterfaceThread();
  return scalePixmap(fileImage(path), width);
}

QPixmap pixmapFromData(const QByteArray& data, int width) {
  kit::assertInterfaceThread();
  return scalePixmap(decode(data), width);
}

QPixmap scalePixmap(const QPixmap& pixmap, int width) {
  if (pixmap.isNull()) {
    return {};
  }
  if (width <= 0) {
    return pixmap;
  }
  // The height follows from the width: a 40 by 20 image scaled to width 10 becomes 10 by 5.
  QPixmap scaled = pixmap.scaledToWidth(width, Qt::FastTransformation);
  return scaled.isNull() ? pixmap : scaled;
}

QPixmap transparentizedPixmap(const QString& path, int width) {
  kit::assertInterfaceThread();
  return transparentizedPixmapObject(fileImage(path), width);
}

QPixmap transparentizedPixmapObject(const QPixmap& pixmap, int width) {
  if (pixmap.isNull()) {
    return {};
  }
  QImage image = pixmap.toImage();
  // Starting from the original means that a picture without near-white pixels keeps its own format
  // and does not gain an alpha channel from the conversion.
  QPixmap result = pixmap;
  if (applyNearWhiteTransparency(image)) {
    if (QPixmap changed = QPixmap::fromImage(std::move(image)); !changed.isNull()) {
      result = std::move(changed);
    }
  }
  return scalePixmap(result, width);
}

bool applyNearWhiteTransparency(QImage& image) {
  if (image.isNull()) {
    return false;
  }
  // A failed conversion leaves the image in its old format, and the second check of the format
  // then sends it down the slower path.
  if (image.format() != QImage::Format_RGBA8888) {
    if (QImage converted = image.convertToFormat(QImage::Format_RGBA8888); !converted.isNull()) {
      image = std::move(converted);
    }
  }
  if (image.format() != QImage::Format_RGBA8888) {
    // Without the byte layout we know, go pixel by pixel through Qt.
    bool changed = false;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        QColor c = image.pixelColor(x, y);
        if (isNearWhiteColor(c) && c.alpha() != 0) {
          c.setAlpha(0);
          image.setPixelColor(x, y, c);
          changed = true;
        }
      }
    }
    return changed;
  }
  // RGBA8888 is four bytes a pixel in the order red, green, blue, alpha, on every platform.
  bool changed = false;
  for (int y = 0; y < image.height(); ++y) {
    // scanLine detaches shared pixel data before handing out the pointer, so other copies of the
    // image keep their pixels.
    uchar* p = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x, p += 4) {
      // Skipping pixels that are already transparent makes the result mean a real change: a second
      // run over the same image returns false.
      if (p[0] >= 248 && p[1] >= 248 && p[2] >= 248 && p[3] != 0) {
        // The format is not premultiplied, so the colour bytes may stay as they are beside an
        // alpha of 0.
        p[3] = 0;
        changed = true;
      }
    }
  }
  return changed;
}

bool isNearWhiteColor(const QColor& color) {
  // One darker channel is enough to keep a pixel: (247, 255, 255) is not near-white.
  return color.red() >= 248 && color.green() >= 248 && color.blue() >= 248;
}

std::unique_ptr<QLabel> pixmapLabel(const QString& path, int width) {
  kit::assertInterfaceThread();
  const QPixmap pixmap = pathPixmap(path, width);
  if (pixmap.isNull()) {
    return nullptr;
  }
  // The label has no parent, so the returned pointer is its only owner until the caller passes it
  // on.
  auto label = std::make_unique<QLabel>();
  label->setPixmap(pixmap);
  return label;
}

std::unique_ptr<QLabel> aboutLogoLabel(const QString& name, int width) {
  kit::assertInterfaceThread();
  const QPixmap pixmap = transparentizedNamedPixmap(name, width);
  if (pixmap.isNull()) {
    return nullptr;
  }
  auto label = std::make_unique<QLabel>();
  label->setAlignment(Qt::AlignHCenter);
  label->setPixmap(pixmap);
  return label;
}

}  // namespace dovavarod::images
