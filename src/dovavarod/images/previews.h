#pragma once

#include <QPixmap>
#include <QString>
#include <string>
#include <string_view>

class QLabel;

namespace dovavarod::images {

// Small previews of local files: a scaled image or a few lines of text, within fixed limits and
// without caching. Only regular files are opened, without blocking. Interface thread only.

inline constexpr qint64 kMaxPreviewImageBytes = 25'165'824;
inline constexpr int kMaxPreviewImageSide = 8192;
inline constexpr qint64 kMaxPreviewImageArea = 25'165'824;
inline constexpr int kDefaultPreviewSide = 320;
inline constexpr int kDefaultPreviewTextBytes = 12'288;
inline constexpr int kDefaultPreviewTextLines = 10;
inline constexpr int kMaxPreviewLineCharacters = 140;

// Whether the path's extension (from the last "." of its last element, trimmed, lower-cased) is
// one of the image extensions, or one of the text extensions.
bool isPreviewableImagePath(std::string_view path);
bool isPreviewableTextPath(std::string_view path);

// DOVAVAROD_DISABLE_IMAGE_PREVIEWS, read at each call, trimmed and lower-cased, is "1", "true",
// "yes" or "on".
bool imagePreviewsDisabled();

// Both sides 1 to 8192, the area at most 25,165,824, and the file 1 to 25,165,824 bytes.
bool allowImagePreview(const QString& path, int width, int height);

// The image decoded directly at a size that fits maxSide (320 for 0 or less; only ever shrunk),
// or null when the file is no previewable image.
QPixmap previewPixmapForDesktopPath(const QString& path, int maxSide);

// Up to maxLines lines (10 for 0 or less) of the first maxBytes bytes (12,288 for 0 or less) of a
// text file, each clamped to 140 characters, with a last line "..." when more was left; empty for
// a binary, blank or unreadable file.
QString previewTextForDesktopPath(const QString& path, int maxBytes, int maxLines);

// The line without trailing spaces and tabs, cut to maxCharacters code points when above 0 (the
// last three of them "..." when maxCharacters is above 3).
std::string clampPreviewLine(std::string_view line, int maxCharacters);

// Shows the image in imageLabel, else the text preview (or the trimmed fallback) in textLabel,
// hiding the other; nothing unless both are given.
void renderImagePreview(QLabel* imageLabel, QLabel* textLabel, const QString& path, int maxSide,
                        const QString& fallbackText);

// Whether renderImagePreview would show a preview rather than the fallback; images are judged by
// the size their reader reports, without decoding. bound changes nothing (callers pass their
// preview side).
bool desktopPathHasPreview(const QString& path, int bound);

}  // namespace dovavarod::images
