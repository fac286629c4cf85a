#pragma once

// QR codes of the shop (scan-to-pay, invite links): the text encoded as bytes at error
// correction level M in the smallest version that holds it, and painted as square dark modules
// on a light ground. A text too long for any version has no code; the view then shows the
// failure in the code's place.
//
// Threads: the event loop's thread (painting); encoding is thread-safe.

#include <QColor>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

namespace tessik::app::shop {

struct QrMatrix {
  int size = 0;
  // Row-major, true for a dark module.
  std::vector<bool> modules;
  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * size + x)]; }
};

// None when the text does not fit (more than 2,331 bytes) or encoding fails.
std::optional<QrMatrix> encodeQr(const std::string& text);

// The code over `area` with `quietZone` pixels of light border, modules scaled to whole-ish
// pixels and centred.
void paintQr(QPainter& painter, const QRectF& area, const QrMatrix& code, qreal quietZone,
             const QColor& dark, const QColor& light);

// A square box that shows the code of its text, or an error mark and `qrCodeGenerationFailed`.
class QrView : public QWidget {
 public:
  QrView(const std::string& text, int side, QWidget* parent = nullptr);
  bool failed() const { return !code_; }
  void setColors(QColor dark, QColor light);
  void setQuietZone(qreal pixels) { quietZone_ = pixels; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QrMatrix> code_;
  QColor dark_ = Qt::black, light_ = Qt::white;
  qreal quietZone_ = 10;
};

}  // namespace tessik::app::shop
