/*
 * Turns a local path into a small scaled picture or a few lines of plain text. Both routes resolve
 * the path, filter it by extension and open it through openRegularFile. The picture route then
 * checks the size a reader reports before decoding, while the text route reads a bounded number of
 * bytes and validates them. renderImagePreview tries the picture first and the text second, and
 * desktopPathHasPreview follows the same order. Nothing is kept between calls, so each one looks
 * at the file afresh.
 */
#include "dovavarod/images/previews.h"

#include <sys/stat.h>

#include <QImageReader>
#include <QLabel>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "dovavarod/images/regular_file.h"
#include "dovavarod/kit/interface_thread.h"
#include "dovavarod/paths/desktop_path.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"

namespace dovavarod::images {
namespace {

constexpr std::array<std::string_view, 8> kImageExtensions{".png", ".jpg",  ".jpeg", ".gif",
                                                           ".bmp", ".webp", ".tif",  ".tiff"};
// No entry is in kImageExtensions too, so an image that fails its checks is never shown as text.
// Entries must be lower case with their dot, the form extensionOf yields.
constexpr std::array<std::string_view, 35> kTextExtensions{
    ".c",    ".h",    ".cc",   ".go",   ".js",   ".kt",   ".md",    ".py",      ".rs",
    ".sh",   ".ts",   ".cfg",  ".cpp",  ".css",  ".csv",  ".hpp",   ".ini",     ".log",
    ".rst",  ".sql",  ".tsv",  ".txt",  ".xml",  ".yml",  ".zsh",   ".bash",    ".conf",
    ".fish", ".html", ".java", ".json", ".toml", ".yaml", ".proto", ".markdown"};

std::string extensionOf(std::string_view path) {
  return norvex::ToLower(norvex::TrimSpace(norvex::FilepathExt(path)));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view path) {
  const std::string ext = extensionOf(path);
  return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

// The trimmed path when it exists, else empty.
QString existing(const QString& path) {
  const paths::DesktopPath found = paths::existingDesktopPath(path.toStdString());
  return found.exists ? QString::fromStdString(found.path) : QString();
}

bool imageFileSizeAllowed(qint64 size) { return size >= 1 && size <= kMaxPreviewImageBytes; }

// The size the reader reports for a previewable image file, without decoding; invalid when the
// file is not one. The reader is left on the open file for a decode that follows.
struct ImageProbe {
  // Declared before the reader, which holds a bare pointer to it: members are destroyed in reverse
  // order, so the reader goes first.
  std::unique_ptr<QFile> file;
  std::unique_ptr<QImageReader> reader;
  // Set only once every check has passed. A rejected probe may still hold a file or a reader, so
  // callers must test this and not the pointers.
  QSize size;
};

ImageProbe probeImage(const QString& path) {
  ImageProbe probe;
  const QString found = existing(path);
  if (found.isEmpty() || !isPreviewableImagePath(found.toStdString()) || imagePreviewsDisabled()) {
    return probe;
  }
  probe.file = openRegularFile(found);
  if (probe.file == nullptr || !imageFileSizeAllowed(probe.file->size())) {
    return probe;
  }
  probe.reader = std::make_unique<QImageReader>(probe.file.get());
  // read() turns the picture after scaling it, while size() gives the stored orientation. The
  // limits treat width and height alike, so a quarter turn does not change what fits.
  probe.reader->setAutoTransform(true);
  if (!probe.reader->canRead()) {
    return probe;
  }
  const QSize size = probe.reader->size();
  if (size.width() <= 0 || size.height() <= 0 ||
      !allowImagePreview(found, size.width(), size.height())) {
    return probe;
  }
  probe.size = size;
  return probe;
}

// Keeps the proportions by integer division and never enlarges. 1000x2000 at 228 first becomes
// 228x456; the height step works on that result and gives 114x228. 5000x1 would round to a height
// of 0, so each side is held at 1 or more.
QSize fitWithin(QSize size, int maxSide) {
  if (maxSide <= 0) {
    maxSide = kDefaultPreviewSide;
  }
  qint64 w = size.width();
  qint64 h = size.height();
  if (w > maxSide) {
    h = std::max<qint64>(1, h * maxSide / w);
    w = maxSide;
  }
  if (h > maxSide) {
    w = std::max<qint64>(1, maxSide * w / h);
    h = maxSide;
  }
  return {static_cast<int>(std::max<qint64>(1, w)), static_cast<int>(std::max<qint64>(1, h))};
}

bool disablingWord(std::string_view value) {
  const std::string v = norvex::ToLower(norvex::TrimSpace(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

bool isPreviewableImagePath(std::string_view path) { return listed(kImageExtensions, path); }

bool isPreviewableTextPath(std::string_view path) { return listed(kTextExtensions, path); }

bool imagePreviewsDisabled() {
  const char* value = std::getenv("DOVAVAROD_DISABLE_IMAGE_PREVIEWS");
  return value != nullptr && disablingWord(value);
}

bool allowImagePreview(const QString& path, int width, int height) {
  // The area can fail where both sides pass: 5000x5100 is 25,500,000 and refused, while 8192x3072
  // is exactly 25,165,824 and allowed.
  if (width < 1 || height < 1 || width > kMaxPreviewImageSide || height > kMaxPreviewImageSide ||
      qint64{width} * height > kMaxPreviewImageArea) {
    return false;
  }
  struct stat st {};
  const QByteArray name = QFile::encodeName(path.trimmed());
  return !name.isEmpty() && ::stat(name.constData(), &st) == 0 && imageFileSizeAllowed(st.st_size);
}

QPixmap previewPixmapForDesktopPath(const QString& path, int maxSide) {
  kit::assertInterfaceThread();
  ImageProbe probe = probeImage(path);
  if (!probe.size.isValid()) {
    return {};
  }
  probe.reader->setScaledSize(fitWithin(probe.size, maxSide));
  const QImage image = probe.reader->read();
  if (image.isNull()) {
    return {};
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  return pixmap.isNull() ? QPixmap() : pixmap;
}

QString previewTextForDesktopPath(const QString& path, int maxBytes, int maxLines) {
  kit::assertInterfaceThread();
  const QString found = existing(path);
  if (found.isEmpty() || !isPreviewableTextPath(found.toStdString())) {
    return {};
  }
  auto file = openRegularFile(found);
  if (file == nullptr) {
    return {};
  }
  if (maxBytes <= 0) {
    maxBytes = kDefaultPreviewTextBytes;
  }
  if (maxLines <= 0) {
    maxLines = kDefaultPreviewTextLines;
  }
  // One byte past the limit shows whether more follows; it is left out of kept.
  const QByteArray read = file->read(qint64{maxBytes} + 1);
  if (read.isEmpty()) {
    return {};
  }
  const bool longer = read.size() > maxBytes;
  std::string kept(read.constData(),
                   static_cast<std::size_t>(std::min<qsizetype>(read.size(), maxBytes)));
  // Only the kept bytes are judged. A limit that falls inside a multi-byte character leaves an
  // incomplete sequence, and the whole preview is then empty.
  if (kept.find('\0') != std::string::npos || !norvex::ValidUTF8(kept)) {
    return {};
  }
  std::string text;
  text.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == '\r') {
      text += '\n';
      if (i + 1 < kept.size() && kept[i + 1] == '\n') {
        ++i;
      }
    } else {
      text += kept[i];
    }
  }
  // Trimming the whole text removes leading blank lines and the first line's indent; later lines
  // keep theirs. body and lines are views into text, which must stay unchanged until out is built.
  const std::string_view body = norvex::TrimSpace(text);
  if (body.empty()) {
    return {};
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string_view::npos ? body.npos : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  const std::size_t taken = std::min<std::size_t>(lines.size(), static_cast<std::size_t>(maxLines));
  std::string out;
  for (std::size_t i = 0; i < taken; ++i) {
    std::string line;
    for (const char c : lines[i]) {
      // Expanded before clamping, so a tab counts as four of the line's 140 characters.
      if (c == '\t') {
        line += "    ";
      } else {
        line += c;
      }
    }
    if (i > 0) {
      out += '\n';
    }
    out += clampPreviewLine(line, kMaxPreviewLineCharacters);
  }
  // The mark comes on top of the lines taken: eleven short lines at a maximum of 10 give ten lines
  // and this one.
  if (lines.size() > taken || longer) {
    out += "\n...";
  }
  return QString::fromStdString(out);
}

std::string clampPreviewLine(std::string_view line, int maxCharacters) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (maxCharacters <= 0) {
    return std::string(line);
  }
  // Byte offsets of the first maxCharacters + 1 code points: enough to know whether to cut.
  std::vector<std::size_t> starts;
  const auto limit = static_cast<std::size_t>(maxCharacters);
  for (std::size_t i = 0; i < line.size() && starts.size() <= limit;) {
    starts.push_back(i);
    const norvex::DecodedRune r = norvex::DecodeRune(line.substr(i));
    // A step of at least one byte keeps the loop moving even when the decoder reports a size of 0.
    i += r.size > 0 ? static_cast<std::size_t>(r.size) : 1;
  }
  if (starts.size() <= static_cast<std::size_t>(maxCharacters)) {
    return std::string(line);
  }
  // Five 3-byte characters at a maximum of 4 give starts 0, 3, 6, 9 and 12; the cut is at
  // starts[1], leaving one character and the dots. At 3 or less the dots would leave no room for
  // text, so the line is simply cut.
  if (maxCharacters > 3) {
    return std::string(line.substr(0, starts[static_cast<std::size_t>(maxCharacters - 3)])) + "...";
  }
  return std::string(line.substr(0, starts[static_cast<std::size_t>(maxCharacters)]));
}

void renderImagePreview(QLabel* imageLabel, QLabel* textLabel, const QString& path, int maxSide,
                        const QString& fallbackText) {
  if (imageLabel == nullptr || textLabel == nullptr) {
    return;
  }
  kit::assertInterfaceThread();
  if (const QPixmap pixmap = previewPixmapForDesktopPath(path, maxSide); !pixmap.isNull()) {
    imageLabel->setPixmap(pixmap);
    imageLabel->setVisible(true);
    textLabel->setVisible(false);
    return;
  }
  // Cleared as well as hidden, so the label gives up the picture of an earlier call.
  imageLabel->clear();
  imageLabel->setVisible(false);
  QString text =
      previewTextForDesktopPath(path, kDefaultPreviewTextBytes, kDefaultPreviewTextLines);
  if (text.isEmpty()) {
    text = fallbackText.trimmed();
  }
  // A label guesses at rich text by default; plain text shows any markup in the file literally.
  textLabel->setTextFormat(Qt::PlainText);
  textLabel->setText(text);
  textLabel->setVisible(true);
}

bool desktopPathHasPreview(const QString& path, int /*bound*/) {
  kit::assertInterfaceThread();
  if (path.trimmed().isEmpty()) {
    return false;
  }
  if (probeImage(path).size.isValid()) {
    return true;
  }
  return !previewTextForDesktopPath(path, kDefaultPreviewTextBytes, kDefaultPreviewTextLines)
              .isEmpty();
}

}  // namespace dovavarod::images
