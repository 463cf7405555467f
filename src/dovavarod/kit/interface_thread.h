#pragma once

#include <QCoreApplication>
#include <QThread>

namespace dovavarod::kit {

// Widgets belong to the thread that made the application; debug builds stop at a call from any
// other thread, which would otherwise corrupt Qt's state quietly.
inline void assertInterfaceThread() {
  Q_ASSERT(QCoreApplication::instance() == nullptr ||
           QThread::currentThread() == QCoreApplication::instance()->thread());
}

}  // namespace dovavarod::kit
