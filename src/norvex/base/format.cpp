// Placeholder: prints each verb's argument as plain text; the full Go formatter replaces it.
#include "norvex/base/format.h"

namespace norvex {

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args,
                        std::vector<Error>* wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (a.kind()) {
      case FormatArg::Kind::kBool:
        out += a.boolValue() ? "true" : "false";
        break;
      case FormatArg::Kind::kInt:
        out += std::to_string(a.intValue());
        break;
      case FormatArg::Kind::kUint:
        out += std::to_string(a.uintValue());
        break;
      case FormatArg::Kind::kFloat:
        out += std::to_string(a.floatValue());
        break;
      default:
        out += a.text();
        break;
    }
    if (verb == 'w' && wrapped && a.error()) wrapped->push_back(*a.error());
  }
  return out;
}

}  // namespace norvex
