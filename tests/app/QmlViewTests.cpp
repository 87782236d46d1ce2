// Loads the QML views over real view-models and checks what they show; any QML warning (a
// binding to a missing property, a type error) fails the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "app/MenuBarViewModel.h"
#include "app/OnboardingViewModel.h"
#include "app/SymbolImages.h"
#include "tests/app/AppTestSupport.h"

namespace quorvel::testing {
namespace {

// Qt's message handler is a plain function and cannot carry a fixture pointer, so the warnings sit
// in this static list that the handler and the tests share.
std::vector<std::string>& qtWarnings() {
  static std::vector<std::string> warnings;
  return warnings;
}

// Debug and info messages are ignored; warnings and anything more severe are kept and make the
// test fail in TearDown().
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings().push_back(message.toStdString());
}

class QmlViewTest : public ::testing::Test, protected FakeDesktop {
 protected:
  static void SetUpTestSuite() {
    // The platform and the renderer are chosen from the environment, so both variables must be set
    // before the application object and the first scene exist. With these values the views load
    // without a display or a GPU.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // QGuiApplication keeps referring to argc and argv for as long as it lives, so they are
    // static. One application serves the whole process, hence the check for an existing instance.
    static int argc = 1;
    static char name[] = "quorvel_qml_view_tests";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
    qInstallMessageHandler(collectWarnings);
  }

  void SetUp() override {
    // The list outlives a single test, so it is emptied before anything in this test can warn.
    qtWarnings().clear();
    makeApp();
    engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  }
  void TearDown() override {
    // Pending work runs first, so that a warning raised by a late update still counts against this
    // test. The message after the check is evaluated only on failure, so front() is not called on
    // an empty list.
    settle();
    EXPECT_TRUE(qtWarnings().empty()) << qtWarnings().front();
  }

  // Hides the base version and adds a round of Qt events after it, so that updates posted to the
  // event loop reach the views as well.
  void settle() {
    FakeDesktop::settle();
    QCoreApplication::processEvents();
  }

  // The model goes in as an initial property, so it is there before the bindings are first
  // evaluated; setting it afterwards could produce warnings about a null model. Gtest's ASSERT
  // macros need a void function, so failures are recorded with EXPECT and callers check the
  // returned root.
  std::unique_ptr<QObject> load(const char* url, QObject* model) {
    QQmlComponent component(&engine, QUrl(QString::fromUtf8(url)));
    EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> root(component.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue(model)}}));
    EXPECT_TRUE(root) << component.errorString().toStdString();
    return root;
  }
  static QVariant property(QObject* root, const char* objectName, const char* name) {
    QObject* child = root->findChild<QObject*>(QString::fromUtf8(objectName));
    EXPECT_TRUE(child) << objectName;
    // A missing child already fails the check above. The invalid QVariant keeps the test running,
    // but it reads as false or as empty text.
    return child ? child->property(name) : QVariant();
  }

  QQmlEngine engine;
};

TEST_F(QmlViewTest, PanelShowsStateTranscriptAndShortcut) {
  // The model is declared before the root and so outlives it: the view and its bindings go first.
  MenuBarViewModel model(*app, monitors, characters, windows);
  std::unique_ptr<QObject> root = load("qrc:/qml/MenuBarView.qml", &model);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->property("width").toInt(), 280);
  // This is read before settle(), while preparation is still pending; the settle() below lets it
  // finish.
  EXPECT_EQ(property(root.get(), "statusText", "text").toString(), "Downloading AI model...");
  settle();
  EXPECT_EQ(property(root.get(), "statusText", "text").toString(), "Ready to record");
  EXPECT_FALSE(property(root.get(), "transcriptSection", "visible").toBool());
  EXPECT_FALSE(property(root.get(), "recordingRing", "visible").toBool());
  EXPECT_EQ(property(root.get(), "shortcutButton", "label").toString(), "\u2303\u2318S");

  app->toggleRecording();
  settle();
  EXPECT_TRUE(property(root.get(), "recordingRing", "visible").toBool());
  // There is deliberately no settle() after this call: it would complete the transcription, and
  // the "Processing audio..." text would be gone before it could be checked.
  app->toggleRecording();
  EXPECT_TRUE(property(root.get(), "transcriptSection", "visible").toBool());
  EXPECT_EQ(property(root.get(), "transcriptText", "text").toString(), "Processing audio...");
  EXPECT_TRUE(property(root.get(), "transcriptText", "font").value<QFont>().italic());
  settle();
  EXPECT_EQ(property(root.get(), "transcriptText", "text").toString(), "hello world");
  EXPECT_FALSE(property(root.get(), "transcriptText", "font").value<QFont>().italic());

  model.toggleHotkeyRecording();
  EXPECT_EQ(property(root.get(), "shortcutButton", "label").toString(), "Press keys...");
  EXPECT_TRUE(property(root.get(), "shortcutButton", "isRecording").toBool());
  // Leaves the key-recording state again, so that the button no longer waits for keys.
  model.toggleHotkeyRecording();

  // The notice of a shortcut that cannot be grabbed appears with the reason.
  EXPECT_FALSE(property(root.get(), "shortcutProblemRow", "visible").toBool());
  // The refusal has to be in place before updateHotkey(), because that call registers the shortcut
  // and meets it.
  monitors.refuseGlobal = "another application uses this shortcut";
  app->updateHotkey(1, 4352);
  EXPECT_TRUE(property(root.get(), "shortcutProblemRow", "visible").toBool());
  EXPECT_EQ(property(root.get(), "shortcutProblemText", "text").toString(),
            "Shortcut not active: another application uses this shortcut");
}

TEST_F(QmlViewTest, OnboardingShowsRowsAndTheFinishButton) {
  permissions.trusted = false;
  OnboardingViewModel model(*app, permissions, mainQueue);
  model.contentShown();
  std::unique_ptr<QObject> root = load("qrc:/qml/OnboardingView.qml", &model);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->property("width").toInt(), 400);
  EXPECT_EQ(root->property("height").toInt(), 550);
  EXPECT_TRUE(property(root.get(), "microphoneRow", "granted").toBool());
  EXPECT_FALSE(property(root.get(), "accessibilityRow", "granted").toBool());
  // The unfinished button is faded. Alpha is stored as an integer, so 0.3 comes back slightly
  // rounded and needs a tolerance.
  EXPECT_NEAR(property(root.get(), "finishButton", "color").value<QColor>().alphaF(), 0.3, 0.01);

  permissions.trusted = true;
  // Changing the fake does not notify the view: the row turns granted once the model has read the
  // permissions again. The button then becomes fully opaque.
  model.checkPermissions();
  EXPECT_TRUE(property(root.get(), "accessibilityRow", "granted").toBool());
  EXPECT_EQ(property(root.get(), "finishButton", "color").value<QColor>(), QColor("#007aff"));
  model.contentHidden();
}

// Renders each name directly, without a view, and searches for one pixel that proves something was
// drawn. A name added to the views needs adding here too.
TEST_F(QmlViewTest, EverySymbolTheViewsNameIsDrawn) {
  for (const char* name : {"arrow.down.circle", "waveform", "mic.fill", "sparkles", "ellipsis",
                           "exclamationmark.triangle", "keyboard", "keyboard.fill", "lock.shield",
                           "power", "checkmark.circle.fill", "Logo"}) {
    const QImage image = renderSymbol(QString::fromUtf8(name), QColor("#ff3b30"), {32, 32});
    ASSERT_FALSE(image.isNull()) << name;
    // Something is painted, in the colour asked for.
    bool painted = false;
    for (int y = 0; y < image.height() && !painted; ++y) {
      for (int x = 0; x < image.width() && !painted; ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // The requested colour has a red part of 255, so a symbol left black would fail. The logo
        // has colours of its own and is checked for opacity alone.
        painted = pixel.alpha() > 200 && (std::string(name) == "Logo" || pixel.red() > 200);
      }
    }
    EXPECT_TRUE(painted) << name;
  }
}

}  // namespace
}  // namespace quorvel::testing
