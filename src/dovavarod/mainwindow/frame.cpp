// The frame of the main window: construction, the close handler and quitting.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLineEdit>
#include <QSplitter>
#include <QStatusBar>
#include <future>

#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/images/window_icon.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/drop_targets.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/test_hook.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/preferences/preference_dialogs.h"
#include "dovavarod/tasks/interface_thread.h"
#include "dovavarod/theme/theme.h"
#include "dovavarod/widgets/conversation_widgets.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

// The cast truncates towards zero, so 1500 microseconds become 1 and anything under a millisecond
// becomes 0. A QTimer started with 0 fires on each pass of the event loop, and showEvent does not
// restart a timer whose interval is 0.
int msec(norvex::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Without a parent the box belongs to nobody until a layout, splitter or scroll area takes it in.
// The object name is what a style sheet selector can match, so renaming a box can lose its style.
QWidget* styledBox(const QString& name, QWidget* parent = nullptr) {
  auto* w = new QWidget(parent);
  if (!name.isEmpty()) w->setObjectName(name);
  kit::enableStyledBackground(w);
  return w;
}

}  // namespace

// Blocks the caller until LoadSettings has run on the runner, but goes on processing events
// meanwhile. The error result covers a task that could not be started; whatever LoadSettings
// returns is passed on as the value.
norvex::Result<settings::GUISettings> readSettingsAsTask(std::shared_ptr<bridge::Backend> backend,
                                                         tasks::TaskRunner& runner) {
  // std::promise can be moved but not copied. Behind a shared pointer the lambda stays copyable,
  // and the task keeps the promise alive by itself.
  auto loaded = std::make_shared<std::promise<settings::GUISettings>>();
  std::future<settings::GUISettings> stored = loaded->get_future();
  if (auto started = runner.Go([backend = std::move(backend), loaded](const norvex::Context& ctx) {
        loaded->set_value(backend->LoadSettings(ctx));
      });
      !started) {
    return norvex::Fail(started.error());
  }
  // Other events of the application are delivered during this wait. When the constructor calls
  // this, none of the window's widgets exist yet.
  return tasks::Await(stored, [] { QApplication::processEvents(); });
}

// Builds the window in dependency order: settings first, because theme, language and pinned
// entries come from them, then the frame, then whatever connects to its widgets. The refresh and
// drain timers are left to create, which starts them after the profile prompt.
mainWindow::mainWindow(QApplication* app, std::shared_ptr<bridge::Backend> b,
                       MainWindowOptions opts)
    : QMainWindow(nullptr),
      application(app),
      backend(std::move(b)),
      runner(opts.runner != nullptr ? *opts.runner : tasks::ProcessRunner()),
      options(opts) {
  // Settings handed in by the caller win and spare the read. If the read task cannot start, the
  // window goes on with the values the member already has.
  if (options.settings) {
    settings = *options.settings;
  } else if (auto read = readSettingsAsTask(backend, runner)) {
    settings = *read;
  }
  // Once taken, the copy in options is dropped, so later changes have a single place to go.
  options.settings.reset();
  conversationWindowItems = options.conversationWindow;
  if (application != nullptr) {
    application->setStyleSheet(QString::fromStdString(theme::themeStyleSheet(settings.Theme)));
  }
  host.window = this;
  language = settings.Language;
  catalog = catalog::Text(language);
  setWindowTitle(QString::fromStdString(catalog.AppTitle));
  setMinimumSize(760, 500);
  resize(840, 560);
  setUnifiedTitleAndToolBarOnMac(true);
  if (QIcon icon = images::loadWindowIcon(); !icon.isNull()) setWindowIcon(icon);

  // Creates the labels, buttons and panes that the rest of the constructor dereferences, so
  // nothing that uses them may move above this call.
  buildFrame();

  statusTimer = new QTimer(this);
  statusTimer->setSingleShot(true);
  // When the timer runs out, the lasting runtime text replaces whatever the status label showed.
  // The bar stays visible if either label has more than spaces: an empty status with a warning
  // still shows it, two blank labels hide it.
  connect(statusTimer, &QTimer::timeout, this, [this] {
    statusLabel->setText(QString::fromStdString(runtimeStatusLabelText()));
    statusBar()->setVisible(!warningLabel->text().trimmed().isEmpty() ||
                            !statusLabel->text().trimmed().isEmpty());
  });
  savedPinnedEntries = settings::normalizePinnedEntries(settings.PinnedEntries);
  pinnedEntries = {savedPinnedEntries.begin(), savedPinnedEntries.end()};
  buildMenuBar();
  buildShortcuts();
  // Sidebar and tray.
  desktop = options.desktop ? options.desktop : DesktopPort::qt();
  buildTray();
  buildQuickReplyPopup();
  // Conversation and composer.
  connectConversationView();

  connect(acceptRequestButton, &QPushButton::clicked, this,
          [this] { acceptSelectedPendingRequest(); });
  connect(rejectRequestButton, &QPushButton::clicked, this,
          [this] { rejectSelectedPendingRequest(); });
  // Both lambdas capture just the window, so they read the selection when they are called, not as
  // it was at construction. A selected channel or a blank selection makes this one false.
  const auto contactSelected = [this] {
    return selectedKind == "contact" && !norvex::TrimSpace(selected).empty();
  };
  const auto sendFiles = [this](const QStringList& paths) {
    std::vector<std::string> files;
    for (const QString& p : paths) files.push_back(p.toStdString());
    sendFilesToContactPaths(selected, files);
  };
  kit::configureMultiFileDropTarget(contentPane, contactSelected, sendFiles);
  kit::configureMultiFileDropTarget(conversationContent, contactSelected, sendFiles);

  applyTheme();
  applyLanguage();
  bindActions();

  // The profile prompt in create runs before the first refresh and tests current, so the identity
  // is copied into it here. The first refresh that is applied replaces current as a whole. Without
  // a core the fields keep their initial values.
  if (auto* core = backend->core()) {
    const auto id = core->Identity();
    current.DisplayName = std::string(norvex::TrimSpace(id.DisplayName));
    current.Description = std::string(norvex::TrimSpace(id.Description));
    current.Age = id.Age;
    if (auto cfg = core->Config()) current.Profile = cfg->Profile;
  }
  preferenceWindows = std::make_unique<preferences::preferenceDialogs>(newPreferencesHost());
  contactWindows = std::make_unique<contacts::contactDialogs>(newContactsHost());
}

// Tasks hold their own handle on the queue and may still push a result after the window has gone,
// so the queue is closed here explicitly.
mainWindow::~mainWindow() {
  disconnectAppEvents();
  pending->Close();
}

// Finishes what the constructor leaves open: the profile prompt, the timers and the application
// events. A cancelled prompt comes back as an error, and the window is then destroyed before its
// timers were started.
norvex::Result<std::unique_ptr<mainWindow>> mainWindow::create(
    QApplication* application, std::shared_ptr<bridge::Backend> backend,
    MainWindowOptions options) {
  auto w = std::make_unique<mainWindow>(application, std::move(backend), options);
  // Before the first-run prompt, so that a test reaches the prompt as it reaches the window.
  installTestHook(w.get());
  if (auto named = w->ensureInitialDisplayName(); !named) return norvex::Fail(named.error());
  // ensureInitialDisplayName sets the title after saving a profile, but returns early when no
  // prompt is needed. This call covers that case.
  w->refreshWindowTitle();
  // The window is also the context object of the connection, so Qt drops the connection with the
  // window and the raw pointer is not used afterwards.
  w->connect(&w->timer, &QTimer::timeout, w.get(), [p = w.get()] { p->beginRefreshAll(); });
  // Posted rather than run from the timer: Qt never fires a timer inside its own timeout, so a
  // modal opened by an action would otherwise stop the queue until it closed.
  w->connect(&w->uiTimer, &QTimer::timeout, w.get(), [p = w.get()] {
    // Qt discards calls still queued for an object when that object is destroyed, so the lambda
    // cannot run on a window that is gone.
    QMetaObject::invokeMethod(
        p,
        [p] {
          p->drainPendingUI();
          p->drainAppEvents();
        },
        Qt::QueuedConnection);
  });
  // The timers start after both connections are made and the prompt is over. The first timed
  // refresh comes one full interval later.
  w->startTimers();
  w->connectAppEvents();
  return w;
}

// Used by create and again by showEvent, so the intervals are taken from options each time. A
// refresh interval of 5 seconds starts the timer with 5000.
void mainWindow::startTimers() {
  timer.start(msec(options.refreshInterval));
  uiTimer.start(msec(options.drainInterval));
}

// Most widgets are created without a parent and get one when a layout, the splitter or the scroll
// area takes them. The calls at the end hand the status bar and the whole tree to the window,
// which then deletes them.
void mainWindow::buildFrame() {
  mainSurface = styledBox(QStringLiteral("mainSurface"));
  auto* surface = new QVBoxLayout(mainSurface);
  surface->setContentsMargins(8, 8, 8, 0);
  surface->setSpacing(6);
  topChromeBand = kit::buildTopChromeBand();
  surface->addWidget(topChromeBand);
  shellFrame = styledBox(QStringLiteral("shellFrame"));
  // The stretch of 1 gives the shell the spare height, while the chrome band keeps its own.
  surface->addWidget(shellFrame, 1);
  auto* shell = new QVBoxLayout(shellFrame);
  shell->setContentsMargins(0, 0, 0, 0);
  shell->setSpacing(0);
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setObjectName(QStringLiteral("mainSplitter"));
  // Dragging the handle stops at a pane's minimum size instead of folding the pane away.
  splitter->setChildrenCollapsible(false);
  splitter->setHandleWidth(8);
  shell->addWidget(splitter);

  // The sidebar.
  sourceSidebar = styledBox(QStringLiteral("sourceSidebar"));
  auto* side = new QVBoxLayout(sourceSidebar);
  side->setContentsMargins(8, 8, 8, 8);
  side->setSpacing(4);
  auto* header = styledBox(QStringLiteral("sidebarHeader"));
  auto* head = new QVBoxLayout(header);
  head->setContentsMargins(5, 4, 5, 5);
  head->setSpacing(3);
  auto* chromeRow = styledBox(QStringLiteral("sidebarChromeRow"));
  // The row is 9 high and its two bars are 5, which leaves 2 above and 2 below.
  chromeRow->setFixedHeight(9);
  auto* chrome = new QHBoxLayout(chromeRow);
  chrome->setContentsMargins(2, 0, 2, 0);
  chrome->setSpacing(6);
  auto* well = styledBox(QStringLiteral("sidebarChromeWell"));
  well->setFixedSize(40, 5);
  auto* fill = styledBox(QStringLiteral("sidebarChromeFill"));
  fill->setFixedHeight(5);
  // The fill takes what the fixed well leaves. In a row 200 wide that is 200 - 4 for margins - 40
  // for the well - 6 for spacing = 150.
  fill->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  chrome->addWidget(well);
  chrome->addWidget(fill);
  head->addWidget(chromeRow);
  contactsLabel = new QLabel;
  contactsLabel->setObjectName(QStringLiteral("sidebarTitle"));
  head->addWidget(contactsLabel);
  contactSearch = new QLineEdit;
  contactSearch->setObjectName(QStringLiteral("contactSearch"));
  contactSearch->setClearButtonEnabled(true);
  kit::configureLineEditContextMenu(contactSearch);
  head->addWidget(contactSearch);
  side->addWidget(header);
  contactsEmptyLabel = new QLabel;
  contactsEmptyLabel->setObjectName(QStringLiteral("sidebarEmptyState"));
  contactsEmptyLabel->setWordWrap(true);
  contactsEmptyLabel->hide();
  side->addWidget(contactsEmptyLabel);
  contactsList = new QListWidget;
  contactsList->setObjectName(QStringLiteral("sourceList"));
  contactsList->setContextMenuPolicy(Qt::CustomContextMenu);
  // Wrapping together with ElideNone breaks a long entry over several lines instead of cutting it
  // with an ellipsis.
  contactsList->setWordWrap(true);
  contactsList->setTextElideMode(Qt::ElideNone);
  side->addWidget(contactsList);

  // The conversation pane.
  contentPane = styledBox(QStringLiteral("contentPane"));
  auto* pane = new QVBoxLayout(contentPane);
  pane->setContentsMargins(12, 10, 12, 12);
  pane->setSpacing(5);
  auto* convHeader = styledBox(QStringLiteral("conversationHeader"));
  auto* ch = new QVBoxLayout(convHeader);
  ch->setContentsMargins(0, 0, 0, 0);
  ch->setSpacing(2);
  // Plain text: these carry peers' nicknames, previews and errors, and rich text would load
  // the local file an <img> in a nickname names.
  chatTitle = new QLabel;
  chatTitle->setObjectName(QStringLiteral("chatTitle"));
  chatTitle->setTextFormat(Qt::PlainText);
  welcomeLabel = new QLabel;
  welcomeLabel->setObjectName(QStringLiteral("chatMeta"));
  welcomeLabel->setTextFormat(Qt::PlainText);
  welcomeLabel->setWordWrap(true);
  deliveryLabel = new QLabel;
  deliveryLabel->setObjectName(QStringLiteral("chatDeliveryMeta"));
  deliveryLabel->setTextFormat(Qt::PlainText);
  deliveryLabel->setWordWrap(true);
  deliveryLabel->hide();
  // Both request buttons live in one row widget, so showing or hiding the row handles them
  // together.
  requestActionsRow = new QWidget;
  requestActionsRow->hide();
  auto* rr = new QHBoxLayout(requestActionsRow);
  rr->setContentsMargins(0, 1, 0, 0);
  rr->setSpacing(5);
  acceptRequestButton = new QPushButton;
  acceptRequestButton->setObjectName(QStringLiteral("sidebarButton"));
  rejectRequestButton = new QPushButton;
  rejectRequestButton->setObjectName(QStringLiteral("sidebarButton"));
  rr->addWidget(acceptRequestButton);
  rr->addWidget(rejectRequestButton);
  rr->addStretch(1);
  ch->addWidget(chatTitle);
  ch->addWidget(welcomeLabel);
  ch->addWidget(deliveryLabel);
  ch->addWidget(requestActionsRow);
  pane->addWidget(convHeader);
  conversation = new QScrollArea;
  conversation->setObjectName(QStringLiteral("conversationView"));
  conversation->setMinimumHeight(252);
  // The canvas follows the width of the viewport. As the horizontal bar is switched off too,
  // content wider than that has no bar to be scrolled with.
  conversation->setWidgetResizable(true);
  conversation->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  conversation->setFrameShape(QFrame::NoFrame);
  kit::enableStyledBackground(conversation);
  // The viewport and the canvas lie on top of the pane. Both are made transparent, since either
  // one painting a background would cover what is beneath.
  if (QWidget* viewport = conversation->viewport()) {
    viewport->setObjectName(QStringLiteral("conversationViewport"));
    kit::enableFloatingStyledBackground(viewport);
    viewport->setStyleSheet(QStringLiteral("background: transparent;"));
  }
  conversationContent = new QWidget;
  conversationContent->setObjectName(QStringLiteral("conversationCanvas"));
  kit::enableFloatingStyledBackground(conversationContent);
  conversationContent->setStyleSheet(QStringLiteral("background: transparent;"));
  conversationLayout = new widgets::conversationCanvasLayout(conversationContent);
  conversationLayout->setContentsMargins(4, 4, 4, 4);
  conversationLayout->setSpacing(4);
  // The scroll area takes ownership of the canvas. Qt expects the layout of the canvas to be in
  // place before this call, so the order matters.
  conversation->setWidget(conversationContent);
  pane->addWidget(conversation, 1);
  auto* jumpRow = new QWidget;
  auto* jr = new QHBoxLayout(jumpRow);
  jr->setContentsMargins(0, 0, 0, 0);
  jr->setSpacing(0);
  jr->addStretch(1);
  jumpToLatestButton = new QPushButton;
  jumpToLatestButton->setObjectName(QStringLiteral("jumpChipButton"));
  jumpToLatestButton->hide();
  jr->addWidget(jumpToLatestButton);
  pane->addWidget(jumpRow);
  auto* composerRow = styledBox(QStringLiteral("composerRow"));
  auto* cr = new QHBoxLayout(composerRow);
  cr->setContentsMargins(6, 5, 6, 5);
  cr->setSpacing(6);
  composer = new QPlainTextEdit;
  composer->setObjectName(QStringLiteral("composerInput"));
  composer->setFixedHeight(40);
  // Tab moves the focus on to the next widget instead of typing a tab character into the message.
  composer->setTabChangesFocus(true);
  kit::configurePlainTextEditContextMenu(composer);
  sendButton = new QPushButton;
  sendButton->setObjectName(QStringLiteral("accentButton"));
  sendButton->setToolTip(QStringLiteral("Send"));
  sendButton->setFixedSize(36, 36);
  cr->addWidget(composer, 1);
  // The composer makes the row 40 high and the button is 36, so bottom alignment leaves the 4
  // spare pixels above it.
  cr->addWidget(sendButton, 0, Qt::AlignBottom);
  pane->addWidget(composerRow);

  splitter->addWidget(sourceSidebar);
  splitter->addWidget(contentPane);
  // When the window is resized, the conversation takes the change and the sidebar keeps its width.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  // The two values add up to 780. If the splitter has more or less room, Qt shares out the
  // difference by their relative weight.
  splitter->setSizes({220, 560});

  QStatusBar* bar = new QStatusBar;
  bar->setObjectName(QStringLiteral("statusBar"));
  kit::enableStyledBackground(bar);
  bar->setSizeGripEnabled(false);
  statusLabel = new QLabel;
  statusLabel->setObjectName(QStringLiteral("statusBarText"));
  statusLabel->setTextFormat(Qt::PlainText);
  warningLabel = new QLabel;
  warningLabel->setObjectName(QStringLiteral("statusBarWarning"));
  warningLabel->setTextFormat(Qt::PlainText);
  bar->addWidget(statusLabel);
  // A permanent widget sits at the right end and is not covered by the bar's temporary messages.
  // The stretch gives it the spare width.
  bar->addPermanentWidget(warningLabel, 1);
  bar->hide();
  setStatusBar(bar);
  setCentralWidget(mainSurface);
}

// A close has three outcomes. With a tray and the setting on, the window hides; with a tray and
// the setting off, it closes and the timers stop; without a tray, the application quits.
void mainWindow::closeEvent(QCloseEvent* event) {
  // The quitting flag must be part of this test. requestQuit closes all windows and so comes back
  // here with tray still set; without the flag the window would hide and refuse the close.
  if (!quitting && tray && settings.HideToTrayOnClose) {
    hide();
    notificationsPrimed = true;
    showTrayHint();
    // The window lives on hidden and its timers were not stopped, so refreshes continue in the
    // background.
    event->ignore();
    return;
  }
  timer.stop();
  uiTimer.stop();
  event->accept();
  // Without a tray nothing would be left to bring the window back or to quit with.
  if (!quitting && !tray) requestQuit();
}

void mainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Shown again from the tray after a plain close: the refresh and the queue go on.
  if (!quitting && timer.timerId() < 0 && uiTimer.timerId() < 0 && timer.interval() > 0) {
    // Timers stopped by a close still have their interval, which tells them from timers that were
    // not started yet, whose interval is 0. A window hidden to the tray does not get here, because
    // its timers are still running.
    startTimers();
  }
}

void mainWindow::requestQuit() {
  // Set before anything is closed: closeAllWindows below enters closeEvent again, and the flag
  // keeps that call from hiding the window or starting a second quit.
  quitting = true;
  timer.stop();
  uiTimer.stop();
  if (tray) tray->hide();
  if (quickReplyPopup != nullptr) quickReplyPopup->close();
  // A window may refuse to close. The result is not looked at, and the loop is ended below in
  // either case.
  QApplication::closeAllWindows();
  // A caller that runs the loop in its own way supplies exitLoop, which then takes the place of
  // QApplication::exit.
  if (options.exitLoop) {
    options.exitLoop(0);
  } else {
    QApplication::exit(0);
  }
}

// The text is set as given and trimmed just for the test: a text of two spaces hides the label,
// while " a " is shown with its spaces. A null label is ignored.
void mainWindow::setOptionalLabelText(QLabel* label, const QString& text) {
  if (label == nullptr) return;
  label->setText(text);
  label->setVisible(!text.trimmed().isEmpty());
}

std::string mainWindow::runtimeStatusLabelText() const {
  return paths::runtimeStatusLabelText(&current);
}

}  // namespace dovavarod::mainwindow
