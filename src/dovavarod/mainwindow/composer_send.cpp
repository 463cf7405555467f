// Sending the composer's text, with the pending line at once and the text back in the composer
// when the send fails.
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/timeline.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

// The delivery line of a message in that state with that error.
QString deliveryLine(const catalog::Catalog& texts, std::string state, std::string error = {}) {
  norvex::messages::StoredMessage m;
  m.DeliveryState = std::move(state);
  m.LastError = std::move(error);
  return qtext(viewmodels::formatConversationDeliveryStatus(texts, m));
}

// A channel message goes out through the network, which starts first when it is not up; the
// module stores it and hands the copies to the owner's relay.
norvex::Result<norvex::app::SentChannelMessage> sendChannelMessage(bridge::Backend& backend,
                                                                   const norvex::Context& ctx,
                                                                   const std::string& id,
                                                                   const std::string& body) {
  bridge::Core* core = backend.core();
  if (core == nullptr) return norvex::Fail(norvex::NewError("application is not open"));
  backend.startRuntimeWithProgress(ctx, nullptr, false);
  return core->ChannelsModule().SendChannelMessage(ctx, id, body);
}

}  // namespace

void mainWindow::sendCurrentMessage() {
  if (composer == nullptr) return;
  const std::string body(norvex::TrimSpace(composer->toPlainText().toStdString()));
  const std::string id(norvex::TrimSpace(selected));
  if (body.empty() || id.empty()) return;
  const std::string kind = selectedKind;
  const std::string key = kind + ":" + id;
  conversationDrafts.erase(key);
  setComposerDraft("");
  if (kind == "contact") setOptionalLabelText(deliveryLabel, deliveryLine(catalog, "pending"));

  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(
      [backend = backend, kind, id, body, key,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        std::optional<norvex::Error> err;
        if (kind == "channel") {
          if (auto sent = sendChannelMessage(*backend, ctx, id, body); !sent) err = sent.error();
        } else if (auto sent = backend->SendDirectMessage(ctx, id, body); !sent) {
          err = sent.error();
        }
        const auto stillSelected = [kind, id](const mainWindow& w) {
          return w.selectedKind == kind && norvex::TrimSpace(w.selected) == id;
        };
        if (!err) {
          return {[self, key, stillSelected] {
                    if (!self) return;
                    self->conversationDrafts.erase(key);
                    if (stillSelected(*self)) self->refreshConversation();
                  },
                  std::nullopt};
        }
        // The failure step runs before the error notice. A conversation no longer selected
        // gets the text as its draft only.
        return {[self, kind, key, body, error = err->Text(), stillSelected] {
                  if (!self) return;
                  const bool selectedNow = stillSelected(*self);
                  if (!selectedNow) {
                    self->conversationDrafts.try_emplace(key, body);
                  } else if (self->composer->toPlainText().isEmpty()) {
                    self->conversationDrafts[key] = body;
                    self->setComposerDraft(body);
                  }
                  if (kind != "channel" && selectedNow) {
                    setOptionalLabelText(self->deliveryLabel,
                                         deliveryLine(self->catalog, "failed", error));
                  }
                },
                err};
      },
      nullptr);
}

}  // namespace dovavarod::mainwindow
