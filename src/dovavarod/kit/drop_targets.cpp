/*
 * Turns widgets into targets for dragged files or folders. An event filter on the widget asks
 * whether drops are enabled, extracts the usable paths from the mime data and passes a drop's
 * paths to the handler. The extractors work in stages: URLs become local paths, these are cleaned,
 * checked on disk and freed of duplicates, and for files a last stage drops links and special
 * files.
 */
#include "dovavarod/kit/drop_targets.h"

#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QMimeData>
#include <QSet>
#include <QUrl>
#include <QWidget>
#include <string>

#include "dovavarod/kit/interface_thread.h"
#include "norvex/base/path.h"

namespace dovavarod::kit {
namespace {

// Owned by the widget it watches. The three functions are called unchecked, because
// configurePathsDropTarget refuses empty ones.
class PathsDropTarget : public QObject {
 public:
  PathsDropTarget(QObject* parent, DropEnabled enabled, DropExtract extract, DropHandler onDrop)
      : QObject(parent),
        enabled_(std::move(enabled)),
        extract_(std::move(extract)),
        onDrop_(std::move(onDrop)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::DragEnter) {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      if (enabled_() && !extract_(drag->mimeData()).isEmpty()) {
        // Qt sends the later drop only to a widget that accepted the drag, so a drag without
        // usable paths is refused here already.
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      // Everything is asked again at the drop, since the enabled state or the files on disk may
      // have changed since the drag entered.
      if (enabled_()) {
        const QStringList paths = extract_(drop->mimeData());
        if (!paths.isEmpty()) {
          drop->acceptProposedAction();
          onDrop_(paths);
          return true;
        }
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  DropEnabled enabled_;
  DropExtract extract_;
  DropHandler onDrop_;
};

void configureKindDropTarget(QWidget* widget, DropEnabled enabled, DropHandler onDrop,
                             bool wantDirectories) {
  configurePathsDropTarget(
      widget, std::move(enabled),
      [wantDirectories](const QMimeData* data) {
        return normalizeDroppedLocalPaths(localPathsFromMimeData(data), wantDirectories);
      },
      std::move(onDrop));
}

}  // namespace

QStringList localPathsFromMimeData(const QMimeData* data) {
  QStringList paths;
  if (data == nullptr || !data->hasUrls()) {
    return paths;
  }
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) {
      continue;
    }
    const QString path = url.toLocalFile().trimmed();
    if (!path.isEmpty()) {
      paths.push_back(path);
    }
  }
  return paths;
}

QStringList normalizeDroppedLocalPaths(const QStringList& paths, bool wantDirectories) {
  QStringList kept;
  QSet<QString> seen;
  for (const QString& raw : paths) {
    const QString trimmed = raw.trimmed();
    if (trimmed.isEmpty()) {
      continue;
    }
    const std::string clean = norvex::FilepathClean(trimmed.toStdString());
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder and a dangling link is skipped
    // as missing.
    if (::stat(clean.c_str(), &st) != 0) {
      continue;
    }
    const bool isDirectory = S_ISDIR(st.st_mode);
    // Without wantDirectories, everything that is not a directory passes, sockets and devices
    // included; localRegularFiles narrows that down.
    if (isDirectory != wantDirectories) {
      continue;
    }
    const QString cleaned = QString::fromStdString(clean);
    // Compared after cleaning: "/a//b" and "/a/./b" both become "/a/b" and are kept once. Two
    // different paths to one file both stay.
    if (seen.contains(cleaned)) {
      continue;
    }
    seen.insert(cleaned);
    kept.push_back(cleaned);
  }
  return kept;
}

QStringList localRegularFiles(const QStringList& paths) {
  QStringList kept;
  for (const QString& path : normalizeDroppedLocalPaths(paths, false)) {
    struct stat st {};
    const std::string local = path.toStdString();
    // lstat looks at the entry itself. A link to a regular file passed the stat above as its
    // target, and is left out here because its own mode is that of a link.
    if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    kept.push_back(path);
  }
  return kept;
}

QStringList droppedLocalFiles(const QMimeData* data) {
  return localRegularFiles(localPathsFromMimeData(data));
}

void configurePathsDropTarget(QWidget* widget, DropEnabled enabled, DropExtract extract,
                              DropHandler onDrop) {
  if (widget == nullptr || !enabled || !extract || !onDrop) {
    return;
  }
  assertInterfaceThread();
  // Without this Qt delivers no drag events to the widget, and the filter would see nothing.
  widget->setAcceptDrops(true);
  widget->installEventFilter(
      new PathsDropTarget(widget, std::move(enabled), std::move(extract), std::move(onDrop)));
}

void configureDirectoryDropTarget(QWidget* widget, DropEnabled enabled, DropHandler onDrop) {
  configureKindDropTarget(widget, std::move(enabled), std::move(onDrop), true);
}

void configureMultiFileDropTarget(QWidget* widget, DropEnabled enabled, DropHandler onDrop) {
  // Uses the stricter extractor and not the kind helper, which would let links to files through.
  configurePathsDropTarget(widget, std::move(enabled), droppedLocalFiles, std::move(onDrop));
}

}  // namespace dovavarod::kit
