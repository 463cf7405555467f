#pragma once

#include <functional>

class QPlainTextEdit;

namespace dovavarod::kit {

// Plain Return or Enter (no modifier flag at all) calls send and is consumed, so no line break
// goes in; with Shift, Control, Alt, Meta or the keypad flag of the keypad's Enter the key goes to
// the editor and breaks the line. Does nothing unless both are given. Interface thread only.
void configureEnterToSendComposer(QPlainTextEdit* editor, std::function<void()> send);

}  // namespace dovavarod::kit
