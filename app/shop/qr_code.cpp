#include "shop/qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

#include "ui/app_messages.h"

namespace tessik::app::shop {

std::optional<QrMatrix> encodeQr(const std::string& text) {
  // Version 0: the smallest that holds the data; the data as bytes (8-bit mode).
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrMatrix m;
  m.size = code->width;
  m.modules.resize(static_cast<std::size_t>(m.size * m.size));
  for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
  return m;
}

void paintQr(QPainter& painter, const QRectF& area, const QrMatrix& code, qreal quietZone,
             const QColor& dark, const QColor& light) {
  painter.fillRect(area, light);
  const QRectF inner = area.adjusted(quietZone, quietZone, -quietZone, -quietZone);
  const qreal side = std::min(inner.width(), inner.height());
  if (side <= 0 || code.size <= 0) return;
  const qreal module = side / code.size;
  const QPointF origin(inner.center().x() - side / 2, inner.center().y() - side / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.dark(x, y)) continue;
      // Edges from the rounded grid, so neighbouring modules meet without seams.
      const QPointF a(origin.x() + x * module, origin.y() + y * module);
      const QPointF b(origin.x() + (x + 1) * module, origin.y() + (y + 1) * module);
      painter.fillRect(QRectF(a, b), dark);
    }
  }
  painter.restore();
}

QrView::QrView(const std::string& text, int side, QWidget* parent)
    : QWidget(parent), code_(encodeQr(text)) {
  setFixedSize(side, side);
  setAccessibleName(code_ ? QStringLiteral("QR code")
                          : ui::messages::text("qrCodeGenerationFailed"));
}

void QrView::setColors(QColor dark, QColor light) {
  dark_ = dark;
  light_ = light;
  update();
}

void QrView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (code_) {
    paintQr(p, rect(), *code_, quietZone_, dark_, light_);
    return;
  }
  // The error mark (a circled "!") over the failure text.
  p.setRenderHint(QPainter::Antialiasing);
  const QColor error(0xB3, 0x26, 0x1E);
  const QRectF mark(width() / 2.0 - 24, height() / 2.0 - 44, 48, 48);
  p.setPen(QPen(error, 4));
  p.drawEllipse(mark.adjusted(2, 2, -2, -2));
  QFont f = font();
  f.setBold(true);
  f.setPixelSize(28);
  p.setFont(f);
  p.drawText(mark, Qt::AlignCenter, QStringLiteral("!"));
  f.setBold(false);
  f.setPixelSize(13);
  p.setFont(f);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRectF(0, mark.bottom() + 8, width(), 40), Qt::AlignHCenter | Qt::TextWordWrap,
             ui::messages::text("qrCodeGenerationFailed"));
}

}  // namespace tessik::app::shop
