#pragma once

// The painted splash screen shown while the core opens, with the newest progress lines.
//
// Threads: interface thread only.

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovavarod::launch {

inline constexpr int kSplashWidth = 448;
inline constexpr int kSplashHeight = 304;

struct StartupSplash {
  std::unique_ptr<QSplashScreen> screen;
  // The lines received so far, in order; a line equal to the last one is not added again.
  std::vector<std::string> messages;
  // The logo it was shown with, decoded once for every repaint.
  QPixmap logo;
};

// The splash image for these lines. logo stands in for the embedded logo when given; without
// any logo there is no image.
std::optional<QPixmap> startupSplashPixmap(const std::vector<std::string>& lines,
                                           const QPixmap* logo = nullptr);

// Shows the splash on its first image; none when no image can be made.
std::unique_ptr<StartupSplash> showStartupSplash(const QPixmap* logo = nullptr);

// Appends the trimmed line ("Loading..." when blank) unless it repeats the last one, and
// repaints the splash from all lines, with the splash's own logo unless one is given. Nothing
// without a splash.
void updateSplashMessage(StartupSplash* splash, std::string_view line,
                         const QPixmap* logo = nullptr);

void drawSplashGradientRoundedRect(QPainter* painter, int x, int y, int width, int height,
                                   const QColor& top, const QColor& bottom,
                                   const std::optional<QColor>& border, int radius);
void drawSplashText(QPainter* painter, int x, int y, int width, int height, Qt::Alignment flags,
                    std::string_view text, const std::optional<QColor>& color, int pointSize,
                    int weight);
void drawSplashStatusList(QPainter* painter, const std::vector<std::string>& lines, int x, int y,
                          int width, int height);

}  // namespace dovavarod::launch
