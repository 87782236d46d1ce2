/*
 * Writes text to the desktop clipboard and, separately, to the selection pasted with the middle
 * mouse button. Without a Qt clipboard, setString() returns false and the others do nothing.
 */
#include "app/platform/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quorvel {

void QtClipboard::clearContents() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear(QClipboard::Clipboard);
}

bool QtClipboard::setString(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
  return true;
}

void QtClipboard::setPrimarySelection(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Platforms without a primary selection are skipped silently.
  if (clipboard && clipboard->supportsSelection()) {
    clipboard->setText(QString::fromStdString(text), QClipboard::Selection);
  }
}

}  // namespace quorvel
