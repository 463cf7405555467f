/*
 * Builds the startup splash as one finished pixmap and swaps a new one into the window whenever
 * progress arrives. Showing comes first: it settles which logo to use, paints an image with no
 * lines yet and hands back the state that later updates need. An update records its line in that
 * state and repaints the whole canvas from the stored lines and logo. The drawing helpers leave
 * their pen, brush and font set on the painter, so each sets what it depends on.
 */
#include "dovavarod/launch/splash.h"

#include <QApplication>
#include <QFont>
#include <QLinearGradient>
#include <QMouseEvent>
#include <algorithm>

#include "dovavarod/images/pixmaps.h"
#include "norvex/base/text.h"

namespace dovavarod::launch {
namespace {

// A splash screen that a click does not hide.
class StickySplash : public QSplashScreen {
 public:
  explicit StickySplash(const QPixmap& pixmap) : QSplashScreen(pixmap) {}

 protected:
  // QSplashScreen's own handler hides the window on a press, so it must not be called from here.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

// The carried logo with its white made transparent, else the icon, else either as carried.
QPixmap embeddedLogo() {
  // Both names are tried for transparency first, so a transparent icon wins over an opaque logo.
  for (const char* name : {images::kLogoName, images::kIconName}) {
    QPixmap p = images::transparentizedNamedPixmap(QString::fromLatin1(name), 0);
    if (!p.isNull()) return p;
  }
  for (const char* name : {images::kLogoName, images::kIconName}) {
    QPixmap p = images::namedPixmap(QString::fromLatin1(name), 0);
    if (!p.isNull()) return p;
  }
  return {};
}

// The width the logo has at 92 pixels high, capped at 224: 100x200 gives 46, while 300x100 gives
// 276 and so 224. A result that rounds down to 0 also becomes 224.
int logoTargetWidth(const QPixmap& logo) {
  if (logo.height() <= 0) return 224;
  const int w = logo.width() * 92 / logo.height();
  return (w >= 1 && w <= 223) ? w : 224;
}

// The size is passed because a string_view need not end in a null byte.
QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

void drawSplashGradientRoundedRect(QPainter* painter, int x, int y, int width, int height,
                                   const QColor& top, const QColor& bottom,
                                   const std::optional<QColor>& border, int radius) {
  if (painter == nullptr || width <= 0 || height <= 0) return;
  QLinearGradient gradient(x, y, x, y + height);
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  painter->setPen(Qt::NoPen);
  painter->setBrush(gradient);
  painter->drawRoundedRect(QRect(x, y, width, height), radius, radius);
  if (border) {
    // The outline is a second pass with no brush, so it leaves the gradient beneath intact.
    painter->setPen(QPen(*border, 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRect(x, y, width, height), radius, radius);
  }
}

void drawSplashText(QPainter* painter, int x, int y, int width, int height, Qt::Alignment flags,
                    std::string_view text, const std::optional<QColor>& color, int pointSize,
                    int weight) {
  if (painter == nullptr || norvex::TrimSpace(text).empty()) return;
  QFont font = painter->font();
  font.setPointSize(pointSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  painter->setFont(font);
  // Without a color the text takes whatever pen the painter already has.
  if (color) painter->setPen(*color);
  painter->drawText(QRect(x, y, width, height), static_cast<int>(flags), qtext(text));
}

void drawSplashStatusList(QPainter* painter, const std::vector<std::string>& lines, int x, int y,
                          int width, int height) {
  if (painter == nullptr) return;
  static const std::vector<std::string> waiting = {"Waiting for startup tasks..."};
  const std::vector<std::string>& all = lines.empty() ? waiting : lines;
  // One row per 18 pixels, at most four: a height of 50 gives 2. The clamp to 0 comes before the
  // cast, as a negative int would turn into a huge size_t.
  const size_t room = static_cast<size_t>(std::max(0, std::min(4, height / 18)));
  const size_t shown = std::min(room, all.size());
  // Skips the oldest lines: with 5 lines and 2 rows, first is 3 and the last two are drawn, newest
  // at the bottom.
  const size_t first = all.size() - shown;
  for (size_t i = 0; i < shown; ++i) {
    const int row = y + 18 * static_cast<int>(i);
    const bool newest = i + 1 == shown;
    const QColor dot(newest ? "#4d687f" : "#9aadb9");
    const QColor text(newest ? "#35536b" : "#708495");
    painter->setPen(dot);
    painter->setBrush(dot);
    painter->drawEllipse(QRect(x, row + 6, 6, 6));
    drawSplashText(painter, x + 14, row, width - 14, 18, Qt::AlignLeft | Qt::AlignVCenter,
                   norvex::TrimSpace(all[first + i]), text, 8, newest ? 600 : 400);
  }
}

std::optional<QPixmap> startupSplashPixmap(const std::vector<std::string>& lines,
                                           const QPixmap* logoIn) {
  QPixmap logo = logoIn != nullptr ? *logoIn : embeddedLogo();
  // A given logo that is null ends here too; the embedded one is not tried in its place.
  if (logo.isNull()) return std::nullopt;
  const int target = logoTargetWidth(logo);
  // Only shrinks: a 50x50 logo has a target of 92 but stays at 50.
  if (logo.width() > target) {
    QPixmap scaled = logo.scaledToWidth(target, Qt::SmoothTransformation);
    if (!scaled.isNull()) logo = scaled;
  }

  QPixmap canvas(kSplashWidth, kSplashHeight);
  // If the canvas cannot be made or painted on, the bare logo serves as the splash.
  if (canvas.isNull()) return logo;
  canvas.fill(QColor("#eef4fb"));
  QPainter painter;
  if (!painter.begin(&canvas)) return logo;
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);

  painter.fillRect(0, 0, kSplashWidth, kSplashHeight, QColor("#edf4fb"));
  painter.fillRect(0, 0, kSplashWidth, 152, QColor("#f8fbfe"));
  drawSplashGradientRoundedRect(&painter, 14, 14, 420, 276, QColor("#ffffff"), QColor("#d7e1ea"),
                                QColor("#8ea2b4"), 18);
  painter.fillRect(16, 16, 416, 1, QColor("#ffffff"));
  painter.setOpacity(0.9);
  // Centered across the canvas and in the 112 pixels below y = 52: a 100x92 logo lands at (174,
  // 62).
  painter.drawPixmap((kSplashWidth - logo.width()) / 2, (112 - logo.height()) / 2 + 52, logo);
  // Opacity stays on the painter, so without this the panel and its text would be translucent too.
  painter.setOpacity(1);
  drawSplashGradientRoundedRect(&painter, 30, 184, 388, 88, QColor("#ffffff"), QColor("#dbe5ee"),
                                QColor("#93a7b8"), 14);
  drawSplashText(&painter, 48, 192, 352, 16, Qt::AlignLeft | Qt::AlignVCenter, "Starting services",
                 QColor("#738797"), 8, 600);
  drawSplashStatusList(&painter, lines, 50, 215, 348, 50);
  // Releases the canvas before it is returned; the painter's destructor would run only after the
  // return value was made.
  painter.end();
  return canvas;
}

std::unique_ptr<StartupSplash> showStartupSplash(const QPixmap* logo) {
  const QPixmap chosen = logo != nullptr ? *logo : embeddedLogo();
  auto image = startupSplashPixmap({}, &chosen);
  if (!image || image->isNull()) return nullptr;
  auto splash = std::make_unique<StartupSplash>();
  // Kept so that updates need not load the embedded logo again.
  splash->logo = chosen;
  splash->screen = std::make_unique<StickySplash>(*image);
  splash->screen->show();
  splash->screen->raise();
  splash->screen->activateWindow();
  splash->screen->repaint();
  // Handles pending window events now, as the caller may not be back in the event loop for a
  // while.
  QApplication::processEvents();
  return splash;
}

void updateSplashMessage(StartupSplash* splash, std::string_view line, const QPixmap* logo) {
  if (splash == nullptr) return;
  std::string text(norvex::TrimSpace(line));
  if (text.empty()) text = "Loading...";
  // Only neighbors are compared, so A, B, A is stored as three lines.
  if (splash->messages.empty() || splash->messages.back() != text) {
    splash->messages.push_back(std::move(text));
  }
  auto image = startupSplashPixmap(splash->messages, logo != nullptr ? logo : &splash->logo);
  // The line is already stored by now, so it shows up in the next image that succeeds.
  if (!image || image->isNull() || !splash->screen) return;
  splash->screen->setPixmap(*image);
  // Paints at once instead of waiting for the event loop.
  splash->screen->repaint();
}

}  // namespace dovavarod::launch
