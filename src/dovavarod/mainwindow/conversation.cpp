// The conversation view: loading, the two updates with their signature decision, the card
// patch, drafts, the delivery line, the reading position with the jump chip, and the canvas
// with nothing selected.
//
// The canvas holds a window of the newest items (conversationWindowItems, more once the user
// scrolls to the top) as a list of pieces: day dividers, bubble groups and transfer cards, each
// with a hash of what it shows. A layout change rebuilds from the first piece whose hash
// differs, so a new message rebuilds only the last group. The scroll bar is moved without
// running the event loop: it goes to its maximum at once and again when its range changes.
#include <QApplication>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextCursor>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/mainwindow/unread.h"
#include "dovavarod/transfers/transfer_dialogs.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "dovavarod/viewmodels/timeline.h"
#include "dovavarod/widgets/conversation_widgets.h"
#include "dovavarod/widgets/transfer_card.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::TrimSpace;
using viewmodels::conversationBubbleGroup;
using viewmodels::conversationTransferCard;

// How close to the end of the scroll range still counts as the bottom, in pixels.
constexpr int kBottomSlack = 8;

// One item of the canvas, with exactly one of the three pointers set. They point into the model
// held by conversationCanvas, so the pieces must not outlive a change to its sections.
struct canvasPiece {
  const std::string* dayLabel = nullptr;
  const conversationBubbleGroup* group = nullptr;
  const conversationTransferCard* card = nullptr;
  size_t divider = 0;  // index of the divider of this piece's section
  int items = 0;       // messages of a group, 1 for a card, 0 for a divider
};

// Builds a transfer's card with the window's button and menu for it.
using transferCardBuilder = std::function<widgets::conversationTransferCardView(
    const conversationTransferCard&, const viewmodels::conversationColors&, QWidget*)>;

// Two pieces with equal hashes are taken to look the same, and the old widget is kept. A new field
// that a bubble or card displays must therefore be hashed here too, or its changes won't be drawn.
// Colours and the copy label are left out, which is why forgetConversationSignatures drops the
// hashes.
uint64_t pieceHash(const canvasPiece& p) {
  viewmodels::signatureHasher h;
  if (p.dayLabel != nullptr) {
    h.raw("day");
    h.raw(*p.dayLabel);
  } else if (p.group != nullptr) {
    h.raw(p.group->Outbound ? "out" : "in");
    for (const auto& m : p.group->Messages) {
      h.raw(m.MessageID);
      h.raw(m.Author);
      h.raw(m.Body);
      h.raw(m.TimeLabel);
      h.raw(m.DeliveryState);
    }
  } else {
    const conversationTransferCard& c = *p.card;
    h.raw(c.Outbound ? "card-out" : "card-in");
    // This follows the card's flags, with download taking precedence over retry, so a change of
    // the offered action alone also changes the hash.
    h.raw(c.Downloadable ? "download" : c.Retryable ? "retry" : "-");
    h.raw(c.Openable ? "open" : "-");
    for (const std::string* f : {&c.TransferID, &c.Heading, &c.Summary, &c.StatusLine,
                                 &c.DetailLine, &c.TimeLabel, &c.LocalPath}) {
      h.raw(*f);
    }
  }
  return h.value();
}

// Gives keys such as "contact:ab12", used for the shown conversation and its draft. The kind keeps
// a contact and a channel with the same id apart.
std::string conversationKey(std::string_view kind, std::string_view id) {
  return std::string(kind) + ":" + std::string(TrimSpace(id));
}

}  // namespace

// What the canvas shows beyond the window's fields: the model it was drawn from (so earlier
// items can be added without a read), the pieces on it and the scroll bar's pending moves.
struct conversationCanvas {
  transferCardBuilder buildCard;
  // The update methods fill one of these two and clear the other. piecesOf joins both lists, so
  // leftovers in the second would appear on the same canvas.
  std::vector<viewmodels::directConversationSection> direct;
  std::vector<viewmodels::conversationBubbleSection> channel;
  // The hash and transfer id of each piece in the layout, in order; the layout holds one more
  // item, the closing stretch. Empty when the layout holds anything else.
  std::vector<uint64_t> hashes;
  // Runs parallel to hashes, with an empty string for dividers, groups and cards without an id. It
  // tells which card views to forget when their widgets go.
  std::vector<std::string> transferIDs;
  // Items of the conversation above the window.
  int hiddenItems = 0;
  // Keep the view at the bottom, or this far above it, when the scroll range changes.
  bool followBottom = false;
  // Set when earlier items are loaded and dropped as soon as the user scrolls. followBottom takes
  // precedence over it.
  std::optional<int> keepFromBottom;
  // Set while the view itself moves the scroll bar.
  bool moving = false;
  // Set from queueing a load of earlier items until that load starts, so that reaching the top
  // repeatedly queues it once.
  bool loadingEarlier = false;
};

namespace {

// Flattens the sections in display order. A day with a group of three messages and one card gives
// a divider with 0 items, the group with 3 and the card with 1, all carrying the index of that
// divider. An item with neither group nor transfer is skipped.
std::vector<canvasPiece> piecesOf(const conversationCanvas& c) {
  std::vector<canvasPiece> out;
  for (const auto& s : c.direct) {
    const size_t divider = out.size();
    out.push_back({&s.DayLabel, nullptr, nullptr, divider, 0});
    for (const auto& item : s.Items) {
      if (item.Group) {
        out.push_back({nullptr, &*item.Group, nullptr, divider,
                       static_cast<int>(item.Group->Messages.size())});
      } else if (item.Transfer) {
        out.push_back({nullptr, nullptr, &*item.Transfer, divider, 1});
      }
    }
  }
  for (const auto& s : c.channel) {
    const size_t divider = out.size();
    out.push_back({&s.DayLabel, nullptr, nullptr, divider, 0});
    for (const auto& g : s.Groups) {
      out.push_back({nullptr, &g, nullptr, divider, static_cast<int>(g.Messages.size())});
    }
  }
  return out;
}

}  // namespace

// Has to run before the update methods, since they use the canvas without testing it.
void mainWindow::connectConversationView() {
  canvas = std::make_shared<conversationCanvas>();
  canvas->buildCard = [this](const conversationTransferCard& card,
                             const viewmodels::conversationColors& c, QWidget* parent) {
    return transferDialogs().buildConversationTransferCard(card, c, parent);
  };
  QScrollBar* bar = conversation != nullptr ? conversation->verticalScrollBar() : nullptr;
  if (bar != nullptr) {
    // New widgets change the range only once they are laid out, so the final position is set here.
    // With keepFromBottom at 700, a maximum growing from 1000 to 1800 moves the value from 300 to
    // 1100, and the same items stay in view. The moving flag stops valueChanged from taking this
    // for the user's scrolling.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
      canvas->moving = true;
      if (canvas->followBottom) {
        bar->setValue(max);
      } else if (canvas->keepFromBottom) {
        bar->setValue(max - *canvas->keepFromBottom);
      }
      canvas->moving = false;
      updateJumpToLatestButton();
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
      if (!canvas->moving) {
        // The user moved: at the bottom the view follows again, elsewhere it stays put.
        canvas->followBottom = value >= bar->maximum() - kBottomSlack;
        canvas->keepFromBottom.reset();
        // Reaching the top loads more only if the canvas can scroll and items are hidden. The load
        // is queued so that the layout isn't rebuilt while the scroll bar is still signalling its
        // change.
        if (value == bar->minimum() && bar->maximum() > 0 && canvas->hiddenItems > 0 &&
            !canvas->loadingEarlier) {
          canvas->loadingEarlier = true;
          QMetaObject::invokeMethod(
              this, [this] { loadEarlierConversationItems(); }, Qt::QueuedConnection);
        }
      }
      updateJumpToLatestButton();
    });
  }
  if (jumpToLatestButton != nullptr) {
    connect(jumpToLatestButton, &QPushButton::clicked, this, [this] {
      pendingJumpMessages = 0;
      scrollConversationToBottom();
      updateJumpToLatestButton();
    });
  }
}

namespace {

// Draws the window of the model's pieces, rebuilding from the first piece that changed.
void renderCanvasWindow(
    conversationCanvas& c, QVBoxLayout* layout, const viewmodels::conversationColors& colours,
    const QString& copyLabel,
    std::map<std::string, widgets::conversationTransferCardView>& transferViews) {
  const std::vector<canvasPiece> pieces = piecesOf(c);
  int total = 0;
  for (const auto& p : pieces) total += p.items;
  // At least one item stays visible: the hidden count is held to total - 1, or to 0 when there are
  // no items.
  int wanted = std::clamp(c.hiddenItems, 0, std::max(0, total - 1));
  // The first shown piece: the group or card that holds the first item below the hidden ones.
  size_t first = pieces.size();
  int before = 0;
  // A group is not split, so the window may start a little earlier than asked. With a divider, a
  // group of 3, a divider and a group of 4, hiding 5 items stops at the second group, because 3 +
  // 4 > 5, and before is 3. Dividers hold no items and can't be chosen as the start.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].items > 0 && before + pieces[i].items > wanted) {
      first = i;
      break;
    }
    before += pieces[i].items;
  }
  std::vector<const canvasPiece*> window;
  if (first < pieces.size()) {
    // The window may begin in the middle of a day, so the divider of that day is put in front of
    // its first shown piece.
    window.push_back(&pieces[pieces[first].divider]);
    for (size_t i = first; i < pieces.size(); ++i) {
      if (i != pieces[first].divider) window.push_back(&pieces[i]);
    }
  }
  // Stores what is really hidden after rounding to a whole group, 3 in the example above, so the
  // next load counts from the right place.
  c.hiddenItems = first < pieces.size() ? before : 0;

  std::vector<uint64_t> hashes;
  hashes.reserve(window.size());
  for (const canvasPiece* p : window) hashes.push_back(pieceHash(*p));
  size_t keep = 0;
  // The extra one is the closing stretch. Any other count means something else is on the canvas, a
  // card came without a row, or the hashes were dropped, and everything is then drawn again.
  const bool layoutIsOurs = layout->count() == static_cast<int>(c.hashes.size()) + 1;
  if (layoutIsOurs) {
    // Only the common beginning is kept. Going from A B C to A B D E keeps two pieces, removes C
    // and the stretch, and adds D, E and a new stretch. A change near the top rebuilds all that
    // follows it.
    while (keep < hashes.size() && keep < c.hashes.size() && hashes[keep] == c.hashes[keep]) {
      ++keep;
    }
  }
  if (!layoutIsOurs) {
    widgets::clearConversationLayout(layout);
    transferViews.clear();
    c.hashes.clear();
    c.transferIDs.clear();
  }
  // Removes at the same index each time, because later items move up. takeAt hands over the layout
  // item, and deleting that doesn't delete its widget, so both are deleted. For the stretch,
  // widget() is null, which delete accepts.
  while (layout->count() > static_cast<int>(keep)) {
    QLayoutItem* item = layout->takeAt(static_cast<int>(keep));
    if (item == nullptr) break;
    delete item->widget();
    delete item;
  }
  // The views of removed cards refer to deleted widgets, so they leave the map before
  // patchConversationTransferCards can reach them.
  for (size_t i = keep; i < c.transferIDs.size(); ++i) {
    if (!c.transferIDs[i].empty()) transferViews.erase(c.transferIDs[i]);
  }
  c.transferIDs.resize(keep);
  QWidget* const canvasWidget = layout->parentWidget();
  for (size_t i = keep; i < window.size(); ++i) {
    const canvasPiece& p = *window[i];
    std::string transferID;
    if (p.dayLabel != nullptr) {
      layout->addWidget(widgets::buildConversationDayDivider(*p.dayLabel, colours, canvasWidget));
    } else if (p.group != nullptr) {
      layout->addWidget(widgets::buildConversationGroupWidget(p.group->Outbound, p.group->Messages,
                                                              copyLabel, colours, canvasWidget));
    } else {
      const auto view = c.buildCard(*p.card, colours, canvasWidget);
      if (view.Row != nullptr) {
        layout->addWidget(view.Row);
        if (!p.card->TransferID.empty()) {
          transferID = p.card->TransferID;
          transferViews[transferID] = view;
        }
      }
    }
    // Added even when empty, so that the index still matches the one in hashes.
    c.transferIDs.push_back(std::move(transferID));
  }
  // Takes up the spare height, so a short conversation sits at the top instead of being spread
  // out. It must be added on every draw, because the removal loop above took the old one.
  layout->addStretch(1);
  c.hashes = std::move(hashes);
}

}  // namespace

// Forgetting the key makes the next conversation count as a different one, even if it is the one
// just cleared. The composer is left to the callers, and stored drafts are kept.
void mainWindow::clearConversationPane(const QString& deliveryText) {
  currentConversationKey.clear();
  currentConversationSig = currentConversationLayoutSig = 0;
  currentConversationItems = pendingJumpMessages = 0;
  conversationTransferViews.clear();
  canvas->hashes.clear();
  canvas->transferIDs.clear();
  canvas->direct.clear();
  canvas->channel.clear();
  chatTitle->clear();
  welcomeLabel->clear();
  setOptionalLabelText(deliveryLabel, deliveryText);
  widgets::clearConversationLayout(conversationLayout);
}

// Makes the next update draw the whole window again. The key and the hidden count stay, so it
// still counts as the same conversation and keeps the reading position and the window's extent.
void mainWindow::forgetConversationSignatures() {
  currentConversationSig = 0;
  currentConversationLayoutSig = 0;
  if (canvas) {
    canvas->hashes.clear();
    canvas->transferIDs.clear();
  }
}

void mainWindow::refreshConversation() {
  const std::string sel(TrimSpace(selected));
  if (sel.empty()) {
    updateConversation({}, {}, {});
    return;
  }
  // The reads run as a task; what they find is shown only if the same conversation is still
  // selected and nothing newer was shown meanwhile.
  const std::string kind = selectedKind;
  // Numbers the reads in the order they start, for takeConversationRead to compare.
  const uint64_t seq = ++conversationReadSeq;
  // The window may be gone by the time the task ends; the guarded pointer is then null and the
  // result is dropped.
  QPointer<mainWindow> self(this);
  runAsync([backend = backend, kind, sel, seq,
            self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (kind == "channel") {
      auto conv = backend->ChannelConversation(ctx, sel);
      // A failed read returns no action, only the error, so this task leaves the canvas as it was.
      if (!conv) return {nullptr, conv.error()};
      const uint64_t sig = viewmodels::channelConversationSignature(conv->Messages, conv->Channel);
      return {[self, kind, sel, seq, conv = std::move(*conv), sig] {
                if (!self || !self->takeConversationRead(kind, sel, seq)) return;
                self->updateChannelConversation(conv.Messages, conv.Channel, sig);
              },
              std::nullopt};
    }
    auto conv = backend->Conversation(ctx, sel);
    if (!conv) return {nullptr, conv.error()};
    auto transfers =
        backend->FileTransfers(ctx, conv->Contact.Fingerprint, kConversationTransferLimit);
    if (!transfers) return {nullptr, transfers.error()};
    // Both signatures are computed before the messages and transfers are moved into the action
    // below. Doing it in the task leaves the action with little more than a comparison when
    // nothing changed.
    const directSignatures sigs{
        viewmodels::directConversationSignature(conv->Messages, *transfers, conv->Contact),
        viewmodels::directConversationLayoutSignature(conv->Messages, *transfers, conv->Contact)};
    return {
        [self, kind, sel, seq, conv = std::move(*conv), transfers = std::move(*transfers), sigs] {
          if (!self || !self->takeConversationRead(kind, sel, seq)) return;
          self->updateConversation(conv.Messages, transfers, conv.Contact, sigs);
        },
        std::nullopt};
  });
}

// Accepts a result once, and only if it is newer than the last one shown. If reads 4 and 5 overlap
// and 5 finishes first, 4 is dropped. A result for another selection is refused without raising
// the shown number, so it can't block a later one.
bool mainWindow::takeConversationRead(const std::string& kind, const std::string& sel,
                                      uint64_t seq) {
  if (seq <= conversationShownSeq) return false;
  if (selectedKind != kind || TrimSpace(selected) != sel) return false;
  conversationShownSeq = seq;
  return true;
}

// Shows a direct conversation by the cheapest sufficient way: nothing is redrawn if the content
// signature matches, card texts are patched if only the layout signature matches, and otherwise
// the model is rebuilt and drawn from the first changed piece. Title, draft, delivery line and
// read mark are refreshed in all three cases. A blank fingerprint shows the quick actions instead.
void mainWindow::updateConversation(const std::vector<norvex::messages::StoredMessage>& messages,
                                    const std::vector<norvex::files::Transfer>& transfers,
                                    const norvex::contacts::Contact& peer,
                                    std::optional<directSignatures> sigs) {
  // Every way out leaves the request row and the composer matching what is shown.
  const auto refreshActions = qScopeGuard([this] {
    refreshInlineRequestActions();
    refreshComposerAvailability();
  });
  const auto& colours = viewmodels::conversationBubbleColors(settings.Theme);
  const std::string fingerprint(TrimSpace(peer.Fingerprint));
  if (fingerprint.empty()) {
    // Nothing selected: the quick actions, rebuilt on every such update.
    const bool wasEmpty = currentConversationKey.empty();
    // Whether a conversation was open has to be read before this call, since it empties the key.
    clearConversationPane(qtext(runtimeStatusLabelText()));
    const auto button = [this](const std::string& text, std::function<void()> run) {
      auto* b = new QPushButton(qtext(text));
      b->setObjectName(QStringLiteral("sidebarButton"));
      // Queued: the next update deletes the button, possibly while its dialog is open.
      connect(b, &QPushButton::clicked, this, std::move(run), Qt::QueuedConnection);
      return b;
    };
    conversationLayout->addStretch(1);
    conversationLayout->addWidget(widgets::buildConversationQuickActions(
        {button(catalog.ShareCode, [this] { showShareCode(); }),
         button(catalog.PasteInvite, [this] { importInviteFromText(); }),
         button(catalog.Channels, [this] { showChannelsDialog(); })}));
    conversationLayout->addStretch(1);
    // Leaving a conversation empties the composer; later updates with nothing selected touch it
    // only if it holds text.
    if (!wasEmpty || !composer->toPlainText().isEmpty()) setComposerDraft("");
    updateJumpToLatestButton();
    return;
  }

  const std::string key = conversationKey("contact", fingerprint);
  const directSignatures s =
      sigs ? *sigs
           : directSignatures{
                 viewmodels::directConversationSignature(messages, transfers, peer),
                 viewmodels::directConversationLayoutSignature(messages, transfers, peer)};
  const bool sameConversation = key == currentConversationKey;
  const bool contentSame = sameConversation && s.content == currentConversationSig;
  const bool layoutSame = sameConversation && s.layout == currentConversationLayoutSig;
  const int previousItems = currentConversationItems;
  // Taken before the layout changes, because afterwards the old value is compared with a new
  // range. followBottom also covers an earlier update whose new range hasn't arrived yet.
  const bool wasAtBottom = canvas->followBottom || conversationAtBottom();

  const std::string_view nick = TrimSpace(peer.Nickname);
  chatTitle->setText(qtext(norvex::Sprintf(catalog.ConversationWith.c_str(),
                                           std::string(nick.empty() ? fingerprint : nick))));
  welcomeLabel->setText(messages.empty() ? qtext(TrimSpace(catalog.ConversationEmpty)) : QString());
  // The cursor stays where it is unless the composer must show another text.
  const auto draft = conversationDrafts.find(key);
  const std::string stored = draft == conversationDrafts.end() ? std::string() : draft->second;
  // The stored draft wins over what the composer shows, so typed text must be in
  // conversationDrafts before an update arrives, or the update replaces it.
  if (!sameConversation || composer->toPlainText().toStdString() != stored) {
    setComposerDraft(stored);
  }
  setConversationDeliveryLabel(messages);
  // Showing the conversation marks it read up to the newest inbound message, even when nothing on
  // the canvas changes.
  if (const std::string id = latestInboundMessageID(messages); !id.empty()) {
    readInboundMessages[fingerprint] = id;
    unreadInboundMessages.erase(fingerprint);
  }

  // Counts one for each message and each transfer, the same unit as canvasPiece::items, so it can
  // be used to work out the hidden count.
  const int items = static_cast<int>(messages.size() + transfers.size());
  if (contentSame) {
    currentConversationItems = items;
  } else if (layoutSame) {
    // Both signatures move on together with the patch. The viewport is left alone, since no items
    // were added.
    currentConversationSig = s.content;
    currentConversationLayoutSig = s.layout;
    currentConversationItems = items;
    patchConversationTransferCards(transfers);
  } else {
    canvas->direct =
        viewmodels::buildDirectConversationSections(messages, transfers, norvex::Time::Now());
    canvas->channel.clear();
    if (!sameConversation) {
      // Without hashes nothing of the previous conversation is kept.
      canvas->hashes.clear();
      // With 250 items and a window of 100, the oldest 150 start hidden. For the same conversation
      // the count is kept, so new messages lengthen the window and earlier items already loaded
      // stay.
      canvas->hiddenItems = std::max(0, items - conversationWindowItems);
    }
    currentConversationSig = s.content;
    currentConversationLayoutSig = s.layout;
    if (items == 0) {
      widgets::clearConversationLayout(conversationLayout);
      conversationTransferViews.clear();
      // The empty state isn't a piece and has no hash, so the next draw removes it.
      canvas->hashes.clear();
      canvas->transferIDs.clear();
      conversationLayout->addWidget(
          widgets::buildConversationEmptyState(catalog.ConversationEmpty, colours));
    } else {
      renderCanvasWindow(*canvas, conversationLayout, colours, qtext(catalog.CopyMessage),
                         conversationTransferViews);
    }
    // Comes last because it replaces the current key and item count, which the comparisons above
    // still needed in their old state.
    finalizeConversationViewport(key, items, sameConversation, previousItems, wasAtBottom);
    return;
  }
  updateJumpToLatestButton();
}

// Works like updateConversation but with one signature and no patching step, since a channel has
// no transfer cards: any difference rebuilds the model, and the piece hashes then limit what is
// redrawn.
void mainWindow::updateChannelConversation(const std::vector<norvex::channels::Message>& messages,
                                           const norvex::channels::Channel& channel,
                                           std::optional<uint64_t> sig) {
  // Every way out leaves the request row and the composer matching what is shown.
  const auto refreshActions = qScopeGuard([this] {
    refreshInlineRequestActions();
    refreshComposerAvailability();
  });
  const auto& colours = viewmodels::conversationBubbleColors(settings.Theme);
  const std::string id(TrimSpace(channel.ID));
  if (id.empty()) {
    clearConversationPane(QString());
    setComposerDraft("");
    updateJumpToLatestButton();
    return;
  }
  const std::string key = conversationKey("channel", id);
  const uint64_t signature =
      sig ? *sig : viewmodels::channelConversationSignature(messages, channel);
  const bool sameConversation = key == currentConversationKey;
  const int previousItems = currentConversationItems;
  const bool wasAtBottom = canvas->followBottom || conversationAtBottom();

  chatTitle->setText(qtext(norvex::Sprintf(catalog.ChannelConversation.c_str(),
                                           viewmodels::channelDisplayLabel(channel))));
  welcomeLabel->setText(qtext(channel.Joined ? catalog.JoinedState : catalog.NotJoinedState));
  // The delivery line belongs to direct conversations, so the text of a previous one is removed.
  setOptionalLabelText(deliveryLabel, QString());
  const auto draft = conversationDrafts.find(key);
  const std::string stored = draft == conversationDrafts.end() ? std::string() : draft->second;
  if (!sameConversation || composer->toPlainText().toStdString() != stored) {
    setComposerDraft(stored);
  }
  const int items = static_cast<int>(messages.size());
  if (sameConversation && signature == currentConversationSig) {
    currentConversationItems = items;
    updateJumpToLatestButton();
  } else {
    canvas->channel =
        viewmodels::buildChannelBubbleSections(messages, norvex::Time::Now(), current.Identity);
    canvas->direct.clear();
    if (!sameConversation) {
      canvas->hashes.clear();
      canvas->hiddenItems = std::max(0, items - conversationWindowItems);
    }
    // Both fields get the one signature, so no layout value of a direct conversation is left
    // behind.
    currentConversationSig = currentConversationLayoutSig = signature;
    // Any views still here belong to a direct conversation's cards, which are about to be removed.
    conversationTransferViews.clear();
    if (items == 0) {
      widgets::clearConversationLayout(conversationLayout);
      canvas->hashes.clear();
      canvas->transferIDs.clear();
      conversationLayout->addWidget(
          widgets::buildConversationEmptyState(catalog.ChannelEmpty, colours));
      conversationLayout->addStretch(1);
    } else {
      renderCanvasWindow(*canvas, conversationLayout, colours, qtext(catalog.CopyMessage),
                         conversationTransferViews);
    }
    finalizeConversationViewport(key, items, sameConversation, previousItems, wasAtBottom);
  }
}

void mainWindow::loadEarlierConversationItems() {
  // Cleared before the checks, so that an early return doesn't block later loads.
  canvas->loadingEarlier = false;
  QScrollBar* bar = conversation->verticalScrollBar();
  // The call was queued, so the conversation may have been closed or fully shown in the meantime.
  if (canvas->hiddenItems <= 0 || currentConversationKey.empty() || bar == nullptr) return;
  // Reveals one more window of items: with a window of 100, 150 hidden become 50 and then 0.
  // Drawing may lower the number further to reach the start of a group.
  canvas->hiddenItems = std::max(0, canvas->hiddenItems - conversationWindowItems);
  // The distance from the bottom is measured before drawing, because items added above change the
  // maximum but not what lies below the view. followBottom must be off, or the range handler would
  // jump to the end instead.
  canvas->keepFromBottom = bar->maximum() - bar->value();
  canvas->followBottom = false;
  renderCanvasWindow(*canvas, conversationLayout,
                     viewmodels::conversationBubbleColors(settings.Theme),
                     qtext(catalog.CopyMessage), conversationTransferViews);
}

// Changes just the status and detail lines of existing cards, so any other difference on a card
// has to change the layout signature to be drawn. Transfers without a view, such as those above
// the window, are skipped.
void mainWindow::patchConversationTransferCards(
    const std::vector<norvex::files::Transfer>& transfers) {
  for (const auto& t : transfers) {
    const auto it = conversationTransferViews.find(std::string(TrimSpace(t.TransferID)));
    if (it == conversationTransferViews.end()) continue;
    widgets::patchConversationTransferCardView(it->second,
                                               viewmodels::conversationTransferStatusLine(t),
                                               viewmodels::conversationTransferDetailLine(t));
  }
}

// Takes the text from the composer, so call it while the composer still shows this conversation's
// draft. Empty text removes the entry, which the update methods read back as an empty draft.
void mainWindow::rememberDraftFor(const std::string& kind, const std::string& id) {
  const std::string trimmed(TrimSpace(id));
  if (composer == nullptr || trimmed.empty()) return;
  const std::string text = composer->toPlainText().toStdString();
  // Must have the same form as conversationKey, or the update methods won't find the draft.
  const std::string key = kind + ":" + trimmed;
  if (text.empty()) {
    conversationDrafts.erase(key);
  } else {
    conversationDrafts[key] = text;
  }
}

// The flag is up while text and cursor change, which marks these changes as the view's own and not
// typing. Setting the text also resets the cursor, so it is moved to the end.
void mainWindow::setComposerDraft(const std::string& text) {
  if (composer == nullptr) return;
  suppressDraftSync = true;
  composer->setPlainText(qtext(text));
  composer->moveCursor(QTextCursor::End);
  composer->ensureCursorVisible();
  suppressDraftSync = false;
  refreshComposerAvailability();
}

void mainWindow::setConversationDeliveryLabel(
    const std::vector<norvex::messages::StoredMessage>& messages) {
  if (deliveryLabel == nullptr) return;
  QString text;
  // Searches from the newest message back and stops at the first outbound one, so inbound replies
  // after it don't hide its state. With no outbound message the text stays empty.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (TrimSpace(it->Direction) == "outbound") {
      text = qtext(viewmodels::formatConversationDeliveryStatus(catalog, *it));
      break;
    }
  }
  setOptionalLabelText(deliveryLabel, text);
  refreshComposerAvailability();
}

// Moves now and leaves followBottom set, so the range handler moves again once new widgets have
// been laid out. The moving flag keeps valueChanged from recalculating followBottom from this
// move.
void mainWindow::scrollConversationToBottom() {
  if (conversation == nullptr) return;
  canvas->followBottom = true;
  canvas->keepFromBottom.reset();
  if (QScrollBar* bar = conversation->verticalScrollBar()) {
    canvas->moving = true;
    bar->setValue(bar->maximum());
    canvas->moving = false;
  }
}

bool mainWindow::conversationAtBottom() const {
  if (conversation == nullptr) return true;
  const QScrollBar* bar = conversation->verticalScrollBar();
  if (bar == nullptr) return true;
  // With a maximum of 500, 492 counts as the bottom and 491 doesn't. A canvas too short to scroll
  // is at the bottom as well.
  return bar->value() >= bar->maximum() - kBottomSlack;
}

void mainWindow::updateJumpToLatestButton() {
  if (jumpToLatestButton == nullptr) return;
  // Reaching the bottom by any route, scrolling included, also resets the count of new items.
  if (TrimSpace(currentConversationKey).empty() || conversationAtBottom()) {
    pendingJumpMessages = 0;
    jumpToLatestButton->hide();
    return;
  }
  // The chip appears whenever the view is away from the bottom; without new items it shows the
  // plain label.
  if (pendingJumpMessages <= 0) {
    jumpToLatestButton->setText(orFixed(catalog.JumpToNewest, "Jump to newest"));
  } else {
    const std::string_view format = TrimSpace(catalog.NewMessagesBelowFormat);
    // The temporary string lives until the end of the whole statement, so its c_str() stays valid
    // during the call.
    jumpToLatestButton->setText(qtext(norvex::Sprintf(
        format.empty() ? "%d new messages" : std::string(format).c_str(), pendingJumpMessages)));
  }
  jumpToLatestButton->show();
}

// Switching conversations, or having been at the bottom, goes to the newest item. Otherwise the
// view stays and the growth is added to the chip: from 40 to 43 items gives 3, then 45 gives 5. A
// shrinking count leaves the number as it is.
void mainWindow::finalizeConversationViewport(const std::string& key, int items,
                                              bool sameConversation, int previousItems,
                                              bool wasAtBottom) {
  currentConversationKey = std::string(TrimSpace(key));
  currentConversationItems = items;
  if (currentConversationKey.empty()) {
    pendingJumpMessages = 0;
  } else if (!sameConversation || wasAtBottom) {
    pendingJumpMessages = 0;
    scrollConversationToBottom();
  } else if (previousItems < items) {
    pendingJumpMessages += items - previousItems;
  }
  updateJumpToLatestButton();
}

}  // namespace dovavarod::mainwindow
