#pragma once
// What the layer's other units and its tests reach of a control beyond the program's view.
class QEvent;
class QWidget;
class TControl;

// The widget that shows Control.
QWidget& WidgetOf(const TControl& Control);

// Whether Event is a person's input to a control: a mouse button, a key, the wheel, a
// shortcut.
bool IsUserInput(const QEvent& Event);
