#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace dovavarod::images {

// The round badges that mark channel members. Interface thread only.

// The four colours of a badge.
struct BadgePalette {
  QColor top;
  QColor bottom;
  QColor border;
  QColor text;
  bool operator==(const BadgePalette&) const = default;
};

// Rose for a removed member, else blue for the role "owner", else green unless the state
// mentions "stale", which is amber; role and state trimmed and lower-cased first.
BadgePalette memberBadgePalette(const QString& role, const QString& state, bool removed);

// One or two upper-case letters: the initials of the first two words of the name, or the first
// two characters of its only word; for a blank name, of the first non-blank of fallback, role and
// state; "RM" for a removed member and "?" otherwise when all are blank.
QString memberBadgeLabel(const QString& displayName, const QString& fallback, const QString& role,
                         const QString& state, bool removed);

// A 22 by 22 icon: a gradient circle with the letters in the middle. Fully transparent when
// painting cannot begin.
QIcon memberBadgeIcon(const QString& displayName, const QString& fallback, const QString& role,
                      const QString& state, bool removed);

// The badge's pixmap itself (what memberBadgeIcon wraps).
QPixmap memberBadgePixmap(const QString& displayName, const QString& fallback, const QString& role,
                          const QString& state, bool removed);

}  // namespace dovavarod::images
