/*
 * Holds the rules of the update window, while view_ owns the controls and their state. Operator
 * actions arrive as click and change handlers, the update code calls the setters and getters, and
 * both end in calls on view_. Two values are carried between calls: the name the open dialog last
 * returned, and the control that lost the focus by being disabled. SetControlEnabled records that
 * control and RestoreFocus uses it up, so RestoreFocus belongs after the controls are enabled
 * again.
 */
#include "velkor/Form.hpp"

#include <algorithm>
#include <utility>

namespace velkor {

// The enum value is the index, so kLayout must list the controls in the order of their Control
// values.
const ControlLayout& LayoutOf(Control c) { return kLayout[static_cast<std::size_t>(c)]; }

std::array<std::string, kPortListSize> PortList() {
  std::array<std::string, kPortListSize> list;
  for (int i = 0; i < kPortListSize; ++i) {
    list[static_cast<std::size_t>(i)] = "COM" + std::to_string(i + 1);
  }
  return list;
}

std::vector<Control> TabStops() {
  std::vector<const ControlLayout*> stops;
  for (const ControlLayout& c : kLayout) {
    // A negative tabOrder keeps a control out of the tab sequence.
    if (c.tabOrder >= 0) stops.push_back(&c);
  }
  std::sort(stops.begin(), stops.end(), [](const ControlLayout* a, const ControlLayout* b) {
    return a->tabOrder < b->tabOrder;
  });
  std::vector<Control> order;
  for (const ControlLayout* c : stops) order.push_back(c->id);
  return order;
}

// Moves the label left until it ends at least gap before the controls on its line that start to
// its right. With left 100, width 50, gap 4 and a control at 140, the label would end at 150, past
// 136, so it moves to 86. The position only ever decreases, so the order of the controls does not
// matter.
int LabelLeftClearOf(const Rect& label, const std::vector<Rect>& controls, int gap) {
  int left = label.left;
  for (const Rect& o : controls) {
    const bool sameLine = o.top < label.top + label.height && o.top + o.height > label.top;
    if (sameLine && o.left > label.left && left + label.width > o.left - gap) {
      left = o.left - gap - label.width;
    }
  }
  return left;
}

void Form::ePGMFileNameChange() {
  view_.SetEnabled(Control::btPGMLoad, !view_.Text(Control::ePGMFileName).empty());
}

void Form::btSelectPGMFileClick() {
  // Whatever the outcome, the box receives the name the dialog returned
  // last (empty when it never returned one).
  if (auto chosen = view_.RunOpenDialog(lastDialogName_)) {
    lastDialogName_ = *chosen;
  }
  // The view raises the change event itself when the text changes, as the
  // native edit control does.
  view_.SetText(Control::ePGMFileName, lastDialogName_);
}

void Form::cbAutoSelectCOMPortClick() {
  view_.SetEnabled(Control::cbPort, !view_.Checked(Control::cbAutoSelectCOMPort));
}

// A double-click on bare form toggles the high-speed box. A hidden or disabled control does not
// count as hit, so a click on it toggles the box too.
void Form::FormDblClick(int x, int y) {
  for (const ControlLayout& c : kLayout) {
    if (view_.Visible(c.id) && view_.Enabled(c.id) && view_.Bounds(c.id).Contains(x, y)) {
      return;
    }
  }
  view_.SetVisible(Control::cbHighSpeed, !view_.Visible(Control::cbHighSpeed));
}

void Form::SetStatusText(std::string_view text) { view_.SetText(Control::lbPrompt, text); }

std::string Form::StatusText() const { return view_.Text(Control::lbPrompt); }

void Form::SetStatusColour(StatusColour colour) { view_.SetStatusColour(colour); }

void Form::HidePoorPortWarning() { view_.SetVisible(Control::lbPoorPort, false); }

std::string Form::PortText() const { return view_.Text(Control::cbPort); }

void Form::SetPortText(std::string_view text) { view_.SetText(Control::cbPort, text); }

std::string Form::FileName() const { return view_.Text(Control::ePGMFileName); }

void Form::DisablePortBox() { view_.SetEnabled(Control::cbPort, false); }

bool Form::AutoDetect() const { return view_.Checked(Control::cbAutoSelectCOMPort); }

void Form::SetAutoDetect(bool on) {
  if (view_.Checked(Control::cbAutoSelectCOMPort) == on) return;
  view_.SetChecked(Control::cbAutoSelectCOMPort, on);
  // The handler is called directly so that the port box follows the new check state.
  cbAutoSelectCOMPortClick();
}

bool Form::HighSpeedOption() const {
  // A box that is ticked but hidden counts as off.
  return view_.Visible(Control::cbHighSpeed) && view_.Checked(Control::cbHighSpeed);
}

void Form::ShowErrorBox(std::string_view text) { view_.ShowErrorBox(text); }

void Form::ProcessPendingEvents() { view_.ProcessPendingEvents(); }

void Form::SetControlEnabled(Control control, bool enabled) {
  // The focus is looked up before the disabling, which may take it away. When several controls are
  // disabled in turn, the first one found with the focus stays recorded.
  if (!enabled && !focusLost_ && view_.HasFocus(control)) focusLost_ = control;
  view_.SetEnabled(control, enabled);
}

void Form::RestoreFocus() {
  // Cleared even when nothing is restored, so that an old record cannot move the focus later.
  const std::optional<Control> lost = std::exchange(focusLost_, std::nullopt);
  // The operator may have put the focus somewhere meanwhile.
  if (!lost || view_.FocusOnAControl()) return;
  if (Focusable(*lost)) {
    view_.SetFocus(*lost);
    return;
  }
  // The recorded control may still be unusable; the first focusable one in tab order then takes
  // its place.
  for (Control c : TabStops()) {
    if (Focusable(c)) {
      view_.SetFocus(c);
      return;
    }
  }
}

void Form::ReportProgress(int percent, int mcu, int mcuCount) {
  view_.ShowProgress(percent, mcu, mcuCount);
}

void Form::IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                          std::uint32_t maxMs) {
  view_.IdleUntilInput(port, queued, awaited, maxMs);
}

}  // namespace velkor
