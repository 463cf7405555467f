/*
 * Turns a member's name, role, state and removed flag into a small round picture. The letters and
 * the palette are chosen by two independent functions that paint nothing; memberBadgePixmap draws
 * both onto a transparent square and memberBadgeIcon wraps the result. Only the painting asserts
 * the interface thread.
 */
#include "dovavarod/images/badges.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

#include "dovavarod/kit/interface_thread.h"

namespace dovavarod::images {
namespace {

constexpr int kBadgeSide = 22;

// The first n code points, upper-cased.
QString leadingUpper(const QString& text, int n) {
  QString out;
  // Counting in UCS-4 keeps a character outside the basic plane whole, where cutting UTF-16 text
  // could split a surrogate pair.
  const QList<uint> points = text.toUcs4();
  for (int i = 0; i < points.size() && i < n; ++i) {
    // This maps one code point to one code point, so "ß" stays as it is instead of growing to
    // "SS".
    const char32_t upper = QChar::toUpper(points[i]);
    out += QString::fromUcs4(&upper, 1);
  }
  return out;
}

QString firstUpper(const QString& word) { return leadingUpper(word, 1); }

// The words of the text, split at runs of white space.
QStringList words(const QString& text) {
  QStringList out;
  QString word;
  for (const QChar c : text) {
    if (c.isSpace()) {
      if (!word.isEmpty()) {
        out.push_back(word);
        word.clear();
      }
    } else {
      word += c;
    }
  }
  // The last word has no white space after it to trigger the push in the loop.
  if (!word.isEmpty()) {
    out.push_back(word);
  }
  return out;
}

}  // namespace

BadgePalette memberBadgePalette(const QString& role, const QString& state, bool removed) {
  // The order settles overlaps: a removed owner is rose, and an owner whose state is stale is
  // still blue, because the state is looked at last.
  if (removed) {
    return {QColor("#d68a92"), QColor("#b6646f"), QColor("#8a4d56"), QColor("#ffffff")};
  }
  if (role.trimmed().toLower() == QLatin1String("owner")) {
    return {QColor("#7aa4eb"), QColor("#4f74b9"), QColor("#37598f"), QColor("#ffffff")};
  }
  if (!state.trimmed().toLower().contains(QLatin1String("stale"))) {
    return {QColor("#79ba98"), QColor("#4f8b6d"), QColor("#38624e"), QColor("#ffffff")};
  }
  return {QColor("#e0b674"), QColor("#c88b3c"), QColor("#946123"), QColor("#ffffff")};
}

QString memberBadgeLabel(const QString& displayName, const QString& fallback, const QString& role,
                         const QString& state, bool removed) {
  const QStringList parts = words(displayName);
  if (parts.size() >= 2) {
    return firstUpper(parts[0]) + firstUpper(parts[1]);
  }
  if (parts.size() == 1) {
    return leadingUpper(parts[0], 2);
  }
  // These texts are trimmed but not split into words, so a fallback of "ada king" gives "AD", not
  // "AK".
  for (const QString& text : {fallback, role, state}) {
    if (const QString trimmed = text.trimmed(); !trimmed.isEmpty()) {
      return leadingUpper(trimmed, 2);
    }
  }
  return removed ? QStringLiteral("RM") : QStringLiteral("?");
}

QPixmap memberBadgePixmap(const QString& displayName, const QString& fallback, const QString& role,
                          const QString& state, bool removed) {
  kit::assertInterfaceThread();
  const QString letters = memberBadgeLabel(displayName, fallback, role, state, removed);
  const BadgePalette colours = memberBadgePalette(role, state, removed);
  QPixmap pixmap(kBadgeSide, kBadgeSide);
  // A new pixmap has undefined contents. The fill makes the corners outside the circle
  // transparent, and it is also what the caller gets when the painter cannot begin.
  pixmap.fill(QColor(0, 0, 0, 0));
  QPainter painter;
  if (!painter.begin(&pixmap)) {
    return pixmap;
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  QLinearGradient gradient(0, 0, 0, kBadgeSide);
  gradient.setColorAt(0, colours.top);
  gradient.setColorAt(1, colours.bottom);
  painter.setBrush(gradient);
  painter.setPen(QPen(colours.border, 1));
  // The 20 pixel circle sits one pixel in from each side of the 22 pixel square, which leaves room
  // for the outline and its smoothed edge.
  painter.drawEllipse(QRect(1, 1, 20, 20));
  QFont font;
  font.setPointSize(8);
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(colours.text);
  painter.drawText(QRect(0, 0, kBadgeSide, kBadgeSide), Qt::AlignCenter, letters);
  // The painter must let go of the pixmap before it is handed out.
  painter.end();
  return pixmap;
}

QIcon memberBadgeIcon(const QString& displayName, const QString& fallback, const QString& role,
                      const QString& state, bool removed) {
  return QIcon(memberBadgePixmap(displayName, fallback, role, state, removed));
}

}  // namespace dovavarod::images
