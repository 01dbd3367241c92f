#include "framework/app/build_footer.h"

#include "build_info_values.h"
#include "framework/app/build_info.h"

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

}  // namespace velmarch::detail
