// STAND-IN for the settings window: the interface the login screen uses (create, reload,
// show, open) with no form behind it. reload only logs, show draws an empty window under
// the translated title. The real settings panel replaces this library as a whole.
#pragma once

namespace kelta_client {

class SettingsWindow {
 public:
  // Closed, reads nothing, cannot fail.
  static SettingsWindow create();
  // Would read the form values again; logs "settings reset" (INFO, ui_settings).
  void reload();
  // Nothing while closed; otherwise an empty window titled with `settings.title`.
  void show();

  bool open = false;
};

}  // namespace kelta_client
