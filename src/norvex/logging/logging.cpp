#include "norvex/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "norvex/base/json.h"
#include "norvex/base/oserror.h"
#include "norvex/base/text.h"

namespace norvex::logging {

struct Logger::Sink {
  std::mutex mu;
  int fd = -1;
  std::string path;
};

namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Appends value as JSON. A value JSON cannot carry (a NaN) is written as its text instead, so
// that a record is never lost to one odd attribute.
void appendValue(std::string& out, const nlohmann::ordered_json& value) {
  Result<std::string> text = CanonicalJSON(value);
  if (text) {
    out += *text;
    return;
  }
  out += *CanonicalJSON(nlohmann::ordered_json(value.dump()));
}

void appendString(std::string& out, std::string_view s) {
  appendValue(out, nlohmann::ordered_json(std::string(s)));
}

// Writes the whole buffer, resuming after short writes and interruptions; the file is opened
// with O_APPEND so each record lands at the end as one piece.
void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a record that cannot be written is lost without a report
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Level parseLevel(std::string_view text) {
  const std::string level = ToLower(TrimSpace(text));
  if (level == "debug") return Level::kDebug;
  if (level == "warn") return Level::kWarn;
  if (level == "error") return Level::kError;
  return Level::kInfo;
}

bool Logger::Enabled(Level level) const {
  return sink_ != nullptr && static_cast<int>(level) >= static_cast<int>(level_);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + msg.size());
  line += "{\"time\":";
  appendString(line, Time::Now().FormatLocalRFC3339Nano());
  line += ",\"level\":";
  appendString(line, levelName(level));
  line += ",\"msg\":";
  appendString(line, msg);
  for (const Attr& a : attrs) {
    line += ',';
    appendString(line, a.key_);
    line += ':';
    switch (a.kind_) {
      case Attr::kText:
        appendString(line, a.text_);
        break;
      case Attr::kBool:
        line += a.int_ != 0 ? "true" : "false";
        break;
      case Attr::kInt:
        line += std::to_string(a.int_);
        break;
      case Attr::kUint:
        line += std::to_string(a.uint_);
        break;
      case Attr::kFloat:
        appendValue(line, nlohmann::ordered_json(a.float_));
        break;
    }
  }
  line += "}\n";
  std::lock_guard<std::mutex> lock(sink_->mu);
  if (sink_->fd >= 0) writeAll(sink_->fd, line);
}

Result<void> Closer::Close() {
  if (sink_ == nullptr) return {};
  std::lock_guard<std::mutex> lock(sink_->mu);
  if (sink_->fd < 0) return {};
  int fd = sink_->fd;
  sink_->fd = -1;
  if (::close(fd) != 0) return Fail(PathError("close", sink_->path, errno));
  return {};
}

Result<Opened> New(std::string_view level, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Errorf("open log file: %w", PathError("open", path, errno)));
  }
  auto sink = std::make_shared<Logger::Sink>();
  sink->fd = fd;
  sink->path = path;
  return Opened{Logger(sink, parseLevel(level)), Closer(sink)};
}

}  // namespace norvex::logging
