// The daemon's process entry: settings, context, app_dir, the application.
#include "RurarEzivudApp/config_fields.h"
#include "RurarEzivudApp/rurarezivud_app.h"
#include "framework/app/app_main.h"

int main(int argc, char** argv) {
  return velmarch::app_main<RurarEzivudApp, rurarezivud::config::K_ALL_FIELDS>(argc, argv);
}
