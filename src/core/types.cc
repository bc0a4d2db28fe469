/*
 * Builds the walk's file record, lifting size and mode out of the stat record that it also keeps
 * whole.
 */
#include "core/types.h"

namespace zarn {

walkInfo makeWalkInfo(std::string name, const struct stat& st) {
  walkInfo info;
  info.name = std::move(name);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mode = st.st_mode;
  info.sys = st;
  return info;
}

}  // namespace zarn
