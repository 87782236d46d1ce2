#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

namespace quorvel {

// The app's symbol images: monochrome SVG drawings in the resources, one per symbol name
// ("mic.fill", "waveform", ...), drawn in the colour the view asks for.
QImage renderSymbol(const QString& name, const QColor& color, const QSize& size);

// Serves "image://symbol/<name>?<colour>" to the QML views (the colour as hex digits AARRGGBB or
// RRGGBB without "#", or a name).
class SymbolImageProvider final : public QQuickImageProvider {
 public:
  SymbolImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace quorvel
