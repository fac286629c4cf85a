#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tessik::app::ui::theme {
namespace {

const QString kGlyphFamily = QStringLiteral("Material Icons");

// The app names its glyphs by the code points of a newer icon font; the packaged font puts
// the same pictures (or the nearest ones) elsewhere.
char32_t available(char32_t codePoint) {
  switch (codePoint) {
    case 0xF079C:
      return 0xE88A;  // home
    case 0xE609:
      return 0xE1DB;  // storage
    case 0xE115:
      return 0xE873;  // description
    case 0xE60A:
      return 0xE8CC;  // shopping cart
    case 0xE248:
      return 0xE5D3;  // more
    case 0xE491:
      return 0xE7FD;  // person
    case 0xE57F:
      return 0xE8B8;  // settings
    case 0xE4F4:
      return 0xF10D;  // push pin
    case 0xF2D7:
      return 0xE25A;  // keep on top
    case 0xE516:
      return 0xE931;  // minimise
    case 0xE282:
      return 0xE3E0;  // restore
    case 0xE1AE:
      return 0xE3C6;  // maximise
    case 0xE16A:
      return 0xE5CD;  // close
    case 0xE636:
      return 0xE002;  // warning
    case 0xE637:
      return 0xE031;  // new release
    case 0xE201:
      return 0xE2C4;  // download
    default:
      return codePoint;
  }
}

}  // namespace

QFont glyphFont(int pixelSize) {
  QFont font(kGlyphFamily);
  font.setPixelSize(pixelSize);
  font.setStyleStrategy(QFont::NoFontMerging);
  return font;
}

QString glyphText(char32_t codePoint) {
  const char32_t cp = available(codePoint);
  return QString::fromUcs4(&cp, 1);
}

QIcon glyphIcon(char32_t codePoint, QColor colour) {
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(glyphFont(40));
  painter.setPen(colour);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, glyphText(codePoint));
  return QIcon(pixmap);
}

QIcon appIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  painter.fillPath(box, QColor(0x1a, 0x73, 0xe8));
  painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(18, 22), QPointF(46, 22));
  painter.drawLine(QPointF(32, 22), QPointF(32, 46));
  return QIcon(pixmap);
}

QPalette paletteFromScheme(const ColorScheme& c) {
  const auto colour = [](Argb argb) { return QColor::fromRgba(argb); };
  const QColor container = colour(c.surfaceContainer.value_or(c.surface));
  QPalette p;
  p.setColor(QPalette::Window, colour(c.surface));
  p.setColor(QPalette::WindowText, colour(c.onSurface));
  p.setColor(QPalette::Base, colour(c.surface));
  p.setColor(QPalette::AlternateBase, container);
  p.setColor(QPalette::Text, colour(c.onSurface));
  p.setColor(QPalette::PlaceholderText, colour(c.onSurfaceVariant));
  p.setColor(QPalette::Button, container);
  p.setColor(QPalette::ButtonText, colour(c.onSurface));
  p.setColor(QPalette::BrightText, colour(c.error));
  p.setColor(QPalette::Highlight, colour(c.primary));
  p.setColor(QPalette::HighlightedText, colour(c.onPrimary));
  p.setColor(QPalette::Link, colour(c.primary));
  p.setColor(QPalette::LinkVisited, colour(c.tertiary));
  p.setColor(QPalette::ToolTipBase, colour(c.inverseSurface));
  p.setColor(QPalette::ToolTipText, colour(c.onInverseSurface.value_or(c.surface)));
  p.setColor(QPalette::Light, colour(c.surface));
  p.setColor(QPalette::Midlight, container);
  p.setColor(QPalette::Mid, colour(c.outlineVariant));
  p.setColor(QPalette::Dark, colour(c.outline));
  p.setColor(QPalette::Shadow, colour(c.shadow));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    QColor faded = colour(c.onSurface);
    faded.setAlphaF(0.38f);
    p.setColor(QPalette::Disabled, role, faded);
  }
  return p;
}

QIcon trayIcon(shell::TrayIconColor colour) {
  QColor fill;
  switch (colour) {
    case shell::TrayIconColor::blue:
      fill = QColor(0x1a, 0x73, 0xe8);
      break;
    case shell::TrayIconColor::green:
      fill = QColor(0x1e, 0x8e, 0x3e);
      break;
    case shell::TrayIconColor::red:
      fill = QColor(0xd9, 0x30, 0x25);
      break;
    case shell::TrayIconColor::standard:
      fill = QColor(0x70, 0x75, 0x7a);
      break;
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(fill);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(2, 2, 28, 28));
  painter.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(10, 11), QPointF(22, 11));
  painter.drawLine(QPointF(16, 11), QPointF(16, 23));
  return QIcon(pixmap);
}

}  // namespace tessik::app::ui::theme
