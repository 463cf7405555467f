/*
 * Builds two modal dialogs and turns what the user did in them into plain return values: a form
 * for the profile, checked before it closes, and a guide that pages through tips. Both take their
 * outer layout from the shared dialog helpers, add their own widgets and a button row, then block
 * in runModal. Signals change small shared values while the dialog is open, and the function reads
 * those and the widgets once the loop has ended. The parent can take the dialog down meanwhile, so
 * the guard pointer is tested before a widget is read.
 */
#include "dovavarod/dialogs/first_run.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "dovavarod/dialogs/dialog_frame_internal.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/interface_thread.h"
#include "dovavarod/kit/settings_page.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"

namespace dovavarod::dialogs {
namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// Push buttons inside a QDialog are auto-default unless told otherwise, and Return then presses
// one. With both flags off, Return in the name or age field runs trySave through returnPressed and
// does not press a button as well.
QPushButton* plainButton(const QString& text) {
  auto* button = new QPushButton(text);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

}  // namespace

// The frame owns the dialog and deletes it on return, after the result has been built from the
// fields. The result keeps its defaults, with saved false, unless trySave accepted the dialog.
InitialProfile promptInitialProfile(const DialogHost& host, QWidget* parent,
                                    const InitialProfile& initial) {
  kit::assertInterfaceThread();
  const auto& t = host.texts;
  PromptFrame frame = newPromptDialog(host, parent, qtext(t.InitialDisplayNameTitle),
                                      qtext(t.InitialDisplayNameBody), 500, 420);
  QDialog* dialog = frame.dialog;
  dialog->setProperty("dialogRole", QStringLiteral("initialProfile"));
  auto* name = new QLineEdit(initial.displayName.trimmed());
  name->setObjectName(QStringLiteral("initialDisplayName"));
  name->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(name);
  auto* bio = new QPlainTextEdit(initial.description.trimmed());
  bio->setObjectName(QStringLiteral("utilityReaderWell"));
  bio->setMaximumHeight(72);
  kit::configurePlainTextEditContextMenu(bio);
  // Zero or a negative age counts as not given and leaves the field empty: 0 gives an empty text,
  // 34 gives "34".
  auto* age = new QLineEdit(initial.age > 0 ? QString::number(initial.age) : QString());
  age->setObjectName(QStringLiteral("initialAge"));
  age->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(age);
  frame.panel->addWidget(newPromptFieldLabel(qtext(t.DisplayNameLabel)));
  frame.panel->addWidget(name);
  frame.panel->addWidget(newPromptFieldLabel(qtext(t.DescriptionLabel)));
  frame.panel->addWidget(bio);
  frame.panel->addWidget(newPromptFieldLabel(qtext(t.AgeLabel)));
  frame.panel->addWidget(age);

  QPushButton* save = plainButton(qtext(t.Save));
  save->setObjectName(QStringLiteral("primaryButton"));
  QPushButton* quit = plainButton(qtext(t.TrayQuit));
  frame.root->addWidget(kit::buildTrailingDialogButtons({save, quit}));
  // The lambda below is copied into three connections; through the shared pointer, whichever copy
  // runs hands its parsed age to the code after runModal.
  auto parsedAge = std::make_shared<int64_t>(0);
  // Checks the name, then the age, and stops at the first that fails with the dialog still open.
  // The bio is not checked. The age is stored before accept, so an accepted dialog has its number
  // ready.
  const auto trySave = [dialog, name, age, parsedAge] {
    if (name->text().trimmed().isEmpty()) {
      name->setFocus();
      return;
    }
    auto parsed = viewmodels::parseOptionalAge(age->text().toStdString());
    if (!parsed) {
      age->setFocus();
      return;
    }
    *parsedAge = *parsed;
    dialog->accept();
  };
  QObject::connect(save, &QPushButton::clicked, dialog, trySave);
  QObject::connect(name, &QLineEdit::returnPressed, dialog, trySave);
  QObject::connect(age, &QLineEdit::returnPressed, dialog, trySave);
  QObject::connect(quit, &QPushButton::clicked, dialog, &QDialog::reject);
  name->setFocus();

  const int result = runModal(dialog);
  // A null frame.dialog means the parent was destroyed while the form was open. The name, bio and
  // age pointers are then dangling, so this test has to come before the reads below.
  if (frame.dialog == nullptr || result != QDialog::Accepted) return {};
  return InitialProfile{.displayName = name->text().trimmed(),
                        .description = bio->toPlainText().trimmed(),
                        .age = *parsedAge,
                        .saved = true};
}

// The array order is the order in which the guide shows the tips.
std::array<gettingStartedTip, 4> gettingStartedTips(const catalog::Catalog& t) {
  return {{{t.GettingStartedTipShareTitle, t.GettingStartedTipShareBody},
           {t.GettingStartedTipAddTitle, t.GettingStartedTipAddBody},
           {t.GettingStartedTipChatTitle, t.GettingStartedTipChatBody},
           {t.GettingStartedTipAdvancedTitle, t.GettingStartedTipAdvancedBody}}};
}

bool showGettingStartedGuide(const DialogHost& host, bool showOnStartup) {
  kit::assertInterfaceThread();
  const auto& t = host.texts;
  QPointer<QDialog> dialog = new QDialog(host.window.data());
  dialog->setProperty("dialogRole", QStringLiteral("gettingStarted"));
  // This leaves the top band at index 0 of the root layout and the inset panel at index 1, so a
  // widget inserted at 1 lands between them.
  const DialogBody body = buildDialogBody(dialog, qtext(t.GettingStarted), 520, 340);
  // The body's frame puts the inset panel first; the header card goes above it.
  body.root->insertWidget(
      1, kit::buildDialogHeaderCard(qtext(t.GettingStarted), qtext(t.GettingStartedBody)));
  const kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(QString(), QString());
  body.panel->addWidget(card.widget);
  const kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* tipBody = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  inspector.layout->addWidget(tipBody);
  body.panel->addWidget(inspector.widget);
  const kit::SettingsToggleGroup toggles = kit::newSettingsToggleGroup();
  auto* onStartup = new QCheckBox(qtext(t.GettingStartedShowOnStartup));
  onStartup->setObjectName(QStringLiteral("settingsToggle"));
  onStartup->setChecked(showOnStartup);
  toggles.layout->addWidget(onStartup);
  body.panel->addWidget(toggles.widget);

  QPushButton* previous = plainButton(qtext(t.GettingStartedPrevious));
  previous->setObjectName(QStringLiteral("gettingStartedPrevious"));
  QPushButton* next = plainButton(qtext(t.GettingStartedNext));
  next->setObjectName(QStringLiteral("primaryButton"));
  QPushButton* close = plainButton(qtext(t.Close));
  body.root->addWidget(kit::buildTrailingDialogButtons({previous, next, close}));

  const auto tips = gettingStartedTips(t);
  const int count = static_cast<int>(tips.size());
  // Shared by the copies of the lambdas below, so both buttons move the same position. It stays
  // within 0 and count - 1.
  auto step = std::make_shared<int>(0);
  // Redraws the card for the current step. With four tips, step 0 passes 1 and 4 to the step
  // format and disables Previous; step 3 passes 4 and 4 and disables Next. Capturing by value also
  // copies the catalog behind t, so the guide keeps the texts it opened with.
  const auto show = [=] {
    const auto& tip = tips[static_cast<size_t>(*step)];
    card.title->setText(qtext(tip.Title));
    card.state->setText(qtext(norvex::Sprintf(t.GettingStartedStepFormat, *step + 1, count)));
    tipBody->setText(qtext(tip.Body));
    previous->setEnabled(*step > 0);
    next->setEnabled(*step < count - 1);
  };
  show();
  QObject::connect(previous, &QPushButton::clicked, dialog, [=] {
    if (*step == 0) return;
    --*step;
    show();
  });
  QObject::connect(next, &QPushButton::clicked, dialog, [=] {
    if (*step >= count - 1) return;
    ++*step;
    show();
  });
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  runModal(dialog);
  // The modal result is ignored, so Close and Escape both keep the check box as it stands. If the
  // window took the dialog with it, the box is gone too and the starting value is returned.
  if (dialog == nullptr) return showOnStartup;
  const bool chosen = onStartup->isChecked();
  delete dialog.data();
  return chosen;
}

}  // namespace dovavarod::dialogs
