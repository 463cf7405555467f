/*
 * Builds the card of one file transfer as nested widgets, a full-width row holding a bounded
 * column holding the painted box, and stacks the card's lines in that box in the order they are
 * added. Direction picks the colours, the arrow and the side the column is pushed to. The builder
 * returns pointers to the parts that may change, and the patch function later writes new status
 * and detail texts through them without a rebuild. Those pointers are plain ones, so a view may be
 * used only while its row exists.
 */
#include "dovavarod/widgets/transfer_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dovavarod/images/previews.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/widgets/widget_internal.h"
#include "norvex/base/text.h"

namespace dovavarod::widgets {
namespace {

// Shared by the picture and the text preview. It must end with a semicolon, because the text
// preview appends further properties to it.
const QString kWell = QStringLiteral(
    "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255,255,255,0.72), "
    "stop:0.22 rgba(247,250,252,0.58), stop:1 rgba(223,232,239,0.44)); border: 1px solid "
    "rgba(122,142,160,0.24); border-radius: 12px; padding: 4px 5px 5px 5px;");

// The format is set before the text, so names and paths containing markup appear as typed instead
// of being guessed to be rich text.
QLabel* plain(QWidget* parent, const QString& text, const QString& sheet) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(sheet);
  l->setText(text);
  return l;
}

// A transparent line whose layout has only a top margin of 2.
QHBoxLayout* line(QWidget* parent, QVBoxLayout* into) {
  // Callers get the layout back and reach this widget through its parentWidget(), so that they can
  // make their pieces under the right parent from the start.
  auto* w = floating(parent);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 2, 0, 0);
  h->setSpacing(0);
  into->addWidget(w);
  return h;
}

// Adds at most one preview: a picture if the path yields one, else an excerpt of text, else
// nothing. An empty path adds nothing, and the text is asked for only after the picture came back
// null.
void addPreview(QWidget* card, QVBoxLayout* v, const QString& path, const QString& textColour) {
  if (path.isEmpty()) return;
  const QPixmap pixmap = images::previewPixmapForDesktopPath(path, 228);
  if (!pixmap.isNull()) {
    auto* well = new QWidget(card);
    kit::enableStyledBackground(well);
    well->setStyleSheet(kWell);
    auto* wv = new QVBoxLayout(well);
    wv->setContentsMargins(0, 0, 0, 0);
    wv->setSpacing(0);
    auto* image = new QLabel(well);
    // The well's sheet has no selector, so Qt applies it to child widgets too; without this reset
    // the image would draw a second frame inside the first.
    image->setStyleSheet(QStringLiteral("background: transparent; border: 0; padding: 0;"));
    image->setAlignment(Qt::AlignCenter);
    image->setPixmap(pixmap);
    wv->addWidget(image);
    v->addWidget(well);
    return;
  }
  const QString text = images::previewTextForDesktopPath(path, 4096, 6);
  if (text.isEmpty()) return;
  auto* label = plain(
      card, text,
      kWell + QStringLiteral(" color: %1; font-size: 8px; font-weight: 500;").arg(textColour));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  v->addWidget(label);
}

}  // namespace

// Without a parent the caller owns the returned Row, and everything else on the card is a child
// below it. The colour set is read at indexes 4 to 11, so it must reach that far. Both the
// button's and the menu's functions are copied into their connections.
conversationTransferCardView buildConversationTransferCardWidget(
    const QString& primaryLabel, const std::function<void()>& primaryAction,
    const std::vector<conversationTransferCardAction>& menuActions,
    const viewmodels::conversationTransferCard& card, const viewmodels::conversationColors& c,
    QWidget* parent) {
  const bool out = card.Outbound;
  // Outbound cards take fill, border and text from 7, 8 and 9, inbound ones from 4, 5 and 6; the
  // muted and time colours are common to both.
  const QString fill = q(out ? c[7] : c[4]);
  const QString border = q(out ? c[8] : c[5]);
  const QString text = q(out ? c[9] : c[6]);
  const QString muted = q(c[10]);
  const QString timeColour = q(c[11]);

  conversationTransferCardView view;
  auto* row = floating(parent);
  // The row takes the full width, leaving the stretch added at the end room to push the column
  // aside, but its height stays at what the content asks for.
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 2, 0, 3);
  rowLayout->setSpacing(0);
  view.Row = row;

  auto* column = floating(row);
  column->setMinimumWidth(220);
  column->setMaximumWidth(404);
  column->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(0);

  auto* box = new QWidget(column);
  box->setObjectName(QStringLiteral("conversationTransferCard"));
  kit::enableStyledBackground(box);
  box->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  const QString top =
      out ? QStringLiteral("rgba(244,250,255,0.98)") : QStringLiteral("rgba(255,255,255,0.96)");
  // The top colour fades into the fill over the first 18 percent, and the rest is flat because %2
  // stands at both later stops. This sheet has no selector either, so the labels below each clear
  // their own background and border.
  box->setStyleSheet(QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 "
                                    "%1, stop:0.18 %2, stop:1 %2); border: 1px solid %3; "
                                    "border-radius: 18px;")
                         .arg(top, fill, border));
  columnLayout->addWidget(box);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(11, 7, 11, 7);
  v->setSpacing(5);

  // The menu is built at each request from the entries that have a label and a function.
  std::vector<conversationTransferCardAction> entries;
  // An entry labelled " Open " is kept as "Open"; one with a blank label or an empty function is
  // dropped.
  for (const auto& a : menuActions) {
    if (!a.Label.trimmed().isEmpty() && a.Action) entries.push_back({a.Label.trimmed(), a.Action});
  }
  // Tests the list as given, not the filtered one: a card whose entries were all dropped still
  // takes the request and opens nothing.
  if (!menuActions.empty()) {
    box->setContextMenuPolicy(Qt::CustomContextMenu);
    // The handler holds its own copy of the entries, so the caller's list need not outlive this
    // call, and the connection ends with the box.
    QObject::connect(
        box, &QWidget::customContextMenuRequested, box, [box, entries](const QPoint& pos) {
          if (entries.empty()) return;
          // The menu is a child of the box and dies with it, which can happen while exec runs its
          // nested event loop. The QPointer is then null, where a plain pointer would dangle.
          QPointer<QMenu> menu = new QMenu(box);
          kit::configureFloatingMenu(menu);
          for (const auto& e : entries) {
            QObject::connect(menu->addAction(e.Label), &QAction::triggered, box, e.Action);
          }
          // After this returns only the local menu may be touched; the box, and this handler's
          // captures with it, may be gone.
          menu->exec(box->mapToGlobal(pos));
          // An action may have rebuilt the conversation, taking the card with it.
          if (menu) menu->deleteLater();
        });
  }

  auto* header = floating(box);
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->setSpacing(6);
  hl->addWidget(plain(header, QString::fromUtf8(out ? "\u21e7" : "\u21e9"),
                      QStringLiteral("background: transparent; border: 0; color: %1; font-size: "
                                     "9px; font-weight: 700; padding-top: 1px;")
                          .arg(muted)));
  auto* heading = plain(header, qtrim(card.Heading),
                        QStringLiteral("background: transparent; border: 0; color: %1; "
                                       "font-size: 10px; font-weight: 700; letter-spacing: 0.14px;")
                            .arg(text));
  heading->setObjectName(QStringLiteral("conversationTransferHeading"));
  heading->setWordWrap(true);
  hl->addWidget(heading);
  hl->addStretch();
  v->addWidget(header);

  addPreview(box, v, qtrim(card.LocalPath), text);

  auto* summary = plain(box, qtrim(card.Summary),
                        QStringLiteral("background: transparent; border: 0; color: %1; "
                                       "font-size: 8px; font-weight: 600; letter-spacing: 0.16px;")
                            .arg(muted));
  summary->setWordWrap(true);
  v->addWidget(summary);

  // Made even when the status is empty, so that a later patch has a label to write to.
  view.StatusLabel =
      plain(box, qtrim(card.StatusLine),
            QStringLiteral("background: transparent; border: 0; color: %1; "
                           "font-size: 8px; font-weight: 700; letter-spacing: 0.1px;")
                .arg(text));
  view.StatusLabel->setObjectName(QStringLiteral("conversationTransferStatus"));
  view.StatusLabel->setWordWrap(true);
  v->addWidget(view.StatusLabel);

  const QString detail = qtrim(card.DetailLine);
  view.DetailLabel =
      plain(box, detail,
            QStringLiteral("background: transparent; border: 0; color: %1; font-size: 8px; "
                           "font-weight: 500;")
                .arg(muted));
  view.DetailLabel->setObjectName(QStringLiteral("conversationTransferDetail"));
  view.DetailLabel->setWordWrap(true);
  view.DetailLabel->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
  // A hidden label takes no height or spacing in the layout. Showing it here is fine only because
  // it already has a parent; a parentless label would open as a window.
  view.DetailLabel->setVisible(!detail.isEmpty());
  v->addWidget(view.DetailLabel);

  // Trimming only decides whether there is a button; its text is the label as passed in.
  if (!primaryLabel.trimmed().isEmpty() && primaryAction) {
    QHBoxLayout* buttonLine = line(box, v);
    auto* button = new QPushButton(primaryLabel, buttonLine->parentWidget());
    button->setObjectName(QStringLiteral("pickerButton"));
    QObject::connect(button, &QPushButton::clicked, button, primaryAction);
    buttonLine->addWidget(button);
    buttonLine->addStretch();
    view.Button = button;
  }

  QHBoxLayout* timeLine = line(box, v);
  timeLine->addStretch();
  timeLine->addWidget(plain(timeLine->parentWidget(), qtrim(card.TimeLabel),
                            QStringLiteral("background: transparent; border: 0; color: %1; "
                                           "font-size: 7px; font-weight: 600; letter-spacing: "
                                           "0.2px;")
                                .arg(timeColour)));

  // The stretch takes the spare width, which puts outbound cards at the right and inbound ones at
  // the left. The column is at most 404 wide, so in a row of 600 at least 196 is left over.
  if (out) {
    rowLayout->addStretch();
    rowLayout->addWidget(column);
  } else {
    rowLayout->addWidget(column);
    rowLayout->addStretch();
  }
  return view;
}

// Touches only these two labels; a change to the heading, summary, preview, button or time needs a
// newly built card. Null pointers are skipped, so a default view is accepted and nothing happens.
void patchConversationTransferCardView(const conversationTransferCardView& view,
                                       const std::string& statusLine,
                                       const std::string& detailLine) {
  if (view.StatusLabel != nullptr) view.StatusLabel->setText(qtrim(statusLine));
  if (view.DetailLabel != nullptr) {
    const QString detail = qtrim(detailLine);
    view.DetailLabel->setText(detail);
    // Works in both directions: an empty detail hides the line, and a later text brings it back.
    view.DetailLabel->setVisible(!detail.isEmpty());
  }
}

}  // namespace dovavarod::widgets
