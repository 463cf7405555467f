/*
 * Names a delivery's route from its connection alone; the hole-punched label is never given here.
 */
#include "norvex/connectivity/delivery_path.h"

namespace norvex::connectivity {

std::string deliveryPath(const p2p::host::ConnInfo* conn) {
  if (conn == nullptr) return "";
  if (conn->limited || conn->remoteAddr.ToString().find("/p2p-circuit") != std::string::npos) {
    return std::string(kPathRelay);
  }
  return std::string(kPathDirect);
}

}  // namespace norvex::connectivity
