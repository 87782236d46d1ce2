/*
 * Draws SVG resources in a requested colour by rewriting their text before rendering. The image
 * provider splits a QML id into name and colour, settles fallbacks for colour and size, and passes
 * the result to renderSymbol. An unknown symbol name ends as a null image.
 */
#include "app/SymbolImages.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QRegularExpression>

namespace quorvel {

QImage renderSymbol(const QString& name, const QColor& color, const QSize& size) {
  QFile file(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  // The drawings paint in "currentColor"; the SVG renderer gets the colour spelled out, with
  // the alpha as an opacity of its own (SVG colours carry none).
  svg.replace("fill=\"currentColor\"", QStringLiteral("fill=\"%1\" fill-opacity=\"%2\"")
                                           .arg(color.name(QColor::HexRgb))
                                           .arg(color.alphaF())
                                           .toUtf8());
  svg.replace("stroke=\"currentColor\"", QStringLiteral("stroke=\"%1\" stroke-opacity=\"%2\"")
                                             .arg(color.name(QColor::HexRgb))
                                             .arg(color.alphaF())
                                             .toUtf8());
  // The buffer reads svg in place, so the colour replacements have to be finished before it is
  // opened.
  QBuffer buffer(&svg);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "svg");
  // Without a usable size the drawing renders at its own default size.
  if (size.isValid() && !size.isEmpty()) reader.setScaledSize(size);
  return reader.read();
}

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

// For "mic.fill?80FF0000" the name is "mic.fill" and the colour becomes "#80FF0000", which
// renderSymbol writes as #ff0000 with an opacity of about 0.502. An id without "?" is drawn in
// black, and so is one whose colour can't be parsed.
QImage SymbolImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  const qsizetype query = id.indexOf(QLatin1Char('?'));
  const QString name = query < 0 ? id : id.left(query);
  // A '#' would end the URL, so colours come as bare hex digits.
  QString spelled = query < 0 ? QStringLiteral("black") : id.mid(query + 1);
  static const QRegularExpression hex(QStringLiteral("^([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$"));
  if (hex.match(spelled).hasMatch()) spelled.prepend(QLatin1Char('#'));
  const QColor color(spelled);
  const QSize wanted =
      requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(48, 48);
  QImage image = renderSymbol(name, color.isValid() ? color : QColor(Qt::black), wanted);
  // Reports the size of the image actually produced, which is 0 by 0 when rendering failed.
  if (size) *size = image.size();
  return image;
}

}  // namespace quorvel
