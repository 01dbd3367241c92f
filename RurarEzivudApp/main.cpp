// The daemon's process entry: settings, context, app_dir, the application.
#include "framework/app/shell/app_main.h"
#include "RurarEzivudApp/config/config_fields.h"
#include "RurarEzivudApp/rurarezivud_app.h"

int main(int argc, char** argv) {
  return velmarch::app_main<RurarEzivudApp, rurarezivud::config::K_ALL_FIELDS>(argc, argv);
}
