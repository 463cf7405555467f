#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"

namespace norvex::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute of a record. Only plain values can be logged: there is deliberately no way to
// pass bytes or a record, so key material cannot reach the log by accident.
class Attr {
 public:
  Attr(std::string_view key, std::string_view text) : key_(key), kind_(kText), text_(text) {}
  Attr(std::string_view key, const char* text) : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, const std::string& text) : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, bool v) : key_(key), kind_(kBool) { int_ = v ? 1 : 0; }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Attr(std::string_view key, T v)
      : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = kInt;
      int_ = v;
    } else {
      kind_ = kUint;
      uint_ = v;
    }
  }
  Attr(std::string_view key, double v) : key_(key), kind_(kFloat), float_(v) {}
  // A duration is written as its nanoseconds and an error as its text, as the log has always
  // recorded them.
  Attr(std::string_view key, Duration d) : key_(key), kind_(kInt), int_(d.count()) {}
  Attr(std::string_view key, const Error& err) : key_(key), kind_(kText), text_(err.Text()) {}
  Attr(std::string_view key, const Time& t) : Attr(key, t.FormatRFC3339Nano()) {}

 private:
  friend class Logger;
  enum Kind { kText, kBool, kInt, kUint, kFloat };

  std::string key_;
  Kind kind_ = kText;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

// The structured logger: one JSON object per line, written whole under the logger's own lock,
// so records from different threads never interleave. Copies share one file. A default-made
// Logger drops everything, which suits code that runs without a log.
class Logger {
 public:
  Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const;

 private:
  struct Sink;
  friend class Closer;
  friend struct Opened;
  friend Result<struct Opened> New(std::string_view level, const std::string& path);

  Logger(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

  std::shared_ptr<Sink> sink_;
  Level level_ = Level::kInfo;
};

// Closes the log file: the only way to. Records logged afterwards are dropped.
class Closer {
 public:
  Result<void> Close();

 private:
  friend Result<struct Opened> New(std::string_view level, const std::string& path);
  explicit Closer(std::shared_ptr<Logger::Sink> sink) : sink_(std::move(sink)) {}

  std::shared_ptr<Logger::Sink> sink_;
};

struct Opened {
  Logger logger;
  Closer closer;
};

// Opens the log file at path for appending (created 0600 when missing, never truncated) and
// returns a logger at the level the text names, with the file's closer.
Result<Opened> New(std::string_view level, const std::string& path);

// "debug", "warn" and "error", trimmed and in any case, name their levels; anything else is info.
Level parseLevel(std::string_view text);

}  // namespace norvex::logging
