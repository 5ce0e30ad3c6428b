#include "window/gradient_header.h"

#include <QLinearGradient>
#include <QPainter>

namespace window {

GradientHeader::GradientHeader(QWidget* parent) : QWidget(parent), caption_(QString::fromLatin1(CAPTION)) {
  setFixedHeight(HEIGHT);
  QFont f(QStringLiteral("Arial"));
  f.setBold(true);
  setFont(f);
}

void GradientHeader::setCaption(const QString& caption) {
  caption_ = caption;
  update();
}

void GradientHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(rect().topLeft(), rect().topRight());
  g.setColorAt(0.0, QColor(0xad, 0xd8, 0xe6));  // light blue on the left
  g.setColorAt(1.0, QColor(0xc0, 0xc0, 0xc0));  // silver on the right
  p.fillRect(rect(), g);
  p.setPen(QColor(0x00, 0x00, 0x80));  // navy
  p.setFont(font());
  // The caption keeps its two leading spaces: they are its indent.
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, caption_);
}

}  // namespace window
