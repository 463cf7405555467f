#pragma once

class QComboBox;
class QMenu;
class QWidget;

namespace dovavarod::kit {

// The style-sheet hooks of this file: "floatingMenu", "comboPopup", "comboPopupViewport". Every
// function does nothing for a null argument. Interface thread only.

// The widget paints its own style-sheet background (styled background on, auto fill on).
void enableStyledBackground(QWidget* widget);

// Only what the sheet draws is painted (styled background on, auto fill off), so what lies
// beneath shows through: bubbles, cards, dividers, pop-up lists.
void enableFloatingStyledBackground(QWidget* widget);

// A frameless, translucent pop-up named "floatingMenu", without the platform's drop shadow.
void configureFloatingMenu(QMenu* menu);

// Gives the box a floating pop-up list: a frameless, translucent list view named "comboPopup"
// with no spacing or margins, its viewport named "comboPopupViewport".
void configureComboBox(QComboBox* box);

}  // namespace dovavarod::kit
