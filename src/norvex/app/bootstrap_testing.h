#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "norvex/app/app.h"
#include "norvex/base/context.h"
#include "norvex/config/config.h"

namespace norvex::app {

// Reaches the scheduler, the references and the republish without a network; the application
// object's tests share this one definition.
struct BootstrapTesting {
  static void start(Bootstrap& app) {
    std::lock_guard lock(app.lifecycleMu_);
    app.startBackgroundLoops();
  }
  static void stop(Bootstrap& app) {
    std::lock_guard lock(app.lifecycleMu_);
    app.stopBackgroundLoops();
  }
  static void setDHT(Bootstrap& app, std::shared_ptr<DHTHandle> dht) {
    std::lock_guard lock(app.mu_);
    app.dht_ = std::move(dht);
  }
  static void editConfig(Bootstrap& app, const std::function<void(config::Config&)>& edit) {
    auto next = std::make_shared<config::Config>(*app.Config());
    edit(*next);
    app.publishConfig(next);
  }
  static void republish(Bootstrap& app, const Context& ctx) { app.republishDHT(ctx); }
  // The program's own ask for a pass, as an arrival the pass acts on makes it.
  static void askPass(Bootstrap& app) { app.askPass(); }
  static const JobRegistry& jobs(const Bootstrap& app) { return app.jobs_; }
  // A probe job beside the registered ones; only before the scheduler first starts.
  static Result<void> addJob(Bootstrap& app, Job job) { return app.jobs_.Add(std::move(job)); }
  // The Library module with its steps that the interface does not reach.
  static LibraryImpl& library(Bootstrap& app) { return *app.library_; }
  // The Channels module with its plans, dispatch and jobs.
  static ChannelsImpl& channels(Bootstrap& app) { return *app.channels_; }
  // The application as it stands without its mailbox service; only before the network and the
  // scheduler start, since their tasks read the service unlocked.
  static void dropMailboxService(Bootstrap& app) { app.mailbox_.reset(); }
};

}  // namespace norvex::app
