#pragma once
// What the layer's other units and its tests reach of a control beyond the program's view.
class QWidget;
class TControl;

// The widget that shows Control.
QWidget& WidgetOf(const TControl& Control);
