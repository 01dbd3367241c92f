#include "framework/app/records/build_info.h"

#include "build_info_values.h"

namespace velmarch::build_info {

#define VM_VERSION_TEXT VM_BUILD_SEMVER "-" VM_BUILD_TS "-" VM_BUILD_MACHINE

const char* version() noexcept { return VM_VERSION_TEXT; }

const char* crash_header_fields() noexcept {
  return " version=" VM_VERSION_TEXT " build_ts=" VM_BUILD_TS " build_machine=" VM_BUILD_MACHINE
         " build_user=" VM_BUILD_USER " commit=" VM_BUILD_COMMIT " build_type=" VM_BUILD_TYPE
         " compiler=";
}

const char* compiler() noexcept { return VM_BUILD_COMPILER; }

}  // namespace velmarch::build_info

namespace velmarch::detail {

std::string build_information_footer() {
  std::string footer = "Built: " VM_BUILD_TS;
  footer += "\n    Date: " VM_BUILD_TS;
  footer += "\n    Machine: " VM_BUILD_MACHINE;
  footer += "\n    User: " VM_BUILD_USER;
  footer += "\n    Commit: " VM_BUILD_COMMIT;
  footer += "\n    Type: " VM_BUILD_TYPE;
  footer += std::string("\n    Compiler: ") + build_info::compiler();
  return footer;
}

std::string version_line(const std::string& app_name) { return app_name + " " + build_info::version(); }

}  // namespace velmarch::detail
