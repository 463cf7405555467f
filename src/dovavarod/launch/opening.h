#pragma once

// Opening the core on a background task while the interface thread keeps painting, and closing
// it within a limit.
//
// Threads: openBackendWithSplash and closeBackendWithin run on the interface thread; the
// opening and the closing each run as one task of the runner. The opening task touches only
// the Backend it opens and its two queues.

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/launch/splash.h"
#include "dovavarod/tasks/task_runner.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace dovavarod::launch {

// Opens the core and starts the network, reporting each progress line.
using Opener = std::function<norvex::Result<std::shared_ptr<bridge::Backend>>(
    const norvex::Context& ctx, const bridge::Backend::Progress& progress)>;

// OpenBackend, then the network start that waits until the node is ready.
Opener defaultOpener();

// The opening's answer when a stop was asked for and the opening did not end within its limit.
inline const norvex::Error errOpeningAbandoned =
    norvex::NewError("dovavarod startup abandoned on a stop request");

// How the user can stop an opening: stopRequested is asked on every pass of the loop; once it
// says yes, the opening's context is cancelled and the loop waits at most limit for the task.
struct OpeningStop {
  std::function<bool()> stopRequested;
  norvex::Duration limit = std::chrono::seconds(5);
};

// Runs open on a task; meanwhile processes Qt events every 16 ms and shows each progress line
// on the splash (when there is one). Lines still queued when the result arrives are not shown.
// After a stop request the result is whatever the cancelled opening returned within the stop's
// limit, else errOpeningAbandoned (the task may then still run).
norvex::Result<std::shared_ptr<bridge::Backend>> openBackendWithSplash(
    const norvex::Context& ctx, StartupSplash* splash, const Opener& open,
    tasks::TaskRunner& runner, const OpeningStop& stop = {});

// Closes the application object on a task and waits at most limit. Past the limit it writes
// the time-out line to err and succeeds; the close may still run.
norvex::Result<void> closeBackendWithin(const std::shared_ptr<bridge::Backend>& backend,
                                        norvex::Duration limit, tasks::TaskRunner& runner,
                                        std::FILE* err = stderr);

}  // namespace dovavarod::launch
