#pragma once

#include <QFile>
#include <QString>
#include <memory>

namespace dovavarod::images {

// The file open for reading, or null unless a status query that follows links shows a regular
// file both before it is opened and on the open descriptor. It is opened without blocking, so a
// FIFO or a device named like a picture or a text never holds the interface thread.
std::unique_ptr<QFile> openRegularFile(const QString& path);

}  // namespace dovavarod::images
