/*
 * Formats the build record as plain text and shows it in a modal dialog, under the logo when that
 * loads. The values pass through a trimming helper that fills in defaults, then into a read-only
 * label inside the shared dialog frame. Building is separate from running, so a caller can inspect
 * the dialog without entering a modal loop; the show function joins the two and has the dialog
 * deleted afterwards.
 */
#include "dovavarod/dialogs/about.h"

#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "dovavarod/dialogs/about_internal.h"
#include "dovavarod/dialogs/dialog_frame_internal.h"
#include "dovavarod/images/pixmaps.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/interface_thread.h"
#include "norvex/base/text.h"

namespace dovavarod::dialogs {
namespace {

// Trims first, so a value of only white space counts as missing: " v1.2 " gives "v1.2", while "\t"
// gives the fallback. The result is an owned string and does not depend on the views passed in.
std::string orDefault(std::string_view value, std::string_view fallback) {
  const std::string_view trimmed = norvex::TrimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace

std::string norvexAboutText(std::string_view release, std::string_view commit,
                            std::string_view builtAt) {
  return "Version: " + orDefault(release, "dev") + "\nCommit: " + orDefault(commit, "unknown") +
         "\nBuilt: " + orDefault(builtAt, "unknown") +
         "\n\n\u00a9 The Norvex authors.\nProvided as is, without warranty of any kind.";
}

QDialog* newAboutDialog(const DialogHost& host, const norvex::version::Info& build,
                        const QString& logoName) {
  kit::assertInterfaceThread();
  auto* dialog = new QDialog(host.window.data());
  const DialogBody body =
      buildDialogBody(dialog, QString::fromStdString(host.texts.AboutTitle), 520, 360);
  // A null label means the image did not load, and then the panel is not created either, so no
  // empty frame is left above the text.
  if (std::unique_ptr<QLabel> logo = images::aboutLogoLabel(logoName, 300)) {
    const kit::Panel panel = kit::buildNamedDialogInsetPanel(QStringLiteral("previewInsetPanel"));
    panel.layout->addWidget(logo.release(), 0, Qt::AlignHCenter);
    body.panel->addWidget(panel.widget);
  }
  const kit::Panel well = kit::buildNamedDialogInsetPanel(QStringLiteral("utilityReaderWell"));
  QLabel* text = kit::newPlainLabel(
      QString::fromStdString(norvexAboutText(build.Release, build.Commit, build.BuiltAt)),
      QStringLiteral("dialogInfoText"), true);
  // The text can be selected by mouse and keyboard, so the version lines can be copied into a
  // report.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  well.layout->addWidget(text);
  body.panel->addWidget(well.widget);
  addCloseRow(dialog, body.root, QString::fromStdString(host.texts.Close));
  return dialog;
}

void showAboutDialog(const DialogHost& host, const norvex::version::Info& build) {
  runAndDelete(newAboutDialog(host, build, QString::fromLatin1(images::kLogoName)));
}

}  // namespace dovavarod::dialogs
