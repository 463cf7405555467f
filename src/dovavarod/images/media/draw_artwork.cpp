// The program's icon and logo, drawn as vector shapes; render.sh beside this file redraws the two
// PNGs here. By hand, into any folder:
//   QT_QPA_PLATFORM=offscreen dovavarod_draw_artwork <folder>
// (the target is built on request: cmake --build --preset dev --target dovavarod_draw_artwork).

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// The emblem in a 512 by 512 box: a rounded blue tile carrying a white speech bubble in which
// three peers are joined to each other.
void drawEmblem(QPainter& p) {
  QLinearGradient tile(0, 0, 0, 512);
  tile.setColorAt(0, QColor("#7aaedf"));
  tile.setColorAt(0.55, QColor("#467ab0"));
  tile.setColorAt(1, QColor("#2f5b8c"));
  p.setPen(QPen(QColor("#2a4f78"), 6));
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(16, 16, 480, 480), 108, 108);

  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(92, 104, 328, 250), 84, 84);
  QPainterPath tail;
  tail.moveTo(150, 330);
  tail.lineTo(118, 420);
  tail.lineTo(230, 344);
  tail.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#e6eef7"));
  p.drawPath(bubble.united(tail));

  const QPointF a(176, 268), b(256, 160), c(336, 268);
  p.setPen(QPen(QColor("#467ab0"), 18, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(a, b);
  p.drawLine(b, c);
  p.drawLine(c, a);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#2f5b8c"));
  for (const QPointF& node : {a, b, c}) {
    p.drawEllipse(node, 34, 34);
  }
}

bool drawIcon(const QString& path) {
  QImage icon(512, 512, QImage::Format_RGBA8888);
  icon.fill(Qt::transparent);
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing);
  drawEmblem(p);
  p.end();
  return icon.save(path, "PNG");
}

bool drawLogo(const QString& path) {
  QImage logo(1254, 1254, QImage::Format_RGB888);
  logo.fill(Qt::white);
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.save();
  p.translate(627 - 256 * 1.3, 150);
  p.scale(1.3, 1.3);
  drawEmblem(p);
  p.restore();
  QFont font;
  font.setPixelSize(190);
  font.setWeight(QFont::Bold);
  p.setFont(font);
  p.setPen(QColor("#2f5b8c"));
  p.drawText(QRectF(0, 860, 1254, 260), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Norvex"));
  p.end();
  // Edge pixels that blend almost into the white become white, so every colour left keeps a
  // channel below 240 and survives the program's near-white step.
  for (int y = 0; y < logo.height(); ++y) {
    for (int x = 0; x < logo.width(); ++x) {
      const QColor c = logo.pixelColor(x, y);
      if (c.red() >= 240 && c.green() >= 240 && c.blue() >= 240) {
        logo.setPixelColor(x, y, Qt::white);
      }
    }
  }
  return logo.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: dovavarod_draw_artwork <folder>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!drawIcon(folder + "/norvex_icon.png") || !drawLogo(folder + "/norvex_logo.png")) {
    std::fprintf(stderr, "dovavarod_draw_artwork: cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
