/*
 * Drives the prompts, notices and about dialog through real widgets and checks what the user sees
 * and what the call returns. These calls block in a modal loop, so each test first sets up a
 * ModalAnswer whose callback receives the open dialog, inspects it and closes it; then the
 * blocking call is made and its result compared. The fixture gives each test a fresh shown window
 * and English texts. Widgets are found by object name, so renaming one in the dialogs breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/about.h"
#include "dovavarod/dialogs/about_internal.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/kit_test_util.h"

namespace dovavarod::dialogs {
namespace {

using kit::ModalAnswer;

class DialogsTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test may destroy the window or change the language without
  // affecting the next one.
  void SetUp() override {
    window_ = std::make_unique<QWidget>();
    window_->resize(840, 560);
    window_->show();
    host_.window = window_.get();
    host_.texts = catalog::Text("en");
  }

  // Saves the dialog as it looks, beside the test binary.
  static void keep(QDialog* dialog, const char* name) {
    dialog->grab().save(kit::artifactDir("dialogs") + "/" + name + ".png");
  }
  // Finds the first button with exactly this text, for buttons the tests know by label alone. The
  // result is null when none matches, and the text depends on the language in host_.texts.
  static QPushButton* button(QDialog* d, const QString& text) {
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      if (b->text() == text) {
        return b;
      }
    }
    return nullptr;
  }

  // Held by pointer so that a test can destroy the window while a dialog is open on it.
  std::unique_ptr<QWidget> window_;
  DialogHost host_;
};

TEST_F(DialogsTest, RequiredEntryCannotBeAcceptedBlank) {
  TextAnswer answer;
  // Has to exist before promptTextInput is called, since that call does not return until the
  // callback has closed the dialog.
  ModalAnswer modal([this](QDialog* d) {
    keep(d, "prompt_required");
    EXPECT_EQ(d->objectName(), "appDialog");
    EXPECT_EQ(d->parentWidget(), window_.get());
    EXPECT_EQ(d->minimumSize(), QSize(560, 240));
    EXPECT_TRUE(d->isModal());
    auto* field = d->findChild<QLineEdit*>();
    QPushButton* save = d->findChild<QPushButton*>("primaryButton");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(field->isClearButtonEnabled());
    EXPECT_FALSE(save->isEnabled());
    field->setFocus();
    // Three spaces are text but still blank after trimming, so the button has to stay disabled.
    QTest::keyClicks(field, "   ");
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(d->isVisible());
    // The refused Return leaves the dialog open with the blank text selected, so the next typing
    // replaces it. The field then holds "  my name " and the answer is trimmed to "my name".
    EXPECT_EQ(field->selectedText(), "   ");
    QTest::keyClicks(field, "  my name ");
    EXPECT_TRUE(save->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
  });
  answer = promptTextInput(host_, "Name", "  Who are you?  ");
  EXPECT_TRUE(modal.answered());
  EXPECT_FALSE(modal.late());
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(answer.text, "my name");
}

// Runs an entry that may stay empty through each way of ending it. An accepted empty text and a
// cancelled prompt both give "", so accepted is the only thing that tells them apart.
TEST_F(DialogsTest, OptionalEntryAndCancel) {
  struct Case {
    const char* what;
    std::function<void(QDialog*)> act;
    TextAnswer expected;
  };
  const Case cases[] = {
      {"accepted empty",
       [](QDialog* d) { d->findChild<QPushButton*>("primaryButton")->click(); },
       {"", true}},
      {"Close", [](QDialog* d) { button(d, "Close")->click(); }, {"", false}},
      {"Escape",
       [](QDialog* d) {
         // Text typed before Escape must not leak into the answer, which is expected to be empty.
         QTest::keyClicks(d->findChild<QLineEdit*>(), "typed");
         QTest::keyClick(d->findChild<QLineEdit*>(), Qt::Key_Escape);
       },
       {"", false}},
      {"window closed", [](QDialog* d) { d->close(); }, {"", false}},
      {"typed",
       [](QDialog* d) {
         // The spaces around the value are trimmed for password entries too: " secret " comes back
         // as "secret".
         QTest::keyClicks(d->findChild<QLineEdit*>(), " secret ");
         QTest::keyClick(d->findChild<QLineEdit*>(), Qt::Key_Return);
       },
       {"secret", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModalAnswer modal([&](QDialog* d) {
      EXPECT_EQ(d->findChild<QLineEdit*>()->echoMode(), QLineEdit::Password);
      EXPECT_EQ(d->findChild<QPushButton*>("primaryButton")->text(), "Share Member Code");
      EXPECT_TRUE(d->findChild<QPushButton*>("primaryButton")->isEnabled());
      c.act(d);
    });
    const TextAnswer got = promptOptionalValue(host_, "Share Member Code", "Optional Password",
                                               "Share Member Code", QLineEdit::Password);
    EXPECT_TRUE(modal.answered());
    EXPECT_FALSE(modal.late());
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.accepted, c.expected.accepted);
  }
}

// Covers the fallbacks for blank labels, then reuses the same entry as a single-line prompt. A
// blank accept label becomes "Save", a blank cancel label "Close", and a blank body or field label
// shows nothing.
TEST_F(DialogsTest, EntryLabelsInitialTextAndMultiLine) {
  TextEntry entry;
  entry.title = "Import";
  entry.body = "   ";
  entry.fieldLabel = " \t ";
  entry.multiLine = true;
  entry.initialText = "  first line  ";
  entry.acceptLabel = "  ";
  entry.cancelLabel = "";
  entry.required = true;
  ModalAnswer modal([](QDialog* d) {
    keep(d, "prompt_multiline");
    EXPECT_EQ(d->minimumSize(), QSize(620, 360));
    EXPECT_EQ(d->findChildren<QLabel*>("dialogInfoText").size(), 0);     // blank field label
    EXPECT_TRUE(d->findChild<QLabel*>("utilityStateText")->isHidden());  // blank body
    auto* edit = d->findChild<QPlainTextEdit*>("utilityReaderWell");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->toPlainText(), "first line");
    QPushButton* save = d->findChild<QPushButton*>("primaryButton");
    EXPECT_EQ(save->text(), "Save");
    ASSERT_NE(button(d, "Close"), nullptr);
    edit->setFocus();
    edit->moveCursor(QTextCursor::End);
    // In a multi-line field Return adds a line instead of accepting, so the dialog must still be
    // open afterwards.
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClicks(edit, "second\t");
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(edit->toPlainText(), "first line\nsecond\t");
    EXPECT_FALSE(edit->tabChangesFocus());  // Tab is typed, as above, not a focus move
    save->click();
  });
  const TextAnswer got = promptTextEntryDialog(host_, entry);
  EXPECT_TRUE(modal.answered());
  EXPECT_TRUE(got.accepted);
  // The field held "first line\nsecond\t" when saved. Trimming removes the tab at the end but
  // keeps the line break inside.
  EXPECT_EQ(got.text, "first line\nsecond");
  EXPECT_TRUE(window_->findChildren<QDialog*>().isEmpty()) << "an answered prompt stays behind";

  // The other fields keep their values from above, so the trimmed initial text "first line" is
  // expected again, this time in a QLineEdit.
  entry.multiLine = false;
  entry.fieldLabel = " Invite code ";
  entry.body = " <b>body</b> ";
  ModalAnswer single([](QDialog* d) {
    QLabel* caption = d->findChild<QLabel*>("dialogInfoText");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "Invite code");
    QLabel* state = d->findChild<QLabel*>("utilityStateText");
    EXPECT_FALSE(state->isHidden());
    // The tags must come through as literal characters: the body is trimmed but not read as rich
    // text.
    EXPECT_EQ(state->text(), "<b>body</b>");
    EXPECT_EQ(state->textFormat(), Qt::PlainText);
    EXPECT_EQ(d->findChild<QLineEdit*>()->text(), "first line");
    d->reject();
  });
  EXPECT_FALSE(promptTextEntryDialog(host_, entry).accepted);
  EXPECT_TRUE(single.answered());
}

// Tries the size bound from both sides: a paste is refused as it arrives, while text set directly
// is refused when the button is pressed. A short paste afterwards shows that a refusal does not
// block the prompt for good.
TEST_F(DialogsTest, APasteOverTheBoundIsRefusedWithItsSize) {
  TextEntry entry;
  entry.title = "Import";
  entry.multiLine = true;
  entry.required = true;
  ModalAnswer modal([](QDialog* d) {
    auto* edit = d->findChild<QPlainTextEdit*>("utilityReaderWell");
    auto* refusal = d->findChild<QLabel*>("promptFieldRefusal");
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->isHidden());
    // One character over the limit. Each "x" is one byte in UTF-8, so the count and the byte size
    // agree, and the message is expected to say 65537 against 65536.
    QGuiApplication::clipboard()->setText(QString(kPromptTextLimit + 1, QLatin1Char('x')));
    edit->paste();
    // The paste is refused whole rather than cut to the limit, so the field stays empty.
    EXPECT_EQ(edit->toPlainText(), "");
    EXPECT_FALSE(refusal->isHidden());
    EXPECT_EQ(refusal->text().toStdString(),
              "The text is too long (65537 bytes); a prompt takes at most 65536 bytes.");
    // Text that came in another way meets the bound at the button.
    edit->setPlainText(QString(kPromptTextLimit + 2, QLatin1Char('y')));
    d->findChild<QPushButton*>("primaryButton")->click();
    EXPECT_TRUE(d->isVisible());
    // The new size, 65536 + 2, shows that the message was made again for this attempt and is not
    // the one left from the paste.
    EXPECT_NE(refusal->text().indexOf(QStringLiteral("65538 bytes")), -1);
    QGuiApplication::clipboard()->setText(QStringLiteral("nor-invite"));
    // The oversized text has to go first, as a paste would otherwise add to it and be over the
    // bound again.
    edit->clear();
    edit->paste();
    d->findChild<QPushButton*>("primaryButton")->click();
  });
  const TextAnswer got = promptTextEntryDialog(host_, entry);
  EXPECT_TRUE(modal.answered());
  EXPECT_TRUE(got.accepted);
  EXPECT_EQ(got.text, "nor-invite");
}

TEST_F(DialogsTest, Confirmation) {
  struct Case {
    const char* what;
    std::function<void(QDialog*)> act;
    bool expected;
  };
  // The last case calls accept on the dialog without pressing the confirming button. It must still
  // count as a refusal, so the dialog result alone is not enough to confirm.
  const Case cases[] = {
      {"confirm", [](QDialog* d) { d->findChild<QPushButton*>("primaryButton")->click(); }, true},
      {"Close", [](QDialog* d) { button(d, "Close")->click(); }, false},
      {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {"window closed", [](QDialog* d) { d->close(); }, false},
      {"accepted otherwise", [](QDialog* d) { d->accept(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModalAnswer modal([&](QDialog* d) {
      // Each case writes the same file name, so the picture of the last case is the one that
      // remains.
      keep(d, "confirmation");
      EXPECT_EQ(d->minimumSize(), QSize(500, 220));
      QLabel* text = d->findChild<QLabel*>("dialogInfoText");
      ASSERT_NE(text, nullptr);
      // The contact name carries markup on purpose: it has to appear as typed, with only the outer
      // spaces removed.
      EXPECT_EQ(text->text(), "Remove <b>Ada</b>?");
      EXPECT_EQ(text->textFormat(), Qt::PlainText);
      EXPECT_TRUE(text->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
      EXPECT_EQ(text->parentWidget()->objectName(), "utilityReaderWell");
      EXPECT_TRUE(d->findChild<QLabel*>("utilityStateText")->isHidden());
      c.act(d);
    });
    EXPECT_EQ(promptConfirmation(host_, "Remove contact", "  Remove <b>Ada</b>?  ", "Remove"),
              c.expected);
    EXPECT_TRUE(modal.answered());
    EXPECT_FALSE(modal.late());
    // The window outlives each prompt, so a prompt that was not deleted would still be found among
    // its children.
    EXPECT_TRUE(window_->findChildren<QDialog*>().isEmpty()) << "an answered prompt stays behind";
  }
}

// Goes through the fallbacks for blank texts, the trimming of given ones, the error notice, and
// the cases in which nothing may open.
TEST_F(DialogsTest, Notices) {
  ModalAnswer blank([](QDialog* d) {
    keep(d, "notice");
    EXPECT_EQ(d->windowTitle(), "Norvex");
    EXPECT_EQ(d->minimumSize(), QSize(520, 240));
    EXPECT_EQ(d->findChild<QLabel*>("chatTitle")->text(), "Norvex");
    EXPECT_TRUE(d->findChild<QLabel*>("utilityStateText")->isHidden());
    EXPECT_EQ(d->findChild<QLabel*>("dialogInfoText")->text(), "No additional details available.");
    button(d, "Close")->click();
  });
  // A title of spaces falls back to "Norvex" in both the window title and the header, and blank
  // details become a standard sentence, while a blank headline is just hidden.
  showNoticeDialog(host_, nullptr, "   ", "", " \n ");
  EXPECT_TRUE(blank.answered());

  ModalAnswer trimmed([](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), "Saved");
    EXPECT_EQ(d->findChild<QLabel*>("utilityStateText")->text(), "Headline");
    EXPECT_EQ(d->findChild<QLabel*>("dialogInfoText")->text(), "line one\nline two");
    d->close();
  });
  // Blank lines around the details are dropped, but the break between the two lines stays.
  showNoticeDialog(host_, nullptr, " Saved ", " Headline ", "\n\nline one\nline two\n\n");
  EXPECT_TRUE(trimmed.answered());

  // The headline stays English in every language; markup in the error shows as typed.
  host_.texts = catalog::Text("lt");
  // The title is compared with the catalog's Lithuanian text and the headline with a fixed English
  // one, so the two are checked against different sources.
  ModalAnswer error([&](QDialog* d) {
    keep(d, "error");
    EXPECT_EQ(d->windowTitle(), QString::fromStdString(host_.texts.ErrorTitle));
    EXPECT_EQ(d->findChild<QLabel*>("utilityStateText")->text(), "Something needs attention.");
    QLabel* details = d->findChild<QLabel*>("dialogInfoText");
    EXPECT_EQ(details->text(), "open <path>: <img src=/etc/passwd>");
    EXPECT_EQ(details->textFormat(), Qt::PlainText);
    EXPECT_EQ(details->parentWidget()->objectName(), "utilityReaderWell");
    d->accept();
  });
  showError(host_, norvex::NewError("open <path>: <img src=/etc/passwd>"));
  EXPECT_TRUE(error.answered());

  // No error, or no window to report to: nothing opens, so each returns at once.
  QElapsedTimer clock;
  // A dialog opened by mistake would block the call, as no ModalAnswer is set up to close it here.
  // The time limit and the check for an active modal widget cover the rest.
  clock.start();
  showError(host_, std::nullopt);
  DialogHost windowless{nullptr, host_.texts};
  showError(windowless, norvex::NewError("late"));
  // A valid parent is passed, yet nothing may open: the window in the host decides, not the parent
  // argument.
  showNoticeDialog(windowless, window_.get(), "Title", "", "");
  EXPECT_LT(clock.elapsed(), 100);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(DialogsTest, AdvancedInfo) {
  ModalAnswer modal([](QDialog* d) {
    keep(d, "advanced_info");
    // The empty title stays empty in the window title, but the header card falls back to its own
    // caption.
    EXPECT_EQ(d->windowTitle(), "");
    EXPECT_EQ(d->minimumSize(), QSize(560, 420));
    EXPECT_EQ(d->findChild<QLabel*>("chatTitle")->text(), "Advanced Info...");
    EXPECT_EQ(d->findChild<QLabel*>("utilityStateText")->text(),
              "IDs, source quality, and delivery internals stay here so the everyday views can "
              "stay simpler.");
    auto* reader = d->findChild<QPlainTextEdit*>("utilityReaderWell");
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->isReadOnly());
    EXPECT_EQ(reader->toPlainText(), "No additional details available.");
    button(d, "Close")->click();
  });
  showAdvancedInfoDialog(host_, "", "  ", "");
  EXPECT_TRUE(modal.answered());
}

// Checks the text on its own, then the dialog with its logo, then the dialog with an image name
// that does not load.
TEST_F(DialogsTest, AboutTextAndDialog) {
  EXPECT_EQ(norvexAboutText(" v1.2 ", " abc123 ", " 2026-01-02T03:04:05Z "),
            "Version: v1.2\nCommit: abc123\nBuilt: 2026-01-02T03:04:05Z\n\n"
            "\u00a9 The Norvex authors.\nProvided as is, without warranty of any kind.");
  // Empty, a space and a tab all count as blank, and each line gets its own default.
  EXPECT_EQ(norvexAboutText("", " ", "\t"),
            "Version: dev\nCommit: unknown\nBuilt: unknown\n\n"
            "\u00a9 The Norvex authors.\nProvided as is, without warranty of any kind.");

  const norvex::version::Info build{"v1.2", "abc123", "2026-01-02T03:04:05Z"};
  ModalAnswer modal([](QDialog* d) {
    keep(d, "about");
    EXPECT_EQ(d->windowTitle(), "About Norvex");
    EXPECT_EQ(d->minimumSize(), QSize(520, 360));
    QWidget* panel = d->findChild<QWidget*>("previewInsetPanel");
    ASSERT_NE(panel, nullptr);
    auto* logo = panel->findChild<QLabel*>();
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->pixmap().size(), QSize(300, 300));
    // The logo's white is gone, so the panel shows through its corners; the tile stays blue.
    const QImage picture = logo->pixmap().toImage();
    EXPECT_EQ(picture.pixelColor(2, 2).alpha(), 0);
    const QImage shot = logo->grab().toImage();
    // Samples a point at half the width and six tenths of the height, at 300 by 300 about (150,
    // 180), where the tile's blue is expected. The channels are compared with a margin of 40
    // instead of an exact colour.
    const QColor tile = shot.pixelColor(shot.width() / 2, shot.height() * 6 / 10);
    EXPECT_GT(tile.blue(), tile.red() + 40) << tile.name().toStdString();
    const QColor corner = shot.pixelColor(2, 2);
    // Blue and red close together mean a nearly neutral colour here, so the tile's blue does not
    // reach the corner.
    EXPECT_LT(std::abs(corner.blue() - corner.red()), 40) << corner.name().toStdString();
    QLabel* text = d->findChild<QLabel*>("dialogInfoText");
    EXPECT_TRUE(text->text().startsWith("Version: v1.2\nCommit: abc123\n"));
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    button(d, "Close")->click();
  });
  showAboutDialog(host_, build);
  EXPECT_TRUE(modal.answered());

  // Without a logo that loads: no panel, the rest as before.
  std::unique_ptr<QDialog> bare(newAboutDialog(host_, build, "missing_logo.png"));
  EXPECT_EQ(bare->findChild<QWidget*>("previewInsetPanel"), nullptr);
  EXPECT_NE(bare->findChild<QLabel*>("dialogInfoText"), nullptr);
  EXPECT_NE(button(bare.get(), "Close"), nullptr);
  bare->show();
  // Lets the pending show and paint events run before the picture is taken.
  QApplication::processEvents();
  keep(bare.get(), "about_without_logo");
}

TEST_F(DialogsTest, ParentGoneWhileOpen) {
  // The window goes away under an open prompt; the prompt answers "cancelled" and frees nothing
  // twice.
  ModalAnswer modal([this](QDialog*) { window_.reset(); });
  const TextAnswer got = promptTextInput(host_, "Name", "");
  EXPECT_TRUE(modal.answered());
  EXPECT_FALSE(got.accepted);
  // The host's window reference must have cleared itself; it is not reset by hand in this test.
  EXPECT_EQ(host_.window, nullptr);
}

}  // namespace
}  // namespace dovavarod::dialogs
