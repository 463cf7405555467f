#pragma once

#include <string>
#include <string_view>

#include "dovavarod/dialogs/host.h"
#include "norvex/version/version.h"

namespace dovavarod::dialogs {

// The about text: "Version: ", "Commit: " and "Built: " lines with the trimmed values ("dev",
// "unknown" and "unknown" when blank), an empty line, then the legal lines; joined by line feeds.
std::string norvexAboutText(std::string_view release, std::string_view commit,
                            std::string_view builtAt);

// The modal about dialog for the build record: the logo (when it loads) over the about text.
// Interface thread only.
void showAboutDialog(const DialogHost& host, const norvex::version::Info& build);

}  // namespace dovavarod::dialogs
