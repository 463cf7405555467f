#pragma once

#include <QStringList>
#include <functional>

class QMimeData;
class QWidget;

namespace dovavarod::kit {

// The local paths of dragged data, in URL order, each trimmed; web URLs and empty results are
// skipped. Empty for no data or data without URLs.
QStringList localPathsFromMimeData(const QMimeData* data);

// The usable paths, in input order: trimmed, cleaned lexically (no repeated separator, no "." or
// ".." element, no trailing separator), found on disk through links, of the wanted kind
// (directories or anything else), each cleaned path kept once at its first place.
QStringList normalizeDroppedLocalPaths(const QStringList& paths, bool wantDirectories);

// The existing regular files among paths, each once, in order: trimmed and cleaned; folders,
// missing paths and symbolic links (checked without following them) left out, since the core
// never follows a link.
QStringList localRegularFiles(const QStringList& paths);
// The local regular files a drag carries (localRegularFiles of its local URLs); empty refuses
// the drag.
QStringList droppedLocalFiles(const QMimeData* data);

using DropEnabled = std::function<bool()>;
using DropExtract = std::function<QStringList(const QMimeData*)>;
using DropHandler = std::function<void(const QStringList&)>;

// Accepts drags and drops for which enabled() is true and extract() yields a path, and hands a
// drop's paths to onDrop; any other drag falls to the widget's own handling. enabled is asked at
// every event. Does nothing unless all four are given. Interface thread only.
void configurePathsDropTarget(QWidget* widget, DropEnabled enabled, DropExtract extract,
                              DropHandler onDrop);

// configurePathsDropTarget for existing directories only.
void configureDirectoryDropTarget(QWidget* widget, DropEnabled enabled, DropHandler onDrop);

// configurePathsDropTarget for existing files only, never directories.
void configureMultiFileDropTarget(QWidget* widget, DropEnabled enabled, DropHandler onDrop);

}  // namespace dovavarod::kit
